// The DNSSEC zone-key store: one record per signed hosted domain under
// Keyspace::dns_key(tenant, domain), holding its key-signing key (KSK) and
// its zone-signing keys (ZSKs), ECDSA P-256 keys (DNSSEC algorithm 13) whose
// PKCS#8 private documents are stored only sealed under the master key,
// bound to (tenant, domain, role).
//
// Record (compact JSON): {"v":1,"keys":[{"role","algorithm","created",
// "public","sealed_pkcs8","state","state_since"},...],"ds_published":[tags]}.
// A key whose state is empty counts as active. A KSK may be "staged"
// (skipped); a ZSK is "active", "published" (in the DNSKEY set, not
// signing) or "retiring" (in the set after it stopped signing).
//
// The ZSK rolls over by pre-publication: a new key is published, after a
// hold it signs while the old one stays in the DNSKEY set, and after another
// hold the old one goes. The KSK is minted once and never rolled here.
//
// Every key pair is minted and sealed before a transaction opens, and only
// when a first read says it is needed (no record yet, a pre-publication
// due); the transactions only read, decide and write, so a retried body
// never mints, and a stored record always wins over a fresh one. A record
// that does not open is never replaced. Nothing here logs; every failure is
// a KeyError.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/dkimkeys/master_key.hpp"
#include "dns/dnssec.hpp"
#include "dns/model.hpp"
#include "kv/database.hpp"

namespace mirvak::admin::dnskeys {

struct StoredKey {
  std::string role;  // "ksk" or "zsk"
  std::uint8_t algorithm = 13;
  std::uint64_t created = 0;
  std::string public_key;    // "public": base64 of the 64-byte X||Y
  std::string sealed_pkcs8;  // base64 of the sealed PKCS#8 document
  std::string state;         // empty counts as "active"
  std::uint64_t state_since = 0;
  friend bool operator==(const StoredKey&, const StoredKey&) = default;
};

struct KeyRecord {
  std::uint32_t v = 1;
  std::vector<StoredKey> keys;
  std::vector<std::uint16_t> ds_published;
  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

// The signers of one zone and the DNSKEY data of the ZSKs that publish
// without signing.
struct ZoneKeySet {
  std::shared_ptr<const dns::ZoneSigner> ksk;
  std::shared_ptr<const dns::ZoneSigner> zsk;
  std::vector<dns::Rdata> extra;
  // KSK (257), active ZSK (256), then the extra keys in stored order.
  std::vector<dns::Rdata> dnskey_rdatas() const;
};

struct RollStep {
  enum class Kind { Nothing, PrePublish, Switch, Retire };
  Kind kind = Kind::Nothing;
  std::string reason;  // Nothing only
  static RollStep nothing(std::string why) { return {Kind::Nothing, std::move(why)}; }
  friend bool operator==(const RollStep&, const RollStep&) = default;
};
// "Nothing", "PrePublish", "Switch", "Retire".
std::string_view step_name(RollStep::Kind kind);

struct RollPolicy {
  std::uint64_t lifetime_secs = 7776000;  // a ZSK signs this long from its creation
  std::uint64_t hold_secs = 7200;         // a published or retiring ZSK waits this long
};

// ---- Pure operations --------------------------------------------------------

std::expected<KeyRecord, KeyError> decode_record(std::string_view bytes);
std::expected<std::string, KeyError> encode_record(const KeyRecord& record);
// The associated data of a sealed zone key: label, 0, tenant, 0, domain, 0, role.
std::string aad_for(std::string_view tenant, std::string_view domain, std::string_view role);
// A fresh P-256 key of that role and state, its private half sealed.
std::expected<StoredKey, KeyError> mint_key(const MasterKey& master, std::string_view tenant, std::string_view domain,
                                            std::string_view role, std::string_view state, std::uint64_t now);
// The bytes of a domain's first record: an active KSK and an active ZSK.
std::expected<std::string, KeyError> generate_record(const MasterKey& master, std::string_view tenant,
                                                     std::string_view domain);
// The same record together with its keys, opened as they were made (no
// second pass through the PKCS#8 decoder for a record just minted).
struct MintedRecord {
  std::string bytes;
  ZoneKeySet keys;
};
std::expected<MintedRecord, KeyError> mint_record(const MasterKey& master, std::string_view tenant,
                                                  std::string_view domain);
std::expected<std::shared_ptr<const dns::ZoneSigner>, KeyError> open_signer(const MasterKey& master,
                                                                           std::string_view tenant,
                                                                           std::string_view domain,
                                                                           const StoredKey& key);
std::expected<ZoneKeySet, KeyError> open_record(const MasterKey& master, std::string_view tenant,
                                                std::string_view domain, std::string_view bytes);
std::expected<RollStep, KeyError> plan_roll(const std::vector<StoredKey>& keys, std::uint64_t now,
                                            const RollPolicy& policy);
std::expected<KeyRecord, KeyError> apply_roll(KeyRecord record, const RollStep& step,
                                              std::optional<StoredKey> candidate, std::uint64_t now);

// ---- Store operations -------------------------------------------------------

template <class T>
using KeyAsync = boost::asio::awaitable<std::expected<T, KeyError>>;

// Opened key sets by the exact record bytes they were opened from, so that
// a process that builds zones again and again opens (decrypts and parses)
// each record once. Safe for concurrent use.
class KeySetCache {
 public:
  std::optional<ZoneKeySet> find(const std::string& tenant, const std::string& domain,
                                 std::string_view record) const;
  void store(const std::string& tenant, const std::string& domain, std::string record, ZoneKeySet set);

 private:
  // Shards by domain, each with its lock: the workers of a build look up
  // their zones' keys at once. An entry is shared; copies are made outside
  // the lock.
  struct Shard {
    mutable std::mutex mu;
    std::map<std::string, std::pair<std::string, std::shared_ptr<const ZoneKeySet>>, std::less<>> entries;
  };
  static constexpr std::size_t kShards = 32;
  const Shard& shard_of(std::string_view key) const;
  std::array<Shard, kShards> shards_;
};

// The domain's keys opened, the record being created when it has none.
KeyAsync<ZoneKeySet> zone_keys(kv::Database db, MasterKey master, std::string tenant, std::string domain,
                               std::shared_ptr<KeySetCache> cache = nullptr);
// At most one rollover step, planned and applied inside one transaction.
// StorageFailed "no key record" when the domain has no record yet.
KeyAsync<RollStep> advance_zsk_rollover(kv::Database db, MasterKey master, std::string tenant, std::string domain,
                                        RollPolicy policy, std::uint64_t now);
// Whether the domain has a stored key record (it has been signed).
KeyAsync<bool> has_record(kv::Database db, std::string tenant, std::string domain);
// Whether the master key opens the domain's stored keys: none without a
// record, else whether any sealed key of it decrypts.
KeyAsync<std::optional<bool>> master_opens(kv::Database db, MasterKey master, std::string tenant, std::string domain);
// Records that the parent publishes a DS for the domain's KSKs (their key
// tags, as they stand now), or with `published` false that it publishes none.
// The tags recorded; StorageFailed "no key record" when the domain has none.
KeyAsync<std::vector<std::uint16_t>> set_ds_published(kv::Database db, std::string tenant, std::string domain,
                                                      bool published);
// The key tags the parent is recorded as publishing a DS for; empty without a record.
KeyAsync<std::vector<std::uint16_t>> ds_published_tags(kv::Database db, std::string tenant, std::string domain);
// The DS data of the child's KSKs (whatever their state), for its parent
// zone; empty when the child has no record.
KeyAsync<std::vector<dns::Rdata>> delegation_ds(kv::Database db, std::string tenant, std::string child);

}  // namespace mirvak::admin::dnskeys
