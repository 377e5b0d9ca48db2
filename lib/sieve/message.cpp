/*
 * Builds the message view that a Sieve script is tested against, and answers header and address
 * queries on it. from_raw finds the empty line that ends the header section, unfolds the header
 * lines into strings the view owns, and borrows the body from the raw bytes. The header lookups
 * return views into those owned strings, so their results last no longer than the MessageCtx and
 * its unchanged headers. split_addresses cuts one header value into items, and extract_address
 * reduces an item to its bare address, trimming the white space that the split leaves in place.
 */
#include "sieve/message.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

#include <chrono>

namespace mirvak::sieve {

namespace {

// Where the header section ends (just after the line break that ends its
// last line) and where the body begins. The first empty line wins, whether
// its line breaks are CR LF or bare LF, so a message written with bare LF
// never has its body read as header lines.
std::pair<std::size_t, std::size_t> header_boundary(std::string_view raw) {
  // A message that opens with an empty line has no header section. The loop below looks only after
  // a line break it has found, so it would miss this case.
  if (raw.starts_with("\r\n")) return {0, 2};
  if (raw.starts_with("\n")) return {0, 1};
  std::size_t i = 0;
  while (true) {
    const std::size_t nl = raw.find('\n', i);
    if (nl == std::string_view::npos) return {raw.size(), raw.size()};
    const std::size_t next = nl + 1;
    // In "A: 1\n\nx" the break is at 4 and next is 5, giving {5, 6}: the header keeps its own
    // break and the body starts at "x".
    if (next < raw.size() && raw[next] == '\n') return {next, next + 1};
    if (next + 1 < raw.size() && raw[next] == '\r' && raw[next + 1] == '\n') return {next, next + 2};
    i = next;
  }
}

// The longest prefix of s that is valid UTF-8.
std::string_view valid_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = core::decode_utf8_one(s.substr(i));
    if (!d.valid) break;
    i += d.length;
  }
  return s.substr(0, i);
}

}  // namespace

MessageCtx MessageCtx::from_raw(std::string_view raw, std::string_view envelope_sender) {
  MessageCtx m;
  const auto [header_end, body_start] = header_boundary(raw);
  // Header bytes that are not UTF-8 are replaced here, while the body is cut at the first such
  // byte.
  const std::string section = core::decode_utf8_lossy(raw.substr(0, header_end));
  std::string_view rest = section;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      // One space stands for the line break and its indentation, so "a" followed by "   b" becomes
      // "a b". A continuation before the first field has nothing to join and is dropped.
      if (!m.headers.empty()) {
        auto& value = m.headers.back().second;
        value += ' ';
        value += core::trim_white_space(line);
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    m.headers.emplace_back(std::string(core::trim_white_space(line.substr(0, colon))),
                           std::string(core::trim_white_space(line.substr(colon + 1))));
  }
  m.body = valid_prefix(raw.substr(body_start));
  m.size = raw.size();
  m.envelope_sender = envelope_sender;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  m.now = secs < 0 ? 0 : static_cast<std::int64_t>(secs);
  return m;
}

std::vector<std::string_view> MessageCtx::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers)
    if (core::iequals(n, name)) out.push_back(v);
  return out;
}

std::optional<std::string_view> MessageCtx::first_header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (core::iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

bool MessageCtx::has_header(std::string_view name) const { return first_header(name).has_value(); }

std::vector<std::string_view> split_addresses(std::string_view value) {
  std::vector<std::string_view> out;
  auto keep = [&](std::string_view piece) {
    // The piece is tested trimmed but stored untrimmed, so "a@x, b@y" gives "a@x" and " b@y".
    if (!core::trim_white_space(piece).empty()) out.push_back(piece);
  };
  bool quoted = false, escaped = false, angle = false;
  int comment = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') quoted = false;
      continue;
    }
    switch (c) {
      case '"': quoted = true; break;
      case '(': ++comment; break;
      case ')':
        // A stray ")" must not take the depth below zero, or later commas would no longer split.
        if (comment > 0) --comment;
        break;
      case '<': angle = true; break;
      case '>': angle = false; break;
      case ',':
        if (!angle && comment == 0) {
          keep(value.substr(start, i - start));
          start = i + 1;
        }
        break;
      default: break;
    }
  }
  keep(value.substr(start));
  return out;
}

std::string_view extract_address(std::string_view item) {
  const std::size_t lt = item.find('<');
  if (lt != std::string_view::npos) {
    const std::size_t gt = item.rfind('>');
    if (gt != std::string_view::npos && gt > lt) return item.substr(lt + 1, gt - lt - 1);
  }
  std::string_view s = core::trim_white_space(item);
  const std::size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    // A colon ends a group name only when no "@" comes before it: "friends: a@x" gives "a@x", but
    // "a@x: weird" stays whole.
    const std::size_t at = s.find('@');
    if (at == std::string_view::npos || at > colon) s = core::trim_white_space(s.substr(colon + 1));
  }
  const std::size_t paren = s.find('(');
  if (paren != std::string_view::npos) s = core::trim_white_space(s.substr(0, paren));
  while (s.ends_with(';')) s.remove_suffix(1);
  return core::trim_white_space(s);
}

}  // namespace mirvak::sieve
