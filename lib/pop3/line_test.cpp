// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/session_internal.hpp"
#include "pop3/line.hpp"

namespace mirvak::pop3 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<void> read_lines(tcp::socket server, std::vector<std::string>* out) {
  imap::Conn conn(std::move(server));
  LineReader reader{conn};
  try {
    for (;;) {
      auto line = co_await read_line_capped(reader, std::chrono::seconds(30));
      if (!line) {
        out->push_back("<eof>");
        co_return;
      }
      out->push_back(*line);
    }
  } catch (const imap::Conn::LineTooLong&) {
    out->push_back("<too long>");
  }
}

// What read_line_capped gives for each line of `input` sent by a client
// that then closes: each line, "<eof>", or "<too long>".
std::vector<std::string> read_all(const std::string& input) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  asio::write(client, asio::buffer(input));
  client.shutdown(tcp::socket::shutdown_send);
  std::vector<std::string> out;
  asio::co_spawn(io, read_lines(std::move(server), &out), asio::detached);
  io.run();
  return out;
}

TEST(Pop3Line, CapsAndLineEnds) {
  using V = std::vector<std::string>;
  const std::string max(kMaxLine, 'a');
  struct Case {
    std::string input;
    V lines;
  };
  const Case cases[] = {
      {"STAT\r\nNOOP\n", V{"STAT", "NOOP", "<eof>"}},
      {"", V{"<eof>"}},
      {"STAT", V{"STAT", "<eof>"}},
      {"STAT\r", V{"STAT\r", "<eof>"}},
      {"a\r\r\n", V{"a\r", "<eof>"}},
      {"\r\n", V{"", "<eof>"}},
      {"x\xff\n", V{"x\xef\xbf\xbd", "<eof>"}},
      {max + "\n", V{max, "<eof>"}},
      {max + "\r\n", V{"<too long>"}},
      {max + "a", V{"<too long>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.input), c.lines) << c.input.substr(0, 20);
}

}  // namespace
}  // namespace mirvak::pop3
