/*
 * Reads the system clock, renders a count of seconds as UTC text by integer arithmetic, and shapes
 * random bytes into an id. The functions share no state, so a record's two time fields agree only
 * if both come from one clock reading.
 */
#include "admin/stamps.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/time.hpp"

#include <chrono>
#include <cstdio>

namespace mirvak::admin {

std::uint64_t now_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A negative count would wrap to a huge value in the cast.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string rfc3339(std::uint64_t secs) {
  // For 90061 the day is 1 and 3661 seconds remain, giving 1970-01-02T01:01:01Z.
  const std::uint64_t sod = secs % 86400;
  const std::uint64_t hour = sod / 3600, minute = (secs / 60) % 60, second = secs % 60;
  const core::CivilDate date = core::civil_from_days(static_cast<std::int64_t>(secs / 86400));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04llu-%02u-%02uT%02llu:%02llu:%02lluZ",
                static_cast<unsigned long long>(date.year), date.month, date.day,
                static_cast<unsigned long long>(hour),
                static_cast<unsigned long long>(minute), static_cast<unsigned long long>(second));
  return buf;
}

std::string new_uuid() {
  std::string b = core::random_bytes(16);
  // The high half of byte 6 becomes 4, and the top two bits of byte 8 become 10, so 0xFF there
  // turns into 0xBF.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string hex = core::hex_encode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20);
}

}  // namespace mirvak::admin
