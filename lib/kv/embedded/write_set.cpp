#include "kv/embedded/write_set.hpp"

namespace mirvak::kv::embedded {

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

std::optional<std::string> apply_adds(std::optional<std::string_view> base,
                                      const std::vector<std::string>& operands) {
  std::optional<std::string> value;
  if (base) value.emplace(*base);
  for (const auto& op : operands) value = apply_add(value, op);
  return value;
}

void WriteSet::set(std::string_view key, std::string_view value) {
  auto& op = points_[std::string(key)];
  op.kind = PointOp::Kind::set;
  op.value.assign(value);
  op.operands.clear();
}

void WriteSet::clear(std::string_view key) {
  auto& op = points_[std::string(key)];
  op.kind = PointOp::Kind::clear;
  op.value.clear();
  op.operands.clear();
}

void WriteSet::clear_range(std::string_view begin, std::string_view end) {
  if (!(begin < end)) return;
  points_.erase(points_.lower_bound(begin), points_.lower_bound(end));
  std::string b(begin), e(end);
  // Merge with every range that overlaps or touches [b, e).
  auto it = cleared_.upper_bound(b);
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

void WriteSet::add(std::string_view key, std::string_view operand) {
  auto it = points_.find(key);
  if (it != points_.end()) {
    auto& op = it->second;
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
  if (cleared_range(key)) {
    op.kind = PointOp::Kind::set;
    op.value = apply_add(std::nullopt, operand);
  } else {
    op.kind = PointOp::Kind::add;
    op.operands.emplace_back(operand);
  }
}

const PointOp* WriteSet::point(std::string_view key) const {
  auto it = points_.find(key);
  return it == points_.end() ? nullptr : &it->second;
}

const std::pair<const std::string, std::string>* WriteSet::cleared_range(
    std::string_view key) const {
  auto it = cleared_.upper_bound(key);
  if (it == cleared_.begin()) return nullptr;
  --it;
  return std::string_view(it->second) > key ? &*it : nullptr;
}

WriteSet WriteSet::slice(std::string_view begin, std::string_view end) const {
  WriteSet out;
  for (auto it = points_.lower_bound(begin); it != points_.end() && it->first < end; ++it)
    out.points_.emplace_hint(out.points_.end(), it->first, it->second);
  // Ranges are disjoint and sorted: the first overlapping one may start
  // before `begin`.
  auto r = cleared_.upper_bound(begin);
  if (r != cleared_.begin() && std::prev(r)->second > begin) --r;
  for (; r != cleared_.end() && std::string_view(r->first) < end; ++r)
    out.cleared_.emplace_hint(out.cleared_.end(), r->first, r->second);
  return out;
}

}  // namespace mirvak::kv::embedded
