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

// Whether a well-formed SASL PLAIN response asks to act as somebody else: its
// authorization identity is neither empty nor the authentication identity
// (compared without regard to case). No account may act as another, so such a
// response is refused before its password is checked (RFC 4616 section 2).
bool plain_authzid_foreign(std::string_view response);

}  // namespace mirvak::auth
