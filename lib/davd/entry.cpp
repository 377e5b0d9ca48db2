// DAV request entry: Basic credentials and confinement.
#include "davd/entry.hpp"

#include "core/bytes.hpp"
#include "core/unicode.hpp"

namespace mirvak::davd {

// Turns an Authorization header into a user and a secret, and tells whether a parsed path lies in
// one account. The two functions share no state and do not call each other: the first says who
// asks, the second compares a location's account with an address its caller gives.
std::optional<BasicCredentials> basic_credentials(const http::Headers& headers) {
  auto value = headers.get("Authorization");
  if (!value || value->empty()) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  if (value->size() < 6 || !value->starts_with("Basic ")) return std::nullopt;
  std::string_view rest = value->substr(6);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  auto decoded = core::base64_decode(rest, core::Base64::Standard, core::Padding::With);
  if (!decoded || !core::is_valid_utf8(*decoded)) return std::nullopt;
  // The base64 of ":" alone still gives credentials, with both parts empty.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool confined_to(const dav::DavUrl& url, std::string_view address) {
  if (url.type == dav::DavUrl::Type::Root) return true;
  // Equal lengths keep the index into url.account within bounds and stop a mere prefix from
  // passing.
  if (url.account.size() != address.size()) return false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    char x = url.account[i], y = address[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace mirvak::davd
