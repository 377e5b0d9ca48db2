#include "kv/embedded/resolver.hpp"

#include <algorithm>
#include <utility>

namespace mirvak::kv::embedded {

namespace {

// [begin, end) holds exactly the key `begin` (end = begin + '\0').
bool single_key(std::string_view begin, std::string_view end) {
  return end.size() == begin.size() + 1 && end.back() == '\0' && end.starts_with(begin);
}

}  // namespace

std::size_t Resolver::Table::lower_bound(std::string_view k) const {
  std::size_t lo = 0, hi = size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (key(mid) < k)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

std::size_t Resolver::Table::upper_bound(std::string_view k) const {
  std::size_t lo = 0, hi = size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (!(k < key(mid)))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

bool Resolver::Table::any_above(std::size_t lo, std::size_t hi, std::uint64_t version) const {
  const std::size_t n = size();
  for (lo += n, hi += n; lo < hi; lo /= 2, hi /= 2) {
    if ((lo & 1) && tree_[lo++] > version) return true;
    if ((hi & 1) && tree_[--hi] > version) return true;
  }
  return false;
}

void Resolver::Table::reserve(std::size_t keys, std::size_t bytes) {
  bytes_.reserve(bytes);
  offsets_.reserve(keys + 1);
  tree_.reserve(2 * keys);
}

void Resolver::Table::append(std::string_view k, std::uint64_t v) {
  bytes_.append(k);
  offsets_.push_back(bytes_.size());
  tree_.push_back(v);
}

void Resolver::Table::finish() {
  const std::size_t n = tree_.size();
  tree_.resize(2 * n);
  std::copy_backward(tree_.begin(), tree_.begin() + static_cast<std::ptrdiff_t>(n), tree_.end());
  for (std::size_t i = n; i-- > 1;) tree_[i] = std::max(tree_[2 * i], tree_[2 * i + 1]);
}

bool Resolver::Run::intersects(std::string_view begin, std::string_view end, bool point,
                               std::uint64_t version) const {
  if (!points.empty()) {
    const std::size_t lo = points.lower_bound(begin);
    if (point) {
      if (lo < points.size() && points.key(lo) == begin && points.value(lo) > version) return true;
    } else if (points.any_above(lo, points.lower_bound(end), version)) {
      return true;
    }
  }
  if (!steps.empty()) {
    // The step holding `begin`, through the last one starting before `end`
    // (for a single key: only the step holding it).
    const std::size_t after = steps.upper_bound(begin);
    const std::size_t hi = point ? after : steps.lower_bound(end);
    if (steps.any_above(after == 0 ? 0 : after - 1, hi, version)) return true;
  }
  return false;
}

bool Resolver::conflicts(const std::vector<KeyRange>& ranges, std::uint64_t read_version) const {
  // Runs follow one another in version order: the newest ones are the only
  // ones that can hold a write above the read version.
  for (auto run = runs_.rbegin(); run != runs_.rend() && run->newest > read_version; ++run) {
    for (const auto& r : ranges) {
      if (!(r.begin < r.end)) continue;
      if (run->intersects(r.begin, r.end, single_key(r.begin, r.end), read_version)) return true;
    }
  }
  return false;
}

void Resolver::add(const std::vector<KeyRange>& ranges, std::uint64_t version) {
  if (version <= horizon_) return;  // can never conflict with a read version that is still accepted
  std::vector<std::string_view> keys;
  std::vector<std::pair<std::string_view, std::string_view>> spans;
  std::size_t key_bytes = 0;
  keys.reserve(ranges.size());
  for (const auto& r : ranges) {
    if (!(r.begin < r.end)) continue;
    if (single_key(r.begin, r.end)) {
      keys.push_back(r.begin);
      key_bytes += r.begin.size();
    } else {
      spans.emplace_back(r.begin, r.end);
    }
  }
  if (keys.empty() && spans.empty()) return;

  Run run;
  run.newest = version;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  run.points.reserve(keys.size(), key_bytes);
  for (const auto k : keys) run.points.append(k, version);
  run.points.finish();
  if (!spans.empty()) {
    // Overlapping and touching ranges join; each joined range is a step up
    // to `version` and one back down to 0.
    std::sort(spans.begin(), spans.end());
    auto begin = spans[0].first, end = spans[0].second;
    for (std::size_t i = 1; i <= spans.size(); ++i) {
      if (i < spans.size() && spans[i].first <= end) {
        end = std::max(end, spans[i].second);
        continue;
      }
      run.steps.append(begin, version);
      run.steps.append(end, 0);
      if (i < spans.size()) begin = spans[i].first, end = spans[i].second;
    }
    run.steps.finish();
  }
  runs_.push_back(std::move(run));

  // Merge the newest two while the older is no larger (and the result stays
  // within the limit), as in a binary counter: below the limit the runs
  // grow towards the old end, there are few of them, and a key is copied
  // about log2(limit / keys per commit) times.
  while (runs_.size() >= 2) {
    const Run& older = runs_[runs_.size() - 2];
    const Run& newer = runs_.back();
    if (older.size() > newer.size() || older.size() + newer.size() > merge_limit_) break;
    Run merged = merge(older, newer, horizon_);
    runs_.pop_back();
    runs_.pop_back();
    if (!merged.empty()) runs_.push_back(std::move(merged));
  }
}

Resolver::Run Resolver::merge(const Run& older, const Run& newer, std::uint64_t horizon) {
  Run out;
  // Single keys: the union, each with its newest version.
  const Table& a = older.points;
  const Table& b = newer.points;
  out.points.reserve(a.size() + b.size(), a.bytes() + b.bytes());
  for (std::size_t i = 0, j = 0; i < a.size() || j < b.size();) {
    std::string_view k;
    std::uint64_t v;
    if (j == b.size() || (i < a.size() && a.key(i) < b.key(j))) {
      k = a.key(i), v = a.value(i++);
    } else if (i == a.size() || b.key(j) < a.key(i)) {
      k = b.key(j), v = b.value(j++);
    } else {
      k = a.key(i), v = std::max(a.value(i++), b.value(j++));
    }
    if (v <= horizon) continue;
    out.points.append(k, v);
    out.newest = std::max(out.newest, v);
  }
  out.points.finish();

  // Ranges: the step function of the greater of the two, with what the
  // horizon has passed as 0 and equal neighbours joined.
  const Table& s = older.steps;
  const Table& t = newer.steps;
  if (!s.empty() || !t.empty()) {
    out.steps.reserve(s.size() + t.size(), s.bytes() + t.bytes());
    std::uint64_t vs = 0, vt = 0, last = 0;
    for (std::size_t i = 0, j = 0; i < s.size() || j < t.size();) {
      std::string_view k;
      if (j == t.size() || (i < s.size() && s.key(i) < t.key(j))) {
        k = s.key(i), vs = s.value(i++);
      } else if (i == s.size() || t.key(j) < s.key(i)) {
        k = t.key(j), vt = t.value(j++);
      } else {
        k = s.key(i), vs = s.value(i++), vt = t.value(j++);
      }
      std::uint64_t v = std::max(vs, vt);
      if (v <= horizon) v = 0;
      if (v == last) continue;
      out.steps.append(k, v);
      out.newest = std::max(out.newest, v);
      last = v;
    }
    out.steps.finish();
  }
  return out;
}

void Resolver::forget_through(std::uint64_t version) {
  if (version > horizon_) horizon_ = version;
  // A run at or below the horizon answers like no write at all; the runs
  // after the first one above it are newer still.
  std::size_t drop = 0;
  while (drop < runs_.size() && runs_[drop].newest <= horizon_) ++drop;
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::size_t Resolver::size() const {
  std::size_t n = 0;
  for (const auto& run : runs_) n += run.size();
  return n;
}

}  // namespace mirvak::kv::embedded
