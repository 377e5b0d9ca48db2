// Requests per second of a small JSON route: HTTP/1.1 with wrk (64
// connections, keep-alive) and HTTP/2 over TLS with h2load (64 connections,
// 10 streams each). The server runs in this process on loopback; the load
// tools are the Debian packages wrk and nghttp2-client.
//
//   build/bench/mirvak_bench_http            # 5 seconds per tool
//   MIRVAK_BENCH_SECONDS=20 build/bench/mirvak_bench_http
//   MIRVAK_BENCH_THREADS=4 ...               # server threads (default 4)
#include "http/server.hpp"
#include "net/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <string>

#include "daemon.hpp"

using mirvak::bench::env_or;
using mirvak::bench::capture;

// Starts one server with a plain and a TLS listener on loopback, runs the two load tools against
// it one after the other, and reads the rates out of their text output. The tools run as child
// processes while this thread waits in capture, so the runtime's own threads answer the requests.
int main() {
  using namespace mirvak;
  const std::string seconds = env_or("MIRVAK_BENCH_SECONDS", "5");
  const std::size_t threads = std::stoul(env_or("MIRVAK_BENCH_THREADS", "4"));
  // Checked before anything is created, so a machine without the tools leaves no directory behind.
  if (std::system("command -v wrk >/dev/null && command -v h2load >/dev/null") != 0) {
    std::cerr << "http bench: wrk and h2load are needed (scripts/install-deps)\n";
    return 1;
  }
  std::random_device rd;
  // The random suffix keeps the key files of concurrent runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("mirvak-http-bench-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // A self-signed certificate valid for one day; -nodes leaves the key unencrypted, so no
  // passphrase is asked for.
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
                   "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                   key + " -out " + cert + " >/dev/null 2>&1")
                      .c_str()) != 0) {
    std::cerr << "http bench: openssl failed\n";
    return 1;
  }

  net::Runtime rt(threads);
  http::Router router;
  router.get("/json", [](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::json(200, R"({"ok":true,"state":"s1","count":3})");
  });
  http::ServerOptions options;
  options.max_connections = 4096;
  http::Server server(rt.executor(), std::move(router), options);
  // Port 0 lets the system pick a free port; the commands below take the real one from the result.
  auto plain = server.listen("127.0.0.1:0");
  auto tls = http::TlsConfig::from_files(cert, key);
  if (!plain || !tls) {
    std::cerr << "http bench: listener failed\n";
    return 1;
  }
  auto secure = server.listen_tls("127.0.0.1:0", *tls);
  if (!secure) {
    std::cerr << "http bench: TLS listener failed: " << secure.error() << "\n";
    return 1;
  }

  const std::string h1 = capture("wrk -t4 -c64 -d" + seconds + "s http://127.0.0.1:" + std::to_string(plain->port) +
                                 "/json 2>&1");
  std::smatch m;
  std::string h1_rate = "?";
  if (std::regex_search(h1, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) h1_rate = m[1];
  // 64 connections with 10 streams each keep up to 640 requests in flight, against 64 for wrk.
  const std::string h2 = capture("h2load -c64 -m10 -t4 -D" + seconds + " https://127.0.0.1:" +
                                 std::to_string(secure->port) + "/json 2>&1");
  std::string h2_rate = "?", h2_ok = "?";
  // From "finished in 5.00s, 81234.50 req/s" this takes 81234.50; without a match the rate stays
  // "?".
  if (std::regex_search(h2, m, std::regex(R"(finished in [^,]+, ([0-9.]+) req/s)"))) h2_rate = m[1];
  if (std::regex_search(h2, m, std::regex(R"((\d+) succeeded)"))) h2_ok = m[1];

  std::cout << "http bench: server threads " << threads << ", " << seconds << " s per tool\n"
            << "  HTTP/1.1 wrk   64 connections:             " << h1_rate << " requests/s\n"
            << "  HTTP/2   h2load 64 connections x 10 streams: " << h2_rate << " requests/s (" << h2_ok
            << " succeeded)\n";
  if (std::getenv("MIRVAK_BENCH_VERBOSE")) std::cout << h1 << "\n" << h2 << "\n";
  // Shutdown runs on the runtime, so it must complete before rt goes out of scope.
  rt.block_on(server.shutdown(std::chrono::seconds(1)));
  std::filesystem::remove_all(dir);
  // A rate still "?" makes the exit status 1; a missing succeeded count alone does not.
  return h1_rate == "?" || h2_rate == "?" ? 1 : 0;
}
