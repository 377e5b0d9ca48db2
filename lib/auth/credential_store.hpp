// The stored state of credential checks, each operation one or two store
// transactions: failure counters of login names, application passwords,
// TOTP enrolments with their recovery codes, and portal sessions. Accounts
// are named by their id; address lookups belong to the registry.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/credentials/secrets.hpp"
#include "admin/error.hpp"
#include "admin/registry/records.hpp"
#include "auth/authfail.hpp"
#include "auth/name_ceiling.hpp"
#include "core/env.hpp"
#include "kv/database.hpp"

namespace mirvak::auth {

template <class T>
using CredAsync = boost::asio::awaitable<std::expected<T, admin::AdminError>>;

struct AppPasswordRecord {
  std::string id;
  std::string label;
  std::vector<admin::AppScope> scopes;
  std::uint64_t created_at_secs = 0;
  std::uint64_t last_used_secs = 0;
  // Holds exactly that scope.
  bool allows(admin::AppScope s) const;
  // May be used where that scope is required (admin::scope_admits).
  bool admits(admin::AppScope needed) const;
  std::string to_json() const;
  static std::optional<AppPasswordRecord> from_json(std::string_view json);
  friend bool operator==(const AppPasswordRecord&, const AppPasswordRecord&) = default;
};

inline constexpr std::size_t kMaxAppPasswords = 24;
inline constexpr std::size_t kMaxLabelChars = 64;

struct CreatedAppPassword {
  AppPasswordRecord record;
  std::string secret;
};
enum class AppPasswordRefusal { NoScope, LabelTooLong, LimitReached };

struct TotpRecord {
  std::string secret_b32;     // clear form (no master key)
  std::string secret_sealed;  // sealed form (with a master key)
  bool confirmed = false;
  std::uint64_t last_step = 0;
  std::uint64_t created_at_secs = 0;
  // Wrong second-factor codes in a row, the end of the pause they caused,
  // and the pauses since the last accepted code (each one longer).
  std::uint32_t failures = 0;
  std::uint64_t locked_until = 0;
  std::uint32_t pauses = 0;
  std::string to_json() const;
  static std::optional<TotpRecord> from_json(std::string_view json);
};
// Wrong codes that pause second-factor checks, and the first pause. Each
// further pause before a code is accepted again lasts twice the one
// before, up to kTotpMaxPauseSecs, so guessing gets a few tries a day at
// most instead of five every five minutes.
inline constexpr std::uint32_t kTotpMaxFailures = 5;
inline constexpr std::uint64_t kTotpPauseSecs = 300;
inline constexpr std::uint64_t kTotpMaxPauseSecs = 86400;
// The length of pause number `n` (0 for the first) since the last accepted code.
std::uint64_t totp_pause_secs(std::uint32_t n);
enum class TotpState { None, Pending, Enabled };
struct TotpEnrolment {
  std::string secret;  // raw 20 bytes
  std::vector<std::string> recovery_codes;
};

struct SessionRecord {
  std::uint64_t expires_at_secs = 0;
  std::uint64_t created_at_secs = 0;
  std::string to_json() const;
  static std::optional<SessionRecord> from_json(std::string_view json);
};

// How many failure counters the store keeps. Each failed password for a
// new (login name, source network) adds one; past `per_network` counters of
// one network, that network's counter failed on longest ago is dropped, and
// past `total` counters of all networks, the network failed from longest
// ago is dropped with all its counters. So no unauthenticated input grows
// the store beyond about `total` counters of names of at most
// kMaxLoginNameBytes (and the ceiling's `max_names` counts of names).
struct FailureBounds {
  std::size_t per_network = 256;
  std::size_t total = 100000;
  // MIRVAK_AUTH_FAIL_RECORDS_PER_NETWORK and MIRVAK_AUTH_FAIL_RECORDS_MAX
  // (0 or unset: the default).
  static FailureBounds from_env(const core::env::Source& env);
};

// The longest login name a password is checked for: the longest address an
// account can have (admin::kMaxAddressBytes). A longer one is refused before
// anything is read or written.
inline constexpr std::size_t kMaxLoginNameBytes = admin::kMaxAddressBytes;

// The networks kept per account for the name ceiling's exception, the most
// recent logins; one is stamped again at most once per kKnownNetworkRefreshSecs.
inline constexpr std::size_t kKnownNetworks = 8;
inline constexpr std::uint64_t kKnownNetworkRefreshSecs = 3600;

class CredentialStore {
 public:
  explicit CredentialStore(kv::Database db) : db_(std::move(db)) {}
  CredentialStore with_failure_bounds(FailureBounds bounds) const;
  const FailureBounds& failure_bounds() const { return bounds_; }
  // With a master key, TOTP secrets are stored sealed under it.
  CredentialStore with_totp_key(std::string key) const;

  const kv::Database& database() const { return db_; }

  // ---- Failure counters ----------------------------------------------------
  static std::string authfail_key(std::string_view login_name);
  // The counter of a login name tried from one source network (source_network
  // of the client's address); the name's own counter when `network` is empty.
  static std::string authfail_key(std::string_view login_name, std::string_view network);
  // The network a client address counts failures under: an IPv4 address
  // whole, an IPv6 address by its /64 (an IPv4-mapped one as IPv4); empty
  // for a text that is not an IP address.
  static std::string source_network(std::string_view address);
  // The login name and network of a counter key (the network empty for the
  // name's own counter).
  static std::pair<std::string, std::string> split_authfail_key(std::string_view key);
  // The range of every counter of a login name, its per-network ones included.
  static std::pair<std::string, std::string> authfail_range(std::string_view login_name);
  // The network a name's count across networks (NameCeiling) is kept
  // under: "*" and one of kAcrossBuckets two-digit numbers taken from the
  // name, so that the names counted are spread over that many lists
  // (max_names / kAcrossBuckets each) and failures of different names do
  // not wait on one list. No address gives such a network.
  static constexpr std::size_t kAcrossBuckets = 64;
  static std::string across_networks(std::string_view login_name);
  static bool is_across_networks(std::string_view network) { return network.starts_with('*'); }
  CredAsync<authfail::Counter> read_authfail(std::string key) const;
  // Counts one failure in a single transaction that reads the stored count,
  // so parallel failures each count. True when the name is now locked.
  CredAsync<bool> record_authfail(std::string key, std::uint64_t now) const;
  // The same for `login` from `network`, within the failure bounds, and
  // with a ceiling its count across networks in the same transaction.
  struct Recorded {
    bool locked = false;
    // With a ceiling: the name's count reached it with this failure.
    bool reached_ceiling = false;
    std::uint32_t name_failures = 0;
  };
  CredAsync<Recorded> record_failure(std::string login, std::string network, std::uint64_t now,
                                     std::shared_ptr<const NameCeiling> ceiling) const;
  CredAsync<void> clear_authfail(std::string key) const;
  // Counters kept within the failure bounds (those of every network but
  // across_networks), as counted by the store.
  CredAsync<std::int64_t> counted_failures() const;

  // ---- Networks an account logged in from ----------------------------------
  // Whether the account logged in from `network` within `within_secs`.
  CredAsync<bool> network_known(std::string account_id, std::string network, std::uint64_t now,
                                std::uint64_t within_secs) const;
  // Notes a login from `network` (kKnownNetworks kept, the oldest dropped).
  CredAsync<void> note_login_network(std::string account_id, std::string network, std::uint64_t now) const;
  // Removes up to `max_rows` records that are not locked and whose last
  // failure lies `idle_secs` or more in the past; gives how many.
  CredAsync<std::size_t> sweep_authfail(std::uint64_t now, std::uint64_t idle_secs, std::size_t max_rows) const;

  // ---- Application passwords -----------------------------------------------
  CredAsync<std::optional<AppPasswordRecord>> find_app_password(std::string account_id, std::string secret) const;
  // Stamps the last use at most once a minute; failures are logged, not returned.
  boost::asio::awaitable<void> touch_app_password(std::string account_id, std::string secret) const;
  CredAsync<std::vector<AppPasswordRecord>> list_app_passwords_of(std::string account_id) const;
  CredAsync<std::expected<CreatedAppPassword, AppPasswordRefusal>> create_app_password(
      std::string account_id, std::string label, std::vector<admin::AppScope> scopes) const;
  CredAsync<bool> revoke_app_password_of(std::string account_id, std::string id) const;

  // ---- TOTP ------------------------------------------------------------------
  CredAsync<std::optional<TotpRecord>> totp_record(std::string account_id) const;
  CredAsync<TotpState> totp_status(std::string account_id) const;
  CredAsync<std::optional<TotpEnrolment>> totp_begin(std::string account_id) const;
  CredAsync<bool> totp_confirm(std::string account_id, std::string code) const;
  CredAsync<void> write_totp(std::string account_id, TotpRecord record) const;
  CredAsync<bool> totp_check(std::string account_id, std::string code) const;
  // The same check, telling a wrong code from one refused because checks
  // are paused after too many wrong codes (`paused_until`: the pause's end).
  struct TotpVerdict {
    enum class Kind { Accepted, Wrong, Paused };
    Kind kind = Kind::Wrong;
    std::uint64_t paused_until = 0;
  };
  CredAsync<TotpVerdict> totp_verdict(std::string account_id, std::string code) const;
  CredAsync<void> totp_disable(std::string account_id) const;
  CredAsync<std::size_t> totp_recovery_remaining(std::string account_id) const;
  // The raw secret of a record (opened when sealed), or nullopt.
  std::optional<std::string> totp_secret(std::string_view account_id, const TotpRecord& record) const;

  // ---- Portal sessions -------------------------------------------------------
  CredAsync<std::string> mint_session(std::string account_id) const;
  CredAsync<bool> session_valid(std::string account_id, std::string secret) const;
  // Ends every session of the account but the one of `keep` (a presented
  // token; empty: none is kept).
  CredAsync<void> end_sessions(std::string account_id, std::string keep = {}) const;

  // Test hook: the clock of TOTP checks and sessions (0: the system clock).
  void set_clock_for_tests(std::uint64_t now) { fixed_now_ = now; }

 private:
  std::uint64_t clock() const { return fixed_now_ != 0 ? fixed_now_ : admin::now_secs(); }
  // Drops the network failed from longest ago with its counters; how many.
  CredAsync<std::size_t> drop_oldest_network() const;

  kv::Database db_;
  FailureBounds bounds_;
  std::string totp_key_;
  std::uint64_t fixed_now_ = 0;
};

}  // namespace mirvak::auth
