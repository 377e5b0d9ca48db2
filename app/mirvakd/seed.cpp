// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "seed.hpp"

#include "admin/domains/record.hpp"
#include "admin/registry/records.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

#include <expected>
#include <utility>

namespace mirvak::daemon {
namespace {

constexpr std::string_view kSeedLog = "mirvakd";
constexpr std::string_view kPlatformTenant = "Platform";

using store::Keyspace;

// A clock before the epoch gives 0; a plain cast would turn -1 into 18446744073709551615.
std::uint64_t seed_now_secs() {
  auto s = core::now_secs();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Keeps just the domain id and the tenant. A record that does not decode gives nullopt, so callers
// can't tell it from an absent one by this result alone.
std::optional<StoredDomain> read_domain(const std::string& json) {
  auto rec = admin::DomainRecord::decode(json);
  if (!rec) return std::nullopt;
  return StoredDomain{std::move(rec->domain_id), std::move(rec->tenant)};
}

// The platform tenant's id: the one the name index holds, else a tenant
// created now (index and record in one transaction, so a rerun after an
// unknown commit result finds its own tenant instead of making a second).
boost::asio::awaitable<std::expected<std::string, kv::Error>> platform_tenant(kv::Database db) {

  // The id and the record are made before the transaction, because the body may run more than once
  // and each attempt has to write the same id. If the name index already holds a tenant, this
  // record is simply dropped.
  admin::TenantRecord rec;
  rec.id = admin::new_uuid();
  rec.name = std::string(kPlatformTenant);
  rec.plan_id = "default";
  rec.created_at_secs = seed_now_secs();
  rec.created_at = admin::rfc3339(rec.created_at_secs);
  const std::string json = rec.encode();
  const std::string name_key = Keyspace::prov_tenant_name(kPlatformTenant);
  const std::string tenant_key = Keyspace::prov_tenant(rec.id);
  const std::string id = rec.id;
  // Captures by reference, which holds because this coroutine's frame, with the keys and the
  // record in it, lives until db.run has finished.
  auto body = [&](kv::Transaction& tr) -> boost::asio::awaitable<std::expected<std::string, kv::Error>> {
    auto found = co_await tr.get(name_key);
    if (!found) co_return std::unexpected(found.error());
    // The name index holds the bare id, not the record, so its bytes are the result.
    if (*found) co_return core::decode_utf8_lossy(**found);
    tr.set(name_key, id);
    tr.set(tenant_key, json);
    co_return id;
  };
  auto result = co_await db.run(body);
  co_return result;
}

}  // namespace

// Accepts 0 to 3600 seconds and returns milliseconds: "45" gives 45000 and "0" gives 0. A value
// such as "3601" is logged and replaced by the default, giving 30000; an unset variable gives the
// same without a warning.
std::chrono::milliseconds startup_store_limit(const core::env::Source& env) {
  constexpr std::uint64_t kDefault = 30;
  std::uint64_t secs = kDefault;
  if (auto text = core::env::get(env, "MIRVAK_STORE_STARTUP_TIMEOUT_SECS")) {
    auto v = core::env::parse_u64(*text);
    if (v && *v <= 3600) {
      secs = *v;
    } else {
      MIRVAK_WARN(kSeedLog, "MIRVAK_STORE_STARTUP_TIMEOUT_SECS is not a number of seconds from 0 to 3600; the default applies",
                  {"value", *text}, {"default", kDefault});
    }
  }
  return std::chrono::milliseconds(secs * 1000);
}

// Gives nothing when the database reports no unanswered call. Otherwise the text names the
// start-up step and ends with the variable that sets the limit, so the operator knows what to
// change.
std::optional<std::string> startup_store_unanswered(const kv::Database& db, std::string_view step) {
  auto e = db.unanswered();
  if (!e) return std::nullopt;
  return std::string(step) + ": " + e->detail() + " (MIRVAK_STORE_STARTUP_TIMEOUT_SECS)";
}

std::string domain_record_json(const std::string& id, const std::string& domain,
                               const std::string& tenant, const std::string& selector,
                               std::uint64_t created_at) {
  admin::DomainRecord rec;
  rec.domain_id = id;
  rec.domain = domain;
  rec.tenant = tenant;
  rec.selectors = {selector};
  rec.created_at = created_at;
  return rec.encode();
}

// Takes its arguments by value so that they live in the coroutine's frame across each suspension.
// Store failures are not returned as errors: they show as an empty tenant_id or domain_id, and the
// later steps test for that. The order is fixed, since the domain record needs the tenant's id and
// the mailboxes need both.
boost::asio::awaitable<SeedResult> seed_platform(kv::Database db, admin::ProvisionRegistry registry,
                                                 std::string domain, std::string selector) {
  SeedResult out;
  // Hosted-domain keys hold the name trimmed and lower-cased, as every
  // lookup (account creation included) writes it.
  domain = core::to_lower_full(core::trim_white_space(domain));

  auto tenant = co_await platform_tenant(db);
  if (tenant) {
    out.tenant_id = std::move(*tenant);
  } else {
    MIRVAK_WARN(kSeedLog, "platform tenant seed failed", {"error", kv::to_string(tenant.error())});
  }

  // The platform domain: left exactly as it is when registered; else
  // written under the tenant's domain key, the name index and the id index.
  const std::string index_key = Keyspace::domain_index(domain);
  auto stored = co_await db.run([&](kv::Transaction& tr)
                                    -> boost::asio::awaitable<std::expected<std::optional<std::string>, kv::Error>> {
    auto v = co_await tr.get(index_key);
    if (!v) co_return std::unexpected(v.error());
    co_return std::move(*v);
  });
  // A failed read also leaves existing empty and takes the branch that writes. That is why the
  // transaction there reads the index again before it sets anything.
  if (stored && *stored) out.existing = read_domain(**stored);
  if (out.existing) {
    MIRVAK_INFO(kSeedLog, "seed: platform records already present", {"domain", domain},
                {"tenant", out.existing->tenant}, {"domain_id", out.existing->id});
    out.domain_id = out.existing->id;
  } else {
    // Chosen outside the transaction, so a repeated attempt writes the same id and, if its first
    // commit did go through, gets that id back from the index.
    const std::string id = admin::new_uuid();
    const std::string json = domain_record_json(id, domain, out.tenant_id, selector, seed_now_secs());
    const std::string tenant_key = Keyspace::domain(out.tenant_id, domain);
    const std::string id_key = Keyspace::domain_by_id(id);
    auto written = co_await db.run([&](kv::Transaction& tr)
                                       -> boost::asio::awaitable<std::expected<std::string, kv::Error>> {
      auto v = co_await tr.get(index_key);
      if (!v) co_return std::unexpected(v.error());
      // A rerun after an unknown commit result finds its own record.
      if (*v) {
        // Also covers a domain registered by someone else since the lookup above: its id is used
        // and nothing is written.
        if (auto d = read_domain(**v)) co_return d->id;
      }
      // The same JSON goes under all three keys in one transaction, so a lookup by tenant, by name
      // or by id finds the same record. Code that changes the record has to keep the three in
      // step.
      tr.set(tenant_key, json);
      tr.set(index_key, json);
      tr.set(id_key, json);
      co_return id;
    });
    if (written) out.domain_id = std::move(*written);
  }

  if (out.tenant_id.empty()) co_return out;
  // The mailboxes belong to a domain's first registration. Later starts stop here, so a seed
  // mailbox that was deleted in the meantime does not come back.
  if (out.existing) {
    MIRVAK_DEBUG(kSeedLog, "seed: domain pre-existed, so no seed mailboxes were created on it", {"domain", domain});
    co_return out;
  }
  // Empty when the write transaction failed; there is no domain to create mailboxes on then.
  if (out.domain_id.empty()) co_return out;
  // Each mailbox is tried on its own: a failure is logged at debug level, the loop goes on, and
  // the result is the same either way.
  for (const char* local : {"postmaster", "me"}) {
    auto created = co_await registry.create_account_by_domain_id(out.tenant_id, local, out.domain_id, "", {}, 0);
    if (created)
      MIRVAK_DEBUG(kSeedLog, "seed: mailbox created", {"address", created->address});
    else
      MIRVAK_DEBUG(kSeedLog, "seed: mailbox not created", {"local_part", std::string_view(local)},
                   {"error", created.error().to_string()});
  }
  co_return out;
}

}  // namespace mirvak::daemon
