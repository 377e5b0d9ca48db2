// The SMTP load driver of the benchmarks: plain SMTP with PIPELINING over
// blocking sockets, one thread per connection, each running transactions
// back to back for a while. Written to become the SMTP injection of the load
// generator.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mirvak::bench {

using Clock = std::chrono::steady_clock;

inline int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one reply (all its lines); its code, or 0 on a closed connection.
struct ReplyReader {
  int fd;
  std::string buf;
  int next() {
    for (;;) {
      std::size_t start = 0;
      for (;;) {
        auto lf = buf.find('\n', start);
        if (lf == std::string::npos) break;
        if (lf - start >= 4 && buf[start + 3] == '-') {
          start = lf + 1;
          continue;
        }
        int code = lf - start >= 3 ? std::atoi(buf.substr(start, 3).c_str()) : 0;
        buf.erase(0, lf + 1);
        return code;
      }
      char tmp[8192];
      auto n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) return 0;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
  }
};

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A trivial SMTP sink, the ceiling of the loopback SMTP path on this
// machine: fixed answers, a dot line ends DATA, nothing kept. One thread
// accepts; connections are served by threads started up front (a thread
// started per connection would make the ceiling a measure of thread
// creation when every message has a connection of its own).
class LoopbackSink {
 public:
  explicit LoopbackSink(int servers = 128) : pool_(std::make_shared<Pool>()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 256);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Detached: a server still in a connection its client keeps open never
    // holds up the end of the sink; the pool outlives the sink for it.
    for (int i = 0; i < servers; ++i)
      std::thread([pool = pool_] {
        for (;;) {
          std::unique_lock lock(pool->mu);
          pool->ready.wait(lock, [&] { return pool->stop || !pool->fds.empty(); });
          if (pool->fds.empty()) return;
          const int c = pool->fds.front();
          pool->fds.pop_front();
          lock.unlock();
          serve(c);
        }
      }).detach();
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        {
          std::lock_guard lock(pool_->mu);
          pool_->fds.push_back(c);
        }
        pool_->ready.notify_one();
      }
    });
  }
  ~LoopbackSink() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    {
      std::lock_guard lock(pool_->mu);
      pool_->stop = true;
    }
    pool_->ready.notify_all();
  }
  LoopbackSink(const LoopbackSink&) = delete;
  LoopbackSink& operator=(const LoopbackSink&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  static void serve(int c) {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send_all(c, "220 sink ESMTP\r\n");
    std::string buf;
    bool data = false;
    char tmp[16384];
    for (;;) {
      auto n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
      std::string out;
      std::size_t lf;
      bool quit = false;
      while ((lf = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, lf + 1);
        buf.erase(0, lf + 1);
        if (data) {
          if (line == ".\r\n") {
            data = false;
            out += "250 2.0.0 OK\r\n";
          }
        } else if (line.starts_with("DATA")) {
          data = true;
          out += "354 go\r\n";
        } else if (line.starts_with("QUIT")) {
          out += "221 bye\r\n";
          quit = true;
        } else {
          out += "250 OK\r\n";
        }
      }
      if (!out.empty() && !send_all(c, out)) break;
      if (quit) break;
    }
    ::close(c);
  }
  struct Pool {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<int> fds;
    bool stop = false;
  };
  std::shared_ptr<Pool> pool_;
  int fd_;
  std::uint16_t port_ = 0;
  std::thread accept_;
};

struct LoadResult {
  std::uint64_t transactions = 0, errors = 0;
  double seconds = 0;
};

// `connections` clients, each running transactions back to back for `duration`.
// `transaction(connection, n)` gives the recipient and the DATA bytes (ending
// in the dot line) of the n-th transaction of a connection. With
// `connection_per_message` each transaction has a connection of its own
// (connect, greeting, EHLO, the transaction, QUIT), as many MTAs send;
// otherwise a client keeps one connection and pipelines MAIL, RCPT and DATA.
template <class Transaction>
LoadResult run_load(std::uint16_t port, int connections, std::chrono::milliseconds duration,
                    Transaction transaction, bool connection_per_message = false) {
  std::atomic<std::uint64_t> done{0}, errors{0};
  const auto start = Clock::now(), end = start + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      int fd = -1;
      ReplyReader r{-1, {}};
      const auto open = [&] {
        fd = dial(port);
        r = ReplyReader{fd, {}};
        if (fd >= 0 && r.next() == 220 && send_all(fd, "EHLO load.test\r\n") && r.next() == 250) return true;
        if (fd >= 0) ::close(fd);
        fd = -1;
        return false;
      };
      const auto quit = [&] {
        send_all(fd, "QUIT\r\n");
        r.next();
        ::close(fd);
        fd = -1;
      };
      for (std::uint64_t n = 0; Clock::now() < end; ++n) {
        if (fd < 0 && !open()) {
          ++errors;
          return;
        }
        const auto [rcpt, body] = transaction(i, n);
        const std::string head = "MAIL FROM:<load@load.test>\r\nRCPT TO:<" + rcpt + ">\r\nDATA\r\n";
        if (!send_all(fd, head) || r.next() != 250 || r.next() != 250 || r.next() != 354 || !send_all(fd, body) ||
            r.next() != 250) {
          ++errors;
          break;
        }
        ++done;
        if (connection_per_message) quit();
      }
      if (fd >= 0) quit();
    });
  }
  for (auto& t : threads) t.join();
  return {done.load(), errors.load(), std::chrono::duration<double>(Clock::now() - start).count()};
}

}  // namespace mirvak::bench
