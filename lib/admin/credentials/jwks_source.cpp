// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "admin/credentials/jwks_source.hpp"

#include "core/log.hpp"

namespace mirvak::admin {

// Hands out a key set, either a fixed one or one fetched from a URI and cached. A call first looks
// for a fresh cached set, then sends a request without holding the lock, so callers that find the
// set stale together each fetch. Only a response that passes every check replaces the cache.
boost::asio::awaitable<std::optional<Jwks>> StaticJwks::jwks() { co_return keys_; }

namespace {

net::HttpClient default_client() {
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.tls_timeout = std::chrono::seconds(30);
  options.exchange_timeout = std::chrono::seconds(30);
  options.max_body = HttpsJwks::kMaxBody + 1;  // one more, to tell "too large" apart
  return net::HttpClient(options);
}

}  // namespace

HttpsJwks::HttpsJwks(std::string uri, std::optional<net::HttpClient> client, Clock clock)
    : uri_(std::move(uri)),
      client_(client ? std::move(*client) : default_client()),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

boost::asio::awaitable<std::optional<Jwks>> HttpsJwks::jwks() {
  // Read once, before the request, so a new set's age includes the time its fetch took.
  const auto now = clock_();
  {
    std::lock_guard lock(mu_);
    // A set aged 299 s is served from here; at exactly 300 s it is fetched again.
    if (cached_ && fetched_at_ && now - *fetched_at_ < kFresh) co_return cached_;
  }
  // Reads the cache anew, since another call may have stored a set during the fetch; empty if none
  // ever was. The fetch time stays unchanged, so the next call tries again.
  auto keep_previous = [this]() {
    std::lock_guard lock(mu_);
    return cached_;
  };
  net::HttpRequest request;
  request.url = uri_;
  auto response = co_await client_.send(request);
  if (!response) {
    core::log::emit(core::log::Level::warn, "mirvak_admin::oauth", "jwks fetch failed",
                    {{"error", response.error().to_string()}});
    co_return keep_previous();
  }
  if (response->status != 200) {
    core::log::emit(core::log::Level::warn, "mirvak_admin::oauth", "jwks fetch returned a non-200",
                    {{"status", response->status}});
    co_return keep_previous();
  }
  // A body of 262144 bytes passes, one of 262145 is refused.
  if (response->body.size() > kMaxBody) {
    core::log::emit(core::log::Level::warn, "mirvak_admin::oauth", "jwks response is implausibly large; refusing it",
                    {});
    co_return keep_previous();
  }
  auto parsed = Jwks::parse(response->body);
  if (!parsed) {
    core::log::emit(core::log::Level::warn, "mirvak_admin::oauth", "jwks did not parse", {});
    co_return keep_previous();
  }
  if (parsed->keys.empty()) {
    core::log::emit(core::log::Level::warn, "mirvak_admin::oauth", "jwks contained no keys; keeping the previous set",
                    {});
    co_return keep_previous();
  }
  std::lock_guard lock(mu_);
  cached_ = std::move(*parsed);
  fetched_at_ = now;
  co_return cached_;
}

}  // namespace mirvak::admin
