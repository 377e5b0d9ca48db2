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
#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "jmap/envelope.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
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
