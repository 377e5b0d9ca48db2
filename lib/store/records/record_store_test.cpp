// Store operations on the small records: usage meters, vacation replies and
// correspondents, recoverable deletions and calendar alarms.
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "kv/testing/kv_testing.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/scan.hpp"
#include "store/testing/store_fixture.hpp"
#include "store/records/dmarc_flush.hpp"
#include "store/records/undelete.hpp"
#include "store/keys/values.hpp"

namespace mirvak::store {
namespace {

namespace asio = boost::asio;
using kv::testing::run_sync;

// A fresh embedded store in a temporary directory.
class RecordStoreFixture : public testing::ScratchStoreTest {};

// ---- Usage meters --------------------------------------------------------------------

TEST_F(RecordStoreFixture, MeterAddsAreAtomicAndZeroWritesNothing) {
  auto size_after_zero = run_sync([](kv::Database db) -> asio::awaitable<std::size_t> {
    kv::Transaction tr = db.create_transaction();
    meter::add_in_txn(tr, "t1", meter::Counter::MsgsIn, 20000, 0);
    co_return tr.approximate_size();
  }(db_));
  EXPECT_EQ(size_after_zero, 0u);

  // Two transactions that both started before either committed.
  auto r = run_sync([](kv::Database db) -> asio::awaitable<kv::Result<void>> {
    kv::Transaction a = db.create_transaction();
    kv::Transaction b = db.create_transaction();
    auto try_11 = co_await a.get("unrelated");
    MIRVAK_CO_TRY(std::move(try_11));
    auto try_12 = co_await b.get("unrelated");
    MIRVAK_CO_TRY(std::move(try_12));
    meter::add_in_txn(a, "t1", meter::Counter::MsgsIn, 20000, 1);
    meter::add_in_txn(b, "t1", meter::Counter::MsgsIn, 20000, 1);
    auto try_13 = co_await a.commit();
    MIRVAK_CO_TRY(std::move(try_13));
    auto try_14 = co_await b.commit();
    MIRVAK_CO_TRY(std::move(try_14));
    co_return kv::Result<void>{};
  }(db_));
  ASSERT_TRUE(r) << r.error().message();
  auto v = get(Keyspace::meter("t1", "msgs_in", 20000));
  ASSERT_TRUE(v);
  EXPECT_EQ(core::hex_encode(*v), "0200000000000000");
}

TEST_F(RecordStoreFixture, ListStockSamplesReadsThePeriodAndSkipsBadRows) {
  meter::StockSample s1{1, 1, 2, 100, 1, true};
  meter::StockSample s2{2, 1, 3, 200, 1, false};
  const std::string prefix = Keyspace::meter_stock("t1", 0).substr(0, Keyspace::meter_stock("t1", 0).size() - 10);
  put({{Keyspace::meter_stock("t1", 99), meter::encode_stock_sample(s1)},
       {Keyspace::meter_stock("t1", 100), meter::encode_stock_sample(s1)},
       {Keyspace::meter_stock("t1", 101), "{not json"},
       {Keyspace::meter_stock("t1", 102), meter::encode_stock_sample(s2)},
       {Keyspace::meter_stock("t1", 103), meter::encode_stock_sample(s2)},
       {Keyspace::meter_stock("t2", 101), meter::encode_stock_sample(s2)},
       {prefix + "000000010x", meter::encode_stock_sample(s2)}});
  auto r = run_sync(store_.list_stock_samples("t1", 100, 102));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (std::pair<std::uint64_t, meter::StockSample>{100, s1}));
  EXPECT_EQ((*r)[1], (std::pair<std::uint64_t, meter::StockSample>{102, s2}));
}

TEST_F(RecordStoreFixture, ListMetersAndGetPeriod) {
  auto adds = run_sync([](kv::Database db) -> asio::awaitable<kv::Result<void>> {
    co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
      meter::add_in_txn(tr, "t1", meter::Counter::BytesIn, 9, 1);
      meter::add_in_txn(tr, "t1", meter::Counter::BytesIn, 10, 500);
      meter::add_in_txn(tr, "t1", meter::Counter::BytesIn, 10, 20);
      meter::add_in_txn(tr, "t1", meter::Counter::BytesIn, 12, 7);
      meter::add_in_txn(tr, "t1", meter::Counter::BytesIn, 13, 1);
      meter::add_in_txn(tr, "t1", meter::Counter::MsgsIn, 11, 3);
      co_return kv::Result<void>{};
    });
  }(db_));
  ASSERT_TRUE(adds);
  put({{Keyspace::meter("t1", "bytes_in", 11), "short"}});
  auto days = run_sync(store_.list_meters("t1", meter::Counter::BytesIn, 10, 12));
  ASSERT_TRUE(days);
  EXPECT_EQ(*days, (std::vector<std::pair<std::uint64_t, std::int64_t>>{{10, 520}, {12, 7}}));

  auto none = run_sync(store_.get_period("t1", "2024-02"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  meter::PeriodUsage p;
  p.period = "2024-02";
  p.msgs_in = 4;
  put({{Keyspace::usage_period("t1", "2024-02"), meter::encode_period_usage(p)},
       {Keyspace::usage_period("t1", "2024-03"), "{}"}});
  EXPECT_EQ(run_sync(store_.get_period("t1", "2024-02")).value(), p);
  EXPECT_FALSE(run_sync(store_.get_period("t1", "2024-03")).value());
}

// ---- JMAP EmailSubmission records ------------------------------------------------------

TEST_F(RecordStoreFixture, EmailSubmissionsListTheGreatestIdsInOrder) {
  for (const char* id : {"S3", "S1", "S2"})
    ASSERT_TRUE(run_sync(store_.put_email_submission("t", "a", id, std::string("{\"id\":\"") + id + "\"}")));
  ASSERT_TRUE(run_sync(store_.put_email_submission("t", "b", "S9", "{}")));  // another account's
  EXPECT_EQ(run_sync(store_.get_email_submission("t", "a", "S2")).value(), std::optional<std::string>("{\"id\":\"S2\"}"));
  EXPECT_EQ(run_sync(store_.get_email_submission("t", "a", "S9")).value(), std::nullopt);
  auto two = run_sync(store_.list_email_submissions("t", "a", 2)).value();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].second, "{\"id\":\"S2\"}");
  EXPECT_EQ(two[1].second, "{\"id\":\"S3\"}");
  EXPECT_EQ(two[1].first, Keyspace::email_submission("t", "a", "S3"));
  EXPECT_EQ(run_sync(store_.list_email_submissions("t", "a", 256)).value().size(), 3u);
}

TEST_F(RecordStoreFixture, EmailSubmissionsRaiseTheStateOncePerRecord) {
  EXPECT_EQ(run_sync(store_.email_submission_state("t", "a")).value(), 0u);
  EXPECT_EQ(run_sync(store_.put_email_submission("t", "a", "Sb", "{}")).value(), 1u);
  EXPECT_EQ(run_sync(store_.put_email_submission("t", "a", "Sa", "{}")).value(), 2u);
  // The same record again (a rerun): no new state, no second log entry.
  EXPECT_EQ(run_sync(store_.put_email_submission("t", "a", "Sb", "{}")).value(), 2u);
  EXPECT_EQ(run_sync(store_.put_email_submission("t", "b", "Sz", "{}")).value(), 1u);  // another account's
  EXPECT_EQ(run_sync(store_.email_submission_state("t", "a")).value(), 2u);
  // The state counter and the log are not submission records.
  EXPECT_EQ(run_sync(store_.list_email_submissions("t", "a", 256)).value().size(), 2u);

  struct Case {
    std::uint64_t since;
    std::size_t limit;
    std::vector<std::pair<std::uint64_t, std::string>> created;
    bool more;
  };
  const Case cases[] = {
      {0, 10, {{1, "Sb"}, {2, "Sa"}}, false},
      {0, 1, {{1, "Sb"}}, true},
      {1, 10, {{2, "Sa"}}, false},
      {2, 10, {}, false},
      {UINT64_MAX, 10, {}, false},
  };
  for (const auto& c : cases) {
    auto got = run_sync(store_.email_submission_changes_since("t", "a", c.since, c.limit)).value();
    EXPECT_EQ(got.state, 2u) << c.since;
    EXPECT_EQ(got.created, c.created) << c.since << " " << c.limit;
    EXPECT_EQ(got.more, c.more) << c.since << " " << c.limit;
  }
  EXPECT_FALSE(run_sync(store_.put_email_submission("t", "a", std::string("S\0x", 3), "{}")));
}

// ---- Vacation replies and correspondents ----------------------------------------------

TEST_F(RecordStoreFixture, VacationReplyClaimsRespectTheInterval) {
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 0;  // a digest may well contain zero bytes
  digest[31] = 9;
  auto claim = [&](std::int64_t now) {
    return run_sync(store_.claim_vacation_reply("t", "a", digest, now, 100)).value();
  };
  EXPECT_TRUE(claim(1000));
  EXPECT_FALSE(claim(1050));
  EXPECT_FALSE(claim(1099));
  EXPECT_TRUE(claim(1100));
  auto stored = get(Keyspace::vacation_sent(
      "t", "a", std::string_view(reinterpret_cast<const char*>(digest.data()), 32)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(core::hex_encode(*stored), "4c04000000000000");
  // Saturating difference: a clock far in the past never wraps into a claim.
  EXPECT_FALSE(claim(std::numeric_limits<std::int64_t>::min()));

  // Concurrent claims for one sender: one wins.
  std::array<std::uint8_t, 32> other{};
  other[0] = 1;
  net::Runtime rt(2);
  std::vector<std::future<std::expected<bool, StoreError>>> claims;
  for (int i = 0; i < 6; ++i)
    claims.push_back(asio::co_spawn(
        rt.executor(), store_.claim_vacation_reply("t", "a", other, 5000, 100), asio::use_future));
  int wins = 0;
  for (auto& f : claims) wins += f.get().value() ? 1 : 0;
  EXPECT_EQ(wins, 1);
}

// The DMARC report claim: one winner per domain and period among concurrent
// claimers, the claim time first in the marker, a domain with a zero byte
// refused.
TEST_F(RecordStoreFixture, DmarcReportClaimIsWonOnce) {
  net::Runtime rt(4);
  std::vector<std::future<std::expected<bool, StoreError>>> claims;
  for (int i = 0; i < 6; ++i)
    claims.push_back(asio::co_spawn(rt.executor(), store_.claim_dmarc_report("ex.org", 86400, 5000 + i),
                                    asio::use_future));
  int wins = 0;
  for (auto& f : claims) wins += f.get().value() ? 1 : 0;
  EXPECT_EQ(wins, 1);
  auto marker = get(Keyspace::dmarc_report_sent("ex.org", 86400));
  ASSERT_TRUE(marker);
  ASSERT_GE(marker->size(), 8u);
  const auto at = core::get_le64(*marker);
  ASSERT_TRUE(at);
  EXPECT_GE(*at, 5000u);
  EXPECT_LT(*at, 5006u);
  EXPECT_TRUE(run_sync(store_.claim_dmarc_report("ex.org", 2 * 86400, 1)).value());
  EXPECT_TRUE(run_sync(store_.claim_dmarc_report("other.org", 86400, 1)).value());
  EXPECT_FALSE(run_sync(store_.claim_dmarc_report("ex.org", 86400, 1)).value());
  // A claim whose send failed is removed and the next pass claims again; a
  // claim left pending by a claimer that stopped is taken over after its
  // lease; a sent report is never claimed again.
  EXPECT_TRUE(run_sync(store_.settle_dmarc_report("ex.org", 86400, *at, false)));
  EXPECT_FALSE(get(Keyspace::dmarc_report_sent("ex.org", 86400)));
  EXPECT_TRUE(run_sync(store_.claim_dmarc_report("ex.org", 86400, 9000)).value());
  EXPECT_FALSE(run_sync(store_.claim_dmarc_report("ex.org", 86400, 9000 + Store::kDmarcClaimLeaseSecs - 1)).value());
  EXPECT_TRUE(run_sync(store_.claim_dmarc_report("ex.org", 86400, 9000 + Store::kDmarcClaimLeaseSecs)).value());
  const std::uint64_t taken = 9000 + Store::kDmarcClaimLeaseSecs;
  EXPECT_TRUE(run_sync(store_.settle_dmarc_report("ex.org", 86400, 9000, true)));  // not its claim any more
  EXPECT_EQ(get(Keyspace::dmarc_report_sent("ex.org", 86400))->size(), 25u);
  EXPECT_TRUE(run_sync(store_.settle_dmarc_report("ex.org", 86400, taken, true)));
  EXPECT_EQ(get(Keyspace::dmarc_report_sent("ex.org", 86400))->size(), 24u);
  EXPECT_FALSE(run_sync(store_.claim_dmarc_report("ex.org", 86400, taken + 10 * Store::kDmarcClaimLeaseSecs)).value());
  auto refused = run_sync(store_.claim_dmarc_report(std::string("ex\0org", 6), 86400, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::Invalid);
}

// Observation counts are added, so the flush transaction must not add them
// twice when its commit went through but was reported unknown; one that
// did not go through adds them on its rerun.
TEST_F(RecordStoreFixture, DmarcObservationAddsCountOnceAcrossUnknownCommits) {
  std::array<std::uint8_t, 16> digest{};
  digest[0] = 7;
  auto add = [&](std::uint64_t count) {
    return run_sync(store_.add_dmarc_observations({{30, "ex.org", digest, "record", count}}));
  };
  auto stored = [&] {
    auto v = get(Keyspace::dmarc_obs(30, "ex.org", digest, true));
    return v ? *core::get_le64(*v) : 0;
  };
  ASSERT_TRUE(add(2));
  db_.inject_commit_fault(kv::CommitFault::unknown_after_apply);
  ASSERT_TRUE(add(3));
  EXPECT_EQ(stored(), 5u);
  db_.inject_commit_fault(kv::CommitFault::unknown_before_apply);
  ASSERT_TRUE(add(4));
  EXPECT_EQ(stored(), 9u);
  EXPECT_EQ(get(Keyspace::dmarc_obs(30, "ex.org", digest, false)), "record");
  auto rows = run_sync(store_.dmarc_observation_rows(30)).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].count, 9u);
}

// Each flush transaction leaves its marker; markers more than a day old,
// whoever wrote them, are cleared by later flushes.
TEST_F(RecordStoreFixture, DmarcFlushMarkersAreClearedOnceADayOld) {
  const std::uint64_t now = now_secs();
  std::array<std::uint8_t, 16> token{};
  const std::string old_marker = dmarc_flush_marker(now - kDmarcFlushMarkerLifeSecs - 60, token);
  const std::string young_marker = dmarc_flush_marker(now - 60, token);
  token[15] = 0xAB;
  EXPECT_EQ(core::hex_encode(dmarc_flush_marker(7, token)),
            core::hex_encode(std::string("dmarcflush\0", 11)) + "0000000000000007" + "00" +
                "000000000000000000000000000000ab");
  put({{old_marker, ""}, {young_marker, ""}});
  std::array<std::uint8_t, 16> digest{};
  ASSERT_TRUE(run_sync(store_.add_dmarc_observations({{30, "ex.org", digest, "record", 1}})));
  const std::string prefix = dmarc_flush_prefix();
  auto keys = run_sync([](kv::Database db, std::string prefix) -> asio::awaitable<kv::Result<std::vector<std::string>>> {
    co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::vector<std::string>>> {
      co_return co_await range_keys(tr, prefix, Keyspace::prefix_end(prefix), true);
    });
  }(db_, prefix)).value();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], young_marker);
  EXPECT_GE(keys[1], dmarc_flush_before(now - 5));  // this flush's own
  // Nothing to add writes nothing, not even a marker.
  ASSERT_TRUE(run_sync(store_.add_dmarc_observations({})));
}

TEST_F(RecordStoreFixture, NoteCorrespondentStoresTheTime) {
  const std::uint64_t before = now_secs();
  ASSERT_TRUE(run_sync(store_.note_correspondent("t", "a", " Bob@Example.org ")));
  auto v = get(Keyspace::correspondent("t", "a", "bob@example.org"));
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 8u);
  EXPECT_GE(*core::get_be64(*v), before);
}

TEST_F(RecordStoreFixture, CorrespondentReadsWhatSubmissionNoted) {
  EXPECT_FALSE(run_sync(store_.is_correspondent("t", "a", "bob@example.org")).value());
  ASSERT_TRUE(run_sync(store_.note_correspondent("t", "a", "bob@example.org")));
  // The address is compared trimmed and ASCII-lower-cased; other accounts see nothing.
  EXPECT_TRUE(run_sync(store_.is_correspondent("t", "a", " BOB@example.ORG")).value());
  EXPECT_FALSE(run_sync(store_.is_correspondent("t", "b", "bob@example.org")).value());
  EXPECT_TRUE(run_sync(store_.correspondent_or_unknown("t", "a", "Bob@Example.org")));

  // A failed read (a tenant text no key may hold) is logged and counts as no entry.
  core::log::Capture cap(core::log::Level::warn);
  EXPECT_FALSE(run_sync(store_.correspondent_or_unknown(std::string("t\0x", 3), "a", "bob@example.org")));
  EXPECT_TRUE(cap.contains("correspondent lookup failed; not suppressing"));
}

// ---- Recoverable deletions ----------------------------------------------------------

TEST_F(RecordStoreFixture, SameUidSameSecondInTwoMailboxesKeepsBothRecords) {
  const std::string inbox = undelete::encode("INBOX", std::string(40, 'a'), "");
  const std::string work = undelete::encode("Work", std::string(40, 'b'), "\\Seen");
  auto write = [&](std::string value) {
    return run_sync([](kv::Database db, std::string value)
                        -> asio::awaitable<std::expected<std::uint64_t, StoreError>> {
      co_return co_await db.run(
          [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::uint64_t, StoreError>> {
            co_return co_await undelete::put_in_txn(tr, "t", "a", 1000, 7, value);
          });
    }(db_, std::move(value)));
  };
  EXPECT_EQ(write(inbox), 1000u);
  EXPECT_EQ(write(work), 1001u);
  EXPECT_EQ(write(inbox), 1000u);  // a rerun of the same purge reuses its own slot
  EXPECT_EQ(get(Keyspace::undelete("t", "a", 1000, 7)), inbox);
  EXPECT_EQ(get(Keyspace::undelete("t", "a", 1001, 7)), work);

  auto refused = run_sync([](kv::Database db) -> asio::awaitable<std::expected<std::uint64_t, StoreError>> {
    kv::Transaction tr = db.create_transaction();
    co_return co_await undelete::put_in_txn(tr, "t", std::string("a\0b", 3), 1, 1, "v");
  }(db_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::Invalid);
}

// ---- Alarm claims -----------------------------------------------------------------

class AlarmFixture : public RecordStoreFixture {
 protected:
  AlarmSlot slot{"t1", "a1", "cal", "ev.ics", 4000};

  void schedule(std::int64_t when) {
    put({{slot.at_key(), core::be64(static_cast<std::uint64_t>(when))},
         {Keyspace::alarm_due(when, slot.tenant, slot.account, slot.collection, slot.object),
          std::string(1, '\x01')}});
  }
  std::expected<bool, StoreError> claim(AlarmSlot s, std::optional<std::int64_t> next) {
    return run_sync(store_.alarm_claim(std::move(s), next));
  }
  std::vector<std::string> due_keys() {
    auto r = run_sync([](kv::Database db) -> asio::awaitable<kv::Result<std::vector<std::string>>> {
      co_return co_await db.run(
          [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::vector<std::string>>> {
            co_return co_await range_keys(tr, Keyspace::alarm_due_prefix(),
                                          Keyspace::prefix_end(Keyspace::alarm_due_prefix()), true);
          });
    }(db_));
    return *r;
  }
};

TEST_F(AlarmFixture, ClaimMovesTheAlarmOn) {
  schedule(4000);
  EXPECT_EQ(claim(slot, 5000), true);
  AlarmSlot moved = slot;
  moved.due = 5000;
  EXPECT_EQ(due_keys(), std::vector<std::string>{moved.due_key()});
  EXPECT_EQ(get(moved.due_key()), std::string(1, '\x01'));
  EXPECT_EQ(core::hex_encode(*get(slot.at_key())), "0000000000001388");
  // The same claim again: stale, nothing changes.
  EXPECT_EQ(claim(slot, 5000), false);
  EXPECT_EQ(due_keys(), std::vector<std::string>{moved.due_key()});
}

TEST_F(AlarmFixture, ClaimWithoutNextRemovesBoth) {
  schedule(4000);
  EXPECT_EQ(claim(slot, std::nullopt), true);
  EXPECT_TRUE(due_keys().empty());
  EXPECT_FALSE(get(slot.at_key()));
}

TEST_F(AlarmFixture, StaleOrMissingSlotsChangeNothing) {
  EXPECT_EQ(claim(slot, 5000), false);  // no alarm record at all
  EXPECT_TRUE(due_keys().empty());
  schedule(4500);  // rescheduled since the scan
  EXPECT_EQ(claim(slot, 5000), false);
  EXPECT_EQ(core::hex_encode(*get(slot.at_key())), "0000000000001194");
  put({{slot.at_key(), "short"}});
  EXPECT_EQ(claim(slot, 5000), false);
}

// A calendar write replaces the object's entry: the old due entry goes, the
// new one and the record follow; without a next firing both go.
TEST_F(AlarmFixture, ScheduleReplacesTheEntry) {
  auto schedule_as_written = [&](std::optional<std::int64_t> next) {
    return run_sync(store_.alarm_schedule(slot.tenant, slot.account, slot.collection, slot.object, next));
  };
  ASSERT_TRUE(schedule_as_written(4000));
  EXPECT_EQ(due_keys(), std::vector<std::string>{slot.due_key()});
  ASSERT_TRUE(schedule_as_written(6000));
  AlarmSlot moved = slot;
  moved.due = 6000;
  EXPECT_EQ(due_keys(), std::vector<std::string>{moved.due_key()});
  EXPECT_EQ(core::hex_encode(*get(slot.at_key())), "0000000000001770");
  ASSERT_TRUE(schedule_as_written(-5));
  moved.due = 0;
  EXPECT_EQ(due_keys(), std::vector<std::string>{moved.due_key()});
  ASSERT_TRUE(schedule_as_written(std::nullopt));
  EXPECT_TRUE(due_keys().empty());
  EXPECT_FALSE(get(slot.at_key()));
}

TEST_F(AlarmFixture, NegativeNextTimeIsWrittenAsZero) {
  schedule(4000);
  EXPECT_EQ(claim(slot, -30), true);
  AlarmSlot now = slot;
  now.due = 0;
  EXPECT_EQ(due_keys(), std::vector<std::string>{now.due_key()});
  EXPECT_EQ(core::hex_encode(*get(slot.at_key())), "0000000000000000");
}

// A paused tenant's alarm is not claimed: its records stay as they were, and
// other tenants' claims go on.
TEST_F(AlarmFixture, FencedTenantIsNotClaimed) {
  schedule(4000);
  AlarmSlot other{"t2", "a1", "cal", "ev.ics", 4000};
  put({{other.at_key(), core::be64(4000)}, {other.due_key(), std::string(1, '\x01')}});
  ASSERT_TRUE(store_.install_write_fence(std::make_shared<testing::TenantFence>(std::vector<std::string>{"t1"})));
  auto refused = claim(slot, 5000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::Policy);
  EXPECT_EQ(core::hex_encode(*get(slot.at_key())), "0000000000000fa0");
  EXPECT_TRUE(get(slot.due_key()));
  EXPECT_EQ(claim(other, std::nullopt), true);
  EXPECT_FALSE(get(other.at_key()));
}

TEST_F(AlarmFixture, ZeroBytesInSlotTextsAreRefused) {
  AlarmSlot bad = slot;
  bad.account = std::string("a\0b", 3);
  auto r = claim(bad, 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Invalid);
}

TEST_F(AlarmFixture, DueSlotsUpToNow) {
  EXPECT_TRUE(run_sync(store_.alarm_due(1'000'000, 10)).value().empty());  // switch off
  store_.set_alarms(true);
  schedule(4000);
  AlarmSlot early{"t1", "a1", "cal", "early.ics", -50};
  AlarmSlot later{"t1", "a1", "cal", "later.ics", 9000};
  put({{early.due_key(), "\x01"}, {later.due_key(), "\x01"},
       {Keyspace::alarm_due_prefix() + core::be64(10) + "x", "\x01"}});  // does not parse
  AlarmSlot early_as_stored = early;
  early_as_stored.due = 0;  // negative times are stored as 0
  EXPECT_EQ(run_sync(store_.alarm_due(4000, 10)).value(),
            (std::vector<AlarmSlot>{early_as_stored, slot}));
  EXPECT_EQ(run_sync(store_.alarm_due(3999, 10)).value(), (std::vector<AlarmSlot>{early_as_stored}));
  EXPECT_EQ(run_sync(store_.alarm_due(4000, 1)).value(), (std::vector<AlarmSlot>{early_as_stored}));
  EXPECT_EQ(run_sync(store_.alarm_due(-1, 10)).value(), (std::vector<AlarmSlot>{early_as_stored}));
}

// A claim whose commit went through but was reported unknown is rerun: the
// rerun must still answer true (the reminder is this caller's to send), and
// the alarm moves on once. A commit that did not go through claims afresh.
TEST_F(AlarmFixture, UnknownCommitResultStillClaimsOnce) {
  const std::string markers = Keyspace::append_token(slot.tenant, slot.account, "");
  auto marker_keys = [&] {
    auto r = run_sync([](kv::Database db, std::string prefix)
                          -> asio::awaitable<kv::Result<std::vector<std::string>>> {
      co_return co_await db.run(
          [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::vector<std::string>>> {
            co_return co_await range_keys(tr, prefix, Keyspace::prefix_end(prefix), true);
          });
    }(db_, markers));
    return *r;
  };
  for (auto fault : {kv::CommitFault::unknown_after_apply, kv::CommitFault::unknown_before_apply}) {
    SCOPED_TRACE(static_cast<int>(fault));
    schedule(slot.due);
    db_.inject_commit_fault(fault);
    EXPECT_EQ(claim(slot, slot.due + 1000), true);
    AlarmSlot moved = slot;
    moved.due = slot.due + 1000;
    EXPECT_EQ(due_keys(), std::vector<std::string>{moved.due_key()});
    EXPECT_EQ(core::hex_encode(*get(slot.at_key())), core::hex_encode(core::be64(moved.due)));
    // Another claimer of the old slot, then of the new one without a next
    // time: the first is stale, the second wins and removes the alarm.
    EXPECT_EQ(claim(slot, slot.due + 2000), false);
    db_.inject_commit_fault(fault);
    EXPECT_EQ(claim(moved, std::nullopt), true);
    EXPECT_TRUE(due_keys().empty());
    EXPECT_FALSE(get(slot.at_key()));
    slot.due += 10;
  }
  // The claims' markers are cleared by later writes, which leave only their
  // own.
  EXPECT_LE(marker_keys().size(), 4u);
  schedule(slot.due);
  EXPECT_EQ(claim(slot, std::nullopt), true);
  EXPECT_EQ(marker_keys().size(), 1u);
}

// Several schedulers on several threads claim the same slot at once: exactly
// one wins, and the alarm moves on exactly once.
TEST_F(AlarmFixture, ConcurrentClaimersHaveExactlyOneWinner) {
  for (int round = 0; round < 5; ++round) {
    const std::int64_t due = 4000 + round;
    slot.due = due;
    schedule(due);
    net::Runtime rt(2);
    std::vector<std::future<std::expected<bool, StoreError>>> claims;
    for (int i = 0; i < 6; ++i)
      claims.push_back(asio::co_spawn(rt.executor(), store_.alarm_claim(slot, due + 1000),
                                      asio::use_future));
    int winners = 0;
    for (auto& f : claims) {
      auto r = f.get();
      ASSERT_TRUE(r) << r.error().to_string();
      winners += *r ? 1 : 0;
    }
    EXPECT_EQ(winners, 1) << "round " << round;
    AlarmSlot moved = slot;
    moved.due = due + 1000;
    EXPECT_EQ(due_keys(), std::vector<std::string>{moved.due_key()});
    put({});
    // Clear for the next round.
    auto cleared = run_sync([](kv::Database db) -> asio::awaitable<kv::Result<void>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
        tr.clear_range(Keyspace::alarm_due_prefix(), Keyspace::prefix_end(Keyspace::alarm_due_prefix()));
        co_return kv::Result<void>{};
      });
    }(db_));
    ASSERT_TRUE(cleared);
  }
}

}  // namespace
}  // namespace mirvak::store
