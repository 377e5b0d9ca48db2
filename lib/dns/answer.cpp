#include "dns/answer.hpp"

#include <algorithm>

namespace mirvak::dns::answer {

bool in_zone_origin(std::string_view origin, std::string_view name) {
  if (name == origin) return true;
  return name.size() > origin.size() && name.ends_with(origin) && name[name.size() - origin.size() - 1] == '.';
}

bool in_zone_origin(const Name& origin, const Name& name) { return in_zone_origin(origin.text, name.text); }

namespace {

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
  if (auto soa = soa_of(zone)) a.authority.push_back(std::move(*soa));
  a.authoritative = true;
  a.rcode = rcode;
  return a;
}

namespace {

Entry entry(const Record& r) { return Entry{r.name, r.ttl, r.rdata}; }

// The name lies strictly below the suffix ("." followed by the suffix ends it).
bool strictly_below(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

}  // namespace

Answer resolve(const Zone& zone, const Name& qname, std::string_view qtype) {
  return entries(zone, resolve_refs(zone, qname, qtype));
}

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

AnswerRefs resolve_refs(const Zone& zone, const Name& qname, std::string_view qtype) {
  const std::vector<Record>& records = zone.records;
  const auto at = [&](const Record& r) { return static_cast<std::uint32_t>(&r - records.data()); };
  const Record* soa = apex_soa(zone);
  if (!in_zone_origin(zone.origin, qname) || !soa) return AnswerRefs{{}, {}, false, 5};
  const auto negative_refs = [&](std::vector<std::uint32_t> chain, std::uint8_t rcode) {
    return AnswerRefs{std::move(chain), {at(*soa)}, true, rcode};
  };
  // Delegation: the deepest NS owner (not the origin) that contains the name.
  const Name* cut = nullptr;
  for (const auto& r : records) {
    if (!r.rdata.get<Rdata::Ns>() || r.name == zone.origin) continue;
    if (!in_zone_origin(r.name, qname)) continue;
    if (!cut || r.name.text.size() > cut->text.size()) cut = &r.name;
  }
  if (cut && !(*cut == qname && qtype == "DS")) {
    AnswerRefs a;
    for (const auto& r : records)
      if (r.name == *cut && (r.rdata.get<Rdata::Ns>() || r.rdata.get<Rdata::Ds>())) a.authority.push_back(at(r));
    return a;
  }
  const bool any = qtype == "ANY";
  const Name* current = &qname;
  std::vector<std::uint32_t> chain;
  int hops = 0;
  while (true) {
    // The records of the name, in one pass: those of the type asked join
    // the chain, the first CNAME is kept in case none does.
    bool here = false;
    const Record* alias = nullptr;
    const std::size_t before = chain.size();
    for (const auto& r : records) {
      if (r.name != *current) continue;
      here = true;
      if (any || r.rdata.rtype() == qtype) chain.push_back(at(r));
      else if (!alias && r.rdata.get<Rdata::Cname>()) alias = &r;
    }
    if (!here) {
      if (!chain.empty()) return AnswerRefs{std::move(chain), {}, true, 0};
      for (const auto& r : records)
        if (strictly_below(r.name.text, current->text)) return negative_refs({}, 0);
      return negative_refs({}, 3);
    }
    if (chain.size() > before) {
      AnswerRefs a{std::move(chain), {}, true, 0};
      for (const auto& r : records)
        if (r.rdata.get<Rdata::Ns>() && r.name == zone.origin) a.authority.push_back(at(r));
      return a;
    }
    ++hops;
    if (!alias) return negative_refs(std::move(chain), 0);
    chain.push_back(at(*alias));
    const Name& target = alias->rdata.get<Rdata::Cname>()->target;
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
    if (name != c || (type != "NS" && type != "DS")) return true;
  }
  return false;
}

Zone without_occluded(const Zone& zone) {
  const std::vector<Name> cuts = delegation_cuts(zone);
  if (cuts.empty()) return zone;
  Zone out = zone;
  std::erase_if(out.records, [&](const Record& r) { return occluded(cuts, r.name, r.rdata.rtype()); });
  return out;
}

}  // namespace mirvak::dns::answer
