/*
 * Replaces references in a call's arguments by values copied out of earlier responses. resolve
 * copies the plain members and hands each "#" member to resolve_one, which finds the response,
 * splits the path into tokens and starts eval on them. eval takes one token per recursive call and
 * draws on an allowance shared by the whole walk. Failures inside eval are plain text, which
 * resolve_one wraps into a method error; the first one ends the work.
 */
#include "jmap/resultref.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace mirvak::jmap::resultref {

namespace json = boost::json;

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

json::value invalid_ref(std::string_view description) {
  json::object o;
  o["description"] = description;
  o["type"] = "invalidResultReference";
  return o;
}

namespace {

// Takes decimal digits after an optional "+", leading zeros included: "+07" gives 7, while "",
// "+", "-" and "1a" give nothing.
std::optional<std::uint64_t> array_index(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161 a next digit 5 still fits (the largest 64-bit value), a 6 does not.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Each call uses up the front token and recurses on the rest, so the depth is bounded by the
// number of tokens. The result is a copy, independent of the value walked.
std::expected<json::value, std::string> eval(const json::value& value, std::span<const std::string> tokens,
                                             std::size_t& allowance) {
  if (tokens.empty()) return value;
  const std::string& t = tokens.front();
  const auto rest = tokens.subspan(1);
  // Tested before the object case, so "*" never selects an object member of that name.
  if (t == "*") {
    if (!value.is_array()) return std::unexpected(std::string("'*' was used where the value is not an array"));
    json::array out;
    // Values gathered by inner steps were counted there; only what this
    // step adds beyond them counts again.
    for (const auto& element : value.get_array()) {
      const std::size_t before = allowance;
      auto r = eval(element, rest, allowance);
      // One element that fails, for instance by lacking the member, fails the whole reference.
      if (!r) return r;
      const std::size_t inner = before - allowance;  // counted by inner steps
      if (r->is_array()) {
        const std::size_t n = r->get_array().size();
        const std::size_t extra = n > inner ? n - inner : 0;
        // Tested before the subtraction, since allowance is unsigned and would wrap.
        if (extra > allowance)
          return std::unexpected(fmt::format("the reference expands to more than {} values", kMaxExpansion));
        allowance -= extra;
        for (auto& e : r->get_array()) out.push_back(std::move(e));
      } else {
        // Anything but an array, an object or null included, counts as one value. An empty array
        // adds nothing and costs nothing.
        if (allowance == 0)
          return std::unexpected(fmt::format("the reference expands to more than {} values", kMaxExpansion));
        --allowance;
        out.push_back(std::move(*r));
      }
    }
    return json::value(std::move(out));
  }
  if (value.is_object()) {
    const auto* member = value.get_object().if_contains(t);
    if (!member) return std::unexpected("no " + resultref::quoted(t) + " in the referenced result");
    return eval(*member, rest, allowance);
  }
  if (value.is_array()) {
    auto index = array_index(t);
    if (!index) return std::unexpected(resultref::quoted(t) + " is not an array index");
    const auto& a = value.get_array();
    // Compared before the cast, so a huge index cannot be narrowed into a valid one.
    if (*index >= a.size())
      return std::unexpected(fmt::format("index {} is past the end of the referenced array", *index));
    return eval(a[static_cast<std::size_t>(*index)], rest, allowance);
  }
  return std::unexpected("the path continues at " + resultref::quoted(t) +
                         " but the value there is not an object or array");
}

namespace {
// The pointers hold only while the vector is alive and unchanged; both callers use them within one
// call.
std::vector<const MethodResponse*> addresses(const std::vector<MethodResponse>& responses) {
  std::vector<const MethodResponse*> out;
  out.reserve(responses.size());
  for (const auto& r : responses) out.push_back(&r);
  return out;
}
}  // namespace

std::expected<json::value, json::value> resolve_one(const json::value& reference,
                                                    const std::vector<MethodResponse>& responses) {
  return resolve_one(reference, addresses(responses));
}

std::expected<json::value, json::value> resolve(const json::value& arguments,
                                                const std::vector<MethodResponse>& responses) {
  return resolve(arguments, addresses(responses));
}

std::expected<json::value, json::value> resolve_one(const json::value& reference,
                                                    std::span<const MethodResponse* const> responses) {
  if (!reference.is_object()) return std::unexpected(invalid_ref("a result reference must be an object"));
  const auto& o = reference.get_object();
  const auto* result_of = o.if_contains("resultOf");
  const auto* name = o.if_contains("name");
  const auto* path = o.if_contains("path");
  // Further members of the reference are ignored.
  if (!result_of || !result_of->is_string() || !name || !name->is_string() || !path || !path->is_string())
    return std::unexpected(invalid_ref("a result reference needs resultOf, name and path, all strings"));
  const std::string_view id(result_of->get_string());
  const std::string_view wanted(name->get_string());
  const MethodResponse* found = nullptr;
  // Id and name must both agree. A call may have answered more than once under one id, and the
  // first match wins.
  for (const auto* r : responses) {
    if (r->call_id == id && r->name == wanted) {
      found = r;
      break;
    }
  }
  if (!found)
    return std::unexpected(invalid_ref("no earlier method call with id " + resultref::quoted(id) + " answered as " +
                                       resultref::quoted(wanted)));
  const std::string_view p(path->get_string());
  std::vector<std::string> tokens;
  // An empty path leaves no tokens and selects the whole arguments, while "/" gives one empty
  // token, the member named "".
  if (!p.empty()) {
    if (p.front() != '/') return std::unexpected(invalid_ref("a JSON Pointer must be empty or begin with '/'"));
    std::size_t start = 1;
    while (true) {
      const std::size_t slash = p.find('/', start);
      std::string token(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      std::string unescaped;
      // "~1" is decoded in a first pass and "~0" in a second. The order matters: "~01" must become
      // "~1", and the reverse order would turn it into "/". A "~" before any other character is
      // kept.
      for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
          unescaped.push_back('/');
          ++i;
        } else {
          unescaped.push_back(token[i]);
        }
      }
      std::string final_token;
      for (std::size_t i = 0; i < unescaped.size(); ++i) {
        if (unescaped[i] == '~' && i + 1 < unescaped.size() && unescaped[i + 1] == '0') {
          final_token.push_back('~');
          ++i;
        } else {
          final_token.push_back(unescaped[i]);
        }
      }
      tokens.push_back(std::move(final_token));
      if (tokens.size() > kMaxTokens) return std::unexpected(invalid_ref("the path is too deep"));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  // Each reference starts with the full allowance; it is not shared between the references of one
  // call.
  std::size_t allowance = kMaxExpansion;
  auto v = eval(found->arguments, tokens, allowance);
  if (!v) return std::unexpected(invalid_ref(v.error()));
  return std::move(*v);
}

std::expected<json::value, json::value> resolve(const json::value& arguments,
                                                std::span<const MethodResponse* const> responses) {
  if (!arguments.is_object()) return arguments;
  const auto& o = arguments.get_object();
  std::vector<const json::key_value_pair*> members;
  bool any = false;
  for (const auto& kv : o) {
    members.push_back(&kv);
    if (!kv.key().empty() && kv.key().front() == '#') any = true;
  }
  if (!any) return arguments;
  // Sorting fixes which failure is reported when several references are bad, whatever order the
  // client sent. Only pointers move; the arguments stay untouched.
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  json::object out;
  // Plain members first, so a resolved member never collides with a copy.
  for (const auto* kv : members)
    if (kv->key().empty() || kv->key().front() != '#') out[kv->key()] = kv->value();
  for (const auto* kv : members) {
    const std::string_view key = kv->key();
    if (key.empty() || key.front() != '#') continue;
    const std::string_view plain = key.substr(1);
    // Looked up in the arguments, not in out. As this runs in name order, a failing "#a" is
    // reported before a clash on "#b".
    if (o.contains(plain)) {
      json::object err;
      err["description"] =
          resultref::quoted(key) + " and " + resultref::quoted(plain) + " were both given; use one or the other";
      err["type"] = "invalidArguments";
      return std::unexpected(json::value(std::move(err)));
    }
    auto v = resolve_one(kv->value(), responses);
    if (!v) return std::unexpected(std::move(v).error());
    out[plain] = std::move(*v);
  }
  return json::value(std::move(out));
}

// Only the keys are scanned first; the object is rebuilt through the const overload when one of
// them begins with "#".
std::expected<json::value, json::value> resolve(json::value&& arguments,
                                                std::span<const MethodResponse* const> responses) {
  if (!arguments.is_object()) return std::move(arguments);
  for (const auto& kv : arguments.get_object())
    if (!kv.key().empty() && kv.key().front() == '#') return resolve(std::as_const(arguments), responses);
  return std::move(arguments);
}

}  // namespace mirvak::jmap::resultref
