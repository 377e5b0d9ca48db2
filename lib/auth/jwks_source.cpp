// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/jwks_source.hpp"

#include <vector>

#include "core/log.hpp"
#include "core/wakeup.hpp"

namespace mirvak::auth {

boost::asio::awaitable<std::optional<Jwks>> StaticJwks::jwks() { co_return keys_; }

namespace {

constexpr std::string_view kTarget = "mirvak_admin::oauth";

// The limits are per phase, so a slow connect, handshake and exchange can together take longer
// than 30 seconds.
net::HttpClient default_client() {
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.tls_timeout = std::chrono::seconds(30);
  options.exchange_timeout = std::chrono::seconds(30);
  options.max_body = HttpsJwks::kMaxBody + 1;  // one more, to tell "too large" apart
  return net::HttpClient(options);
}

bool is_https(std::string_view uri) {
  constexpr std::string_view kScheme = "https://";
  if (uri.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

struct HttpsJwks::Flight {
  // Guarded by the owner's mutex until `done`; read-only afterwards.
  bool done = false;
  std::optional<Jwks> answer;
  std::vector<std::shared_ptr<core::Wakeup>> waiters;
};

// The initialisers rely on the header's order of members: uri_ takes over the argument first, so
// https_ has to be computed from uri_ and not from the moved-from parameter.
HttpsJwks::HttpsJwks(std::string uri, std::optional<net::HttpClient> client, Clock clock, std::chrono::seconds fresh)
    : uri_(std::move(uri)),
      https_(is_https(uri_)),
      client_(client ? std::move(*client) : default_client()),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      fresh_(fresh) {
  if (!https_)
    core::log::emit(core::log::Level::warn, kTarget,
                    "the JWKS address is not an https:// address; no key set is fetched and bearer tokens are refused",
                    {{"uri", uri_}});
}

// Doubles from 5 s: 5, 10, 20, 40, and a fifth failure reaches 80, which the final min cuts to 60.
// The loop stops once the cap is reached, so a huge count neither loops long nor overflows.
std::chrono::seconds HttpsJwks::pause_after(std::uint32_t failures) {
  std::chrono::seconds pause = kFirstPause;
  for (std::uint32_t i = 1; i < failures && pause < kMaxPause; ++i) pause *= 2;
  return std::min(pause, kMaxPause);
}

// Under the lock a call is either answered from the cache, joined to a running fetch, or made the
// one that fetches. The block ends before the first co_await, which keeps mu_ free while
// suspended.
boost::asio::awaitable<std::optional<Jwks>> HttpsJwks::jwks() {
  std::shared_ptr<Flight> mine;
  std::shared_ptr<Flight> joined;
  std::shared_ptr<core::Wakeup> wake;
  {
    const auto now = clock_();
    std::lock_guard lock(mu_);
    if (cached_ && fetched_at_ && now - *fetched_at_ < fresh_) co_return cached_;
    if (!https_) co_return cached_;
    // After a failed refresh fetched_at_ keeps its old value, so the set stays stale and this
    // pause is what holds back the next fetch.
    if (paused_until_ && now < *paused_until_) co_return cached_;
    if (flight_) {
      // Someone is fetching: a stale set is good enough meanwhile; with
      // none, wait for that fetch rather than start another.
      if (cached_) co_return cached_;
      joined = flight_;
      wake = std::make_shared<core::Wakeup>();
      // Registered under the same lock under which settle() takes the list, so a waiter cannot
      // slip in after the list was taken and sleep on.
      joined->waiters.push_back(wake);
    } else {
      mine = flight_ = std::make_shared<Flight>();
    }
  }
  if (joined) {
    (void)co_await wake->wait();
    std::lock_guard lock(mu_);
    // A waiter gets the outcome of the flight it joined, even if a later fetch has changed the
    // cache by now.
    if (joined->done) co_return joined->answer;
    co_return cached_;
  }

  // However this task ends (its fetch cancelled with it included), the
  // flight is settled, so no waiter is left behind and later calls fetch.
  struct Settle {
    HttpsJwks& self;
    std::shared_ptr<Flight> flight;
    ~Settle() {
      if (flight) self.settle(flight, std::nullopt);
    }
  } guard{*this, mine};
  auto fetched = co_await fetch();
  // Disarms the guard before the regular settle; otherwise its destructor would settle the flight
  // again as a failure and start a pause right after a success.
  guard.flight.reset();
  co_return settle(mine, std::move(fetched));
}

std::optional<Jwks> HttpsJwks::settle(const std::shared_ptr<Flight>& flight, std::optional<Jwks> fetched) {
  std::vector<std::shared_ptr<core::Wakeup>> waiters;
  std::optional<Jwks> answer;
  {
    const auto now = clock_();
    std::lock_guard lock(mu_);
    if (fetched) {
      cached_ = std::move(fetched);
      fetched_at_ = now;
      failures_ = 0;
      paused_until_.reset();
    } else {
      // Stops at the maximum, since wrapping to 0 would bring back the shortest pause.
      if (failures_ < UINT32_MAX) ++failures_;
      paused_until_ = now + pause_after(failures_);
    }
    answer = cached_;
    flight->done = true;
    flight->answer = answer;
    waiters = std::move(flight->waiters);
    if (flight_ == flight) flight_.reset();
  }
  // Notified after the lock is released, because a woken call takes mu_ itself.
  for (auto& w : waiters) w->notify();
  return answer;
}

boost::asio::awaitable<std::optional<Jwks>> HttpsJwks::fetch() {
  net::HttpRequest request;
  request.url = uri_;
  auto response = co_await client_.send(request);
  if (!response) {
    core::log::emit(core::log::Level::warn, kTarget, "jwks fetch failed",
                    {{"error", response.error().to_string()}, {"uri", uri_}});
    co_return std::nullopt;
  }
  if (response->status != 200) {
    core::log::emit(core::log::Level::warn, kTarget, "jwks fetch returned a non-200",
                    {{"status", response->status}, {"uri", uri_}});
    co_return std::nullopt;
  }
  if (response->body.size() > kMaxBody) {
    core::log::emit(core::log::Level::warn, kTarget, "jwks response is implausibly large; refusing it",
                    {{"uri", uri_}});
    co_return std::nullopt;
  }
  auto parsed = Jwks::parse(response->body);
  if (!parsed) {
    core::log::emit(core::log::Level::warn, kTarget, "jwks did not parse", {{"uri", uri_}});
    co_return std::nullopt;
  }
  // Counted as a failure: caching an empty set would replace working keys and make select_key
  // refuse every token.
  if (parsed->keys.empty()) {
    core::log::emit(core::log::Level::warn, kTarget, "jwks contained no keys; keeping the previous set",
                    {{"uri", uri_}});
    co_return std::nullopt;
  }
  co_return std::move(*parsed);
}

}  // namespace mirvak::auth
