// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/state.hpp"

#include "core/log.hpp"

#include <boost/json.hpp>

namespace mirvak::jmap {

boost::asio::awaitable<std::string> state_of(const store::Store& store, std::string tenant, std::string account) {
  auto counter = co_await store.email_state(std::move(tenant), std::move(account));
  if (!counter) co_return std::string("0");
  co_return std::to_string(*counter);
}

boost::asio::awaitable<std::expected<std::string, boost::json::value>> checked_state(const store::Store& store,
                                                                                    std::string tenant,
                                                                                    std::string account) {
  auto counter = co_await store.email_state(std::move(tenant), std::move(account));
  if (!counter) {
    MIRVAK_WARN("mirvak_jmap", "jmap state read failed", {"error", counter.error().to_string()});
    boost::json::object o;
    o["type"] = "serverFail";
    o["description"] = "storage error";
    co_return std::unexpected(boost::json::value(std::move(o)));
  }
  co_return std::to_string(*counter);
}

boost::json::value type_state(std::string_view state) {
  boost::json::object o;
  o["Email"] = state;
  o["Quota"] = state;
  return o;
}

}  // namespace mirvak::jmap
