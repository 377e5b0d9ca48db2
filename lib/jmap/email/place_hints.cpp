#include "jmap/email/place_hints.hpp"

namespace mirvak::jmap::email {

std::string PlaceHints::key_of(std::string_view tenant, std::string_view account) {
  std::string key;
  key.reserve(tenant.size() + account.size() + 1);
  key.append(tenant);
  key.push_back('\0');
  key.append(account);
  return key;
}

void PlaceHints::touch(Account& a) { lru_.splice(lru_.begin(), lru_, a.used); }

std::vector<std::optional<store::Place>> PlaceHints::find(std::string_view tenant, std::string_view account,
                                                          std::span<const std::string_view> ids) {
  std::vector<std::optional<store::Place>> out(ids.size());
  const std::string key = key_of(tenant, account);
  std::lock_guard lock(mu_);
  auto a = accounts_.find(key);
  if (a == accounts_.end()) return out;
  touch(a->second);
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (auto p = a->second.places.find(ids[i]); p != a->second.places.end()) out[i] = p->second;
  return out;
}

void PlaceHints::learn(std::string_view tenant, std::string_view account, std::span<const std::string_view> ids,
                       std::span<const std::optional<store::Place>> places) {
  if (max_ == 0 || ids.empty()) return;
  std::string key = key_of(tenant, account);
  std::lock_guard lock(mu_);
  auto a = accounts_.find(key);
  if (a == accounts_.end()) {
    lru_.push_front(key);
    a = accounts_.emplace(std::move(key), Account{{}, lru_.begin()}).first;
  } else {
    touch(a->second);
  }
  Places& held = a->second.places;
  for (std::size_t i = 0; i < ids.size() && i < places.size(); ++i) {
    const std::size_t before = held.size();
    if (places[i]) held.insert_or_assign(std::string(ids[i]), *places[i]);
    else if (auto p = held.find(ids[i]); p != held.end()) held.erase(p);
    held_ = held_ + held.size() - before;
  }
  evict();
}

void PlaceHints::forget(std::string_view tenant, std::string_view account) {
  const std::string key = key_of(tenant, account);
  std::lock_guard lock(mu_);
  auto a = accounts_.find(key);
  if (a == accounts_.end()) return;
  held_ -= a->second.places.size();
  lru_.erase(a->second.used);
  accounts_.erase(a);
}

void PlaceHints::evict() {
  while (held_ > max_ && !lru_.empty()) {
    auto a = accounts_.find(lru_.back());
    held_ -= a->second.places.size();
    accounts_.erase(a);
    lru_.pop_back();
  }
}

std::size_t PlaceHints::size() const {
  std::lock_guard lock(mu_);
  return held_;
}

PlaceHints& PlaceHints::shared() {
  static PlaceHints hints;
  return hints;
}

}  // namespace mirvak::jmap::email
