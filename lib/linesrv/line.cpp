// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "linesrv/line.hpp"

#include "core/unicode.hpp"
#include "linesrv/conn.hpp"

namespace mirvak::linesrv {

boost::asio::awaitable<std::optional<std::string>> read_line_capped(LineReader& r, std::chrono::seconds idle) {
  auto line = co_await read_line_bytes(r, idle);
  if (!line) co_return std::nullopt;
  co_return core::decode_utf8_lossy(*line);
}

boost::asio::awaitable<std::optional<std::string>> read_line_bytes(LineReader& r, std::chrono::seconds idle) {
  if (r.ended) co_return std::nullopt;
  auto& c = r.conn;
  // The connection's reader counts the line feed in its cap.
  auto line = co_await c.read_line(kMaxLine + 1, idle);
  if (!line) {
    r.ended = true;
    if (c.buffer().empty()) co_return std::nullopt;
    std::string rest = std::move(c.buffer());
    c.buffer().clear();
    co_return rest;
  }
  line->pop_back();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  co_return line;
}

}  // namespace mirvak::linesrv
