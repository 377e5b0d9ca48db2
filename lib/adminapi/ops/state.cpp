#include "adminapi/ops/state.hpp"

#include "core/time.hpp"

#include <cstdio>

namespace mirvak::adminapi {

std::string utc_stamp(std::uint64_t secs) {
  const std::uint64_t days = secs / 86400;
  const std::uint64_t rem = secs % 86400;
  const core::CivilDate c = core::civil_from_days(static_cast<std::int64_t>(days));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ", static_cast<unsigned long long>(c.year),
                static_cast<unsigned long long>(c.month), static_cast<unsigned long long>(c.day),
                static_cast<unsigned long long>(rem / 3600), static_cast<unsigned long long>(rem % 3600 / 60),
                static_cast<unsigned long long>(rem % 60));
  return buf;
}

}  // namespace mirvak::adminapi
