// Reading one command line of a line-oriented server with a fixed cap.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace mirvak::linesrv {

class Conn;

// Bytes a command line may hold before its line feed (a carriage return
// included).
inline constexpr std::size_t kMaxLine = 8192;

// A connection's command lines. Holds only whether the input has ended; the
// pending bytes stay in the connection's own buffer.
struct LineReader {
  Conn& conn;
  bool ended = false;
};

// The next line without its line end (one trailing CR removed), with
// ill-formed UTF-8 replaced by U+FFFD; none at end of input with nothing
// pending. Bytes pending at end of input make a last line (kept as they
// are). A line over kMaxLine throws Conn::LineTooLong as soon as that many
// bytes have arrived; silence longer than `idle` throws Conn::TimedOut.
boost::asio::awaitable<std::optional<std::string>> read_line_capped(LineReader& r, std::chrono::seconds idle);
// The same line as its bytes, ill-formed UTF-8 kept as it came.
boost::asio::awaitable<std::optional<std::string>> read_line_bytes(LineReader& r, std::chrono::seconds idle);

}  // namespace mirvak::linesrv
