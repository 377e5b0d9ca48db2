// The JMAP Request envelope (jmap/envelope.hpp) and result references
// (jmap/resultref.hpp) on request bodies.
//
// Properties: a refusal is a problem document of one of the fixed types
// with status 400 (413 only for the size limit) that reads back as JSON; an
// accepted request has at most kMaxCallsInRequest calls, and written out
// again (object form, members sorted) it reads back to the same capabilities
// and the same calls (names, call ids, arguments); resolving each call's
// arguments against the earlier calls taken as responses either fails with
// a method error of type invalidResultReference or invalidArguments, or
// gives an object with as many members as the arguments had; a body that is
// a single reference resolves against fixed responses to at most
// kMaxExpansion values when its path has a "*" step.
//
// The calendar and contact methods on the accepted calls: a ContactCard or
// CalendarEvent query over fixed cards and events answers a method error of
// the query's types or a window of ids drawn from the items, within its
// limits; the ids Calendar/set and AddressBook/set make from a create's
// "name" use only a-z, 0-9 and "-" (at most 64 bytes, no "-" at either end,
// no "--"); a sinceState that reads as collection positions writes back to
// the same positions. The body itself, read as a vCard and as an iCalendar
// object, projects to a card and an event whose texts stay within 8192 bytes.
#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "jmap/envelope.hpp"
#include "jmap/groupware/calendars.hpp"
#include "jmap/groupware/contacts.hpp"
#include "jmap/groupware/groupware.hpp"
#include "jmap/groupware/jscalendar.hpp"
#include "jmap/groupware/jscontact.hpp"
#include "jmap/groupware/text.hpp"
#include "jmap/resultref.hpp"

#include <boost/json.hpp>

#include <string>
#include <vector>

using namespace mirvak;
namespace json = boost::json;

namespace {

std::string write_request(const jmap::JmapRequest& r) {
  json::object o;
  json::array u;
  for (const auto& c : r.using_) u.emplace_back(c);
  json::array calls;
  for (const auto& c : r.calls) calls.emplace_back(json::array{json::value(c.name), c.arguments, json::value(c.call_id)});
  o["using"] = std::move(u);
  o["methodCalls"] = std::move(calls);
  return jmap::sorted_json(o);
}

// Earlier responses to point references at: nested arrays large enough to
// reach the expansion limit through "*" steps.
const std::vector<jmap::MethodResponse>& fixed_responses() {
  static const std::vector<jmap::MethodResponse> r = [] {
    json::array wide;
    for (int i = 0; i < 3000; ++i) wide.emplace_back(json::array{i, json::object{{"id", std::to_string(i)}}});
    json::object args{{"ids", json::array{"a", "b", "c"}},
                      {"list", json::array{json::object{{"id", "x"}, {"n", json::array{1, 2}}},
                                           json::object{{"id", "y"}, {"n", json::array{3}}}}},
                      {"wide", std::move(wide)},
                      {"a/b", 1},
                      {"m~n", 2}};
    return std::vector<jmap::MethodResponse>{{"A/get", json::value(std::move(args)), "0"}};
  }();
  return r;
}

const std::vector<jmap::groupware::Item>& fixed_items(bool cards) {
  namespace gw = jmap::groupware;
  static const auto make = [](bool c) {
    std::vector<gw::Item> items;
    const char* texts[] = {
        c ? "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:a\r\nKIND:group\r\nFN:Ann Smith\r\nN:Smith;Ann;;;\r\n"
            "EMAIL;TYPE=work:ann@example.com\r\nMEMBER:urn:uuid:b\r\nREV:20240301T000000Z\r\nEND:VCARD\r\n"
          : "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Lunch\r\nDTSTART:20240301T120000Z\r\n"
            "DTSTAMP:20240301T000000Z\r\nLOCATION:Cafe\r\nATTENDEE;CN=Bob:mailto:bob@example.com\r\n"
            "RRULE:FREQ=WEEKLY;COUNT=3\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        c ? "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Bob\r\nTEL:+1 555\r\nEND:VCARD\r\n"
          : "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:b\r\nSUMMARY:Board\r\nDTSTART;VALUE=DATE:20240201\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n",
    };
    const auto& kind = c ? jmap::contacts::kind() : jmap::calendars::kind();
    int n = 0;
    for (const char* t : texts) {
      auto o = kind.project(t);
      const std::string coll = n == 0 ? std::string(kind.default_collection) : std::string("other");
      const std::string id = coll + ":" + std::to_string(n++);
      items.push_back(gw::Item{id, gw::with_ids(std::move(*o), kind, coll, id)});
    }
    return items;
  };
  static const std::vector<gw::Item> card_items = make(true);
  static const std::vector<gw::Item> event_items = make(false);
  return cards ? card_items : event_items;
}

// Every string inside a projected object is at most 8192 bytes.
void check_texts(const json::value& v) {
  if (v.is_string()) FUZZ_CHECK(v.get_string().size() <= jmap::groupware::kMaxText);
  if (v.is_array())
    for (const auto& e : v.get_array()) check_texts(e);
  if (v.is_object())
    for (const auto& kv : v.get_object()) check_texts(kv.value());
}

void check_groupware_call(const jmap::Invocation& call) {
  namespace gw = jmap::groupware;
  const bool card_query = call.name == "ContactCard/query";
  if (card_query || call.name == "CalendarEvent/query") {
    const auto& kind = card_query ? jmap::contacts::kind() : jmap::calendars::kind();
    const auto& items = fixed_items(card_query);
    json::value r = gw::query_items(kind, items, call.arguments);
    FUZZ_CHECK(r.is_object());
    if (gw::is_error(r)) {
      const auto& type = r.get_object().at("type");
      FUZZ_CHECK(type == "invalidArguments" || type == "unsupportedFilter" || type == "unsupportedSort");
    } else {
      const auto& ids = r.get_object().at("ids").get_array();
      FUZZ_CHECK(ids.size() <= gw::kMaxQueryIds);
      FUZZ_CHECK(r.get_object().at("total").to_number<std::uint64_t>() <= items.size());
      for (const auto& id : ids) {
        bool known = false;
        for (const auto& item : items) known = known || item.id == id.get_string();
        FUZZ_CHECK(known);
      }
    }
  }
  if (!call.arguments.is_object()) return;
  const auto& args = call.arguments.get_object();
  if ((call.name == "Calendar/set" || call.name == "AddressBook/set") && args.contains("create") &&
      args.at("create").is_object()) {
    for (const auto& kv : args.at("create").get_object()) {
      if (!kv.value().is_object()) continue;
      const auto* name = kv.value().get_object().if_contains("name");
      if (!name || !name->is_string()) continue;
      const std::string id = gw::slug(name->get_string());
      FUZZ_CHECK(id.size() <= 64);
      FUZZ_CHECK(id.find("--") == std::string::npos);
      FUZZ_CHECK(id.empty() || (id.front() != '-' && id.back() != '-'));
      for (char c : id) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    }
  }
  if (const auto* since = args.if_contains("sinceState"); since && since->is_string()) {
    auto parsed = gw::parse_state(since->get_string());
    if (parsed && !parsed->uniform) {
      auto again = gw::parse_state(gw::encode_state(parsed->positions));
      FUZZ_CHECK(again && !again->uniform && again->positions == parsed->positions);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  if (auto card = jmap::jscontact::vcard_to_jscontact(body)) {
    check_texts(*card);
    for (const auto& [name, map] : *card)
      if (map.is_object() && name != "name" && name != "members") FUZZ_CHECK(map.get_object().size() <= 64);
  }
  auto event = jmap::jscalendar::ical_to_jscalendar(body);
  if (event) {
    check_texts(*event);
    if (const auto* p = event->if_contains("participants")) FUZZ_CHECK(p->get_object().size() <= 64);
  }
  // The texts written straight from the calendar are the tree's.
  auto texts = jmap::jscalendar::ical_to_members(body);
  FUZZ_CHECK(texts.has_value() == event.has_value());
  if (texts && event) FUZZ_CHECK(*texts == jmap::groupware::member_texts(*event));
  // The body as one result reference on its own.
  if (auto v = core::parse_json_strict(body); v && v->is_object()) {
    auto r = jmap::resultref::resolve_one(*v, fixed_responses());
    if (r) {
      const auto* path = v->get_object().if_contains("path");
      FUZZ_CHECK(path && path->is_string());
      if (path->get_string().find('*') != json::string::npos && r->is_array())
        FUZZ_CHECK(r->get_array().size() <= jmap::resultref::kMaxExpansion);
    } else {
      FUZZ_CHECK(r.error().get_object().at("type") == "invalidResultReference");
    }
  }

  auto req = jmap::parse_request(body);
  if (!req) {
    const auto& p = req.error();
    FUZZ_CHECK(p.type == "urn:ietf:params:jmap:error:notJSON" || p.type == "urn:ietf:params:jmap:error:notRequest" ||
               p.type == "urn:ietf:params:jmap:error:limit" ||
               p.type == "urn:ietf:params:jmap:error:unknownCapability");
    FUZZ_CHECK(p.status == 400 || (p.status == 413 && p.limit == "maxSizeRequest"));
    FUZZ_CHECK(p.limit.has_value() == (p.type == "urn:ietf:params:jmap:error:limit"));
    auto doc = core::parse_json_strict(jmap::problem_json(p));
    FUZZ_CHECK(doc.has_value() && doc->is_object());
    FUZZ_CHECK(doc->get_object().at("type") == json::value(p.type));
    return 0;
  }
  FUZZ_CHECK(req->calls.size() <= jmap::kMaxCallsInRequest);

  const std::string again_text = write_request(*req);
  auto again = jmap::parse_request(again_text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->using_ == req->using_);
  FUZZ_CHECK(again->calls.size() == req->calls.size());
  for (std::size_t i = 0; i < req->calls.size(); ++i) {
    FUZZ_CHECK(again->calls[i].name == req->calls[i].name);
    FUZZ_CHECK(again->calls[i].call_id == req->calls[i].call_id);
    FUZZ_CHECK(jmap::sorted_json(again->calls[i].arguments) == jmap::sorted_json(req->calls[i].arguments));
  }
  FUZZ_CHECK(write_request(*again) == again_text);

  std::vector<jmap::MethodResponse> responses;
  for (const auto& call : req->calls) {
    check_groupware_call(call);
    auto resolved = jmap::resultref::resolve(call.arguments, responses);
    if (resolved) {
      if (call.arguments.is_object()) {
        FUZZ_CHECK(resolved->is_object());
        FUZZ_CHECK(resolved->get_object().size() == call.arguments.get_object().size());
      } else {
        FUZZ_CHECK(*resolved == call.arguments);
      }
    } else {
      const auto& e = resolved.error();
      FUZZ_CHECK(e.is_object());
      const auto* type = e.get_object().if_contains("type");
      FUZZ_CHECK(type && (*type == "invalidResultReference" || *type == "invalidArguments"));
    }
    // Each call's arguments also as one reference on its own.
    (void)jmap::resultref::resolve_one(call.arguments, responses);
    responses.push_back({call.name, call.arguments, call.call_id});
  }
  return 0;
}
