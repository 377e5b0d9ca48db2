#include "adminapi/ops/state.hpp"

#include <cstdio>

namespace mirvak::adminapi {

std::string utc_stamp(std::uint64_t secs) {
  const std::uint64_t days = secs / 86400;
  const std::uint64_t rem = secs % 86400;
  // Civil date of a day count since 1970-01-01 (proleptic Gregorian).
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::uint64_t year = yoe + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ", static_cast<unsigned long long>(year),
                static_cast<unsigned long long>(month), static_cast<unsigned long long>(day),
                static_cast<unsigned long long>(rem / 3600), static_cast<unsigned long long>(rem % 3600 / 60),
                static_cast<unsigned long long>(rem % 60));
  return buf;
}

}  // namespace mirvak::adminapi
