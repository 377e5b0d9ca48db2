/*
 * Decides whether a stored hash and a presented secret were accepted together a short while ago.
 * Inserting and checking both reduce the pair to one HMAC token, which is then stamped into or
 * looked up in two hash maps under one mutex. Inserts go to the current map; once it is full it
 * becomes the previous one and the older previous map is discarded, so eviction needs no per-entry
 * work. Age is judged on lookup, so expired entries stay until their generation goes.
 */
#include "auth/cred_cache.hpp"

#include <cstring>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/unicode.hpp"

namespace mirvak::auth {

namespace {

std::uint64_t read_number(const core::env::Source& env, std::string_view name, std::uint64_t fallback) {
  auto v = core::env::get(env, name);
  if (!v) return fallback;
  auto n = core::env::parse_unsigned(core::trim_white_space(*v), 64, true);
  return n ? *n : fallback;
}

}  // namespace

std::size_t CredCache::SeededHash::operator()(const std::string& s) const noexcept {
  // Tokens are HMAC outputs already; mix in the per-map seed.
  std::size_t h = 0;
  // The copy is bounded by the string's length; a shorter string leaves the other bytes of h zero.
  std::memcpy(&h, s.data(), std::min(sizeof h, s.size()));
  return h ^ seed;
}

CredCache::Map CredCache::fresh_map() {
  std::size_t seed = 0;
  const std::string r = core::random_bytes(sizeof seed);
  std::memcpy(&seed, r.data(), sizeof seed);
  return Map(16, SeededHash{seed});
}

CredCache::CredCache(std::chrono::seconds ttl, std::size_t per_generation)
    : key_(core::random_bytes(32)),
      per_generation_(per_generation),
      ttl_(ttl),
      current_(fresh_map()),
      previous_(fresh_map()) {}

std::optional<std::shared_ptr<CredCache>> CredCache::from_env(const core::env::Source& env) {
  const std::uint64_t secs = read_number(env, "MIRVAK_CRED_CACHE_SECS", 300);
  if (secs == 0) return std::nullopt;
  std::uint64_t mb = read_number(env, "MIRVAK_CRED_CACHE_MB", 4);
  if (mb == 0) mb = 4;
  // Saturates instead of wrapping for huge settings. The default of 4 gives 4194304 bytes, hence
  // 32768 entries a generation.
  const std::uint64_t bytes = mb > UINT64_MAX / 1048576 ? UINT64_MAX : mb * 1048576;
  const std::uint64_t entries = std::max<std::uint64_t>(bytes / 128, 1024);
  // Clamped so that the lifetime still fits a signed 64-bit count of nanoseconds when it is
  // compared with an age.
  const auto ttl_secs = std::min<std::uint64_t>(secs, static_cast<std::uint64_t>(INT64_MAX / 1000000000));
  return std::make_shared<CredCache>(std::chrono::seconds(static_cast<std::int64_t>(ttl_secs)),
                                     static_cast<std::size_t>(entries));
}

std::optional<std::shared_ptr<CredCache>> CredCache::from_env() { return from_env(core::env::Source::process()); }

std::string CredCache::token(std::string_view stored, std::string_view secret) const {
  std::string msg = core::be64(stored.size());
  msg.append(stored);
  msg.append(secret);
  return core::hmac_sha256(key_, msg);
}

bool CredCache::check(std::string_view stored, std::string_view secret) const {
  return check_at(stored, secret, Clock::now());
}

void CredCache::insert(std::string_view stored, std::string_view secret) { insert_at(stored, secret, Clock::now()); }

bool CredCache::check_at(std::string_view stored, std::string_view secret, Clock::time_point now) const {
  // The HMAC is computed before the lock is taken, so threads wait on one another for map work
  // only.
  const std::string t = token(stored, secret);
  std::lock_guard lock(mu_);
  for (const Map* m : {&current_, &previous_}) {
    auto it = m->find(t);
    if (it == m->end()) continue;
    // An entry stamped later than `now` counts as brand new.
    const auto age = now > it->second ? now - it->second : Clock::duration::zero();
    if (age < ttl_) return true;
  }
  return false;
}

void CredCache::insert_at(std::string_view stored, std::string_view secret, Clock::time_point now) {
  std::string t = token(stored, secret);
  std::lock_guard lock(mu_);
  if (current_.size() >= per_generation_) {
    previous_ = std::move(current_);
    current_ = fresh_map();
  }
  current_.insert_or_assign(std::move(t), now);
}

std::size_t CredCache::size() const {
  std::lock_guard lock(mu_);
  return current_.size() + previous_.size();
}

}  // namespace mirvak::auth
