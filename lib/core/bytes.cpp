/*
 * Converts raw bytes to hex or base64 text and back, and integers to fixed-width byte strings and
 * back. The public integer functions are thin instantiations of four templates, whose width comes
 * from sizeof the integer type. Decoders build their result locally and return it only once the
 * last check has passed, so a caller gets no partial output. No mutable state is shared: the
 * lookup tables are constants built at compile time.
 */
#include "core/bytes.hpp"

#include <array>

namespace mirvak::core {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse of an alphabet: indexed by a byte, it gives the 6-bit value, or -1 for a byte outside
// the alphabet. '-' is 62 in kUrlTable and -1 in kStdTable; '=' is -1 in both. The 256 entries
// cover any unsigned char, so lookups need no range check.
struct DecodeTable {
  std::array<std::int8_t, 256> v{};
  constexpr explicit DecodeTable(std::string_view alphabet) {
    for (auto& x : v) x = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
      v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
};
constexpr DecodeTable kStdTable{kStd};
constexpr DecodeTable kUrlTable{kUrl};

template <typename T>
std::optional<T> get_be(std::string_view in) {
  if (in.size() < sizeof(T)) return std::nullopt;
  T v = 0;
  // The unsigned char cast stops a byte such as 0xAB from sign-extending and setting all the
  // higher bits. For a 16-bit T, bytes 12 34 give 0x12, then 0x1234.
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | static_cast<unsigned char>(in[i]));
  return v;
}

template <typename T>
std::optional<T> get_le(std::string_view in) {
  if (in.size() < sizeof(T)) return std::nullopt;
  T v = 0;
  // Walks down from the last byte, the most significant one: 44 33 22 11 reads as 0x11223344.
  // Testing i before the decrement lets the unsigned index stop at zero.
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | static_cast<unsigned char>(in[i]));
  return v;
}

template <typename T>
void put_be(std::string& out, T v) {
  // Appends to what out already holds. For 0x1234, i is 1 and then 0, giving 0x12 and then 0x34.
  for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

template <typename T>
void put_le(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  // Sized once and written in place (every Email id of a listing is one).
  std::string out(bytes.size() * 2, '\0');
  char* o = out.data();
  // b must be unsigned: a negative char would shift to a negative index into kHexDigits.
  for (unsigned char b : bytes) {
    *o++ = kHexDigits[b >> 4];
    *o++ = kHexDigits[b & 0xF];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  // An even length also keeps text[i + 1] in range below.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Base64 alphabet, Padding padding) {
  std::string_view a = alphabet == Base64::Standard ? kStd : kUrl;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "foo" is 0x666F6F, giving 25, 38, 61,
    // 47, which is "Zm9v".
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(a[(n >> 18) & 63]);
    out.push_back(a[(n >> 12) & 63]);
    out.push_back(a[(n >> 6) & 63]);
    out.push_back(a[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One byte left over: its 8 bits are followed by four zero bits to fill two characters, so "f"
  // gives 25 and 32, "Zg".
  if (rest == 1) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(a[(n >> 18) & 63]);
    out.push_back(a[(n >> 12) & 63]);
    if (padding == Padding::With) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(a[(n >> 18) & 63]);
    out.push_back(a[(n >> 12) & 63]);
    out.push_back(a[(n >> 6) & 63]);
    if (padding == Padding::With) out += "=";
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64 alphabet, Padding padding) {
  const auto& table = alphabet == Base64::Standard ? kStdTable : kUrlTable;
  std::size_t pad = 0;
  // At most two '=' are stripped. A third stays in the text and fails the table lookup, as in
  // "Z===".
  if (padding == Padding::With) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  // With padding, the unpadded remainder must be exactly what the padding implies.
  if (padding == Padding::With && pad != 0 && text.size() % 4 != 4 - pad) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table.v[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits shifted off the top of acc were already written out. At most 6 bits are pending
    // between characters; for "Zm8=" the count goes 6, 12 to 4, 10 to 2, and those last 2 bits
    // must be zero.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero: refuses non-canonical encodings.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

void put_be16(std::string& out, std::uint16_t v) { put_be(out, v); }
void put_be32(std::string& out, std::uint32_t v) { put_be(out, v); }
void put_be64(std::string& out, std::uint64_t v) { put_be(out, v); }
void put_le32(std::string& out, std::uint32_t v) { put_le(out, v); }
void put_le64(std::string& out, std::uint64_t v) { put_le(out, v); }

std::string be32(std::uint32_t v) {
  std::string s;
  put_be(s, v);
  return s;
}
std::string be64(std::uint64_t v) {
  std::string s;
  put_be(s, v);
  return s;
}
std::string le64(std::uint64_t v) {
  std::string s;
  put_le(s, v);
  return s;
}

std::optional<std::uint16_t> get_be16(std::string_view in) { return get_be<std::uint16_t>(in); }
std::optional<std::uint32_t> get_be32(std::string_view in) { return get_be<std::uint32_t>(in); }
std::optional<std::uint64_t> get_be64(std::string_view in) { return get_be<std::uint64_t>(in); }
std::optional<std::uint32_t> get_le32(std::string_view in) { return get_le<std::uint32_t>(in); }
std::optional<std::uint64_t> get_le64(std::string_view in) { return get_le<std::uint64_t>(in); }

// Short input is accepted here, unlike in get_le64: bytes 01 01 give 1, then 1 * 256 + 1 = 257,
// and an empty view gives 0.
std::uint64_t le_counter(std::string_view in) {
  std::uint64_t v = 0;
  std::size_t n = in.size() < 8 ? in.size() : 8;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

}  // namespace mirvak::core
