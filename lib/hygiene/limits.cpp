/*
 * Decides per client address whether a new connection may open and whether recent failures block
 * it, all from one mutex-guarded table of counters. A connection attempt tidies the table, tops up
 * the address's token bucket, spends a token, then checks the open count and hands out a guard
 * that returns the slot to the same table. Failures are counted in fixed windows by one pair of
 * helpers, shared by the authentication and recipient limits. Callers pass the current time in,
 * and the helpers expect the lock to be held already. The keep-alive functions at the end are
 * separate and read their setting from the environment.
 */
#include "hygiene/limits.hpp"

#include "core/env.hpp"
#include "core/log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace mirvak::hygiene {

namespace {

// An IPv4 and an IPv6 key can hold the same 16 bytes yet compare unequal, so the v4 flag picks a
// different starting value.
struct IpHash {
  std::size_t operator()(const IpKey& k) const noexcept {
    std::size_t h = k.v4 ? 1469598103934665603ull : 1099511628211ull;
    for (unsigned char b : k.bytes) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};

// The bucket uses tokens and refilled_at, and each failure window has its own start and count. A
// nonzero conns protects the entry from pruning.
struct IpState {
  ConnLimiter::Instant refilled_at, auth_window_start, rcpt_window_start, last_seen;
  double tokens = 0;
  std::uint32_t conns = 0, auth_failures = 0, rcpt_failures = 0;
};

// Rounds down, so 899.9 seconds is still inside a 900-second window. A time before the start
// counts as 0 instead of wrapping to a huge unsigned value.
std::uint64_t whole_secs(ConnLimiter::Instant from, ConnLimiter::Instant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

std::optional<std::uint64_t> parse_u64(std::string_view t, std::uint64_t max) {
  auto v = core::env::parse_u64(t);
  if (!v || *v > max) return std::nullopt;
  return v;
}

}  // namespace

// Owned jointly by limiter copies and live guards, so a guard may outlive the limiter that issued
// it.
struct ConnLimiter::Table {
  std::mutex mu;
  std::unordered_map<IpKey, IpState, IpHash> map;
};

// The range check comes before the cast: 4294967296 is rejected and gives 0 by that route, while
// 4294967295 passes.
std::uint32_t parse_limit(std::string_view text) {
  return static_cast<std::uint32_t>(parse_u64(text, 4294967295ull).value_or(0));
}

LimitsConfig LimitsConfig::from_env() {
  auto get = [](const char* name) -> std::uint32_t {
    const char* v = std::getenv(name);
    return v ? parse_limit(v) : 0;
  };
  LimitsConfig c;
  c.window_secs = 900;
  c.conns_per_ip = get("MIRVAK_LIMIT_CONNS_PER_IP");
  c.conn_rate = get("MIRVAK_LIMIT_CONN_RATE");
  c.auth_fails = get("MIRVAK_LIMIT_AUTH_FAILS");
  c.rcpt_fails = get("MIRVAK_LIMIT_RCPT_FAILS");
  return c;
}

std::optional<IpKey> IpKey::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string t(text);
  IpKey k;
  if (inet_pton(AF_INET, t.c_str(), k.bytes.data()) == 1) {
    k.v4 = true;
    return k;
  }
  if (inet_pton(AF_INET6, t.c_str(), k.bytes.data()) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(k.bytes.data(), mapped, 12) == 0) {
      std::array<unsigned char, 16> v4{};
      std::memcpy(v4.data(), k.bytes.data() + 12, 4);
      k.bytes = v4;
      k.v4 = true;
    }
    return k;
  }
  return std::nullopt;
}

std::string_view to_string(ConnRefusal r) {
  return r == ConnRefusal::TooManyConnections ? "TooManyConnections" : "ConnectionRate";
}

// The moved-from guard is left with a null table, so its destructor does nothing and the slot is
// returned once.
ConnGuard::ConnGuard(ConnGuard&& o) noexcept : table_(std::move(o.table_)), ip_(o.ip_) {}
ConnGuard& ConnGuard::operator=(ConnGuard&& o) noexcept {
  if (this != &o) {
    // Takes over the slot held so far and releases it at the end of this block; plain overwriting
    // would leave that connection counted.
    ConnGuard old(std::move(*this));
    table_ = std::move(o.table_);
    ip_ = o.ip_;
  }
  return *this;
}
ConnGuard::~ConnGuard() {
  if (!table_) return;
  auto* t = static_cast<ConnLimiter::Table*>(table_.get());
  std::lock_guard lock(t->mu);
  auto it = t->map.find(ip_);
  if (it != t->map.end() && it->second.conns > 0) --it->second.conns;
}

ConnLimiter::ConnLimiter(LimitsConfig config) : config_(config), table_(std::make_shared<Table>()) {}

namespace {

// A new address starts with a full bucket and both failure windows opening now, even when a
// connection created it. The reference stays valid until the entry is erased, so pruning has to
// come first.
IpState& entry(std::unordered_map<IpKey, IpState, IpHash>& map, const IpKey& ip, ConnLimiter::Instant now,
               std::uint32_t rate) {
  auto [it, fresh] = map.try_emplace(ip);
  if (fresh) {
    it->second.refilled_at = it->second.auth_window_start = it->second.rcpt_window_start = it->second.last_seen = now;
    it->second.tokens = static_cast<double>(rate);
  }
  return it->second;
}

void prune(std::unordered_map<IpKey, IpState, IpHash>& map, ConnLimiter::Instant now, std::size_t cap) {
  // The full age scan runs only at multiples of 1024 entries, which spares most calls its cost.
  if (map.size() >= 1024 && map.size() % 1024 == 0) {
    std::erase_if(map, [&](const auto& kv) { return kv.second.conns == 0 && whole_secs(kv.second.last_seen, now) >= 1800; });
  }
  if (map.size() >= cap) {
    // Over the size cap: drop idle entries, oldest first, down to three quarters of it.
    std::vector<std::pair<ConnLimiter::Instant, IpKey>> idle;
    for (const auto& [k, s] : map)
      if (s.conns == 0) idle.emplace_back(s.last_seen, k);
    std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // With a cap of 4096 the target is 3072, so one sort makes room for many inserts. Addresses
    // with open connections are not candidates, and the loop may run out before reaching the
    // target.
    std::size_t target = cap - cap / 4;
    for (const auto& [t, k] : idle) {
      if (map.size() <= target) break;
      map.erase(k);
    }
  }
}

// Looks up without inserting, so asking about an unknown address costs no memory. An expired
// window is restarted here with a zero count.
bool window_blocked(std::unordered_map<IpKey, IpState, IpHash>& map, const IpKey& ip, ConnLimiter::Instant now,
                    std::uint32_t limit, std::uint64_t window, bool auth) {
  if (limit == 0) return false;
  auto it = map.find(ip);
  if (it == map.end()) return false;
  auto& start = auth ? it->second.auth_window_start : it->second.rcpt_window_start;
  auto& count = auth ? it->second.auth_failures : it->second.rcpt_failures;
  if (whole_secs(start, now) < window) return count >= limit;
  start = now;
  count = 0;
  return false;
}

void window_record(std::unordered_map<IpKey, IpState, IpHash>& map, const IpKey& ip, ConnLimiter::Instant now,
                   std::uint32_t limit, std::uint32_t rate, std::uint64_t window, bool auth, std::size_t cap) {
  if (limit == 0) return;
  // Only a new address can grow the table, so known ones skip the pruning.
  if (!map.contains(ip)) prune(map, now, cap);
  auto& s = entry(map, ip, now, rate);
  s.last_seen = now;
  auto& start = auth ? s.auth_window_start : s.rcpt_window_start;
  auto& count = auth ? s.auth_failures : s.rcpt_failures;
  if (whole_secs(start, now) < window) {
    if (count < 4294967295u) ++count;
  } else {
    // This failure opens the new window and is its first count.
    start = now;
    count = 1;
  }
}

}  // namespace

std::variant<ConnGuard, ConnRefusal> ConnLimiter::try_connect(const IpKey& ip, Instant now) const {
  std::lock_guard lock(table_->mu);
  auto& map = table_->map;
  prune(map, now, config_.max_entries);
  auto& s = entry(map, ip, now, config_.conn_rate);
  s.last_seen = now;
  // The bucket comes before the connection cap, so an attempt refused by the cap has still paid a
  // token. At a rate of 2, half a second adds one token, and the total never exceeds 2.
  if (config_.conn_rate != 0) {
    double rate = static_cast<double>(config_.conn_rate);
    double elapsed = now > s.refilled_at ? std::chrono::duration<double>(now - s.refilled_at).count() : 0.0;
    double tokens = std::min(rate, s.tokens + elapsed * rate);
    if (std::isnan(tokens)) tokens = rate;
    s.tokens = tokens;
    s.refilled_at = now;
    // The refill is already stored, so a fraction such as 0.5 is kept for the next attempt.
    if (s.tokens < 1.0) return ConnRefusal::ConnectionRate;
    s.tokens -= 1.0;
  }
  if (config_.conns_per_ip != 0 && s.conns >= config_.conns_per_ip) return ConnRefusal::TooManyConnections;
  ++s.conns;
  // Moving into the returned variant empties the temporary guard; otherwise its destructor would
  // lock the mutex still held here.
  return ConnGuard(std::static_pointer_cast<void>(table_), ip);
}

// const covers only the pointer to the table: this call can still reset an expired window.
bool ConnLimiter::auth_blocked(const IpKey& ip, Instant now) const {
  std::lock_guard lock(table_->mu);
  return window_blocked(table_->map, ip, now, config_.auth_fails, config_.window_secs, true);
}

bool ConnLimiter::rcpt_blocked(const IpKey& ip, Instant now) const {
  std::lock_guard lock(table_->mu);
  return window_blocked(table_->map, ip, now, config_.rcpt_fails, config_.window_secs, false);
}

void ConnLimiter::record_auth_failure(const IpKey& ip, Instant now) const {
  std::lock_guard lock(table_->mu);
  window_record(table_->map, ip, now, config_.auth_fails, config_.conn_rate, config_.window_secs, true, config_.max_entries);
}

void ConnLimiter::record_rcpt_failure(const IpKey& ip, Instant now) const {
  std::lock_guard lock(table_->mu);
  window_record(table_->map, ip, now, config_.rcpt_fails, config_.conn_rate, config_.window_secs, false, config_.max_entries);
}

std::size_t ConnLimiter::entries() const {
  std::lock_guard lock(table_->mu);
  return table_->map.size();
}

std::uint32_t ConnLimiter::open_connections(const IpKey& ip) const {
  std::lock_guard lock(table_->mu);
  auto it = table_->map.find(ip);
  return it == table_->map.end() ? 0 : it->second.conns;
}

std::optional<std::uint64_t> keepalive_idle_secs() {
  const char* v = std::getenv("MIRVAK_TCP_KEEPALIVE_SECS");
  if (!v) return 120;
  std::string_view t = v;
  if (t == "0" || t == "off") return std::nullopt;
  // Unreadable text falls back to 120 seconds and does not switch keep-alive off.
  return parse_u64(t, UINT64_MAX).value_or(120);
}

void set_session_keepalive(int fd) {
  auto idle = keepalive_idle_secs();
  if (!idle) return;
  int on = 1;
  // Linux refuses a larger TCP_KEEPIDLE, so long settings are clamped.
  int idle_s = static_cast<int>(std::min<std::uint64_t>(*idle, 32767));
  int interval = 20;
  // The chain stops at the first option refused and leaves the later ones unset.
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
    MIRVAK_DEBUG("mirvak_hygiene", "could not enable tcp keepalive on a session socket", {"error", std::strerror(errno)});
  }
}

}  // namespace mirvak::hygiene
