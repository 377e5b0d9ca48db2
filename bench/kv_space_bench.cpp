// mirvak_bench_kv_space: the embedded store's footprint on its disk under
// steady overwrites, and the share of commits it refuses.
//
// A store of `keys` keys of `value` bytes is written once, then overwritten
// at `rate` commits a second (`per` random keys each) for `seconds`. Every
// second the footprint of the store's directory (tables, commit log, the
// table engine's own log and files) is sampled against the live data (keys
// times value bytes), with the free space of its file system, the commits
// refused in that second, and mirvak_store_merge_postponed_bytes. With
// `fill` > 0 the file system is filled to 0 bytes free at that second for 5 s
// (a file of all its free space, as a filler would) and then freed: the time
// from the free to the first commit taken again is reported.
//
// Usage: mirvak_bench_kv_space <directory> [seconds 180] [universal|level]
//        [keys 100000] [value 1536] [rate 400] [per 4] [fill 0]
// The directory is best on a file system of its own (a loop-mounted image of
// 512 MB for the sizes above): the refusals only come from its running full.
#include "kv/database.hpp"

#include "core/expected.hpp"
#include "core/metrics.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace kv = mirvak::kv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t free_bytes(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

struct Footprint {
  std::uint64_t tables = 0, commit_log = 0, other = 0;
  std::uint64_t total() const { return tables + commit_log + other; }
};

Footprint footprint(const std::string& dir) {
  Footprint f;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    if (!it->is_regular_file(e)) continue;
    // Allocated blocks: preallocated files count for what they hold on the disk.
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    const std::uint64_t bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    const std::string p = it->path().string();
    if (it->path().extension() == ".sst") f.tables += bytes;
    else if (p.find("/commit-log/") != std::string::npos) f.commit_log += bytes;
    else f.other += bytes;
  }
  return f;
}

std::string key_of(std::uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "k/%09llu", static_cast<unsigned long long>(i));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <dir> [seconds] [universal|level] [keys] [value] [rate] [per] [fill]\n", argv[0]);
    return 2;
  }
  const std::string top = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 180;
  const std::string style = argc > 3 ? argv[3] : "universal";
  const std::uint64_t keys = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 100000;
  const std::size_t value_bytes = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1536;
  const double rate = argc > 6 ? std::atof(argv[6]) : 400;
  const int per = argc > 7 ? std::atoi(argv[7]) : 4;
  const double fill_at = argc > 8 ? std::atof(argv[8]) : 0;
  const std::string dir = top + "/kv";
  std::error_code ec;
  fs::remove_all(dir, ec);

  kv::EmbeddedOptions options;
  options.compaction = style == "level" ? kv::Compaction::level : kv::Compaction::universal;
  options.block_cache_bytes = 32u << 20;
  options.probe_interval = std::chrono::milliseconds(250);
  auto opened = kv::Database::open(dir, options);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", kv::to_string(opened.error()).c_str());
    return 1;
  }
  kv::Database db = *opened;
  const std::uint64_t live = keys * (value_bytes + 11);
  const std::uint64_t disk = [&] {
    struct statvfs st {};
    ::statvfs(top.c_str(), &st);
    return static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  }();
  std::printf("kv space benchmark: %s compaction, %llu keys of %zu bytes (%.1f MB live) on a %.0f MB file "
              "system, then %.0f commits/s of %d keys for %.0f s\n",
              style.c_str(), static_cast<unsigned long long>(keys), value_bytes, live / 1e6, disk / 1e6, rate, per,
              seconds);

  std::atomic<std::uint64_t> taken{0}, refused{0};
  std::atomic<bool> stop{false};
  // The time the filler was deleted, and of the first commit taken after it.
  std::atomic<std::int64_t> freed_ns{0}, first_after_free_ns{0};
  asio::thread_pool pool(4);
  auto now_ns = [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); };
  // The first write of every key, in commits of 100 keys.
  {
    std::atomic<std::uint64_t> next{0}, load_refused{0};
    const int writers = 8;
    for (int w = 0; w < writers; ++w)
      asio::co_spawn(
          pool,
          [&]() -> asio::awaitable<void> {
            const std::string value(value_bytes, 'v');
            for (;;) {
              const std::uint64_t from = next.fetch_add(100);
              if (from >= keys) break;
              auto r = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
                for (std::uint64_t i = from; i < std::min(keys, from + 100); ++i) tr.set(key_of(i), value);
                co_return kv::Result<void>{};
              });
              if (!r) load_refused.fetch_add(1);
            }
          },
          asio::detached);
    pool.wait();
    if (load_refused) std::printf("first write: %llu commits refused\n", static_cast<unsigned long long>(load_refused.load()));
  }
  asio::thread_pool writers_pool(4);
  const int writers = 16;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int w = 0; w < writers; ++w)
    asio::co_spawn(
        writers_pool,
        [&, w]() -> asio::awaitable<void> {
          std::mt19937_64 rng(w * 7919 + 1);
          const std::string value(value_bytes, static_cast<char>('a' + w % 26));
          asio::steady_timer timer(co_await asio::this_coro::executor);
          const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(writers / rate));
          auto due = start + period * w / writers;
          while (!stop.load()) {
            due += period;
            timer.expires_at(due);
            co_await timer.async_wait(asio::use_awaitable);
            auto r = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
              for (int k = 0; k < per; ++k) tr.set(key_of(rng() % keys), value);
              co_return kv::Result<void>{};
            });
            if (r) {
              taken.fetch_add(1);
              const std::int64_t freed = freed_ns.load();
              std::int64_t none = 0;
              if (freed != 0) first_after_free_ns.compare_exchange_strong(none, now_ns());
            } else {
              refused.fetch_add(1);
            }
            if (Clock::now() > due + std::chrono::seconds(1)) due = Clock::now();  // no catching up after a stall
          }
        },
        asio::detached);

  std::printf("%6s %9s %9s %9s %9s %7s %9s %9s %10s\n", "s", "tables", "log", "other", "free", "amp", "taken",
              "refused", "postponed");
  double max_amp = 0, sum_amp = 0;
  int samples = 0;
  std::uint64_t prev_taken = 0, prev_refused = 0;
  const std::string filler = top + "/filler";
  bool filling = false, filled = false;
  double recovered_after = -1;
  for (int s = 1; Clock::now() < end; ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (fill_at > 0 && !filled && !filling && t >= fill_at) {
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::posix_fallocate(fd, 0, static_cast<off_t>(free_bytes(top)));
        ::close(fd);
      }
      filling = true;
    } else if (filling && t >= fill_at + 5) {
      fs::remove(filler, ec);
      filling = false;
      filled = true;
      freed_ns.store(now_ns());
    }
    if (filled && recovered_after < 0 && first_after_free_ns.load() != 0)
      recovered_after = (first_after_free_ns.load() - freed_ns.load()) / 1e9;
    const Footprint f = footprint(dir);
    const double amp = static_cast<double>(f.total()) / live;
    if (!filling) {
      max_amp = std::max(max_amp, amp);
      sum_amp += amp;
      ++samples;
    }
    const std::uint64_t tk = taken.load(), rf = refused.load();
    std::printf("%6d %8.1fM %8.1fM %8.1fM %8.1fM %7.2f %9llu %9llu %9.1fM\n", s, f.tables / 1e6, f.commit_log / 1e6,
                f.other / 1e6, free_bytes(top) / 1e6, amp, static_cast<unsigned long long>(tk - prev_taken),
                static_cast<unsigned long long>(rf - prev_refused),
                mirvak::core::metrics::STORE_MERGE_POSTPONED_BYTES.value() / 1e6);
    std::fflush(stdout);
    prev_taken = tk;
    prev_refused = rf;
  }
  stop.store(true);
  writers_pool.join();
  pool.join();
  const double total = static_cast<double>(taken.load() + refused.load());
  std::printf("%s: footprint/live data max %.2f, mean %.2f; commits refused %.1f %% (%llu of %.0f)", style.c_str(),
              max_amp, samples ? sum_amp / samples : 0, total > 0 ? 100.0 * refused.load() / total : 0,
              static_cast<unsigned long long>(refused.load()), total);
  if (fill_at > 0) std::printf("; first commit %.2f s after the disk was freed", recovered_after);
  // The process's CPU time: the commits and the flushes and merges they cause.
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("; CPU %.1f s", ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
  std::printf("\n");
  fs::remove_all(dir, ec);
  return 0;
}
