// The provider's key set fetched over HTTPS and cached for five minutes. A
// fetch that fails, or brings a set that is too large, unreadable or empty,
// keeps the previous set, however old.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "admin/credentials/oauth.hpp"
#include "net/http_client.hpp"

namespace mirvak::admin {

class HttpsJwks final : public JwksSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kFresh{300};
  static constexpr std::size_t kMaxBody = 262144;

  // `client` defaults to one with a 30-second exchange time-out.
  explicit HttpsJwks(std::string uri, std::optional<net::HttpClient> client = std::nullopt, Clock clock = {});

  boost::asio::awaitable<std::optional<Jwks>> jwks() override;

 private:
  std::string uri_;
  net::HttpClient client_;
  Clock clock_;
  std::mutex mu_;  // never held across a suspension
  std::optional<Jwks> cached_;
  std::optional<std::chrono::steady_clock::time_point> fetched_at_;
};

}  // namespace mirvak::admin
