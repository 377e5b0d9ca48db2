// Changes of existing registry records: an account's editable attributes
// (display name, quota, aliases) and a distribution group's members, posting
// policy and display name, and the removal of a group. Each change is one
// transaction that rewrites every stored copy of the record together.
#include "admin/registry/authfail_internal.hpp"
#include "admin/registry/groups_internal.hpp"
#include "admin/registry/registry.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/unicode.hpp"
#include "settings/layer_cache.hpp"
#include "store/keys/keyspace.hpp"
#include "store/writefence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

namespace mirvak::admin {

using store::Keyspace;

namespace {

// A zero byte separates the parts of composite keys and values, so a name that holds one could be
// read as two parts.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Whether the stored domain-index record names `tenant` as the domain's owner.
bool domain_owned_by(const std::optional<std::string>& stored, std::string_view tenant) {
  // A missing row, text that does not parse and a value that is not an object all count as not
  // owned, so a damaged row refuses the alias.
  if (!stored) return false;
  auto doc = core::JsonDocument::parse_borrowed(*stored);
  if (!doc || !doc->root().is_object()) return false;
  auto t = doc->root().find("tenant");
  return t && t->is_string() && t->as_string() == tenant;
}

std::string_view domain_part(std::string_view address) {
  const auto at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view{} : address.substr(at + 1);
}

AdminError own_member() { return AdminError::invalid("a group cannot be its own member"); }

}  // namespace

// ---- Group loops -------------------------------------------------------------------

namespace detail {

// Walks the nested groups level by level, starting from the proposed members, and refuses if
// `address` turns up. For g@x with the member a@x, where a@x is a group holding g@x, the first
// level passes and the second is refused. It reads through the caller's transaction, so the check
// belongs to the same attempt as the write that follows.
Async<void> refuse_group_loop(kv::Transaction& tr, const std::string& address,
                              const std::vector<std::string>& members) {
  // Holds every address ever queued. Nested groups that contain each other, but not `address`, are
  // therefore walked once and the loop ends.
  std::unordered_set<std::string> seen(members.begin(), members.end());
  std::vector<std::string> level(members.begin(), members.end());
  std::size_t read = 0;
  while (!level.empty()) {
    // Tested before anything is read, so a group listed directly as its own member is caught in
    // the first round.
    if (contains(level, address)) co_return std::unexpected(own_member());
    // Counts all addresses, not only groups, and before the level is fetched, so an oversized
    // level costs no reads. A total of exactly kMaxLoopWalk still passes.
    read += level.size();
    if (read > kMaxLoopWalk)
      co_return std::unexpected(AdminError::invalid(
          "the groups nested in this group hold more than " + std::to_string(kMaxLoopWalk) +
          " addresses, too many to check the group does not contain itself"));
    std::vector<std::string> keys;
    keys.reserve(level.size());
    for (const auto& m : level)
      if (!has_nul(m)) keys.push_back(Keyspace::prov_addr(m));
    auto got = co_await tr.get_many(std::move(keys));
    if (!got) co_return std::unexpected(AdminError(got.error()));
    std::vector<std::string> next;
    for (const auto& value : *got) {
      // An address without a row, an account and an entry that does not decode have no members to
      // follow, so the walk ends there.
      if (!value) continue;
      auto entry = AddressEntry::decode(*value);
      if (!entry || !entry->group()) continue;
      for (const auto& m : entry->group()->members)
        if (seen.insert(m).second) next.push_back(m);
    }
    level = std::move(next);
  }
  co_return std::expected<void, AdminError>{};
}

}  // namespace detail

// ---- Account change ------------------------------------------------------------------

Async<std::optional<AccountRecord>> ProvisionRegistry::patch_account(
    std::string account_id, std::optional<std::string> display_name, std::optional<std::uint64_t> quota_bytes,
    std::optional<std::vector<std::string>> aliases) const {
  // A new alias passes the address check every stored address passes:
  // nothing invisible in it, and no lookalike of an address the domain has.
  if (aliases) {
    // These checks run ahead of the write transaction, against a first read of the account.
    // Whether the domain belongs to the tenant and the address is free is settled inside the
    // transaction, where the account is read again.
    auto current = co_await account_by_id(account_id);
    if (!current) co_return std::unexpected(std::move(current).error());
    if (!*current) co_return std::nullopt;
    for (const auto& a : *aliases) {
      // An alias the account already has is not judged again, so sending the full list back with
      // one addition tests only the addition.
      if (a == (*current)->address || contains((*current)->aliases, a)) continue;
      if (auto c = invisible_character(a))
        co_return std::unexpected(AdminError::invalid(fmt::format(
            "bad alias: it holds an invisible character (U+{:04X})", static_cast<std::uint32_t>(*c))));
      auto looks = co_await refuse_lookalike((*current)->tenant_id, a, "alias");
      if (!looks) co_return std::unexpected(std::move(looks).error());
    }
  }
  // Addresses whose owner changed: their cached settings layers go after
  // the commit.
  std::vector<std::string> moved;
  auto done = co_await db_.run([&](kv::Transaction& tr) -> Async<std::optional<AccountRecord>> {
    // The body may run more than once. Without this, addresses noted by an abandoned attempt would
    // stay in the list.
    moved.clear();
    auto index = co_await tr.get(Keyspace::prov_account_id(account_id));
    if (!index) co_return std::unexpected(AdminError(index.error()));
    if (!*index) co_return std::nullopt;
    const std::string where = core::decode_utf8_lossy(**index);
    const auto sep = where.find('\0');
    if (sep == std::string::npos) co_return std::nullopt;
    auto stored = co_await tr.get(Keyspace::prov_account(where.substr(0, sep), where.substr(sep + 1)));
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    if (!*stored) co_return std::nullopt;
    auto decoded = AccountRecord::decode(**stored);
    // An unreadable record is an error, not an absent account: going on would overwrite data that
    // could not be read.
    if (!decoded) co_return std::unexpected(AdminError::conflict("account record is unreadable"));
    AccountRecord rec = std::move(*decoded);
    // The fence is asked on every attempt, before the first write, for the tenant named in the
    // record.
    if (auto f = fence_check(rec.tenant_id); !f) co_return std::unexpected(std::move(f).error());

    if (display_name) rec.display_name = *display_name;
    if (quota_bytes) rec.quota_bytes = *quota_bytes;
    if (aliases) {
      // The given list replaces the stored one. The main address and repeats are dropped, and the
      // order is kept. For ann@x with aliases a@x and b@x, the input b@x, ann@x, b@x, c@x gives
      // b@x and c@x: c@x is added and a@x removed.
      std::vector<std::string> next;
      for (const auto& a : *aliases)
        if (a != rec.address && !contains(next, a)) next.push_back(a);
      std::vector<std::string> added;
      for (const auto& a : next)
        if (!contains(rec.aliases, a)) added.push_back(a);
      for (const auto& a : added) {
        if (!address_fits_store_keys(rec.tenant_id, a))
          co_return std::unexpected(AdminError::invalid("alias too long: an address must fit in a store key"));
        if (a.size() > kMaxAddressBytes)
          co_return std::unexpected(AdminError::invalid("alias too long: an address has at most 320 bytes"));
      }
      // A new alias lies in one of the tenant's own domains.
      std::set<std::string, std::less<>> domains;
      // Collected in a set, so several new aliases in one domain cost one read of its index row.
      for (const auto& a : added) domains.emplace(domain_part(a));
      for (const auto& d : domains) {
        auto hosted = co_await tr.get(Keyspace::domain_index(d));
        if (!hosted) co_return std::unexpected(AdminError(hosted.error()));
        if (!domain_owned_by(*hosted, rec.tenant_id))
          co_return std::unexpected(
              AdminError::invalid("domain is not a domain of tenant " + rec.tenant_id + ": " + d));
      }
      // Accounts, aliases and groups share these rows, so any row means the address is taken. Only
      // added aliases are looked up; a kept one would collide with its own row.
      for (const auto& a : added) {
        auto taken = co_await tr.get(Keyspace::prov_addr(a));
        if (!taken) co_return std::unexpected(AdminError(taken.error()));
        if (*taken) co_return std::unexpected(AdminError::conflict("address already exists: " + a));
      }
      // A dropped alias loses its address row and its failure counters, so a later holder of the
      // address does not start with the old counts.
      for (const auto& old : rec.aliases) {
        if (contains(next, old)) continue;
        tr.clear(Keyspace::prov_addr(old));
        detail::clear_authfail_of(tr, old);
        moved.push_back(old);
      }
      // Added addresses are listed too, since settings may have been cached for them before they
      // belonged to this account.
      moved.insert(moved.end(), added.begin(), added.end());
      rec.aliases = std::move(next);
    }

    const std::string json = rec.encode();
    if (json.size() > kMaxRecordBytes)
      co_return std::unexpected(AdminError::invalid("account record too large: " + std::to_string(json.size()) +
                                                    " bytes (at most " + std::to_string(kMaxRecordBytes) + ")"));
    // Limits the total written, as the record is stored once under the account, once under its
    // main address and once per alias. At 20,000 bytes, 398 aliases make 400 copies, or exactly
    // 8,000,000 bytes, and pass; 399 do not.
    if ((rec.aliases.size() + 2) * json.size() > 8'000'000)
      co_return std::unexpected(AdminError::invalid("too many aliases for one account"));
    // Every copy is rewritten even if only the display name changed, because a lookup by any
    // address returns the copy stored there.
    tr.set(Keyspace::prov_account(rec.tenant_id, rec.address), json);
    tr.set(Keyspace::prov_addr(rec.address), json);
    for (const auto& a : rec.aliases) tr.set(Keyspace::prov_addr(a), json);
    co_return std::optional<AccountRecord>(std::move(rec));
  });
  if (!done) co_return std::unexpected(std::move(done).error());
  // Done after the commit: dropped earlier, an entry could be filled again from the old rows. When
  // no account was found the list is empty and nothing happens.
  for (const auto& address : moved) {
    const std::string key = account_key(address);
    settings::layer_cache().invalidate(key);
    if (invalidate_) (*invalidate_)(key);
  }
  co_return std::move(*done);
}

// ---- Group change and removal ------------------------------------------------------

Async<std::optional<GroupRecord>> ProvisionRegistry::update_group(std::string tenant_id, std::string address,
                                                                  std::optional<std::vector<std::string>> members,
                                                                  std::optional<Posting> posting,
                                                                  std::optional<std::string> display_name) const {
  // Checked before a key is built from the two names; such a group is reported as not found.
  if (has_nul(tenant_id) || has_nul(address)) co_return std::nullopt;
  // A member outside ASCII passes the lookalike check every stored address
  // passes.
  if (members)
    for (const auto& m : *members) {
      // Every member in the list is checked, including those the group already has, unlike the
      // aliases in patch_account.
      auto looks = co_await refuse_lookalike(tenant_id, m, "member");
      if (!looks) co_return std::unexpected(std::move(looks).error());
    }
  const std::string key = Keyspace::prov_group(tenant_id, address);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<std::optional<GroupRecord>> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    if (!*stored) co_return std::nullopt;
    auto entry = AddressEntry::decode(**stored);
    if (!entry || !entry->group()) co_return std::nullopt;
    GroupRecord rec = *entry->group();
    if (auto f = fence_check(tenant_id); !f) co_return std::unexpected(std::move(f).error());
    if (members) {
      // Only a new member list can close a loop, so the other changes skip the walk. It must come
      // before the writes, and the list then replaces the old one whole.
      auto loop = co_await detail::refuse_group_loop(tr, rec.address, *members);
      if (!loop) co_return std::unexpected(std::move(loop).error());
      rec.members = *members;
    }
    if (posting) rec.posting = *posting;
    if (display_name) rec.display_name = *display_name;
    const std::string json = rec.encode();
    if (json.size() > kMaxRecordBytes)
      co_return std::unexpected(AdminError::invalid("group record too large: " + std::to_string(json.size()) +
                                                    " bytes (at most " + std::to_string(kMaxRecordBytes) + ")"));
    // The row under the address is the one refuse_group_loop reads when this group is nested in
    // another, so both rows must carry the same members.
    tr.set(Keyspace::prov_addr(rec.address), json);
    tr.set(key, json);
    co_return std::optional<GroupRecord>(std::move(rec));
  });
}

// Returns true if the group's row was removed and false if there was none. The absence is reported
// before the fence is asked.
Async<bool> ProvisionRegistry::delete_group(std::string tenant_id, std::string address) const {
  if (has_nul(tenant_id) || has_nul(address)) co_return false;
  const std::string key = Keyspace::prov_group(tenant_id, address);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<bool> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    if (!*stored) co_return false;
    if (auto f = fence_check(tenant_id); !f) co_return std::unexpected(std::move(f).error());
    auto entry = AddressEntry::decode(**stored);
    // The address row goes only if the stored record decodes as a group of this tenant. Otherwise
    // just the group's own row is cleared, and an address row that may belong to something else
    // stays.
    if (entry && entry->group() && entry->group()->tenant_id == tenant_id && !has_nul(entry->group()->address))
      tr.clear(Keyspace::prov_addr(entry->group()->address));
    tr.clear(key);
    co_return true;
  });
}

}  // namespace mirvak::admin
