#include "admin/zonebuild/zonebuild.hpp"

#include <gtest/gtest.h>

#include "admin/dnskeys/dnskeys.hpp"
#include "admin/dnsrecords/dnsrecords.hpp"
#include "admin/dnsserial/dnsserial.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin::zonebuild {
namespace {

using kv::testing::run_sync;
using store::Keyspace;

const MasterKey& master() {
  static const MasterKey k =
      MasterKey::from_hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf").value();
  return k;
}

class ZoneBuildTest : public testing::RegistryTest {
 protected:
  void domain(const std::string& name, const std::string& tenant, DnsMode mode = DnsMode::Internal) {
    DomainRecord r;
    r.domain_id = "id-" + name;
    r.domain = name;
    r.tenant = tenant;
    r.dns_mode = mode;
    put(Keyspace::domain(tenant, name), r.encode());
    put(Keyspace::domain_index(name), r.encode());
    put(Keyspace::domain_by_id(r.domain_id), r.encode());
  }
  dns::BuiltZones build(std::vector<std::string> also = {}, std::optional<MasterKey> key = std::nullopt) {
    return run_sync(build_zones_checked(DomainRegistry(db_), std::move(also), std::move(key)));
  }
  static const dns::Zone* zone(const dns::BuiltZones& b, std::string_view origin) {
    for (const auto& z : b.zones)
      if (z.origin.text == origin) return &z;
    return nullptr;
  }
  static std::size_t count(const dns::Zone& z, std::string_view name, std::string_view type) {
    std::size_t n = 0;
    for (const auto& r : z.records) n += r.name.text == name && r.rdata.rtype() == type;
    return n;
  }
  static std::uint32_t serial(const dns::Zone& z) {
    for (const auto& r : z.records)
      if (auto* soa = r.rdata.get<dns::Rdata::Soa>()) return soa->serial;
    return 0;
  }
};

TEST_F(ZoneBuildTest, NothingServedIsCompleteAndEmpty) {
  auto b = build();
  EXPECT_TRUE(b.zones.empty());
  EXPECT_TRUE(b.kept.empty());
  EXPECT_TRUE(b.complete);
  EXPECT_EQ(b.absent("ex.org"), dns::ZoneAbsence::NotListedComplete);
}

TEST_F(ZoneBuildTest, SelectionDelegationsAndCustomSets) {
  domain("a.org", "t1");
  domain("b.a.org", "t1");
  domain("c.b.a.org", "t1");
  domain("x.a.org", "t2");                        // another tenant's name below a.org (older data)
  domain("ext.org", "t1", DnsMode::External);     // not served
  domain("listed.org", "t1", DnsMode::External);  // served because listed
  put(Keyspace::domain_index("broken.org"), "{not json");
  dnsrecords::Proposed www{"www.a.org", "a", {"192.0.2.7"}, 300};
  ASSERT_TRUE(run_sync(dnsrecords::upsert_rrset(db_, "t1", "a.org", std::move(www), "client:test")));

  auto b = build({"listed.org", "Other.NET", "other.net"});
  EXPECT_FALSE(b.complete);  // one row did not decode
  std::vector<std::string> origins;
  for (const auto& z : b.zones) origins.push_back(z.origin.text);
  EXPECT_EQ(origins, (std::vector<std::string>{"a.org", "b.a.org", "c.b.a.org", "listed.org", "x.a.org",
                                               "other.net", "other.net"}));
  const dns::Zone& top = *zone(b, "a.org");
  EXPECT_EQ(count(top, "b.a.org", "NS"), 1u);
  EXPECT_EQ(count(top, "c.b.a.org", "NS"), 0u);  // below the cut at b.a.org: that zone's delegation
  EXPECT_EQ(count(top, "x.a.org", "NS"), 0u);  // never delegated across tenants
  EXPECT_EQ(count(top, "www.a.org", "A"), 1u);
  EXPECT_EQ(count(*zone(b, "b.a.org"), "c.b.a.org", "NS"), 1u);
  EXPECT_EQ(count(top, "b.a.org", "DS"), 0u);  // no keys without a master key
  EXPECT_EQ(b.absent("gone.org"), dns::ZoneAbsence::NotListedPartial);
}

TEST_F(ZoneBuildTest, SerialsStayUntilContentChanges) {
  domain("ex.org", "t1");
  auto first = build();
  const std::uint32_t s1 = serial(first.zones.at(0));
  EXPECT_EQ(s1, dnsserial::decode(get(Keyspace::dns_zone("t1", "ex.org")).value())->first);
  EXPECT_EQ(serial(build().zones.at(0)), s1);
  dnsrecords::Proposed hello{"ex.org", "TXT", {"hello"}, 300};
  ASSERT_TRUE(run_sync(dnsrecords::upsert_rrset(db_, "t1", "ex.org", std::move(hello), "c")));
  EXPECT_EQ(serial(build().zones.at(0)), std::max(s1 + 1, dnsserial::now_secs()));

  // The serial store itself.
  dns::Zone z{dns::Name::make("z"), {}};
  z.push(z.origin, 60, dns::Rdata::Soa{dns::Name::make("ns"), dns::Name::make("h"), 5, 1, 2, 3, 4});
  dns::Zone other = z;
  std::get<dns::Rdata::Soa>(other.records[0].rdata.value).serial = 99;
  EXPECT_EQ(dnsserial::content_hash(z), dnsserial::content_hash(other));
  EXPECT_EQ(dnsserial::decode(dnsserial::encode(4294967295u, std::string(32, 'h')))->first, 4294967295u);
  EXPECT_FALSE(dnsserial::decode(std::string(35, 'x')));
  put(Keyspace::dns_zone("t1", "w.org"), dnsserial::encode(4294967295u, std::string(32, 'h')));
  EXPECT_EQ(run_sync(dnsserial::resolve(db_, "t1", "w.org", std::string(32, 'i'))).value(), dnsserial::now_secs());
  put(Keyspace::dns_zone("t1", "w.org"), std::string(37, 'x'));
  EXPECT_EQ(run_sync(dnsserial::resolve(db_, "t1", "w.org", std::string(32, 'i'))).value(), dnsserial::now_secs());
}

TEST_F(ZoneBuildTest, SignedZonesAndThoseNeverServedUnsigned) {
  domain("a.org", "t1");
  domain("b.a.org", "t1");
  auto b = build({}, master());
  ASSERT_EQ(b.zones.size(), 2u);
  const dns::Zone& top = b.zones[0];
  EXPECT_EQ(count(top, "a.org", "DNSKEY"), 2u);
  EXPECT_GT(count(top, "a.org", "RRSIG"), 0u);
  EXPECT_EQ(count(top, "b.a.org", "DS"), 1u);
  EXPECT_GE(count(top, "qk1._domainkey.a.org", "TXT"), 1u);
  EXPECT_EQ(run_sync(DomainRegistry(db_).get_by_name("a.org")).value()->active_selector, "qk1");
  EXPECT_EQ(serial(build({}, master()).zones[0]), serial(top));  // keys and content unchanged

  // The child's key record no longer opens: its parent carries its DS, so
  // the child is kept, not served unsigned.
  dnskeys::KeyRecord rec = dnskeys::decode_record(get(Keyspace::dns_key("t1", "b.a.org")).value()).value();
  rec.keys[1].sealed_pkcs8 = rec.keys[0].sealed_pkcs8;
  put(Keyspace::dns_key("t1", "b.a.org"), dnskeys::encode_record(rec).value());
  auto after = build({}, master());
  EXPECT_EQ(after.kept, std::vector<std::string>{"b.a.org"});
  EXPECT_EQ(after.absent("b.a.org"), dns::ZoneAbsence::Kept);
  EXPECT_TRUE(zone(after, "a.org"));

  // A lone domain whose stored key record fails: it has been signed, so it
  // is kept, with or without a recorded DS.
  domain("solo.org", "t1");
  put(Keyspace::dns_key("t1", "solo.org"), R"({"v":1,"keys":[]})");
  auto unreadable = build({}, master());
  EXPECT_FALSE(zone(unreadable, "solo.org"));
  EXPECT_EQ(unreadable.absent("solo.org"), dns::ZoneAbsence::Kept);
  put(Keyspace::dns_key("t1", "solo.org"), R"({"v":1,"keys":[],"ds_published":[4242]})");
  auto kept = build({}, master());
  EXPECT_FALSE(zone(kept, "solo.org"));
  EXPECT_EQ(kept.absent("solo.org"), dns::ZoneAbsence::Kept);

  // A master key that opens none of the stored keys is told apart from the right one.
  EXPECT_TRUE(run_sync(check_master_key(DomainRegistry(db_), master())));
  const MasterKey wrong = MasterKey::from_hex(std::string(64, '7')).value();
  auto refused = run_sync(check_master_key(DomainRegistry(db_), wrong));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the master key decrypts none of the 3 stored zone key record(s); it is not the key they "
                             "were sealed with");
  // With that key every signed zone is kept, none served unsigned.
  auto with_wrong = build({}, wrong);
  EXPECT_TRUE(with_wrong.zones.empty());
  EXPECT_EQ(with_wrong.kept, (std::vector<std::string>{"a.org", "b.a.org", "solo.org"}));

  // The operator records the parent's DS: the tags of the KSKs as they stand.
  auto tags = run_sync(dnskeys::set_ds_published(db_, "t1", "a.org", true)).value();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(run_sync(dnskeys::ds_published_tags(db_, "t1", "a.org")).value(), tags);
  EXPECT_TRUE(run_sync(dnskeys::set_ds_published(db_, "t1", "a.org", false)).value().empty());
  EXPECT_TRUE(run_sync(dnskeys::ds_published_tags(db_, "t1", "a.org")).value().empty());
  EXPECT_FALSE(run_sync(dnskeys::set_ds_published(db_, "t1", "none.org", true)));
}

TEST_F(ZoneBuildTest, OnlyChangedZonesAreSignedAgain) {
  domain("a.org", "t1");
  domain("b.org", "t1");
  domain("c.org", "t1");
  BuildPolicy policy;
  policy.cache = std::make_shared<SignCache>();
  const auto run = [&] { return run_sync(build_zones_checked(DomainRegistry(db_), {}, master(), policy)); };
  auto first = run();
  ASSERT_EQ(first.zones.size(), 3u);
  // ECDSA signatures differ on every signing: equal zones were not signed again.
  auto second = run();
  EXPECT_EQ(second.zones, first.zones);
  dnsrecords::Proposed txt{"a.org", "TXT", {"changed"}, 300};
  ASSERT_TRUE(run_sync(dnsrecords::upsert_rrset(db_, "t1", "a.org", std::move(txt), "c")));
  auto third = run();
  EXPECT_NE(third.zones[0], first.zones[0]);
  EXPECT_EQ(count(third.zones[0], "a.org", "RRSIG"), count(first.zones[0], "a.org", "RRSIG"));
  EXPECT_EQ(third.zones[1], first.zones[1]);
  EXPECT_EQ(third.zones[2], first.zones[2]);
  // A pre-published ZSK changes the DNSKEY set: the zone is signed again.
  policy.zsk_lifetime_secs = 0;
  auto fourth = run();
  EXPECT_NE(fourth.zones[2], third.zones[2]);
  EXPECT_EQ(count(fourth.zones[2], "c.org", "DNSKEY"), 3u);
  // A domain that goes leaves the cache.
  EXPECT_EQ(policy.cache->size(), 3u);
  erase(Keyspace::domain_index("b.org"));
  run();
  EXPECT_EQ(policy.cache->size(), 2u);
}

// The zones with every signature's octets and validity blanked (ECDSA
// signatures differ on every signing, and builds a second apart sign for
// other seconds), and the wall-clock serial of a listed name that is not
// registered; everything else must not differ.
std::vector<dns::Zone> unsigned_octets(std::vector<dns::Zone> zones) {
  for (auto& z : zones)
    for (auto& r : z.records)
      if (auto* soa = std::get_if<dns::Rdata::Soa>(&r.rdata.value); soa && z.origin.text == "other.net") {
        soa->serial = 0;
      } else if (auto* sig = std::get_if<dns::Rdata::Rrsig>(&r.rdata.value)) {
        EXPECT_EQ(sig->expiration - sig->inception, 3600u + 604800u);
        sig->signature.clear();
        sig->inception = sig->expiration = 0;
      }
  return zones;
}

TEST_F(ZoneBuildTest, WorkerThreadsGiveTheZonesOfTheSerialBuild) {
  for (const char* name : {"a.org", "b.a.org", "c.b.a.org", "d.org", "e.org", "f.org", "g.org", "h.org"})
    domain(name, "t1");
  domain("x.a.org", "t2");
  domain("listed.org", "t1", DnsMode::External);
  domain("solo.org", "t1");
  put(Keyspace::dns_key("t1", "solo.org"), R"({"v":1,"keys":[],"ds_published":[4242]})");
  dnsrecords::Proposed www{"www.e.org", "a", {"192.0.2.7"}, 300};
  ASSERT_TRUE(run_sync(dnsrecords::upsert_rrset(db_, "t1", "e.org", std::move(www), "client:test")));
  const std::vector<std::string> also{"listed.org", "other.net"};
  const auto run = [&](std::size_t threads) {
    BuildPolicy policy;
    policy.threads = threads;
    return run_sync(build_zones_checked(DomainRegistry(db_), also, master(), policy));
  };

  // A first build on four threads mints every zone's keys once, the
  // children's among them while their parents are being built.
  const dns::BuiltZones first = run(4);
  ASSERT_EQ(first.zones.size(), 11u);
  EXPECT_EQ(first.kept, std::vector<std::string>{"solo.org"});
  const dns::Zone& top = *zone(first, "a.org");
  const dns::Zone& child = *zone(first, "b.a.org");
  const dns::Rdata* child_ksk = nullptr;
  for (const auto& r : child.records)
    if (auto* k = r.rdata.get<dns::Rdata::Dnskey>(); k && k->flags == 257) child_ksk = &r.rdata;
  ASSERT_TRUE(child_ksk);
  std::vector<dns::Rdata> ds_in_parent;
  for (const auto& r : top.records)
    if (r.name.text == "b.a.org" && r.rdata.get<dns::Rdata::Ds>()) ds_in_parent.push_back(r.rdata);
  EXPECT_EQ(ds_in_parent, std::vector<dns::Rdata>{dns::dnssec::ds_for(child.origin, *child_ksk).value()});

  // Later builds: one thread after another in the caller, or on workers.
  const dns::BuiltZones serial = run(0);
  const dns::BuiltZones parallel = run(3);
  EXPECT_EQ(unsigned_octets(parallel.zones), unsigned_octets(serial.zones));
  EXPECT_EQ(unsigned_octets(parallel.zones), unsigned_octets(first.zones));
  EXPECT_NE(parallel.zones, serial.zones);  // signed anew, not copied
  EXPECT_EQ(parallel.kept, serial.kept);
  EXPECT_EQ(parallel.complete, serial.complete);
  std::vector<std::string> origins;
  for (const auto& z : parallel.zones) origins.push_back(z.origin.text);
  EXPECT_EQ(origins, (std::vector<std::string>{"a.org", "b.a.org", "c.b.a.org", "d.org", "e.org", "f.org", "g.org",
                                               "h.org", "listed.org", "x.a.org", "other.net"}));
}

TEST(SignCacheTest, ACopyServesOneToTwoDaysForItsOwnContent) {
  SignCache cache;
  const dns::Zone z{dns::Name::make("x.org"), {}};
  cache.store("x.org", "digest", z, 1000);
  EXPECT_TRUE(cache.find("x.org", "digest", 1000 + SignCache::kReuseSecs - 1));
  EXPECT_FALSE(cache.find("x.org", "other digest", 1001));
  EXPECT_FALSE(cache.find("y.org", "digest", 1001));
  EXPECT_FALSE(cache.find("x.org", "digest", 999));  // a clock that went back
  EXPECT_FALSE(cache.find("x.org", "digest", 1000 + 2 * SignCache::kReuseSecs));
}

}  // namespace
}  // namespace mirvak::admin::zonebuild
