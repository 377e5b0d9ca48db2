// The provider's key set fetched over HTTPS and cached for `fresh` (five
// minutes unless the owner chooses otherwise). A
// fetch that fails, or brings a set that is too large, unreadable or empty,
// keeps the previous set, however old.
//
// One fetch at a time: callers that find the cache stale while another
// caller is fetching get the stale set at once, and callers with nothing
// cached wait for that fetch's outcome instead of starting their own. After
// a failed fetch no new one is started for a pause that doubles with every
// failure in a row (kFirstPause, then twice that, up to kMaxPause); callers
// in the meantime get the last good set, or nothing. A successful fetch
// ends the pauses. An address that is not "https://" is never fetched.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/oauth.hpp"
#include "net/http_client.hpp"

namespace mirvak::auth {

class HttpsJwks final : public JwksSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kFresh{300};
  static constexpr std::size_t kMaxBody = 262144;
  static constexpr std::chrono::seconds kFirstPause{5};
  static constexpr std::chrono::seconds kMaxPause{60};

  // `client` defaults to one with a 30-second exchange time-out.
  explicit HttpsJwks(std::string uri, std::optional<net::HttpClient> client = std::nullopt, Clock clock = {},
                     std::chrono::seconds fresh = kFresh);

  boost::asio::awaitable<std::optional<Jwks>> jwks() override;

  // The pause after `failures` failed fetches in a row (at least 1).
  static std::chrono::seconds pause_after(std::uint32_t failures);

  struct Flight;  // one fetch under way and the callers waiting for it

 private:
  // The new set, or none when the fetch failed in any way (logged).
  boost::asio::awaitable<std::optional<Jwks>> fetch();
  // Records the outcome of the fetch of `flight` and wakes its waiters.
  std::optional<Jwks> settle(const std::shared_ptr<Flight>& flight, std::optional<Jwks> fetched);

  std::string uri_;
  bool https_ = false;
  net::HttpClient client_;
  Clock clock_;
  std::chrono::seconds fresh_;
  std::mutex mu_;  // never held across a suspension
  std::optional<Jwks> cached_;
  std::optional<std::chrono::steady_clock::time_point> fetched_at_;
  std::shared_ptr<Flight> flight_;  // the fetch under way, if any
  std::uint32_t failures_ = 0;      // failed fetches since the last good one
  std::optional<std::chrono::steady_clock::time_point> paused_until_;
};

}  // namespace mirvak::auth
