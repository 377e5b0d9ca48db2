#include "admin/domains/registry.hpp"

#include <gtest/gtest.h>

#include "admin/testing/registry_fixture.hpp"
#include "settings/layer_cache.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin {
namespace {

using kv::testing::run_sync;
using store::Keyspace;

class DomainRegistryTest : public testing::RegistryTest {
 protected:
  void domain(const std::string& name, const std::string& tenant) {
    DomainRecord r;
    r.domain_id = "id-" + name;
    r.domain = name;
    r.tenant = tenant;
    put(Keyspace::domain_index(name), r.encode());
    put(Keyspace::domain_by_id(r.domain_id), r.encode());
  }
  DomainRegistry domains() { return DomainRegistry(db_); }
};

TEST_F(DomainRegistryTest, ReadsByNameAndIdByteForByte) {
  domain("ex.org", "t1");
  put(Keyspace::domain_index("empty.org"), "");
  put(Keyspace::domain_index("junk.org"), R"({"domain":"junk.org"})");
  auto byname = run_sync(domains().get_by_name("ex.org")).value();
  ASSERT_TRUE(byname);
  EXPECT_EQ(byname->tenant, "t1");
  EXPECT_EQ(run_sync(domains().get_by_id("id-ex.org")).value(), byname);
  EXPECT_EQ(run_sync(domains().get_by_name("EX.org")).value(), std::nullopt);
  EXPECT_EQ(run_sync(domains().get_by_name("empty.org")).value(), std::nullopt);
  EXPECT_EQ(run_sync(domains().get_by_name("junk.org")).value(), std::nullopt);
  EXPECT_EQ(run_sync(domains().get_by_id("nope")).value(), std::nullopt);
}

TEST_F(DomainRegistryTest, ScanLimitsCountsAndTruncation) {
  auto empty = run_sync(domains().scan(0)).value();
  EXPECT_TRUE(empty.domains.empty());
  EXPECT_FALSE(empty.truncated);
  EXPECT_EQ(empty.undecodable, 0u);

  for (const char* d : {"c.org", "a.org", "e.org"}) domain(d, "t");
  put(Keyspace::domain_index("b.org"), "not json");
  put(Keyspace::domain_index("d.org"), "{}");
  auto all = run_sync(domains().scan(10)).value();
  ASSERT_EQ(all.domains.size(), 3u);
  EXPECT_EQ(all.domains[0].domain, "a.org");
  EXPECT_EQ(all.domains[2].domain, "e.org");
  EXPECT_EQ(all.undecodable, 2u);
  EXPECT_FALSE(all.truncated);

  auto three = run_sync(domains().scan(3)).value();
  EXPECT_EQ(three.domains.size(), 3u);
  EXPECT_FALSE(three.truncated);
  auto two = run_sync(domains().scan(2)).value();
  EXPECT_EQ(two.domains.size(), 2u);
  EXPECT_TRUE(two.truncated);
  EXPECT_TRUE(run_sync(domains().scan(0)).value().truncated);

  // More rows than one page are all read.
  for (int i = 0; i < 600; ++i) domain("bulk" + std::to_string(1000 + i) + ".org", "t");
  EXPECT_EQ(run_sync(domains().scan(10000)).value().domains.size(), 603u);
}

TEST_F(DomainRegistryTest, SetSettingWritesAllThreeCopiesAndDropsTheCachedLayer) {
  DomainRecord r;
  r.domain_id = "id-ex.org";
  r.domain = "ex.org";
  r.tenant = "t1";
  r.created_at = 7;
  put(Keyspace::domain(r.tenant, r.domain), r.encode());
  put(Keyspace::domain_index(r.domain), r.encode());
  put(Keyspace::domain_by_id(r.domain_id), r.encode());
  // A cached (empty) layer of the domain is dropped by the write.
  settings::LayerCache& cache = settings::layer_cache();
  const std::string cache_key = settings::domain_key("ex.org");
  settings::CachedLayer entry;
  entry.at_ms = settings::now_ms();
  cache.put(cache_key, entry);
  ASSERT_TRUE(cache.get(cache_key, settings::now_ms()));

  const settings::Layer locked{settings::Value::Int(60), true};
  auto written = run_sync(domains().set_setting("id-ex.org", "spam.threshold", locked)).value();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->settings.get("spam.threshold"), std::optional<settings::Layer>(locked));
  EXPECT_EQ(written->created_at, 7u) << "the other members are written back as read";
  EXPECT_FALSE(cache.get(cache_key, settings::now_ms()));
  const auto by_id = get(Keyspace::domain_by_id("id-ex.org"));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(get(Keyspace::domain("t1", "ex.org")), by_id);
  EXPECT_EQ(get(Keyspace::domain_index("ex.org")), by_id);
  EXPECT_EQ(DomainRecord::decode(*by_id), written);

  // Clearing an absent key rewrites the record; clearing the last key drops the member.
  ASSERT_TRUE(run_sync(domains().set_setting("id-ex.org", "links.ttl_days", std::nullopt)).value());
  auto cleared = run_sync(domains().set_setting("id-ex.org", "spam.threshold", std::nullopt)).value();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->settings.empty());
  EXPECT_EQ(get(Keyspace::domain_by_id("id-ex.org")), std::optional<std::string>(r.encode()));

  // Unknown or damaged: none, nothing written.
  EXPECT_EQ(run_sync(domains().set_setting("nope", "spam.threshold", locked)).value(), std::nullopt);
  EXPECT_FALSE(get(Keyspace::domain_by_id("nope")));
  put(Keyspace::domain_by_id("id-bad"), "{broken");
  EXPECT_EQ(run_sync(domains().set_setting("id-bad", "spam.threshold", locked)).value(), std::nullopt);
  EXPECT_EQ(get(Keyspace::domain_by_id("id-bad")), std::optional<std::string>("{broken"));
}

}  // namespace
}  // namespace mirvak::admin
