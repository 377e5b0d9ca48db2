// Who is asking, from the request's Authorization header, and the fresh
// proof the sensitive routes demand on top.
//
// authenticate: "Bearer <token>" (the OAuth provider's token) or
// "Basic <base64 user:secret>" checked for the interactive surface (the
// password, a directory bind or a portal session token; never an application
// password). Every refusal is 401 with an empty body and the challenge; a
// failing bearer backend is 503 "directory unavailable" (plain text).
//
// reauthenticate: with a bearer header, a sign-in at the provider at most
// `reauth_max_age` seconds (and 60 of clock skew) ago; otherwise the current
// password from the request body.
#pragma once

#include "auth/verify.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace mirvak::adminapi::account {

// `Basic realm="Quorvel"`, with the Bearer scheme in front when bearer
// tokens are accepted.
std::string challenge(const auth::Credentials& credentials);

// The Authorization header when every byte is visible ASCII or a tab.
std::optional<std::string_view> authorization(const http::Headers& headers);

// `source`: the client's IP address (the failure lock-out is kept per name
// and source network, CheckOptions); empty when unknown.
boost::asio::awaitable<std::expected<admin::AccountRecord, http::Response>> authenticate(const auth::Credentials& credentials,
                                                                                  const http::Headers& headers,
                                                                                  std::string source);
// The same without a client address.
boost::asio::awaitable<std::expected<admin::AccountRecord, http::Response>> authenticate(const auth::Credentials& credentials,
                                                                                  const http::Headers& headers);
// The same for `request` (its Authorization header), telling its
// connection whom good credentials name (http::admit_principal): past its
// tenant's share of the connections the answer is that 503.
boost::asio::awaitable<std::expected<admin::AccountRecord, http::Response>> authenticate(const auth::Credentials& credentials,
                                                                                  const http::Request& request,
                                                                                  std::string source);

// What a re-authentication is given besides the request's headers.
struct Proof {
  std::string current_password;  // from the body; empty when absent
  std::string code;              // the second factor's code from the body; empty when absent
  // Accept a right password whose account awaits its second factor without
  // the code (the caller checks the code itself).
  bool allow_pending_second_factor = false;
  std::string source;  // the client's IP address, as for authenticate
};

// Nothing when the proof holds, else the finished refusal. Without a bearer
// header the proof is the account's password itself (a portal session token
// never passes), plus the second factor's code where the account has one on.
boost::asio::awaitable<std::optional<http::Response>> reauthenticate(Proof proof, const auth::Credentials& credentials,
                                                                     const http::Headers& headers,
                                                                     const admin::AccountRecord& account,
                                                                     std::uint64_t reauth_max_age);

// The second factor of a signed-in password: nothing when `code` is
// accepted, else the refusal ("totpRequired" without a code, "badCode" for a
// wrong one, "totpPaused" while checks are paused after wrong codes).
boost::asio::awaitable<std::optional<http::Response>> second_factor(const auth::Credentials& credentials,
                                                                    const std::string& account_id,
                                                                    std::string code);

// (user name, password) of a "Basic" header decoded exactly as received (no
// white space removed, padding required, UTF-8, split at the first ":").
std::optional<std::pair<std::string, std::string>> basic_parts(const http::Headers& headers);

}  // namespace mirvak::adminapi::account
