// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// REPORT for the confined caller: calendar and address-book queries,
// multiget, sync-collection and free-busy-query answer from the store.
#include "davd/freebusy.hpp"
#include "davd/handlers_internal.hpp"
#include "davd/report.hpp"

namespace mirvak::davd {

using boost::asio::awaitable;

awaitable<http::Response> report_request(const DavState& state, const Principal& caller, const dav::DavUrl& url,
                                 std::string_view body) {
  const bool address_books = url.kind == store::dav::DavKind::AddressBook;
  const report::FreeBusyHandler free_busy =
      [&state, &caller, address_books](const report::FreeBusyReport& request,
                                       std::optional<std::string> collection) -> awaitable<http::Response> {
    co_return co_await freebusy::free_busy_report(state, caller, std::move(collection), address_books, request.start,
                                                  request.end);
  };
  co_return co_await report::answer(state.store, caller.tenant, caller.address, url, body, state.strict_propfind,
                                    free_busy, state.gate.get());
}

}  // namespace mirvak::davd
