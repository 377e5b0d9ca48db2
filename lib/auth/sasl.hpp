// SASL mechanisms' client responses as every line protocol reads them
// (IMAP, POP3 and ManageSieve AUTHENTICATE and AUTH).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::auth {

// The authentication identity and password of a SASL PLAIN response
// (base64 of authzid NUL authcid NUL password); none when malformed.
std::optional<std::pair<std::string, std::string>> decode_auth_plain(std::string_view response);

}  // namespace mirvak::auth
