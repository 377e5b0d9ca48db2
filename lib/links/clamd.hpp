// Clamd: a client of the ClamAV daemon's INSTREAM and VERSION commands.
//
//   auto addr = ClamdAddr::parse("tcp://127.0.0.1:3310").value();
//   Clamd clamd(addr, std::chrono::seconds(10), 25 << 20);
//   auto verdict = co_await clamd.scan(bytes);
//   auto version = co_await clamd.engine_version();   // cached for 60 s
//
// One connection per exchange: "zINSTREAM" and a zero byte, the bytes in
// chunks of at most 65536 bytes each preceded by its length (4 bytes
// big-endian), four zero bytes, then one reply ended by a zero byte (at most
// 4096 bytes). `scan` refuses a buffer over the scan cap without connecting
// and bounds the whole exchange (connect included) by the client's time-out.
// Text the scanner sends that the system keeps (signature names, engine
// texts) is cleaned to at most 120 printable ASCII characters. The version
// cache is the only state; the client is safe to share between tasks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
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
  std::string detail;  // Protocol: the reason; EngineError: the engine's own text
  std::uint64_t size = 0;   // TooLarge: the buffer's length
  std::uint64_t limit = 0;  // TooLarge: the scan cap

  static Unavailable too_large(std::uint64_t size, std::uint64_t limit) {
    return Unavailable{Kind::TooLarge, {}, size, limit};
  }
  // "unreachable", "timeout", "too_large", "protocol", "engine_error".
  std::string_view kind_name() const;
  // "the malware scanner could not be reached", "... did not answer in
  // time", "the file is N bytes, above the M-byte scanning limit, so it
  // could not be checked for malware", "the malware scanner answered oddly
  // (...)", "the malware scanner refused the file: ...".
  std::string message() const;
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};

// The scanner's VERSION answer: "ClamAV 1.0.7/27000/Mon ..." gives the
// engine "ClamAV 1.0.7" and the signature database number 27000.
struct EngineVersion {
  std::string engine;
  std::optional<std::uint64_t> signatures;
  friend bool operator==(const EngineVersion&, const EngineVersion&) = default;
};

// At most 120 printable ASCII characters of `text`, trimmed.
std::string sanitise(std::string_view text);
// One reply as it would be read from a stream holding `bytes`: the bytes up
// to the first zero byte, read as UTF-8 (invalid sequences replaced) and
// trimmed; errors "reply too long to be a clamd verdict" (more than 4096
// bytes before the zero byte) and "the scanner closed the connection before
// finishing its reply" (no zero byte). The network reader applies the same
// rules byte by byte.
std::expected<std::string, std::string> read_reply_bytes(std::string_view bytes);
std::optional<EngineVersion> parse_version(std::string_view reply);

struct Clean {
  friend bool operator==(const Clean&, const Clean&) = default;
};
struct Infected {
  std::string signature;
  friend bool operator==(const Infected&, const Infected&) = default;
};
using ScanVerdict = std::variant<Clean, Infected>;

// The verdict of one reply text ("stream: OK", "stream: Eicar-Sig FOUND",
// "... ERROR").
std::expected<ScanVerdict, Unavailable> parse_instream_reply(std::string_view reply);

class Clamd {
 public:
  Clamd(ClamdAddr addr, std::chrono::milliseconds timeout, std::uint64_t max_scan_bytes);

  const ClamdAddr& addr() const { return addr_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  std::uint64_t max_scan_bytes() const { return max_scan_bytes_; }

  // The form every caller uses: bytes over the scan cap are TooLarge
  // without a connection; otherwise instream under the time-out (Timeout).
  // `bytes` is borrowed for the whole call.
  boost::asio::awaitable<std::expected<ScanVerdict, Unavailable>> scan(std::string_view bytes) const;
  // One INSTREAM exchange on a fresh connection, neither capped nor timed.
  boost::asio::awaitable<std::expected<ScanVerdict, Unavailable>> instream(std::string_view bytes) const;
  // One VERSION exchange; any failure gives none.
  boost::asio::awaitable<std::optional<EngineVersion>> ask_version() const;
  // ask_version through the cache: an answer (or a failure) less than 60
  // seconds old is reused; otherwise asked again under the time-out.
  boost::asio::awaitable<std::optional<EngineVersion>> engine_version() const;

 private:
  struct Cache;
  ClamdAddr addr_;
  std::chrono::milliseconds timeout_;
  std::uint64_t max_scan_bytes_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace mirvak::links
