// The embedded engine's conflict resolver against a plain list of every
// write: forgetting old versions (whenever the map is swept) never changes
// an answer for a read version at or above the horizon, and the map does
// not keep what it forgot.
#include "kv/embedded/resolver.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using mirvak::kv::embedded::KeyRange;
using mirvak::kv::embedded::Resolver;

struct Written {
  KeyRange range;
  std::uint64_t version;
};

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
  auto key = [&] { return std::string(1, static_cast<char>('a' + rng() % 20)) + std::to_string(rng() % 5); };
  auto range = [&] {
    std::string a = key(), b = key();
    if (b < a) std::swap(a, b);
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
    if (step % 7 == 0 && version > 40) resolver.forget_through(version - 40);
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
