// Behaviour every kv backend must show, written against the public interface
// only (kv/database.hpp), so the same suite runs on each backend.
#include "core/awaitable_ops.hpp"
#include "kv/database.hpp"

#include "core/expected.hpp"
#include "kv/testing/kv_testing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace mirvak::kv {
namespace {

namespace asio = boost::asio;
using namespace mirvak::core::awaitable_ops;
using testing::run_sync;
using testing::TempDir;
using Opt = std::optional<std::string>;

}  // namespace

void PrintTo(const KeyValue& kv, std::ostream* os) { *os << "{" << ::testing::PrintToString(kv.key) << ", " << ::testing::PrintToString(kv.value) << "}"; }

namespace {

// One backend under test: makes a fresh, empty database.
struct Backend {
  std::string name;
  std::function<Database(TempDir&)> make;
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

std::vector<Backend> backends() {
  return {
      Backend{"embedded", [](TempDir& dir) {
                auto db = Database::open(dir.sub("store"));
                if (!db) throw std::runtime_error(to_string(db.error()));
                return *db;
              }},
      Backend{"foundationdb", [](TempDir&) { return testing::open_test_fdb(); }},
  };
}

class Conformance : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam().name == "foundationdb" && testing::test_fdb_cluster_file().empty())
      GTEST_SKIP() << testing::kNoTestCluster;
    db = GetParam().make(dir);
  }
  TempDir dir;
  Database db;

  // Long enough for a transaction to be too old.
  std::chrono::milliseconds too_old_wait() const { return kMaxTransactionAge + std::chrono::milliseconds(200); }
  // FoundationDB's storage servers go on serving a read version for as long
  // as they still hold it, so there only the commit is sure to be refused.
  bool old_reads_may_succeed() const { return GetParam().name == "foundationdb"; }

  // Commits `fn` once (no retry) and returns the commit result.
  template <class F>
  Result<void> once(F fn) {
    return run_sync([](Database db, F fn) -> asio::awaitable<Result<void>> {
      Transaction tr = db.create_transaction();
      co_await fn(tr);
      co_return co_await tr.commit();
    }(db, std::move(fn)));
  }
  void put(std::string k, std::string v) {
    ASSERT_TRUE(once([k, v](Transaction& tr) -> asio::awaitable<void> {
      tr.set(k, v);
      co_return;
    }));
  }
  // Every row of the store, read in one transaction.
  std::vector<KeyValue> all_rows() {
    auto all = run_sync([](Database db) -> asio::awaitable<Result<RangeResult>> {
      auto tr = db.create_transaction();
      co_return co_await tr.get_range("", "\xff");
    }(db));
    EXPECT_TRUE(all) << to_string(all.error());
    if (!all) return {};
    EXPECT_FALSE(all->more);
    return std::move(all->rows);
  }
  static std::vector<KeyValue> rows_of(const std::map<std::string, std::string>& model) {
    std::vector<KeyValue> rows;
    for (const auto& [k, v] : model) rows.push_back(KeyValue{k, v});
    return rows;
  }
  Opt read(std::string k) {
    return run_sync([](Database db, std::string k) -> asio::awaitable<Opt> {
      Transaction tr = db.create_transaction();
      auto v = co_await tr.get(k);
      co_return v.value();
    }(db, k));
  }
};

TEST_P(Conformance, SetGetClearReadYourWrites) {
  put("a", "1");
  put("c", "set once");
  EXPECT_EQ(read("a"), Opt("1"));
  EXPECT_EQ(read("b"), std::nullopt);
  auto r = once([](Transaction& tr) -> asio::awaitable<void> {
    EXPECT_EQ((co_await tr.get("a")).value(), Opt("1"));
    tr.set("a", "2");
    EXPECT_EQ((co_await tr.get("a")).value(), Opt("2"));
    tr.clear("a");
    EXPECT_EQ((co_await tr.get("a")).value(), std::nullopt);
    tr.set("b", std::string("\0x\xff", 3));
    EXPECT_EQ((co_await tr.get("b")).value(), Opt(std::string("\0x\xff", 3)));
    tr.clear_once("c");
    EXPECT_EQ((co_await tr.get("c")).value(), std::nullopt);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(read("a"), std::nullopt);
  EXPECT_EQ(read("c"), std::nullopt);
  EXPECT_EQ(read("b"), Opt(std::string("\0x\xff", 3)));
}


std::string le(std::int64_t v, int width = 8) {
  std::string out;
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(i < 8 ? (u >> (8 * i)) & 0xFF : (v < 0 ? 0xFF : 0)));
  return out;
}

// Blind sets read back, order and commit as plain sets do: within runs of
// ascending keys and across them, under later sets, adds, clears and range
// clears, through point, many-key and range reads; and they add no write
// conflict range.
TEST_P(Conformance, BlindSetsBehaveAsPlainSetsWithoutAConflictRange) {
  put("e/2", "stored");
  put("g/5", "stored");
  std::map<std::string, std::string> model{{"e/2", "stored"}, {"g/5", "stored"}};
  auto r = once([&](Transaction& tr) -> asio::awaitable<void> {
    auto blind = [&](const std::string& k, const std::string& v) {
      tr.set_blind(k, v);
      model[k] = v;
    };
    const std::vector<std::string> run_b = {"b/1", "b/2", "b/3", "b/4"};
    for (const std::string& k : run_b) blind(k, "v" + k);
    tr.set("x", "plain");
    model["x"] = "plain";
    EXPECT_EQ((co_await tr.get("b/3")).value(), Opt("vb/3"));
    EXPECT_EQ((co_await tr.get("b/9")).value(), std::nullopt);

    blind("c/1", le(40));
    blind("c/2", "two");
    tr.atomic_add("c/1", le(2));
    model["c/1"] = le(42);

    const std::vector<std::string> run_d = {"d/1", "d/2", "d/3", "d/4"};
    for (const std::string& k : run_d) blind(k, "d");
    tr.clear_range("d/2", "d/4");
    model.erase("d/2"), model.erase("d/3");

    blind("e/1", "blind");
    blind("e/3", "blind");
    tr.set("e/3", "later");
    model["e/3"] = "later";
    tr.clear("e/1");
    model.erase("e/1");

    tr.set("f/1", "first");
    blind("f/1", "second");

    tr.clear_range("g/", "g0");
    model.erase("g/5");
    blind("g/5", "back");

    // Not ascending: two runs.
    blind("k/5", "five");
    blind("k/1", "one");
    const std::vector<std::string> keys = {"k/1", "k/5", "f/1", "c/2"};
    const std::vector<Opt> expect_many = {Opt("one"), Opt("five"), Opt("second"), Opt("two")};
    auto many = (co_await tr.get_many(keys)).value();
    EXPECT_EQ(many, expect_many);

    blind("h/1", "unread");
    blind("h/2", "unread");

    auto rows = (co_await tr.get_range("", "\xff")).value();
    EXPECT_EQ(rows.rows, rows_of(model));
    blind("z/1", "after the read");
  });
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(all_rows(), rows_of(model));

  // Nothing read before the commit: the blind sets go to the commit as they
  // are, interleaved with the other writes by key, and a key set both ways
  // keeps the later value.
  ASSERT_TRUE(once([&](Transaction& tr) -> asio::awaitable<void> {
    tr.set("n/2", "plain first");
    tr.set_blind("n/2", "blind second");
    tr.set_blind("n/1", "a");
    tr.set_blind("n/0", "zero");  // runs: n/2, n/1, then n/0 to n/1
    tr.set_blind("n/1", "b");
    tr.atomic_add("n/9", le(1));
    tr.set_blind("n/5", "five");
    co_return;
  }));
  EXPECT_EQ(read("n/0"), Opt("zero"));
  EXPECT_EQ(read("n/1"), Opt("b"));
  EXPECT_EQ(read("n/2"), Opt("blind second"));
  EXPECT_EQ(read("n/5"), Opt("five"));
  EXPECT_EQ(read("n/9"), Opt(le(1)));

  // A reader of "p" is not refused for a blind set of "p" committed after
  // its read, as it is for a plain one.
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain set" : "blind set");
    auto outcome = run_sync([](Database db, bool plain) -> asio::awaitable<Result<void>> {
      Transaction reader = db.create_transaction();
      auto seen = co_await reader.get("p");
      if (!seen) co_return std::unexpected(seen.error());
      Transaction writer = db.create_transaction();
      if (plain) writer.set("p", "w");
      else writer.set_blind("p", "w");
      auto written = co_await writer.commit();
      if (!written) co_return std::unexpected(written.error());
      reader.set("q", "r");
      co_return co_await reader.commit();
    }(db, plain));
    if (plain) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code(), Code::not_committed);
    } else {
      EXPECT_TRUE(outcome) << to_string(outcome.error());
    }
  }
}

// Range reads against a model, with the transaction's own writes merged in:
// sets, clears, cleared ranges and atomic adds over stored rows, forward and
// reverse, with and without limits.
TEST_P(Conformance, RangeReadsMergeOwnWritesLikeAModel) {
  std::map<std::string, std::string> model;
  for (char c = 'a'; c <= 'p'; ++c) {
    std::string k(1, c);
    put(k, std::string("v") + c);
    model[k] = std::string("v") + c;
  }
  auto r = once([&](Transaction& tr) -> asio::awaitable<void> {
    tr.set("c2", "new");
    model["c2"] = "new";
    tr.clear("d");
    model.erase("d");
    tr.clear_range("f", "i");  // f g h
    model.erase("f"), model.erase("g"), model.erase("h");
    tr.set("g", "back");  // after the clear
    model["g"] = "back";
    tr.atomic_add("k", std::string("\x01", 1));  // "vk" truncated to 1 byte + 1
    model["k"] = std::string(1, static_cast<char>('v' + 1));
    tr.atomic_add("kk", std::string("\x05", 1));  // absent
    model["kk"] = "\x05";
    tr.clear_range("m", "o");  // m n
    model.erase("m"), model.erase("n");

    const std::vector<std::pair<std::string, std::string>> ranges = {
        {"a", "z"}, {"b", "l"}, {"c", "c3"}, {"f", "i"}, {"g", "g\x01"}, {"l", "q"}, {"x", "z"}, {"d", "d"},
        {"e", "a"}};
    for (const auto& [b, e] : ranges) {
      std::vector<KeyValue> all;
      for (auto it = model.lower_bound(b); it != model.end() && it->first < e; ++it)
        all.push_back(KeyValue{it->first, it->second});
      for (bool reverse : {false, true}) {
        auto expect = all;
        if (reverse) std::reverse(expect.begin(), expect.end());
        for (std::size_t limit : {0, 1, 2, 3, 5, 100}) {
          for (bool snap : {false, true}) {
            auto got = co_await tr.get_range(b, e, limit, reverse, snap);
            EXPECT_TRUE(got) << b << ".." << e;
            if (!got) co_return;
            auto want = expect;
            bool more = false;
            if (limit && want.size() > limit) {
              want.resize(limit);
              more = true;
            }
            EXPECT_EQ(got->rows, want) << b << ".." << e << " limit " << limit << " rev " << reverse;
            EXPECT_EQ(got->more, more) << b << ".." << e << " limit " << limit << " rev " << reverse;
          }
        }
      }
    }
  });
  ASSERT_TRUE(r) << to_string(r.error());
  // After commit the store holds exactly the model.
  EXPECT_EQ(all_rows(), rows_of(model));
}

// The same over ranges long enough to be read in several pieces: own
// writes dense and sparse throughout, cleared ranges across piece
// boundaries, every piece boundary reachable with a limit.
TEST_P(Conformance, LongRangeReadsMergeOwnWritesLikeAModel) {
  std::map<std::string, std::string> model;
  auto key = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "r%06d", i);
    return std::string(buf);
  };
  ASSERT_TRUE(once([&](Transaction& tr) -> asio::awaitable<void> {
    for (int i = 0; i < 6000; i += 2) {
      tr.set(key(i), "v" + std::to_string(i));
      model[key(i)] = "v" + std::to_string(i);
    }
    co_return;
  }));
  auto r = once([&](Transaction& tr) -> asio::awaitable<void> {
    // Odd keys added near and past the first piece's end, a cleared run
    // across it, single clears, adds on stored and absent keys.
    for (int i = 1001; i < 1100; i += 2) {
      tr.set(key(i), "own");
      model[key(i)] = "own";
    }
    tr.clear_range(key(1010), key(1050));
    for (auto it = model.lower_bound(key(1010)); it != model.end() && it->first < key(1050);)
      it = model.erase(it);
    for (int i = 2000; i < 6000; i += 500) {
      tr.clear(key(i));
      model.erase(key(i));
      tr.atomic_add(key(i + 1), std::string("\x07", 1));
      model[key(i + 1)] = "\x07";
    }
    tr.clear_range(key(3000), key(4000));
    for (auto it = model.lower_bound(key(3000)); it != model.end() && it->first < key(4000);)
      it = model.erase(it);
    tr.set(key(3500), "back");
    model[key(3500)] = "back";

    const std::vector<std::pair<std::string, std::string>> ranges = {
        {"", "\xff"}, {key(500), key(5500)}, {key(1020), key(1021)}};
    // (The second time round with reads that leave the engine's cache alone.)
    for (bool uncached : {false, true}) {
      if (uncached) tr.set_reads_uncached();
      for (const auto& [b, e] : ranges) {
        std::vector<KeyValue> all;
        for (auto it = model.lower_bound(b); it != model.end() && it->first < e; ++it)
          all.push_back(KeyValue{it->first, it->second});
        for (bool reverse : {false, true}) {
          auto expect = all;
          if (reverse) std::reverse(expect.begin(), expect.end());
          for (std::size_t limit : {0, 1, 1023, 1024, 1025, 2500}) {
            auto got = co_await tr.get_range(b, e, limit, reverse);
            EXPECT_TRUE(got);
            if (!got) co_return;
            auto want = expect;
            bool more = false;
            if (limit && want.size() > limit) {
              want.resize(limit);
              more = true;
            }
            EXPECT_EQ(got->rows.size(), want.size()) << " limit " << limit << " rev " << reverse
                                        << (uncached ? " (uncached)" : "");
            EXPECT_TRUE(got->rows == want) << " limit " << limit << " rev " << reverse
                                        << (uncached ? " (uncached)" : "");
            EXPECT_EQ(got->more, more) << " limit " << limit << " rev " << reverse
                                        << (uncached ? " (uncached)" : "");
          }
        }
      }
    }
    // Many point reads at once, own writes included.
    std::vector<std::string> keys;
    for (int i = 0; i < 6000; i += 7) keys.push_back(key(i));
    auto many = co_await tr.get_many(keys);
    EXPECT_TRUE(many);
    if (!many) co_return;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto m = model.find(keys[i]);
      EXPECT_EQ((*many)[i], m == model.end() ? Opt() : Opt(m->second)) << keys[i];
    }
  });
  ASSERT_TRUE(r) << to_string(r.error());
}

// A read long enough to be read in several pieces still joins the read
// conflict set whole: a write to its very last row conflicts.
TEST_P(Conformance, LongRangeReadsJoinTheReadConflictSet) {
  ASSERT_TRUE(once([&](Transaction& tr) -> asio::awaitable<void> {
    for (int i = 0; i < 5000; ++i) tr.set("c/" + std::to_string(100000 + i), "x");
    co_return;
  }));
  auto r = run_sync([](Database db) -> asio::awaitable<Result<void>> {
    Transaction tr = db.create_transaction();
    auto rows = co_await tr.get_range("c/", "c0");
    EXPECT_TRUE(rows);
    if (rows) {
      EXPECT_EQ(rows->rows.size(), 5000u);
    }
    Transaction other = db.create_transaction();
    other.set("c/104999", "changed");
    auto oc = co_await other.commit();
    EXPECT_TRUE(oc);
    tr.set("out", "1");
    co_return co_await tr.commit();
  }(db));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::not_committed);
}

TEST_P(Conformance, AtomicAddWidthsAndWrapAround) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::string operand;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"absent takes the operand", std::nullopt, le(7), le(7)},
      {"8-byte add", le(40), le(2), le(42)},
      {"negative operand subtracts", le(5), le(-1), le(4)},
      {"wraps at 2^64", le(-1), le(1), le(0)},
      {"shorter stored value is zero-extended", std::string("\x01", 1), le(1), le(2)},
      {"longer stored value is truncated", le(0x1FF), std::string("\x01", 1), std::string("\x00", 1)},
      {"one byte wraps", std::string("\xff", 1), std::string("\x01", 1), std::string("\x00", 1)},
      {"16-byte carry crosses 8 bytes", std::string(8, '\xff') + std::string(8, '\0'),
       le(1, 16), std::string(8, '\0') + std::string("\x01", 1) + std::string(7, '\0')},
      {"16-byte negative", le(3, 16), le(-5, 16), le(-2, 16)},
      {"2-byte operand", std::string("\xff\x00", 2), std::string("\x01\x00", 2), std::string("\x00\x01", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = std::string("add/") + c.name;
    if (c.stored) put(key, *c.stored);
    // Seen inside the adding transaction, and stored after its commit.
    auto r = once([&](Transaction& tr) -> asio::awaitable<void> {
      tr.atomic_add(key, c.operand);
      EXPECT_EQ((co_await tr.get(key)).value(), Opt(c.expect));
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(read(key), Opt(c.expect));
  }
}

TEST_P(Conformance, AtomicAddAfterOwnWrites) {
  put("n", le(10));
  auto r = once([&](Transaction& tr) -> asio::awaitable<void> {
    tr.atomic_add("n", le(1));
    tr.atomic_add("n", std::int64_t{2});
    EXPECT_EQ((co_await tr.get("n", true)).value(), Opt(le(13)));
    tr.set("s", le(100));
    tr.atomic_add("s", le(-1));
    tr.clear("c");
    tr.atomic_add("c", le(3));
    tr.clear_range("r", "s");
    tr.atomic_add("r1", le(4));
    tr.atomic_add("n", std::string("\x01", 1));  // width change in a chain
    co_return;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(read("n"), Opt(std::string("\x0e", 1)));
  EXPECT_EQ(read("s"), Opt(le(99)));
  EXPECT_EQ(read("c"), Opt(le(3)));
  EXPECT_EQ(read("r1"), Opt(le(4)));
}

// Concurrent atomic adds never conflict and never lose an addition.
TEST_P(Conformance, ConcurrentAtomicAddsAllCount) {
  auto r = run_sync([](Database db) -> asio::awaitable<Result<void>> {
    std::vector<Transaction> trs;
    for (int i = 0; i < 5; ++i) {
      trs.push_back(db.create_transaction());
      auto v = co_await trs.back().get("other");  // gives each a read version
      trs.back().atomic_add("ctr", std::int64_t{i + 1});
    }
    for (auto& tr : trs) {
      auto c = co_await tr.commit();
      if (!c) co_return c;
    }
    co_return Result<void>{};
  }(db));
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(read("ctr"), Opt(le(15)));
}

// A counter added to and then read back in the same transaction, by each
// kind of point read, while another transaction adds to it and commits: a
// plain read makes the first conflict (its sum is stale), a snapshot read
// does not, and both additions count. Without interference the sum read
// back is what commits, and adds after the read go on top of it.
TEST_P(Conformance, CountersReadBackAfterOwnAdds) {
  using Read = std::function<asio::awaitable<Result<std::optional<std::string>>>(Transaction&, bool)>;
  const Read get = [](Transaction& tr, bool snap) { return tr.get("ctr", snap); };
  // Past the engine's inline batch, and large enough to be read in pieces.
  auto many = [](int others) -> Read {
    return [others](Transaction& tr, bool snap) -> asio::awaitable<Result<std::optional<std::string>>> {
      std::vector<std::string> keys;
      for (int i = 0; i < others; ++i) keys.push_back("m/" + std::to_string(i));
      keys.push_back("ctr");
      auto got = co_await tr.get_many(std::move(keys), snap);
      if (!got) co_return std::unexpected(got.error());
      co_return std::move(got->back());
    };
  };
  const std::vector<std::pair<const char*, Read>> reads = {
      {"get", get}, {"get_many", many(3)}, {"get_many, 100 keys", many(100)}, {"get_many, 1000 keys", many(1000)}};
  for (const auto& [name, read_ctr] : reads) {
    for (bool snap : {false, true}) {
      SCOPED_TRACE(std::string(name) + (snap ? ", snapshot" : ", plain"));
      put("ctr", le(10));
      auto r = run_sync([](Database db, Read rd, bool snapshot) -> asio::awaitable<Result<std::optional<std::string>>> {
        Transaction a = db.create_transaction();
        a.atomic_add("ctr", le(5));
        auto seen = co_await rd(a, snapshot);
        EXPECT_TRUE(seen);
        if (seen) {
          EXPECT_EQ(*seen, Opt(le(15)));
        }
        Transaction b = db.create_transaction();
        b.atomic_add("ctr", le(1));
        EXPECT_TRUE(co_await b.commit());
        auto c = co_await a.commit();
        if (!c) co_return std::unexpected(c.error());
        co_return std::optional<std::string>();
      }(db, read_ctr, snap));
      if (snap) {
        EXPECT_TRUE(r) << to_string(r.error());
        EXPECT_EQ(read("ctr"), Opt(le(16)));
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), Code::not_committed);
        EXPECT_EQ(read("ctr"), Opt(le(11)));
      }

      put("ctr", le(10));
      auto alone = once([&](Transaction& tr) -> asio::awaitable<void> {
        tr.atomic_add("ctr", le(5));
        auto seen = co_await read_ctr(tr, snap);
        EXPECT_EQ(seen.value(), Opt(le(15)));
        tr.atomic_add("ctr", le(2));
        EXPECT_EQ((co_await tr.get("ctr", true)).value(), Opt(le(17)));
      });
      ASSERT_TRUE(alone);
      EXPECT_EQ(read("ctr"), Opt(le(17)));
    }
  }
}

// Each scenario: a transaction reads (one way or another), a second one
// commits a write, then the first writes and commits.
TEST_P(Conformance, ConflictRangesDecideCommits) {
  using Step = std::function<asio::awaitable<void>(Transaction&)>;
  struct Case {
    const char* name;
    Step reader;
    Step writer;
    bool conflict;
  };
  auto get = [](std::string k, bool snap) -> Step {
    return [k, snap](Transaction& tr) -> asio::awaitable<void> { (void)co_await tr.get(k, snap); };
  };
  auto range = [](std::string b, std::string e, std::size_t limit, bool reverse, bool snap) -> Step {
    return [=](Transaction& tr) -> asio::awaitable<void> {
      (void)co_await tr.get_range(b, e, limit, reverse, snap);
    };
  };
  auto set = [](std::string k) -> Step {
    return [k](Transaction& tr) -> asio::awaitable<void> {
      tr.set(k, "w");
      co_return;
    };
  };
  // Many keys in one read, the written one among them (and past the
  // engine's inline batch).
  // With `others` of 1000 the read is large enough to be read in pieces
  // side by side, the written key in the last piece.
  auto many = [](std::string k, bool snap, int others = 100) -> Step {
    return [k, snap, others](Transaction& tr) -> asio::awaitable<void> {
      std::vector<std::string> keys;
      for (int i = 0; i < others; ++i) keys.push_back("m/" + std::to_string(i));
      keys.push_back(k);
      (void)co_await tr.get_many(std::move(keys), snap);
    };
  };
  const std::vector<Case> cases = {
      {"many-key read, one key written", many("k", false), set("k"), true},
      {"snapshot many-key read, one key written", many("k", true), set("k"), false},
      {"many-key read, other key written", many("k", false), set("k2"), false},
      {"very large many-key read, one key written", many("k", false, 1000), set("k"), true},
      {"very large snapshot many-key read, one key written", many("k", true, 1000), set("k"), false},
      {"very large many-key read, other key written", many("k", false, 1000), set("k2"), false},
      {"plain read, key written", get("k", false), set("k"), true},
      {"snapshot read, key written", get("k", true), set("k"), false},
      {"plain read, other key written", get("k", false), set("k2"), false},
      {"plain read of an absent key, key created", get("absent", false), set("absent"), true},
      {"range read, phantom inserted", range("r/", "r0", 0, false, false), set("r/b2"), true},
      {"snapshot range read, phantom inserted", range("r/", "r0", 0, false, true), set("r/b2"), false},
      {"limited range read, write past what was read", range("r/", "r0", 1, false, false), set("r/z"), false},
      {"limited range read, write inside what was read", range("r/", "r0", 2, false, false), set("r/a1"), true},
      {"reverse limited read, write before what was read", range("r/", "r0", 1, true, false), set("r/a1"), false},
      {"reverse limited read, write inside", range("r/", "r0", 1, true, false), set("r/d"), true},
      {"plain read, key cleared by range", get("r/b", false),
       [](Transaction& tr) -> asio::awaitable<void> { tr.clear_range("r/", "r0"); co_return; }, true},
      {"plain read, key cleared once", get("o", false),
       [](Transaction& tr) -> asio::awaitable<void> { tr.clear_once("o"); co_return; }, true},
      {"plain read, key atomically added", get("k", false),
       [](Transaction& tr) -> asio::awaitable<void> { tr.atomic_add("k", std::int64_t{1}); co_return; }, true},
      {"atomic add only, key written", [](Transaction& tr) -> asio::awaitable<void> {
         tr.atomic_add("k", std::int64_t{1});
         co_return;
       }, set("k"), false},
      // (After a snapshot read, which takes the read version and names no
      // range: FoundationDB gives a transaction that has read nothing the
      // version its proxy answers with, which on a loaded machine can come
      // after the other commit, and then rightly sees no conflict.)
      {"explicit read conflict range", [](Transaction& tr) -> asio::awaitable<void> {
         (void)co_await tr.get("k", true);
         tr.add_read_conflict_range("x/", "x0");
       }, set("x/1"), true},
      {"write without write conflict range", get("k", false),
       [](Transaction& tr) -> asio::awaitable<void> {
         tr.set_next_write_no_write_conflict_range();
         tr.set("k", "quiet");
         co_return;
       }, false},
      {"option covers only the next write", get("k", false),
       [](Transaction& tr) -> asio::awaitable<void> {
         tr.set_next_write_no_write_conflict_range();
         tr.set("k2", "quiet");
         tr.set("k", "loud");
         co_return;
       }, true},
      {"explicit write conflict range", get("k", false),
       [](Transaction& tr) -> asio::awaitable<void> { tr.add_write_conflict_key("k"); co_return; }, true},
      {"read of own write only", [](Transaction& tr) -> asio::awaitable<void> {
         tr.set("k", "mine");
         (void)co_await tr.get("k");
       }, set("k"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("k", "v");
    put("k2", "v");
    for (const char* k : {"r/a", "r/b", "r/c"}) put(k, "v");
    auto result = run_sync([](Database db, Step reader, Step writer) -> asio::awaitable<Result<void>> {
      Transaction a = db.create_transaction();
      co_await reader(a);
      Transaction b = db.create_transaction();
      co_await writer(b);
      auto wb = co_await b.commit();
      EXPECT_TRUE(wb);
      a.set("out", "x");
      co_return co_await a.commit();
    }(db, c.reader, c.writer));
    if (c.conflict) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code(), Code::not_committed);
      EXPECT_TRUE(result.error().retryable());
    } else {
      EXPECT_TRUE(result) << to_string(result.error());
    }
  }
}

// Two transactions each check that x + y stays positive and then take one
// of them: only one may commit.
TEST_P(Conformance, WriteSkewIsRefused) {
  put("x", le(1));
  put("y", le(1));
  auto result = run_sync([](Database db) -> asio::awaitable<std::pair<bool, bool>> {
    Transaction a = db.create_transaction(), b = db.create_transaction();
    for (Transaction* tr : {&a, &b}) {
      (void)co_await tr->get("x");
      (void)co_await tr->get("y");
    }
    a.set("x", le(0));
    b.set("y", le(0));
    bool ca = bool(co_await a.commit());
    bool cb = bool(co_await b.commit());
    co_return std::pair{ca, cb};
  }(db));
  EXPECT_TRUE(result.first);
  EXPECT_FALSE(result.second);
  EXPECT_EQ(read("y"), Opt(le(1)));
}

TEST_P(Conformance, SnapshotReadsSeeOneVersionAndOwnWrites) {
  put("s", "1");
  auto r = run_sync([](Database db) -> asio::awaitable<Result<void>> {
    Transaction a = db.create_transaction();
    EXPECT_EQ((co_await a.get("s", true)).value(), Opt("1"));
    Transaction b = db.create_transaction();
    b.set("s", "2");
    b.set("t", "new");
    EXPECT_TRUE(co_await b.commit());
    // Still the read version's state, for plain and snapshot reads alike.
    EXPECT_EQ((co_await a.get("s")).value(), Opt("1"));
    EXPECT_EQ((co_await a.get("t", true)).value(), std::nullopt);
    EXPECT_TRUE((co_await a.get_range("a", "z", 0, false, true)).value().rows.size() == 1);
    a.set("t", "mine");
    EXPECT_EQ((co_await a.get("t", true)).value(), Opt("mine"));
    co_return Result<void>{};
  }(db));
  ASSERT_TRUE(r);
}

// A read of many keys gives, key for key, what single reads give: stored
// values, own sets and clears, cleared ranges, atomic adds over stored and
// absent values, absent keys and repeated keys, in a batch small enough to
// be read inline, one large enough not to be and one large enough to be
// read in pieces side by side.
TEST_P(Conformance, ManyKeyReadsAnswerLikeSingleReads) {
  for (int i = 0; i < 200; ++i) put("g/" + std::to_string(i), std::string(8, static_cast<char>(i)));
  auto r = run_sync([](Database db) -> asio::awaitable<Result<void>> {
    Transaction tr = db.create_transaction();
    tr.set("g/1", "own");
    tr.set("g/new", "fresh");
    tr.clear("g/2");
    tr.clear_range("g/30", "g/39");
    tr.set("g/35", "back");
    tr.atomic_add("g/4", std::int64_t{1});
    tr.atomic_add("g/absent-add", std::int64_t{5});
    tr.set("g/5", std::string(8, '\0'));
    tr.atomic_add("g/5", std::int64_t{2});
    std::vector<std::string> small{"g/0",  "g/1",  "g/2",  "g/30", "g/35", "g/38",       "g/4",
                                   "g/5",  "g/new", "g/none", "g/1", "g/absent-add", "g/150"};
    std::vector<std::string> large = small;
    for (int i = 0; i < 200; i += 3) large.push_back("g/" + std::to_string(i));
    // Every key three times over, the special ones at both ends.
    std::vector<std::string> huge = small;
    for (int round = 0; round < 3; ++round)
      for (int i = 0; i < 200; ++i) huge.push_back("g/" + std::to_string((i * 7 + round) % 200));
    huge.insert(huge.end(), small.begin(), small.end());
    // (The second time round with reads that leave the engine's cache alone.)
    for (bool uncached : {false, true}) {
      if (uncached) tr.set_reads_uncached();
      for (const auto& keys : {small, large, huge}) {
        for (bool snap : {false, true}) {
          auto many = co_await tr.get_many(keys, snap);
          EXPECT_TRUE(many);
          if (!many) co_return std::unexpected(many.error());
          EXPECT_EQ(many->size(), keys.size());
          for (std::size_t i = 0; i < keys.size(); ++i) {
            auto one = co_await tr.get(keys[i], snap);
            EXPECT_TRUE(one);
            if (!one) co_return std::unexpected(one.error());
            EXPECT_EQ((*many)[i], *one) << keys[i] << " of " << keys.size() << (snap ? " (snapshot)" : "")
                                        << (uncached ? " (uncached)" : "");
          }
        }
      }
    }
    // A few spelled out, so a fault shared by both reads shows too.
    std::vector<std::string> spelled;
    for (const char* k : {"g/1", "g/2", "g/35", "g/36", "g/none", "g/absent-add"}) spelled.emplace_back(k);
    auto some = co_await tr.get_many(std::move(spelled));
    EXPECT_TRUE(some);
    if (!some) co_return std::unexpected(some.error());
    std::string five(8, '\0');
    five[0] = 5;
    EXPECT_EQ(*some, (std::vector<Opt>{Opt("own"), Opt(), Opt("back"), Opt(), Opt(), Opt(five)}));
    co_return Result<void>{};
  }(db));
  ASSERT_TRUE(r) << to_string(r.error());
}

TEST_P(Conformance, ReadsInFlightTogether) {
  for (int i = 0; i < 20; ++i) put("p/" + std::to_string(i), std::to_string(i));
  auto r = run_sync([](Database db) -> asio::awaitable<Result<void>> {
    Transaction tr = db.create_transaction();
    std::vector<std::string> keys;
    for (int i = 0; i < 20; ++i) keys.push_back("p/" + std::to_string(i));
    keys.push_back("p/none");
    auto many = co_await tr.get_many(keys);
    EXPECT_TRUE(many);
    if (!many) co_return std::unexpected(many.error());
    for (int i = 0; i < 20; ++i) EXPECT_EQ((*many)[i], Opt(std::to_string(i)));
    EXPECT_EQ(many->back(), std::nullopt);
    // Awaitables may be created first and awaited later (arguments are owned).
    auto a = tr.get("p/" + std::to_string(3));
    auto b = tr.get_range(std::string("p/1"), std::string("p/2"));
    auto rb = co_await std::move(b);
    auto ra = co_await std::move(a);
    EXPECT_EQ(ra.value(), Opt("3"));
    EXPECT_EQ(rb.value().rows.size(), 11u);  // p/1, p/10 .. p/19
    co_return Result<void>{};
  }(db));
  ASSERT_TRUE(r);
}

TEST_P(Conformance, LimitsAreEnforced) {
  struct Case {
    const char* name;
    std::function<void(Transaction&)> write;
    std::optional<Code> error;
  };
  const std::vector<Case> cases = {
      {"largest key", [](Transaction& tr) { tr.set(std::string(kMaxKeyBytes, 'k'), "v"); }, std::nullopt},
      {"key too large", [](Transaction& tr) { tr.set(std::string(kMaxKeyBytes + 1, 'k'), "v"); },
       Code::key_too_large},
      {"largest value", [](Transaction& tr) { tr.set("v", std::string(kMaxValueBytes, 'v')); }, std::nullopt},
      {"value too large", [](Transaction& tr) { tr.set("v", std::string(kMaxValueBytes + 1, 'v')); },
       Code::value_too_large},
      {"transaction too large",
       [](Transaction& tr) {
         for (int i = 0; i < 101; ++i) tr.set("big/" + std::to_string(i), std::string(kMaxValueBytes, 'x'));
       },
       Code::transaction_too_large},
      {"system key", [](Transaction& tr) { tr.set("\xff/x", "v"); }, Code::key_outside_legal_range},
      {"inverted clear range", [](Transaction& tr) { tr.clear_range("b", "a"); }, Code::inverted_range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = once([&](Transaction& tr) -> asio::awaitable<void> {
      c.write(tr);
      co_return;
    });
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), *c.error);
      EXPECT_FALSE(r.error().retryable());
    } else {
      EXPECT_TRUE(r) << to_string(r.error());
    }
  }
  auto sys = run_sync([](Database db) -> asio::awaitable<Result<std::optional<std::string>>> {
    auto tr = db.create_transaction();
    co_return co_await tr.get("\xff\x01");
  }(db));
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().code(), Code::key_outside_legal_range);
}

TEST_P(Conformance, TransactionTooOldAfterFiveSeconds) {
  put("old", "1");
  auto r = run_sync([](Database db, std::chrono::milliseconds wait) -> asio::awaitable<std::pair<Result<void>, Result<Opt>>> {
    Transaction tr = db.create_transaction();
    (void)co_await tr.get("old");
    asio::steady_timer t(co_await asio::this_coro::executor, wait);
    co_await t.async_wait(asio::use_awaitable);
    auto read = co_await tr.get("old");
    tr.set("old", "2");
    auto c = co_await tr.commit();
    co_return std::pair{c, read};
  }(db, too_old_wait()));
  if (!old_reads_may_succeed() || !r.second) {
    ASSERT_FALSE(r.second);
    EXPECT_EQ(r.second.error().code(), Code::transaction_too_old);
  }
  ASSERT_FALSE(r.first);
  EXPECT_EQ(r.first.error().code(), Code::transaction_too_old);
  EXPECT_TRUE(r.first.error().retryable());
}


struct AppError {
  std::string text;
  std::optional<Error> kv;
  AppError(std::string t) : text(std::move(t)) {}  // NOLINT
  AppError(Error e) : text("kv"), kv(std::move(e)) {}  // NOLINT
};

TEST_P(Conformance, RunRetriesConflictsUntilCommitted) {
  put("c", le(0));
  int attempts = 0;
  auto r = run_sync(db.run([db = db, &attempts](Transaction& tr) -> asio::awaitable<std::expected<std::uint64_t, AppError>> {
      ++attempts;
      auto try_1 = co_await tr.get("c");
      auto v = MIRVAK_CO_TRY(std::move(try_1));
      if (attempts == 1) {
        // Someone else bumps the counter between our read and our commit.
        Transaction other = db.create_transaction();
        other.atomic_add("c", std::int64_t{10});
        auto oc = co_await other.commit();
        EXPECT_TRUE(oc);
      }
      std::uint64_t n = 0;
      for (std::size_t i = 0; i < 8 && i < v->size(); ++i) n |= std::uint64_t(std::uint8_t((*v)[i])) << (8 * i);
      tr.set("c", le(static_cast<std::int64_t>(n + 1)));
      co_return n + 1;
    }));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 11u);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(read("c"), Opt(le(11)));
}

// A run may start at the version of an earlier commit. What committed after
// it into the run's read set fails that attempt as a conflict and the next
// one reads afresh, so no update is lost; an untouched read set commits at
// the first attempt. FoundationDB reads at exactly that version; the
// embedded engine at its current one, which is never older.
TEST_P(Conformance, RunAtAnEarlierCommitsVersionLosesNoUpdate) {
  auto bump = [&](std::string key, std::int64_t read_version, std::vector<std::string>* seen,
                  std::int64_t* committed) {
    RunOptions options;
    options.read_version = read_version;
    options.committed_version = committed;
    return run_sync(db.run([key, seen](Transaction& tr) -> asio::awaitable<Result<void>> {
      auto got = co_await tr.get(key);
      auto v = MIRVAK_CO_TRY(std::move(got));
      if (seen) seen->push_back(v.value_or(""));
      tr.set(key, v.value_or("") + "+");
      co_return Result<void>{};
    }, options));
  };
  std::int64_t v1 = -1, v2 = -1;
  ASSERT_TRUE(bump("c", -1, nullptr, &v1));  // c = "+"
  ASSERT_TRUE(bump("c", -1, nullptr, &v2));  // c = "++", after v1
  ASSERT_GE(v1, 0);
  ASSERT_GT(v2, v1);

  // Each run starts at `at` (when set) or else at the commit of the run
  // before it.
  struct Case {
    const char* what;
    std::string key;
    std::int64_t at;
    std::vector<std::string> seen_at_version;  // what each attempt reads there
    std::string after;
  };
  const std::vector<Case> cases{
      {"written after the version: one conflict, then a fresh read", "c", v1, {"+", "++"}, "+++"},
      {"nothing written since: first attempt", "c", -1, {"+++"}, "++++"},
      {"another key written since: first attempt", "d", -1, {""}, "+"},
  };
  std::int64_t previous = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t at = c.at >= 0 ? c.at : previous;
    if (c.key == "d") {
      std::int64_t later = -1;
      ASSERT_TRUE(bump("e", -1, nullptr, &later));
      ASSERT_GT(later, at);
    }
    std::vector<std::string> seen;
    std::int64_t committed = -1;
    ASSERT_TRUE(bump(c.key, at, &seen, &committed));
    if (GetParam().name == "foundationdb")
      EXPECT_EQ(seen, c.seen_at_version);
    else
      EXPECT_EQ(seen, std::vector<std::string>{c.seen_at_version.back()});
    EXPECT_GT(committed, at);
    EXPECT_EQ(read(c.key), Opt(c.after));
    previous = committed;
  }
}

// A run pinned at a commit's version may take what that commit left in a
// key without reading it, naming the key as read: a write into it after
// that version still fails the attempt, and the rerun (no longer pinned)
// reads. The embedded engine never pins: it reads at its current version.
TEST_P(Conformance, PinnedRunNamesKeysAsReadInsteadOfReadingThem) {
  const bool pins = GetParam().name == "foundationdb";
  // Appends "+" to `key`: from `known` when the attempt is pinned at `at`,
  // else from what it reads.
  auto bump = [&](std::string key, std::int64_t at, std::string known, std::vector<std::int64_t>* pinned,
                  std::int64_t* committed) {
    RunOptions options;
    options.read_version = at;
    options.committed_version = committed;
    return run_sync(db.run([key, at, known, pinned](Transaction& tr) -> asio::awaitable<Result<void>> {
      if (pinned) pinned->push_back(tr.pinned_read_version());
      if (at >= 0 && tr.pinned_read_version() == at) {
        tr.add_read_conflict_key(key);
        tr.set(key, known + "+");
        co_return Result<void>{};
      }
      auto got = co_await tr.get(key);
      auto v = MIRVAK_CO_TRY(std::move(got));
      tr.set(key, v.value_or("") + "+");
      co_return Result<void>{};
    }, options));
  };
  std::int64_t v1 = -1;
  ASSERT_TRUE(bump("c", -1, "", nullptr, &v1));  // c = "+" at v1
  ASSERT_GE(v1, 0);

  struct Case {
    const char* what;
    bool written_since;                  // "c" written by another run after the pinned version
    std::vector<std::int64_t> pinned;    // pinned_read_version of each attempt on FoundationDB (-2: the version)
    std::string after;
  };
  const std::vector<Case> cases{
      {"written after the version: the commit fails, the rerun reads", true, {-2, -1}, "+++"},
      {"nothing written since: the first attempt commits what it knew", false, {-2}, "++++"},
  };
  std::int64_t at = v1;
  std::string known = "+";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.written_since) {
      ASSERT_TRUE(bump("c", -1, "", nullptr, nullptr));  // c = "++"
    }
    std::vector<std::int64_t> pinned;
    std::int64_t committed = -1;
    ASSERT_TRUE(bump("c", at, known, &pinned, &committed));
    std::vector<std::int64_t> want;
    for (std::int64_t p : c.pinned) want.push_back(p == -2 ? at : p);
    if (pins)
      EXPECT_EQ(pinned, want);
    else
      EXPECT_EQ(pinned, std::vector<std::int64_t>{-1});
    EXPECT_EQ(read("c"), Opt(c.after));  // no update lost
    EXPECT_GT(committed, at);
    at = committed;
    known = c.after;
  }
}

// A rerun starts from a clean slate: nothing the failed attempt wrote is
// committed, and its reads see what committed in between.
TEST_P(Conformance, RunRerunsOnAResetTransaction) {
  put("c", "0");
  int attempts = 0;
  auto r = run_sync(db.run([db = db, &attempts](Transaction& tr) -> asio::awaitable<std::expected<std::string, AppError>> {
      ++attempts;
      auto got = co_await tr.get("c");
      auto v = MIRVAK_CO_TRY(std::move(got));
      if (attempts == 1) {
        tr.set("stale", "x");
        tr.atomic_add("sum", std::int64_t{5});
        tr.add_write_conflict_key("elsewhere");
        Transaction other = db.create_transaction();
        other.set("c", "1");
        auto oc = co_await other.commit();
        EXPECT_TRUE(oc);
      }
      tr.atomic_add("sum", std::int64_t{1});
      tr.set("seen", v.value_or(""));
      co_return v.value_or("");
    }));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "1");
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(read("stale"), std::nullopt);
  EXPECT_EQ(read("sum"), Opt(le(1)));
  EXPECT_EQ(read("seen"), Opt("1"));
}

TEST_P(Conformance, RunEndsOnBodyErrorAndNonRetryableErrors) {
  int attempts = 0;
  auto body_error = run_sync(db.run([&attempts](Transaction& tr) -> asio::awaitable<std::expected<int, AppError>> {
      ++attempts;
      tr.set("never", "x");
      co_return std::unexpected(AppError("refused"));
    }));
  ASSERT_FALSE(body_error);
  EXPECT_EQ(body_error.error().text, "refused");
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(read("never"), std::nullopt);

  auto too_big = run_sync(db.run([](Transaction& tr) -> asio::awaitable<std::expected<void, Error>> {
      tr.set("v", std::string(kMaxValueBytes + 1, 'x'));
      co_return std::expected<void, Error>{};
    }));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code(), Code::value_too_large);
}

TEST_P(Conformance, RunRetryLimitAndTimeout) {
  put("hot", "0");
  // A body that always loses a conflict.
  auto loser = [](Database db, int& attempts) {
    return [db, &attempts](Transaction& tr) -> asio::awaitable<std::expected<void, Error>> {
      ++attempts;
      auto try_2 = co_await tr.get("hot");
      MIRVAK_CO_TRY(std::move(try_2));
      Transaction other = db.create_transaction();
      other.set("hot", std::to_string(attempts));
      auto try_3 = co_await other.commit();
      MIRVAK_CO_TRY(std::move(try_3));
      tr.set("mine", "x");
      co_return std::expected<void, Error>{};
    };
  };
  int attempts = 0;
  auto limited = run_sync(db.run(loser(db, attempts), RunOptions{.retry_limit = 3}));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code(), Code::not_committed);
  EXPECT_EQ(attempts, 4);

  attempts = 0;
  // Long enough for more than one attempt however slowly the first one runs.
  auto timed = run_sync(db.run(loser(db, attempts), RunOptions{.timeout = std::chrono::milliseconds(600)}));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().code(), Code::transaction_timed_out);
  EXPECT_GT(attempts, 1);
}

// A read error the body passes on in its own error type still retries.
TEST_P(Conformance, RunRetriesKvErrorsThePassedOnBody) {
  if (old_reads_may_succeed())
    GTEST_SKIP() << "a late read is not refused here, so the body has no read error to pass on";
  put("k", "1");
  int attempts = 0;
  const auto wait = too_old_wait();
  auto r = run_sync(db.run([&attempts, wait](Transaction& tr) -> asio::awaitable<std::expected<std::string, AppError>> {
      ++attempts;
      if (attempts == 1) {
        (void)co_await tr.get("k");
        asio::steady_timer t(co_await asio::this_coro::executor, wait);
        co_await t.async_wait(asio::use_awaitable);
      }
      auto v = co_await tr.get("k");
      if (!v) co_return std::unexpected(AppError("wrapped: " + std::string(v.error().name())));
      co_return v->value_or("");
    }));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "1");
  EXPECT_EQ(attempts, 2);
}

TEST_P(Conformance, CommitUnknownResultIsRetried) {
  for (CommitFault fault : {CommitFault::unknown_before_apply, CommitFault::unknown_after_apply}) {
    SCOPED_TRACE(static_cast<int>(fault));
    put("u", le(0));
    db.inject_commit_fault(fault);
    int attempts = 0;
    auto r = run_sync(db.run([&attempts](Transaction& tr) -> asio::awaitable<std::expected<void, Error>> {
        ++attempts;
        tr.atomic_add("u", std::int64_t{1});
        co_return std::expected<void, Error>{};
      }));
    ASSERT_TRUE(r);
    EXPECT_EQ(attempts, 2);
    // Applied once when it failed before applying, twice when after: a body
    // whose writes are not idempotent needs its own marker.
    EXPECT_EQ(read("u"), Opt(le(fault == CommitFault::unknown_before_apply ? 1 : 2)));
  }
}

asio::awaitable<Result<Watch>> arm(Database db, std::string key) {
  Transaction tr = db.create_transaction();
  Watch w = tr.watch(key);
  (void)co_await tr.get(key);
  auto c = co_await tr.commit();
  if (!c) co_return std::unexpected(c.error());
  co_return w;
}

TEST_P(Conformance, WatchesFireAfterACommitChangesTheKey) {
  put("w", "1");
  auto r = run_sync([](Database db) -> asio::awaitable<Result<void>> {
    auto try_4 = co_await arm(db, "w");
    auto w = MIRVAK_CO_TRY(std::move(try_4));
    auto try_5 = co_await arm(db, "w-other");
    auto other = MIRVAK_CO_TRY(std::move(try_5));
    auto try_6 = co_await arm(db, "z/1");
    auto cleared = MIRVAK_CO_TRY(std::move(try_6));
    EXPECT_FALSE(w.ready());
    {
      Transaction tr = db.create_transaction();
      tr.set("unrelated", "x");
      auto try_7 = co_await tr.commit();
      MIRVAK_CO_TRY(std::move(try_7));
    }
    EXPECT_FALSE(w.ready());
    {
      // Not before the commit.
      Transaction tr = db.create_transaction();
      tr.set("w", "2");
      tr.set("z/1", "also");
      EXPECT_FALSE(w.ready());
      auto try_8 = co_await tr.commit();
      MIRVAK_CO_TRY(std::move(try_8));
    }
    EXPECT_TRUE((co_await w.wait()).has_value());
    EXPECT_TRUE((co_await cleared.wait()).has_value());
    EXPECT_FALSE(other.ready());
    // A watch on a key that changed between the read and the commit
    // fires at once.
    Transaction tr = db.create_transaction();
    auto late = tr.watch("w");
    (void)co_await tr.get("w");
    {
      Transaction t2 = db.create_transaction();
      t2.clear_range("w", "x");
      auto try_9 = co_await t2.commit();
      MIRVAK_CO_TRY(std::move(try_9));
    }
    auto try_10 = co_await tr.commit();
    MIRVAK_CO_TRY(std::move(try_10));
    EXPECT_TRUE((co_await late.wait()).has_value());
    // A watch of a transaction that does not commit fails.
    Watch orphan;
    {
      Transaction t3 = db.create_transaction();
      orphan = t3.watch("w");
    }
    auto o = co_await orphan.wait();
    EXPECT_FALSE(o);
    co_return Result<void>{};
  }(db));
  ASSERT_TRUE(r) << to_string(r.error());
}

TEST_P(Conformance, WatchLimit) {
  db.set_max_watches(2);
  auto r = run_sync([](Database db) -> asio::awaitable<Result<void>> {
    auto try_11 = co_await arm(db, "a");
    auto a = MIRVAK_CO_TRY(std::move(try_11));
    auto try_12 = co_await arm(db, "b");
    auto b = MIRVAK_CO_TRY(std::move(try_12));
    auto c = co_await arm(db, "c");
    EXPECT_TRUE(c);
    if (c) {
      auto failed = co_await c->wait();
      EXPECT_FALSE(failed);
      if (!failed) co_return Result<void>{};
      EXPECT_EQ(failed.error().code(), Code::too_many_watches);
    }
    // Dropping one frees its slot.
    a.cancel();
    auto try_13 = co_await arm(db, "d");
    auto d = MIRVAK_CO_TRY(std::move(try_13));
    EXPECT_FALSE(d.ready());
    co_return Result<void>{};
  }(db));
  ASSERT_TRUE(r) << to_string(r.error());
}


// Closing the handle: later commits with writes are refused ("store
// closed"), armed watches end with that error and later ones at once, and
// reads still answer.
TEST_P(Conformance, CloseRefusesLaterCommitsAndEndsWatches) {
  put("k", "1");
  auto armed = run_sync(arm(db, "k"));
  ASSERT_TRUE(armed) << to_string(armed.error());
  {
    const Database copy = db;
    copy.close();
  }
  auto ended = run_sync([](Watch w) -> asio::awaitable<Result<void>> { co_return co_await w.wait(); }(std::move(*armed)));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code(), Code::operation_cancelled);
  auto refused = once([](Transaction& tr) -> asio::awaitable<void> {
    tr.set("k", "2");
    co_return;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::operation_cancelled);
  EXPECT_NE(refused.error().message().find("store closed"), std::string::npos) << refused.error().message();
  auto late = run_sync([](Database db) -> asio::awaitable<Result<void>> {
    auto w = co_await arm(db, "k");
    if (!w) co_return std::unexpected(w.error());
    co_return co_await w->wait();
  }(db));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), Code::operation_cancelled);
  EXPECT_EQ(read("k"), Opt("1"));
  db.close();  // again: nothing more to do
}


// Commits started together (likely one commit group) apply in the order they
// were started: a later clear removes an earlier put, a later add sees an
// earlier set. Ranges of a few keys and of many keys alike.
TEST_P(Conformance, CommitsInFlightTogetherApplyInOrder) {
  for (int stored : {3, 200}) {
    SCOPED_TRACE(stored);
    const std::string p = "g" + std::to_string(stored) + "/";
    auto fill = once([&](Transaction& tr) -> asio::awaitable<void> {
      for (int i = 0; i < stored; ++i) tr.set(p + std::to_string(1000 + i), "old");
      co_return;
    });
    ASSERT_TRUE(fill);
    auto r = run_sync([](Database db, std::string p) -> asio::awaitable<Result<void>> {
      Transaction a = db.create_transaction(), b = db.create_transaction(), c = db.create_transaction(),
                  d = db.create_transaction();
      a.set(p + "0500", "new");   // inside the range b clears
      a.set(p + "ctr", le(5));
      b.clear_range(p, p + "9");  // after a: removes a's key too
      c.atomic_add(p + "ctr", std::int64_t{1});
      d.set(p + "1001", "after");
      auto [ra, rb, rc, rd] = co_await (a.commit() && b.commit() && c.commit() && d.commit());
      for (auto* x : {&ra, &rb, &rc, &rd})
        if (!*x) co_return *x;
      co_return Result<void>{};
    }(db, p));
    ASSERT_TRUE(r) << to_string(r.error());
    auto rows = run_sync([](Database db, std::string p) -> asio::awaitable<Result<RangeResult>> {
      auto tr = db.create_transaction();
      co_return co_await tr.get_range(p, p + "\xfe");
    }(db, p));
    ASSERT_TRUE(rows);
    std::vector<KeyValue> want = {{p + "1001", "after"}, {p + "ctr", le(6)}};
    EXPECT_EQ(rows->rows, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Conformance, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mirvak::kv
