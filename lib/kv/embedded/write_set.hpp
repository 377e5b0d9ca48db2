// The buffered writes of one embedded transaction, kept collapsed so that
// reads can consult them ("read your writes") and the committer can apply
// them: cleared ranges first, then the point operations that followed them.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::kv::embedded {

// FoundationDB's ADD: `base` (absent = empty) zero-extended or truncated to
// the operand's length, plus the operand, little-endian, modulo 2^(8*len).
std::string apply_add(std::optional<std::string_view> base, std::string_view operand);
// Applies a chain of adds in order.
std::optional<std::string> apply_adds(std::optional<std::string_view> base,
                                      const std::vector<std::string>& operands);

struct PointOp {
  enum class Kind : unsigned char { set, clear, add };
  Kind kind = Kind::set;
  std::string value;                  // set: the value written
  std::vector<std::string> operands;  // add: operands on a base this transaction did not write
};

class WriteSet {
 public:
  using Points = std::map<std::string, PointOp, std::less<>>;
  using Ranges = std::map<std::string, std::string, std::less<>>;  // begin -> end, disjoint

  void set(std::string_view key, std::string_view value);
  void clear(std::string_view key);
  void clear_range(std::string_view begin, std::string_view end);
  void add(std::string_view key, std::string_view operand);

  // The point operation on `key`, if any.
  const PointOp* point(std::string_view key) const;
  // The cleared range containing `key`, if any.
  const std::pair<const std::string, std::string>* cleared_range(std::string_view key) const;

  // A copy holding what bears on reads of [begin, end): the point
  // operations inside it and the cleared ranges that overlap it.
  WriteSet slice(std::string_view begin, std::string_view end) const;

  const Points& points() const { return points_; }
  const Ranges& cleared() const { return cleared_; }
  bool empty() const { return points_.empty() && cleared_.empty(); }
  void reset() {
    points_.clear();
    cleared_.clear();
  }

 private:
  Points points_;
  Ranges cleared_;
};

}  // namespace mirvak::kv::embedded
