// The clamd client's pure parts: addresses and replies (no I/O).
#include "links/clamd.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace mirvak::links {

namespace {

// Turns text into the client's values without touching a socket: configured addresses into
// ClamdAddr, raw reply bytes into trimmed text, and that text into a verdict, a version or an
// Unavailable. Replies pass through in that order, read_reply_bytes first and then
// parse_instream_reply or parse_version, which trim again and so also accept text from elsewhere.
// Scanner text that is kept goes through sanitise. The functions share no state and report bad
// input in their return values.
constexpr std::size_t kMaxShown = 120;
constexpr std::size_t kMaxClamdReply = 4096;

std::string_view trim_reply(std::string_view s) { return core::trim(s, core::kBlankOrLineEnd); }

Unavailable clamd_unavailable(Unavailable::Kind kind, std::string detail) {
  return Unavailable{kind, std::move(detail)};
}

}  // namespace

std::string sanitise(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Skipped bytes do not count towards the 120. Each byte of a multi-byte UTF-8 character is
    // above 0x7e, so the whole character vanishes.
    if (c < 0x20 || c > 0x7e) continue;
    if (out.size() >= kMaxShown) break;
    out.push_back(static_cast<char>(c));
  }
  // Trimmed after the cut, so spaces at the ends use up part of the 120 and the result can be
  // shorter.
  return std::string(trim_reply(out));
}

std::expected<std::string, std::string> read_reply_bytes(std::string_view bytes) {
  const std::size_t zero = bytes.find('\0');
  const std::size_t body = zero == std::string_view::npos ? bytes.size() : zero;
  // Tested before the missing zero byte, so 5000 bytes with no terminator are reported as too
  // long, not as a closed connection.
  if (body > kMaxClamdReply) return std::unexpected(std::string("reply too long to be a clamd verdict"));
  if (zero == std::string_view::npos)
    return std::unexpected(std::string("the scanner closed the connection before finishing its reply"));
  return std::string(trim_reply(core::decode_utf8_lossy(bytes.substr(0, zero))));
}

std::optional<EngineVersion> parse_version(std::string_view reply) {
  std::string_view r = trim_reply(reply);
  if (r.size() < 6 || !r.starts_with("ClamAV")) return std::nullopt;
  // With no slash, `slash` is npos and the substr below takes the whole text as the engine. A bad
  // second field leaves `signatures` empty but keeps the engine.
  const std::size_t slash = r.find('/');
  std::string engine = sanitise(trim_reply(r.substr(0, slash)));
  if (engine.empty()) return std::nullopt;
  EngineVersion v{std::move(engine), std::nullopt};
  if (slash != std::string_view::npos) {
    std::string_view rest = r.substr(slash + 1);
    std::string_view second = trim_reply(rest.substr(0, rest.find('/')));
    if (second.starts_with('+')) second.remove_prefix(1);
    std::uint64_t n = 0;
    // The largest 64-bit value has 20 digits, so a longer field is refused before the loop, even
    // if it is padded with zeros.
    bool ok = !second.empty() && second.size() <= 20;
    for (char c : second) {
      if (!ok) break;
      // Tests for overflow before multiplying. With n at 1844674407370955161, a next digit of 5
      // just fits and a 6 is refused.
      if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) ok = false;
      else n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) v.signatures = n;
  }
  return v;
}

std::string Unavailable::message() const {
  switch (kind) {
    case Kind::Unreachable: return "the malware scanner could not be reached";
    case Kind::Timeout: return "the malware scanner did not answer in time";
    case Kind::TooLarge:
      return "the file is " + std::to_string(size) + " bytes, above the " + std::to_string(limit) +
             "-byte scanning limit, so it could not be checked for malware";
    case Kind::Protocol: return "the malware scanner answered oddly (" + detail + ")";
    case Kind::EngineError: return "the malware scanner refused the file: " + detail;
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "the malware scanner answered oddly (" + detail + ")";
}

std::string_view Unavailable::kind_name() const {
  switch (kind) {
    case Kind::Unreachable: return "unreachable";
    case Kind::Timeout: return "timeout";
    case Kind::TooLarge: return "too_large";
    case Kind::Protocol: return "protocol";
    case Kind::EngineError: return "engine_error";
  }
  return "protocol";
}

std::expected<ClamdAddr, std::string> ClamdAddr::parse(std::string_view text) {
  std::string_view t = trim_reply(text);
  auto with = [](Kind k, std::string_view rest) -> std::expected<ClamdAddr, std::string> {
    return ClamdAddr{k, std::string(rest)};
  };
  // Quotes the text as given, before trimming.
  auto refuse = [&] { return std::unexpected(std::string("clamd address unparseable: ") + std::string(text)); };
  if (t.starts_with("tcp://")) return t.size() > 6 ? with(Kind::Tcp, t.substr(6)) : refuse();
  // Must come before the "unix:" test, which would otherwise match and leave two extra slashes on
  // the path. A bare prefix is refused because nothing follows it.
  if (t.starts_with("unix://")) return t.size() > 7 ? with(Kind::Unix, t.substr(7)) : refuse();
  if (t.starts_with("unix:")) return t.size() > 5 ? with(Kind::Unix, t.substr(5)) : refuse();
  // Comes before the colon test, so a path with a colon in it stays a socket path.
  if (t.starts_with('/')) return with(Kind::Unix, t);
  if (t.find(':') != std::string_view::npos) return with(Kind::Tcp, t);
  return refuse();
}

std::expected<ScanVerdict, Unavailable> parse_instream_reply(std::string_view reply) {
  std::string_view r = trim_reply(reply);
  if (r.empty()) return std::unexpected(clamd_unavailable(Unavailable::Kind::Protocol, "empty reply"));
  // Tested before the "stream: " prefix, because the size-limit refusal arrives without it.
  // "ERROR" alone gives an EngineError with empty detail.
  if (r.size() > 4 && r.ends_with("ERROR")) {
    std::string_view text = trim_reply(r.substr(0, r.size() - 5));
    if (text.starts_with("stream:")) text = trim_reply(text.substr(7));
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return std::unexpected(clamd_unavailable(Unavailable::Kind::EngineError, sanitise(text)));
  }
  if (r.size() <= 7 || !r.starts_with("stream: "))
    return std::unexpected(clamd_unavailable(Unavailable::Kind::Protocol, "reply was not a stream verdict"));
  // Eight characters of prefix and two of "OK" make exactly 10, so an extra inner space falls
  // through to "unrecognised verdict".
  if (r.size() == 10 && r.ends_with("OK")) return Clean{};
  // Prefix and suffix take 8 + 6 = 14 characters. "stream: FOUND" has 13, with one space serving
  // both, and would make the length below wrap around.
  if (r.size() > 13 && r.ends_with(" FOUND")) {
    std::string name = sanitise(r.substr(8, r.size() - 8 - 6));
    // A name made only of spaces or unprintable bytes is empty by now; it must not pass as a
    // verdict.
    if (name.empty())
      return std::unexpected(clamd_unavailable(Unavailable::Kind::Protocol, "a detection with no name"));
    return Infected{std::move(name)};
  }
  return std::unexpected(clamd_unavailable(Unavailable::Kind::Protocol, "unrecognised verdict"));
}

}  // namespace mirvak::links
