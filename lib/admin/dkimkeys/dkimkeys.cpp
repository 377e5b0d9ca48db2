// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/dkimkeys/dkimkeys.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin::dkimkeys {

namespace asio = boost::asio;
using store::Keyspace;

namespace {

// Domain separation of sealed DKIM private keys: 15 ASCII bytes, shared by
// every program that seals or opens them, distinct from the zone-key label.
constexpr std::string_view kAadLabel = "mirvak-dkim-key";
static_assert(kAadLabel.size() == 15);

constexpr std::string_view kTxtPrefix = "v=DKIM1; k=rsa; p=";

// A secret held in memory: overwritten with zeros before it is released.
struct Secret {
  std::string text;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

// What failed, with OpenSSL's reason where it queued one.
std::string openssl_error(std::string_view what) {
  const std::string reason = core::openssl_error({});
  return reason.empty() ? std::string(what) : fmt::format("{}: {}", what, reason);
}

bool is_active(const StoredDkimKey& k) { return k.state.empty() || k.state == "active"; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The stored record as read: version 2 keys, or the version 1 members.
struct RecordIn {
  std::uint32_t v = 0;
  std::vector<StoredDkimKey> keys;
  std::optional<std::string> selector, algorithm, public_spki, sealed_pkcs8_pem;
  std::optional<std::uint64_t> created;
};

}  // namespace

void json_fields(core::JsonFields& f, StoredDkimKey& k) {
  f.required("selector", k.selector);
  f.required("algorithm", k.algorithm);
  f.required("created", k.created);
  f.optional("state", k.state);
  f.optional("state_since", k.state_since);
  f.required("public_spki", k.public_spki);
  f.required("sealed_pkcs8_pem", k.sealed_pkcs8_pem);
}

void write_json(core::JsonWriter& w, const StoredDkimKey& k) {
  w.begin_object();
  w.member("selector", k.selector);
  w.member("algorithm", k.algorithm);
  w.member("created", k.created);
  w.member("state", k.state);
  w.member("state_since", k.state_since);
  w.member("public_spki", k.public_spki);
  w.member("sealed_pkcs8_pem", k.sealed_pkcs8_pem);
  w.end_object();
}

namespace {
void json_fields(core::JsonFields& f, RecordIn& r) {
  f.required("v", r.v);
  f.optional("keys", r.keys);
  f.optional("selector", r.selector);
  f.optional("algorithm", r.algorithm);
  f.optional("created", r.created);
  f.optional("public_spki", r.public_spki);
  f.optional("sealed_pkcs8_pem", r.sealed_pkcs8_pem);
}
}  // namespace

std::expected<std::vector<StoredDkimKey>, KeyError> decode_keys(std::string_view bytes) {
  auto rec = core::from_json<RecordIn>(bytes);
  if (!rec) return std::unexpected(KeyError::unreadable(rec.error().message()));
  if (rec->v == 1) {
    if (!rec->selector || !rec->public_spki || !rec->sealed_pkcs8_pem)
      return std::unexpected(KeyError::unreadable("v1 record is missing its key"));
    StoredDkimKey k;
    k.selector = std::move(*rec->selector);
    k.algorithm = rec->algorithm ? std::move(*rec->algorithm) : std::string("rsa-sha256");
    k.created = rec->created.value_or(0);
    k.state = "active";
    k.state_since = k.created;
    k.public_spki = std::move(*rec->public_spki);
    k.sealed_pkcs8_pem = std::move(*rec->sealed_pkcs8_pem);
    return std::vector<StoredDkimKey>{std::move(k)};
  }
  if (rec->v == 2) {
    if (rec->keys.empty()) return std::unexpected(KeyError::unreadable("v2 record holds no keys"));
    return std::move(rec->keys);
  }
  return std::unexpected(KeyError::unreadable(fmt::format("unknown dkim record version {}", rec->v)));
}

std::expected<std::string, KeyError> encode_keys(const std::vector<StoredDkimKey>& keys) {
  core::JsonWriter w;
  w.begin_object();
  w.member("v", std::uint32_t{2});
  if (!keys.empty()) w.member("keys", keys);
  w.end_object();
  return w.take();
}

std::expected<StoredDkimKey, KeyError> active_of(const std::vector<StoredDkimKey>& keys) {
  const StoredDkimKey* found = nullptr;
  for (const auto& k : keys) {
    if (!is_active(k)) continue;
    if (found) return std::unexpected(KeyError::unreadable("dkim record has two active keys"));
    found = &k;
  }
  if (!found) return std::unexpected(KeyError::unreadable("dkim record has no active key"));
  return *found;
}

DkimPublic public_of(const StoredDkimKey& key) { return {key.selector, std::string(kTxtPrefix) + key.public_spki}; }

std::string next_selector(const std::vector<StoredDkimKey>& keys) {
  std::uint64_t best = 0;
  bool any = false;
  for (const auto& k : keys) {
    std::string_view s = k.selector;
    if (!s.starts_with("qk")) continue;
    s.remove_prefix(2);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) continue;
    std::uint64_t n = 0;
    bool ok = true;
    for (char c : s) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (n > std::numeric_limits<std::uint32_t>::max()) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    if (!any || n > best) best = n;
    any = true;
  }
  return fmt::format("qk{}", any ? best + 1 : 1);
}

std::string aad_for(std::string_view tenant, std::string_view domain, std::string_view selector) {
  std::string out(kAadLabel);
  for (std::string_view part : {tenant, domain, selector}) {
    out.push_back('\0');
    out.append(part);
  }
  return out;
}

std::expected<StoredDkimKey, KeyError> mint_key(const MasterKey& master, std::string_view tenant,
                                                std::string_view domain, std::string_view selector,
                                                std::uint64_t now, std::string_view state) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(2048), &EVP_PKEY_free);
  if (!pkey) return std::unexpected(KeyError::storage_failed(openssl_error("RSA key generation failed")));

  Secret pem;
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), &BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      return std::unexpected(KeyError::storage_failed(openssl_error("PKCS#8 encoding failed")));
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    if (len <= 0 || data == nullptr)
      return std::unexpected(KeyError::storage_failed(openssl_error("PKCS#8 encoding failed")));
    pem.text.assign(data, static_cast<std::size_t>(len));
  }

  unsigned char* der = nullptr;
  const int der_len = i2d_PUBKEY(pkey.get(), &der);
  if (der_len <= 0 || der == nullptr)
    return std::unexpected(KeyError::storage_failed(openssl_error("SubjectPublicKeyInfo encoding failed")));
  std::string spki(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);

  StoredDkimKey k;
  k.selector = std::string(selector);
  k.algorithm = "rsa-sha256";
  k.created = now;
  k.state = std::string(state);
  k.state_since = now;
  k.public_spki = core::base64_encode(spki);
  auto sealed = master.seal(aad_for(tenant, domain, selector), pem.text);
  if (!sealed) return std::unexpected(std::move(sealed).error());
  k.sealed_pkcs8_pem = core::base64_encode(*sealed);
  return k;
}

std::optional<DkimPublic> public_of_pem(std::string_view selector, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!pkey || EVP_PKEY_base_id(pkey.get()) != EVP_PKEY_RSA) return std::nullopt;
  unsigned char* der = nullptr;
  const int der_len = i2d_PUBKEY(pkey.get(), &der);
  if (der_len <= 0 || der == nullptr) return std::nullopt;
  std::string spki(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  return DkimPublic{std::string(selector), "v=DKIM1; k=rsa; p=" + core::base64_encode(spki)};
}

std::expected<std::string, KeyError> generate_record(const MasterKey& master, std::string_view tenant,
                                                     std::string_view domain) {
  // The clock is read after the key pair exists: generation can take a while.
  auto key = mint_key(master, tenant, domain, "qk1", 0, "active");
  if (!key) return std::unexpected(std::move(key).error());
  key->created = key->state_since = now_secs();
  return encode_keys({std::move(*key)});
}

std::expected<RotateStep, KeyError> plan_rotate(const std::vector<StoredDkimKey>& keys, std::uint64_t now,
                                                const RotatePolicy& policy) {
  std::size_t a = 0, p = 0, r = 0;
  const StoredDkimKey *active = nullptr, *published = nullptr, *retiring = nullptr;
  for (const auto& k : keys) {
    if (is_active(k)) {
      ++a;
      active = &k;
    } else if (k.state == "published") {
      ++p;
      published = &k;
    } else if (k.state == "retiring") {
      ++r;
      retiring = &k;
    }
  }
  if (a != 1 || p > 1 || r > 1)
    return std::unexpected(KeyError::unreadable(
        fmt::format("dkim key states out of shape: {} active, {} published, {} retiring", a, p, r)));
  const auto since = [](const StoredDkimKey& k) { return k.state_since != 0 ? k.state_since : k.created; };
  if (published) {
    const std::uint64_t until = saturating_add(since(*published), policy.hold_secs);
    if (now < until)
      return RotateStep::nothing(
          fmt::format("incoming selector {} published, holding until {}", published->selector, until));
    return RotateStep{RotateStep::Kind::Switch, {}};
  }
  if (retiring) {
    const std::uint64_t until = saturating_add(since(*retiring), policy.hold_secs);
    if (now < until)
      return RotateStep::nothing(
          fmt::format("outgoing selector {} retiring, holding until {}", retiring->selector, until));
    return RotateStep{RotateStep::Kind::Retire, {}};
  }
  const std::uint64_t until = saturating_add(active->created, policy.lifetime_secs);
  if (now < until)
    return RotateStep::nothing(fmt::format("selector {} within lifetime until {}", active->selector, until));
  return RotateStep{RotateStep::Kind::PrePublish, {}};
}

std::vector<StoredDkimKey> apply_rotate(std::vector<StoredDkimKey> keys, const RotateStep& step, std::uint64_t now,
                                        std::optional<StoredDkimKey> new_key) {
  switch (step.kind) {
    case RotateStep::Kind::Nothing: break;
    case RotateStep::Kind::PrePublish:
      if (new_key) keys.push_back(std::move(*new_key));
      break;
    case RotateStep::Kind::Switch:
      for (auto& k : keys) {
        if (k.state == "published") {
          k.state = "active";
          k.state_since = now;
        } else if (is_active(k)) {
          k.state = "retiring";
          k.state_since = now;
        }
      }
      break;
    case RotateStep::Kind::Retire:
      std::erase_if(keys, [](const StoredDkimKey& k) { return k.state == "retiring"; });
      break;
  }
  return keys;
}

std::uint64_t now_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// ---- Store operations -------------------------------------------------------

namespace {

KeyError storage(const kv::Error& e) { return KeyError::storage_failed(kv::to_string(e)); }

}  // namespace

KeyAsync<std::optional<std::string>> read_raw(kv::Database db, std::string tenant, std::string domain) {
  const std::string key = Keyspace::dkim_key(tenant, domain);
  auto r = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
    auto value = co_await tr.get(key);
    co_return value;
  });
  if (!r) co_return std::unexpected(storage(r.error()));
  co_return std::move(*r);
}

KeyAsync<std::vector<DkimPublic>> public_all(kv::Database db, std::string tenant, std::string domain) {
  auto raw = co_await read_raw(std::move(db), std::move(tenant), std::move(domain));
  if (!raw) co_return std::unexpected(std::move(raw).error());
  std::vector<DkimPublic> out;
  if (!*raw) co_return out;
  auto keys = decode_keys(**raw);
  if (!keys) co_return std::unexpected(std::move(keys).error());
  for (const auto& k : *keys) out.push_back(public_of(k));
  co_return out;
}

KeyAsync<DkimPublic> ensure(kv::Database db, MasterKey master, std::string tenant, std::string domain) {
  const auto active_public = [](std::string_view bytes) -> std::expected<DkimPublic, KeyError> {
    auto keys = decode_keys(bytes);
    if (!keys) return std::unexpected(std::move(keys).error());
    auto active = active_of(*keys);
    if (!active) return std::unexpected(std::move(active).error());
    return public_of(*active);
  };
  auto raw = co_await read_raw(db, tenant, domain);
  if (!raw) co_return std::unexpected(std::move(raw).error());
  if (*raw) co_return active_public(**raw);

  // The key pair is made outside any transaction; the write re-reads, so a
  // concurrent creator's record wins and is the one every caller sees.
  auto fresh = generate_record(master, tenant, domain);
  if (!fresh) co_return std::unexpected(std::move(fresh).error());
  const std::string key = Keyspace::dkim_key(tenant, domain);
  auto stored = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::string>> {
    auto present = co_await tr.get(key);
    if (!present) co_return std::unexpected(present.error());
    if (*present) co_return std::move(**present);
    tr.set(key, *fresh);
    co_return *fresh;
  });
  if (!stored) co_return std::unexpected(storage(stored.error()));
  co_return active_public(*stored);
}

KeyAsync<RotateStep> advance_rotation(kv::Database db, MasterKey master, std::string tenant, std::string domain,
                                      RotatePolicy policy) {
  auto raw = co_await read_raw(db, tenant, domain);
  if (!raw) co_return std::unexpected(std::move(raw).error());
  if (!*raw) co_return RotateStep::nothing("no dkim key yet");
  auto keys = decode_keys(**raw);
  if (!keys) co_return std::unexpected(std::move(keys).error());
  const std::uint64_t now = now_secs();
  auto first = plan_rotate(*keys, now, policy);
  if (!first) co_return std::unexpected(std::move(first).error());
  if (first->kind == RotateStep::Kind::Nothing) co_return std::move(*first);

  std::optional<StoredDkimKey> minted;
  if (first->kind == RotateStep::Kind::PrePublish) {
    auto k = mint_key(master, tenant, domain, next_selector(*keys), now, "published");
    if (!k) co_return std::unexpected(std::move(k).error());
    minted = std::move(*k);
  }

  const std::string key = Keyspace::dkim_key(tenant, domain);
  auto done = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<RotateStep>> {
    auto present = co_await tr.get(key);
    if (!present) co_return std::unexpected(present.error());
    if (!*present) co_return RotateStep::nothing("record vanished");
    auto current = decode_keys(**present);
    if (!current) co_return RotateStep::nothing("record unreadable");
    auto step = plan_rotate(*current, now, policy);
    if (!step) co_return RotateStep::nothing("record out of shape");
    if (step->kind == RotateStep::Kind::Nothing) co_return std::move(*step);
    // A pre-publish this call minted no key for (its first plan was another
    // step) changes nothing, so it is not reported as made.
    if (step->kind == RotateStep::Kind::PrePublish && !minted)
      co_return RotateStep::nothing("pre-publish is due, but this call minted no key; call again");
    auto next = apply_rotate(std::move(*current), *step, now, minted);
    auto bytes = encode_keys(next);
    if (!bytes) co_return RotateStep::nothing("could not encode");
    tr.set(key, *bytes);
    co_return std::move(*step);
  });
  if (!done) co_return std::unexpected(storage(done.error()));
  co_return std::move(*done);
}

}  // namespace mirvak::admin::dkimkeys
