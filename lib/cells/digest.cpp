/*
 * Builds, stores and queries a Bloom filter of addresses. Building and lookup both take their bit
 * numbers from probes, and they agree only while both use the same bit count and the same
 * normalisation. The bit count is not stored: lookup derives it from the length of the bit string.
 * The classify function adds an age limit and a second try with the base address on top of the
 * lookup.
 */
#include "cells/digest.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/unicode.hpp"

#include <algorithm>

namespace mirvak::cells {

namespace b64 {
namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet. White space and '=' also give -1, so decode has to test for '=' before
// calling this.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts keep bytes of 0x80 and above from being sign-extended into the
    // neighbouring bits.
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two digits and two pads: "A" (0x41) becomes 0x410000, whose top two groups
  // are both 16, hence "QQ==".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int pending = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | std::uint32_t(v);
    if (++pending == 4) {
      out += char((acc >> 16) & 0xFF);
      out += char((acc >> 8) & 0xFF);
      out += char(acc & 0xFF);
      acc = 0;
      pending = 0;
    }
  }
  // Digits left over from an incomplete group. One digit carries 6 bits, too few for a byte, so it
  // is refused. Two carry 12 bits and the low 4 are dropped: "QQ" gives 1040, and 1040 >> 4 is 65,
  // "A". Three carry 18 bits, giving two bytes with the low 2 dropped.
  switch (pending) {
    case 0: break;
    case 1: return std::nullopt;
    case 2: out += char((acc >> 4) & 0xFF); break;
    case 3:
      out += char((acc >> 10) & 0xFF);
      out += char((acc >> 2) & 0xFF);
      break;
  }
  return out;
}
}  // namespace b64

// Up to 256 addresses get the minimum, 1000 get 16000 bits, and from 4194304 on the cap applies.
// Each possible result is a multiple of 8, which may_contain needs to recover the same number from
// the byte count.
std::uint64_t digest_bits_for(std::uint64_t n) {
  constexpr std::uint64_t kMin = 4096, kMax = 67108864;
  const std::uint64_t base = std::max<std::uint64_t>(n, 1);
  // 16 * n overflows only far above the cap.
  if (base > kMax / 16) return kMax;
  return std::clamp<std::uint64_t>(16 * base, kMin, kMax);
}

std::array<std::uint64_t, 4> probes(std::string_view address, std::uint64_t m) {
  const std::string normal = core::to_lower_full(core::trim_white_space(address));
  const std::string hash = core::sha256(normal);
  std::array<std::uint64_t, 4> out{};
  // The 32 hash bytes are read as four big-endian 64-bit numbers, each reduced to the filter size.
  // Changing the byte order or the normalisation would make digests already built miss their own
  // addresses.
  for (std::size_t i = 0; i < 4; ++i)
    out[i] = *core::get_be64(std::string_view(hash).substr(i * 8, 8)) % m;
  return out;
}

// Duplicates in the list count towards entries and the filter size but set the same bits again.
RecipientDigest RecipientDigest::build(std::string cell, const std::vector<std::string>& addresses,
                                       std::uint64_t built_ms) {
  const std::uint64_t m = digest_bits_for(addresses.size());
  RecipientDigest d;
  d.cell = std::move(cell);
  d.built_ms = built_ms;
  d.entries = addresses.size();
  d.bits.assign(m / 8, '\0');
  // Bit 4097, for example, is bit 1 of byte 512.
  for (const auto& a : addresses)
    for (std::uint64_t k : probes(a, m)) d.bits[k / 8] = char(std::uint8_t(d.bits[k / 8]) | (1u << (k % 8)));
  return d;
}

bool RecipientDigest::may_contain(std::string_view address) const {
  const std::uint64_t m = 8 * std::uint64_t(bits.size());
  // Must come before probes, which would otherwise take a remainder by zero. An empty filter can
  // rule nobody out.
  if (m == 0) return true;
  // One clear bit proves that the address was not added; four set bits may come from other
  // addresses, so true means only "perhaps".
  for (std::uint64_t k : probes(address, m))
    if ((std::uint8_t(bits[k / 8]) & (1u << (k % 8))) == 0) return false;
  return true;
}

namespace {
// The output is assigned only after decoding succeeds, so a failure leaves it as it was.
std::expected<void, core::JsonError> read_bits(core::JsonValue v, std::string& out) {
  if (!v.is_string()) return std::unexpected(core::json_invalid_type(v, "a string"));
  auto bytes = b64::decode(v.as_string());
  if (!bytes) return std::unexpected(core::json_error_at(v, "recipient digest: bad base64"));
  out = std::move(*bytes);
  return {};
}
}  // namespace

// The key names here must match those in write_json, or an encoded digest could not be read back.
void json_fields(core::JsonFields& f, RecipientDigest& r) {
  f.required("cell", r.cell);
  f.required("built_ms", r.built_ms);
  f.required("entries", r.entries);
  f.required("bits", r.bits, read_bits);
}

void write_json(core::JsonWriter& w, const RecipientDigest& r) {
  w.begin_object();
  w.member("cell", r.cell);
  w.member("built_ms", r.built_ms);
  w.member("entries", r.entries);
  w.key("bits").string(b64::encode(r.bits));
  w.end_object();
}

std::string RecipientDigest::encode() const { return core::to_json(*this); }
std::expected<RecipientDigest, core::JsonError> RecipientDigest::decode(std::string_view json) {
  return core::from_json<RecipientDigest>(json);
}

namespace detail {
// The last "@" separates the domain, and the first "+" ends the base: "ann+a+b@x" gives "ann@x".
std::optional<std::string> base_address(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view local = address.substr(0, at);
  const auto plus = local.find('+');
  if (plus == std::string_view::npos || plus == 0 || plus + 1 == local.size()) return std::nullopt;
  return std::string(local.substr(0, plus)) + "@" + std::string(address.substr(at + 1));
}
}  // namespace detail

RecipientVerdict classify(const std::optional<RecipientDigest>& digest, std::string_view address,
                          bool try_base, std::uint64_t now_ms, std::uint64_t max_age_ms) {
  if (!digest) return RecipientVerdict::Unverifiable;
  // A build time ahead of this clock counts as age 0; a plain subtraction would wrap to a huge
  // age. An age equal to the limit is still accepted.
  const std::uint64_t age = now_ms > digest->built_ms ? now_ms - digest->built_ms : 0;
  if (age > max_age_ms) return RecipientVerdict::Unverifiable;
  if (digest->may_contain(address)) return RecipientVerdict::Possible;
  if (!try_base) return RecipientVerdict::Absent;
  // Reached only when the full address is certainly not in the filter. With "ann+lists@x" missing,
  // "ann@x" is looked up and can still make the verdict Possible.
  auto base = detail::base_address(address);
  if (!base) return RecipientVerdict::Absent;
  return digest->may_contain(*base) ? RecipientVerdict::Possible : RecipientVerdict::Absent;
}

}  // namespace mirvak::cells
