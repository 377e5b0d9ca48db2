// Date arithmetic of the date and currentdate tests: civil day counts,
// calendar fields of an instant seen at a fixed offset, the date-part texts,
// the ":zone" argument and the parser of Date header values. Every zone is a
// fixed offset; no time-zone database is read.
#pragma once

#include "sieve/script.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::sieve {

struct DateFields {
  std::int64_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t offset = 0;   // seconds east of UTC
  std::int64_t weekday = 4;  // 0 is Sunday
  std::int64_t julian = 40587;  // Modified Julian Day
};

// The fields of an instant (seconds since the epoch) seen at an offset.
DateFields date_fields(std::int64_t instant, std::int64_t offset);

// The text of one date part.
std::string date_part_value(const DateFields& f, DatePart part);

// A ":zone" argument ("+hhmm" / "-hhmm") as seconds east of UTC, or the error line.
std::expected<std::int64_t, std::string> parse_zone_offset(std::string_view text);

// A Date header value as (instant, written offset), or nothing.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_date_header(std::string_view value);

}  // namespace mirvak::sieve
