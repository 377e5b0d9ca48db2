// A real NATS server for tests, and a bare NATS protocol client that shares
// no code with ours (plain TCP socket, CONNECT/SUB/PUB/PING lines).
//
// NatsServer starts `nats-server` bound to 127.0.0.1 on a port the server
// picks itself (it writes the port to a file we read). Start-up failures
// throw: a test that needs the server fails rather than skipping.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mirvak::store::testing {

class NatsServer {
 public:
  NatsServer();
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  std::string url;  // "nats://127.0.0.1:<port>"
  std::uint16_t port = 0;

  // Freezes and thaws the server process (SIGSTOP / SIGCONT): its sockets
  // stay open but nothing is answered. freeze() returns once the process
  // has stopped.
  void freeze();
  void thaw();

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

// One message as the raw client received it.
struct RawMsg {
  std::string subject;
  std::string sid;
  std::string payload;
  bool had_headers = false;  // HMSG instead of MSG
};

class RawNatsClient {
 public:
  // Connects to 127.0.0.1:port, reads INFO, sends CONNECT and PING, and
  // waits for PONG. Throws on failure.
  explicit RawNatsClient(std::uint16_t port);
  ~RawNatsClient();
  RawNatsClient(const RawNatsClient&) = delete;
  RawNatsClient& operator=(const RawNatsClient&) = delete;

  // SUB <subject> <sid>, confirmed by a PING/PONG round trip.
  void subscribe(const std::string& subject, const std::string& sid);
  // PUB <subject> 0 with an empty payload, confirmed by a PING/PONG round trip.
  void publish_empty(const std::string& subject);
  // The next MSG/HMSG, answering the server's PINGs on the way; none when
  // `timeout` passes first.
  std::optional<RawMsg> next(std::chrono::milliseconds timeout);

 private:
  void send(const std::string& text);
  // One protocol line without CR LF; none on time-out.
  std::optional<std::string> line(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> bytes(std::size_t n, std::chrono::steady_clock::time_point deadline);
  void round_trip();
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
};

}  // namespace mirvak::store::testing
