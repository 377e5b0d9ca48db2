// The self-service encryption API, merged into the daemon's HTTP listener
// when at-rest encryption is on:
//
//   GET  /account/encryption                          the ring and the policy (EncryptionView)
//   PUT  /account/encryption                          {"currentPassword","enabled"}: the holder's opt-in
//   POST /account/encryption/keys                     {"currentPassword","publicKey"|"certificate"}: 201
//   POST /account/encryption/keys/remove              {"currentPassword","fingerprint"}
//   POST /account/encryption/keys/{fingerprint}/remove {"currentPassword"}
//
// Every route authenticates the caller as the other self-service routes do
// (Basic with the password or a portal session token, or an OAuth bearer
// token); every changing route also needs the account's current password
// (never a session token), and the code of the second factor ("code") when
// the account has one on. Refusals of this API are {"error","description"}
// documents; the armoured text of a key is never sent back.
#pragma once

#include "auth/verify.hpp"
#include "core/json.hpp"
#include "http/router.hpp"
#include "p11/policy.hpp"
#include "store/store.hpp"

#include <expected>
#include <string>

namespace mirvak::p11::http {

// The request bodies.
struct SetEncryption {
  std::string current_password;
  bool enabled = false;
  std::string code;
};
void json_fields(core::JsonFields& f, SetEncryption& b);

struct AddKey {
  std::string current_password;
  std::string public_key;
  std::string code;
};
void json_fields(core::JsonFields& f, AddKey& b);

struct RemoveKey {
  std::string current_password;
  std::string fingerprint;
  std::string code;
};
void json_fields(core::JsonFields& f, RemoveKey& b);

struct EncryptionState {
  EncryptionState(auth::Credentials credentials, const store::Store& store)
      : credentials(std::move(credentials)), store(store), policy(store) {}
  auth::Credentials credentials;
  store::Store store;
  AtRestPolicy policy;
};

// The authenticated caller: tenant identifier and address (with the id the
// second-factor check needs).
struct Coords {
  std::string tenant, address, account_id;
};

boost::asio::awaitable<std::expected<Coords, ::mirvak::http::Response>> authed_coords(const EncryptionState& state,
                                                                                    const ::mirvak::http::Request& request);
// Nothing when the password (and second factor, where on) proves the holder.
boost::asio::awaitable<std::optional<::mirvak::http::Response>> reauth(const EncryptionState& state,
                                                                       const ::mirvak::http::Request& request,
                                                                       const Coords& coords, std::string password,
                                                                       std::string code);

// The status and {"error","description"} of a key error; store failures are
// "serverError" with the cause only in the log.
::mirvak::http::Response key_problem(const KeyError& error);

::mirvak::http::Router router(EncryptionState state);

}  // namespace mirvak::p11::http
