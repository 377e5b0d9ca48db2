// A real clamd for tests: started on a loopback TCP port and a local socket
// with a signature database of our own (one test signature, no download),
// killed when the value goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace mirvak::links::testing {

// Bytes that the test signature detects, and the name clamd reports for them.
inline constexpr std::string_view kTestMarker = "MIRVAK-AV-TEST-MARKER-7f3a9c";
inline constexpr std::string_view kTestSignature = "Mirvak.Test.Marker.UNOFFICIAL";

class ClamdPeer {
 public:
  // Throws when clamd is missing or does not come up within 60 seconds.
  ClamdPeer();
  ~ClamdPeer();
  ClamdPeer(const ClamdPeer&) = delete;
  ClamdPeer& operator=(const ClamdPeer&) = delete;

  std::uint16_t port = 0;
  std::string socket_path;
  std::string tcp_address() const { return "tcp://127.0.0.1:" + std::to_string(port); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace mirvak::links::testing
