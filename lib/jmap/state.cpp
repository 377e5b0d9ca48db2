// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/state.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace mirvak::jmap {

boost::asio::awaitable<std::string> state_of(const store::Store& store, std::string tenant, std::string account) {
  auto counter = co_await store.email_state(std::move(tenant), std::move(account));
  if (!counter) co_return std::string("0");
  co_return std::to_string(*counter);
}

std::vector<std::string_view> push_types(std::span<const std::string> names) {
  std::vector<std::string_view> out;
  for (std::string_view type : kPushTypes)
    if (std::find(names.begin(), names.end(), type) != names.end()) out.push_back(type);
  return out;
}

boost::json::value type_state(std::string_view state, std::span<const std::string_view> types) {
  boost::json::object o;
  for (std::string_view type : types)
    o[type] = type == "EmailSubmission" || type == "Identity" ? std::string_view("0") : state;
  return o;
}

}  // namespace mirvak::jmap
