// The framing of the line servers (IMAP, POP3, ManageSieve) over a real
// loopback connection: linesrv::Conn filling its buffer from the socket,
// the shared command-line reader (linesrv/line.hpp) and literals as the
// IMAP and ManageSieve servers take them (a line that ends with a literal
// announcement is followed by that many octets, then the line that goes on).
//
// The first byte chooses the reader: the plain line reader (bytes or
// text), or command lines with IMAP literals, or with ManageSieve literals.
// The rest is what the client sends; it closes its side after sending.
//
// Properties: the lines read, with the line ends they had, give back the
// input from its start (a last line without a line end kept as it came);
// no line holds a line feed or more than kMaxLine bytes, a text line is
// valid UTF-8; a line is refused as too long exactly when no line feed
// comes within kMaxLine + 1 bytes; the octets of a literal are exactly the
// announced count of input octets that follow the announcing line, and a
// literal longer than what is left ends the input as closed.
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "imap/parse.hpp"
#include "linesrv/conn.hpp"
#include "linesrv/line.hpp"
#include "managesieve/syntax.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>

using namespace mirvak;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kIdle = std::chrono::seconds(5);
constexpr std::size_t kMaxLiteral = 1 << 16;  // the fuzz input is smaller

// The line end at `pos` of the input: the length of what follows the line
// there ("\r\n", "\n", or nothing at the end).
std::size_t line_end_at(std::string_view input, std::size_t pos, std::string_view line, bool had_cr) {
  if (pos + line.size() == input.size()) return 0;
  const std::size_t after = pos + line.size();
  if (had_cr) {
    FUZZ_CHECK(input.substr(after, 2) == "\r\n");
    return 2;
  }
  FUZZ_CHECK(input.substr(after, 1) == "\n");
  return 1;
}

// The next line as the reader gives it, checked against the input at pos;
// none at the end. Sets `pos` past its line end.
asio::awaitable<std::optional<std::string>> next_line(linesrv::LineReader& r, std::string_view input,
                                                      std::size_t& pos, bool as_text) {
  const std::string_view rest = input.substr(pos);
  const auto lf = rest.find('\n');
  std::optional<std::string> line;
  try {
    line = as_text ? co_await linesrv::read_line_capped(r, kIdle) : co_await linesrv::read_line_bytes(r, kIdle);
  } catch (const linesrv::Conn::LineTooLong&) {
    FUZZ_CHECK(lf == std::string_view::npos ? rest.size() >= linesrv::kMaxLine + 1 : lf + 1 > linesrv::kMaxLine + 1);
    pos = input.size();
    co_return std::nullopt;
  }
  if (!line) {
    FUZZ_CHECK(rest.empty());
    co_return std::nullopt;
  }
  FUZZ_CHECK(line->find('\n') == std::string::npos);
  if (as_text) {
    FUZZ_CHECK(core::is_valid_utf8(*line));
    // The raw line is the input up to its line end.
    const std::string_view raw = lf == std::string_view::npos ? rest : rest.substr(0, lf);
    std::string_view bytes = raw;
    if (lf != std::string_view::npos && bytes.ends_with('\r')) bytes.remove_suffix(1);
    FUZZ_CHECK(core::decode_utf8_lossy(bytes) == *line);
    // The cap is on the bytes received (each ill-formed one may become a
    // 3-octet U+FFFD in the text).
    FUZZ_CHECK(bytes.size() <= linesrv::kMaxLine);
    pos += raw.size() + (lf == std::string_view::npos ? 0 : 1);
  } else {
    FUZZ_CHECK(rest.starts_with(*line));
    const bool had_cr = lf != std::string_view::npos && lf > 0 && rest[lf - 1] == '\r' && lf == line->size() + 1;
    if (lf != std::string_view::npos) FUZZ_CHECK(line->size() == lf || (had_cr && line->size() == lf - 1));
    pos += line->size() + line_end_at(input, pos, *line, had_cr);
    FUZZ_CHECK(line->size() <= linesrv::kMaxLine);
  }
  co_return line;
}

// Command lines whose announced literals are read as their octets.
asio::awaitable<void> commands(linesrv::Conn& conn, linesrv::LineReader& r, std::string_view input, int dialect) {
  std::size_t pos = 0;
  for (int n = 0; n < 256; ++n) {
    auto line = co_await next_line(r, input, pos, false);
    if (!line) break;
    std::optional<std::uint64_t> size;
    if (dialect == 1) {
      if (auto lit = imap::trailing_literal(*line)) {
        FUZZ_CHECK(lit->at < line->size() && (*line)[lit->at] == '{');
        FUZZ_CHECK(line->ends_with("}"));
        size = lit->size;
      }
    } else if (auto lit = managesieve::trailing_literal(*line)) {
      FUZZ_CHECK(line->ends_with("}"));
      size = *lit;
    }
    if (!size || *size > kMaxLiteral) continue;
    if (r.ended) break;
    const std::size_t left = input.size() - pos;
    try {
      auto octets = co_await conn.read_exact(static_cast<std::size_t>(*size), kIdle);
      FUZZ_CHECK(*size <= left);
      FUZZ_CHECK(octets == input.substr(pos, *size));
      pos += *size;
    } catch (const linesrv::IoClosed&) {
      FUZZ_CHECK(*size > left);
      break;
    }
  }
}

asio::awaitable<void> lines(linesrv::LineReader& r, std::string_view input, bool as_text) {
  std::size_t pos = 0;
  for (;;) {
    auto line = co_await next_line(r, input, pos, as_text);
    if (!line) break;
  }
  FUZZ_CHECK(pos == input.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 4;
  const std::string input(fuzz::as_text(data + 1, size - 1));

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  tcp::socket served(io);
  // Connected through the event loop: a blocking connect or accept fails
  // when a signal (libFuzzer's timer) interrupts it.
  boost::system::error_code connected = asio::error::would_block, accepted = asio::error::would_block;
  acceptor.async_accept(served, [&](boost::system::error_code ec) { accepted = ec; });
  client.async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) { connected = ec; });
  io.run();
  io.restart();
  FUZZ_CHECK(!connected && !accepted);
  acceptor.close();

  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(client, asio::buffer(input), asio::use_awaitable);
    client.shutdown(tcp::socket::shutdown_send);
  }, asio::detached);
  linesrv::Conn conn(std::move(served));
  linesrv::LineReader reader{conn};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if (mode < 2) co_await lines(reader, input, mode == 1);
    else co_await commands(conn, reader, input, mode == 2 ? 1 : 2);
    done = true;
  }, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  FUZZ_CHECK(done);
  return 0;
}
