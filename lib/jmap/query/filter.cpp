/*
 * Turns the JSON `filter` and `sort` arguments of a query into Filter trees and Comparator lists,
 * or into a JSON error object with a `type` and a `description`. Parsing stops at the first
 * problem, and that error travels up through std::unexpected unchanged, so a caller gets either a
 * whole result or one error. A Filter node is either an operator with child `conditions` or a leaf
 * that owns a Cond; a set `cond` pointer marks the leaf. Once a tree is built, filter_reads_body
 * walks it to tell whether matching involves the content of messages. No state is kept between
 * calls.
 */
#include "jmap/query/filter.hpp"

#include "core/log.hpp"
#include "jmap/email/ids.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace mirvak::jmap::query {

namespace json = boost::json;

namespace {

json::value filter_error_of(std::string_view type, std::string description) {
  json::object o;
  o["type"] = type;
  o["description"] = std::move(description);
  return o;
}

// A JSON number written as a non-negative integer (no fraction or exponent:
// those parse as doubles).
std::optional<std::uint64_t> non_negative(const json::value& v) {
  // Boost.JSON parses 5 as int64 and turns to uint64 only above the int64 maximum, so both kinds
  // must be checked. -1 and 5.0 both end as nullopt.
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// Gives a fixed order of visiting, so which error is reported doesn't depend on how the client
// ordered its members: with unknown members "zz" and "aa", "aa" is named. The views point into
// `o`, which must outlive the result and stay unmodified.
std::vector<std::string_view> sorted_keys(const json::object& o) {
  std::vector<std::string_view> keys;
  for (const auto& kv : o) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

json::value invalid_args(std::string description) {
  return filter_error_of("invalidArguments", std::move(description));
}
json::value unsupported_filter(std::string description) {
  return filter_error_of("unsupportedFilter", std::move(description));
}

// The detail of the error goes to the log only; the client gets a general description.
json::value storage_error(store::StoreError error) {
  MIRVAK_WARN("mirvak_jmap::query", "jmap query failed", {"error", error.to_string()});
  // The store takes no writes for now (a full disk): temporary.
  if (error.unavailable()) return filter_error_of("serverUnavailable", "storage unavailable, try later");
  return filter_error_of("serverFail", "storage error");
}

std::expected<Filter, json::value> parse_filter(const json::value& value, unsigned depth) {
  // Checked before anything else, so the recursion is bounded whatever the input. With a limit of
  // 3, depths 0, 1 and 2 parse and a node at depth 3 is refused.
  if (depth >= kMaxFilterDepth) return std::unexpected(unsupported_filter("filter nesting is too deep"));
  if (!value.is_object())
    return std::unexpected(unsupported_filter("a filter must be a FilterCondition or FilterOperator object"));
  const json::object& o = value.get_object();
  Filter out;
  // The mere presence of "operator" makes this an operator node, even if its value is null or a
  // number. Such a value becomes an empty view, which matches none of the three names and is
  // refused below.
  if (const json::value* op = o.if_contains("operator")) {
    const std::string_view s = op->is_string() ? std::string_view(op->get_string()) : std::string_view();
    if (s == "AND") out.op = FilterOp::And;
    else if (s == "OR") out.op = FilterOp::Or;
    else if (s == "NOT") out.op = FilterOp::Not;
    else return std::unexpected(unsupported_filter("operator must be AND, OR or NOT"));
    for (auto key : sorted_keys(o))
      if (key != "conditions" && key != "operator")
        return std::unexpected(unsupported_filter("unexpected member in a FilterOperator: " + std::string(key)));
    const json::value* c = o.if_contains("conditions");
    if (!c || !c->is_array()) return std::unexpected(unsupported_filter("conditions must be an array"));
    // An operator node that gets through therefore has at least one child.
    if (c->get_array().empty()) return std::unexpected(unsupported_filter("conditions must not be empty"));
    for (const auto& child : c->get_array()) {
      auto parsed = parse_filter(child, depth + 1);
      if (!parsed) return std::unexpected(std::move(parsed).error());
      out.conditions.push_back(std::move(*parsed));
    }
    return out;
  }
  auto cond = std::make_unique<Cond>();
  for (auto key : sorted_keys(o)) {
    const json::value& v = o.at(key);
    const std::string name(key);
    // Points at the Cond field that a string-valued key fills, so those keys share one type check
    // and one assignment. It stays null for the other keys, which the branches below handle.
    std::optional<std::string>* text = nullptr;
    if (key == "inMailbox") text = &cond->in_mailbox;
    else if (key == "hasKeyword") text = &cond->has_keyword;
    else if (key == "notKeyword") text = &cond->not_keyword;
    else if (key == "text") text = &cond->text;
    else if (key == "from") text = &cond->from;
    else if (key == "to") text = &cond->to;
    else if (key == "cc") text = &cond->cc;
    else if (key == "bcc") text = &cond->bcc;
    else if (key == "subject") text = &cond->subject;
    else if (key == "body") text = &cond->body;
    if (text) {
      if (!v.is_string()) return std::unexpected(invalid_args(name + " must be a string"));
      *text = std::string(v.get_string());
    } else if (key == "before" || key == "after") {
      if (!v.is_string()) return std::unexpected(invalid_args(name + " must be a string"));
      auto t = date::parse_utc(v.get_string());
      if (!t) return std::unexpected(invalid_args(name + " must be a UTCDate"));
      (key == "before" ? cond->before : cond->after) = *t;
    } else if (key == "minSize" || key == "maxSize") {
      auto n = non_negative(v);
      if (!n) return std::unexpected(invalid_args(name + " must be a number"));
      (key == "minSize" ? cond->min_size : cond->max_size) = *n;
    } else if (key == "hasAttachment") {
      if (!v.is_bool()) return std::unexpected(invalid_args("hasAttachment must be a boolean"));
      cond->has_attachment = v.get_bool();
    } else if (key == "header") {
      if (!v.is_array()) return std::unexpected(invalid_args("header must be an array"));
      const auto& a = v.get_array();
      // The size check must come before a[0] and a[1] are read.
      if (a.size() != 1 && a.size() != 2) return std::unexpected(invalid_args("header must be [name] or [name, value]"));
      for (const auto& e : a)
        if (!e.is_string()) return std::unexpected(invalid_args("header must be a string"));
      // Stays nullopt for ["Subject"], which keeps a test on the name alone distinct from
      // ["Subject", ""], where an empty value was given.
      std::optional<std::string> wanted;
      if (a.size() == 2) wanted = std::string(a[1].get_string());
      cond->header.emplace(std::string(a[0].get_string()), std::move(wanted));
    } else if (key == "inMailboxOtherThan") {
      if (!v.is_array()) return std::unexpected(invalid_args("inMailboxOtherThan must be an array"));
      std::vector<std::string> list;
      for (const auto& e : v.get_array()) {
        if (!e.is_string()) return std::unexpected(invalid_args("inMailboxOtherThan must be a string"));
        list.emplace_back(e.get_string());
      }
      cond->in_mailbox_other_than = std::move(list);
    } else {
      // An unknown key fails the whole filter rather than being skipped, since ignoring a
      // condition would change which messages match.
      return std::unexpected(unsupported_filter("unsupported filter condition: " + name));
    }
  }
  // An empty object {} also arrives here and gives a leaf with a Cond in which no condition was
  // filled in.
  out.cond = std::move(cond);
  return out;
}

std::expected<std::vector<Comparator>, json::value> parse_sort(const json::value* sort) {
  std::vector<Comparator> out;
  // An absent or null sort is not an error and gives an empty list.
  if (!sort || sort->is_null()) return out;
  if (!sort->is_array()) return std::unexpected(invalid_args("sort must be an array of Comparator objects"));
  for (const auto& e : sort->get_array()) {
    // An entry that isn't an object gives a null `p` and so fails like one without the property.
    // This also guarantees that get_object() further down is called on an object.
    const json::value* p = e.is_object() ? e.get_object().if_contains("property") : nullptr;
    if (!p || !p->is_string()) return std::unexpected(invalid_args("each Comparator needs a `property`"));
    const std::string prop(p->get_string());
    Comparator c;
    if (prop == "receivedAt") c.property = SortProperty::ReceivedAt;
    else if (prop == "size") c.property = SortProperty::Size;
    else if (prop == "subject") c.property = SortProperty::Subject;
    else if (prop == "from") c.property = SortProperty::From;
    else if (prop == "to") c.property = SortProperty::To;
    else if (prop == "sentAt") c.property = SortProperty::SentAt;
    else if (prop == "hasKeyword") c.property = SortProperty::HasKeyword;
    else if (prop == "relevance") c.property = SortProperty::Relevance;
    else if (prop == "allInThreadHaveKeyword" || prop == "someInThreadHaveKeyword")
      return std::unexpected(filter_error_of(
          "unsupportedSort", prop + " sorts on a keyword aggregated across a whole Thread, which this server does not compute"));
    else return std::unexpected(filter_error_of("unsupportedSort", "unsupported sort property: " + prop));
    const json::object& o = e.get_object();
    // A string keyword is stored whatever the property is, but only hasKeyword requires one.
    if (const json::value* k = o.if_contains("keyword"); k && k->is_string()) c.keyword = std::string(k->get_string());
    else if (c.property == SortProperty::HasKeyword)
      return std::unexpected(invalid_args("sorting on hasKeyword needs a `keyword`"));
    if (const json::value* a = o.if_contains("isAscending"); a && a->is_bool()) c.is_ascending = a->get_bool();
    // Comparators keep the order in which the client listed them.
    out.push_back(std::move(c));
  }
  return out;
}

// A leaf answers from its own conditions; an operator node answers true as soon as one child does.
// The operator itself doesn't matter: a `body` condition under NOT still needs the body. For
// `text` and `body` the test is whether the optional is set, so an empty search string counts too.
bool filter_reads_body(const Filter& f) {
  if (f.cond) return f.cond->text || f.cond->body || f.cond->has_attachment;
  return std::any_of(f.conditions.begin(), f.conditions.end(), [](const Filter& c) { return filter_reads_body(c); });
}

}  // namespace mirvak::jmap::query
