// The clamd client's pure parts: addresses and replies (no I/O).
#include "links/clamd.hpp"

#include "core/text.hpp"

namespace mirvak::links {

namespace {

constexpr std::size_t kMaxShown = 256;

std::string_view trim(std::string_view s) { return core::trim(s, core::kBlankOrLineEnd); }

// Text from the scanner as we show it: no control characters, bounded, and
// never a UTF-8 sequence cut in two.
std::string sanitise(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) continue;
    if (out.size() >= kMaxShown) break;
    out.push_back(static_cast<char>(c));
  }
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) {
    std::size_t lead = out.size() - 1;
    while (lead > 0 && (static_cast<unsigned char>(out[lead]) & 0xC0) == 0x80) --lead;
    unsigned char c = static_cast<unsigned char>(out[lead]);
    std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (out.size() - lead >= want) break;
    out.resize(lead);
  }
  return out;
}

Unavailable unavailable(Unavailable::Kind kind, std::string detail) { return Unavailable{kind, std::move(detail)}; }

}  // namespace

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
  std::string_view t = trim(text);
  auto with = [](Kind k, std::string_view rest) -> std::expected<ClamdAddr, std::string> {
    return ClamdAddr{k, std::string(rest)};
  };
  auto refuse = [&] { return std::unexpected(std::string("clamd address unparseable: ") + std::string(text)); };
  if (t.starts_with("tcp://")) return t.size() > 6 ? with(Kind::Tcp, t.substr(6)) : refuse();
  if (t.starts_with("unix://")) return t.size() > 7 ? with(Kind::Unix, t.substr(7)) : refuse();
  if (t.starts_with("unix:")) return t.size() > 5 ? with(Kind::Unix, t.substr(5)) : refuse();
  if (t.starts_with('/')) return with(Kind::Unix, t);
  if (t.find(':') != std::string_view::npos) return with(Kind::Tcp, t);
  return refuse();
}

std::expected<ScanVerdict, Unavailable> parse_instream_reply(std::string_view reply) {
  std::string_view r = trim(reply);
  if (r.empty()) return std::unexpected(unavailable(Unavailable::Kind::Protocol, "empty reply"));
  if (r.size() > 4 && r.ends_with("ERROR")) {
    std::string_view text = trim(r.substr(0, r.size() - 5));
    if (text.starts_with("stream:")) text = trim(text.substr(7));
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return std::unexpected(unavailable(Unavailable::Kind::EngineError, sanitise(trim(text))));
  }
  if (!r.starts_with("stream: "))
    return std::unexpected(unavailable(Unavailable::Kind::Protocol, "reply was not a stream verdict"));
  if (r == "stream: OK") return Clean{};
  if (r.size() >= 14 && r.ends_with(" FOUND")) {
    std::string name = sanitise(trim(r.substr(8, r.size() - 8 - 6)));
    if (name.empty()) return std::unexpected(unavailable(Unavailable::Kind::Protocol, "a detection with no name"));
    return Infected{std::move(name)};
  }
  return std::unexpected(unavailable(Unavailable::Kind::Protocol, "unrecognised verdict"));
}

}  // namespace mirvak::links
