#include "purge.hpp"

#include "admin/account/tokens.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/bytes.hpp"
#include "links/links.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

namespace mirvak::daemon::purge {

namespace {

using Result = std::expected<PurgeReport, PurgeError>;

constexpr std::uint64_t kMaxMailboxes = 10'000;

PurgeError err(PurgeError::Kind kind, std::string detail) {
  PurgeError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

}  // namespace

std::string PurgeError::to_string() const {
  switch (kind) {
    case Kind::Lookup: return "lookup failed: " + detail;
    case Kind::Fence: return "cannot fence the account: " + detail;
    case Kind::Purge: return fmt::format("purge {}:{} failed: {}", mailbox, uid, detail);
    case Kind::Dav: return "cannot remove a DAV collection: " + detail;
    case Kind::RangeClearRefused:
      return fmt::format(
          "refusing the range clear: {} messages and {} bytes of quota remain (clearing now would strand their "
          "blob refcounts permanently)",
          messages, quota_bytes);
    case Kind::RangeClear: return "range clear failed: " + detail;
    case Kind::Provisioning: return "cannot remove provisioning rows: " + detail;
    case Kind::Links: return "cannot remove the file links: " + detail;
  }
  return detail;
}

boost::asio::awaitable<Result> delete_account_fully(const store::Store& store,
                                                    const admin::ProvisionRegistry& registry,
                                                    std::string tenant_id, std::string address,
                                                    std::string account_id) {
  PurgeReport report;
  // 1. Fence: every front end refuses an account whose status is "deleted".
  // The deletion request has usually set it already (then it is not
  // written, nor announced, again).
  auto current = co_await registry.account_by_id(account_id);
  if (!current) co_return std::unexpected(err(PurgeError::Kind::Fence, current.error().to_string()));
  if (!*current || (*current)->status != admin::AccountStatus::Deleted) {
    auto fenced = co_await registry.set_account_status(account_id, admin::AccountStatus::Deleted);
    if (!fenced) co_return std::unexpected(err(PurgeError::Kind::Fence, fenced.error().to_string()));
  }
  // 2. The account's self-service tokens (recovery and verification links);
  // a failure is no reason to stop, a rerun revokes what is left.
  co_await admin::account::revoke_tokens_for(registry, account_id);

  // 3-4. Every message through the store, so each blob reference is released.
  auto names = co_await store.mailbox_names(tenant_id, address, kMaxMailboxes);
  if (!names) co_return std::unexpected(err(PurgeError::Kind::Lookup, names.error().to_string()));
  for (const auto& mailbox : *names) {
    auto uids = co_await store.list_uids(tenant_id, address, mailbox);
    if (!uids) co_return std::unexpected(err(PurgeError::Kind::Lookup, uids.error().to_string()));
    for (const std::uint64_t uid : *uids) {
      auto gone = co_await store.purge(tenant_id, address, mailbox, uid);
      if (!gone) {
        PurgeError e = err(PurgeError::Kind::Purge, gone.error().to_string());
        e.mailbox = mailbox;
        e.uid = uid;
        co_return std::unexpected(std::move(e));
      }
      if (*gone) ++report.purged;
      else ++report.already_gone;
    }
  }
  // 5. Calendars, then address books, each through the store so that its
  // objects, chunks, change log and counters go and a notice is published.
  // A failed listing counts as no collections: the range clear removes
  // whatever is left under the account.
  for (const auto kind : {store::dav::DavKind::Calendar, store::dav::DavKind::AddressBook}) {
    auto listed = co_await store.dav_list_collections(tenant_id, address, kind);
    if (!listed) continue;
    for (const auto& c : *listed) {
      auto gone = co_await store.dav_delete_collection(tenant_id, address, kind, c.name);
      if (!gone) co_return std::unexpected(err(PurgeError::Kind::Dav, gone.error().to_string()));
      ++report.dav_collections;
    }
  }

  // 6. The quota counter (a failed read counts 0).
  const std::string account_key = store::Keyspace::account(tenant_id, address);
  const std::string quota_key = store::Keyspace::quota(tenant_id, address);
  std::uint64_t quota = 0;
  {
    auto got = co_await store.db().run(
        [&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
          co_return co_await tr.get(quota_key);
        });
    if (got && *got) {
      std::string bytes = **got;
      bytes.resize(8, '\0');
      quota = core::get_le64(bytes).value_or(0);
    }
  }
  // 7. Recount what is left (a failed listing counts 0).
  std::uint64_t remaining = 0;
  if (auto again = co_await store.mailbox_names(tenant_id, address, kMaxMailboxes))
    for (const auto& mailbox : *again)
      if (auto uids = co_await store.list_uids(tenant_id, address, mailbox)) remaining += uids->size();
  // 8. Mail that arrived meanwhile keeps its blob referenced: refuse.
  if (remaining != 0 || quota != 0) {
    PurgeError e;
    e.kind = PurgeError::Kind::RangeClearRefused;
    e.messages = remaining;
    e.quota_bytes = quota;
    co_return std::unexpected(std::move(e));
  }
  // 9. The account's file links: their records live outside the account's
  // range and would keep serving after it; each goes with its owner's row,
  // and its body reference is released.
  {
    auto gone = co_await links::Links(store).remove_account_links(tenant_id, address);
    if (!gone) co_return std::unexpected(err(PurgeError::Kind::Links, gone.error().to_string()));
    report.links = *gone;
  }
  // 9b. The rights other accounts gave this one on their mailboxes: the rows
  // name the address, which a later account may hold again. Each removal
  // clears the sharing index entry it was found by.
  for (;;) {
    auto shared = co_await store.shared_with(tenant_id, address);
    if (!shared) co_return std::unexpected(err(PurgeError::Kind::Lookup, shared.error().to_string()));
    if (shared->empty()) break;
    for (const auto& m : *shared) {
      auto gone = co_await store.delete_acl(tenant_id, m.owner, m.mailbox, address);
      if (!gone) co_return std::unexpected(err(PurgeError::Kind::Provisioning, gone.error().to_string()));
    }
  }
  // 10. The account's whole key range in one transaction.
  std::string begin = account_key;
  begin.push_back('\0');
  std::string end = account_key;
  end.push_back('\x01');
  auto cleared = co_await store.db().run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    tr.clear_range(begin, end);
    co_return kv::Result<void>{};
  });
  if (!cleared) co_return std::unexpected(err(PurgeError::Kind::RangeClear, cleared.error().message()));
  // 11. The provisioning rows (and the delegations naming its addresses).
  auto removed = co_await registry.delete_account(account_id);
  if (!removed) co_return std::unexpected(err(PurgeError::Kind::Provisioning, removed.error().to_string()));
  co_return report;
}

}  // namespace mirvak::daemon::purge
