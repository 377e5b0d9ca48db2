// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adminapi/account/signup.hpp"

#include "admin/account/invite.hpp"
#include "admin/account/tokens.hpp"
#include "admin/domains/mailcheck.hpp"
#include "core/text.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/msgtext.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"
#include "hygiene/limits.hpp"

#include <chrono>

namespace mirvak::adminapi::account {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using Instant = hygiene::ConnLimiter::Instant;

namespace {

constexpr std::string_view kSignupLog = "mirvak_admin::signup";
constexpr std::size_t kMinSignupPasswordChars = 12;
constexpr std::size_t kMaxDisplayNameChars = 120;

// The route calls only auth_blocked and record_auth_failure on this limiter, so auth_fails and
// window_secs are the two settings that matter here.
hygiene::LimitsConfig signup_limits() {
  hygiene::LimitsConfig c;
  c.window_secs = 900;
  c.auth_fails = 10;
  c.conns_per_ip = 0;
  c.conn_rate = 0;
  c.rcpt_fails = 0;
  return c;
}

// Shared by the throttle, the early look at the invitation and the real use of it. The three
// answers must stay identical, or a caller could tell a blocked source from a bad code.
Response invalid_invite() { return problem(403, "invalidInvite", "that invite code is not valid"); }
Response address_unavailable() { return problem(409, "addressUnavailable", "that address is not available"); }

// Letters, digits, ".", "-", "_"; 1 to 64 bytes; no punctuation at either
// end; no "..".
bool valid_local_part(std::string_view s) {
  // The limit is in bytes. Returning on empty input here is also what allows front() and back()
  // below.
  if (s.empty() || s.size() > 64) return false;
  // Only lower case passes, so the caller must lower-case first, as check_signup does. Each byte
  // of a non-ASCII letter falls outside these ranges and is refused.
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  auto punct = [](char c) { return c == '.' || c == '-' || c == '_'; };
  if (punct(s.front()) || punct(s.back())) return false;
  // Only a doubled dot is refused inside the name: "a..b" fails, while "a--b" and "a.-b" pass.
  return s.find("..") == std::string_view::npos;
}

// Counts Unicode characters rather than bytes, so a two-byte "ä" counts as one. The loop ends only
// because each decoding step consumes at least one byte.
std::size_t scalar_len(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    i += core::decode_utf8_one(s.substr(i)).length;
    ++n;
  }
  return n;
}

// Cuts on a character boundary, so a multi-byte sequence is not split. Text with fewer than max
// characters comes back whole.
std::string first_scalars(std::string_view s, std::size_t max) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < max; ++n) i += core::decode_utf8_one(s.substr(i)).length;
  return std::string(s.substr(0, i));
}

// The 30 minutes are written out in the text, while the token's expiry is computed from
// kTokenLifetimeSecs in set_up_recovery. A change to one needs a change to the other.
std::string verify_mail_body(std::string_view address, std::string_view link) {
  std::string body = "A mailbox ";
  body += address;
  body += " was just created and this address was given as its recovery address.\n\n";
  body += "To confirm, open this link within 30 minutes:\n\n";
  body += link;
  body += "\n\nUntil you do, it cannot be used to reset the password. If this was not you, ignore this message.\n";
  return body;
}

// Stores the recovery address unverified and mails its confirmation link.
// Nothing here changes the answer.
asio::awaitable<void> set_up_recovery(const SignupState& st, const admin::AccountRecord& account,
                                      const std::string& recovery) {
  // The address is stored before a token exists for it. If storing fails, no link is mailed for an
  // address the account does not have.
  if (auto stored = co_await admin::account::set_recovery(st.registry, account.id, recovery); !stored) {
    MIRVAK_WARN(kSignupLog, "signup could not store the recovery address", {"error", stored.error().to_string()});
    co_return;
  }
  // Arguments of the awaited calls are named locals: GCC 12 destroys some
  // temporaries made inside a co_await expression twice.
  admin::account::TokenRecord record{account.id, recovery, admin::account::TokenPurpose::VerifyRecoveryAddress, admin::account::unix_now() + admin::account::kTokenLifetimeSecs};
  // When minting fails, the recovery address stays stored but unverified, and no mail goes out.
  auto token = co_await admin::account::mint_token(st.registry, std::move(record));
  if (!token) {
    MIRVAK_WARN(kSignupLog, "signup could not mint a verify token", {"error", token.error().to_string()});
    co_return;
  }
  const std::string link = st.base_url + "/account/recovery/verify?token=" + *token;
  std::string to = recovery;
  std::string subject = "Confirm your recovery address";
  std::string body = verify_mail_body(account.address, link);
  auto sent = co_await st.mailer->send(std::move(to), std::move(subject), std::move(body));
  if (!sent) MIRVAK_WARN(kSignupLog, "signup verification mail failed", {"error", sent.error()});
}

// Runs the numbered steps and returns at the first refusal. Steps before consume_invite change
// nothing but the failure count; a refusal between it and the account's creation must give the use
// back. Once the account exists, nothing is undone.
asio::awaitable<Response> signup(const SignupState& st, Request& req) {
  // The throttle is keyed by peer address, so a request without a parsable one is answered 500
  // before its body is read.
  std::optional<hygiene::IpKey> ip;
  if (req.connection) ip = hygiene::IpKey::parse(req.connection->peer_address);
  if (!ip) co_return Response::text(500, "Missing request extension: the connection's peer address");
  // The body is parsed before the switch is looked at, so a malformed body gets the parser's
  // answer even when sign-up is off.
  auto body = co_await http::json<SignupBody>(req);
  if (!body) co_return std::move(body).error();
  const std::string ip_text = req.connection->peer_address;

  // 1. Switch.
  if (!st.enabled) co_return problem(404, "signupDisabled", "self-service signup is not enabled on this server");
  // 2. Throttling: a throttled source gets the answer of a bad code.
  const Instant now = std::chrono::steady_clock::now();
  // Comes before the field checks, so a blocked source gets 403 even for a bad local part. The
  // blocked request itself is not recorded as another failure.
  if (st.limiter->auth_blocked(*ip, now)) {
    MIRVAK_WARN(kSignupLog, "signup refused: source is rate-limited", {"ip", ip_text});
    co_return invalid_invite();
  }
  // 3-5. Local part, password, recovery address.
  auto fields = check_signup(*body);
  if (!fields) co_return std::move(fields).error();
  const std::string& local = fields->local_part;
  const std::string& recovery = fields->recovery_address;
  if (!recovery.empty()) {
    // Refused before the invitation is touched, so the caller can repeat the sign-up without a
    // recovery address and the same code.
    if (!st.mailer) {
      co_return problem(503, "noMailer",
                        "this server cannot send the confirmation message needed to set a recovery address");
    }
    if (st.mail_check) {
      // The invitation is looked at (not used) first, so that nobody
      // without a valid code can make this server probe a domain.
      auto pending = co_await admin::account::peek_invite(st.registry, body->invite_code);
      if (!pending || !admin::account::invite_usable(*pending, admin::account::unix_now())) {
        MIRVAK_WARN(kSignupLog, "signup refused: invite (before the reachability check)", {"ip", ip_text});
        st.limiter->record_auth_failure(*ip, now);
        co_return invalid_invite();
      }
      if (auto verdict = co_await st.mail_check->check_address(recovery); !verdict) {
        MIRVAK_INFO(kSignupLog, "signup refused a recovery address its domain cannot receive mail for",
                    {"reason", admin::unreachable_name(verdict.error())});
        // An unreachable address counts as a failure as well, so even a holder of a valid code is
        // blocked after ten such probes within the window.
        st.limiter->record_auth_failure(*ip, now);
        std::string text(admin::unreachable_text(verdict.error()));
        text += admin::unreachable_may_pass_later(verdict.error()) ? " \u2014 try again, or use a different address"
                                                            : " \u2014 please use an address you can receive mail at";
        co_return problem_owned(400, "unreachableRecoveryAddress", std::move(text));
      }
    }
  }
  // 6. One use of the invitation.
  auto invite = co_await admin::account::consume_invite(st.registry, body->invite_code);
  if (!invite) {
    MIRVAK_WARN(kSignupLog, "signup refused: invite",
                {"ip", ip_text}, {"reason", std::string(admin::account::invite_error_name(invite.error()))});
    st.limiter->record_auth_failure(*ip, now);
    co_return invalid_invite();
  }
  // 7. Reserved names.
  if (admin::account::is_reserved(local)) {
    MIRVAK_INFO(kSignupLog, "signup refused: reserved local part", {"ip", ip_text});
    // Refunds the use taken above, so that asking for "postmaster" does not cost the invitee the
    // code. The answer is the one for a taken address, so it does not reveal which names are
    // reserved.
    co_await admin::account::refund_invite(st.registry, body->invite_code);
    co_return address_unavailable();
  }
  // 8-9. The account, in the invitation's tenant and domain.
  const std::string& display = fields->display_name;
  auto created = co_await st.registry.create_account_full(invite->tenant_id, local, invite->domain, "", display, {},
                                                          invite->quota_bytes);
  // A taken address and a domain outside the tenant both end here with the same 409; the actual
  // error goes only to the log.
  if (!created) {
    co_await admin::account::refund_invite(st.registry, body->invite_code);
    MIRVAK_INFO(kSignupLog, "signup refused: account not created", {"ip", ip_text},
                {"error", created.error().to_string()});
    co_return address_unavailable();
  }
  // 10. Password. The account stays when this fails.
  auto password = co_await st.registry.set_password(created->id, body->password);
  // There are two ways to fail: an error from the registry, or a false result, logged as "account
  // not found". The invitation's use is kept, since the account it paid for exists.
  if (!password || !*password) {
    MIRVAK_ERROR(kSignupLog, "signup created an account but could not set its password", {"account", created->id},
                 {"error", password ? std::string("account not found") : password.error().to_string()});
    co_return problem(500, "serverError",
                      "the account was created but the password could not be set; contact the operator");
  }
  // 11. Recovery address, unless it is the new address itself.
  if (!recovery.empty() && recovery != core::ascii_lower(created->address)) co_await set_up_recovery(st, *created, recovery);
  // 12. Success.
  MIRVAK_INFO(kSignupLog, "signup created an account", {"address", core::logsafe::Addr(created->address)},
              {"tenant", created->tenant_id}, {"recovery", !recovery.empty()});
  core::JsonWriter w;
  w.begin_object();
  w.member("address", created->address);
  w.end_object();
  co_return Response::json(201, w.take());
}

}  // namespace

// A member left out keeps its empty string and is judged by the later checks: a missing localPart
// gives invalidLocalPart, a missing password weakPassword.
void json_fields(core::JsonFields& f, SignupBody& r) {
  f.optional("inviteCode", r.invite_code);
  f.optional("localPart", r.local_part);
  f.optional("password", r.password);
  f.optional("displayName", r.display_name);
  f.optional("recoveryAddress", r.recovery_address);
}

// The first fault found decides the answer, so a bad local part hides a short password. The
// password is measured but not copied out; signup stores it from the body untrimmed.
std::expected<SignupFields, http::Response> check_signup(const SignupBody& body) {
  SignupFields out;
  // 3. Local part.
  out.local_part = core::ascii_lower(core::trim_white_space(body.local_part));
  if (!valid_local_part(out.local_part)) {
    return std::unexpected(problem(400, "invalidLocalPart",
                                   "use letters, digits, dot, dash or underscore; 1-64 characters, not starting or "
                                   "ending with punctuation"));
  }
  // 4. Password.
  if (scalar_len(body.password) < kMinSignupPasswordChars)
    return std::unexpected(problem(400, "weakPassword", "password must be at least 12 characters"));
  // 5. Recovery address (its syntax).
  out.recovery_address = admin::account::normalise_address(body.recovery_address);
  if (!out.recovery_address.empty() && !admin::account::plausible_address(out.recovery_address))
    return std::unexpected(problem(400, "invalidRecoveryAddress", "that does not look like an email address"));
  // A long name is shortened, not refused: of 130 characters the first 120 are kept. Trimming
  // comes first, so leading spaces do not use up the allowance.
  out.display_name = first_scalars(core::trim_white_space(body.display_name), kMaxDisplayNameChars);
  return out;
}

bool signup_enabled(const core::env::Source& src) {
  auto value = core::env::get(src, "MIRVAK_SIGNUP");
  return value && (*value == "1" || *value == "true" || *value == "on");
}

// The limiter is created here and held by shared pointer, so copies of one state share one failure
// count, while a newly constructed state starts from zero. mail_check stays empty until
// with_mail_check sets it.
SignupState::SignupState(admin::ProvisionRegistry registry_in, std::shared_ptr<MailSender> mailer_in, std::string base_url_in,
                         bool enabled_in)
    : base_url(std::move(base_url_in)),
      registry(std::move(registry_in)),
      limiter(std::make_shared<const hygiene::ConnLimiter>(signup_limits())),
      mailer(std::move(mailer_in)),
      enabled(enabled_in) {}

// Callable only on a temporary or a moved state. The whole state is moved out, so the limiter and
// its count go along with it.
SignupState SignupState::with_mail_check(std::shared_ptr<admin::MailCheck> check) && {
  mail_check = std::move(check);
  return std::move(*this);
}

http::Router signup_router(SignupState state) {
  http::Router r;
  // The closure owns the state, and the running coroutine refers to it by reference. The handler
  // must therefore outlive the requests it is serving.
  r.post("/signup", [st = std::move(state)](Request& req) -> asio::awaitable<Response> {
    co_return co_await signup(st, req);
  });
  return r;
}

}  // namespace mirvak::adminapi::account
