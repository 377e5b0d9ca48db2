// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/verify.hpp"

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

#include "admin/credentials/account.hpp"
#include "core/admission.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/msgtext.hpp"
#include "core/unicode.hpp"
#include "net/connector.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::auth {

namespace asio = boost::asio;
namespace log = core::log;
using store::Keyspace;

// The words go into log lines and also into the memo key built by verify_credential, so two
// surfaces must not share one. A value outside the enumeration reads as "interactive".
std::string_view surface_name(AuthSurface s) {
  switch (s) {
    case AuthSurface::Imap: return "imap";
    case AuthSurface::Pop3: return "pop3";
    case AuthSurface::Smtp: return "smtp";
    case AuthSurface::Jmap: return "jmap";
    case AuthSurface::ManageSieve: return "managesieve";
    case AuthSurface::Dav: return "dav";
    case AuthSurface::CalDav: return "caldav";
    case AuthSurface::CardDav: return "carddav";
    case AuthSurface::Interactive: return "interactive";
  }
  return "interactive";
}

// nullopt marks a surface where application passwords are not considered: verify_credential skips
// their lookup there and goes on to the other kinds of secret. The default covers IMAP, POP3,
// SMTP, JMAP and ManageSieve, so a newly added surface asks for the mail scope until it gets a
// case of its own.
std::optional<admin::AppScope> required_scope(AuthSurface s) {
  switch (s) {
    case AuthSurface::Dav: return admin::AppScope::Dav;
    case AuthSurface::CalDav: return admin::AppScope::Calendar;
    case AuthSurface::CardDav: return admin::AppScope::Contacts;
    case AuthSurface::Interactive: return std::nullopt;
    default: return admin::AppScope::Mail;
  }
}

std::string_view outcome_name(AuthOutcome::Kind k) {
  switch (k) {
    case AuthOutcome::Kind::Ok: return "Ok";
    case AuthOutcome::Kind::BadCredentials: return "BadCredentials";
    case AuthOutcome::Kind::Locked: return "Locked";
    case AuthOutcome::Kind::PasswordLocked: return "PasswordLocked";
    case AuthOutcome::Kind::TotpRequired: return "TotpRequired";
    case AuthOutcome::Kind::WrongScope: return "WrongScope";
    case AuthOutcome::Kind::DirectoryUnavailable: return "DirectoryUnavailable";
  }
  return "BadCredentials";
}

namespace {

using Kind = AuthOutcome::Kind;

// Maintenance still lets the account in; Suspended, Locked and Deleted do not.
bool may_log_in(admin::AccountStatus s) { return s == admin::AccountStatus::Active || s == admin::AccountStatus::Maintenance; }

// credential_epoch hashes these words, so rewording one changes the epoch of every account in that
// status.
std::string_view status_word(admin::AccountStatus s) {
  switch (s) {
    case admin::AccountStatus::Active: return "Active";
    case admin::AccountStatus::Suspended: return "Suspended";
    case admin::AccountStatus::Locked: return "Locked";
    case admin::AccountStatus::Maintenance: return "Maintenance";
    case admin::AccountStatus::Deleted: return "Deleted";
  }
  return "Active";
}

// Unset, empty and all-white-space settings come back alike as nullopt, so callers have one "not
// configured" case to handle.
std::optional<std::string> trimmed_setting(const core::env::Source& env, std::string_view name) {
  auto v = core::env::get(env, name);
  if (!v) return std::nullopt;
  auto t = core::trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Turns a store result into the error type of this layer, so that callers can pass the error
// straight on. The value is moved out of the result.
template <class T>
std::expected<T, admin::AdminError> from_kv(kv::Result<T> r) {
  if (!r) return std::unexpected(admin::AdminError(r.error()));
  return std::move(*r);
}

}  // namespace

// ---------------------------------------------------------------------------
// The directory of the process

std::expected<std::optional<std::shared_ptr<LdapDirectory>>, std::string> LdapDirectory::from_env(
    const core::env::Source& env) {
  // There are three ways out: an error text for a setting that cannot be used, an empty optional
  // when no directory is configured, and the directory itself.
  std::string pem;
  if (auto ca = trimmed_setting(env, "MIRVAK_LDAP_CA_FILE")) {
    std::ifstream in(*ca, std::ios::binary);
    if (!in) return std::unexpected("MIRVAK_LDAP_CA_FILE: " + std::string(std::strerror(errno)));
    std::ostringstream s;
    s << in.rdbuf();
    pem = s.str();
  }
  // Without a CA file the text is still empty here, and the TLS configuration is built from that.
  auto tls = ldap::tls_config(pem);
  if (!tls) return std::unexpected(tls.error());
  auto cfg = ldap::config_from_env(env, *tls);
  if (!cfg) return std::unexpected(cfg.error());
  if (!*cfg) return std::optional<std::shared_ptr<LdapDirectory>>{};
  // The quota stays 0 when the setting is missing or does not parse as a 64-bit number. It is used
  // for accounts that a directory login creates.
  std::uint64_t quota = 0;
  if (auto q = trimmed_setting(env, "MIRVAK_LDAP_QUOTA_BYTES"))
    if (auto v = core::env::parse_unsigned(*q, 64, true)) quota = *v;
  return std::optional<std::shared_ptr<LdapDirectory>>(
      std::make_shared<LdapDirectory>(ldap::Directory(std::move(**cfg)), quota));
}

// ---------------------------------------------------------------------------
// Handle

// The directory is the registry's: one source for the registry's own checks
// (a directory-owned address takes no local password) and for the logins.
Credentials::Credentials(admin::ProvisionRegistry registry)
    : registry_(std::move(registry)),
      store_(registry_.database()),
      ldap_(std::dynamic_pointer_cast<const LdapDirectory>(registry_.directory())) {}

// Logins remembered at most (some 1 KiB each).
constexpr std::size_t kLoginMemoEntries = 4096;

// Like the other with_ methods, this changes a copy and leaves the object it is called on alone.
// The copy goes on sharing what is held by pointer, such as the ceiling and the bearer token
// verifier.
Credentials Credentials::with_cache(std::shared_ptr<CredCache> cache) const {
  Credentials c = *this;
  c.cache_ = std::move(cache);
  // The old memo belonged to the old cache. A new one needs a cache (for its lifetime), a valid
  // database and a watch on writes under the provisioning prefix; if one of them is missing, the
  // copy has no memo and each login is checked in full.
  c.memo_.reset();
  if (c.cache_ && c.registry_.database().valid())
    if (auto writes = c.registry_.database().writes_under(Keyspace::prov_prefix()))
      c.memo_ = std::make_shared<LoginMemo>(std::move(writes), c.cache_->ttl(), kLoginMemoEntries);
  return c;
}

Credentials Credentials::with_ldap(std::shared_ptr<const LdapDirectory> directory) const {
  Credentials c = *this;
  // The registry takes its copy of the pointer before the next line moves it away; the other order
  // would hand the registry an empty one. Both must hold the same directory, or the registry's own
  // checks and the logins would disagree about who owns an address.
  c.registry_ = registry_.with_ldap(directory);
  c.ldap_ = std::move(directory);
  return c;
}

Credentials Credentials::with_oauth(std::shared_ptr<const OauthVerifier> oauth) const {
  Credentials c = *this;
  c.oauth_ = std::move(oauth);
  return c;
}

// A null ceiling switches the feature off: no count across networks is read, and note_network
// writes nothing.
Credentials Credentials::with_name_ceiling(std::shared_ptr<NameCeiling> ceiling) const {
  Credentials c = *this;
  c.ceiling_ = std::move(ceiling);
  return c;
}

Credentials Credentials::with_hash_wait(std::chrono::milliseconds wait) const {
  Credentials c = *this;
  c.hash_wait_ = wait;
  return c;
}

// Unset, unreadable and zero values give the default wait. Others are capped at ten minutes: " 250
// " becomes 250 ms and "900000" becomes 600000 ms. The cap applies before verify_credential
// multiplies the wait for reserved checks.
std::chrono::milliseconds Credentials::hash_wait_from_env(const core::env::Source& env) {
  auto v = core::env::get(env, "MIRVAK_AUTH_HASH_WAIT_MS");
  if (!v) return kDefaultHashWait;
  auto n = core::env::parse_u64(core::trim_white_space(*v));
  if (!n || *n == 0) return kDefaultHashWait;
  return std::chrono::milliseconds(std::min<std::uint64_t>(*n, 600000));
}

Credentials Credentials::with_failure_bounds(FailureBounds bounds) const {
  Credentials c = *this;
  c.store_ = store_.with_failure_bounds(bounds);
  return c;
}

Credentials Credentials::with_totp_key(std::string key) const {
  Credentials c = *this;
  c.store_ = store_.with_totp_key(std::move(key));
  return c;
}

// A fixed time of 0 means the real clock; another value replaces it for lock, ceiling and token
// age alike.
std::uint64_t Credentials::clock() const { return fixed_now_ != 0 ? fixed_now_ : admin::now_secs(); }

namespace {

// The log lines of failed logins and of the password locks they earn, for
// operators and for tools that watch the log: at the default level, each
// with the protocol, the login name (in the log's form of an address) and
// the client's network (its IPv4 address, its IPv6 /64). Each kind writes at
// most one line a second; the failures in between are counted in the next
// line, or in a line of their own once the second is over.
core::RefusalNote& failure_note() {
  // A function-local static, so all copies of the handle in the process share one count and one
  // rate limit.
  static core::RefusalNote note(&core::metrics::AUTH_FAILURES, std::chrono::seconds(1));
  return note;
}
core::RefusalNote& lock_note() {
  static core::RefusalNote note(&core::metrics::AUTH_LOCKS, std::chrono::seconds(1));
  return note;
}

// Nothing is written while note() gives no count. The reason, login and source in a line therefore
// describe one failure, while its count can cover several.
void log_failure(std::string_view why, const std::string& login, const std::string& network,
                 AuthSurface surface) {
  if (auto failures = failure_note().note())
    MIRVAK_INFO("mirvak_admin::provision", "login failed", {"reason", why}, {"surface", surface_name(surface)},
                {"login", core::logsafe::Addr(login).to_string()}, {"source", network}, {"failures", *failures});
}

// A login refused under its name's lock from this network (or the name's
// ceiling across networks): logged as a failure, and answered so.
AuthOutcome refused_locked(const std::string& login, const std::string& network, AuthSurface surface) {
  log_failure("password locked", login, network, surface);
  return AuthOutcome::of(Kind::PasswordLocked);
}

}  // namespace

// The common end for a wrong password, an unknown name and an account with no usable stored
// password, so all three are counted and answered in the same way. The failure is recorded before
// it is logged; if the store cannot record it, the caller gets the store's error and no line is
// written.
CredAsync<AuthOutcome> Credentials::fail(const std::string& login, const std::string& network, std::uint64_t now,
                                         AuthSurface surface) const {
  auto recorded = co_await store_.record_failure(login, network, now, ceiling_);
  if (!recorded) co_return std::unexpected(recorded.error());
  log_failure("bad credentials", login, network, surface);
  // The failure that locks the name for this network (the later ones are
  // refused unchecked, logged as failures).
  if (recorded->locked)
    if (auto locks = lock_note().note())
      MIRVAK_WARN("mirvak_admin::provision",
                  "password locked for logins from this network after repeated failed logins: refused on every "
                  "protocol until the lock ends or the password is set anew",
                  {"surface", surface_name(surface)}, {"login", core::logsafe::Addr(login).to_string()},
                  {"source", network}, {"lock_secs", authfail::kLockSecs}, {"locks", *locks});
  if (recorded->reached_ceiling)
    MIRVAK_WARN("mirvak_admin::provision",
                "login name over its ceiling of failed passwords: refused unchecked from networks that have not "
                "logged in to it",
                {"login", core::logsafe::Addr(login)}, {"failures", recorded->name_failures},
                {"window_secs", ceiling_->limits().window_secs});
  // The attempt that earns the lock is itself answered as locked, without waiting for the next
  // one.
  co_return AuthOutcome::of(recorded->locked ? Kind::PasswordLocked : Kind::BadCredentials);
}

// Finishes a login whose password was right, whether the directory or the stored hash confirmed
// it. The failure counter is cleared even if a TOTP code is still owed, since the password part
// succeeded.
CredAsync<AuthOutcome> Credentials::succeed_with_password(const admin::AccountRecord& account, const std::string& key,
                                                          bool counted) const {
  // An untouched counter needs no clearing, which spares the ordinary login a write.
  if (counted) {
    auto cleared = co_await store_.clear_authfail(key);
    if (!cleared) co_return std::unexpected(cleared.error());
  }
  auto totp = co_await store_.totp_status(account.id);
  if (!totp) co_return std::unexpected(totp.error());
  if (*totp == TotpState::Enabled) co_return AuthOutcome::of(Kind::TotpRequired);
  co_return AuthOutcome::ok(account);
}

// ---------------------------------------------------------------------------
// Passwords, application passwords, session tokens

CredAsync<bool> Credentials::may_sign_in(const admin::AccountRecord& account) const {
  // The account's own status comes first because it needs no read. Then the tenant and the domain
  // are looked up; an account with an empty tenant id or an empty domain skips that step.
  if (!may_log_in(account.status)) co_return false;
  if (!account.tenant_id.empty()) {
    auto tenant = co_await registry_.get_tenant(account.tenant_id);
    if (!tenant) co_return std::unexpected(tenant.error());
    if (*tenant && (*tenant)->status != admin::TenantStatus::Active) co_return false;
  }
  // An account left in a domain that has moved to another tenant (its
  // tenant's claim gave way to a proof) is suspended in effect.
  if (!account.domain.empty()) {
    auto standing = co_await registry_.domain_standing(account.tenant_id, account.domain);
    if (!standing) co_return std::unexpected(standing.error());
    if (*standing == admin::DomainStanding::Elsewhere) co_return false;
  }
  co_return true;
}

namespace {

// A password check the pool could not start: counted for its protocol, and
// one line every ten seconds for all of them.
void note_hash_busy(AuthSurface surface) {
  namespace m = core::metrics;
  // The three DAV surfaces share one counter. Interactive has none of its own, but still reaches
  // the note below and so counts in the total.
  switch (surface) {
    case AuthSurface::Imap: m::AUTH_HASH_BUSY_IMAP.inc(); break;
    case AuthSurface::Pop3: m::AUTH_HASH_BUSY_POP3.inc(); break;
    case AuthSurface::Smtp: m::AUTH_HASH_BUSY_SMTP.inc(); break;
    case AuthSurface::Jmap: m::AUTH_HASH_BUSY_JMAP.inc(); break;
    case AuthSurface::ManageSieve: m::AUTH_HASH_BUSY_MANAGESIEVE.inc(); break;
    case AuthSurface::Dav:
    case AuthSurface::CalDav:
    case AuthSurface::CardDav: m::AUTH_HASH_BUSY_DAV.inc(); break;
    case AuthSurface::Interactive: break;
  }
  static core::RefusalNote note(&m::AUTH_HASH_BUSY);
  if (auto refused = note.note())
    log::emit(log::Level::warn, "mirvak_admin::provision",
              "password checks refused unhashed: the hashing pool is busy; clients are told to try later",
              {{"refused", std::to_string(*refused)}, {"last_surface", std::string(surface_name(surface))}});
}

}  // namespace

// For callers with nothing to say about the source or the kind of secret: the defaults of
// CheckOptions apply.
CredAsync<AuthOutcome> Credentials::verify_credential(std::string address, std::string secret,
                                                      AuthSurface surface) const {
  CheckOptions options;
  co_return co_await verify_credential(std::move(address), std::move(secret), surface, std::move(options));
}

// Works through its stages in a fixed order: form of the name, ceiling, memo, failure counter,
// account and its standing, application password, session token, lock, directory, stored hash. The
// lock comes after the two token kinds because it must not refuse them. A refused login is an
// AuthOutcome; an unexpected value means the check could not be carried out (a store or registry
// error, or a busy hashing pool) and must not be taken for a wrong password.
CredAsync<AuthOutcome> Credentials::verify_credential(std::string address, std::string secret,
                                                      AuthSurface surface, CheckOptions options) const {
  // A name longer than any address an account can have (or holding a zero
  // byte) is nobody's: refused before anything is read or written.
  if (address.size() > 4 * kMaxLoginNameBytes || address.find('\0') != std::string::npos)
    co_return AuthOutcome::of(Kind::BadCredentials);
  // Letter case is ASCII's only: a name outside ASCII signs in as it is
  // stored (in small letters), never in capitals that can read as another
  // name ("\u0412OB" for "\u0432ob").
  const std::string login = core::ascii_lower(address);
  // ascii_lower turns "BOB" into "bob", which full lowering leaves alone. A capital outside ASCII
  // survives the first and is changed by the second, so the two differ and the name is refused. As
  // above, nothing is logged or counted.
  if (login.size() > kMaxLoginNameBytes || login != core::to_lower_full(login))
    co_return AuthOutcome::of(Kind::BadCredentials);
  // Read once, so that lock, ceiling and known network are all judged at the same instant even
  // though the coroutine waits in between.
  const std::uint64_t now = clock();
  const std::string network = CredentialStore::source_network(options.source);
  const std::string key = CredentialStore::authfail_key(login, network);
  // Past the name's ceiling of failures across networks, a password from a
  // network its account has not logged in from lately is refused like one
  // under a lock-out: unread, and nothing is written.
  bool name_over = false;
  bool name_failed = false;  // failed lately, on any network
  if (ceiling_) {
    // The count for the whole name is kept like that of a single network: across_networks(login)
    // takes the network's place in the key, so the same read serves both.
    auto count = co_await store_.read_authfail(CredentialStore::authfail_key(login, CredentialStore::across_networks(login)));
    if (!count) co_return std::unexpected(count.error());
    name_over = ceiling_->over(*count, now);
    name_failed = ceiling_->recent(*count, now);
  }
  // Starts as the state of the name and is taken back below if the account has logged in from this
  // network lately. A name without an account has no such history and stays refused.
  bool over_ceiling = name_over;

  // A password that passed while nothing in the registry changed passes
  // again. Application passwords, session tokens and directory logins are
  // always checked whole (their use is recorded, they expire, or their
  // truth is elsewhere).
  const bool memo_applies = !name_over && memo_ && !admin::apppw::looks_like_secret(secret) &&
                            !admin::session::looks_like_session_token(secret) && !ldap_owns(login);
  std::string memo_key;
  std::uint64_t generation = 0;
  if (memo_applies) {
    // The context ties a remembered login to surface, password_only flag and network, so a pass on
    // one is not reused on another. For IMAP it is "imap", a zero byte, "0" or "1", then the
    // network; the zero byte ends the variable-length name.
    std::string context(surface_name(surface));
    context.push_back('\0');
    context.push_back(options.password_only ? '1' : '0');
    context.append(network);
    memo_key = memo_->key(context, login, secret);
    // Taken before any account data is read and handed to remember() at the end. Reading it later
    // would credit the entry with registry changes that this check never saw.
    generation = memo_->generation();
    // A hit answers without the hash or further reads. Only outcomes of kind Ok are put in, so a
    // login that ended in TotpRequired is not found here.
    if (auto account = memo_->find(memo_key)) {
      core::metrics::CRED_CACHE_HITS.inc();
      co_return AuthOutcome::ok(std::move(*account));
    }
  }

  auto counter = co_await store_.read_authfail(key);
  if (!counter) co_return std::unexpected(counter.error());
  // A lock is over at the very second it names: with locked_until 1000, a login at 999 is locked
  // and one at 1000 is not.
  const bool locked = counter->locked_until > now;
  // True when the counter holds anything at all, so that a success knows whether there is
  // something to clear.
  const bool counted = !(*counter == authfail::Counter{});

  // An alias at a name the account's tenant does not hold, proved, names nobody.
  auto found = co_await registry_.account_by_name(login);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) {
    // With no account there can be no application password or session token to outrank the lock,
    // so it is tested at once. After that the directory may still know the name, and may lead to a
    // new account.
    if (locked || over_ceiling) co_return refused_locked(login, network, surface);
    if (ldap_owns(login)) {
      auto answer = co_await ldap_authenticate(login, secret);
      if (!answer) co_return std::unexpected(answer.error());
      auto settled = co_await settle_directory(std::move(*answer), key, now, login);
      co_await note_network(settled, network, now);
      co_return settled;
    }
    co_return co_await fail(login, network, now, surface);
  }
  // Refers into found, which stays in the coroutine's frame; do not move or reassign found while
  // this is in use.
  const admin::AccountRecord& account = **found;
  // The ceiling's exception: a network the account logged in from lately.
  if (name_over && !locked) {
    // Only a login within trusted_secs counts as known. A name already locked for this network is
    // refused anyway, so the read is skipped for it.
    auto known = co_await store_.network_known(account.id, network, now, ceiling_->limits().trusted_secs);
    if (!known) co_return std::unexpected(known.error());
    over_ceiling = !*known;
  }
  // A suspended (or departing) tenant's accounts do not log in either.
  auto allowed = co_await may_sign_in(account);
  if (!allowed) co_return std::unexpected(allowed.error());
  if (!*allowed) co_return AuthOutcome::of(Kind::Locked);

  // Application passwords and session tokens are credentials of their own:
  // a lock-out earned by wrong passwords does not refuse them.
  if (auto scope = required_scope(surface); scope && admin::apppw::looks_like_secret(secret)) {
    // The shape only decides whether a lookup is worth making. A secret that matches no record is
    // not refused here, since an ordinary password can have the same shape; it goes on to the
    // checks below.
    auto app = co_await store_.find_app_password(account.id, secret);
    if (!app) co_return std::unexpected(app.error());
    if (*app) {
      const std::string id = (*app)->id;
      if ((*app)->admits(*scope)) {
        // The result is not looked at: failing to record the use does not fail the login.
        co_await store_.touch_app_password(account.id, secret);
        // A running lock is left in place. It was earned by wrong passwords and goes on refusing
        // passwords, even though this application password gets in.
        if (counted && !locked) {
          auto cleared = co_await store_.clear_authfail(key);
          if (!cleared) co_return std::unexpected(cleared.error());
        }
        log::emit(log::Level::info, "mirvak_admin::provision", "authenticated with an application password",
                  {{"surface", surface_name(surface)}, {"app_password", id}});
        // Answers Ok directly and not through succeed_with_password, so no TOTP code is asked of
        // an application password.
        co_return AuthOutcome::ok(account);
      }
      log::emit(log::Level::info, "mirvak_admin::provision", "application password refused: wrong scope",
                {{"surface", surface_name(surface)}, {"app_password", id}});
      // The secret was genuine, so no failure is counted. The outcome carries the scope this
      // surface needs.
      co_return AuthOutcome::wrong_scope(*scope);
    }
  }

  if (!options.password_only && admin::session::looks_like_session_token(secret)) {
    // An invalid or expired token is not refused here either; it goes on as a password and is
    // counted if that fails too.
    auto valid = co_await store_.session_valid(account.id, secret);
    if (!valid) co_return std::unexpected(valid.error());
    if (*valid) {
      if (counted && !locked) {
        auto cleared = co_await store_.clear_authfail(key);
        if (!cleared) co_return std::unexpected(cleared.error());
      }
      co_return AuthOutcome::ok(account);
    }
  }

  // The password lock-out of this name and source network, and the name's
  // ceiling across networks.
  if (locked || over_ceiling) co_return refused_locked(login, network, surface);

  // For an address the directory owns, the directory alone decides: the locally stored hash below
  // is not consulted.
  if (ldap_owns(login)) {
    auto answer = co_await ldap_authenticate(login, secret);
    if (!answer) co_return std::unexpected(answer.error());
    auto settled = co_await settle_directory(std::move(*answer), key, now, login);
    co_await note_network(settled, network, now);
    co_return settled;
  }

  const std::string cred_key = Keyspace::prov_cred(account.id);
  auto stored_r = co_await registry_.database().run(
      [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
        co_return co_await tr.get(cred_key);
      });
  auto stored = from_kv(std::move(stored_r));
  if (!stored) co_return std::unexpected(stored.error());
  // An account with no stored password, or one whose stored text is not valid UTF-8, is treated as
  // if the password were wrong.
  if (!*stored || !core::is_valid_utf8(**stored)) co_return co_await fail(login, network, now, surface);
  const std::string& phc = **stored;

  bool verified = false;
  // The cache is asked with the stored hash as well as the secret, so once a password is set anew,
  // what was cached with the old hash no longer answers.
  if (cache_ && cache_->check(phc, secret)) {
    core::metrics::CRED_CACHE_HITS.inc();
    verified = true;
  } else {
    // The pool's reserve takes the checks the account's history vouches
    // for: a name with no failures lately (with the ceiling), or one whose
    // account logged in from this network lately; without the ceiling, a
    // name with no failures from this network.
    bool reserved = false;
    // With a ceiling, a name with no recent failures is reserved at once. A name that has failed
    // lately needs a known network: the same name is reserved from the owner's usual address and
    // not from a new one. An empty network cannot vouch for anybody.
    if (ceiling_) {
      reserved = !name_failed;
      if (!reserved && !network.empty()) {
        auto known = co_await store_.network_known(account.id, network, now, ceiling_->limits().trusted_secs);
        // A failed read counts as "not known" and does not end the login, because it only decides
        // how long the check may wait.
        reserved = known && *known;
      }
    } else {
      reserved = !counted;
    }
    if (reserved) core::metrics::AUTH_HASH_RESERVED.inc();
    // A password the hashing pool cannot take soon is not checked at all:
    // answered "try later", nothing counted.
    // A check the account's history vouches for waits longer: a burst of
    // known clients (a pool of them starting beside others) waits its turn
    // rather than being told to try later.
    const auto wait = reserved ? hash_wait_ * kReserveWaitFactor : hash_wait_;
    const auto checked = co_await admin::account::verify_secret_within(phc, secret, network, wait, reserved);
    if (checked == admin::account::Checked::Busy) {
      note_hash_busy(surface);
      co_return std::unexpected(admin::AdminError::internal(std::string(kHashBusyText)));
    }
    verified = checked == admin::account::Checked::Verified;
    core::metrics::CRED_CACHE_MISSES.inc();
    // Only passes are cached. A wrong password is hashed again each time it is tried.
    if (verified && cache_) cache_->insert(phc, secret);
  }
  if (verified) {
    // TOTP is settled first, because the two steps after it act only on an Ok outcome: a login
    // that still owes a code is neither remembered nor makes its network a known one.
    auto outcome = co_await succeed_with_password(account, key, counted);
    if (memo_applies && outcome && outcome->kind == Kind::Ok) memo_->remember(memo_key, *outcome->account, generation);
    co_await note_network(outcome, network, now);
    co_return outcome;
  }
  co_return co_await fail(login, network, now, surface);
}

// Records the network of a completed login, which later lets that network past the name's ceiling
// and into the pool's reserve. Both uses exist only with a ceiling, so without one nothing is
// written. An error is logged and dropped: the login has already succeeded.
asio::awaitable<void> Credentials::note_network(const std::expected<AuthOutcome, admin::AdminError>& outcome,
                                                std::string network, std::uint64_t now) const {
  if (!ceiling_ || network.empty() || !outcome || outcome->kind != Kind::Ok || !outcome->account) co_return;
  auto noted = co_await store_.note_login_network(outcome->account->id, std::move(network), now);
  if (!noted)
    log::emit(log::Level::warn, "mirvak_admin::provision", "could not note the network of a login",
              {{"error", noted.error().to_string()}});
}

// ---------------------------------------------------------------------------
// Directory logins

bool Credentials::ldap_owns(std::string_view address) const {
  // Without a directory no address is owned, which sends every login to the local checks.
  if (!ldap_) return false;
  return ldap_->owns(core::to_lower_full(address));
}

// Asks the directory and finds or creates the matching account. nullopt means the directory is not
// responsible for the address. Failures are not counted and TOTP is not asked here; the caller
// must pass the answer to settle_directory for both.
CredAsync<std::optional<AuthOutcome>> Credentials::ldap_authenticate(std::string address, std::string password) const {
  if (!ldap_) co_return std::optional<AuthOutcome>{};
  const std::string presented = core::to_lower_full(address);
  if (!ldap_->owns(presented)) co_return std::optional<AuthOutcome>{};
  auto tried = co_await ldap_->directory().try_authenticate(presented, password);
  // Being unable to ask is kept apart from a refusal, so that an outage does not count against the
  // user's name.
  if (!tried) {
    log::emit(log::Level::warn, "mirvak_admin::ldap", "the directory could not be consulted",
              {{"error", tried.error().message()}});
    core::metrics::LDAP_UNAVAILABLE.inc();
    co_return std::optional<AuthOutcome>(AuthOutcome::of(Kind::DirectoryUnavailable));
  }
  if (tried->answer != ldap::Directory::Answer::Authenticated)
    co_return std::optional<AuthOutcome>(AuthOutcome::of(Kind::BadCredentials));
  std::string chosen = tried->user.mail;
  if (!ldap_->owns(chosen)) {
    log::emit(log::Level::warn, "mirvak_admin::ldap",
              "the directory returned a mail address outside the domains it is configured for; using the "
              "address that was presented",
              {});
    chosen = presented;
  }
  auto found = co_await registry_.account_by_name(chosen);
  if (!found) co_return std::unexpected(found.error());
  if (*found) {
    // Needed even after the check in verify_credential, because the mail address may have led to a
    // different account, or to one where the presented name had none.
    auto allowed = co_await may_sign_in(**found);
    if (!allowed) co_return std::unexpected(allowed.error());
    if (!*allowed) co_return std::optional<AuthOutcome>(AuthOutcome::of(Kind::Locked));
    core::metrics::LDAP_LOGINS.inc();
    co_return std::optional<AuthOutcome>(AuthOutcome::ok(std::move(**found)));
  }
  // The password was right but there is no account to open. The answer is BadCredentials, which
  // settle_directory counts as a failure.
  if (!ldap_->directory().config().auto_provision) {
    log::emit(log::Level::info, "mirvak_admin::ldap",
              "the directory authenticated somebody with no local account and auto-provisioning is off", {});
    co_return std::optional<AuthOutcome>(AuthOutcome::of(Kind::BadCredentials));
  }
  auto made = co_await provision_from_directory(*ldap_, chosen, tried->user);
  // Answered as unavailable and not as bad credentials, so a problem on this side is not counted
  // against the user.
  if (!made) {
    log::emit(log::Level::error, "mirvak_admin::ldap", "could not provision a directory user",
              {{"error", made.error().to_string()}});
    co_return std::optional<AuthOutcome>(AuthOutcome::of(Kind::DirectoryUnavailable));
  }
  log::emit(log::Level::info, "mirvak_admin::ldap", "provisioned an account from the directory",
            {{"tenant", made->tenant_id}, {"dn", tried->user.dn}});
  core::metrics::LDAP_PROVISIONED.inc();
  core::metrics::LDAP_LOGINS.inc();
  co_return std::optional<AuthOutcome>(AuthOutcome::ok(std::move(*made)));
}

CredAsync<admin::AccountRecord> Credentials::provision_from_directory(const LdapDirectory& directory, std::string address,
                                                               ldap::Directory::User user) const {
  // Splits at the last "@", because a quoted local part may contain one: "a@b"@example.org belongs
  // to example.org.
  const auto at = address.rfind('@');
  if (at == std::string::npos) co_return std::unexpected(admin::AdminError::invalid("directory address has no domain"));
  const std::string local = address.substr(0, at);
  const std::string domain = address.substr(at + 1);
  // The domain's index record supplies the tenant and the domain id for the new account. A domain
  // without a usable record gets no account.
  const std::string key = Keyspace::domain_index(domain);
  auto raw = from_kv(co_await registry_.database().run(
      [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
        co_return co_await tr.get(key);
      }));
  if (!raw) co_return std::unexpected(raw.error());
  // Stays empty when the record is missing, is not valid JSON or is not an object; all three end
  // in the same error below.
  std::optional<boost::json::object> record;
  if (*raw)
    if (auto v = core::parse_json_strict(**raw); v && v->is_object()) record = std::move(v->as_object());
  // Dereferences record, so it may only be called once record is known to be set.
  const auto text_member = [&](std::string_view name) -> std::optional<std::string> {
    auto it = record->find(name);
    if (it == record->end() || !it->value().is_string()) return std::nullopt;
    return std::string(it->value().as_string());
  };
  std::optional<std::string> domain_id, tenant;
  if (record) {
    domain_id = text_member("domainId");
    tenant = text_member("tenant");
    // Tells an absent tenant from a malformed one. {"domainId":"d1"} gives an empty tenant and the
    // error "registered with no tenant"; {"domainId":"d1","tenant":5} leaves tenant unset and is
    // reported as not registered.
    if (!tenant && record->find("tenant") == record->end()) tenant = std::string();
  }
  if (!record || !domain_id || !tenant)
    co_return std::unexpected(admin::AdminError::invalid(
        domain + " is not a domain registered on this platform, so there is no tenant to create the account in"));
  if (tenant->empty()) co_return std::unexpected(admin::AdminError::invalid(domain + " is registered with no tenant"));
  co_return co_await registry_.create_account_full(*tenant, local, domain, *domain_id, user.display_name, {},
                                                   directory.quota());
}

// Gives a directory's answer the bookkeeping a local password gets: a success clears the counter
// and asks about TOTP, a refusal is recorded, and an unreachable directory changes nothing.
CredAsync<AuthOutcome> Credentials::settle_directory(std::optional<AuthOutcome> answer, std::string failure_key,
                                                     std::uint64_t now, std::string login) const {
  if (!answer) co_return AuthOutcome::of(Kind::BadCredentials);
  if (answer->kind == Kind::Ok) co_return co_await succeed_with_password(*answer->account, failure_key);
  if (answer->kind == Kind::DirectoryUnavailable) co_return *answer;
  // Without a login name only the counter under the given key grows; the name's ceiling is not
  // involved.
  if (login.empty()) {
    auto recorded = co_await store_.record_authfail(failure_key, now);
    if (!recorded) co_return std::unexpected(recorded.error());
    co_return *answer;
  }
  // The key was built from name and network, and record_failure needs them apart to count for the
  // ceiling as well.
  const auto [name, network] = CredentialStore::split_authfail_key(failure_key);
  auto recorded = co_await store_.record_failure(name, network, now, ceiling_);
  if (!recorded) co_return std::unexpected(recorded.error());
  // The directory's own answer is returned even if this failure set the lock; the next attempt
  // meets the lock in verify_credential.
  co_return *answer;
}

// ---------------------------------------------------------------------------
// Bearer tokens

CredAsync<BearerResult> Credentials::bearer_inner(std::optional<std::uint64_t> reauth_max_age, std::string token,
                                                  std::optional<std::string> login, AuthSurface surface) const {
  // For callers that need only the verdict: the account found on the way is dropped.
  auto r = co_await bearer_core(reauth_max_age, std::move(token), std::move(login), surface);
  if (!r) co_return std::unexpected(r.error());
  co_return r->first;
}

CredAsync<std::pair<BearerResult, std::optional<admin::AccountRecord>>> Credentials::bearer_core(
    std::optional<std::uint64_t> reauth_max_age, std::string token, std::optional<std::string> login,
    AuthSurface surface) const {
  using Out = std::pair<BearerResult, std::optional<admin::AccountRecord>>;
  // One answer for a missing verifier, missing keys, a bad token, an unknown account and a login
  // name that does not match. The caller cannot tell them apart; where a reason is recorded, it is
  // in the log.
  const Out rejected{BearerResult::Rejected, std::nullopt};
  if (!oauth_) co_return rejected;
  std::optional<Jwks> keys;
  if (oauth_->jwks) keys = co_await oauth_->jwks->jwks();
  if (!keys) {
    log::emit(log::Level::warn, "mirvak_admin::oauth", "no JWKS available; refusing a bearer token", {});
    co_return rejected;
  }
  const std::uint64_t now = clock();
  auto verified = verify_jwt(token, *keys, oauth_->config, now);
  if (!verified) {
    log::emit(log::Level::info, "mirvak_admin::oauth", "bearer token refused",
              {{"surface", surface_name(surface)}, {"reason", jwt_error_text(verified.error())}});
    co_return rejected;
  }
  if (reauth_max_age) {
    if (!verified->auth_time) {
      log::emit(log::Level::info, "mirvak_admin::oauth",
                "re-authentication refused: the token carries neither auth_time nor iat",
                {{"surface", surface_name(surface)}});
      co_return Out{BearerResult::ReauthRefused, std::nullopt};
    }
    // An authentication time ahead of this clock counts as age 0, where a plain subtraction would
    // wrap round to a huge age.
    const std::uint64_t age = now > *verified->auth_time ? now - *verified->auth_time : 0;
    // Allows 60 seconds on top of the requested age: with a maximum of 300 the limit is 360, so an
    // age of 360 passes and 361 is refused. Near the top of the range the sum would wrap to a tiny
    // limit, so it stops at the largest value.
    const std::uint64_t limit = *reauth_max_age > UINT64_MAX - 60 ? UINT64_MAX : *reauth_max_age + 60;
    if (age > limit) {
      log::emit(log::Level::info, "mirvak_admin::oauth",
                "re-authentication refused: the provider authenticated this person too long ago",
                {{"surface", surface_name(surface)}, {"age_secs", age}, {"max_age_secs", *reauth_max_age}});
      co_return Out{BearerResult::ReauthRefused, std::nullopt};
    }
  }
  auto found = co_await registry_.account_by_address(verified->address);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return rejected;
  if (login) {
    // The login name is resolved and compared by account id, not as text, so an alias of the
    // token's account is accepted.
    auto named = co_await registry_.account_by_name(core::to_lower_full(*login));
    if (!named) co_return std::unexpected(named.error());
    if (!*named || (*named)->id != (*found)->id) {
      log::emit(log::Level::warn, "mirvak_admin::oauth", "a bearer token was presented with another account's username",
                {{"surface", surface_name(surface)}});
      co_return rejected;
    }
  }
  auto allowed = co_await may_sign_in(**found);
  if (!allowed) co_return std::unexpected(allowed.error());
  if (!*allowed) co_return Out{BearerResult::AccountInactive, std::nullopt};
  log::emit(log::Level::info, "mirvak_admin::oauth", "authenticated with a bearer token",
            {{"surface", surface_name(surface)}});
  co_return Out{BearerResult::Authenticated, std::move(**found)};
}

namespace {

// Authenticated must come with an account, as bearer_core pairs them, because it is dereferenced
// here. Rejected and ReauthRefused both become BadCredentials.
AuthOutcome outcome_of(BearerResult r, std::optional<admin::AccountRecord> account) {
  switch (r) {
    case BearerResult::Authenticated: return AuthOutcome::ok(std::move(*account));
    case BearerResult::AccountInactive: return AuthOutcome::of(Kind::Locked);
    default: return AuthOutcome::of(Kind::BadCredentials);
  }
}

}  // namespace

// The login name is always handed on as present, so even an empty one is looked up and has to
// match the token's account. Neither this nor authenticate_bearer touches the failure counters.
CredAsync<AuthOutcome> Credentials::verify_bearer(std::string login, std::string token, AuthSurface surface) const {
  auto r = co_await bearer_core(std::nullopt, std::move(token), std::move(login), surface);
  if (!r) co_return std::unexpected(r.error());
  co_return outcome_of(r->first, std::move(r->second));
}

CredAsync<AuthOutcome> Credentials::authenticate_bearer(std::string token, AuthSurface surface) const {
  auto r = co_await bearer_core(std::nullopt, std::move(token), std::nullopt, surface);
  if (!r) co_return std::unexpected(r.error());
  co_return outcome_of(r->first, std::move(r->second));
}

// ---------------------------------------------------------------------------
// Other operations

CredAsync<std::optional<std::string>> Credentials::credential_epoch(std::string address) const {
  // An unknown address gives an empty optional, not an error.
  auto found = co_await registry_.account_by_address(address);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::optional<std::string>{};
  const std::string key = Keyspace::prov_cred((*found)->id);
  auto cred = from_kv(co_await registry_.database().run(
      [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
        co_return co_await tr.get(key);
      }));
  if (!cred) co_return std::unexpected(cred.error());
  // The epoch is the SHA-256 of account id, status word and stored password hash, so it changes
  // when the password is set anew or the status changes. Zero bytes keep the parts from running
  // together. An account with no stored password still gets an epoch. Application passwords and
  // TOTP have no part in it.
  std::string msg = (*found)->id;
  msg.push_back('\0');
  msg += status_word((*found)->status);
  msg.push_back('\0');
  if (*cred) msg += **cred;
  co_return std::optional<std::string>(core::sha256(msg));
}

// An unknown address gives an empty list, just like an account that has no application passwords.
CredAsync<std::vector<AppPasswordRecord>> Credentials::list_app_passwords(std::string address) const {
  auto found = co_await registry_.account_by_address(core::to_lower_full(address));
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::vector<AppPasswordRecord>{};
  co_return co_await store_.list_app_passwords_of((*found)->id);
}

// The id is passed together with the account found for the address, which names whose password is
// to be revoked. An unknown address gives false.
CredAsync<bool> Credentials::revoke_app_password(std::string address, std::string id) const {
  auto found = co_await registry_.account_by_address(core::to_lower_full(address));
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return false;
  co_return co_await store_.revoke_app_password_of((*found)->id, std::move(id));
}

}  // namespace mirvak::auth
