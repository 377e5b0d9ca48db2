// Blob reads, releases, the collection backlog and staged uploads on a real
// embedded store with the file-system object store underneath.
#include "store/testing/scratch_db.hpp"
#include "store/store.hpp"
#include "store/testing/counting_blobs.hpp"

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/time.hpp"
#include "kv/testing/kv_testing.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"
#include "store/testing/print_error.hpp"
#include "store/writefence.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace mirvak::store {

namespace {

namespace asio = boost::asio;
using namespace std::string_literals;
using testing::CountingBlobs;

net::Runtime& blob_ops_runtime() {
  static net::Runtime rt(2, 2);
  return rt;
}

template <class V>
V run_blob_ops(asio::awaitable<V> task) {
  return blob_ops_runtime().block_on(std::move(task));
}

class BlobOps : public ::testing::Test {
 protected:
  BlobOps()
      : db_(open()),
        blobs_(std::make_shared<CountingBlobs>(
            BlobStore::open_files(dir_.sub("objects"), blob_ops_runtime().blocking_pool()))),
        store_(db_, blobs_) {
    store_.with_inline_max(100);
    EXPECT_TRUE(run_blob_ops(blobs_->ensure_bucket()));
  }

  kv::Database open() {
    kv::EmbeddedOptions options;
    options.sync = false;
    auto db = mirvak::store::testing::open_test_database(dir_, options);
    if (!db) throw std::runtime_error(db.error().message());
    return *db;
  }

  void set(std::vector<std::pair<std::string, std::string>> rows) {
    auto r = run_blob_ops([](kv::Database db, std::vector<std::pair<std::string, std::string>> rows)
                     -> asio::awaitable<kv::Result<void>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
        for (const auto& [k, v] : rows) tr.set(k, v);
        co_return kv::Result<void>{};
      });
    }(db_, std::move(rows)));
    ASSERT_TRUE(r) << r.error().message();
  }

  std::optional<std::string> get(std::string key) {
    auto r = run_blob_ops([](kv::Database db,
                             std::string key) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
      co_return co_await db.run(
          [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
            co_return co_await tr.get(key);
          });
    }(db_, std::move(key)));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }

  // Every row below the prefix.
  std::vector<kv::KeyValue> range_of(std::string prefix) {
    auto r = run_blob_ops([](kv::Database db, std::string prefix) -> asio::awaitable<kv::Result<kv::RangeResult>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<kv::RangeResult>> {
        co_return co_await tr.get_range(prefix, Keyspace::prefix_end(prefix));
      });
    }(db_, std::move(prefix)));
    if (!r) throw std::runtime_error(r.error().message());
    return r->rows;
  }

  std::int64_t counter(const std::string& key) {
    auto v = get(key);
    return v ? static_cast<std::int64_t>(core::le_counter(*v)) : 0;
  }

  std::optional<BlobRelease> release(BlobId id, std::uint64_t grace, std::uint64_t due) {
    auto r = run_blob_ops([](kv::Database db, BlobId id, std::uint64_t grace, std::uint64_t due)
                     -> asio::awaitable<kv::Result<std::optional<BlobRelease>>> {
      co_return co_await db.run(
          [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<BlobRelease>>> {
            co_return co_await release_blob_in_txn(tr, id, grace, due);
          });
    }(db_, id, grace, due));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }

  kv::testing::TempDir dir_;
  kv::Database db_;
  std::shared_ptr<CountingBlobs> blobs_;
  Store store_;
};

// ---- Reads by identifier ---------------------------------------------------------

TEST_F(BlobOps, ReadBlobInlineFirstThenObjectStoreAlwaysChecked) {
  BlobId small = BlobId::for_bytes("inline body");
  set({{Keyspace::blob_data(small.bytes()), "inline body"}});
  auto body = run_blob_ops(store_.read_blob(small));
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(*body, "inline body");
  EXPECT_EQ(blobs_->gets, 0);

  BlobId empty = BlobId::for_bytes("");
  set({{Keyspace::blob_data(empty.bytes()), ""}});
  auto nothing = run_blob_ops(store_.read_blob(empty));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, "");

  // A present value that does not hash to its id, empty or not.
  BlobId other = BlobId::for_bytes("other");
  set({{Keyspace::blob_data(other.bytes()), ""}, {Keyspace::blob_data(small.bytes()), "tampered"}});
  for (const BlobId& id : {other, small}) {
    auto bad = run_blob_ops(store_.read_blob(id));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "corruption detected: blob sha256 " + id.hex());
  }
  EXPECT_EQ(blobs_->gets, 0);

  std::string large(5000, 'L');
  auto put = run_blob_ops(blobs_->put(large));
  ASSERT_TRUE(put);
  auto from_objects = run_blob_ops(store_.read_blob(*put));
  ASSERT_TRUE(from_objects);
  EXPECT_EQ(*from_objects, large);
  EXPECT_EQ(blobs_->gets, 1);

  auto missing = run_blob_ops(store_.read_blob(BlobId::for_bytes("nowhere")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StoreError::blob("service error"));
}

// ---- Release and collection ------------------------------------------------------

TEST_F(BlobOps, ReleaseCountsDownAndReleasesTheLastHolder) {
  struct Case {
    const char* name;
    std::optional<std::string> counter;
    bool released;
  };
  std::vector<Case> cases = {{"two holders", core::le64(2), false},
                             {"one holder", core::le64(1), true},
                             {"zero", core::le64(0), true},
                             {"no counter", std::nullopt, true}};
  for (const auto& c : cases) {
    BlobId id = BlobId::for_bytes(c.name);
    set({{Keyspace::blob_data(id.bytes()), c.name}});
    if (c.counter) set({{Keyspace::blob(id.bytes()), *c.counter}});
    auto r = release(id, 3600, 1000);
    EXPECT_EQ(r.has_value(), c.released) << c.name;
    if (c.released) {
      EXPECT_EQ(*r, (BlobRelease{id, true})) << c.name;
      EXPECT_FALSE(get(Keyspace::blob(id.bytes()))) << c.name;
      EXPECT_FALSE(get(Keyspace::blob_data(id.bytes()))) << c.name;
      EXPECT_FALSE(get(Keyspace::blob_gc(1000, id.bytes()))) << c.name;  // inline: never queued
    } else {
      EXPECT_EQ(get(Keyspace::blob(id.bytes())), core::le64(1));
      EXPECT_TRUE(get(Keyspace::blob_data(id.bytes())));
    }
  }
}

TEST_F(BlobOps, ObjectStoreBodiesAreDeletedOrQueued) {
  std::string body(500, 'o');
  auto id = run_blob_ops(blobs_->put(body));
  ASSERT_TRUE(id);
  set({{Keyspace::blob(id->bytes()), core::le64(1)}});

  // With a grace: queued at its due time, the object stays, counted as deferred.
  store_.set_blob_gc_grace_secs(3600);
  auto deferred_before = core::metrics::BLOB_GC_DEFERRED.value();
  auto r = release(*id, 3600, 7200);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->inline_body);
  EXPECT_EQ(get(Keyspace::blob_gc(7200, id->bytes())), ""s);
  run_blob_ops(store_.after_blob_release(r));
  EXPECT_EQ(core::metrics::BLOB_GC_DEFERRED.value(), deferred_before + 1);
  EXPECT_TRUE(run_blob_ops(blobs_->get(*id)));
  EXPECT_EQ(blobs_->deletes, 0);

  // Without a grace: nothing queued, the object deleted after the commit...
  store_.set_blob_gc_grace_secs(0);
  BlobId other = *run_blob_ops(blobs_->put(std::string(600, 'p')));
  set({{Keyspace::blob(other.bytes()), core::le64(1)}});
  auto r2 = release(other, 0, 9999);
  ASSERT_TRUE(r2);
  EXPECT_FALSE(get(Keyspace::blob_gc(9999, other.bytes())));
  run_blob_ops(store_.after_blob_release(r2));
  EXPECT_EQ(blobs_->deletes, 1);
  EXPECT_FALSE(run_blob_ops(blobs_->get(other)));

  // ...unless the same content was stored again before the deletion.
  BlobId again = *run_blob_ops(blobs_->put(std::string(700, 'q')));
  set({{Keyspace::blob(again.bytes()), core::le64(1)}});
  auto r3 = release(again, 0, 0);
  ASSERT_TRUE(r3);
  set({{Keyspace::blob(again.bytes()), core::le64(1)}});  // a new holder committed
  run_blob_ops(store_.after_blob_release(r3));
  EXPECT_EQ(blobs_->deletes, 1);
  EXPECT_TRUE(run_blob_ops(blobs_->get(again)));

  // Nothing released, or an inline body: nothing to do.
  run_blob_ops(store_.after_blob_release(std::nullopt));
  run_blob_ops(store_.after_blob_release(BlobRelease{again, true}));
  EXPECT_EQ(blobs_->deletes, 1);
}

TEST_F(BlobOps, FailedDeletionIsLoggedNotReturned) {
  // An object store that cannot delete: a directory where the file is.
  BlobId id = BlobId::for_bytes("undeletable");
  std::filesystem::create_directories(std::filesystem::path(dir_.sub("objects")) / id.object_key() / "x");
  core::log::Capture capture(core::log::Level::warn);
  run_blob_ops(store_.after_blob_release(BlobRelease{id, false}));
  auto events = capture.find("blob object delete failed; orphan left for sweep");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_NE(events[0].field("error"), nullptr);
  EXPECT_TRUE(events[0].field("error")->starts_with("blob: ")) << *events[0].field("error");
}

TEST_F(BlobOps, BacklogCountsInBoundedBatches) {
  auto count = [&](std::optional<std::uint64_t> due, std::uint64_t cap) {
    auto r = run_blob_ops(store_.blob_gc_count_bounded(due, cap));
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
  };
  EXPECT_EQ(count(std::nullopt, 20000), (BlobBacklog{0, false}));

  std::vector<std::pair<std::string, std::string>> rows;
  for (std::uint64_t i = 0; i < 25000; ++i)
    rows.emplace_back(Keyspace::blob_gc(1000 + i % 5, BlobId::for_bytes(std::to_string(i)).bytes()), "");
  for (std::size_t start = 0; start < rows.size(); start += 5000)
    set({rows.begin() + static_cast<std::ptrdiff_t>(start),
         rows.begin() + static_cast<std::ptrdiff_t>(start + 5000)});
  // Something just past the queue must not count.
  set({{"blobgc\x01"s, ""}});

  EXPECT_EQ(count(std::nullopt, 20000), (BlobBacklog{20000, true}));
  EXPECT_EQ(count(std::nullopt, 30000), (BlobBacklog{25000, false}));
  EXPECT_EQ(count(std::nullopt, 25000), (BlobBacklog{25000, false}));
  EXPECT_EQ(count(1001, 30000), (BlobBacklog{10000, false}));  // due 1000 and 1001
  EXPECT_EQ(count(999, 30000), (BlobBacklog{0, false}));
  EXPECT_EQ(count(1000, 0), (BlobBacklog{1, true}));  // a cap of 0 counts as 1
  EXPECT_EQ(count(1000, 500), (BlobBacklog{500, true}));
}

// The sweep deletes an object only for its latest due entry and only while
// nothing holds the blob; what it keeps it leaves in place, what it cannot
// decide yet it leaves queued.
TEST_F(BlobOps, SweepDeletesDueUnheldObjectsOnly) {
  struct Case {
    const char* name;
    std::uint64_t released_at;               // release time; due = released_at + 100
    std::optional<std::uint64_t> again_at;   // stored and released again then
    bool held_again = false;                 // stored again and still held
    bool marked = false;                     // another collector is deleting it
    bool deleted;                            // the object is gone after the sweep at 1150
    bool queued;                             // an entry remains after it
  };
  const std::vector<Case> cases = {
      {"due and unheld", 1000, std::nullopt, false, false, true, false},
      {"not yet due", 1100, std::nullopt, false, false, false, true},
      {"held again", 1000, std::nullopt, true, false, false, false},
      {"released again later", 1000, 1080, false, false, false, true},
      {"released again, both due", 1000, 1020, false, false, true, false},
      {"deletion in progress elsewhere", 1000, std::nullopt, false, true, false, true},
  };
  store_.set_blob_gc_grace_secs(100);
  int n = 0;
  for (const Case& c : cases) {
    BlobId id = *run_blob_ops(blobs_->put(std::string(300 + n++, 'w')));
    set({{Keyspace::blob(id.bytes()), core::le64(1)}});
    ASSERT_TRUE(release(id, 100, c.released_at + 100)) << c.name;
    if (c.again_at || c.held_again) set({{Keyspace::blob(id.bytes()), core::le64(1)}});
    if (c.again_at) {
      ASSERT_TRUE(release(id, 100, *c.again_at + 100)) << c.name;
    }
    if (c.marked) set({{Keyspace::blob_deleting(id.bytes()), core::be64(static_cast<std::uint64_t>(core::now_ms() + 60000))}});
    const auto deleted_before = core::metrics::BLOB_GC_DELETED.value();
    auto pass = run_blob_ops(sweep_blob_gc(db_, *blobs_, 1150, 10000));
    ASSERT_TRUE(pass) << c.name;
    EXPECT_EQ(!run_blob_ops(blobs_->get(id)), c.deleted) << c.name;
    EXPECT_EQ(core::metrics::BLOB_GC_DELETED.value() - deleted_before, c.deleted ? 1u : 0u) << c.name;
    bool queued = false;
    for (const auto& row : range_of(Keyspace::blob_gc_prefix()))
      queued = queued || row.key.ends_with(std::string(reinterpret_cast<const char*>(id.bytes().data()), 32));
    EXPECT_EQ(queued, c.queued) << c.name;
    // The latest record goes with the last entry, and the sweep's mark with its delete.
    EXPECT_EQ(get(Keyspace::blob_gc_latest(id.bytes())).has_value(), c.queued) << c.name;
    if (!c.marked) {
      EXPECT_FALSE(get(Keyspace::blob_deleting(id.bytes()))) << c.name;
    }
    if (c.held_again) {
      EXPECT_EQ(counter(Keyspace::blob(id.bytes())), 1) << c.name;
    }
    // A second sweep at the same time changes nothing more.
    auto again = run_blob_ops(sweep_blob_gc(db_, *blobs_, 1150, 10000));
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(again->deleted, 0u) << c.name;
    // Everything left goes once its time has come and nothing holds it.
    if (c.queued && !c.marked) {
      auto later = run_blob_ops(sweep_blob_gc(db_, *blobs_, 5000, 10000));
      ASSERT_TRUE(later) << c.name;
      EXPECT_FALSE(run_blob_ops(blobs_->get(id))) << c.name;
      EXPECT_FALSE(get(Keyspace::blob_gc_latest(id.bytes()))) << c.name;
    }
  }
}

TEST_F(BlobOps, SweepStopsAtItsLimitAndSaysSo) {
  std::vector<BlobId> ids;
  for (int i = 0; i < 5; ++i) {
    BlobId id = *run_blob_ops(blobs_->put(std::string(400 + i, 'l')));
    set({{Keyspace::blob(id.bytes()), core::le64(1)}});
    ASSERT_TRUE(release(id, 100, 2000));
    ids.push_back(id);
  }
  auto first = run_blob_ops(sweep_blob_gc(db_, *blobs_, 2000, 3));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->deleted, 3u);
  EXPECT_TRUE(first->more);
  auto rest = run_blob_ops(sweep_blob_gc(db_, *blobs_, 2000, 3));
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->deleted, 2u);
  EXPECT_FALSE(rest->more);
  for (BlobId id : ids) EXPECT_FALSE(run_blob_ops(blobs_->get(id)));
  EXPECT_TRUE(range_of(Keyspace::blob_gc_prefix()).empty());
}

// ---- Staged uploads ----------------------------------------------------------

class Uploads : public BlobOps {
 protected:
  StageOutcome stage(std::string id, std::string content, std::int64_t now, std::uint64_t limit,
                     std::string tenant = "t1") {
    auto r =
        run_blob_ops(store_.stage_upload(tenant, "a1", std::move(id), std::move(content), "text/plain", now, limit));
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
  }
  std::string staged_key() { return Keyspace::upload_staged("t1", "a1"); }
  std::string quota_key() { return Keyspace::quota("t1", "a1"); }
};

TEST_F(Uploads, StagingStoresOnceAndChargesOnce) {
  auto first = stage("u1", "hello", 1000, 1 << 20);
  ASSERT_TRUE(std::holds_alternative<Staged>(first));
  const UploadRecord rec = std::get<Staged>(first).record;
  EXPECT_EQ(rec, (UploadRecord{"t1", "a1", "u1", BlobId::for_bytes("hello").hex(), 5, "text/plain",
                               1000, 0, std::nullopt, std::nullopt}));
  auto second = stage("u1", "hello", 2000, 1 << 20);
  ASSERT_TRUE(std::holds_alternative<Staged>(second));
  EXPECT_EQ(std::get<Staged>(second).record, rec);  // the first call's record, same created_ms
  // A different content under a taken id changes nothing either.
  EXPECT_EQ(std::get<Staged>(stage("u1", "other", 3000, 1 << 20)).record, rec);

  BlobId id = BlobId::for_bytes("hello");
  EXPECT_EQ(counter(Keyspace::blob(id.bytes())), 1);
  EXPECT_EQ(counter(staged_key()), 5);
  EXPECT_EQ(counter(quota_key()), 5);
  EXPECT_EQ(get(Keyspace::upload_due(1000, "t1", "a1", "u1")), ""s);
  EXPECT_EQ(get(Keyspace::upload("t1", "a1", "u1")), upload_record_json(rec));
  EXPECT_EQ(run_blob_ops(store_.get_upload("t1", "a1", "u1")).value(), rec);
  auto body = run_blob_ops(store_.read_blob(id));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "hello");
}

TEST_F(Uploads, BadIdsAreRefusedBeforeAnythingIsStored) {
  for (std::string bad : {""s, "a\0b"s}) {
    auto r = run_blob_ops(store_.stage_upload("t1", "a1", bad, std::string(500, 'x'), "x", 1, 1 << 20));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "invalid argument: an upload id may not be empty or contain the keyspace separator");
  }
  auto tenant = run_blob_ops(store_.stage_upload("t\0"s, "a1", "u", "x", "x", 1, 1 << 20));
  ASSERT_FALSE(tenant);
  EXPECT_EQ(tenant.error().kind(), StoreError::Kind::Invalid);
  EXPECT_EQ(blobs_->puts, 0);
  EXPECT_EQ(counter(staged_key()), 0);
  // Any other character is fine, slashes and colons included.
  EXPECT_TRUE(std::holds_alternative<Staged>(stage("a/b:c", "x", 1, 10)));
}

TEST_F(Uploads, InlineThresholdDecidesWhereTheBodyGoes) {
  std::string at(100, 'a'), above(101, 'b');
  stage("at", at, 1, 1 << 20);
  EXPECT_TRUE(get(Keyspace::blob_data(BlobId::for_bytes(at).bytes())));
  EXPECT_EQ(blobs_->puts, 0);
  stage("above", above, 1, 1 << 20);
  EXPECT_FALSE(get(Keyspace::blob_data(BlobId::for_bytes(above).bytes())));
  EXPECT_EQ(blobs_->puts, 1);
  EXPECT_EQ(run_blob_ops(store_.read_blob(BlobId::for_bytes(above))).value(), above);

  // With nothing held, a limit of 0 admits only empty content.
  EXPECT_TRUE(std::holds_alternative<OverLimit>(stage("one", "1", 1, 0, "t9")));
  auto empty = std::get<Staged>(stage("empty", "", 1, 0, "t9")).record;
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(counter(Keyspace::upload_staged("t9", "a1")), 0);
  EXPECT_EQ(get(Keyspace::blob_data(BlobId::for_bytes("").bytes())), ""s);
  EXPECT_EQ(counter(Keyspace::blob(BlobId::for_bytes("").bytes())), 1);
}

TEST_F(Uploads, LimitOnStagedBytes) {
  ASSERT_TRUE(std::holds_alternative<Staged>(stage("u1", std::string(60, 'x'), 1, 100)));
  // held 60 + 40 = 100: exactly the limit is accepted.
  ASSERT_TRUE(std::holds_alternative<Staged>(stage("u2", std::string(40, 'y'), 1, 100)));
  auto over = stage("u3", "z", 1, 100);
  ASSERT_TRUE(std::holds_alternative<OverLimit>(over));
  EXPECT_EQ(std::get<OverLimit>(over).held, 100u);
  EXPECT_EQ(std::get<OverLimit>(over).limit, 100u);
  EXPECT_FALSE(run_blob_ops(store_.get_upload("t1", "a1", "u3")).value());
  EXPECT_EQ(counter(staged_key()), 100);

  // Using an upload frees its staged bytes (not its quota).
  ASSERT_TRUE(run_blob_ops(store_.mark_upload_referenced("t1", "a1", "u1", 50)).value());
  EXPECT_EQ(counter(staged_key()), 40);
  EXPECT_EQ(counter(quota_key()), 100);
  EXPECT_TRUE(std::holds_alternative<Staged>(stage("u3", "z", 1, 100)));

  // A negative counter counts as nothing held.
  set({{staged_key(), core::le64(static_cast<std::uint64_t>(-500))}});
  EXPECT_TRUE(std::holds_alternative<Staged>(stage("u4", std::string(100, 'w'), 1, 100)));
  // Sums past the largest value saturate instead of wrapping.
  set({{staged_key(), core::le64(0x7fffffffffffffffULL)}});
  auto huge = stage("u5", "v", 1, std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_TRUE(std::holds_alternative<Staged>(huge));
}

TEST_F(Uploads, MarkingAndReclaimedRecords) {
  stage("u1", "abc", 10, 1000);
  auto first = run_blob_ops(store_.mark_upload_referenced("t1", "a1", "u1", 20)).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->refs, 1u);
  EXPECT_EQ(first->referenced_ms, 20);
  EXPECT_EQ(counter(staged_key()), 0);
  auto second = run_blob_ops(store_.mark_upload_referenced("t1", "a1", "u1", 30)).value();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->refs, 2u);
  EXPECT_EQ(second->referenced_ms, 30);
  EXPECT_EQ(counter(staged_key()), 0);
  EXPECT_EQ(run_blob_ops(store_.get_upload("t1", "a1", "u1")).value(), second);

  EXPECT_FALSE(run_blob_ops(store_.mark_upload_referenced("t1", "a1", "nope", 40)).value());
  EXPECT_FALSE(get(Keyspace::upload("t1", "a1", "nope")));

  // Reclaimed: reads return it, marking ignores it, staging replaces it.
  UploadRecord gone = *second;
  gone.reclaimed_ms = 99;
  set({{Keyspace::upload("t1", "a1", "u1"), upload_record_json(gone)}});
  EXPECT_EQ(run_blob_ops(store_.get_upload("t1", "a1", "u1")).value(), gone);
  EXPECT_FALSE(run_blob_ops(store_.mark_upload_referenced("t1", "a1", "u1", 50)).value());
  auto restaged = std::get<Staged>(stage("u1", "abc", 60, 1000)).record;
  EXPECT_EQ(restaged.refs, 0u);
  EXPECT_EQ(restaged.created_ms, 60);
  EXPECT_EQ(counter(Keyspace::blob(BlobId::for_bytes("abc").bytes())), 2);
  EXPECT_EQ(counter(staged_key()), 3);
  EXPECT_EQ(counter(quota_key()), 6);

  // An unreadable record reads as nothing and is replaced by staging.
  set({{Keyspace::upload("t1", "a1", "bad"), "{not json"}});
  EXPECT_FALSE(run_blob_ops(store_.get_upload("t1", "a1", "bad")).value());
  EXPECT_FALSE(run_blob_ops(store_.mark_upload_referenced("t1", "a1", "bad", 1)).value());
  EXPECT_TRUE(std::holds_alternative<Staged>(stage("bad", "x", 1, 1000)));
}

// A mark whose commit went through but was reported unknown is rerun: the
// rerun answers with the record and adds no second reference; a commit that
// did not go through marks afresh.
TEST_F(Uploads, UnknownCommitResultMarksOnce) {
  stage("u1", "abc", 10, 1000);
  const std::string markers = Keyspace::append_token("t1", "a1", "");
  auto marker_count = [&] {
    auto r = run_blob_ops([](kv::Database db, std::string prefix) -> asio::awaitable<kv::Result<std::size_t>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::size_t>> {
        auto got = co_await tr.get_range(prefix, Keyspace::prefix_end(prefix), 0, false, true);
        if (!got) co_return std::unexpected(got.error());
        co_return got->rows.size();
      });
    }(db_, markers));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  };
  std::uint64_t refs = 0;
  std::int64_t now = 20;
  for (auto fault : {kv::CommitFault::unknown_after_apply, kv::CommitFault::unknown_before_apply,
                     kv::CommitFault::unknown_after_apply}) {
    SCOPED_TRACE(static_cast<int>(fault));
    db_.inject_commit_fault(fault);
    auto marked = run_blob_ops(store_.mark_upload_referenced("t1", "a1", "u1", now)).value();
    ++refs;
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->refs, refs);
    EXPECT_EQ(marked->referenced_ms, now);
    EXPECT_EQ(run_blob_ops(store_.get_upload("t1", "a1", "u1")).value(), marked);
    // The staged bytes were released once, by the first mark.
    EXPECT_EQ(counter(staged_key()), 0);
    EXPECT_EQ(counter(quota_key()), 3);
    now += 10;
  }
  // The marks' markers are cleared by a later write, which leaves only its own.
  EXPECT_LE(marker_count(), 3u);
  auto last = run_blob_ops(store_.mark_upload_referenced("t1", "a1", "u1", now)).value();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->refs, refs + 1);
  EXPECT_EQ(marker_count(), 1u);
}

TEST_F(Uploads, FencedTenantsCannotStageOrMark) {
  stage("u1", "abc", 10, 1000);
  auto fence = std::make_shared<PauseSet>();
  fence->install({"t1"}, 1);
  ASSERT_TRUE(store_.install_write_fence(fence));
  auto staged = run_blob_ops(store_.stage_upload("t1", "a1", "u2", "x", "x", 1, 1000));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), StoreError::policy(false, "451 4.3.2 mailbox temporarily unavailable, try later"));
  auto marked = run_blob_ops(store_.mark_upload_referenced("t1", "a1", "u1", 1));
  ASSERT_FALSE(marked);
  EXPECT_FALSE(marked.error().permanent());
  // Reads go on; other tenants are not fenced.
  EXPECT_TRUE(run_blob_ops(store_.get_upload("t1", "a1", "u1")).value());
  EXPECT_TRUE(std::holds_alternative<Staged>(stage("u2", "x", 1, 1000, "t2")));
}

}  // namespace
}  // namespace mirvak::store

namespace mirvak::store {
namespace {

// Over the database's limits, or refused: nothing recorded, and no object
// left in the store without a reference or a collection entry.
TEST_F(Uploads, RefusedAndUnusedStagingsLeaveNoUnqueuedObjects) {
  const std::string big(500, 'B');
  auto queued = [&](const BlobId& id) {
    for (const auto& row : range_of(Keyspace::blob_gc_prefix()))
      if (row.key.ends_with(id.raw())) return true;
    return false;
  };
  struct Case {
    const char* name;
    std::string id;
    std::string content_type;
  };
  const std::vector<Case> refused = {
      {"content type over the value limit", "u-type", std::string(100001, 't')},
      {"id over the key limit", std::string(10001, 'i'), "text/plain"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string content = big + c.name;
    auto r = run_blob_ops(store_.stage_upload("t1", "a1", c.id, content, c.content_type, 1, 1 << 20));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Invalid) << r.error().to_string();
    EXPECT_EQ(blobs_->puts, 0);
    EXPECT_EQ(counter(staged_key()), 0);
    EXPECT_FALSE(get(Keyspace::blob(BlobId::for_bytes(content).bytes())));
  }

  // Over the staged-bytes limit: the object is queued for collection.
  const std::string over = big + "over";
  ASSERT_TRUE(std::holds_alternative<OverLimit>(stage("u-over", over, 1, 10)));
  EXPECT_TRUE(queued(BlobId::for_bytes(over)));

  // A second staging under a taken id with other content: the first record
  // stays, the unused object is queued, the used one is not.
  const std::string first = big + "first", second = big + "second";
  ASSERT_TRUE(std::holds_alternative<Staged>(stage("u-taken", first, 1, 1 << 20)));
  auto again = stage("u-taken", second, 2, 1 << 20);
  ASSERT_TRUE(std::holds_alternative<Staged>(again));
  EXPECT_EQ(std::get<Staged>(again).record.blob_sha_hex, BlobId::for_bytes(first).hex());
  EXPECT_TRUE(queued(BlobId::for_bytes(second)));
  EXPECT_FALSE(queued(BlobId::for_bytes(first)));
  EXPECT_EQ(counter(Keyspace::blob(BlobId::for_bytes(first).bytes())), 1);
}

// Texts kept as JSON strings in the record must be UTF-8: anything else
// would come back altered and the id would no longer name its key.
TEST_F(Uploads, TextsThatAreNotUtf8AreRefused) {
  struct Case {
    const char* name;
    std::string tenant, account, id, content_type;
  };
  const std::vector<Case> cases = {
      {"id", "t1", "a1", "u\xff", "text/plain"},
      {"content type", "t1", "a1", "u1", "text/pl\xc3"},
      {"tenant", "t\xc0\xaf", "a1", "u1", "text/plain"},
      {"account", "t1", "a\xed\xa0\x80", "u1", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_blob_ops(store_.stage_upload(c.tenant, c.account, c.id, "hello", c.content_type, 1, 1000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Invalid) << r.error().to_string();
    EXPECT_FALSE(get(Keyspace::upload(c.tenant, c.account, c.id)));
  }
  EXPECT_EQ(counter(Keyspace::blob(BlobId::for_bytes("hello").bytes())), 0);
  // Valid text of any script is kept byte for byte.
  auto ok = stage("Ü-ß-\xe2\x82\xac", "hello", 1, 1000);
  EXPECT_EQ(std::get<Staged>(ok).record.id, "Ü-ß-\xe2\x82\xac");
}

// A body stored inline by one writer and as an object by another (the
// inline threshold changed between them): releasing the last holder
// removes both.
TEST_F(BlobOps, ReleasingTheLastHolderDeletesAnObjectBesideAnInlineRecord) {
  const std::string body = "Subject: twice\r\n\r\n" + std::string(60, 'z');
  const BlobId id = BlobId::for_bytes(body);
  Store low(db_, blobs_);
  low.with_inline_max(0);  // every body to the object store
  auto inline_one = run_blob_ops(store_.deliver_accounted("t1", "a1", "INBOX", body, {}));
  auto object_one = run_blob_ops(low.deliver_accounted("t1", "a1", "INBOX", body, {}));
  ASSERT_TRUE(inline_one && object_one);
  ASSERT_TRUE(get(Keyspace::blob_data(id.bytes())));
  ASSERT_TRUE(run_blob_ops(blobs_->get(id)));
  EXPECT_EQ(counter(Keyspace::blob(id.bytes())), 2);

  ASSERT_TRUE(run_blob_ops(store_.purge("t1", "a1", "INBOX", inline_one->uid)).value());
  EXPECT_TRUE(run_blob_ops(blobs_->get(id)));
  ASSERT_TRUE(run_blob_ops(store_.purge("t1", "a1", "INBOX", object_one->uid)).value());
  EXPECT_FALSE(get(Keyspace::blob_data(id.bytes())));
  EXPECT_FALSE(get(Keyspace::blob(id.bytes())));
  auto gone = run_blob_ops(blobs_->get(id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), StoreError::blob("service error"));
}

// ---- Uploads received piece by piece ---------------------------------------------

// The content in pieces of `piece` octets, staged through an upload body.
asio::awaitable<std::expected<StageOutcome, StoreError>> stage_in_pieces(const Store& store, std::string id,
                                                                         std::string content, std::size_t piece,
                                                                         std::uint64_t limit) {
  UploadBody body = store.upload_body();
  for (std::size_t at = 0; at < content.size(); at += piece) co_await body.append(content.substr(at, piece));
  EXPECT_EQ(body.size(), content.size());
  co_return co_await store.stage_upload("t1", "a1", std::move(id), std::move(body), "text/plain", 7, limit);
}

std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

class PieceUploads : public Uploads {
 protected:
  // The same database over the file-system object store itself, whose
  // spool is a file beside the objects.
  PieceUploads() : fs_store_(db_, BlobStore::open_files(dir_.sub("objects"), blob_ops_runtime().blocking_pool())) {
    fs_store_.with_inline_max(100);
  }
  // Spool files left in the object directory.
  int spool_files() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.sub("objects") + "/blobs"))
      if (e.path().filename().string().starts_with(".spool-")) ++n;
    return n;
  }
  Store fs_store_;
};

// Sizes around the inline threshold (100) and bodies that take several
// gathered writes; pieces smaller and larger than the threshold. Each gives
// the record and the bytes that the whole content gives, on both spools.
TEST_F(PieceUploads, PieceByPieceBodiesStageLikeWholeOnes) {
  struct Case {
    std::size_t size, piece;
  };
  const Case cases[] = {{1, 1},      {99, 10},        {100, 7},          {101, 100},
                        {101, 1000}, {250000, 65536}, {3 * (1 << 20) + 7, 300000}};
  int n = 0;
  for (const Store* store : {&store_, &fs_store_}) {
    for (const auto& c : cases) {
      const std::string content = patterned(c.size) + std::to_string(n);
      const std::string id = "p" + std::to_string(n++);
      auto r = run_blob_ops(stage_in_pieces(*store, id, content, c.piece, std::uint64_t{1} << 30));
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_TRUE(std::holds_alternative<Staged>(*r)) << c.size;
      const UploadRecord& rec = std::get<Staged>(*r).record;
      EXPECT_EQ(rec.blob_sha_hex, BlobId::for_bytes(content).hex()) << c.size;
      EXPECT_EQ(rec.size, content.size());
      EXPECT_EQ(run_blob_ops(store_.get_upload("t1", "a1", id)).value(), rec);
      auto body = run_blob_ops(store->read_blob(BlobId::for_bytes(content)));
      ASSERT_TRUE(body) << body.error().to_string();
      EXPECT_TRUE(*body == content) << c.size;
      // Small bodies stay inline, larger ones are objects only.
      EXPECT_EQ(get(Keyspace::blob_data(BlobId::for_bytes(content).bytes())).has_value(), content.size() <= 100)
          << c.size;
    }
  }
  EXPECT_EQ(spool_files(), 0);
}

// A refused body (over the staged cap) leaves no spool file and its object
// goes to collection, as a refused whole one does; an empty body is staged
// inline.
TEST_F(PieceUploads, RefusedBodiesLeaveNoSpool) {
  const std::string content = patterned(5000);
  auto r = run_blob_ops(stage_in_pieces(fs_store_, "big", content, 1000, 4999));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(std::holds_alternative<OverLimit>(*r));
  EXPECT_EQ(std::get<OverLimit>(*r).limit, 4999u);
  EXPECT_FALSE(get(Keyspace::upload("t1", "a1", "big")));
  EXPECT_EQ(spool_files(), 0);
  bool queued = false;
  for (const auto& row : range_of(Keyspace::blob_gc_prefix()))
    if (row.key.ends_with(BlobId::for_bytes(content).raw())) queued = true;
  EXPECT_TRUE(queued);

  auto empty = run_blob_ops(stage_in_pieces(fs_store_, "empty", "", 1, 1000));
  ASSERT_TRUE(empty && std::holds_alternative<Staged>(*empty));
  EXPECT_EQ(std::get<Staged>(*empty).record.size, 0u);
}

// A file spool publishes again after its object was deleted (the holder's
// rerun), and dropping it removes only its own name.
TEST_F(PieceUploads, FileSpoolPublishesAgainAfterADelete) {
  auto blobs = BlobStore::open_files(dir_.sub("objects"), blob_ops_runtime().blocking_pool());
  const std::string content = patterned(300000);
  const BlobId want = BlobId::for_bytes(content);
  run_blob_ops([](std::shared_ptr<BlobStore> blobs, std::string content, BlobId want) -> asio::awaitable<void> {
    auto spool = blobs->spool();
    EXPECT_TRUE(co_await spool->write(content.substr(0, 1000)));
    EXPECT_TRUE(co_await spool->write(content.substr(1000)));
    auto id = co_await spool->finish();
    EXPECT_EQ(id.value(), want);
    EXPECT_TRUE(co_await spool->publish());
    EXPECT_EQ((co_await blobs->get(want)).value(), content);
    EXPECT_TRUE(co_await blobs->delete_object(want));
    EXPECT_FALSE(co_await blobs->get(want));
    EXPECT_TRUE(co_await spool->publish());
    EXPECT_EQ((co_await blobs->get(want)).value(), content);
  }(blobs, content, want));
  EXPECT_EQ(spool_files(), 0);
  EXPECT_EQ(run_blob_ops(blobs->get(want)).value(), content);
}

// open_blob gives what read_blob gives, in pieces of at most a megabyte
// from a file object, whole from an inline body; a corrupted or missing
// object is refused before any piece, with read_blob's errors.
TEST_F(PieceUploads, OpenedBlobsReadLikeWholeOnes) {
  auto read_all = [](const Store& store, BlobId id) -> asio::awaitable<std::expected<std::string, StoreError>> {
    auto reader = co_await store.open_blob(id);
    if (!reader) co_return std::unexpected(reader.error());
    std::string all;
    for (;;) {
      auto piece = co_await (*reader)->next();
      if (!piece) co_return std::unexpected(piece.error());
      if (piece->empty()) break;
      EXPECT_LE(piece->size(), std::size_t{1} << 20);
      all += *piece;
    }
    EXPECT_EQ(all.size(), (*reader)->size());
    co_return all;
  };
  const std::string small = "small body", large = patterned(3 * (1 << 20) + 5);
  for (const auto& [id, content] : {std::pair{"s", small}, std::pair{"l", large}})
    ASSERT_TRUE(run_blob_ops(fs_store_.stage_upload("t1", "a1", id, content, "x", 1, 1 << 30)));
  EXPECT_EQ(run_blob_ops(read_all(fs_store_, BlobId::for_bytes(small))).value(), small);
  EXPECT_TRUE(run_blob_ops(read_all(fs_store_, BlobId::for_bytes(large))).value() == large);

  // The object file damaged in place, then gone.
  const BlobId id = BlobId::for_bytes(large);
  const std::string path = dir_.sub("objects") + "/" + id.object_key();
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 << 20);
    f.put('!');
  }
  auto corrupt = run_blob_ops(read_all(fs_store_, id));
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), run_blob_ops(fs_store_.read_blob(id)).error());
  EXPECT_EQ(corrupt.error(), StoreError::corruption("blob sha256 " + id.hex()));
  std::filesystem::remove(path);
  auto missing = run_blob_ops(read_all(fs_store_, id));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StoreError::blob("service error"));
}

// A store without an object store answers the calls that need one with a
// clear error instead of failing hard.
TEST_F(BlobOps, WithoutAnObjectStoreCallsFailClearly) {
  Store bare(db_, nullptr);
  bare.with_inline_max(100);
  const std::string no_store = "blob: no object store is configured";

  auto read = run_blob_ops(bare.read_blob(BlobId::for_bytes("somewhere else")));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), no_store);
  // Inline bodies still read.
  set({{Keyspace::blob_data(BlobId::for_bytes("small").bytes()), "small"}});
  EXPECT_EQ(run_blob_ops(bare.read_blob(BlobId::for_bytes("small"))).value(), "small");

  auto staged = run_blob_ops(bare.stage_upload("t1", "a1", "u1", std::string(500, 'x'), "x", 1, 1 << 20));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().to_string(), no_store);
  EXPECT_FALSE(get(Keyspace::upload("t1", "a1", "u1")));
  // Small content needs no object store.
  auto small = run_blob_ops(bare.stage_upload("t1", "a1", "u2", "tiny", "x", 1, 1 << 20));
  ASSERT_TRUE(small) << small.error().to_string();
  // Received piece by piece: the same answers.
  auto pieces = run_blob_ops(stage_in_pieces(bare, "u3", std::string(500, 'y'), 64, 1 << 20));
  ASSERT_FALSE(pieces);
  EXPECT_EQ(pieces.error().to_string(), no_store);
  EXPECT_FALSE(get(Keyspace::upload("t1", "a1", "u3")));
  auto tiny = run_blob_ops(stage_in_pieces(bare, "u4", "tiny", 1, 1 << 20));
  ASSERT_TRUE(tiny) << tiny.error().to_string();

  core::log::Capture capture(core::log::Level::warn);
  run_blob_ops(bare.after_blob_release(BlobRelease{BlobId::for_bytes("object"), false}));
  auto events = capture.find("blob object delete failed; orphan left for sweep");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_NE(events[0].field("error"), nullptr);
  EXPECT_EQ(*events[0].field("error"), no_store);
}

}  // namespace
}  // namespace mirvak::store
