// The buffered writes of one embedded transaction, kept collapsed so that
// reads can consult them ("read your writes") and the committer can apply
// them: cleared ranges first, then the point operations that followed them.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // The stored value, if any, goes by a single delete (WriteSet::clear with `once`):
  // a clear is one, and a set after it (an add after a clear is a set) is
  // one followed by the put.
  bool once = false;
};

class WriteSet {
 public:
  using Points = std::map<std::string, PointOp, std::less<>>;
  using Ranges = std::map<std::string, std::string, std::less<>>;  // begin -> end, disjoint

  // A set the transaction does not expect to read back or touch again (the
  // full-text postings of a delivery: hundreds of keys nothing else in the
  // transaction reads). It is kept as its write-batch record, not in the
  // index, and comes after everything else the set holds. Ascending keys
  // set one after another form a run; any other operation ends the run,
  // and an operation or read on a key inside a run's span first moves the
  // blind sets into the index, so that reads and order stay exact.
  void set_blind(std::string_view key, std::string_view value);

  void set(std::string_view key, std::string_view value);
  // With `once`, a clear of a key that was put at most once since it was
  // last removed (Transaction::clear_once).
  void clear(std::string_view key, bool once = false);
  void clear_range(std::string_view begin, std::string_view end);
  void add(std::string_view key, std::string_view operand);

  // The adds on `key` become a set of `value`: what they give on the base
  // the transaction has just read (with a conflict range), so the stored
  // value it commits is known. A store keeps a plain value then instead of
  // one more operand that every later read of the key has to add up.
  // Nothing happens unless the operation on `key` is adds.
  void settle_adds(std::string_view key, std::string value);

  // The point operation on `key`, if any (moving blind sets into the index
  // first when `key` is in one's span).
  const PointOp* point(std::string_view key) const;
  // The cleared range containing `key`, if any.
  const std::pair<const std::string, std::string>* cleared_range(std::string_view key) const;

  // A copy holding what bears on reads of [begin, end): the point
  // operations inside it and the cleared ranges that overlap it (the blind
  // sets among them moved into the index first).
  WriteSet slice(std::string_view begin, std::string_view end) const;
  // Moves the blind sets into the index when a run's span overlaps
  // [begin, end); before reading points() of that range.
  void settle(std::string_view begin, std::string_view end) const;

  // The indexed operations (without the blind sets).
  const Points& points() const { return points_; }
  const Ranges& cleared() const { return cleared_; }
  // The blind sets' write-batch records (batch_records.hpp), in order, and
  // how many; they follow every indexed operation.
  const std::string& blind_records() const { return blind_; }
  std::uint32_t blind_count() const { return blind_count_; }
  // Each blind set's key and record, in key order (sets of one key in the
  // order they were made).
  struct BlindRecord {
    std::string_view key;
    std::string_view record;
  };
  std::vector<BlindRecord> sorted_blind() const;
  // The runs of blind sets: first and last key of each (both included).
  const std::vector<std::pair<std::string, std::string>>& blind_spans() const { return spans_; }
  // Calls `fn` with every key in [begin, end) that a blind set wrote.
  void each_blind_in(std::string_view begin, std::string_view end,
                     const std::function<void(std::string_view)>& fn) const;

  bool empty() const { return points_.empty() && cleared_.empty() && blind_count_ == 0; }
  void reset() {
    points_.clear();
    cleared_.clear();
    blind_.clear();
    blind_count_ = 0;
    spans_.clear();
    in_run_ = false;
  }

 private:
  // Ends the current run of blind sets and settles [begin, end).
  void before_indexed(std::string_view begin, std::string_view end) {
    in_run_ = false;
    if (blind_count_ != 0) settle(begin, end);
  }
  void before_indexed_key(std::string_view key) {
    in_run_ = false;
    if (blind_count_ != 0) settle_key(key);
  }
  void settle_key(std::string_view key) const;
  void move_blind_to_index() const;

  // Mutable: a read moves blind sets into the index (the same contents).
  mutable Points points_;
  Ranges cleared_;
  mutable std::string blind_;
  mutable std::uint32_t blind_count_ = 0;
  mutable std::vector<std::pair<std::string, std::string>> spans_;
  bool in_run_ = false;
};

}  // namespace mirvak::kv::embedded
