#include "adminapi/auth.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "hygiene/limits.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <vector>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi {

namespace {

constexpr std::string_view kTarget = "mirvak_admin";
// 25 ASCII characters; distinct from the token-digest label.
constexpr std::string_view kBindingLabel = "mirvak-admin-binding-v1.0";
static_assert(kBindingLabel.size() == 25);

std::string binding_of(std::string_view id, std::string_view secret) {
  core::Sha256 h;
  h.update(kBindingLabel);
  h.update(std::string_view("\0", 1));
  h.update(id);
  h.update(std::string_view("\0", 1));
  h.update(secret);
  return core::hex_encode(h.finish().substr(0, 8));
}

std::uint64_t wall_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

hygiene::IpKey source_key(const std::optional<std::string>& source) {
  if (source)
    if (auto k = hygiene::IpKey::parse(*source)) return *k;
  return *hygiene::IpKey::parse("0.0.0.0");
}

std::string source_text(const std::optional<std::string>& source) { return source ? *source : "0.0.0.0"; }

constexpr std::string_view kKnownScopes =
    "platform:admin reseller:admin tenant:admin domain:admin helpdesk:read helpdesk:write compliance:read "
    "compliance:write mailops:read mailops:write";

}  // namespace

AdminAuth AdminAuth::off() {
  AdminAuth a;
  a.mode_ = Mode::Off;
  return a;
}

AdminAuth AdminAuth::not_configured() { return AdminAuth{}; }

AdminAuth AdminAuth::client_credentials_with_ttl(std::string client_id, std::string_view client_secret,
                                                 std::chrono::seconds ttl) {
  AdminAuth a;
  a.mode_ = Mode::Enabled;
  a.binding_ = binding_of(client_id, client_secret);
  a.secret_digest_ = core::sha256(client_secret);
  a.client_id_ = std::move(client_id);
  a.ttl_ = ttl;
  a.grants_ = std::make_shared<const admin::GrantSet>(admin::GrantSet::platform_admin());
  return a;
}

AdminAuth AdminAuth::with_grants(admin::GrantSet grants) && {
  if (mode_ == Mode::Enabled) grants_ = std::make_shared<const admin::GrantSet>(std::move(grants));
  return std::move(*this);
}

AdminAuth AdminAuth::with_token_rate_limit(std::uint32_t max, std::uint64_t window_secs) && {
  if (mode_ != Mode::Enabled) return std::move(*this);
  if (max == 0) {
    limiter_.reset();
    client_limiter_.reset();
    return std::move(*this);
  }
  hygiene::LimitsConfig cfg;
  cfg.window_secs = window_secs == 0 ? 1 : window_secs;
  cfg.auth_fails = max;
  cfg.conns_per_ip = 0;
  cfg.conn_rate = 0;
  cfg.rcpt_fails = 0;
  limiter_ = std::make_shared<const hygiene::ConnLimiter>(cfg);
  client_limiter_ = std::make_shared<const hygiene::ConnLimiter>(cfg);
  return std::move(*this);
}

AdminAuth AdminAuth::with_platform_accounts(std::set<std::string> accounts) && {
  if (mode_ == Mode::Enabled) platform_accounts_ = std::move(accounts);
  return std::move(*this);
}

AdminAuth AdminAuth::with_cluster_store(kv::Database db) && {
  if (mode_ == Mode::Enabled) store_ = admin::tokens::TokenStore::cluster(std::move(db));
  return std::move(*this);
}

void AdminAuth::log_posture() const {
  if (mode_ != Mode::Enabled) return;
  if (store_.is_cluster()) {
    MIRVAK_INFO(kTarget, "admin token store: every node in this cell honours every issued token",
                {"store", "cluster"});
  } else {
    MIRVAK_WARN(kTarget,
                "admin token store is IN-PROCESS: a token is only honoured by the node that issued it. Fine for a "
                "single node; behind a load balancer most admin requests will 401 indistinguishably from a forged "
                "token.",
                {"store", "in-process (node-local)"});
  }
}

std::uint64_t AdminAuth::env_u64(const core::env::Source& env, std::string_view name, std::uint64_t fallback) {
  auto v = core::env::get(env, name);
  if (!v) return fallback;
  std::string_view t = core::trim_white_space(*v);
  if (t.empty()) return fallback;
  return core::env::parse_u64(t).value_or(fallback);
}

admin::GrantSet AdminAuth::grants_from_env(const core::env::Source& env) {
  const std::string value = core::env::get(env, "MIRVAK_ADMIN_CLIENT_SCOPES").value_or("");
  const std::string_view trimmed = core::trim_white_space(value);
  if (trimmed.empty()) return admin::GrantSet::platform_admin();
  if (trimmed == "none") {
    MIRVAK_INFO(kTarget,
                "MIRVAK_ADMIN_CLIENT_SCOPES=none \xE2\x80\x94 this client has NO configured grants; its authority "
                "comes entirely from stored delegations");
    return admin::GrantSet{};
  }
  auto parsed = admin::GrantSet::parse_list(value);
  if (!parsed.errors.empty()) {
    std::string refused;
    for (const auto& e : parsed.errors) {
      if (!refused.empty()) refused += "; ";
      refused += e;
    }
    MIRVAK_ERROR(kTarget, "MIRVAK_ADMIN_CLIENT_SCOPES contains grant(s) that were refused; they grant NOTHING",
                 {"refused", refused}, {"known", kKnownScopes});
  }
  if (!parsed.set.empty()) return std::move(parsed.set);
  MIRVAK_ERROR(kTarget,
               "MIRVAK_ADMIN_CLIENT_SCOPES named no usable grant; falling back to platform:admin (write `none` if an "
               "empty grant set was intended)",
               {"value", value});
  return admin::GrantSet::platform_admin();
}

AdminAuth AdminAuth::from_env(const core::env::Source& env) {
  const auto auth = core::env::get(env, "MIRVAK_ADMIN_AUTH");
  const std::string id = core::env::get(env, "MIRVAK_ADMIN_CLIENT_ID").value_or("");
  const std::string secret = core::env::get(env, "MIRVAK_ADMIN_CLIENT_SECRET").value_or("");
  if (auth && *auth == "off") {
    if (!secret.empty())
      MIRVAK_WARN(kTarget,
                  "MIRVAK_ADMIN_AUTH=off OVERRIDES the configured admin client credential \xE2\x80\x94 admin API "
                  "authentication is OFF");
    else
      MIRVAK_WARN(kTarget,
                  "admin API authentication is OFF (MIRVAK_ADMIN_AUTH=off) \xE2\x80\x94 every admin request is "
                  "accepted; dev/standalone only");
    return off();
  }
  if (id.empty() || secret.empty()) {
    MIRVAK_ERROR(kTarget,
                 "admin API has NO client credential configured \xE2\x80\x94 every admin request will be refused "
                 "(503). Set MIRVAK_ADMIN_CLIENT_ID + MIRVAK_ADMIN_CLIENT_SECRET, or MIRVAK_ADMIN_AUTH=off for dev.");
    return not_configured();
  }
  if (secret.size() < 16)
    MIRVAK_WARN(kTarget,
                "MIRVAK_ADMIN_CLIENT_SECRET is shorter than 16 characters \xE2\x80\x94 use a long random secret");
  admin::GrantSet grants = grants_from_env(env);
  const std::uint64_t max = env_u64(env, "MIRVAK_ADMIN_TOKEN_FAIL_MAX", 10);
  const std::uint64_t window = env_u64(env, "MIRVAK_ADMIN_TOKEN_FAIL_WINDOW_SECS", 900);
  if (max == 0)
    MIRVAK_WARN(kTarget,
                "admin token-endpoint rate limiting is OFF (MIRVAK_ADMIN_TOKEN_FAIL_MAX=0) \xE2\x80\x94 credential "
                "guessing is unthrottled");
  const std::string accounts_text = core::env::get(env, "MIRVAK_ADMIN_PLATFORM_ACCOUNTS").value_or("");
  std::set<std::string> accounts;
  std::size_t pieces = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= accounts_text.size(); ++i) {
    if (i < accounts_text.size() && accounts_text[i] != ',' && accounts_text[i] != ' ') continue;
    std::string_view piece = core::trim_white_space(std::string_view(accounts_text).substr(start, i - start));
    start = i + 1;
    if (piece.empty()) continue;
    ++pieces;
    accounts.insert(core::to_lower_full(piece));
  }
  bool platform_wide = !grants.empty();
  for (const auto& g : grants.grants())
    if (g.subject.kind != admin::Subject::Kind::Platform) platform_wide = false;
  MIRVAK_INFO(kTarget, "admin API auth enabled (OAuth2 client-credentials + account password grant)",
              {"client_id", id}, {"token_ttl_secs", 3600}, {"grants", grants.to_grant_string()},
              {"platform_wide", platform_wide}, {"token_fail_max", max}, {"token_fail_window_secs", window},
              {"platform_accounts", pieces});
  const auto max32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(max, std::numeric_limits<std::uint32_t>::max()));
  return client_credentials_with_ttl(id, secret, std::chrono::seconds(3600))
      .with_grants(std::move(grants))
      .with_platform_accounts(std::move(accounts))
      .with_token_rate_limit(max32, window);
}

bool AdminAuth::is_platform_account(std::string_view address) const {
  if (mode_ != Mode::Enabled) return false;
  return platform_accounts_.contains(core::to_lower_full(core::trim_white_space(address)));
}

bool AdminAuth::token_source_blocked(const std::optional<std::string>& source) const {
  if (mode_ != Mode::Enabled || !limiter_) return false;
  return limiter_->auth_blocked(source_key(source), std::chrono::steady_clock::now());
}

void AdminAuth::note_token_failure(const std::optional<std::string>& source) const {
  if (mode_ != Mode::Enabled || !limiter_) return;
  limiter_->record_auth_failure(source_key(source), std::chrono::steady_clock::now());
}

boost::asio::awaitable<std::expected<Grant, IssueError>> AdminAuth::issue(std::string client_id,
                                                                          std::string client_secret,
                                                                          std::optional<std::string> scope,
                                                                          std::optional<std::string> source) const {
  if (mode_ == Mode::Off) co_return std::unexpected(IssueError::AuthOff);
  if (mode_ == Mode::NotConfigured) co_return std::unexpected(IssueError::NotConfigured);
  const bool braked = client_limiter_ && client_limiter_->auth_blocked(source_key(source), std::chrono::steady_clock::now());
  if (braked) {
    MIRVAK_WARN(kTarget, "admin token request refused: too many failed attempts from this source",
                {"client_id", client_id}, {"source", source_text(source)});
    co_return std::unexpected(IssueError::RateLimited);
  }
  // Both comparisons run before either result is used; the secret is
  // compared as digests, so the time depends on neither its length nor the
  // place of the first difference.
  const bool id_ok = core::constant_time_equal(client_id, client_id_);
  const bool secret_ok = core::constant_time_equal(core::sha256(client_secret), secret_digest_);
  if (!(id_ok & secret_ok)) {
    if (client_limiter_) client_limiter_->record_auth_failure(source_key(source), std::chrono::steady_clock::now());
    MIRVAK_WARN(kTarget, "admin token request refused: bad client credentials", {"client_id", client_id},
                {"source", source_text(source)});
    co_return std::unexpected(IssueError::BadCredentials);
  }
  const admin::ScopeSet granted = grants_->scopes();
  std::optional<admin::ScopeSet> mask;
  if (scope) {
    auto parsed = admin::ScopeSet::parse_list(*scope);
    const bool allowed =
        grants_->empty() || parsed.set.subset_of(granted) || granted.contains(admin::Scope::PlatformAdmin);
    if (parsed.set.empty() || !allowed || !parsed.unknown.empty()) {
      MIRVAK_WARN(kTarget, "admin token request refused: scope not granted or unknown", {"client_id", client_id},
                  {"requested", *scope});
      co_return std::unexpected(IssueError::ScopeRefused);
    }
    mask = parsed.set;
  }
  const std::string token = admin::tokens::random_token();
  const std::uint64_t now = wall_secs();
  const auto ttl = static_cast<std::uint64_t>(ttl_.count());
  const std::uint64_t expires = now > std::numeric_limits<std::uint64_t>::max() - ttl
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : now + ttl;
  admin::tokens::StoredToken record{expires, now, std::nullopt, mask ? std::optional(mask->to_scope_string()) : std::nullopt,
                     binding_};
  auto put = co_await store_.put(admin::tokens::token_hash(token), std::move(record), client_id_, now);
  if (!put) co_return std::unexpected(IssueError::StoreFailed);
  const std::string scope_text = mask ? mask->to_scope_string() : granted.to_scope_string();
  MIRVAK_INFO(kTarget, "admin token issued", {"client_id", client_id_}, {"expires_in", ttl}, {"scope", scope_text},
              {"down_scoped", mask.has_value()});
  co_return Grant{token, scope_text, ttl};
}

boost::asio::awaitable<std::expected<Grant, IssueError>> AdminAuth::issue_for_account(
    std::string principal, std::optional<std::string> source) const {
  if (mode_ == Mode::Off) co_return std::unexpected(IssueError::AuthOff);
  if (mode_ == Mode::NotConfigured) co_return std::unexpected(IssueError::NotConfigured);
  const std::string token = admin::tokens::random_token();
  const std::uint64_t now = wall_secs();
  const auto ttl = static_cast<std::uint64_t>(ttl_.count());
  const std::uint64_t expires = now > std::numeric_limits<std::uint64_t>::max() - ttl
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : now + ttl;
  admin::tokens::StoredToken record{expires, now, principal, std::nullopt, std::nullopt};
  auto put = co_await store_.put(admin::tokens::token_hash(token), std::move(record), client_id_, now);
  if (!put) co_return std::unexpected(IssueError::StoreFailed);
  MIRVAK_INFO(kTarget, "admin token issued for an account", {"principal", principal},
              {"source", source ? *source : std::string("none")}, {"expires_in", ttl});
  co_return Grant{token, "", ttl};
}

std::optional<Authority> AdminAuth::authority_for(const admin::tokens::StoredToken& token) const {
  std::optional<admin::ScopeSet> mask;
  if (token.mask) {
    auto parsed = admin::ScopeSet::parse_list(*token.mask);
    if (!parsed.unknown.empty() || parsed.set.empty()) {
      MIRVAK_ERROR(kTarget, "admin token refused: its scope mask names a scope this build does not know",
                   {"mask", *token.mask});
      return std::nullopt;
    }
    mask = parsed.set;
  }
  if (!token.principal) {
    if (token.binding && *token.binding == binding_) return Authority{client_id_, grants_, mask};
    MIRVAK_WARN(kTarget,
                "admin token refused: minted against a different client credential (secret rotated, or this node "
                "is configured differently from the node that issued it)",
                {"client_id", client_id_});
    return std::nullopt;
  }
  auto grants = platform_accounts_.contains(*token.principal)
                    ? std::make_shared<const admin::GrantSet>(admin::GrantSet::platform_admin())
                    : std::make_shared<const admin::GrantSet>();
  return Authority{*token.principal, std::move(grants), mask, true, token.issued_at_secs};
}

boost::asio::awaitable<std::expected<std::size_t, admin::tokens::StoreFailure>> AdminAuth::revoke_account_tokens(
    std::string address) const {
  if (mode_ != Mode::Enabled) co_return std::size_t{0};
  admin::tokens::StoredToken probe;
  probe.principal = std::move(address);
  co_return co_await store_.revoke_holder(probe.index_principal(client_id_));
}

}  // namespace mirvak::adminapi
