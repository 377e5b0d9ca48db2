// A log line for an event that may come in floods (a limit refusing one
// client after another): written at the first event, then at most once per
// interval, each time with the number of events left unlogged since the
// line before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace mirvak::core {

class LogEvery {
 public:
  explicit LogEvery(std::chrono::seconds every = std::chrono::seconds(60)) : every_(every) {}
  LogEvery(const LogEvery&) = delete;
  LogEvery& operator=(const LogEvery&) = delete;

  // Whether this event's line is to be written; then `skipped` is the
  // events not logged since the last line (else it is left alone).
  bool due(std::uint64_t& skipped) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t next = next_.load(std::memory_order_relaxed);
    if (now >= next &&
        next_.compare_exchange_strong(next, now + std::chrono::nanoseconds(every_).count(), std::memory_order_relaxed)) {
      skipped = skipped_.exchange(0, std::memory_order_relaxed);
      return true;
    }
    skipped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

 private:
  std::chrono::seconds every_;
  std::atomic<std::int64_t> next_{INT64_MIN};
  std::atomic<std::uint64_t> skipped_{0};
};

}  // namespace mirvak::core
