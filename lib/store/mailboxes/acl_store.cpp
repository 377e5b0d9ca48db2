// The mailbox ACL in the store: one row per grantee below the mailbox key,
// and beside each row a sharing index entry below the grantee's account, so
// an account's shared mailboxes are listed without scanning other accounts.
//
// Rows and index entries are created and removed together, in one
// transaction. Clearing a mailbox's grants removes every row in its range,
// unreadable ones too, so that a later mailbox of the same name never
// inherits an old grant.

#include <algorithm>

#include "core/expected.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"
#include "store/store_ops_internal.hpp"
#include "store/keys/values.hpp"

namespace mirvak::store {

namespace asio = boost::asio;

namespace {

// Keeps, reads, copies and clears the rights that grantees hold on an owner's mailboxes. Methods
// that address a mailbox by key bring its path into canonical form and check the key texts before
// building keys, then do their reads and writes inside db().run, which may run a body again after
// a conflict. Writes pass fence_check first. Setting, deleting and clearing raise the owner's
// "Email" state in the same transaction as the rows and send a push only once it has succeeded.
// Grants and copies enforce the caps, and listings refuse an overfull range instead of returning
// part of it.
constexpr std::string_view kOwnIdentifier =
    "an account already holds every right over its own mailboxes";

// Answers a read that finds a mailbox already over the cap, in get_acl or at the source of a copy.
// A write that would itself go over the cap gets row_cap_text instead.
std::string too_many_rows_text() {
  return "a mailbox holds more than " + std::to_string(kMaxAclRows) + " ACL rows";
}

std::string row_cap_text() {
  return "a mailbox can be shared with at most " + std::to_string(kMaxAclRows) + " identifiers";
}

std::string index_cap_text() {
  return "an account can be given at most " + std::to_string(kMaxSharedWith) + " shared mailboxes";
}

// Whether the grantee's sharing index has room for one more entry. A plain
// read: a concurrent writer of an entry makes one of the two retry and then
// see the other's, so the cap holds under concurrency.
asio::awaitable<std::expected<bool, StoreError>> index_has_room(kv::Transaction& tr,
                                                               std::string_view tenant,
                                                               std::string_view identifier) {
  const std::string prefix = Keyspace::shared_with_prefix(tenant, identifier);
  // The limit equals the cap, so the read stops as soon as the answer is known. With a cap of 512,
  // 511 entries come back as 511 and leave room, while 512 or more come back as 512 and leave
  // none.
  auto got = co_await tr.get_range(prefix, Keyspace::prefix_end(prefix), kMaxSharedWith);
  auto rows = MIRVAK_CO_TRY(detail::lift(std::move(got)));
  co_return rows.rows.size() < kMaxSharedWith;
}

// The rights a row grants to a viewer with this principal.
Rights granted(const std::optional<std::string>& row, std::string_view principal, bool* stale) {
  // A missing row and an undecodable one both grant nothing, so damaged data can only take access
  // away. Neither sets the stale flag, which is kept for a readable row that names someone else.
  if (!row) return Rights::none();
  auto entry = AclEntry::decode(*row);
  if (!entry) return Rights::none();
  // The key holds the identifier and the value holds the principal it stood for when the grant was
  // made. If the identifier now belongs to another principal, the old row must not pass its rights
  // on. Callers that don't need to know about this pass a null pointer for stale.
  if (entry->principal != principal) {
    if (stale) *stale = true;
    return Rights::none();
  }
  return entry->rights();
}

}  // namespace

asio::awaitable<std::expected<std::vector<AclEntry>, StoreError>> Store::get_acl(
    std::string tenant, std::string owner, std::string mailbox) const {
  // The path is made canonical before the check and the key, so different spellings of one mailbox
  // reach the same rows.
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"owner", owner}, {"mailbox", mailbox}}));
  const std::string prefix = Keyspace::mailbox_acl_prefix(tenant, owner, mailbox);
  const std::string end = Keyspace::prefix_end(prefix);
  auto try_14 = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<kv::RangeResult, StoreError>> {
        // One row more than the cap is requested, because a result of exactly 128 rows could not
        // be told apart from a longer list that was cut there. With the limit at 129, a 129th row
        // shows up and the listing is refused.
        co_return detail::lift(co_await tr.get_range(prefix, end, kMaxAclRows + 1, false, /*snapshot=*/true));
      });
  auto rows = MIRVAK_CO_TRY(std::move(try_14));
  if (rows.rows.size() > kMaxAclRows)
    co_return std::unexpected(StoreError::invalid(too_many_rows_text()));
  std::vector<AclEntry> entries;
  // Undecodable rows are left out of the answer, although they did count towards the cap above.
  // The result can therefore be shorter than the number of stored rows.
  for (const auto& row : rows.rows)
    if (auto entry = AclEntry::decode(row.value)) entries.push_back(std::move(*entry));
  co_return entries;
}

asio::awaitable<std::expected<Rights, StoreError>> Store::mailbox_rights(
    std::string tenant, std::string owner, std::string mailbox, std::string viewer,
    std::string viewer_principal) const {
  // The owner needs no row, and set_acl refuses to create one. This answer comes before the key
  // check and without reading the store.
  if (viewer == owner) co_return Rights::full();
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts(
      {{"tenant", tenant}, {"owner", owner}, {"mailbox", mailbox}, {"viewer", viewer}}));
  const std::string key = Keyspace::mailbox_acl(tenant, owner, mailbox, viewer);
  auto try_15 = co_await db().run(
      [&](kv::Transaction& tr)
          -> asio::awaitable<std::expected<std::optional<std::string>, StoreError>> {
        co_return detail::lift(co_await tr.get(key));
      });
  auto row = MIRVAK_CO_TRY(std::move(try_15));
  bool stale = false;
  Rights rights = granted(row, viewer_principal, &stale);
  // A stale row is reported but not removed here. The caller sees the same empty rights as for a
  // viewer without a grant.
  if (stale)
    MIRVAK_WARN("mirvak_store::acl",
                "stale ACL row names a principal that no longer holds this address",
                {"owner", owner}, {"mailbox", mailbox}, {"viewer", viewer});
  co_return rights;
}

// Answers for many mailboxes with one batched read, in the order of the input. Pairs the viewer
// owns get full rights and take no key, so positions in `keys` and in `mailboxes` drift apart and
// `slot` links them. For owners o, bob, o and viewer bob, the slots are 0, none, 1 and only two
// keys are read.
asio::awaitable<std::expected<std::vector<Rights>, StoreError>> Store::mailbox_rights_many(
    std::string tenant, std::string viewer, std::string viewer_principal,
    std::vector<std::pair<std::string, std::string>> mailboxes) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"viewer", viewer}}));
  // For each pair, the index of its row key in `keys`, or none for the owner.
  std::vector<std::optional<std::size_t>> slot;
  std::vector<std::string> keys;
  for (const auto& [owner, mailbox] : mailboxes) {
    if (owner == viewer) {
      slot.emplace_back();
      continue;
    }
    std::string path = canonical_mailbox_path(mailbox);
    MIRVAK_CO_TRY(check_key_texts({{"owner", owner}, {"mailbox", path}}));
    // The slot must be taken before the key is appended, since the current size is the index the
    // new key will get.
    slot.emplace_back(keys.size());
    keys.push_back(Keyspace::mailbox_acl(tenant, owner, path, viewer));
  }
  std::vector<std::optional<std::string>> rows;
  // When the list is empty or the viewer owns every mailbox in it, no transaction is opened at
  // all.
  if (!keys.empty()) {
    auto try_17 = co_await db().run(
        [&](kv::Transaction& tr)
            -> asio::awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> {
          co_return detail::lift(co_await tr.get_many(keys));
        });
    rows = MIRVAK_CO_TRY(std::move(try_17));
  }
  std::vector<Rights> out;
  out.reserve(mailboxes.size());
  // A slot indexes `rows` as it does `keys`, so this relies on get_many returning one result per
  // key, in key order. The null pointer means that stale rows yield no rights here without a
  // warning, unlike in mailbox_rights.
  for (const auto& s : slot)
    out.push_back(s ? granted(rows[*s], viewer_principal, nullptr) : Rights::full());
  co_return out;
}

// Applies a change to the grantee's current rights and returns what is left. The change may add,
// remove or replace, so the old row is read in the same transaction that writes the new one. An
// empty outcome removes the row and its index entry instead of storing a grant of nothing.
asio::awaitable<std::expected<Rights, StoreError>> Store::set_acl(
    std::string tenant, std::string owner, std::string mailbox, std::string identifier,
    std::string principal, std::string granted_by, AclChange change) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  if (identifier == owner) co_return std::unexpected(StoreError::invalid(std::string(kOwnIdentifier)));
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant},
                                 {"owner", owner},
                                 {"mailbox", mailbox},
                                 {"identifier", identifier}}));
  const std::string row_key = Keyspace::mailbox_acl(tenant, owner, mailbox, identifier);
  const std::string index_key = Keyspace::shared_with(tenant, identifier, owner, mailbox);
  const std::string state_key = Keyspace::state(tenant, owner, "Email");
  const std::string acl_prefix = Keyspace::mailbox_acl_prefix(tenant, owner, mailbox);
  // Taken once outside the transaction, so a body that runs again after a conflict stores the same
  // time.
  const auto now = static_cast<std::int64_t>(now_secs());

  auto result = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<Rights, StoreError>> {
        auto try_19 = co_await tr.get(row_key);
        auto row = MIRVAK_CO_TRY(std::move(try_19));
        // A row that exists but cannot be decoded counts as no rights, so "+r" on it gives r
        // alone. It still occupies its place in the mailbox, which is why the cap check below asks
        // for `row` and not for `old`.
        std::optional<AclEntry> old = row ? AclEntry::decode(*row) : std::nullopt;
        Rights current = old ? old->rights() : Rights::none();
        Rights next = change.apply(current);
        if (next.empty()) {
          tr.clear(row_key);
          tr.clear(index_key);
        } else {
          if (!row) {
            // A new grantee: keep the mailbox's rows and the grantee's
            // sharing index within what their listings can read. Plain
            // reads, so that two grants racing for the last free place
            // conflict and the second sees the first.
            auto try_20 = co_await tr.get_range(acl_prefix, Keyspace::prefix_end(acl_prefix),
                                                kMaxAclRows);
            auto rows = MIRVAK_CO_TRY(std::move(try_20));
            if (rows.rows.size() >= kMaxAclRows)
              co_return std::unexpected(StoreError::invalid(row_cap_text()));
            auto try_21 = co_await index_has_room(tr, tenant, identifier);
            if (!MIRVAK_CO_TRY(std::move(try_21)))
              co_return std::unexpected(StoreError::invalid(index_cap_text()));
          }
          // A changed grant takes the new principal and granter but keeps the time of the first
          // grant. Only a new or undecodable row gets the current time.
          AclEntry entry{identifier, principal, next.to_stored(), granted_by,
                         old ? old->granted_at : now};
          auto encoded = entry.encode();
          // Encoding is checked before either key is set, so a failure leaves no index entry
          // without its row.
          if (!encoded) co_return std::unexpected(StoreError::invalid("acl encode: " + encoded.error()));
          tr.set(row_key, *encoded);
          tr.set(index_key, "");
        }
        // Raised on every successful path, also when the rights end up the same or there was no
        // row to remove.
        detail::raise_state(tr, state_key);
        co_return next;
      });
  // The push waits for the transaction's result, so no listener is told of a change that was
  // refused.
  if (result) notify_push(tenant, owner);
  co_return result;
}

asio::awaitable<std::expected<bool, StoreError>> Store::delete_acl(std::string tenant,
                                                                  std::string owner,
                                                                  std::string mailbox,
                                                                  std::string identifier) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant},
                                 {"owner", owner},
                                 {"mailbox", mailbox},
                                 {"identifier", identifier}}));
  const std::string row_key = Keyspace::mailbox_acl(tenant, owner, mailbox, identifier);
  const std::string index_key = Keyspace::shared_with(tenant, identifier, owner, mailbox);
  const std::string state_key = Keyspace::state(tenant, owner, "Email");
  auto existed = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<bool, StoreError>> {
        auto try_22 = co_await tr.get(row_key);
        auto row = MIRVAK_CO_TRY(std::move(try_22));
        // Both keys are cleared without looking at `row`. A leftover index entry therefore goes
        // even when its row is already missing.
        tr.clear(row_key);
        tr.clear(index_key);
        detail::raise_state(tr, state_key);
        co_return row.has_value();
      });
  // This tests whether the transaction succeeded, not the bool it carries. Deleting a grant that
  // was not there returns false and still sends a push, in step with the state raised above.
  if (existed) notify_push(tenant, owner);
  co_return existed;
}

// Returns the number of rows removed, summed over the batches. With 129 rows and a batch size of
// 128, the loop removes 128, then 1, and ends on a third transaction that finds nothing. That last
// one neither raises the state nor sends a push, so clearing a bare mailbox has no visible effect.
asio::awaitable<std::expected<std::uint64_t, StoreError>> Store::clear_acl(
    std::string tenant, std::string owner, std::string mailbox) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"owner", owner}, {"mailbox", mailbox}}));
  const std::string prefix = Keyspace::mailbox_acl_prefix(tenant, owner, mailbox);
  const std::string end = Keyspace::prefix_end(prefix);
  const std::string state_key = Keyspace::state(tenant, owner, "Email");
  std::uint64_t removed = 0;
  // Batches of rows, each removed with its index entries in one transaction,
  // until the range is empty: decodable or not, every row goes.
  while (true) {
    auto try_23 = co_await db().run(
        [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::uint64_t, StoreError>> {
          auto try_24 = co_await tr.get_range(prefix, end, kMaxAclRows);
          auto rows = MIRVAK_CO_TRY(std::move(try_24));
          for (const auto& row : rows.rows) {
            // The grantee is taken from the end of the key and not from the value, so the index
            // entry of an undecodable row can be found too. The view points into row.key, so
            // `rows` must stay alive while it is used.
            std::string_view identifier = std::string_view(row.key).substr(prefix.size());
            tr.clear(row.key);
            tr.clear(Keyspace::shared_with(tenant, identifier, owner, mailbox));
          }
          if (!rows.rows.empty()) detail::raise_state(tr, state_key);
          co_return rows.rows.size();
        });
    auto batch = MIRVAK_CO_TRY(std::move(try_23));
    if (batch == 0) break;
    // Added outside the transaction body, so a batch that had to run again is counted once.
    removed += batch;
    notify_push(tenant, owner);
  }
  co_return removed;
}

asio::awaitable<std::expected<std::uint64_t, StoreError>> Store::copy_acl(std::string tenant,
                                                                         std::string owner,
                                                                         std::string from,
                                                                         std::string to) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  from = canonical_mailbox_path(from);
  to = canonical_mailbox_path(to);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"owner", owner}, {"from", from}, {"to", to}}));
  const std::string from_prefix = Keyspace::mailbox_acl_prefix(tenant, owner, from);
  const std::string to_prefix = Keyspace::mailbox_acl_prefix(tenant, owner, to);
  // Source and destination read, caps checked and rows written in one
  // transaction: the copy is whole or absent, and it adds rows only within
  // the destination's cap and each new grantee's sharing-index cap, like a
  // grant does.
  auto copied = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::uint64_t, StoreError>> {
        auto try_25 = co_await tr.get_range(from_prefix, Keyspace::prefix_end(from_prefix),
                                            kMaxAclRows + 1, false, /*snapshot=*/true);
        auto source = MIRVAK_CO_TRY(detail::lift(std::move(try_25)));
        if (source.rows.size() > kMaxAclRows)
          co_return std::unexpected(StoreError::invalid(too_many_rows_text()));
        std::vector<AclEntry> entries;
        for (const auto& row : source.rows)
          if (auto entry = AclEntry::decode(row.value)) entries.push_back(std::move(*entry));

        auto try_26 = co_await tr.get_range(to_prefix, Keyspace::prefix_end(to_prefix), kMaxAclRows + 1);
        auto present = MIRVAK_CO_TRY(detail::lift(std::move(try_26)));
        // Counts what the destination would hold afterwards, and only grantees without a row there
        // add to it. With 100 rows present, 40 new grantees give 140 and are refused, while 28
        // known and 1 new give 101 and pass.
        std::size_t rows_after = present.rows.size();
        std::vector<bool> is_new(entries.size(), false);
        for (std::size_t i = 0; i < entries.size(); ++i) {
          const std::string key = Keyspace::mailbox_acl(tenant, owner, to, entries[i].identifier);
          const bool there = std::any_of(present.rows.begin(), present.rows.end(),
                                         [&](const kv::KeyValue& r) { return r.key == key; });
          if (there) continue;
          is_new[i] = true;
          ++rows_after;
        }
        if (rows_after > kMaxAclRows) co_return std::unexpected(StoreError::invalid(row_cap_text()));

        for (std::size_t i = 0; i < entries.size(); ++i) {
          const std::string& id = entries[i].identifier;
          // Only new grantees need room in their sharing index. One who already has a row at the
          // destination has that row overwritten, so their number of shared mailboxes does not
          // grow.
          if (is_new[i]) {
            auto try_27 = co_await index_has_room(tr, tenant, id);
            if (!MIRVAK_CO_TRY(std::move(try_27)))
              co_return std::unexpected(StoreError::invalid(index_cap_text()));
          }
          auto text = entries[i].encode();
          if (!text) co_return std::unexpected(StoreError::invalid("acl encode: " + text.error()));
          // The value of the source's index entry travels with the grant. If the source has no
          // such entry, the destination still gets one, so the copied mailbox appears in the
          // grantee's listing.
          auto try_28 = co_await tr.get(Keyspace::shared_with(tenant, id, owner, from));
          auto index = MIRVAK_CO_TRY(detail::lift(std::move(try_28)));
          tr.set(Keyspace::mailbox_acl(tenant, owner, to, id), *text);
          tr.set(Keyspace::shared_with(tenant, id, owner, to), index ? *index : std::string());
        }
        // Counts the decoded source entries, including those that replaced a row at the
        // destination, so it can exceed the number of rows added.
        co_return static_cast<std::uint64_t>(entries.size());
      });
  co_return copied;
}

asio::awaitable<std::expected<std::uint64_t, StoreError>> Store::move_acl(std::string tenant,
                                                                         std::string owner,
                                                                         std::string from,
                                                                         std::string to) const {
  // The copy commits before the clear starts, so a failure between the two leaves the grants under
  // both names and not under neither. Undecodable rows are not copied, but the clear removes them
  // from the source. Both calls make their own fence and key checks.
  auto try_28 = co_await copy_acl(tenant, owner, from, to);
  auto copied = MIRVAK_CO_TRY(std::move(try_28));
  auto try_29 = co_await clear_acl(tenant, owner, from);
  MIRVAK_CO_TRY(std::move(try_29));
  co_return copied;
}

asio::awaitable<std::expected<std::vector<SharedMailbox>, StoreError>> Store::shared_with(
    std::string tenant, std::string viewer) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"viewer", viewer}}));
  const std::string prefix = Keyspace::shared_with_prefix(tenant, viewer);
  const std::string end = Keyspace::prefix_end(prefix);
  auto try_30 = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<kv::RangeResult, StoreError>> {
        co_return detail::lift(co_await tr.get_range(prefix, end, kMaxSharedWith + 1, false, /*snapshot=*/true));
      });
  auto rows = MIRVAK_CO_TRY(std::move(try_30));
  // The limit is one above the cap, as in get_acl, and entries that don't parse count here as
  // well.
  if (rows.rows.size() > kMaxSharedWith)
    co_return std::unexpected(StoreError::invalid("more than " + std::to_string(kMaxSharedWith) +
                                                  " mailboxes are shared with this account"));
  std::vector<SharedMailbox> out;
  for (auto& row : rows.rows) {
    auto parsed = Keyspace::parse_shared_with(row.key, prefix.size());
    if (!parsed) continue;
    // A value that is not valid UTF-8 is replaced by the owner's name. The owner is copied here
    // and moved only on the next line, so the order of these two lines matters.
    std::string value = core::is_valid_utf8(row.value) ? std::move(row.value) : parsed->first;
    out.push_back(SharedMailbox{std::move(parsed->first), std::move(value), std::move(parsed->second)});
  }
  co_return out;
}

}  // namespace mirvak::store
