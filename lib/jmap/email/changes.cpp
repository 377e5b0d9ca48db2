// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Email/changes on the account's email change log. A state is the account's
// "Email" counter; the log numbers its entries with the same counter, so the
// changes after state N are the entries numbered above N.

#include "core/log.hpp"
#include "jmap/email/ids.hpp"
#include "jmap/email/methods.hpp"
#include "store/keys/values.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <set>

namespace mirvak::jmap {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kLog = "mirvak_jmap";
constexpr std::size_t kMaxChanges = 500;
// The most entries one write may log under one change number that a page
// still reads whole.
constexpr std::size_t kMaxEntriesPerChange = 10000;

json::value method_error(std::string_view type, std::string_view description) {
  json::object o;
  o["type"] = type;
  o["description"] = description;
  return o;
}

std::optional<std::uint64_t> parse_state(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::size_t max_changes(const json::object& args) {
  const json::value* v = args.if_contains("maxChanges");
  std::optional<std::uint64_t> n;
  if (v && v->is_uint64()) n = v->get_uint64();
  else if (v && v->is_int64() && v->get_int64() >= 0) n = static_cast<std::uint64_t>(v->get_int64());
  if (!n) return kMaxChanges;
  if (*n == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxChanges));
}

json::array unique(const std::vector<std::string>& ids) {
  json::array out;
  std::set<std::string_view> seen;
  for (const auto& id : ids)
    if (seen.insert(id).second) out.emplace_back(id);
  return out;
}

}  // namespace

awaitable<json::value> email_changes(const CallContext& ctx, json::value arguments) {
  const BoundAccount& acct = *ctx.account;
  const store::Store& st = ctx.state.store;
  const json::object& args = arguments.get_object();
  const json::value* since_arg = args.if_contains("sinceState");
  if (!since_arg || !since_arg->is_string()) co_return method_error("invalidArguments", "sinceState is required");
  const auto since = parse_state(since_arg->get_string());
  if (!since) co_return method_error("cannotCalculateChanges", "unrecognised sinceState; re-fetch with Email/query");
  auto current = co_await st.email_state(acct.tenant, acct.account);
  if (!current) {
    MIRVAK_WARN(kLog, "jmap email_state failed", {"error", current.error().to_string()});
    co_return method_error("serverFail", "storage error");
  }
  if (*since > *current) co_return method_error("cannotCalculateChanges", "sinceState is ahead of the current state");
  const std::size_t limit = max_changes(args);
  auto entries = co_await st.email_changes_since(acct.tenant, acct.account, *since, limit + 1);
  if (!entries) {
    MIRVAK_WARN(kLog, "jmap change log read failed", {"error", entries.error().to_string()});
    co_return method_error("serverFail", "storage error");
  }
  const bool more = entries->size() > limit;
  std::size_t window = std::min(entries->size(), limit);
  // A page ends on a change-number boundary: the entries one write logged
  // under one number (a move logs two) are reported together, so the next
  // page, which starts after that number, loses none of them.
  if (more && (*entries)[window].number == (*entries)[window - 1].number) {
    const std::uint64_t cut = (*entries)[window].number;
    while (window > 0 && (*entries)[window - 1].number == cut) --window;
    if (window == 0) {
      // One write logged more entries than a page holds: that page is the
      // whole write.
      auto whole = co_await st.email_changes_since(acct.tenant, acct.account, *since, kMaxEntriesPerChange);
      if (!whole) {
        MIRVAK_WARN(kLog, "jmap change log read failed", {"error", whole.error().to_string()});
        co_return method_error("serverFail", "storage error");
      }
      *entries = std::move(*whole);
      while (window < entries->size() && (*entries)[window].number == cut) ++window;
    }
  }
  const bool has_more = entries->size() > window;
  const std::uint64_t new_state = window == 0 ? *current : (*entries)[window - 1].number;

  std::vector<std::string> created, updated, destroyed;
  for (std::size_t i = 0; i < window; ++i) {
    const auto& e = (*entries)[i];
    std::string id = email_id(e.mailbox, e.uid);
    if (e.kind == store::kChangeCreated) created.push_back(std::move(id));
    else if (e.kind == store::kChangeUpdated) updated.push_back(std::move(id));
    else if (e.kind == store::kChangeDestroyed) destroyed.push_back(std::move(id));
  }
  const std::set<std::string> destroyed_set(destroyed.begin(), destroyed.end());
  std::set<std::string> both;
  for (const auto& id : created)
    if (destroyed_set.contains(id)) both.insert(id);
  std::erase_if(created, [&](const std::string& id) { return both.contains(id); });
  std::erase_if(destroyed, [&](const std::string& id) { return both.contains(id); });
  const std::set<std::string> created_set(created.begin(), created.end());
  const std::set<std::string> destroyed_left(destroyed.begin(), destroyed.end());
  std::erase_if(updated, [&](const std::string& id) {
    return both.contains(id) || created_set.contains(id) || destroyed_left.contains(id);
  });

  json::object out;
  out["accountId"] = acct.account_id;
  out["oldState"] = since_arg->get_string();
  out["newState"] = std::to_string(new_state);
  out["hasMoreChanges"] = has_more;
  out["created"] = unique(created);
  out["updated"] = unique(updated);
  out["destroyed"] = unique(destroyed);
  co_return out;
}

}  // namespace mirvak::jmap
