// Recipient digests: a Bloom filter over every address a cell hosts, so that
// a cell relaying mail for another cell's domain can refuse recipients that
// certainly do not exist there without asking that cell.
//
// The filter spends 16 bits per address (at least 4096, at most 67108864
// bits) and four probes taken from the SHA-256 of the normalised address
// (white space trimmed, full Unicode lower case). Bit k is bit k%8 (least
// significant first) of byte k/8. Its JSON form is
//   {"cell":..,"built_ms":..,"entries":..,"bits":"<base64>"}
// with this subsystem's own base64 codec (standard alphabet, "=" padding;
// the reader stops at the first "=" and does not require padding).
#pragma once

#include "core/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::cells {

namespace b64 {
std::string encode(std::string_view bytes);
std::optional<std::string> decode(std::string_view text);
}  // namespace b64

enum class RecipientVerdict { Possible, Absent, Unverifiable };

// The four bit numbers of an address in a filter of m bits (m > 0).
std::array<std::uint64_t, 4> probes(std::string_view address, std::uint64_t m);

// Filter size in bits for n addresses.
std::uint64_t digest_bits_for(std::uint64_t n);

struct RecipientDigest {
  std::string cell;
  std::uint64_t built_ms = 0;
  std::uint64_t entries = 0;
  std::string bits;

  static RecipientDigest build(std::string cell, const std::vector<std::string>& addresses,
                               std::uint64_t built_ms);
  // True when all four probe bits are set, and for every address when the
  // filter is empty.
  bool may_contain(std::string_view address) const;

  std::string encode() const;
  static std::expected<RecipientDigest, core::JsonError> decode(std::string_view json);
  friend bool operator==(const RecipientDigest&, const RecipientDigest&) = default;
};
void json_fields(core::JsonFields& f, RecipientDigest& r);
void write_json(core::JsonWriter& w, const RecipientDigest& r);

namespace detail {
// "ann+lists@x" -> "ann@x"; none without an "@", without a "+" in the local
// part, or with the "+" first or last in it.
std::optional<std::string> base_address(std::string_view address);
}  // namespace detail

RecipientVerdict classify(const std::optional<RecipientDigest>& digest, std::string_view address,
                          bool try_base, std::uint64_t now_ms, std::uint64_t max_age_ms);

}  // namespace mirvak::cells
