/*
 * Answers one question from a zone's record list in two stages: first positions are chosen through
 * an index of the zone, then those positions are turned into copied entries. A delegation is
 * looked for before the name itself, and CNAMEs are followed only when no record of the asked type
 * is found. The index and the position lists refer to the zone's records by number, so they hold
 * only while that list stays unchanged. Separate helpers find delegation points and drop the
 * records hidden beneath them, by the same dot-bounded suffix test.
 */
#include "dns/answer.hpp"

#include <algorithm>

namespace mirvak::dns::answer {

// Compares bytes, so both texts must already share one spelling. With origin "y.z", "x.y.z"
// passes, but "xy.z" fails because the byte before the suffix is "x", not a dot.
bool in_zone_origin(std::string_view origin, std::string_view name) {
  if (name == origin) return true;
  // The size test comes first: it keeps the subtraction in the index from wrapping below zero.
  return name.size() > origin.size() && name.ends_with(origin) && name[name.size() - origin.size() - 1] == '.';
}

bool in_zone_origin(const Name& origin, const Name& name) { return in_zone_origin(origin.text, name.text); }

namespace {

// The pointer leads into the zone's own records, so it lasts only as long as they do.
const Record* apex_soa(const Zone& zone) {
  for (const auto& r : zone.records)
    if (r.rdata.get<Rdata::Soa>() && r.name == zone.origin) return &r;
  return nullptr;
}

}  // namespace

std::optional<Entry> soa_of(const Zone& zone) {
  if (const Record* r = apex_soa(zone)) return Entry{r->name, r->ttl, r->rdata};
  return std::nullopt;
}

Answer negative(const Zone& zone, std::uint8_t rcode) {
  Answer a;
  // Without an SOA at the origin the authority section stays empty, yet the answer is still marked
  // authoritative.
  if (auto soa = soa_of(zone)) a.authority.push_back(std::move(*soa));
  a.authoritative = true;
  a.rcode = rcode;
  return a;
}

namespace {

Entry entry(const Record& r) { return Entry{r.name, r.ttl, r.rdata}; }

}  // namespace

// Builds a fresh index per call; callers with many questions for one zone can keep an index and
// use the other overload of resolve_refs.
Answer resolve(const Zone& zone, const Name& qname, std::string_view qtype) {
  return entries(zone, resolve_refs(zone, qname, qtype));
}

// The refs must come from this same zone: positions are used without a bounds check.
Answer entries(const Zone& zone, const AnswerRefs& refs) {
  Answer a;
  a.answer.reserve(refs.answer.size());
  a.authority.reserve(refs.authority.size());
  for (std::uint32_t i : refs.answer) a.answer.push_back(entry(zone.records[i]));
  for (std::uint32_t i : refs.authority) a.authority.push_back(entry(zone.records[i]));
  a.authoritative = refs.authoritative;
  a.rcode = refs.rcode;
  return a;
}

ZoneIndex ZoneIndex::of(const Zone& zone) {
  ZoneIndex x;
  const std::vector<Record>& records = zone.records;
  // Sorted by owner, each owner's records in the zone's order: the groups.
  std::vector<std::uint32_t> order(records.size());
  for (std::uint32_t i = 0; i < records.size(); ++i) order[i] = i;
  // Stability matters: it keeps one owner's records in zone order, which decides the order of
  // answers and which CNAME counts as first.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return records[a].name.text < records[b].name.text; });
  x.positions = order;
  x.group_of.resize(records.size());
  // Owners b.z, a.z, b.z sort to positions 1, 0, 2, giving groups {0,1} and {1,2} and group_of 1,
  // 0, 1.
  for (std::uint32_t k = 0; k < order.size(); ++k) {
    const std::string_view owner = records[order[k]].name.text;
    // Equal owners are adjacent after the sort, so comparing with the last one is enough, and
    // by_owner comes out sorted for the search in at().
    if (x.by_owner.empty() || x.by_owner.back().first != owner) {
      x.by_owner.emplace_back(owner, static_cast<std::uint32_t>(x.groups.size()));
      x.groups.push_back(Group{k, 0});
      // Every name the owner lies strictly below (each text after one of its dots).
      for (std::size_t dot = owner.find('.'); dot != std::string_view::npos; dot = owner.find('.', dot + 1))
        x.above.push_back(owner.substr(dot + 1));
    }
    ++x.groups.back().count;
    x.group_of[order[k]] = static_cast<std::uint32_t>(x.groups.size() - 1);
  }
  // Sibling owners add the same parents repeatedly; has_below needs the list sorted.
  std::sort(x.above.begin(), x.above.end());
  x.above.erase(std::unique(x.above.begin(), x.above.end()), x.above.end());
  x.above.shrink_to_fit();
  x.by_owner.shrink_to_fit();
  x.groups.shrink_to_fit();
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.rdata.get<Rdata::Soa>() && r.name == zone.origin && !x.soa) x.soa = i;
    if (r.rdata.get<Rdata::Ns>()) (r.name == zone.origin ? x.apex_ns : x.cut_ns).push_back(i);
  }
  x.apex_ns.shrink_to_fit();
  x.cut_ns.shrink_to_fit();
  return x;
}

std::span<const std::uint32_t> ZoneIndex::at(std::string_view owner) const {
  const auto it = std::lower_bound(by_owner.begin(), by_owner.end(), owner,
                                   [](const auto& e, std::string_view o) { return e.first < o; });
  // An unknown owner yields an empty span, which cannot be confused with a group, since a group
  // has at least one record.
  if (it == by_owner.end() || it->first != owner) return {};
  return of_group(it->second);
}

bool ZoneIndex::has_below(std::string_view name) const { return std::binary_search(above.begin(), above.end(), name); }

AnswerRefs resolve_refs(const Zone& zone, const Name& qname, std::string_view qtype) {
  return resolve_refs(zone, ZoneIndex::of(zone), qname, qtype);
}

AnswerRefs resolve_refs(const Zone& zone, const ZoneIndex& index, const Name& qname, std::string_view qtype) {
  const std::vector<Record>& records = zone.records;
  // Code 5 covers both a name outside the zone and a zone with no SOA at its origin; past this
  // line the SOA position is known.
  if (!in_zone_origin(zone.origin, qname) || !index.soa) return AnswerRefs{{}, {}, false, 5};
  const std::uint32_t soa = *index.soa;
  // Delegation: the deepest NS owner (not the origin) that contains the name.
  const Name* cut = nullptr;
  for (std::uint32_t i : index.cut_ns) {
    const Record& r = records[i];
    if (!in_zone_origin(r.name, qname)) continue;
    // Cuts that contain the name are all suffixes of it, so the longest text is the deepest.
    if (!cut || r.name.text.size() > cut->text.size()) cut = &r.name;
  }
  // DS belongs to the parent's side, so a DS question at the cut itself goes on to the ordinary
  // lookup.
  if (cut && !(*cut == qname && qtype == "DS")) {
    AnswerRefs a;
    for (std::uint32_t i : index.at(cut->text))
      if (records[i].rdata.get<Rdata::Ns>() || records[i].rdata.get<Rdata::Ds>()) a.authority.push_back(i);
    return a;
  }
  const bool any = qtype == "ANY";
  const Name* current = &qname;
  std::vector<std::uint32_t> chain;
  int hops = 0;
  while (true) {
    // The records of the name: those of the type asked join the chain, the
    // first CNAME is kept in case none does.
    const std::span<const std::uint32_t> here = index.at(current->text);
    if (here.empty()) {
      // A CNAME whose target has no records here still gives the chain with code 0, not 3.
      if (!chain.empty()) return AnswerRefs{std::move(chain), {}, true, 0};
      // No record at the name: it exists (no data) when a name below it does.
      return AnswerRefs{{}, {soa}, true, static_cast<std::uint8_t>(index.has_below(current->text) ? 0 : 3)};
    }
    const Record* alias = nullptr;
    // Remembers the length so that new matches can be told from CNAMEs gathered on earlier rounds.
    const std::size_t before = chain.size();
    for (std::uint32_t i : here) {
      const Record& r = records[i];
      // A question for CNAME or ANY matches the alias here, so it is returned and not followed.
      if (any || r.rdata.rtype() == qtype) chain.push_back(i);
      else if (!alias && r.rdata.get<Rdata::Cname>()) alias = &r;
    }
    if (chain.size() > before) return AnswerRefs{std::move(chain), index.apex_ns, true, 0};
    ++hops;
    if (!alias) return AnswerRefs{std::move(chain), {soa}, true, 0};
    // The alias points into the record vector, so the difference from its start is its position.
    chain.push_back(static_cast<std::uint32_t>(alias - records.data()));
    const Name& target = alias->rdata.get<Rdata::Cname>()->target;
    // The limit also ends loops: two names aliasing each other give eight chain entries, then
    // stop.
    if (!in_zone_origin(zone.origin, target) || hops >= 8) return AnswerRefs{std::move(chain), {}, true, 0};
    current = &target;
  }
}

std::vector<Name> delegation_cuts(const Zone& zone) {
  std::vector<Name> cuts;
  for (const auto& r : zone.records)
    if (r.rdata.get<Rdata::Ns>() && r.name != zone.origin &&
        std::find(cuts.begin(), cuts.end(), r.name) == cuts.end())
      cuts.push_back(r.name);
  return cuts;
}

bool occluded(const std::vector<Name>& cuts, const Name& name, std::string_view type) {
  for (const auto& c : cuts) {
    if (!in_zone_origin(c, name)) continue;
    // NS or DS at this cut does not end the search: an outer cut may still hide it, as sub.ex.org
    // hides NS at a.sub.ex.org.
    if (name != c || (type != "NS" && type != "DS")) return true;
  }
  return false;
}

Zone without_occluded(const Zone& zone) {
  const std::vector<Name> cuts = delegation_cuts(zone);
  if (cuts.empty()) return zone;
  Zone out = zone;
  // The cuts are copies of the names, so erasing records cannot disturb the test while it runs.
  std::erase_if(out.records, [&](const Record& r) { return occluded(cuts, r.name, r.rdata.rtype()); });
  return out;
}

}  // namespace mirvak::dns::answer
