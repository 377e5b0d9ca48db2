// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Email/changes on the account's email change log. A state is the account's
// "Email" counter; the log numbers its entries with the same counter, so the
// changes after state N are the entries numbered above N. The log names
// places (mailbox and UID); the object-id index names the Email that was at
// each, so a move (a "created" and a "destroyed" entry of one Email under
// one number) is an update of that Email.

#include "core/log.hpp"
#include "jmap/email/ids.hpp"
#include "jmap/email/methods.hpp"
#include "store/keys/values.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <map>

namespace mirvak::jmap {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kChangesLog = "mirvak_jmap";
constexpr std::size_t kMaxChanges = 500;
// The most entries one write may log under one change number that a page
// still reads whole.
constexpr std::size_t kMaxEntriesPerChange = 10000;

json::value changes_error(std::string_view type, std::string_view description) {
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

// What a window of the log did to each Email, in the order Emails were first
// named: created (absent before, present after), updated (present before and
// after) or destroyed (present before, absent after); an Email created and
// destroyed inside the window is left out. Within one change number, a
// "created" and a "destroyed" entry of the same Email are a move: an update.
struct Summary {
  json::array created, updated, destroyed;
};

Summary summarize(const std::vector<store::LoggedEmailChange>& entries, const std::vector<std::string>& ids) {
  struct Fate {
    std::uint8_t first = 0;  // the kind of its first event
    std::uint8_t last = 0;   // the kind of its last event
  };
  std::vector<std::string> order;
  std::map<std::string, Fate> fates;
  auto note = [&](const std::string& id, std::uint8_t kind) {
    auto [it, fresh] = fates.try_emplace(id, Fate{kind, kind});
    if (fresh) order.push_back(id);
    else it->second.last = kind;
  };
  std::size_t i = 0;
  while (i < entries.size()) {
    std::size_t j = i;
    while (j < entries.size() && entries[j].number == entries[i].number) ++j;
    // One change number: the kinds of each Email, a move folded into one update.
    std::vector<std::pair<std::string, std::uint8_t>> events;
    for (std::size_t k = i; k < j; ++k) {
      const std::uint8_t kind = entries[k].kind;
      if (kind != store::kChangeCreated && kind != store::kChangeUpdated && kind != store::kChangeDestroyed) continue;
      auto same = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.first == ids[k]; });
      if (same == events.end()) {
        events.emplace_back(ids[k], kind);
      } else if ((same->second == store::kChangeCreated && kind == store::kChangeDestroyed) ||
                 (same->second == store::kChangeDestroyed && kind == store::kChangeCreated)) {
        same->second = store::kChangeUpdated;
      } else if (kind != store::kChangeUpdated) {
        same->second = kind;
      }
    }
    for (const auto& [id, kind] : events) note(id, kind);
    i = j;
  }
  Summary out;
  for (const auto& id : order) {
    const Fate& f = fates.at(id);
    const bool before = f.first != store::kChangeCreated;
    const bool after = f.last != store::kChangeDestroyed;
    if (!before && after) out.created.emplace_back(id);
    else if (before && after) out.updated.emplace_back(id);
    else if (before && !after) out.destroyed.emplace_back(id);
  }
  return out;
}

}  // namespace

awaitable<json::value> email_changes(const CallContext& ctx, json::value arguments) {
  const BoundAccount& acct = *ctx.account;
  const store::Store& st = ctx.state.store;
  const json::object& args = arguments.get_object();
  const json::value* since_arg = args.if_contains("sinceState");
  if (!since_arg || !since_arg->is_string()) co_return changes_error("invalidArguments", "sinceState is required");
  const auto since = parse_state(since_arg->get_string());
  if (!since) co_return changes_error("cannotCalculateChanges", "unrecognised sinceState; re-fetch with Email/query");
  auto current = co_await st.email_state(acct.tenant, acct.account);
  if (!current) {
    MIRVAK_WARN(kChangesLog, "jmap email_state failed", {"error", current.error().to_string()});
    co_return changes_error("serverFail", "storage error");
  }
  if (*since > *current) co_return changes_error("cannotCalculateChanges", "sinceState is ahead of the current state");
  const std::size_t limit = max_changes(args);
  auto entries = co_await st.email_changes_since(acct.tenant, acct.account, *since, limit + 1);
  if (!entries) {
    MIRVAK_WARN(kChangesLog, "jmap change log read failed", {"error", entries.error().to_string()});
    co_return changes_error("serverFail", "storage error");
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
        MIRVAK_WARN(kChangesLog, "jmap change log read failed", {"error", whole.error().to_string()});
        co_return changes_error("serverFail", "storage error");
      }
      *entries = std::move(*whole);
      while (window < entries->size() && (*entries)[window].number == cut) ++window;
    }
  }
  const bool has_more = entries->size() > window;
  const std::uint64_t new_state = window == 0 ? *current : (*entries)[window - 1].number;

  entries->resize(window);
  std::vector<store::Place> places;
  places.reserve(window);
  for (const auto& e : *entries) places.emplace_back(e.mailbox, e.uid);
  auto ids = co_await email_ids_at(st, acct.tenant, acct.account, std::move(places));
  if (!ids) {
    MIRVAK_WARN(kChangesLog, "jmap Email ids could not be read", {"error", ids.error().to_string()});
    co_return changes_error("serverFail", "storage error");
  }
  Summary summary = summarize(*entries, *ids);

  json::object out;
  out["accountId"] = acct.account_id;
  out["oldState"] = since_arg->get_string();
  out["newState"] = std::to_string(new_state);
  out["hasMoreChanges"] = has_more;
  out["created"] = std::move(summary.created);
  out["updated"] = std::move(summary.updated);
  out["destroyed"] = std::move(summary.destroyed);
  co_return out;
}

}  // namespace mirvak::jmap
