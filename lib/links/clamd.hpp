// Clamd: a client of the ClamAV daemon's INSTREAM command.
//
//   auto addr = ClamdAddr::parse("tcp://127.0.0.1:3310").value();
//   Clamd clamd(addr, std::chrono::seconds(10), 25 << 20);
//   auto verdict = co_await clamd.instream(bytes);
//
// One connection per scan: "zINSTREAM" and a zero byte, the bytes in chunks
// of at most 65536 bytes each preceded by its length (4 bytes big-endian),
// four zero bytes, then one reply ended by a zero byte. The whole exchange
// (connect included) is bounded by the client's time-out. The client keeps no
// state between scans and is safe to share between tasks.
//
// lib/links: the malware scanner client (clamd). It may include core/ and net/
// only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mirvak::links {

// Where clamd listens: a TCP "host:port" or a local socket path.
struct ClamdAddr {
  enum class Kind { Tcp, Unix };
  Kind kind = Kind::Tcp;
  std::string where;

  // "tcp://host:port", "unix://path", "unix:path", "/path", or any other
  // text with a ":" (a TCP address). Surrounding white space is ignored.
  static std::expected<ClamdAddr, std::string> parse(std::string_view text);
  friend bool operator==(const ClamdAddr&, const ClamdAddr&) = default;
};

// Why a scan gave no verdict.
struct Unavailable {
  enum class Kind { Unreachable, Timeout, TooLarge, Protocol, EngineError };
  Kind kind = Kind::Protocol;
  std::string detail;  // the reason, or the engine's own text

  // "unreachable", "timeout", "too_large", "protocol", "engine_error".
  std::string_view kind_name() const;
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};

struct Clean {
  friend bool operator==(const Clean&, const Clean&) = default;
};
struct Infected {
  std::string signature;
  friend bool operator==(const Infected&, const Infected&) = default;
};
using ScanVerdict = std::variant<Clean, Infected>;

// The verdict of one reply text ("stream: OK", "stream: Eicar-Sig FOUND",
// "... ERROR"). Signature names and engine texts are cleaned of control
// characters and cut to 256 characters.
std::expected<ScanVerdict, Unavailable> parse_instream_reply(std::string_view reply);

class Clamd {
 public:
  Clamd(ClamdAddr addr, std::chrono::milliseconds timeout, std::uint64_t max_scan_bytes);

  const ClamdAddr& addr() const { return addr_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  std::uint64_t max_scan_bytes() const { return max_scan_bytes_; }

  // Scans `bytes` (borrowed for the whole call). Bytes over the scan cap are
  // refused as TooLarge without a connection.
  boost::asio::awaitable<std::expected<ScanVerdict, Unavailable>> instream(std::string_view bytes) const;

 private:
  ClamdAddr addr_;
  std::chrono::milliseconds timeout_;
  std::uint64_t max_scan_bytes_;
};

}  // namespace mirvak::links
