// The credential check behind a login of the line protocols: IMAP LOGIN and
// AUTHENTICATE, POP3 USER/PASS and AUTH, ManageSieve AUTHENTICATE, SMTP AUTH.
#pragma once

#include "auth/verify.hpp"

#include <string>

namespace mirvak::auth {

// A bearer token (the SASL mechanisms XOAUTH2 and OAUTHBEARER) with the SASL
// user name, or else the password check, whose failures count against the
// client's address `source` (as CheckOptions::source).
CredAsync<AuthOutcome> verify_login(Credentials credentials, std::string login, std::string secret, bool bearer,
                                    AuthSurface surface, std::string source);

}  // namespace mirvak::auth
