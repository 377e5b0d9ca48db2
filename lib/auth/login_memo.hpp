// Logins whose whole password check passed, remembered so that a client
// that presents the same name and password again (each request of an HTTP
// API, a client that reconnects) is not checked against the registry again
// while nothing there has changed. Every write under the registry's keys
// (a password, an application password, an account's or tenant's status, a
// deleted account, a failed attempt, a second factor) grows the registry's
// write count, and an entry counts only under the count it was made under:
// the next check after such a write is a whole one again. Entries are keyed
// by an HMAC-SHA-256 under a random per-process key; no secret is held.
// Bounded: at most `capacity` entries, each for at most `ttl`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "admin/registry/records.hpp"

namespace mirvak::auth {

class LoginMemo {
 public:
  using Clock = std::chrono::steady_clock;

  // `writes`: the registry's write count (kv::Database::writes_under).
  LoginMemo(std::shared_ptr<const std::atomic<std::uint64_t>> writes, std::chrono::seconds ttl,
            std::size_t capacity);

  // The write count now: taken before a check whose passing is remembered.
  std::uint64_t generation() const { return writes_->load(std::memory_order_acquire); }
  // The key of one login: every input of the check (the login name as
  // given, the secret, and what else the caller's check depends on).
  std::string key(std::string_view context, std::string_view login, std::string_view secret) const;
  // The account of a remembered login, when it was made under the write
  // count of now and is younger than the ttl.
  std::optional<admin::AccountRecord> find(const std::string& key) const;
  // Remembers a login that passed under `generation` (ignored when the
  // count has grown since).
  void remember(const std::string& key, const admin::AccountRecord& account, std::uint64_t generation);
  std::size_t size() const;

 private:
  struct Entry {
    admin::AccountRecord account;
    std::uint64_t generation = 0;
    Clock::time_point made;
  };
  std::shared_ptr<const std::atomic<std::uint64_t>> writes_;
  std::string hmac_key_;
  std::chrono::seconds ttl_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace mirvak::auth
