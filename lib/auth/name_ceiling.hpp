// Failed passwords of one login name counted across every source network.
//
// The store's counters lock a name per source network (five failures lock
// the name for that network only), so nobody can lock another's name from
// afar; but guessing spread over many networks then meets no bound per
// name. This ceiling adds one: once a name has failed `max_failures` times
// within `window_secs`, whatever the networks, a password for it is refused
// unchecked from every network that has not logged in to that name lately,
// until the window has passed. The networks the name logged in from keep
// working, and other names are not touched.
//
// The state lives in this process, bounded: at most `max_names` names are
// counted (when full, the name failed on longest ago is dropped first, names
// below the ceiling before those over it), and at most `max_trusted` (name,
// network) pairs that logged in are remembered, for `trusted_secs` each
// (the oldest dropped first). Safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/env.hpp"

namespace mirvak::auth {

class NameCeiling {
 public:
  struct Limits {
    std::uint32_t max_failures = 50;
    std::uint64_t window_secs = 3600;
    std::size_t max_names = 16384;
    std::size_t max_trusted = 65536;
    std::uint64_t trusted_secs = 30 * 86400;
  };

  explicit NameCeiling(Limits limits) : limits_(limits) {}

  // MIRVAK_AUTH_NAME_FAIL_MAX (0: no ceiling, none returned) and
  // MIRVAK_AUTH_NAME_FAIL_WINDOW_SECS.
  static std::shared_ptr<NameCeiling> from_env(const core::env::Source& env);

  // Whether a password for `name` tried from `network` is refused now,
  // before it is looked at.
  bool refuses(std::string_view name, std::string_view network, std::uint64_t now);
  // A failed password for `name` (from any network).
  void failed(std::string_view name, std::uint64_t now);
  // `name` logged in from `network`.
  void succeeded(std::string_view name, std::string_view network, std::uint64_t now);

  const Limits& limits() const { return limits_; }
  std::size_t counted_names() const;
  std::size_t trusted_pairs() const;

 private:
  struct Count {
    std::string name;
    std::uint64_t window_start = 0;
    std::uint32_t failures = 0;
  };
  using CountList = std::list<Count>;
  struct Where {
    bool over = false;
    CountList::iterator it;
  };
  struct Trust {
    std::string key;
    std::uint64_t at = 0;
  };
  using TrustList = std::list<Trust>;

  bool is_trusted(std::string_view name, std::string_view network, std::uint64_t now) const;
  void drop_one_count();

  Limits limits_;
  mutable std::mutex mu_;
  // Least recently failed first, in each list.
  CountList below_;
  CountList over_;
  std::unordered_map<std::string, Where> counts_;
  TrustList trust_order_;  // least recently logged in first
  std::unordered_map<std::string, TrustList::iterator> trusted_;
};

}  // namespace mirvak::auth
