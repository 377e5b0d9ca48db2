// Process-wide counts of the retryable failures that retry loops (Database::run)
// answered with another attempt, by kind: what a contended key costs, for
// benchmarks and diagnostics.
#pragma once

#include <cstdint>

namespace mirvak::kv {

struct RetryCounts {
  std::uint64_t conflicts = 0;       // not_committed
  std::uint64_t too_old = 0;         // transaction_too_old
  std::uint64_t unknown_result = 0;  // commit_unknown_result
  std::uint64_t other = 0;           // any other retryable error
  std::uint64_t total() const { return conflicts + too_old + unknown_result + other; }
};

// The counts since the process started.
RetryCounts retry_counts();

}  // namespace mirvak::kv
