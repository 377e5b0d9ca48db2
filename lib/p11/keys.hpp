// An account's at-rest key ring: the public keys (OpenPGP keys, S/MIME
// certificates) to which the mail stored for the account is encrypted, the
// holder's own opt-in, the checks an uploaded key passes before it is kept,
// and the encryption of one message to a ring's active keys.
//
// The ring is one store value under Keyspace::p11_keys (tenant, account),
// compact JSON:
//   {"opted_in":<bool>,"keys":[{"fingerprint":..,"armored":..,"added_ms":..,
//    "active":<bool>,"format":"openpgp"|"smime","label":..|null,"not_after_ms":..|null}]}
// An absent or undecodable value reads as the empty ring. Keys are never
// deleted: removal retires them (active false). At most 8 are active at once,
// all of one format. Every change reads and writes the ring in one
// transaction, so overlapping changes to one ring never lose each other.
//
// Nothing here holds a private key: uploads that carry one are refused.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/database.hpp"
#include "store/error.hpp"

namespace mirvak::p11 {

enum class Format { OpenPgp, Smime };
constexpr std::array<std::pair<Format, std::string_view>, 2> json_enum_names(Format) {
  return {{{Format::OpenPgp, "openpgp"}, {Format::Smime, "smime"}}};
}
// "openpgp" / "smime".
std::string_view format_json(Format f);
// "OpenPGP key" / "S/MIME certificate".
std::string_view format_word(Format f);

struct UserKey {
  std::string fingerprint;
  std::string armored;
  std::int64_t added_ms = 0;
  bool active = true;
  Format format = Format::OpenPgp;
  std::optional<std::string> label;
  std::optional<std::int64_t> not_after_ms;
  friend bool operator==(const UserKey&, const UserKey&) = default;
};

struct AccountKeys {
  bool opted_in = false;
  std::vector<UserKey> keys;
  std::string to_json() const;
  // None when the text is not a ring (the caller reads that as the empty ring).
  static std::optional<AccountKeys> from_json(std::string_view text);
  friend bool operator==(const AccountKeys&, const AccountKeys&) = default;
};

class KeyError {
 public:
  enum class Kind { Store, Invalid, PrivateKey, Unusable, TooMany, TooLarge, MixedFormats, NoUsableKey, DomainPolicy };

  static KeyError store(store::StoreError e);
  static KeyError invalid(std::string text) { return KeyError(Kind::Invalid, std::move(text)); }
  static KeyError private_key() { return KeyError(Kind::PrivateKey, {}); }
  static KeyError unusable(std::string text) { return KeyError(Kind::Unusable, std::move(text)); }
  static KeyError too_many() { return KeyError(Kind::TooMany, {}); }
  static KeyError too_large() { return KeyError(Kind::TooLarge, {}); }
  static KeyError mixed(Format on_file, Format adding);
  static KeyError no_usable_key() { return KeyError(Kind::NoUsableKey, {}); }
  // The domain's policy could not be read: "domain policy unavailable for
  // <domain>: <error>". Every caller handles it as a store failure.
  static KeyError domain_policy(std::string domain, std::string error);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // A failure of the store (Store, DomainPolicy) rather than of the key.
  bool is_store() const { return kind_ == Kind::Store || kind_ == Kind::DomainPolicy; }
  std::string to_string() const;
  friend bool operator==(const KeyError&, const KeyError&) = default;

 private:
  KeyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;  // the carried text; for Store the store error's display text
  Format on_file_ = Format::OpenPgp, adding_ = Format::OpenPgp;
};

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms();

// The most active keys a ring holds at once.
inline constexpr std::size_t kMaxActiveKeys = 8;

class KeyRing {
 public:
  explicit KeyRing(kv::Database db) : db_(std::move(db)) {}

  static std::string key(std::string_view tenant, std::string_view account);

  boost::asio::awaitable<std::expected<AccountKeys, store::StoreError>> load(std::string tenant,
                                                                            std::string account) const;
  boost::asio::awaitable<std::expected<void, KeyError>> save(std::string tenant, std::string account,
                                                             AccountKeys ring) const;
  boost::asio::awaitable<std::expected<bool, KeyError>> opted_in(std::string tenant, std::string account) const;
  boost::asio::awaitable<std::expected<std::vector<UserKey>, KeyError>> active(std::string tenant,
                                                                              std::string account) const;
  boost::asio::awaitable<std::expected<std::vector<UserKey>, KeyError>> all(std::string tenant,
                                                                           std::string account) const;
  // The key as it now stands in the ring (updated in place when its
  // fingerprint is there, else appended); TooMany, MixedFormats or Store.
  boost::asio::awaitable<std::expected<UserKey, KeyError>> add(std::string tenant, std::string account,
                                                               UserKey key) const;
  // Retires every active key whose fingerprint equals `fingerprint` (A-Z
  // without regard to case); whether one was.
  boost::asio::awaitable<std::expected<bool, KeyError>> remove(std::string tenant, std::string account,
                                                               std::string fingerprint) const;
  // Turning it on needs a usable recipient set (NoUsableKey otherwise).
  boost::asio::awaitable<std::expected<void, KeyError>> set_opted_in(std::string tenant, std::string account,
                                                                     bool on) const;

 private:
  kv::Database db_;
};

// ---- The ring's rules as pure functions (the ring operations apply them) ----
// The add of KeyRing::add on a ring in memory.
std::expected<UserKey, KeyError> add_to(AccountKeys& ring, UserKey key);
// The retirement of KeyRing::remove; whether a key was retired.
bool remove_from(AccountKeys& ring, std::string_view fingerprint);

// ---- Recipients and encryption ----------------------------------------------

struct Recipients {
  std::vector<UserKey> keys;  // never empty
  Format format = Format::OpenPgp;
  // Unusable "no active keys" for none; MixedFormats for keys of both formats.
  static std::expected<Recipients, KeyError> from_active(std::vector<UserKey> keys);
};

// Armoured OpenPGP text (OpenPGP) or CMS DER bytes (S/MIME).
std::expected<std::string, KeyError> encrypt_to(const Recipients& recipients, std::string_view message);

// One armoured OpenPGP message to every key: AES-256, integrity protected
// (SEIPD version 1), no compression, one literal packet in binary mode with
// an empty file name; each key's first encryption-capable subkey (else its
// primary key) gets the session key.
std::expected<std::string, KeyError> encrypt_pgp(const std::vector<UserKey>& keys, std::string_view message);

// The largest upload validation reads.
inline constexpr std::size_t kMaxKeyText = 262144;

// An uploaded text (trimmed) as the key to keep, or why not.
std::expected<UserKey, KeyError> validate(std::string_view text);

// The OpenPGP key IDs (16 upper-case hex digits) of every key and subkey of
// the armoured public keys; none for a text that does not read.
std::vector<std::string> pgp_key_ids(const std::vector<UserKey>& keys);

}  // namespace mirvak::p11
