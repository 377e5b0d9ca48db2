// SMTP DATA and BDAT framing as a session reads it, over a real loopback
// connection: the session's connection (smtp/conn_internal.hpp: lines of
// at most a limit, too-long lines dropped to their line end, exact reads),
// DATA's end line and dot-stuffing (smtp/data.hpp DataReader) and BDAT's
// command lines (parse_bdat) with their chunks put together (append_chunk).
//
// The first byte chooses DATA or BDAT; the rest is what the client sends,
// after which it closes its side.
//
// Properties: a line is at most the limit, and refused as too long exactly
// when no line feed comes within the limit; the lines read are the input
// from its start, and a last line without its line feed is never handed
// on (the end of input ends the reading). DATA ends at the first CR LF "." CR LF of an input whose
// line feeds all follow a CR (or at a "." CR LF at its very start), and the
// message of such an input whose dotted lines are stuffed, dot-stuffed
// again and followed by the end line, is exactly what was read; a message is within the size limit, has
// CR LF line ends only and no other CR. BDAT's chunk octets are exactly
// the announced count of input octets after the command line, a count past
// the input ends it as closed, and the message of a LAST chunk is the
// chunks of the transaction in order, or empty and refused once they
// exceed the size limit.
#include "fuzz_check.hpp"
#include "smtp/command.hpp"
#include "smtp/conn_internal.hpp"
#include "smtp/data.hpp"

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

constexpr auto kIdle = std::chrono::milliseconds(5000);
constexpr std::size_t kMaxLine = 80;
constexpr std::size_t kMaxMessage = 1024;

// Every line feed of `s` follows a CR.
bool crlf_only(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
  return true;
}

// The next line as the connection gives it, checked against the input at
// `pos`; sets `pos` past it. None at the end of the input or after a line
// too long (then `too_long` holds its line end).
asio::awaitable<std::optional<std::string>> next_line(smtp::Conn& conn, std::string_view input, std::size_t& pos,
                                                      std::optional<std::string>& too_long) {
  const std::string_view rest = input.substr(pos);
  const auto lf = rest.find('\n');
  auto [err, line] = co_await conn.read_line(kMaxLine, kIdle);
  too_long.reset();
  if (err == smtp::ReadError::TooLong) {
    FUZZ_CHECK(lf == std::string_view::npos || lf + 1 > kMaxLine);
    FUZZ_CHECK(lf != std::string_view::npos);
    FUZZ_CHECK(line == (lf > 0 && rest[lf - 1] == '\r' ? "\r\n" : "\n"));
    pos += lf + 1;
    too_long = line;
    co_return std::nullopt;
  }
  if (err != smtp::ReadError::None || line.empty()) {
    // The input ended (inside a last line without its line feed, or one
    // too long to keep, or after the last line): the rest is dropped.
    FUZZ_CHECK(err == smtp::ReadError::Closed);
    FUZZ_CHECK(lf == std::string_view::npos);
    pos = input.size();
    co_return std::nullopt;
  }
  FUZZ_CHECK(line.size() <= kMaxLine);
  FUZZ_CHECK(rest.starts_with(line));
  FUZZ_CHECK(lf != std::string_view::npos);
  FUZZ_CHECK(line.size() == lf + 1);
  pos += line.size();
  co_return line;
}

// Every line of `s` (CR LF lines) that starts with a dot starts with two,
// as a client that dot-stuffs sends them.
bool stuffed_lines(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    if (s[at] == '.' && s.substr(at, 2) != "..") return false;
    const auto end = s.find("\r\n", at);
    if (end == std::string_view::npos) return true;
    at = end + 2;
  }
  return true;
}

std::string stuffed(std::string_view message) {
  std::string out;
  std::size_t at = 0;
  while (at < message.size()) {
    const auto end = message.find("\r\n", at);
    FUZZ_CHECK(end != std::string_view::npos);
    if (message[at] == '.') out += '.';
    out.append(message.substr(at, end + 2 - at));
    at = end + 2;
  }
  return out;
}

asio::awaitable<void> data(smtp::Conn& conn, std::string_view input) {
  smtp::DataReader reader(kMaxMessage);
  std::size_t pos = 0;
  bool dropped = false;  // a line too long went by
  for (;;) {
    std::optional<std::string> too_long;
    auto line = co_await next_line(conn, input, pos, too_long);
    if (too_long) {
      reader.too_long(*too_long);
      dropped = true;
      continue;
    }
    const std::string_view read = input.substr(0, pos);
    const bool clean = crlf_only(read);
    if (!line) {
      // No end line: none in a clean input.
      if (crlf_only(input)) FUZZ_CHECK(!input.starts_with(".\r\n") && input.find("\r\n.\r\n") == std::string::npos);
      co_return;
    }
    if (!reader.line(*line)) continue;
    FUZZ_CHECK(*line == ".\r\n");
    if (clean) {
      const auto first = input.starts_with(".\r\n") ? 3 : input.find("\r\n.\r\n") + 5;
      FUZZ_CHECK(pos == first);
    }
    const auto outcome = reader.outcome();
    std::string message = reader.take();
    if (outcome != smtp::DataReader::Outcome::Message) {
      FUZZ_CHECK(message.empty());
      co_return;
    }
    FUZZ_CHECK(!dropped);
    FUZZ_CHECK(message.size() <= kMaxMessage);
    FUZZ_CHECK(message.empty() || message.ends_with("\r\n"));
    for (std::size_t i = 0; i < message.size(); ++i) {
      if (message[i] == '\r') FUZZ_CHECK(i + 1 < message.size() && message[i + 1] == '\n');
      if (message[i] == '\n') FUZZ_CHECK(i > 0 && message[i - 1] == '\r');
    }
    if (clean && stuffed_lines(read.substr(0, read.size() - 3))) FUZZ_CHECK(stuffed(message) + ".\r\n" == read);
    co_return;
  }
}

asio::awaitable<void> bdat(smtp::Conn& conn, std::string_view input) {
  std::size_t pos = 0;
  std::string message, chunks;
  bool oversize = false;
  for (int n = 0; n < 256; ++n) {
    std::optional<std::string> too_long;
    auto line = co_await next_line(conn, input, pos, too_long);
    if (too_long) continue;
    if (!line) co_return;
    auto [word, arg] = smtp::split_command(smtp::strip_crlf(*line));
    if (word != "BDAT") continue;
    auto a = smtp::parse_bdat(arg);
    if (!a || a->extra) continue;
    const std::size_t left = input.size() - pos;
    std::string octets;
    const auto err = co_await conn.read_exact(a->size, kIdle, [&](std::string_view piece) {
      FUZZ_CHECK(piece.size() <= 16384);
      octets.append(piece);
      smtp::append_chunk(message, oversize, piece, kMaxMessage);
    });
    if (err != smtp::ReadError::None) {
      FUZZ_CHECK(err == smtp::ReadError::Closed);
      FUZZ_CHECK(a->size > left);
      co_return;
    }
    FUZZ_CHECK(a->size <= left);
    FUZZ_CHECK(octets == input.substr(pos, a->size));
    pos += a->size;
    chunks += octets;
    if (!a->last) continue;
    if (chunks.size() <= kMaxMessage) {
      FUZZ_CHECK(!oversize);
      FUZZ_CHECK(message == chunks);
    } else {
      FUZZ_CHECK(oversize);
      FUZZ_CHECK(message.empty());
    }
    message.clear();
    chunks.clear();
    oversize = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data_in, std::size_t size) {
  if (size < 1) return 0;
  const bool is_bdat = data_in[0] % 2 == 1;
  const std::string input(fuzz::as_text(data_in + 1, size - 1));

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
  auto conn = std::make_shared<smtp::Conn>(std::move(served));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if (is_bdat) co_await bdat(*conn, input);
    else co_await data(*conn, input);
    conn->close();
    done = true;
  }, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  FUZZ_CHECK(done);
  return 0;
}
