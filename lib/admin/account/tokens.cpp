// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "admin/account/tokens.hpp"

#include "admin/credentials/secrets.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "store/keys/keyspace.hpp"

#include <chrono>

namespace mirvak::admin::account {

namespace asio = boost::asio;
using store::Keyspace;

namespace {

// Domain separation of account-token digests; never changes once tokens are stored.
constexpr std::string_view kTokenLabel = "mirvak-account-token-v1";

// Hashes the token and builds the store key from the 32 digest bytes. Minting and consuming both
// come through here, so they agree on the key. The pointer refers into digest, which therefore has
// to outlive the call.
std::string token_key(std::string_view token) {
  const std::string digest = token_hash(token);
  return Keyspace::prov_token(store::Raw32(reinterpret_cast<const std::uint8_t*>(digest.data()), 32));
}

struct TokenFields {
  std::string account_id;
  std::string address;
  TokenPurpose purpose = TokenPurpose::VerifyRecoveryAddress;
  std::int64_t expires_at = 0;
};
// These names must match the ones TokenRecord::to_json writes. If one side were renamed, stored
// tokens would become unreadable: consume_token would clear them without accepting them, and
// revoke_matching would pass them over.
void json_fields(core::JsonFields& f, TokenFields& r) {
  f.required("account_id", r.account_id);
  f.required("address", r.address);
  f.required("purpose", r.purpose);
  f.required("expires_at", r.expires_at);
}

struct RecoveryFields {
  std::string address;
  bool verified = false;
};
void json_fields(core::JsonFields& f, RecoveryFields& r) {
  f.required("address", r.address);
  f.required("verified", r.verified);
}

}  // namespace

// The purpose is stored by its name from json_enum_names, so the enumerators may be reordered, but
// a changed name orphans stored tokens.
std::string TokenRecord::to_json() const {
  core::JsonWriter w;
  w.begin_object();
  w.member("account_id", account_id);
  w.member("address", address);
  w.member("purpose", purpose);
  w.key("expires_at").int64(expires_at);
  w.end_object();
  return w.take();
}

// Gives nothing when a member is missing or the purpose is a name json_enum_names does not list.
std::optional<TokenRecord> TokenRecord::from_json(std::string_view json) {
  auto r = core::from_json<TokenFields>(json);
  if (!r) return std::nullopt;
  return TokenRecord{std::move(r->account_id), std::move(r->address), r->purpose, r->expires_at};
}

std::string RecoveryRecord::to_json() const {
  core::JsonWriter w;
  w.begin_object();
  w.member("address", address);
  w.key("verified").boolean(verified);
  w.end_object();
  return w.take();
}

std::optional<RecoveryRecord> RecoveryRecord::from_json(std::string_view json) {
  auto r = core::from_json<RecoveryFields>(json);
  if (!r) return std::nullopt;
  return RecoveryRecord{std::move(r->address), r->verified};
}

// Uses the system clock because expiry times are stored and compared later, possibly by another
// process; a steady clock has no meaning outside the running system.
std::int64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Same alphabet and length as portal session tokens.
std::string generate_token() { return session::generate_token(); }

// Digests the label, a NUL and the trimmed token: 23 + 1 + 43 = 67 bytes for a generated one.
// Trimming lets a token pasted with a line break still match, while its letter case stays
// significant.
std::string token_hash(std::string_view token) {
  std::string input(kTokenLabel);
  input.push_back('\0');
  input.append(core::trim_white_space(token));
  return core::sha256(input);
}

// Stores expires_at exactly as given; the caller adds kTokenLifetimeSecs to the current time. The
// token is returned only after the write succeeded, and that is the one moment it is available in
// clear.
Async<std::string> mint_token(const ProvisionRegistry& registry, TokenRecord record) {
  // Drawn once, before the retry loop: a rerun writes the same key and value.
  const std::string token = generate_token();
  const std::string key = token_key(token);
  const std::string value = record.to_json();
  auto r = co_await registry.database().run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    tr.set(key, value);
    co_return kv::Result<void>{};
  });
  if (!r) co_return std::unexpected(AdminError::fdb(r.error().message()));
  co_return token;
}

// The token is taken by value so that it lives in the coroutine frame across suspensions. Reading
// and clearing share one transaction; split in two, a pair of simultaneous presentations could
// both read the record before either cleared it.
asio::awaitable<std::optional<TokenRecord>> consume_token(const ProvisionRegistry& registry, std::string token,
                                                          TokenPurpose purpose, std::int64_t now) {
  const std::string key = token_key(token);
  auto r = co_await registry.database().run(
      [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<TokenRecord>>> {
        auto stored = co_await tr.get(key);
        if (!stored) co_return std::unexpected(stored.error());
        // Returns before the clear, so an unknown token causes no write.
        if (!*stored) co_return std::optional<TokenRecord>{};
        // Whatever it holds, the token is used up by this presentation.
        tr.clear(key);
        auto rec = TokenRecord::from_json(**stored);
        // A refusal is an empty result rather than an error, so the clear above still takes
        // effect. With expires_at 1000, a now of 999 is accepted and 1000 is not.
        if (!rec || rec->purpose != purpose || !(now < rec->expires_at)) co_return std::optional<TokenRecord>{};
        co_return rec;
      });
  // A store failure looks the same to the caller as an invalid token.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

namespace {

// Walks through all stored tokens, because a key holds just a digest and the account is found only
// in the value. The cost thus grows with the tokens of all accounts. One transaction covers the
// walk, so the clears take effect together or not at all.
asio::awaitable<void> revoke_matching(const ProvisionRegistry& registry, std::string account_id,
                                      std::optional<TokenPurpose> purpose) {
  const std::string prefix = Keyspace::prov_token_prefix();
  const std::string end = Keyspace::prefix_end(prefix);
  constexpr std::size_t kBatch = 500;
  (void)co_await registry.database().run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    // Has to start inside the lambda: if the transaction is rerun, the scan must begin at the
    // prefix again, or rows cleared by the abandoned attempt would be skipped and survive.
    std::string begin = prefix;
    for (;;) {
      auto rows = co_await tr.get_range(begin, end, kBatch);
      if (!rows) co_return std::unexpected(rows.error());
      if (rows->rows.empty()) break;
      for (const auto& row : rows->rows) {
        auto rec = TokenRecord::from_json(row.value);
        // An unreadable record is kept, since its owner cannot be told. Ids are compared whole, so
        // acc-1 does not touch acc-10.
        if (rec && rec->account_id == account_id && (!purpose || rec->purpose == *purpose)) tr.clear(row.key);
      }
      if (!rows->more) break;
      // The range includes its begin key, so the next batch starts at the last key plus a NUL, the
      // smallest key after it. After "k" that is "k\0"; starting at "k" would read that row again.
      begin = rows->rows.back().key;
      begin.push_back('\0');
    }
    co_return kv::Result<void>{};
  });
}

}  // namespace

asio::awaitable<void> revoke_tokens_for(const ProvisionRegistry& registry, std::string account_id) {
  // Left empty, which revoke_matching takes as both purposes.
  const std::optional<TokenPurpose> every;
  co_await revoke_matching(registry, std::move(account_id), every);
}

asio::awaitable<void> revoke_tokens_for(const ProvisionRegistry& registry, std::string account_id,
                                        TokenPurpose purpose) {
  const std::optional<TokenPurpose> only = purpose;
  co_await revoke_matching(registry, std::move(account_id), only);
}

asio::awaitable<std::optional<RecoveryRecord>> get_recovery(const ProvisionRegistry& registry,
                                                            std::string account_id) {
  const std::string key = Keyspace::prov_recovery(account_id);
  auto r = co_await registry.database().run(
      [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
        co_return co_await tr.get(key);
      });
  // The outer test catches a store failure and the inner one a missing key; the caller sees both
  // as no recovery address.
  if (!r || !*r) co_return std::nullopt;
  co_return RecoveryRecord::from_json(**r);
}

// Replaces the whole record without reading it, so an address verified earlier loses its place at
// once. To keep it in force until a new one is confirmed, leave the record alone and let
// mark_recovery_verified swap the address.
Async<void> set_recovery(const ProvisionRegistry& registry, std::string account_id, std::string address) {
  const std::string key = Keyspace::prov_recovery(account_id);
  const std::string value = RecoveryRecord{normalise_address(address), false}.to_json();
  auto r = co_await registry.database().run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    tr.set(key, value);
    co_return kv::Result<void>{};
  });
  if (!r) co_return std::unexpected(AdminError::fdb(r.error().message()));
  co_return std::expected<void, AdminError>{};
}

// Checks no token itself, so the address has to come from one just consumed. The read and the
// write share a transaction, so the decision rests on the record being replaced.
Async<bool> mark_recovery_verified(const ProvisionRegistry& registry, std::string account_id, std::string address) {
  const std::string key = Keyspace::prov_recovery(account_id);
  const std::string wanted = normalise_address(address);
  auto r = co_await registry.database().run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<bool>> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return std::unexpected(stored.error());
    if (!*stored) co_return false;
    auto rec = RecoveryRecord::from_json(**stored);
    if (!rec) co_return false;
    if (rec->address != wanted) {
      if (!rec->verified) co_return false;
      rec->address = wanted;
    }
    rec->verified = true;
    tr.set(key, rec->to_json());
    co_return true;
  });
  if (!r) co_return std::unexpected(AdminError::fdb(r.error().message()));
  co_return *r;
}

std::string normalise_address(std::string_view address) {
  std::string out(core::trim_white_space(address));
  // Changes bytes in A to Z only, so the bytes of multi-byte UTF-8 characters pass through intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool plausible_address(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  // Taken from the first "@", so a second one lands in the domain, where the last line finds it.
  const std::string_view domain = text.substr(at + 1);
  if (domain.empty() || domain.find('.') == std::string_view::npos || domain.front() == '.') return false;
  if (text.size() > 254) return false;
  if (text.back() == '.') return false;
  // Steps by code point rather than by byte, so that white space outside ASCII is recognised, such
  // as the no-break space stored as C2 A0.
  for (std::size_t i = 0; i < text.size();) {
    const auto d = core::decode_utf8_one(text.substr(i));
    i += d.length;
    if (d.valid && (core::is_white_space(d.code_point) || core::is_control(d.code_point))) return false;
  }
  return domain.find('@') == std::string_view::npos;
}

}  // namespace mirvak::admin::account
