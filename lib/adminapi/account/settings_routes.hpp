// The account holder's own layer of the run-time settings:
//
//   GET    /account/settings          the self-service rows, resolved for the account
//   PUT    /account/settings/{key}    {"value":V}: sets the account layer (never locked)
//   DELETE /account/settings/{key}    removes the account layer
//
// Each handler authenticates the request itself (as the other self-service
// routes do) and acts only on the account the credentials name. Only rows
// marked self-service may be changed, and not while the account's domain has
// locked them. Refusals are problem documents.
#pragma once

#include "auth/verify.hpp"
#include "http/router.hpp"
#include "settings/resolver.hpp"

#include <memory>

namespace mirvak::core {
class JsonFields;
}

namespace mirvak::adminapi::account {

// The body of PUT /account/settings/{key}; the row's validate_write at the
// account scope checks the value.
struct SetMySettingBody {
  settings::Value value;
};
void json_fields(core::JsonFields& f, SetMySettingBody& r);

struct AccountSettingsState {
  auth::Credentials credentials;
  std::shared_ptr<const settings::SettingsResolver> resolver;
};

http::Router account_router(AccountSettingsState state);

}  // namespace mirvak::adminapi::account
