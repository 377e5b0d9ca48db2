// What the server says about one question asked of one zone: answer and
// authority entries, the AA flag and the response code (0, 3 or 5). Pure
// computation over the zone's record list: delegations, alias chasing (at
// most 8 CNAMEs), no data, no such name, refusal. No wildcard synthesis and
// no additional section.
#pragma once

#include <optional>
#include <span>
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

// What answering derives from a zone once, for every answer from it: its
// records grouped by owner, the names some owner lies below, the apex SOA
// and NS records and the NS records of delegations. Holds positions in the
// zone's record list and views of its names: the zone must outlive it
// unchanged.
struct ZoneIndex {
  struct Group {
    std::uint32_t first = 0, count = 0;  // a range of `positions`
  };
  std::vector<std::uint32_t> positions;  // grouped by owner, each group in the zone's order
  std::vector<Group> groups;
  std::vector<std::uint32_t> group_of;  // each record's group
  std::vector<std::pair<std::string_view, std::uint32_t>> by_owner;  // owner -> group, sorted
  std::vector<std::string_view> above;  // names with an owner strictly below them, sorted
  std::optional<std::uint32_t> soa;     // the first SOA at the origin
  std::vector<std::uint32_t> apex_ns, cut_ns;  // NS records at the origin, and elsewhere
  static ZoneIndex of(const Zone& zone);
  // The positions of the records of one owner, in the zone's order.
  std::span<const std::uint32_t> at(std::string_view owner) const;
  bool has_below(std::string_view name) const;
  std::span<const std::uint32_t> of_group(std::uint32_t g) const {
    return std::span<const std::uint32_t>(positions).subspan(groups[g].first, groups[g].count);
  }
};

// The name equals the origin or ends in "." followed by the origin.
bool in_zone_origin(const Name& origin, const Name& name);
bool in_zone_origin(std::string_view origin, std::string_view name);
std::optional<Entry> soa_of(const Zone& zone);
Answer negative(const Zone& zone, std::uint8_t rcode);
// qtype: a mnemonic, "ANY", or any other text (matches nothing).
Answer resolve(const Zone& zone, const Name& qname, std::string_view qtype);
AnswerRefs resolve_refs(const Zone& zone, const Name& qname, std::string_view qtype);
// The same through the zone's index.
AnswerRefs resolve_refs(const Zone& zone, const ZoneIndex& index, const Name& qname, std::string_view qtype);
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
