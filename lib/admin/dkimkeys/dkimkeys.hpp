// The DKIM key store: one record per hosted domain under
// Keyspace::dkim_key(tenant, domain), holding a short list of RSA keys, each
// with a selector ("qk<n>"), a rotation state and its public and private
// halves. The private half is stored only sealed under the master key, bound
// to (tenant, domain, selector) by `aad_for`.
//
// Record (compact JSON): {"v":2,"keys":[{"selector","algorithm","created",
// "state","state_since","public_spki","sealed_pkcs8_pem"}, ...]}. The older
// single-key form {"v":1,"selector",...} is read, never written.
//
// Rotation is pre-publish: a new key is published first ("published"),
// after a hold it signs ("active") while the old one stays in DNS
// ("retiring"), and after another hold the old key goes. A key whose state
// is empty counts as active.
//
// Nothing here logs; callers do. Every failure is a KeyError.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "admin/dkimkeys/master_key.hpp"
#include "kv/database.hpp"

namespace mirvak::admin::dkimkeys {

struct StoredDkimKey {
  std::string selector;
  std::string algorithm;  // "rsa-sha256"
  std::uint64_t created = 0;
  std::string state;  // "published", "active", "retiring"; empty counts as active
  std::uint64_t state_since = 0;
  std::string public_spki;       // base64 of the DER SubjectPublicKeyInfo
  std::string sealed_pkcs8_pem;  // base64 of the sealed PKCS#8 PEM text
  friend bool operator==(const StoredDkimKey&, const StoredDkimKey&) = default;
};

// The public view of one key: its selector and the complete TXT value.
struct DkimPublic {
  std::string selector;
  std::string txt;  // "v=DKIM1; k=rsa; p=" + public_spki
  friend bool operator==(const DkimPublic&, const DkimPublic&) = default;
};

struct RotatePolicy {
  std::uint64_t lifetime_secs = 0;  // how long a key signs before its successor is pre-published
  std::uint64_t hold_secs = 0;      // how long a published or retiring key waits
};

struct RotateStep {
  enum class Kind { Nothing, PrePublish, Switch, Retire };
  Kind kind = Kind::Nothing;
  std::string reason;  // Nothing only
  static RotateStep nothing(std::string why) { return {Kind::Nothing, std::move(why)}; }
  friend bool operator==(const RotateStep&, const RotateStep&) = default;
};

// ---- Pure operations --------------------------------------------------------

std::expected<std::vector<StoredDkimKey>, KeyError> decode_keys(std::string_view bytes);
std::expected<std::string, KeyError> encode_keys(const std::vector<StoredDkimKey>& keys);
// The single active key; none or two are Unreadable.
std::expected<StoredDkimKey, KeyError> active_of(const std::vector<StoredDkimKey>& keys);
DkimPublic public_of(const StoredDkimKey& key);
// The published form of a PEM private key (an RSA key) under `selector`;
// none when the text holds no usable key.
std::optional<DkimPublic> public_of_pem(std::string_view selector, std::string_view pem);
// "qk" + one more than the highest "qk<n>" in use ("qk1" when none).
std::string next_selector(const std::vector<StoredDkimKey>& keys);
// The associated data of a sealed DKIM private key: label, 0, tenant, 0, domain, 0, selector.
std::string aad_for(std::string_view tenant, std::string_view domain, std::string_view selector);
// A fresh 2048-bit RSA key in the given state, its private half sealed.
std::expected<StoredDkimKey, KeyError> mint_key(const MasterKey& master, std::string_view tenant,
                                                std::string_view domain, std::string_view selector,
                                                std::uint64_t now, std::string_view state);
// The bytes of a domain's first record: one active key "qk1".
std::expected<std::string, KeyError> generate_record(const MasterKey& master, std::string_view tenant,
                                                     std::string_view domain);
std::expected<RotateStep, KeyError> plan_rotate(const std::vector<StoredDkimKey>& keys, std::uint64_t now,
                                                const RotatePolicy& policy);
std::vector<StoredDkimKey> apply_rotate(std::vector<StoredDkimKey> keys, const RotateStep& step, std::uint64_t now,
                                        std::optional<StoredDkimKey> new_key);
// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now_secs();

// ---- Store operations -------------------------------------------------------

template <class T>
using KeyAsync = boost::asio::awaitable<std::expected<T, KeyError>>;

KeyAsync<std::optional<std::string>> read_raw(kv::Database db, std::string tenant, std::string domain);
KeyAsync<std::vector<DkimPublic>> public_all(kv::Database db, std::string tenant, std::string domain);
// The domain's active key, minting and storing a first one when it has no record.
KeyAsync<DkimPublic> ensure(kv::Database db, MasterKey master, std::string tenant, std::string domain);
// At most one rotation step, as applied inside the write transaction.
KeyAsync<RotateStep> advance_rotation(kv::Database db, MasterKey master, std::string tenant, std::string domain,
                                      RotatePolicy policy);

}  // namespace mirvak::admin::dkimkeys
