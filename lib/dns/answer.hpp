// What the server says about one question asked of one zone: answer and
// authority entries, the AA flag and the response code (0, 3 or 5). Pure
// computation over the zone's record list: delegations, alias chasing (at
// most 8 CNAMEs), no data, no such name, refusal. No wildcard synthesis and
// no additional section.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "dns/model.hpp"

namespace mirvak::dns {

struct Entry {
  Name name;
  std::uint32_t ttl = 0;
  Rdata rdata;
};

struct Answer {
  std::vector<Entry> answer;
  std::vector<Entry> authority;
  bool authoritative = false;
  std::uint8_t rcode = 0;
};

// The same answer as positions in the zone's record list: what the server
// writes, from the zone's records encoded once (wire::ZoneWire), without
// copying them.
struct AnswerRefs {
  std::vector<std::uint32_t> answer;
  std::vector<std::uint32_t> authority;
  bool authoritative = false;
  std::uint8_t rcode = 0;
};

namespace answer {

// The name equals the origin or ends in "." followed by the origin.
bool in_zone_origin(const Name& origin, const Name& name);
bool in_zone_origin(std::string_view origin, std::string_view name);
std::optional<Entry> soa_of(const Zone& zone);
Answer negative(const Zone& zone, std::uint8_t rcode);
// qtype: a mnemonic, "ANY", or any other text (matches nothing).
Answer resolve(const Zone& zone, const Name& qname, std::string_view qtype);
AnswerRefs resolve_refs(const Zone& zone, const Name& qname, std::string_view qtype);
// The entries of the records an answer refers to.
Answer entries(const Zone& zone, const AnswerRefs& refs);

// The zone's delegation points: the owners of NS records other than the origin.
std::vector<Name> delegation_cuts(const Zone& zone);
// Whether data of that type at the name lies on the child's side of a cut
// (below it, or at it other than NS and DS): never answered from this zone,
// never signed or chained in it.
bool occluded(const std::vector<Name>& cuts, const Name& name, std::string_view type);
// The zone without its occluded records.
Zone without_occluded(const Zone& zone);

}  // namespace answer
}  // namespace mirvak::dns
