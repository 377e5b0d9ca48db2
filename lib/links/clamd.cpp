// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "links/clamd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>

#include "core/unicode.hpp"
#include "net/connector.hpp"

namespace mirvak::links {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kMaxReply = 4096;
constexpr std::size_t kMaxShown = 256;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Text from the scanner as we show it: no control characters, bounded.
std::string sanitise(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) continue;
    if (out.size() >= kMaxShown) break;
    out.push_back(static_cast<char>(c));
  }
  // Never cut a UTF-8 sequence in two.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) {
    std::size_t lead = out.size() - 1;
    while (lead > 0 && (static_cast<unsigned char>(out[lead]) & 0xC0) == 0x80) --lead;
    unsigned char c = static_cast<unsigned char>(out[lead]);
    std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (out.size() - lead >= want) break;
    out.resize(lead);
  }
  return out;
}

Unavailable unavailable(Unavailable::Kind kind, std::string detail) { return Unavailable{kind, std::move(detail)}; }

std::string be32(std::uint32_t n) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(n >> 24);
  s[1] = static_cast<char>(n >> 16);
  s[2] = static_cast<char>(n >> 8);
  s[3] = static_cast<char>(n);
  return s;
}

// Sends the request and reads one zero-terminated reply.
template <class Socket>
asio::awaitable<std::expected<ScanVerdict, Unavailable>> exchange(Socket& socket, std::string_view bytes) {
  bool write_failed = false;
  auto send = [&](std::string_view data) -> asio::awaitable<void> {
    if (write_failed) co_return;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) write_failed = true;
  };
  co_await send(std::string_view("zINSTREAM\0", 10));
  for (std::size_t at = 0; at < bytes.size() && !write_failed; at += kChunk) {
    auto part = bytes.substr(at, kChunk);
    co_await send(be32(static_cast<std::uint32_t>(part.size())));
    co_await send(part);
  }
  co_await send(std::string_view("\0\0\0\0", 4));

  // One reply, read even after a failed write: clamd answers "INSTREAM size
  // limit exceeded" and closes while we are still sending.
  std::string reply;
  char buf[512];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    std::string_view got(buf, n);
    auto zero = got.find('\0');
    reply.append(got.substr(0, zero));
    if (reply.size() > kMaxReply)
      co_return std::unexpected(unavailable(Unavailable::Kind::Protocol, "reply too long to be a clamd verdict"));
    if (zero != std::string_view::npos) break;
    if (ec) {
      if (write_failed)
        co_return std::unexpected(unavailable(Unavailable::Kind::Unreachable, "the scanner closed the connection"));
      co_return std::unexpected(unavailable(Unavailable::Kind::Protocol, "the reply was truncated or absent"));
    }
  }
  std::string text = core::decode_utf8_lossy(reply);
  if (std::string_view(text).find("size limit exceeded") != std::string_view::npos)
    co_return std::unexpected(unavailable(Unavailable::Kind::TooLarge, "the scanner's stream limit was exceeded"));
  co_return parse_instream_reply(text);
}

asio::awaitable<std::expected<ScanVerdict, Unavailable>> scan_unix(const std::string& path, std::string_view bytes) {
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(executor);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(unavailable(Unavailable::Kind::Unreachable, ec.message()));
  co_return co_await exchange(socket, bytes);
}

std::optional<std::pair<std::string, std::uint16_t>> host_port(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::uint16_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (host.empty() || ec != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  return std::pair{std::string(host), p};
}

asio::awaitable<std::expected<ScanVerdict, Unavailable>> scan_tcp(const std::string& where,
                                                                  std::chrono::milliseconds timeout,
                                                                  std::string_view bytes) {
  auto target = host_port(where);
  if (!target)
    co_return std::unexpected(unavailable(Unavailable::Kind::Unreachable, "not a host:port address: " + where));
  auto socket = co_await net::Connector::system()->connect(target->first, target->second, timeout);
  if (!socket) {
    if (socket.error().kind == net::NetError::Kind::Timeout)
      co_return std::unexpected(unavailable(Unavailable::Kind::Timeout, socket.error().to_string()));
    co_return std::unexpected(unavailable(Unavailable::Kind::Unreachable, socket.error().to_string()));
  }
  co_return co_await exchange(*socket, bytes);
}

}  // namespace

std::string_view Unavailable::kind_name() const {
  switch (kind) {
    case Kind::Unreachable: return "unreachable";
    case Kind::Timeout: return "timeout";
    case Kind::TooLarge: return "too_large";
    case Kind::Protocol: return "protocol";
    case Kind::EngineError: return "engine_error";
  }
  return "protocol";
}

std::expected<ClamdAddr, std::string> ClamdAddr::parse(std::string_view text) {
  std::string_view t = trim(text);
  auto with = [](Kind k, std::string_view rest) -> std::expected<ClamdAddr, std::string> {
    return ClamdAddr{k, std::string(rest)};
  };
  auto refuse = [&] { return std::unexpected(std::string("clamd address unparseable: ") + std::string(text)); };
  if (t.starts_with("tcp://")) return t.size() > 6 ? with(Kind::Tcp, t.substr(6)) : refuse();
  if (t.starts_with("unix://")) return t.size() > 7 ? with(Kind::Unix, t.substr(7)) : refuse();
  if (t.starts_with("unix:")) return t.size() > 5 ? with(Kind::Unix, t.substr(5)) : refuse();
  if (t.starts_with('/')) return with(Kind::Unix, t);
  if (t.find(':') != std::string_view::npos) return with(Kind::Tcp, t);
  return refuse();
}

std::expected<ScanVerdict, Unavailable> parse_instream_reply(std::string_view reply) {
  std::string_view r = trim(reply);
  if (r.empty()) return std::unexpected(unavailable(Unavailable::Kind::Protocol, "empty reply"));
  if (r.size() > 4 && r.ends_with("ERROR")) {
    std::string_view text = trim(r.substr(0, r.size() - 5));
    if (text.starts_with("stream:")) text = trim(text.substr(7));
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return std::unexpected(unavailable(Unavailable::Kind::EngineError, sanitise(trim(text))));
  }
  if (!r.starts_with("stream: "))
    return std::unexpected(unavailable(Unavailable::Kind::Protocol, "reply was not a stream verdict"));
  if (r == "stream: OK") return Clean{};
  if (r.size() >= 14 && r.ends_with(" FOUND")) {
    std::string name = sanitise(trim(r.substr(8, r.size() - 8 - 6)));
    if (name.empty()) return std::unexpected(unavailable(Unavailable::Kind::Protocol, "a detection with no name"));
    return Infected{std::move(name)};
  }
  return std::unexpected(unavailable(Unavailable::Kind::Protocol, "unrecognised verdict"));
}

Clamd::Clamd(ClamdAddr addr, std::chrono::milliseconds timeout, std::uint64_t max_scan_bytes)
    : addr_(std::move(addr)), timeout_(timeout), max_scan_bytes_(max_scan_bytes) {}

asio::awaitable<std::expected<ScanVerdict, Unavailable>> Clamd::instream(std::string_view bytes) const {
  if (bytes.size() > max_scan_bytes_)
    co_return std::unexpected(unavailable(Unavailable::Kind::TooLarge,
                                          "message of " + std::to_string(bytes.size()) + " bytes is over the " +
                                              std::to_string(max_scan_bytes_) + "-byte scan budget"));
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout_);
  auto scan = addr_.kind == ClamdAddr::Kind::Unix ? scan_unix(addr_.where, bytes)
                                                  : scan_tcp(addr_.where, timeout_, bytes);
  auto result = co_await (std::move(scan) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 1)
    co_return std::unexpected(unavailable(Unavailable::Kind::Timeout, "the scanner did not answer in time"));
  co_return std::move(std::get<0>(result));
}

}  // namespace mirvak::links
