// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/standing.hpp"

#include "admin/credentials/secrets.hpp"
#include "admin/stamps.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::auth {

namespace asio = boost::asio;
using store::Keyspace;

namespace {

constexpr std::string_view kStandingLog = "mirvak_admin::provision";
constexpr std::uint64_t kRecheckDefaultSecs = 60;
constexpr std::uint64_t kRecheckMaxSecs = 3600;

// Relaxed order is enough, as the number guards no other data. open copies it into the session, so
// a later change leaves that copy as it was.
std::atomic<std::uint64_t> g_interval_secs{kRecheckDefaultSecs};

// Any other status makes read return Inactive and ends an open session, so a new status that may
// sign in must be added here.
bool status_signs_in(admin::AccountStatus s) {
  return s == admin::AccountStatus::Active || s == admin::AccountStatus::Maintenance;
}

// A missing credential becomes the empty string, which no SHA-256 digest equals, so adding or
// removing a credential counts as a change just as replacing it does.
std::string digest_of(const std::optional<std::string>& stored) {
  return stored ? core::sha256(*stored) : std::string();
}

}  // namespace

std::chrono::seconds session_recheck_interval() {
  return std::chrono::seconds(g_interval_secs.load(std::memory_order_relaxed));
}

// Clamps to 1 to 3600: zero and negative values become 1, 7200 becomes 3600. The low bound is
// tested before the cast, since a negative count would turn into a huge unsigned number.
void set_session_recheck_interval(std::chrono::seconds interval) {
  const auto secs = interval.count() < 1 ? 1 : static_cast<std::uint64_t>(interval.count());
  g_interval_secs.store(secs > kRecheckMaxSecs ? kRecheckMaxSecs : secs, std::memory_order_relaxed);
}

// Out of range is not clamped here: 5000 gives the default 60, not 3600. The interval is set even
// when the variable is absent, which replaces an earlier value.
void session_recheck_from_env(const core::env::Source& env, std::vector<std::string>* warnings) {
  std::uint64_t secs = kRecheckDefaultSecs;
  if (auto text = core::env::get(env, "MIRVAK_SESSION_RECHECK_SECS")) {
    auto v = core::env::parse_unsigned(*text, 32);
    if (v && *v >= 1 && *v <= kRecheckMaxSecs)
      secs = *v;
    else if (warnings)
      warnings->push_back("MIRVAK_SESSION_RECHECK_SECS is not a number from 1 to 3600; the default 60 applies");
  }
  set_session_recheck_interval(std::chrono::seconds(secs));
}

std::string_view SessionStanding::text(Verdict v) {
  switch (v) {
    case Verdict::Good: return "signed in";
    case Verdict::Revoked: return "credentials are no longer valid";
    case Verdict::Inactive: return "account locked";
  }
  return "account locked";
}

// Records what the sign-in rested on, so later checks can tell whether it still holds; it does not
// verify the secret. When the account or its records cannot be read it returns without setting
// settled_, and the first later read that succeeds fills in the baseline.
asio::awaitable<SessionStanding> SessionStanding::open(Credentials credentials, std::string address,
                                                       std::string secret, bool bearer) {
  SessionStanding s(std::move(credentials));
  s.address_ = core::to_lower_full(address);
  s.interval_ = session_recheck_interval();
  s.writes_ = s.credentials_->registry().database().writes_under(Keyspace::prov_prefix());
  s.last_read_ = std::chrono::steady_clock::now();
  // Taken before the reads: a write that lands during them leaves the counter different from
  // seen_, so the next read is not skipped as unchanged.
  const std::uint64_t before = s.writes_ ? s.writes_->load(std::memory_order_acquire) : 0;
  const auto& db = s.credentials_->registry().database();
  auto found = co_await s.credentials_->registry().account_by_address(s.address_);
  if (!found || !*found) {
    // Read again at the first check: an account that is gone by then ends
    // the session there.
    if (!found)
      MIRVAK_WARN(kStandingLog, "a session's standing could not be read at login", {"error", found.error().to_string()});
    s.last_read_ = {};
    co_return s;
  }
  s.account_id_ = (*found)->id;
  // Tested first, so an outside secret that happens to look like an application password is not
  // looked up as one. Outside sessions are later held to the account, tenant and domain alone.
  if (bearer || s.credentials_->ldap_owns(s.address_)) {
    s.kind_ = Kind::Outside;
  } else if (admin::apppw::looks_like_secret(secret)) {
    s.kind_ = Kind::AppPassword;
    s.key_ = Keyspace::app_password(s.account_id_, admin::apppw::secret_hash(secret));
  } else if (admin::session::looks_like_session_token(secret)) {
    s.kind_ = Kind::SessionToken;
    s.key_ = Keyspace::prov_session(s.account_id_, admin::session::session_hash(secret));
  }
  // What the secret named: an application password or session token that is
  // not stored was the password (the login tried that last).
  std::optional<std::string> cred;
  std::optional<std::string> named;
  const std::string cred_key = Keyspace::prov_cred(s.account_id_);
  auto r = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    auto c = co_await tr.get(cred_key);
    if (!c) co_return std::unexpected(c.error());
    cred = std::move(*c);
    named.reset();
    if (!s.key_.empty()) {
      auto n = co_await tr.get(s.key_);
      if (!n) co_return std::unexpected(n.error());
      named = std::move(*n);
    }
    co_return kv::Result<void>{};
  });
  if (!r) {
    MIRVAK_WARN(kStandingLog, "a session's standing could not be read at login", {"error", r.error().message()});
    s.last_read_ = {};
    co_return s;
  }
  if ((s.kind_ == Kind::AppPassword || s.kind_ == Kind::SessionToken) && !named) {
    s.kind_ = Kind::Password;
    s.key_.clear();
  }
  if (s.kind_ == Kind::SessionToken) {
    // named is set here, as the step above turned a missing one into Password. An unreadable
    // record gets expiry 0, which the current time has long passed, so the next check revokes.
    auto rec = SessionRecord::from_json(*named);
    s.expires_at_ = rec ? rec->expires_at_secs : 0;
  }
  s.baseline_ = digest_of(cred);
  s.settled_ = true;
  s.seen_ = before;
  s.seen_valid_ = s.writes_ != nullptr;
  co_return s;
}

// Within the interval a changed counter is tolerated and gives Good without a read, unless the
// operation changes data. An unchanged counter goes on to check_now, where it costs no read and
// renews last_read_.
asio::awaitable<SessionStanding::Verdict> SessionStanding::check(bool changes_data) {
  // A verdict other than Good is final for this session, even if the account is unlocked later.
  if (verdict_ != Verdict::Good) co_return verdict_;
  // Expiry comes from the clock and writes nothing, so the write counter cannot reveal it and it
  // has to be tested before that shortcut.
  if (kind_ == Kind::SessionToken && settled_ && admin::now_secs() >= expires_at_) {
    verdict_ = Verdict::Revoked;
    co_return verdict_;
  }
  if (!changes_data && std::chrono::steady_clock::now() < due() && !unchanged()) co_return Verdict::Good;
  co_return co_await check_now();
}

bool SessionStanding::unchanged() const {
  return seen_valid_ && writes_->load(std::memory_order_acquire) == seen_;
}

asio::awaitable<SessionStanding::Verdict> SessionStanding::check_now() {
  if (verdict_ != Verdict::Good) co_return verdict_;
  if (kind_ == Kind::SessionToken && settled_ && admin::now_secs() >= expires_at_) {
    verdict_ = Verdict::Revoked;
    co_return verdict_;
  }
  // Nothing under the registry's keys was written since the last read: as
  // good as a read now.
  if (unchanged()) {
    last_read_ = std::chrono::steady_clock::now();
    co_return Verdict::Good;
  }
  const std::uint64_t before = writes_ ? writes_->load(std::memory_order_acquire) : 0;
  // Set before the wait and kept on failure, so a failing store is not asked again by operations
  // that change no data until due() passes.
  last_read_ = std::chrono::steady_clock::now();
  auto v = co_await read(!settled_);
  if (!v) {
    MIRVAK_WARN(kStandingLog, "a session's standing could not be read; the session is kept",
                {"account", account_id_}, {"error", v.error().to_string()});
    seen_valid_ = false;
    co_return Verdict::Good;
  }
  verdict_ = *v;
  if (verdict_ == Verdict::Good) {
    seen_ = before;
    seen_valid_ = writes_ != nullptr;
  } else {
    MIRVAK_INFO(kStandingLog, "an open session ends: its sign-in no longer holds", {"account", account_id_},
                {"reason", text(verdict_)});
  }
  co_return verdict_;
}

// Reads the account, tenant, domains and secret afresh. An error means nothing could be decided,
// and check_now keeps the session; a missing account is a verdict, Inactive. With settle, what is
// stored now becomes the baseline for later checks.
asio::awaitable<std::expected<SessionStanding::Verdict, admin::AdminError>> SessionStanding::read(bool settle) {
  using Out = std::expected<Verdict, admin::AdminError>;
  if (account_id_.empty()) {
    // The account was not found at login (or could not be read): find it now.
    auto found = co_await credentials_->registry().account_by_address(address_);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) co_return Out(Verdict::Inactive);
    account_id_ = (*found)->id;
  }
  std::optional<admin::AccountRecord> account;
  std::optional<admin::TenantRecord> tenant;
  std::optional<std::string> cred, named;
  admin::DomainStanding domain = admin::DomainStanding::Held;
  const std::string id_key = Keyspace::prov_account_id(account_id_);
  const std::string cred_key = Keyspace::prov_cred(account_id_);
  auto r = co_await credentials_->registry().database().run(
      [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
        // Cleared so that a repeated run of the body keeps nothing from the one before. The early
        // returns below leave account empty, which ends as Inactive.
        account.reset();
        tenant.reset();
        cred.reset();
        named.reset();
        domain = admin::DomainStanding::Held;
        auto index = co_await tr.get(id_key);
        if (!index) co_return std::unexpected(index.error());
        if (!*index) co_return kv::Result<void>{};
        const std::string text = core::decode_utf8_lossy(**index);
        const auto nul = text.find('\0');
        if (nul == std::string::npos) co_return kv::Result<void>{};
        auto stored = co_await tr.get(Keyspace::prov_account(text.substr(0, nul), text.substr(nul + 1)));
        if (!stored) co_return std::unexpected(stored.error());
        if (!*stored) co_return kv::Result<void>{};
        auto rec = admin::AccountRecord::decode(**stored);
        // Another id under that key is a different account, and the session's own counts as gone.
        if (!rec || rec->id != account_id_) co_return kv::Result<void>{};
        account = std::move(*rec);
        if (!account->tenant_id.empty()) {
          auto t = co_await tr.get(Keyspace::prov_tenant(account->tenant_id));
          if (!t) co_return std::unexpected(t.error());
          if (*t)
            if (auto trec = admin::TenantRecord::decode(**t)) tenant = std::move(*trec);
        }
        if (!account->domain.empty()) {
          auto d = co_await tr.get(Keyspace::domain_index(core::ascii_lower(account->domain)));
          if (!d) co_return std::unexpected(d.error());
          domain = admin::domain_standing_of(*d, account->tenant_id);
        }
        // Signed in by an alias in another domain: that domain must still be
        // held by the account's tenant, proved.
        if (const auto at = address_.rfind('@'); at != std::string::npos) {
          const std::string named = core::ascii_lower(std::string_view(address_).substr(at + 1));
          const auto own_at = account->address.rfind('@');
          const std::string own = own_at == std::string::npos
                                      ? core::ascii_lower(account->domain)
                                      : core::ascii_lower(std::string_view(account->address).substr(own_at + 1));
          if (named != own) {
            auto d = co_await tr.get(Keyspace::domain_index(named));
            if (!d) co_return std::unexpected(d.error());
            // Stricter than for the account's own domain: anything but Held ends the session,
            // whereas there only Elsewhere does.
            if (admin::domain_standing_of(*d, account->tenant_id) != admin::DomainStanding::Held)
              domain = admin::DomainStanding::Elsewhere;
          }
        }
        auto c = co_await tr.get(cred_key);
        if (!c) co_return std::unexpected(c.error());
        cred = std::move(*c);
        if (!key_.empty()) {
          auto n = co_await tr.get(key_);
          if (!n) co_return std::unexpected(n.error());
          named = std::move(*n);
        }
        co_return kv::Result<void>{};
      });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  // Account, tenant and domain come before the secret, so a locked account reports Inactive even
  // if its password changed as well.
  if (!account || !status_signs_in(account->status)) co_return Out(Verdict::Inactive);
  if (tenant && tenant->status != admin::TenantStatus::Active) co_return Out(Verdict::Inactive);
  if (domain == admin::DomainStanding::Elsewhere) co_return Out(Verdict::Inactive);
  if (settle) {
    // The login could not read it: what is stored now is what it signed in with.
    baseline_ = digest_of(cred);
    // The same fallback as in open; without it the switch below would revoke a session whose
    // password merely looks like a token.
    if ((kind_ == Kind::AppPassword || kind_ == Kind::SessionToken) && !named) {
      kind_ = Kind::Password;
      key_.clear();
    }
    if (kind_ == Kind::SessionToken) {
      auto rec = SessionRecord::from_json(*named);
      expires_at_ = rec ? rec->expires_at_secs : 0;
    }
    settled_ = true;
  }
  switch (kind_) {
    case Kind::Outside: break;
    case Kind::Password:
      if (digest_of(cred) != baseline_) co_return Out(Verdict::Revoked);
      break;
    case Kind::AppPassword:
      if (!named) co_return Out(Verdict::Revoked);
      break;
    case Kind::SessionToken: {
      if (!named) co_return Out(Verdict::Revoked);
      auto rec = SessionRecord::from_json(*named);
      // The bound matches the one in check: with an expiry of 1000, the session is over at 1000,
      // not at 1001.
      if (!rec || rec->expires_at_secs <= admin::now_secs()) co_return Out(Verdict::Revoked);
      break;
    }
  }
  co_return Out(Verdict::Good);
}

}  // namespace mirvak::auth
