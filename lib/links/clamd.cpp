// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "links/clamd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <mutex>

#include "core/awaitable_ops.hpp"
#include "core/unicode.hpp"
#include "net/connector.hpp"

namespace mirvak::links {

namespace asio = boost::asio;
using namespace mirvak::core::awaitable_ops;

namespace {

// Carries scan and version requests to a clamd daemon as coroutines. A public call goes through
// with_connection, which opens a Unix or TCP stream and holds it while exchange or version_on
// writes the request; read_reply then collects the answer and the parsers turn it into a verdict
// or a version. Failures travel back as values: Unavailable for scans, an empty optional for
// versions. scan and engine_version race that work against a timer, while the calls beneath them
// set no overall limit. Copies of a Clamd share one mutex-guarded version cache.
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kMaxReply = 4096;

Unavailable unavailable(Unavailable::Kind kind, std::string detail) { return Unavailable{kind, std::move(detail)}; }

// Each cast keeps the low eight bits of its shift, highest byte first: 65536 becomes 00 01 00 00
// and 4464 becomes 00 00 11 70.
std::string be32(std::uint32_t n) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(n >> 24);
  s[1] = static_cast<char>(n >> 16);
  s[2] = static_cast<char>(n >> 8);
  s[3] = static_cast<char>(n);
  return s;
}

// One reply, byte by byte up to the zero byte (read_reply_bytes' rules);
// the error text when it cannot be read whole.
template <class Socket>
asio::awaitable<std::expected<std::string, std::string>> read_reply(Socket& socket) {
  std::string reply;
  reply.reserve(64);
  char c = 0;
  for (;;) {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    if (ec || n != 1) {
      // A plain end of stream gets the same wording as in read_reply_bytes; other errors, such as
      // a reset, keep the system's text.
      if (ec && ec != asio::error::eof) co_return std::unexpected(ec.message());
      co_return std::unexpected(std::string("the scanner closed the connection before finishing its reply"));
    }
    if (c == '\0') break;
    reply.push_back(c);
    // Checked after the append: 4096 bytes and then the zero byte pass, while the 4097th non-zero
    // byte ends the read and so bounds the string.
    if (reply.size() > kMaxReply) co_return std::unexpected(std::string("reply too long to be a clamd verdict"));
  }
  // The loop dropped the terminator; read_reply_bytes needs it back, or it would report a closed
  // connection.
  reply.push_back('\0');
  co_return read_reply_bytes(reply);
}

// Sends the request and reads one zero-terminated reply.
template <class Socket>
asio::awaitable<std::expected<ScanVerdict, Unavailable>> exchange(Socket& socket, std::string_view bytes) {
  bool write_failed = false;
  // After one failed write the later sends do nothing, so control still reaches the read of the
  // reply.
  auto send = [&](std::string_view data) -> asio::awaitable<void> {
    if (write_failed) co_return;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec || n != data.size()) write_failed = true;
  };
  co_await send(std::string_view("zINSTREAM\0", 10));
  // 70000 bytes go out as parts of 65536 and 4464; empty input skips the loop.
  for (std::size_t at = 0; at < bytes.size() && !write_failed; at += kChunk) {
    auto part = bytes.substr(at, kChunk);
    // The temporary string from be32 lives until this whole co_await expression ends, so the view
    // taken by send stays valid while the write is suspended.
    co_await send(be32(static_cast<std::uint32_t>(part.size())));
    co_await send(part);
  }
  // A zero length ends the stream, which is why the loop must not produce an empty part.
  co_await send(std::string_view("\0\0\0\0", 4));

  // One reply, read even after a failed write: clamd answers "INSTREAM size
  // limit exceeded. ERROR" and closes while we are still sending.
  auto reply = co_await read_reply(socket);
  // Without a whole reply, a failed write gives Unreachable with the read error's text; if all
  // writes succeeded it is Protocol with a fixed text instead.
  if (!reply) {
    if (write_failed) co_return std::unexpected(unavailable(Unavailable::Kind::Unreachable, reply.error()));
    co_return std::unexpected(unavailable(Unavailable::Kind::Protocol, "the reply was truncated or absent"));
  }
  co_return parse_instream_reply(*reply);
}

// "zVERSION" and one reply; none on any failure.
template <class Socket>
asio::awaitable<std::optional<EngineVersion>> version_on(Socket& socket) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer("zVERSION\0", 9), asio::as_tuple(asio::use_awaitable));
  if (ec || n != 9) co_return std::nullopt;
  auto reply = co_await read_reply(socket);
  if (!reply) co_return std::nullopt;
  co_return parse_version(*reply);
}

// Connects to the address and runs `body` on the stream; a failed connect
// gives `failed(reason)`.
template <class Body, class Failed>
auto with_connection(const ClamdAddr& addr, std::chrono::milliseconds timeout, Body body, Failed failed)
    -> decltype(failed(std::string())) {
  using Result = typename decltype(failed(std::string()))::value_type;
  // Only the TCP branch uses `timeout`; a Unix connect is bounded just by a deadline the caller
  // sets. `body` must accept either socket type.
  if (addr.kind == ClamdAddr::Kind::Unix) {
    auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket socket(executor);
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(addr.where),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return co_await failed(ec.message());
    Result r = co_await body(socket);
    co_return r;
  }
  // ClamdAddr::parse takes other text with a colon as TCP, so a malformed host or port first shows
  // up here, as a failed connection.
  auto target = net::split_host_port(addr.where);
  if (!target) co_return co_await failed("not a host:port address: " + addr.where);
  auto socket = co_await net::Connector::system()->connect(target->first, target->second, timeout);
  if (!socket) co_return co_await failed(socket.error().to_string());
  Result r = co_await body(*socket);
  co_return r;
}

}  // namespace

// `filled` tells a cached failure, where `version` is empty, from a cache never written. `mu`
// guards the other fields.
struct Clamd::Cache {
  std::mutex mu;
  bool filled = false;
  std::optional<EngineVersion> version;
  std::chrono::steady_clock::time_point at{};
};

Clamd::Clamd(ClamdAddr addr, std::chrono::milliseconds timeout, std::uint64_t max_scan_bytes)
    : addr_(std::move(addr)), timeout_(timeout), max_scan_bytes_(max_scan_bytes), cache_(std::make_shared<Cache>()) {}

asio::awaitable<std::expected<ScanVerdict, Unavailable>> Clamd::instream(std::string_view bytes) const {
  using R = std::expected<ScanVerdict, Unavailable>;
  co_return co_await with_connection(
      addr_, timeout_, [bytes](auto& socket) { return exchange(socket, bytes); },
      [](std::string reason) -> asio::awaitable<R> {
        co_return std::unexpected(unavailable(Unavailable::Kind::Unreachable, std::move(reason)));
      });
}

asio::awaitable<std::expected<ScanVerdict, Unavailable>> Clamd::scan(std::string_view bytes) const {
  // The comparison is strict: with a cap of 100, 100 bytes are sent and 101 are refused.
  if (bytes.size() > max_scan_bytes_) co_return std::unexpected(Unavailable::too_large(bytes.size(), max_scan_bytes_));
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout_);
  auto result = co_await (instream(bytes) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The index follows the operand order: 0 is the exchange, 1 the timer.
  if (result.index() == 1)
    co_return std::unexpected(unavailable(Unavailable::Kind::Timeout, "the scanner did not answer in time"));
  co_return std::move(std::get<0>(result));
}

asio::awaitable<std::optional<EngineVersion>> Clamd::ask_version() const {
  using R = std::optional<EngineVersion>;
  co_return co_await with_connection(
      addr_, timeout_, [](auto& socket) { return version_on(socket); },
      [](std::string) -> asio::awaitable<R> { co_return std::nullopt; });
}

asio::awaitable<std::optional<EngineVersion>> Clamd::engine_version() const {
  auto cache = cache_;
  {
    // Released before the first co_await, since a mutex held over a suspension could block other
    // tasks or be unlocked on another thread. Callers that find the entry stale at the same moment
    // each ask.
    std::lock_guard lock(cache->mu);
    if (cache->filled && std::chrono::steady_clock::now() - cache->at < std::chrono::seconds(60))
      co_return cache->version;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout_);
  auto result = co_await (ask_version() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Stays empty on a time-out, and that is stored too, so a silent scanner is also left alone for
  // 60 seconds.
  std::optional<EngineVersion> got;
  if (result.index() == 0) got = std::move(std::get<0>(result));
  std::lock_guard lock(cache->mu);
  cache->filled = true;
  cache->version = got;
  // Stamped after the wait, so the age runs from the answer; the steady clock ignores wall-clock
  // changes.
  cache->at = std::chrono::steady_clock::now();
  co_return got;
}

}  // namespace mirvak::links
