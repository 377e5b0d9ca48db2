// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/quota/methods.hpp"

#include "jmap/email/methods.hpp"
#include "jmap/state.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace mirvak::jmap {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

constexpr std::size_t kMaxIds = 500;

// The description goes in before the type because a JSON object keeps insertion order, which puts
// the members in byte order of their names.
json::value quota_error_of(std::string_view type, std::optional<std::string> description = std::nullopt) {
  json::object o;
  if (description) o["description"] = *description;
  o["type"] = type;
  return o;
}

// A text as a double-quoted string with quotes and backslashes escaped.
std::string quota_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

// The checks run from cheapest to dearest: the capability list in memory, then the account record,
// and the stored octets only once a nonzero limit is known. Each failure ends in the same empty
// result, so callers cannot tell a failed read from an account without a quota.
awaitable<std::optional<json::object>> quota_object(const CallContext& ctx) {
  const BoundAccount& acct = *ctx.account;
  if (std::find(ctx.using_.begin(), ctx.using_.end(), kMailCapability) == ctx.using_.end()) co_return std::nullopt;
  if (!ctx.state.registry) co_return std::nullopt;
  auto record = co_await ctx.state.registry->account_by_address(acct.account_id);
  // Both the outer result and the value inside it are tested before quota_bytes is read through
  // them.
  if (!record || !*record) co_return std::nullopt;
  const std::uint64_t limit = (*record)->quota_bytes;
  if (limit == 0) co_return std::nullopt;
  auto used = co_await ctx.state.store.quota_used(acct.tenant, acct.account);
  if (!used) co_return std::nullopt;
  // Members in ascending byte order of their names.
  json::object q;
  q["description"] = "Total octets stored in this account's mailboxes.";
  q["hardLimit"] = limit;
  q["id"] = kQuotaId;
  q["name"] = acct.account_id;
  q["resourceType"] = "octets";
  q["scope"] = "account";
  q["types"] = json::array{"Email"};
  q["used"] = *used;
  co_return q;
}

// All members must match, and the first that does not ends the test. resourceType and scope
// compare for equality, name accepts any substring, and type looks for the text among the entries
// of the types array. A member of any other name rejects the object, so
// {"scope":"account","x":"y"} matches nothing.
bool quota_matches_filter(const json::object& quota, const json::value* filter) {
  if (!filter || !filter->is_object()) return true;
  for (const auto& [name, value] : filter->get_object()) {
    if (!value.is_string()) return false;
    const std::string_view wanted(value.get_string());
    // A member that is missing or not a string reads as empty text, so the comparisons below need
    // no null check.
    auto text = [&](std::string_view member) {
      const json::value* v = quota.if_contains(member);
      return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
    };
    if (name == "resourceType") {
      if (text("resourceType") != wanted) return false;
    } else if (name == "scope") {
      if (text("scope") != wanted) return false;
    } else if (name == "name") {
      if (text("name").find(wanted) == std::string_view::npos) return false;
    } else if (name == "type") {
      const json::value* types = quota.if_contains("types");
      if (!types || !types->is_array()) return false;
      const auto& a = types->get_array();
      if (std::none_of(a.begin(), a.end(), [&](const json::value& t) { return t.is_string() && t.get_string() == wanted; }))
        return false;
    } else {
      return false;
    }
  }
  return true;
}

awaitable<json::value> quota_get(const CallContext& ctx, json::value arguments) {
  const BoundAccount& acct = *ctx.account;
  auto ids = string_array(arguments, "ids");
  // The result has three outcomes: an error to return as it is, no list, which asks for
  // everything, or a list. An empty list is not the same as none: it returns no object and nothing
  // in notFound.
  if (!ids) co_return std::move(ids).error();
  // The count is checked before quota_object runs, so an oversized request costs no account or
  // store read.
  if (*ids && (*ids)->size() > kMaxIds)
    co_return quota_error_of("requestTooLarge", "at most " + std::to_string(kMaxIds) + " ids per Quota/get");
  auto quota = co_await quota_object(ctx);
  json::array list, not_found;
  if (!*ids) {
    if (quota) list.emplace_back(*quota);
  } else {
    // The known id also lands in notFound when the account currently has no quota object.
    for (const auto& id : **ids) {
      if (id == kQuotaId && quota) list.emplace_back(*quota);
      else not_found.emplace_back(id);
    }
  }
  auto properties = string_array(arguments, "properties");
  if (!properties) co_return std::move(properties).error();
  // Without a properties list the full objects are returned. With one, each is rebuilt from the
  // id, which is included even when not asked for, and the named members; a name the object lacks
  // adds nothing.
  if (*properties) {
    for (auto& entry : list) {
      const json::object& full = entry.get_object();
      json::object kept;
      const json::value* id = full.if_contains("id");
      kept["id"] = id ? *id : json::value(nullptr);
      for (const auto& name : **properties)
        if (const json::value* v = full.if_contains(name)) kept[name] = *v;
      // `full` refers to the object inside `entry`, so the replacement has to wait until
      // everything needed has been copied into `kept`.
      entry = std::move(kept);
    }
  }
  json::object out;
  out["accountId"] = acct.account_id;
  out["state"] = co_await state_of(ctx.state.store, acct.tenant, acct.account);
  out["list"] = std::move(list);
  out["notFound"] = std::move(not_found);
  co_return out;
}

awaitable<json::value> quota_query(const CallContext& ctx, json::value arguments) {
  const BoundAccount& acct = *ctx.account;
  auto quota = co_await quota_object(ctx);
  // Needs `arguments` to hold an object. `args` and `filter` point into it, and it is a by-value
  // parameter, so it lives in the coroutine frame across the awaits below.
  const json::object& args = arguments.get_object();
  const json::value* filter = args.if_contains("filter");
  // A sort that is not an array is ignored. The comparators are only validated and never applied,
  // since a list of at most one id has no order to change.
  if (const json::value* sort = args.if_contains("sort"); sort && sort->is_array()) {
    for (const auto& c : sort->get_array()) {
      const json::value* property = c.is_object() ? c.get_object().if_contains("property") : nullptr;
      if (property && property->is_string() && (property->get_string() == "name" || property->get_string() == "used"))
        continue;
      // A string property is shown quoted, as in: cannot sort Quota by Some("color"). A comparator
      // that is not an object, or whose property is missing or not a string, shows None.
      const std::string shown = property && property->is_string()
                                    ? "Some(" + quota_quoted(std::string_view(property->get_string())) + ")"
                                    : std::string("None");
      co_return quota_error_of("unsupportedSort", "cannot sort Quota by " + shown);
    }
  }
  json::array ids;
  if (quota && quota_matches_filter(*quota, filter)) ids.emplace_back(kQuotaId);
  json::object out;
  out["accountId"] = acct.account_id;
  out["queryState"] = co_await state_of(ctx.state.store, acct.tenant, acct.account);
  // Agrees with quota_query_changes, which refuses every call.
  out["canCalculateChanges"] = false;
  out["position"] = 0;
  // The size must be taken before the next line moves the array away.
  out["total"] = ids.size();
  out["ids"] = std::move(ids);
  co_return out;
}

awaitable<json::value> quota_changes(const CallContext& ctx, json::value arguments) {
  const BoundAccount& acct = *ctx.account;
  const json::value* since = arguments.get_object().if_contains("sinceState");
  if (!since || !since->is_string()) co_return quota_error_of("invalidArguments", "sinceState required");
  const std::string since_state(since->get_string());
  const std::string current = co_await state_of(ctx.state.store, acct.tenant, acct.account);
  auto quota = co_await quota_object(ctx);
  json::array updated;
  // States are compared only for equality, so any sinceState other than the current one, even one
  // never issued, reports the object as updated. The mail state moves on changes that leave the
  // octets alone too, so an update does not prove that `used` differs.
  if (quota && since_state != current) updated.emplace_back(kQuotaId);
  json::object out;
  out["accountId"] = acct.account_id;
  out["oldState"] = since_state;
  out["newState"] = current;
  out["hasMoreChanges"] = false;
  // Null tells the client that any property may have changed, so it has to fetch the whole object
  // again.
  out["updatedProperties"] = nullptr;
  out["created"] = json::array();
  out["updated"] = std::move(updated);
  out["destroyed"] = json::array();
  co_return out;
}

// The arguments are not looked at, so even a malformed call gets this same error.
awaitable<json::value> quota_query_changes(const CallContext&, json::value) {
  co_return quota_error_of("cannotCalculateChanges");
}

}  // namespace mirvak::jmap
