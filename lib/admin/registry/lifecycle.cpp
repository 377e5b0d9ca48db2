// Tenant changes and removal, and the delegation records' store operations.
#include "admin/registry/delegation.hpp"
#include "admin/registry/registry.hpp"
#include "store/keys/keyspace.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::admin {

using store::Keyspace;

namespace {
constexpr std::size_t kScanLimit = 512;
}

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
    tr.set(key, rec->encode());
    co_return std::optional<TenantRecord>(std::move(*rec));
  });
}

Async<bool> ProvisionRegistry::delete_tenant(std::string id) const {
  const std::string key = Keyspace::prov_tenant(id);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<bool> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(AdminError(v.error()));
    if (!*v) co_return false;
    if (auto rec = TenantRecord::decode(**v)) tr.clear(Keyspace::prov_tenant_name(rec->name));
    tr.clear(key);
    co_return true;
  });
}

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
    tr.clear(key);
    auto rec = DelegationRecord::decode(**v);
    if (!rec) co_return std::optional<std::string>{};
    tr.clear(Keyspace::prov_delegation_client(rec->principal_client_id, rec->id));
    tr.clear(Keyspace::prov_delegation_tenant(rec->tenant_id, rec->id));
    co_return std::optional<std::string>(std::move(**v));
  });
}

}  // namespace mirvak::admin
