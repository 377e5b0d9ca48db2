/*
 * Gives HTTP tests their surroundings: child processes with captured output, a live server on a
 * loopback port, throwaway certificates, and a way to call a router without a socket. The Python
 * and curl helpers both go through run(), which blocks until the child has ended. A test usually
 * builds a TestServer, asks it for a url and sends requests there, while call() hands a Request
 * straight to the router. Setup steps that fail throw std::runtime_error.
 */
#include "http/testing/harness.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mirvak::http::testing {

CommandResult run(const std::vector<std::string>& argv, const std::string& stdin_text) {
  int out_pipe[2], in_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls (the test's other threads may hold locks).
  std::vector<char*> args;
  // The pointers refer to argv's own strings, so argv must stay unchanged until the fork; it needs
  // at least one element, the program name.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    // No descriptor of the test (listening sockets above all) lives on in the child.
    syscall(SYS_close_range, 3u, ~0u, 0u);
    execvp(args[0], args.data());
    // Reached only when exec fails, so a missing program shows up as exit code 127. _exit skips
    // the exit handlers and stdio buffers copied from the test.
    _exit(127);
  }
  close(in_pipe[0]);
  // While the parent held this write end, the read loop below would never see end of file.
  close(out_pipe[1]);
  if (!stdin_text.empty()) {
    ssize_t ignored = write(in_pipe[1], stdin_text.data(), stdin_text.size());
    (void)ignored;
  }
  // Ends the child's input; with empty stdin_text it reads end of file at once.
  close(in_pipe[1]);
  CommandResult r;
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = read(out_pipe[0], buf.data(), buf.size());
    if (n <= 0) break;
    r.out.append(buf.data(), static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  int status = 0;
  // Waiting comes after the output is drained: a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and yields -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

CommandResult python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

CurlAnswer curl_post_json(const std::string& url, const std::string& body) {
  auto r = run({"curl", "-sS", "--max-time", "60", "-o", "-", "-w", "\n%{http_code}", "-X", "POST", url, "-H",
                "Content-Type: application/json", "--data-binary", body});
  EXPECT_EQ(r.exit_code, 0);
  // curl writes the status after the body on a line of its own, so the last newline is the
  // divider: "a\nb\n200" gives status 200 and body "a\nb".
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::stoi(r.out.substr(nl + 1)), r.out.substr(0, nl)};
}

TestServer::TestServer(Router router, ServerOptions options, Admission admit) {
  server_ = std::make_unique<Server>(runtime_.executor(), std::move(router), options);
  if (admit) server_->with_admission(std::move(admit));
  // Port 0 lets the system pick a free port, which is read back below for url().
  auto bound = server_->listen("127.0.0.1:0");
  if (!bound) throw std::runtime_error(bound.error());
  port_ = bound->port;
}

TestServer::~TestServer() {
  // The shutdown runs on the runtime, so the runtime is stopped only after the server is gone.
  runtime_.block_on(server_->shutdown(std::chrono::milliseconds(200)));
  server_.reset();
  runtime_.stop();
}

std::string TestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// A file that can't be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {
void sh(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}
}  // namespace

Pki make_pki(const std::string& label) {
  std::random_device rd;
  Pki p;
  p.dir = std::filesystem::temp_directory_path() / ("mirvak-http-" + label + "-" + std::to_string(rd()));
  std::filesystem::create_directories(p.dir);
  const std::string d = p.dir.string();
  auto ca = [&](const std::string& name) {
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
       " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".pem");
  };
  auto leaf = [&](const std::string& name, const std::string& issuer, const std::string& ext) {
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " + d + "/" +
       name + ".key -out " + d + "/" + name + ".csr");
    // The temporary stream closes at the end of this statement, so the extensions are on disk
    // before openssl reads them.
    std::ofstream(d + "/" + name + ".ext") << ext << "\n";
    sh("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + issuer + ".pem -CAkey " + d + "/" + issuer +
       ".key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem");
  };
  ca("test-ca");
  ca("other-ca");
  const std::string server_ext = "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth";
  leaf("server-one", "test-ca", server_ext);
  leaf("server-two", "test-ca", server_ext);
  leaf("client-one", "test-ca", "subjectAltName=DNS:dns-1.example\nextendedKeyUsage=clientAuth");
  // Signed by the second CA, so a check against test-ca alone turns this client down.
  leaf("client-other", "other-ca", "extendedKeyUsage=clientAuth");
  p.ca_cert = d + "/test-ca.pem";
  p.ca_key = d + "/test-ca.key";
  p.other_ca_cert = d + "/other-ca.pem";
  p.server_cert = d + "/server-one.pem";
  p.server_key = d + "/server-one.key";
  p.server2_cert = d + "/server-two.pem";
  p.server2_key = d + "/server-two.key";
  p.client_cert = d + "/client-one.pem";
  p.client_key = d + "/client-one.key";
  p.other_client_cert = d + "/client-other.pem";
  p.other_client_key = d + "/client-other.key";
  return p;
}

}  // namespace mirvak::http::testing

namespace mirvak::http::testing {

Response call(const Router& router, std::string method, std::string target, std::string body,
              std::vector<std::pair<std::string, std::string>> headers) {
  // The coroutine uses the parameters by reference, and they live until run_task has returned the
  // response.
  return run_task([&]() -> boost::asio::awaitable<Response> {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    for (auto& [k, v] : headers) r.headers.add(k, v);
    r.set_body(std::move(body));
    co_return co_await router.handle(r);
  }());
}

}  // namespace mirvak::http::testing
