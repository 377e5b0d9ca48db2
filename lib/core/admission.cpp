/*
 * Keeps a process-wide list of refusal notes and logs the counts that no later refusal has carried
 * out. A note joins the list when built and leaves it when destroyed, both under the mutex the
 * flush holds. The flush and note() compete for one due time and one count, so a refusal is
 * reported once.
 */
#include "core/admission.hpp"

#include <algorithm>
#include <vector>

#include "core/log.hpp"

namespace mirvak::core {

namespace {

// Every live note, for the flush; never destroyed, as notes of static
// storage end after it would.
struct Notes {
  std::mutex mu;
  std::vector<RefusalNote*> all;
};

Notes& notes() {
  static Notes* n = new Notes();
  return *n;
}

}  // namespace

RefusalNote::RefusalNote(metrics::Counter* counter, std::chrono::seconds every)
    : counter_(counter), every_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(every).count()) {
  Notes& n = notes();
  std::lock_guard lock(n.mu);
  n.all.push_back(this);
}

RefusalNote::~RefusalNote() {
  Notes& n = notes();
  // Waits out a running flush, which uses the listed pointers under this mutex.
  std::lock_guard lock(n.mu);
  std::erase(n.all, this);
}

std::optional<std::uint64_t> RefusalNote::take_overdue() {
  if (pending_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  const std::int64_t now = now_ns();
  std::int64_t due = next_ns_.load(std::memory_order_relaxed);
  if (now < due) return std::nullopt;
  // Moving the due time claims the line; a caller that loses the race leaves the count to the
  // winner.
  if (!next_ns_.compare_exchange_strong(due, now + every_ns_, std::memory_order_relaxed)) return std::nullopt;
  const std::uint64_t carried = pending_.exchange(0, std::memory_order_relaxed);
  if (carried == 0) return std::nullopt;
  return carried;
}

void RefusalNote::flush_overdue() {
  Notes& n = notes();
  // Held through the logging, so nothing called below may create or destroy a note: the mutex is
  // not recursive.
  std::lock_guard lock(n.mu);
  for (RefusalNote* note : n.all) {
    if (auto carried = note->take_overdue()) {
      const std::string_view limit = note->counter_ ? metrics::counter_name(note->counter_) : std::string_view();
      MIRVAK_INFO("mirvak::admission", "refusals at a limit since its last line",
                  {"limit", std::string(limit.empty() ? "unnamed" : limit)}, {"refused", *carried});
    }
  }
}

}  // namespace mirvak::core
