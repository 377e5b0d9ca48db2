/*
 * Converts mailbox names between the UTF-8 of stored paths and the form the client reads and
 * writes. Encoding gathers consecutive characters that cannot stand for themselves as UTF-16 units
 * and writes them as one base64 run when a printable character or the end of the name arrives.
 * Decoding works strictly from left to right and gives up on the whole name at the first malformed
 * piece, so no partial path gets out. The two entry points at the end choose by session mode; with
 * UTF-8 enabled, no base64 step is applied in either direction.
 */
#include "imap/mailbox_name.hpp"

#include <cstdint>
#include <vector>

#include "core/unicode.hpp"

namespace mirvak::imap {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

bool printable(std::uint32_t c) { return c >= 0x20 && c <= 0x7e; }

// Appends the base64 run of UTF-16 units, without the shift characters.
void flush_run(std::string& out, const std::vector<std::uint16_t>& units) {
  // Fewer than six bits carry over from one unit to the next, so `acc` needs at most 21 of its 32
  // bits.
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto u : units) {
    acc = (acc << 16) | u;
    bits += 16;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
    acc &= (1u << bits) - 1;
  }
  // The last bits are padded on the right with zeros: U+00C4 gives sextets 0 and 12 and the bits
  // 0100, which become 010000 (16), hence "AMQ".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
}

}  // namespace

std::string encode_mailbox_utf7(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::vector<std::uint16_t> run;
  auto close_run = [&] {
    // An empty run must write nothing, since "&-" would read back as a literal "&".
    if (run.empty()) return;
    out.push_back('&');
    flush_run(out, run);
    out.push_back('-');
    run.clear();
  };
  while (!utf8.empty()) {
    auto d = core::decode_utf8_one(utf8);
    utf8.remove_prefix(d.length);
    std::uint32_t cp = d.valid ? static_cast<std::uint32_t>(d.code_point) : 0xFFFD;
    if (printable(cp)) {
      close_run();
      out.push_back(static_cast<char>(cp));
      if (cp == '&') out.push_back('-');
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into 0xD83D and 0xDE00.
      cp -= 0x10000;
      run.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      run.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3ff)));
    } else {
      run.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  close_run();
  return out;
}

std::optional<std::string> decode_mailbox_utf7(std::string_view wire) {
  std::string out;
  out.reserve(wire.size());
  std::size_t i = 0;
  while (i < wire.size()) {
    auto c = static_cast<unsigned char>(wire[i]);
    if (!printable(c)) return std::nullopt;
    if (c != '&') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    ++i;
    // "-" is outside the base64 alphabet, so the first one found always ends the run.
    auto dash = wire.find('-', i);
    if (dash == std::string_view::npos) return std::nullopt;
    if (dash == i) {  // "&-"
      out.push_back('&');
      i = dash + 1;
      continue;
    }
    std::uint32_t acc = 0;
    int bits = 0;
    std::vector<std::uint16_t> units;
    for (; i < dash; ++i) {
      int v = base64_value(wire[i]);
      if (v < 0) return std::nullopt;
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      bits += 6;
      if (bits >= 16) {
        bits -= 16;
        units.push_back(static_cast<std::uint16_t>(acc >> bits));
        acc &= (1u << bits) - 1;
      }
    }
    // "&AMQ-" leaves two zero bits and passes; "&AMQA-" leaves eight and is refused.
    i = dash + 1;
    // What is left must be padding: fewer than six bits, all zero.
    if (bits >= 6 || acc != 0 || units.empty()) return std::nullopt;
    for (std::size_t k = 0; k < units.size(); ++k) {
      std::uint32_t u = units[k];
      std::uint32_t cp = u;
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (k + 1 >= units.size()) return std::nullopt;
        std::uint32_t lo = units[k + 1];
        if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
        cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++k;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return std::nullopt;
      }
      // Without this, "&AGE-" and "a" would both name the path "a".
      if (cp == 0 || printable(cp)) return std::nullopt;
      core::append_utf8(out, static_cast<char32_t>(cp));
    }
  }
  return out;
}

std::string mailbox_name_out(std::string_view path, bool utf8_enabled) {
  if (utf8_enabled) return std::string(path);
  return encode_mailbox_utf7(path);
}

std::expected<std::string, std::string> mailbox_name_in(std::string_view wire, bool utf8_enabled) {
  if (utf8_enabled) {
    if (!core::is_valid_utf8(wire)) return std::unexpected(std::string("BAD mailbox name is not valid UTF-8"));
    return std::string(wire);
  }
  auto decoded = decode_mailbox_utf7(wire);
  if (!decoded) return std::unexpected(std::string(kBadMailboxEncoding));
  return std::move(*decoded);
}

}  // namespace mirvak::imap
