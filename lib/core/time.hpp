// Clocks. Wall-clock time is for stored records (milliseconds or seconds since
// the Unix epoch); monotonic time is for measuring durations and deadlines.
#pragma once

#include <chrono>
#include <cstdint>

namespace mirvak::core {

std::int64_t now_ms();    // wall clock, milliseconds since the Unix epoch
std::int64_t now_secs();  // wall clock, seconds since the Unix epoch

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

inline MonoTime mono_now() { return MonoClock::now(); }
// Milliseconds on the monotonic clock (arbitrary origin; only differences mean anything).
std::int64_t mono_ms();
// Milliseconds elapsed since `start`.
inline std::int64_t elapsed_ms(MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - start).count();
}

}  // namespace mirvak::core
