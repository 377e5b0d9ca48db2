// The self-service API: the routes through which account holders manage
// their own credentials (password, recovery address, TOTP, application
// passwords, portal sessions), the client settings of the deployment, and
// the unauthenticated password-recovery routes. The daemon merges the router
// into its JMAP listener.
//
//   POST   /account/password            change_password
//   PUT    /account/recovery            set_recovery
//   GET    /account/recovery            get_recovery
//   GET    /account/recovery/verify     verify_recovery   (token only, no credentials)
//   GET    /account/clients             get_clients
//   GET    /account/totp                totp_status
//   DELETE /account/totp                totp_disable
//   POST   /account/totp/enroll         totp_enroll
//   POST   /account/totp/confirm        totp_confirm
//   POST   /account/session             create_session
//   GET    /account/app-passwords       list_app_passwords
//   POST   /account/app-passwords       create_app_password
//   DELETE /account/app-passwords/{id}  revoke_app_password
//   POST   /recover                     request_recovery
//   POST   /recover/confirm             confirm_recovery
//
// Refusals are {"error":..,"description":..} documents ("application/json").
// Every authenticated route begins the same way: the client address's
// throttle, then authentication, a refusal counted against the address.
// Failed authentications are counted per client IP address on the state's
// own limiter (10 per 900 seconds); the anonymous recovery routes count on
// a limiter of their own.
#pragma once

#include "auth/verify.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::hygiene {
class ConnLimiter;
}

namespace mirvak::admin {
class MailCheck;
}

namespace mirvak::adminapi::account {

// Sends the mails of this API (recovery-address verification, password
// reset) through the daemon's submission pipeline. Used from many tasks at once.
class MailSender {
 public:
  virtual ~MailSender() = default;
  // `body`: plain text, lines separated by LF. An error text when the
  // message was not handed to the pipeline.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(std::string to, std::string subject,
                                                                        std::string body) = 0;
};

// The client settings the deployment advertises to its account holders.
struct ClientConfig {
  std::string host;
  std::optional<std::uint16_t> imap;         // implicit TLS
  std::optional<std::uint16_t> pop3;         // implicit TLS
  std::optional<std::uint16_t> submissions;  // implicit TLS
  std::optional<std::uint16_t> submission;
  std::optional<std::string> dav_url;
  bool dav_autodiscover = false;
  bool autoconfig = false;
  std::string to_json() const;
};

// The port of an address setting: the text after the last ":", optionally
// with a leading "+", a decimal 0..65535; none otherwise.
std::optional<std::uint16_t> port_of(std::optional<std::string_view> address);

struct AccountState {
  // A state with a limiter of its own (900-second window, 10 failed
  // authentications), no client settings.
  AccountState(auth::Credentials credentials, std::shared_ptr<MailSender> mailer, std::string base_url);
  AccountState with_clients(ClientConfig clients) &&;
  AccountState with_mail_check(std::shared_ptr<admin::MailCheck> check) &&;

  std::string base_url;
  std::optional<ClientConfig> clients;
  auth::Credentials credentials;
  std::shared_ptr<const hygiene::ConnLimiter> limiter;
  // The anonymous recovery routes' own counter (same limits), so requests
  // for reset links never throttle the sign-ins of the address.
  std::shared_ptr<const hygiene::ConnLimiter> recovery_limiter;
  std::shared_ptr<MailSender> mailer;
  // Whether a proposed recovery address's domain can receive mail; without
  // it every well-formed address passes.
  std::shared_ptr<admin::MailCheck> mail_check;
  // How recent a bearer sign-in must be to re-authenticate (the OAuth
  // settings' maximum age; 300 seconds without OAuth).
  std::uint64_t reauth_max_age = 300;
};

// A refusal document with fixed texts ("error" first).
http::Response problem(unsigned status, std::string_view error, std::string_view description);
// A refusal document whose description was made at run time ("description" first).
http::Response problem_owned(unsigned status, std::string_view error, std::string description);

http::Router router(AccountState state);

}  // namespace mirvak::adminapi::account
