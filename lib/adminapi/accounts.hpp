// Handlers of the tenant and account admin routes. The admin router serves
// them under "/admin/api" behind the bearer and authorization layers
// (adminapi/router.hpp), which decide who may call them and have already
// matched the tenant or account of the path against the caller's grants.
//
//   GET    /tenants                         one page of this cell's tenants
//   POST   /tenants                         TenantCreateBody -> 201 (200 on a replayed key)
//   GET    /tenants/{tenant_id}             the tenant record
//   GET    /tenants/{tenant_id}/accounts    one page of the tenant's accounts
//   POST   /tenants/{tenant_id}/accounts    AccountCreateBody -> 201 (200 on a replayed key)
//   GET    /accounts/{account_id}           the account record
//   PATCH  /accounts/{account_id}           AccountPatchBody -> 200 with the changed record
//   PUT    /accounts/{account_id}/status    StatusBody -> 200 with the changed record
//   PUT    /accounts/{account_id}/password  PasswordSetBody -> 204
//   GET    /accounts/{account_id}/sieve     {"script": ...}
//   PUT    /accounts/{account_id}/sieve     SieveBody -> 204 (a blank script removes it)
//
// Failures are problem documents. Creations honour the "idempotency-key"
// header, scoped by the tenant the route acts on (empty for tenants).
#pragma once

#include "admin/registry/records.hpp"
#include "adminapi/frame.hpp"
#include "core/json.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::http {
class FormFields;
}

namespace mirvak::adminapi {

// The query of the listings.
struct ListParams {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> cursor;
  std::optional<std::string> cell;
};
void form_fields(http::FormFields& f, ListParams& p);

struct AccountCreateBody {
  std::string local_part;
  std::optional<std::string> domain_id;
  std::optional<std::string> domain;
  std::string display_name;
  std::optional<std::uint64_t> quota_bytes;
  std::vector<std::string> aliases;
  std::optional<std::string> password;
};
void json_fields(core::JsonFields& f, AccountCreateBody& r);

// The body of an account change: every member may be left out or null.
struct AccountPatchBody {
  std::optional<std::string> display_name;
  std::optional<std::uint64_t> quota_bytes;
  std::optional<std::vector<std::string>> aliases;
  bool plan_override = false;  // "planOverrideId" given with any value but null
};
void json_fields(core::JsonFields& f, AccountPatchBody& r);

struct StatusBody {
  admin::AccountStatus status = admin::AccountStatus::Active;
  std::string reason;
};
void json_fields(core::JsonFields& f, StatusBody& r);

struct PasswordSetBody {
  std::optional<std::string> password;
  std::optional<std::string> ticket_ref;
};
void json_fields(core::JsonFields& f, PasswordSetBody& r);

struct SieveBody {
  std::string script;
};
void json_fields(core::JsonFields& f, SieveBody& r);

// The largest account Sieve script the admin API stores: one store value.
inline constexpr std::size_t kMaxSieveBytes = 100'000;

namespace accounts_api {

using Handler = boost::asio::awaitable<http::Response>;

Handler list_tenants(const AdminState& s, http::Request& r);
Handler create_tenant(const AdminState& s, http::Request& r);
Handler get_tenant(const AdminState& s, http::Request& r);
Handler list_accounts(const AdminState& s, http::Request& r);
Handler create_account(const AdminState& s, http::Request& r);
Handler get_account(const AdminState& s, http::Request& r);
Handler patch_account(const AdminState& s, http::Request& r);
Handler set_account_status(const AdminState& s, http::Request& r);
Handler set_account_password(const AdminState& s, http::Request& r);
Handler get_account_sieve(const AdminState& s, http::Request& r);
Handler set_account_sieve(const AdminState& s, http::Request& r);

}  // namespace accounts_api

}  // namespace mirvak::adminapi
