/*
 * Buffers a transaction's writes in two forms: an index with one operation a key beside a map of
 * cleared ranges, and a log of blind sets appended as encoded records. `spans_` keeps the first
 * and last key of each ascending run in the log, so a lookup can tell cheaply whether a blind set
 * may concern it. If one may, the whole log is replayed into the index and emptied. Const lookups
 * can therefore change the members, and need the same exclusion as writes.
 */
#include "kv/embedded/write_set.hpp"

#include "kv/embedded/batch_records.hpp"

#include <algorithm>

namespace mirvak::kv::embedded {

// Adds byte by byte, lowest byte first. The result has the operand's width: missing base bytes
// count as zero, extra ones are dropped, and so is the carry out of the last byte. Base FF 01 plus
// 01 00 gives 00 carry 1, then 02: 00 02.
std::string apply_add(std::optional<std::string_view> base, std::string_view operand) {
  std::string out(operand.size(), '\0');
  unsigned carry = 0;
  for (std::size_t i = 0; i < operand.size(); ++i) {
    unsigned a = (base && i < base->size()) ? static_cast<unsigned char>((*base)[i]) : 0u;
    unsigned b = static_cast<unsigned char>(operand[i]);
    unsigned sum = a + b + carry;
    out[i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  return out;
}

// Folds the operands in order, because each one resizes the value to its own width. With no
// operands an absent base stays absent.
std::optional<std::string> apply_adds(std::optional<std::string_view> base,
                                      const std::vector<std::string>& operands) {
  std::optional<std::string> value;
  if (base) value.emplace(*base);
  for (const auto& op : operands) value = apply_add(value, op);
  return value;
}

namespace {

// Seven bits a byte, lowest first; a set high bit means another byte follows. AC 02 reads as 44 +
// (2 << 7) = 300. Input that ends early or runs past five bytes gives false, with the bytes read
// already consumed.
bool read_varint32(std::string_view& in, std::uint32_t& v) {
  v = 0;
  for (int shift = 0; shift <= 28 && !in.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<std::uint32_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// `out` points into the buffer behind `in`. After a failure `in` may have lost its length prefix,
// so callers stop there.
bool read_sized(std::string_view& in, std::string_view& out) {
  std::uint32_t n = 0;
  if (!read_varint32(in, n) || in.size() < n) return false;
  out = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

// Calls `fn(key, value)` for each put record of `records` (all that
// set_blind writes).
template <class Fn>
void each_put(std::string_view records, Fn&& fn) {
  std::string_view key, value;
  while (!records.empty()) {
    records.remove_prefix(1);  // the put tag
    if (!read_sized(records, key) || !read_sized(records, value)) return;
    fn(key, value);
  }
}

}  // namespace

std::vector<WriteSet::BlindRecord> WriteSet::sorted_blind() const {
  std::vector<BlindRecord> out;
  out.reserve(blind_count_);
  // Ascending runs (a run of sets ends where a key is not above the last),
  // then merged pairwise; merging is stable, so sets of one key keep their
  // order.
  std::vector<std::size_t> runs;
  std::string_view in = blind_;
  while (!in.empty()) {
    const std::string_view start = in;
    in.remove_prefix(1);  // the put tag
    std::string_view key, value;
    if (!read_sized(in, key) || !read_sized(in, value)) break;
    // An equal key also starts a run, as a span of sets must ascend strictly. Keys b d a c c start
    // runs at 0, 2 and 4.
    if (out.empty() || !(out.back().key < key)) runs.push_back(out.size());
    out.push_back(BlindRecord{key, start.substr(0, start.size() - in.size())});
  }
  // The end bound of the last run; an empty log leaves just this entry and skips the merging.
  runs.push_back(out.size());
  const auto by_key = [](const BlindRecord& a, const BlindRecord& b) { return a.key < b.key; };
  // For b d a c c the bounds go 0 2 4 5, then 0 4 5, then 0 5: one sorted run.
  while (runs.size() > 2) {
    std::vector<std::size_t> merged;
    merged.reserve(runs.size() / 2 + 2);
    std::size_t i = 0;
    for (; i + 2 < runs.size(); i += 2) {
      std::inplace_merge(out.begin() + static_cast<std::ptrdiff_t>(runs[i]),
                         out.begin() + static_cast<std::ptrdiff_t>(runs[i + 1]),
                         out.begin() + static_cast<std::ptrdiff_t>(runs[i + 2]), by_key);
      merged.push_back(runs[i]);
    }
    // Carries over the end bound, and the start of a last run that had no partner.
    for (; i < runs.size(); ++i) merged.push_back(runs[i]);
    runs.swap(merged);
  }
  return out;
}

void WriteSet::set_blind(std::string_view key, std::string_view value) {
  append_put_record(blind_, key, value);
  ++blind_count_;
  // Only a key above the last one extends the span. After b and d, setting a opens a second span,
  // a to a.
  if (in_run_ && !spans_.empty() && std::string_view(spans_.back().second) < key) {
    spans_.back().second.assign(key);
  } else {
    spans_.emplace_back(std::string(key), std::string(key));
    in_run_ = true;
  }
}

void WriteSet::settle_key(std::string_view key) const {
  for (const auto& [first, last] : spans_) {
    if (std::string_view(first) <= key && key <= std::string_view(last)) {
      // This empties `spans_`, which the loop is walking, so return at once. A span only bounds
      // its keys: after sets of b and d, a lookup of c moves the log too.
      move_blind_to_index();
      return;
    }
  }
}

void WriteSet::settle(std::string_view begin, std::string_view end) const {
  if (blind_count_ == 0 || !(begin < end)) return;
  for (const auto& [first, last] : spans_) {
    // Spans include their last key, while `end` is exclusive: span b to d meets [d, f) but not [a,
    // b).
    if (std::string_view(first) < end && begin <= std::string_view(last)) {
      move_blind_to_index();
      return;
    }
  }
}

void WriteSet::move_blind_to_index() const {
  // Blind sets come after every indexed operation, so each replaces what
  // the index holds for its key. (A cleared range never covers them: a
  // clear_range over a run's span settles first.)
  each_put(blind_, [&](std::string_view key, std::string_view value) {
    auto it = points_.lower_bound(key);
    if (it == points_.end() || it->first != key) it = points_.emplace_hint(it, std::string(key), PointOp{});
    it->second.kind = PointOp::Kind::set;
    it->second.value.assign(value);
    it->second.operands.clear();
  });
  // Only now, since the keys and values handed out above point into this buffer.
  blind_.clear();
  blind_count_ = 0;
  spans_.clear();
}

// Leaves the log in place. Keys come in log order, repeated if set more than once.
void WriteSet::each_blind_in(std::string_view begin, std::string_view end,
                             const std::function<void(std::string_view)>& fn) const {
  if (blind_count_ == 0 || !(begin < end)) return;
  const bool overlaps = std::any_of(spans_.begin(), spans_.end(), [&](const auto& span) {
    return std::string_view(span.first) < end && begin <= std::string_view(span.second);
  });
  if (!overlaps) return;
  each_put(blind_, [&](std::string_view key, std::string_view) {
    if (begin <= key && key < end) fn(key);
  });
}

void WriteSet::set(std::string_view key, std::string_view value) {
  // Must precede the change: a blind set of this key left in the log would overwrite the newer
  // value when replayed.
  before_indexed_key(key);
  auto& op = points_[std::string(key)];
  op.kind = PointOp::Kind::set;
  op.value.assign(value);
  op.operands.clear();
}

void WriteSet::clear(std::string_view key, bool once) {
  before_indexed_key(key);
  // Whatever this transaction wrote to the key before never reaches the
  // store (one record a key): what a single delete meets is the stored
  // value.
  auto& op = points_[std::string(key)];
  op.kind = PointOp::Kind::clear;
  op.value.clear();
  op.operands.clear();
  op.once = once;
}

void WriteSet::clear_range(std::string_view begin, std::string_view end) {
  if (!(begin < end)) return;
  before_indexed(begin, end);
  // From here on, a point operation inside a cleared range is newer than the clear and wins over
  // it.
  points_.erase(points_.lower_bound(begin), points_.lower_bound(end));
  std::string b(begin), e(end);
  // Merge with every range that overlaps or touches [b, e).
  auto it = cleared_.upper_bound(b);
  // Ranges neither overlap nor touch, so at most one starting at or before b can reach it. With
  // [a, c) and [e, g) held, clearing [c, e) leaves [a, g).
  if (it != cleared_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= b) {
      b = prev->first;
      if (prev->second > e) e = prev->second;
      it = cleared_.erase(prev);
    }
  }
  while (it != cleared_.end() && it->first <= e) {
    if (it->second > e) e = it->second;
    it = cleared_.erase(it);
  }
  cleared_.emplace(std::move(b), std::move(e));
}

void WriteSet::settle_adds(std::string_view key, std::string value) {
  auto it = points_.find(key);
  if (it == points_.end() || it->second.kind != PointOp::Kind::add) return;
  it->second.kind = PointOp::Kind::set;
  it->second.value = std::move(value);
  // The sum already includes them.
  it->second.operands.clear();
}

void WriteSet::add(std::string_view key, std::string_view operand) {
  before_indexed_key(key);
  auto it = points_.find(key);
  if (it != points_.end()) {
    auto& op = it->second;
    // After a set or clear the value is known, so the sum is made here; otherwise the operands
    // wait for the stored value.
    switch (op.kind) {
      case PointOp::Kind::set: op.value = apply_add(op.value, operand); return;
      case PointOp::Kind::clear:
        op.kind = PointOp::Kind::set;
        op.value = apply_add(std::nullopt, operand);
        return;
      case PointOp::Kind::add: op.operands.emplace_back(operand); return;
    }
  }
  auto& op = points_[std::string(key)];
  // The range hides any stored value, so the add starts from an absent one.
  if (cleared_range(key)) {
    op.kind = PointOp::Kind::set;
    op.value = apply_add(std::nullopt, operand);
  } else {
    op.kind = PointOp::Kind::add;
    op.operands.emplace_back(operand);
  }
}

// Null means no point operation; the key may still lie in a cleared range. The pointer leads into
// the index, so a `clear_range` over the key invalidates it.
const PointOp* WriteSet::point(std::string_view key) const {
  if (blind_count_ != 0) settle_key(key);
  auto it = points_.find(key);
  return it == points_.end() ? nullptr : &it->second;
}

const std::pair<const std::string, std::string>* WriteSet::cleared_range(
    std::string_view key) const {
  auto it = cleared_.upper_bound(key);
  if (it == cleared_.begin()) return nullptr;
  --it;
  // The end is exclusive: [b, d) covers c but not d.
  return std::string_view(it->second) > key ? &*it : nullptr;
}

WriteSet WriteSet::slice(std::string_view begin, std::string_view end) const {
  settle(begin, end);
  WriteSet out;
  for (auto it = points_.lower_bound(begin); it != points_.end() && it->first < end; ++it)
    out.points_.emplace_hint(out.points_.end(), it->first, it->second);
  // Ranges are disjoint and sorted: the first overlapping one may start
  // before `begin`.
  auto r = cleared_.upper_bound(begin);
  if (r != cleared_.begin() && std::prev(r)->second > begin) --r;
  // Ranges are copied whole, so they may reach past the slice's bounds.
  for (; r != cleared_.end() && std::string_view(r->first) < end; ++r)
    out.cleared_.emplace_hint(out.cleared_.end(), r->first, r->second);
  return out;
}

}  // namespace mirvak::kv::embedded
