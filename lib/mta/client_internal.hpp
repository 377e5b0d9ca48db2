// How the SMTP client reads a remote server's replies (client.cpp), visible
// for the tests and the fuzz target. Not for other callers.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::mta::client_internal {

struct Reply {
  unsigned code = 0;
  std::string text;  // every line as received, line ends included
};

// The next line (its LF included) taken off the front of `buffer`; none
// while no LF has arrived; "reply line too long" when the line, or what
// has arrived of it, holds more than `max` bytes.
std::expected<std::optional<std::string>, std::string> take_reply_line(std::string& buffer, std::size_t max);
// Adds one line to the reply; true when it is the reply's last line (no
// "-" after the code).
bool add_reply_line(Reply& reply, std::string_view line);
// An EHLO keyword offered on a line of the reply ("250-8BITMIME", "250 SMTPUTF8 ...").
bool offers(std::string_view reply, std::string_view keyword);

}  // namespace mirvak::mta::client_internal
