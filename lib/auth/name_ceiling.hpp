// Failed passwords of one login name counted across every source network.
//
// The store's counters lock a name per source network (five failures lock
// the name for that network only), so nobody can lock another's name from
// afar; but guessing spread over many networks then meets no bound per
// name. This ceiling adds one: once a name has failed `max_failures` times
// within `window_secs`, whatever the networks, a password for it is refused
// unchecked from every network its account has not logged in from within
// `trusted_secs`, until the window has passed. The networks the account
// logged in from keep working, and other names are not touched.
//
// Both live in the store, so every mirvakd of a cell shares them and they
// survive a restart: the count is a counter record of the name beside its
// per-network ones (CredentialStore::across_networks), at most `max_names`
// of them (in 64 lists by the name; when a list is full, its name failed on
// longest ago is dropped first), and the networks
// are kept with each account, a few per account
// (CredentialStore::note_login_network), so that one account's logins never
// push out another's. This class holds the rule; it keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "auth/authfail.hpp"
#include "core/env.hpp"

namespace mirvak::auth {

class NameCeiling {
 public:
  struct Limits {
    std::uint32_t max_failures = 50;
    std::uint64_t window_secs = 3600;
    std::size_t max_names = 16384;
    std::uint64_t trusted_secs = 30 * 86400;
  };

  explicit NameCeiling(Limits limits) : limits_(limits) {}

  // MIRVAK_AUTH_NAME_FAIL_MAX (0: no ceiling, none returned),
  // MIRVAK_AUTH_NAME_FAIL_WINDOW_SECS and MIRVAK_AUTH_NAME_FAIL_NAMES.
  static std::shared_ptr<NameCeiling> from_env(const core::env::Source& env);

  // Whether a name with this count is over the ceiling at `now`.
  bool over(const authfail::Counter& count, std::uint64_t now) const;
  // Whether a name with this count has failed within its window at `now`.
  bool recent(const authfail::Counter& count, std::uint64_t now) const;
  // The count after one more failure at `now`: a window that has passed
  // starts again; over the ceiling, locked until the window ends.
  authfail::Counter next(const authfail::Counter& count, std::uint64_t now) const;

  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
};

}  // namespace mirvak::auth
