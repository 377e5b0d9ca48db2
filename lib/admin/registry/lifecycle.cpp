// Tenant changes and removal, and the delegation records' store operations.
#include "admin/registry/delegation.hpp"
#include "admin/registry/registry.hpp"
#include "core/unicode.hpp"
#include "store/keys/keyspace.hpp"

#include <algorithm>
#include <map>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::admin {

using store::Keyspace;

namespace {
// Serves as the row limit of each range read and as the test for the last page: a page shorter
// than this ends a scan, so the read and the comparison must use the same number. In scan_values
// it is also the most values one call can give.
constexpr std::size_t kScanLimit = 512;

// Clears the three keys of a delegation.
void clear_delegation(kv::Transaction& tr, const DelegationRecord& rec) {
  // The index keys are rebuilt from the record's fields as stored, neither trimmed nor
  // lower-cased, so they must come out exactly as create_delegation built them.
  tr.clear(Keyspace::prov_delegation(rec.id));
  tr.clear(Keyspace::prov_delegation_client(rec.principal_client_id, rec.id));
  tr.clear(Keyspace::prov_delegation_tenant(rec.tenant_id, rec.id));
}

// In `tr`: clears the delegations of `tenant` that were granted, directly or
// through others, on the authority of one of `ended`; gives how many.
Async<std::uint64_t> clear_descendants(kv::Transaction& tr, const std::string& tenant,
                                       std::vector<std::string> ended) {
  const std::string prefix = Keyspace::prov_delegation_tenant_prefix(tenant);
  const std::string end = Keyspace::prefix_end(prefix);
  // The tenant's delegations are gathered in full before the walk, because a child's key may sort
  // before its parent's. A record with an empty granted_by has no parent and so can't be a
  // descendant.
  std::vector<DelegationRecord> all;
  std::string begin = prefix;
  for (;;) {
    auto rows = co_await tr.get_range(begin, end, kScanLimit);
    if (!rows) co_return std::unexpected(AdminError(rows.error()));
    for (const auto& row : rows->rows)
      if (auto rec = DelegationRecord::decode(row.value); rec && !rec->granted_by.empty()) all.push_back(std::move(*rec));
    if (rows->rows.size() < kScanLimit) break;
    // The last key plus a zero byte is the smallest key after it, so the next page neither repeats
    // nor skips a row. After a page of exactly 512 rows one more read is needed to learn that the
    // range has ended.
    begin = rows->rows.back().key;
    begin.push_back('\0');
  }
  std::uint64_t cleared = 0;
  // Marks cleared records so that each is cleared and queued at most once; the loop therefore ends
  // even if two records name each other in granted_by.
  std::vector<bool> gone(all.size(), false);
  // With ended = {d1}, d2 granted by d1 and d3 granted by d2: taking d1 clears and queues d2,
  // taking d2 clears and queues d3, taking d3 finds nothing, and the count is 2. Being listed in
  // `ended` clears nothing by itself; the callers clear those records.
  while (!ended.empty()) {
    const std::string parent = std::move(ended.back());
    ended.pop_back();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (gone[i] || all[i].granted_by != parent) continue;
      gone[i] = true;
      clear_delegation(tr, all[i]);
      ++cleared;
      ended.push_back(all[i].id);
    }
  }
  co_return cleared;
}

}  // namespace

// An argument that is not set keeps the stored value. A tenant that is missing or does not decode
// gives none and writes nothing, while a store error comes back as an error. Parameters are taken
// by value so that they live in the coroutine frame the lambda refers to.
Async<std::optional<TenantRecord>> ProvisionRegistry::patch_tenant(std::string id, std::optional<TenantStatus> status,
                                                                   std::optional<std::string> plan_id) const {
  const std::string key = Keyspace::prov_tenant(id);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<std::optional<TenantRecord>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(AdminError(v.error()));
    if (!*v) co_return std::optional<TenantRecord>{};
    auto rec = TenantRecord::decode(**v);
    if (!rec) co_return std::optional<TenantRecord>{};
    if (status) rec->status = *status;
    if (plan_id) rec->plan_id = *plan_id;
    // The value is rebuilt from the struct, so members that TenantRecord does not know are not
    // carried over. The name can't change here, which is why the name key needs no update.
    tr.set(key, rec->encode());
    co_return std::optional<TenantRecord>(std::move(*rec));
  });
}

// Gives false when no such tenant is stored. Only the tenant's record and its name key are
// cleared; its accounts, groups and delegations are not touched here.
Async<bool> ProvisionRegistry::delete_tenant(std::string id) const {
  const std::string key = Keyspace::prov_tenant(id);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<bool> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(AdminError(v.error()));
    if (!*v) co_return false;
    // The name key can be built only from the stored name, so the record has to be read before it
    // is cleared.
    if (auto rec = TenantRecord::decode(**v)) tr.clear(Keyspace::prov_tenant_name(rec->name));
    tr.clear(key);
    co_return true;
  });
}

// Makes a single read of [begin, end) and does not continue past kScanLimit rows. The keys are
// dropped, so a caller can't derive a next starting point from the result alone.
Async<std::vector<std::string>> ProvisionRegistry::scan_values(std::string begin, std::string end) const {
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<std::vector<std::string>> {
    auto rows = co_await tr.get_range(begin, end, kScanLimit);
    if (!rows) co_return std::unexpected(AdminError(rows.error()));
    std::vector<std::string> out;
    out.reserve(rows->rows.size());
    for (auto& row : rows->rows) out.push_back(std::move(row.value));
    co_return out;
  });
}

// Stores the same JSON under three keys in one transaction, so a lookup by id, client or tenant
// finds the whole record. The client and tenant arguments must equal those inside `json`, because
// clear_delegation later derives the keys from the decoded record.
Async<void> ProvisionRegistry::create_delegation(std::string id, std::string principal_client_id,
                                                 std::string tenant_id, std::string json) const {
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<void> {
    tr.set(Keyspace::prov_delegation(id), json);
    tr.set(Keyspace::prov_delegation_client(principal_client_id, id), json);
    tr.set(Keyspace::prov_delegation_tenant(tenant_id, id), json);
    co_return std::expected<void, AdminError>{};
  });
}

Async<std::optional<std::string>> ProvisionRegistry::revoke_delegation(std::string id) const {
  const std::string key = Keyspace::prov_delegation(id);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<std::optional<std::string>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(AdminError(v.error()));
    if (!*v) co_return std::optional<std::string>{};
    // Cleared before decoding, so a value that does not decode is removed as well, although the
    // answer is then none.
    tr.clear(key);
    auto rec = DelegationRecord::decode(**v);
    if (!rec) co_return std::optional<std::string>{};
    clear_delegation(tr, *rec);
    // What was delegated on its authority ends with it.
    std::vector<std::string> ended{rec->id};
    auto descendants = co_await clear_descendants(tr, rec->tenant_id, std::move(ended));
    if (!descendants) co_return std::unexpected(std::move(descendants).error());
    co_return std::optional<std::string>(std::move(**v));
  });
}

namespace {

// The delegation's principal names one of `principals`, or an address of
// `principal_domain`, or its subject is the domain `domain_id`.
bool delegation_matches(const DelegationRecord& rec, const std::vector<std::string>& principals,
                        std::string_view principal_domain, std::string_view domain_id) {
  const std::string principal = core::to_lower_full(core::trim_white_space(rec.principal_client_id));
  if (std::find(principals.begin(), principals.end(), principal) != principals.end()) return true;
  if (!principal_domain.empty()) {
    const auto at = principal.rfind('@');
    if (at != std::string::npos && std::string_view(principal).substr(at + 1) == principal_domain) return true;
  }
  return !domain_id.empty() && rec.subject.kind == "domain" && rec.subject.id == domain_id;
}

}  // namespace

Async<std::uint64_t> ProvisionRegistry::revoke_delegations_of(std::vector<std::string> principals,
                                                             std::string principal_domain,
                                                             std::string domain_id) const {
  // delegation_matches lower-cases and trims only the record's side, so the wanted names must be
  // brought to the same form first.
  for (auto& p : principals) p = core::to_lower_full(core::trim_white_space(p));
  principal_domain = core::to_lower_full(core::trim_white_space(principal_domain));
  const std::string prefix = Keyspace::prov_delegation("");
  const std::string end = Keyspace::prefix_end(prefix);
  std::uint64_t removed = 0;
  std::string begin = prefix;
  for (;;) {
    // What one transaction hands back to the loop. The work is split into a transaction per page,
    // so an error leaves the pages before it revoked.
    struct Batch {
      std::size_t rows = 0;
      std::uint64_t removed = 0;
      std::string last;
    };
    auto batch = co_await db_.run([&](kv::Transaction& tr) -> Async<Batch> {
      Batch b;
      auto rows = co_await tr.get_range(begin, end, kScanLimit);
      if (!rows) co_return std::unexpected(AdminError(rows.error()));
      // Grouping by tenant lets clear_descendants scan each tenant once per page, however many of
      // its delegations matched.
      std::map<std::string, std::vector<std::string>> ended;  // tenant -> ids
      for (const auto& row : rows->rows) {
        auto rec = DelegationRecord::decode(row.value);
        if (!rec || !delegation_matches(*rec, principals, principal_domain, domain_id)) continue;
        clear_delegation(tr, *rec);
        ended[rec->tenant_id].push_back(rec->id);
        ++b.removed;
      }
      for (auto& [tenant, ids] : ended) {
        auto descendants = co_await clear_descendants(tr, tenant, std::move(ids));
        if (!descendants) co_return std::unexpected(std::move(descendants).error());
        b.removed += *descendants;
      }
      b.rows = rows->rows.size();
      if (!rows->rows.empty()) b.last = rows->rows.back().key;
      co_return b;
    });
    if (!batch) co_return std::unexpected(std::move(batch).error());
    // Added only after the page's transaction has succeeded, so a failed one leaves the total
    // alone.
    removed += batch->removed;
    if (batch->rows < kScanLimit) break;
    // `last` is set here, since a page that reaches this point is full. Continuing by key instead
    // of by offset keeps the position right although rows before it were cleared.
    begin = batch->last;
    begin.push_back('\0');
  }
  co_return removed;
}

}  // namespace mirvak::admin
