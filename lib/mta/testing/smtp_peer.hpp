// A remote SMTP server for tests (python3-aiosmtpd), started on a loopback
// port in its own process and stopped with the object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace mirvak::mta::testing {

// One message the peer accepted.
struct Received {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::vector<std::string> mail_options;
  bool tls = false;
  std::string data;  // the bytes after DATA, dot-unstuffed, without the final dot line
};

class SmtpPeer {
 public:
  // `flags` are the peer's options (see smtp_peer.py), e.g. {"--defer-first", "1"}.
  explicit SmtpPeer(std::vector<std::string> flags = {});
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every message accepted so far, in order.
  std::vector<Received> received() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace mirvak::mta::testing
