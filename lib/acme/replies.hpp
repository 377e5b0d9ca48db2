// Readers of the certificate authority's JSON answers: the directory, a new
// order and an authorization. Pure functions over the body text.
#pragma once

#include "acme/error.hpp"

#include <boost/json/fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::acme {

struct Directory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
};

struct Order {
  std::string url;
  std::vector<std::string> authorizations;
  std::string finalize_url;
};

// What an authorization asks for.
struct AuthorizationView {
  bool valid = false;          // already valid: nothing to do
  std::string identifier;      // identifier value
  std::string token;           // of the first dns-01 challenge
  std::string challenge_url;
};

// Pure readers of the CA's JSON answers (the body text). Exposed for tests.
std::expected<Directory, AcmeError> parse_directory(std::string_view body);
// The order answer without its Location (set by the caller).
std::expected<Order, AcmeError> parse_order(std::string_view body);
std::expected<AuthorizationView, AcmeError> parse_authorization(std::string_view body);
// The member as a string, or Protocol with the member's text.
std::expected<std::string, AcmeError> str_field(const boost::json::value& v, std::string_view name);

namespace detail {
// The body as JSON, or Json with the reader's description.
std::expected<boost::json::value, AcmeError> parse_json_body(std::string_view body);
// The member's string, or null when absent or not a string (or v is no object).
const boost::json::string* str_member(const boost::json::value& v, std::string_view name);
}  // namespace detail

}  // namespace mirvak::acme
