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


asio::awaitable<std::expected<ScanVerdict, Unavailable>> scan_tcp(const std::string& where,
                                                                  std::chrono::milliseconds timeout,
                                                                  std::string_view bytes) {
  auto target = net::split_host_port(where);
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
