// The embedded engine's conflict resolver, fed like the committer under
// mail delivery: each commit first checks its read ranges at a read version
// a few commits old, then adds its point writes (long keys sharing long
// prefixes); the window of kept versions slides as views are released.
// Measured for the resolver and for the map-based one it replaced.
//
// Counters: add_ns_key (per written key added, forgetting included),
// check_ns_range (per read range checked), forget_ns (per commit, the part
// of adding spent forgetting), commit_ns (one commit's check, add and
// forget).
#include "kv/embedded/resolver.hpp"

#include "kv/testing/map_resolver.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using mirvak::kv::embedded::KeyRange;
using mirvak::kv::embedded::Resolver;
using mirvak::kv::testing::MapResolver;
using Clock = std::chrono::steady_clock;

KeyRange single(std::string key) {
  std::string end = key + '\0';
  return KeyRange{std::move(key), std::move(end)};
}

std::string account_prefix(unsigned tenant, unsigned account) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "t/%08u/a/%010u/", tenant, account);
  return buf;
}

// A delivery of `messages` messages, `per_message` keys each (40-60 bytes:
// account prefix, mailbox, uid, field), to accounts of a few tenants.
struct Workload {
  std::mt19937_64 rng{42};
  std::uint64_t uid = 1000000;

  std::vector<KeyRange> writes(unsigned keys) {
    static const char* const fields[] = {"h", "body", "flags", "size", "date", "thread", "env", "bs", "mod"};
    std::vector<KeyRange> out;
    out.reserve(keys);
    while (out.size() < keys) {
      const std::string prefix = account_prefix(static_cast<unsigned>(rng() % 16), static_cast<unsigned>(rng() % 5000));
      const std::string msg = prefix + "m/INBOX/" + std::to_string(++uid) + "/";
      for (const char* f : fields) {
        if (out.size() == keys) break;
        out.push_back(single(msg + f));
      }
    }
    return out;
  }

  // Mostly single keys of account state (never among the writes, so every
  // range is checked), and a couple of ranges over an account's counters.
  std::vector<KeyRange> reads(unsigned n) {
    std::vector<KeyRange> out;
    out.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      const std::string prefix = account_prefix(static_cast<unsigned>(rng() % 16), static_cast<unsigned>(rng() % 5000));
      if (i % 10 == 9)
        out.push_back(KeyRange{prefix + "q/", prefix + "q0"});
      else
        out.push_back(single(prefix + "s/INBOX/uidnext"));
    }
    return out;
  }
};

// Args: keys per commit, read ranges per commit, read version age (commits),
// versions kept, commits between forgets.
template <class R>
void BM_ResolverCommits(benchmark::State& state) {
  const auto keys = static_cast<unsigned>(state.range(0));
  const auto reads = static_cast<unsigned>(state.range(1));
  const auto age = static_cast<std::uint64_t>(state.range(2));
  const auto window = static_cast<std::uint64_t>(state.range(3));
  const auto forget_every = static_cast<std::uint64_t>(state.range(4));
  Workload work;
  R resolver;
  std::uint64_t version = 0;
  // Fill the window (and one more, so forgetting runs at its steady pace).
  for (std::uint64_t i = 0; i < 2 * window; ++i) {
    resolver.add(work.writes(keys), ++version);
    if (version % forget_every == 0 && version > window) resolver.forget_through(version - window);
  }
  std::chrono::nanoseconds add_time{0}, check_time{0}, forget_time{0};
  std::uint64_t conflicts = 0;
  for (auto _ : state) {
    const auto writes = work.writes(keys);
    const auto read_ranges = work.reads(reads);
    const std::uint64_t read_version = age == 0 ? resolver.horizon() : version - age;
    const auto t0 = Clock::now();
    conflicts += resolver.conflicts(read_ranges, read_version);
    const auto t1 = Clock::now();
    resolver.add(writes, ++version);
    const auto t2 = Clock::now();
    if (version % forget_every == 0) resolver.forget_through(version - window);
    const auto t3 = Clock::now();
    check_time += t1 - t0;
    add_time += t3 - t1;
    forget_time += t3 - t2;
    state.SetIterationTime(std::chrono::duration<double>(t3 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["add_ns_key"] = static_cast<double>(add_time.count()) / (n * keys);
  state.counters["check_ns_range"] = static_cast<double>(check_time.count()) / (n * reads);
  state.counters["forget_ns"] = static_cast<double>(forget_time.count()) / n;
  state.counters["commit_ns"] = static_cast<double>((add_time + check_time).count()) / n;
  state.counters["kept"] = static_cast<double>(resolver.size());
  if (conflicts) state.SkipWithError("reads were meant never to conflict");
}

// Delivery batches: 180 keys, 20 reads 3 commits old, 1,000 versions kept,
// forgetting at every commit (a 5 ms prune at ~200 commits/s).
void delivery(benchmark::internal::Benchmark* b) {
  b->ArgNames({"keys", "reads", "age", "window", "forget"});
  b->Args({180, 20, 3, 1000, 1});
  // The same, read at the horizon (the oldest version still accepted).
  b->Args({180, 20, 0, 1000, 1});
  // Small transactions at a high rate: 3 keys, 1 read 50 commits old,
  // 20,000 versions kept, forgetting every 25 commits.
  b->Args({3, 1, 50, 20000, 25});
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_ResolverCommits<Resolver>)->Apply(delivery);
BENCHMARK(BM_ResolverCommits<MapResolver>)->Apply(delivery);

}  // namespace

BENCHMARK_MAIN();
