// The embedded engine's conflict resolver against a plain list of every
// write and against the map-based resolver it replaced: forgetting old
// versions never changes an answer for a read version at or above the
// horizon, runs split their versions exactly, and what is forgotten is not
// kept.
#include "kv/embedded/resolver.hpp"

#include "kv/testing/map_resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using mirvak::kv::embedded::KeyRange;
using mirvak::kv::embedded::Resolver;

// One committed range and the version it was written at. A commit of three ranges becomes three
// entries with the same version, so the list needs no notion of a commit.
struct Written {
  KeyRange range;
  std::uint64_t version;
};

// The reference answer by brute force: some write newer than the read version overlaps some read.
// Ranges are half-open, so a write of [a, b) misses a read of [b, c). The begin < end checks are
// needed because an empty read [m, m) would otherwise pass both overlap comparisons against [a,
// z). A write at exactly the read version is already visible to the reader and does not conflict.
bool model_conflicts(const std::vector<Written>& all, const std::vector<KeyRange>& reads,
                     std::uint64_t read_version) {
  for (const auto& w : all)
    for (const auto& r : reads)
      if (w.version > read_version && w.range.begin < w.range.end && r.begin < r.end &&
          w.range.begin < r.end && r.begin < w.range.end)
        return true;
  return false;
}

TEST(KvResolver, ForgettingKeepsEveryAnswerAboveTheHorizon) {
  std::mt19937 rng(12345);
  // A letter from a to t and a digit from 0 to 4 give only 100 keys, so random reads and writes
  // overlap often.
  auto key = [&] { return std::string(1, static_cast<char>('a' + rng() % 20)) + std::to_string(rng() % 5); };
  auto range = [&] {
    std::string a = key(), b = key();
    if (b < a) std::swap(a, b);
    // Appending a NUL gives the smallest string after `a`, so [a, a+NUL) holds `a` alone. Without
    // this, two equal draws leave an empty range, which must never conflict.
    if (rng() % 3 == 0) b = a + '\0';  // a single key
    return KeyRange{a, b};
  };
  Resolver resolver;
  std::vector<Written> all;
  std::uint64_t version = 0;
  for (int step = 0; step < 3000; ++step) {
    ++version;
    std::vector<KeyRange> writes;
    for (unsigned i = rng() % 3 + 1; i > 0; --i) writes.push_back(range());
    resolver.add(writes, version);
    for (const auto& w : writes) all.push_back({w, version});
    // The guard keeps the unsigned subtraction from wrapping to a huge version. The first call
    // comes at step 42, where version 43 forgets through 3.
    if (step % 7 == 0 && version > 40) resolver.forget_through(version - 40);
    // The list in `all` forgets nothing, so the two can only be compared from the horizon upwards.
    // The draw below includes both ends: with a horizon of 3 and a version of 43 it gives 3 to 43.
    const std::uint64_t low = resolver.horizon();
    for (int probe = 0; probe < 4; ++probe) {
      std::vector<KeyRange> reads{range(), range()};
      const std::uint64_t read_version = low + rng() % (version - low + 1);
      ASSERT_EQ(resolver.conflicts(reads, read_version), model_conflicts(all, reads, read_version))
          << "step " << step << " read version " << read_version;
    }
  }
  // Everything forgotten: after enough calls the map is empty again.
  for (int i = 0; i < 32; ++i) resolver.forget_through(version);
  EXPECT_EQ(resolver.size(), 0u);
  EXPECT_FALSE(resolver.conflicts({KeyRange{"a", "z"}}, version));
}

}  // namespace

// --- The resolver against the map-based one it replaced ---------------------

namespace {

using mirvak::kv::testing::MapResolver;

// The end of a range holding only `key`, which works for the empty key and for keys that
// themselves end in NUL.
std::string point_end(std::string key) { return key + '\0'; }

// The settings of one random history. Only the resolver under test is given `merge_limit`; the
// reference has no such setting, so the limit must not show in any answer.
struct OracleShape {
  const char* name;
  std::string alphabet;     // key characters
  unsigned max_key_length;  // keys of 0..max characters
  std::size_t merge_limit;
  unsigned max_batch;       // write ranges per commit (0..max)
  unsigned range_percent;   // writes that are ranges rather than single keys
  unsigned window;          // versions kept behind the newest (about)
};

TEST(KvResolver, AnswersLikeTheMapResolverOnRandomHistories) {
  // Built from a list of characters because a string made from a literal would stop at the leading
  // NUL.
  const std::string nul_ff{'\0', 'a', 'b', '\xff'};
  const OracleShape shapes[] = {
      {"few keys, small runs", "abc", 2, 8, 4, 30, 20},
      {"few keys with NUL and 0xFF", nul_ff, 3, 16, 6, 40, 30},
      {"many keys, frozen runs", "abcdefgh", 4, 64, 24, 10, 60},
      {"ranges only", "abcde", 3, 32, 3, 100, 25},
      {"single keys only, default limit", "abcdefghij", 4, Resolver::kMergeLimit, 40, 0, 80},
      {"large commits", "abcdefghijklmnop", 3, 256, 200, 5, 15},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // Seeding anew for each shape keeps its history the same whatever shapes run before it.
    std::mt19937 rng(777);
    auto key = [&] {
      std::string k;
      // The length may be 0, so the empty key takes part as well.
      for (unsigned n = rng() % (shape.max_key_length + 1); n > 0; --n) k += shape.alphabet[rng() % shape.alphabet.size()];
      return k;
    };
    // A single key, or now and then a range (sometimes empty or inverted).
    auto draw = [&](unsigned range_percent) {
      std::string a = key();
      // At 0 percent this test always holds and only single keys come out; at 100 it never does
      // and every draw is a range.
      if (rng() % 100 >= range_percent) return KeyRange{a, point_end(a)};
      std::string b = key();
      // One time in ten the swap is skipped, which can leave an inverted range; two equal keys
      // give an empty one.
      if (rng() % 10 != 0 && b < a) std::swap(a, b);
      return KeyRange{a, b};
    };
    Resolver resolver(shape.merge_limit);
    MapResolver reference;
    std::uint64_t version = 0;
    std::size_t max_runs = 0;
    for (int step = 0; step < 6000; ++step) {
      // Usually the next version, but sometimes a step of up to 3, so the versions have gaps that
      // belong to no commit.
      version += 1 + (rng() % 8 == 0 ? rng() % 3 : 0);
      std::vector<KeyRange> writes;
      // The count can be 0: a commit without writes still carries a new version to both resolvers.
      for (unsigned i = rng() % (shape.max_batch + 1); i > 0; --i) writes.push_back(draw(shape.range_percent));
      resolver.add(writes, version);
      reference.add(writes, version);
      max_runs = std::max(max_runs, resolver.runs());
      if (rng() % 5 == 0 && version > shape.window) {
        // Mostly a sliding window; sometimes everything, sometimes nothing new.
        const unsigned pick = rng() % 20;
        // With version 100 and a window of 20, the usual case forgets through 80 to 83. After a
        // draw that forgot everything, that can lie behind what is already forgotten, so both
        // resolvers must also agree on a step backwards.
        const std::uint64_t through = pick == 0 ? version : pick == 1 ? resolver.horizon() : version - shape.window + rng() % 4;
        resolver.forget_through(through);
        reference.forget_through(through);
        ASSERT_EQ(resolver.horizon(), reference.horizon());
      }
      const std::uint64_t low = resolver.horizon();
      for (int probe = 0; probe < 6; ++probe) {
        std::vector<KeyRange> reads;
        for (unsigned i = rng() % 3 + 1; i > 0; --i) reads.push_back(draw(probe % 2 ? 50 : 10));
        const unsigned pick = rng() % 6;
        // Half the draws aim at the borders: the horizon itself, the newest version, or up to 3
        // versions behind it. The inner min stops the subtraction from going below 0 and the outer
        // max keeps the result at or above the horizon.
        std::uint64_t read_version = pick == 0   ? low
                                     : pick == 1 ? version
                                     : pick == 2 ? std::max(low, version - std::min<std::uint64_t>(version, rng() % 4))
                                                 : low + rng() % (version - low + 1);
        ASSERT_EQ(resolver.conflicts(reads, read_version), reference.conflicts(reads, read_version))
            << "step " << step << " read version " << read_version << " horizon " << low;
      }
    }
    EXPECT_GT(max_runs, 2u);  // the histories did go through several runs
    resolver.forget_through(version);
    EXPECT_EQ(resolver.size(), 0u);
    EXPECT_EQ(resolver.runs(), 0u);
  }
}

struct Written2 {
  std::vector<KeyRange> ranges;
  std::uint64_t version;
};

// The commits are applied in the order listed, then the one read is checked at `read_version`.
struct EdgeCase {
  const char* name;
  std::vector<Written2> writes;
  KeyRange read;
  std::uint64_t read_version;
  bool conflict;
};

TEST(KvResolver, EdgeCasesOfRangesAndKeys) {
  using std::string;
  // `a_nul` is put together by appending, since a literal with a NUL inside would be cut there on
  // conversion.
  const string ff = "\xff", ffff = "\xff\xff", a_nul = string("a") + '\0';
  // Take the adjacent writes [a, b) at version 1 and [b, c) at version 2. A read of key b at
  // version 1 conflicts, as 2 is newer; a read of [a, b) at version 1 meets only the write at 1
  // and does not.
  const EdgeCase cases[] = {
      {"empty and inverted writes are ignored", {{{{"b", "b"}, {"c", "a"}}, 1}}, {"", ffff}, 0, false},
      {"empty read is ignored", {{{{"a", "z"}}, 1}}, {"m", "m"}, 0, false},
      {"adjacent writes: the later one", {{{{"a", "b"}}, 1}, {{{"b", "c"}}, 2}}, {"b", point_end("b")}, 1, true},
      {"adjacent writes: the earlier one is old", {{{{"a", "b"}}, 1}, {{{"b", "c"}}, 2}}, {"a", "b"}, 1, false},
      {"adjacent writes: the earlier one is new", {{{{"a", "b"}}, 1}, {{{"b", "c"}}, 2}}, {"a", "b"}, 0, true},
      {"adjacent writes in one commit", {{{{"a", "b"}, {"b", "c"}}, 1}}, {"b", point_end("b")}, 0, true},
      {"read ends at the write's begin", {{{{"m", "p"}}, 1}}, {"k", "m"}, 0, false},
      {"read ends just past the write's begin", {{{{"m", "p"}}, 1}}, {"k", point_end("m")}, 0, true},
      {"read begins at the write's end", {{{{"m", "p"}}, 1}}, {"p", "q"}, 0, false},
      {"read holds the last key before the write's end", {{{{"m", "p"}}, 1}}, {"o" + ff, "p"}, 0, true},
      {"read inside a range write", {{{{"a", "z"}}, 1}}, {"k", point_end("k")}, 0, true},
      {"range read over a single key", {{{{"k", point_end("k")}}, 1}}, {"a", "z"}, 0, true},
      {"range read ending at a single key", {{{{"k", point_end("k")}}, 1}}, {"a", "k"}, 0, false},
      {"NUL after a key is another key", {{{{a_nul, point_end(a_nul)}}, 1}}, {"a", a_nul}, 0, false},
      {"a range reaching the NUL key", {{{{a_nul, point_end(a_nul)}}, 1}}, {"a", point_end(a_nul)}, 0, true},
      {"0xFF keys: before", {{{{ffff, point_end(ffff)}}, 1}}, {ff, ffff}, 0, false},
      {"0xFF keys: the key", {{{{ffff, point_end(ffff)}}, 1}}, {ffff, point_end(ffff)}, 0, true},
      {"0xFF keys: a range after it", {{{{ffff, point_end(ffff)}}, 1}}, {point_end(ffff), "\xff\xff\xff"}, 0, false},
      {"the empty key", {{{{"", string(1, '\0')}}, 1}}, {"", "a"}, 0, true},
      {"after the empty key", {{{{"", string(1, '\0')}}, 1}}, {string(1, '\0'), "a"}, 0, false},
      {"a range write from the empty key", {{{{"", "b"}}, 1}}, {"a", "a" + ff}, 0, true},
      {"an old rewrite does not hide a newer one", {{{{"k", point_end("k")}}, 1}, {{{"a", "z"}}, 2}, {{{"k", point_end("k")}}, 3}}, {"j", point_end("j")}, 2, false},
      {"a newer range over an old single key", {{{{"k", point_end("k")}}, 1}, {{{"a", "z"}}, 2}}, {"k", point_end("k")}, 1, true},
      {"read version at the newest", {{{{"a", "z"}}, 5}}, {"a", "z"}, 5, false},
  };
  for (const auto& c : cases) {
    // Each case runs on a fresh resolver at both the smallest limit and the default, as the answer
    // must not depend on how writes are grouped.
    for (std::size_t limit : {std::size_t{1}, Resolver::kMergeLimit}) {
      Resolver resolver(limit);
      for (const auto& w : c.writes) resolver.add(w.ranges, w.version);
      EXPECT_EQ(resolver.conflicts({c.read}, c.read_version), c.conflict) << c.name << " (merge limit " << limit << ")";
    }
  }
}

// Key i written at version i, in runs of several versions each: every read
// version, falling anywhere inside a run, splits its keys exactly.
TEST(KvResolver, ReadVersionsInsideARunSplitItsWritesExactly) {
  // Adding 100000 keeps the numbers at six digits, so byte order is number order: 100009 sorts
  // before 100010. The check over keys 1 to i relies on that.
  auto name = [](int i) { return "user/0000042/mailbox/INBOX/uid/" + std::to_string(100000 + i); };
  for (std::size_t limit : {std::size_t{4}, std::size_t{16}, Resolver::kMergeLimit}) {
    Resolver resolver(limit);
    const int n = 60;
    for (int i = 1; i <= n; ++i) {
      std::vector<KeyRange> writes{{name(i), point_end(name(i))}};
      // These keys extend name(i), so they sort after it and before name(i + 1). The later probe
      // at "/m" can therefore meet only this range, not a neighbouring key.
      if (i % 7 == 0) writes.push_back({name(i) + "/a", name(i) + "/z"});
      resolver.add(writes, i);
    }
    // With a single run the loops below would not test how answers combine across runs.
    ASSERT_GT(resolver.runs(), 1u);
    for (int read_version = 0; read_version <= n; ++read_version) {
      for (int i = 1; i <= n; ++i) {
        // At read version 30, key 30 must not conflict and key 31 must.
        ASSERT_EQ(resolver.conflicts({{name(i), point_end(name(i))}}, read_version), i > read_version)
            << "limit " << limit << " key " << i << " read version " << read_version;
        if (i % 7 == 0) {
          ASSERT_EQ(resolver.conflicts({{name(i) + "/m", point_end(name(i) + "/m")}}, read_version), i > read_version);
        }
        // A range over keys 1..i conflicts iff key i is newer.
        ASSERT_EQ(resolver.conflicts({{name(1), point_end(name(i))}}, read_version), i > read_version);
      }
    }
  }
}

// Fed like the daemon (a window of versions kept, commits of many keys), the
// resolver keeps about the window's keys in a few runs, and forgetting
// everything leaves nothing.
TEST(KvResolver, KeepsAboutTheWindowInFewRuns) {
  Resolver resolver;
  const std::size_t keys_per_commit = 180, window = 1000;
  std::size_t max_size = 0, max_runs = 0;
  std::uint64_t version = 0;
  for (int commit = 0; commit < 4000; ++commit) {
    ++version;
    std::vector<KeyRange> writes;
    for (std::size_t k = 0; k < keys_per_commit; ++k) {
      // The remainder by 97 spreads successive commits over different prefixes, so they do not
      // arrive in key order. As k stays below 1000, no key repeats: version 98 with k = 5 gives
      // "t/1/msg/98005".
      const std::string key = "t/" + std::to_string(version % 97) + "/msg/" + std::to_string(version * 1000 + k);
      writes.push_back({key, point_end(key)});
    }
    resolver.add(writes, version);
    if (version > window && version % 20 == 0) resolver.forget_through(version - window);
    // Measuring starts after two full windows, when forgetting has long been under way.
    if (version > 2 * window) {
      max_size = std::max(max_size, resolver.size());
      max_runs = std::max(max_runs, resolver.runs());
    }
  }
  // Forgetting runs only every 20 versions, so up to that many may wait behind the window: 1020 *
  // 180 = 183,600 keys, about a quarter of the 720,000 written in all.
  const std::size_t window_keys = (window + 20) * keys_per_commit;
  EXPECT_LE(max_size, window_keys + 2 * Resolver::kMergeLimit);
  // The multiplication comes before the integer division, so rounding down loses less than one
  // run; the 16 leaves room for small recent runs.
  EXPECT_LE(max_runs, 2 * window_keys / Resolver::kMergeLimit + 16);
  resolver.forget_through(version);
  EXPECT_EQ(resolver.size(), 0u);
}

}  // namespace
