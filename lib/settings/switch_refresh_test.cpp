/*
 * Runs the platform refresh, the overlay sweep and their loops against an embedded database in a
 * temporary directory. Records go in as raw JSON under the keyspace's keys, so each pass decodes
 * and resolves them as it would stored ones, and the outcome is read back through a `Switches`
 * handle. The tasks take that handle by value; their changes show in the test's copy because
 * copies share one snapshot. Every coroutine runs on the test's own thread, so a write made
 * through `put` has finished before the next pass reads.
 */
#include "settings/switch_refresh.hpp"

#include "core/metrics.hpp"
#include "kv/testing/kv_testing.hpp"
#include "settings/registry.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>

namespace mirvak::settings {
namespace {

using store::Keyspace;
using V = Value;

// One io_context for the whole test, destroyed after the database: the
// store's committer thread may drop its last reference to a finished
// commit's wake-up channel a moment after the waiting coroutine has moved
// on, and that channel must not outlive its io_context.
class SwitchRefresh : public ::testing::Test {
 protected:
  // Drives one coroutine to its end and gives its result; an exception thrown inside it comes out
  // of `fut.get()`.
  template <class Awaitable>
  auto run_sync(Awaitable a) {
    // `run()` leaves the context stopped once it is out of work. Without the restart a second call
    // would run nothing and `fut.get()` would wait forever.
    io_.restart();
    auto fut = boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future);
    io_.run();
    return fut.get();
  }

  void SetUp() override {
    auto db = kv::Database::open(dir_.path(), kv::EmbeddedOptions{.sync = false});
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on an unopened
    // database.
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }

  void put(std::string key, std::string value) {
    // The lambda borrows `key` and `value`; both outlive it because `run_sync` returns only when
    // the transaction coroutine is done.
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.set(key, value);
      co_return kv::Result<void>{};
    }));
    ASSERT_TRUE(r) << r.error().message();
  }
  // Empty `settings_json` leaves the member out altogether: `put_domain("plain.example", "")`
  // stores {"name":"plain.example"}. The text is pasted in unescaped, so names must need no JSON
  // escaping.
  void put_domain(const std::string& name, const std::string& settings_json) {
    std::string record = "{\"name\":\"" + name + "\"";
    if (!settings_json.empty()) record += ",\"settings\":" + settings_json;
    put(Keyspace::domain_index(name), record + "}");
  }

  boost::asio::io_context io_;  // declared first: outlives db_
  // Declared before `db_`, so the directory still exists while the database handle is destroyed.
  kv::testing::TempDir dir_;
  kv::Database db_;
};

TEST_F(SwitchRefresh, PlatformRecordDrivesTheSnapshot) {
  PlatformDefaults env;
  env.set(registry::RBL_ENABLED, V::Bool(true));
  Switches sw = Switches::from_fallbacks();

  // Absent record: environment and fallbacks.
  auto first = run_sync(refresh_platform_switches(db_, sw, env));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->empty());
  // Switch 2 is off in the fallbacks, so reading it as on shows that the environment layer was
  // applied.
  EXPECT_TRUE(sw.get(2));
  EXPECT_TRUE(sw.refreshed_ms());

  put(Keyspace::platform_settings(),
      R"({"rbl.enabled":{"value":false},"spam.enabled":{"value":true},"spam.threshold":{"value":75}})");
  auto second = run_sync(refresh_platform_switches(db_, sw, env));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 3u);
  // The stored false outranks the environment's true.
  EXPECT_FALSE(sw.get(2));
  EXPECT_TRUE(sw.get(9));
  EXPECT_EQ(sw.spam_threshold(), 75u);

  // A record that does not decode counts as empty: back to the environment.
  put(Keyspace::platform_settings(), R"({"rbl.enabled":{"locked":true}})");
  auto third = run_sync(refresh_platform_switches(db_, sw, env));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
  EXPECT_TRUE(sw.get(2));
  // The previous pass had turned switch 9 on and set the threshold to 75. Both going back shows
  // that a pass rewrites every value, including those the record no longer names.
  EXPECT_FALSE(sw.get(9));
  EXPECT_EQ(sw.spam_threshold(), 90u);
}

TEST_F(SwitchRefresh, DomainSweepBuildsAndKeepsTheOverlay) {
  PlatformDefaults env;
  SettingsMap platform;
  // 80 differs from the fallback of 90 and is never put into `sw`, so finding it in a domain's
  // policy later proves that the sweep resolves over this map, not over the snapshot.
  platform.set(registry::SPAM_THRESHOLD, Layer{V::Int(80)});
  Switches sw = Switches::from_fallbacks();

  put_domain("plain.example", "");
  put_domain("links.example", R"({"links.ttl_days":{"value":3}})");
  put_domain("av.example", R"({"av.enabled":{"value":true}})");
  put_domain("spam.example", R"({"spam.enabled":{"value":true,"locked":true},"spam.min_corpus":{"value":5}})");
  auto n = run_sync(sweep_domain_overlay(db_, sw, platform, env, 100));
  ASSERT_TRUE(n) << n.error();
  // Four records give two policies: one domain has no settings and another sets only
  // links.ttl_days, which is neither a switch nor a spam number.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(sw.domain_count(), 2u);
  EXPECT_TRUE(sw.get_for(6, "av.example"));
  EXPECT_FALSE(sw.get_for(6, "spam.example"));
  EXPECT_TRUE(sw.get_for(9, "spam.example"));
  EXPECT_EQ(sw.spam_threshold_for("spam.example"), 80u);  // platform layer under the domain
  EXPECT_EQ(sw.spam_min_corpus_for("spam.example"), 5u);
  EXPECT_FALSE(sw.policy_for("links.example"));
  EXPECT_EQ(core::metrics::SWITCH_DOMAIN_OVERLAY.value(), 2u);
  EXPECT_EQ(core::metrics::SWITCH_DOMAIN_OVERLAY_NEVER_REFRESHED.value(), 0u);

  // Too many domains, or one record that does not decode: the overlay stays.
  std::uint64_t failures = core::metrics::SWITCH_DOMAIN_SWEEP_FAILURES.value();
  auto capped = run_sync(sweep_domain_overlay(db_, sw, platform, env, 3));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), "more hosted domains than MIRVAK_DOMAIN_OVERLAY_MAX (3)");
  // av.enabled takes a boolean, so the string "yes" makes this one record undecodable and with it
  // fails the whole sweep.
  put_domain("broken.example", R"({"av.enabled":{"value":"yes"}})");
  auto broken = run_sync(sweep_domain_overlay(db_, sw, platform, env, 100));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("domain record broken.example does not decode: "))
      << broken.error();
  EXPECT_EQ(core::metrics::SWITCH_DOMAIN_SWEEP_FAILURES.value(), failures + 2);
  EXPECT_EQ(sw.domain_count(), 2u);
  EXPECT_TRUE(sw.get_for(6, "av.example"));
}

TEST_F(SwitchRefresh, SweepReadsPastOneBatch) {
  Switches sw = Switches::from_fallbacks();
  auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    for (int i = 0; i < 1203; ++i) {
      std::string name = "d" + std::to_string(i) + ".example";
      // These records carry no name member, yet the lookup of d1202.example below must succeed, so
      // the name has to come from the index key. Switch 8 is on in the fallbacks; turning it off
      // makes a domain's policy distinguishable from the platform value.
      tr.set(Keyspace::domain_index(name),
             "{\"settings\":{\"smtp.subaddress\":{\"value\":false}}}");
    }
    co_return kv::Result<void>{};
  }));
  ASSERT_TRUE(r);
  // The temporary map and defaults are passed by reference into a coroutine. They last until the
  // end of this full expression, by which time `run_sync` has finished it; storing the awaitable
  // first and running it later would leave the references dangling.
  auto n = run_sync(sweep_domain_overlay(db_, sw, SettingsMap{}, PlatformDefaults{}, 50000));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1203u);
  EXPECT_FALSE(sw.get_for(8, "d1202.example"));
  EXPECT_TRUE(sw.get(8));
  // One below the number of records, so the limit must hold across batches too.
  auto capped = run_sync(sweep_domain_overlay(db_, sw, SettingsMap{}, PlatformDefaults{}, 1202));
  EXPECT_FALSE(capped);
}

TEST_F(SwitchRefresh, LoopsRunAPassAtOnceAndStopWhenOff) {
  put(Keyspace::platform_settings(), R"({"hygiene.enabled":{"value":false}})");
  put_domain("av.example", R"({"av.enabled":{"value":true}})");
  auto env = std::make_shared<const PlatformDefaults>();
  Switches sw = Switches::from_fallbacks();

  // Interval 0: nothing runs.
  run_sync(run_platform_refresh(db_, sw, env, std::chrono::seconds(0)));
  // The platform callback is empty and calling it would throw, so this also shows that an interval
  // of 0 returns before asking for the platform layer.
  run_sync(run_domain_sweep(db_, sw, env, std::chrono::seconds(0), 10, {}));
  EXPECT_TRUE(sw.get(0));
  EXPECT_FALSE(sw.refreshed_ms());

  boost::asio::io_context& io = io_;
  // The earlier `run_sync` calls left the context stopped.
  io.restart();
  // Both loops reach `seen` by reference, one writing and one copying it. They share a single
  // thread, so no lock is needed, and the overlay outcome does not depend on which pass comes
  // first.
  SettingsMap seen;
  int calls = 0;
  boost::asio::cancellation_signal stop_platform, stop_sweep;
  boost::asio::co_spawn(io,
                        run_platform_refresh(db_, sw, env, std::chrono::seconds(3600),
                                             [&](const SettingsMap& m, std::uint64_t at) {
                                               seen = m;
                                               EXPECT_GT(at, 0u);
                                               ++calls;
                                             }),
                        boost::asio::bind_cancellation_slot(stop_platform.slot(),
                                                            boost::asio::detached));
  boost::asio::co_spawn(io,
                        run_domain_sweep(db_, sw, env, std::chrono::seconds(3600), 10,
                                         [&] { return seen; }),
                        boost::asio::bind_cancellation_slot(stop_sweep.slot(),
                                                            boost::asio::detached));
  // Handlers run one at a time until both first passes have shown their effect. A stalled loop
  // makes `run_one_for` return 0 after ten seconds, which fails the test instead of hanging it.
  // With an interval of an hour, no second pass can raise `calls` to 2 meanwhile.
  while (!(calls == 1 && sw.domain_count() == 1)) {
    ASSERT_EQ(io.run_one_for(std::chrono::seconds(10)), 1u) << "no progress";
  }
  // Cancelling ends both loops (they wait between passes).
  stop_platform.emit(boost::asio::cancellation_type::terminal);
  stop_sweep.emit(boost::asio::cancellation_type::terminal);
  // Returns early once no work is left, which also marks the context stopped; a loop still waiting
  // on its interval would leave `stopped()` false.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped()) << "the loops did not end when cancelled";
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(sw.get(0));
  EXPECT_TRUE(sw.get_for(6, "av.example"));
  EXPECT_TRUE(seen.get(registry::HYGIENE_ENABLED));
}

TEST(SwitchRefreshConfig, FromEnv) {
  auto d = SwitchRefreshConfig::from_env(core::env::Source{});
  EXPECT_EQ(d.platform_secs, 10u);
  EXPECT_EQ(d.domain_secs, 60u);
  EXPECT_EQ(d.overlay_max, 50000u);
  // "0" has to arrive as 0, since that turns a loop off, while "soon" does not parse and leaves 60
  // in place.
  auto c = SwitchRefreshConfig::from_env(core::env::Source{
      {"MIRVAK_SWITCH_REFRESH_SECS", "0"},
      {"MIRVAK_DOMAIN_SWITCH_REFRESH_SECS", "soon"},
      {"MIRVAK_DOMAIN_OVERLAY_MAX", "7"}});
  EXPECT_EQ(c.platform_secs, 0u);
  EXPECT_EQ(c.domain_secs, 60u);
  EXPECT_EQ(c.overlay_max, 7u);
}

}  // namespace
}  // namespace mirvak::settings
