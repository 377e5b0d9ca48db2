// Test helpers for outbound clients: a scripted HTTP/1.1 server on a loopback
// port (plain or TLS), a small PKI made with the openssl command, and a way to
// run one coroutine to completion.
#pragma once

#include "net/testing/temp_dir.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace mirvak::net::testing {

// Runs the coroutine on a fresh io_context until it finishes.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

// What the scripted server does with one request.
struct Reply {
  std::string raw;      // bytes written back, then the connection is closed
  bool hang = false;    // write nothing and keep the connection open until the server stops
  bool keep_open = false;  // after writing, read the next request on the same connection
  static Reply bytes(std::string raw) { return Reply{std::move(raw), false, false}; }
  static Reply never() { return Reply{{}, true, false}; }
  // raw must then be a complete response that does not announce a close.
  static Reply kept(std::string raw) { return Reply{std::move(raw), false, true}; }
};

// A whole response: status line, headers, Content-Length, body, and
// "Connection: close" unless keep_alive.
std::string http_response(unsigned status, std::string_view body,
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          bool keep_alive = false);

struct TlsFiles {
  std::string cert_file;  // PEM chain
  std::string key_file;
};

// Serves on 127.0.0.1 from its own thread. The handler gets the raw request
// (head and body) and is called on the server thread.
class HttpTestServer {
 public:
  using Handler = std::function<Reply(const std::string& request)>;

  explicit HttpTestServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt,
                          bool handshake = true);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;
  // Connections accepted so far.
  std::size_t connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A CA and a server certificate for the given names (DNS names and IP
// addresses), made with the openssl command in dir.
struct TestPki {
  std::string ca_pem;    // the CA certificate
  TlsFiles server;       // server certificate signed by the CA, and its key
};
TestPki make_test_pki(const std::filesystem::path& dir, const std::string& label,
                      const std::vector<std::string>& dns_names);

// A TLS server context holding the PKI's server certificate chain and key.
std::shared_ptr<boost::asio::ssl::context> server_tls_context(const TestPki& pki);

// The PKI's CA certificate written to dir/ca.pem, for a client that trusts
// it; gives the file's path (throws when it cannot be written).
std::filesystem::path write_ca_file(const TestPki& pki, const std::filesystem::path& dir);

}  // namespace mirvak::net::testing
