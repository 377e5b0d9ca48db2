#include "admin/tokens/tokens.hpp"
#include "admin/tokens/token_keys.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "kv/error.hpp"
#include "store/keys/keyspace.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::admin::tokens {

using store::Keyspace;

namespace {

constexpr std::string_view kTarget = "mirvak_admin";
// 23 ASCII characters; distinct from the credential-binding label.
constexpr std::string_view kDigestLabel = "mirvak-admin-token-v1.0";
static_assert(kDigestLabel.size() == 23);

struct TokenJson {
  std::uint64_t expires_at_secs = 0;
  std::uint64_t issued_at_secs = 0;
  std::optional<std::string> principal;
  std::optional<std::string> mask;
  std::optional<std::string> binding;
};

void json_fields(core::JsonFields& f, TokenJson& t) {
  f.allow_positional();
  f.required("expires_at_secs", t.expires_at_secs);
  f.required("issued_at_secs", t.issued_at_secs);
  f.optional("principal", t.principal);
  f.optional("mask", t.mask);
  f.optional("binding", t.binding);
}

}  // namespace

struct TokenStore::Memory {
  std::mutex mu;
  std::vector<std::pair<TokenDigest, StoredToken>> entries;
};

std::string random_token() { return core::hex_encode(core::random_bytes(32)); }

TokenDigest token_hash(std::string_view token) {
  core::Sha256 h;
  h.update(kDigestLabel);
  h.update(std::string_view("\0", 1));
  h.update(core::trim_white_space(token));
  const std::string raw = h.finish();
  TokenDigest out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

std::string StoredToken::index_principal(std::string_view client_id) const {
  if (principal) return "a:" + *principal;
  return "c:" + std::string(client_id);
}

std::string StoredToken::encode() const {
  core::JsonWriter w;
  w.begin_object()
      .member("expires_at_secs", expires_at_secs)
      .member("issued_at_secs", issued_at_secs)
      .member("principal", principal)
      .member("mask", mask)
      .member("binding", binding)
      .end_object();
  return w.take();
}

std::optional<StoredToken> StoredToken::decode(std::string_view json) {
  auto t = core::from_json<TokenJson>(json);
  if (!t) return std::nullopt;
  return StoredToken{t->expires_at_secs, t->issued_at_secs, std::move(t->principal), std::move(t->mask),
                     std::move(t->binding)};
}

TokenStore TokenStore::in_process() {
  TokenStore s;
  s.memory_ = std::make_shared<Memory>();
  return s;
}

TokenStore TokenStore::cluster(kv::Database db) {
  TokenStore s;
  s.db_ = std::move(db);
  return s;
}

boost::asio::awaitable<std::expected<void, StoreFailure>> TokenStore::put(TokenDigest digest, StoredToken token,
                                                                          std::string client_id,
                                                                          std::uint64_t now) const {
  if (memory_) {
    std::lock_guard lock(memory_->mu);
    auto& list = memory_->entries;
    std::erase_if(list, [&](const auto& e) { return e.second.expires_at_secs <= now; });
    const std::string holder = token.index_principal(client_id);
    for (;;) {
      auto oldest = list.end();
      std::size_t count = 0;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->second.index_principal(client_id) != holder) continue;
        ++count;
        if (oldest == list.end() || it->second.expires_at_secs < oldest->second.expires_at_secs) oldest = it;
      }
      if (count < kTokensPerHolder) break;
      list.erase(oldest);
    }
    list.emplace_back(digest, std::move(token));
    co_return std::expected<void, StoreFailure>{};
  }

  const std::string json = token.encode();
  const std::string holder = token.index_principal(client_id);
  const std::string prefix = Keyspace::admin_token_index_prefix(holder);
  const std::string end = Keyspace::prefix_end(prefix);
  const TokenDigest zeros{};
  const std::uint64_t cut_at = now == std::numeric_limits<std::uint64_t>::max() ? now : now + 1;
  const std::string cutoff = Keyspace::admin_token_index(holder, cut_at, zeros);
  const std::string token_key = Keyspace::admin_token(digest);
  const std::string index_key = Keyspace::admin_token_index(holder, token.expires_at_secs, digest);
  auto r = co_await db_->run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    std::vector<std::string> keys;
    std::string begin = prefix;
    for (;;) {
      auto batch = co_await tr.get_range(begin, end, kTokensPerHolder + 1);
      if (!batch) co_return std::unexpected(batch.error());
      for (auto& row : batch->rows) keys.push_back(std::move(row.key));
      if (!batch->more || batch->rows.empty() || keys.size() > kTokensPerHolder) break;
      begin = keys.back();
      begin.push_back('\0');
    }
    std::size_t expired = 0;
    for (const auto& k : keys)
      if (k < cutoff) ++expired;
    const std::size_t live = keys.size() - expired;
    std::size_t drop = expired + (live + 1 >= kTokensPerHolder ? live + 1 - kTokensPerHolder : 0);
    drop = std::min(drop, keys.size());
    for (std::size_t i = 0; i < drop; ++i) {
      tr.clear(keys[i]);
      if (auto h = Keyspace::admin_token_index_hash(keys[i])) tr.clear(Keyspace::admin_token(*h));
    }
    tr.set(token_key, json);
    tr.set(index_key, "");
    co_return kv::Result<void>{};
  });
  if (!r) {
    MIRVAK_ERROR(kTarget, "could not record an admin token; refusing to issue", {"error", r.error().message()});
    co_return std::unexpected(StoreFailure{r.error().message()});
  }
  co_return std::expected<void, StoreFailure>{};
}

boost::asio::awaitable<std::expected<std::optional<StoredToken>, StoreFailure>> TokenStore::get(
    TokenDigest digest, std::uint64_t now, std::string client_id) const {
  using Out = std::expected<std::optional<StoredToken>, StoreFailure>;
  if (memory_) {
    std::lock_guard lock(memory_->mu);
    auto& list = memory_->entries;
    std::erase_if(list, [&](const auto& e) { return e.second.expires_at_secs <= now; });
    for (const auto& [d, t] : list)
      if (d == digest) co_return Out{t};
    co_return Out{std::nullopt};
  }

  const std::string token_key = Keyspace::admin_token(digest);
  auto got = co_await db_->run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
    co_return co_await tr.get(token_key);
  });
  if (!got) {
    MIRVAK_ERROR(kTarget, "admin token lookup failed; failing closed", {"error", got.error().message()});
    co_return std::unexpected(StoreFailure{got.error().message()});
  }
  if (!*got) co_return Out{std::nullopt};
  auto token = StoredToken::decode(**got);
  if (token && now < token->expires_at_secs) co_return Out{std::move(*token)};
  std::optional<std::string> index_key;
  if (token) index_key = Keyspace::admin_token_index(token->index_principal(client_id), token->expires_at_secs, digest);
  // Best effort: a failure leaves the record for the next lookup.
  (void)co_await db_->run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    tr.clear(token_key);
    if (index_key) tr.clear(*index_key);
    co_return kv::Result<void>{};
  });
  co_return Out{std::nullopt};
}

boost::asio::awaitable<std::expected<std::size_t, StoreFailure>> TokenStore::revoke_holder(std::string holder) const {
  using Out = std::expected<std::size_t, StoreFailure>;
  if (memory_) {
    std::lock_guard lock(memory_->mu);
    // Client tokens carry no principal, so an "a:" holder never matches them.
    const std::size_t removed = std::erase_if(memory_->entries, [&](const auto& e) {
      return e.second.principal && e.second.index_principal("") == holder;
    });
    co_return Out{removed};
  }
  std::size_t removed = 0;
  for (;;) {
    auto r = co_await db_->run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::size_t>> {
      co_return co_await clear_holder_tokens(tr, holder);
    });
    if (!r) {
      MIRVAK_ERROR(kTarget, "could not revoke admin tokens", {"error", r.error().message()});
      co_return std::unexpected(StoreFailure{r.error().message()});
    }
    removed += *r;
    if (*r == 0) break;
  }
  co_return Out{removed};
}

std::string account_token_holder(std::string_view address) {
  StoredToken probe;
  probe.principal = std::string(address);
  return probe.index_principal("");
}

boost::asio::awaitable<kv::Result<std::size_t>> clear_holder_tokens(kv::Transaction& tr, std::string holder) {
  const std::string prefix = Keyspace::admin_token_index_prefix(holder);
  const std::string end = Keyspace::prefix_end(prefix);
  // A holder keeps at most kTokensPerHolder tokens: one read takes them all.
  auto batch = co_await tr.get_range(prefix, end, kTokensPerHolder + 1);
  if (!batch) co_return std::unexpected(batch.error());
  for (const auto& row : batch->rows) {
    tr.clear(row.key);
    if (auto h = Keyspace::admin_token_index_hash(row.key)) tr.clear(Keyspace::admin_token(*h));
  }
  co_return batch->rows.size();
}

}  // namespace mirvak::admin::tokens
