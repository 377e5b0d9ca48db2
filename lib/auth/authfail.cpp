/*
 * Stores failure counters as big-endian byte strings of 12, 20 or 28 bytes, reads them back, and
 * derives the counter that follows another failure.
 */
#include "auth/authfail.hpp"

#include "core/bytes.hpp"

namespace mirvak::auth::authfail {

std::string encode(std::uint32_t count, std::uint64_t locked_until) {
  std::string out;
  core::put_be32(out, count);
  core::put_be64(out, locked_until);
  return out;
}

std::string encode(const Counter& c) {
  std::string out = encode(c.count, c.locked_until);
  core::put_be64(out, c.last_failure);
  if (c.window_start != 0) core::put_be64(out, c.window_start);
  return out;
}

Counter decode(std::optional<std::string_view> value) {
  // A missing or too short value counts as no failures; later fields are read only when present.
  if (!value || value->size() < 12) return {};
  Counter c;
  c.count = *core::get_be32(*value);
  c.locked_until = *core::get_be64(value->substr(4));
  if (value->size() >= 20) c.last_failure = *core::get_be64(value->substr(12));
  if (value->size() >= 28) c.window_start = *core::get_be64(value->substr(20));
  return c;
}

Counter next(const Counter& previous, std::uint64_t now) {
  Counter c;
  // Stops at the maximum, since wrapping to 0 would lift the lock.
  c.count = previous.count == UINT32_MAX ? UINT32_MAX : previous.count + 1;
  c.locked_until = c.count >= kThreshold ? now + kLockSecs : 0;
  c.last_failure = now;
  return c;
}

}  // namespace mirvak::auth::authfail
