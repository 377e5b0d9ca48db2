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

std::vector<Entry> apex_ns(const Zone& zone) {
  std::vector<Entry> out;
  for (const auto& r : zone.records)
    if (r.rdata.get<Rdata::Ns>() && r.name == zone.origin) out.push_back(entry(r));
  return out;
}

}  // namespace

Answer resolve(const Zone& zone, const Name& qname, std::string_view qtype) {
  // The SOA is looked for without copying it: most answers do not carry it.
  if (!in_zone_origin(zone.origin, qname) || !apex_soa(zone)) return Answer{{}, {}, false, 5};
  // Delegation: the deepest NS owner (not the origin) that contains the name.
  const Name* cut = nullptr;
  for (const auto& r : zone.records) {
    if (!r.rdata.get<Rdata::Ns>() || r.name == zone.origin) continue;
    if (!in_zone_origin(r.name, qname)) continue;
    if (!cut || r.name.text.size() > cut->text.size()) cut = &r.name;
  }
  if (cut && !(*cut == qname && qtype == "DS")) {
    Answer a;
    for (const auto& r : zone.records)
      if (r.name == *cut && (r.rdata.get<Rdata::Ns>() || r.rdata.get<Rdata::Ds>())) a.authority.push_back(entry(r));
    return a;
  }
  Name current = qname;
  std::vector<Entry> chain;
  int hops = 0;
  while (true) {
    std::vector<const Record*> here;
    for (const auto& r : zone.records)
      if (r.name == current) here.push_back(&r);
    if (here.empty()) {
      if (!chain.empty()) return Answer{std::move(chain), {}, true, 0};
      const std::string suffix = "." + current.text;
      for (const auto& r : zone.records)
        if (r.name.text.ends_with(suffix)) return negative(zone, 0);
      return negative(zone, 3);
    }
    std::vector<Entry> matching;
    for (const auto* r : here)
      if (qtype == "ANY" || r->rdata.rtype() == qtype) matching.push_back(entry(*r));
    if (!matching.empty()) {
      for (auto& e : matching) chain.push_back(std::move(e));
      return Answer{std::move(chain), apex_ns(zone), true, 0};
    }
    ++hops;
    const Record* alias = nullptr;
    for (const auto* r : here)
      if (r->rdata.get<Rdata::Cname>()) {
        alias = r;
        break;
      }
    if (!alias) {
      Answer a{std::move(chain), {}, true, 0};
      if (auto soa = soa_of(zone)) a.authority.push_back(std::move(*soa));
      return a;
    }
    chain.push_back(entry(*alias));
    const Name& target = alias->rdata.get<Rdata::Cname>()->target;
    if (!in_zone_origin(zone.origin, target) || hops >= 8) return Answer{std::move(chain), {}, true, 0};
    current = target;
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
