/*
 * Converts names, addresses and record data between text and the in-memory model, and groups a
 * zone's records into sets. Name::make and the two parse functions bring text in; presentation
 * writes record data out as one line, from the names' absolute forms, the addresses' own text and
 * small helpers for numbers, hex and spacing. The variant's index picks the mnemonic, and
 * Zone::rrsets groups by that mnemonic together with the owner name.
 */
#include "dns/model.hpp"

#include <arpa/inet.h>

#include <cstdio>

#include "dns/dnssec.hpp"
#include "dns/nsec3.hpp"

namespace mirvak::dns {

Name Name::make(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  Name n{std::string(text)};
  // Only the bytes A to Z change, whatever the locale, so the bytes of a UTF-8 letter pass through
  // untouched.
  for (char& c : n.text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return n;
}

std::optional<Ipv4> Ipv4::parse(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string s(text);
  Ipv4 a;
  if (inet_pton(AF_INET, s.c_str(), a.octets.data()) != 1) return std::nullopt;
  return a;
}

std::string Ipv4::to_string() const {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, octets.data(), buf, sizeof buf);
  return buf;
}

std::optional<Ipv6> Ipv6::parse(std::string_view text) {
  // 45 is the longest form, with an IPv4 tail: six groups of four digits and a colon (30) plus 15.
  if (text.size() > 45) return std::nullopt;
  const std::string s(text);
  Ipv6 a;
  if (inet_pton(AF_INET6, s.c_str(), a.octets.data()) != 1) return std::nullopt;
  return a;
}

std::string Ipv6::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, octets.data(), buf, sizeof buf);
  return buf;
}

namespace {

// Indexed by the variant's index, so the order must be that of Rdata::Value: index 2 is Mx and
// gives "MX". A new alternative needs its mnemonic at the same position.
constexpr std::string_view kMnemonics[] = {"A",   "AAAA",   "MX",  "TXT", "CNAME", "NS", "SOA",  "SRV",
                                           "TLSA", "DNSKEY", "RRSIG", "CAA", "DS",   "NSEC3", "NSEC3PARAM"};

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned, since a negative char would index outside the digits: 0xab gives 10 and 11,
  // "ab".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

template <class... Parts>
std::string spaced(const Parts&... parts) {
  std::string out;
  ((out += (out.empty() ? "" : " "), out += parts), ...);
  return out;
}

std::string num(std::uint64_t v) { return std::to_string(v); }

}  // namespace

std::string_view Rdata::rtype() const { return kMnemonics[value.index()]; }

// The last branch tests no type and serves Nsec3Param, so a new alternative needs its own branch
// above it.
std::string Rdata::presentation() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, A> || std::is_same_v<T, Aaaa>) {
          return v.address.to_string();
        } else if constexpr (std::is_same_v<T, Mx>) {
          return spaced(num(v.preference), v.exchange.fqdn());
        } else if constexpr (std::is_same_v<T, Txt>) {
          return "\"" + v.text + "\"";
        } else if constexpr (std::is_same_v<T, Cname> || std::is_same_v<T, Ns>) {
          return v.target.fqdn();
        } else if constexpr (std::is_same_v<T, Soa>) {
          return spaced(v.mname.fqdn(), v.rname.fqdn(), num(v.serial), num(v.refresh), num(v.retry), num(v.expire),
                        num(v.minimum));
        } else if constexpr (std::is_same_v<T, Srv>) {
          return spaced(num(v.priority), num(v.weight), num(v.port), v.target.fqdn());
        } else if constexpr (std::is_same_v<T, Tlsa>) {
          return spaced(num(v.usage), num(v.selector), num(v.matching), hex(v.data));
        } else if constexpr (std::is_same_v<T, Dnskey>) {
          return spaced(num(v.flags), num(v.protocol), num(v.algorithm), dnssec::b64(v.public_key));
        } else if constexpr (std::is_same_v<T, Rrsig>) {
          return spaced(v.type_covered, num(v.algorithm), num(v.labels), num(v.original_ttl), num(v.expiration),
                        num(v.inception), num(v.key_tag), v.signer.fqdn(), dnssec::b64(v.signature));
        } else if constexpr (std::is_same_v<T, Caa>) {
          return spaced(num(v.flags), v.tag, "\"" + v.value + "\"");
        } else if constexpr (std::is_same_v<T, Ds>) {
          return spaced(num(v.key_tag), num(v.algorithm), num(v.digest_type), hex(v.digest));
        } else if constexpr (std::is_same_v<T, Nsec3>) {
          // With no types the line still ends in the space after the next hash. An empty salt is
          // written "-", so the field never vanishes.
          std::string types;
          for (std::size_t i = 0; i < v.types.size(); ++i) types += (i ? " " : "") + v.types[i];
          return num(v.hash_algorithm) + " " + num(v.flags) + " " + num(v.iterations) + " " +
                 (v.salt.empty() ? std::string("-") : hex(v.salt)) + " " + nsec3::base32hex(v.next_hashed) + " " +
                 types;
        } else {
          return spaced(num(v.hash_algorithm), num(v.flags), num(v.iterations),
                        v.salt.empty() ? std::string("-") : hex(v.salt));
        }
      },
      value);
}

std::vector<Rrset> Zone::rrsets() const {
  std::vector<Rrset> out;
  for (const auto& r : records) {
    const std::string_view t = r.rdata.rtype();
    Rrset* found = nullptr;
    // A linear search over the sets so far. Names compare exactly, so owners that differ in case
    // form separate sets.
    for (auto& s : out)
      if (s.rtype == t && s.name == r.name) {
        found = &s;
        break;
      }
    if (!found) {
      out.push_back(Rrset{r.name, std::string(t), r.ttl, {r.rdata}});
    } else {
      found->rdata.push_back(r.rdata);
      if (r.ttl < found->ttl) found->ttl = r.ttl;
    }
  }
  return out;
}

}  // namespace mirvak::dns
