/*
 * Builds filter ids from the current Unix time and a shared counter, both in hex.
 */
#include "filter_id.hpp"

#include <fmt/format.h>

namespace mirvak::daemon::filter_id {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string format(std::uint64_t unix_seconds, std::uint64_t seq) {
  // For example, 255 seconds and sequence 16 give fff-10.
  return fmt::format("f{:x}-{:x}", unix_seconds, seq);
}

std::string next() {
  const std::uint64_t seq = SEQ.fetch_add(1, std::memory_order_relaxed);
  return format(unix_seconds(std::chrono::system_clock::now()), seq);
}

}  // namespace mirvak::daemon::filter_id
