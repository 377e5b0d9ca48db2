// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// REPORT (calendar and address-book queries, multiget, sync-collection,
// free/busy) and the schedule outbox's POST are not served yet: both answer
// 501, which clients read as "this server does not do that".
#include "davd/handlers_internal.hpp"

namespace mirvak::davd {

using boost::asio::awaitable;

awaitable<http::Response> report(const DavState&, const Principal&, const dav::DavUrl&, std::string_view) {
  co_return plain(501, "REPORT is not implemented");
}

awaitable<http::Response> post(const DavState&, const Principal&, const dav::DavUrl&, std::string_view) {
  co_return plain(501, "POST is not implemented");
}

}  // namespace mirvak::davd
