/*
 * Drives a JobStore through whole job lives against a test keyspace and checks both what calls
 * return and which keys they leave behind. Time comes from one counter that the tests set by hand,
 * so lease ends and list order are exact and nothing has to wait. Jobs move through the public
 * operations, while the fixture's raw get, put and erase inspect keys or plant damaged records.
 * The clock must be set before the call that is meant to read it.
 */
#include "admin/jobs/store.hpp"

#include "admin/testing/registry_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <set>

namespace mirvak::admin::jobs {
namespace {

using testing::ok;
using testing::run_sync;
using store::Keyspace;

class JobStoreTest : public testing::RegistryTest {
 protected:
  // The callback reads clock_ anew at each call, so stores derived from jobs_ with another lease
  // or webhook sink follow the same counter.
  JobStoreTest() : jobs_(JobStore(db_).with_clock([this] { return clock_.load(); })) {}

  // Moves the clock to `at` and leaves it there. That reading becomes created_ms, and with it the
  // job's place in the ready queue, so a test that needs a later time must set clock_ again
  // afterwards.
  Job create(std::uint64_t at, std::string tenant = "t1") {
    clock_ = at;
    return ok(run_sync(jobs_.create(JobType::AccountPurge, Subject::tenant(std::move(tenant)), "{}")));
  }
  std::optional<Job> claim(const std::string& worker = "w:1") { return ok(run_sync(jobs_.claim(worker))); }
  // Dereferences without a check, so the id must name an existing record.
  Job read(const std::string& id) { return *ok(run_sync(jobs_.get(id))); }
  // A copy of the job taken at creation is enough here, because a reap puts the entry back under
  // the same created_ms.
  bool ready(const Job& j) { return get(Keyspace::job_ready(j.created_ms, j.id)).has_value(); }

  // Atomic because pool threads read it in the concurrent test. It is declared before jobs_ so
  // that it outlives the store whose callback reads it.
  std::atomic<std::uint64_t> clock_{1'000'000};
  JobStore jobs_;
};

TEST_F(JobStoreTest, CreateWritesRecordIndexAndReadyEntryTogether) {
  const Job j = create(1000);
  EXPECT_EQ(read(j.id), j);
  EXPECT_TRUE(get(Keyspace::job_by_subject("tenant", "t1", 1000, j.id)));
  EXPECT_TRUE(ready(j));
}

TEST_F(JobStoreTest, PayloadsAreChunkedAndCapped) {
  struct Case {
    std::size_t size;
    std::size_t chunks;
  };
  // With 65536-byte chunks, an empty payload writes no chunk, 65537 bytes need a second chunk of
  // one byte, and the largest allowed payload fills exactly 64.
  for (const Case c : {Case{0, 0}, Case{65'537, 2}, Case{4'194'304, 64}}) {
    std::string bytes(c.size, 'x');
    // Letters at a stride of 997 fall at different offsets in each chunk, so chunks joined in the
    // wrong order would not compare equal.
    for (std::size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>('a' + i % 26);
    const Job j = ok(run_sync(jobs_.create_with_payload(JobType::BulkAccounts, Subject::tenant("t1"), "{}", bytes)));
    EXPECT_EQ(count_range(Keyspace::job_payload_prefix(j.id)), c.chunks) << c.size;
    if (c.size == 65'537) {
      EXPECT_EQ(get(Keyspace::job_payload(j.id, 1))->size(), 1u);
    }
    EXPECT_EQ(ok(run_sync(jobs_.payload(j.id))), bytes) << c.size;
  }
  auto over = run_sync(jobs_.create_with_payload(JobType::BulkAccounts, Subject::tenant("t1"), "{}",
                                                 std::string(4'194'305, 'x')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AdminError::invalid("job payload is 4194305 bytes, over the 4194304-byte limit"));
  // Three records from the loop and none from the refused call: the size check comes before any
  // write.
  EXPECT_EQ(count_range(Keyspace::job_prefix()), 3u);
}

TEST_F(JobStoreTest, ClaimTakesTheOldestReadyJobUnderALease) {
  const Job later = create(2000);
  const Job a = create(1000);
  const Job b = create(1000);
  // Both jobs share created_ms 1000, so the id, the next part of the ready key, decides which is
  // older. The job of time 2000 was created first, which shows that insertion order plays no part.
  const Job& first = a.id < b.id ? a : b;
  clock_ = 5000;
  auto got = claim("mx1:42");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, first.id);
  EXPECT_EQ(got->status, JobStatus::Running);
  EXPECT_EQ(got->attempts, 1u);
  EXPECT_EQ(got->started_ms, 5000u);
  EXPECT_EQ(got->lease_until_ms, 5000u + kLeaseMs);
  EXPECT_EQ(got->errors, std::vector<std::string>{"claimed by mx1:42"});
  EXPECT_EQ(read(first.id), *got);
  EXPECT_FALSE(ready(first));
  EXPECT_TRUE(ready(later));
}

TEST_F(JobStoreTest, ClaimClearsBrokenEntriesAndGoesOn) {
  const Job missing = create(1000);
  const Job broken = create(1001);
  const Job good = create(1002);
  // The ready entry stays while its record goes, and the next line leaves an entry whose record
  // cannot be decoded. One claim has to drop both entries and still return the good job behind
  // them.
  erase(Keyspace::job(missing.id));
  put(Keyspace::job(broken.id), "{not a job");
  auto got = claim();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, good.id);
  EXPECT_FALSE(ready(missing));
  EXPECT_FALSE(ready(broken));
}

TEST_F(JobStoreTest, ReapPutsBackEndedLeasesOnly) {
  const Job a = create(1000);
  const Job b = create(1001);
  clock_ = 10'000;
  ASSERT_TRUE(claim());
  clock_ = 20'000;
  ASSERT_TRUE(claim());
  // a's lease ends at exactly 130000: reaped then; b's (140000) is not.
  clock_ = 10'000 + kLeaseMs;
  EXPECT_EQ(ok(run_sync(jobs_.reap())), 1u);
  EXPECT_TRUE(ready(a));
  EXPECT_FALSE(ready(b));
  // A reap only restores the queue entry. The status stays running until the next claim, so
  // running and ready can hold together.
  EXPECT_EQ(read(a.id).status, JobStatus::Running);
  // The lease that ended is claimable; the running one is passed over.
  auto again = claim("w:2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, a.id);
  EXPECT_EQ(again->attempts, 2u);
  // A second run raises attempts but keeps the start time of the first claim.
  EXPECT_EQ(again->started_ms, 10'000u);
  EXPECT_FALSE(claim());
}

TEST_F(JobStoreTest, AFourthClaimAbandonsTheJobAndMovesOn) {
  const Job j = create(1000);
  const Job next = create(1001);
  // Each round claims at t and reaps at t + 120000, the first moment the lease counts as ended:
  // claims at 10000, 130000 and 250000, leaving t at 370000. The job is older than `next`, so it
  // comes up first each time.
  std::uint64_t t = 10'000;
  for (int run = 1; run <= 3; ++run) {
    clock_ = t;
    auto got = claim();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->id, j.id);
    t += kLeaseMs;
    clock_ = t;
    ASSERT_EQ(ok(run_sync(jobs_.reap())), 1u);
  }
  // This single call does two things: it fails the job on its fourth attempt and goes on to hand
  // out `next`.
  auto got = claim();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, next.id);
  const Job failed = read(j.id);
  EXPECT_EQ(failed.status, JobStatus::Failed);
  EXPECT_EQ(failed.attempts, 4u);
  EXPECT_EQ(failed.finished_ms, t);
  EXPECT_EQ(failed.errors.back(),
            "abandoned after 3 attempts — each claim ended without the worker reporting an outcome, which usually "
            "means it crashed or was killed part way through");
  EXPECT_FALSE(ready(j));
}

TEST_F(JobStoreTest, HeartbeatOnlyKeepsRunningJobs) {
  const Job j = create(1000);
  // A queued job has no lease to extend, so the call gives false and its progress is not stored.
  EXPECT_FALSE(ok(run_sync(jobs_.heartbeat(j.id, {1, 1, 0}))));
  EXPECT_EQ(read(j.id), j);
  ASSERT_TRUE(claim());
  clock_ = 50'000;
  EXPECT_TRUE(ok(run_sync(jobs_.heartbeat(j.id, {5, 3, 1}))));
  EXPECT_EQ(read(j.id).lease_until_ms, 50'000 + kLeaseMs);
  EXPECT_EQ(read(j.id).progress, (Progress{5, 3, 1}));
  ok(run_sync(jobs_.finish(j.id, JobStatus::Succeeded, {5, 5, 0}, std::nullopt, {})));
  const Job done = read(j.id);
  // A late heartbeat must not overwrite the progress of a finished job or give it a lease again.
  EXPECT_FALSE(ok(run_sync(jobs_.heartbeat(j.id, {9, 9, 9}))));
  EXPECT_EQ(read(j.id), done);
  EXPECT_FALSE(ok(run_sync(jobs_.heartbeat("nope", {}))));
}

TEST_F(JobStoreTest, AConfiguredLeaseGovernsClaimHeartbeatAndReap) {
  const JobStore shortly = jobs_.with_lease_ms(2'000);
  EXPECT_EQ(jobs_.with_lease_ms(0).lease_ms(), kLeaseMs);
  const Job j = create(1000);
  clock_ = 10'000;
  auto got = ok(run_sync(shortly.claim("w:1")));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lease_until_ms, 12'000u);
  clock_ = 11'000;
  EXPECT_TRUE(ok(run_sync(shortly.heartbeat(j.id, {1, 1, 0}))));
  // The lease is counted from the heartbeat, 11000 + 2000, and not added to the old end, which
  // would give 14000.
  EXPECT_EQ(read(j.id).lease_until_ms, 13'000u);
  clock_ = 12'999;
  EXPECT_EQ(ok(run_sync(shortly.reap())), 0u);
  clock_ = 13'000;
  EXPECT_EQ(ok(run_sync(shortly.reap())), 1u);
  EXPECT_TRUE(ready(j));
}

TEST_F(JobStoreTest, FinishRecordsTheOutcomeAndStagesTheEvent) {
  testing::WebhookCapture hooks(db_);
  const JobStore with = jobs_.with_webhooks(hooks.registry());
  const Job j = create(1000);
  ASSERT_TRUE(claim());
  // 99 stored entries (the claim note among them) and 3 new ones keep 100.
  Job stored = read(j.id);
  // The claim note plus 98 entries make 99, so only one of the three new errors fits under the cap
  // of 100. Older entries win, which is why "n1" is last and "n2" and "n3" are dropped.
  for (int i = 0; i < 98; ++i) stored.errors.push_back("old");
  put(Keyspace::job(j.id), *encode(stored));
  clock_ = 77'000;
  auto bad = run_sync(with.finish(j.id, JobStatus::Running, {}, std::nullopt, {}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), AdminError::internal("finish called with non-terminal status running"));
  ok(run_sync(with.finish(j.id, JobStatus::Partial, {3, 2, 1}, std::string("u"), {"n1", "n2", "n3"})));
  const Job done = read(j.id);
  EXPECT_EQ(done.status, JobStatus::Partial);
  EXPECT_EQ(done.finished_ms, 77'000u);
  EXPECT_EQ(done.lease_until_ms, 0u);
  EXPECT_EQ(done.result_url, "u");
  ASSERT_EQ(done.errors.size(), 100u);
  EXPECT_EQ(done.errors.back(), "n1");
  // The job's view is the event's whole body (no envelope around it).
  const auto queued = hooks.queued();
  // One event also shows that the refused finish with status running staged nothing.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].event, "job.completed");
  EXPECT_EQ(queued[0].body, job_view(done));
  EXPECT_EQ(queued[0].time_ms, 77'000u);
  // Finishing a missing job is not an error and writes nothing.
  ok(run_sync(with.finish("nope", JobStatus::Failed, {}, std::nullopt, {})));
  EXPECT_FALSE(get(Keyspace::job("nope")));
}

// Workers racing for the same ready entries: every job goes to exactly one.
TEST_F(JobStoreTest, ConcurrentClaimsHandOutEachJobOnce) {
  std::set<std::string> created;
  for (int i = 0; i < 12; ++i) created.insert(create(1000 + static_cast<std::uint64_t>(i)).id);
  boost::asio::thread_pool pool(4);
  std::vector<std::future<std::expected<std::vector<std::string>, AdminError>>> workers;
  // Six workers on four threads each claim until nothing is ready. `w` is captured by value
  // because the loop moves on while the coroutines run.
  for (int w = 0; w < 6; ++w)
    workers.push_back(boost::asio::co_spawn(
        pool,
        [this, w]() -> Async<std::vector<std::string>> {
          std::vector<std::string> mine;
          for (;;) {
            auto got = co_await jobs_.claim("w:" + std::to_string(w));
            if (!got) co_return std::unexpected(got.error());
            if (!*got) co_return mine;
            mine.push_back((*got)->id);
          }
        },
        boost::asio::use_future));
  // A multiset keeps duplicates, so a job handed out twice shows in the size, while the set
  // comparison below finds one that was lost.
  std::multiset<std::string> claimed;
  for (auto& f : workers)
    for (auto& id : ok(f.get())) claimed.insert(id);
  pool.join();
  EXPECT_EQ(claimed.size(), created.size());
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()), created);
  for (const auto& id : created) EXPECT_EQ(read(id).attempts, 1u);
}

// A reap racing heartbeats never takes a job whose worker keeps reporting.
TEST_F(JobStoreTest, HeartbeatsKeepTheJobAwayFromOtherWorkers) {
  const Job j = create(1000);
  clock_ = 10'000;
  ASSERT_TRUE(claim("w:1"));
  // Ten beats, from 10000 to 550000, come half a lease apart. Each moves the end to t + 120000, so
  // the lease never runs out although the job runs far beyond one lease.
  for (std::uint64_t t = 10'000; t < 10'000 + 5 * kLeaseMs; t += kLeaseMs / 2) {
    clock_ = t;
    ASSERT_TRUE(ok(run_sync(jobs_.heartbeat(j.id, {}))));
    EXPECT_EQ(ok(run_sync(jobs_.reap())), 0u);
    EXPECT_FALSE(claim("w:2"));
  }
}

TEST_F(JobStoreTest, ListsFollowSubjectsNewestFirstWithFilters) {
  const Job t1a = create(1, "t1");
  const Job t1b = create(2, "t1");
  const Job t1c = create(3, "t1");
  clock_ = 4;
  // Built directly because the helper makes only tenant purge jobs; the other type and subject are
  // what the filters below pick out.
  const Job d1 = ok(run_sync(jobs_.create(JobType::BulkAccounts, Subject::domain("d1"), "{}")));
  clock_ = 5;
  const Job other = create(5, "t2");
  auto ids = [](const std::vector<Job>& js) {
    std::vector<std::string> out;
    for (const auto& j : js) out.push_back(j.id);
    return out;
  };
  EXPECT_EQ(ids(ok(run_sync(jobs_.list_for({Subject::tenant("t1")}, 50, std::nullopt, std::nullopt)))),
            (std::vector<std::string>{t1c.id, t1b.id, t1a.id}));
  // The limit keeps the newest jobs, so the oldest falls off.
  EXPECT_EQ(ids(ok(run_sync(jobs_.list_for({Subject::tenant("t1")}, 2, std::nullopt, std::nullopt)))),
            (std::vector<std::string>{t1c.id, t1b.id}));
  // Two subjects are merged into one order by creation time, not listed one after the other.
  EXPECT_EQ(ids(ok(run_sync(jobs_.list_for({Subject::tenant("t1"), Subject::domain("d1")}, 50, std::nullopt,
                                           std::nullopt)))),
            (std::vector<std::string>{d1.id, t1c.id, t1b.id, t1a.id}));
  EXPECT_EQ(ids(ok(run_sync(jobs_.list_all(50, JobType::BulkAccounts, std::nullopt)))),
            (std::vector<std::string>{d1.id}));
  EXPECT_EQ(ok(run_sync(jobs_.list_all(50, std::nullopt, std::nullopt))).size(), 5u);
  EXPECT_TRUE(ok(run_sync(jobs_.list_all(50, std::nullopt, JobStatus::Running))).empty());
  (void)other;
}

}  // namespace
}  // namespace mirvak::admin::jobs
