// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Mailbox/get, Mailbox/query and Mailbox/changes over the store's mailbox
// records, the same ones IMAP LIST reads: a mailbox's id is the one the
// object-id index keeps for it (it stays through renames), its parent and
// leaf name follow from the path, and its role is the stored one or the
// default role of a top-level name. Reading the rows provisions
// the special-use mailboxes the account lacks, as LIST does.

#include "jmap/mailbox/methods.hpp"

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/unicode.hpp"
#include "jmap/mailbox/rows.hpp"
#include "jmap/state.hpp"
#include "store/mailboxes/mailbox.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <unordered_set>

namespace mirvak::jmap::mailbox {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kMailboxLog = "mirvak_jmap::mailbox";
// Bounds the \Seen count that load_rows takes for a mailbox's unread emails; the thread counts use
// the separate, lower limit below.
constexpr std::uint64_t kSeenScanCap = 500000;
// Bounds both scans in thread_counts, the one over thread pointers and the one over \Seen uids,
// since the two results are matched uid by uid.
constexpr std::uint64_t kThreadScanLimit = 20000;

// Errors travel as plain JSON values: load_rows wraps one in std::unexpected, and the method
// handler returns it as its whole answer.
json::value mailbox_method_error(std::string_view type, std::string_view description) {
  json::object o;
  o["type"] = type;
  o["description"] = description;
  return o;
}

// Used for log fields only. The comma depends on whether anything has been written yet, so
// {"Drafts", "Sent"} gives "Drafts,Sent" and an empty list gives an empty string.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// The mailbox's (threads, unread threads); none when threading is not on,
// the mailbox is too large for an exact count, or a read failed.
awaitable<std::optional<std::pair<std::uint64_t, std::uint64_t>>> thread_counts(const store::Store& st,
                                                                                const std::string& tenant,
                                                                                const std::string& account,
                                                                                const std::string& name) {
  // The result has two layers: the outer one tells whether the read succeeded, the inner one
  // whether there is a pointer list to count from.
  auto pointers = co_await st.mailbox_thread_pointers(tenant, account, name, kThreadScanLimit);
  if (!pointers) {
    MIRVAK_WARN(kMailboxLog, "jmap thread pointer scan failed", {"error", pointers.error().to_string()});
    co_return std::nullopt;
  }
  // An absent list is not an error. The metric and the debug line are kept for mode On, where size
  // is the reason, so accounts without threading do not add to them.
  if (!*pointers) {
    if (st.threads() == store::ThreadMode::On) {
      core::metrics::MBOX_THREAD_COUNT_UNBOUNDED.inc();
      MIRVAK_DEBUG(kMailboxLog, "mailbox too large for an exact thread count; reporting the Email counts",
                   {"mailbox", name});
    }
    co_return std::nullopt;
  }
  auto seen = co_await st.flagged_uids(tenant, account, name, "\\Seen", kThreadScanLimit);
  if (!seen) {
    MIRVAK_WARN(kMailboxLog, "jmap thread unread scan failed", {"error", seen.error().to_string()});
    co_return std::nullopt;
  }
  const std::unordered_set<std::uint64_t> seen_set(seen->begin(), seen->end());
  std::unordered_set<std::string> all, unread;
  // A thread is unread as soon as one of its messages in this mailbox lacks \Seen. With uids 1 and
  // 2 in thread A, uid 3 in thread B, and 1 and 3 seen, all is {A, B} and unread is {A}, which
  // gives (2, 1). The sets matter because several uids can share a thread.
  for (const auto& [uid, thread] : **pointers) {
    all.insert(thread);
    if (!seen_set.contains(uid)) unread.insert(thread);
  }
  co_return std::pair<std::uint64_t, std::uint64_t>(all.size(), unread.size());
}

}  // namespace

// Turns a store failure into the error a client sees. The detailed text goes only to the log; the
// client learns just whether the storage was unavailable, and so worth trying again, or failed
// otherwise.
json::value fail(const store::StoreError& error) {
  MIRVAK_WARN(kMailboxLog, "jmap mailbox operation failed", {"error", error.to_string()});
  if (error.unavailable()) return mailbox_method_error("serverUnavailable", "storage unavailable, try later");
  return mailbox_method_error("serverFail", "storage error");
}

// Takes the full path rather than the leaf, because the default roles belong to top-level names.
// The filter, the JSON output and the rename and delete rights all go through here, so they agree
// on a mailbox's role.
std::optional<std::string> effective_role(const Row& row) { return row.meta.effective_role(row.name); }

// Builds one Row for each mailbox that has an id. Failing to read names, metadata, ids or message
// totals fails the whole call, while failed provisioning, unread counts or thread counts are only
// logged and worked around. Tenant and account are taken by value, so the coroutine frame owns
// them across suspensions; the store is a reference and must outlive the call.
awaitable<std::expected<std::vector<Row>, json::value>> load_rows(const store::Store& st, std::string tenant,
                                                                   std::string account, bool count_unread,
                                                                   bool count_threads) {
  auto listed = co_await st.mailbox_names(tenant, account, store::kMaxMailboxes);
  if (!listed) co_return std::unexpected(fail(listed.error()));
  std::vector<std::string> names = std::move(*listed);
  // The inbox takes part even when the store does not list it. It still needs an id further down
  // to become a row.
  if (std::find(names.begin(), names.end(), store::kInbox) == names.end()) names.emplace_back(store::kInbox);

  // The roles present decide which special-use mailboxes are missing; LIST
  // provisions the same way.
  auto metas = co_await st.mailbox_metas(tenant, account, names);
  if (!metas) co_return std::unexpected(fail(metas.error()));
  std::vector<std::string> roles;
  // Metadata is matched to names by position, so names must not be reordered without loading metas
  // again. The view in stored points into metas and is valid only while that result is left alone.
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::optional<std::string_view> stored;
    if ((*metas)[i]) stored = *(*metas)[i];
    if (auto role = store::MailboxMeta::decode(stored).effective_role(names[i])) roles.push_back(*role);
  }
  auto created = co_await st.ensure_special_use(tenant, account, roles);
  // Missing special-use mailboxes do not stop the listing: on failure the names and metadata
  // already read are used as they are.
  if (!created) {
    MIRVAK_WARN(kMailboxLog, "special-use provisioning failed", {"error", created.error().to_string()});
  } else if (!created->empty()) {
    MIRVAK_INFO(kMailboxLog, "provisioned special-use mailboxes for a JMAP client", {"created", join(*created)});
    names.insert(names.end(), created->begin(), created->end());
    // Sorting comes first because std::unique removes only neighbouring duplicates, such as a
    // created name that was already in the list.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // The merge has shifted positions, so the old metadata no longer lines up. If Drafts lands
    // between Archive and Work, Work moves up one index, and without this reload Drafts would be
    // given Work's metadata.
    metas = co_await st.mailbox_metas(tenant, account, names);
    if (!metas) co_return std::unexpected(fail(metas.error()));
  }

  // Loaded after provisioning, so that mailboxes created just now are looked up too.
  auto ids = co_await load_mailbox_ids(st, tenant, account, names);
  if (!ids) co_return std::unexpected(fail(ids.error()));
  std::vector<Row> rows;
  rows.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    Row row;
    row.name = names[i];
    auto id = ids->id_of(row.name);
    // Gone since it was listed.
    if (!id) continue;
    row.id = std::move(*id);
    // If the parent path has no id, parent_id stays empty and the mailbox is shown with a null
    // parentId, like a top-level one.
    if (auto parent = store::parent_of(row.name)) row.parent_id = ids->id_of(*parent);
    std::optional<std::string_view> stored;
    if ((*metas)[i]) stored = *(*metas)[i];
    row.meta = store::MailboxMeta::decode(stored);
    auto total = co_await st.message_count(tenant, account, row.name);
    if (!total) co_return std::unexpected(fail(total.error()));
    row.total_emails = *total;
    // When this is skipped, unread_emails is not filled in, so a caller that passes false must not
    // show or compare it.
    if (count_unread) {
      auto seen = co_await st.count_flagged(tenant, account, row.name, "\\Seen", kSeenScanCap);
      if (!seen) {
        MIRVAK_WARN(kMailboxLog, "jmap unread count failed; reporting all as unread",
                    {"error", seen.error().to_string()});
        row.unread_emails = row.total_emails;
      } else {
        // The total and the seen count come from separate reads and can disagree. The values are
        // unsigned, so a total of 10 with 12 seen must give 0 instead of wrapping round to a huge
        // number.
        row.unread_emails = row.total_emails > *seen ? row.total_emails - *seen : 0;
      }
    }
    // An empty result is kept as it is; to_json then reports email counts in place of thread
    // counts.
    if (count_threads) row.threads = co_await thread_counts(st, tenant, account, row.name);
    rows.push_back(std::move(row));
  }
  co_return rows;
}

// Builds the complete object first and then removes what was not asked for. An empty optional
// means all properties, while an empty list leaves only the id.
json::object to_json(const Row& row, const std::optional<std::vector<std::string>>& properties) {
  json::object o;
  o["id"] = row.id;
  o["name"] = store::leaf(row.name);
  if (row.parent_id) o["parentId"] = *row.parent_id;
  else o["parentId"] = nullptr;
  const auto role = effective_role(row);
  if (role) o["role"] = *role;
  else o["role"] = nullptr;
  o["sortOrder"] = row.meta.sort_order.value_or(0);
  o["totalEmails"] = row.total_emails;
  o["unreadEmails"] = row.unread_emails;
  // Without thread counts each message is treated as its own thread: 40 emails with 3 unread are
  // reported as 40 threads with 3 unread. This is why unread_emails must be filled in even when
  // only unreadThreads is requested.
  o["totalThreads"] = row.threads ? row.threads->first : row.total_emails;
  o["unreadThreads"] = row.threads ? row.threads->second : row.unread_emails;
  // Decided by the effective role, not by the name, so whichever mailbox carries the inbox role
  // can be neither renamed nor deleted.
  const bool fixed = role && *role == "inbox";
  json::object rights;
  for (const char* r : {"mayReadItems", "mayAddItems", "mayRemoveItems", "maySetSeen", "maySetKeywords",
                        "mayCreateChild", "maySubmit"})
    rights[r] = true;
  rights["mayRename"] = !fixed;
  rights["mayDelete"] = !fixed;
  o["myRights"] = std::move(rights);
  // A mailbox with no stored subscription flag counts as subscribed. The isSubscribed filter in
  // mailbox_query uses the same default, and the two must stay alike.
  o["isSubscribed"] = row.meta.is_subscribed.value_or(true);
  if (properties) {
    // Keys are copied and erased in a second pass, because erasing from the object while looping
    // over it would disturb the iteration and leave the key views dangling.
    std::vector<std::string> drop;
    for (const auto& kv : o) {
      const std::string_view key = kv.key();
      if (key != "id" && std::find(properties->begin(), properties->end(), key) == properties->end())
        drop.emplace_back(key);
    }
    for (const auto& k : drop) o.erase(k);
  }
  return o;
}

}  // namespace mirvak::jmap::mailbox

namespace mirvak::jmap {

namespace json = boost::json;
using boost::asio::awaitable;
using mailbox::Row;

// Does the provisioning step of load_rows alone, without building rows. It returns nothing: each
// failure is logged and ends the work, so a caller cannot tell whether mailboxes were created.
awaitable<void> provision_special_use(const store::Store& st, const std::string& tenant, const std::string& account) {
  auto names = co_await st.mailbox_names(tenant, account, store::kMaxMailboxes);
  if (!names) {
    MIRVAK_WARN(mailbox::kMailboxLog, "special-use provisioning failed", {"error", names.error().to_string()});
    co_return;
  }
  auto metas = co_await st.mailbox_metas(tenant, account, *names);
  if (!metas) {
    MIRVAK_WARN(mailbox::kMailboxLog, "special-use provisioning failed", {"error", metas.error().to_string()});
    co_return;
  }
  std::vector<std::string> roles;
  // Collects the roles already taken, stored or default, pairing names and metadata by index;
  // ensure_special_use works from this list.
  for (std::size_t i = 0; i < names->size(); ++i) {
    std::optional<std::string_view> stored;
    if ((*metas)[i]) stored = *(*metas)[i];
    if (auto role = store::MailboxMeta::decode(stored).effective_role((*names)[i])) roles.push_back(*role);
  }
  auto created = co_await st.ensure_special_use(tenant, account, roles);
  if (!created)
    MIRVAK_WARN(mailbox::kMailboxLog, "special-use provisioning failed", {"error", created.error().to_string()});
  else if (!created->empty())
    MIRVAK_INFO(mailbox::kMailboxLog, "provisioned special-use mailboxes for a JMAP client", {"created", mailbox::join(*created)});
}

namespace {

// The names mailbox_get accepts in its properties argument. They match the keys to_json writes, so
// a new property has to be added in both places, and the array size raised with it.
constexpr std::array<std::string_view, 11> kMailboxProperties = {
    "id",           "name",          "parentId", "role",         "sortOrder", "totalEmails",
    "unreadEmails", "totalThreads", "unreadThreads", "myRights", "isSubscribed"};

json::value mailbox_error_of(std::string_view type, std::string_view description) {
  json::object o;
  o["type"] = type;
  o["description"] = description;
  return o;
}

// Accepts a null pointer, so the result of if_contains can be passed straight in. Both integer
// kinds are checked because Boost.JSON parses integers as int64 and uses uint64 only for those too
// large for it; a double such as 5.0 is refused.
bool is_non_negative_integer(const json::value* v) {
  return v && ((v->is_int64() && v->get_int64() >= 0) || v->is_uint64());
}

// Call only after is_non_negative_integer has passed: a negative int64 would turn into a very
// large number in the cast.
std::uint64_t as_u64(const json::value& v) {
  return v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
}

}  // namespace

// Checks the properties, reads the state and then the rows, and picks rows by id. The arguments
// must already be a JSON object. They are held by value, so the references into them stay valid
// across each co_await.
awaitable<json::value> mailbox_get(const CallContext& ctx, json::value arguments) {
  const BoundAccount& acct = *ctx.account;
  const json::object& args = arguments.get_object();
  std::optional<std::vector<std::string>> properties;
  // Both counts start on because absent or null properties mean the full object, which shows them.
  bool count_unread = true;
  bool count_threads = true;
  if (const json::value* p = args.if_contains("properties"); p && !p->is_null()) {
    if (!p->is_array()) co_return mailbox_error_of("invalidArguments", "properties must be an array or null");
    // Creates the list before any name is added, so an empty array stays distinct from null: it
    // yields objects with only an id, not full ones.
    properties.emplace();
    for (const auto& e : p->get_array()) {
      if (!e.is_string()) co_return mailbox_error_of("invalidArguments", "each property must be a string");
      const std::string_view name(e.get_string());
      if (std::find(kMailboxProperties.begin(), kMailboxProperties.end(), name) == kMailboxProperties.end())
        co_return mailbox_error_of("invalidArguments", "unknown Mailbox property: " + std::string(name));
      properties->emplace_back(name);
    }
    // unreadThreads also asks for the email count, since to_json falls back to it when a mailbox
    // has no thread counts. Asking for just name and role turns both scans off.
    count_unread = std::any_of(properties->begin(), properties->end(),
                               [](const std::string& s) { return s == "unreadEmails" || s == "unreadThreads"; });
    count_threads = std::any_of(properties->begin(), properties->end(),
                                [](const std::string& s) { return s == "totalThreads" || s == "unreadThreads"; });
  }
  // The state is read before the data: a change made while they are read
  // moves the state past the one answered, so the client is shown it again
  // by /changes instead of missing it.
  auto state = co_await checked_state(ctx.state.store, acct.tenant, acct.account);
  if (!state) co_return std::move(state).error();
  auto rows = co_await mailbox::load_rows(ctx.state.store, acct.tenant, acct.account, count_unread, count_threads);
  if (!rows) co_return std::move(rows).error();
  json::array list;
  json::array not_found;
  const json::value* ids = args.if_contains("ids");
  // No ids means every mailbox. Otherwise the list follows the order of the request, and ids that
  // match no row go to notFound without failing the call.
  if (!ids || ids->is_null()) {
    for (const auto& r : *rows) list.emplace_back(mailbox::to_json(r, properties));
  } else if (ids->is_array()) {
    for (const auto& e : ids->get_array()) {
      if (!e.is_string()) co_return mailbox_error_of("invalidArguments", "each id must be a string");
      const std::string_view id(e.get_string());
      auto it = std::find_if(rows->begin(), rows->end(), [&](const Row& r) { return r.id == id; });
      if (it != rows->end()) list.emplace_back(mailbox::to_json(*it, properties));
      else not_found.emplace_back(id);
    }
  } else {
    co_return mailbox_error_of("invalidArguments", "ids must be an array or null");
  }
  json::object out;
  out["accountId"] = acct.account_id;
  out["state"] = std::move(*state);
  out["list"] = std::move(list);
  out["notFound"] = std::move(not_found);
  co_return out;
}

// Validates the filter and sort before any store read, then loads the rows, filters, sorts, and
// cuts out one page of ids.
awaitable<json::value> mailbox_query(const CallContext& ctx, json::value arguments) {
  const BoundAccount& acct = *ctx.account;
  const json::object& args = arguments.get_object();

  struct Filter {
    // The outer optional says whether the condition was given, the inner one which value it wants,
    // with empty standing for null. So {"role": null} keeps only mailboxes without a role, while
    // leaving role out keeps them all.
    std::optional<std::optional<std::string>> parent, role;
    std::optional<std::string> name;
    std::optional<bool> has_any_role, is_subscribed;
  } filter;
  if (const json::value* f = args.if_contains("filter"); f && !f->is_null()) {
    if (!f->is_object()) co_return mailbox_error_of("unsupportedFilter", "filter must be a FilterCondition object");
    std::vector<std::string_view> keys;
    for (const auto& kv : f->get_object()) keys.push_back(kv.key());
    // Conditions are checked in name order, so when several are wrong the error reported does not
    // depend on the order in which the client wrote them.
    std::sort(keys.begin(), keys.end());
    for (auto key : keys) {
      const json::value& v = f->get_object().at(key);
      if (key == "name") {
        if (!v.is_string()) co_return mailbox_error_of("invalidArguments", "name must be a string");
        filter.name = std::string(v.get_string());
      } else if (key == "role") {
        // The conditional has type optional<string>, so a null still sets the outer optional and
        // leaves just the inner one empty. Assigning a bare std::nullopt would clear the outer one
        // and drop the condition; parentId below relies on the same thing.
        filter.role = v.is_string() ? std::optional<std::string>(std::string(v.get_string())) : std::nullopt;
      } else if (key == "parentId") {
        filter.parent = v.is_string() ? std::optional<std::string>(std::string(v.get_string())) : std::nullopt;
      } else if (key == "hasAnyRole") {
        if (!v.is_bool()) co_return mailbox_error_of("invalidArguments", "hasAnyRole must be a boolean");
        filter.has_any_role = v.get_bool();
      } else if (key == "isSubscribed") {
        if (!v.is_bool()) co_return mailbox_error_of("invalidArguments", "isSubscribed must be a boolean");
        filter.is_subscribed = v.get_bool();
      } else {
        co_return mailbox_error_of("unsupportedFilter", "unsupported Mailbox filter condition: " + std::string(key));
      }
    }
  }

  struct Key {
    bool by_name;
    bool ascending;
  };
  std::vector<Key> sort;
  if (const json::value* s = args.if_contains("sort"); s && s->is_array()) {
    for (const auto& e : s->get_array()) {
      const json::value* p = e.is_object() ? e.get_object().if_contains("property") : nullptr;
      const std::string_view prop = p && p->is_string() ? std::string_view(p->get_string()) : std::string_view();
      // Also catches elements that are not objects, for which p is null, so the get_object call
      // below is reached only with a real object.
      if (!p || !p->is_string() || (prop != "name" && prop != "sortOrder"))
        co_return mailbox_error_of("unsupportedSort", "unsupported Mailbox sort property: " +
                                                  (p && p->is_string() ? std::string(prop) : std::string("(missing)")));
      const json::value* asc = e.get_object().if_contains("isAscending");
      sort.push_back({prop == "name", asc && asc->is_bool() ? asc->get_bool() : true});
    }
  }

  // The state is read before the data: a change made while they are read
  // moves the state past the one answered, so the client is shown it again
  // by /changes instead of missing it.
  auto state = co_await checked_state(ctx.state.store, acct.tenant, acct.account);
  if (!state) co_return std::move(state).error();
  // Unread counting is off because the answer holds only ids; the filter and sort here must
  // therefore not use unread_emails.
  auto rows = co_await mailbox::load_rows(ctx.state.store, acct.tenant, acct.account, false);
  if (!rows) co_return std::move(rows).error();
  std::vector<Row> kept;
  for (auto& r : *rows) {
    const auto role = mailbox::effective_role(r);
    const auto& parent = r.parent_id;
    if (filter.parent) {
      // With a wanted id, rows whose parent is missing or different are skipped; with a wanted
      // null, rows that have any parent are skipped. The role test below has the same form.
      if (*filter.parent ? !(parent && *parent == **filter.parent) : parent.has_value()) continue;
    }
    if (filter.name && store::leaf(r.name) != *filter.name) continue;
    if (filter.role) {
      if (*filter.role ? !(role && *role == **filter.role) : role.has_value()) continue;
    }
    if (filter.has_any_role && role.has_value() != *filter.has_any_role) continue;
    if (filter.is_subscribed && r.meta.is_subscribed.value_or(true) != *filter.is_subscribed) continue;
    kept.push_back(std::move(r));
  }
  // The first sort key that differs decides, and the full path settles what is left, so pages
  // fetched by separate calls follow one order. With equal sortOrder values, Archive comes before
  // Work even when sortOrder is descending.
  std::stable_sort(kept.begin(), kept.end(), [&](const Row& a, const Row& b) {
    for (const auto& k : sort) {
      int c = 0;
      if (k.by_name) {
        // Names are compared in lower case, so "work" and "Work" tie here and the next key or the
        // path decides.
        const auto la = core::to_lower_full(store::leaf(a.name)), lb = core::to_lower_full(store::leaf(b.name));
        c = la < lb ? -1 : (lb < la ? 1 : 0);
      } else {
        const auto sa = a.meta.sort_order.value_or(0), sb = b.meta.sort_order.value_or(0);
        c = sa < sb ? -1 : (sb < sa ? 1 : 0);
      }
      if (c != 0) return k.ascending ? c < 0 : c > 0;
    }
    return a.name < b.name;
  });

  const json::value* pos = args.if_contains("position");
  const std::uint64_t position = is_non_negative_integer(pos) ? as_u64(*pos) : 0;
  const json::value* lim = args.if_contains("limit");
  std::uint64_t limit = 512;
  // A request may lower the page size but not raise it: 1000 becomes 512, and the value in force
  // is sent back as limit. A limit of 0 returns no ids but still gives the total.
  if (is_non_negative_integer(lim)) limit = std::min<std::uint64_t>(as_u64(*lim), 512);
  json::array ids;
  // With 5 rows kept, position 2 and limit 2, this returns the rows at indexes 2 and 3. A position
  // past the end gives an empty list, not an error.
  for (std::uint64_t i = position; i < kept.size() && ids.size() < limit; ++i) ids.emplace_back(kept[i].id);

  json::object out;
  out["accountId"] = acct.account_id;
  out["queryState"] = std::move(*state);
  out["canCalculateChanges"] = false;
  out["position"] = position;
  out["limit"] = limit;
  // Counts the rows left after filtering, before the page is cut, so a client can tell how many
  // more there are to fetch.
  out["total"] = kept.size();
  out["ids"] = std::move(ids);
  co_return out;
}

// Gives the same error to every call without looking at the arguments or the store, so a client
// holding an older state has to fetch the mailboxes again.
awaitable<json::value> mailbox_changes(const CallContext&, json::value) {
  co_return mailbox_error_of("cannotCalculateChanges", "Mailbox changes are not tracked; re-read Mailbox/get");
}

}  // namespace mirvak::jmap
