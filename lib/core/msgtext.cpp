#include "core/msgtext.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

namespace mirvak::core {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

namespace {

std::string hex_digits(std::uint64_t v, int width) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  if (width > 0) {
    out.assign(std::size_t(width), '0');
    for (int i = width - 1; i >= 0; --i, v >>= 4) out[std::size_t(i)] = kHex[v & 0xF];
    return out;
  }
  do {
    out.insert(out.begin(), kHex[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return out;
}

}  // namespace

namespace mime {

std::size_t header_block_end(std::string_view message) {
  std::size_t start = 0;
  while (start < message.size()) {
    const std::size_t lf = message.find('\n', start);
    if (lf == std::string_view::npos) return std::string_view::npos;
    if (lf == start || (lf == start + 1 && message[start] == '\r')) return start;
    start = lf + 1;
  }
  return std::string_view::npos;
}

std::string boundary_for(std::string_view label, std::string_view content) {
  return boundary_with_digest(label, fnv1a64(content), content);
}

std::string boundary_with_digest(std::string_view label, std::uint64_t digest,
                                 std::string_view content) {
  std::string stem = "=-=mirvak-";
  stem += label;
  stem += '-';
  stem += hex_digits(digest, 16);
  stem += '-';
  for (std::uint64_t n = 0;; ++n) {
    std::string candidate = stem + hex_digits(n, 0) + "=-=";
    if (content.find(candidate) == std::string_view::npos) return candidate;
  }
}

namespace {

// A header line that starts a Bcc field: the name "Bcc" in any ASCII case,
// then optional spaces or tabs, then the colon (RFC 5322's obsolete syntax
// allows white space before the colon, and readers honour it).
bool starts_bcc_field(std::string_view line) {
  if (!istarts_with(line, "bcc")) return false;
  std::size_t i = 3;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}

}  // namespace

std::string strip_bcc(std::string_view message) {
  // The header block runs through the line ending of its last line; the
  // rest (the empty line and the body) is copied unchanged. Keeping that line
  // ending with the block means a Bcc field in the last place takes its own
  // line ending with it instead of leaving an extra empty line. A message
  // without an empty line is all header block.
  std::size_t end = header_block_end(message);
  if (end == std::string_view::npos) end = message.size();

  std::string out;
  out.reserve(message.size());
  std::string_view header = message.substr(0, end);
  bool dropping = false;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t nl = header.find('\n', pos);
    std::size_t next = nl == std::string_view::npos ? header.size() : nl + 1;
    std::string_view line = header.substr(pos, next - pos);
    if (line[0] == ' ' || line[0] == '\t') {
      if (!dropping) out += line;
    } else if (starts_bcc_field(line)) {
      dropping = true;
    } else {
      dropping = false;
      out += line;
    }
    pos = next;
  }
  out += message.substr(end);
  return out;
}

}  // namespace mime

namespace received {

std::uint64_t count(std::string_view message) {
  std::string_view block = message.substr(0, mime::header_block_end(message));
  std::uint64_t n = 0;
  std::size_t pos = 0;
  while (pos < block.size()) {
    if (istarts_with(block.substr(pos), "received:")) ++n;
    std::size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return n;
}

}  // namespace received

namespace logsafe {

bool redacted_from(std::optional<std::string_view> env_value) {
  return env_value && *env_value == "redacted";
}

namespace {
// -1: not decided yet; 0: plain; 1: redacted.
std::atomic<int> g_redacted{-1};
}  // namespace

bool redacted() {
  int mode = g_redacted.load(std::memory_order_acquire);
  if (mode < 0) {
    // Function-local static: initialised once, other threads wait for it.
    static const bool from_env = [] {
      const char* v = std::getenv("MIRVAK_LOG_ADDRESSES");
      return redacted_from(v ? std::optional<std::string_view>(v) : std::nullopt);
    }();
    int undecided = -1;
    g_redacted.compare_exchange_strong(undecided, from_env ? 1 : 0, std::memory_order_acq_rel);
    mode = g_redacted.load(std::memory_order_acquire);
  }
  return mode == 1;
}

void set_redacted(bool redact) { g_redacted.store(redact ? 1 : 0, std::memory_order_release); }

std::string render(std::string_view address, bool redact) {
  if (!redact) return std::string(address);
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
    return hex_digits(fnv1a32_fold(address), 8);
  }
  std::string out = hex_digits(fnv1a32_fold(address.substr(0, at)), 8);
  out += address.substr(at);
  return out;
}

}  // namespace logsafe
}  // namespace mirvak::core
