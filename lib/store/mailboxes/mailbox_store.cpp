// Mailbox records in the store: existence, creation (with parents), metadata,
// subscription, listing and the special-use mailboxes.
//
// A mailbox has no record of its own: it exists while any key lies in
// [mailbox key 00, mailbox key 01). Creating one writes its metadata record.

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames
// once their allocation and release are inlined into one function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "core/expected.hpp"
#include "core/log.hpp"
#include "store/ids/object_ids.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"
#include "store/store_ops_internal.hpp"

namespace mirvak::store {

namespace asio = boost::asio;

namespace {

// Run before any key is built from these texts; INBOX spellings should be canonicalised first
// wherever the path goes into a key.
std::expected<void, StoreError> check_names(std::string_view tenant, std::string_view account,
                                            std::string_view path) {
  return check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", path}});
}

}  // namespace

asio::awaitable<std::expected<bool, StoreError>> Store::mailbox_exists(std::string tenant,
                                                                      std::string account,
                                                                      std::string path) const {
  // The INBOX exists for every account without a read, even before anything has been stored in it.
  if (is_inbox(path)) co_return true;
  MIRVAK_CO_TRY(check_names(tenant, account, path));
  const std::string base = Keyspace::mailbox(tenant, account, path);
  // The bounds admit just the keys that continue the base with byte 00. A key that continues it
  // with another byte, such as the "/" of a child path, sorts at or after the end and is not
  // mistaken for this mailbox. One row is enough to prove existence.
  const std::string begin = base + '\x00';
  const std::string end = base + '\x01';
  co_return co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<bool, StoreError>> {
        auto try_1 = co_await tr.get_range(begin, end, 1, false, /*snapshot=*/true);
        auto rows = MIRVAK_CO_TRY(std::move(try_1));
        co_return !rows.rows.empty();
      });
}

// Writes the metadata record, which also brings the mailbox into existence, and returns the new
// state value. Creation, renaming and subscription all write through here, so the fence check, the
// INBOX spelling and the size limit apply to each of them.
asio::awaitable<std::expected<std::uint64_t, StoreError>> Store::put_mailbox_meta(
    std::string tenant, std::string account, std::string path, std::string value) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  path = canonical_mailbox_path(path);
  MIRVAK_CO_TRY(check_names(tenant, account, path));
  if (value.size() > kv::kMaxValueBytes)
    co_return std::unexpected(StoreError::too_large(value.size(), kv::kMaxValueBytes));
  const std::string meta_key = Keyspace::mailbox_meta(tenant, account, path);
  const std::string state_key = Keyspace::state(tenant, account, "Email");
  auto state = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::uint64_t, StoreError>> {
        // The record and the state bump share one transaction, so a metadata change is not
        // committed without its new state.
        tr.set(meta_key, value);
        co_return detail::lift(co_await detail::bump_state(tr, state_key));
      });
  // Sent only after the transaction has succeeded; a failed write notifies nobody.
  if (state) notify_push(tenant, account);
  co_return state;
}

// Creates the one mailbox and leaves missing parents alone. Any spelling of INBOX is refused with
// AlreadyExists, since the existence check answers true for it.
asio::awaitable<std::expected<void, MailboxOpError>> Store::create_mailbox(
    std::string tenant, std::string account, std::string path, MailboxMeta meta) const {
  if (auto valid = validate_mailbox_path(path); !valid)
    co_return std::unexpected(MailboxOpError::invalid(valid.error()));
  auto try_3 = co_await mailbox_exists(tenant, account, path);
  if (MIRVAK_CO_TRY(std::move(try_3)))
    co_return std::unexpected(MailboxOpError::Kind::AlreadyExists);
  auto try_4 = co_await put_mailbox_meta(tenant, account, path, meta.encode());
  MIRVAK_CO_TRY(std::move(try_4));
  co_return std::expected<void, MailboxOpError>{};
}

// Creates the mailbox together with its missing parents and returns the paths it made, outermost
// first. With "a" present, a request for "a/b/c" returns "a/b" and "a/b/c". Parents get empty
// metadata; the caller's metadata goes to the last path only. Each record is its own transaction,
// so a failure part-way returns the error and leaves the parents already written in place.
asio::awaitable<std::expected<std::vector<std::string>, MailboxOpError>> Store::create_mailbox_tree(
    std::string tenant, std::string account, std::string path, std::uint64_t held,
    MailboxMeta meta) const {
  if (auto valid = validate_mailbox_path(path); !valid)
    co_return std::unexpected(MailboxOpError::invalid(valid.error()));
  // The count comes from the caller and is tested once, before any read or write.
  if (held >= kMaxMailboxes) co_return std::unexpected(MailboxOpError::Kind::TooManyMailboxes);
  auto try_5 = co_await mailbox_exists(tenant, account, path);
  if (MIRVAK_CO_TRY(std::move(try_5)))
    co_return std::unexpected(MailboxOpError::Kind::AlreadyExists);
  std::vector<std::string> created;
  for (std::string& parent : ancestors(path)) {
    auto try_6 = co_await mailbox_exists(tenant, account, parent);
    if (MIRVAK_CO_TRY(std::move(try_6))) continue;
    auto try_7 = co_await put_mailbox_meta(tenant, account, parent, MailboxMeta{}.encode());
    MIRVAK_CO_TRY(std::move(try_7));
    created.push_back(std::move(parent));
  }
  auto try_8 = co_await put_mailbox_meta(tenant, account, path, meta.encode());
  MIRVAK_CO_TRY(std::move(try_8));
  created.push_back(std::move(path));
  co_return created;
}

// Moves messages one at a time and returns how many were moved. Messages delivered during a round
// are picked up by the next listing; an empty listing ends the loop. The cap of eight rounds keeps
// steady delivery from holding it forever, so a normal return does not prove that the source is
// empty.
asio::awaitable<std::expected<std::uint64_t, StoreError>> Store::move_all_messages(
    std::string tenant, std::string account, std::string from, std::string to) const {
  std::uint64_t moved = 0;
  for (int round = 0; round < 8; ++round) {
    auto try_uids = co_await list_uids(tenant, account, from);
    auto uids = MIRVAK_CO_TRY(std::move(try_uids));
    if (uids.empty()) break;
    for (auto uid : uids) {
      auto try_move = co_await move_message(tenant, account, from, to, uid);
      // A message for which the move reports false is not counted, and it does not stop the
      // others.
      if (MIRVAK_CO_TRY(std::move(try_move))) ++moved;
    }
  }
  co_return moved;
}

asio::awaitable<std::expected<std::uint64_t, MailboxOpError>> Store::rename_mailboxes(
    std::string tenant, std::string account, std::vector<std::pair<std::string, std::string>> plan,
    std::uint64_t message_limit) const {
  // The messages of the whole plan are counted before anything is changed, so a plan over the
  // limit is refused with every mailbox untouched. A total equal to the limit passes.
  std::uint64_t total = 0;
  for (const auto& [from, to] : plan) {
    auto try_uids = co_await list_uids(tenant, account, from);
    total += MIRVAK_CO_TRY(std::move(try_uids)).size();
    if (total > message_limit) co_return std::unexpected(MailboxOpError::Kind::TooManyMessages);
  }
  // Access lists go first for the whole plan, so an error here stops the rename before any message
  // has moved. Within a pair the copy must precede the clear, or there would be nothing left to
  // copy.
  for (const auto& [from, to] : plan) {
    auto try_copy = co_await copy_acl(tenant, account, from, to);
    MIRVAK_CO_TRY(std::move(try_copy));
    auto try_clear = co_await clear_acl(tenant, account, from);
    MIRVAK_CO_TRY(std::move(try_clear));
  }
  std::uint64_t moved = 0;
  for (const auto& [from, to] : plan) {
    auto try_metas = co_await mailbox_metas(tenant, account, std::vector<std::string>(1, from));
    auto metas = MIRVAK_CO_TRY(std::move(try_metas));
    // A source without a metadata record, which the INBOX may be, still gives the target a record,
    // so the target exists even when no message was moved.
    std::string meta = metas.at(0) ? *metas[0] : MailboxMeta{}.encode();
    bool meta_done = false;
    // A message can arrive between the last listing and the clear, which then refuses because the
    // mailbox is not empty. That case alone repeats the move, for four attempts in all (0 to 3);
    // other errors return at once. The metadata is written on the first attempt only.
    for (int attempt = 0;; ++attempt) {
      auto try_move = co_await move_all_messages(tenant, account, from, to);
      moved += MIRVAK_CO_TRY(std::move(try_move));
      if (!meta_done) {
        auto try_put = co_await put_mailbox_meta(tenant, account, to, meta);
        MIRVAK_CO_TRY(std::move(try_put));
        meta_done = true;
      }
      // The mailbox keeps its id under its new path.
      auto carried = co_await carry_mailbox_id(*this, tenant, account, from, to);
      MIRVAK_CO_TRY(std::move(carried));
      auto cleared = co_await clear_mailbox(tenant, account, from);
      if (cleared) break;
      // Both the kind and the text are compared, so another Policy refusal is not taken for a late
      // arrival.
      const bool arrived = cleared.error().kind() == StoreError::Kind::Policy &&
                           cleared.error().text() == kMailboxNotEmptyText;
      if (!arrived || attempt == 3) co_return std::unexpected(std::move(cleared).error());
    }
  }
  co_return moved;
}

asio::awaitable<std::expected<void, MailboxOpError>> Store::set_mailbox_subscribed(
    std::string tenant, std::string account, std::string path, bool subscribed) const {
  if (auto valid = validate_mailbox_path(path); !valid)
    co_return std::unexpected(MailboxOpError::invalid(valid.error()));
  std::vector<std::string> one;
  one.push_back(path);
  auto try_9 = co_await mailbox_metas(tenant, account, std::move(one));
  auto stored = MIRVAK_CO_TRY(std::move(try_9));
  // Reads the stored members and replaces only the subscription, so role and sort order survive
  // the rewrite. A path without a record starts from empty metadata, and the write creates one.
  MailboxMeta meta = MailboxMeta::decode(stored.at(0) ? std::optional<std::string_view>(*stored[0])
                                                      : std::nullopt);
  meta.is_subscribed = subscribed;
  auto try_10 = co_await put_mailbox_meta(tenant, account, path, meta.encode());
  MIRVAK_CO_TRY(std::move(try_10));
  co_return std::expected<void, MailboxOpError>{};
}

// Every path is checked before the read, so one bad name fails the whole request. All records are
// then fetched in a single transaction, and a missing record comes back as an empty optional.
asio::awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>>
Store::mailbox_metas(std::string tenant, std::string account, std::vector<std::string> paths) const {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& p : paths) {
    std::string path = canonical_mailbox_path(p);
    MIRVAK_CO_TRY(check_names(tenant, account, path));
    keys.push_back(Keyspace::mailbox_meta(tenant, account, path));
  }
  if (keys.empty()) co_return std::vector<std::optional<std::string>>{};
  co_return co_await db().run(
      [&](kv::Transaction& tr)
          -> asio::awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> {
        co_return detail::lift(co_await tr.get_many(keys));
      });
}

// Lists up to max names by reading one key per step and then jumping past that mailbox, so the
// cost follows the number of mailboxes and not of messages. Each step is its own transaction, so
// the result is not a single point-in-time view.
asio::awaitable<std::expected<std::vector<std::string>, StoreError>> Store::mailbox_names(
    std::string tenant, std::string account, std::uint64_t max) const {
  std::vector<std::string> names;
  if (max == 0) co_return names;
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string prefix = Keyspace::account_mbox_prefix(tenant, account);
  const std::string end = detail::bump_last(prefix);
  std::string cursor = prefix;
  while (names.size() < max) {
    auto try_12 = co_await db().run(
        [&](kv::Transaction& tr)
            -> asio::awaitable<std::expected<std::optional<std::string>, StoreError>> {
          auto try_13 = co_await tr.get_range(cursor, end, 1, false, /*snapshot=*/true);
          auto rows = MIRVAK_CO_TRY(std::move(try_13));
          if (rows.rows.empty()) co_return std::nullopt;
          co_return std::move(rows.rows.front().key);
        });
    auto key = MIRVAK_CO_TRY(std::move(try_12));
    if (!key) break;
    if (auto parts = Keyspace::parse_mailbox_key(*key)) {
      // The cursor must be computed before the next line moves the name out of parts.
      cursor = Keyspace::mailbox_scan_skip(tenant, account, parts->mailbox);
      names.push_back(std::move(parts->mailbox));
    } else {
      // Appending a zero byte gives the smallest key after this one, so an unparsable key is
      // stepped over without missing its successor.
      cursor = std::move(*key);
      cursor += '\x00';
    }
  }
  co_return names;
}

// Creates a default mailbox for each role in the table that the caller does not list as present,
// and returns the names it made. With only "sent" present in an otherwise empty account, the
// result is Archive, Drafts, Junk, Trash.
asio::awaitable<std::expected<std::vector<std::string>, StoreError>> Store::ensure_special_use(
    std::string tenant, std::string account, std::vector<std::string> present_roles) const {
  std::vector<std::string> created;
  for (const SpecialUse& row : kSpecialUse) {
    if (std::find(present_roles.begin(), present_roles.end(), row.role) != present_roles.end())
      continue;
    auto made = co_await create_mailbox(tenant, account, std::string(row.default_name),
                                        MailboxMeta::with_role(row.role));
    if (made) {
      created.emplace_back(row.default_name);
      continue;
    }
    const MailboxOpError& error = made.error();
    // A mailbox that already has the default name is left as it is, whatever role it holds, and is
    // not reported as created.
    if (error.kind() == MailboxOpError::Kind::AlreadyExists) continue;
    // A store error ends the run and mailboxes made earlier remain; other refusals are logged and
    // the next role is tried.
    if (error.kind() == MailboxOpError::Kind::Store) co_return std::unexpected(*error.store_error());
    MIRVAK_WARN("mirvak_store::mailbox", "special-use provisioning refused",
                {"error", error.to_string()}, {"folder", row.default_name});
  }
  co_return created;
}

}  // namespace mirvak::store
