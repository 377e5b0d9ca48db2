// One-time account tokens mailed to a holder's recovery address, and the
// stored recovery address itself.
//
// A token is 43 characters of an unambiguous alphabet, handed out once (in a
// link or a mail) and never stored: the store keeps only a key derived from
// its SHA-256 digest (domain-separated), whose value records the account, the
// address the token went to, what it may be used for and its expiry. A token
// is therefore found by one key read of its digest; no secret is compared
// byte by byte. Presenting a token uses it up, valid or not.
//
// Records (compact JSON):
//   token     {"account_id":..,"address":..,"purpose":"VerifyRecoveryAddress"|"ResetPassword","expires_at":<secs>}
//   recovery  {"address":..,"verified":<bool>}
#pragma once

#include "admin/error.hpp"
#include "admin/registry/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::admin::account {

enum class TokenPurpose { VerifyRecoveryAddress, ResetPassword };
constexpr std::array<std::pair<TokenPurpose, std::string_view>, 2> json_enum_names(TokenPurpose) {
  return {{{TokenPurpose::VerifyRecoveryAddress, "VerifyRecoveryAddress"},
           {TokenPurpose::ResetPassword, "ResetPassword"}}};
}

// Every token lives 30 minutes.
inline constexpr std::int64_t kTokenLifetimeSecs = 1800;

struct TokenRecord {
  std::string account_id;
  std::string address;
  TokenPurpose purpose = TokenPurpose::VerifyRecoveryAddress;
  std::int64_t expires_at = 0;  // valid while now < expires_at
  std::string to_json() const;
  static std::optional<TokenRecord> from_json(std::string_view json);
  friend bool operator==(const TokenRecord&, const TokenRecord&) = default;
};

struct RecoveryRecord {
  std::string address;
  bool verified = false;
  std::string to_json() const;
  static std::optional<RecoveryRecord> from_json(std::string_view json);
  friend bool operator==(const RecoveryRecord&, const RecoveryRecord&) = default;
};

// The Unix time in whole seconds; 0 before 1970.
std::int64_t unix_now();
// A new token: 43 characters from 43 random bytes.
std::string generate_token();
// The 32-byte digest of a token, trimmed of white space.
std::string token_hash(std::string_view token);

// Stores the record under a fresh token and gives the token.
Async<std::string> mint_token(const ProvisionRegistry& registry, TokenRecord record);
// Uses the token up and gives its record when it was valid for `purpose` at
// `now`; nothing otherwise (a store failure included).
boost::asio::awaitable<std::optional<TokenRecord>> consume_token(const ProvisionRegistry& registry,
                                                                 std::string token, TokenPurpose purpose,
                                                                 std::int64_t now);
// Removes every token of the account, of both purposes, expired or not.
// Failures are dropped (every token then stays).
boost::asio::awaitable<void> revoke_tokens_for(const ProvisionRegistry& registry, std::string account_id);
// The same for the tokens of one purpose only.
boost::asio::awaitable<void> revoke_tokens_for(const ProvisionRegistry& registry, std::string account_id,
                                               TokenPurpose purpose);

// The account's recovery setting; nothing when unset, unreadable or on a
// store failure.
boost::asio::awaitable<std::optional<RecoveryRecord>> get_recovery(const ProvisionRegistry& registry,
                                                                   std::string account_id);
// Records the address (trimmed, ASCII lower-cased) unverified.
Async<void> set_recovery(const ProvisionRegistry& registry, std::string account_id, std::string address);
// Marks the recorded address verified when it is the token's address
// (normalised). When the recorded address is verified and another one, the
// token's address (proposed while it stayed in force) replaces it, verified.
// False when there is no record, or an unverified record of another address.
Async<bool> mark_recovery_verified(const ProvisionRegistry& registry, std::string account_id,
                                   std::string address);

// Trimmed of Unicode white space, ASCII letters lower-cased.
std::string normalise_address(std::string_view address);
// The syntax test of a recovery address (on a normalised text): one "@"
// with something before it, a domain with a dot that does not begin with
// one, no final dot, at most 254 bytes, no white space or control character.
bool plausible_address(std::string_view text);

}  // namespace mirvak::admin::account
