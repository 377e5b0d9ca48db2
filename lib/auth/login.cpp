// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/login.hpp"

namespace mirvak::auth {

CredAsync<AuthOutcome> verify_login(Credentials credentials, std::string login, std::string secret, bool bearer,
                                    AuthSurface surface, std::string source) {
  // (The options are a named local and no co_await stands inside ?:: GCC 12
  // miscompiles a temporary among a co_await's arguments here, freeing it
  // twice, and a co_await in a conditional expression.)
  std::expected<AuthOutcome, admin::AdminError> outcome;
  if (bearer) {
    outcome = co_await credentials.verify_bearer(std::move(login), std::move(secret), surface);
  } else {
    CheckOptions options{std::move(source)};
    outcome = co_await credentials.verify_credential(std::move(login), std::move(secret), surface, std::move(options));
  }
  co_return outcome;
}

}  // namespace mirvak::auth
