// AdminAuth: the daemon's one admin authentication object, read from the
// environment once at start-up and shared read-only by the token endpoint
// and the bearer layer.
//
// Modes: Enabled (a client id and secret are configured), Off
// (MIRVAK_ADMIN_AUTH=off: no token issued, none required; development
// only) and NotConfigured (no credential: every admin request is refused).
//
// The client secret is not kept: only its SHA-256 digest (compared with the
// digest of a presented secret in constant time) and the credential binding
// every client token records, so that a token minted under one credential is
// refused after the id or the secret changes.
//
// Environment (read by from_env):
//   MIRVAK_ADMIN_AUTH                    "off" (exactly) switches authentication off
//   MIRVAK_ADMIN_CLIENT_ID               the admin client's id
//   MIRVAK_ADMIN_CLIENT_SECRET           its secret (16 bytes or more; shorter warns)
//   MIRVAK_ADMIN_CLIENT_SCOPES           the client's grants ("tenant:admin@tenant:<id> ...",
//                                        "none"); empty: platform:admin
//   MIRVAK_ADMIN_TOKEN_FAIL_MAX          failed token requests per source and window (10; 0: off),
//                                        counted apart for the client grant and the account grants
//   MIRVAK_ADMIN_TOKEN_FAIL_WINDOW_SECS  the window (900; 0 acts as 1)
//   MIRVAK_ADMIN_PLATFORM_ACCOUNTS       accounts whose tokens hold platform:admin
#pragma once

#include "admin/grants/grants.hpp"
#include "admin/tokens/tokens.hpp"
#include "core/env.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mirvak::hygiene {
class ConnLimiter;
}

namespace mirvak::adminapi {

// What a valid token proves.
struct Authority {
  std::string principal;  // client id, account address, or empty (authentication off)
  std::shared_ptr<const admin::GrantSet> grants;
  std::optional<admin::ScopeSet> mask;  // a down-scoped token's scopes
  // An account token (the principal is an account's address) and when it
  // was issued: the authorization layer checks the account's standing.
  bool account = false;
  std::uint64_t issued_at_secs = 0;
};

// A successful issue.
struct Grant {
  std::string access_token;
  std::string scope;
  std::uint64_t expires_in = 0;
};

enum class IssueError : std::uint8_t { AuthOff, NotConfigured, BadCredentials, RateLimited, ScopeRefused, StoreFailed };

class AdminAuth {
 public:
  enum class Mode : std::uint8_t { Enabled, Off, NotConfigured };

  static AdminAuth off();
  static AdminAuth not_configured();
  // Enabled with this credential and token lifetime, an empty in-process
  // store, the grants {platform:admin}, no failure limit, no platform accounts.
  static AdminAuth client_credentials_with_ttl(std::string client_id, std::string_view client_secret,
                                               std::chrono::seconds ttl);
  // Reads the variables above and logs the start-up lines. Never fails.
  static AdminAuth from_env(const core::env::Source& env);
  // MIRVAK_ADMIN_CLIENT_SCOPES as a grant set (logging refused entries).
  static admin::GrantSet grants_from_env(const core::env::Source& env);

  // Builders; in modes Off and NotConfigured they change nothing.
  AdminAuth with_grants(admin::GrantSet grants) &&;
  AdminAuth with_token_rate_limit(std::uint32_t max, std::uint64_t window_secs) &&;
  AdminAuth with_platform_accounts(std::set<std::string> accounts) &&;
  // Tokens kept in the database, honoured by every node that shares it.
  AdminAuth with_cluster_store(kv::Database db) &&;
  // Logs where tokens are kept (Enabled only).
  void log_posture() const;

  Mode mode() const noexcept { return mode_; }
  const admin::tokens::TokenStore& store() const noexcept { return store_; }
  const std::string& client_id() const noexcept { return client_id_; }
  const std::string& binding() const noexcept { return binding_; }
  const admin::GrantSet& grants() const noexcept { return *grants_; }

  // The client-credentials grant: mode, failure limit, credential, scope.
  boost::asio::awaitable<std::expected<Grant, IssueError>> issue(std::string client_id, std::string client_secret,
                                                                 std::optional<std::string> scope,
                                                                 std::optional<std::string> source) const;
  // A token for an account that proved its identity.
  boost::asio::awaitable<std::expected<Grant, IssueError>> issue_for_account(std::string principal,
                                                                             std::optional<std::string> source) const;
  // The authority of a stored (valid) token; none when its binding or mask
  // is not acceptable.
  std::optional<Authority> authority_for(const admin::tokens::StoredToken& token) const;
  bool is_platform_account(std::string_view address) const;
  // Ends every account token of the address (its password was reset).
  boost::asio::awaitable<std::expected<std::size_t, admin::tokens::StoreFailure>> revoke_account_tokens(std::string address) const;
  // The brake of the account grants (password, assertion).
  bool token_source_blocked(const std::optional<std::string>& source) const;
  void note_token_failure(const std::optional<std::string>& source) const;

  // Unsigned decimal (one leading "+"), trimmed; the default otherwise.
  static std::uint64_t env_u64(const core::env::Source& env, std::string_view name, std::uint64_t fallback);

 private:
  AdminAuth() = default;

  Mode mode_ = Mode::NotConfigured;
  admin::tokens::TokenStore store_ = admin::tokens::TokenStore::in_process();
  std::string client_id_;
  std::string secret_digest_;  // SHA-256 of the configured secret
  std::string binding_;
  std::chrono::seconds ttl_{3600};
  std::shared_ptr<const admin::GrantSet> grants_ = std::make_shared<const admin::GrantSet>();
  // Failed account sign-ins (password and assertion grants) per source.
  std::shared_ptr<const hygiene::ConnLimiter> limiter_;
  // Failed client-credentials requests per source: a brake of their own, so
  // that failed sign-ins from an address never lock the platform client out.
  std::shared_ptr<const hygiene::ConnLimiter> client_limiter_;
  std::set<std::string> platform_accounts_;
};

}  // namespace mirvak::adminapi
