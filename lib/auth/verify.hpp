// lib/auth, the credential checks every protocol uses: this file, the
// credential store and its cache, failure counting, OAuth bearer tokens and
// their key sets, TOTP, and the SASL PLAIN response (sasl.hpp). It builds on
// admin/ (the registry it checks against), core, kv, store, net and ldap;
// it never includes cells/ or adminapi/ and serves no HTTP.
//
// Credential checks for every protocol front end and the self-service APIs:
// passwords (stored Argon2id hashes, through the verified-credential cache),
// application passwords, portal session tokens, directory (LDAP) passwords
// and OAuth bearer tokens, with failure counting and lock-out, account and
// tenant state, and the TOTP second factor, in one fixed order.
//
// `Credentials` is a cheap-to-copy handle over the provisioning registry and
// the optional collaborators attached at start-up with the with_... builders.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin/registry/registry.hpp"
#include "auth/cred_cache.hpp"
#include "auth/credential_store.hpp"
#include "auth/login_memo.hpp"
#include "auth/name_ceiling.hpp"
#include "auth/oauth.hpp"
#include "ldap/client.hpp"

namespace mirvak::auth {

// Dav: DAV paths of neither kind (discovery); CalDav and CardDav: an
// account's calendars and address books.
enum class AuthSurface : std::uint8_t { Imap, Pop3, Smtp, Jmap, ManageSieve, Dav, Interactive, CalDav, CardDav };
std::string_view surface_name(AuthSurface s);

// The error of a password check the hashing pool could not start in time
// (Credentials::with_hash_wait): the server is busy, not the directory. Front
// ends answer it with their try-later words and log nothing of their own
// (the check logs one line per ten seconds for all of them).
inline constexpr std::string_view kHashBusyText = "password checks are busy; try later";
inline bool hash_busy(const admin::AdminError& e) {
  return e.kind == admin::AdminError::Kind::Internal && e.text == kHashBusyText;
}
// The application-password scope a surface requires; none for Interactive.
std::optional<admin::AppScope> required_scope(AuthSurface s);

struct AuthOutcome {
  // Locked: the account (or its tenant) may not sign in. PasswordLocked: the
  // password of this login name is locked out from the client's network (or
  // the name is over its ceiling of failed passwords from networks it has not
  // logged in from); other credentials and other networks are not.
  enum class Kind : std::uint8_t {
    Ok,
    BadCredentials,
    Locked,
    PasswordLocked,
    TotpRequired,
    WrongScope,
    DirectoryUnavailable
  };
  Kind kind = Kind::BadCredentials;
  std::optional<admin::AccountRecord> account;  // Ok
  admin::AppScope scope = admin::AppScope::Mail;       // WrongScope

  static AuthOutcome ok(admin::AccountRecord a) { return {Kind::Ok, std::move(a), admin::AppScope::Mail}; }
  static AuthOutcome of(Kind k) { return {k, std::nullopt, admin::AppScope::Mail}; }
  static AuthOutcome wrong_scope(admin::AppScope s) { return {Kind::WrongScope, std::nullopt, s}; }
};
std::string_view outcome_name(AuthOutcome::Kind k);

enum class BearerResult : std::uint8_t { Authenticated, ReauthRefused, AccountInactive, Rejected };

// How one credential check is made beyond the name, secret and surface.
struct CheckOptions {
  // The client's IP address as text; empty when unknown. Failed passwords
  // are counted, and a password lock-out applies, per login name and source
  // network (CredentialStore::source_network): a stranger's failures lock
  // the name for the stranger's network only.
  std::string source{};
  // Re-authentication and sign-in: only the account's password (or its
  // directory's bind) proves it, never a portal session token.
  bool password_only = false;
};

// The external directory of the process: an LDAP directory owning some mail
// domains, with the quota of accounts it provisions.
class LdapDirectory final : public admin::ExternalDirectory {
 public:
  LdapDirectory(ldap::Directory directory, std::uint64_t quota)
      : directory_(std::move(directory)), quota_(quota) {}
  // None: no directory configured. Error text: configured but incomplete.
  static std::expected<std::optional<std::shared_ptr<LdapDirectory>>, std::string> from_env(
      const core::env::Source& env);

  bool owns(std::string_view address) const override { return directory_.owns(address); }
  const ldap::Directory& directory() const { return directory_; }
  std::uint64_t quota() const { return quota_; }

 private:
  ldap::Directory directory_;
  std::uint64_t quota_;
};

class Credentials {
 public:
  // Logins for the directory's domains go to the LDAP directory attached to
  // the registry (ProvisionRegistry::with_ldap), when there is one.
  explicit Credentials(admin::ProvisionRegistry registry);

  // With the cache, passwords that passed are also remembered with their
  // accounts (LoginMemo) while the registry is unchanged, when its store
  // can tell (the embedded store).
  Credentials with_cache(std::shared_ptr<CredCache> cache) const;
  // Attaches the directory to the handle's registry copy as well.
  Credentials with_ldap(std::shared_ptr<const LdapDirectory> directory) const;
  Credentials with_oauth(std::shared_ptr<const OauthVerifier> oauth) const;
  // The longest a password check waits for the hashing pool: one the pool
  // cannot start within it is answered with an error ("password checks are
  // busy; try later", which every front end answers as a temporary
  // failure) without hashing or counting anything.
  static constexpr std::chrono::milliseconds kDefaultHashWait{500};
  // How many times as long a check in the pool's reserve (an account with
  // no failed password lately, or a network it logged in from) may wait.
  static constexpr int kReserveWaitFactor = 10;
  Credentials with_hash_wait(std::chrono::milliseconds wait) const;
  // MIRVAK_AUTH_HASH_WAIT_MS (0 or unset: the default).
  static std::chrono::milliseconds hash_wait_from_env(const core::env::Source& env);
  // The bounds of the stored failure counters (FailureBounds).
  Credentials with_failure_bounds(FailureBounds bounds) const;
  // TOTP secrets are stored sealed under this key.
  Credentials with_totp_key(std::string key) const;
  // Failed passwords of a name also count across networks: past the
  // ceiling, passwords for the name are refused unchecked (as locked) from
  // networks that have not logged in to it lately. Shared by the copies.
  Credentials with_name_ceiling(std::shared_ptr<NameCeiling> ceiling) const;

  const admin::ProvisionRegistry& registry() const { return registry_; }
  const CredentialStore& store() const { return store_; }
  const std::shared_ptr<CredCache>& cache() const { return cache_; }
  const std::shared_ptr<LoginMemo>& login_memo() const { return memo_; }
  const std::shared_ptr<NameCeiling>& name_ceiling() const { return ceiling_; }
  // Whether bearer tokens are accepted (an OAuth verifier is installed).
  bool has_oauth() const { return oauth_ != nullptr; }

  // The login name and secret exactly as the client sent them.
  //
  // The lock-out after failed passwords (CheckOptions::source) refuses
  // passwords only: application passwords and live session tokens are
  // judged before it.
  CredAsync<AuthOutcome> verify_credential(std::string address, std::string secret, AuthSurface surface,
                                           CheckOptions options) const;
  // The same with default options (no source, every credential).
  CredAsync<AuthOutcome> verify_credential(std::string address, std::string secret, AuthSurface surface) const;

  // Whether the account (and its tenant) may sign in now.
  CredAsync<bool> may_sign_in(const admin::AccountRecord& account) const;

  // Bearer tokens: protocol logins (the SASL user name given), the portal
  // (no user name), and the shared core with an optional re-authentication age.
  CredAsync<AuthOutcome> verify_bearer(std::string login, std::string token, AuthSurface surface) const;
  CredAsync<AuthOutcome> authenticate_bearer(std::string token, AuthSurface surface) const;
  CredAsync<BearerResult> bearer_inner(std::optional<std::uint64_t> reauth_max_age, std::string token,
                                       std::optional<std::string> login, AuthSurface surface) const;

  // Directory logins.
  bool ldap_owns(std::string_view address) const;
  // None: the address is not the directory's.
  CredAsync<std::optional<AuthOutcome>> ldap_authenticate(std::string address, std::string password) const;
  // `login`: the name whose ceiling a failure counts under (none: empty).
  CredAsync<AuthOutcome> settle_directory(std::optional<AuthOutcome> answer, std::string failure_key,
                                          std::uint64_t now, std::string login = {}) const;
  CredAsync<admin::AccountRecord> provision_from_directory(const LdapDirectory& directory, std::string address,
                                                    ldap::Directory::User user) const;

  // A digest that changes exactly when the account's stored credential or
  // status changes; none when no account has the address.
  CredAsync<std::optional<std::string>> credential_epoch(std::string address) const;

  // Application passwords by the holder's address.
  CredAsync<std::vector<AppPasswordRecord>> list_app_passwords(std::string address) const;
  CredAsync<bool> revoke_app_password(std::string address, std::string id) const;

  // Test hook: the clock of lock-outs (0: the system clock).
  void set_clock_for_tests(std::uint64_t now) { fixed_now_ = now; }

 private:
  std::uint64_t clock() const;
  CredAsync<std::pair<BearerResult, std::optional<admin::AccountRecord>>> bearer_core(
      std::optional<std::uint64_t> reauth_max_age, std::string token, std::optional<std::string> login,
      AuthSurface surface) const;
  CredAsync<AuthOutcome> fail(const std::string& login, const std::string& network, std::uint64_t now,
                              AuthSurface surface) const;
  // After a password login that passed, with a ceiling: its network is noted
  // with the account (the ceiling's exception).
  boost::asio::awaitable<void> note_network(const std::expected<AuthOutcome, admin::AdminError>& outcome,
                                            std::string network, std::uint64_t now) const;
  // `counted`: whether a failure record may exist (a success with none read
  // before writes nothing).
  CredAsync<AuthOutcome> succeed_with_password(const admin::AccountRecord& account, const std::string& key,
                                               bool counted = true) const;

  admin::ProvisionRegistry registry_;
  CredentialStore store_;
  std::shared_ptr<CredCache> cache_;
  std::shared_ptr<LoginMemo> memo_;
  std::shared_ptr<const LdapDirectory> ldap_;
  std::shared_ptr<const OauthVerifier> oauth_;
  std::shared_ptr<NameCeiling> ceiling_;
  std::chrono::milliseconds hash_wait_ = kDefaultHashWait;
  std::uint64_t fixed_now_ = 0;
};

}  // namespace mirvak::auth
