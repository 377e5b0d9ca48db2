/*
 * Remembers, per tenant and account, in which mailbox and under which UID an Email id was last
 * known to be. Each account has its own open-addressed hash table, and its mailbox paths are kept
 * once in a list that the slots refer to by number. learn fills and clears hints, find and
 * find_into read them, and one mutex guards all accounts. When the total passes the limit, whole
 * accounts are dropped, least recently used first.
 */
#include "jmap/email/place_hints.hpp"

#include <cstring>

namespace mirvak::jmap::email {

std::string PlaceHints::key_of(std::string_view tenant, std::string_view account) {
  std::string key;
  key.reserve(tenant.size() + account.size() + 1);
  key.append(tenant);
  // The separator keeps pairs apart: without it, tenant "ab" with account "c" and tenant "a" with
  // account "bc" would share a key.
  key.push_back('\0');
  key.append(account);
  return key;
}

// splice relinks the node without copying it, so the iterator kept in `used` stays valid.
void PlaceHints::touch(Account& a) { lru_.splice(lru_.begin(), lru_, a.used); }

// Gives the slot that holds the id or, if there is none, the free slot where it belongs. The table
// must not be empty, its size must be a power of two for the mask to work, and one slot must be
// free or the loop would not end; the growth rule in put provides all three.
std::size_t PlaceHints::Account::slot_of(std::string_view id, std::uint64_t hash) const {
  const std::size_t mask = slots.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& s = slots[at];
    if (s.size == 0 || (s.hash == hash && s.text() == id)) return at;
  }
}

void PlaceHints::Account::put(std::string_view id, std::uint64_t hash, const store::Place& place, bool derived) {
  // At most half full: grown before the slot is looked for.
  if (2 * (count + 1) > slots.size()) {
    std::vector<Slot> old = std::move(slots);
    // Sizes run 16, 32, 64 and so on. A table of 16 takes eight ids and doubles at the next put.
    // Every id is placed anew, as its home depends on the mask.
    slots.assign(std::max<std::size_t>(16, 2 * old.size()), Slot{});
    for (const Slot& s : old)
      if (s.size != 0) slots[slot_of(s.text(), s.hash)] = s;
  }
  // The mailboxes no hint names any longer go once they are most of the
  // list (messages moved through many mailboxes since).
  if (mailboxes.size() >= 1024 && mailboxes.size() > 2 * count) renumber_mailboxes();
  // Taken only after the renumbering above, which would make the number and the iterator stale.
  auto [number, added] = mailbox_numbers.try_emplace(place.first, static_cast<std::uint32_t>(mailboxes.size()));
  if (added) mailboxes.push_back(place.first);
  Slot& s = slots[slot_of(id, hash)];
  if (s.size == 0) {
    ++count;
    s.hash = hash;
    std::memcpy(s.id, id.data(), id.size());
  }
  // (What was known of an earlier place goes with it.)
  s.size = static_cast<std::uint8_t>(id.size() | (derived ? kDerived : 0));
  s.mailbox = number->second;
  s.uid = place.second;
}

// Gives new numbers in the order the slots are met and drops the paths that none names. With paths
// A, B, C and slots naming 2 and then 0, C becomes 0, A becomes 1 and B goes.
void PlaceHints::Account::renumber_mailboxes() {
  std::vector<std::uint32_t> renumbered(mailboxes.size(), UINT32_MAX);
  std::vector<std::string> kept;
  for (Slot& s : slots) {
    if (s.size == 0) continue;
    std::uint32_t& now = renumbered[s.mailbox];
    if (now == UINT32_MAX) {
      now = static_cast<std::uint32_t>(kept.size());
      kept.push_back(std::move(mailboxes[s.mailbox]));
    }
    s.mailbox = now;
  }
  mailboxes = std::move(kept);
  mailbox_numbers.clear();
  for (std::size_t i = 0; i < mailboxes.size(); ++i) mailbox_numbers.emplace(mailboxes[i], static_cast<std::uint32_t>(i));
}

void PlaceHints::Account::erase(std::string_view id, std::uint64_t hash) {
  if (slots.empty()) return;
  std::size_t at = slot_of(id, hash);
  if (slots[at].size == 0) return;
  --count;
  // Linear probing without tombstones: the slots after the freed one that
  // would be found through it move back into it.
  const std::size_t mask = slots.size() - 1;
  for (std::size_t next = (at + 1) & mask; slots[next].size != 0; next = (next + 1) & mask) {
    // Example with 16 slots: ids with home 3 sit in 3 and 4, and one with home 5 in 5. Erasing
    // slot 3 moves 4 into 3, leaves 5 alone and clears 4. Across the end, with `at` 14 and `next`
    // 1, homes 15, 0 and 1 stay.
    const std::size_t home = slots[next].hash & mask;
    // Whether `home` lies cyclically in (at, next]: then the slot stays.
    const bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
    if (stays) continue;
    slots[at] = slots[next];
    at = next;
  }
  slots[at] = Slot{};
}

std::vector<std::optional<store::Place>> PlaceHints::find(std::string_view tenant, std::string_view account,
                                                          std::span<const std::string_view> ids,
                                                          std::vector<bool>* derived) {
  std::vector<std::optional<store::Place>> out(ids.size());
  std::vector<bool> hinted(ids.size()), flags(ids.size());
  find_into(tenant, account, ids, out, hinted, flags);
  if (derived) *derived = std::move(flags);
  return out;
}

// The three output vectors must already have a place for each id. Only entries with a hint are
// written; the others keep what the caller put there.
void PlaceHints::find_into(std::string_view tenant, std::string_view account, std::span<const std::string_view> ids,
                           std::vector<std::optional<store::Place>>& places, std::vector<bool>& hinted,
                           std::vector<bool>& derived) {
  const std::string key = key_of(tenant, account);
  // The hashes first, outside the lock.
  std::vector<std::uint64_t> hashes(ids.size());
  const Hash hash;
  for (std::size_t i = 0; i < ids.size(); ++i) hashes[i] = hash(ids[i]);
  std::lock_guard lock(mu_);
  auto a = accounts_.find(key);
  if (a == accounts_.end()) return;
  touch(a->second);
  const Account& held = a->second;
  // Also keeps the mask below from being computed on a table that has no slots yet.
  if (held.count == 0) return;
  const std::size_t mask = held.slots.size() - 1;
  // The slots of the next few ids are loaded while one is compared.
  constexpr std::size_t kAhead = 8;
  // The loop below prefetches only from index kAhead on, so the first eight are started here.
  for (std::size_t i = 0; i < ids.size() && i < kAhead; ++i) __builtin_prefetch(&held.slots[hashes[i] & mask]);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) __builtin_prefetch(&held.slots[hashes[i + kAhead] & mask]);
    if (ids[i].size() > kMaxIdBytes || ids[i].empty()) continue;
    const Slot& s = held.slots[held.slot_of(ids[i], hashes[i])];
    if (s.size == 0) continue;
    places[i].emplace(held.mailboxes[s.mailbox], s.uid);
    hinted[i] = true;
    derived[i] = s.derived();
  }
}

void PlaceHints::learn(std::string_view tenant, std::string_view account, std::span<const std::string_view> ids,
                       std::span<const std::optional<store::Place>> places, std::span<const bool> derived) {
  // A limit of 0 turns learning off.
  if (max_ == 0 || ids.empty()) return;
  std::string key = key_of(tenant, account);
  std::lock_guard lock(mu_);
  auto a = accounts_.find(key);
  if (a == accounts_.end()) {
    lru_.push_front(key);
    a = accounts_.emplace(std::move(key), Account{}).first;
    a->second.used = lru_.begin();
  } else {
    touch(a->second);
  }
  Account& held = a->second;
  const Hash hash;
  for (std::size_t i = 0; i < ids.size() && i < places.size(); ++i) {
    const std::size_t before = held.count;
    const std::string_view id = ids[i];
    // (An id too long for a slot has no hint, and keeps none.)
    if (id.empty() || id.size() > kMaxIdBytes) continue;
    // A place replaces what was known of the id; no place means the id is known to be nowhere, so
    // its old hint is removed. Missing `derived` entries count as false.
    if (places[i]) held.put(id, hash(id), *places[i], i < derived.size() && derived[i]);
    else held.erase(id, hash(id));
    // Added before subtracting, as these are unsigned and count may have gone down.
    held_ = held_ + held.count - before;
  }
  evict();
}

void PlaceHints::forget(std::string_view tenant, std::string_view account) {
  const std::string key = key_of(tenant, account);
  std::lock_guard lock(mu_);
  auto a = accounts_.find(key);
  if (a == accounts_.end()) return;
  held_ -= a->second.count;
  lru_.erase(a->second.used);
  accounts_.erase(a);
}

void PlaceHints::evict() {
  // With a limit of 100, an account of 60 and a newer one of 50, the older goes and 50 remain. An
  // account that alone exceeds the limit is dropped too, even if it was just taught.
  while (held_ > max_ && !lru_.empty()) {
    auto a = accounts_.find(lru_.back());
    held_ -= a->second.count;
    accounts_.erase(a);
    lru_.pop_back();
  }
}

std::size_t PlaceHints::size() const {
  std::lock_guard lock(mu_);
  return held_;
}

PlaceHints& PlaceHints::shared() {
  // Built on the first call, which the language makes safe between threads, and then shared by the
  // whole process.
  static PlaceHints hints;
  return hints;
}

}  // namespace mirvak::jmap::email
