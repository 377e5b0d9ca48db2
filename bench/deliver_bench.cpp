// mirvak_bench_deliver: local deliveries per second of a small message,
// one transaction per delivery (Store::deliver_flagged) against group commit
// (DeliveryBatcher), to 1, 100 and 10,000 accounts, with the kv engine's own
// commit rate measured in the same run beside them.
//
// Workload: `clients` concurrent delivering tasks (SMTP sessions, in effect),
// each storing a distinct 2 KB message of prose-like text into INBOX of an account picked at random,
// with an accept id (so meters and the ledger are written too). The store is
// the embedded engine with synced commits, bodies inline. The kv figure is
// small transactions (1 read + 3 writes, no conflicts) from the same number
// of tasks on the same database. The conflicts and retries columns count the
// attempts of the delivery phase that the retry loop ran again.
//
// With MIRVAK_BENCH_FDB_CLUSTER_FILE (or MIRVAK_TEST_FDB_CLUSTER_FILE) naming a
// FoundationDB cluster, every phase runs again on the FoundationDB backend,
// under tenant names of its own (MIRVAK_FDB_LIBRARY names the client library
// when it is not on the loader's path).
//
// With the full-text index and the spam classifier on, every message is also
// analysed and its postings written in its delivery's transaction (the
// daemon's analyser, MIRVAK_FTS=on), and its spam features are scored under a
// tenant model of 20,000 tokens with an account overlay, as the delivery
// steps do with a loaded model. With both (off, then on), a last line per
// engine gives the group-commit figure with them on as a share of the one
// with them off, at 100 accounts.
//
// "cpu us" is the CPU time of the whole process (every thread: RocksDB's
// flushes and compactions, the analyser and the classifier among them) per
// delivery during the run; compaction work a run leaves behind is not in it.
// With both, the last line also gives the share the CPU allows: off's CPU per
// delivery over on's, the most the on figure can reach of the off one on a
// machine whose cores both runs keep busy (as a 2-core machine does).
//
// "commit us" and "apply us" are the CPU time the embedded engine's committer
// and applier threads (each a single thread every commit passes through)
// spent per delivery: unlike the rates, they stay comparable when other
// work shares the machine. They are 0 on FoundationDB.
//
// Usage: mirvak_bench_deliver [seconds per run (default 3)] [directory] [clients (default 256)]
//        [phases: a comma list of ACCOUNTS:single|group, e.g. 100:group (default: all six)]
//        [index and spam: off (default), on, or both (each phase off, then on)]
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "kv/database.hpp"
#include "kv/retries.hpp"
#include "bench_fdb.hpp"
#include "net/runtime.hpp"
#include "message_terms.hpp"
#include "store/fts/analyse.hpp"
#include "store/spam/model.hpp"
#include "store/write/batch.hpp"
#include "store/store.hpp"

namespace {

namespace asio = boost::asio;
namespace kv = mirvak::kv;
namespace store = mirvak::store;
namespace net = mirvak::net;
using Clock = std::chrono::steady_clock;

struct Figures {
  double per_sec = 0;
  std::size_t count = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t errors = 0;
};

Figures summarise(std::vector<double>& latencies_us, double seconds, std::size_t errors) {
  Figures f;
  f.per_sec = static_cast<double>(latencies_us.size()) / seconds;
  f.count = latencies_us.size();
  f.errors = errors;
  if (!latencies_us.empty()) {
    std::sort(latencies_us.begin(), latencies_us.end());
    f.p50_ms = latencies_us[latencies_us.size() / 2] / 1000.0;
    f.p99_ms =
        latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)] / 1000.0;
  }
  return f;
}

// Every delivered message is distinct (as real mail is): its Message-ID
// carries a 16-digit serial number.
std::string unique_message(const std::string& base, std::uint64_t serial) {
  std::string m = base;
  const std::size_t at = m.find("<0000000000000000@") + 1;
  std::string digits = std::to_string(serial);
  digits.insert(0, 16 - std::min<std::size_t>(16, digits.size()), '0');
  m.replace(at, 16, digits, 0, 16);
  return m;
}

// 5,000 made-up words of 4 to 9 letters: the text of the messages and the
// tokens of the spam model.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::mt19937 rng(1);
    std::vector<std::string> out;
    for (int i = 0; i < 5000; ++i) {
      std::string w;
      const int len = 4 + static_cast<int>(rng() % 6);
      for (int k = 0; k < len; ++k) w += static_cast<char>('a' + rng() % 26);
      out.push_back(std::move(w));
    }
    return out;
  }();
  return words;
}

// A message of `size` bytes whose text is words of the vocabulary (some 300
// distinct ones in 2 KB, as in real prose).
std::string message(std::size_t size) {
  std::string m =
      "From: sender@example.org\r\nTo: rcpt@example.net\r\nSubject: benchmark\r\n"
      "Message-ID: <0000000000000000@example.org>\r\n\r\n";
  std::mt19937 rng(2);
  while (m.size() < size) {
    m += vocabulary()[rng() % vocabulary().size()];
    m += rng() % 12 == 0 ? ".\r\n" : " ";
  }
  m.resize(size);
  return m;
}

// Runs `clients` tasks for `seconds`; each calls `one(client, i)` in a loop
// and records its latency.
template <class One>
Figures drive(net::Runtime& rt, int clients, double seconds, One one) {
  std::mutex mu;
  std::vector<double> all;
  std::atomic<std::size_t> errors{0};
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  std::vector<std::future<void>> done;
  for (int c = 0; c < clients; ++c) {
    done.push_back(asio::co_spawn(
        rt.executor(),
        [&, c]() -> asio::awaitable<void> {
          std::vector<double> mine;
          for (std::uint64_t i = 0; Clock::now() < deadline; ++i) {
            const auto t0 = Clock::now();
            const bool ok = co_await one(c, i);
            if (!ok) {
              errors++;
              continue;
            }
            mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          }
          std::lock_guard lock(mu);
          all.insert(all.end(), mine.begin(), mine.end());
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return summarise(all, elapsed, errors.load());
}

Figures run_kv(net::Runtime& rt, const kv::Database& db, int clients, double seconds) {
  const std::string value(100, 'v');
  return drive(rt, clients, seconds, [&](int c, std::uint64_t) -> asio::awaitable<bool> {
    const std::string counter = "bench/kv/" + std::to_string(c);
    auto r = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
      auto got = co_await tr.get(counter);
      if (!got) co_return std::unexpected(got.error());
      const std::uint64_t n = *got ? mirvak::core::le_counter(**got) : 0;
      tr.set(counter, mirvak::core::le64(n + 1));
      tr.set(counter + "/a/" + std::to_string(n), value);
      tr.set(counter + "/b/" + std::to_string(n), value);
      co_return kv::Result<void>{};
    });
    co_return r.has_value();
  });
}

// CPU time (ns, user and system) this process has spent so far.
std::uint64_t process_cpu_ns() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ns = [](const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_usec) * 1000u;
  };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

// CPU time (ns) spent so far by this process's threads named `name` (the kv
// engine's serial stages: "kv-commit", "kv-apply"). A figure per delivery
// that contention from other processes on the machine does not inflate as
// it does wall-clock rates.
std::uint64_t thread_cpu_ns(const std::string& name) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::FILE* comm = std::fopen((task.path() / "comm").c_str(), "r");
    if (!comm) continue;
    char buf[64] = {};
    const bool named = std::fgets(buf, sizeof buf, comm) && std::string(buf) == name + "\n";
    std::fclose(comm);
    if (!named) continue;
    std::FILE* stat = std::fopen((task.path() / "schedstat").c_str(), "r");
    if (!stat) continue;
    unsigned long long ns = 0;
    if (std::fscanf(stat, "%llu", &ns) == 1) total += ns;
    std::fclose(stat);
  }
  return total;
}

struct Run {
  Figures figures;
  double cpu_us = 0;     // CPU of the whole process per delivery
  double commit_us = 0;  // CPU of the kv committer thread per delivery
  double apply_us = 0;   // CPU of the kv applier thread per delivery
  double avg_batch = 0;
  double txn_ms = 0;     // mean group-commit transaction time, retries included
  double commit_ms = 0;  // of which: mean wait for the commit itself
  std::uint64_t conflicts = 0;  // attempts retried after a conflict
  std::uint64_t retries = 0;    // attempts retried for any reason
};

// The tenant model the classifier scores with: 20,000 tokens (the message
// vocabulary among them), and an overlay of 2,000 for every account.
std::shared_ptr<const store::spam::Model> spam_model(int accounts) {
  std::mt19937 rng(5);
  auto model = std::make_shared<store::spam::Model>(5000, 5000, 1);
  std::vector<std::string> words = vocabulary();
  for (int i = 0; i < 15000; ++i) {
    std::string w;
    for (int k = 0; k < 4 + static_cast<int>(rng() % 6); ++k) w += static_cast<char>('a' + rng() % 26);
    words.push_back(std::move(w));
  }
  for (const auto& w : words) model->insert(w, {rng() % 50, rng() % 50});
  for (int a = 0; a < accounts; ++a) {
    store::spam::Model overlay(50, 50, 1);
    for (std::size_t i = 0; i < 2000; ++i) overlay.insert(words[(i * 7 + static_cast<std::size_t>(a)) % words.size()], {rng() % 5, rng() % 5});
    model->insert_overlay("acct" + std::to_string(a), std::move(overlay));
  }
  return model;
}

Run run_deliveries(net::Runtime& rt, const store::Store& st, bool batched, int accounts,
                   int clients, double seconds, const std::string& tenant,
                   const std::string& body, const store::spam::Model* model) {
  std::optional<store::batch::DeliveryBatcher> batcher;
  if (batched) batcher = store::batch::DeliveryBatcher::spawn_adaptive(rt.executor(), st, 64, 8, 60);
  const std::uint64_t batches0 = mirvak::core::metrics::DELIVERY_BATCHES.value();
  const std::uint64_t items0 = mirvak::core::metrics::DELIVERY_BATCH_ITEMS.value();
  const std::uint64_t txn_us0 = mirvak::core::metrics::BATCH_TXN.sum_micros();
  const std::uint64_t txn_n0 = mirvak::core::metrics::BATCH_TXN.count();
  const std::uint64_t commit_us0 = mirvak::core::metrics::BATCH_COMMIT.sum_micros();
  const std::uint64_t commit_n0 = mirvak::core::metrics::BATCH_COMMIT.count();
  const std::uint64_t commit_cpu0 = thread_cpu_ns("kv-commit");
  const std::uint64_t apply_cpu0 = thread_cpu_ns("kv-apply");
  const std::uint64_t cpu0 = process_cpu_ns();
  const kv::RetryCounts retries0 = kv::retry_counts();
  Run run;
  run.figures = drive(rt, clients, seconds, [&](int c, std::uint64_t i) -> asio::awaitable<bool> {
    const std::uint64_t pick = (static_cast<std::uint64_t>(c) * 2654435761u + i * 40503u) %
                               static_cast<std::uint64_t>(accounts);
    const std::string account = "acct" + std::to_string(pick);
    static std::atomic<std::uint64_t> serial{0};
    const std::string raw = unique_message(body, serial++);
    if (model) {
      const auto score = model->score_sorted(store::spam::features_sorted(raw), model->overlay(account));
      if (score.probability < 0) co_return false;
    }
    std::string accept = "bench-" + tenant + "-" + std::to_string(c) + "-" + std::to_string(i);
    std::expected<store::DeliveredMessage, store::StoreError> r;
    if (batcher)
      r = co_await batcher->deliver_flagged(tenant, account, "INBOX", raw, {}, std::move(accept));
    else
      r = co_await st.deliver_flagged(tenant, account, "INBOX", raw, {}, std::move(accept));
    if (!r) {
      static std::atomic<int> shown{0};
      if (shown++ < 3) std::fprintf(stderr, "delivery failed: %s\n", r.error().to_string().c_str());
    }
    co_return r.has_value();
  });
  const std::uint64_t cpu1 = process_cpu_ns();
  const auto delivered = static_cast<double>(run.figures.count);
  if (delivered > 0) {
    run.cpu_us = static_cast<double>(cpu1 - cpu0) / 1000.0 / delivered;
    run.commit_us = static_cast<double>(thread_cpu_ns("kv-commit") - commit_cpu0) / 1000.0 / delivered;
    run.apply_us = static_cast<double>(thread_cpu_ns("kv-apply") - apply_cpu0) / 1000.0 / delivered;
  }
  const kv::RetryCounts retries1 = kv::retry_counts();
  run.conflicts = retries1.conflicts - retries0.conflicts;
  run.retries = retries1.total() - retries0.total();
  const std::uint64_t batches = mirvak::core::metrics::DELIVERY_BATCHES.value() - batches0;
  const std::uint64_t items = mirvak::core::metrics::DELIVERY_BATCH_ITEMS.value() - items0;
  run.avg_batch = batches ? static_cast<double>(items) / static_cast<double>(batches) : 0;
  const std::uint64_t txn_n = mirvak::core::metrics::BATCH_TXN.count() - txn_n0;
  const std::uint64_t commit_n = mirvak::core::metrics::BATCH_COMMIT.count() - commit_n0;
  run.commit_ms =
      commit_n ? static_cast<double>(mirvak::core::metrics::BATCH_COMMIT.sum_micros() - commit_us0) /
                     static_cast<double>(commit_n) / 1000.0
               : 0;
  run.txn_ms = txn_n ? static_cast<double>(mirvak::core::metrics::BATCH_TXN.sum_micros() - txn_us0) /
                           static_cast<double>(txn_n) / 1000.0
                     : 0;
  return run;
}

int run_all(const std::string& base, double seconds, int clients,
            const std::function<bool(int, bool)>& wanted, const std::string& extras);

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  std::string base;
  if (argc > 2) {
    base = argv[2];
  } else {
    base = (std::filesystem::temp_directory_path() / "mirvak-bench-deliver").string();
  }
  const int clients = argc > 3 ? std::atoi(argv[3]) : 256;
  const std::string phases = argc > 4 ? std::string(argv[4]) : std::string();
  const std::string extras = argc > 5 ? std::string(argv[5]) : std::string("off");
  if (extras != "off" && extras != "on" && extras != "both") {
    std::fprintf(stderr, "index and spam: off, on or both\n");
    return 2;
  }
  auto wanted = [&](int accounts, bool batched) {
    if (phases.empty()) return true;
    const std::string name = std::to_string(accounts) + (batched ? ":group" : ":single");
    return ("," + phases + ",").find("," + name + ",") != std::string::npos;
  };
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  mirvak::core::log::set_filter(mirvak::core::log::Filter::from_env_value("error"));
  const int rc = run_all(base, seconds, clients, wanted, extras);
  // Everything that held the store is gone by now (its compactions with
  // it), so nothing deletes files under the directory while it is removed.
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return rc;
}

namespace {

// The figures at 100 accounts: single transactions and group commit with
// the index and spam filter off, and group commit with them on (0: not run).
struct At100 {
  double single = 0;
  double group = 0;
  double group_on = 0;
  double group_cpu_us = 0;     // process CPU per delivery, group commit off
  double group_on_cpu_us = 0;  // and on
};

// How group commit with the index and spam filter on compares with it off.
void print_on_share(const char* engine, const At100& f) {
  if (f.group <= 0 || f.group_on <= 0) return;
  std::printf("%s, 100 accounts, group commit: index and spam on %.0f deliveries/s, %.0f %% of the figure with "
              "them off (target >= 70 %%)\n",
              engine, f.group_on, 100.0 * f.group_on / f.group);
  if (f.group_cpu_us > 0 && f.group_on_cpu_us > 0)
    std::printf("%s, 100 accounts, group commit: process CPU per delivery off %.0f us, on %.0f us: where the "
                "cores bound both, on reaches at most %.0f %% of off\n",
                engine, f.group_cpu_us, f.group_on_cpu_us, 100.0 * f.group_cpu_us / f.group_on_cpu_us);
}

// Every wanted phase on one engine.
At100 run_engine(net::Runtime& rt, kv::Database db, const std::string& objects, const std::string& engine,
                 const std::string& tenant_prefix, double seconds, int clients,
                 const std::function<bool(int, bool)>& wanted, const std::string& extras) {
  auto blobs = store::BlobStore::open_files(objects, rt.blocking_pool());
  store::Store plain(db, blobs);
  plain.with_inline_max(90000);
  store::Store indexed(db, blobs);
  indexed.with_inline_max(90000)
      .set_fts(store::FtsMode::On)
      .with_fts_analyser(std::make_shared<const store::fts::Analyser>(
          [](std::string_view message) { return mirvak::daemon::message_index_terms(message); }));
  const std::string body = message(2048);
  At100 at100;
  int run_no = 0;
  for (int accounts : {1, 100, 10000}) {
    const auto model = extras == "off" ? nullptr : spam_model(std::min(accounts, 100));
    for (bool batched : {false, true}) {
      if (!wanted(accounts, batched)) continue;
      for (bool on : {false, true}) {
        if ((on && extras == "off") || (!on && extras == "on")) continue;
        const std::string tenant = tenant_prefix + std::to_string(run_no++);
        const Run r = run_deliveries(rt, on ? indexed : plain, batched, accounts, clients, seconds, tenant, body,
                                     on ? model.get() : nullptr);
        const Figures k = run_kv(rt, db, clients, seconds / 2);
        std::printf("%-9s %-9d %-13s %-6s %12.0f %9.3f %9.3f %10.1f %8.3f %9.3f %7zu %10llu %10llu %12.0f %8.0f %10.1f %9.1f\n",
                    engine.c_str(), accounts, batched ? "group commit" : "single txn", on ? "on" : "off",
                    r.figures.per_sec, r.figures.p50_ms, r.figures.p99_ms, r.avg_batch, r.txn_ms, r.commit_ms,
                    r.figures.errors, static_cast<unsigned long long>(r.conflicts),
                    static_cast<unsigned long long>(r.retries), k.per_sec, r.cpu_us, r.commit_us, r.apply_us);
        std::fflush(stdout);
        if (accounts == 100 && !on) (batched ? at100.group : at100.single) = r.figures.per_sec;
        if (accounts == 100 && !on && batched) at100.group_cpu_us = r.cpu_us;
        if (accounts == 100 && on && batched) {
          at100.group_on = r.figures.per_sec;
          at100.group_on_cpu_us = r.cpu_us;
        }
      }
    }
  }
  return at100;
}

int run_all(const std::string& base, double seconds, int clients,
            const std::function<bool(int, bool)>& wanted, const std::string& extras) {
  net::Runtime rt;
  auto opened = kv::Database::open(base + "/db");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto opened_fdb = mirvak::bench::open_bench_fdb();
  if (!opened_fdb) {
    std::fprintf(stderr, "foundationdb: %s\n", opened_fdb.error().message().c_str());
    return 1;
  }
  std::optional<kv::Database> fdb = std::move(*opened_fdb);

  std::printf("delivery benchmark: 2048-byte message, %d concurrent deliverers, %u threads, "
              "synced commits, %.1f s per run\n",
              clients, static_cast<unsigned>(rt.thread_count()), seconds);
  std::printf("%-9s %-9s %-13s %-6s %12s %9s %9s %10s %8s %9s %7s %10s %10s %12s %8s %10s %9s\n", "engine",
              "accounts", "mode", "fts+spam", "deliveries/s", "p50 ms", "p99 ms", "avg batch", "txn ms", "commit ms",
              "errors", "conflicts", "retries", "kv commits/s", "cpu us", "commit us", "apply us");

  const At100 embedded =
      run_engine(rt, *opened, base + "/objects", "embedded", "bench", seconds, clients, wanted, extras);
  std::printf("100 accounts: group commit %.0f deliveries/s (target >= 10000), %.1fx the single-"
              "transaction figure (target >= 5x)\n",
              embedded.group, embedded.single > 0 ? embedded.group / embedded.single : 0.0);
  print_on_share("embedded", embedded);
  if (fdb) {
    const At100 on_fdb = run_engine(rt, *fdb, base + "/objects-fdb", "fdb", "bench-" + std::to_string(::getpid()) + "-",
                                    seconds, clients, wanted, extras);
    std::printf("foundationdb, 100 accounts: group commit %.0f deliveries/s, %.1fx the single-transaction "
                "figure\n",
                on_fdb.group, on_fdb.single > 0 ? on_fdb.group / on_fdb.single : 0.0);
    print_on_share("foundationdb", on_fdb);
  }
  rt.stop();
  return 0;
}

}  // namespace
