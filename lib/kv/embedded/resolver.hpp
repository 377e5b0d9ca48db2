// The conflict resolver of the embedded engine.
//
// It remembers the key ranges written recently with the version of the
// commit that wrote them, and answers whether any commit newer than a
// transaction's read version wrote into one of its read conflict ranges.
// Only the committer thread uses it.
//
// The writes are kept in runs, oldest first, each covering a stretch of
// versions that follows the previous run's. A run is two sorted tables: the
// single keys written (each with the newest version that wrote it) and the
// written ranges as a step function (each step with the newest version
// covering it, 0 for none). Each table keeps its keys back to back in one
// buffer and a max tree over its versions, so "did a version above v write
// into [b, e)" is two binary searches and a walk up the tree. Every commit
// adds one run; the newest runs are merged pairwise while the older of the
// two is no larger, up to a size limit, so a few runs cover the last
// versions and a check at a recent read version visits only those. Runs
// wholly at or below the horizon are dropped; merging leaves out what the
// horizon has passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::kv::embedded {

struct KeyRange {
  std::string begin;
  std::string end;  // exclusive
};

class Resolver {
 public:
  // Runs are merged while the result stays within this many keys.
  static constexpr std::size_t kMergeLimit = 8192;

  explicit Resolver(std::size_t merge_limit = kMergeLimit) : merge_limit_(merge_limit) {}

  // True when a commit with a version above `read_version` wrote into any of
  // `ranges`.
  bool conflicts(const std::vector<KeyRange>& ranges, std::uint64_t read_version) const;
  // Records the write conflict ranges of a commit at `version` (versions
  // only grow).
  void add(const std::vector<KeyRange>& ranges, std::uint64_t version);
  // Forgets everything at or below `version`; read versions below it can no
  // longer be checked (the caller refuses them as too old).
  void forget_through(std::uint64_t version);
  std::uint64_t horizon() const { return horizon_; }
  // Keys kept (single keys and range steps over all runs).
  std::size_t size() const;
  // Runs kept (tests and diagnostics).
  std::size_t runs() const { return runs_.size(); }

 private:
  // Sorted distinct keys, each with a version, and a max tree over them.
  class Table {
   public:
    std::size_t size() const { return tree_.size() / 2; }
    bool empty() const { return tree_.empty(); }
    std::size_t bytes() const { return bytes_.size(); }
    std::string_view key(std::size_t i) const {
      return std::string_view(bytes_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]);
    }
    std::uint64_t value(std::size_t i) const { return tree_[size() + i]; }
    // First index whose key is >= `k` (lower) or > `k` (upper).
    std::size_t lower_bound(std::string_view k) const;
    std::size_t upper_bound(std::string_view k) const;
    // True when a version above `version` is among indexes [lo, hi).
    bool any_above(std::size_t lo, std::size_t hi, std::uint64_t version) const;

    // Building: keys in ascending order, then finish() once.
    void reserve(std::size_t keys, std::size_t bytes);
    void append(std::string_view k, std::uint64_t v);
    void finish();

   private:
    std::string bytes_;
    std::vector<std::size_t> offsets_{0};
    // tree_[n + i] is the version of key i; tree_[i] = max(tree_[2i], tree_[2i + 1]).
    // While building, only the leaves are appended (then shifted by finish()).
    std::vector<std::uint64_t> tree_;
  };

  struct Run {
    Table points;  // single keys written
    Table steps;   // ranges written: [key(i), key(i + 1)) last written by value(i); the last step is 0
    std::uint64_t newest = 0;
    std::size_t size() const { return points.size() + steps.size(); }
    bool empty() const { return points.empty() && steps.empty(); }
    bool intersects(std::string_view begin, std::string_view end, bool point, std::uint64_t version) const;
  };

  static Run merge(const Run& older, const Run& newer, std::uint64_t horizon);

  std::vector<Run> runs_;  // oldest first
  std::uint64_t horizon_ = 0;
  std::size_t merge_limit_;
};

}  // namespace mirvak::kv::embedded
