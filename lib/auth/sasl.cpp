/*
 * Splits a SASL PLAIN response into identity and password, and separately tells whether it asks to
 * act as another identity. Both functions start from the base64 text and share no state.
 */
#include "auth/sasl.hpp"

#include "core/bytes.hpp"
#include "core/unicode.hpp"

namespace mirvak::auth {

std::optional<std::pair<std::string, std::string>> decode_auth_plain(std::string_view response) {
  auto raw = core::base64_decode(core::trim_white_space(response));
  if (!raw) return std::nullopt;
  auto first = raw->find('\0');
  if (first == std::string::npos) return std::nullopt;
  auto second = raw->find('\0', first + 1);
  // Exactly two NULs are allowed, so a password cannot contain one.
  if (second == std::string::npos || raw->find('\0', second + 1) != std::string::npos)
    return std::nullopt;
  std::string user = raw->substr(first + 1, second - first - 1);
  std::string pass = raw->substr(second + 1);
  if (!core::is_valid_utf8(user) || !core::is_valid_utf8(pass)) return std::nullopt;
  return std::pair{std::move(user), std::move(pass)};
}

bool plain_authzid_foreign(std::string_view response) {
  // False here does not mean acceptable: decode_auth_plain refuses the malformed response. Getting
  // past this line guarantees both NULs searched for below.
  if (!decode_auth_plain(response)) return false;
  auto raw = core::base64_decode(core::trim_white_space(response));
  const auto first = raw->find('\0');
  if (first == 0) return false;
  const auto second = raw->find('\0', first + 1);
  const std::string_view authzid = std::string_view(*raw).substr(0, first);
  const std::string_view authcid = std::string_view(*raw).substr(first + 1, second - first - 1);
  if (!core::is_valid_utf8(authzid)) return true;
  return core::to_lower_full(authzid) != core::to_lower_full(authcid);
}

}  // namespace mirvak::auth
