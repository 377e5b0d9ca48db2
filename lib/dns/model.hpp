// The DNS data model shared by the zone build, the control plane and
// mirvak-dnsd: names, record data, records, zones and record sets, with their
// presentation text (one line per record data, the input of the zone content
// hash) and their JSON form (the element of the zone feed).
//
// Names are held as text without a trailing dot; Name::make lower-cases ASCII
// letters and drops trailing dots and checks nothing else. Record types travel
// as upper-case mnemonics ("A", "NSEC3PARAM"); numeric codes exist only on the
// wire (dnssec.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirvak::dns {

struct Name {
  std::string text;  // "" is the root

  // Trailing dots removed, ASCII letters lower-cased; never fails.
  static Name make(std::string_view text);
  // The absolute form: the text followed by ".".
  std::string fqdn() const { return text + "."; }
  friend bool operator==(const Name&, const Name&) = default;
  friend auto operator<=>(const Name&, const Name&) = default;
};

struct Ipv4 {
  std::array<std::uint8_t, 4> octets{};
  static std::optional<Ipv4> parse(std::string_view text);  // dotted decimal
  std::string to_string() const;
  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};

struct Ipv6 {
  std::array<std::uint8_t, 16> octets{};
  static std::optional<Ipv6> parse(std::string_view text);  // RFC 4291 text form
  std::string to_string() const;                            // RFC 5952
  friend bool operator==(const Ipv6&, const Ipv6&) = default;
};

// Record data: one variant per record type. Octet fields are binary strings.
struct Rdata {
  struct A { Ipv4 address; friend bool operator==(const A&, const A&) = default; };
  struct Aaaa { Ipv6 address; friend bool operator==(const Aaaa&, const Aaaa&) = default; };
  struct Mx {
    std::uint16_t preference = 0;
    Name exchange;
    friend bool operator==(const Mx&, const Mx&) = default;
  };
  struct Txt { std::string text; friend bool operator==(const Txt&, const Txt&) = default; };
  struct Cname { Name target; friend bool operator==(const Cname&, const Cname&) = default; };
  struct Ns { Name target; friend bool operator==(const Ns&, const Ns&) = default; };
  struct Soa {
    Name mname, rname;
    std::uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
    friend bool operator==(const Soa&, const Soa&) = default;
  };
  struct Srv {
    std::uint16_t priority = 0, weight = 0, port = 0;
    Name target;
    friend bool operator==(const Srv&, const Srv&) = default;
  };
  struct Tlsa {
    std::uint8_t usage = 0, selector = 0, matching = 0;
    std::string data;
    friend bool operator==(const Tlsa&, const Tlsa&) = default;
  };
  struct Dnskey {
    std::uint16_t flags = 0;
    std::uint8_t protocol = 0, algorithm = 0;
    std::string public_key;
    friend bool operator==(const Dnskey&, const Dnskey&) = default;
  };
  struct Rrsig {
    std::string type_covered;
    std::uint8_t algorithm = 0, labels = 0;
    std::uint32_t original_ttl = 0, expiration = 0, inception = 0;
    std::uint16_t key_tag = 0;
    Name signer;
    std::string signature;
    friend bool operator==(const Rrsig&, const Rrsig&) = default;
  };
  struct Caa {
    std::uint8_t flags = 0;
    std::string tag, value;
    friend bool operator==(const Caa&, const Caa&) = default;
  };
  struct Ds {
    std::uint16_t key_tag = 0;
    std::uint8_t algorithm = 0, digest_type = 0;
    std::string digest;
    friend bool operator==(const Ds&, const Ds&) = default;
  };
  struct Nsec3 {
    std::uint8_t hash_algorithm = 0, flags = 0;
    std::uint16_t iterations = 0;
    std::string salt, next_hashed;
    std::vector<std::string> types;
    friend bool operator==(const Nsec3&, const Nsec3&) = default;
  };
  struct Nsec3Param {
    std::uint8_t hash_algorithm = 0, flags = 0;
    std::uint16_t iterations = 0;
    std::string salt;
    friend bool operator==(const Nsec3Param&, const Nsec3Param&) = default;
  };
  using Value = std::variant<A, Aaaa, Mx, Txt, Cname, Ns, Soa, Srv, Tlsa, Dnskey, Rrsig, Caa, Ds, Nsec3, Nsec3Param>;

  Value value;

  Rdata() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  Rdata(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  // The upper-case mnemonic of the variant ("A", "NSEC3PARAM").
  std::string_view rtype() const;
  // The presentation text (fields separated by one space, names absolute).
  std::string presentation() const;
  template <class T>
  const T* get() const { return std::get_if<T>(&value); }
  friend bool operator==(const Rdata&, const Rdata&) = default;
};

struct Record {
  Name name;
  std::uint32_t ttl = 0;
  Rdata rdata;
  friend bool operator==(const Record&, const Record&) = default;
};

// The records of one owner and one type, as Zone::rrsets groups them.
struct Rrset {
  Name name;
  std::string rtype;
  std::uint32_t ttl = 0;
  std::vector<Rdata> rdata;
};

struct Zone {
  Name origin;
  std::vector<Record> records;

  void push(Name owner, std::uint32_t ttl, Rdata rdata) {
    records.push_back(Record{std::move(owner), ttl, std::move(rdata)});
  }
  // Groups by (owner, mnemonic) in order of first appearance; a set's TTL is
  // the smallest of its records'.
  std::vector<Rrset> rrsets() const;
  friend bool operator==(const Zone&, const Zone&) = default;
};

// ---- JSON form ---------------------------------------------------------------

// Compact JSON, members in declaration order; octets as arrays of integers.
std::string to_json(const Zone& zone);
std::string to_json(const Record& record);
std::string to_json(const Rdata& rdata);

// Reads one zone (object or [origin, records] array); refuses duplicate or
// missing members, unknown Rdata variants and numbers out of their field's
// range. The text of the refusal follows the JSON reader.
std::expected<Zone, std::string> zone_from_json(std::string_view text);

}  // namespace mirvak::dns
