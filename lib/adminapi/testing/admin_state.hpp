// The admin routes' state for tests: a registry and its database, with
// nothing else configured.
#pragma once

#include "admin/registry/registry.hpp"
#include "adminapi/frame.hpp"

namespace mirvak::adminapi::testing {

// The state over `registry` (its domains on the same database, sign-in
// through it) with no bearer state, store, keys, settings, DNS check, plans,
// jobs or webhooks: a test fills in what it needs.
inline AdminState bare_admin_state(const admin::ProvisionRegistry& registry) {
  return AdminState{.domains = admin::DomainRegistry(registry.database()),
                    .registry = registry,
                    .credentials = auth::Credentials(registry),
                    .auth = nullptr,
                    .store = nullptr,
                    .master_key = nullptr,
                    .restore_configured = false,
                    .cell_id = nullptr,
                    .settings = nullptr,
                    .switches = std::nullopt,
                    .unmet_prerequisites = {},
                    .dns = nullptr,
                    .at_rest = nullptr,
                    .plans = nullptr,
                    .ops = {},
                    .webhooks = std::nullopt,
                    .jobs = std::nullopt};
}

}  // namespace mirvak::adminapi::testing
