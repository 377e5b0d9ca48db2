#include "hygiene/engine.hpp"

#include "core/bytes.hpp"
#include "kv/testing/kv_testing.hpp"
#include "store/keys/keyspace.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <vector>

namespace mirvak::hygiene {
namespace {

using kv::testing::run_sync;

TEST(Hygiene, ContentChecks) {
  std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  std::string good = "From: a@x.example\r\nDate: Thu, 1 Jan 2026 00:00:00 +0000\r\nMessage-ID: <1@x>\r\nSubject: hello\r\n\r\nbody\r\n";
  EXPECT_EQ(virus_signature("prefix " + eicar + " suffix"), "virus signature detected (EICAR test)");
  EXPECT_FALSE(virus_signature(eicar.substr(0, 67)));
  struct Case {
    std::string raw, sender;
    std::uint32_t score;
  } cases[] = {
      {good, "a@x.example", 0},
      {"Subject: hello\r\n\r\n", "a@x.example", 4},
      {"Subject: FREEMONEYFORYOUNOW!\r\n\r\n", "a@x.example", 7},
      {"Subject: FREEMONEYFORYOUNOW!\r\n\r\n", "", 0},
      {"From: a@x\r\nSubject: FREEMONEYFORYOUNOW!\r\n\r\n", "a@x", 5},
      {"From: a@x\nSubject: FREEMONEYFORYOUNOW!\n\nFrom: in body\n", "a@x", 5},  // no Date, no Message-ID, shouting
      {"From: a@x\r\nDate: d\r\nMessage-ID: <m>\r\nSubject: Buy now cheap!\r\n\r\n", "a@x", 0},
      {"From: a@x\r\nDate: d\r\nMessage-ID: <m>\r\nSubject: AB!\r\n\r\n", "a@x", 0},  // too short to shout
      {"Subject: BUY NOW CHEAP!!!\r\n\r\n", "a@x", 4},  // blanks count: under four fifths capitals
  };
  for (const auto& c : cases) EXPECT_EQ(heuristic_score(c.raw, c.sender), c.score) << c.raw;
  Hygiene h(kv::Database{}, 60, 5, false);
  EXPECT_EQ(h.scan(good + eicar, "a@x"), "virus signature detected (EICAR test)");
  EXPECT_EQ(h.scan("Subject: FREEMONEYFORYOUNOW!\r\n\r\n", "a@x"), "message failed hygiene heuristics (score 7)");
  EXPECT_FALSE(h.scan(good, "a@x"));
  EXPECT_EQ(sender_domain("Bob@Mail.EXAMPLE"), "mail.example");
  EXPECT_EQ(sender_domain("a@b@c"), "c");
  EXPECT_EQ(sender_domain("nobody"), "");
  EXPECT_EQ(sender_domain("x@"), "");
}

TEST(Hygiene, GreylistingAndReputation) {
  kv::testing::TempDir dir;
  auto db = *kv::Database::open(dir.sub("db"), kv::EmbeddedOptions{.sync = false});
  Hygiene h(db, 60, 2, true);
  // First contact is greylisted; the record holds the first-seen time.
  EXPECT_EQ(run_sync(h.connection_check("192.0.2.1", "a@new.example")), Verdict::Greylist);
  auto key = greylist_key("192.0.2.1", "new.example");
  EXPECT_EQ(*run_sync(h.check_grey(key, now_secs() + 10, 60)), Verdict::Greylist);
  EXPECT_EQ(*run_sync(h.check_grey(key, now_secs() + 61, 60)), Verdict::Pass);
  // A fresh key through check_grey directly, with explicit times.
  auto other = greylist_key("192.0.2.2", "new.example");
  EXPECT_EQ(*run_sync(h.check_grey(other, 1000, 60)), Verdict::Greylist);
  EXPECT_EQ(*run_sync(h.check_grey(other, 1059, 60)), Verdict::Greylist);
  EXPECT_EQ(*run_sync(h.check_grey(other, 1060, 60)), Verdict::Pass);
  EXPECT_EQ(*run_sync(h.check_grey(other, 1001, 60)), Verdict::Greylist);  // never rewritten
  // The null sender and addresses without a domain are never greylisted.
  EXPECT_EQ(run_sync(h.connection_check("192.0.2.3", "")), Verdict::Pass);
  EXPECT_EQ(run_sync(h.connection_check("192.0.2.3", "postmaster")), Verdict::Pass);
  // Reputation: after two accepted messages the domain is trusted.
  run_sync(h.record_outcome("x@Trusted.example", true));
  run_sync(h.record_outcome("y@trusted.example", false));
  EXPECT_EQ(run_sync(h.connection_check("192.0.2.4", "z@trusted.example")), Verdict::Greylist);
  run_sync(h.record_outcome("x@trusted.example", true));
  EXPECT_EQ(run_sync(h.connection_check("192.0.2.5", "z@trusted.example")), Verdict::Pass);
  auto rep = run_sync(db.run([&](kv::Transaction& tr) { return tr.get(store::Keyspace::hyg_rep("trusted.example")); }));
  ASSERT_TRUE(rep && *rep);
  EXPECT_EQ(**rep, core::be64(2) + core::be64(1));
  // Greylisting off: always Pass, nothing written.
  Hygiene off(db, 60, 2, false);
  EXPECT_EQ(run_sync(off.connection_check("192.0.2.9", "a@never.example")), Verdict::Pass);
}

// Many sessions report at once, on several threads: reports of one domain
// are stored together, and every one of them counts exactly once.
TEST(Hygiene, ConcurrentOutcomeReportsAddUp) {
  kv::testing::TempDir dir;
  auto db = *kv::Database::open(dir.sub("db"), kv::EmbeddedOptions{.sync = false});
  Hygiene h(db, 60, 5, false);
  run_sync(h.record_outcome("old@busy.example", false));  // an existing record is added to
  struct Domain {
    std::string name;
    std::uint64_t accepted = 0, refused = 0;
  } domains[] = {{"busy.example", 0, 1}, {"other.example"}, {"third.example"}};
  boost::asio::thread_pool pool(4);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 600; ++i) {
    Domain& d = domains[i % 7 == 0 ? 1 : i % 11 == 0 ? 2 : 0];
    const bool accepted = i % 3 != 0;
    ++(accepted ? d.accepted : d.refused);
    done.push_back(boost::asio::co_spawn(pool, h.record_outcome("s" + std::to_string(i) + "@" + d.name, accepted),
                                         boost::asio::use_future));
  }
  for (auto& f : done) f.get();
  pool.join();
  for (const Domain& d : domains) {
    auto rep = run_sync(db.run([&](kv::Transaction& tr) { return tr.get(store::Keyspace::hyg_rep(d.name)); }));
    ASSERT_TRUE(rep && *rep) << d.name;
    EXPECT_EQ(**rep, core::be64(d.accepted) + core::be64(d.refused)) << d.name;
  }
  // A later report, with nothing else under way, is stored before its call returns.
  run_sync(h.record_outcome("late@other.example", true));
  auto rep = run_sync(db.run([&](kv::Transaction& tr) { return tr.get(store::Keyspace::hyg_rep("other.example")); }));
  ASSERT_TRUE(rep && *rep);
  EXPECT_EQ(**rep, core::be64(domains[1].accepted + 1) + core::be64(domains[1].refused));
}

// Reports handed over without waiting (the accepted outcome of a message)
// are stored by the writer in the background, many to a transaction;
// settle returns once every report handed over before it is stored.
TEST(Hygiene, HandedOverReportsAreStoredBySettle) {
  kv::testing::TempDir dir;
  auto db = *kv::Database::open(dir.sub("db"), kv::EmbeddedOptions{.sync = false});
  Hygiene h(db, 60, 5, false);
  const auto record = [&](const std::string& domain) {
    auto rep = run_sync(db.run([&](kv::Transaction& tr) { return tr.get(store::Keyspace::hyg_rep(domain)); }));
    EXPECT_TRUE(rep);
    return rep ? *rep : std::nullopt;
  };
  run_sync(h.settle());  // nothing handed over: returns at once

  // From several threads at once, interleaved with waiting reports.
  boost::asio::thread_pool pool(4);
  std::vector<std::future<void>> done;
  std::uint64_t accepted = 0, refused = 0;
  for (int i = 0; i < 400; ++i) {
    const bool ok = i % 5 != 0;
    ++(ok ? accepted : refused);
    const std::string sender = "s" + std::to_string(i) + "@Fast.example";
    if (i % 8 == 0) {
      done.push_back(boost::asio::co_spawn(pool, h.record_outcome(sender, ok), boost::asio::use_future));
      continue;
    }
    done.push_back(boost::asio::co_spawn(
        pool,
        [](const Hygiene& h, std::string sender, bool ok) -> boost::asio::awaitable<void> {
          h.report_outcome(co_await boost::asio::this_coro::executor, sender, ok);
        }(h, sender, ok),
        boost::asio::use_future));
  }
  // Untracked senders are ignored, as by record_outcome.
  done.push_back(boost::asio::co_spawn(
      pool,
      [](const Hygiene& h) -> boost::asio::awaitable<void> {
        const auto ex = co_await boost::asio::this_coro::executor;
        h.report_outcome(ex, "", true);
        h.report_outcome(ex, "postmaster", true);
        h.report_outcome(ex, std::string("a@bad\0.example", 15), true);
      }(h),
      boost::asio::use_future));
  for (auto& f : done) f.get();
  std::future<void> settled = boost::asio::co_spawn(pool, h.settle(), boost::asio::use_future);
  settled.get();
  // Settled: counted exactly once each, before the pool is done.
  EXPECT_EQ(record("fast.example"), core::be64(accepted) + core::be64(refused));
  pool.join();

  // One report on its own, then settle on another context.
  {
    boost::asio::io_context io;
    h.report_outcome(io.get_executor(), "late@fast.example", true);
    io.run();
  }
  EXPECT_EQ(record("fast.example"), core::be64(accepted + 1) + core::be64(refused));
  run_sync(h.settle());
}

// The outcome as a part of another transaction makes the same update as
// record_outcome, and only in a transaction that commits.
TEST(Hygiene, OutcomePartsUpdateTheRecordInTheirTransaction) {
  kv::testing::TempDir dir;
  auto db = *kv::Database::open(dir.sub("db"), kv::EmbeddedOptions{.sync = false});
  Hygiene h(db, 60, 5, false);
  EXPECT_EQ(h.outcome_part("", true), nullptr);
  EXPECT_EQ(h.outcome_part("postmaster", true), nullptr);
  EXPECT_EQ(h.outcome_part(std::string("a@bad\0.example", 15), true), nullptr);
  run_sync(h.record_outcome("a@Mixed.example", false));
  const auto apply = [&](std::shared_ptr<const OutcomePart> part, bool commit) {
    auto r = run_sync(db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      auto done = co_await part->apply(tr);
      EXPECT_TRUE(done);
      if (!commit) co_return std::unexpected(kv::Error(kv::Code::operation_failed, "test"));
      co_return kv::Result<void>{};
    }));
    EXPECT_EQ(r.has_value(), commit);
  };
  auto accepted = h.outcome_part("b@mixed.example", true);
  ASSERT_NE(accepted, nullptr);
  apply(accepted, true);
  apply(h.outcome_part("c@MIXED.example", true), true);
  apply(h.outcome_part("d@mixed.example", false), true);
  apply(h.outcome_part("e@mixed.example", true), false);  // rolled back
  auto rep = run_sync(db.run([&](kv::Transaction& tr) { return tr.get(store::Keyspace::hyg_rep("mixed.example")); }));
  ASSERT_TRUE(rep && *rep);
  EXPECT_EQ(**rep, core::be64(2) + core::be64(2));
  // Told by the transaction's owner, not by apply itself.
  EXPECT_FALSE(accepted->counted());
  accepted->committed();
  EXPECT_TRUE(accepted->counted());
}

TEST(Hygiene, GreylistRecordsArePrunedByAge) {
  kv::testing::TempDir dir;
  auto db = *kv::Database::open(dir.sub("db"), kv::EmbeddedOptions{.sync = false});
  Hygiene h(db, 60, 5, true);
  for (int i = 0; i < 10; ++i)
    run_sync(h.check_grey(greylist_key("192.0.2." + std::to_string(i), "d.example"), i < 6 ? 1000 : 5000, 60));
  auto removed = run_sync(h.prune_greylist(5000 + 100, 3000));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 6u);
  // A pruned pair starts afresh; a kept one keeps its first-seen time.
  EXPECT_EQ(*run_sync(h.check_grey(greylist_key("192.0.2.0", "d.example"), 5100, 60)), Verdict::Greylist);
  EXPECT_EQ(*run_sync(h.check_grey(greylist_key("192.0.2.9", "d.example"), 5100, 60)), Verdict::Pass);
  EXPECT_EQ(*run_sync(h.prune_greylist(5100, 3000, 1)), 0u);
}

// The prune loop's walk: page by page over the whole family, whatever the
// page size, removing only records past the age (and records too short to
// hold a time), each record looked at once.
TEST(Hygiene, GreylistPruneWalksEveryPage) {
  kv::testing::TempDir dir;
  auto db = *kv::Database::open(dir.sub("db"), kv::EmbeddedOptions{.sync = false});
  Hygiene h(db, 60, 5, true);
  std::set<std::string> young;
  for (int i = 0; i < 25; ++i) {
    const std::string key = greylist_key("192.0.2." + std::to_string(i), "walk.example");
    run_sync(h.check_grey(key, i % 3 == 0 ? 1000 : 9000, 60));
    if (i % 3 != 0) young.insert(key);
  }
  const std::string short_key = greylist_key("192.0.2.200", "walk.example");
  ASSERT_TRUE(run_sync(db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    tr.set(short_key, "abc");
    co_return kv::Result<void>{};
  })));
  // A neighbour family's key is never looked at.
  ASSERT_TRUE(run_sync(db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    tr.set(store::Keyspace::hyg_rep("walk.example"), core::be64(0) + core::be64(0));
    co_return kv::Result<void>{};
  })));
  for (std::size_t rows : {1u, 4u, 1000u}) {
    SCOPED_TRACE(rows);
    std::size_t examined = 0, removed = 0, pages = 0;
    std::string after;
    for (;;) {
      auto page = run_sync(h.prune_greylist_page(after, 9000 + 3600, 3600, rows));
      ASSERT_TRUE(page);
      ++pages;
      examined += page->examined;
      removed += page->removed;
      if (!page->next) break;
      after = *page->next;
    }
    if (rows == 1) {
      EXPECT_EQ(examined, 26u);
      EXPECT_EQ(removed, 10u);  // 9 old, 1 short
    } else {
      EXPECT_EQ(examined, young.size());
      EXPECT_EQ(removed, 0u);
    }
    EXPECT_GE(pages, (examined + rows - 1) / rows);
  }
  // What is left is exactly the young records; a pruned pair starts afresh.
  auto left = run_sync(db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
    co_return co_await tr.get_range(std::string("hyg\0grey\0", 9), std::string("hyg\0grey\x01", 9));
  }));
  ASSERT_TRUE(left);
  std::set<std::string> kept;
  for (const auto& row : left->rows) kept.insert(row.key);
  EXPECT_EQ(kept, young);
  EXPECT_TRUE(run_sync(db.run([&](kv::Transaction& tr) { return tr.get(store::Keyspace::hyg_rep("walk.example")); }))
                  .value());
  EXPECT_EQ(*run_sync(h.check_grey(greylist_key("192.0.2.0", "walk.example"), 9000 + 3600, 60)), Verdict::Greylist);
}

}  // namespace
}  // namespace mirvak::hygiene
