/*
 * Turns a JSON creation object plus fetched attachments into message text, or into a Refusal
 * naming the property at fault. build_message drives it: it screens member names, lets
 * header_fields check the "header:" properties, writes the ordinary fields, then assembles the
 * body and hands everything to a mime::MessageBuilder. header_fields has to run before the Date
 * and Message-ID steps, because those generate a value only when no extra field supplies one.
 * Helpers return std::expected, and the first refusal ends the build. The one piece of state
 * shared between calls is an atomic counter used in generated message ids.
 */
#include "jmap/email/build.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "jmap/email/ids.hpp"
#include "jmap/email/project.hpp"
#include "mime/builder.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>

namespace mirvak::jmap::build {

namespace json = boost::json;

namespace {

// Process-wide, so two ids generated in the same second with the same nanosecond reading still
// differ. Atomic because calls may overlap; it restarts at 0 with the process.
std::atomic<std::uint64_t> g_message_seq{0};

// Being listed only keeps a member from being refused. "keywords", "mailboxIds", "receivedAt" and
// "attachments" are accepted here but not read by build_message, which takes its attachments from
// a separate argument. "header:" names are let through by their prefix instead.
constexpr std::array<std::string_view, 18> kAccepted = {
    "to",         "cc",         "bcc",        "from",        "sender",    "replyTo",
    "subject",    "keywords",   "textBody",   "htmlBody",    "messageId", "inReplyTo",
    "references", "sentAt",     "mailboxIds", "receivedAt",  "bodyValues", "attachments"};

// The header field (lower case) each member that writes one fills.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kMemberFields = {{
    {"from", "from"},
    {"sender", "sender"},
    {"to", "to"},
    {"cc", "cc"},
    {"bcc", "bcc"},
    {"replyTo", "reply-to"},
    {"subject", "subject"},
    {"inReplyTo", "in-reply-to"},
    {"references", "references"},
    {"messageId", "message-id"},
    {"sentAt", "date"},
}};

using email::Form;

// The forms a field defined by RFC 5322, 2369 or 2919 may be written in,
// besides Raw; a field not listed takes any form.
struct FieldForms {
  std::string_view field;  // lower case
  Form form;
  Form other;  // a second allowed form, or the same again
};
// header_fields scans this with a lower-cased field name, so entries must stay in lower case. A
// form that equals neither column is refused unless it is Raw: "header:Subject:asDate" fails,
// while "header:X-Note:asDate" passes because x-note has no row.
constexpr std::array<FieldForms, 27> kFieldForms = {{
    {"from", Form::Addresses, Form::GroupedAddresses},
    {"sender", Form::Addresses, Form::GroupedAddresses},
    {"reply-to", Form::Addresses, Form::GroupedAddresses},
    {"to", Form::Addresses, Form::GroupedAddresses},
    {"cc", Form::Addresses, Form::GroupedAddresses},
    {"bcc", Form::Addresses, Form::GroupedAddresses},
    {"resent-from", Form::Addresses, Form::GroupedAddresses},
    {"resent-sender", Form::Addresses, Form::GroupedAddresses},
    {"resent-reply-to", Form::Addresses, Form::GroupedAddresses},
    {"resent-to", Form::Addresses, Form::GroupedAddresses},
    {"resent-cc", Form::Addresses, Form::GroupedAddresses},
    {"resent-bcc", Form::Addresses, Form::GroupedAddresses},
    {"message-id", Form::MessageIds, Form::MessageIds},
    {"in-reply-to", Form::MessageIds, Form::MessageIds},
    {"references", Form::MessageIds, Form::MessageIds},
    {"resent-message-id", Form::MessageIds, Form::MessageIds},
    {"date", Form::Date, Form::Date},
    {"resent-date", Form::Date, Form::Date},
    {"list-help", Form::URLs, Form::URLs},
    {"list-unsubscribe", Form::URLs, Form::URLs},
    {"list-subscribe", Form::URLs, Form::URLs},
    {"list-post", Form::URLs, Form::URLs},
    {"list-owner", Form::URLs, Form::URLs},
    {"list-archive", Form::URLs, Form::URLs},
    {"subject", Form::Text, Form::Text},
    {"comments", Form::Text, Form::Text},
    {"keywords", Form::Text, Form::Text},
}};

// The spelling used in the refusal text of header_fields. The return after the switch covers a
// value outside the enumerators.
std::string_view form_name(Form f) {
  switch (f) {
    case Form::Raw: return "asRaw";
    case Form::Text: return "asText";
    case Form::Addresses: return "asAddresses";
    case Form::GroupedAddresses: return "asGroupedAddresses";
    case Form::MessageIds: return "asMessageIds";
    case Form::Date: return "asDate";
    case Form::URLs: return "asURLs";
  }
  return "asRaw";
}

// A control character (NUL, CR, LF and the rest of C0, DEL); a tab only
// when `tab` is false.
bool has_control(std::string_view s, bool tab_allowed) {
  // The cast matters where char is signed: bytes of 0x80 and above would otherwise be negative,
  // compare below 0x20, and make non-ASCII UTF-8 text count as control characters.
  return std::any_of(s.begin(), s.end(), [&](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\t') return !tab_allowed;
    return c < 0x20 || c == 0x7f;
  });
}

}  // namespace

// The test for ids that arrive in creation members, shared by message_ids_value and the inReplyTo
// step. "a@b" passes; "<a@b>", "a b" and "" do not, since the callers add the angle brackets and
// use a space as separator.
bool safe_message_id(std::string_view id) {
  return !id.empty() && core::is_valid_utf8(id) && !has_control(id, false) &&
         id.find_first_of(" <>") == std::string_view::npos;
}

namespace {

Refusal refuse(std::string property, std::string description) { return Refusal{std::move(property), std::move(description)}; }

// One space per byte, so the length is unchanged: "a\r\nb" becomes "a", two spaces, "b".
std::string no_line_breaks(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

bool blank(std::string_view s) { return core::trim_white_space(s).empty(); }

// Lower-case hex without padding. 64 bits need at most 16 digits and a terminator, which fits the
// 24-byte buffer; the cast makes the argument match %llx whatever type uint64_t is.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The addresses of an EmailAddress[] value; none for null. `property`
// names the creation property in a refusal.
std::expected<std::vector<mime::MailAddress>, Refusal> address_array(const json::value& v,
                                                                    const std::string& property) {
  std::vector<mime::MailAddress> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return std::unexpected(refuse(property, "must be an array of EmailAddress objects"));
  for (const auto& e : v.get_array()) {
    // A non-object element yields nullptr and is refused just below, so the later e.get_object()
    // runs on objects only.
    const json::value* email = e.is_object() ? e.get_object().if_contains("email") : nullptr;
    if (!email || !email->is_string()) return std::unexpected(refuse(property, "each EmailAddress needs an `email`"));
    // Line breaks turn into spaces before trimming, so "a@b\r\n" is taken as "a@b", whereas a
    // break in the middle leaves a space that the check below refuses.
    std::string text = no_line_breaks(email->get_string());
    // A view into text, which must therefore stay alive and unchanged until the address is copied
    // into a.email.
    const std::string_view trimmed = core::trim_white_space(text);
    // The builder writes the address as it stands: no white space or
    // control character inside it.
    if (trimmed.empty() || text.find_first_of("<>\",;") != std::string::npos ||
        trimmed.find_first_of(" \t") != std::string_view::npos || has_control(trimmed, false))
      return std::unexpected(refuse(property, "bad address: " + core::decode_utf8_lossy(text)));
    mime::MailAddress a;
    a.email = std::string(trimmed);
    // An absent, empty or non-string name simply leaves the address without one.
    const json::value* name = e.get_object().if_contains("name");
    if (name && name->is_string() && !name->get_string().empty()) {
      // CR and LF have become spaces by the time of the control check, so they do not cause a
      // refusal in a name; a tab is allowed, and other controls are refused.
      a.name = no_line_breaks(name->get_string());
      if (has_control(a.name, true))
        return std::unexpected(refuse(property, "an EmailAddress name holds a control character"));
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The addresses of one address member; none when absent or null.
std::expected<std::vector<mime::MailAddress>, Refusal> addresses(const json::object& o, std::string_view member,
                                                                 std::string_view field) {
  // Wraps address_array for the plain members and adds a length limit on the whole field.
  const json::value* v = o.if_contains(member);
  if (!v) return std::vector<mime::MailAddress>{};
  auto out = address_array(*v, std::string(member));
  if (!out) return out;
  std::size_t length = 0;
  // Estimates the written length: 2 per address for a separator, and 3 more for the space and
  // angle brackets around a named one. A 6-byte address with a 3-byte encoded name counts 6 + 2 +
  // 3 + 3 = 14. Names are measured after encoding, as that can make them longer.
  for (const auto& a : *out) length += a.email.size() + 2 + (a.name.empty() ? 0 : mime::encode_words(a.name).size() + 3);
  if (length > kMaxFieldValue) return std::unexpected(refuse("header", std::string(field) + " is too long"));
  return out;
}

// "<id> <id> ..." of a String[] of message ids, each checked; none for null
// or an empty array.
std::expected<std::optional<std::string>, Refusal> message_ids_value(const json::value& v,
                                                                    const std::string& property) {
  if (v.is_null()) return std::optional<std::string>{};
  const std::string wanted = "must be an array of message ids without angle brackets, white space or controls";
  if (!v.is_array()) return std::unexpected(refuse(property, wanted));
  // Each id is bracketed and joined with one space: ["a@b", "c@d"] gives "<a@b> <c@d>". A single
  // bad element refuses the whole list.
  std::string out;
  for (const auto& e : v.get_array()) {
    if (!e.is_string() || !safe_message_id(e.get_string())) return std::unexpected(refuse(property, wanted));
    if (!out.empty()) out += ' ';
    out += "<" + std::string(e.get_string()) + ">";
  }
  // Every accepted element adds at least three characters, so an empty result means an empty
  // array. Callers treat that differently: References is left out, while messageId is refused.
  if (out.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(out));
}

// The value of one field of a "header:" property in its form, ready to be
// folded; none for null.
std::expected<std::optional<std::string>, Refusal> form_value(const json::value& v, Form form,
                                                             const std::string& property) {
  using Out = std::optional<std::string>;
  // Tested before the switch, so null is accepted for every form and means that no field is
  // written.
  if (v.is_null()) return Out{};
  switch (form) {
    case Form::Raw:
    case Form::Text: {
      if (!v.is_string()) return std::unexpected(refuse(property, "must be a String"));
      const std::string_view text = v.get_string();
      // Control characters are refused here, not replaced by spaces as in the subject member. Tabs
      // are allowed.
      if (has_control(text, true))
        return std::unexpected(refuse(property, "a header value must not hold CR, LF, NUL or other controls"));
      // Text goes through encode_words; Raw is written as given, apart from trimming at both ends.
      if (form == Form::Text) return Out(mime::encode_words(text));
      return Out(std::string(core::trim_white_space(text)));
    }
    case Form::Addresses: {
      auto list = address_array(v, property);
      if (!list) return std::unexpected(std::move(list).error());
      // address_array has already checked each address; an error the MIME layer still reports is
      // passed on under the property's name.
      auto value = mime::address_list_value(*list);
      if (!value) return std::unexpected(refuse(property, value.error().message));
      return Out(std::move(*value));
    }
    case Form::GroupedAddresses: {
      const std::string wanted = "must be an array of EmailAddressGroup objects";
      if (!v.is_array()) return std::unexpected(refuse(property, wanted));
      std::string out;
      for (const auto& g : v.get_array()) {
        // The "addresses" key must exist, but it may be null or empty, which address_array turns
        // into an empty member list.
        const json::value* list = g.is_object() ? g.get_object().if_contains("addresses") : nullptr;
        if (!list) return std::unexpected(refuse(property, wanted));
        auto members = address_array(*list, property);
        if (!members) return std::unexpected(std::move(members).error());
        const json::value* name = g.get_object().if_contains("name");
        if (name && !name->is_null() && !name->is_string()) return std::unexpected(refuse(property, wanted));
        std::expected<std::string, mime::BuildError> one;
        // A string name, even an empty one, writes a group; a null or absent name lists the
        // members without a group around them.
        if (name && name->is_string()) {
          const std::string n(name->get_string());
          if (has_control(n, true))
            return std::unexpected(refuse(property, "a group name holds a control character"));
          one = mime::address_group_value(n, *members);
        } else {
          one = mime::address_list_value(*members);
        }
        if (!one) return std::unexpected(refuse(property, one.error().message));
        // A nameless group without members renders to nothing. Skipping it keeps a stray ", " out
        // of the joined value.
        if (one->empty()) continue;
        if (!out.empty()) out += ", ";
        out += *one;
      }
      return Out(std::move(out));
    }
    case Form::MessageIds: return message_ids_value(v, property);
    case Form::Date: {
      // A value that is not a string takes the same path as an unparsable one, so both get the
      // same refusal.
      auto d = v.is_string() ? date::parse_date(v.get_string()) : std::nullopt;
      if (!d) return std::unexpected(refuse(property, "must be a Date"));
      return Out(mime::format_date(d->first, d->second));
    }
    case Form::URLs: {
      const std::string wanted = "must be an array of URLs";
      if (!v.is_array()) return std::unexpected(refuse(property, wanted));
      std::string out;
      for (const auto& e : v.get_array()) {
        if (!e.is_string()) return std::unexpected(refuse(property, wanted));
        const std::string_view url = e.get_string();
        // Each URL is written between "<" and ">", so a bracket, space or control inside it would
        // break the list syntax; here a tab is refused too.
        if (url.empty() || has_control(url, false) || url.find_first_of(" <>") != std::string_view::npos)
          return std::unexpected(refuse(property, wanted));
        if (!out.empty()) out += ", ";
        out += "<" + std::string(url) + ">";
      }
      // An empty array gives an empty string, not none. header_fields treats both alike and writes
      // no field.
      return Out(std::move(out));
    }
  }
  return Out{};
}

// A checked field waiting to be written. The name keeps the client's letter case for output, so
// comparisons have to lower-case it first.
struct ExtraField {
  std::string name;   // as the property wrote it
  std::string value;  // ready to fold
};

// The fields of the "header:" properties, in property order, checked
// against the members that write the same field and against each other.
std::expected<std::vector<ExtraField>, Refusal> header_fields(const json::object& o,
                                                              const std::vector<std::string_view>& names) {
  // The names arrive sorted from build_message, which fixes both the order of the written fields
  // and which fault is reported first.
  std::vector<ExtraField> out;
  std::vector<std::string> taken;
  for (auto n : names) {
    if (!n.starts_with("header:")) continue;
    const std::string property(n);
    auto p = email::header_property(n);
    if (!p) return std::unexpected(refuse(property, "not a header property this server can write"));
    // All comparisons below use the lower-cased name, while refusals and output use p->field as
    // the client wrote it.
    const std::string field = core::ascii_lower(p->field);
    // These fields describe the body's structure and encoding, which are known only once the body
    // is assembled; a client's copy could contradict them.
    if (field == "mime-version" || field.starts_with("content-"))
      return std::unexpected(refuse(property, "the " + p->field + " field is written by the server from the body"));
    // Applies to fields found in the table only; an unlisted field falls through the loop with any
    // form.
    for (const auto& f : kFieldForms)
      if (f.field == field && p->form != Form::Raw && p->form != f.form && p->form != f.other)
        return std::unexpected(
            refuse(property, std::string(form_name(p->form)) + " is not a form of the " + p->field + " field"));
    // A member set to null does not count as given: "subject": null together with
    // "header:Subject:asText" is accepted. The property's own value is not looked at yet, so a
    // null header property still clashes with a member that is set.
    for (const auto& [member, written] : kMemberFields) {
      const json::value* m = o.if_contains(member);
      if (written == field && m && !m->is_null())
        return std::unexpected(refuse(property, p->field + " is also given as `" + std::string(member) + "`"));
    }
    // Duplicates are judged by field alone, whatever the form, suffix or letter case: "header:X-A"
    // and "header:x-a:asText" clash. Repeating a field is done with one ":all" property instead.
    if (std::find(taken.begin(), taken.end(), field) != taken.end())
      return std::unexpected(refuse(property, p->field + " is given twice"));
    taken.push_back(field);
    const json::value& v = o.at(n);
    // Pointers into the creation object, which outlives this loop, so no values are copied.
    std::vector<const json::value*> values;
    // With ":all" each array element becomes a field of its own, so ["a", "b"] writes the field
    // twice, in array order. Without it, the value itself is the only entry.
    if (p->all) {
      if (v.is_null()) continue;
      if (!v.is_array()) return std::unexpected(refuse(property, "must be an array of values (:all)"));
      for (const auto& e : v.get_array()) values.push_back(&e);
    } else {
      values.push_back(&v);
    }
    for (const json::value* e : values) {
      auto value = form_value(*e, p->form, property);
      if (!value) return std::unexpected(std::move(value).error());
      // Null, empty and all-white-space values write nothing. They also stay out of the result, so
      // build_message still generates a Date or Message-ID for them.
      if (!*value || blank(**value)) continue;
      // Measured on the finished value, after any encoding and per field, not over all values of
      // an ":all" property.
      if ((*value)->size() > kMaxFieldValue) return std::unexpected(refuse("header", p->field + " is too long"));
      out.push_back(ExtraField{p->field, std::move(**value)});
    }
  }
  return out;
}

// The text of the first part of "textBody" or "htmlBody", when it names an
// entry of "bodyValues".
std::optional<std::string> body_text(const json::object& o, std::string_view member) {
  // With textBody [{"partId": "1"}] and bodyValues {"1": {"value": "Hi"}} the result is "Hi". A
  // broken link in that chain yields nullopt, not a refusal.
  const json::value* values = o.if_contains("bodyValues");
  const json::value* list = o.if_contains(member);
  if (!values || !values->is_object() || !list || !list->is_array() || list->get_array().empty()) return std::nullopt;
  const json::value& first = list->get_array().front();
  const json::value* part_id = first.is_object() ? first.get_object().if_contains("partId") : nullptr;
  if (!part_id || !part_id->is_string()) return std::nullopt;
  const json::value* entry = values->get_object().if_contains(part_id->get_string());
  if (!entry || !entry->is_object()) return std::nullopt;
  const json::value* value = entry->get_object().if_contains("value");
  if (!value) return std::nullopt;
  // An empty string differs from nullopt: it still makes build_message write a part of that type.
  return value->is_string() ? std::string(value->get_string()) : std::string();
}

// Drops spaces, controls and angle brackets, and keeps at most 200 characters. The result may be
// empty, in which case the caller sets no content id.
std::string clean_content_id(std::string_view cid) {
  std::string out;
  std::size_t chars = 0;
  for (char ch : no_line_breaks(cid)) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '<' || c == '>') continue;
    // UTF-8 continuation bytes (10xxxxxx) are neither counted nor able to end the loop, so the cut
    // falls between characters: 200 two-byte characters keep all 400 bytes.
    if ((c & 0xC0) != 0x80) {
      if (chars == 200) break;
      ++chars;
    }
    out += ch;
  }
  return out;
}

}  // namespace

std::string clean_file_name(std::string_view name) {
  std::string kept;
  std::size_t chars = 0;
  // Decoding first replaces malformed input, so the lead-byte arithmetic below works on
  // well-formed UTF-8.
  const std::string decoded = core::decode_utf8_lossy(name);
  std::size_t i = 0;
  while (i < decoded.size() && chars < 120) {
    const unsigned char c = static_cast<unsigned char>(decoded[i]);
    // Sequence length from the lead byte: 110xxxxx means 2, 1110xxxx means 3, and any other byte
    // from 0x80 up means 4. The min below keeps a step from running past the end.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    len = std::min(len, decoded.size() - i);
    // Only one- and two-byte sequences need their real code point, as the controls end at 0x9F. C2
    // 85 gives (2 << 6) | 5 = 0x85 and is dropped; for longer sequences cp stays the lead byte,
    // 0xE0 or more, which matches none of the tests.
    char32_t cp = c;
    if (len == 2) cp = ((c & 0x1F) << 6) | (decoded[i + 1] & 0x3F);
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    // Dropped characters do not count towards the 120.
    if (!control && cp != '/' && cp != '\\') {
      kept.append(decoded, i, len);
      ++chars;
    }
    i += len;
  }
  // Runs after the separators are gone: "../a/b.txt" has become "..ab.txt" and ends as "ab.txt". A
  // name of dots alone ends empty and gets the fallback.
  std::string_view v = core::trim_white_space(kept);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  if (v.empty()) return "attachment.bin";
  return std::string(v);
}

std::string clean_media_type(std::string_view type) {
  const std::string fallback = "application/octet-stream";
  // Without a ";" find returns npos and substr keeps the whole string. "Text/HTML; charset=utf-8"
  // ends up as "text/html".
  std::string_view t = core::trim_white_space(type.substr(0, type.find(';')));
  if (t.empty() || t.size() > 120 || std::count(t.begin(), t.end(), '/') != 1) return fallback;
  std::string out;
  for (char c : t) {
    // Explicit ASCII ranges keep the result independent of the locale. One character outside them
    // discards the whole type in favour of the fallback.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '/' || c == '_';
    if (!ok) return fallback;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

std::expected<std::string, Refusal> build_message(const json::value& object, std::int64_t date, std::string_view host,
                                                  const std::vector<Attachment>& attachments) {
  if (!object.is_object()) return std::unexpected(refuse("create", "must be an object"));
  const json::object& o = object.get_object();
  std::vector<std::string_view> names;
  for (const auto& kv : o) names.push_back(kv.key());
  // Sorting makes the outcome independent of the order in which the client listed its members,
  // both for the first refusal and for the order of the extra fields. The views point at keys held
  // by the object.
  std::sort(names.begin(), names.end());
  for (auto n : names) {
    if (std::find(kAccepted.begin(), kAccepted.end(), n) != kAccepted.end() || n.starts_with("header:")) continue;
    // These refusals carry no description, unlike those from refuse(). Three names are reported as
    // themselves, and any other unaccepted one as "unknown".
    if (n == "blobId" || n == "headers" || n == "bodyStructure") return std::unexpected(Refusal{std::string(n), {}});
    return std::unexpected(Refusal{"unknown", {}});
  }

  auto extra = header_fields(o, names);
  if (!extra) return std::unexpected(std::move(extra).error());
  // Looks at fields that will really be written, so a null or blank "header:Date" does not
  // suppress the default. The argument must be in lower case.
  auto given = [&](std::string_view field) {
    return std::any_of(extra->begin(), extra->end(), [&](const ExtraField& f) { return core::ascii_lower(f.name) == field; });
  };

  mime::MessageBuilder b;
  // A null sentAt counts as absent. When it is set, header_fields has already refused a
  // "header:Date" property, so only one Date is written.
  if (const json::value* sent = o.if_contains("sentAt"); sent && !sent->is_null()) {
    auto d = sent->is_string() ? date::parse_date(sent->get_string()) : std::nullopt;
    if (!d) return std::unexpected(refuse("sentAt", "sentAt must be a Date"));
    b.add_raw("Date", mime::format_date(d->first, d->second));
  } else if (!given("date")) {
    b.add_raw("Date", date::rfc5322(date));
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kAddressFields = {{
      {"from", "From"}, {"sender", "Sender"}, {"to", "To"}, {"cc", "Cc"}, {"bcc", "Bcc"}, {"replyTo", "Reply-To"}}};
  // The table's order is the order of the fields in the message. A null, absent or empty list
  // writes no field.
  for (const auto& [member, field] : kAddressFields) {
    auto list = addresses(o, member, field);
    if (!list) return std::unexpected(std::move(list).error());
    if (!list->empty()) b.add_address(field, *list);
  }
  if (const json::value* s = o.if_contains("subject"); s && s->is_string()) {
    // Line breaks are replaced, not refused, so a subject pasted over two lines is accepted; other
    // controls except tab are refused.
    const std::string subject = no_line_breaks(s->get_string());
    if (has_control(subject, true)) return std::unexpected(refuse("subject", "subject holds a control character"));
    // The limit applies to the encoded form, although add_text is handed the plain subject.
    if (mime::encode_words(subject).size() > kMaxFieldValue)
      return std::unexpected(refuse("header", "Subject is too long"));
    if (!blank(subject)) b.add_text("Subject", subject);
  }
  if (const json::value* r = o.if_contains("inReplyTo"); r && r->is_array()) {
    // Builds the same "<a@b> <c@d>" shape as message_ids_value; an empty array leaves the value
    // empty, and no field is written.
    std::string value;
    for (const auto& e : r->get_array()) {
      if (!e.is_string()) continue;
      if (!safe_message_id(e.get_string()))
        return std::unexpected(
            refuse("inReplyTo", "must be an array of message ids without angle brackets, white space or controls"));
      if (!value.empty()) value += ' ';
      value += "<" + std::string(e.get_string()) + ">";
    }
    if (value.size() > kMaxFieldValue) return std::unexpected(refuse("header", "In-Reply-To is too long"));
    if (!blank(value)) b.add_raw("In-Reply-To", value);
  }
  if (const json::value* r = o.if_contains("references")) {
    auto value = message_ids_value(*r, "references");
    if (!value) return std::unexpected(std::move(value).error());
    if (*value && (*value)->size() > kMaxFieldValue) return std::unexpected(refuse("header", "References is too long"));
    if (*value) b.add_raw("References", **value);
  }
  if (const json::value* m = o.if_contains("messageId"); m && !m->is_null()) {
    // The client's own Message-ID, one id.
    auto value = message_ids_value(*m, "messageId");
    if (!value) return std::unexpected(std::move(value).error());
    // get_array() is valid here: null was excluded above, and message_ids_value has refused
    // anything but an array.
    if (!*value || m->get_array().size() != 1)
      return std::unexpected(refuse("messageId", "messageId must hold exactly one message id"));
    if ((*value)->size() > kMaxFieldValue) return std::unexpected(refuse("header", "Message-ID is too long"));
    b.add_raw("Message-ID", **value);
  } else if (!given("message-id")) {
    const std::uint64_t seq = g_message_seq.fetch_add(1);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The nanoseconds within the current second, from 0 to 999999999; a clock before the epoch
    // gives 0.
    const std::int64_t ns = now.count() < 0 ? 0
                                            : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() %
                                                  1000000000;
    // Takes the absolute value without overflow, since negating the lowest int64 is undefined. For
    // -5 it is -(-4) + 1 = 5; for the minimum it is 2^63 - 1 + 1.
    const std::uint64_t abs_date =
        date < 0 ? static_cast<std::uint64_t>(-(date + 1)) + 1 : static_cast<std::uint64_t>(date);
    // Date 1700000000, nanoseconds 255 and counter 10 give "<6553f100.ff.a@host>". The dots keep
    // the unpadded numbers apart.
    const std::string mid = "<" + hex(abs_date) + "." + hex(static_cast<std::uint64_t>(ns)) + "." + hex(seq) + "@" +
                            no_line_breaks(host) + ">";
    if (mid.size() > kMaxFieldValue) return std::unexpected(refuse("header", "Message-ID is too long"));
    b.add_raw("Message-ID", mid);
  }
  // These values were checked in header_fields and are already in their final form, so they go in
  // raw, after the standard fields.
  for (const auto& f : *extra) b.add_raw(f.name, f.value);

  const auto text = body_text(o, "textBody");
  const auto html = body_text(o, "htmlBody");
  // Stays as the body when neither text is found, so the message still has one. With both, plain
  // comes before HTML, because multipart/alternative lists its parts in rising order of
  // preference.
  mime::BodyPart body = mime::BodyPart::text("plain", "");
  if (text && html)
    body = mime::BodyPart::multipart(
        "alternative", {mime::BodyPart::text("plain", mime::normalise_line_ends(*text) + "\r\n"),
                        mime::BodyPart::text("html", mime::normalise_line_ends(*html) + "\r\n")});
  else if (text)
    body = mime::BodyPart::text("plain", mime::normalise_line_ends(*text) + "\r\n");
  else if (html)
    body = mime::BodyPart::text("html", mime::normalise_line_ends(*html) + "\r\n");

  if (!attachments.empty()) {
    std::vector<mime::BodyPart> parts;
    // The text goes first, ahead of the attachments. body is moved from here and assigned again
    // after the loop.
    parts.push_back(std::move(body));
    for (const auto& a : attachments) {
      // Created with empty content on purpose: the render_part check below then measures the
      // headers alone. Setting the content earlier would hold the file itself to the
      // kMaxFieldValue limit.
      mime::BodyPart p = mime::BodyPart::attachment(clean_media_type(a.media_type), clean_file_name(a.file_name),
                                                    std::string(), a.inline_disposition);
      if (a.content_id) {
        std::string cid = clean_content_id(*a.content_id);
        // An id with nothing left after cleaning is omitted, not written empty.
        if (!cid.empty()) p.content_id = std::move(cid);
      }
      if (mime::render_part(p).size() > kMaxFieldValue)
        return std::unexpected(refuse("attachments", "an attachment's headers are too long"));
      // Copied, because the attachments are a const argument.
      p.content = a.content;
      parts.push_back(std::move(p));
    }
    body = mime::BodyPart::multipart("mixed", std::move(parts));
  }
  b.set_body(std::move(body));
  auto built = b.build();
  if (!built) return std::unexpected(refuse("create", built.error().message));
  // Checks the finished message, headers and encoding included, so attachments whose raw sizes add
  // up to less can still exceed it. Exactly kMaxMessageBytes is accepted.
  if (built->size() > kMaxMessageBytes)
    return std::unexpected(refuse("attachments", "the assembled message is " + std::to_string(built->size()) +
                                                     " octets, over this server's " +
                                                     std::to_string(kMaxMessageBytes) + "-octet limit"));
  return std::move(*built);
}

}  // namespace mirvak::jmap::build
