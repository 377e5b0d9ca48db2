/*
 * Keeps passed logins in a map from HMAC key to account, where the registry's write count and the
 * entry's age decide whether an entry still answers.
 */
#include "auth/login_memo.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"

namespace mirvak::auth {

LoginMemo::LoginMemo(std::shared_ptr<const std::atomic<std::uint64_t>> writes, std::chrono::seconds ttl,
                     std::size_t capacity)
    : writes_(std::move(writes)), hmac_key_(core::random_bytes(32)), ttl_(ttl), capacity_(capacity) {}

// The length prefixes keep the parts apart: without them "ab" with "c" and "a" with "bc" would
// give one key. The secret comes last and needs none.
std::string LoginMemo::key(std::string_view context, std::string_view login, std::string_view secret) const {
  std::string msg = core::be64(context.size());
  msg.append(context);
  msg.append(core::be64(login.size()));
  msg.append(login);
  msg.append(secret);
  return core::hmac_sha256(hmac_key_, msg);
}

std::optional<admin::AccountRecord> LoginMemo::find(const std::string& key) const {
  const std::uint64_t now_count = generation();
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.generation != now_count || now - it->second.made >= ttl_)
    return std::nullopt;
  return it->second.account;
}

void LoginMemo::remember(const std::string& key, const admin::AccountRecord& account, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  // A write during the check has moved the count, so its result may rest on old data and is
  // dropped.
  if (generation != this->generation()) return;
  // Full: begun again (entries of an older count are dead already).
  if (entries_.size() >= capacity_ && !entries_.contains(key)) entries_.clear();
  entries_.insert_or_assign(key, Entry{account, generation, Clock::now()});
}

std::size_t LoginMemo::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace mirvak::auth
