// The authentication-failure counter of one login name: a 12-byte record
// (count, big-endian u32; locked-until, big-endian u64 seconds), optionally
// followed by the time of the last failure (big-endian u64), which lets old
// records be swept, and for a name's count across networks (the ceiling's,
// NameCeiling) by the start of its window (big-endian u64). Five consecutive
// failures lock the name for 900 seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::auth::authfail {

inline constexpr std::uint32_t kThreshold = 5;
inline constexpr std::uint64_t kLockSecs = 900;

struct Counter {
  std::uint32_t count = 0;
  std::uint64_t locked_until = 0;
  std::uint64_t last_failure = 0;  // 0 when the record does not carry it
  std::uint64_t window_start = 0;  // a count across networks only
  friend bool operator==(const Counter&, const Counter&) = default;
};

std::string encode(std::uint32_t count, std::uint64_t locked_until);
// With the last-failure time, and the window's start when it is not 0.
std::string encode(const Counter& c);
// Absent or shorter than 12 bytes: zeros. Longer: the first 12 (and the
// last-failure time when 20 or more, the window's start when 28 or more).
Counter decode(std::optional<std::string_view> value);
// The counter after one more failure at `now`.
Counter next(const Counter& previous, std::uint64_t now);

}  // namespace mirvak::auth::authfail
