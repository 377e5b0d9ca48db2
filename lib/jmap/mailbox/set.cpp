// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Mailbox/set: creations, then updates, then destructions, each item to its
// end before the next. A mailbox is its metadata record; a rename moves the
// messages of the mailbox and of every mailbox below it one at a time, then
// carries each metadata record and clears the old mailbox, and a destroy
// purges (when asked) and clears: the same store steps IMAP CREATE, RENAME
// and DELETE take, so both protocols see the same mailboxes. Mailboxes are
// named by their ids (the object-id index), which a rename keeps.

#include "core/log.hpp"
#include "jmap/mailbox/methods.hpp"
#include "jmap/mailbox/patch.hpp"
#include "jmap/mailbox/rows.hpp"
#include "jmap/mailbox/set_args.hpp"
#include "jmap/set_error.hpp"
#include "jmap/state.hpp"
#include "store/mailboxes/mailbox.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <map>

namespace mirvak::jmap {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// The most messages one rename or one destroy may handle. A destroy of exactly 10000 messages goes
// on, one of 10001 is refused.
constexpr std::uint64_t kMaxMovedMessages = 10000;

// Both integer kinds are tried because Boost.JSON keeps signed and unsigned numbers apart. A
// missing value, -1, 2.5 and "3" all give none, so a caller that must tell absent from invalid has
// to test for the member first.
std::optional<std::uint64_t> non_negative(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// What the item steps of one call share. The map is held by reference, so steps that take a const
// Ctx can still add to it, and it has to outlive the Ctx.
struct Ctx {
  const store::Store& st;
  std::string tenant, account;
  const CallContext& ctx;
  // The account's mailboxes known to this call: path -> Mailbox id.
  std::map<std::string, std::string>& ids;

  // The path of a Mailbox id ("#k": the Mailbox created as k earlier in the
  // Request); none when it names no mailbox.
  std::optional<std::string> path_of(std::string_view id) const {
    auto real = ctx.resolve_id(id);
    if (!real) return std::nullopt;
    // The map is keyed by path, so finding an id is a scan over the known mailboxes.
    for (const auto& [path, known] : ids)
      if (known == *real) return path;
    return std::nullopt;
  }
};

// The id of a mailbox made by this call (given to it now).
awaitable<std::expected<std::string, json::value>> id_of_new(const Ctx& c, const std::string& path) {
  auto loaded = co_await load_mailbox_ids(c.st, c.tenant, c.account, std::vector<std::string>(1, path));
  if (!loaded) co_return std::unexpected(mailbox::fail(loaded.error()));
  auto id = loaded->id_of(path);
  if (!id) co_return std::unexpected(set_error("serverFail", "the new Mailbox could not be read back"));
  // Entered at once so that a later creation, update or destroy in the same call can find this
  // Mailbox through path_of.
  c.ids[path] = *id;
  co_return std::move(*id);
}

awaitable<std::expected<store::MailboxMeta, json::value>> read_meta(const Ctx& c, const std::string& path) {
  auto metas = co_await c.st.mailbox_metas(c.tenant, c.account, std::vector<std::string>(1, path));
  if (!metas) co_return std::unexpected(mailbox::fail(metas.error()));
  // The view points into metas, which lives until decode has returned. A path without a record is
  // decoded from none.
  std::optional<std::string_view> stored;
  if ((*metas)[0]) stored = *(*metas)[0];
  co_return store::MailboxMeta::decode(stored);
}

// Whether no Mailbox but `self` has `role` as its effective role (its stored
// role, else its name's default one). INBOX counts as existing even before
// anything is stored under it, as Mailbox/get shows it; a role held is the
// invalidProperties SetError on "role".
awaitable<std::expected<void, json::value>> role_free(const Ctx& c, std::string_view role,
                                                      const std::vector<std::string>& list, std::string_view self) {
  std::vector<std::string> others;
  // Leaving self out lets a Mailbox be given the role it already has. For a creation, self is the
  // path about to be made.
  for (const auto& p : list)
    if (p != self) others.push_back(p);
  if (self != "INBOX" && !mailbox_listed(others, "INBOX")) others.push_back("INBOX");
  auto metas = co_await c.st.mailbox_metas(c.tenant, c.account, others);
  if (!metas) co_return std::unexpected(mailbox::fail(metas.error()));
  // The answers are read by position, so others must not change between the store call and this
  // loop.
  for (std::size_t i = 0; i < others.size(); ++i) {
    std::optional<std::string_view> stored;
    if ((*metas)[i]) stored = *(*metas)[i];
    auto has = store::MailboxMeta::decode(stored).effective_role(others[i]);
    if (has && *has == role)
      co_return std::unexpected(invalid_properties("role", "another Mailbox already has that role"));
  }
  co_return std::expected<void, json::value>{};
}

// Runs every check before its single write, so a refused creation leaves nothing behind. It
// returns the path; the caller then looks up the id.
awaitable<std::expected<std::string, json::value>> create_one(const Ctx& c, const json::object& obj,
                                                               const std::vector<std::string>& list) {
  auto read = read_mailbox_create(obj);
  if (!read) co_return std::unexpected(std::move(read).error());
  const std::string& leaf = read->name;
  std::string path = leaf;
  if (read->parent_id) {
    auto parent_path = c.path_of(*read->parent_id);
    // Both tests are needed: the id map also knows an INBOX that has nothing stored, while list
    // holds just the stored mailboxes and those made by this call.
    if (!parent_path || !mailbox_listed(list, *parent_path))
      co_return std::unexpected(invalid_properties("parentId", "no such parent Mailbox"));
    path = *parent_path + "/" + leaf;
  }
  if (mailbox_listed(list, path))
    co_return std::unexpected(invalid_properties("name", "a Mailbox with that name already exists here"));
  // The caller appends each new path to list, so creations made earlier in this call count towards
  // the limit.
  if (list.size() >= store::kMaxMailboxes)
    co_return std::unexpected(set_error("overQuota", "this account already holds the maximum number of Mailboxes"));
  store::MailboxMeta meta;
  if (read->role) {
    auto free = co_await role_free(c, *read->role, list, path);
    if (!free) co_return std::unexpected(std::move(free).error());
    meta.role = *read->role;
  }
  meta.sort_order = read->sort_order;
  meta.is_subscribed = read->is_subscribed;
  // This record is what brings the mailbox into being, even when none of the optional properties
  // was given.
  auto put = co_await c.st.put_mailbox_meta(c.tenant, c.account, path, meta.encode());
  if (!put) co_return std::unexpected(mailbox::fail(put.error()));
  co_return path;
}

// Moves `from` and every listed mailbox below it under `to`.
awaitable<std::expected<void, json::value>> rename_tree(const Ctx& c, const std::string& from, const std::string& to,
                                                        const std::vector<std::string>& list) {
  // The plan pairs old and new paths, the Mailbox itself first. Renaming "Work" to "Jobs" gives
  // "Work" to "Jobs", then "Work/Projects" to "Jobs" + "/Projects".
  std::vector<std::pair<std::string, std::string>> plan{{from, to}};
  for (const auto& p : list)
    if (mailbox_below(p, from)) plan.emplace_back(p, to + p.substr(from.size()));
  auto renamed = co_await c.st.rename_mailboxes(c.tenant, c.account, std::move(plan), kMaxMovedMessages);
  if (renamed) co_return std::expected<void, json::value>{};
  // Sorts the failure into three answers: the message limit, a store error, which is logged and
  // becomes serverFail, and any other refusal, whose own text is passed on.
  if (renamed.error().kind() == store::MailboxOpError::Kind::TooManyMessages)
    co_return std::unexpected(set_error("forbidden", "this Mailbox holds too many messages for one request"));
  if (const auto& e = renamed.error().store_error()) co_return std::unexpected(mailbox::fail(*e));
  co_return std::unexpected(set_error("forbidden", renamed.error().to_string()));
}

// Here id is the current path, not the Mailbox id; mailbox_set has already translated it. The
// properties are checked and the target path worked out before the first write, so a refused
// property never leaves a half-applied patch.
awaitable<std::expected<std::string, json::value>> update_one(const Ctx& c, const std::string& id, const json::value& patch,
                                                               const std::vector<std::string>& list) {
  if (auto refused = mailbox_patch_refusal(id, patch, list)) co_return std::unexpected(std::move(*refused));
  const json::object& p = patch.get_object();
  // The whole record is read first because it is written back whole; properties the patch does not
  // mention keep their stored values.
  auto meta = co_await read_meta(c, id);
  if (!meta) co_return std::unexpected(std::move(meta).error());
  bool touched = false;
  if (const json::value* role = p.if_contains("role")) {
    // Null, or any other value that is not a string, clears the stored role. Clearing needs no
    // search for another holder.
    meta->role = role->is_string() ? std::optional<std::string>(std::string(role->get_string())) : std::nullopt;
    touched = true;
    if (meta->role) {
      auto free = co_await role_free(c, *meta->role, list, id);
      if (!free) co_return std::unexpected(std::move(free).error());
    }
  }
  if (const json::value* s = p.if_contains("sortOrder")) {
    // A null sortOrder is refused here, whereas a creation treats it as not given.
    auto n = non_negative(s);
    if (!n) co_return std::unexpected(invalid_properties("sortOrder", "sortOrder must be a number"));
    meta->sort_order = n;
    touched = true;
  }
  if (const json::value* s = p.if_contains("isSubscribed")) {
    if (!s->is_bool()) co_return std::unexpected(invalid_properties("isSubscribed", "isSubscribed must be a boolean"));
    meta->is_subscribed = s->get_bool();
    touched = true;
  }
  // A parentId names its Mailbox by id ("#k" too): the patch works on paths.
  json::object by_path = p;
  // Only strings are translated. Null passes through and means the top level, and other types are
  // left for mailbox_patched_path to refuse.
  if (const json::value* parent = p.if_contains("parentId"); parent && parent->is_string()) {
    auto real = c.path_of(parent->get_string());
    if (!real) co_return std::unexpected(invalid_properties("parentId", "no such parent Mailbox"));
    by_path["parentId"] = *real;
  }
  // Captures by reference, so it may be awaited only while this coroutine's frame is alive, as
  // both uses below do.
  auto write_meta = [&](const std::string& path) -> awaitable<std::expected<std::string, json::value>> {
    auto put = co_await c.st.put_mailbox_meta(c.tenant, c.account, path, meta->encode());
    if (!put) co_return std::unexpected(mailbox::fail(put.error()));
    co_return path;
  };
  // The parent is already a path, so the resolver hands its input back unchanged. That also keeps
  // a mailbox whose path begins with "#" from being looked up as a creation reference.
  auto moved = mailbox_patched_path(id, by_path, list,
                                    [](std::string_view path) { return std::optional<std::string>(std::string(path)); });
  if (!moved) co_return std::unexpected(std::move(moved).error());
  const std::string path = std::move(*moved);
  // A patch that changes nothing, such as an empty one or the current name, succeeds without a
  // write.
  if (path == id) {
    if (touched) co_return co_await write_meta(id);
    co_return id;
  }
  auto renamed = co_await rename_tree(c, id, path, list);
  if (!renamed) co_return std::unexpected(std::move(renamed).error());
  // Must follow the rename: the patched record goes to the new path, over the one the rename
  // carried there.
  co_return co_await write_meta(path);
}

// As in update_one, id is a path. The refusals come before the first purge, so a refused destroy
// has removed no mail.
awaitable<std::expected<void, json::value>> destroy_one(const Ctx& c, const std::string& id,
                                                        const std::vector<std::string>& list, bool remove) {
  if (store::role_for_name(id) == std::optional<std::string_view>("inbox"))
    co_return std::unexpected(
        set_error("forbidden", "the INBOX cannot be renamed or destroyed; it is where delivery goes"));
  // The caller drops each destroyed path from list, so a request that names "Work/Projects" before
  // "Work" can remove both.
  for (const auto& p : list)
    if (mailbox_below(p, id))
      co_return std::unexpected(set_error("mailboxHasChild", "destroy or move the child Mailboxes first"));
  auto uids = co_await c.st.list_uids(c.tenant, c.account, id);
  if (!uids) co_return std::unexpected(mailbox::fail(uids.error()));
  if (!uids->empty()) {
    if (!remove)
      co_return std::unexpected(set_error(
          "mailboxHasEmail", "the Mailbox is not empty; set onDestroyRemoveEmails to delete its mail"));
    if (uids->size() > kMaxMovedMessages)
      co_return std::unexpected(set_error("forbidden", "this Mailbox holds too many messages for one request"));
    // One message at a time; the first failure ends the destroy before the mailbox is cleared,
    // with the messages purged up to then gone.
    for (auto uid : *uids) {
      auto gone = co_await c.st.purge(c.tenant, c.account, id, uid);
      if (!gone) co_return std::unexpected(mailbox::fail(gone.error()));
    }
  }
  auto clear = co_await c.st.clear_mailbox(c.tenant, c.account, id);
  if (!clear) co_return std::unexpected(mailbox::fail(clear.error()));
  co_return std::expected<void, json::value>{};
}

}  // namespace

// Only the name can make this fail. An optional property of the wrong type is treated as not
// given, so role 5 or sortOrder -1 is dropped without an error.
std::expected<MailboxCreate, json::value> read_mailbox_create(const json::object& obj) {
  const json::value* name = obj.if_contains("name");
  if (!name || !name->is_string()) return std::unexpected(invalid_properties("name", "a Mailbox needs a name"));
  MailboxCreate out;
  out.name = std::string(name->get_string());
  if (auto bad = store::validate_mailbox_name(out.name); !bad)
    return std::unexpected(invalid_properties("name", bad.error()));
  // A "#k" reference is kept as written; create_one resolves it when the creation's turn comes.
  if (const json::value* parent = obj.if_contains("parentId"); parent && parent->is_string())
    out.parent_id = std::string(parent->get_string());
  if (const json::value* role = obj.if_contains("role"); role && role->is_string())
    out.role = std::string(role->get_string());
  out.sort_order = non_negative(obj.if_contains("sortOrder"));
  if (const json::value* s = obj.if_contains("isSubscribed"); s && s->is_bool()) out.is_subscribed = s->get_bool();
  return out;
}

// Orders creations so that a parent made in the same call comes before its children, with key
// order deciding otherwise. For a with parent "#b" and b at the top level, the first pass holds a
// back and emits b, the second emits a. The returned views point into the keys of create, which
// must outlive them.
std::vector<std::string_view> mailbox_creation_order(const json::object& create) {
  std::vector<std::string_view> pending;
  for (const auto& kv : create) pending.push_back(kv.key());
  std::sort(pending.begin(), pending.end());
  std::vector<std::string_view> waiting = pending;  // not run yet, sorted
  std::vector<std::string_view> out;
  while (!pending.empty()) {
    std::vector<std::string_view> later;
    for (auto key : pending) {
      const json::value& v = create.at(key);
      const json::value* parent = v.is_object() ? v.get_object().if_contains("parentId") : nullptr;
      std::string_view ref = parent && parent->is_string() ? std::string_view(parent->get_string()) : "";
      // Waits only for a parent still to be run in this call. A key that names itself, or a
      // reference to something outside this call, is not held back and gets its answer from
      // create_one.
      if (ref.starts_with('#') && ref.substr(1) != key &&
          std::binary_search(waiting.begin(), waiting.end(), ref.substr(1))) {
        later.push_back(key);
        continue;
      }
      out.push_back(key);
      // Erased within the pass, so a child whose key sorts after its parent's need not wait for
      // the next one. Removing in place keeps the vector sorted for the binary search.
      waiting.erase(std::lower_bound(waiting.begin(), waiting.end(), key));
    }
    // A pass that emits nothing means the rest wait on each other, as when a names "#b" and b
    // names "#a". They are appended in key order so that each still gets a result, and the loop
    // ends.
    if (later.size() == pending.size()) {
      out.insert(out.end(), later.begin(), later.end());
      break;
    }
    pending = std::move(later);
  }
  return out;
}

// Keeps list (paths) and ids (path to id) in step with the store through the three phases, since
// each item is judged against what the earlier ones left. A failed item goes into its own map and
// the rest go on; only the state check and the initial loads end the call early.
awaitable<json::value> mailbox_set(const CallContext& ctx, json::value arguments) {
  const BoundAccount& acct = *ctx.account;
  std::map<std::string, std::string> ids;
  const Ctx c{ctx.state.store, acct.tenant, acct.account, ctx, ids};
  const json::object& args = arguments.get_object();
  // Taken before any change, because it serves both the state check and oldState in the answer.
  const std::string old_state = co_await state_of(c.st, c.tenant, c.account);
  if (auto refused = check_if_in_state(arguments, old_state)) co_return std::move(*refused);
  auto names = co_await c.st.mailbox_names(c.tenant, c.account, store::kMaxMailboxes);
  if (!names) co_return mailbox::fail(names.error());
  std::vector<std::string> list = std::move(*names);
  std::vector<std::string> known = list;
  // The INBOX gets an id even when the store does not list it, but is added only to known, so list
  // still tells what is stored.
  if (!mailbox_listed(known, "INBOX")) known.emplace_back("INBOX");
  auto loaded = co_await load_mailbox_ids(c.st, c.tenant, c.account, known);
  if (!loaded) co_return mailbox::fail(loaded.error());
  for (std::size_t i = 0; i < loaded->paths().size(); ++i) ids[loaded->paths()[i]] = loaded->ids()[i];

  json::object created, not_created, updated, not_updated, not_destroyed;
  json::array destroyed;
  auto sorted_members = [](const json::object& o) {
    std::vector<std::string_view> keys;
    for (const auto& kv : o) keys.push_back(kv.key());
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  if (const json::value* create = args.if_contains("create"); create && create->is_object()) {
    for (auto key : mailbox_creation_order(create->get_object())) {
      const json::value& v = create->get_object().at(key);
      // The answer for a creation that is not an object; create_one replaces it otherwise.
      std::expected<std::string, json::value> made =
          std::unexpected(invalid_properties("name", "a Mailbox needs a name"));
      if (v.is_object()) made = co_await create_one(c, v.get_object(), list);
      std::expected<std::string, json::value> id = std::unexpected(json::value());
      if (made) {
        // Comes before the id lookup because the mailbox is stored by now: should the lookup fail,
        // the path still counts as taken for later items.
        list.push_back(*made);
        id = co_await id_of_new(c, *made);
        if (!id) made = std::unexpected(std::move(id).error());
      }
      if (made) {
        // Records the id under its creation key, which lets "#k" resolve in later items.
        ctx.created(key, *id);
        json::object o;
        o["id"] = *id;
        o["role"] = nullptr;
        created[key] = std::move(o);
      } else {
        not_created[key] = std::move(made).error();
      }
    }
  }
  if (const json::value* update = args.if_contains("update"); update && update->is_object()) {
    for (auto key : sorted_members(update->get_object())) {
      // "#k": the Mailbox created as k earlier in the Request.
      const std::string id = ctx.resolve_id(key).value_or(std::string(key));
      auto path = c.path_of(id);
      if (!path) {
        not_updated[id] = set_error("notFound", "no such Mailbox");
        continue;
      }
      auto done = co_await update_one(c, *path, update->get_object().at(key), list);
      if (!done) {
        not_updated[id] = std::move(done).error();
        continue;
      }
      // Without this step later items would look for the old paths. With "Work" now "Jobs",
      // "Work/Projects" becomes "Jobs/Projects" in both collections; for the Mailbox itself the
      // remainder is empty.
      if (*done != *path) {
        // Renamed: the mailbox and those below it keep their ids.
        for (auto& p : list)
          if (p == *path || mailbox_below(p, *path)) p = *done + p.substr(path->size());
        // Built anew because the keys of a std::map cannot be changed in place.
        std::map<std::string, std::string> moved;
        for (auto& [p, known] : ids)
          moved[p == *path || mailbox_below(p, *path) ? *done + p.substr(path->size()) : p] = known;
        ids = std::move(moved);
      }
      updated[id] = nullptr;
    }
  }
  const json::value* remove_arg = args.if_contains("onDestroyRemoveEmails");
  // Only a literal true permits deleting mail; a missing or differently typed value counts as
  // false.
  const bool remove = remove_arg && remove_arg->is_bool() && remove_arg->get_bool();
  if (const json::value* destroy = args.if_contains("destroy"); destroy && destroy->is_array()) {
    for (const auto& e : destroy->get_array()) {
      if (!e.is_string()) continue;
      const std::string id = ctx.resolve_id(e.get_string()).value_or(std::string(e.get_string()));
      auto path = c.path_of(id);
      // An INBOX that is not in list is let through, so that destroy_one answers forbidden and not
      // notFound.
      if (!path || (!mailbox_listed(list, *path) && *path != "INBOX")) {
        not_destroyed[id] = set_error("notFound", "no such Mailbox");
        continue;
      }
      auto done = co_await destroy_one(c, *path, list, remove);
      if (!done) {
        not_destroyed[id] = std::move(done).error();
        continue;
      }
      // Both collections must forget the path: list for the child check of a parent destroyed
      // later, ids so that the same id named again is notFound.
      std::erase(list, *path);
      ids.erase(*path);
      destroyed.emplace_back(id);
    }
  }
  json::object out;
  out["accountId"] = acct.account_id;
  out["oldState"] = old_state;
  // Read again after the last item, so it covers what all three phases changed.
  out["newState"] = co_await state_of(c.st, c.tenant, c.account);
  out["created"] = std::move(created);
  out["notCreated"] = std::move(not_created);
  out["updated"] = std::move(updated);
  out["notUpdated"] = std::move(not_updated);
  out["destroyed"] = std::move(destroyed);
  out["notDestroyed"] = std::move(not_destroyed);
  co_return out;
}

}  // namespace mirvak::jmap
