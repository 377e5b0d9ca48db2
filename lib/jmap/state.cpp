// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/state.hpp"

#include <boost/json.hpp>

namespace mirvak::jmap {

boost::asio::awaitable<std::string> state_of(const store::Store& store, std::string tenant, std::string account) {
  auto counter = co_await store.email_state(std::move(tenant), std::move(account));
  if (!counter) co_return std::string("0");
  co_return std::to_string(*counter);
}

boost::json::value type_state(std::string_view state) {
  boost::json::object o;
  o["Email"] = state;
  o["Quota"] = state;
  return o;
}

}  // namespace mirvak::jmap
