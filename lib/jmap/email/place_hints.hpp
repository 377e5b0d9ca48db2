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

  explicit PlaceHints(std::size_t max_hints = kMaxHints) : max_(max_hints) {}
  PlaceHints(const PlaceHints&) = delete;
  PlaceHints& operator=(const PlaceHints&) = delete;

  // The hinted place of each id (by position; none where there is no hint).
  std::vector<std::optional<store::Place>> find(std::string_view tenant, std::string_view account,
                                                std::span<const std::string_view> ids);
  // Keeps the places the index gave for these ids (none: the id names no
  // message, so any hint of it goes).
  void learn(std::string_view tenant, std::string_view account, std::span<const std::string_view> ids,
             std::span<const std::optional<store::Place>> places);
  void forget(std::string_view tenant, std::string_view account);

  std::size_t size() const;

  // The process's hints, which every Email/get shares.
  static PlaceHints& shared();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Places = std::unordered_map<std::string, store::Place, Hash, std::equal_to<>>;
  struct Account {
    Places places;
    std::list<std::string>::iterator used;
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
