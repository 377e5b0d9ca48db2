/*
 * Builds a zone's NSEC3 chain and adds signatures and denial proofs to answers. chain hashes the
 * names from existing_names, sorts the hashes and links each to the next; augment hashes names
 * from the query or answer and finds the record that matches or covers each hash. Both use an
 * empty salt and zero iterations and must stay in step, or lookups miss. Lookups scan the zone or
 * use a ProofIndex and an owner index, which refer into the zone, so it must stay alive and
 * unchanged meanwhile.
 */
#include "dns/nsec3.hpp"

#include <algorithm>
#include <span>
#include <unordered_set>

#include "core/crypto.hpp"
#include "dns/answer.hpp"
#include "dns/dnssec.hpp"

namespace mirvak::dns::nsec3 {

// Takes five bits at a time from the top and pads the last digit with zero bits. "f" is 01100110:
// 01100 is 12, "c", and 110 padded to 11000 is 24, "o". Digits already written stay in acc, where
// the mask hides them and overflow does no harm.
std::string base32hex(std::string_view bytes) {
  static constexpr char a[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += a[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += a[(acc << (5 - bits)) & 31];
  return out;
}

namespace {

// The reverse of base32hex, for lower-case digits only; any other character clears ok and returns
// an empty string. Left-over bits are dropped unchecked, so "co" and "cp" both decode to "f". A
// caller that needs the exact label must encode the result again and compare.
std::string decode_label(std::string_view label, bool& ok) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  ok = true;
  for (char c : label) {
    unsigned v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'v') v = c - 'a' + 10;
    else {
      ok = false;
      return {};
    }
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Hashes are binary and char may be signed, in which case a plain comparison would put 0xff before
// 0x01 and break the chain's order.
bool less_octets(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

Name hashed_owner(const Zone& zone, std::string_view hash) {
  // Name::make lowers the origin's letters and, for the root zone, drops the dot that would be
  // left at the end.
  return Name::make(base32hex(hash) + "." + zone.origin.text);
}

std::uint32_t chain_ttl(const Zone& zone) {
  // The first SOA's minimum field is the negative-caching time, which suits records that prove
  // absence; a zone without an SOA gets 300.
  for (const auto& r : zone.records)
    if (auto* s = r.rdata.get<Rdata::Soa>()) return s->minimum;
  return 300;
}

std::vector<std::string> type_list(const Zone& work, const Name& name, const std::vector<Name>& cuts) {
  std::vector<std::string> types;
  bool has_ns = false, has_ds = false;
  for (const auto& r : work.records) {
    if (r.name != name) continue;
    const std::string t(r.rdata.rtype());
    // Data hidden by a delegation is not served from this zone, so it must not be listed as
    // existing here.
    if (answer::occluded(cuts, name, t)) continue;
    if (t == "NS") has_ns = true;
    if (t == "DS") has_ds = true;
    if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
  }
  const bool any = !types.empty();
  // A delegation without DS holds nothing signed by this zone, so it gets no RRSIG; the origin has
  // NS too but is signed. A name that exists only because of names below it has no types and keeps
  // an empty list.
  if (any && (name == work.origin || !has_ns || has_ds))
    if (std::find(types.begin(), types.end(), "RRSIG") == types.end()) types.push_back("RRSIG");
  std::stable_sort(types.begin(), types.end(), [](const std::string& a, const std::string& b) {
    const auto ca = dnssec::rtype_code(a), cb = dnssec::rtype_code(b);
    // Types go in numeric order, as on the wire: MX (15) comes before AAAA (28). A mnemonic
    // without a code gets 70000, above any 16-bit code, and so sorts last.
    const unsigned ka = ca ? *ca : 70000u, kb = cb ? *cb : 70000u;
    return ka < kb;
  });
  return types;
}

}  // namespace

std::string hash_name(const Name& name, std::string_view salt, std::uint16_t iterations) {
  std::string x = dnssec::name_wire(name);
  // The first pass is not counted as an iteration, so 0 iterations still hash once and n hash n +
  // 1 times. The counter is wider than the limit, so it cannot wrap at 65535.
  for (unsigned i = 0; i <= iterations; ++i) x = core::sha1(x + std::string(salt));
  return x;
}

// Returns each owner and the names between it and the origin, once each, in octet order. In zone
// "ex.org" the owner "a.b.ex.org" also yields "b.ex.org" and "ex.org", even if neither has
// records. The binary searches over this list depend on the order.
std::vector<Name> existing_names(const Zone& zone) {
  std::unordered_set<std::string> seen;
  std::vector<Name> out;
  // Names below a delegation belong to the child zone (RFC 5155 section 7.1).
  const std::vector<Name> cuts = answer::delegation_cuts(zone);
  for (const auto& r : zone.records) {
    if (answer::occluded(cuts, r.name, r.rdata.rtype())) continue;
    std::string text = r.name.text;
    while (true) {
      Name n = Name::make(text);
      if (seen.insert(n.text).second) out.push_back(std::move(n));
      if (text == zone.origin.text) break;
      const auto dot = text.find('.');
      if (dot == std::string::npos) break;
      std::string rest = text.substr(dot + 1);
      // Anything shorter than the origin lies above it or outside the zone, so the climb stops.
      if (rest.size() < zone.origin.text.size()) break;
      text = std::move(rest);
    }
  }
  std::sort(out.begin(), out.end(), [](const Name& a, const Name& b) { return less_octets(a.text, b.text); });
  return out;
}

// Returns the NSEC3PARAM record first, then one NSEC3 record per existing name in hash order. The
// zone itself is not changed.
std::vector<Record> chain(const Zone& zone) {
  const std::uint32_t ttl = chain_ttl(zone);
  std::vector<Record> out;
  out.push_back(Record{zone.origin, ttl, Rdata::Nsec3Param{1, 0, 0, {}}});
  Zone work = zone;
  // The new NSEC3PARAM belongs to the origin, so its type must appear in the origin's type list.
  work.records.push_back(out.front());
  const std::vector<Name> cuts = answer::delegation_cuts(zone);
  std::vector<std::pair<std::string, Name>> hashed;
  for (auto& n : existing_names(zone)) hashed.emplace_back(hash_name(n, {}, 0), std::move(n));
  std::sort(hashed.begin(), hashed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return less_octets(a.first, b.first);
    // Equal hashes are ordered by name, so the result does not depend on how the sort treats ties.
    return less_octets(a.second.text, b.second.text);
  });
  for (std::size_t i = 0; i < hashed.size(); ++i) {
    // The last record points back to the first: hashes 10, 50, 90 get next hashes 50, 90, 10. A
    // lone name points to itself.
    const std::string& next = hashed[(i + 1) % hashed.size()].first;
    out.push_back(Record{hashed_owner(zone, hashed[i].first), ttl,
                         Rdata::Nsec3{1, 0, 0, {}, next, type_list(work, hashed[i].second, cuts)}});
  }
  return out;
}

const Record* matching(const Zone& zone, std::string_view hash) {
  const Name owner = hashed_owner(zone, hash);
  for (const auto& r : zone.records)
    if (r.rdata.get<Rdata::Nsec3>() && r.name == owner) return &r;
  return nullptr;
}

const Record* covering(const std::vector<Record>& records, std::string_view t) {
  for (const auto& r : records) {
    const auto* n = r.rdata.get<Rdata::Nsec3>();
    if (!n) continue;
    const auto dot = r.name.text.find('.');
    bool ok = false;
    const std::string o = decode_label(std::string_view(r.name.text).substr(0, dot), ok);
    if (!ok) continue;
    const std::string& next = n->next_hashed;
    // The ends are excluded, as an equal hash is a match and not a gap. If the owner is not below
    // the next hash, this is the chain's last record and its gap wraps: with owner 90 and next 10,
    // both 95 and 05 are covered. A lone record covers all but its own hash.
    const bool covers = less_octets(o, next) ? (less_octets(o, t) && less_octets(t, next))
                                             : (less_octets(o, t) || less_octets(t, next));
    if (covers) return &r;
  }
  return nullptr;
}

namespace {

// The lookups a proof needs, over the record list or through an index.
struct Lookup {
  const Zone& zone;
  // Null means the hash lookups scan the records. An index must be built from this same zone,
  // because it holds positions in zone.records.
  const ProofIndex* index = nullptr;
  // Null means owners are compared by name over the whole zone; otherwise positions come from the
  // index and owners compare by group number.
  const answer::ZoneIndex* owners = nullptr;

  template <class F>
  void signatures_among(std::span<const std::uint32_t> at, F&& each) const {
    for (std::uint32_t i : at)
      if (zone.records[i].rdata.get<Rdata::Rrsig>()) each(zone.records[i]);
  }

  template <class F>
  void signatures_of(const Name& owner, F&& each) const {
    if (owners) return signatures_among(owners->at(owner.text), each);
    for (const auto& r : zone.records)
      if (r.rdata.get<Rdata::Rrsig>() && r.name == owner) each(r);
  }

  // The signatures of the owner of the zone's record `i`.
  template <class F>
  void signatures_of(std::uint32_t i, F&& each) const {
    if (owners) return signatures_among(owners->of_group(owners->group_of[i]), each);
    signatures_of(zone.records[i].name, each);
  }

  bool same_owner(const Entry& a, const Entry& b) const { return a.name == b.name; }
  bool same_owner(std::uint32_t a, std::uint32_t b) const {
    if (owners) return owners->group_of[a] == owners->group_of[b];
    return zone.records[a].name == zone.records[b].name;
  }

  template <class F>
  void signatures_of(const Entry& e, F&& each) const {
    signatures_of(e.name, each);
  }

  const Record* matching_hash(std::string_view hash) const {
    if (!index) return matching(zone, hash);
    // The index is sorted by hash and keeps zone order among equal hashes, so this finds the same
    // first record as a scan would.
    const auto it = std::lower_bound(index->nsec3.begin(), index->nsec3.end(), hash,
                                     [](const auto& e, std::string_view h) { return less_octets(e.first, h); });
    if (it == index->nsec3.end() || it->first != hash) return nullptr;
    return &zone.records[it->second];
  }

  // In a chain the record that covers a hash is the one before it in hash
  // order (the last one before the first); anything else is looked for the
  // long way.
  const Record* covering_hash(std::string_view t) const {
    if (index && !index->nsec3.empty()) {
      // With hashes 10, 50, 90, a search for 60 stops at 90 and takes 50, whose gap runs to 90. A
      // search for 05 stops at the start and takes the last record, 90, whose gap wraps to 10.
      auto it = std::lower_bound(index->nsec3.begin(), index->nsec3.end(), t,
                                 [](const auto& e, std::string_view h) { return less_octets(e.first, h); });
      const auto& before = it == index->nsec3.begin() ? index->nsec3.back() : *(it - 1);
      const Record& r = zone.records[before.second];
      const auto* n = r.rdata.get<Rdata::Nsec3>();
      const std::string& o = before.first;
      const std::string& next = n->next_hashed;
      const bool covers = less_octets(o, next) ? (less_octets(o, t) && less_octets(t, next))
                                               : (less_octets(o, t) || less_octets(t, next));
      if (covers) return &r;
    }
    return covering(zone.records, t);
  }
};

// A section's items are entries (copies of records) or positions of records
// in the zone; the proofs are written once for both.
const Name& name_of(const Zone&, const Entry& e) { return e.name; }
const Rdata& rdata_of(const Zone&, const Entry& e) { return e.rdata; }
void push(const Zone&, std::vector<Entry>& section, const Record& r) { section.push_back(Entry{r.name, r.ttl, r.rdata}); }
bool is(const Zone&, const Entry& e, const Record& r) {
  return e.rdata.value.index() == r.rdata.value.index() && e.name == r.name && e.rdata == r.rdata;
}
const Name& name_of(const Zone& z, std::uint32_t i) { return z.records[i].name; }
const Rdata& rdata_of(const Zone& z, std::uint32_t i) { return z.records[i].rdata; }
void push(const Zone& z, std::vector<std::uint32_t>& section, const Record& r) {
  // The position comes from the address, so r must be an element of z.records and not a copy.
  section.push_back(static_cast<std::uint32_t>(&r - z.records.data()));
}
bool is(const Zone& z, std::uint32_t i, const Record& r) {
  const Record& e = z.records[i];
  // The address settles the common case; the values are compared as well because a zone may hold
  // equal records at two positions.
  return &e == &r || (e.rdata.value.index() == r.rdata.value.index() && e.name == r.name && e.rdata == r.rdata);
}

template <class Item>
void add_signatures(const Lookup& look, std::vector<Item>& section) {
  const Zone& z = look.zone;
  // The distinct (owner, type) pairs of the section, in order, as positions
  // in it.
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < section.size(); ++i) {
    const std::size_t t = rdata_of(z, section[i]).value.index();  // one type per alternative
    bool seen = false;
    for (std::size_t k : keys)
      if (rdata_of(z, section[k]).value.index() == t && look.same_owner(section[k], section[i])) {
        seen = true;
        break;
      }
    if (!seen) keys.push_back(i);
  }
  // A section may hold signatures already (an ANY answer): none is added twice.
  const std::size_t given = section.size();
  const auto present = [&](const Record& r) {
    // Only the items there at the start are checked; signatures added for one key cover a
    // different owner or type from those of the next.
    for (std::size_t i = 0; i < given; ++i)
      if (is(z, section[i], r)) return true;
    return false;
  };
  std::vector<const Record*> found;
  for (std::size_t k : keys) {
    const std::string_view type = rdata_of(z, section[k]).rtype();
    // Signatures are not themselves signed.
    if (type == "RRSIG") continue;
    // Gathered first: the section may grow while they are added.
    found.clear();
    look.signatures_of(section[k], [&](const Record& r) {
      if (auto* s = r.rdata.get<Rdata::Rrsig>(); s && s->type_covered == type && !present(r)) found.push_back(&r);
    });
    for (const Record* r : found) push(z, section, *r);
  }
}

// Adds a proof record and its NSEC3 signatures once per owner, since one record may serve several
// parts of a proof. A null proof adds nothing. The record must lie in the zone's own list, because
// its position is computed from its address.
template <class Item>
void add_proof(const Lookup& look, std::vector<Item>& authority, std::vector<const Name*>& added, const Record* proof) {
  if (!proof) return;
  for (const Name* n : added)
    if (*n == proof->name) return;
  added.push_back(&proof->name);
  push(look.zone, authority, *proof);
  look.signatures_of(static_cast<std::uint32_t>(proof - look.zone.records.data()), [&](const Record& r) {
    if (auto* s = r.rdata.get<Rdata::Rrsig>(); s && s->type_covered == "NSEC3") push(look.zone, authority, r);
  });
}

// Signs both sections, then picks the proof from the answer's shape. A referral without DS gets
// the record of the delegation, whose type list shows that DS is absent. With an SOA present, code
// 0 gets the record of the final name, and code 3 (no such name) gets the three-part proof. Other
// answers get signatures only.
template <class A>
A augment_with(const Lookup& look, const Name& qname, A a, const std::vector<std::string_view>* existing) {
  const Zone& zone = look.zone;
  add_signatures(look, a.answer);
  add_signatures(look, a.authority);
  bool has_soa = false, has_ds = false;
  const Name* first_ns = nullptr;
  for (const auto& e : a.authority) {
    const Rdata& rd = rdata_of(zone, e);
    if (rd.get<Rdata::Soa>()) has_soa = true;
    if (rd.get<Rdata::Ds>()) has_ds = true;
    if (!first_ns && rd.get<Rdata::Ns>()) first_ns = &name_of(zone, e);
  }
  // Proofs are records of the zone, which outlives the answer.
  std::vector<const Name*> added;
  if (!has_soa) {
    if (!a.authoritative && !has_ds && first_ns) {
      // Hashed before the section grows (first_ns may point into it).
      const std::string hash = hash_name(*first_ns, {}, 0);
      add_proof(look, a.authority, added, look.matching_hash(hash));
    }
    return a;
  }
  if (a.rcode == 0) {
    const Name* target = &qname;
    // The last CNAME in the answer names the target whose data is absent. The pointer stays good
    // because only the authority section grows from here on.
    for (const auto& e : a.answer)
      if (auto* c = rdata_of(zone, e).template get<Rdata::Cname>()) target = &c->target;
    const std::string hash = hash_name(*target, {}, 0);
    add_proof(look, a.authority, added, look.matching_hash(hash));
  } else if (a.rcode == 3) {
    std::vector<Name> computed;
    std::vector<std::string_view> views;
    // The computed names must outlive the views of them, so both are declared outside this block.
    if (!existing) {
      computed = existing_names(zone);
      for (const Name& n : computed) views.push_back(n.text);
    }
    const std::vector<std::string_view>& names = existing ? *existing : views;
    const auto exists = [&](const std::string& t) {
      const auto it = std::lower_bound(names.begin(), names.end(), t,
                                       [](std::string_view n, const std::string& v) { return less_octets(n, v); });
      return it != names.end() && *it == t;
    };
    Name encloser = zone.origin, next_closer = qname;
    const std::string& q = qname.text;
    std::string previous = q;
    // Finds the closest existing ancestor and the name one label longer. For "a.b.ex.org" where
    // only "ex.org" exists, "b.ex.org" fails and is kept as previous; then "ex.org" is found,
    // giving encloser "ex.org" and next closer "b.ex.org". If no suffix exists, the origin and the
    // full query name stand.
    for (std::size_t pos = q.find('.'); pos != std::string::npos; pos = q.find('.', pos + 1)) {
      const std::string suffix = q.substr(pos + 1);
      if (exists(suffix)) {
        encloser = Name{suffix};
        next_closer = Name{previous};
        break;
      }
      previous = suffix;
    }
    // The match shows that the encloser exists; the two covered hashes below show that neither the
    // next closer name nor a wildcard under the encloser does.
    add_proof(look, a.authority, added, look.matching_hash(hash_name(encloser, {}, 0)));
    add_proof(look, a.authority, added, look.covering_hash(hash_name(next_closer, {}, 0)));
    add_proof(look, a.authority, added, look.covering_hash(hash_name(Name{"*." + encloser.text}, {}, 0)));
  }
  return a;
}

}  // namespace

// A null list makes a name error compute the existing names on each call. A given list must be in
// the octet order of existing_names, since it is searched by halves.
Answer augment(const Zone& zone, const Name& qname, Answer a, const std::vector<Name>* existing) {
  std::vector<std::string_view> views;
  if (existing)
    for (const Name& n : *existing) views.push_back(n.text);
  return augment_with(Lookup{zone, nullptr}, qname, std::move(a), existing ? &views : nullptr);
}

// Both indexes must come from this zone in its present state.
Answer augment(const Zone& zone, const Name& qname, Answer a, const ProofIndex& index,
               const answer::ZoneIndex& owners) {
  return augment_with(Lookup{zone, &index, &owners}, qname, std::move(a), &index.existing);
}

AnswerRefs augment(const Zone& zone, const Name& qname, AnswerRefs a, const ProofIndex& index,
                   const answer::ZoneIndex& owners) {
  return augment_with(Lookup{zone, &index, &owners}, qname, std::move(a), &index.existing);
}

// Prepares the sorted existing names and the sorted hashes with their record positions. Both refer
// into the zone, so any change to its records calls for a new index.
ProofIndex ProofIndex::of(const Zone& zone) {
  ProofIndex out;
  // The existing names as views of the zone's owner names (each is an owner
  // or a part of one after a dot); one not found so is kept by the index.
  std::vector<std::string_view> parts;
  for (const Record& r : zone.records) {
    const std::string_view t = r.name.text;
    parts.push_back(t);
    for (std::size_t dot = t.find('.'); dot != std::string_view::npos; dot = t.find('.', dot + 1))
      parts.push_back(t.substr(dot + 1));
  }
  std::sort(parts.begin(), parts.end());
  for (Name& n : existing_names(zone)) {
    const auto it = std::lower_bound(parts.begin(), parts.end(), n.text);
    if (it != parts.end() && *it == n.text) {
      out.existing.push_back(*it);
    } else {
      // existing_names lowers letters, so an owner written with capitals may have no matching text
      // in the zone. The name is then stored before it is viewed, as the view needs a string that
      // stays in place.
      out.owned.push_front(std::move(n.text));
      out.existing.push_back(out.owned.front());
    }
  }
  out.existing.shrink_to_fit();
  const std::string suffix = "." + zone.origin.text;
  for (std::size_t i = 0; i < zone.records.size(); ++i) {
    const Record& r = zone.records[i];
    if (!r.rdata.get<Rdata::Nsec3>()) continue;
    // The owner's hashed label, decoded: only an owner of exactly the form
    // the chain gives (one label that reads back the same, then the origin).
    const std::size_t dot = r.name.text.find('.');
    if (dot == std::string::npos || std::string_view(r.name.text).substr(dot) != suffix) continue;
    const std::string_view label = std::string_view(r.name.text).substr(0, dot);
    bool ok = false;
    std::string hash = decode_label(label, ok);
    // Encoding again rejects labels with stray low bits: "cp" decodes to "f", which encodes as
    // "co".
    if (ok && base32hex(hash) == label) out.nsec3.emplace_back(std::move(hash), i);
  }
  // A stable sort keeps zone order among equal hashes, so matching_hash returns the earliest
  // record, as matching does.
  std::stable_sort(out.nsec3.begin(), out.nsec3.end(),
                   [](const auto& a, const auto& b) { return less_octets(a.first, b.first); });
  out.nsec3.shrink_to_fit();
  return out;
}

}  // namespace mirvak::dns::nsec3
