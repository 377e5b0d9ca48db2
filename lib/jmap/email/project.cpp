/*
 * Builds the JSON of one Email from its store row, an optional summary view and its parsed MIME
 * message. Requested names pass through resolve_properties() and resolve_body_properties() first;
 * build() then walks the resolved list and fills one member per name, while needs_body() tells
 * from the same list whether the message's bytes are wanted. parse_contained() turns a parser
 * exception into "no message", which build() answers with nulls or empty values. Body values have
 * a second way out: write_body_values() streams them to a JsonWriter instead of building a tree.
 * Nothing is kept between calls, and fixed limits bound headers, parts, depth and preview text.
 */
#include "jmap/email/project.hpp"

#include "core/bytes.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/unicode.hpp"
#include "jmap/email/ids.hpp"
#include "jmap/email/summary_view.hpp"
#include "mime/header.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <set>

namespace mirvak::jmap::email {

namespace json = boost::json;

namespace {

constexpr std::string_view kProjectLog = "mirvak_jmap";
constexpr std::size_t kMaxHeaders = 1000;
// Spent per list or tree, not per Email: textBody, htmlBody and attachments get 1000 parts each,
// and bodyStructure another 1000 for its whole tree.
constexpr std::size_t kMaxBodyParts = 1000;
// The root stands at depth 0, so parts down to depth 32 are answered and deeper ones are left out
// of subParts.
constexpr std::size_t kMaxDepth = 32;
constexpr std::size_t kMaxValueParts = 1000;
constexpr std::size_t kPreviewChars = 256;
// Counted in characters of HTML before the tags are stripped, which bounds the work of stripping
// and not the length of the result.
constexpr std::size_t kStripChars = 65536;
constexpr std::size_t kPreviewFullBytes = 262144;

// Both the answer to a request that names no properties and the list of names accepted in one that
// does. The count must match the names: a larger one would leave empty strings at the end, and
// those would pass as property names.
constexpr std::array<std::string_view, 24> kDefaultProperties = {
    "id",      "blobId",  "threadId",  "mailboxIds", "keywords",      "size",     "receivedAt", "messageId",
    "inReplyTo", "references", "sender", "from",      "to",            "cc",       "bcc",        "replyTo",
    "subject", "sentAt",  "hasAttachment", "preview", "bodyValues",   "textBody", "htmlBody",   "attachments"};

constexpr std::array<std::string_view, 10> kDefaultBodyProperties = {
    "partId", "blobId", "size", "name", "type", "charset", "disposition", "cid", "language", "location"};

// Properties whose value comes from the message's octets; the remaining ones come from the row and
// build()'s arguments. A new property read from the message must be added here, or needs_body()
// answers false when it is asked for alone.
constexpr std::array<std::string_view, 20> kBodyNeeding = {
    "to",       "cc",      "bcc",     "raw",    "from",    "sender",        "messageId",
    "inReplyTo", "references", "replyTo", "subject", "headers", "sentAt",  "hasAttachment",
    "preview",  "bodyStructure", "bodyValues", "attachments", "textBody", "htmlBody"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::optional<Form> form_named(std::string_view s) {
  if (s == "asRaw") return Form::Raw;
  if (s == "asText") return Form::Text;
  if (s == "asAddresses") return Form::Addresses;
  if (s == "asGroupedAddresses") return Form::GroupedAddresses;
  if (s == "asMessageIds") return Form::MessageIds;
  if (s == "asDate") return Form::Date;
  if (s == "asURLs") return Form::URLs;
  return std::nullopt;
}

}  // namespace

// Reads "header:" + field, then optional segments in either order. "header:Subject:asText:all"
// gives field "Subject", Form::Text and all set; with no segments the form is Raw and a single
// field is answered. The whole text is kept too, because build() uses it as the member's name.
std::optional<Property> header_property(std::string_view text) {
  if (!text.starts_with("header:")) return std::nullopt;
  std::string_view rest = text.substr(7);  // after "header:"
  const auto colon = rest.find(':');
  // Without a second colon the count is npos, so the name is all of `rest`.
  const std::string_view name = rest.substr(0, colon);
  if (name.empty()) return std::nullopt;
  for (unsigned char c : name)
    if (c < '!' || c > '~' || c == ':') return std::nullopt;
  Property p{std::string(text), true, std::string(name), Form::Raw, false};
  bool have_form = false;
  if (colon != std::string_view::npos) {
    std::string_view segs = rest.substr(colon + 1);
    while (true) {
      const auto next = segs.find(':');
      const std::string_view seg = segs.substr(0, next);
      if (seg == "all") {
        // A segment may stand once: "header:To:all:all" is refused, as are two forms, even when
        // they are the same.
        if (p.all) return std::nullopt;
        p.all = true;
      } else if (auto f = form_named(seg)) {
        if (have_form) return std::nullopt;
        have_form = true;
        p.form = *f;
      } else {
        // This also refuses an empty segment, so "header:To:" with its trailing colon is not a
        // property.
        return std::nullopt;
      }
      // Must come before the step to the next segment: npos + 1 wraps to 0, and the last segment
      // would be read again and refused as a repeat.
      if (next == std::string_view::npos) break;
      segs = segs.substr(next + 1);
    }
  }
  return p;
}

namespace {

// A missing name becomes null but a missing address becomes "", so "email" is a string in either
// case.
json::value address_json(const mime::Address& a, json::storage_ptr sp = {}) {
  json::object o(sp);
  o.reserve(2);
  if (a.name) o["name"] = *a.name;
  else o["name"] = nullptr;
  o["email"] = a.email ? std::string_view(*a.email) : std::string_view();
  return o;
}

// The elements are made on the array's own storage, which lets push_back move them; with another
// storage each would be copied.
json::value addresses_json(const std::vector<mime::Address>& list, json::storage_ptr sp = {}) {
  json::array out(sp);
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(address_json(a, sp));
  return out;
}

json::value strings_json(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

std::string_view field_value(const mime::Message& m, const mime::Header& h) {
  // The raw value bytes of the field as they stand in the message's octets.
  (void)m;
  return h.value;
}

// Name and value both pass through the lossy decoder, since a header may hold bytes that are not
// UTF-8 while JSON text must be.
json::value header_json(const mime::Header& h) {
  json::object o;
  o["name"] = core::decode_utf8_lossy(h.name);
  o["value"] = raw_header_value(h.value);
  return o;
}

json::value headers_json(const std::vector<mime::Header>& headers) {
  json::array out;
  for (std::size_t i = 0; i < headers.size() && i < kMaxHeaders; ++i) out.push_back(header_json(headers[i]));
  return out;
}

// Text cut to at most `limit` bytes on a UTF-8 character boundary.
std::string_view cut_utf8(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[n] is in range because the text is longer than the limit here. With a limit of 4, "abcé" (5
  // bytes) has the second byte of é at index 4, so n steps back to 3 and "abc" is left.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The first n Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  // Steps over a lead byte and then its continuation bytes (10xxxxxx), counting one character for
  // the group: the first 2 characters of "héllo" take 3 bytes.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string strip_tags_bounded(std::string_view html) {
  // Stop after the first 65536 characters of the input.
  std::size_t i = 0, count = 0;
  while (i < html.size() && count < kStripChars) {
    ++i;
    while (i < html.size() && (static_cast<unsigned char>(html[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return mime::strip_tags(html.substr(0, i));
}

bool is_textual(mime::PartKind k) { return k == mime::PartKind::Text || k == mime::PartKind::Html; }

// Holds references and a view only, so the message, the id and the property list must outlive it.
struct BodyContext {
  const mime::Message& m;
  std::string_view id;
  const std::vector<std::string>& props;
};

// Builds the object of part n, an index into parts(), and of its children when subParts is asked.
// Gives nothing when the part lies too deep, the number is out of range or the budget is spent.
// The budget is one counter passed by reference through the recursion and taken in pre-order, so a
// tree of 5000 parts yields its first 1000.
std::optional<json::value> body_part(const BodyContext& c, std::size_t n, std::size_t depth, std::size_t& budget) {
  if (depth > kMaxDepth || budget == 0 || n >= c.m.parts().size()) return std::nullopt;
  --budget;
  const mime::Part& p = c.m.part(n);
  const bool multipart = p.kind == mime::PartKind::Multipart;
  json::object o;
  std::set<std::string_view> done;
  for (const auto& name : c.props) {
    // A name asked twice is built once. A second subParts would otherwise walk the children again
    // and spend budget on them twice.
    if (!done.insert(name).second) continue;
    if (name == "partId") {
      // The number's text is also the key of the part in bodyValues, so the two must be formed
      // alike. A multipart has no content of its own and gets null here and for blobId.
      o["partId"] = multipart ? json::value(nullptr) : json::value(std::to_string(n));
    } else if (name == "blobId") {
      o["blobId"] = multipart ? json::value(nullptr) : json::value(part_blob_id(c.id, n));
    } else if (name == "size") {
      // An attached message counts the bytes of the message it holds, any other leaf the data
      // body_bytes() gives, and a multipart stays at 0.
      std::uint64_t size = 0;
      if (p.kind == mime::PartKind::Message && p.message)
        size = p.message->bytes().size();
      else if (!multipart)
        size = c.m.body_bytes(n).data.size();
      o["size"] = size;
    } else if (name == "headers") {
      o["headers"] = headers_json(p.headers);
    } else if (name == "name") {
      auto fn = p.file_name();
      o["name"] = fn ? json::value(*fn) : json::value(nullptr);
    } else if (name == "type") {
      // The type used when the part declares none; a child of a digest defaults to message/rfc822
      // instead. A declared type without a subtype is answered without the slash.
      std::string type = "text/plain";
      if (p.content_type) {
        type = p.content_type->type;
        if (!p.content_type->subtype.empty()) type += "/" + p.content_type->subtype;
      } else if (p.digest_child) {
        type = "message/rfc822";
      }
      o["type"] = type;
    } else if (name == "charset") {
      const std::string* cs = p.content_param("charset");
      o["charset"] = cs ? json::value(*cs) : json::value(nullptr);
    } else if (name == "disposition") {
      o["disposition"] = p.disposition ? json::value(p.disposition->type) : json::value(nullptr);
    } else if (name == "cid") {
      auto cid = p.content_id();
      o["cid"] = cid ? json::value(*cid) : json::value(nullptr);
    } else if (name == "language") {
      auto langs = p.languages();
      o["language"] = langs.empty() ? json::value(nullptr) : strings_json(langs);
    } else if (name == "location") {
      auto loc = p.location();
      o["location"] = loc ? json::value(*loc) : json::value(nullptr);
    } else if (name == "subParts") {
      // An empty array for anything but a multipart, an attached message included: its inner parts
      // are not listed. A child that body_part() declines is left out without a placeholder.
      json::array subs;
      if (multipart)
        for (auto child : p.children)
          if (auto sub = body_part(c, child, depth + 1, budget)) subs.push_back(std::move(*sub));
      o["subParts"] = std::move(subs);
    }
  }
  return json::value(std::move(o));
}

json::value part_list(const BodyContext& c, const std::vector<std::uint32_t>& list) {
  json::array out;
  // One budget for the whole list; each part starts again at depth 0.
  std::size_t budget = kMaxBodyParts;
  for (auto n : list)
    if (auto p = body_part(c, n, 0, budget)) out.push_back(std::move(*p));
  return out;
}

// Collects the part numbers of every list the options ask for, then answers each textual part once
// under its number. The lists may hold parts that are not text, such as an image shown inline;
// those are skipped below.
json::value body_values(const mime::Message& m, const mime::BodyLists& lists, const FetchOptions& opt) {
  std::vector<std::uint32_t> numbers;
  if (opt.text_values) numbers.insert(numbers.end(), lists.text_body.begin(), lists.text_body.end());
  if (opt.html_values) numbers.insert(numbers.end(), lists.html_body.begin(), lists.html_body.end());
  if (opt.all_values)
    for (std::uint32_t i = 0; i < m.parts().size(); ++i)
      if (is_textual(m.part(i).kind)) numbers.push_back(i);
  // unique() removes only neighbours that are equal, so the numbers must be sorted first. Text
  // parts {1} and HTML parts {1, 2} give 1, 1, 2 and then 1, 2.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  json::object out;
  for (std::size_t k = 0; k < numbers.size() && k < kMaxValueParts; ++k) {
    const auto n = numbers[k];
    if (n >= m.parts().size() || !is_textual(m.part(n).kind)) continue;
    const mime::Body body = m.body_text(n);
    const std::string_view cut = cut_utf8(body.data, opt.max_value_bytes);
    json::object v;
    v["value"] = cut;
    v["isEncodingProblem"] = body.encoding_problem;
    // Compared with the full text after the cut, so a value of exactly the limit's length is not
    // marked as truncated.
    v["isTruncated"] = cut.size() < body.data.size();
    out[std::to_string(n)] = std::move(v);
  }
  return out;
}

// One member of "bodyValues": the part's text, cut at the options' limit.
void write_body_value(core::JsonWriter& w, std::string_view key, std::string_view text, bool problem,
                      const FetchOptions& opt) {
  // The members are written in byte order of their names, with "value" last.
  const std::string_view cut = cut_utf8(text, opt.max_value_bytes);
  w.key(key);
  w.begin_object();
  w.member("isEncodingProblem", problem);
  w.member("isTruncated", cut.size() < text.size());
  w.key("value");
  w.string(cut);
  w.end_object();
}

}  // namespace

// The streamed counterpart of body_values(): it must choose the same parts, under the same limit
// and keys. Without a message it writes an empty object, so the caller's JSON stays well formed.
void write_body_values(core::JsonWriter& w, const mime::Message* m, const FetchOptions& opt) {
  w.begin_object();
  if (m) {
    std::vector<std::uint32_t> numbers;
    // The body lists are worked out only when one of them is used; all_values alone goes by the
    // parts themselves.
    if (opt.text_values || opt.html_values) {
      const auto lists = mime::body_lists(*m);
      if (opt.text_values) numbers.insert(numbers.end(), lists.text_body.begin(), lists.text_body.end());
      if (opt.html_values) numbers.insert(numbers.end(), lists.html_body.begin(), lists.html_body.end());
    }
    if (opt.all_values)
      for (std::uint32_t i = 0; i < m->parts().size(); ++i)
        if (is_textual(m->part(i).kind)) numbers.push_back(i);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    // The members under their part numbers' texts, in byte order of those.
    std::vector<std::pair<std::string, std::uint32_t>> keyed;
    // The limit applies in numeric order, before the sort by text below, so the parts that are
    // kept are the lowest numbered.
    for (std::size_t k = 0; k < numbers.size() && k < kMaxValueParts; ++k) {
      const auto n = numbers[k];
      if (n >= m->parts().size() || !is_textual(m->part(n).kind)) continue;
      keyed.emplace_back(std::to_string(n), n);
    }
    // Text order differs from numeric order: parts 2 and 10 are written as "10", then "2".
    std::sort(keyed.begin(), keyed.end());
    for (const auto& [key, n] : keyed) {
      // The text read in place when it is the raw body as it stands.
      mime::Body body;
      // `body` is declared ahead of this because the view written below may point into body.data,
      // which has to live until the write is done.
      const std::optional<std::string_view> in_place = m->body_text_view(n);
      if (!in_place) body = m->body_text(n);
      write_body_value(w, key, in_place ? *in_place : std::string_view(body.data),
                       !in_place && body.encoding_problem, opt);
    }
  }
  w.end_object();
}

std::optional<mime::TextLeaf> text_leaf_values(std::string_view raw, const FetchOptions& options) {
  // With every text part's value asked, a leaf's only part is the one
  // answered, whatever the body lists would say of it.
  if (!options.all_values) return std::nullopt;
  try {
    return mime::text_leaf(raw);
  } catch (...) {
    return std::nullopt;  // parsed as any other message
  }
}

// A leaf's one part is the root, number 0, hence the fixed key "0".
void write_body_values(core::JsonWriter& w, const mime::TextLeaf& leaf, const FetchOptions& options) {
  w.begin_object();
  write_body_value(w, "0", leaf.text, false, options);
  w.end_object();
}

namespace {

// Takes one part only: the first of textBody, or the first of htmlBody when textBody is empty. If
// that part is not text the preview is "", and no later part is tried.
std::string preview(const mime::Message& m, const mime::BodyLists& lists) {
  std::optional<std::uint32_t> n;
  if (!lists.text_body.empty())
    n = lists.text_body.front();
  else if (!lists.html_body.empty())
    n = lists.html_body.front();
  if (!n || *n >= m.parts().size()) return "";
  const auto kind = m.part(*n).kind;
  std::string text;
  if (kind == mime::PartKind::Html)
    text = strip_tags_bounded(m.body_text(*n).data);
  else if (kind == mime::PartKind::Text)
    text = m.body_text(*n).data;
  else
    return "";
  // White space is collapsed before the characters are counted, so a long run of blank lines costs
  // one character of the 256.
  return first_chars(unfold(text), kPreviewChars);
}

// Looks at the root part's headers only, matching names without regard to case. Without `all` the
// last matching field is answered, so for two Subject fields the lower one counts.
json::value header_property_value(const mime::Message& m, const Property& p) {
  std::vector<const mime::Header*> fields;
  for (const auto& h : m.root().headers) {
    if (fields.size() >= kMaxHeaders) break;
    if (mime::iequals(h.name, p.field)) fields.push_back(&h);
  }
  // Comes before the test for no fields: an absent header is [] with `all` and null without it.
  if (p.all) {
    json::array out;
    for (const auto* h : fields) out.push_back(one_header(field_value(m, *h), p.form));
    return out;
  }
  if (fields.empty()) return nullptr;
  return one_header(field_value(m, *fields.back()), p.form);
}

Property plain(std::string_view name) {
  Property p;
  p.text = std::string(name);
  return p;
}

}  // namespace

// Puts "id" first whether or not it was asked for, so an empty request still yields it. On failure
// the error is the first name that is not known. Other repeated names stay in the list, and
// build() then sets the same member again.
std::expected<std::vector<Property>, std::string> resolve_properties(
    const std::optional<std::vector<std::string>>& requested) {
  std::vector<Property> out;
  out.push_back(plain("id"));
  if (!requested) {
    for (auto name : kDefaultProperties)
      if (name != "id") out.push_back(plain(name));
    return out;
  }
  for (const auto& name : *requested) {
    if (name == "id") continue;
    // The last three are accepted by name but are not among the defaults, so they are answered
    // only when asked for.
    if (among(kDefaultProperties, name) || name == "headers" || name == "bodyStructure" || name == "raw") {
      out.push_back(plain(name));
      continue;
    }
    if (name.starts_with("header:")) {
      // A malformed "header:" name falls through to the error below, like any unknown name.
      if (auto p = header_property(name)) {
        out.push_back(std::move(*p));
        continue;
      }
    }
    return std::unexpected(name);
  }
  return out;
}

// Returns a request as it stands, repeats included; body_part() skips those. An empty request is
// valid and gives parts without members.
std::expected<std::vector<std::string>, std::string> resolve_body_properties(
    const std::optional<std::vector<std::string>>& requested) {
  if (!requested) return std::vector<std::string>(kDefaultBodyProperties.begin(), kDefaultBodyProperties.end());
  for (const auto& name : *requested)
    if (!among(kDefaultBodyProperties, name) && name != "headers" && name != "subParts")
      return std::unexpected(name);
  return *requested;
}

// Any "header:" property counts, whichever field it names, because its value is read from the
// message's headers.
bool needs_body(const std::vector<Property>& properties) {
  for (const auto& p : properties)
    if (p.header || among(kBodyNeeding, p.text)) return true;
  return false;
}

// Catches every C++ exception of the parser, so that one stored message cannot fail the whole
// response. The log line carries the size and none of the content.
std::optional<mime::Message> parse_contained(std::string_view raw) {
  try {
    return mime::parse(raw);
  } catch (...) {
    core::metrics::PARSER_PANICS.inc();
    MIRVAK_WARN(kProjectLog, "stored message panicked the MIME parser and was contained; serving metadata only",
                {"bytes", std::to_string(raw.size())});
    return std::nullopt;
  }
}

// Turns each run of white space into one space and drops it at both ends: " a\r\n\tb " becomes "a
// b". A run is only noted in `pending`, and its space is written when the next other character
// arrives, which is why a trailing run leaves nothing.
std::string unfold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  std::size_t i = 0;
  while (i < text.size()) {
    // Decode one scalar value (the text is valid UTF-8 here; an invalid byte
    // is copied as it stands).
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The length follows from the lead byte's high bits: 0xC2 >> 5 is 6, so two bytes. C2 A0 then
    // decodes to (0x02 << 6) | 0x20 = U+00A0. Decoding is needed because white space outside ASCII
    // takes several bytes.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken as single bytes, which keeps the reads of
    // text[i + 1] to text[i + 3] in range.
    if (i + len > text.size()) len = 1;
    char32_t cp = c;
    if (len == 2) cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
    if (len == 3) cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
    if (len == 4)
      cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
    if (core::is_white_space(cp)) {
      pending = true;
    } else {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Removes only the line ending at the end of the field. Line breaks inside a folded value stay, so
// " a\r\n b\r\n" becomes " a\r\n b"; Form::Text is the form that joins them.
std::string raw_header_value(std::string_view value) {
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  return core::decode_utf8_lossy(value);
}

// Converts one field's raw value to the form asked for. A value that does not parse in that form
// gives null rather than an error, and with `all` that null takes the field's place in the array.
json::value one_header(std::string_view raw, Form form) {
  switch (form) {
    case Form::Raw: return json::value(raw_header_value(raw));
    case Form::Text: return json::value(unfold(mime::decode_text(raw)));
    case Form::Addresses: {
      auto v = mime::header_value(raw, mime::HeaderForm::Addresses);
      if (auto* list = std::get_if<std::vector<mime::Address>>(&v)) return addresses_json(*list);
      return nullptr;
    }
    case Form::GroupedAddresses: {
      auto v = mime::header_value(raw, mime::HeaderForm::GroupedAddresses);
      if (auto* groups = std::get_if<std::vector<mime::AddressGroup>>(&v)) {
        json::array out;
        for (const auto& g : *groups) {
          json::object o;
          o["name"] = g.name ? json::value(*g.name) : json::value(nullptr);
          o["addresses"] = addresses_json(g.addresses);
          out.push_back(std::move(o));
        }
        return out;
      }
      return nullptr;
    }
    case Form::MessageIds: {
      auto ids = mime::parse_message_ids(raw);
      if (!ids) return nullptr;
      return strings_json(*ids);
    }
    case Form::Date: {
      auto d = mime::parse_date(raw);
      if (!d) return nullptr;
      // The date is normalised to UTC and the sender's offset is lost: 10:00 +0200 is answered as
      // 08:00.
      return json::value(date::format_utc(d->to_utc_seconds()));
    }
    case Form::URLs: {
      auto urls = mime::parse_urls(raw);
      if (!urls) return nullptr;
      return strings_json(*urls);
    }
  }
  return nullptr;
}

// Joins the text of all text parts, then of the HTML parts not yet used, up to 262144 bytes.
// Unlike preview() it leaves white space as it is.
std::string preview_full(const mime::Message& m) {
  const auto lists = mime::body_lists(m);
  std::string out;
  std::set<std::uint32_t> seen;
  auto walk = [&](const std::vector<std::uint32_t>& list) {
    for (auto n : list) {
      // An HTML-only or plain-only message can have the same part in both lists; `seen` keeps its
      // text from being added twice.
      if (!seen.insert(n).second || n >= m.parts().size() || !is_textual(m.part(n).kind)) continue;
      std::string text = m.body_text(n).data;
      if (m.part(n).kind == mime::PartKind::Html) text = strip_tags_bounded(text);
      // Separates the last word of this part from the first of the next; added before the size
      // test so that it counts towards the limit.
      text += ' ';
      // `out` never passes the limit, so the subtraction cannot wrap. With 262000 bytes held and
      // 1000 to come, 144 are taken, or slightly fewer to end on a character, and the walk stops.
      if (out.size() + text.size() > kPreviewFullBytes) {
        out.append(cut_utf8(text, kPreviewFullBytes - out.size()));
        return false;
      }
      out += text;
    }
    return true;
  };
  // The HTML parts are walked only if the text parts left room.
  if (walk(lists.text_body)) walk(lists.html_body);
  return out;
}

// Fills the members in the order of `properties`. `m`, `raw` and `view` may each be absent: a
// property that needs what is absent gets null or an empty value, so each Email keeps all the
// members asked for.
json::value build(const store::MessageRow& row, std::string_view id, std::string_view mailbox,
                  const std::optional<std::string>& raw, const mime::Message* m,
                  const std::vector<Property>& properties, const FetchOptions& options,
                  const std::vector<std::string>& body_properties, const SummaryView* view,
                  json::storage_ptr sp) {
  // Everything of one Email lives in `sp` (the caller's: a response's
  // values are then made and freed together).
  json::object o(sp);
  o.reserve(properties.size());
  std::optional<mime::BodyLists> lists;
  // Computed at first use and shared by preview, hasAttachment, the part lists and bodyValues. It
  // dereferences `m`, so each caller must test `m` first.
  auto body_lists = [&]() -> const mime::BodyLists& {
    if (!lists) lists = mime::body_lists(*m);
    return *lists;
  };
  // Gives the context's reference something to bind to when there is no message; the part builders
  // are not called in that case.
  static const mime::Message kNoMessage;
  const BodyContext bc{m ? *m : kNoMessage, id, body_properties};
  auto address_field = [&](std::optional<mime::AddressList> list) -> json::value {
    if (!m || !list) return nullptr;
    return addresses_json(list->flatten());
  };
  for (const auto& p : properties) {
    const std::string& name = p.text;
    json::value v(sp);
    if (p.header) {
      v = m ? header_property_value(*m, p) : json::value(nullptr);
    } else if (name == "id" || name == "blobId") {
      // The message's own blob goes by the Email id, so both properties have one value.
      v = id;
    } else if (name == "threadId") {
      v = thread_id_or_own(row.thread_id, id);
    } else if (name == "mailboxIds") {
      json::object mb(sp);
      if (!mailbox.empty()) mb[mailbox] = true;
      v = std::move(mb);
    } else if (name == "keywords") {
      // {keyword: true} for every stored flag, as flags_to_keywords.
      json::object kw(sp);
      kw.reserve(row.flags.size());
      for (const auto& f : row.flags) kw[flag_to_keyword(f)] = true;
      v = std::move(kw);
    } else if (name == "size") {
      v = row.meta.size;
    } else if (name == "receivedAt") {
      v = date::format_utc(static_cast<std::int64_t>(row.meta.internal_date_or_epoch()));
    } else if (view && (name == "sentAt" || name == "subject")) {
      // These view branches must stay ahead of the plain ones for the same names below. When a
      // view is given its word is final: a field it lacks is null, and the message is not asked.
      if (name == "sentAt") {
        if (view->sent_at) v = date::format_utc(*view->sent_at);
        else v = nullptr;
      } else if (view->subject) {
        v = *view->subject;
      } else {
        v = nullptr;
      }
    } else if (view && (name == "from" || name == "to" || name == "cc" || name == "bcc")) {
      const auto& list = name == "from" ? view->from : name == "to" ? view->to : name == "cc" ? view->cc : view->bcc;
      if (list) v = addresses_json(*list, sp);
      else v = nullptr;
    } else if (name == "sentAt") {
      auto d = m ? m->date() : std::nullopt;
      v = d ? json::value(date::format_utc(d->to_utc_seconds())) : json::value(nullptr);
    } else if (name == "subject") {
      auto s = m ? m->subject() : std::nullopt;
      v = s ? json::value(*s) : json::value(nullptr);
    } else if (name == "from") {
      v = address_field(m ? m->from() : std::nullopt);
    } else if (name == "sender") {
      v = address_field(m ? m->sender() : std::nullopt);
    } else if (name == "replyTo") {
      v = address_field(m ? m->reply_to() : std::nullopt);
    } else if (name == "to") {
      v = address_field(m ? m->to() : std::nullopt);
    } else if (name == "cc") {
      v = address_field(m ? m->cc() : std::nullopt);
    } else if (name == "bcc") {
      v = address_field(m ? m->bcc() : std::nullopt);
    } else if (name == "messageId") {
      auto mid = m ? m->message_id() : std::nullopt;
      // A single id, yet answered as an array, the same shape as inReplyTo and references.
      v = mid ? json::value(json::array{json::value(*mid)}) : json::value(nullptr);
    } else if (name == "inReplyTo" || name == "references") {
      std::optional<std::vector<std::string>> ids;
      if (m) ids = name == "inReplyTo" ? m->in_reply_to() : m->references();
      v = ids ? strings_json(*ids) : json::value(nullptr);
    } else if (name == "headers") {
      // With no message this is an empty array; likewise preview is "", hasAttachment false and
      // bodyValues {}, where most other message properties are null.
      v = m ? headers_json(m->root().headers) : json::value(json::array());
    } else if (name == "preview") {
      v = m ? preview(*m, body_lists()) : std::string();
    } else if (name == "hasAttachment") {
      v = m ? !body_lists().attachments.empty() : false;
    } else if (name == "textBody" || name == "htmlBody" || name == "attachments") {
      if (!m) {
        v = nullptr;
      } else {
        const auto& l = body_lists();
        v = part_list(bc, name == "textBody" ? l.text_body : name == "htmlBody" ? l.html_body : l.attachments);
      }
    } else if (name == "bodyStructure") {
      std::size_t budget = kMaxBodyParts;
      // Part 0 is the root, and the budget covers the whole tree below it.
      std::optional<json::value> root = m ? body_part(bc, 0, 0, budget) : std::nullopt;
      v = root ? std::move(*root) : json::value(nullptr);
    } else if (name == "bodyValues") {
      v = m ? body_values(*m, body_lists(), options) : json::value(json::object());
    } else if (name == "raw") {
      // Encoded because the octets need not be valid UTF-8. It depends on `raw` and not on `m`, so
      // a message the parser gave up on can still be answered here.
      v = raw ? json::value(core::base64_encode(*raw)) : json::value(nullptr);
    }
    // Keyed by the name as requested, so a "header:" property comes back under the exact text the
    // client sent.
    o[name] = std::move(v);
  }
  return o;
}

}  // namespace mirvak::jmap::email
