// Start-up of response assist ("/account/ai" on the JMAP listener), switched
// on by MIRVAK_ASSIST (trimmed, "on" in any letter case; default off):
//   MIRVAK_AI_ENDPOINT, MIRVAK_AI_MODEL, MIRVAK_AI_API_KEY   the operator's backend
//                                    (none without an endpoint; an outside
//                                    provider when the key is not empty)
//   MIRVAK_AI_CONSENT_REF            the platform tenant's consent to that
//                                    outside provider
//   MIRVAK_ASSIST_BUDGET_MS          time budget of one draft (default 30000)
//   MIRVAK_DNS_MASTER_KEY_FILE       the master key that seals accounts' API keys
#pragma once

#include "auth/verify.hpp"
#include "core/env.hpp"
#include "http/router.hpp"
#include "kv/database.hpp"
#include "store/store.hpp"

#include <optional>
#include <string>

namespace mirvak::daemon {

// The assist router when response assist is on, else none.
// `at_rest_store`: the store when at-rest encryption is on (the assistant
// then refuses to read mail of accounts whose mail is encrypted), else null.
std::optional<http::Router> assist_router(const core::env::Source& src, const auth::Credentials& credentials,
                                          const kv::Database& db, const std::string& platform_tenant,
                                          const store::Store* at_rest_store = nullptr);

}  // namespace mirvak::daemon
