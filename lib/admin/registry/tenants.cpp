// Tenant lookup by name and tenant creation.
#include "admin/registry/registry.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/unicode.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin {

using store::Keyspace;

Async<std::optional<std::string>> ProvisionRegistry::tenant_id_by_name(std::string name) const {
  if (name.find('\0') != std::string::npos) co_return std::nullopt;  // no key can hold it
  const std::string key = Keyspace::prov_tenant_name(name);
  auto got = co_await db_.run([&](kv::Transaction& tr) -> Async<std::optional<std::string>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(AdminError(v.error()));
    co_return std::move(*v);
  });
  if (!got) co_return std::unexpected(std::move(got).error());
  if (!*got) co_return std::nullopt;
  co_return core::decode_utf8_lossy(**got);
}

Async<TenantRecord> ProvisionRegistry::create_tenant(std::string name_in, std::string plan_id) const {
  const std::string name(core::trim_white_space(name_in));
  if (name.empty()) co_return std::unexpected(AdminError::invalid("tenant name must not be empty"));
  if (name.find('\0') != std::string::npos || plan_id.find('\0') != std::string::npos)
    co_return std::unexpected(AdminError::invalid("tenant name must not contain a zero byte"));
  TenantRecord rec;
  rec.id = new_uuid();
  rec.name = name;
  rec.status = TenantStatus::Active;
  rec.plan_id = std::move(plan_id);
  rec.home_cell = "cell-dev-1";
  rec.created_at_secs = now_secs();
  rec.created_at = rfc3339(rec.created_at_secs);
  const std::string json = rec.encode();

  const std::string name_key = Keyspace::prov_tenant_name(name);
  auto done = co_await db_.run([&](kv::Transaction& tr) -> Async<void> {
    auto held = co_await tr.get(name_key);
    if (!held) co_return std::unexpected(AdminError(held.error()));
    if (*held) {
      // A rerun after a commit whose outcome was unknown finds its own id.
      if (**held == rec.id) co_return std::expected<void, AdminError>{};
      co_return std::unexpected(AdminError::conflict("tenant name already exists: " + name,
                                                     core::decode_utf8_lossy(**held)));
    }
    tr.set(name_key, rec.id);
    tr.set(Keyspace::prov_tenant(rec.id), json);
    co_return std::expected<void, AdminError>{};
  });
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return rec;
}

}  // namespace mirvak::admin
