// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "linesrv/upstream.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <utility>
#include <variant>

#include "core/awaitable_ops.hpp"
#include "core/unicode.hpp"

namespace mirvak::linesrv {

namespace asio = boost::asio;
using asio::use_awaitable;

asio::awaitable<std::expected<std::string, std::string>> read_upstream_line(UpstreamReader& r,
                                                                             std::string_view label) {
  using namespace mirvak::core::awaitable_ops;
  const std::string what(label);
  asio::steady_timer timer(r.stream.get_executor(), kUpstreamLineLimit);
  for (;;) {
    if (auto lf = r.buffer.find('\n'); lf != std::string::npos) {
      std::string line = r.buffer.substr(0, lf + 1);
      r.buffer.erase(0, lf + 1);
      co_return line;
    }
    if (r.buffer.size() > kMaxUpstreamLine) co_return std::unexpected("upstream " + what + ": line too long");
    char chunk[8192];
    boost::system::error_code ec;
    auto first = co_await (r.stream.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec)) ||
                           timer.async_wait(use_awaitable));
    if (first.index() == 1) co_return std::unexpected("upstream " + what + " timed out");
    const std::size_t n = std::get<0>(first);
    r.buffer.append(chunk, n);
    if (n > 0) continue;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      if (r.buffer.empty()) co_return std::unexpected("upstream closed before " + what);
      // A last line without its line feed.
      co_return std::exchange(r.buffer, std::string());
    }
    if (ec) co_return std::unexpected("upstream " + what + ": " + ec.message());
  }
}

bool has_control(std::string_view text) {
  while (!text.empty()) {
    const auto d = core::decode_utf8_one(text);
    const char32_t c = d.code_point;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    text.remove_prefix(d.length == 0 ? 1 : d.length);
  }
  return false;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char esc[16];
          std::snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace mirvak::linesrv
