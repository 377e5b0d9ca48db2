// The embedded engine's first conflict resolver, kept as the reference the
// resolver is tested and measured against: one ordered map from key to the
// version of the last write covering [key, next key), swept now and then.
// It is slow (a node and a heap string per key) but plainly right.
#pragma once

#include "kv/embedded/resolver.hpp"

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::kv::testing {

using embedded::KeyRange;

class MapResolver {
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

inline std::uint64_t MapResolver::value_at(std::string_view key) const {
  auto it = steps_.upper_bound(key);
  if (it == steps_.begin()) return 0;
  return std::prev(it)->second;
}

inline bool MapResolver::range_newer(std::string_view begin, std::string_view end,
                           std::uint64_t version) const {
  if (!(begin < end)) return false;
  if (value_at(begin) > version) return true;
  for (auto it = steps_.upper_bound(begin); it != steps_.end() && std::string_view(it->first) < end;
       ++it) {
    if (it->second > version) return true;
  }
  return false;
}

inline bool MapResolver::conflicts(const std::vector<KeyRange>& ranges, std::uint64_t read_version) const {
  if (steps_.empty()) return false;
  for (const auto& r : ranges)
    if (range_newer(r.begin, r.end, read_version)) return true;
  return false;
}

inline void MapResolver::add(const std::vector<KeyRange>& ranges, std::uint64_t version) {
  // One search per range: the steps inside [begin, end) are few, so walking
  // them finds the value in force at `end` and where it starts.
  for (const auto& r : ranges) {
    if (!(r.begin < r.end)) continue;
    auto first = steps_.lower_bound(r.begin);
    std::uint64_t after = first == steps_.begin() ? 0 : std::prev(first)->second;
    auto last = first;
    for (; last != steps_.end() && last->first < r.end; ++last) after = last->second;
    // [first, last) are the steps in the range; `last` is at or after `end`.
    if (last == steps_.end() || last->first != r.end) {
      const bool none = first == last;
      last = steps_.emplace_hint(last, r.end, after);
      if (none) first = last;
    }
    if (first != last && first->first == r.begin) {
      first->second = version;
      steps_.erase(std::next(first), last);
    } else {
      steps_.erase(first, last);
      steps_.emplace_hint(last, r.begin, version);
    }
  }
}

inline void MapResolver::forget_through(std::uint64_t version) {
  if (version > horizon_) horizon_ = version;
  // Steps at or below the horizon already answer like no write at all (the
  // caller refuses read versions below it), so sweeping them out only saves
  // memory. A sweep walks the whole map: do it once the map has doubled
  // since the last one, or every few calls, which keeps its cost per
  // recorded range constant instead of a full walk on every call.
  ++calls_since_sweep_;
  if (steps_.size() < 2 * swept_size_ + kSweepMinSize && calls_since_sweep_ < kSweepEvery) return;
  calls_since_sweep_ = 0;
  std::uint64_t previous = 0;
  for (auto it = steps_.begin(); it != steps_.end();) {
    if (it->second <= horizon_) it->second = 0;
    if (it->second == previous) {
      it = steps_.erase(it);
    } else {
      previous = it->second;
      ++it;
    }
  }
  swept_size_ = steps_.size();
}

}  // namespace mirvak::kv::testing
