// The verified-credential cache: remembers for a while which (stored password
// hash, presented secret) pairs passed Argon2, so a client that logs in again
// and again costs one HMAC instead of an Argon2 run. Entries are keyed by an
// HMAC-SHA-256 under a random per-process key; no secret is held in clear.
// Memory is bounded by two generations of at most `per_generation` entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/env.hpp"

namespace mirvak::auth {

class CredCache {
 public:
  using Clock = std::chrono::steady_clock;

  CredCache(std::chrono::seconds ttl, std::size_t per_generation);

  // MIRVAK_CRED_CACHE_SECS (default 300; 0 turns the cache off) and
  // MIRVAK_CRED_CACHE_MB (default 4; 128 bytes an entry, at least 1024 a generation).
  static std::optional<std::shared_ptr<CredCache>> from_env(const core::env::Source& env);
  static std::optional<std::shared_ptr<CredCache>> from_env();

  std::string token(std::string_view stored, std::string_view secret) const;
  bool check(std::string_view stored, std::string_view secret) const;
  void insert(std::string_view stored, std::string_view secret);
  // For tests: the same operations at a chosen instant.
  bool check_at(std::string_view stored, std::string_view secret, Clock::time_point now) const;
  void insert_at(std::string_view stored, std::string_view secret, Clock::time_point now);

  std::chrono::seconds ttl() const { return ttl_; }
  std::size_t per_generation() const { return per_generation_; }
  std::size_t size() const;

 private:
  struct SeededHash {
    std::size_t seed;
    std::size_t operator()(const std::string& s) const noexcept;
  };
  using Map = std::unordered_map<std::string, Clock::time_point, SeededHash>;
  static Map fresh_map();

  std::string key_;
  std::size_t per_generation_;
  std::chrono::seconds ttl_;
  mutable std::mutex mu_;
  Map current_;
  Map previous_;
};

}  // namespace mirvak::auth
