// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p11/readiness.hpp"

#include "core/log.hpp"

namespace mirvak::p11 {

// Accounts are looked up one after another, so the result keeps the order of addresses, and an
// address given twice can appear twice.
boost::asio::awaitable<std::vector<std::string>> KeyReadiness::accounts_without_keys(
    std::string tenant, std::vector<std::string> addresses) const {
  std::vector<std::string> out;
  for (const std::string& account : addresses) {
    auto active = co_await ring_.active(tenant, account);
    if (!active) {
      MIRVAK_WARN("mirvak_p11::readiness", "p11 readiness: key lookup failed; counting the account as un-enrolled",
                  {"error", active.error().to_string()});
      out.push_back(account);
      // One failed lookup does not end the survey; the remaining accounts are still checked.
      continue;
    }
    if (active->empty()) out.push_back(account);
  }
  co_return out;
}

}  // namespace mirvak::p11
