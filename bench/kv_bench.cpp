// mirvak_bench_kv: commit throughput and latency of the embedded kv engine
// against raw RocksDB synced WriteBatches, same workload, same run; and,
// when MIRVAK_BENCH_FDB_CLUSTER_FILE (or MIRVAK_TEST_FDB_CLUSTER_FILE) names a
// FoundationDB cluster, of the FoundationDB backend beside them
// (MIRVAK_FDB_LIBRARY names the client library when it is not on the
// loader's path).
//
// Workload: small transactions of 1 read + 3 writes. Each writer owns its
// keys (a counter it reads and rewrites, and two keys named by the counter),
// so writers never conflict and the figures measure the commit path: our
// resolver, committer and group commit against RocksDB's own write grouping.
// Every commit is synced to disk.
//
// Usage: mirvak_bench_kv [seconds per run (default 2)] [directory]
// KV_BENCH_ROUNDS sets the rounds per configuration (default 5, the two
// engines alternating), KV_BENCH_WRITERS the writer counts ("1,16,64").
// KV_BENCH_ONLY=ours or rocksdb runs one engine alone (for profiles).
#include "kv/database.hpp"

#include "bench_fdb.hpp"

#include "core/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace kv = mirvak::kv;
using Clock = std::chrono::steady_clock;

// The outcome of one run. The zero defaults also serve as a placeholder for an engine left out by
// KV_BENCH_ONLY, and main takes a rate of 0 as "no figure" when it divides by the raw one.
struct Figures {
  double commits_per_sec = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t commits = 0;
};

// Sorts the caller's vector in place. Latencies come in as microseconds and leave as milliseconds;
// `seconds` is the divisor of the rate and must not be zero. With no latencies the percentiles
// stay 0.
Figures summarise(std::vector<double>& latencies_us, double seconds) {
  Figures f;
  f.commits = latencies_us.size();
  f.commits_per_sec = static_cast<double>(latencies_us.size()) / seconds;
  if (!latencies_us.empty()) {
    std::sort(latencies_us.begin(), latencies_us.end());
    f.p50_ms = latencies_us[latencies_us.size() / 2] / 1000.0;
    // Both percentiles are picked by index, without interpolation: of 200 sorted latencies, p50 is
    // the one at index 100 and p99 the one at index 198; a single latency serves as both.
    f.p99_ms = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)] / 1000.0;
  }
  return f;
}

// The counter's stored form: eight bytes, least significant first, whatever the host's byte order.
// 258 (0x0102) becomes 02 01 and six zero bytes.
std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
// Reverses le64. A string shorter than eight bytes reads as if padded with zeros, and bytes past
// the eighth are ignored. The cast to unsigned char matters where char is signed: a byte of 0x80
// or more would otherwise be sign-extended and set all the higher bits.
std::uint64_t from_le(const std::string& s) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < s.size(); ++i)
    v |= std::uint64_t(static_cast<unsigned char>(s[i])) << (8 * i);
  return v;
}

// Shared by both workloads, so the engines write payloads of equal size.
const std::string kValue(100, 'v');

kv::Database open_embedded(const std::string& dir) {
  auto opened = kv::Database::open(dir);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", kv::to_string(opened.error()).c_str());
    std::exit(1);
  }
  return *opened;
}

// `space` keeps the keys of one run apart from every other run's (the
// FoundationDB cluster is shared by all runs).
Figures run_ours(kv::Database db, const std::string& space, int writers, double seconds, int threads) {
  std::mutex mutex;
  std::vector<double> all;
  std::atomic<int> errors{0};
  // Writers look at this deadline between transactions, so the last ones may finish after it. The
  // rate is therefore computed from the measured elapsed time and not from `seconds`.
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  asio::thread_pool pool(threads);
  for (int w = 0; w < writers; ++w) {
    // The coroutines hold references to this function's locals, which stay alive because
    // pool.join() below waits for them. `w` is captured by value, since the loop goes on changing
    // it.
    asio::co_spawn(
        pool,
        [&, w]() -> asio::awaitable<void> {
          // Latencies gather in a vector private to the writer and are merged once at its end,
          // which keeps the shared mutex out of the timed loop.
          std::vector<double> mine;
          const std::string prefix = space + "w/" + std::to_string(w) + "/";
          while (Clock::now() < end) {
            const auto start = Clock::now();
            auto r = co_await db.run([&prefix](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
              auto read = co_await tr.get(prefix + "ctr");
              auto v = MIRVAK_CO_TRY(std::move(read));
              // A missing counter means the writer's first commit: n = 0 stores ctr = 1, a/0 and
              // b/0; the next reads 1 and stores ctr = 2, a/1 and b/1. So a commit overwrites one
              // key and adds two.
              std::uint64_t n = v ? from_le(*v) : 0;
              tr.set(prefix + "ctr", le64(n + 1));
              tr.set(prefix + "a/" + std::to_string(n), kValue);
              tr.set(prefix + "b/" + std::to_string(n), kValue);
              co_return kv::Result<void>{};
            });
            // A failed transaction is counted and reported, but adds no latency, so it does not
            // enter the commit rate either.
            if (!r) {
              errors.fetch_add(1);
              continue;
            }
            mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          }
          std::lock_guard lock(mutex);
          all.insert(all.end(), mine.begin(), mine.end());
        },
        asio::detached);
  }
  const auto t0 = Clock::now();
  // Returns once the writers have all ended; from here `all` can be read without the mutex.
  pool.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  if (errors.load()) std::fprintf(stderr, "mirvak_kv: %d failed transactions\n", errors.load());
  return summarise(all, elapsed);
}

// The same workload with one OS thread per writer, where run_ours shares a few pool threads among
// its coroutines. The read and the write are separate calls with no conflict check, which suffices
// because no two writers touch the same key.
Figures run_raw(const std::string& dir, int writers, double seconds) {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.max_background_jobs = 4;
  o.write_buffer_size = 64u << 20;
  o.compression = rocksdb::kNoCompression;
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::Open(o, dir, &raw);
  if (!s.ok()) {
    std::fprintf(stderr, "rocksdb open: %s\n", s.ToString().c_str());
    std::exit(1);
  }
  // Closes the database on return, after the threads that use it have been joined.
  std::unique_ptr<rocksdb::DB> db(raw);
  std::mutex mutex;
  std::vector<double> all;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      std::vector<double> mine;
      const std::string prefix = "w/" + std::to_string(w) + "/";
      rocksdb::WriteOptions wo;
      // Write returns after the log has reached the disk. Without this the raw figures would
      // measure buffered writes and could not be compared with synced commits.
      wo.sync = true;
      std::string value;
      while (Clock::now() < end) {
        const auto start = Clock::now();
        auto st = db->Get(rocksdb::ReadOptions(), prefix + "ctr", &value);
        std::uint64_t n = st.ok() ? from_le(value) : 0;
        // The batch applies the counter and its two keys atomically, matching the single
        // transaction in run_ours.
        rocksdb::WriteBatch batch;
        batch.Put(prefix + "ctr", le64(n + 1));
        batch.Put(prefix + "a/" + std::to_string(n), kValue);
        batch.Put(prefix + "b/" + std::to_string(n), kValue);
        if (!db->Write(wo, &batch).ok()) std::abort();
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      std::lock_guard lock(mutex);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  return summarise(all, elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string only = std::getenv("KV_BENCH_ONLY") ? std::getenv("KV_BENCH_ONLY") : "";
  int rounds = 5;
  // At least one round, also when the text is not a number (atoi gives 0): median() indexes into
  // its runs and needs one to be there.
  if (const char* r = std::getenv("KV_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::vector<int> writer_counts{1, 16, 64};
  if (const char* w = std::getenv("KV_BENCH_WRITERS")) {
    writer_counts.clear();
    for (const char* p = w; *p;) {
      char* next = nullptr;
      const long n = std::strtol(p, &next, 10);
      // No digits were consumed, so going on would loop forever on the same character. "8,x"
      // yields 8 and stops there; zero and negative counts are skipped below.
      if (next == p) break;
      if (n > 0) writer_counts.push_back(static_cast<int>(n));
      p = *next == ',' ? next + 1 : next;
    }
  }
  std::string base;
  if (argc > 2) {
    base = argv[2];
  } else {
    base = (std::filesystem::temp_directory_path() / "mirvak-bench-kv-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `base` holds the real directory name afterwards.
    if (!::mkdtemp(base.data())) return 1;
  }
  // hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into 2.
  int threads = std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
  if (const char* t = std::getenv("KV_BENCH_THREADS")) threads = std::atoi(t);
  std::printf("kv commit benchmark: 1 read + 3 writes per transaction, synced, median of %d runs "
              "of %.1f s, %d runtime threads\n",
              rounds, seconds, threads);
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) std::printf("load average at start: %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  std::printf("%-8s %-10s %12s %9s %9s %9s\n", "writers", "engine", "commits/s", "p50 ms", "p99 ms", "vs raw");
  // The disk may be shared with other work: each configuration runs
  // `rounds` times, alternating the two engines, and the median is reported.
  auto median = [](std::vector<Figures> runs) {
    // Sorts a copy, so the caller's runs stay in round order, which the pairing by round below
    // depends on.
    std::sort(runs.begin(), runs.end(),
              [](const Figures& a, const Figures& b) { return a.commits_per_sec < b.commits_per_sec; });
    // A whole run is returned, the one with the middle rate, so its p50 and p99 belong to that run
    // and are not medians themselves. With an even number of rounds it is the upper of the two
    // middle runs: index 2 of 4.
    return runs[runs.size() / 2];
  };
  auto opened_fdb = mirvak::bench::open_bench_fdb();
  if (!opened_fdb) {
    std::fprintf(stderr, "foundationdb: %s\n", kv::to_string(opened_fdb.error()).c_str());
    return 1;
  }
  std::optional<kv::Database> fdb = std::move(*opened_fdb);
  // The process id keeps concurrent benchmarks on one cluster out of each other's keys.
  const std::string fdb_space = "bench-kv/" + std::to_string(::getpid()) + "/";
  Figures ours1, ours64, raw64;
  for (int writers : writer_counts) {
    std::vector<Figures> ours_runs, raw_runs, fdb_runs;
    for (int round = 0; round < rounds; ++round) {
      const std::string tag = std::to_string(writers) + "-" + std::to_string(round);
      // A directory per writer count and round, such as ours-16-0, keeps one run's counters and
      // data out of the next. A skipped engine still pushes an empty entry, so that index `round`
      // means the same round in both vectors.
      if (only != "rocksdb")
        ours_runs.push_back(run_ours(open_embedded(base + "/ours-" + tag), "", writers, seconds, threads));
      else
        ours_runs.push_back({});
      if (only != "ours")
        raw_runs.push_back(run_raw(base + "/raw-" + tag, writers, seconds));
      else
        raw_runs.push_back({});
      if (fdb) fdb_runs.push_back(run_ours(*fdb, fdb_space + tag + "/", writers, seconds, threads));
    }
    Figures ours = median(ours_runs), raw = median(raw_runs);
    // The ratio of each round's pair (run side by side), their median.
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round)
      if (raw_runs[round].commits_per_sec > 0)
        ratios.push_back(ours_runs[round].commits_per_sec / raw_runs[round].commits_per_sec);
    std::sort(ratios.begin(), ratios.end());
    // Pairing can change the result: rounds of 100/200, 300/300 and 90/100 give ratios 0.5, 1 and
    // 0.9, median 0.9, while the medians of the two engines, 100 and 200, would give 0.5. Without
    // raw figures the list is empty and the ratio prints as 0.
    const double ratio = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    std::printf("%-8d %-10s %12.0f %9.3f %9.3f %8.2fx\n", writers, "mirvak_kv", ours.commits_per_sec, ours.p50_ms,
                ours.p99_ms, ratio);
    std::printf("%-8d %-10s %12.0f %9.3f %9.3f\n", writers, "rocksdb", raw.commits_per_sec, raw.p50_ms,
                raw.p99_ms);
    if (fdb) {
      const Figures f = median(fdb_runs);
      std::printf("%-8d %-10s %12.0f %9.3f %9.3f\n", writers, "fdb", f.commits_per_sec, f.p50_ms, f.p99_ms);
    }
    std::fflush(stdout);
    if (writers == 1) ours1 = ours;
    // Kept for the closing summary; if KV_BENCH_WRITERS leaves out 1 or 64, the figures that need
    // that count stay 0.
    if (writers == 64) ours64 = ours, raw64 = raw;
  }
  // Divides the two median runs, so it can differ from the "vs raw" column, which is a median of
  // per-round ratios.
  const double vs_raw = raw64.commits_per_sec > 0 ? ours64.commits_per_sec / raw64.commits_per_sec : 0;
  const double scale = ours1.commits_per_sec > 0 ? ours64.commits_per_sec / ours1.commits_per_sec : 0;
  std::printf("at 64 writers: %.0f%% of raw RocksDB (target >= 70%%), %.1fx own single-writer "
              "throughput (target >= 5x)\n",
              vs_raw * 100, scale);
  if (fdb) {
    // Leave the shared cluster as it was found.
    const std::string end_key = fdb_space.substr(0, fdb_space.size() - 1) + "0";
    asio::thread_pool pool(1);
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto cleared = co_await fdb->run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
            tr.clear_range(fdb_space, end_key);
            co_return kv::Result<void>{};
          });
          if (!cleared) std::fprintf(stderr, "foundationdb clean-up: %s\n", kv::to_string(cleared.error()).c_str());
        },
        asio::detached);
    // Waits for the clean-up, which refers to locals of main. A failed one is reported but leaves
    // the exit status at 0.
    pool.join();
  }
  // Removes the temporary directory made above; a directory named on the command line is kept with
  // its databases. The error_code overload keeps a failed removal from throwing.
  if (argc <= 2) {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  return 0;
}
