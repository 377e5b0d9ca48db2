// The embedded engine's own promises: one owner per store directory, the
// read-only view, and durability of every acknowledged commit across a
// SIGKILL.
#include "kv/database.hpp"
#include "kv/testing/kv_testing.hpp"

#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "core/wakeup.hpp"

#include <gtest/gtest.h>

#include <rocksdb/db.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <future>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace mirvak::kv {
namespace {

namespace asio = boost::asio;
using testing::run_sync;
using testing::TempDir;
using Opt = std::optional<std::string>;

Result<void> put(Database& db, std::string k, std::string v) {
  return run_sync(db.run([k, v](Transaction& tr) -> asio::awaitable<Result<void>> {
    tr.set(k, v);
    co_return Result<void>{};
  }));
}

Result<Opt> get(Database& db, std::string k) {
  return run_sync(db.run([k](Transaction& tr) -> asio::awaitable<Result<Opt>> {
    co_return co_await tr.get(k);
  }));
}

TEST(KvEmbedded, SecondOpenerGetsStoreInUse) {
  TempDir dir;
  auto first = Database::open(dir.sub("store"));
  ASSERT_TRUE(first) << to_string(first.error());
  auto second = Database::open(dir.sub("store"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), Code::store_in_use);
  EXPECT_NE(second.error().message().find("store in use"), std::string::npos);

  // Closing the owner frees the directory (no transaction outlives it here).
  *first = Database();
  auto third = Database::open(dir.sub("store"));
  EXPECT_TRUE(third) << to_string(third.error());

  auto missing = Database::open(dir.sub("nowhere"), EmbeddedOptions{.create_if_missing = false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::store_open_failed);
}

TEST(KvEmbedded, ReadOnlyViewFollowsTheOwner) {
  TempDir dir;
  auto owner = Database::open(dir.sub("store")).value();
  ASSERT_TRUE(put(owner, "a", "1"));
  auto view = Database::open_read_only(dir.sub("store"));
  ASSERT_TRUE(view) << to_string(view.error());
  EXPECT_EQ(get(*view, "a").value(), Opt("1"));

  ASSERT_TRUE(put(owner, "a", "2"));
  ASSERT_TRUE(put(owner, "b", "new"));
  // The view catches up within a bounded time.
  Opt seen;
  for (int i = 0; i < 100 && seen != Opt("new"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    seen = get(*view, "b").value();
  }
  EXPECT_EQ(seen, Opt("new"));
  EXPECT_EQ(get(*view, "a").value(), Opt("2"));

  // Writes and watches are refused.
  auto write = put(*view, "c", "x");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code(), Code::read_only);
  auto watched = run_sync([](Database db) -> asio::awaitable<Result<void>> {
    Transaction tr = db.create_transaction();
    Watch w = tr.watch("a");
    auto c = co_await tr.commit();
    if (!c) co_return c;
    co_return co_await w.wait();
  }(*view));
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error().code(), Code::watches_disabled);
  EXPECT_EQ(get(owner, "c").value(), std::nullopt);

  auto nothing = Database::open_read_only(dir.sub("nothing"));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code(), Code::store_open_failed);
}

// A read-only view reads a store another user owns: a file of it that is a
// FIFO or a link when the view opens it is refused there and then (an open
// of a FIFO would wait for a writer; a link is not followed).
TEST(KvEmbedded, ReadOnlyViewOpensOnlyRegularFilesAndNeverWaits) {
  for (const char* planted : {"fifo", "link"}) {
    TempDir dir;
    const std::string store = dir.sub("store");
    {
      auto owner = Database::open(store).value();
      ASSERT_TRUE(put(owner, "a", "1"));
    }
    const std::string current = store + "/CURRENT";
    ASSERT_EQ(std::rename(current.c_str(), (current + ".real").c_str()), 0);
    if (std::string(planted) == "fifo") {
      ASSERT_EQ(::mkfifo(current.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink("CURRENT.real", current.c_str()), 0);
    }
    auto view = std::async(std::launch::async, [&] { return Database::open_read_only(store); });
    if (view.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // A reader waiting on the FIFO is let go before the failure is reported.
      const int writer = ::open(current.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      FAIL() << planted << ": the open of the view waited";
    }
    auto got = view.get();
    ASSERT_FALSE(got) << planted;
    EXPECT_EQ(got.error().code(), Code::store_open_failed) << planted;
    EXPECT_NE(got.error().message().find("CURRENT"), std::string::npos) << got.error().message();
    // Put back, the store reads as before.
    ASSERT_EQ(std::remove(current.c_str()), 0);
    ASSERT_EQ(std::rename((current + ".real").c_str(), current.c_str()), 0);
    auto again = Database::open_read_only(store);
    ASSERT_TRUE(again) << to_string(again.error());
    EXPECT_EQ(get(*again, "a").value(), Opt("1"));
  }
}

// The owner's lock files are never opened through a link nor waited on as a FIFO: a link the store's user planted
// at either name would have an opener create (or lock) the file it names.
TEST(KvEmbedded, TheLockFilesAreOpenedOnlyAsRegularFiles) {
  for (const char* name : {"mirvak.lock", "LOCK"}) {
    for (const char* planted : {"link", "fifo"}) {
      TempDir dir;
      const std::string store = dir.sub("store");
      {
        auto owner = Database::open(store).value();
        ASSERT_TRUE(put(owner, "a", "1"));
      }
      const std::string lock = store + "/" + name, victim = dir.sub("victim");
      ASSERT_EQ(std::remove(lock.c_str()), 0) << name;
      if (std::string(planted) == "link") {
        ASSERT_EQ(::symlink(victim.c_str(), lock.c_str()), 0);
      } else {
        ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
      }
      auto opened = std::async(std::launch::async, [&] { return Database::open(store); });
      if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        const int writer = ::open(lock.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        FAIL() << name << " " << planted << ": the open waited";
      }
      auto got = opened.get();
      ASSERT_FALSE(got) << name << " " << planted;
      EXPECT_NE(got.error().message().find(name), std::string::npos) << got.error().message();
      struct stat st {};
      EXPECT_NE(::lstat(victim.c_str(), &st), 0) << name << ": the link's target was created";
      // Put back, the store opens as before.
      ASSERT_EQ(std::remove(lock.c_str()), 0);
      auto again = Database::open(store);
      ASSERT_TRUE(again) << to_string(again.error());
      EXPECT_EQ(get(*again, "a").value(), Opt("1"));
    }
  }
}

// Adds are summed by RocksDB from the operands the engine writes: the sums
// must hold from the memtable, after the log is replayed into a fresh one
// (and flushed) at the next open, on top of values already in files, and in
// the read-only view; a chain longer than the engine folds in the memtable
// at once, operands of other widths, and adds after a set or a clear too.
// The write count of a prefix grows with each commit that writes a key
// under it, by whichever operation, before the commit's run returns, and
// with no other; a read-only view cannot tell.
TEST(KvEmbedded, WritesUnderAPrefixAreCounted) {
  TempDir dir;
  auto db = Database::open(dir.sub("store")).value();
  const std::string prefix = std::string("reg") + '\0';
  const auto count = db.writes_under(prefix);
  ASSERT_TRUE(count);
  EXPECT_EQ(db.writes_under(prefix), count);  // one count per prefix
  const std::string under = prefix + "k", other = "regk", after = std::string("reg") + '\1';
  struct Case {
    const char* what;
    std::function<void(Transaction&)> write;
    bool counted;
  } cases[] = {
      {"a set under it", [&](Transaction& tr) { tr.set(under, "1"); }, true},
      {"a set beside it", [&](Transaction& tr) { tr.set(other, "1"); }, false},
      {"a set after it", [&](Transaction& tr) { tr.set(after, "1"); }, false},
      {"a clear", [&](Transaction& tr) { tr.clear(under); }, true},
      {"an add", [&](Transaction& tr) { tr.atomic_add(under, std::int64_t{1}); }, true},
      {"a blind set", [&](Transaction& tr) { tr.set_blind(under + "2", "x"); }, true},
      {"a range around it", [&](Transaction& tr) { tr.clear_range("a", "z"); }, true},
      {"a range inside it", [&](Transaction& tr) { tr.clear_range(prefix + "a", prefix + "b"); }, true},
      {"a range before it", [&](Transaction& tr) { tr.clear_range("a", "reg"); }, false},
      {"a range ending at it", [&](Transaction& tr) { tr.clear_range("a", prefix); }, false},
      {"sets beside and under it", [&](Transaction& tr) { tr.set("a", "1"); tr.set(under, "2"); }, true},
      {"a read", [&](Transaction& tr) { (void)tr; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = count->load();
    auto done = run_sync(db.run([&](Transaction& tr) -> asio::awaitable<Result<void>> {
      c.write(tr);
      co_return Result<void>{};
    }));
    ASSERT_TRUE(done);
    EXPECT_EQ(count->load() - before, c.counted ? 1u : 0u);
  }
  ASSERT_TRUE(put(db, under, "seen"));
  auto view = Database::open_read_only(dir.sub("store"));
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->writes_under(prefix));
}

// A get_many of as many keys as the engine says it reads on the caller's
// thread completes without suspending (so nothing else runs in between);
// one more key goes to a reader thread and suspends it. (Unless that reader
// finished before the caller's thread, preempted on a loaded machine,
// reached its wait, which is sound: that case runs until it suspended once.)
TEST(KvEmbedded, PointReadsItSaysItReadsInline) {
  TempDir dir;
  auto db = Database::open(dir.sub("store")).value();
  const std::size_t inline_reads = db.inline_point_reads();
  ASSERT_GT(inline_reads, 0u);
  for (const std::size_t n : {inline_reads, inline_reads + 1}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("k" + std::to_string(i));
    const bool handed_off = n > inline_reads;
    bool suspended_once = false;
    for (int attempt = 0; attempt < (handed_off ? 20 : 1) && !suspended_once; ++attempt) {
      boost::asio::io_context io;
      bool done = false, suspended = false;
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            Transaction tr = db.create_transaction();
            auto read = tr.get_many(keys);
            boost::asio::post(io, [&] { suspended = !done; });
            auto got = co_await std::move(read);
            done = true;
            EXPECT_TRUE(got);
          },
          boost::asio::detached);
      io.run();
      EXPECT_TRUE(done);
      suspended_once = suspended;
    }
    EXPECT_EQ(suspended_once, handed_off) << n;
  }
}

TEST(KvEmbedded, AddsSumAcrossReopenAndInTheReadOnlyView) {
  TempDir dir;
  const auto le = core::le64;
  std::map<std::string, std::string> expected;
  auto add_rounds = [&](Database& db, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      auto r = run_sync(db.run([&, i](Transaction& tr) -> asio::awaitable<Result<void>> {
        tr.atomic_add("n/wide", std::int64_t{1});
        tr.atomic_add("n/narrow", std::string("\x01", 1));  // wraps at 256
        if (i % 7 == 0) tr.atomic_add("n/sparse", std::int64_t{1000});
        if (i % 50 == 0) tr.set("n/reset", le(5));
        tr.atomic_add("n/reset", std::int64_t{1});
        if (i % 40 == 0) tr.clear_range("n/r/", "n/r0");
        tr.atomic_add("n/r/x", std::int64_t{2});
        co_return Result<void>{};
      }));
      ASSERT_TRUE(r) << to_string(r.error());
      auto add8 = [&](const std::string& k, std::uint64_t d) {
        const auto it = expected.find(k);
        expected[k] = le((it == expected.end() ? 0 : core::le_counter(it->second)) + d);
      };
      add8("n/wide", 1);
      expected["n/narrow"] = std::string(1, static_cast<char>(
          (expected.contains("n/narrow") ? static_cast<unsigned char>(expected["n/narrow"][0]) : 0) + 1));
      if (i % 7 == 0) add8("n/sparse", 1000);
      if (i % 50 == 0) expected["n/reset"] = le(5);
      add8("n/reset", 1);
      if (i % 40 == 0) expected.erase("n/r/x");
      add8("n/r/x", 2);
    }
  };
  auto check = [&](Database& db, const char* when) {
    SCOPED_TRACE(when);
    for (const auto& [k, v] : expected) EXPECT_EQ(get(db, k).value(), Opt(v)) << k;
  };
  {
    auto db = Database::open(dir.sub("store")).value();
    add_rounds(db, 300);
    check(db, "memtable");
  }
  {
    auto db = Database::open(dir.sub("store")).value();
    check(db, "reopened");
    add_rounds(db, 130);
    check(db, "adds on reopened values");
    auto view = Database::open_read_only(dir.sub("store"));
    ASSERT_TRUE(view) << to_string(view.error());
    check(*view, "read-only view");
  }
  auto db = Database::open(dir.sub("store")).value();
  check(db, "reopened twice");
}

// A clear of a key set once reads as a clear, whatever the transaction did
// to the key around it, in the memtable and once flushed. A set or add after
// it in the same transaction must still remove the stored value: each store
// below ends with a clear_once whose flush drops it together with the set it
// meets, so a stored value left without its own removal would come back.
TEST(KvEmbedded, ClearOnceReadsAsAClearAroundOtherWritesOfTheKey) {
  TempDir dir;
  const std::string store = dir.sub("store");
  using Step = std::function<void(Transaction&, const std::string&)>;
  const Step set_w = [](Transaction& tr, const std::string& k) { tr.set(k, "w"); };
  const Step once = [](Transaction& tr, const std::string& k) { tr.clear_once(k); };
  const Step add_1 = [](Transaction& tr, const std::string& k) { tr.atomic_add(k, std::int64_t{1}); };
  const Step clear = [](Transaction& tr, const std::string& k) { tr.clear(k); };
  struct Case {
    const char* key;
    bool stored;                   // "old" set (and flushed) before
    std::vector<Step> first;       // one transaction
    Opt after_first;               // what the key then reads
    bool ends_with_clear_once;     // then a transaction clearing it once more
  };
  const std::vector<Case> cases = {
      {"once/plain", true, {once}, std::nullopt, false},
      {"once/set-then-clear", true, {set_w, once}, std::nullopt, false},
      {"once/clear-then-set", true, {once, set_w}, Opt("w"), true},
      {"once/clear-then-add", true, {once, add_1}, Opt(core::le64(1)), true},
      {"once/never-stored", false, {once}, std::nullopt, false},
      {"once/never-stored-then-set", false, {once, set_w}, Opt("w"), true},
      {"once/plain-clear-first", true, {clear, once}, std::nullopt, false},
      // Not what callers may do: a plain clear, then a clear_once of the
      // key in a later transaction. RocksDB leaves the value undefined
      // then (see the store's options), but its flush must not fail, nor
      // the store stop taking writes.
      {"once/misused", true, {clear}, std::nullopt, true},
  };
  auto commit = [](Database& db, const std::function<void(Transaction&)>& body) {
    auto r = run_sync(db.run([&](Transaction& tr) -> asio::awaitable<Result<void>> {
      body(tr);
      co_return Result<void>{};
    }));
    ASSERT_TRUE(r) << to_string(r.error());
  };
  {
    auto db = Database::open(store).value();
    commit(db, [&](Transaction& tr) {
      for (const Case& c : cases)
        if (c.stored) tr.set(c.key, "old");
    });
  }
  {
    // Reopened: the replay of those sets is flushed.
    auto db = Database::open(store).value();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      const std::string key = c.key;
      auto inside = run_sync(db.run([&](Transaction& tr) -> asio::awaitable<Result<Opt>> {
        for (const Step& step : c.first) step(tr, key);
        co_return co_await tr.get(key);
      }));
      ASSERT_TRUE(inside) << to_string(inside.error());
      EXPECT_EQ(*inside, c.after_first) << "read inside the transaction";
      EXPECT_EQ(get(db, key).value(), c.after_first);
      if (c.ends_with_clear_once) commit(db, [&](Transaction& tr) { tr.clear_once(key); });
    }
  }
  for (int opening = 0; opening < 2; ++opening) {
    auto opened = Database::open(store);
    ASSERT_TRUE(opened) << to_string(opened.error());
    Database& db = *opened;
    ASSERT_TRUE(put(db, "once/after-" + std::to_string(opening), "taken")) << "the store takes writes";
    for (const Case& c : cases) {
      if (c.key != std::string_view("once/misused")) {
        EXPECT_EQ(get(db, c.key).value(), c.ends_with_clear_once ? std::nullopt : c.after_first)
            << c.key << ", opening " << opening;
      }
    }
  }
}

// A read-only transaction never mixes two states of the owner's store: it
// reads its own state until a catch-up, and fails as too old (retryable)
// after one.
TEST(KvEmbedded, ReadOnlyTransactionsSeeOneState) {
  TempDir dir;
  auto owner = Database::open(dir.sub("store")).value();
  ASSERT_TRUE(put(owner, "a", "1"));
  auto view = Database::open_read_only(dir.sub("store")).value();
  auto r = run_sync([](Database owner, Database view) -> asio::awaitable<Result<void>> {
    Transaction old = view.create_transaction();
    auto a = co_await old.get("a");
    EXPECT_EQ(a.value(), Opt("1"));
    Transaction w = owner.create_transaction();
    w.set("a", "2");
    w.set("b", "2");
    auto c = co_await w.commit();
    EXPECT_TRUE(c);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
    co_await t.async_wait(asio::use_awaitable);
    // Still the first state for the open transaction.
    auto b = co_await old.get("b");
    EXPECT_EQ(b.value(), std::nullopt);
    // A new transaction reads the new state once the view has caught up
    // (a pass a second; on a loaded machine a pass may come late)...
    Result<Opt> b2 = Opt();
    for (int i = 0; i < 200; ++i) {
      Transaction fresh = view.create_transaction();
      b2 = co_await fresh.get("b");
      if (!b2 || *b2 == Opt("2")) break;
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(b2.value(), Opt("2"));
    // ...and past the view's patience (the background catch-up of the old
    // state's replica, well before the old one is 5 seconds old) the old
    // one may no longer read.
    auto a2 = co_await old.get("a");
    for (int i = 0; i < 200 && a2; ++i) {
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
      a2 = co_await old.get("a");
    }
    EXPECT_FALSE(a2);
    if (!a2) {
      EXPECT_EQ(a2.error().code(), Code::transaction_too_old);
    }
    co_return Result<void>{};
  }(owner, view));
  ASSERT_TRUE(r);
}

// A long read does not hold the caller's thread: on a one-thread
// io_context, work queued behind a big range read or a big batch of point
// reads runs while the read is still going.
TEST(KvEmbedded, LongReadsLeaveTheCallersThreadFree) {
  TempDir dir;
  auto db = Database::open(dir.sub("store")).value();
  std::vector<std::string> keys;
  for (int i = 0; i < 20000; ++i) keys.push_back("row/" + std::to_string(100000 + i));
  for (std::size_t from = 0; from < keys.size(); from += 5000) {
    auto r = run_sync(db.run([&](Transaction& tr) -> asio::awaitable<Result<void>> {
      for (std::size_t i = from; i < from + 5000; ++i) tr.set(keys[i], std::string(40, 'x'));
      co_return Result<void>{};
    }));
    ASSERT_TRUE(r);
  }
  // (Each case may run a few times: a reader thread that finishes before the
  // caller's thread, preempted on a loaded machine, reaches its wait ends the
  // read without a pause, which is sound.)
  for (bool ranged : {true, false}) {
    SCOPED_TRACE(ranged ? "range read" : "point reads");
    bool other_ran_first = false;
    for (int attempt = 0; attempt < 20 && !other_ran_first; ++attempt) {
      asio::io_context io;
      bool other_ran = false;
      std::size_t rows = 0;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            Transaction tr = db.create_transaction();
            if (ranged) {
              auto r = co_await tr.get_range("row/", "row0");
              rows = r ? r->rows.size() : 0;
            } else {
              auto r = co_await tr.get_many(keys);
              rows = r ? r->size() : 0;
            }
            other_ran_first = other_ran;
          },
          asio::detached);
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            other_ran = true;
            co_return;
          },
          asio::detached);
      io.run();
      EXPECT_EQ(rows, keys.size());
    }
    EXPECT_TRUE(other_ran_first);
  }

  // The transaction cancelled while the rest of its read runs elsewhere:
  // the read ends as cancelled, not with rows of a finished transaction.
  // A read that ended before the cancel (as above) keeps its rows: the case
  // runs until it ends cancelled once, and must be whole every other time.
  int cancelled = 0;
  for (int attempt = 0; attempt < 20 && cancelled == 0; ++attempt) {
    asio::io_context io;
    Transaction tr = db.create_transaction();
    std::optional<Result<RangeResult>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await tr.get_range("row/", "row0"); }, asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tr.cancel();
          co_return;
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(got.has_value());
    if (*got) {
      EXPECT_EQ((*got)->rows.size(), keys.size());
      continue;
    }
    EXPECT_EQ(got->error().code(), Code::transaction_cancelled);
    ++cancelled;
  }
  EXPECT_EQ(cancelled, 1);
}

// A write that fails on a failing or full disk (the group's record in the
// log, the log's sync, the write into the tables): the commit is answered
// for certain, never as of unknown result, and what it was answered stays
// so across a reopen, also one while the store still refuses. A group in
// the tables whose sync failed is committed (a flush of the tables makes it
// durable); one whose record or write failed is not made, nor is one whose
// sync, started early for a large record, failed before the tables took it. While the fault lasts, later commits are refused
// (`store_unavailable`, not retried) and reads go on; once it is gone the
// store takes writes again by itself, round after round.
TEST(KvEmbedded, AFailedWriteIsSettledAndWritesResumeOnceTheDiskTakesThem) {
  struct Case {
    const char* name;
    std::atomic<bool> StorageFaults::*fault;
    bool committed;  // the small commits (the large one may go either way)
  };
  const Case cases[] = {
      {"log write fails", &StorageFaults::fail_log_writes, false},
      {"table write fails", &StorageFaults::fail_store_writes, false},
      {"log sync fails", &StorageFaults::fail_log_syncs, true},
  };
  const auto commit = [](Database& db, std::string key, std::string value) {
    return run_sync([](Database db, std::string key, std::string value) -> asio::awaitable<Result<void>> {
      Transaction tr = db.create_transaction();
      tr.set(key, value);
      co_return co_await tr.commit();
    }(db, std::move(key), std::move(value)));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto faults = std::make_shared<StorageFaults>();
    auto& fault = (*faults).*(c.fault);
    std::map<std::string, Opt> expected;
    {
      auto db = Database::open(dir.sub("store"),
                               EmbeddedOptions{.faults = faults, .probe_interval = std::chrono::milliseconds(20)})
                    .value();
      ASSERT_TRUE(put(db, "before", "1"));
      expected["before"] = "1";
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string r = std::to_string(round);
        fault = true;
        // A large value too: its sync starts while RocksDB takes it.
        const std::string value(round == 1 ? 40000 : 10, 'v');
        auto done = commit(db, "k" + r, value);
        if (c.committed && round != 1) {
          EXPECT_TRUE(done) << to_string(done.error());
        }
        if (!c.committed) {
          EXPECT_FALSE(done);
        }
        if (!done) {
          EXPECT_EQ(done.error().code(), Code::store_unavailable) << to_string(done.error());
          EXPECT_FALSE(done.error().maybe_committed());
          EXPECT_FALSE(done.error().retryable());
        }
        expected["k" + r] = done ? Opt(value) : std::nullopt;
        // Refused while the fault lasts; reads answer.
        auto refused = put(db, "refused" + r, "1");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), Code::store_unavailable) << to_string(refused.error());
        expected["refused" + r] = std::nullopt;
        EXPECT_EQ(get(db, "before").value(), Opt("1"));
        EXPECT_EQ(get(db, "k" + r).value(), expected["k" + r]);
        if (round == 2) break;  // closed while still refusing
        fault = false;
        Result<void> after = std::unexpected(Error(Code::internal_error));
        for (int i = 0; i < 100 && !after; ++i) {
          after = put(db, "after" + r, "1");
          if (!after) {
            EXPECT_EQ(after.error().code(), Code::store_unavailable) << to_string(after.error());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }
        ASSERT_TRUE(after) << to_string(after.error());
        expected["after" + r] = "1";
        // A transaction that reads what the failed commit wrote is not
        // failed by the resolver's record of it.
        auto reread = run_sync(db.run(
            [key = "k" + r](Transaction& tr) -> asio::awaitable<Result<void>> {
              auto got = co_await tr.get(key);
              if (!got) co_return std::unexpected(got.error());
              tr.set(key, got->value_or("none") + "+");
              co_return Result<void>{};
            },
            RunOptions{.retry_limit = 20}));
        ASSERT_TRUE(reread) << to_string(reread.error());
        expected["k" + r] = expected["k" + r].value_or("none") + "+";
        // Enough commits to go on past the abandoned record.
        for (int i = 0; i < 50; ++i) {
          const std::string key = "more" + r + "-" + std::to_string(i);
          ASSERT_TRUE(put(db, key, std::string(i % 7 == 0 ? 30000 : 100, 'm')));
          expected[key] = std::string(i % 7 == 0 ? 30000 : 100, 'm');
        }
        for (const auto& [key, value] : expected) EXPECT_EQ(get(db, key).value(), value) << key;
      }
    }
    fault = false;
    auto reopened = Database::open(dir.sub("store")).value();
    for (const auto& [key, value] : expected) EXPECT_EQ(get(reopened, key).value(), value) << key;
  }
}

// Commits caught in a failed write while later groups already sat in the
// commit log, many in later files of it (files of 64 KiB, groups larger
// than that): every commit answered as made is there and none answered as
// refused is, while the store runs, in a read-only view that follows it,
// and after a restart, round after round of failures with writes taken
// again in between. The failure is a write into the tables, or a full disk
// under the tables' own files (their log, their flushes), also from the
// first write of a round on (nothing in the memtable since the store took
// writes again).
TEST(KvEmbedded, RefusedCommitsNeverAppearAndAcknowledgedOnesStay) {
  struct Case {
    const char* name;
    std::atomic<bool> StorageFaults::*fault;
    int fail_after;  // commits acknowledged in a round before the fault
  };
  const Case cases[] = {
      {"table write fails", &StorageFaults::fail_store_writes, 60},
      {"the tables' disk is full", &StorageFaults::fail_table_disk, 60},
      {"the tables' disk is full from the first write", &StorageFaults::fail_table_disk, 0},
  };
  const auto commit = [](Database& db, std::string key, std::string value) {
    return run_sync([](Database db, std::string key, std::string value) -> asio::awaitable<Result<void>> {
      Transaction tr = db.create_transaction();
      tr.set(key, value);
      co_return co_await tr.commit();
    }(db, std::move(key), std::move(value)));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto faults = std::make_shared<StorageFaults>();
    auto& fault = (*faults).*(c.fault);
    std::mutex mutex;
    std::map<std::string, Opt> expected;
    const auto check = [&](Database& db) {
      for (const auto& [key, value] : expected) EXPECT_EQ(get(db, key).value(), value) << key;
    };
    {
      auto db = Database::open(dir.sub("store"), EmbeddedOptions{.faults = faults,
                                                                 .slow_writes = std::chrono::microseconds(2000),
                                                                 .probe_interval = std::chrono::milliseconds(20),
                                                                 .commit_log_file_bytes = 64u << 10})
                    .value();
      auto view = Database::open_read_only(dir.sub("store")).value();
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> acked{0};
        if (c.fail_after == 0) fault = true;
        std::vector<std::thread> writers;
        for (int w = 0; w < 8; ++w)
          writers.emplace_back([&, w] {
            for (int n = 0;; ++n) {
              const std::string key = "r" + std::to_string(round) + "-w" + std::to_string(w) + "-" + std::to_string(n);
              const std::string value(6000 + 1000 * w, static_cast<char>('a' + w));
              auto done = commit(db, key, value);
              std::lock_guard lock(mutex);
              if (done) {
                expected[key] = value;
                if (acked.fetch_add(1) + 1 == c.fail_after) fault = true;
                continue;
              }
              EXPECT_EQ(done.error().code(), Code::store_unavailable) << key << ": " << to_string(done.error());
              expected[key] = std::nullopt;
              return;
            }
          });
        for (auto& t : writers) t.join();
        check(db);
        if (round == 2) break;  // closed while still refusing
        fault = false;
        Result<void> after = std::unexpected(Error(Code::internal_error));
        const std::string key = "after" + std::to_string(round);
        for (int i = 0; i < 200 && !after; ++i) {
          after = put(db, key, "1");
          if (!after) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(after) << to_string(after.error());
        expected[key] = "1";
        // The view catches up with all of it.
        for (int i = 0; i < 200 && get(view, key).value() != Opt("1"); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        check(view);
      }
    }
    fault = false;
    auto reopened = Database::open(dir.sub("store")).value();
    check(reopened);
  }
}

// The view catches up with the owner in the background: with a catch-up
// that takes seconds, readers keep reading the state they have meanwhile
// (none of them waits for it), and the new state arrives after it.
// A transaction that reads applied state sees a commit whose sync is still
// running (a plain one does not), and its commit, with writes or without,
// is answered only after that sync, or, when the sync fails, after a flush
// of the tables has made it durable instead.
TEST(KvEmbedded, ReadsOfAppliedStateSeeCommitsNotYetDurableAndWaitForThem) {
  struct Case {
    const char* name;
    bool sync_fails;
  };
  const Case cases[] = {{"the sync succeeds", false}, {"the sync fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto faults = std::make_shared<StorageFaults>();
    auto db = Database::open(dir.sub("store"), EmbeddedOptions{.faults = faults}).value();
    ASSERT_TRUE(db.reads_applied());
    ASSERT_TRUE(put(db, "k", "0"));

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    faults->hold_log_syncs = true;

    // The first commit is written, its sync held.
    auto applied = std::make_shared<core::Wakeup>();
    auto first = asio::co_spawn(
        io,
        [](Database db, std::shared_ptr<core::Wakeup> applied) -> asio::awaitable<Result<std::int64_t>> {
          Transaction tr = db.create_transaction();
          tr.notify_when_applied(applied);
          tr.set("k", "1");
          auto done = co_await tr.commit();
          if (!done) co_return std::unexpected(done.error());
          co_return tr.committed_version();
        }(db, applied),
        asio::use_future);
    for (int i = 0; i < 5000 && !applied->notified(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(applied->notified());

    // A plain read sees the durable state, at once.
    EXPECT_EQ(get(db, "k").value(), Opt("0"));

    // One that reads applied state sees the commit; it writes (second) or
    // only reads (third), and neither is answered while the sync is held.
    struct Seen {
      Opt value;
      std::int64_t version = -1;
    };
    auto reader = [](Database db, bool write) -> asio::awaitable<Result<Seen>> {
      Transaction tr = db.create_transaction();
      tr.set_read_applied();
      auto got = co_await tr.get("k");
      if (!got) co_return std::unexpected(got.error());
      if (write) tr.set("seen", got->value_or("none"));
      auto done = co_await tr.commit();
      if (!done) co_return std::unexpected(done.error());
      co_return Seen{*got, tr.committed_version()};
    };
    auto second = asio::co_spawn(io, reader(db, true), asio::use_future);
    auto third = asio::co_spawn(io, reader(db, false), asio::use_future);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);

    if (c.sync_fails) faults->fail_log_syncs = true;
    faults->hold_log_syncs = false;
    auto a = first.get();
    auto b = second.get();
    auto d = third.get();
    if (!c.sync_fails) {
      ASSERT_TRUE(a) << to_string(a.error());
      ASSERT_TRUE(b) << to_string(b.error());
      ASSERT_TRUE(d) << to_string(d.error());
      EXPECT_EQ(b->value, Opt("1"));
      EXPECT_GT(b->version, *a);
      EXPECT_EQ(d->value, Opt("1"));
      EXPECT_EQ(d->version, -1);  // wrote nothing
      EXPECT_EQ(get(db, "seen").value(), Opt("1"));
    } else {
      // The first commit (in the tables) is made durable by a flush of the
      // tables instead; the later ones too when the tables took them
      // before the sync failed, or else they are refused as not made.
      ASSERT_TRUE(a) << to_string(a.error());
      for (const auto* later : {&b, &d}) {
        if (*later) EXPECT_EQ((*later)->value, Opt("1"));
        else EXPECT_EQ(later->error().code(), Code::store_unavailable) << to_string(later->error());
      }
      faults->fail_log_syncs = false;
      EXPECT_EQ(get(db, "seen").value(), b ? Opt("1") : std::nullopt);
    }
    work.reset();
    runner.join();
  }
}

TEST(KvEmbedded, ReadOnlyCatchUpNeverDelaysReaders) {
  TempDir dir;
  auto owner = Database::open(dir.sub("store")).value();
  ASSERT_TRUE(put(owner, "a", "1"));
  auto view = Database::open_read_only(
                  dir.sub("store"), EmbeddedOptions{.catch_up_pause = std::chrono::milliseconds(3000)})
                  .value();
  ASSERT_TRUE(put(owner, "b", "new"));
  // Forty reads 10 ms apart, each on a fresh transaction: well past the
  // catch-up interval, well short of the slow catch-up.
  auto seen = run_sync([](Database view) -> asio::awaitable<std::vector<Opt>> {
    std::vector<Opt> out;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 40; ++i) {
      auto got = co_await view.run([](Transaction& tr) -> asio::awaitable<Result<Opt>> {
        co_return co_await tr.get("b");
      });
      out.push_back(got.value_or(Opt("error")));
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return out;
  }(view));
  EXPECT_EQ(seen, std::vector<Opt>(40, std::nullopt));
  Opt later;
  for (int i = 0; i < 200 && later != Opt("new"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later = get(view, "b").value();
  }
  EXPECT_EQ(later, Opt("new"));
}

// Work that does not fit in one transaction's time does not retry
// forever: the run ends as too old after a bounded number of attempts,
// with a text that says so; a body that fits on a later attempt commits.
TEST(KvEmbedded, RunGivesUpOnWorkThatOutgrowsTheAgeLimit) {
  TempDir dir;
  // The limit leaves a fitting attempt ample time on a loaded machine (its
  // read and commit); a slow one sleeps past it.
  auto db = Database::open(dir.sub("store"),
                           EmbeddedOptions{.max_transaction_age = std::chrono::milliseconds(250)})
                .value();
  ASSERT_TRUE(put(db, "k", "1"));
  struct Case {
    int slow_attempts;  // attempts that outlive the limit before one that does not
    RunOptions options;
    int attempts;       // then made in all
    bool committed;
  };
  const Case cases[] = {
      {1000, RunOptions{}, 3, false},
      {1000, RunOptions{.too_old_limit = 5}, 5, false},
      {2, RunOptions{}, 3, true},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    auto r = run_sync(db.run(
        [&](Transaction& tr) -> asio::awaitable<Result<void>> {
          ++attempts;
          auto v = co_await tr.get("k");
          if (!v) co_return std::unexpected(v.error());
          if (attempts <= c.slow_attempts) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
            co_await t.async_wait(asio::use_awaitable);
          }
          tr.set("k", "2");
          co_return Result<void>{};
        },
        c.options));
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(r.has_value(), c.committed);
    if (!r) {
      EXPECT_EQ(r.error().code(), Code::transaction_too_old);
      EXPECT_NE(r.error().message().find("gave up after"), std::string::npos) << r.error().message();
    }
  }
}

// A coroutine waiting on a watch may vanish with its io_context; the watch
// firing later must not touch anything of that io_context.
TEST(KvEmbedded, WaitersMayVanishWithTheirIoContext) {
  TempDir dir;
  auto db = Database::open(dir.sub("store")).value();
  auto armed = run_sync([](Database db) -> asio::awaitable<Result<std::shared_ptr<Watch>>> {
    Transaction tr = db.create_transaction();
    auto w = std::make_shared<Watch>(tr.watch("k"));
    auto c = co_await tr.commit();
    if (!c) co_return std::unexpected(c.error());
    co_return w;
  }(db));
  ASSERT_TRUE(armed);
  auto watch = *armed;
  {
    asio::io_context io;
    asio::co_spawn(io, [watch]() -> asio::awaitable<void> { (void)co_await watch->wait(); },
                   asio::detached);
    io.run_for(std::chrono::milliseconds(20));
  }  // destroyed with the wait pending
  ASSERT_TRUE(put(db, "k", "changed"));
  // Fired for a later waiter all the same.
  auto fired = run_sync([](std::shared_ptr<Watch> w) -> asio::awaitable<Result<void>> {
    co_return co_await w->wait();
  }(watch));
  EXPECT_TRUE(fired);
}

// Closing ends the engine's threads: what was handed over before is
// answered, an armed watch ends, later commits are refused at once (they
// never wait for a committer that is gone), reads still answer, and the
// handle is dropped normally afterwards.
TEST(KvEmbedded, CloseEndsTheThreadsAndRefusesLaterCommits) {
  TempDir dir;
  auto db = Database::open(dir.sub("store")).value();
  ASSERT_TRUE(put(db, "k", "1"));
  auto armed = run_sync([](Database db) -> asio::awaitable<Result<std::shared_ptr<Watch>>> {
    Transaction tr = db.create_transaction();
    auto w = std::make_shared<Watch>(tr.watch("k"));
    auto c = co_await tr.commit();
    if (!c) co_return std::unexpected(c.error());
    co_return w;
  }(db));
  ASSERT_TRUE(armed);

  {
    const Database copy = db;
    copy.close();
  }
  auto ended = run_sync([](std::shared_ptr<Watch> w) -> asio::awaitable<Result<void>> {
    co_return co_await w->wait();
  }(*armed));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code(), Code::operation_cancelled);

  auto refused = put(db, "k", "2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::operation_cancelled);
  EXPECT_NE(refused.error().message().find("store closed"), std::string::npos);
  // A watch armed after the close ends at once.
  auto late = run_sync([](Database db) -> asio::awaitable<Result<void>> {
    Transaction tr = db.create_transaction();
    Watch w = tr.watch("k");
    (void)co_await tr.commit();
    co_return co_await w.wait();
  }(db));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), Code::operation_cancelled);
  EXPECT_EQ(get(db, "k").value(), Opt("1"));
  db.close();  // again: nothing more to do

  // The directory is free once the last handle is gone.
  db = Database();
  armed->reset();
  auto reopened = Database::open(dir.sub("store"));
  ASSERT_TRUE(reopened) << to_string(reopened.error());
  EXPECT_EQ(get(*reopened, "k").value(), Opt("1"));
}

// The resolver forgets writes once no transaction can still commit against
// an older state. A transaction holding an old state across many later
// commits (and the resolver's clean-ups between them) must still be refused
// when one of them wrote what it read, and an untouched one must commit.
TEST(KvEmbedded, OldReadersStillSeeConflictsAfterManyCommits) {
  TempDir dir;
  auto db = Database::open(dir.sub("store")).value();
  ASSERT_TRUE(put(db, "watched", "0"));
  ASSERT_TRUE(put(db, "quiet", "0"));
  auto r = run_sync([](Database db) -> asio::awaitable<std::pair<Result<void>, Result<void>>> {
    Transaction hit = db.create_transaction();
    Transaction miss = db.create_transaction();
    (void)co_await hit.get("watched");
    (void)co_await miss.get("quiet");
    Transaction w = db.create_transaction();
    w.set("watched", "1");
    auto first = co_await w.commit();
    if (!first) co_return std::pair{Result<void>(std::unexpected(first.error())), first};
    // Well past the clean-up interval, with commits of other keys all along.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      Transaction other = db.create_transaction();
      (void)co_await other.get("filler/" + std::to_string(i));
      other.set("filler/" + std::to_string(i), "x");
      (void)co_await other.commit();
    }
    hit.set("out/hit", "1");
    miss.set("out/miss", "1");
    auto hit_result = co_await hit.commit();
    auto miss_result = co_await miss.commit();
    co_return std::pair{hit_result, miss_result};
  }(db));
  ASSERT_FALSE(r.first);
  EXPECT_EQ(r.first.error().code(), Code::not_committed);
  EXPECT_TRUE(r.second) << to_string(r.second.error());
}

// Many blind transactions committed at once land in the same commit groups
// and write the same keys (sets, clears, range clears small and large, and
// adds); the store must end as if they had run one by one in the order of
// their commit versions, both live and after reopening.
TEST(KvEmbedded, CommitsOfOneGroupEndInVersionOrder) {
  struct Op {
    enum Kind { set, clear, clear_range, add } kind;
    std::string key, end_or_value;
    std::int64_t delta = 0;
  };
  using Model = std::map<std::string, std::string>;
  auto le64 = [](std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  auto from_le = [](const std::string& s) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[i]);
    return v;
  };
  auto key = [](int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "k/%03d", n);
    return std::string(buf);
  };
  auto apply = [&](Model& m, const Op& op) {
    switch (op.kind) {
      case Op::set: m[op.key] = op.end_or_value; break;
      case Op::clear: m.erase(op.key); break;
      case Op::clear_range: m.erase(m.lower_bound(op.key), m.lower_bound(op.end_or_value)); break;
      case Op::add: {
        auto it = m.find(op.key);
        const std::uint64_t base = it == m.end() ? 0 : from_le(it->second);
        m[op.key] = le64(base + static_cast<std::uint64_t>(op.delta));
        break;
      }
    }
  };

  Model model;
  std::vector<Op> seed;
  for (int n = 0; n < 150; n += 3) seed.push_back({Op::set, key(n), "seed", 0});
  for (int n = 1; n < 150; n += 3) seed.push_back({Op::set, key(n), "seed", 0});
  std::mt19937 rng(7);
  std::vector<std::vector<Op>> txns(300);
  for (std::size_t t = 0; t < txns.size(); ++t) {
    const int ops = 1 + static_cast<int>(rng() % 5);
    for (int j = 0; j < ops; ++j) {
      const unsigned pick = rng() % 20;
      const int n = static_cast<int>(rng() % 150);
      if (pick < 8) {
        txns[t].push_back({Op::set, key(n), "t" + std::to_string(t) + "." + std::to_string(j), 0});
      } else if (pick < 11) {
        txns[t].push_back({Op::clear, key(n), "", 0});
      } else if (pick < 13) {
        // Spans of up to 120 keys: some are cleared key by key, some with one
        // range deletion.
        txns[t].push_back({Op::clear_range, key(n), key(n + 1 + static_cast<int>(rng() % 120)), 0});
      } else if (pick < 14) {
        txns[t].push_back({Op::clear_range, "c/", "c0", 0});
      } else {
        txns[t].push_back({Op::add, "c/" + std::to_string(rng() % 4), "", 1 + static_cast<std::int64_t>(rng() % 9)});
      }
    }
  }

  auto run_ops = [](Transaction& tr, const std::vector<Op>& ops) {
    for (const Op& op : ops) {
      switch (op.kind) {
        case Op::set: tr.set(op.key, op.end_or_value); break;
        case Op::clear: tr.clear(op.key); break;
        case Op::clear_range: tr.clear_range(op.key, op.end_or_value); break;
        case Op::add: tr.atomic_add(op.key, op.delta); break;
      }
    }
  };
  auto read_all = [](Database& db) {
    return run_sync(db.run([](Transaction& tr) -> asio::awaitable<Result<Model>> {
      auto got = co_await tr.get_range("", "\xff");
      if (!got) co_return std::unexpected(got.error());
      Model out;
      for (auto& row : got->rows) out.emplace(std::move(row.key), std::move(row.value));
      co_return out;
    }));
  };

  TempDir dir;
  {
    auto db = Database::open(dir.sub("store")).value();
    ASSERT_TRUE(run_sync(db.run([&](Transaction& tr) -> asio::awaitable<Result<void>> {
      run_ops(tr, seed);
      co_return Result<void>{};
    })));
    for (const Op& op : seed) apply(model, op);

    std::vector<std::int64_t> versions(txns.size(), -1);
    asio::io_context io;
    for (std::size_t t = 0; t < txns.size(); ++t)
      asio::co_spawn(
          io,
          [&, t]() -> asio::awaitable<void> {
            Transaction tr = db.create_transaction();
            run_ops(tr, txns[t]);
            auto done = co_await tr.commit();
            if (done) versions[t] = tr.committed_version();
          },
          asio::detached);
    io.run();

    std::vector<std::size_t> order(txns.size());
    for (std::size_t t = 0; t < order.size(); ++t) {
      ASSERT_GE(versions[t], 0) << "transaction " << t << " did not commit";
      order[t] = t;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return versions[a] < versions[b]; });
    for (std::size_t t : order)
      for (const Op& op : txns[t]) apply(model, op);

    auto live = read_all(db);
    ASSERT_TRUE(live) << to_string(live.error());
    EXPECT_EQ(*live, model);
    db.close();
  }
  auto db = Database::open(dir.sub("store")).value();
  auto reopened = read_all(db);
  ASSERT_TRUE(reopened) << to_string(reopened.error());
  EXPECT_EQ(*reopened, model);
}

// Adds and range clears over keys that earlier commits wrote while those
// commits are still on their way into RocksDB: earlier in the same piece of
// a group, or in an earlier piece (a large value closes a piece; slow writes
// keep it in flight). The store must end as the commits replayed in version
// order; the table's cases each touch one way an earlier write reaches a
// later commit.
TEST(KvEmbedded, AddsAndClearsSeeEarlierWritesStillOnTheirWay) {
  struct Step {
    enum Kind { set, clear, clear_range, add, blind } kind;
    std::string a, b;  // key and value, or the range
    std::int64_t delta = 0;
  };
  using Commit = std::vector<Step>;
  using Model = std::map<std::string, std::string>;
  auto le64 = [](std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  auto from_le = [](const std::string& s) {
    std::uint64_t v = 0;
    for (int i = static_cast<int>(std::min<std::size_t>(s.size(), 8)) - 1; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(s[i]);
    return v;
  };
  auto apply = [&](Model& m, const Step& op) {
    switch (op.kind) {
      case Step::set:
      case Step::blind: m[op.a] = op.b; break;
      case Step::clear: m.erase(op.a); break;
      case Step::clear_range: m.erase(m.lower_bound(op.a), m.lower_bound(op.b)); break;
      case Step::add: {
        auto it = m.find(op.a);
        m[op.a] = le64((it == m.end() ? 0 : from_le(it->second)) + static_cast<std::uint64_t>(op.delta));
        break;
      }
    }
  };
  auto run_ops = [](Transaction& tr, const Commit& ops) {
    for (const Step& op : ops) {
      switch (op.kind) {
        case Step::set: tr.set(op.a, op.b); break;
        case Step::blind: tr.set_blind(op.a, op.b); break;
        case Step::clear: tr.clear(op.a); break;
        case Step::clear_range: tr.clear_range(op.a, op.b); break;
        case Step::add: tr.atomic_add(op.a, op.delta); break;
      }
    }
  };
  // In RocksDB before the commits: three counters and a span of keys wider
  // than a clear deletes key by key.
  Commit seed;
  for (const char* k : {"a/1", "a/2", "a/3"}) seed.push_back({Step::set, k, le64(5)});
  for (int n = 0; n < 100; ++n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "b/%03d", n);
    seed.push_back({Step::set, buf, "seed"});
  }

  struct Case {
    const char* name;
    std::vector<Commit> commits;
  };
  const std::vector<Case> cases = {
      {"add on a stored key after a range clear", {{{Step::clear_range, "a/", "a0"}}, {{Step::add, "a/1", "", 1}}}},
      {"add after a set", {{{Step::set, "a/2", le64(10)}}, {{Step::add, "a/2", "", 1}}}},
      {"add after a point clear", {{{Step::clear, "a/3", ""}}, {{Step::add, "a/3", "", 2}}}},
      {"add after a set and a wide range clear",
       {{{Step::set, "b/050", "x"}}, {{Step::clear_range, "b/", "b0"}}, {{Step::add, "b/050", "", 1}}}},
      {"narrow range clear over keys set just before",
       {{{Step::set, "c/1", "v"}, {Step::set, "c/2", "v"}}, {{Step::clear, "c/2", ""}}, {{Step::clear_range, "c/", "c0"}}}},
      {"set, range clear, set, then adds on both",
       {{{Step::set, "a/1", le64(7)}},
        {{Step::clear_range, "a/", "a0"}},
        {{Step::set, "a/2", le64(1)}},
        {{Step::add, "a/1", "", 1}, {Step::add, "a/2", "", 1}}}},
      {"add in a commit that also writes elsewhere, after a range clear",
       {{{Step::clear_range, "a/", "a0"}, {Step::set, "z/1", "v"}}, {{Step::set, "z/2", "v"}, {Step::add, "a/2", "", 3}}}},
      {"adds on an add's result", {{{Step::add, "a/1", "", 1}}, {{Step::add, "a/1", "", 1}}, {{Step::add, "a/1", "", 1}}}},
      // Blind sets reach later commits as their records, not as indexed writes.
      {"narrow range clear over keys set blind just before",
       {{{Step::blind, "c/1", "v"}, {Step::blind, "c/2", "v"}, {Step::set, "d/1", "v"}}, {{Step::clear_range, "c/", "c0"}}}},
      {"wide range clear over a key set blind", {{{Step::blind, "b/050", "x"}}, {{Step::clear_range, "b/", "b0"}}}},
      {"set and add over keys set blind", {{{Step::blind, "a/2", le64(10)}, {Step::blind, "c/1", "v"}},
                                           {{Step::add, "a/2", "", 1}, {Step::set, "c/1", "w"}}}},
  };
  const Commit filler = {{Step::set, "f/fill", std::string(70000, 'f')}};
  // Written first, slowly: the case's commits queue up meanwhile and are
  // resolved as one group.
  const Commit opener = {{Step::set, "o/1", "v"}};

  for (const Case& c : cases) {
    for (bool split : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (split ? ", earlier writes in an earlier piece" : ", one piece"));
      std::vector<Commit> commits = c.commits;
      if (split) commits.insert(commits.end() - 1, filler);
      commits.insert(commits.begin(), opener);
      TempDir dir;
      EmbeddedOptions options;
      options.slow_writes = std::chrono::microseconds(2000);
      auto db = Database::open(dir.sub("store"), options).value();
      ASSERT_TRUE(run_sync(db.run([&](Transaction& tr) -> asio::awaitable<Result<void>> {
        run_ops(tr, seed);
        co_return Result<void>{};
      })));
      Model model;
      for (const Step& op : seed) apply(model, op);

      std::vector<std::int64_t> versions(commits.size(), -1);
      asio::io_context io;
      for (std::size_t t = 0; t < commits.size(); ++t)
        asio::co_spawn(
            io,
            [&, t]() -> asio::awaitable<void> {
              Transaction tr = db.create_transaction();
              run_ops(tr, commits[t]);
              if (co_await tr.commit()) versions[t] = tr.committed_version();
            },
            asio::detached);
      io.run();
      std::vector<std::size_t> order;
      for (std::size_t t = 0; t < commits.size(); ++t) {
        ASSERT_GE(versions[t], 0) << "commit " << t << " failed";
        order.push_back(t);
      }
      std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return versions[x] < versions[y]; });
      for (std::size_t t : order)
        for (const Step& op : commits[t]) apply(model, op);

      auto live = run_sync(db.run([](Transaction& tr) -> asio::awaitable<Result<Model>> {
        auto got = co_await tr.get_range("", "\xff");
        if (!got) co_return std::unexpected(got.error());
        Model out;
        for (auto& row : got->rows) out.emplace(std::move(row.key), std::move(row.value));
        co_return out;
      }));
      ASSERT_TRUE(live) << to_string(live.error());
      EXPECT_EQ(live->erase("f/fill"), model.erase("f/fill"));
      EXPECT_EQ(*live, model);
      db.close();
    }
  }
}

// Commits whose waiters' io_context goes while the committer still has
// them (a task a test or a shutdown left behind): the committer's answers
// touch nothing of that context, and the commits take effect all the same.
TEST(KvEmbedded, CommitsOutliveTheIoContextOfTheirWaiters) {
  TempDir dir;
  auto db = Database::open(dir.sub("store")).value();
  constexpr int kRounds = 20, kCommits = 16;
  for (int round = 0; round < kRounds; ++round) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    int submitted = 0;
    for (int i = 0; i < kCommits; ++i) {
      auto commit = [&db, &submitted, key = "c/" + std::to_string(round * kCommits + i)]() -> asio::awaitable<void> {
        Transaction tr = db.create_transaction();
        tr.set(key, "v");
        ++submitted;
        (void)co_await tr.commit();
      };
      if (i % 2) asio::co_spawn(strand, commit, asio::detached);
      else asio::co_spawn(io, commit, asio::detached);
    }
    // Every commit is with the committer (they suspend only in its wait);
    // some may be answered already.
    io.poll();
    ASSERT_EQ(submitted, kCommits);
  }
  // Answered after every commit queued before it.
  ASSERT_TRUE(put(db, "d", "after"));
  auto rows = run_sync(db.run([](Transaction& tr) -> asio::awaitable<Result<std::size_t>> {
    auto r = co_await tr.get_range("c/", "c0");
    if (!r) co_return std::unexpected(r.error());
    co_return r->rows.size();
  }));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, std::size_t{kRounds * kCommits});
}

// --- Durability across SIGKILL -------------------------------------------------
//
// The child (this test binary again, running the disabled test below) opens
// the store and runs several concurrent writers; each reports on a pipe every
// commit acknowledged to it. The parent kills it with SIGKILL mid-stream and
// reopens the store: every acknowledged commit must be there, and each commit
// must be there whole or not at all.

constexpr int kChildWriters = 6;

std::string be64_key(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[7 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
std::uint64_t from_be(std::string_view s) {
  std::uint64_t v = 0;
  for (unsigned char c : s.substr(0, 8)) v = (v << 8) | c;
  return v;
}
// An atomic-add counter's value (little-endian); 0 when absent.
std::uint64_t counter_of(const std::optional<std::string>& value) { return value ? core::le_counter(*value) : 0; }

// One commit of a child's writer `w`, its `round`th: gives the number to
// acknowledge; ends the child on a failure.
using ChildCommit = asio::awaitable<std::uint64_t> (*)(Database& db, int w, std::uint64_t round);

// The body of a child test: opens the store it was given and runs `writers`
// writers, each committing with `commit` over and over and reporting
// "<writer> <number>" on the acknowledgement descriptor after every commit.
void run_child_writers(int writers, ChildCommit commit) {
  const char* store = std::getenv("MIRVAK_KV_CHILD_STORE");
  const char* fd_text = std::getenv("MIRVAK_KV_CHILD_FD");
  if (!store || !fd_text) GTEST_SKIP() << "runs only as the durability test's child";
  const int fd = std::atoi(fd_text);
  auto db = Database::open(store).value();
  asio::io_context io;
  for (int w = 0; w < writers; ++w) {
    asio::co_spawn(
        io,
        [](Database db, int w, int fd, ChildCommit commit) -> asio::awaitable<void> {
          for (std::uint64_t round = 1;; ++round) {
            const std::uint64_t acked = co_await commit(db, w, round);
            std::string line = std::to_string(w) + " " + std::to_string(acked) + "\n";
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
          }
        }(db, w, fd, commit),
        asio::detached);
  }
  io.run();
}

// A store whose commits span several files of the commit log and several
// flushes of RocksDB's memtables reopens with every commit exactly once
// (the adds would show one replayed twice), twice over.
TEST(KvEmbedded, CommitsAcrossManyLogFilesAndFlushesReopen) {
  TempDir dir;
  std::uint64_t total = 0;
  auto write = [&](Database& db, int from, int count) {
    for (int i = from; i < from + count; ++i) {
      // Nearly a megabyte a commit, in values within the size limit.
      std::string value(90'000, static_cast<char>('a' + i % 26));
      auto r = run_sync(db.run([&, i](Transaction& tr) -> asio::awaitable<Result<void>> {
        for (int j = 0; j < 10; ++j) tr.set("big/" + std::to_string(i) + "/" + std::to_string(j), value);
        tr.atomic_add("count", std::int64_t{1});
        co_return Result<void>{};
      }));
      ASSERT_TRUE(r) << to_string(r.error());
      ++total;
    }
  };
  auto check = [&](Database& db, int count) {
    for (int i = 0; i < count; ++i) {
      auto got = get(db, "big/" + std::to_string(i) + "/9");
      ASSERT_TRUE(got);
      ASSERT_TRUE(got->has_value()) << i;
      EXPECT_EQ((*got)->size(), 90'000u);
      EXPECT_EQ((**got)[0], static_cast<char>('a' + i % 26)) << i;
    }
    EXPECT_EQ(core::le_counter(get(db, "count").value().value_or("")), total);
  };
  {
    auto db = Database::open(dir.sub("store")).value();
    write(db, 0, 40);
  }
  {
    auto db = Database::open(dir.sub("store")).value();
    check(db, 40);
    write(db, 40, 30);
  }
  auto db = Database::open(dir.sub("store")).value();
  check(db, 70);
}

// A store written before the commit log existed (its commits in RocksDB's
// own log only) opens with them, and takes the commit log from then on.
TEST(KvEmbedded, AStoreFromBeforeTheCommitLogKeepsItsCommits) {
  TempDir dir;
  const std::string store = dir.sub("store");
  {
    auto db = Database::open(store).value();
    ASSERT_TRUE(put(db, "old", "1"));
  }
  std::filesystem::remove_all(std::filesystem::path(store) / "commit-log");
  {
    auto db = Database::open(store).value();
    EXPECT_EQ(get(db, "old").value(), Opt("1"));
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(store) / "commit-log"));
    ASSERT_TRUE(put(db, "new", "2"));
  }
  auto db = Database::open(store).value();
  EXPECT_EQ(get(db, "old").value(), Opt("1"));
  EXPECT_EQ(get(db, "new").value(), Opt("2"));
}

// The keys of the rounds below, k/00000 on.
std::string round_key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k/%05d", i);
  return std::string(buf);
}

// Three rounds of puts straight into RocksDB, round r over every second key
// from r below 3000 (so later rounds overwrite some keys of earlier ones),
// each flushed; `after(r)` runs after round r's flush.
void put_rounds(rocksdb::DB& db, const std::function<void(int)>& after) {
  for (int round = 0; round < 3; ++round) {
    for (int i = round; i < 3000; i += 2)
      ASSERT_TRUE(db.Put(rocksdb::WriteOptions(), round_key(i), "r" + std::to_string(round)).ok());
    ASSERT_TRUE(db.Flush(rocksdb::FlushOptions()).ok());
    after(round);
  }
}

// What put_rounds leaves on key i.
std::optional<std::string> after_rounds(int i) {
  if (i >= 2 && i % 2 == 0) return "r2";
  if (i % 2 == 1) return "r1";
  return "r0";
}

// The tables of a store laid out in levels, as the engine compacted them
// before it compacted universally (rows on the bottom level, more on the
// levels above it and in level 0), are all read, the store takes new
// commits and opens again with both.
TEST(KvEmbedded, AStoreCompactedInLevelsOpensWithEveryRow) {
  TempDir dir;
  const std::string store = dir.sub("store");
  const auto key = round_key;
  {
    rocksdb::Options o;
    o.create_if_missing = true;
    o.compaction_style = rocksdb::kCompactionStyleLevel;
    o.level_compaction_dynamic_level_bytes = true;
    o.disable_auto_compactions = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(o, store, &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    // Three rounds, each over every third key, the first two compacted to
    // the bottom level and then to the one above, the last left in level 0;
    // a later round overwrites some keys of the earlier ones.
    put_rounds(*db, [&](int round) {
      if (round == 0) {
        rocksdb::CompactRangeOptions c;
        c.change_level = true;
        c.target_level = 6;
        ASSERT_TRUE(db->CompactRange(c, nullptr, nullptr).ok());
      } else if (round == 1) {
        rocksdb::ColumnFamilyMetaData meta;
        db->GetColumnFamilyMetaData(&meta);
        std::vector<std::string> level0;
        for (const auto& f : meta.levels[0].files) level0.push_back(f.db_path + f.name);
        ASSERT_TRUE(db->CompactFiles(rocksdb::CompactionOptions(), level0, 5).ok());
      }
    });
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    rocksdb::ColumnFamilyMetaData meta;
    db->GetColumnFamilyMetaData(&meta);
    int levels_with_files = 0;
    for (const auto& level : meta.levels) levels_with_files += level.files.empty() ? 0 : 1;
    ASSERT_GE(levels_with_files, 3);
    ASSERT_TRUE(db->Close().ok());
  }
  const auto expected = after_rounds;
  auto all_rows = [](Database& db) {
    return run_sync(db.run([](Transaction& tr) -> asio::awaitable<Result<std::size_t>> {
      auto got = co_await tr.get_range("k/", "k0", 0, false);
      if (!got) co_return std::unexpected(got.error());
      co_return got->rows.size();
    }));
  };
  for (int opening = 0; opening < 2; ++opening) {
    auto db = Database::open(store).value();
    for (int i = 0; i < 3000; i += 7) EXPECT_EQ(get(db, key(i)).value(), expected(i)) << key(i);
    EXPECT_EQ(all_rows(db).value(), 3000u + opening);
    if (opening == 0) {
      ASSERT_TRUE(put(db, key(3000), "new"));
    }
    EXPECT_EQ(get(db, key(3000)).value(), Opt("new"));
  }
}

// The compaction style is not stored either: a store whose tables form
// universal sorted runs (one merged to the bottom, newer ones above it)
// opens with levels, takes commits there, and opens universally again,
// every row intact.
TEST(KvEmbedded, AStoreOpensWithEitherCompaction) {
  TempDir dir;
  const std::string store = dir.sub("store");
  const auto key = round_key;
  {
    rocksdb::Options o;
    o.create_if_missing = true;
    o.compaction_style = rocksdb::kCompactionStyleUniversal;
    o.disable_auto_compactions = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(o, store, &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    put_rounds(*db, [&](int round) {
      if (round == 0) {
        ASSERT_TRUE(db->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr).ok());
      }
    });
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    rocksdb::ColumnFamilyMetaData meta;
    db->GetColumnFamilyMetaData(&meta);
    std::size_t runs = 0;
    for (const auto& level : meta.levels) runs += level.level == 0 ? level.files.size() : !level.files.empty();
    ASSERT_GE(runs, 3u);
    ASSERT_TRUE(db->Close().ok());
  }
  const auto expected = after_rounds;
  const Compaction styles[] = {Compaction::level, Compaction::universal, Compaction::level};
  for (int opening = 0; opening < 3; ++opening) {
    EmbeddedOptions options;
    options.compaction = styles[opening];
    auto db = Database::open(store, options).value();
    for (int i = 0; i < 3000; i += 7) EXPECT_EQ(get(db, key(i)).value(), expected(i)) << key(i) << " " << opening;
    for (int j = 0; j < opening; ++j) EXPECT_EQ(get(db, key(3000 + j)).value(), Opt("new")) << opening;
    ASSERT_TRUE(put(db, key(3000 + opening), "new"));
  }
  EXPECT_EQ(compaction_named("level"), Compaction::level);
  EXPECT_EQ(compaction_named("universal"), Compaction::universal);
  EXPECT_EQ(compaction_named("levels"), std::nullopt);
}

// The memtable's skip list is not part of what is stored: a store written
// on one opens on the other (its log replayed into that one), is written
// there, and opens on the first again, every row and every clear intact.
// RocksDB re-reads the options file it writes; naming our factory must not
// make that fail.
TEST(KvEmbedded, AStoreOpensOnEitherMemtable) {
  using Model = std::map<std::string, std::string>;
  auto read_all = [](Database& db, bool reverse) {
    return run_sync(db.run([reverse](Transaction& tr) -> asio::awaitable<Result<Model>> {
      auto got = co_await tr.get_range("", "\xff", 0, reverse);
      if (!got) co_return std::unexpected(got.error());
      Model out;
      std::string last;
      for (auto& row : got->rows) {
        if (!last.empty() && (reverse ? row.key >= last : row.key <= last))
          co_return std::unexpected(Error(Code::internal_error, "rows out of order at " + row.key));
        last = row.key;
        out.emplace(std::move(row.key), std::move(row.value));
      }
      co_return out;
    }));
  };
  // Commits of sets, clears and a range clear wide enough for a range
  // deletion, applied to the model as well.
  auto write_round = [](Database& db, Model& model, std::mt19937_64& rng, const std::string& tag) {
    for (int commit = 0; commit < 40; ++commit) {
      std::vector<std::pair<std::string, std::optional<std::string>>> writes;
      for (int w = 0; w < 25; ++w) {
        const std::string key = "k/" + std::to_string(rng() % 1500);
        if (rng() % 8 == 0)
          writes.emplace_back(key, std::nullopt);
        else
          writes.emplace_back(key, tag + std::to_string(commit) + "." + std::to_string(w));
      }
      ASSERT_TRUE(run_sync(db.run([&](Transaction& tr) -> asio::awaitable<Result<void>> {
        for (const auto& [k, v] : writes) v ? tr.set(k, *v) : tr.clear(k);
        co_return Result<void>{};
      })));
      for (const auto& [k, v] : writes) v ? void(model[k] = *v) : void(model.erase(k));
    }
    const std::string from = "k/" + std::to_string(rng() % 1000), to = from + "5";
    ASSERT_TRUE(run_sync(db.run([&](Transaction& tr) -> asio::awaitable<Result<void>> {
      tr.clear_range(from, to);
      co_return Result<void>{};
    })));
    model.erase(model.lower_bound(from), model.lower_bound(to));
  };
  auto expect_holds = [&](Database& db, const Model& model) {
    EXPECT_EQ(read_all(db, false).value(), model);
    EXPECT_EQ(read_all(db, true).value(), model);
    for (int i = 0; i < 1500; i += 7) {
      const std::string key = "k/" + std::to_string(i);
      auto it = model.find(key);
      EXPECT_EQ(get(db, key).value(), it == model.end() ? Opt() : Opt(it->second)) << key;
    }
  };

  for (auto [first, second] : {std::pair{Memtable::ours, Memtable::rocksdb}, std::pair{Memtable::rocksdb, Memtable::ours}}) {
    SCOPED_TRACE(first == Memtable::ours ? "ours first" : "rocksdb first");
    TempDir dir;
    std::mt19937_64 rng(first == Memtable::ours ? 11 : 12);
    Model model;
    const Memtable order[] = {first, second, first};
    for (std::size_t step = 0; step < std::size(order); ++step) {
      auto db = Database::open(dir.sub("store"), EmbeddedOptions{.memtable = order[step]}).value();
      // What the previous opening wrote, replayed from the log into this memtable.
      expect_holds(db, model);
      write_round(db, model, rng, "s" + std::to_string(step) + "c");
      expect_holds(db, model);
      db.close();
      // The newest options file names this opening's memtable, and none
      // was left a temporary by a failed re-reading.
      std::string newest;
      for (const auto& entry : std::filesystem::directory_iterator(dir.sub("store"))) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with("OPTIONS") && name.ends_with(".dbtmp")) << name;
        if (name.starts_with("OPTIONS-") &&
            (newest.empty() || std::stoull(name.substr(8)) > std::stoull(newest.substr(8))))
          newest = name;
      }
      ASSERT_FALSE(newest.empty());
      std::ifstream in(dir.sub("store") + "/" + newest);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find(order[step] == Memtable::ours ? "memtable_factory=MirvakSkipListRepFactory"
                                                        : "memtable_factory=SkipListFactory"),
                std::string::npos)
          << newest;
    }
    // The log tells of no failure to persist (write and re-read) options.
    for (const auto& entry : std::filesystem::directory_iterator(dir.sub("store"))) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("LOG")) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);)
        EXPECT_EQ(line.find("persist options"), std::string::npos) << name << ": " << line;
    }
  }
}

// Every fourth commit is large enough that its sync starts while RocksDB is
// still taking it.
std::size_t child_value_size(std::uint64_t i) { return i % 4 == 0 ? 24'000 : 200; }

TEST(KvDurability, DISABLED_ChildCommitLoop) {
  run_child_writers(kChildWriters, [](Database& db, int w, std::uint64_t i) -> asio::awaitable<std::uint64_t> {
    auto r = co_await db.run([w, i](Transaction& tr) -> asio::awaitable<Result<void>> {
      const std::string prefix = "w/" + std::to_string(w) + "/";
      // Three keys that must appear together.
      tr.set(prefix + "seq/" + be64_key(i), std::string(child_value_size(i), static_cast<char>('a' + i % 26)));
      tr.set(prefix + "last", be64_key(i));
      tr.atomic_add("count", std::int64_t{1});
      co_return Result<void>{};
    });
    if (!r) std::abort();
    co_return i;
  });
}

// Runs this test binary again as a child running only `test` (a disabled
// test) on `store`, its standard output to /dev/null and `ack_fd` as its
// file descriptor 3. The parent's copy of `ack_fd` is closed. -1 when the
// fork failed.
pid_t spawn_child_test(const std::string& test, const std::string& store, int ack_fd) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + test};
  std::vector<std::string> env_strings = {"MIRVAK_KV_CHILD_STORE=" + store, "MIRVAK_KV_CHILD_FD=3"};
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ack_fd, 3);  // dup2 clears close-on-exec on the copy
    ::dup2(devnull, 1);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(ack_fd);
  ::close(devnull);
  return pid;
}

// What a killed child acknowledged.
struct ChildAcks {
  std::map<int, std::uint64_t> highest;  // each writer's highest acknowledged number
  std::size_t total = 0;                  // acknowledgements read
  std::size_t malformed = 0;              // lines read before the kill that were not "<writer> <number>"
  int status = 0;                         // the child's wait status
};

// Runs the child test `test` on `store`, reads its acknowledgements into
// `acks` until `wanted` of them arrived (or a minute passed), waits `pause`,
// kills it with SIGKILL and reads what it wrote before it died.
void run_and_kill_child(const std::string& test, const std::string& store, std::size_t wanted,
                        std::chrono::microseconds pause, ChildAcks& acks) {
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  const pid_t pid = spawn_child_test(test, store, pipefd[1]);
  ASSERT_GE(pid, 0);
  std::string buffer;
  auto take_lines = [&](bool killed) {
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      int w = 0;
      unsigned long long i = 0;
      if (std::sscanf(buffer.substr(0, nl).c_str(), "%d %llu", &w, &i) == 2) {
        acks.highest[w] = std::max<std::uint64_t>(acks.highest[w], i);
        ++acks.total;
      } else if (!killed) {
        ++acks.malformed;
      }
      buffer.erase(0, nl + 1);
    }
  };
  const std::size_t before = acks.total;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (acks.total - before < wanted && std::chrono::steady_clock::now() < limit) {
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(pipefd[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    take_lines(false);
  }
  std::this_thread::sleep_for(pause);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &acks.status, 0);
  // Acknowledgements the child wrote before it died.
  for (;;) {
    char chunk[4096];
    ssize_t n = ::read(pipefd[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  take_lines(true);
  ::close(pipefd[0]);
}

TEST(KvDurability, AcknowledgedCommitsSurviveSigkill) {
  TempDir dir;
  const std::string store = dir.sub("store");
  ChildAcks acks;
  run_and_kill_child("KvDurability.DISABLED_ChildCommitLoop", store, 600, std::chrono::microseconds(0), acks);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(acks.malformed, 0u);
  ASSERT_TRUE(WIFSIGNALED(acks.status)) << "child ended by itself, status " << acks.status;
  ASSERT_GE(acks.total, 100u) << "the child acknowledged too few commits";
  auto& acked = acks.highest;

  auto db = Database::open(store);
  ASSERT_TRUE(db) << to_string(db.error());
  auto check = run_sync(db->run([&](Transaction& tr) -> asio::awaitable<Result<void>> {
    std::uint64_t sum = 0;
    for (int w = 0; w < kChildWriters; ++w) {
      const std::string prefix = "w/" + std::to_string(w) + "/";
      auto last_read = co_await tr.get(prefix + "last");
      auto last = MIRVAK_CO_TRY(std::move(last_read));
      const std::uint64_t n = last ? from_be(*last) : 0;
      EXPECT_GE(n, acked[w]) << "writer " << w << " lost an acknowledged commit";
      auto rows_read = co_await tr.get_range(prefix + "seq/", prefix + "seq0");
      auto rows = MIRVAK_CO_TRY(std::move(rows_read));
      EXPECT_EQ(rows.rows.size(), n) << "writer " << w;
      std::uint64_t expect = 1;
      for (const auto& row : rows.rows) {
        EXPECT_EQ(row.key, prefix + "seq/" + be64_key(expect));
        EXPECT_EQ(row.value, std::string(child_value_size(expect), static_cast<char>('a' + expect % 26)));
        ++expect;
      }
      sum += n;
    }
    auto count_read = co_await tr.get("count");
    auto count = MIRVAK_CO_TRY(std::move(count_read));
    EXPECT_EQ(counter_of(count), sum) << "a commit was applied in part";
    co_return Result<void>{};
  }));
  ASSERT_TRUE(check) << to_string(check.error());
}

// --- Groups with range clears across repeated SIGKILLs ---------------------------
//
// The child's writers each keep a set of items under their own prefix; every
// commit clears the previous set with one range clear (many keys: RocksDB's
// range deletion; few: point deletions), writes the next set (up to 150 keys,
// each holding the commit's number), the writer's last number, and adds one
// to a shared counter, so commits of many writers share groups and pieces.
// The parent kills the child at random moments, round after round on the
// same store, and after each kill checks the read-only view and then the
// reopened store: every acknowledged commit is there, each writer's items
// are those of exactly its last commit, and the counter is the sum of the
// writers' numbers (no commit is there in part).

constexpr int kGroupWriters = 8;

std::size_t items_of(std::uint64_t i) { return i % 7 == 0 ? 3 : 10 + (i * 37) % 141; }

TEST(KvDurability, DISABLED_ChildGroupLoop) {
  run_child_writers(kGroupWriters, [](Database& db, int w, std::uint64_t) -> asio::awaitable<std::uint64_t> {
    const std::string prefix = "g/" + std::to_string(w) + "/";
    std::uint64_t next = 0;
    auto r = co_await db.run([&](Transaction& tr) -> asio::awaitable<Result<void>> {
      auto last_read = co_await tr.get(prefix + "last");
      auto last = MIRVAK_CO_TRY(std::move(last_read));
      next = (last ? from_be(*last) : 0) + 1;
      tr.clear_range(prefix + "items/", prefix + "items0");
      const std::string value = be64_key(next) + std::string(40, 'v');
      for (std::size_t j = 0; j < items_of(next); ++j) tr.set(prefix + "items/" + be64_key(j), value);
      tr.set(prefix + "last", be64_key(next));
      tr.atomic_add("g-count", std::int64_t{1});
      co_return Result<void>{};
    });
    if (!r) std::abort();
    co_return next;
  });
}

// Checks the store as the comment above says; `acked` is each writer's
// highest acknowledged number.
void check_groups(Database& db, const std::map<int, std::uint64_t>& acked, const std::string& which) {
  SCOPED_TRACE(which);
  auto check = run_sync(db.run([&](Transaction& tr) -> asio::awaitable<Result<void>> {
    std::uint64_t sum = 0;
    for (int w = 0; w < kGroupWriters; ++w) {
      const std::string prefix = "g/" + std::to_string(w) + "/";
      auto last_read = co_await tr.get(prefix + "last");
      auto last = MIRVAK_CO_TRY(std::move(last_read));
      const std::uint64_t n = last ? from_be(*last) : 0;
      auto it = acked.find(w);
      EXPECT_GE(n, it == acked.end() ? 0 : it->second) << "writer " << w << " lost an acknowledged commit";
      auto rows_read = co_await tr.get_range(prefix + "items/", prefix + "items0");
      auto rows = MIRVAK_CO_TRY(std::move(rows_read));
      EXPECT_EQ(rows.rows.size(), n ? items_of(n) : 0) << "writer " << w << " at " << n;
      for (std::size_t j = 0; j < rows.rows.size(); ++j) {
        EXPECT_EQ(rows.rows[j].key, prefix + "items/" + be64_key(j));
        EXPECT_EQ(rows.rows[j].value, be64_key(n) + std::string(40, 'v')) << "writer " << w << " item " << j;
      }
      sum += n;
    }
    auto count_read = co_await tr.get("g-count");
    auto count = MIRVAK_CO_TRY(std::move(count_read));
    EXPECT_EQ(counter_of(count), sum) << "a commit was applied in part";
    co_return Result<void>{};
  }));
  ASSERT_TRUE(check) << to_string(check.error());
}

TEST(KvDurability, GroupsWithRangeClearsSurviveRepeatedSigkill) {
  TempDir dir;
  const std::string store = dir.sub("store");
  std::mt19937 rng(std::random_device{}());
  ChildAcks acks;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Kill after a random number of acknowledgements, a random moment later.
    const std::size_t wanted = 20 + rng() % 400;
    const std::size_t before = acks.total;
    run_and_kill_child("KvDurability.DISABLED_ChildGroupLoop", store, wanted,
                       std::chrono::microseconds(rng() % 20000), acks);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(WIFSIGNALED(acks.status)) << "child ended by itself, status " << acks.status;
    ASSERT_GE(acks.total - before, wanted) << "the child acknowledged too few commits";

    // The read-only view first (it reads what the killed owner left), then
    // the store reopened by a new owner.
    {
      auto view = Database::open_read_only(store);
      ASSERT_TRUE(view) << to_string(view.error());
      check_groups(*view, acks.highest, "read-only view");
    }
    auto db = Database::open(store);
    ASSERT_TRUE(db) << to_string(db.error());
    check_groups(*db, acks.highest, "reopened");
    db->close();
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace mirvak::kv
