/*
 * Turns a request body into a list of method calls, and the answers to them back into JSON text.
 * Reading stops at the first fault, which comes back as a Problem that problem_response makes into
 * an HTTP answer. Writing goes through one routine that can leave chosen answers out and note
 * where they belong. The functions that take the response as an rvalue build on those positions to
 * copy less of the large answers already held as text, and they leave the response without it.
 */
#include "jmap/envelope.hpp"

#include "core/json.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>

namespace mirvak::jmap {

namespace json = boost::json;

Problem Problem::not_json(std::string detail) {
  return {400, "urn:ietf:params:jmap:error:notJSON", std::move(detail), std::nullopt};
}
Problem Problem::not_request(std::string detail) {
  return {400, "urn:ietf:params:jmap:error:notRequest", std::move(detail), std::nullopt};
}
// The status is the caller's choice, while the other problems here are 400; `limit` becomes a
// member of its own in the text.
Problem Problem::limit_exceeded(unsigned status, std::string limit, std::string detail) {
  return {status, "urn:ietf:params:jmap:error:limit", std::move(detail), std::move(limit)};
}
Problem Problem::unknown_capability(std::string_view capability) {
  return {400, "urn:ietf:params:jmap:error:unknownCapability", "unknown capability: " + std::string(capability),
          std::nullopt};
}

std::string problem_json(const Problem& p) {
  core::JsonWriter w;
  w.begin_object();
  w.member("detail", p.detail);
  if (p.limit) w.member("limit", *p.limit);
  w.member("status", p.status);
  w.member("type", p.type);
  w.end_object();
  return w.take();
}

http::Response problem_response(const Problem& p) {
  http::Response r = http::Response::json(p.status, problem_json(p));
  r.headers.set("content-type", "application/problem+json");
  return r;
}

namespace {

std::expected<std::vector<std::string>, Problem> read_using(const json::value& v) {
  if (!v.is_array()) return std::unexpected(Problem::not_request("using: expected an array of strings"));
  std::vector<std::string> out;
  const auto& a = v.get_array();
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].is_string())
      return std::unexpected(Problem::not_request("using[" + std::to_string(i) + "]: expected a string"));
    out.emplace_back(a[i].get_string());
  }
  return out;
}

// Takes the value as non-const because each call's arguments are moved out of it, so `v` must not
// be read for them afterwards.
std::expected<std::vector<Invocation>, Problem> read_calls(json::value& v) {
  if (!v.is_array()) return std::unexpected(Problem::not_request("methodCalls: expected an array"));
  auto& a = v.get_array();
  std::vector<Invocation> out;
  out.reserve(std::min(a.size(), kMaxCallsInRequest));
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string where = "methodCalls[" + std::to_string(i) + "]: ";
    if (!a[i].is_array() || a[i].get_array().size() != 3)
      return std::unexpected(Problem::not_request(where + "expected an array of three elements"));
    auto& t = a[i].get_array();
    if (!t[0].is_string()) return std::unexpected(Problem::not_request(where + "the method name must be a string"));
    if (!t[2].is_string()) return std::unexpected(Problem::not_request(where + "the method call id must be a string"));
    out.push_back(Invocation{std::string(t[0].get_string()), std::move(t[1]), std::string(t[2].get_string())});
  }
  // Checked after the loop, so a request over the limit that also has a malformed call gets
  // notRequest and not the limit problem. Exactly kMaxCallsInRequest calls pass.
  if (out.size() > kMaxCallsInRequest)
    return std::unexpected(Problem::limit_exceeded(
        400, "maxCallsInRequest",
        "the request has " + std::to_string(out.size()) + " method calls; at most " +
            std::to_string(kMaxCallsInRequest) + " are allowed"));
  return out;
}

}  // namespace

// Accepts an object with named members or an array of `using` and the method calls. The array form
// has no place for createdIds, so created_ids stays unset. Object members of other names are
// ignored.
std::expected<JmapRequest, Problem> parse_request(std::string_view body) {
  auto parsed = core::parse_json_strict(body);
  if (!parsed) {
    // Only a syntax error is notJSON; a body refused by the strict parser for another reason is
    // reported as notRequest.
    if (parsed.error().kind == core::JsonError::Kind::Syntax)
      return std::unexpected(Problem::not_json(parsed.error().to_string()));
    return std::unexpected(Problem::not_request(parsed.error().to_string()));
  }
  json::value& root = *parsed;
  json::value* using_v = nullptr;
  json::value* calls_v = nullptr;
  JmapRequest out;
  if (root.is_array()) {
    auto& a = root.get_array();
    if (a.size() != 2) return std::unexpected(Problem::not_request("expected an array of two elements"));
    using_v = &a[0];
    calls_v = &a[1];
  } else if (root.is_object()) {
    auto& o = root.get_object();
    // A null createdIds counts as absent, while an empty object sets an empty map.
    if (auto* ids = o.if_contains("createdIds"); ids && !ids->is_null()) {
      if (!ids->is_object())
        return std::unexpected(Problem::not_request("createdIds: expected an object of strings"));
      std::map<std::string, std::string, std::less<>> seed;
      for (const auto& kv : ids->get_object()) {
        if (!kv.value().is_string())
          return std::unexpected(Problem::not_request("createdIds: expected an object of strings"));
        seed.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
      }
      out.created_ids = std::move(seed);
    }
    if (auto* u = o.if_contains("using")) using_v = u;
    if (auto* c = o.if_contains("methodCalls")) calls_v = c;
    if (!using_v) return std::unexpected(Problem::not_request("missing field `using`"));
    if (!calls_v) return std::unexpected(Problem::not_request("missing field `methodCalls`"));
  } else {
    return std::unexpected(Problem::not_request("a Request must be a JSON object"));
  }
  auto u = read_using(*using_v);
  if (!u) return std::unexpected(std::move(u).error());
  out.using_ = std::move(*u);
  auto c = read_calls(*calls_v);
  if (!c) return std::unexpected(std::move(c).error());
  out.calls = std::move(*c);
  return out;
}

// Members come out in the order of their keys, so the order they were inserted in does not show in
// the text; arrays keep theirs. It calls itself for each nested value, so the stack used grows
// with the depth of `v`.
void write_sorted(core::JsonWriter& w, const json::value& v) {
  if (v.is_object()) {
    const auto& o = v.get_object();
    // Most objects are small (an Email, its keywords, an address): their
    // members are ordered in place, without an allocation.
    constexpr std::size_t kSmall = 16;
    std::array<const json::key_value_pair*, kSmall> small{};
    std::vector<const json::key_value_pair*> large;
    const json::key_value_pair** members = small.data();
    if (o.size() > kSmall) {
      large.resize(o.size());
      members = large.data();
    }
    std::size_t n = 0;
    for (const auto& kv : o) members[n++] = &kv;
    std::sort(members, members + n, [](const auto* a, const auto* b) { return a->key() < b->key(); });
    w.begin_object();
    for (std::size_t i = 0; i < n; ++i) {
      w.key(members[i]->key());
      write_sorted(w, members[i]->value());
    }
    w.end_object();
  } else if (v.is_array()) {
    w.begin_array();
    for (const auto& e : v.get_array()) write_sorted(w, e);
    w.end_array();
  } else {
    w.dom(v);
  }
}

std::string sorted_json(const json::value& v) {
  core::JsonWriter w;
  write_sorted(w, v);
  return w.take();
}

namespace {

// The Response's text; the answers `hole` says are left out, and `at` gets
// where each one's text goes (between the commas around it), in order.
template <class Hole>
std::string write_response(const JmapResponse& r, Hole&& hole, std::vector<std::size_t>* at) {
  // `hole` is asked twice for each answer and must say the same both times; `at` may be null only
  // if it never says yes.
  core::JsonWriter w;
  std::size_t written = 0;
  for (std::size_t i = 0; i < r.responses.size(); ++i)
    if (!hole(i)) {
      written += r.responses[i].written.size();
      for (const auto& piece : r.responses[i].more) written += piece.size();
    }
  // The 64 bytes per answer and 256 more are room for what stands around the answers: two answers
  // of 1000 bytes reserve 2384. Answers kept as arguments add only their 64.
  if (written > 0) w.reserve(written + 64 * r.responses.size() + 256);
  w.begin_object();
  w.key("methodResponses");
  w.begin_array();
  for (std::size_t i = 0; i < r.responses.size(); ++i) {
    const auto& m = r.responses[i];
    w.begin_array();
    w.string(m.name);
    if (hole(i)) {
      // The empty raw text stands in as a value: it makes the writer put the comma after the name,
      // so the position noted is where the answer's first byte goes, and the call id that follows
      // gets its own comma.
      w.raw("");
      at->push_back(w.view().size());
    } else if (!m.written.empty()) {
      // The pieces in `more` continue the value begun by `written`. They count only if `written`
      // is not empty; otherwise the arguments are written instead.
      w.raw(m.written);
      for (const auto& piece : m.more) w.raw_more(piece);
    } else {
      write_sorted(w, m.arguments);
    }
    w.string(m.call_id);
    w.end_array();
  }
  w.end_array();
  if (r.created_ids) {
    w.key("createdIds");
    w.begin_object();
    for (const auto& [creation_id, id] : *r.created_ids) w.member(creation_id, id);
    w.end_object();
  }
  w.member("sessionState", r.session_state);
  w.end_object();
  return w.take();
}

// Answers kept as text from this size on are not copied into the text
// around them.
constexpr std::size_t kLarge = 64 * 1024;

// The size of a response's written text.
std::size_t written_size(const MethodResponse& m) {
  // Zero for an answer kept as arguments, so such an answer never reaches kLarge.
  std::size_t n = m.written.size();
  for (const auto& piece : m.more) n += piece.size();
  return n;
}

}  // namespace

std::string written_text(const MethodResponse& m) {
  std::string text;
  text.reserve(written_size(m));
  text += m.written;
  for (const auto& piece : m.more) text += piece;
  return text;
}

std::size_t written_bytes(const JmapResponse& r) {
  std::size_t n = 0;
  for (const auto& m : r.responses) n += written_size(m);
  return n;
}

std::string response_json(const JmapResponse& r) {
  return write_response(r, [](std::size_t) { return false; }, nullptr);
}

std::string response_json(JmapResponse&& r) {
  // The largest answer kept as text, when it is large, becomes the buffer of
  // the whole text: what comes before and after it is written around it
  // (moved within its room) instead of all of it being copied into another.
  const std::size_t none = r.responses.size();
  std::size_t largest = none, size = 0;
  for (std::size_t i = 0; i < r.responses.size(); ++i) {
    const std::size_t n = written_size(r.responses[i]);
    if (n >= kLarge && (largest == none || n > size)) {
      largest = i;
      size = n;
    }
  }
  if (largest == none) return write_response(r, [](std::size_t) { return false; }, nullptr);
  std::vector<std::size_t> at;
  // Written while the name and call id are still in place around the one hole, so at[0] exists and
  // is its position.
  const std::string around = write_response(r, [&](std::size_t i) { return i == largest; }, &at);
  auto& m = r.responses[largest];
  std::string text = m.more.empty() ? std::move(m.written) : written_text(m);
  // The head goes in front and the tail at the end, both cut from `around` at at[0], just after
  // the comma before the answer.
  text.insert(0, around, 0, at[0]);
  text.append(around, at[0]);
  return text;
}

// Joined in order, the pieces are the response's full text. `large` must be above 0: at 0 an
// answer kept as arguments, whose written size is 0, would count as large and its arguments would
// be left out.
std::vector<std::string> response_pieces(JmapResponse&& r, std::size_t large) {
  std::vector<bool> is_large(r.responses.size());
  for (std::size_t i = 0; i < r.responses.size(); ++i) is_large[i] = written_size(r.responses[i]) >= large;
  std::vector<std::string> pieces;
  std::vector<std::size_t> at;
  std::string around = write_response(r, [&](std::size_t i) { return is_large[i]; }, &at);
  if (at.empty()) {
    pieces.push_back(std::move(around));
    return pieces;
  }
  // One piece of frame and one `written` for each large answer, the end of the frame, and the
  // further pieces: two large answers, one of them with 3 pieces in `more`, make 2 * 2 + 1 + 3 =
  // 8.
  std::size_t count = 2 * at.size() + 1;
  for (std::size_t i = 0; i < r.responses.size(); ++i)
    if (is_large[i]) count += r.responses[i].more.size();
  pieces.reserve(count);
  std::size_t from = 0, k = 0;
  for (std::size_t i = 0; i < r.responses.size(); ++i) {
    if (!is_large[i]) continue;
    pieces.push_back(around.substr(from, at[k] - from));
    pieces.push_back(std::move(r.responses[i].written));
    for (auto& piece : r.responses[i].more) pieces.push_back(std::move(piece));
    from = at[k++];
  }
  pieces.push_back(around.substr(from));
  return pieces;
}

// Gives the text before the last answer as pieces, and the text after it. The last answer's own
// text is in neither, whatever its size, and belongs between them. `r` must hold at least one
// answer, since size() - 1 wraps around for none.
std::pair<std::vector<std::string>, std::string> response_around_last(JmapResponse&& r, std::size_t large) {
  const std::size_t last = r.responses.size() - 1;
  std::vector<bool> is_large(r.responses.size());
  for (std::size_t i = 0; i < r.responses.size(); ++i) is_large[i] = i == last || written_size(r.responses[i]) >= large;
  std::vector<std::size_t> at;
  std::string around = write_response(r, [&](std::size_t i) { return is_large[i]; }, &at);
  std::vector<std::string> pieces;
  std::size_t from = 0, k = 0;
  for (std::size_t i = 0; i < last; ++i) {
    if (!is_large[i]) continue;
    pieces.push_back(around.substr(from, at[k] - from));
    pieces.push_back(std::move(r.responses[i].written));
    for (auto& piece : r.responses[i].more) pieces.push_back(std::move(piece));
    from = at[k++];
  }
  pieces.push_back(around.substr(from, at[k] - from));
  // This tail already holds createdIds and sessionState, so both must be final before the call.
  return {std::move(pieces), around.substr(at[k])};
}

}  // namespace mirvak::jmap
