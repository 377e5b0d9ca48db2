// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/dnskeys/dnskeys.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/json.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin::dnskeys {

namespace asio = boost::asio;
using store::Keyspace;

namespace {

// Domain separation of sealed zone keys: 14 ASCII bytes, the same in every
// program that seals or opens them, distinct from the DKIM key label.
constexpr std::string_view kAadLabel = "mirvak-zonekey";
// The label is part of the associated data, so stored keys sealed under another label no longer
// open.
static_assert(kAadLabel.size() == 14);

// An empty state counts as active, so an entry that carries no state is still the signing key of
// its role.
std::string effective(const StoredKey& k) { return k.state.empty() ? std::string("active") : k.state; }

// The test comes before the addition, which would wrap: 10 added to the maximum minus 5 gives the
// maximum, not 4. In plan_roll a wrapped deadline would lie in the past and trigger a roll step at
// once.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t wall_secs() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch gives 0, not the huge number the conversion would make of a
  // negative value.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// A PKCS#8 document in memory: overwritten with zeros before it is released.
struct Secret {
  std::string text;
  Secret() = default;
  // Deleting the copies also leaves no implicit moves, so the text stays in this one object until
  // the destructor wipes it.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

KeyError storage(const kv::Error& e) { return KeyError::storage_failed(kv::to_string(e)); }

}  // namespace

// The names must match those in write_json. The two state fields may be absent: effective() reads
// an empty state as active, and plan_roll uses the creation time when state_since is 0.
void json_fields(core::JsonFields& f, StoredKey& k) {
  f.required("role", k.role);
  f.required("algorithm", k.algorithm);
  f.required("created", k.created);
  f.required("public", k.public_key);
  f.required("sealed_pkcs8", k.sealed_pkcs8);
  f.optional("state", k.state);
  f.optional("state_since", k.state_since);
}

void write_json(core::JsonWriter& w, const StoredKey& k) {
  w.begin_object();
  w.member("role", k.role);
  w.member("algorithm", static_cast<std::uint32_t>(k.algorithm));
  w.member("created", k.created);
  w.member("public", k.public_key);
  w.member("sealed_pkcs8", k.sealed_pkcs8);
  w.member("state", k.state);
  w.member("state_since", k.state_since);
  w.end_object();
}

void json_fields(core::JsonFields& f, KeyRecord& r) {
  f.required("v", r.v);
  f.required("keys", r.keys);
  f.optional("ds_published", r.ds_published);
}

std::string_view step_name(RollStep::Kind kind) {
  switch (kind) {
    case RollStep::Kind::Nothing: return "Nothing";
    case RollStep::Kind::PrePublish: return "PrePublish";
    case RollStep::Kind::Switch: return "Switch";
    case RollStep::Kind::Retire: return "Retire";
  }
  return "Nothing";
}

// The flags are 257 for the key-signing key and 256 for zone-signing keys, the difference being
// the secure entry point bit. Both signers are dereferenced, so neither may be null; open_record
// returns no set that lacks one. The keys in extra are announced but do not sign.
std::vector<dns::Rdata> ZoneKeySet::dnskey_rdatas() const {
  std::vector<dns::Rdata> out;
  out.push_back(dns::dnssec::dnskey(257, *ksk));
  out.push_back(dns::dnssec::dnskey(256, *zsk));
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::expected<KeyRecord, KeyError> decode_record(std::string_view bytes) {
  auto rec = core::from_json<KeyRecord>(bytes);
  if (!rec) return std::unexpected(KeyError::unreadable(rec.error().message()));
  // Any version but 1 is refused, so a record of another layout is neither used nor rewritten
  // under wrong assumptions.
  if (rec->v != 1) return std::unexpected(KeyError::unreadable(fmt::format("unknown record version {}", rec->v)));
  return std::move(*rec);
}

std::expected<std::string, KeyError> encode_record(const KeyRecord& record) {
  core::JsonWriter w;
  w.begin_object();
  w.member("v", record.v);
  w.member("keys", record.keys);
  w.member("ds_published", record.ds_published);
  w.end_object();
  return w.take();
}

// Gives label, tenant, domain and role with a NUL before each part. Without the separators, tenant
// "ab" with domain "c" and tenant "a" with domain "bc" would give the same bytes. The role is
// included, so a sealed KSK does not open as a ZSK. The order and the separators are part of the
// stored format.
std::string aad_for(std::string_view tenant, std::string_view domain, std::string_view role) {
  std::string out(kAadLabel);
  for (std::string_view part : {tenant, domain, role}) {
    out.push_back('\0');
    out.append(part);
  }
  return out;
}

namespace {

// Carries the live signer beside its stored form, so that a new record can be used without
// decrypting what was just sealed.
struct MintedKey {
  StoredKey stored;
  std::shared_ptr<const dns::ZoneSigner> signer;
};

std::expected<MintedKey, KeyError> mint_with_signer(const MasterKey& master, std::string_view tenant,
                                                    std::string_view domain, std::string_view role,
                                                    std::string_view state, std::uint64_t now) {
  auto generated = dns::RingSigner::generate();
  if (!generated) return std::unexpected(KeyError::storage_failed(generated.error().message()));
  // The private document moves in here before anything else can fail, so the early return below
  // wipes it too.
  Secret pkcs8;
  pkcs8.text = std::move(generated->pkcs8);
  // The state is not part of the associated data; apply_roll can therefore change it without the
  // master key and without sealing again.
  auto sealed = master.seal(aad_for(tenant, domain, role), pkcs8.text);
  if (!sealed) return std::unexpected(std::move(sealed).error());
  StoredKey k;
  k.role = std::string(role);
  // 13 is ECDSA P-256 with SHA-256 in the DNSSEC algorithm registry.
  k.algorithm = 13;
  k.created = now;
  k.public_key = dns::dnssec::b64(generated->signer->public_key());
  k.sealed_pkcs8 = dns::dnssec::b64(*sealed);
  k.state = std::string(state);
  // Equal to created at first. A later switch moves only this time, while created keeps counting
  // the key's lifetime.
  k.state_since = now;
  return MintedKey{std::move(k), std::move(generated->signer)};
}

}  // namespace

// Drops the signer: a rollover only needs the entry to put into the record.
std::expected<StoredKey, KeyError> mint_key(const MasterKey& master, std::string_view tenant, std::string_view domain,
                                            std::string_view role, std::string_view state, std::uint64_t now) {
  auto minted = mint_with_signer(master, tenant, domain, role, state, now);
  if (!minted) return std::unexpected(std::move(minted).error());
  return std::move(minted->stored);
}

// Starts a domain with one active KSK and one active ZSK, which is the least open_record accepts
// and the shape plan_roll expects. The signers are returned along with the encoded record.
std::expected<MintedRecord, KeyError> mint_record(const MasterKey& master, std::string_view tenant,
                                                  std::string_view domain) {
  KeyRecord rec;
  ZoneKeySet set;
  for (std::string_view role : {"ksk", "zsk"}) {
    auto k = mint_with_signer(master, tenant, domain, role, "active", wall_secs());
    if (!k) return std::unexpected(std::move(k).error());
    k->stored.state_since = wall_secs();
    rec.keys.push_back(std::move(k->stored));
    (role == "ksk" ? set.ksk : set.zsk) = std::move(k->signer);
  }
  auto bytes = encode_record(rec);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return MintedRecord{std::move(*bytes), std::move(set)};
}

std::expected<std::string, KeyError> generate_record(const MasterKey& master, std::string_view tenant,
                                                     std::string_view domain) {
  auto minted = mint_record(master, tenant, domain);
  if (!minted) return std::unexpected(std::move(minted).error());
  return std::move(minted->bytes);
}

// Reverses minting: base64, decryption, parsing, then a check of the public half. A DecryptFailed
// error comes from the master key step alone; the other failures are Unreadable, which tells a
// wrong key or misplaced value from a damaged record.
std::expected<std::shared_ptr<const dns::ZoneSigner>, KeyError> open_signer(const MasterKey& master,
                                                                           std::string_view tenant,
                                                                           std::string_view domain,
                                                                           const StoredKey& key) {
  auto sealed = dns::dnssec::b64_decode(key.sealed_pkcs8);
  if (!sealed) return std::unexpected(KeyError::unreadable("sealed key is not base64"));
  auto opened = master.open(aad_for(tenant, domain, key.role), *sealed);
  if (!opened) return std::unexpected(std::move(opened).error());
  Secret pkcs8;
  pkcs8.text = std::move(*opened);
  auto signer = dns::RingSigner::from_pkcs8(pkcs8.text);
  if (!signer) return std::unexpected(KeyError::unreadable(signer.error().message()));
  // Signing uses the private key, while DS records and key tags are computed from the stored
  // public key. If the two differed, the parent's DS would point to a key that signs nothing.
  if (dns::dnssec::b64((*signer)->public_key()) != key.public_key)
    return std::unexpected(KeyError::unreadable(key.role + " public key does not match its private document"));
  return std::shared_ptr<const dns::ZoneSigner>(std::move(*signer));
}

// Sorts the entries by role and state into a set for signing. Only active keys are decrypted. One
// bad entry fails the whole record, and so does an empty key list, through the check at the end.
std::expected<ZoneKeySet, KeyError> open_record(const MasterKey& master, std::string_view tenant,
                                                std::string_view domain, std::string_view bytes) {
  auto rec = decode_record(bytes);
  if (!rec) return std::unexpected(std::move(rec).error());
  ZoneKeySet set;
  for (const StoredKey& k : rec->keys) {
    const std::string state = effective(k);
    // A staged KSK is neither announced nor used for signing, so it leaves no trace in the set.
    if (k.role == "ksk" && state == "staged") continue;
    if (k.role == "ksk" && state == "active") {
      if (set.ksk) return std::unexpected(KeyError::unreadable("two active KSKs"));
      auto s = open_signer(master, tenant, domain, k);
      if (!s) return std::unexpected(std::move(s).error());
      set.ksk = std::move(*s);
      continue;
    }
    // During a roll, resolvers may still hold an old key set or old signatures, so the incoming
    // and the outgoing ZSK are announced beside the active one. They do not sign, so their public
    // part is enough and the sealed part is not opened.
    if (k.role == "zsk" && (state == "published" || state == "retiring")) {
      auto pub = dns::dnssec::b64_decode(k.public_key);
      if (!pub) return std::unexpected(KeyError::unreadable("public key is not base64"));
      // 256 marks a zone key without the secure entry point bit; 3 is the fixed protocol value of
      // a DNSKEY.
      set.extra.push_back(dns::Rdata::Dnskey{256, 3, k.algorithm, std::move(*pub)});
      continue;
    }
    if (k.role == "zsk" && state == "active") {
      if (set.zsk) return std::unexpected(KeyError::unreadable("two active ZSKs \u2014 which one signs would be a guess"));
      auto s = open_signer(master, tenant, domain, k);
      if (!s) return std::unexpected(std::move(s).error());
      set.zsk = std::move(*s);
      continue;
    }
    // Refused and not skipped, so an unexpected entry cannot silently leave a key out of the zone.
    // A KSK that is "retiring" ends here, for example. The message shows the state as stored, so
    // an empty one appears as "".
    return std::unexpected(KeyError::unreadable(
        fmt::format("unknown role/state {}/{}", core::json_quote(k.role), core::json_quote(k.state))));
  }
  if (!set.ksk || !set.zsk) return std::unexpected(KeyError::unreadable("record is missing a signing role"));
  return set;
}

// Decides the next step of a ZSK roll from the record and the clock alone, changing nothing. With
// a lifetime of 1000 and a hold of 100, a key created at 0 leads to PrePublish at 1000, Switch at
// 1100 and Retire at 1200, if a call comes at each of these times. The new key was created at
// 1000, so the next roll starts at 2000.
std::expected<RollStep, KeyError> plan_roll(const std::vector<StoredKey>& keys, std::uint64_t now,
                                            const RollPolicy& policy) {
  std::size_t a = 0, p = 0, r = 0;
  // Each pointer keeps the last match, so they are used only after the counts below have ruled out
  // duplicates. They point into keys.
  const StoredKey *active = nullptr, *published = nullptr, *retiring = nullptr;
  for (const auto& k : keys) {
    if (k.role != "zsk") continue;
    const std::string state = effective(k);
    if (state == "active") {
      ++a;
      active = &k;
    } else if (state == "published") {
      ++p;
      published = &k;
    } else if (state == "retiring") {
      ++r;
      retiring = &k;
    }
  }
  // There must be exactly one active ZSK, which also makes active non-null from here on. Entries
  // with some other state are not counted.
  if (a != 1 || p > 1 || r > 1)
    return std::unexpected(KeyError::unreadable(
        fmt::format("zsk states out of shape: {} active, {} published, {} retiring", a, p, r)));
  const auto since = [](const StoredKey& k) { return k.state_since != 0 ? k.state_since : k.created; };
  // A roll under way is finished before the active key's age is looked at; otherwise an old active
  // key would ask for another new key on each call.
  if (published) {
    const std::uint64_t t = saturating_add(since(*published), policy.hold_secs);
    // The wait ends at t itself: with now equal to t the step is due.
    if (now < t) return RollStep::nothing(fmt::format("incoming zsk published, holding until {}", t));
    return RollStep{RollStep::Kind::Switch, {}};
  }
  if (retiring) {
    const std::uint64_t t = saturating_add(since(*retiring), policy.hold_secs);
    if (now < t) return RollStep::nothing(fmt::format("outgoing zsk retiring, holding until {}", t));
    return RollStep{RollStep::Kind::Retire, {}};
  }
  // Counts from created and not from state_since, so the time a key spent as published is part of
  // its lifetime.
  const std::uint64_t t = saturating_add(active->created, policy.lifetime_secs);
  if (now < t) return RollStep::nothing(fmt::format("active zsk within lifetime until {}", t));
  return RollStep{RollStep::Kind::PrePublish, {}};
}

// Works on its own copy of the record and trusts the plan: it does not check the holding times
// again. The step must therefore have been planned from this same record.
std::expected<KeyRecord, KeyError> apply_roll(KeyRecord record, const RollStep& step,
                                              std::optional<StoredKey> candidate, std::uint64_t now) {
  switch (step.kind) {
    case RollStep::Kind::Nothing: break;
    case RollStep::Kind::PrePublish:
      if (!candidate) return std::unexpected(KeyError::storage_failed("no candidate for pre-publish"));
      record.keys.push_back(std::move(*candidate));
      break;
    case RollStep::Kind::Switch:
      // Both changes go into one record, so no stored version is without an active ZSK. The else
      // keeps the key that has just become retiring from being looked at again in the same pass.
      for (auto& k : record.keys) {
        if (k.role != "zsk") continue;
        if (effective(k) == "active") {
          k.state = "retiring";
          k.state_since = now;
        } else if (k.state == "published") {
          k.state = "active";
          k.state_since = now;
        }
      }
      break;
    case RollStep::Kind::Retire:
      // KSKs and the other ZSKs stay. An empty state means active, so comparing the raw text is
      // enough here.
      std::erase_if(record.keys, [](const StoredKey& k) { return k.role == "zsk" && k.state == "retiring"; });
      break;
  }
  return record;
}

// ---- Store operations -------------------------------------------------------

namespace {

// An absent record is an empty optional and not an error. Both parameters are references used
// across suspension, so they must live until the call has been awaited; a temporary key does when
// the co_await is in the same expression.
KeyAsync<std::optional<std::string>> read_record(kv::Database& db, const std::string& key) {
  auto r = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
    co_return co_await tr.get(key);
  });
  if (!r) co_return std::unexpected(storage(r.error()));
  co_return std::move(*r);
}

}  // namespace

// The same key gives the same shard each time, so find and store lock the same mutex for a domain,
// while domains in different shards do not wait for each other.
const KeySetCache::Shard& KeySetCache::shard_of(std::string_view key) const {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

// An entry counts only if it was built from exactly these record bytes. A roll or any other
// rewrite of the record therefore misses by itself, and nothing has to clear the cache.
std::optional<ZoneKeySet> KeySetCache::find(const std::string& tenant, const std::string& domain,
                                            std::string_view record) const {
  const std::string key = tenant + '\0' + domain;
  const Shard& shard = shard_of(key);
  std::shared_ptr<const ZoneKeySet> set;
  {
    // The lock covers the lookup and the copy of a pointer. The set itself is copied after it is
    // released, and the local pointer keeps that set alive even if store replaces the entry
    // meanwhile.
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end() || it->second.first != record) return std::nullopt;
    set = it->second.second;
  }
  return *set;
}

// Keeps one entry per tenant and domain; a newer record replaces the older one. The shared set is
// built before the lock is taken.
void KeySetCache::store(const std::string& tenant, const std::string& domain, std::string record, ZoneKeySet set) {
  std::string key = tenant + '\0' + domain;
  auto shared = std::make_shared<const ZoneKeySet>(std::move(set));
  Shard& shard = const_cast<Shard&>(shard_of(key));
  std::lock_guard lock(shard.mu);
  shard.entries[std::move(key)] = {std::move(record), std::move(shared)};
}

// Returns the domain's signing keys and creates its record on first use. The arguments are taken
// by value because the coroutine uses them after it has been suspended.
KeyAsync<ZoneKeySet> zone_keys(kv::Database db, MasterKey master, std::string tenant, std::string domain,
                               std::shared_ptr<KeySetCache> cache) {
  const std::string key = Keyspace::dns_key(tenant, domain);
  // Needs the record's bytes even when the set is cached, as they are what the cache compares.
  // Only a successful result is stored, so a failed opening is tried again by the next call.
  const auto open = [&](const std::string& bytes) -> std::expected<ZoneKeySet, KeyError> {
    if (cache)
      if (auto hit = cache->find(tenant, domain, bytes)) return std::move(*hit);
    auto set = open_record(master, tenant, domain, bytes);
    if (set && cache) cache->store(tenant, domain, bytes, *set);
    return set;
  };
  // A stored record is opened as it is; only a domain without one pays for
  // minting (outside the transaction, which re-reads and lets a record
  // stored meanwhile win).
  auto present = co_await read_record(db, key);
  if (!present) co_return std::unexpected(std::move(present).error());
  if (*present) co_return open(**present);
  auto fresh = mint_record(master, tenant, domain);
  if (!fresh) co_return std::unexpected(std::move(fresh).error());
  auto taken = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::string>> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return std::unexpected(stored.error());
    if (*stored) co_return std::move(**stored);
    // Copied and not moved, as the comparison after the transaction needs these bytes again.
    tr.set(key, fresh->bytes);
    co_return fresh->bytes;
  });
  if (!taken) co_return std::unexpected(storage(taken.error()));
  // A minted record holds new keys and random nonces, so equal bytes mean that this call's record
  // was stored and its signers can be used as they are.
  if (*taken != fresh->bytes) co_return open(*taken);  // another writer's record won
  if (cache) cache->store(tenant, domain, *taken, fresh->keys);
  co_return std::move(fresh->keys);
}

// Takes at most one step of the roll per call and returns the step written, or Nothing with the
// reason for waiting. A full roll therefore takes at least three calls. A domain without a record
// is an error here; none is created.
KeyAsync<RollStep> advance_zsk_rollover(kv::Database db, MasterKey master, std::string tenant, std::string domain,
                                        RollPolicy policy, std::uint64_t now) {
  const std::string key = Keyspace::dns_key(tenant, domain);
  // A first plan from a plain read: a candidate key is minted only when a
  // pre-publication is due. The transaction plans again from what it reads.
  auto present = co_await read_record(db, key);
  if (!present) co_return std::unexpected(std::move(present).error());
  if (!*present) co_return std::unexpected(KeyError::storage_failed("no key record"));
  std::optional<StoredKey> candidate;
  {
    auto rec = decode_record(**present);
    if (!rec) co_return std::unexpected(std::move(rec).error());
    auto first = plan_roll(rec->keys, now, policy);
    if (!first) co_return std::unexpected(std::move(first).error());
    // Ends the usual call, in which nothing is due, after one read and without a write.
    if (first->kind == RollStep::Kind::Nothing) co_return std::move(*first);
    if (first->kind == RollStep::Kind::PrePublish) {
      auto minted = mint_key(master, tenant, domain, "zsk", "published", now);
      if (!minted) co_return std::unexpected(std::move(minted).error());
      candidate = std::move(*minted);
    }
  }
  using Out = std::expected<RollStep, KeyError>;
  // The second round is for a record that changed after the first read so that a pre-publication
  // became due with no candidate at hand. Round one then returns without writing, a key is minted
  // outside the transaction, and round two has it.
  for (int round = 0; round < 2; ++round) {
    // Errors have two levels: the outer result is for the store, the inner Out for the record and
    // the plan. An inner error ends the transaction normally, before anything has been set.
    auto done = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<Out>> {
      auto stored = co_await tr.get(key);
      if (!stored) co_return std::unexpected(stored.error());
      if (!*stored) co_return Out(std::unexpected(KeyError::storage_failed("no key record")));
      auto rec = decode_record(**stored);
      if (!rec) co_return Out(std::unexpected(std::move(rec).error()));
      // Planned again because another writer may have moved the roll on. If that writer has just
      // pre-published a key, this plan says to hold, as long as the hold time is not zero, and the
      // candidate is dropped without being stored.
      auto step = plan_roll(rec->keys, now, policy);
      if (!step) co_return Out(std::unexpected(std::move(step).error()));
      if (step->kind == RollStep::Kind::Nothing) co_return Out(std::move(*step));
      // A pre-publication this call has no key for yet: the caller mints
      // one and runs the transaction again.
      if (step->kind == RollStep::Kind::PrePublish && !candidate) co_return Out(std::move(*step));
      // The candidate is passed as a copy, so it is still whole if this body runs again.
      auto next = apply_roll(std::move(*rec), *step, candidate, now);
      if (!next) co_return Out(std::unexpected(std::move(next).error()));
      auto bytes = encode_record(*next);
      if (!bytes) co_return Out(std::unexpected(std::move(bytes).error()));
      tr.set(key, *bytes);
      co_return Out(std::move(*step));
    });
    if (!done) co_return std::unexpected(storage(done.error()));
    // Only a PrePublish without a candidate goes on to mint one. Errors, other steps and a
    // pre-publication that was written all return here.
    if (!*done || (*done)->kind != RollStep::Kind::PrePublish || candidate) co_return std::move(*done);
    auto minted = mint_key(master, tenant, domain, "zsk", "published", now);
    if (!minted) co_return std::unexpected(std::move(minted).error());
    candidate = std::move(*minted);
  }
  co_return RollStep::nothing("pre-publication raced with another writer; the next build takes it");
}

// Looks only at whether a value is stored, without decoding it, so a record that cannot be read
// still counts as present.
KeyAsync<bool> has_record(kv::Database db, std::string tenant, std::string domain) {
  auto raw = co_await read_record(db, Keyspace::dns_key(tenant, domain));
  if (!raw) co_return std::unexpected(std::move(raw).error());
  co_return raw->has_value();
}

// Three answers: empty when there is no record, true when at least one key opens, and false when
// none does or the record does not decode. A failing store remains an error, so it is not mistaken
// for a wrong master key.
KeyAsync<std::optional<bool>> master_opens(kv::Database db, MasterKey master, std::string tenant, std::string domain) {
  auto raw = co_await read_record(db, Keyspace::dns_key(tenant, domain));
  if (!raw) co_return std::unexpected(std::move(raw).error());
  if (!*raw) co_return std::optional<bool>{};
  auto rec = decode_record(**raw);
  if (!rec) co_return std::optional<bool>{false};
  // Tries keys of any role and state, including staged and retiring ones that open_record does not
  // decrypt, and stops at the first that opens.
  for (const StoredKey& k : rec->keys)
    if (open_signer(master, tenant, domain, k)) co_return std::optional<bool>{true};
  co_return std::optional<bool>{false};
}

// Notes in the record which KSKs have their DS at the parent, as key tags, and returns those tags.
// With published false the list becomes empty.
KeyAsync<std::vector<std::uint16_t>> set_ds_published(kv::Database db, std::string tenant, std::string domain,
                                                      bool published) {
  const std::string key = Keyspace::dns_key(tenant, domain);
  using Out = std::expected<std::vector<std::uint16_t>, KeyError>;
  auto done = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<Out>> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return std::unexpected(stored.error());
    if (!*stored) co_return Out(std::unexpected(KeyError::storage_failed("no key record")));
    auto rec = decode_record(**stored);
    if (!rec) co_return Out(std::unexpected(std::move(rec).error()));
    std::vector<std::uint16_t> tags;
    // Takes every KSK whatever its state, so a staged one is included, as it is in delegation_ds.
    if (published)
      for (const StoredKey& k : rec->keys) {
        if (k.role != "ksk") continue;
        auto pub = dns::dnssec::b64_decode(k.public_key);
        if (!pub) co_return Out(std::unexpected(KeyError::unreadable("public key is not base64")));
        // A key tag is computed over flags, protocol, algorithm and key together. The flags must
        // be 257, as in the announced DNSKEY, or the tag would not match the one in the DS.
        auto wire = dns::dnssec::rdata_wire(dns::Rdata::Dnskey{257, 3, k.algorithm, std::move(*pub)});
        if (!wire) co_return Out(std::unexpected(KeyError::unreadable(wire.error().message())));
        tags.push_back(dns::dnssec::key_tag(*wire));
      }
    // Nothing is written when the tags are already the same. The record's bytes then stay as they
    // are, and a key set cached for them remains usable.
    if (rec->ds_published != tags) {
      rec->ds_published = tags;
      auto bytes = encode_record(*rec);
      if (!bytes) co_return Out(std::unexpected(std::move(bytes).error()));
      tr.set(key, *bytes);
    }
    co_return Out(std::move(tags));
  });
  if (!done) co_return std::unexpected(storage(done.error()));
  co_return std::move(*done);
}

// No record gives an empty list, the same answer as a record without noted tags; has_record tells
// the two apart.
KeyAsync<std::vector<std::uint16_t>> ds_published_tags(kv::Database db, std::string tenant, std::string domain) {
  auto raw = co_await read_record(db, Keyspace::dns_key(tenant, domain));
  if (!raw) co_return std::unexpected(std::move(raw).error());
  if (!*raw) co_return std::vector<std::uint16_t>{};
  auto rec = decode_record(**raw);
  if (!rec) co_return std::unexpected(std::move(rec).error());
  co_return std::move(rec->ds_published);
}

// Builds the DS records a parent zone needs for the child, from stored public keys alone and so
// without the master key. A child without a record gives an empty list.
KeyAsync<std::vector<dns::Rdata>> delegation_ds(kv::Database db, std::string tenant, std::string child) {
  auto raw = co_await read_record(db, Keyspace::dns_key(tenant, child));
  if (!raw) co_return std::unexpected(std::move(raw).error());
  std::vector<dns::Rdata> out;
  if (!*raw) co_return out;
  auto rec = decode_record(**raw);
  if (!rec) co_return std::unexpected(std::move(rec).error());
  // The DS digest covers the owner name as well as the key, so the name must be the child's and
  // not the parent's.
  const dns::Name owner = dns::Name::make(child);
  for (const StoredKey& k : rec->keys) {
    auto pub = dns::dnssec::b64_decode(k.public_key);
    if (!pub) co_return std::unexpected(KeyError::unreadable("public key is not base64"));
    const dns::Rdata dnskey = dns::Rdata::Dnskey{static_cast<std::uint16_t>(k.role == "ksk" ? 257 : 256), 3,
                                                 k.algorithm, std::move(*pub)};
    auto wire = dns::dnssec::rdata_wire(dnskey);
    if (!wire) co_return std::unexpected(KeyError::unreadable(wire.error().message()));
    // ZSKs are left out only now, after decoding and encoding, so an unreadable public key of
    // either role fails the call instead of giving a partial answer.
    if (k.role != "ksk") continue;
    auto ds = dns::dnssec::ds_for(owner, dnskey);
    if (!ds) co_return std::unexpected(KeyError::unreadable(ds.error().message()));
    out.push_back(std::move(*ds));
  }
  co_return out;
}

}  // namespace mirvak::admin::dnskeys
