// The owning cell's side of a session handed to another cell: reading the
// upstream's reply lines under a time limit, and the checks made before a
// client's credentials are replayed there.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "cellproxy/dialer.hpp"


namespace mirvak::linesrv {

// Bytes the owning cell sent and the hand-off has not consumed yet.
struct UpstreamReader {
  cellproxy::TlsStream& stream;
  std::string buffer;
};

// Time allowed for each upstream line.
inline constexpr std::chrono::seconds kUpstreamLineLimit{30};
// Longest upstream line kept; a longer one is an error.
inline constexpr std::size_t kMaxUpstreamLine = 65536;

// One upstream line, line feed included. Errors: "upstream <label> timed
// out", "upstream <label>: <reason>", "upstream closed before <label>".
boost::asio::awaitable<std::expected<std::string, std::string>> read_upstream_line(UpstreamReader& r,
                                                                                    std::string_view label);

// Whether the text holds a control character (U+0000 to U+001F, U+007F to
// U+009F).
bool has_control(std::string_view text);

// The text in double quotes with backslash escapes (quotes, backslashes and
// control characters), as error texts show foreign lines.
std::string debug_quoted(std::string_view text);

}  // namespace mirvak::linesrv
