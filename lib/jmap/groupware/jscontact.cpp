/*
 * Turns the first VCARD of stored vCard text into a JSContact Card object, and reads search text
 * back out of such objects. vcard_to_jscontact() repairs the UTF-8, parses the text and hands one
 * component to project(), which builds the card member by member. Lists gather in an EntryMap, and
 * insert_map() leaves out a member that has no entries, which field_text() then reports as none.
 * Property values keep their backslash escapes until their structure has been split, so split_on()
 * runs before text_value(). No state is kept between calls.
 */
#include "jmap/groupware/jscontact.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "ical/content.hpp"
#include "jmap/groupware/text.hpp"

#include <boost/json.hpp>

#include <array>

namespace mirvak::jmap::jscontact {

namespace json = boost::json;
using groupware::clip;

namespace {

// Cap per EntryMap, not per property: TITLE and ROLE share one map, as do IMPP and SOCIALPROFILE,
// or PHOTO and LOGO. The property read first takes the places first.
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxMembers = 64;

// An entry map under construction: identifiers "0", "1", ... in order.
struct EntryMap {
  json::object entries;
  void add(json::object entry) {
    // A full map drops further entries silently. Callers skip blank values before calling, so
    // these use up neither a place nor an identifier.
    if (entries.size() >= kMaxEntries) return;
    // The identifier is the count before insertion, so keys stay gapless as long as nothing is
    // erased. They depend on the order of properties in the vCard: putting a new EMAIL before the
    // others renumbers those after it.
    entries[std::to_string(entries.size())] = std::move(entry);
  }
};

// Moves the entries out, so a map is inserted once, after its last add().
void insert_map(json::object& card, std::string_view name, EntryMap& map) {
  if (!map.entries.empty()) card[name] = std::move(map.entries);
}

// Unescapes before clipping, so the limit applies to the text a client sees. Call it on a piece
// that is already split: unescaping first would turn an escaped separator into a real one.
std::string text_value(std::string_view raw) { return clip(ical::unescape_text(raw)); }

// The TYPE values of a property: every TYPE parameter's values, split on
// ",", trimmed of white space and double quotes, lower-cased, none empty.
std::vector<std::string> type_values(const ical::Property& p) {
  // Repeated parameters and comma lists end up in one flat list, in reading order and with
  // duplicates kept. TYPE=CELL;TYPE="home,work" gives cell, home, work.
  std::vector<std::string> out;
  for (const auto& param : p.params) {
    if (!core::iequals(param.name, "TYPE")) continue;
    for (const auto& value : param.values)
      for (auto& piece : split_on(value, ',')) {
        // Splitting a quoted list can leave a quote on one side only, as in "home and work", so
        // each end is stripped on its own.
        std::string_view t = core::trim_white_space(piece);
        while (!t.empty() && t.front() == '"') t.remove_prefix(1);
        while (!t.empty() && t.back() == '"') t.remove_suffix(1);
        if (t.empty()) continue;
        out.push_back(core::ascii_lower(t));
      }
  }
  return out;
}

// Types other than home and work add nothing here; for a TEL, cell is picked up by phone_feature()
// instead. Contexts are keys of an object, so a repeated type sets the same key again.
void add_contexts(json::object& entry, const ical::Property& p) {
  json::object contexts;
  for (const auto& t : type_values(p)) {
    if (t == "home") contexts["private"] = true;
    else if (t == "work") contexts["work"] = true;
  }
  if (!contexts.empty()) entry["contexts"] = std::move(contexts);
}

void add_pref(json::object& entry, const ical::Property& p) {
  auto pref = p.param("PREF");
  if (!pref) return;
  auto n = groupware::read_unsigned(core::trim_white_space(*pref));
  // A preference that can't be read or is out of range is left out, not clamped: 1 and 100 are
  // kept, 0 and 101 are not.
  if (n && *n >= 1 && *n <= 100) entry["pref"] = *n;
}

// Boost.JSON objects keep insertion order, so "@type" comes first in whatever is built on this.
json::object typed(std::string_view type) {
  json::object o;
  o["@type"] = type;
  return o;
}

// Gives REV as an extended UTC stamp, or none, in which case the card has no "updated". Both
// accepted forms must end in an upper-case Z; a local time or a bare date is not converted.
std::optional<std::string> rev_stamp(std::string_view rev) {
  rev = core::trim_white_space(rev);
  if (rev.find('-') != std::string_view::npos && rev.find(':') != std::string_view::npos && rev.ends_with('Z'))
    return std::string(rev);
  // Both ends are inclusive, and rev is indexed without a bounds check, so the size test must come
  // first in the condition that uses this.
  auto digits = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i <= to; ++i)
      if (rev[i] < '0' || rev[i] > '9') return false;
    return true;
  };
  // 20240131T120000Z is exactly 16 characters, with T at index 8 and Z at 15, and becomes
  // 2024-01-31T12:00:00Z. A longer text such as 20240131T120000.5Z also passes and loses its
  // fraction, since nothing past index 14 is copied.
  if (rev.size() >= 16 && rev[8] == 'T' && rev.ends_with('Z') && digits(0, 7) && digits(9, 14)) {
    std::string out;
    out.append(rev.substr(0, 4)).append("-").append(rev.substr(4, 2)).append("-").append(rev.substr(6, 2));
    out.append("T").append(rev.substr(9, 2)).append(":").append(rev.substr(11, 2)).append(":");
    out.append(rev.substr(13, 2)).append("Z");
    return out;
  }
  return std::nullopt;
}

// Position is meaning: entry i names the i-th semicolon part of N, and kAddressKinds does the same
// for ADR. Reordering either table relabels the data, and parts past its end are ignored.
constexpr std::array<std::string_view, 5> kNameKinds = {"surname", "given", "given2", "title", "credential"};
constexpr std::array<std::string_view, 7> kAddressKinds = {"postOfficeBox", "apartment", "name",   "locality",
                                                           "region",        "postcode",  "country"};

// Expects the lower-case text type_values() yields. None means the type is no phone feature, which
// is normal for home or work.
std::optional<std::string_view> phone_feature(std::string_view type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kFeatures = {{
      {"voice", "voice"},
      {"fax", "fax"},
      {"pager", "pager"},
      {"video", "video"},
      {"text", "text"},
      {"textphone", "textphone"},
      {"cell", "mobile"},
      {"main-number", "mainNumber"},
  }};
  for (const auto& [t, f] : kFeatures)
    if (t == type) return f;
  return std::nullopt;
}

// Gives the subtype for an "image/" media type, with jpg mapped to jpeg; none for a TYPE that
// names no listed image format.
std::optional<std::string_view> image_type(std::string_view type) {
  static constexpr std::array<std::string_view, 7> kImages = {"png", "jpg", "gif", "jpeg", "webp", "heic", "tiff"};
  for (auto t : kImages)
    if (t == type) return t == "jpg" ? std::string_view("jpeg") : t;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> split_on(std::string_view text, char sep) {
  // Starts with one empty piece, so the result is never empty, even for empty text; the ORG code
  // relies on this when it reads parts[0].
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash and the character after it are copied together, so an escaped separator doesn't
    // split: a\,b,c gives a\,b and c. The backslash stays in the piece so that a second split, and
    // then text_value(), still see the escape.
    if (c == '\\') {
      out.back().push_back(c);
      if (i + 1 < text.size()) out.back().push_back(text[++i]);
    } else if (c == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

json::object project(const ical::Component& vcard) {
  json::object card = typed("Card");
  card["version"] = "1.0";

  if (const auto* uid = vcard.get("UID")) card["uid"] = text_value(uid->value);
  if (auto kind = vcard.value("KIND")) {
    const std::string k = core::ascii_lower(core::trim_white_space(*kind));
    // A KIND outside this list leaves "kind" out of the card; the comparison ignores case, and the
    // lower-case form is stored.
    for (std::string_view known : {"individual", "group", "org", "location", "device", "application"})
      if (k == known) card["kind"] = k;
  }
  if (auto rev = vcard.value("REV"))
    if (auto stamp = rev_stamp(*rev)) card["updated"] = *stamp;

  // Name: FN and the parts of N.
  {
    const ical::Property* fn = vcard.get("FN");
    const std::string full = fn ? text_value(fn->value) : std::string();
    json::array components;
    if (auto n = vcard.value("N")) {
      // Semicolons separate the kinds and commas the values within one kind. Doe;Ann;Mary,Lou
      // gives surname Doe, given Ann and two given2 components, Mary and Lou. Blank parts are
      // skipped without shifting the kinds of later ones.
      auto parts = split_on(*n, ';');
      for (std::size_t i = 0; i < parts.size() && i < kNameKinds.size(); ++i)
        for (const auto& piece : split_on(parts[i], ',')) {
          std::string value = text_value(piece);
          if (value.empty()) continue;
          json::object c = typed("NameComponent");
          c["kind"] = kNameKinds[i];
          c["value"] = std::move(value);
          components.push_back(std::move(c));
        }
    }
    // An FN property is enough for a name, even if its text is blank; without FN, at least one
    // component is needed.
    if (fn || !components.empty()) {
      json::object name = typed("Name");
      if (!full.empty()) name["full"] = full;
      if (!components.empty()) name["components"] = std::move(components);
      card["name"] = std::move(name);
    }
  }

  EntryMap nicknames;
  for (const auto* p : vcard.all("NICKNAME"))
    for (const auto& piece : split_on(p->value, ',')) {
      std::string value = text_value(piece);
      if (value.empty()) continue;
      json::object e = typed("Nickname");
      e["name"] = std::move(value);
      nicknames.add(std::move(e));
    }
  insert_map(card, "nicknames", nicknames);

  EntryMap organizations;
  for (const auto* p : vcard.all("ORG")) {
    auto parts = split_on(p->value, ';');
    const std::string name = text_value(parts[0]);
    json::array units;
    // The first part is the organization's name and the rest are its units. A value with units but
    // no name is still kept, just without "name".
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string unit = text_value(parts[i]);
      if (unit.empty()) continue;
      json::object u = typed("OrgUnit");
      u["name"] = std::move(unit);
      units.push_back(std::move(u));
    }
    if (name.empty() && units.empty()) continue;
    json::object e = typed("Organization");
    if (!name.empty()) e["name"] = name;
    if (!units.empty()) e["units"] = std::move(units);
    organizations.add(std::move(e));
  }
  insert_map(card, "organizations", organizations);

  EntryMap titles;
  for (auto [prop, kind] : {std::pair<std::string_view, std::string_view>{"TITLE", "title"}, {"ROLE", "role"}})
    for (const auto* p : vcard.all(prop)) {
      std::string value = text_value(p->value);
      if (value.empty()) continue;
      json::object e = typed("Title");
      e["kind"] = kind;
      e["name"] = std::move(value);
      titles.add(std::move(e));
    }
  insert_map(card, "titles", titles);

  EntryMap emails;
  for (const auto* p : vcard.all("EMAIL")) {
    std::string value = text_value(p->value);
    if (value.empty()) continue;
    json::object e = typed("EmailAddress");
    e["address"] = std::move(value);
    add_contexts(e, *p);
    add_pref(e, *p);
    emails.add(std::move(e));
  }
  insert_map(card, "emails", emails);

  EntryMap phones;
  for (const auto* p : vcard.all("TEL")) {
    std::string value = text_value(p->value);
    if (value.empty()) continue;
    json::object e = typed("Phone");
    e["number"] = std::move(value);
    json::object features;
    for (const auto& t : type_values(*p))
      if (auto f = phone_feature(t)) features[*f] = true;
    if (!features.empty()) e["features"] = std::move(features);
    add_contexts(e, *p);
    add_pref(e, *p);
    phones.add(std::move(e));
  }
  insert_map(card, "phones", phones);

  EntryMap services;
  for (std::string_view prop : {"IMPP", "SOCIALPROFILE"})
    for (const auto* p : vcard.all(prop)) {
      std::string value = text_value(p->value);
      if (value.empty()) continue;
      json::object e = typed("OnlineService");
      e["uri"] = std::move(value);
      if (auto service = p->param("SERVICE-TYPE")) {
        std::string s = clip(*service);
        if (!s.empty()) e["service"] = std::move(s);
      }
      add_contexts(e, *p);
      add_pref(e, *p);
      services.add(std::move(e));
    }
  insert_map(card, "onlineServices", services);

  EntryMap addresses;
  for (const auto* p : vcard.all("ADR")) {
    auto parts = split_on(p->value, ';');
    json::array components;
    for (std::size_t i = 0; i < parts.size() && i < kAddressKinds.size(); ++i) {
      std::string value = text_value(parts[i]);
      if (value.empty()) continue;
      json::object c = typed("AddressComponent");
      c["kind"] = kAddressKinds[i];
      c["value"] = std::move(value);
      components.push_back(std::move(c));
    }
    std::string full;
    if (auto label = p->param("LABEL")) full = text_value(*label);
    // A LABEL alone is enough to keep an address whose parts are all blank.
    if (components.empty() && full.empty()) continue;
    json::object e = typed("Address");
    if (!full.empty()) e["full"] = std::move(full);
    if (!components.empty()) e["components"] = std::move(components);
    if (auto cc = p->param("CC")) {
      std::string code = clip(*cc);
      if (!code.empty()) e["countryCode"] = std::move(code);
    }
    add_contexts(e, *p);
    add_pref(e, *p);
    addresses.add(std::move(e));
  }
  insert_map(card, "addresses", addresses);

  EntryMap notes;
  for (const auto* p : vcard.all("NOTE")) {
    std::string value = text_value(p->value);
    if (value.empty()) continue;
    json::object e = typed("Note");
    e["note"] = std::move(value);
    notes.add(std::move(e));
  }
  insert_map(card, "notes", notes);

  EntryMap media;
  for (auto [prop, kind] : {std::pair<std::string_view, std::string_view>{"PHOTO", "photo"}, {"LOGO", "logo"}})
    for (const auto* p : vcard.all(prop)) {
      const std::string_view value = core::trim_white_space(p->value);
      if (value.empty()) continue;
      json::object e = typed("Media");
      e["kind"] = kind;
      // MEDIATYPE wins over TYPE; the TYPE values are a fallback, and the first one naming a known
      // image format decides.
      if (auto mt = p->param("MEDIATYPE")) {
        e["mediaType"] = std::string(groupware::cut(core::trim_white_space(*mt), groupware::kMaxText));
      } else {
        for (const auto& t : type_values(*p))
          if (auto image = image_type(t)) {
            e["mediaType"] = "image/" + std::string(*image);
            break;
          }
      }
      // Inline data and oversized values are not copied into the card; "size" stands in for "uri".
      // It is the length of the trimmed property text, not of the decoded image.
      if (value.size() <= groupware::kMaxText && !value.starts_with("data:")) e["uri"] = clip(value);
      else e["size"] = static_cast<std::uint64_t>(value.size());
      media.add(std::move(e));
    }
  insert_map(card, "media", media);

  json::object members;
  std::size_t seen = 0;
  for (const auto* p : vcard.all("MEMBER")) {
    // Counts MEMBER properties read, including blank and repeated ones, so the resulting set may
    // hold fewer than kMaxMembers even when the vCard lists more.
    if (seen++ >= kMaxMembers) break;
    std::string_view v = core::trim_white_space(p->value);
    // The nine characters of the prefix are dropped, so urn:uuid:abc becomes the key abc. Other
    // forms are kept whole.
    if (v.starts_with("urn:uuid:")) v.remove_prefix(9);
    std::string id = clip(v);
    // Identifiers are keys set to true, so a member listed twice appears once.
    if (!id.empty()) members[id] = true;
  }
  if (!members.empty()) card["members"] = std::move(members);

  return card;
}

std::optional<json::object> vcard_to_jscontact(std::string_view data) {
  // Held in a local so that the decoded text outlives both the parse and the projection below.
  const std::string text = core::decode_utf8_lossy(data);
  auto roots = ical::parse_vcard(text);
  if (!roots) return std::nullopt;
  // Later VCARDs in the same text are ignored. None covers both a failed parse and a parse with no
  // VCARD at the top level.
  for (const auto& c : *roots)
    if (core::iequals(c.name, "VCARD")) return project(c);
  return std::nullopt;
}

std::string searchable(const json::object& card) {
  std::string out;
  groupware::collect_strings(card, out);
  return out;
}

// Text of one card member for a filter name. None means the member is absent or the name is
// unknown; an empty string is a different answer, for instance when a name has components but none
// of the requested kind.
std::optional<std::string> field_text(const json::object& card, std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kMaps = {{
      {"nickname", "nicknames"},
      {"organization", "organizations"},
      {"email", "emails"},
      {"phone", "phones"},
      {"onlineService", "onlineServices"},
      {"address", "addresses"},
      {"note", "notes"},
  }};
  if (name == "name") {
    const json::value* n = card.if_contains("name");
    if (!n) return std::nullopt;
    std::string out;
    groupware::collect_strings(*n, out);
    return out;
  }
  if (name == "name/given" || name == "name/surname" || name == "name/surname2") {
    // Drops "name/" (five characters), leaving the component kind to look for.
    const std::string_view kind = name.substr(5);
    const json::value* n = card.if_contains("name");
    // The shape is checked at each level because the card is a plain JSON object and its members
    // may hold any type.
    if (!n || !n->is_object()) return std::nullopt;
    const json::value* components = n->get_object().if_contains("components");
    if (!components || !components->is_array()) return std::nullopt;
    std::string out;
    for (const auto& c : components->get_array()) {
      if (!c.is_object()) continue;
      const json::value* k = c.get_object().if_contains("kind");
      const json::value* v = c.get_object().if_contains("value");
      // The kind must match exactly, so name/given does not pick up given2 components.
      if (k && k->is_string() && k->get_string() == kind && v && v->is_string()) {
        out.append(v->get_string().data(), v->get_string().size());
        // Each value is followed by a space, the last one too, which keeps neighbouring values
        // from running together: Ann and Eva give "Ann Eva ".
        out.push_back(' ');
      }
    }
    return out;
  }
  // The filter names are singular and the card members plural, hence the table; its names must
  // match those project() passes to insert_map().
  for (const auto& [filter, member] : kMaps)
    if (name == filter) {
      const json::value* m = card.if_contains(member);
      if (!m) return std::nullopt;
      std::string out;
      groupware::collect_strings(*m, out);
      return out;
    }
  return std::nullopt;
}

}  // namespace mirvak::jmap::jscontact
