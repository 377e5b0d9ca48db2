// The time and identity stamps of new directory records: the clock in whole
// seconds, its RFC 3339 form, and random record ids.
#pragma once

#include <cstdint>
#include <string>

namespace mirvak::admin {

// Whole seconds since the Unix epoch; 0 when the clock reads before 1970.
std::uint64_t now_secs();
// "1970-01-01T00:00:00Z"; years above 9999 keep all their digits.
std::string rfc3339(std::uint64_t secs);
// A random version-4 UUID, 36 characters, lower-case, hyphenated.
std::string new_uuid();

}  // namespace mirvak::admin
