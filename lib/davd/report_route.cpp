// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// REPORT for the confined caller: calendar and address-book queries,
// multiget and sync-collection answer from the store; free/busy and the
// schedule outbox's POST are not served yet and answer 501, which clients
// read as "this server does not do that".
#include "davd/handlers_internal.hpp"
#include "davd/report.hpp"

namespace mirvak::davd {

using boost::asio::awaitable;

awaitable<http::Response> report_request(const DavState& state, const Principal& caller, const dav::DavUrl& url,
                                         std::string_view body) {
  const report::FreeBusyHandler free_busy = [](const report::FreeBusyReport&,
                                               std::optional<std::string>) -> awaitable<http::Response> {
    co_return plain(501, "free-busy-query is not implemented");
  };
  co_return co_await report::answer(state.store, caller.tenant, caller.address, url, body, state.strict_propfind,
                                    free_busy);
}

awaitable<http::Response> post(const DavState&, const Principal&, const dav::DavUrl&, std::string_view) {
  co_return plain(501, "POST is not implemented");
}

}  // namespace mirvak::davd
