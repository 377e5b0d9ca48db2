// The conflict resolver of the embedded engine.
//
// It remembers, for every key range written recently, the version of the
// last commit that wrote into it (a step function over the key space), and
// answers whether any commit newer than a transaction's read version wrote
// into one of its read conflict ranges. Only the committer thread uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::kv::embedded {

struct KeyRange {
  std::string begin;
  std::string end;  // exclusive
};

class Resolver {
 public:
  // True when a commit with a version above `read_version` wrote into any of
  // `ranges`.
  bool conflicts(const std::vector<KeyRange>& ranges, std::uint64_t read_version) const;
  // Records the write conflict ranges of a commit at `version` (versions
  // only grow).
  void add(const std::vector<KeyRange>& ranges, std::uint64_t version);
  // Forgets everything at or below `version`; read versions below it can no
  // longer be checked (the caller refuses them as too old). The steps
  // themselves are swept out in bulk now and then.
  void forget_through(std::uint64_t version);
  std::uint64_t horizon() const { return horizon_; }
  std::size_t size() const { return steps_.size(); }

 private:
  std::uint64_t value_at(std::string_view key) const;
  bool range_newer(std::string_view begin, std::string_view end, std::uint64_t version) const;

  // Key -> version of the last write covering [key, next key).
  std::map<std::string, std::uint64_t, std::less<>> steps_;
  std::uint64_t horizon_ = 0;
  // Sweeping: the map's size after the last sweep, and calls since.
  static constexpr std::size_t kSweepMinSize = 1024;
  static constexpr unsigned kSweepEvery = 16;
  std::size_t swept_size_ = 0;
  unsigned calls_since_sweep_ = 0;
};

}  // namespace mirvak::kv::embedded
