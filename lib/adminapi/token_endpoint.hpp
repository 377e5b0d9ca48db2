// The token endpoint, POST /oauth/token (outside the bearer and authorization
// layers). A form body (application/x-www-form-urlencoded) selects the grant:
//
//   grant_type=client_credentials&client_id=..&client_secret=..[&scope=..]
//       the configured admin client; optionally down-scoped
//   grant_type=password&username=<address>&password=..
//       an account holder; the token's authority is decided per request from
//       the platform-account list and the account's live delegations
//   grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=<ID token>
//       an account holder signed in at the configured identity provider
//
// Success: 200 {"access_token","expires_in","scope","token_type":"Bearer"}
// (account tokens add "principal"), cache-control no-store. Refusals are
// problem documents carrying the OAuth error code in "error" and "title".
// Failed attempts count against the client address; past the limit the
// address is refused until the window passes.
#pragma once

#include "adminapi/frame.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::adminapi {

struct TokenRequestBody {
  std::optional<std::string> grant_type;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> assertion;
  std::optional<std::string> scope;
};

// {"detail","error","status","title","type"} as application/problem+json.
http::Response oauth_problem(unsigned status, std::string_view error, std::string_view description);

boost::asio::awaitable<http::Response> oauth_token(const AdminState& state, std::optional<std::string> source,
                                                   TokenRequestBody body);
boost::asio::awaitable<http::Response> password_grant(const AdminState& state, std::optional<std::string> source,
                                                      const TokenRequestBody& body);
boost::asio::awaitable<http::Response> assertion_grant(const AdminState& state, std::optional<std::string> source,
                                                       const TokenRequestBody& body);
boost::asio::awaitable<http::Response> issue_admin_session(const AdminState& state, std::string principal,
                                                           std::optional<std::string> source);

// The route handler: reads the form (415/422/413 refusals) and the client address.
boost::asio::awaitable<http::Response> token_route(const AdminState& state, http::Request& request);

}  // namespace mirvak::adminapi
