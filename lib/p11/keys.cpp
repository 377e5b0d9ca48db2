// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p11/keys.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "p11/pgp_internal.hpp"
#include "p11/smime.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::p11 {

namespace asio = boost::asio;
using store::StoreError;

std::string_view format_json(Format f) { return f == Format::Smime ? "smime" : "openpgp"; }
std::string_view format_word(Format f) { return f == Format::Smime ? "S/MIME certificate" : "OpenPGP key"; }

// ---- JSON forms -----------------------------------------------------------------

void json_fields(core::JsonFields& f, UserKey& k) {
  f.allow_positional();
  f.required("fingerprint", k.fingerprint);
  f.required("armored", k.armored);
  f.required("added_ms", k.added_ms);
  f.required("active", k.active);
  f.optional("format", k.format);
  f.optional("label", k.label);
  f.optional("not_after_ms", k.not_after_ms);
}

void write_json(core::JsonWriter& w, const UserKey& k) {
  w.begin_object();
  w.member("fingerprint", k.fingerprint);
  w.member("armored", k.armored);
  w.member("added_ms", k.added_ms);
  w.member("active", k.active);
  w.member("format", format_json(k.format));
  w.member("label", k.label);
  w.member("not_after_ms", k.not_after_ms);
  w.end_object();
}

void json_fields(core::JsonFields& f, AccountKeys& r) {
  f.allow_positional();
  f.required("opted_in", r.opted_in);
  f.required("keys", r.keys);
}

void write_json(core::JsonWriter& w, const AccountKeys& r) {
  w.begin_object();
  w.member("opted_in", r.opted_in);
  w.key("keys").begin_array();
  for (const UserKey& k : r.keys) write_json(w, k);
  w.end_array();
  w.end_object();
}

std::string AccountKeys::to_json() const { return core::to_json(*this); }

std::optional<AccountKeys> AccountKeys::from_json(std::string_view text) {
  auto r = core::from_json<AccountKeys>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// ---- Errors ---------------------------------------------------------------------

KeyError KeyError::store(StoreError e) { return KeyError(Kind::Store, e.to_string()); }

KeyError KeyError::mixed(Format on_file, Format adding) {
  KeyError e(Kind::MixedFormats, {});
  e.on_file_ = on_file;
  e.adding_ = adding;
  return e;
}

KeyError KeyError::domain_policy(std::string domain, std::string error) {
  return KeyError(Kind::DomainPolicy, fmt::format("domain policy unavailable for {}: {}", domain, error));
}

std::string KeyError::to_string() const {
  switch (kind_) {
    case Kind::Store: return "store: " + text_;
    case Kind::Invalid:
      return "not a public credential this server accepts (an armoured OpenPGP public key, or a PEM X.509 "
             "certificate): " +
             text_;
    case Kind::PrivateKey:
      return "that block contains a PRIVATE key. This server never stores private keys — upload the public key or "
             "certificate on its own, and keep the private one on your device.";
    case Kind::Unusable: return "key cannot be used for encryption: " + text_;
    case Kind::TooMany: return "too many keys on this account";
    case Kind::TooLarge: return "key is too large";
    case Kind::MixedFormats:
      return fmt::format(
          "this account already uses {} for encryption, and one message can only be stored in one envelope. Retire "
          "the {}(s) on file before adding {}.",
          format_word(on_file_), format_word(on_file_), format_word(adding_));
    case Kind::NoUsableKey:
      return "upload a usable public key before enabling encryption: with it enabled and no                  key, "
             "incoming mail is refused rather than stored unprotected";
    case Kind::DomainPolicy: return text_;
  }
  return text_;
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// ---- Ring rules ------------------------------------------------------------------

std::expected<UserKey, KeyError> add_to(AccountKeys& ring, UserKey key) {
  std::size_t active = 0;
  for (const UserKey& k : ring.keys)
    if (k.active) ++active;
  if (active >= kMaxActiveKeys) return std::unexpected(KeyError::too_many());
  for (const UserKey& k : ring.keys)
    if (k.active && k.format != key.format) return std::unexpected(KeyError::mixed(k.format, key.format));
  for (UserKey& k : ring.keys) {
    if (k.fingerprint != key.fingerprint) continue;
    k.active = true;
    k.armored = std::move(key.armored);
    k.format = key.format;
    k.label = std::move(key.label);
    k.not_after_ms = key.not_after_ms;
    return k;
  }
  key.active = true;
  ring.keys.push_back(key);
  return key;
}

bool remove_from(AccountKeys& ring, std::string_view fingerprint) {
  bool retired = false;
  for (UserKey& k : ring.keys) {
    if (k.active && core::iequals(k.fingerprint, fingerprint)) {
      k.active = false;
      retired = true;
    }
  }
  return retired;
}

std::expected<Recipients, KeyError> Recipients::from_active(std::vector<UserKey> keys) {
  if (keys.empty()) return std::unexpected(KeyError::unusable("no active keys"));
  const Format first = keys.front().format;
  for (const UserKey& k : keys)
    if (k.format != first) return std::unexpected(KeyError::mixed(first, k.format));
  return Recipients{std::move(keys), first};
}

// ---- The ring in the store --------------------------------------------------------

std::string KeyRing::key(std::string_view tenant, std::string_view account) {
  return store::Keyspace::p11_keys(tenant, account);
}

namespace {

AccountKeys decode_or_empty(const std::optional<std::string>& value) {
  if (!value) return {};
  return AccountKeys::from_json(*value).value_or(AccountKeys{});
}

// One transaction that reads the ring, applies `change` and, when it says
// so, writes the ring back: changes to one ring are serialised by the
// store's conflict check instead of overwriting each other.
template <class T, class Change>
asio::awaitable<std::expected<T, KeyError>> change_ring(const kv::Database& db, std::string key, Change change) {
  auto r = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::expected<T, KeyError>, StoreError>> {
    auto got = co_await tr.get(key);
    auto value = MIRVAK_CO_TRY(std::move(got));
    AccountKeys ring = decode_or_empty(value);
    bool write = false;
    std::expected<T, KeyError> out = change(ring, write);
    if (out && write) tr.set(key, ring.to_json());
    co_return out;
  });
  if (!r) co_return std::unexpected(KeyError::store(std::move(r).error()));
  co_return std::move(*r);
}

}  // namespace

asio::awaitable<std::expected<AccountKeys, StoreError>> KeyRing::load(std::string tenant, std::string account) const {
  const std::string k = key(tenant, account);
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::optional<std::string>, StoreError>> {
    auto got = co_await tr.get(k);
    co_return MIRVAK_CO_TRY(std::move(got));
  });
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return decode_or_empty(*r);
}

asio::awaitable<std::expected<void, KeyError>> KeyRing::save(std::string tenant, std::string account,
                                                             AccountKeys ring) const {
  const std::string k = key(tenant, account);
  const std::string value = ring.to_json();
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
    tr.set(k, value);
    co_return std::expected<void, StoreError>{};
  });
  if (!r) co_return std::unexpected(KeyError::store(std::move(r).error()));
  co_return std::expected<void, KeyError>{};
}

asio::awaitable<std::expected<bool, KeyError>> KeyRing::opted_in(std::string tenant, std::string account) const {
  auto ring = co_await load(std::move(tenant), std::move(account));
  if (!ring) co_return std::unexpected(KeyError::store(std::move(ring).error()));
  co_return ring->opted_in;
}

asio::awaitable<std::expected<std::vector<UserKey>, KeyError>> KeyRing::active(std::string tenant,
                                                                              std::string account) const {
  auto ring = co_await load(std::move(tenant), std::move(account));
  if (!ring) co_return std::unexpected(KeyError::store(std::move(ring).error()));
  std::vector<UserKey> out;
  for (UserKey& k : ring->keys)
    if (k.active) out.push_back(std::move(k));
  co_return out;
}

asio::awaitable<std::expected<std::vector<UserKey>, KeyError>> KeyRing::all(std::string tenant,
                                                                           std::string account) const {
  auto ring = co_await load(std::move(tenant), std::move(account));
  if (!ring) co_return std::unexpected(KeyError::store(std::move(ring).error()));
  co_return std::move(ring->keys);
}

asio::awaitable<std::expected<UserKey, KeyError>> KeyRing::add(std::string tenant, std::string account,
                                                               UserKey key) const {
  co_return co_await change_ring<UserKey>(db_, this->key(tenant, account), [&](AccountKeys& ring, bool& write) {
    auto out = add_to(ring, key);
    write = out.has_value();
    return out;
  });
}

asio::awaitable<std::expected<bool, KeyError>> KeyRing::remove(std::string tenant, std::string account,
                                                               std::string fingerprint) const {
  co_return co_await change_ring<bool>(db_, key(tenant, account),
                                       [&](AccountKeys& ring, bool& write) -> std::expected<bool, KeyError> {
                                         write = remove_from(ring, fingerprint);
                                         return write;
                                       });
}

asio::awaitable<std::expected<void, KeyError>> KeyRing::set_opted_in(std::string tenant, std::string account,
                                                                     bool on) const {
  auto r = co_await change_ring<bool>(db_, key(tenant, account),
                                      [&](AccountKeys& ring, bool& write) -> std::expected<bool, KeyError> {
                                        if (on) {
                                          std::vector<UserKey> active;
                                          for (const UserKey& k : ring.keys)
                                            if (k.active) active.push_back(k);
                                          if (!Recipients::from_active(std::move(active)))
                                            return std::unexpected(KeyError::no_usable_key());
                                        }
                                        ring.opted_in = on;
                                        write = true;
                                        return true;
                                      });
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return std::expected<void, KeyError>{};
}

// ---- Encryption -------------------------------------------------------------------

std::expected<std::string, KeyError> encrypt_to(const Recipients& recipients, std::string_view message) {
  if (recipients.format == Format::Smime) {
    auto certs = smime::stored_certificates(recipients.keys);
    if (!certs) return std::unexpected(std::move(certs).error());
    return smime::encrypt_cms_checked(*certs, message);
  }
  return encrypt_pgp(recipients.keys, message);
}

// ---- Validation --------------------------------------------------------------------

std::expected<UserKey, KeyError> validate(std::string_view text) {
  if (text.size() > kMaxKeyText) return std::unexpected(KeyError::too_large());
  if (pgp::holds_secret_key(text)) return std::unexpected(KeyError::private_key());
  if (smime::carries_pem_private_key(text)) return std::unexpected(KeyError::private_key());
  if (text.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) {
    auto checked = smime::validate(text);
    if (!checked) return std::unexpected(std::move(checked).error());
    return UserKey{.fingerprint = std::move(checked->fingerprint),
                   .armored = std::string(text),
                   .added_ms = now_ms(),
                   .active = true,
                   .format = Format::Smime,
                   .label = std::move(checked->label),
                   .not_after_ms = checked->not_after_ms};
  }
  if (text.find("-----BEGIN PGP") == std::string_view::npos) {
    if (smime::looks_like_pkcs12(text)) return std::unexpected(KeyError::private_key());
    return std::unexpected(KeyError::invalid("expected an armoured OpenPGP public key or a PEM certificate"));
  }
  if (auto single = pgp::check_single_public_key(text); !single) return std::unexpected(std::move(single).error());
  auto fingerprint = pgp::check_public_key(text);
  if (!fingerprint) return std::unexpected(std::move(fingerprint).error());
  if (auto sizes = pgp::check_key_sizes(text); !sizes) return std::unexpected(std::move(sizes).error());
  UserKey key{.fingerprint = std::move(*fingerprint),
              .armored = std::string(text),
              .added_ms = now_ms(),
              .active = true,
              .format = Format::OpenPgp,
              .label = std::nullopt,
              .not_after_ms = std::nullopt};
  auto probe = encrypt_pgp({key}, "validation probe");
  if (!probe) return std::unexpected(std::move(probe).error());
  return key;
}

}  // namespace mirvak::p11
