// The JMAP Request and Response envelopes, and the request-level problem
// documents (RFC 8620 section 3.6.1).
//
// A Request is an object with "using" (an array of strings) and
// "methodCalls" (an array of [name, arguments, call id] triples, name and
// call id strings), both required, and optionally "createdIds" (an object
// of strings, or null); other members are ignored. The array form
// ["using", "methodCalls"] is read too.
// Refusals, each a problem document {"detail", "status", "type"}:
//   not JSON text (or nested too deep)          400 urn:ietf:params:jmap:error:notJSON
//   JSON that is not a Request (a member missing or twice, a wrong type,
//   an invocation that is not a triple)         400 urn:ietf:params:jmap:error:notRequest
//   more than kMaxCallsInRequest calls          400 urn:ietf:params:jmap:error:limit, "limit": "maxCallsInRequest"
//   a body over kMaxSizeRequest                 413 urn:ietf:params:jmap:error:limit, "limit": "maxSizeRequest"
//   a capability the server does not know       400 urn:ietf:params:jmap:error:unknownCapability
#pragma once

#include "http/message.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::core {
class JsonWriter;
}

namespace mirvak::jmap {

// The most bytes of a POST /jmap body (the session's maxSizeRequest).
inline constexpr std::size_t kMaxSizeRequest = 10'000'000;
// The most method calls in one Request (the session's maxCallsInRequest).
inline constexpr std::size_t kMaxCallsInRequest = 16;

struct Problem {
  unsigned status = 400;
  std::string type;    // "urn:ietf:params:jmap:error:notJSON"
  std::string detail;
  std::optional<std::string> limit;  // the limit's name, for the "limit" type

  static Problem not_json(std::string detail);
  static Problem not_request(std::string detail);
  static Problem limit_exceeded(unsigned status, std::string limit, std::string detail);
  static Problem unknown_capability(std::string_view capability);
};

// {"detail":..,"limit":..,"status":..,"type":..}, members in name order.
std::string problem_json(const Problem& p);
// The problem document as an "application/problem+json" response.
http::Response problem_response(const Problem& p);

struct Invocation {
  std::string name;
  boost::json::value arguments;
  std::string call_id;
};

struct JmapRequest {
  std::vector<std::string> using_;
  std::vector<Invocation> calls;
  // "createdIds": creation id -> id; none when the Request had none.
  std::optional<std::map<std::string, std::string, std::less<>>> created_ids;
};

// Reads a Request from the body text (strict JSON).
std::expected<JmapRequest, Problem> parse_request(std::string_view body);

// The Email ids of an Email/query answer, in its order, and the places
// (mailbox path, UID) they were read at, position by position (empty when
// none were kept): what a later Email/get of the same Request that takes
// the answer's "/ids" gets as they are.
struct EmailPage {
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::uint64_t>> places;
};

struct MethodResponse {
  std::string name;
  boost::json::value arguments;
  std::string call_id;
  // When not empty: the arguments written out already (members in name
  // order at every depth), and `arguments` is null until a result reference
  // of a later call needs them (the dispatcher reads them back then).
  std::string written = {};
  // When not empty: the rest of that text, in pieces that follow `written`
  // (an answer of many messages keeps the texts its reads wrote, rather
  // than copying them into one).
  std::vector<std::string> more = {};
  // An Email/query answer's ids, as its "ids" member holds them.
  std::shared_ptr<const EmailPage> page = {};
};

struct JmapResponse {
  std::vector<MethodResponse> responses;
  std::string session_state;
  // Written as "createdIds" when set (the Request had "createdIds").
  std::optional<std::map<std::string, std::string, std::less<>>> created_ids;
};

// {"methodResponses": [...], "createdIds": {...}, "sessionState": ...}, the
// middle member only when the Response has creation ids.
std::string response_json(const JmapResponse& r);
// The same, taking the texts of the Response's answers.
std::string response_json(JmapResponse&& r);
// The same text in pieces, in order: each answer kept as text of at least
// `large` bytes gives pieces of its own (its texts, taken, not copied), and
// what comes before, between and after them is written into the others. One
// piece when no answer is that large.
std::vector<std::string> response_pieces(JmapResponse&& r, std::size_t large);

// The same text around the last answer (whose own text is left out): the
// pieces before it, as response_pieces gives them, and the text after it.
std::pair<std::vector<std::string>, std::string> response_around_last(JmapResponse&& r, std::size_t large);

// A response's written text whole: `written` and its `more`.
std::string written_text(const MethodResponse& m);
// The bytes of the answers kept as text (what most of a large Response is).
std::size_t written_bytes(const JmapResponse& r);

// Writes a JSON value with the members of every object in byte order of
// their names.
std::string sorted_json(const boost::json::value& v);
// The same, written on into a writer.
void write_sorted(core::JsonWriter& w, const boost::json::value& v);

}  // namespace mirvak::jmap
