// Admin bearer tokens: the token text, its digest, the stored record and the
// two stores that keep records (in process memory, or in the database so that
// every node of a cell honours every token).
//
// The token text is handed to the client once and never kept: the store
// holds a record under the SHA-256 digest of a domain-separation label and
// the trimmed text. A token ends at its expiry, when the per-holder cap
// evicts it, (client tokens) when the client credential changes, or
// (account tokens) when its holder's tokens are revoked.
#pragma once

#include "admin/error.hpp"
#include "kv/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::admin::tokens {

using TokenDigest = std::array<std::uint8_t, 32>;

// Most tokens one holder keeps: the oldest-expiring ones are evicted.
inline constexpr std::size_t kTokensPerHolder = 1024;

// 32 random bytes as 64 lower-case hexadecimal characters.
std::string random_token();
// The digest of the label, 0x00 and the text without surrounding white space.
TokenDigest token_hash(std::string_view token);

struct StoredToken {
  std::uint64_t expires_at_secs = 0;
  std::uint64_t issued_at_secs = 0;
  std::optional<std::string> principal;  // account tokens
  std::optional<std::string> mask;       // down-scoped tokens: the scope list
  std::optional<std::string> binding;    // client tokens: the credential binding

  // "a:<principal>" for an account token, else "c:<client id>".
  std::string index_principal(std::string_view client_id) const;
  // {"expires_at_secs":..,"issued_at_secs":..,"principal":..,"mask":..,"binding":..}
  std::string encode() const;
  // Members in any order or the positional array form; both times required.
  static std::optional<StoredToken> decode(std::string_view json);

  friend bool operator==(const StoredToken&, const StoredToken&) = default;
};

// Why a store operation failed (the store has logged the cause).
struct StoreFailure {
  std::string message;
};

class TokenStore {
 public:
  // A new, empty in-process store: only this process honours its tokens.
  static TokenStore in_process();
  // Records in the database ("admtok" keys).
  static TokenStore cluster(kv::Database db);

  bool is_cluster() const noexcept { return db_.has_value(); }

  // Records a token; prunes the holder's expired tokens and keeps at most
  // kTokensPerHolder of them. Failure: nothing was recorded.
  boost::asio::awaitable<std::expected<void, StoreFailure>> put(TokenDigest digest, StoredToken token,
                                                                 std::string client_id,
                                                                 std::uint64_t now) const;
  // The record of a valid token (now < expires_at_secs); expired or
  // undecodable cluster records are removed on the way.
  boost::asio::awaitable<std::expected<std::optional<StoredToken>, StoreFailure>> get(
      TokenDigest digest, std::uint64_t now, std::string client_id) const;

  // Removes every token of a holder (StoredToken::index_principal); gives
  // how many records went.
  boost::asio::awaitable<std::expected<std::size_t, StoreFailure>> revoke_holder(std::string holder) const;

  struct Memory;

 private:
  std::shared_ptr<Memory> memory_;
  std::optional<kv::Database> db_;
};

}  // namespace mirvak::admin::tokens
