#include "kv/embedded/resolver.hpp"

namespace mirvak::kv::embedded {

std::uint64_t Resolver::value_at(std::string_view key) const {
  auto it = steps_.upper_bound(key);
  if (it == steps_.begin()) return 0;
  return std::prev(it)->second;
}

bool Resolver::range_newer(std::string_view begin, std::string_view end,
                           std::uint64_t version) const {
  if (!(begin < end)) return false;
  if (value_at(begin) > version) return true;
  for (auto it = steps_.upper_bound(begin); it != steps_.end() && std::string_view(it->first) < end;
       ++it) {
    if (it->second > version) return true;
  }
  return false;
}

bool Resolver::conflicts(const std::vector<KeyRange>& ranges, std::uint64_t read_version) const {
  if (steps_.empty()) return false;
  for (const auto& r : ranges)
    if (range_newer(r.begin, r.end, read_version)) return true;
  return false;
}

void Resolver::add(const std::vector<KeyRange>& ranges, std::uint64_t version) {
  for (const auto& r : ranges) {
    if (!(r.begin < r.end)) continue;
    const std::uint64_t after = value_at(r.end);
    steps_.erase(steps_.lower_bound(r.begin), steps_.lower_bound(r.end));
    steps_.insert_or_assign(r.begin, version);
    steps_.try_emplace(r.end, after);
  }
}

void Resolver::forget_through(std::uint64_t version) {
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

}  // namespace mirvak::kv::embedded
