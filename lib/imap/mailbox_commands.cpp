// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The mailbox commands: LIST, LSUB, STATUS, CREATE, RENAME, COPY, MOVE,
// EXPUNGE, UID EXPUNGE and CLOSE.
//
// Names cross the wire in the session's form (modified UTF-7, or UTF-8
// after ENABLE UTF8=ACCEPT) and are stored as UTF-8 paths; `resolve`
// decodes what the client sends and mailbox_name_out encodes what goes
// back. LIST patterns are matched against the names in their wire form,
// so a client matches what it will be shown.

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "imap/mailbox_args.hpp"
#include "imap/mailbox_internal.hpp"
#include "imap/mailbox_name.hpp"
#include "imap/rights.hpp"
#include "imap/sequence_set.hpp"
#include "imap/session_internal.hpp"
#include "store/mailboxes/acl.hpp"
#include "store/mailboxes/flags.hpp"
#include "store/mailboxes/mailbox.hpp"
#include "store/store.hpp"

namespace mirvak::imap {

namespace {

// Limit handed to the store when mailbox_paths reads names; INBOX may still be added on top of it.
constexpr std::uint64_t kListLimit = 512;
// Bounds both kinds of rename: for INBOX it is compared with the number of UIDs, for other
// mailboxes it is passed to the store with the plan.
constexpr std::uint64_t kRenameMessageLimit = 10000;
constexpr std::uint64_t kUnseenScanCap = 500000;
// Equal to kPerMessageStatusLimit. DELETED is refused above that count before the scan starts, so
// the cap covers the largest mailbox let through; raise both together.
constexpr std::uint64_t kDeletedScanCap = 50000;
// The limit is inclusive: 50000 messages are still counted, 50001 are refused.
constexpr std::uint64_t kPerMessageStatusLimit = 50000;
// 1100 UIDs are thus read as batches of 512, 512 and 76.
constexpr std::size_t kSizeBatch = 512;
constexpr std::string_view kInboxMovesLog = "imap rename INBOX (messages moved, INBOX kept)";

// The standard special-use mailboxes are created by LIST unless
// MIRVAK_IMAP_SPECIAL_USE is "0", "false" or "off".
bool special_use_provisioning() {
  // The static is initialised once, on the first call, so a later change of the environment has no
  // effect until the process restarts. The comparison is exact: "OFF" or an empty value leaves
  // provisioning on.
  static const bool on = [] {
    const char* v = std::getenv("MIRVAK_IMAP_SPECIAL_USE");
    if (v == nullptr) return true;
    std::string_view s(v);
    return !(s == "0" || s == "false" || s == "off");
  }();
  return on;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// A mailbox a command works on: whose records, where, and what the user
// may do there.
struct Target {
  std::string tenant;
  std::string owner;
  // Used only to build the name under which a client sees a mailbox of another user; the store is
  // addressed by `tenant`, `owner` and `path`.
  std::string owner_address;
  // Stored form, not wire form. Commands compare it directly with other stored paths, so it must
  // be canonical.
  std::string path;
  store::Rights rights;
  bool own = true;
};

// The path is made canonical here, in one place, because rename and INBOX checks compare paths as
// plain strings.
Target target_of(const Access& a) {
  return Target{a.tenant, a.owner, a.owner_address, store::canonical_mailbox_path(a.path), a.rights, a.own};
}

// Whether the name cannot be read in the session's form (modified UTF-7,
// or UTF-8 after ENABLE UTF8=ACCEPT): a client error, answered BAD.
bool badly_encoded(const Session& ss, std::string_view name) {
  // A name that cannot be normalised at all gives false: that is not an encoding error, and the
  // lookup that follows answers it.
  auto normalized = normalize_mailbox(name);
  return normalized && !mailbox_name_in(*normalized, ss.utf8);
}

// Locates a client's mailbox name with the user's rights there; the error
// is the reply text. With `must_exist` a name without a mailbox behind it
// is refused as well.
awaitable<std::variant<Target, std::string>> find_target(Session& ss, std::string name, bool must_exist) {
  using R = std::variant<Target, std::string>;
  // The alternative is named by index so that a string literal plainly lands in the error slot,
  // which callers test with index() == 1.
  if (!ss.account) co_return R(std::in_place_index<1>, "NO login first");
  // Tested before the lookup, so that an unreadable name gets its own reply text instead of
  // whatever the access check would say.
  if (badly_encoded(ss, name)) co_return R(std::in_place_index<1>, std::string(kBadMailboxEncoding));
  auto access = co_await mailbox_access(ss, std::move(name));
  if (!access) co_return R(std::in_place_index<1>, std::string(access.error().body()));
  Target t = target_of(*access);
  // STATUS and RENAME pass false because they settle existence themselves later; COPY and MOVE
  // pass true, as their destination has to be there before anything is written.
  if (must_exist) {
    auto exists = co_await ss.s->store.mailbox_exists(t.tenant, t.owner, t.path);
    if (!exists) co_return R(std::in_place_index<1>, "NO storage error");
    if (!*exists) co_return R(std::in_place_index<1>, "NO [NONEXISTENT] no such mailbox");
  }
  co_return R(std::in_place_index<0>, std::move(t));
}

// The selected mailbox with the user's rights, read again.
awaitable<std::variant<Target, std::string>> selected_target(Session& ss) {
  using R = std::variant<Target, std::string>;
  // Rights may have changed since SELECT, so a command goes by what is read now and not by what
  // held when the mailbox was opened.
  auto access = co_await selected_access(ss);
  if (!access)
    co_return R(std::in_place_index<1>, access.error().kind == AccessError::Kind::Storage
                                            ? "NO storage error"
                                            : "NO select a mailbox first");
  Target t = target_of(*access);
  // The selection's own path replaces the one from target_of, so that store calls and the
  // session's view refer to the mailbox in the same spelling.
  t.path = ss.sel->path;
  co_return R(std::in_place_index<0>, std::move(t));
}

// The name a client knows a mailbox by, in the session's form.
std::string client_name(const Session& ss, const Target& t) {
  // Another user's mailbox needs the owner in its name; the bare path would read as one of the
  // client's own mailboxes.
  return mailbox_name_out(t.own ? t.path : shared_path(t.owner_address, t.path), ss.utf8);
}

// The denial for a missing right: NOPERM when the user may see the
// mailbox, else the same answer as for a mailbox that does not exist.
std::string deny(const Target& t, std::string_view phrase) {
  if (t.rights.has(store::Rights::kLookup))
    return "NO [NOPERM] insufficient rights: " + std::string(phrase) + " required";
  return "NO [NONEXISTENT] no such mailbox";
}

// Letters given together, as in "te", are turned into one set of rights and tested in one call.
bool holds(const Target& t, std::string_view letters) { return t.rights.contains(store::Rights::parse_lenient(letters)); }

// ---- STATUS ---------------------------------------------------------------

struct StatusFailure {
  // Store is the default kind, so a plain StatusFailure{} means a storage error throughout
  // status_values.
  enum class Kind { Store, NoMailbox, Limit } kind = Kind::Store;
  std::string text;  // the refused items, for Limit
  std::uint64_t messages = 0;
  // Wording for the log of list_status; status_cmd builds its own replies from the fields.
  std::string describe() const {
    switch (kind) {
      case Kind::Store: return "storage error";
      case Kind::NoMailbox: return "no such mailbox";
      case Kind::Limit: return text + " over " + std::to_string(messages) + " messages";
    }
    return "storage error";
  }
};

// Reads the message count and the next UID for any request and the other counters only when asked
// for, as those need further reads. The strings and items are taken by value so that they live in
// the coroutine's frame across its suspensions; the store is a reference and must outlive the
// call.
awaitable<std::variant<StatusValues, StatusFailure>> status_values(const store::Store& st, std::string tenant,
                                                                  std::string user, std::string path,
                                                                  std::vector<StatusItem> items) {
  using R = std::variant<StatusValues, StatusFailure>;
  auto wants = [&](StatusItem i) { return std::find(items.begin(), items.end(), i) != items.end(); };
  auto count = co_await st.message_count(tenant, user, path);
  auto next = co_await st.uidnext(tenant, user, path);
  if (!count || !next) co_return R(StatusFailure{});
  // A count of zero may mean an empty mailbox or none at all, so only then is existence looked up.
  // If that lookup fails, the mailbox is reported as empty.
  if (*count == 0) {
    auto exists = co_await st.mailbox_exists(tenant, user, path);
    if (exists && !*exists) co_return R(StatusFailure{StatusFailure::Kind::NoMailbox, {}, 0});
  }
  StatusValues v;
  v[StatusItem::Messages] = *count;
  // UIDs start at 1 in IMAP, so a stored 0 is shown as 1.
  v[StatusItem::Uidnext] = *next == 0 ? 1 : *next;
  // Fixed value, repeated in the COPYUID code of copy_move_cmd. The two must stay the same, since
  // a client ties the UIDs it is told to this number.
  v[StatusItem::Uidvalidity] = 1;
  if (wants(StatusItem::Unseen)) {
    auto seen = co_await st.count_flagged(tenant, user, path, "\\Seen", kUnseenScanCap);
    if (!seen) {
      MIRVAK_WARN(kLog, "status unseen scan failed", {"error", seen.error().to_string()});
      co_return R(StatusFailure{});
    }
    // The two counts come from separate reads and may disagree. With 5 messages and 6 seen, the
    // subtraction would wrap around to a huge unsigned number, so the result is held at 0.
    v[StatusItem::Unseen] = *seen > *count ? 0 : *count - *seen;
  }
  if (wants(StatusItem::Highestmodseq)) {
    // Read by tenant and user without a path, so it belongs to the account and not to the one
    // mailbox.
    auto state = co_await st.email_state(tenant, user);
    if (!state) {
      MIRVAK_WARN(kLog, "status highestmodseq read failed", {"error", state.error().to_string()});
      co_return R(StatusFailure{});
    }
    v[StatusItem::Highestmodseq] = *state;
  }
  // Refused before either of the two scans begins, so a request too large for them costs no
  // per-message reads. The other items carry no such limit.
  if ((wants(StatusItem::Size) || wants(StatusItem::Deleted)) && *count > kPerMessageStatusLimit) {
    std::vector<std::string> names;
    for (auto i : items)
      if (i == StatusItem::Size || i == StatusItem::Deleted) names.emplace_back(status_item_name(i));
    // The names keep the client's order: a request for SIZE and DELETED on 60000 messages gives
    // the text "SIZE and DELETED" with the count 60000.
    co_return R(StatusFailure{StatusFailure::Kind::Limit, join(names, " and "), *count});
  }
  if (wants(StatusItem::Deleted)) {
    auto deleted = co_await st.count_flagged(tenant, user, path, "\\Deleted", kDeletedScanCap);
    if (!deleted) {
      MIRVAK_WARN(kLog, "status deleted scan failed", {"error", deleted.error().to_string()});
      co_return R(StatusFailure{});
    }
    v[StatusItem::Deleted] = *deleted;
  }
  if (wants(StatusItem::Size)) {
    auto uids = co_await st.list_uids(tenant, user, path);
    if (!uids) {
      MIRVAK_WARN(kLog, "status size uid scan failed", {"error", uids.error().to_string()});
      co_return R(StatusFailure{});
    }
    std::uint64_t size = 0;
    for (std::size_t at = 0; at < uids->size(); at += kSizeBatch) {
      // The end is clamped to the list's size, which matters for the last batch. The vector is a
      // fresh copy because it is moved into the call.
      std::vector<std::uint64_t> batch(uids->begin() + static_cast<std::ptrdiff_t>(at),
                                       uids->begin() + static_cast<std::ptrdiff_t>(std::min(uids->size(), at + kSizeBatch)));
      auto rows = co_await st.message_records_batch(tenant, user, path, std::move(batch));
      if (!rows) {
        MIRVAK_WARN(kLog, "status size batch failed", {"error", rows.error().to_string()});
        co_return R(StatusFailure{});
      }
      for (const auto& row : *rows) {
        // A UID without a record adds nothing; a message may disappear between the listing and the
        // batch read.
        if (!row) continue;
        std::uint64_t add = row->meta.size;
        // Saturating addition: the room left is compared before adding, so the sum stops at the
        // largest value instead of wrapping to a small one.
        size = add > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                       : size + add;
      }
    }
    v[StatusItem::Size] = size;
  }
  co_return R(std::move(v));
}

// Refusals come in order: syntax as BAD, then the name, then the right to read, then what
// status_values reports. The untagged STATUS line goes out only when all counters are there.
awaitable<void> status_cmd(Session& ss, const CommandLine& cmd) {
  auto parsed = parse_status_request(cmd.args);
  if (parsed.index() == 1) co_return co_await ss.reply(cmd.tag, "BAD " + std::get<1>(parsed));
  auto& req = std::get<0>(parsed);
  // Existence is not asked for here, which spares a read: status_values checks it when the mailbox
  // has no messages.
  auto where = co_await find_target(ss, req.mailbox, false);
  if (where.index() == 1) co_return co_await ss.reply(cmd.tag, std::get<1>(where));
  const Target t = std::get<0>(where);
  if (!holds(t, "r")) co_return co_await ss.reply(cmd.tag, deny(t, "the \"r\" right"));
  auto values = co_await status_values(ss.s->store, t.tenant, t.owner, t.path, req.items);
  if (values.index() == 1) {
    const auto& f = std::get<1>(values);
    // Each kind replies and ends the coroutine, so past this block `values` holds the counters.
    switch (f.kind) {
      case StatusFailure::Kind::Store: co_return co_await ss.reply(cmd.tag, "NO storage error");
      case StatusFailure::Kind::NoMailbox: co_return co_await ss.reply(cmd.tag, "NO [NONEXISTENT] no such mailbox");
      case StatusFailure::Kind::Limit:
        co_return co_await ss.reply(cmd.tag, "NO [LIMIT] " + f.text + " cannot be computed for a mailbox of " +
                                                 std::to_string(f.messages) + " messages (limit " +
                                                 std::to_string(kPerMessageStatusLimit) + ")");
    }
  }
  // The name is built from the target, not echoed from the request, and thus has the form LIST
  // shows.
  co_await ss.send(status_response(client_name(ss, t), req.items, std::get<0>(values)));
  co_await ss.reply(cmd.tag, "OK status done");
}

// ---- LIST and LSUB --------------------------------------------------------

// Writes the STATUS line of one listed mailbox, or nothing when its
// counters cannot be had.
awaitable<void> list_status(Session& ss, const std::string& tenant, const std::string& owner, const std::string& path,
                            const std::string& listed, const std::vector<StatusItem>& items) {
  // The two steps are kept apart so that a failure drops just this line; the LIST that called goes
  // on with the next mailbox.
  auto values = co_await status_values(ss.s->store, tenant, owner, path, items);
  if (values.index() == 1) {
    MIRVAK_WARN(kLog, "list-status omitted", {"mailbox", listed}, {"failure", std::get<1>(values).describe()});
    co_return;
  }
  co_await ss.send(status_response(listed, items, std::get<0>(values)));
}

struct SharedEntry {
  std::string listed;  // the name under "Other Users", stored form
  store::Rights rights;
};

// The mailboxes of other users of the tenant that this user may look up,
// in the order of the sharing index. Failures are logged and give none.
awaitable<std::vector<SharedEntry>> shared_listing(Session& ss) {
  // Runs in two reads: the sharing index gives the candidates, then one call fetches the user's
  // rights on all of them. The second decides, since a row in the index alone does not prove the
  // lookup right.
  std::vector<SharedEntry> out;
  auto me = own_principal(ss);
  if (!me) co_return out;
  const auto& st = ss.s->store;
  auto rows = co_await st.shared_with(me->tenant, me->user);
  if (!rows) {
    MIRVAK_WARN(kLog, "shared-mailbox listing failed", {"error", rows.error().to_string()});
    co_return out;
  }
  // Nothing shared, so the rights query is spared.
  if (rows->empty()) co_return out;
  std::vector<std::pair<std::string, std::string>> pairs;
  // Pairs are built in row order; the loop below relies on the rights coming back in that order.
  for (const auto& r : *rows) pairs.emplace_back(r.owner, r.mailbox);
  auto rights = co_await st.mailbox_rights_many(me->tenant, me->user, me->account, std::move(pairs));
  if (!rights) {
    MIRVAK_WARN(kLog, "shared-mailbox rights read failed", {"error", rights.error().to_string()});
    co_return out;
  }
  // Bounded by both sizes, so a shorter rights list cannot be read past its end; rows without an
  // answer are left out.
  for (std::size_t i = 0; i < rows->size() && i < rights->size(); ++i) {
    // Without the lookup right the mailbox must not show up at all, in line with the answer `deny`
    // gives for it.
    if (!(*rights)[i].has(store::Rights::kLookup)) continue;
    const auto& r = (*rows)[i];
    // A grant records no label; the owner's address then names the share.
    const std::string label = r.value.empty() || !core::is_valid_utf8(r.value) ? r.owner : r.value;
    out.push_back(SharedEntry{shared_path(label, r.mailbox), (*rights)[i]});
  }
  co_return out;
}

// Serves LIST and LSUB in one pass: build the full patterns, read the user's names and metadata,
// create missing special-use mailboxes (LIST only), write the own mailboxes, then the shared ones.
// All metadata is gathered before the first line is sent, because the attributes of a mailbox
// depend on the mailboxes below it.
awaitable<void> list_cmd(Session& ss, const CommandLine& cmd, bool lsub) {
  const std::string word = lsub ? "LSUB" : "LIST";
  if (!ss.tenant || !ss.account) co_return co_await ss.reply(cmd.tag, "NO login first");
  ListRequest req;
  // LSUB takes a reference and a pattern and no options, so the selection, RETURN and STATUS
  // fields keep their defaults.
  if (lsub) {
    auto [reference, pattern] = split_two_args(cmd.args);
    req.reference = std::move(reference);
    req.patterns.push_back(std::move(pattern));
  } else {
    auto parsed = parse_list_command(cmd.args);
    if (parsed.index() == 1) co_return co_await ss.reply(cmd.tag, "BAD " + std::get<1>(parsed));
    req = std::move(std::get<0>(parsed));
  }
  // A single empty pattern asks for the hierarchy separator and not for mailboxes. It is answered
  // before any store read, whatever the reference says.
  if (req.patterns.size() == 1 && req.patterns[0].empty()) {
    co_await ss.send("* " + word + " (\\Noselect) \"/\" \"\"\r\n");
    co_return co_await ss.reply(cmd.tag, "OK " + word + " done");
  }
  std::vector<std::string> full;
  // Plain concatenation, with no separator put in: "Work/" and "%" give "Work/%", while "Work" and
  // "%" give "Work%".
  for (const auto& p : req.patterns) full.push_back(req.reference + p);
  auto matches_any = [&](std::string_view wire) {
    return std::any_of(full.begin(), full.end(), [&](const std::string& p) { return list_name_matches(p, wire); });
  };

  const auto& st = ss.s->store;
  const std::string tenant = *ss.tenant, user = *ss.account;
  auto names = co_await mailbox_paths(st, tenant, user);
  // Entry i belongs to names[i]. The code below depends on that, so `names` must not change
  // without this being read again.
  auto metas_read = co_await st.mailbox_metas(tenant, user, names);
  if (!lsub && special_use_provisioning()) {
    // Collects the roles already taken, so that ensure_special_use knows which ones the user has.
    std::vector<std::string> roles;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::optional<std::string_view> stored;
      if (metas_read && (*metas_read)[i]) stored = *(*metas_read)[i];
      // The name is passed along with the stored record, so a mailbox without a record is still
      // examined for a role.
      if (auto role = store::MailboxMeta::decode(stored).effective_role(names[i])) roles.push_back(*role);
    }
    auto created = co_await st.ensure_special_use(tenant, user, roles);
    if (!created) {
      MIRVAK_WARN(kLog, "special-use provisioning failed", {"error", created.error().to_string()});
    } else if (!created->empty()) {
      MIRVAK_INFO(kLog, "provisioned special-use mailboxes", {"created", join(*created, ",")});
      names.insert(names.end(), created->begin(), created->end());
      // New names were appended at the end. Sorting restores the order in which lines are sent,
      // and unique needs equal names side by side to drop them.
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      // The insertions shifted the positions, so the earlier metadata no longer lines up with the
      // names.
      metas_read = co_await st.mailbox_metas(tenant, user, names);
    }
  }
  struct Own {
    // The two forms have different uses: `path` finds children and addresses the store, `wire` is
    // matched against patterns and sent.
    std::string path, wire;
    bool subscribed = true;
    std::optional<std::string_view> attribute;
  };
  std::vector<Own> own;
  own.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::optional<std::string_view> stored;
    // A failed metadata read does not stop the listing; the mailboxes are then treated as having
    // no record.
    if (metas_read && (*metas_read)[i]) stored = *(*metas_read)[i];
    auto meta = store::MailboxMeta::decode(stored);
    // A mailbox with no recorded choice counts as subscribed; only an explicit false hides it from
    // LSUB.
    Own o{names[i], mailbox_name_out(names[i], ss.utf8), meta.is_subscribed.value_or(true), std::nullopt};
    if (auto role = meta.effective_role(names[i])) o.attribute = store::special_use_attribute(*role);
    own.push_back(std::move(o));
  }

  for (const auto& o : own) {
    if (!matches_any(o.wire)) continue;
    if (lsub && !o.subscribed) continue;
    // The slash keeps siblings apart: "Work/" is a prefix of "Work/2024" but not of "Workshop".
    const std::string child = o.path + "/";
    bool has_children = false, childinfo = false;
    for (const auto& other : own) {
      if (!other.path.starts_with(child)) continue;
      // Any depth counts: "Work/2024/Q1" alone is enough to give "Work" children.
      has_children = true;
      // RECURSIVEMATCH reports a subscribed descendant only when the patterns miss it, as it would
      // otherwise have its own line. With "%" and a subscribed "Work/Q1", "Work" gets the mark,
      // because "%" stops at the slash.
      if (req.recursive_match && other.subscribed && !matches_any(other.wire)) childinfo = true;
    }
    // An unsubscribed mailbox is normally left out under SUBSCRIBED, but stays when it has to
    // carry CHILDINFO for a descendant the client would not see otherwise.
    if (!childinfo && req.select_subscribed && !o.subscribed) continue;
    std::string attrs = has_children ? "\\HasChildren" : "\\HasNoChildren";
    // The attribute is shown only when the client named SUBSCRIBED as a selection or RETURN
    // option.
    if (o.subscribed && (req.select_subscribed || req.return_subscribed)) attrs += " \\Subscribed";
    if (o.attribute) {
      attrs += ' ';
      attrs += *o.attribute;
    }
    std::string line = "* " + word + " (" + attrs + ") \"/\" " + imap::quoted(o.wire);
    if (childinfo) line += " (\"CHILDINFO\" (\"SUBSCRIBED\"))";
    line += "\r\n";
    co_await ss.send(line);
    // Sent right after the mailbox's own line, and under the same wire name, so the client can
    // join the two.
    if (req.status_items) co_await list_status(ss, tenant, user, o.path, o.wire, *req.status_items);
  }
  // Mailboxes other users of the tenant share with this one, after the own.
  auto shared = co_await shared_listing(ss);
  for (std::size_t i = 0; i < shared.size(); ++i) {
    // Entries hold the stored form, so they are encoded before matching, as the own names were.
    const std::string wire = mailbox_name_out(shared[i].listed, ss.utf8);
    if (!matches_any(wire)) continue;
    const std::string child = shared[i].listed + "/";
    // Children are sought among the shared entries alone, so a child this user may not look up
    // does not reveal itself through \HasChildren.
    bool has_children = std::any_of(shared.begin(), shared.end(),
                                    [&](const SharedEntry& e) { return e.listed.starts_with(child); });
    std::string attrs = has_children ? "\\HasChildren" : "\\HasNoChildren";
    // Shared mailboxes are treated as subscribed throughout: a SUBSCRIBED selection does not
    // filter them, and LSUB lists them too.
    if (req.select_subscribed || req.return_subscribed) attrs += " \\Subscribed";
    co_await ss.send("* " + word + " (" + attrs + ") \"/\" " + imap::quoted(wire) + "\r\n");
    if (!req.status_items) continue;
    // A SharedEntry keeps no owner or path, so the name just sent is resolved again to find where
    // the records are.
    auto access = co_await mailbox_access(ss, wire);
    // Lookup was enough to be listed, but counters need the read right. Without it the mailbox
    // stays in the listing and only its STATUS line is missing.
    if (!access || !access->has(store::Rights::kRead)) {
      MIRVAK_WARN(kLog, "list-status skipped for a shared mailbox", {"mailbox", shared[i].listed});
      continue;
    }
    const std::string owner_path = store::canonical_mailbox_path(access->path);
    co_await list_status(ss, access->tenant, access->owner, owner_path, wire, *req.status_items);
  }
  co_await ss.reply(cmd.tag, "OK " + word + " done");
}

// ---- RENAME ---------------------------------------------------------------

awaitable<void> rename_cmd(Session& ss, const CommandLine& cmd) {
  // Checks go from cheap to costly: names, same account, rights, then the store. After that INBOX
  // and ordinary mailboxes part ways: INBOX has its messages moved and stays, any other mailbox is
  // renamed together with its subtree. For the latter nothing is written until every new path has
  // been found valid and free.
  auto args = split_args(cmd.args);
  if (args.size() < 2) co_return co_await ss.reply(cmd.tag, "NO bad mailbox name");
  // Trailing slashes are dropped, so "Work/" means "Work". A name made of slashes alone becomes
  // empty and is left for `locate` to answer.
  std::string new_name = args[1];
  while (!new_name.empty() && new_name.back() == '/') new_name.pop_back();
  auto src_where = co_await find_target(ss, args[0], false);
  if (src_where.index() == 1) co_return co_await ss.reply(cmd.tag, std::get<1>(src_where));
  const Target src = std::get<0>(src_where);
  if (badly_encoded(ss, new_name)) co_return co_await ss.reply(cmd.tag, kBadMailboxEncoding);
  // Only located, not looked up with rights as the source is: the new mailbox does not exist yet,
  // so the right that counts is the one on its parent.
  auto dst_where = co_await locate(ss, new_name);
  if (!dst_where) co_return co_await ss.reply(cmd.tag, dst_where.error().body());
  Location dst = *dst_where;
  dst.path = store::canonical_mailbox_path(dst.path);
  // Later calls pass the source's tenant and owner for both paths, which is correct only because
  // of this check.
  if (dst.owner != src.owner || dst.tenant != src.tenant)
    co_return co_await ss.reply(cmd.tag, "NO renaming between accounts is not supported");
  const bool inbox = is_inbox(src.path);
  // Renaming an INBOX empties it: that takes the rights to delete and
  // expunge its messages. Any other mailbox needs the right to delete it.
  if (inbox && !holds(src, "te")) co_return co_await ss.reply(cmd.tag, deny(src, "the \"t\" and \"e\" rights"));
  // Deleting the old name is part of a rename, hence the right to delete the mailbox on top of the
  // right to create below the new parent.
  if (!inbox && !holds(src, "x")) co_return co_await ss.reply(cmd.tag, deny(src, "the \"x\" right"));
  auto gate = co_await parent_gate(ss, dst);
  if (!gate.rights.has(store::Rights::kCreate))
    co_return co_await ss.reply(cmd.tag, "NO [NOPERM] insufficient rights: the \"k\" right on the new parent");
  const auto& st = ss.s->store;
  auto listed = co_await mailbox_paths(st, src.tenant, src.owner);

  if (inbox) {
    // The target comes first, as the messages need a mailbox to go to. This branch returns before
    // the plan is built, so mailboxes below INBOX keep their names.
    auto made = co_await st.create_mailbox_tree(src.tenant, src.owner, dst.path, listed.size(), store::MailboxMeta{});
    if (!made) co_return co_await ss.reply(cmd.tag, refusal(made.error()));
    auto uids = co_await st.list_uids(src.tenant, src.owner, std::string(store::kInbox));
    if (!uids) co_return co_await ss.reply(cmd.tag, store_refusal(uids.error()));
    if (uids->size() > kRenameMessageLimit)
      co_return co_await ss.reply(cmd.tag, refusal(store::MailboxOpError::Kind::TooManyMessages));
    auto moved = co_await st.move_all_messages(src.tenant, src.owner, std::string(store::kInbox), dst.path);
    if (!moved) co_return co_await ss.reply(cmd.tag, store_refusal(moved.error()));
    MIRVAK_INFO(kLog, kInboxMovesLog, {"to", dst.path}, {"moved", *moved});
    co_return co_await ss.reply(cmd.tag, "OK rename done");
  }

  // The subtree: the source and every mailbox below it, each with its new path.
  std::vector<std::pair<std::string, std::string>> plan;
  // For "Work" to "Jobs" the plan starts with that pair, and "Work/Q1" becomes "Jobs" plus "/Q1",
  // the part after the old path's length.
  plan.emplace_back(src.path, dst.path);
  // With the slash, "Workshop" is not taken for a part of "Work".
  const std::string prefix = src.path + "/";
  for (const auto& p : listed)
    if (p.starts_with(prefix)) plan.emplace_back(p, dst.path + p.substr(src.path.size()));
  // Descendants are validated too, since a new path that is fine by itself may give an invalid one
  // once a child's part is added.
  for (const auto& entry : plan) {
    auto valid = store::validate_mailbox_path(entry.second);
    if (!valid) co_return co_await ss.reply(cmd.tag, "NO " + std::string(valid.error()));
  }
  auto exists = co_await st.mailbox_exists(src.tenant, src.owner, src.path);
  if (!exists) co_return co_await ss.reply(cmd.tag, store_refusal(exists.error()));
  if (!*exists) co_return co_await ss.reply(cmd.tag, refusal(store::MailboxOpError::Kind::NotFound));
  // Asked after the existence check, so renaming a missing mailbox to itself is answered as not
  // found.
  if (dst.path == src.path) co_return co_await ss.reply(cmd.tag, refusal(store::MailboxOpError::Kind::AlreadyExists));
  // "Work" to "Work/Old" would put the new tree below the path that is being renamed away.
  if (dst.path.starts_with(prefix)) co_return co_await ss.reply(cmd.tag, "NO a mailbox cannot be renamed inside itself");
  // No new path may be taken, the descendants' included: a rename never
  // merges into another mailbox.
  for (const auto& entry : plan) {
    auto taken = co_await st.mailbox_exists(src.tenant, src.owner, entry.second);
    if (!taken) co_return co_await ss.reply(cmd.tag, store_refusal(taken.error()));
    if (*taken) co_return co_await ss.reply(cmd.tag, refusal(store::MailboxOpError::Kind::AlreadyExists));
  }
  // The whole plan goes to the store in a single call, together with the message limit.
  auto renamed = co_await st.rename_mailboxes(src.tenant, src.owner, plan, kRenameMessageLimit);
  if (!renamed) co_return co_await ss.reply(cmd.tag, refusal(renamed.error()));
  // A selected mailbox that was renamed is deselected, since its old path names nothing any more.
  // The test of ss.sel comes first because the reset leaves it empty for the remaining entries.
  for (const auto& entry : plan)
    if (ss.sel && ss.sel->path == entry.first) ss.sel.reset();
  MIRVAK_INFO(kLog, "imap rename mailbox", {"from", src.path}, {"to", dst.path});
  co_await ss.reply(cmd.tag, "OK rename done");
}

// ---- COPY and MOVE --------------------------------------------------------

constexpr std::string_view kExpungeIssued = "NO [EXPUNGEISSUED] a requested message has been expunged";

// Resolves source and destination, turns the set into UIDs with the session's view, then copies or
// moves one message at a time. MOVE afterwards removes the moved UIDs from the view and reports
// them. Rights are settled before the set is read, so a denied command does not touch any message.
awaitable<void> copy_move_cmd(Session& ss, const CommandLine& cmd, bool uid, bool move) {
  auto src_where = co_await selected_target(ss);
  if (src_where.index() == 1) co_return co_await ss.reply(cmd.tag, std::get<1>(src_where));
  const Target src = std::get<0>(src_where);
  // The set ends at the first space, since a sequence set holds none; the rest is the destination
  // and may be quoted.
  auto space = cmd.args.find(' ');
  if (space == std::string::npos) co_return co_await ss.reply(cmd.tag, "BAD missing arguments");
  const std::string set_text = cmd.args.substr(0, space);
  auto dest_args = split_args(std::string_view(cmd.args).substr(space + 1));
  // A missing destination becomes an empty name, which find_target is left to refuse.
  std::string dest_name = dest_args.empty() ? std::string() : dest_args[0];
  auto dst_where = co_await find_target(ss, dest_name, true);
  if (dst_where.index() == 1) {
    // The leading "NO " is taken off so that it does not appear twice: "NO [NONEXISTENT] no such
    // mailbox" becomes "NO [TRYCREATE] [NONEXISTENT] no such mailbox".
    std::string text = std::get<1>(dst_where);
    if (text.starts_with("NO ")) text.erase(0, 3);
    co_return co_await ss.reply(cmd.tag, "NO [TRYCREATE] " + text);
  }
  const Target dst = std::get<0>(dst_where);
  // The store call below takes one tenant and one owner for both mailboxes.
  if (dst.owner != src.owner || dst.tenant != src.tenant)
    co_return co_await ss.reply(cmd.tag, "NO copying between accounts is not supported; APPEND to the destination instead");
  if (!holds(dst, "i")) co_return co_await ss.reply(cmd.tag, deny(dst, "the \"i\" right"));
  if (move) {
    // A move also takes messages out of the source, so it needs the same rights there as deleting
    // and expunging them.
    if (!holds(src, "te")) co_return co_await ss.reply(cmd.tag, deny(src, "the \"t\" and \"e\" rights"));
    if (ss.sel->read_only) co_return co_await ss.reply(cmd.tag, "NO [NOPERM] the mailbox is selected read-only");
  }
  // Built from the rights on the destination, because that is where the copied flags will be
  // stored.
  const auto policy = store::FlagPolicy::from_rights(dst.rights);
  // Sequence numbers are the client's: its current view of the mailbox.
  // The UID forms first bring that view up to date, so every message they
  // can name has a number the client knows.
  if (uid) co_await sync_selected(ss);
  // Tested again because sync_selected has run since selected_target found the selection, and the
  // reference taken next would have nothing to refer to.
  if (!ss.sel) co_return co_await ss.reply(cmd.tag, "NO select a mailbox first");
  const auto& view = ss.sel->uids;
  // The value "*" stands for. With a view of UIDs 4, 7 and 9 it is 9 in the UID forms and 3 for
  // sequence numbers; an empty view gives 0.
  std::uint64_t highest = uid ? (view.empty() ? 0 : view.back()) : view.size();
  auto set = parse_seq_set(set_text, highest);
  if (!set) co_return co_await ss.reply(cmd.tag, "BAD bad sequence set");
  std::vector<std::uint64_t> selected;
  // Both forms end in UIDs: in the view 4, 7, 9 the sequence number 2 selects UID 7, as does "UID
  // COPY 7". They come out in view order.
  for (std::size_t i = 0; i < view.size(); ++i)
    if (in_set(*set, uid ? view[i] : i + 1)) selected.push_back(view[i]);
  if (selected.empty()) co_return co_await ss.reply(cmd.tag, "OK nothing selected");

  const auto& st = ss.s->store;
  // A message number names a message the client believes is there; when
  // another session has expunged it, the command fails and copies nothing
  // (the UID forms ignore UIDs that name no message).
  if (!uid) {
    auto now = co_await st.list_uids(src.tenant, src.owner, src.path);
    if (!now) {
      MIRVAK_WARN(kLog, "list_uids failed", {"error", now.error().to_string()});
      co_return co_await ss.reply(cmd.tag, store_refusal(now.error()));
    }
    // The binary search needs the store's list in ascending order.
    for (auto u : selected)
      if (!std::binary_search(now->begin(), now->end(), u)) co_return co_await ss.reply(cmd.tag, kExpungeIssued);
  }
  bool vanished_meanwhile = false;
  std::vector<std::uint64_t> from_uids, to_uids;
  // Messages are handled one by one, so a failure in the middle leaves the earlier ones copied or
  // moved.
  for (auto u : selected) {
    auto made = co_await st.copy_or_move(src.tenant, src.owner, src.path, dst.path, u, policy, move);
    if (!made) {
      MIRVAK_WARN(kLog, "copy/move failed", {"error", made.error().to_string()}, {"uid", u});
      // What was moved before the failure leaves the client's view now.
      if (move) co_await sync_selected(ss);
      co_return co_await ss.reply(cmd.tag, store_refusal(made.error()));
    }
    // Success without a UID means the message was gone by the time of its copy. That is not an
    // error, and the remaining messages are still handled.
    if (!*made) {
      vanished_meanwhile = true;
      continue;
    }
    // Both lists grow together, so equal positions name the old and the new UID of one message, as
    // COPYUID requires.
    from_uids.push_back(u);
    to_uids.push_back(**made);
  }
  // The classifier learns from messages placed into or taken out of Junk
  // (spam_train_moved teaches nothing for other pairs of mailboxes).
  if (store::spam::training_from_move(src.path, dst.path))
    for (auto u : to_uids) co_await st.spam_train_moved(src.tenant, src.owner, src.path, dst.path, u);
  // A command that copied nothing has no UID pairs to report: RFC 4315
  // allows no empty set in COPYUID.
  std::string code;
  // The "1" is the UIDVALIDITY that STATUS reports.
  if (!from_uids.empty()) code = "[COPYUID 1 " + uid_set_string(from_uids) + " " + uid_set_string(to_uids) + "]";
  // A message expunged between the check above and its copy: the client
  // is told as for one expunged before.
  const bool expunge_issued = vanished_meanwhile && !uid;
  if (!move) {
    if (expunge_issued) co_return co_await ss.reply(cmd.tag, kExpungeIssued);
    const std::string done = code.empty() ? std::string("OK copy done") : "OK " + code + " copy done";
    co_return co_await ss.reply(cmd.tag, done);
  }
  // MOVE puts COPYUID in an untagged line ahead of the expunges, so the client learns the new UIDs
  // before the old messages leave its view.
  std::string out;
  if (!code.empty()) out = "* OK " + code + " moved\r\n";
  auto& uids = ss.sel->uids;
  std::vector<std::uint64_t> vanished;  // with QRESYNC, expunges are reported by UID
  // Goes from the highest UID down, because an EXPUNGE lowers the numbers of later messages only.
  // With 4, 7, 9 and the moved UIDs 4 and 9, the lines are "3 EXPUNGE" and "1 EXPUNGE", and both
  // numbers are right when the client reads them.
  for (auto it = from_uids.rbegin(); it != from_uids.rend(); ++it) {
    auto pos = std::lower_bound(uids.begin(), uids.end(), *it);
    // A UID no longer in the view has no number to report and is passed over.
    if (pos == uids.end() || *pos != *it) continue;
    // Inserting at the front turns the descending walk back into an ascending list for the single
    // VANISHED line.
    if (ss.qresync)
      vanished.insert(vanished.begin(), *it);
    else
      out += "* " + std::to_string(pos - uids.begin() + 1) + " EXPUNGE\r\n";
    // The erase has to follow the number's calculation, and it keeps the view equal to the
    // client's after it has read the line.
    uids.erase(pos);
  }
  if (!vanished.empty()) out += "* VANISHED " + uid_set_string(vanished) + "\r\n";
  // All lines go out before the tagged reply, which ends the command for the client.
  if (!out.empty()) co_await ss.send(out);
  co_await ss.reply(cmd.tag, expunge_issued ? kExpungeIssued : std::string_view("OK move done"));
}

}  // namespace

// ---- Shared with the session loop ------------------------------------------

awaitable<std::vector<std::string>> mailbox_paths(const store::Store& st, std::string tenant, std::string user) {
  // A failed read is logged and not passed on: callers then get a list with INBOX alone.
  auto got = co_await st.mailbox_names(tenant, user, kListLimit);
  std::vector<std::string> names;
  if (!got)
    MIRVAK_WARN(kLog, "mailbox enumeration failed", {"error", got.error().to_string()});
  else
    names = std::move(*got);
  // Callers may rely on a list that is not empty and holds INBOX, whether or not the store has a
  // record of it.
  if (std::find(names.begin(), names.end(), "INBOX") == names.end()) names.emplace_back("INBOX");
  // Ascending order is part of the result: LIST sends its lines in it, and unique drops only
  // neighbouring duplicates.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  co_return names;
}

// Settles the name, the right on the parent and the special use before writing. The mailbox is
// then created with its role already in its metadata, and the new paths receive the parent's
// access list.
awaitable<void> create_cmd(Session& ss, const CommandLine& cmd) {
  auto parsed = parse_create_args(cmd.args);
  if (parsed.index() == 1) co_return co_await ss.reply(cmd.tag, "BAD " + std::get<1>(parsed));
  auto& args = std::get<0>(parsed);
  // A trailing slash, by which a client announces that it will create children, is dropped;
  // "Work/" creates "Work".
  std::string name = args.name;
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (!ss.account) co_return co_await ss.reply(cmd.tag, "NO login first");
  if (badly_encoded(ss, name)) co_return co_await ss.reply(cmd.tag, kBadMailboxEncoding);
  auto where = co_await locate(ss, name);
  if (!where) co_return co_await ss.reply(cmd.tag, where.error().body());
  Location loc = *where;
  loc.path = store::canonical_mailbox_path(loc.path);
  auto gate = co_await parent_gate(ss, loc);
  if (!gate.rights.has(store::Rights::kCreate))
    co_return co_await ss.reply(cmd.tag, "NO [NOPERM] insufficient rights: the \"k\" right on the parent mailbox");
  // Asked after the rights check, so a user who may not create there is told about the rights and
  // not about INBOX.
  if (is_inbox(loc.path)) co_return co_await ss.reply(cmd.tag, "NO [ALREADYEXISTS] INBOX always exists");
  std::optional<std::string_view> role;
  // The parser accepts a list of any length, but the metadata here is built from a single role.
  if (args.uses.size() > 1) co_return co_await ss.reply(cmd.tag, "NO [USEATTR] one special use per mailbox");
  if (args.uses.size() == 1) {
    role = role_for_use_attribute(args.uses[0]);
    if (!role) co_return co_await ss.reply(cmd.tag, "NO [USEATTR] unsupported special use " + args.uses[0]);
  }
  const auto& st = ss.s->store;
  // Used twice: for the search for a mailbox with the same role, and for its size, which tells the
  // store how many mailboxes the account holds.
  auto held = co_await mailbox_paths(st, loc.tenant, loc.owner);
  store::MailboxMeta meta;
  if (role) {
    auto metas = co_await st.mailbox_metas(loc.tenant, loc.owner, held);
    // Unlike in LIST, a failed metadata read ends the command, since without it nobody can tell
    // whether the role is already taken.
    if (!metas) {
      MIRVAK_WARN(kLog, "special-use conflict check failed", {"error", metas.error().to_string()});
      co_return co_await ss.reply(cmd.tag, "NO storage error");
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      std::optional<std::string_view> stored;
      if ((*metas)[i]) stored = *(*metas)[i];
      auto has = store::MailboxMeta::decode(stored).effective_role(held[i]);
      // A role may be held by one mailbox per account. The reply names the holder in wire form, so
      // the client can recognise it.
      if (has && *has == *role)
        co_return co_await ss.reply(
            cmd.tag, "NO [USEATTR] " + imap::quoted(mailbox_name_out(held[i], ss.utf8)) + " already has that special use");
    }
    // Without a role `meta` stays at its defaults.
    meta = store::MailboxMeta::with_role(*role);
  }
  auto made = co_await st.create_mailbox_tree(loc.tenant, loc.owner, loc.path, held.size(), meta);
  if (!made) co_return co_await ss.reply(cmd.tag, refusal(made.error()));
  MIRVAK_DEBUG(kLog, "imap create", {"created", join(*made, ",")});
  if (gate.parent) {
    // The store may report several created paths; the parent's access list is copied to each of
    // them.
    for (const auto& created : *made) {
      auto copied = co_await st.copy_acl(loc.tenant, loc.owner, *gate.parent, created);
      // The mailbox exists by now, so a failed copy is only logged and the command still ends with
      // OK.
      if (!copied)
        MIRVAK_WARN(kLog, "inheriting the parent ACL failed", {"error", copied.error().to_string()},
                    {"mailbox", created}, {"parent", *gate.parent});
    }
  }
  co_await ss.reply(cmd.tag, "OK create done");
}

// Serves EXPUNGE, UID EXPUNGE with `uid_set`, and CLOSE with `close`. It collects the UIDs flagged
// \Deleted first and then purges them from the highest down, reporting every removal as it happens
// unless the mailbox is being closed.
awaitable<void> expunge_cmd(Session& ss, const std::string& tag, std::optional<std::string> uid_set, bool close) {
  auto where = co_await selected_target(ss);
  if (where.index() == 1) co_return co_await ss.reply(tag, std::get<1>(where));
  const Target t = std::get<0>(where);
  if (!holds(t, "e") || ss.sel->read_only) {
    // CLOSE succeeds without the right to expunge or on a read-only selection: it removes nothing
    // and only ends the selection.
    if (close) {
      ss.sel.reset();
      co_return co_await ss.reply(tag, "OK closed");
    }
    if (!holds(t, "e")) co_return co_await ss.reply(tag, deny(t, "the \"e\" right"));
    co_return co_await ss.reply(tag, "NO [NOPERM] the mailbox is selected read-only");
  }
  const auto& st = ss.s->store;
  // The numbers reported are the client's: its view is brought up to date
  // first. CLOSE reports nothing and works from the store's list.
  std::vector<std::uint64_t> uids;
  if (close) {
    auto got = co_await st.list_uids(t.tenant, t.owner, t.path);
    // If the list cannot be read it stays empty, so CLOSE removes nothing and still closes the
    // mailbox.
    if (got) uids = std::move(*got);
  } else {
    co_await sync_selected(ss);
    if (!ss.sel) co_return co_await ss.reply(tag, "NO select a mailbox first");
    uids = ss.sel->uids;
  }
  std::optional<SeqSet> set;
  if (uid_set) {
    // "*" stands for the highest UID in the view, or 0 when the view is empty.
    set = parse_seq_set(core::trim_white_space(*uid_set), uids.empty() ? 0 : uids.back());
    if (!set) co_return co_await ss.reply(tag, "BAD bad uid set");
  }
  std::vector<std::uint64_t> doomed;
  for (auto u : uids) {
    // UID EXPUNGE is limited to the given UIDs; without a set, any message with the flag
    // qualifies.
    if (set && !in_set(*set, u)) continue;
    auto flags = co_await st.get_flags(t.tenant, t.owner, t.path, u);
    // A message whose flags cannot be read is left alone, as nothing shows that it was marked for
    // deletion.
    if (!flags) continue;
    if (std::find(flags->begin(), flags->end(), "\\Deleted") != flags->end()) doomed.push_back(u);
  }
  std::optional<std::string> failed;
  // The order keeps the reported numbers valid, as in copy_move_cmd: removing a message does not
  // change the numbers below it.
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) {
    // The flag is checked again in the removing transaction: a message
    // another session undeleted meanwhile stays.
    auto gone = co_await st.purge(t.tenant, t.owner, t.path, *it, std::string("\\Deleted"));
    if (!gone) {
      MIRVAK_WARN(kLog, "purge failed", {"error", gone.error().to_string()}, {"uid", *it});
      // The loop stops at the first failure, but the reply waits until after it. Messages purged
      // before were already reported and stay removed.
      failed = store_refusal(gone.error());
      break;
    }
    // Nothing to report when the message stayed, or when CLOSE is at work, which sends no expunge
    // lines.
    if (!*gone || close) continue;
    auto& view = ss.sel->uids;
    auto pos = std::lower_bound(view.begin(), view.end(), *it);
    if (pos == view.end() || *pos != *it) continue;
    std::string line = ss.qresync ? "* VANISHED " + std::to_string(*it) + "\r\n"
                                  : "* " + std::to_string(pos - view.begin() + 1) + " EXPUNGE\r\n";
    // The line is built before the erase, which shifts the positions, and the view is updated
    // before the send may suspend.
    view.erase(pos);
    co_await ss.send(line);
  }
  // Comes before the CLOSE branch, so a CLOSE that failed to purge leaves the mailbox selected.
  if (failed) co_return co_await ss.reply(tag, *failed);
  if (close) {
    ss.sel.reset();
    co_return co_await ss.reply(tag, "OK closed");
  }
  co_await ss.reply(tag, "OK expunged");
}

// Returns whether the word was handled, so that the caller can try other commands on false.
// CREATE, CLOSE and plain EXPUNGE are not dispatched here. Words are compared exactly and must
// arrive in upper case; `uid` says that the word followed UID.
awaitable<bool> run_mailbox_command(Session& ss, const CommandLine& cmd, std::string_view word, bool uid) {
  if (uid) {
    if (word == "COPY" || word == "MOVE") {
      co_await copy_move_cmd(ss, cmd, true, word == "MOVE");
      co_return true;
    }
    if (word == "EXPUNGE") {
      // The whole argument text is the UID set; expunge_cmd trims and parses it.
      co_await expunge_cmd(ss, cmd.tag, cmd.args, false);
      co_return true;
    }
    co_return false;
  }
  if (word == "LIST" || word == "LSUB") {
    co_await list_cmd(ss, cmd, word == "LSUB");
  } else if (word == "STATUS") {
    co_await status_cmd(ss, cmd);
  } else if (word == "RENAME") {
    co_await rename_cmd(ss, cmd);
  } else if (word == "COPY" || word == "MOVE") {
    co_await copy_move_cmd(ss, cmd, false, word == "MOVE");
  } else {
    co_return false;
  }
  co_return true;
}

}  // namespace mirvak::imap
