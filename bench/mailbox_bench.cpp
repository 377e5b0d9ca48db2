// mirvak_bench_mailbox: the store reads and writes behind IMAP SELECT, STATUS,
// FETCH and STORE and JMAP Email/get on the embedded engine: a batch of
// message rows, one flag list, a flag change (new modification sequence and
// change-log entry), the UID list and flag count of a 10,000-message mailbox,
// the listing of 100 mailboxes and one ACL rights check; and how late a 5 ms
// timer on the one runtime thread fires while the UID list of a
// 100,000-message mailbox is read on that thread (counters timer_late_*_ms).
//
// Usage: mirvak_bench_mailbox [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kv/testing/kv_testing.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"
#include "store/keys/values.hpp"

namespace {

namespace asio = boost::asio;
using namespace mirvak;
using kv::testing::run_sync;

constexpr std::uint64_t kMessages = 10000;
constexpr int kMailboxes = 100;

std::string describe(const kv::Error& e) { return e.message(); }
template <class E>
std::string describe(const E& e) {
  return e.to_string();
}

template <class T, class E>
T ok(std::expected<T, E> r) {
  if (!r) throw std::runtime_error(describe(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// One store, filled once: "INBOX" with kMessages messages (every other one
// \Seen), kMailboxes further mailboxes, and one ACL grant on "Shared".
struct Fixture {
  kv::testing::TempDir dir;
  kv::Database db;
  std::unique_ptr<store::Store> store;

  Fixture() {
    kv::EmbeddedOptions options;
    options.sync = false;
    db = ok(kv::Database::open(dir.sub("db"), options));
    store = std::make_unique<store::Store>(db, nullptr);
    const auto blob = store::BlobId::for_bytes("body");
    for (std::uint64_t first = 1; first <= kMessages; first += 1000) {
      ok(run_sync([](kv::Database db, std::uint64_t first, store::BlobId blob)
                      -> asio::awaitable<kv::Result<void>> {
        co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
          for (std::uint64_t uid = first; uid < first + 1000; ++uid) {
            tr.set(store::Keyspace::message("t", "a", "INBOX", uid),
                   store::encode_message_meta(blob, 4000 + uid, 1700000000));
            tr.set(store::Keyspace::message_flags("t", "a", "INBOX", uid),
                   uid % 2 ? "\\Seen $Label" : "\\Flagged");
          }
          co_return kv::Result<void>{};
        });
      }(db, first, blob)));
    }
    for (int i = 0; i < kMailboxes; ++i)
      ok(run_sync(store->create_mailbox("t", "a", "Folder" + std::to_string(1000 + i), {})));
    ok(run_sync(store->set_acl("t", "o", "Shared", "a", "a@example.org", "o",
                               *store::AclChange::parse("lrs"))));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MessageRecordsBatch(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::uint64_t> uids;
  for (std::int64_t i = 0; i < state.range(0); ++i) uids.push_back(1 + static_cast<std::uint64_t>(i) * 7);
  for (auto _ : state)
    benchmark::DoNotOptimize(ok(run_sync(f.store->message_records_batch("t", "a", "INBOX", uids))));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MessageRecordsBatch)->Arg(1)->Arg(100)->Arg(1000);

void BM_GetFlags(benchmark::State& state) {
  auto& f = fixture();
  std::uint64_t uid = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(ok(run_sync(f.store->get_flags("t", "a", "INBOX", 1 + uid++ % kMessages))));
}
BENCHMARK(BM_GetFlags);

void BM_SetFlags(benchmark::State& state) {
  auto& f = fixture();
  std::uint64_t uid = 0;
  for (auto _ : state) {
    std::vector<std::string> flags{"\\Seen", "$Label"};
    benchmark::DoNotOptimize(
        ok(run_sync(f.store->set_flags("t", "a", "INBOX", std::move(flags), 1 + uid++ % kMessages))));
  }
}
BENCHMARK(BM_SetFlags);

void BM_ListUids(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ok(run_sync(f.store->list_uids("t", "a", "INBOX"))));
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ListUids);

void BM_CountFlagged(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(ok(run_sync(f.store->count_flagged("t", "a", "INBOX", "\\Seen", 500000))));
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_CountFlagged);

void BM_MailboxNames(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ok(run_sync(f.store->mailbox_names("t", "a", 512))));
}
BENCHMARK(BM_MailboxNames);

void BM_MailboxRights(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(ok(run_sync(f.store->mailbox_rights("t", "o", "Shared", "a", "a@example.org"))));
}
BENCHMARK(BM_MailboxRights);

// A store with one big mailbox, "Big", filled on first use.
constexpr std::uint64_t kBigMessages = 100000;

struct BigFixture {
  kv::testing::TempDir dir;
  kv::Database db;
  std::unique_ptr<store::Store> store;

  BigFixture() {
    kv::EmbeddedOptions options;
    options.sync = false;
    db = ok(kv::Database::open(dir.sub("db"), options));
    store = std::make_unique<store::Store>(db, nullptr);
    const auto blob = store::BlobId::for_bytes("body");
    for (std::uint64_t first = 1; first <= kBigMessages; first += 5000) {
      ok(run_sync([](kv::Database db, std::uint64_t first, store::BlobId blob)
                      -> asio::awaitable<kv::Result<void>> {
        co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
          for (std::uint64_t uid = first; uid < first + 5000; ++uid) {
            tr.set(store::Keyspace::message("t", "a", "Big", uid),
                   store::encode_message_meta(blob, 4000 + uid, 1700000000));
            tr.set(store::Keyspace::message_flags("t", "a", "Big", uid), "\\Seen");
          }
          co_return kv::Result<void>{};
        });
      }(db, first, blob)));
    }
  }
};

// One runtime thread runs a 5 ms timer, armed first, that re-arms itself
// until the UID listing started after it is done; the figure is the worst delay
// of the timer past its due time over all iterations.
void BM_TimerDelayDuringListUids(benchmark::State& state) {
  static BigFixture f;
  using Clock = std::chrono::steady_clock;
  double worst_ms = 0;
  std::vector<double> lateness_ms;
  for (auto _ : state) {
    asio::io_context io;
    bool done = false;
    std::size_t listed = 0;
    double late_ms = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          while (!done) {
            const auto due = Clock::now() + std::chrono::milliseconds(5);
            timer.expires_at(due);
            co_await timer.async_wait(asio::use_awaitable);
            const double late = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
            lateness_ms.push_back(late);
            late_ms = std::max(late_ms, late);
          }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          listed = ok(co_await f.store->list_uids("t", "a", "Big")).size();
          done = true;
        },
        asio::detached);
    io.run();
    if (listed != kBigMessages) throw std::runtime_error("the listing missed messages");
    worst_ms = std::max(worst_ms, late_ms);
  }
  state.counters["timer_late_max_ms"] = worst_ms;
  if (!lateness_ms.empty()) {
    std::sort(lateness_ms.begin(), lateness_ms.end());
    state.counters["timer_late_p50_ms"] = lateness_ms[lateness_ms.size() / 2];
    state.counters["timer_late_p99_ms"] = lateness_ms[lateness_ms.size() * 99 / 100];
  }
  state.SetItemsProcessed(state.iterations() * kBigMessages);
}
BENCHMARK(BM_TimerDelayDuringListUids)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
