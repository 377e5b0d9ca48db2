/*
 * Tests the cache with small private instances and hand-picked times, so that no test has to
 * sleep; the process-wide instance appears just in the last one. The metric counters are shared by
 * the whole process, so the tests compare differences from a snapshot, never absolute values.
 */
#include "settings/layer_cache.hpp"

#include "core/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::settings {
namespace {

using core::metrics::SETTINGS_CACHE_EVICTIONS;
using core::metrics::SETTINGS_CACHE_HITS;
using core::metrics::SETTINGS_CACHE_MISSES;

// The member initialisers read the counters at construction, so an object must be created just
// before the steps it measures.
struct Counts {
  std::uint64_t hits = SETTINGS_CACHE_HITS.value();
  std::uint64_t misses = SETTINGS_CACHE_MISSES.value();
  std::uint64_t evictions = SETTINGS_CACHE_EVICTIONS.value();
  std::uint64_t hits_since() const { return SETTINGS_CACHE_HITS.value() - hits; }
  std::uint64_t misses_since() const { return SETTINGS_CACHE_MISSES.value() - misses; }
  std::uint64_t evictions_since() const { return SETTINGS_CACHE_EVICTIONS.value() - evictions; }
};

// The layer keeps its default, an empty map, since most tests look at keys and times alone.
CachedLayer entry(std::uint64_t at, std::string domain = "", bool missing = false) {
  CachedLayer e;
  e.domain_name = std::move(domain);
  e.at_ms = at;
  e.missing = missing;
  return e;
}

TEST(LayerCache, EnvironmentNumbers) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t want;
  };
  // The fallback of 5000 answers for text that is missing, empty, signed with "-", padded,
  // followed by a unit, doubly signed or too large (2^64). "0" is a valid number and must not be
  // taken for a missing one.
  const Case cases[] = {
      {std::nullopt, 5000}, {"", 5000},     {"-1", 5000},   {"abc", 5000},          {" 7000", 5000},
      {"7000ms", 5000},     {"+7000", 7000}, {"0", 0},       {"18446744073709551616", 5000},
      {"++7", 5000},        {"12", 12},
  };
  for (const Case& c : cases) {
    core::env::Source::Map vars;
    if (c.text) vars["MIRVAK_SETTINGS_CACHE_TTL_MS"] = *c.text;
    auto cache = LayerCache::from_env(core::env::Source(vars));
    EXPECT_EQ(cache->ttl_ms(), c.want) << (c.text ? *c.text : "(unset)");
    // The other variable is unset in each case, so its default must hold whatever the first one
    // says.
    EXPECT_EQ(cache->max(), 50000u);
  }
  EXPECT_EQ(LayerCache::from_env(core::env::Source{{"MIRVAK_SETTINGS_CACHE_MAX", "+3"}})->max(), 3u);
}

TEST(LayerCache, TtlZeroStoresNothingAndCountsNothing) {
  LayerCache cache(0, 10);
  Counts before;
  // With a limit of 0 put returns before touching the map, and get returns before either counter.
  cache.put(account_key("a@x.test"), entry(1000, "x.test"));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.get(account_key("a@x.test"), 1000));
  EXPECT_EQ(before.hits_since(), 0u);
  EXPECT_EQ(before.misses_since(), 0u);
}

TEST(LayerCache, EntriesAnswerUpToTheirAgeLimit) {
  LayerCache cache(5000, 10);
  const std::string key = domain_key("x.test");
  auto layer = std::make_shared<SettingsMap>();
  layer->set("links.ttl_days", Layer{Value::Int(3), true});
  CachedLayer e = entry(10'000);
  // Replaces the default map with a known one, so that its pointer can be recognised in the hit.
  e.layer = layer;
  cache.put(key, e);

  Counts before;
  auto hit = cache.get(key, 15'000);  // age equals the limit: still fresh
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->layer.get(), layer.get()) << "a hit shares the map, it does not copy it";
  EXPECT_EQ(before.hits_since(), 1u);

  // One millisecond past the limit: 15001 - 10000 = 5001.
  EXPECT_FALSE(cache.get(key, 15'001));
  EXPECT_FALSE(cache.get(key, 9'999)) << "stamped in the future (clock stepped back)";
  EXPECT_FALSE(cache.get(domain_key("other.test"), 10'000));
  // A stale entry, a future stamp and an absent key each count as one miss.
  EXPECT_EQ(before.misses_since(), 3u);
  EXPECT_EQ(before.hits_since(), 1u);
  EXPECT_EQ(cache.size(), 1u) << "a stale entry stays until replaced";

  // Replacing the entry renews its stamp, which is what makes the same key answer again.
  cache.put(key, entry(15'001));
  EXPECT_TRUE(cache.get(key, 15'001));
}

TEST(LayerCache, OverflowEmptiesTheMapWhole) {
  LayerCache cache(5000, 2);
  Counts before;
  cache.put("k1", entry(1));
  cache.put("k2", entry(1));
  EXPECT_EQ(before.evictions_since(), 0u);
  // The map holds 2 of 2, so this put clears it, counts one eviction and leaves k3 alone.
  cache.put("k3", entry(1));
  EXPECT_EQ(before.evictions_since(), 1u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.get("k3", 1));
  EXPECT_FALSE(cache.get("k1", 1));

  // Brings the map back to two entries, k3 and k4, without an eviction.
  cache.put("k4", entry(1));
  cache.put("k3", entry(2));  // re-putting a present key of a full map empties it too
  EXPECT_EQ(before.evictions_since(), 2u);
  EXPECT_EQ(cache.size(), 1u);
  // k4 was still fresh at this time, so its absence comes from the clearing and not from age.
  EXPECT_FALSE(cache.get("k4", 2));

  LayerCache none(5000, 0);
  Counts zero;
  // Size 0 already reaches a limit of 0, so each of the three puts clears first and then stores
  // its entry.
  for (const char* k : {"a", "b", "a"}) {
    none.put(k, entry(1));
    EXPECT_EQ(none.size(), 1u);
  }
  EXPECT_EQ(zero.evictions_since(), 3u) << "with max 0 every put counts, also on an empty map";
}

TEST(LayerCache, KeysFoldOnlyAsciiCase) {
  // The explicit lengths are needed because a plain literal would end at the NUL: 2 bytes of
  // prefix and 16 of address make 18.
  EXPECT_EQ(account_key("Bob@Example.TEST"), std::string("a\0bob@example.test", 18));
  EXPECT_EQ(domain_key("Example.TEST"), std::string("d\0example.test", 14));
  EXPECT_EQ(domain_key(""), std::string("d\0", 2));
  // The first letter has the same bytes on both sides; just the ASCII "B" and "C" are folded.
  EXPECT_EQ(account_key("ÄBC@x"), account_key("Äbc@x"));
  EXPECT_NE(account_key("Ä@x"), account_key("ä@x")) << "non-ASCII letters are compared byte for byte";
  // Equal text under different kinds must give different keys.
  EXPECT_NE(account_key("x.test"), domain_key("x.test"));
}

TEST(LayerCache, InvalidationDropsOneKeyOrEverything) {
  LayerCache cache(5000, 10);
  cache.put(account_key("a@x.test"), entry(1, "x.test"));
  cache.put(account_key("b@x.test"), entry(1, "x.test"));
  // The other spelling folds to the same key, so it removes the entry stored in lower case.
  cache.invalidate(account_key("A@X.test"));
  EXPECT_FALSE(cache.get(account_key("a@x.test"), 1));
  EXPECT_TRUE(cache.get(account_key("b@x.test"), 1));
  // Removing an absent key is harmless: the entry for b stays and the size is still 1.
  cache.invalidate("absent");
  EXPECT_EQ(cache.size(), 1u);

  // The process cache: a domain settings write empties it whole.
  LayerCache& process = layer_cache();
  EXPECT_EQ(&process, &layer_cache());
  // Stamped with the real clock, since this instance is shared with other code in the process.
  process.put(domain_key("one.test"), entry(now_ms()));
  process.put(domain_key("two.test"), entry(now_ms()));
  process.put(account_key("c@two.test"), entry(now_ms(), "two.test"));
  // Written in another case than the stored key. The entries of two.test must go as well, since
  // the call clears more than the domain it names.
  invalidate_domain_layer("ONE.test");
  EXPECT_EQ(process.size(), 0u);
  // An empty map alone could also follow a failed change, so the flag is checked too.
  EXPECT_FALSE(process.damaged());
}

}  // namespace
}  // namespace mirvak::settings
