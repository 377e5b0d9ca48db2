// QueryCache: the complete ordered results of recent Email/query
// evaluations, each kept under the account's "Email" state read before it
// was worked out, so that the next pages of the same query are cut from
// the kept list instead of listing, reading and sorting every candidate
// again.
//
// The state counter is raised in the transaction of every change of the
// account's mail (append, copy, move, expunge, flag change, mailbox
// clearing and renaming), so a result kept under state S is the result of
// the query for as long as the account's state is still S; a reader asks
// with the state it has just read, and an entry of any other state is a
// miss (and is replaced by the next evaluation). Results that depend on
// anything else (collapsed threads, whose links may change with a state of
// their own) are not kept.
//
// Memory is bounded by a byte budget over all accounts; the entries used
// longest ago go first. Entries are shared pointers: an eviction never pulls
// a list from under a request that is paging through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/lru_cache.hpp"

namespace mirvak::core::env {
class Source;
}  // namespace mirvak::core::env

namespace mirvak::jmap::query {

inline constexpr std::size_t kDefaultQueryCacheMb = 64;

class QueryCache {
 public:
  // The places (mailbox path, UID) of a result, in result order.
  using Ids = std::vector<std::pair<std::string, std::uint64_t>>;
  // At most `max_bytes` held; 0 holds nothing.
  explicit QueryCache(std::size_t max_bytes) : held_(max_bytes) {}

  // The result kept for the key when it was worked out at `state`; none
  // otherwise. The entry becomes the one used last. With `total`, the
  // number of places of the whole result is put there (more than the
  // kept list holds when only its first places were kept).
  std::shared_ptr<const Ids> get(const std::string& key, std::uint64_t state, std::uint64_t* total = nullptr);
  // Keeps the result worked out after reading `state`, in place of any
  // earlier one of the key; then drops the entries used longest ago until
  // the budget holds (this one too when it alone passes it). `total` (at
  // least the list's size) says how many places the whole result has when
  // `ids` holds only its first ones; without it the list is the whole.
  void put(const std::string& key, std::uint64_t state, std::shared_ptr<const Ids> ids,
           std::optional<std::uint64_t> total = std::nullopt);

  // The cache MIRVAK_JMAP_QUERY_CACHE_MB sizes (default kDefaultQueryCacheMb;
  // a value that is not a number counts as the default); none for 0.
  static std::shared_ptr<QueryCache> from_env(const core::env::Source& env);

  std::size_t bytes() const;
  std::size_t entries() const;

  // The key of a query of one account: tenant, account and the query's
  // own text, each apart.
  static std::string key(std::string_view tenant, std::string_view account, std::string_view query);

 private:
  struct Held {
    std::uint64_t state = 0;
    std::shared_ptr<const Ids> ids;
    std::uint64_t total = 0;
  };
  // The key, the list and the texts of its longer mailbox paths.
  struct HeldSize {
    std::size_t operator()(const std::string& key, const Held& h) const;
  };

  core::LruCache<Held, HeldSize> held_;
};

}  // namespace mirvak::jmap::query
