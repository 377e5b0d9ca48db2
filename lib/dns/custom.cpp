// Refusals name only the members their kind uses; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "dns/custom.hpp"

#include "core/text.hpp"
#include "core/bytes.hpp"
#include "core/env.hpp"
#include "core/unicode.hpp"
#include "dns/answer.hpp"
#include "dns/dnssec.hpp"

#include <algorithm>

namespace mirvak::dns {

// Each kind reads just the members listed beside it in the enum, so whoever builds a Refusal must
// fill those in or the sentence has gaps. TtlRange with number 59 gives "ttl 59 is outside
// 60..=604800 seconds". The limits come from the constants, but the allowed types are spelled out
// by hand and must follow kAllowed. The return after the switch serves a value that has no case.
std::string Refusal::message() const {
  switch (kind) {
    case Kind::OutsideZone: return text + " is not inside " + other;
    case Kind::TypeNotAllowed:
      return "record type " + text + " cannot be set here; allowed: A, AAAA, CNAME, TXT, MX, SRV, TLSA, CAA";
    case Kind::Maintained: return text + " records are maintained by Quorvel and cannot be set directly";
    case Kind::MailRecord:
      return "a " + other + " record at " + text +
             " is maintained by Quorvel for mail delivery; setting your own would override it and break mail";
    case Kind::CnameAtApex: return "a CNAME cannot exist at the zone apex (RFC 1034); use A or AAAA";
    case Kind::CnameConflict: return text + " already has records of another type; a CNAME cannot coexist with them";
    case Kind::TtlRange:
      return "ttl " + std::to_string(number) + " is outside " + std::to_string(custom::kMinTtl) +
             "..=" + std::to_string(custom::kMaxTtl) + " seconds";
    case Kind::TooMany:
      return "this zone already holds " + std::to_string(number) + " records (limit " +
             std::to_string(custom::kMaxSets) + ")";
    case Kind::SetTooLarge:
      return "this record set takes " + std::to_string(number) + " octets in DNS wire form; an answer can carry at most " +
             std::to_string(custom::kMaxSetWireBytes) + " (use fewer or shorter values)";
    case Kind::ZoneBudget:
      return "the zone's record sets would take " + std::to_string(number) +
             " octets in DNS wire form; a zone's budget is " + std::to_string(custom::kMaxZoneWireBytes) +
             " (remove or shorten other sets first)";
    case Kind::Occluded:
      return text + " belongs to the hosted zone " + other + ", which answers for it; set the record on " + other;
    case Kind::Invalid: return text;
  }
  return text;
}

// Values and TTL stay out of the hash, so a set keeps its id when they change. Owner and type are
// hashed byte by byte, so they must already be in their normal spelling: "txt" and "TXT" give
// different ids.
std::string CustomRrset::id() const {
  std::uint64_t h = 0xcbf29ce484222325ull;
  const auto feed = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  feed(name.text);
  // The zero byte marks where the owner ends; without it, owner "ab" with type "C" and owner "a"
  // with type "bC" would both feed "abC". The length is passed because a view made from the bare
  // literal would stop at the zero and be empty.
  feed(std::string_view("\0", 1));
  feed(rtype);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the right, since the lowest four bits come off first. Leading zeros are kept, so
  // the id has 16 digits whatever the hash.
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = digits[h & 0xf];
  return out;
}

namespace custom {

std::size_t wire_bytes(const CustomRrset& set) {
  // The owner is the same for the whole set, so it is encoded once and counted again for each
  // record.
  const std::size_t owner = dnssec::name_wire(set.name).size();
  std::size_t total = 0;
  for (const auto& d : set.rdata) {
    auto w = dnssec::rdata_wire(d);
    // The 10 octets are type 2, class 2, TTL 4 and data length 2. An A record at x.example.org
    // takes 15 + 10 + 4 = 29. Data without a wire form adds its owner and fixed fields alone.
    total += owner + 10 + (w ? w->size() : 0);
  }
  return total;
}

namespace {

Refusal shape(std::string text) { return Refusal{Refusal::Kind::Invalid, std::move(text)}; }
// Callers pass the whole value as the operator typed it, not the part that failed, so "70000
// mail.example.net" is quoted in full as not a valid MX preference.
Refusal field(std::string_view value, std::string_view what) {
  return Refusal{Refusal::Kind::Invalid, core::env::debug_quote(value) + " is not a valid " + std::string(what)};
}

// Reads an unsigned number that must fit T. One leading '+' is accepted, as are leading zeros; a
// lone '+', a '-' or any other character gives nullopt.
template <class T>
std::optional<T> decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v is within T's range before it is multiplied again and the
    // 64-bit sum can't wrap for the 8 and 16 bit types used here. For uint8_t, "256" goes 2, 25,
    // 256 and stops there.
    if (v > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(v);
}

// The text split at its first White_Space character: before and after it.
std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view s) {
  // Steps by whole UTF-8 characters, so a separator of several bytes is dropped entirely and none
  // of its bytes leak into the second part. Further white space stays at the front of that part:
  // "10  mx" gives "10" and " mx".
  for (std::size_t i = 0; i < s.size();) {
    const auto d = core::decode_utf8_one(s.substr(i));
    if (d.valid && core::is_white_space(d.code_point)) return std::pair{s.substr(0, i), s.substr(i + d.length)};
    i += d.length;
  }
  return std::nullopt;
}

// Takes off one outer pair of quotes and nothing else: inner quotes and backslashes stay as
// written, and a lone quote is shorter than a pair, so it is left alone.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

}  // namespace

// Expects the type trimmed and in upper case, as validate and parse_values pass it; "a" would end
// as TypeNotAllowed. Names in the data are built here without a syntax check, which validate makes
// afterwards through check_targets.
std::expected<Rdata, Refusal> parse_rdata(std::string_view type, std::string_view raw) {
  const std::string_view v = core::trim_white_space(raw);
  if (type == "A") {
    auto a = Ipv4::parse(v);
    if (!a) return std::unexpected(field(raw, "IPv4 address"));
    return Rdata::A{*a};
  }
  if (type == "AAAA") {
    auto a = Ipv6::parse(v);
    // The '%' test refuses an address with a scope, such as "fe80::1%eth0": an AAAA record holds
    // 16 octets and has no room for one.
    if (!a || v.find('%') != std::string_view::npos) return std::unexpected(field(raw, "IPv6 address"));
    return Rdata::Aaaa{*a};
  }
  if (type == "MX") {
    auto parts = split_once(v);
    if (!parts) return std::unexpected(shape("an MX value is `<preference> <hostname>`"));
    auto pref = decimal<std::uint16_t>(parts->first);
    if (!pref) return std::unexpected(field(raw, "MX preference"));
    // Trimmed because split_once leaves any extra white space before the host name.
    return Rdata::Mx{*pref, Name::make(core::trim_white_space(parts->second))};
  }
  if (type == "TXT") return Rdata::Txt{unquote(v)};
  if (type == "CNAME") return Rdata::Cname{Name::make(v)};
  if (type == "SRV") {
    const auto p = core::split_white_space(v);
    if (p.size() != 4) return std::unexpected(shape("an SRV value is `<priority> <weight> <port> <target>`"));
    auto pr = decimal<std::uint16_t>(p[0]);
    if (!pr) return std::unexpected(field(raw, "SRV priority"));
    auto w = decimal<std::uint16_t>(p[1]);
    if (!w) return std::unexpected(field(raw, "SRV weight"));
    auto port = decimal<std::uint16_t>(p[2]);
    if (!port) return std::unexpected(field(raw, "SRV port"));
    return Rdata::Srv{*pr, *w, *port, Name::make(p[3])};
  }
  if (type == "CAA") {
    std::vector<std::string_view> pieces;
    std::string_view rest = v;
    // At most two splits, so the third piece keeps its own spaces: `0 issue "ca.example; a=1"`
    // gives 0, issue and the quoted rest. With fewer separators the loop ends early and the count
    // below refuses the value.
    while (pieces.size() < 2) {
      auto s = split_once(rest);
      if (!s) break;
      pieces.push_back(s->first);
      rest = s->second;
    }
    pieces.push_back(rest);
    if (pieces.size() != 3)
      return std::unexpected(shape("a CAA value is `<flags> <tag> <value>`, e.g. `0 issue \"letsencrypt.org\"`"));
    for (auto& piece : pieces) piece = core::trim_white_space(piece);
    auto flags = decimal<std::uint8_t>(pieces[0]);
    if (!flags) return std::unexpected(field(raw, "CAA flags"));
    std::string tag(pieces[1]);
    // Lowering the tag makes "Issue" and "issue" equal records, so validate keeps one of them when
    // both are given.
    core::ascii_lower_in_place(tag);
    // The tag's length is a single octet on the wire, hence 255.
    bool ok = !tag.empty() && tag.size() <= 255;
    for (char c : tag) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    if (!ok) return std::unexpected(shape("a CAA tag is 1-255 ASCII letters/digits (issue, issuewild, iodef)"));
    return Rdata::Caa{*flags, std::move(tag), unquote(pieces[2])};
  }
  if (type == "TLSA") {
    const auto p = core::split_white_space(v);
    // The hex must be one unbroken word; digits split by spaces make more than four parts and are
    // refused here.
    if (p.size() != 4) return std::unexpected(shape("a TLSA value is `<usage> <selector> <matching-type> <hex>`"));
    // Decoded ahead of the three numbers, so a value wrong in both places is reported for its hex.
    auto data = core::hex_decode(p[3]);
    if (!data) return std::unexpected(field(raw, "TLSA hex data"));
    auto usage = decimal<std::uint8_t>(p[0]);
    if (!usage) return std::unexpected(field(raw, "TLSA usage"));
    auto sel = decimal<std::uint8_t>(p[1]);
    if (!sel) return std::unexpected(field(raw, "TLSA selector"));
    auto m = decimal<std::uint8_t>(p[2]);
    if (!m) return std::unexpected(field(raw, "TLSA matching type"));
    return Rdata::Tlsa{*usage, *sel, *m, std::move(*data)};
  }
  return std::unexpected(Refusal{Refusal::Kind::TypeNotAllowed, std::string(type)});
}

// Normalizes the type once for all values and stops at the first one refused. Results keep the
// input's order and repeats, and validate's limits on length, count and names are not applied.
std::expected<std::vector<Rdata>, Refusal> parse_values(std::string_view rtype, const std::vector<std::string>& values) {
  std::string type(core::trim_white_space(rtype));
  core::ascii_upper_in_place(type);
  std::vector<Rdata> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto r = parse_rdata(type, v);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Accepts lower case alone, so it is meant for a Name already normalized by Name::make.
bool valid_host_name(const Name& name) {
  const std::string_view t = name.text;
  if (t.empty() || t.size() > 253) return false;
  std::size_t label = 0;
  for (char c : t) {
    if (c == '.') {
      // A dot with no characters since the last one is an empty label: "a..b" fails at its second
      // dot and ".a" at its first.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // The loop checks a label's length when a dot follows it, so a trailing dot has to be caught
  // here.
  return label != 0;
}

// The tag ends at the first character that is not an ASCII letter or digit, so "V=DMARC1; p=none"
// gives "dmarc1". Lower-casing lets validate compare tags by plain equality.
std::optional<std::string> txt_protocol_tag(std::string_view value) {
  const std::string_view v = core::trim_white_space(value);
  if (v.size() < 2 || (v[0] != 'v' && v[0] != 'V') || v[1] != '=') return std::nullopt;
  std::string tag;
  for (char c : v.substr(2)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) break;
    tag.push_back(core::ascii_lower(c));
  }
  if (tag.empty()) return std::nullopt;
  return tag;
}

namespace {

// A type added here also needs a branch in parse_rdata, or its values are still refused, and a
// place in the list that Refusal::message spells out.
constexpr std::string_view kAllowed[] = {"A", "AAAA", "CNAME", "TXT", "MX", "SRV", "TLSA", "CAA"};
// These would be refused anyway for not being in kAllowed; the list exists to give them a message
// of their own. NS is in neither list and gets the general one.
constexpr std::string_view kMaintained[] = {"SOA", "DNSKEY", "RRSIG", "NSEC", "NSEC3", "NSEC3PARAM"};

Refusal invalid(std::string text) { return Refusal{Refusal::Kind::Invalid, std::move(text)}; }

// The names inside parsed record data must be host names too: they are
// written into the zone and onto the wire.
std::optional<Refusal> check_targets(const Rdata& d) {
  // Stays null for data that carries no name, such as A or TXT, which then passes. The comma in
  // the lines below puts both assignments under one if.
  const Name* target = nullptr;
  std::string_view what;
  if (auto* c = d.get<Rdata::Cname>()) target = &c->target, what = "CNAME target";
  if (auto* m = d.get<Rdata::Mx>()) target = &m->exchange, what = "MX exchange";
  if (auto* s = d.get<Rdata::Srv>()) {
    if (s->target.text.empty()) return std::nullopt;  // "." : no service
    target = &s->target, what = "SRV target";
  }
  if (target && !valid_host_name(*target))
    return invalid(core::env::debug_quote(target->text) + " is not a valid " + std::string(what));
  return std::nullopt;
}

}  // namespace

// The first failing check decides the refusal, so the order of steps is part of the behaviour.
// Type, TTL and an empty value list are settled before the owner, then collisions, the count of
// sets, the values and last the sizes. The set returned holds the normalized owner and type, and
// entries in `existing` must use that same spelling because they are compared as text.
std::expected<CustomRrset, Refusal> validate(const Name& apex, const Zone& managed,
                                             const std::vector<ExistingSet>& existing, std::string_view owner_text,
                                             std::string_view rtype, std::uint32_t ttl,
                                             const std::vector<std::string>& values) {
  std::string type(core::trim_white_space(rtype));
  core::ascii_upper_in_place(type);
  for (auto m : kMaintained)
    if (type == m) return std::unexpected(Refusal{Refusal::Kind::Maintained, type});
  bool allowed = false;
  for (auto a : kAllowed) allowed = allowed || type == a;
  if (!allowed) return std::unexpected(Refusal{Refusal::Kind::TypeNotAllowed, type});
  if (ttl < kMinTtl || ttl > kMaxTtl) return std::unexpected(Refusal{Refusal::Kind::TtlRange, {}, {}, ttl});
  if (values.empty()) return std::unexpected(invalid("a record needs at least one value"));

  // Normalized before any comparison: "Site.Example.org." has to meet the stored
  // "site.example.org".
  const Name owner = Name::make(core::trim_white_space(owner_text));
  // Containment goes by whole labels, not by text suffix: "notexample.org" ends in "example.org"
  // but lies outside it.
  if (!answer::in_zone_origin(apex, owner))
    return std::unexpected(Refusal{Refusal::Kind::OutsideZone, owner.text, apex.text});
  if (!valid_host_name(owner))
    return std::unexpected(invalid(core::env::debug_quote(owner.text) +
                                   " is not a valid owner name: labels of 1 to 63 letters, digits, '-' or '_'"));

  for (const Record& r : managed.records) {
    if (r.name.text != owner.text || r.rdata.rtype() != type) continue;
    // Apart from TXT, one managed record of the same owner and type is enough to refuse the set,
    // whatever its values.
    if (type != "TXT") return std::unexpected(Refusal{Refusal::Kind::MailRecord, owner.text, type});
    // TXT records of different uses may share an owner, so the clash is judged by protocol tag.
    // With a managed "v=spf1 ..." at the apex, a proposed "v=spf1 -all" is refused while
    // "site-verification=abc" has no tag and passes.
    std::vector<std::string> tags;
    for (const Record& t : managed.records)
      if (t.name.text == owner.text)
        if (auto* txt = t.rdata.get<Rdata::Txt>())
          if (auto tag = txt_protocol_tag(txt->text)) tags.push_back(*tag);
    for (const auto& v : values)
      if (auto tag = txt_protocol_tag(v); tag && std::find(tags.begin(), tags.end(), *tag) != tags.end())
        return std::unexpected(Refusal{Refusal::Kind::MailRecord, owner.text, type});
    // The first TXT match has already compared the tags of all managed TXT records at this owner;
    // going on would repeat the same work.
    break;
  }

  // The rule is applied both ways: a CNAME may not join other records, and the else branch keeps
  // other types from joining a stored CNAME. A stored CNAME at the same owner is no conflict for a
  // new one, which replaces it.
  if (type == "CNAME") {
    if (owner == apex) return std::unexpected(Refusal{Refusal::Kind::CnameAtApex});
    for (const Record& r : managed.records)
      if (r.name.text == owner.text) return std::unexpected(Refusal{Refusal::Kind::CnameConflict, owner.text});
    for (const auto& e : existing)
      if (e.name == owner.text && e.rtype != "CNAME")
        return std::unexpected(Refusal{Refusal::Kind::CnameConflict, owner.text});
  } else {
    for (const auto& e : existing)
      if (e.name == owner.text && e.rtype == "CNAME")
        return std::unexpected(Refusal{Refusal::Kind::CnameConflict, owner.text});
  }

  // At the cap a set still passes if it replaces a stored one of the same owner and type, since
  // the count then doesn't grow.
  if (existing.size() >= kMaxSets) {
    bool replaces = false;
    for (const auto& e : existing) replaces = replaces || (e.name == owner.text && e.rtype == type);
    if (!replaces) return std::unexpected(Refusal{Refusal::Kind::TooMany, {}, {}, existing.size()});
  }

  // Text that goes into the zone: no control characters (CR, LF and NUL
  // among them) and a bounded length.
  for (const auto& v : values) {
    if (v.size() > kMaxValueBytes)
      return std::unexpected(invalid("a value is " + std::to_string(v.size()) + " bytes long; the limit is " +
                                     std::to_string(kMaxValueBytes)));
    // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative
    // and count as below 0x20. Tab is 0x09, so it is refused even between the fields of an MX or
    // SRV value.
    for (unsigned char c : v)
      if (c < 0x20 || c == 0x7f)
        return std::unexpected(invalid("a value holds a control character (CR, LF, NUL and the like are refused)"));
  }
  // Counts the values as given, before repeats are dropped, which also bounds the pairwise search
  // below.
  if (values.size() > 100) return std::unexpected(invalid("a record set holds at most 100 values"));
  std::vector<Rdata> parsed;
  for (const auto& v : values) {
    auto d = parse_rdata(type, v);
    if (!d) return std::unexpected(std::move(d).error());
    if (auto bad = check_targets(*d)) return std::unexpected(std::move(*bad));
    // A record set holds each record once (RFC 2181 section 5): a value
    // repeated, in the same or another spelling, is taken once.
    if (std::find(parsed.begin(), parsed.end(), *d) != parsed.end()) continue;
    parsed.push_back(std::move(*d));
  }
  CustomRrset set{owner, type, std::move(parsed), ttl};
  // Measured on the parsed set, so repeated values don't count towards either size limit.
  const std::size_t bytes = wire_bytes(set);
  if (bytes > kMaxSetWireBytes) return std::unexpected(Refusal{Refusal::Kind::SetTooLarge, {}, {}, bytes});
  // Starts from the new set and skips the stored one it replaces. With stored sets of 50,000 and
  // 40,000 octets, replacing the second by one of 45,000 gives 95,000, not 135,000.
  std::size_t zone_bytes = bytes;
  for (const auto& e : existing)
    if (!(e.name == owner.text && e.rtype == type)) zone_bytes += e.wire_bytes;
  if (zone_bytes > kMaxZoneWireBytes) return std::unexpected(Refusal{Refusal::Kind::ZoneBudget, {}, {}, zone_bytes});
  return set;
}

// Works on a copy and leaves `zone` unchanged. Each value becomes a record of its own with the
// set's TTL, and a set without values adds nothing. Conflicts are not looked for here; that is
// validate's part.
Zone merge(const Zone& zone, const std::vector<CustomRrset>& sets) {
  Zone out = zone;
  for (const auto& s : sets)
    for (const auto& d : s.rdata) out.push(s.name, s.ttl, d);
  return out;
}

}  // namespace custom
}  // namespace mirvak::dns
