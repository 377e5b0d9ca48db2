#include "settings/refresh.hpp"
#include "core/log.hpp"
#include "settings/registry.hpp"
#include "settings/switches.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace mirvak::settings {
namespace {

using V = Value;

std::vector<Value> all(bool on, std::size_t n = SWITCH_COUNT) {
  return std::vector<Value>(n, V::Bool(on));
}

TEST(Switches, FallbacksAndTables) {
  Switches sw = Switches::from_fallbacks();
  const bool want[SWITCH_COUNT] = {true, true, false, false, true,  false,
                                   false, true, true, false, false, false};
  for (std::size_t n = 0; n < SWITCH_COUNT; ++n) {
    EXPECT_EQ(sw.get(n), want[n]) << n;
    // The fallback of each switch is its registry row's default truth.
    EXPECT_EQ(SWITCH_ROWS[n]->default_value.truth(), want[n]) << n;
  }
  EXPECT_EQ(sw.spam_threshold(), 90u);
  EXPECT_EQ(sw.spam_min_corpus(), 50u);
  EXPECT_EQ(sw.age_ms(1000), std::nullopt);
  EXPECT_EQ(sw.domains_age_ms(1000), std::nullopt);
  EXPECT_EQ(sw.domains_refreshed_ms(), std::nullopt);
  EXPECT_EQ(sw.domain_count(), 0u);
  // The switch list is the twelve rows in ascending key order.
  for (std::size_t pos = 1; pos < SWITCH_COUNT; ++pos) {
    EXPECT_LT(SWITCH_ROWS[SWITCH_LIST[pos - 1]]->key, SWITCH_ROWS[SWITCH_LIST[pos]]->key);
  }
  EXPECT_EQ(SWITCH_ROWS[6], &registry::MAIL_AV_ENABLED);
  EXPECT_EQ(SWITCH_ROWS[11], &registry::SPAM_AUTOLEARN);
}

TEST(Switches, ApplyRefusesWrongLengthAndWritesInPlace) {
  Switches sw = Switches::from_fallbacks();
  Switches reader = sw;  // another handle on the same snapshot
  for (std::size_t n : {11u, 13u, 0u}) {
    auto r = sw.apply(all(true, n), 500);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().expected, 12u);
    EXPECT_FALSE(reader.get(2));
    EXPECT_EQ(reader.age_ms(600), std::nullopt);
  }
  std::vector<Value> values = all(false);
  values.back() = V::Bool(true);  // "spam.enabled", switch 9
  values[0] = V::Int(3);          // "av.enabled", switch 6: a number counts by its truth
  values[1] = V::Int(0);          // "hygiene.enabled", switch 0
  ASSERT_TRUE(sw.apply(values, 500));
  EXPECT_TRUE(reader.get(9));
  EXPECT_TRUE(reader.get(6));
  EXPECT_FALSE(reader.get(0));
  EXPECT_FALSE(reader.get(4));
  EXPECT_EQ(reader.age_ms(700), 200u);
  EXPECT_EQ(reader.age_ms(400), 0u);  // clock went backwards
  EXPECT_EQ(reader.refreshed_ms(), 500u);
  EXPECT_FALSE(reader.get(12));
  sw.set(12, true);  // out of range: ignored
  EXPECT_FALSE(reader.get(12));
}

TEST(Switches, DomainOverlay) {
  Switches sw = Switches::from_fallbacks();
  DomainPolicy av_on{.min_corpus = 7, .bits = std::uint16_t(1u << 6), .threshold = 70};
  sw.apply_domains({{"example.org", av_on}, {"Mixed.Example", DomainPolicy{}}}, 1000);
  EXPECT_EQ(sw.domain_count(), 2u);
  EXPECT_EQ(sw.domains_age_ms(1500), 500u);
  EXPECT_EQ(sw.domains_age_ms(10), 0u);
  EXPECT_FALSE(sw.get(6));
  EXPECT_TRUE(sw.get_for(6, "example.org"));
  EXPECT_TRUE(sw.get_for(6, "EXAMPLE.Org"));
  EXPECT_FALSE(sw.get_for(6, "other.org"));
  // Names are stored lower-cased.
  EXPECT_TRUE(sw.policy_for("mixed.example"));
  // Platform-only switches never look at the overlay.
  sw.set(2, true);
  EXPECT_TRUE(sw.get_for(2, "example.org"));
  // The domain's policy decides every per-domain switch, including those the
  // platform has on.
  EXPECT_TRUE(sw.get(4));
  EXPECT_FALSE(sw.get_for(4, "example.org"));
  EXPECT_EQ(sw.spam_threshold_for("example.org"), 70u);
  EXPECT_EQ(sw.spam_min_corpus_for("Example.ORG"), 7u);
  sw.set_spam_policy(95, 11);
  EXPECT_EQ(sw.spam_threshold_for("other.org"), 95u);
  EXPECT_EQ(sw.spam_min_corpus_for("other.org"), 11u);
  // Replaced whole: the old entries are gone.
  sw.apply_domains({}, 2000);
  EXPECT_EQ(sw.domain_count(), 0u);
  EXPECT_FALSE(sw.policy_for("example.org"));
  EXPECT_FALSE(sw.get_for(6, "example.org"));
  EXPECT_EQ(sw.domains_refreshed_ms(), 2000u);
}

TEST(DomainPolicy, FromResolved) {
  auto bad = DomainPolicy::from_resolved(all(true, 11), V::Int(80), V::Int(5));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().expected, 12u);
  auto p = DomainPolicy::from_resolved(all(true), V::Int(70000), V::Int(-5));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->threshold, 90);
  EXPECT_EQ(p->min_corpus, 50u);
  EXPECT_EQ(p->bits, 0x0FF0);  // switches 4 to 11 only
  p = DomainPolicy::from_resolved(all(false), V::Bool(true), V::Int(4294967295));
  EXPECT_EQ(p->bits, 0);
  EXPECT_EQ(p->threshold, 90);
  EXPECT_EQ(p->min_corpus, 4294967295u);
  p = DomainPolicy::from_resolved(all(false), V::Int(65535), V::Int(4294967296));
  EXPECT_EQ(p->threshold, 65535);
  EXPECT_EQ(p->min_corpus, 50u);
}

TEST(Refresh, PlatformAndDomainResolution) {
  using namespace registry;
  PlatformDefaults env;
  env.set(RBL_ENABLED, V::Bool(true));
  env.set(SPAM_THRESHOLD, V::Int(85));
  SettingsMap stored;
  stored.set(HYGIENE_GREYLIST, Layer{V::Bool(false)});
  stored.set(SPAM_THRESHOLD, Layer{V::Int(200)});  // out of range: skipped, default applies
  stored.set(SPAM_MIN_CORPUS, Layer{V::Int(20)});
  stored.set(MAILAUTH_ENABLED, Layer{V::Bool(false)});

  Switches sw = Switches::from_fallbacks();
  refresh_platform(sw, &stored, &env, 42);
  EXPECT_TRUE(sw.get(2));    // from the environment
  EXPECT_FALSE(sw.get(1));   // stored
  EXPECT_FALSE(sw.get(4));   // stored false removes the protective default
  EXPECT_TRUE(sw.get(0));    // fallback
  EXPECT_EQ(sw.refreshed_ms(), 42u);
  // The stored value outranks the environment even when it is refused.
  EXPECT_EQ(sw.spam_threshold(), 90u);
  EXPECT_EQ(sw.spam_min_corpus(), 20u);
  EXPECT_EQ(platform_spam_policy(nullptr, &env).threshold, 85u);

  SettingsMap dom;
  dom.set(MAILAUTH_ENABLED, Layer{V::Bool(true)});
  dom.set(SPAM_ENABLED, Layer{V::Bool(true), true});
  dom.set(HYGIENE_ENABLED, Layer{V::Bool(false)});  // platform-only: ignored
  dom.set(SPAM_THRESHOLD, Layer{V::Int(60)});
  EXPECT_TRUE(overrides_domain_policy(dom));
  auto resolved = domain_policy(dom, &stored, &env);
  ASSERT_TRUE(resolved) << resolved.error();
  DomainPolicy p = *resolved;
  EXPECT_TRUE(p.get(4));
  EXPECT_TRUE(p.get(9));
  EXPECT_FALSE(p.get(0));
  EXPECT_TRUE(p.get(7));  // smtp.verify_recipients fallback on
  EXPECT_EQ(p.threshold, 60);
  EXPECT_EQ(p.min_corpus, 20u);
}

// A resolution list of the wrong length changes nothing and is reported in
// the refresh task's and the sweep's own words.
TEST(Refresh, LengthMismatchTexts) {
  core::log::Capture capture(core::log::Level::warn);
  Switches sw = Switches::from_fallbacks();
  for (std::size_t n : {std::size_t{11}, std::size_t{13}}) {
    EXPECT_FALSE(apply_platform_switches(sw, all(false, n), 7));
    EXPECT_TRUE(sw.get(0));
    EXPECT_FALSE(sw.refreshed_ms());
    auto policy = policy_from_values(all(true, n), V::Int(80), V::Int(5));
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error(),
              "the switch list and the resolution list disagree in length; the domain overlay was "
              "NOT replaced");
  }
  EXPECT_EQ(capture.count("the switch list and the resolution list disagree in length; the "
                          "snapshot was NOT updated"),
            2u);
  EXPECT_TRUE(apply_platform_switches(sw, all(false), 7));
  EXPECT_FALSE(sw.get(0));
  EXPECT_TRUE(policy_from_values(all(true), V::Int(80), V::Int(5)));
}

TEST(Refresh, WhichDomainsGetAPolicy) {
  using namespace registry;
  SettingsMap m;
  EXPECT_FALSE(overrides_domain_policy(m));
  m.set(SPAM_TRAP, Layer{V::Bool(true)});
  m.set(LINKS_TTL_DAYS, Layer{V::Int(3), true});
  m.set(HYGIENE_ENABLED, Layer{V::Bool(false)});
  EXPECT_FALSE(overrides_domain_policy(m));
  m.set(SPAM_MIN_CORPUS, Layer{V::Int(10)});
  EXPECT_TRUE(overrides_domain_policy(m));
  SettingsMap only_av;
  only_av.set(MAIL_AV_ENABLED, Layer{V::Bool(false)});
  EXPECT_TRUE(overrides_domain_policy(only_av));
}

// Readers run while a writer keeps rewriting every part of the snapshot.
// Each overlay generation g holds all of kDomains, every policy derived from
// g, so a reader can tell a torn overlay (a domain missing, policies of two
// generations in one lookup sequence going backwards, fields of a policy
// from different generations) from a whole one.
TEST(Switches, ConcurrentReadsDuringRewrites) {
  constexpr int kDomains = 16;
  constexpr std::uint32_t kGenerations = 3000;
  auto name = [](int i) { return "d" + std::to_string(i) + ".example"; };
  auto policy = [](std::uint32_t g) {
    return DomainPolicy{.min_corpus = g,
                        .bits = std::uint16_t((g & 0xFFu) << 4),
                        .threshold = std::uint16_t(g % 60000)};
  };
  auto overlay = [&](std::uint32_t g) {
    std::vector<std::pair<std::string, DomainPolicy>> out;
    for (int i = 0; i < kDomains; ++i) out.emplace_back(name(i), policy(g));
    return out;
  };

  Switches writer = Switches::from_fallbacks();
  writer.apply_domains(overlay(1), 1);
  writer.set_spam_policy(1, 1);
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::atomic<std::uint64_t> checks{0};

  auto reader = [&](Switches sw, int seed) {
    std::uint32_t last_gen = 0;
    std::uint64_t last_threshold = 0;
    std::uint64_t last_refresh = 0;
    int i = seed;
    std::uint64_t local = 0;
    started.fetch_add(1);
    while (!done.load(std::memory_order_acquire)) {
      i = (i * 7 + 3) % kDomains;
      std::string d = name(i);
      if (i % 3 == 0) d[0] = 'D';  // capitals take the lower-cased lookup
      auto p = sw.policy_for(d);
      ASSERT_TRUE(p) << d;  // never between two overlays
      std::uint32_t g = p->min_corpus;
      ASSERT_EQ(*p, policy(g)) << "fields of different generations";
      ASSERT_GE(g, last_gen) << "overlay went back in time";
      last_gen = g;
      // The per-domain switch agrees with a policy no older than the last.
      bool nine = sw.get_for(9, d);
      auto q = sw.policy_for(d);
      ASSERT_TRUE(q);
      ASSERT_GE(q->min_corpus, g);
      if (q->min_corpus == g) {
        ASSERT_EQ(nine, p->get(9));
      }
      // Atomic cells: each read is a value the writer stored, never older
      // than one read before.
      std::uint64_t t = sw.spam_threshold();
      ASSERT_GE(t, last_threshold);
      last_threshold = t;
      auto r = sw.refreshed_ms();
      std::uint64_t rv = r ? *r : 0;
      ASSERT_GE(rv, last_refresh);
      last_refresh = rv;
      ASSERT_GE(sw.domain_count(), std::uint64_t(kDomains));
      ++local;
    }
    checks.fetch_add(local);
  };

  std::vector<std::thread> readers;
  for (int k = 0; k < 3; ++k) readers.emplace_back(reader, writer, k);
  while (started.load() < 3) std::this_thread::yield();
  for (std::uint32_t g = 2; g <= kGenerations; ++g) {
    auto next = overlay(g);
    if (g % 5 == 0) next.emplace_back("extra" + std::to_string(g) + ".example", policy(g));
    writer.apply_domains(std::move(next), g);
    writer.set_spam_policy(g, g);
    ASSERT_TRUE(writer.apply(all(g % 2 == 0), g));
    if (g % 64 == 0) std::this_thread::yield();
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_GT(checks.load(), 0u);
  EXPECT_EQ(writer.domain_count(), std::uint64_t(kDomains) + 1);
  EXPECT_EQ(writer.spam_threshold(), kGenerations);
  EXPECT_TRUE(writer.get(9));
}

}  // namespace
}  // namespace mirvak::settings
