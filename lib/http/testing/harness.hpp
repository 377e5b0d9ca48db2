// Test helpers: a server on a loopback port running in its own runtime, and
// real clients (curl, python3) run as child processes.
#pragma once

#include "http/server.hpp"
#include "net/runtime.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace mirvak::http::testing {

struct CommandResult {
  int exit_code = -1;
  std::string out;  // standard output (standard error goes to the test log)
};

// Runs argv (no shell) and collects its standard output.
CommandResult run(const std::vector<std::string>& argv, const std::string& stdin_text = "");
// Runs a python3 script with the arguments.
CommandResult python(const std::string& script, const std::vector<std::string>& args = {});

// A POST of a JSON body by curl, within 60 seconds: the status and the
// answer's body (status 0 when curl gave no status; a curl failure fails
// the test).
struct CurlAnswer {
  int status = 0;
  std::string body;
};
CurlAnswer curl_post_json(const std::string& url, const std::string& body);

// A server with one plain listener on 127.0.0.1, in a runtime of its own.
class TestServer {
 public:
  explicit TestServer(Router router, ServerOptions options = {}, Admission admit = {});
  ~TestServer();

  Server& server() { return *server_; }
  net::Runtime& runtime() { return runtime_; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  net::Runtime runtime_{2};
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

// A CA, a server certificate for 127.0.0.1 and localhost, and client
// certificates, made with the openssl command.
struct Pki {
  std::filesystem::path dir;
  std::string ca_cert, ca_key;            // paths
  std::string server_cert, server_key;
  std::string client_cert, client_key;    // issued by the CA
  std::string other_ca_cert;              // a second, unrelated CA
  std::string other_client_cert, other_client_key;  // issued by the second CA
  std::string server2_cert, server2_key;  // a second server identity (other CN)
};
Pki make_pki(const std::string& label);

std::string read_file(const std::string& path);

}  // namespace mirvak::http::testing

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace mirvak::http::testing {

// Runs the coroutine on a fresh io_context until it finishes.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

// Routes a request in memory (no connection): method, target, body and headers.
Response call(const Router& router, std::string method, std::string target, std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace mirvak::http::testing
