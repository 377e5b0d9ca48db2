// Where Email/get last found the messages of the Email ids it was asked for,
// kept across Requests so that asking for the same ids again need not read
// the id index (one scattered point read per id) before the messages.
//
// A hint is never taken on trust: the reader checks, from the store, that
// the message at the hinted place has that Email id (its place entry or the
// id derived from the place, as Email/query lists it) and that a message
// lies there; a hint that fails either check is dropped and the index is
// asked. Hints are held per account, at most kMaxHints in all; the account
// used longest ago goes first, and an account's hints go with it when they
// alone pass the limit. forget() drops an account's hints.
//
// An account's hints are one flat table (open addressing, at most half
// full, each slot the id's text and hash, its mailbox's number and UID in
// one cache line), so that looking up a Request's 500 ids costs a cache
// line each rather than a walk through nodes. Ids longer than a slot holds
// (no Email id of this system is) are not kept.
#pragma once

#include "store/ids/object_ids.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mirvak::jmap::email {

class PlaceHints {
 public:
  static constexpr std::size_t kMaxHints = 100000;
  // The longest id a hint is kept for.
  static constexpr std::size_t kMaxIdBytes = 27;

  explicit PlaceHints(std::size_t max_hints = kMaxHints) : max_(max_hints) {}
  PlaceHints(const PlaceHints&) = delete;
  PlaceHints& operator=(const PlaceHints&) = delete;

  // The hinted place of each id (by position; none where there is no hint).
  // With `derived`, sized as `ids`: whether the id was found, when the hint
  // was learnt, to be the one derived from the place (store::email_id_at),
  // which only a place entry there can override.
  std::vector<std::optional<store::Place>> find(std::string_view tenant, std::string_view account,
                                                std::span<const std::string_view> ids,
                                                std::vector<bool>* derived = nullptr);
  // The same into the caller's tables (each sized as `ids`), setting only
  // the ids with a hint: their places, `hinted` and `derived`.
  void find_into(std::string_view tenant, std::string_view account, std::span<const std::string_view> ids,
                 std::vector<std::optional<store::Place>>& places, std::vector<bool>& hinted,
                 std::vector<bool>& derived);
  // Keeps the places the index gave for these ids (none: the id names no
  // message, so any hint of it goes), each with whether the id is the one
  // derived from its place (by position; none given: not known).
  void learn(std::string_view tenant, std::string_view account, std::span<const std::string_view> ids,
             std::span<const std::optional<store::Place>> places, std::span<const bool> derived = {});
  void forget(std::string_view tenant, std::string_view account);

  std::size_t size() const;

  // The process's hints, which every Email/get shares.
  static PlaceHints& shared();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // One hint (size 0: a free slot). The size's high bit says that the id
  // is the one derived from the place.
  static constexpr std::uint8_t kDerived = 0x80;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t uid = 0;
    std::uint32_t mailbox = 0;  // its position in Account::mailboxes
    std::uint8_t size = 0;
    char id[kMaxIdBytes] = {};
    std::string_view text() const { return {id, static_cast<std::size_t>(size & ~kDerived)}; }
    bool derived() const { return (size & kDerived) != 0; }
  };
  static_assert(kMaxIdBytes < kDerived);
  static_assert(sizeof(Slot) == 48);
  struct Account {
    std::vector<Slot> slots;  // a power of two of them, or none
    std::size_t count = 0;
    // The mailbox paths the hints name, each once.
    std::vector<std::string> mailboxes;
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> mailbox_numbers;
    std::list<std::string>::iterator used;

    // The slot of the id, or of the free slot where it would go.
    std::size_t slot_of(std::string_view id, std::uint64_t hash) const;
    void put(std::string_view id, std::uint64_t hash, const store::Place& place, bool derived);
    void erase(std::string_view id, std::uint64_t hash);
    // The mailboxes that hints name, numbered afresh.
    void renumber_mailboxes();
  };
  static std::string key_of(std::string_view tenant, std::string_view account);
  // Makes the account the one used last.
  void touch(Account& a);
  void evict();

  const std::size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Account, Hash, std::equal_to<>> accounts_;
  std::list<std::string> lru_;  // account keys, used last first
  std::size_t held_ = 0;
};

}  // namespace mirvak::jmap::email
