// JMAP method arguments past the Request envelope, on JSON bodies shaped
// like one call's arguments: Email/query's "filter" and "sort"
// (jmap/query/filter.hpp), Email/get's "properties" and "bodyProperties"
// and the header forms they ask for (jmap/email/project.hpp), and
// EmailSubmission/set's "envelope" (jmap/submission/methods.hpp).
//
// Properties: a refused filter or sort is a method error of one of its
// types with a string description; an accepted filter mirrors the JSON
// (operators with their non-empty conditions, at most kMaxFilterDepth
// levels), reads bodies exactly when some condition names text, body or
// hasAttachment, and written back as JSON parses to the same tree; an
// accepted sort has one comparator per entry, a keyword for hasKeyword;
// resolved properties start with "id", a header property names a field of
// visible ASCII without ":" and is rebuilt from its parts to a text that
// parses to the same parts; every header form gives the JSON type it
// promises; an envelope that passes the address check has no CR, LF or NUL
// in any address, and one that does not names the first bad address.
#include "core/json.hpp"
#include "core/mailbox.hpp"
#include "fuzz_check.hpp"
#include "jmap/email/ids.hpp"
#include "jmap/email/project.hpp"
#include "jmap/query/filter.hpp"
#include "jmap/submission/methods.hpp"
#include "mime/message.hpp"

#include <boost/json.hpp>

#include <string>
#include <vector>

using namespace mirvak;
namespace json = boost::json;
namespace q = mirvak::jmap::query;

namespace {

std::string_view error_type(const json::value& e) {
  FUZZ_CHECK(e.is_object());
  const auto* t = e.get_object().if_contains("type");
  const auto* d = e.get_object().if_contains("description");
  FUZZ_CHECK(t && t->is_string() && d && d->is_string());
  return t->get_string();
}

// What the filter tree says, independently of the parser.
bool json_reads_body(const json::value& v) {
  const auto& o = v.get_object();
  if (const auto* c = o.if_contains("conditions"); c && o.contains("operator")) {
    for (const auto& child : c->get_array())
      if (json_reads_body(child)) return true;
    return false;
  }
  return o.contains("text") || o.contains("body") || o.contains("hasAttachment");
}

unsigned depth_of(const q::Filter& f) {
  unsigned d = 0;
  for (const auto& c : f.conditions) d = std::max(d, depth_of(c));
  return d + 1;
}

json::value to_json(const q::Filter& f) {
  if (!f.cond) {
    json::array conds;
    for (const auto& c : f.conditions) conds.push_back(to_json(c));
    return json::object{{"operator", f.op == q::FilterOp::And ? "AND" : f.op == q::FilterOp::Or ? "OR" : "NOT"},
                        {"conditions", std::move(conds)}};
  }
  const q::Cond& c = *f.cond;
  json::object o;
  auto text = [&o](const char* k, const std::optional<std::string>& v) {
    if (v) o[k] = *v;
  };
  text("inMailbox", c.in_mailbox);
  text("hasKeyword", c.has_keyword);
  text("notKeyword", c.not_keyword);
  text("text", c.text);
  text("from", c.from);
  text("to", c.to);
  text("cc", c.cc);
  text("bcc", c.bcc);
  text("subject", c.subject);
  text("body", c.body);
  if (c.before) o["before"] = jmap::date::format_utc(*c.before);
  if (c.after) o["after"] = jmap::date::format_utc(*c.after);
  if (c.min_size) o["minSize"] = *c.min_size;
  if (c.max_size) o["maxSize"] = *c.max_size;
  if (c.has_attachment) o["hasAttachment"] = *c.has_attachment;
  if (c.in_mailbox_other_than) {
    json::array a;
    for (const auto& m : *c.in_mailbox_other_than) a.emplace_back(m);
    o["inMailboxOtherThan"] = std::move(a);
  }
  if (c.header) {
    json::array a{json::value(c.header->first)};
    if (c.header->second) a.emplace_back(*c.header->second);
    o["header"] = std::move(a);
  }
  return o;
}

void check_filter(const json::value& v) {
  auto f = q::parse_filter(v, 0);
  if (!f) {
    auto t = error_type(f.error());
    FUZZ_CHECK(t == "unsupportedFilter" || t == "invalidArguments");
    return;
  }
  FUZZ_CHECK(depth_of(*f) <= q::kMaxFilterDepth);
  FUZZ_CHECK(q::filter_reads_body(*f) == json_reads_body(v));
  const json::value written = to_json(*f);
  auto again = q::parse_filter(written, 0);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::serialize(to_json(*again)) == json::serialize(written));
}

void check_sort(const json::value* v) {
  auto s = q::parse_sort(v);
  if (!s) {
    auto t = error_type(s.error());
    FUZZ_CHECK(t == "unsupportedSort" || t == "invalidArguments");
    return;
  }
  FUZZ_CHECK(s->size() == (v && v->is_array() ? v->get_array().size() : 0));
  for (const auto& c : *s)
    if (c.property == q::SortProperty::HasKeyword) FUZZ_CHECK(c.keyword.has_value());
}

std::optional<std::vector<std::string>> strings(const json::value* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->get_array())
    if (e.is_string()) out.emplace_back(e.get_string());
  return out;
}

const char* form_name(jmap::email::Form f) {
  using jmap::email::Form;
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

void check_properties(const json::value* v, const json::value* body) {
  using jmap::email::Form;
  auto requested = strings(v);
  auto props = jmap::email::resolve_properties(requested);
  if (props) {
    FUZZ_CHECK(!props->empty() && props->front().text == "id");
    for (const auto& p : *props) {
      if (!p.header) continue;
      FUZZ_CHECK(!p.field.empty());
      for (unsigned char c : p.field) FUZZ_CHECK(c >= '!' && c <= '~' && c != ':');
      std::string text = "header:" + p.field + ":" + form_name(p.form) + (p.all ? ":all" : "");
      auto again = jmap::email::header_property(text);
      FUZZ_CHECK(again && again->field == p.field && again->form == p.form && again->all == p.all);
    }
  } else if (requested) {
    FUZZ_CHECK(std::find(requested->begin(), requested->end(), props.error()) != requested->end());
  }
  if (auto b = jmap::email::resolve_body_properties(strings(body)); !b) {
    auto list = strings(body);
    FUZZ_CHECK(list && std::find(list->begin(), list->end(), b.error()) != list->end());
  }
  // Every form on each string of the list taken as a raw header value.
  if (!requested) return;
  for (const auto& raw : *requested) {
    for (Form f : {Form::Raw, Form::Text, Form::Addresses, Form::GroupedAddresses, Form::MessageIds, Form::Date,
                   Form::URLs}) {
      json::value out = jmap::email::one_header(raw, f);
      switch (f) {
        case Form::Raw:
        case Form::Text: FUZZ_CHECK(out.is_string()); break;
        case Form::Addresses:
        case Form::GroupedAddresses:
        case Form::MessageIds:
        case Form::URLs: FUZZ_CHECK(out.is_array() || out.is_null()); break;
        case Form::Date: FUZZ_CHECK(out.is_string() || out.is_null()); break;
      }
    }
  }
}

void check_envelope(const json::value* envelope) {
  static const std::string kMessage =
      "From: Alice <alice@example.com>\r\nTo: Bob <BOB@example.net>, carol@example.org\r\n"
      "Cc: team: dave@example.org, bob@example.net;\r\nBcc: eve@example.com\r\nSubject: hi\r\n\r\nbody\r\n";
  static const mime::Message message = mime::parse(kMessage);
  auto env = jmap::envelope_from(message, envelope);
  if (!envelope) FUZZ_CHECK(env.rcpts.size() == 4 && env.from.empty());
  for (bool check_sender : {false, true}) {
    auto bad = jmap::envelope_problem(env, check_sender);
    if (!bad) {
      auto clean = [](const std::string& a) { return a.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos; };
      if (check_sender) FUZZ_CHECK(clean(env.from));
      for (const auto& r : env.rcpts) {
        FUZZ_CHECK(clean(r));
        FUZZ_CHECK(!core::mailbox_problem(r));
      }
    } else {
      FUZZ_CHECK(bad->starts_with("sender (mailFrom) is not a valid address: ") ||
                 bad->starts_with("recipient (rcptTo["));
      if (bad->starts_with("sender")) FUZZ_CHECK(check_sender && !env.from.empty());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = core::parse_json_strict(fuzz::as_text(data, size));
  if (!parsed) return 0;
  const json::object* args = parsed->if_object();
  if (!args) {
    check_filter(*parsed);
    return 0;
  }
  if (const auto* f = args->if_contains("filter")) check_filter(*f);
  check_sort(args->if_contains("sort"));
  check_properties(args->if_contains("properties"), args->if_contains("bodyProperties"));
  check_envelope(args->if_contains("envelope"));
  return 0;
}
