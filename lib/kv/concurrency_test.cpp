// Many coroutines on several threads running conflicting transactions through
// the retry loop; afterwards the invariants must hold exactly.
#include "core/awaitable_ops.hpp"
#include "kv/database.hpp"
#include "kv/testing/kv_testing.hpp"

#include "core/expected.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace mirvak::kv {
namespace {

namespace asio = boost::asio;
using namespace mirvak::core::awaitable_ops;
using testing::run_sync;
using testing::TempDir;

std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
std::uint64_t from_le(const std::optional<std::string>& v) {
  std::uint64_t n = 0;
  if (v)
    for (std::size_t i = 0; i < 8 && i < v->size(); ++i)
      n |= std::uint64_t(static_cast<unsigned char>((*v)[i])) << (8 * i);
  return n;
}
std::string be64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[7 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Runs `workers` coroutines of `fn(i)` on a pool of `threads` threads and
// waits for all of them. Each runs on a strand of its own, as a connection's
// tasks do: a worker that races a watch against a timer must not have Asio
// cancel the loser from another thread while the loser is being woken.
template <class Fn>
void run_workers(int threads, int workers, Fn fn) {
  asio::thread_pool pool(threads);
  for (int i = 0; i < workers; ++i) asio::co_spawn(asio::make_strand(pool), fn(i), asio::detached);
  pool.join();
}

std::string account(int i) { return "acct/" + std::to_string(i); }

// Every case runs on each backend: the embedded engine in a fresh directory,
// and FoundationDB (emptied) when a test cluster is configured.
class KvConcurrency : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "foundationdb" && testing::test_fdb_cluster_file().empty())
      GTEST_SKIP() << testing::kNoTestCluster;
  }
  Database open_db(EmbeddedOptions options = {}) {
    if (GetParam() == "foundationdb") return testing::open_test_fdb();
    return Database::open(dir.sub("store"), options).value();
  }
  TempDir dir;
};

TEST_P(KvConcurrency, TransfersPreserveTheSum) {
  auto db = open_db();
  constexpr int kAccounts = 8, kWorkers = 48, kTransfers = 40;
  constexpr std::uint64_t kStart = 1'000'000;
  auto init = run_sync(db.run([](Transaction& tr) -> asio::awaitable<Result<void>> {
    for (int i = 0; i < kAccounts; ++i) tr.set(account(i), le64(kStart));
    co_return Result<void>{};
  }));
  ASSERT_TRUE(init);

  std::atomic<int> committed{0}, failed{0}, attempts{0};
  run_workers(4, kWorkers, [&](int w) -> asio::awaitable<void> {
    std::minstd_rand rng(w + 1);
    for (int t = 0; t < kTransfers; ++t) {
      int from = static_cast<int>(rng() % kAccounts);
      int to = static_cast<int>((from + 1 + rng() % (kAccounts - 1)) % kAccounts);
      std::uint64_t amount = 1 + rng() % 100;
      auto r = co_await db.run([from, to, amount, &attempts](Transaction& tr) -> asio::awaitable<Result<void>> {
        attempts.fetch_add(1);
        std::vector<std::string> keys{account(from), account(to)};
        auto both = co_await tr.get_many(std::move(keys));
        auto values = MIRVAK_CO_TRY(std::move(both));
        std::uint64_t a = from_le(values[0]), b = from_le(values[1]);
        if (a < amount) co_return Result<void>{};
        tr.set(account(from), le64(a - amount));
        tr.set(account(to), le64(b + amount));
        // A counter only ever added to: counts the commits exactly.
        tr.atomic_add("transfers", std::int64_t{1});
        co_return Result<void>{};
      });
      (r ? committed : failed).fetch_add(1);
    }
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(committed.load(), kWorkers * kTransfers);
  RecordProperty("attempts", attempts.load());

  auto totals = run_sync(db.run([](Transaction& tr) -> asio::awaitable<Result<std::pair<std::uint64_t, std::uint64_t>>> {
    auto rows = co_await tr.get_range("acct/", "acct0");
    auto all = MIRVAK_CO_TRY(std::move(rows));
    std::uint64_t sum = 0;
    for (const auto& kv : all.rows) sum += from_le(kv.value);
    auto n = co_await tr.get("transfers");
    auto count = MIRVAK_CO_TRY(std::move(n));
    co_return std::pair{sum, from_le(count)};
  }));
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->first, kStart * kAccounts);
  EXPECT_EQ(totals->second, static_cast<std::uint64_t>(kWorkers * kTransfers));
}

// "Read the counter, write a key under it, bump the counter": the pattern of
// UID assignment. Every appended UID must be unique and dense.
TEST_P(KvConcurrency, AppendsGetUniqueDenseIds) {
  auto db = open_db();
  constexpr int kMailboxes = 3, kWorkers = 32, kAppends = 25;
  std::mutex mutex;
  std::vector<std::set<std::uint64_t>> seen(kMailboxes);
  std::atomic<int> duplicates{0}, failures{0};

  run_workers(4, kWorkers, [&](int w) -> asio::awaitable<void> {
    for (int i = 0; i < kAppends; ++i) {
      const int mbox = (w + i) % kMailboxes;
      const std::string prefix = "mbox/" + std::to_string(mbox) + "/";
      const std::string payload = "w" + std::to_string(w) + "-" + std::to_string(i);
      auto r = co_await db.run([&](Transaction& tr) -> asio::awaitable<Result<std::uint64_t>> {
        auto next = co_await tr.get(prefix + "next");
        auto value = MIRVAK_CO_TRY(std::move(next));
        std::uint64_t uid = value ? from_le(value) : 1;
        tr.set(prefix + "uid/" + be64(uid), payload);
        tr.set(prefix + "next", le64(uid + 1));
        tr.atomic_add(prefix + "count", std::int64_t{1});
        co_return uid;
      });
      if (!r) {
        failures.fetch_add(1);
        continue;
      }
      std::lock_guard lock(mutex);
      if (!seen[mbox].insert(*r).second) duplicates.fetch_add(1);
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(duplicates.load(), 0);

  std::size_t total = 0;
  for (int m = 0; m < kMailboxes; ++m) {
    const std::string prefix = "mbox/" + std::to_string(m) + "/";
    auto check = run_sync(db.run([&](Transaction& tr) -> asio::awaitable<Result<void>> {
      auto rows = co_await tr.get_range(prefix + "uid/", prefix + "uid0");
      auto all = MIRVAK_CO_TRY(std::move(rows));
      auto next = co_await tr.get(prefix + "next");
      auto n = MIRVAK_CO_TRY(std::move(next));
      auto count = co_await tr.get(prefix + "count");
      auto c = MIRVAK_CO_TRY(std::move(count));
      EXPECT_EQ(from_le(n), all.rows.size() + 1);
      EXPECT_EQ(from_le(c), all.rows.size());
      EXPECT_EQ(all.rows.size(), seen[m].size());
      std::uint64_t expect = 1;
      std::set<std::string> payloads;
      for (const auto& row : all.rows) {
        EXPECT_EQ(row.key, prefix + "uid/" + be64(expect));
        payloads.insert(row.value);
        ++expect;
      }
      EXPECT_EQ(payloads.size(), all.rows.size());  // no append stored twice
      co_return Result<void>{};
    }));
    ASSERT_TRUE(check);
    total += seen[m].size();
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kWorkers * kAppends));
}

// Several coroutines of one transaction reading at once on a multi-threaded
// pool, while writers change the same keys: every read of one transaction
// sees the same version.
TEST_P(KvConcurrency, ParallelReadsInOneTransactionSeeOneVersion) {
  auto db = open_db();
  auto init = run_sync(db.run([](Transaction& tr) -> asio::awaitable<Result<void>> {
    for (int i = 0; i < 16; ++i) tr.set("k/" + std::to_string(i), le64(0));
    co_return Result<void>{};
  }));
  ASSERT_TRUE(init);
  std::atomic<int> mismatches{0}, done{0};
  run_workers(4, 12, [&](int w) -> asio::awaitable<void> {
    for (int round = 0; round < 30; ++round) {
      if (w % 3 == 0) {
        // Writer: sets all keys to the same new value.
        (void)co_await db.run([round, w](Transaction& tr) -> asio::awaitable<Result<void>> {
          for (int i = 0; i < 16; ++i) tr.set("k/" + std::to_string(i), le64(round * 100 + w));
          co_return Result<void>{};
        });
        continue;
      }
      Transaction tr = db.create_transaction();
      auto k = [](int i) { return "k/" + std::to_string(i); };
      std::vector<std::optional<std::string>> values;
      for (int i = 0; i < 16; i += 4) {
        // Four reads in flight at once on the same transaction; on this pool
        // they may run on different threads.
        auto [a, b, c, d] = co_await (tr.get(k(i)) && tr.get(k(i + 1), true) && tr.get(k(i + 2)) &&
                                      tr.get(k(i + 3), true));
        for (auto* r : {&a, &b, &c, &d})
          if (*r) values.push_back(**r);
      }
      for (auto& v : values)
        if (v != values.front()) mismatches.fetch_add(1);
      done.fetch_add(1);
    }
  });
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(done.load(), 0);
}

// Watchers that re-read after every wake-up end up seeing the last of many
// concurrent changes: no wake-up is lost between a read and its watch.
TEST_P(KvConcurrency, WatchersNeverMissTheLastChange) {
  auto db = open_db();
  constexpr std::uint64_t kChanges = 300;
  std::atomic<int> stuck{0}, finished{0};
  run_workers(4, 8, [&](int w) -> asio::awaitable<void> {
    if (w < 2) {
      // Two writers, each adding half of the changes.
      for (std::uint64_t i = 0; i < kChanges / 2; ++i)
        (void)co_await db.run([](Transaction& tr) -> asio::awaitable<Result<void>> {
          tr.atomic_add("watched", std::int64_t{1});
          co_return Result<void>{};
        });
      co_return;
    }
    for (int pass = 0; pass < 100000; ++pass) {
      Transaction tr = db.create_transaction();
      Watch watch = tr.watch("watched");
      auto read = co_await tr.get("watched");
      auto committed = co_await tr.commit();
      if (!read || !committed) continue;
      if (from_le(*read) == kChanges) {
        finished.fetch_add(1);
        co_return;
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(10));
      auto woke = co_await (watch.wait() || timer.async_wait(asio::use_awaitable));
      if (woke.index() == 1) {
        stuck.fetch_add(1);
        co_return;
      }
    }
  });
  EXPECT_EQ(stuck.load(), 0);
  EXPECT_EQ(finished.load(), 6);
}

// Random transactions from many coroutines on several threads; each
// committed one records what its plain reads returned. Replaying the
// committed transactions in commit-version order against a plain map must
// reproduce every recorded read and the final contents exactly: the
// engine's results are those of some serial order, the commit order.
namespace serial {

struct Op {
  enum Kind { get, range, set, clear, clear_range, add } kind;
  std::string a, b;  // key / range ends / value / operand
  std::size_t limit = 0;
  bool reverse = false;
  // Recorded result of a read.
  std::optional<std::string> value{};
  std::vector<KeyValue> rows{};
  bool more = false;
};

struct Record {
  std::int64_t version = -1;
  std::string stamp;  // the total commit order (several commits can share a version)
  std::vector<Op> ops;
};

std::string add(const std::optional<std::string>& base, const std::string& operand) {
  std::string out(operand.size(), '\0');
  unsigned carry = 0;
  for (std::size_t i = 0; i < operand.size(); ++i) {
    unsigned a = (base && i < base->size()) ? static_cast<unsigned char>((*base)[i]) : 0u;
    unsigned sum = a + static_cast<unsigned char>(operand[i]) + carry;
    out[i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  return out;
}

std::vector<KeyValue> model_range(const std::map<std::string, std::string>& m, const Op& op, bool& more) {
  std::vector<KeyValue> all;
  for (auto it = m.lower_bound(op.a); it != m.end() && it->first < op.b; ++it)
    all.push_back(KeyValue{it->first, it->second});
  if (op.reverse) std::reverse(all.begin(), all.end());
  more = op.limit && all.size() > op.limit;
  if (more) all.resize(op.limit);
  return all;
}

}  // namespace serial

// Runs random transactions from many workers, then replays the committed
// ones in version order against a plain map: every read must have seen what
// the replay gives, and the store must end as the replay does. `blind`:
// transactions only write (sets, clears, range clears, atomic adds), so none
// conflicts and consecutive commit groups keep touching the same keys.
void check_serializable(Database db, bool blind, int per_worker) {
  using namespace serial;
  const std::vector<std::string> keys = {"m/a", "m/b", "m/c", "m/d", "m/e", "m/f", "m/g", "m/h"};
  std::mutex mutex;
  std::vector<Record> committed;
  std::atomic<int> give_ups{0};

  run_workers(4, 16, [&](int w) -> asio::awaitable<void> {
    std::minstd_rand rng(1000 + w);
    auto key = [&] { return keys[rng() % keys.size()]; };
    for (int n = 0; n < per_worker; ++n) {
      // Plan the transaction once; rerun the same plan on conflicts.
      std::vector<Op> plan;
      const int count = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < count; ++i) {
        Op op{};
        switch (blind ? 2 + rng() % 4 : rng() % 6) {
          case 0: op.kind = Op::get; op.a = key(); break;
          case 1: {
            op.kind = Op::range;
            op.a = key(), op.b = key();
            if (op.b < op.a) std::swap(op.a, op.b);
            op.b += "\x01";
            op.limit = rng() % 4;
            op.reverse = rng() % 2;
            break;
          }
          case 2:
            op.kind = Op::set;
            op.a = key();
            op.b = "v" + std::to_string(rng() % 1000);
            // Now and then a large value, so a commit group reaches the
            // applier in several pieces.
            if (blind && rng() % 4 == 0) op.b.append(30000, 'x');
            break;
          case 3: op.kind = Op::clear; op.a = key(); break;
          case 4: {
            op.kind = Op::clear_range;
            op.a = key(), op.b = key();
            if (op.b < op.a) std::swap(op.a, op.b);
            break;
          }
          default:
            op.kind = Op::add;
            op.a = key();
            op.b = std::string(1 + rng() % 3, static_cast<char>(1 + rng() % 200));
            break;
        }
        plan.push_back(std::move(op));
      }
      if (blind) {
        // A counter nothing else touches: an add computed from a stale
        // value shows in the end state, not hidden by a later set or clear.
        plan.push_back(Op{.kind = Op::add, .a = "m/total", .b = std::string("\x01\0\0\0", 4)});
        // A range every transaction empties and then writes one key into:
        // a clear that misses a key an earlier group put there leaves two.
        plan.push_back(Op{.kind = Op::clear_range, .a = "m/q/", .b = "m/q0"});
        plan.push_back(Op{.kind = Op::set, .a = "m/q/" + std::to_string(w), .b = std::to_string(n)});
      }
      if (blind) {
        // Out of step with the other workers, so commits keep arriving
        // while earlier groups are still being written.
        asio::steady_timer pause(co_await asio::this_coro::executor,
                                 std::chrono::microseconds(rng() % 2000));
        co_await pause.async_wait(asio::use_awaitable);
      }
      for (int attempt = 0;; ++attempt) {
        if (attempt == 200) {
          give_ups.fetch_add(1);
          break;
        }
        Record rec;
        rec.ops = plan;
        Transaction tr = db.create_transaction();
        bool failed = false;
        for (auto& op : rec.ops) {
          switch (op.kind) {
            case Op::get: {
              auto v = co_await tr.get(op.a);
              if (!v) failed = true; else op.value = *v;
              break;
            }
            case Op::range: {
              auto r = co_await tr.get_range(op.a, op.b, op.limit, op.reverse);
              if (!r) failed = true; else op.rows = r->rows, op.more = r->more;
              break;
            }
            case Op::set: tr.set(op.a, op.b); break;
            case Op::clear: tr.clear(op.a); break;
            case Op::clear_range: tr.clear_range(op.a, op.b); break;
            case Op::add: tr.atomic_add(op.a, op.b); break;
          }
          if (failed) break;
        }
        if (!failed) {
          auto c = co_await tr.commit();
          if (c) {
            rec.version = tr.committed_version();
            rec.stamp = tr.committed_stamp();
            if (rec.version >= 0) {
              std::lock_guard lock(mutex);
              committed.push_back(std::move(rec));
            }
            break;
          }
          if (!c.error().retryable()) {
            ADD_FAILURE() << to_string(c.error());
            break;
          }
        }
        co_await detail::retry_backoff(attempt + 1, std::chrono::steady_clock::time_point::max());
      }
    }
  });
  EXPECT_EQ(give_ups.load(), 0);

  std::sort(committed.begin(), committed.end(),
            [](const Record& a, const Record& b) { return a.stamp < b.stamp; });
  std::map<std::string, std::string> model;
  int checked = 0;
  for (std::size_t i = 0; i < committed.size(); ++i) {
    if (i > 0) {
      ASSERT_EQ(committed[i].stamp.size(), 10u);
      ASSERT_LT(committed[i - 1].stamp, committed[i].stamp);
      ASSERT_LE(committed[i - 1].version, committed[i].version);
    }
    auto local = model;  // the transaction's view with its own writes
    for (const auto& op : committed[i].ops) {
      switch (op.kind) {
        case Op::get: {
          auto it = local.find(op.a);
          std::optional<std::string> want;
          if (it != local.end()) want = it->second;
          EXPECT_EQ(op.value, want) << "transaction at version " << committed[i].version;
          ++checked;
          break;
        }
        case Op::range: {
          bool more = false;
          auto want = model_range(local, op, more);
          EXPECT_EQ(op.rows, want) << "transaction at version " << committed[i].version;
          EXPECT_EQ(op.more, more);
          ++checked;
          break;
        }
        case Op::set: local[op.a] = op.b; break;
        case Op::clear: local.erase(op.a); break;
        case Op::clear_range: local.erase(local.lower_bound(op.a), local.lower_bound(op.b)); break;
        case Op::add: {
          auto it = local.find(op.a);
          std::optional<std::string> base;
          if (it != local.end()) base = it->second;
          local[op.a] = add(base, op.b);
          break;
        }
      }
    }
    model = std::move(local);
  }
  if (!blind) {
    EXPECT_GT(checked, 100);
  }

  auto final_rows = run_sync(db.run([](Transaction& tr) -> asio::awaitable<Result<RangeResult>> {
    co_return co_await tr.get_range("m/", "m0");
  }));
  ASSERT_TRUE(final_rows);
  std::vector<KeyValue> want;
  for (auto& [k, v] : model) want.push_back(KeyValue{k, v});
  EXPECT_EQ(final_rows->rows, want);
}

TEST_P(KvConcurrency, RandomTransactionsAreSerializable) { check_serializable(open_db(), false, 40); }

TEST_P(KvConcurrency, BlindWritesInConsecutiveGroupsEndAsTheirReplay) {
  // On the embedded engine, slow writes keep later commit groups resolving
  // while earlier ones are still on their way into the store.
  EmbeddedOptions options;
  options.slow_writes = std::chrono::microseconds(300);
  check_serializable(open_db(options), true, 150);
}

INSTANTIATE_TEST_SUITE_P(Backends, KvConcurrency, ::testing::Values("embedded", "foundationdb"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace mirvak::kv
