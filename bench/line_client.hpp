// A blocking client for the daemon's line protocols over loopback TCP: IMAP
// commands read to their tagged reply (literals skipped and counted), POP3
// commands with their multi-line answers, and HTTP/1.1 requests on a kept
// connection. The benchmarks measure the daemon, so the client only counts
// what it reads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "daemon.hpp"

namespace mirvak::bench {

class LineClient {
 public:
  LineClient() = default;
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects to the loopback port and, when `greeting`, reads the server's
  // greeting line; whether both worked.
  bool connect_to(int port) {
    fd_ = dial_loopback(port);
    if (fd_ < 0) return false;
    return greeting ? !line().empty() : true;
  }
  bool greeting = true;

  // Sends a command and reads to its tagged reply; gives the reply line and
  // the bytes read.
  std::pair<std::string, std::size_t> cmd(const std::string& tag, const std::string& text) {
    if (!send_cmd(tag, text)) return {"", 0};
    return reply(tag);
  }
  // The two halves of cmd, for many sessions at once.
  bool send_cmd(const std::string& tag, const std::string& text) {
    std::string out = tag + " " + text + "\r\n";
    return ::send(fd_, out.data(), out.size(), 0) >= 0;
  }
  // With `text`, everything read before the tagged reply (literals
  // included) is appended to it.
  std::pair<std::string, std::size_t> reply(const std::string& tag, std::string* text = nullptr) {
    std::size_t total = 0;
    for (;;) {
      std::string l = line();
      if (l.empty()) return {"", total};
      total += l.size();
      if (l.rfind(tag + " ", 0) == 0) return {l, total};
      if (text) *text += l;
      // Literals inside FETCH responses.
      if (l.size() > 3 && l.ends_with("}\r\n")) {
        auto open = l.rfind('{');
        std::size_t n = std::strtoull(l.c_str() + open + 1, nullptr, 10);
        if (text) {
          while (buf_.size() - pos_ < n)
            if (!fill()) return {"", total};
          text->append(buf_, pos_, n);
        }
        total += skip(n);
        continue;
      }
    }
  }

  // Sends a POP3 command and reads its status line and, when `multi` and the
  // status is +OK, the multi-line body up to its "." line; gives the status
  // line and the body bytes read.
  std::pair<std::string, std::size_t> pop(const std::string& text, bool multi) {
    std::string out = text + "\r\n";
    if (::send(fd_, out.data(), out.size(), 0) < 0) return {"", 0};
    std::string status = line();
    if (!multi || status.rfind("+OK", 0) != 0) return {status, 0};
    std::size_t total = 0;
    for (;;) {
      std::string l = line();
      if (l.empty()) return {"", total};
      if (l == ".\r\n") return {status, total};
      total += l.size();
    }
  }

  // One HTTP/1.1 request on the kept-alive connection; gives the status
  // line and the body size (a chunked body read to its last chunk; a status
  // line of "" when it was cut).
  // With `body`, the response body is kept in it: its first `keep` bytes,
  // the rest only counted.
  std::pair<std::string, std::size_t> http(const std::string& request, std::string* body = nullptr,
                                           std::size_t keep = std::string::npos) {
    if (::send(fd_, request.data(), request.size(), 0) < 0) return {"", 0};
    std::string status = line();
    std::size_t length = 0;
    bool chunked = false;
    for (;;) {
      std::string l = line();
      if (l.empty()) return {"", 0};
      if (l == "\r\n") break;
      if (l.size() > 15 && strncasecmp(l.c_str(), "content-length:", 15) == 0)
        length = std::strtoull(l.c_str() + 15, nullptr, 10);
      if (l.size() > 18 && strncasecmp(l.c_str(), "transfer-encoding:", 18) == 0 &&
          l.find("chunked") != std::string::npos)
        chunked = true;
    }
    if (chunked) {
      if (body) body->clear();
      std::size_t total = 0;
      for (;;) {
        std::string size_line = line();
        if (size_line.empty()) return {"", total};
        const std::size_t n = std::strtoull(size_line.c_str(), nullptr, 16);
        if (n == 0) {
          if (line() != "\r\n") return {"", total};
          return {status, total};
        }
        while (buf_.size() - pos_ < n + 2)
          if (!fill()) return {"", total};
        if (body && body->size() < keep) body->append(buf_, pos_, std::min(n, keep - body->size()));
        total += n;
        pos_ += n + 2;
      }
    }
    if (body) {
      while (buf_.size() - pos_ < length)
        if (!fill()) return {status, 0};
      body->assign(buf_, pos_, std::min(length, keep));
    }
    return {status, skip(length)};
  }

 private:
  bool fill() {
    char chunk[65536];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::string line() {
    for (;;) {
      auto lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        std::string l = buf_.substr(pos_, lf + 1 - pos_);
        pos_ = lf + 1;
        if (pos_ > (1 << 20)) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return l;
      }
      if (!fill()) return {};
    }
  }
  std::size_t skip(std::size_t n) {
    while (buf_.size() - pos_ < n)
      if (!fill()) return 0;
    pos_ += n;
    return n;
  }
  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
};

// JMAP requests on a kept connection with Basic credentials (`auth`, the
// base64 of user:password): the answer's body (its first `keep` bytes, the
// rest read and counted), or empty unless it is a 200.
struct JmapClient {
  LineClient c;
  std::string auth;
  std::string post(const std::string& body, std::size_t keep = std::string::npos) {
    const std::string request = "POST /jmap HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                "Authorization: Basic " + auth + "\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string out;
    auto [status, n] = c.http(request, &out, keep);
    if (status.rfind("HTTP/1.1 200", 0) != 0) return {};
    return out;
  }
};

// Whether the opening bytes of a one-call Request's answer are that call's
// response (a method error, or a problem with the Request, is not): what a
// timed read checks, as an IMAP one checks its tagged OK.
inline bool answers_call(const std::string& head, const std::string& method) {
  return head.find("\"methodResponses\":[[\"" + method + "\"") != std::string::npos;
}
// How much of an answer a timed read keeps for that check.
inline constexpr std::size_t kAnswerHead = 256;

}  // namespace mirvak::bench
