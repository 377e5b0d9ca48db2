// The standing of an open session: whether the credential it signed in with
// and its account still hold. Every long-lived session (IMAP, POP3,
// ManageSieve, SMTP submission, the JMAP event stream and WebSocket) opens
// one after its login and asks it before each command; when it answers no,
// the session ends with its protocol's own words. A copy carries the
// credential on: a WebSocket ticket holds the standing of the request that
// minted it.
//
// A check reads the store only when it can matter:
//  - while the registry's write count (kv::Database::writes_under of the
//    provisioning keys, the embedded store) has not grown since the last
//    check that read, nothing the answer rests on has changed, and it
//    answers at once;
//  - otherwise (or on a store that cannot tell, FoundationDB) it reads at a
//    command that changes data, and at most once per interval at the others.
// So an account's password change, the revocation of the application
// password or portal session token the session signed in with, a
// suspension, lock or deletion of the account, a suspension of its tenant,
// and a move of its domain to another tenant end its open sessions at their
// next writing command, and within the interval otherwise. Sessions signed in with a bearer token or through
// the directory (LDAP) follow the account's and tenant's state only: their
// credential's truth is elsewhere.
//
// The interval is the process's (MIRVAK_SESSION_RECHECK_SECS, read at
// start-up by session_recheck_from_env); a session that waits for the
// client (IDLE, an event stream) wakes at due() to check.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/verify.hpp"
#include "core/env.hpp"

namespace mirvak::auth {

// The interval between checks of a session that does not write: 60 seconds
// unless start-up set another.
std::chrono::seconds session_recheck_interval();
void set_session_recheck_interval(std::chrono::seconds interval);
// Reads MIRVAK_SESSION_RECHECK_SECS (1 to 3600; default 60) and installs it;
// a value out of range leaves the default and is reported in `warnings`.
void session_recheck_from_env(const core::env::Source& env, std::vector<std::string>* warnings = nullptr);

class SessionStanding {
 public:
  enum class Verdict : std::uint8_t {
    Good,
    Revoked,   // the credential changed or is gone
    Inactive,  // the account or its tenant may not sign in (suspended, locked, deleted)
  };
  // The words the protocols end a session with: "credentials are no longer
  // valid", "account locked".
  static std::string_view text(Verdict v);

  // A placeholder that belongs to no sign-in: it answers Revoked.
  SessionStanding() = default;

  // After a login of `address` that passed with `secret` (`bearer`: a bearer
  // token). Reads what the credential is (the application password or portal
  // session token it names, else the password) and its state now; a failed
  // read leaves the first check to read it.
  static boost::asio::awaitable<SessionStanding> open(Credentials credentials, std::string address,
                                                      std::string secret, bool bearer);

  // Before a command; `changes_data` for one that writes. Once not Good it
  // stays so. A store failure is logged and answers Good (the session is
  // kept; the next check reads again).
  boost::asio::awaitable<Verdict> check(bool changes_data);
  // The check before a writing command, whenever it is due: it reads unless
  // the write count says nothing changed since the last read.
  boost::asio::awaitable<Verdict> check_now();
  // When a session that does not write is next due to read.
  std::chrono::steady_clock::time_point due() const { return last_read_ + interval_; }

  const std::string& account_id() const { return account_id_; }

 private:
  enum class Kind : std::uint8_t { Password, AppPassword, SessionToken, Outside };

  explicit SessionStanding(Credentials credentials) : credentials_(std::move(credentials)), verdict_(Verdict::Good) {}
  // Nothing under the registry's keys was written since the last read.
  bool unchanged() const;
  // The verdict of what is stored now; `settle`: take what is read as the
  // baseline (the first read after a failed open).
  boost::asio::awaitable<std::expected<Verdict, admin::AdminError>> read(bool settle);

  std::optional<Credentials> credentials_;
  std::string address_;
  std::string account_id_;
  Kind kind_ = Kind::Password;
  // AppPassword, SessionToken: the record's key; Password: the digest of the
  // stored hash as it was at login.
  std::string key_;
  std::string baseline_;
  std::uint64_t expires_at_ = 0;  // SessionToken: its end (seconds since the epoch)
  bool settled_ = false;
  std::shared_ptr<const std::atomic<std::uint64_t>> writes_;
  std::uint64_t seen_ = 0;  // the write count before the last read that found it Good
  bool seen_valid_ = false;
  std::chrono::seconds interval_{60};
  std::chrono::steady_clock::time_point last_read_{};
  Verdict verdict_ = Verdict::Revoked;
};

}  // namespace mirvak::auth
