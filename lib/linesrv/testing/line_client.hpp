// A blocking client of a line server on a plain loopback connection, for
// the servers' unit tests.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <string>

namespace mirvak::linesrv::testing {

class LineClient {
 public:
  explicit LineClient(std::uint16_t port) : sock_(io_) {
    sock_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }

  // The next line without its line end; "<closed>" once the connection has ended.
  std::string line() {
    boost::system::error_code ec;
    auto n = boost::asio::read_until(sock_, buf_, '\n', ec);
    if (ec) return "<closed>";
    std::string l(boost::asio::buffers_begin(buf_.data()), boost::asio::buffers_begin(buf_.data()) + n);
    buf_.consume(n);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return l;
  }

  void send(const std::string& text) { boost::asio::write(sock_, boost::asio::buffer(text)); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  boost::asio::streambuf buf_;
};

}  // namespace mirvak::linesrv::testing
