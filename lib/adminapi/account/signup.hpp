// Self-service sign-up: POST /signup creates a mailbox for the holder of an
// invitation code, without an administrator.
//
// The invitation decides what the caller may not choose: the tenant, the
// domain and the quota of the new account (the account creation itself
// refuses a domain that is not one of the tenant's). The flow, in order:
// switch, per-address throttling, local part, password, recovery address
// (with a mail check attached: a read-only look at the invitation, then
// whether the address's domain can receive mail), taking one use of the
// invitation, reserved names, account creation (one
// transaction; concurrent sign-ups of one address give one account and the
// loser's use is given back), password, unverified recovery address and its
// verification mail.
//
// Refusals are {"error":..,"description":..} documents ("application/json").
// The route counts failed invitation checks per client IP address on its own
// limiter (10 per 900 seconds); a throttled address gets the same answer as
// a bad code.
#pragma once

#include "admin/registry/registry.hpp"
#include "adminapi/account/frame.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "http/router.hpp"

#include <expected>
#include <memory>
#include <string>

namespace mirvak::adminapi::account {

// The body of POST /signup; every member may be left out.
struct SignupBody {
  std::string invite_code, local_part, password, display_name, recovery_address;
};
void json_fields(core::JsonFields& f, SignupBody& r);

// What a sign-up asks for, checked before the invitation is looked at.
struct SignupFields {
  std::string local_part;        // trimmed and lower-cased: letters, digits, ".", "-", "_"
  std::string recovery_address;  // normalised and plausible; empty: none
  std::string display_name;      // trimmed, at most 120 characters
};
// The local part, the password's length (12 characters at least) and the
// recovery address's syntax, in that order; a refusal is its 400 answer
// ("invalidLocalPart", "weakPassword", "invalidRecoveryAddress").
std::expected<SignupFields, http::Response> check_signup(const SignupBody& body);

// MIRVAK_SIGNUP is exactly "1", "true" or "on" (no trimming, no case folding).
bool signup_enabled(const core::env::Source& src);

struct SignupState {
  // A state with a limiter of its own (900-second window, 10 failures).
  SignupState(admin::ProvisionRegistry registry, std::shared_ptr<MailSender> mailer, std::string base_url, bool enabled);
  // Replaces the reachability check of recovery addresses.
  SignupState with_mail_check(std::shared_ptr<admin::MailCheck> check) &&;

  std::string base_url;  // put in front of the verification link's path; may be empty
  admin::ProvisionRegistry registry;
  std::shared_ptr<const hygiene::ConnLimiter> limiter;
  std::shared_ptr<MailSender> mailer;  // none: a recovery address is refused
  // Whether a recovery address's domain can receive mail; none: every
  // plausible address passes and the invitation is tested only by taking a
  // use of it.
  std::shared_ptr<admin::MailCheck> mail_check;
  bool enabled = false;
};

// POST /signup.
http::Router signup_router(SignupState state);

}  // namespace mirvak::adminapi::account
