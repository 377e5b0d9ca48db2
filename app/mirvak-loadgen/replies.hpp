// Reading the server's reply lines: SMTP reply codes and continuation, IMAP
// tagged completions and EXISTS updates. Pure functions over one line (with
// its line ending), shared by the modes and fuzzed on their own.
#pragma once


#include "core/text.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace mirvak::loadgen::replies {

// The first three bytes of an SMTP reply line as an unsigned decimal number
// (a leading "+" accepted, so "+25" reads 25); 0 when they are not one or
// the line is shorter than three bytes.
std::uint16_t smtp_code(std::string_view line);

// Whether an SMTP reply line is followed by more lines of the same reply:
// it is longer than three bytes and its fourth byte is not a space (so
// "250\r\n" continues, its fourth byte being CR).
bool smtp_continues(std::string_view line);

// How an IMAP line answers the command tagged `tag`: Ok or Refused (NO,
// BAD) when it begins with the tag and then, after white space, with that
// word; Other for every other line.
enum class Tagged { Other, Ok, Refused };
Tagged imap_tagged(std::string_view line, std::string_view tag);

// The size an untagged "* N EXISTS" line reports (the word in any case).
std::optional<std::uint64_t> imap_exists(std::string_view line);

// `s` without ASCII white space at either end (core/text.hpp).
using core::trim;

}  // namespace mirvak::loadgen::replies
