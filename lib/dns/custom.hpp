// Operator-defined record sets: their value texts parsed into record data,
// the control plane's validation of a proposed set before it is stored
// (allowed types, TTL bounds, owner inside the zone and in DNS name syntax,
// no collision with the records the platform maintains for mail, the CNAME
// rules, a cap per zone), and parsed sets appended to a generated zone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/model.hpp"

namespace mirvak::dns {

struct CustomRrset {
  Name name;
  std::string rtype;
  std::vector<Rdata> rdata;
  std::uint32_t ttl = 0;
  // 16 lower-case hex digits: FNV-1a 64 over owner, 0x00, type.
  std::string id() const;
};

struct Refusal {
  enum class Kind {
    OutsideZone,     // text: owner, other: apex
    TypeNotAllowed,  // text: type
    Maintained,      // text: type
    MailRecord,      // text: owner, other: type
    CnameAtApex,
    CnameConflict,   // text: owner
    TtlRange,        // number: ttl
    TooMany,         // number: count
    SetTooLarge,     // number: octets
    ZoneBudget,      // number: octets the zone would take
    Occluded,        // text: owner, other: the hosted child zone
    Invalid,         // text: the complete message
  };
  Kind kind = Kind::Invalid;
  std::string text;
  std::string other;
  std::uint64_t number = 0;
  std::string message() const;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

namespace custom {

inline constexpr std::uint32_t kMinTtl = 60;
inline constexpr std::uint32_t kMaxTtl = 604800;
inline constexpr std::size_t kMaxSets = 500;
// The longest value text accepted for one record.
inline constexpr std::size_t kMaxValueBytes = 4096;
// The most octets one set may take in DNS wire form (its records with
// uncompressed owners): an answer holding it, with the question, its
// signature and the apex NS records, must fit a TCP message (65,535 octets).
inline constexpr std::size_t kMaxSetWireBytes = 61440;
// The budget of one zone: the most octets all its sets together may take in
// wire form. It bounds what one domain adds to the zone feed and to every DNS
// server's memory.
inline constexpr std::size_t kMaxZoneWireBytes = 131072;

// The owner and type of one stored set, as validation compares them, and
// the octets it takes in wire form (counted against the zone's budget).
struct ExistingSet {
  std::string name;
  std::string rtype;
  std::size_t wire_bytes = 0;
};

// The octets the set's records take in DNS wire form, owners uncompressed.
std::size_t wire_bytes(const CustomRrset& set);

// Accepts a proposed set for the zone at `apex` or says why not; pure.
std::expected<CustomRrset, Refusal> validate(const Name& apex, const Zone& managed,
                                             const std::vector<ExistingSet>& existing, std::string_view owner,
                                             std::string_view rtype, std::uint32_t ttl,
                                             const std::vector<std::string>& values);
// The protocol tag of a TXT value ("spf1" of "v=spf1 -all"), lower-cased.
std::optional<std::string> txt_protocol_tag(std::string_view value);
// A name in DNS host syntax: labels of 1..63 letters, digits, '-' or '_',
// at most 253 octets in all; the root ("") is not a host name.
bool valid_host_name(const Name& name);

std::expected<std::vector<Rdata>, Refusal> parse_values(std::string_view rtype, const std::vector<std::string>& values);
std::expected<Rdata, Refusal> parse_rdata(std::string_view rtype, std::string_view value);
Zone merge(const Zone& zone, const std::vector<CustomRrset>& sets);
}  // namespace custom

}  // namespace mirvak::dns
