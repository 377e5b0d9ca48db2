// The account holder's recently deleted messages: the recovery records a
// purge keeps while the store's recovery retention is not zero.
//
//   GET  /account/deleted                    up to 200 records, newest purge first
//   POST /account/deleted/{handle}/restore   puts one message back (new UID)
//
// Both act on the caller's own account only (tenant and address from the
// credentials). With recovery off the listing says so ("enabled": false)
// and a restore answers 404. Refusals are {"error":..,"description":..}.
#pragma once

#include "auth/verify.hpp"
#include "http/router.hpp"

#include <memory>

namespace mirvak::store {
class Store;
}

namespace mirvak::adminapi::deleted {

struct DeletedState {
  auth::Credentials credentials;
  std::shared_ptr<store::Store> store;
};

http::Router router(DeletedState state);

}  // namespace mirvak::adminapi::deleted
