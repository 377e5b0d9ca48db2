// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The handlers of the self-service router (frame.hpp), each in the order of
// its checks: throttle, authenticate, re-authenticate, then its own work.

#include "admin/account/tokens.hpp"
#include "admin/domains/mailcheck.hpp"
#include "adminapi/account/auth.hpp"
#include "adminapi/account/frame.hpp"
#include "auth/totp.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/msgtext.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"
#include "hygiene/limits.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

namespace mirvak::adminapi::account {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using Instant = hygiene::ConnLimiter::Instant;

namespace {

constexpr std::string_view kAccountLog = "mirvak_admin::account";
// The routes for the recovery address and the client settings use this short wording of the
// throttle refusal; the other sign-in routes use the longer one.
constexpr std::string_view kTooMany = "too many attempts";
constexpr std::string_view kTooManyLater = "too many attempts; try again later";
// Counted in characters by scalar_count, not in bytes. weak_password spells the number out in its
// text, so the two have to change together.
constexpr std::size_t kMinPasswordChars = 12;

// ---- Request bodies (absent members are empty; a member of another type,
// null included, is refused by the JSON extractor) ----

// "code": the second factor's code, asked with the current password where
// the account has one on.
struct ChangePassword {
  // sign_in_and_prove reads `current_password` and `code` by these names, so a body type passed to
  // it must have both members.
  std::string current_password, new_password, code;
};
void json_fields(core::JsonFields& f, ChangePassword& r) {
  f.optional("currentPassword", r.current_password);
  f.optional("newPassword", r.new_password);
  f.optional("code", r.code);
}

struct SetRecovery {
  std::string current_password, address, code;
};
void json_fields(core::JsonFields& f, SetRecovery& r) {
  f.optional("currentPassword", r.current_password);
  f.optional("address", r.address);
  f.optional("code", r.code);
}

struct TotpEnroll {
  std::string current_password, code;
};
void json_fields(core::JsonFields& f, TotpEnroll& r) {
  f.optional("currentPassword", r.current_password);
  f.optional("code", r.code);
}

// Shared by two routes: totp_confirm reads only the code, totp_disable reads the code and the
// password.
struct TotpCode {
  std::string code, current_password;
};
void json_fields(core::JsonFields& f, TotpCode& r) {
  f.optional("code", r.code);
  f.optional("currentPassword", r.current_password);
}

struct CreateAppPassword {
  std::string label;
  std::vector<std::string> scopes;
  std::string current_password;
  std::string code;
};
void json_fields(core::JsonFields& f, CreateAppPassword& r) {
  f.optional("label", r.label);
  f.optional("scopes", r.scopes);
  f.optional("currentPassword", r.current_password);
  f.optional("code", r.code);
}

// The body holds just the second factor's code; the address and password, or the bearer token,
// come from the Authorization header.
struct CreateSession {
  std::string code;
};
void json_fields(core::JsonFields& f, CreateSession& r) { f.optional("code", r.code); }

struct RecoverRequest {
  std::string address;
};
void json_fields(core::JsonFields& f, RecoverRequest& r) { f.optional("address", r.address); }

struct ConfirmRecovery {
  std::string token, new_password;
};
void json_fields(core::JsonFields& f, ConfirmRecovery& r) {
  f.optional("token", r.token);
  f.optional("newPassword", r.new_password);
}

// The token is optional so that a link without one still reaches verify_recovery, which passes it
// on as empty text and answers like any other link that is not valid.
struct TokenQuery {
  std::optional<std::string> token;
};
void form_fields(http::FormFields& f, TokenQuery& q) { f.optional("token", q.token); }

// ---- Helpers ----

// The client's IP address; the framework's 500 when the connection did not
// record its peer.
std::expected<hygiene::IpKey, Response> client_ip(const Request& req) {
  // An address that is recorded but does not parse ends in the same 500 as a missing connection.
  if (req.connection) {
    if (auto ip = hygiene::IpKey::parse(req.connection->peer_address)) return *ip;
  }
  return std::unexpected(Response::text(500, "Missing request extension: the connection's peer address"));
}

// The readable form of the address client_ip parses, for the log and for the credential checks.
// The routes call client_ip first, so the empty text for a missing connection does not get past
// them.
std::string client_ip_text(const Request& req) { return req.connection ? req.connection->peer_address : ""; }

// Counts decoded characters by stepping over each one's length: twelve times "é" is 24 bytes and
// counts 12. The loop needs a length of at least 1 from the decoder, malformed bytes included, or
// it would not move on.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    i += core::decode_utf8_one(s.substr(i)).length;
    ++n;
  }
  return n;
}

// Used by change_password and confirm_recovery, so both ways of setting a password refuse a short
// one in the same words.
Response weak_password() { return problem(400, "weakPassword", "password must be at least 12 characters"); }

core::logsafe::Addr addr(std::string_view a) { return core::logsafe::Addr(a); }

// ---- The prologue of every authenticated route ----

// Who asks, from where, and the request's one instant for the limiter.
struct Caller {
  admin::AccountRecord account;
  hygiene::IpKey ip;
  // `ip` is the limiter's key; this text form goes to reauthenticate as the proof's source. `now`
  // is kept so that a failure found later in the request is recorded at the instant the throttle
  // was checked.
  std::string ip_text;
  Instant now;
};

// Throttle, then authenticate: a blocked client address gets 401 with
// `too_many` and nothing is checked; a refused authentication is counted
// against the address and answered as `authenticate` answers it.
asio::awaitable<std::expected<Caller, Response>> sign_in(const AccountState& st, const Request& req,
                                                         std::string_view too_many = kTooManyLater) {
  auto ip = client_ip(req);
  if (!ip) co_return std::unexpected(std::move(ip).error());
  const Instant now = std::chrono::steady_clock::now();
  // A blocked address is refused even with the right password. This refusal records no further
  // failure of its own.
  if (st.limiter->auth_blocked(*ip, now)) co_return std::unexpected(problem(401, "unauthorized", too_many));
  std::string ip_text = client_ip_text(req);
  // `ip_text` is passed without a move, because the Caller returned below still needs it.
  auto account = co_await authenticate(st.credentials, req, ip_text);
  if (!account) {
    // A server that cannot take the request now (503) says nothing of the credentials.
    if (account.error().status != 503) st.limiter->record_auth_failure(*ip, now);
    co_return std::unexpected(std::move(account).error());
  }
  co_return Caller{std::move(*account), *ip, std::move(ip_text), now};
}

// The start of a route that acts on a body for its signed-in caller: the
// client address (the framework's 500 without one), the body (its 400),
// then sign_in.
template <class Body>
struct SignedIn {
  Caller caller;
  Body body;
};

template <class Body>
asio::awaitable<std::expected<SignedIn<Body>, Response>> sign_in_with(const AccountState& st, Request& req,
                                                                      std::string_view too_many = kTooManyLater) {
  // sign_in repeats this lookup. It is made here first so that a request without a peer address is
  // answered before its body is read.
  if (auto ip = client_ip(req); !ip) co_return std::unexpected(std::move(ip).error());
  auto body = co_await http::json<Body>(req);
  if (!body) co_return std::unexpected(std::move(body).error());
  // The body has been read by now, so a malformed one gets its 400 before the throttle is looked
  // at and counts nothing against the address.
  auto caller = co_await sign_in(st, req, too_many);
  if (!caller) co_return std::unexpected(std::move(caller).error());
  co_return SignedIn<Body>{std::move(*caller), std::move(*body)};
}

// Re-authentication of a signed-in caller; a refusal is counted against the
// client address.
asio::awaitable<std::optional<Response>> prove_again(const AccountState& st, const Caller& caller,
                                                     const Request& req, Proof proof) {
  // Set here for both callers, which leave the source empty when they build the proof.
  proof.source = caller.ip_text;
  auto refused = co_await reauthenticate(std::move(proof), st.credentials, req.headers, caller.account,
                                         st.reauth_max_age);
  // Counts on the limiter that sign_in uses, so failed sign-ins and failed proofs from one address
  // add up to a single total.
  if (refused) st.limiter->record_auth_failure(caller.ip, caller.now);
  co_return refused;
}

// The start of a route that changes what guards the account: sign_in_with,
// then the caller proves the password (and the second factor, when the
// account has one) again from the body's `current_password` and `code`.
template <class Body>
asio::awaitable<std::expected<SignedIn<Body>, Response>> sign_in_and_prove(const AccountState& st, Request& req,
                                                                           std::string_view too_many = kTooManyLater) {
  auto in = co_await sign_in_with<Body>(st, req, too_many);
  if (!in) co_return std::unexpected(std::move(in).error());
  // The values are not moved out of the body, since the handler still gets it: change_password
  // compares the new password with `current_password`. The third value is false here and true in
  // totp_disable, which leaves the code out of the proof and checks it in a step of its own.
  Proof proof{in->body.current_password, in->body.code, false, {}};
  if (auto refused = co_await prove_again(st, in->caller, req, std::move(proof)))
    co_return std::unexpected(std::move(*refused));
  co_return std::move(*in);
}

// ---- Password change ----

asio::awaitable<Response> change_password(const AccountState& st, Request& req) {
  // The caller is proven before the new password is looked at, so the answers about its length or
  // sameness go only to somebody who passed sign-in and proof.
  auto in = co_await sign_in_and_prove<ChangePassword>(st, req, kTooManyLater);
  if (!in) co_return std::move(in).error();
  Caller& caller = in->caller;
  auto& body = in->body;
  const admin::AccountRecord* account = &caller.account;
  if (scalar_count(body.new_password) < kMinPasswordChars) co_return weak_password();
  // An empty `current_password` cannot match here, because the new password has at least 12
  // characters by this point.
  if (body.new_password == body.current_password)
    co_return problem(400, "unchanged", "the new password is the same as the current one");
  auto set = co_await st.credentials.registry().set_password(account->id, body.new_password);
  if (!set) {
    MIRVAK_ERROR(kAccountLog, "change password failed", {"error", set.error().to_string()});
    co_return problem(500, "serverError", "could not set the password");
  }
  // Runs after the password is stored, so a failed change leaves the account's outstanding links
  // alone. No purpose is given, unlike in set_recovery_route, so that reset links mailed earlier
  // do not outlive the password they were meant to replace.
  co_await admin::account::revoke_tokens_for(st.credentials.registry(), account->id);
  MIRVAK_INFO(kAccountLog, "password changed by the account owner", {"address", addr(account->address)});
  co_return Response::empty(204);
}

// ---- Recovery address ----

asio::awaitable<Response> set_recovery_route(const AccountState& st, Request& req) {
  auto in = co_await sign_in_and_prove<SetRecovery>(st, req, kTooMany);
  if (!in) co_return std::move(in).error();
  Caller& caller = in->caller;
  auto& body = in->body;
  const admin::AccountRecord* account = &caller.account;
  // The normalised form is the one checked, stored, put in the token and mailed, so these cannot
  // differ in spelling from each other.
  const std::string address = admin::account::normalise_address(body.address);
  if (!admin::account::plausible_address(address)) co_return problem(400, "invalidAddress", "that does not look like an email address");
  // Both sides are normalised, so a mere difference of spelling does not let a mailbox be its own
  // recovery address. A reset link sent there would be out of reach for somebody who cannot sign
  // in.
  if (admin::account::normalise_address(account->address) == address)
    co_return problem(400, "invalidAddress", "the recovery address must be a different mailbox");
  // The mailer and the domain are checked before anything is revoked or saved, so a refusal up to
  // this stage leaves the former address and its links as they were.
  if (!st.mailer) co_return problem(503, "noMailer", "this server cannot send verification mail");
  if (st.mail_check) {
    if (auto verdict = co_await st.mail_check->check_address(address); !verdict) {
      MIRVAK_INFO(kAccountLog, "recovery address refused: its domain cannot receive mail",
                  {"reason", admin::unreachable_name(verdict.error())});
      std::string text(admin::unreachable_text(verdict.error()));
      // A failure that may pass invites another try; a lasting one asks for a different address.
      // The text is put together at run time, hence problem_owned.
      text += admin::unreachable_may_pass_later(verdict.error()) ? " \u2014 try again, or use a different address"
                                                          : " \u2014 please use an address you can receive mail at";
      co_return problem_owned(400, "unreachableAddress", std::move(text));
    }
  }
  const auto& registry = st.credentials.registry();
  // A verified address stays in force until the new one is verified (the
  // link carries the new address); only an unverified one is replaced now.
  // Links sent for earlier proposals no longer verify anything.
  co_await admin::account::revoke_tokens_for(registry, account->id, admin::account::TokenPurpose::VerifyRecoveryAddress);
  auto current = co_await admin::account::get_recovery(registry, account->id);
  if (!current || !current->verified) {
    // A failed save stops the request before a token is minted, so no link goes out for an address
    // that was not stored.
    if (auto saved = co_await admin::account::set_recovery(registry, account->id, address); !saved) {
      MIRVAK_ERROR(kAccountLog, "set recovery failed", {"error", saved.error().to_string()});
      co_return problem(500, "serverError", "could not save");
    }
  }
  // The token carries the proposed address, which is how verify_recovery knows what to mark. The
  // mail below says 30 minutes in plain words, so a change to kTokenLifetimeSecs needs a change
  // there too, and in the mail of recovery_work.
  admin::account::TokenRecord minted{account->id, address, admin::account::TokenPurpose::VerifyRecoveryAddress, admin::account::unix_now() + admin::account::kTokenLifetimeSecs};
  auto token = co_await admin::account::mint_token(registry, std::move(minted));
  if (!token) {
    MIRVAK_ERROR(kAccountLog, "mint verify token failed", {"error", token.error().to_string()});
    co_return problem(500, "serverError", "could not save");
  }
  // The path in the link has to match the one the router binds to verify_recovery, and base_url is
  // put in front of it as it stands, so it should not end in a slash.
  std::string text = "Somebody set this address as the recovery address for the mailbox " + account->address +
                     ".\n\nTo confirm, open this link within 30 minutes:\n\n" + st.base_url +
                     "/account/recovery/verify?token=" + *token +
                     "\n\nIf that was not you, ignore this message. Nothing changes until the link is opened, and "
                     "whoever set it needed that mailbox's password.\n";
  std::string subject = "Confirm your recovery address";
  auto sent = co_await st.mailer->send(address, std::move(subject), std::move(text));
  // The token is already minted when sending fails. A new attempt revokes it above and mints
  // another, so repeating the request is the way to recover.
  if (!sent) {
    MIRVAK_ERROR(kAccountLog, "recovery verification mail failed", {"error", sent.error()});
    co_return problem(500, "sendFailed", "could not send the verification message");
  }
  MIRVAK_INFO(kAccountLog, "recovery address set; verification sent", {"address", addr(account->address)});
  co_return Response::empty(204);
}

asio::awaitable<Response> get_recovery_route(const AccountState& st, Request& req) {
  auto caller = co_await sign_in(st, req, kTooMany);
  if (!caller) co_return std::move(caller).error();
  const admin::AccountRecord* account = &caller->account;
  // An account without a record is answered with 200, an empty address and false flags, not with a
  // 404.
  auto rec = co_await admin::account::get_recovery(st.credentials.registry(), account->id);
  core::JsonWriter w;
  w.begin_object();
  w.member("address", rec ? rec->address : std::string());
  // Mirrors the mailer test in set_recovery_route, so a client can tell beforehand whether setting
  // an address can work.
  w.key("configurable").boolean(st.mailer != nullptr);
  w.key("recoverable").boolean(rec && rec->verified && !rec->address.empty());
  w.key("verified").boolean(rec && rec->verified);
  w.end_object();
  co_return Response::json(200, w.take());
}

asio::awaitable<Response> verify_recovery(const AccountState& st, Request& req) {
  // There is no sign_in here: the link is opened from a mail, often in a browser without
  // credentials, and the token is the whole proof. The answers are plain text because a person
  // reads them directly.
  auto q = http::query<TokenQuery>(req);
  if (!q) co_return std::move(q).error();
  const std::int64_t now = admin::account::unix_now();
  const auto& registry = st.credentials.registry();
  std::string presented = q->token.value_or("");
  auto rec = co_await admin::account::consume_token(registry, std::move(presented), admin::account::TokenPurpose::VerifyRecoveryAddress, now);
  if (!rec) co_return Response::text(400, "That link is not valid, or it has already been used or expired.\n");
  // The address is taken from the token and not from the record, so opening a link confirms the
  // address it was mailed to and no other.
  auto marked = co_await admin::account::mark_recovery_verified(registry, rec->account_id, rec->address);
  if (!marked || !*marked) co_return Response::text(400, "The recovery address changed after this link was sent.\n");
  MIRVAK_INFO(kAccountLog, "recovery address verified");
  co_return Response::text(200, "Recovery address confirmed. You can now use it to reset the password.\n");
}

// ---- Client settings ----

asio::awaitable<Response> get_clients(const AccountState& st, Request& req) {
  auto caller = co_await sign_in(st, req, kTooMany);
  if (!caller) co_return std::move(caller).error();
  // Empty unless with_clients was called on the state before the router was built.
  if (!st.clients) co_return problem(503, "notConfigured", "this deployment does not advertise client settings");
  co_return Response::json(200, st.clients->to_json());
}

// ---- Two-factor authentication ----

asio::awaitable<Response> totp_status(const AccountState& st, Request& req) {
  auto caller = co_await sign_in(st, req);
  if (!caller) co_return std::move(caller).error();
  const admin::AccountRecord* account = &caller->account;
  const auto& store = st.credentials.store();
  auto state = co_await store.totp_status(account->id);
  if (!state) {
    MIRVAK_WARN(kAccountLog, "could not read the second-factor state", {"error", state.error().to_string()});
    co_return problem(500, "serverFail", "could not read your two-factor settings");
  }
  // The count is secondary to the state: when it cannot be read, the answer still goes out and
  // shows 0, whereas a failed read of the state above ends the request.
  auto remaining = co_await store.totp_recovery_remaining(account->id);
  core::JsonWriter w;
  w.begin_object();
  // At most one of the two flags is true; a state that is neither Enabled nor Pending shows as
  // false in both.
  w.key("enabled").boolean(*state == auth::TotpState::Enabled);
  w.key("pending").boolean(*state == auth::TotpState::Pending);
  w.key("recoveryCodesRemaining").uint64(remaining ? *remaining : 0);
  w.end_object();
  co_return Response::json(200, w.take());
}

asio::awaitable<Response> totp_enroll(const AccountState& st, Request& req) {
  auto in = co_await sign_in_and_prove<TotpEnroll>(st, req);
  if (!in) co_return std::move(in).error();
  const admin::AccountRecord* account = &in->caller.account;
  // An empty base URL is handed over as no value, so the issuer is derived as for a deployment
  // without a URL and not from empty text.
  const std::string issuer =
      auth::totp::issuer_from_base_url(st.base_url.empty() ? std::nullopt : std::optional<std::string_view>(st.base_url));
  const auto& store = st.credentials.store();
  auto fail = [](const admin::AdminError& e) {
    MIRVAK_WARN(kAccountLog, "could not begin a second-factor enrolment", {"error", e.to_string()});
    return problem(500, "serverFail", "could not start enrolment");
  };
  auto state = co_await store.totp_status(account->id);
  if (!state) co_return fail(state.error());
  // Only Enabled is refused. A pending enrolment may be started again, for instance when the first
  // secret was never scanned.
  if (*state == auth::TotpState::Enabled)
    co_return problem(409, "alreadyEnabled", "two-factor authentication is already on; turn it off first");
  // Three outcomes: an outer error is the store failing, an empty inner value means the factor is
  // already on, and otherwise the secret and the recovery codes are there.
  auto begun = co_await store.totp_begin(account->id);
  if (!begun) co_return fail(begun.error());
  if (!*begun)  // enabled between the two reads
    co_return problem(409, "alreadyEnabled", "two-factor authentication is already on; turn it off first");
  core::JsonWriter w;
  w.begin_object();
  // Of all the routes here, only this answer carries the secret and the recovery codes;
  // totp_status reports no more than how many are left. A client has to show them now.
  w.member("otpauthUri", auth::totp::otpauth_uri(issuer, account->address, (*begun)->secret));
  w.key("recoveryCodes").begin_array();
  for (const auto& code : (*begun)->recovery_codes) w.string(code);
  w.end_array();
  w.end_object();
  co_return Response::json(200, w.take());
}

asio::awaitable<Response> totp_confirm(const AccountState& st, Request& req) {
  // No password proof is asked for here: totp_enroll already required one before giving out the
  // secret, and the code shows that the caller holds that secret.
  auto in = co_await sign_in_with<TotpCode>(st, req);
  if (!in) co_return std::move(in).error();
  Caller& caller = in->caller;
  auto& body = in->body;
  const admin::AccountRecord* account = &caller.account;
  auto accepted = co_await st.credentials.store().totp_confirm(account->id, body.code);
  if (!accepted) {
    MIRVAK_WARN(kAccountLog, "could not confirm a second factor", {"error", accepted.error().to_string()});
    co_return problem(500, "serverFail", "could not confirm enrolment");
  }
  if (!*accepted) co_return problem(400, "badCode", "that code is not right. Check your phone's clock is correct.");
  // Sessions signed in without the second factor end; the one making this
  // request (when it is one) stays.
  std::string keep;
  // A session token travels in the password half of the Basic credentials, so that half is tested.
  // When it holds a real password, `keep` stays empty.
  if (auto parts = basic_parts(req.headers); parts && admin::session::looks_like_session_token(parts->second))
    keep = std::move(parts->second);
  // A failure is only logged. The second factor is already on, and an error answer would make the
  // client believe that the enrolment did not happen.
  if (auto ended = co_await st.credentials.store().end_sessions(account->id, std::move(keep)); !ended)
    MIRVAK_WARN(kAccountLog, "could not end the sessions of an account", {"error", ended.error().to_string()});
  MIRVAK_INFO(kAccountLog, "two-factor authentication enabled", {"account", addr(account->address)});
  co_return Response::empty(204);
}

asio::awaitable<Response> totp_disable(const AccountState& st, Request& req) {
  auto in = co_await sign_in_with<TotpCode>(st, req);
  if (!in) co_return std::move(in).error();
  Caller& caller = in->caller;
  auto& body = in->body;
  const admin::AccountRecord* account = &caller.account;
  // The code is left out of the proof, with the third value true, because second_factor checks it
  // separately below. Turning the factor off takes both steps.
  Proof proof{body.current_password, {}, true, {}};
  if (auto refused = co_await prove_again(st, caller, req, std::move(proof))) co_return std::move(*refused);
  const auto& store = st.credentials.store();
  if (auto refused = co_await second_factor(st.credentials, account->id, body.code)) {
    // A 500 is the server's own failure and says nothing about the code, so it is not held against
    // the address; other refusals are counted like a wrong password.
    if (refused->status != 500) st.limiter->record_auth_failure(caller.ip, caller.now);
    co_return std::move(*refused);
  }
  if (auto off = co_await store.totp_disable(account->id); !off) {
    MIRVAK_WARN(kAccountLog, "could not disable a second factor", {"error", off.error().to_string()});
    co_return problem(500, "serverFail", "could not turn it off");
  }
  MIRVAK_INFO(kAccountLog, "two-factor authentication disabled", {"account", addr(account->address)});
  co_return Response::empty(204);
}

// ---- Portal sessions ----

asio::awaitable<Response> minted_session(const AccountState& st, const Request& req,
                                         const admin::AccountRecord& account) {
  // Asked before minting, so a principal that is not admitted leaves no session behind.
  // create_session reaches this function from its bearer, password and second-factor paths alike,
  // which keeps the check in one place.
  if (auto refused = http::admit_principal(req, account.tenant_id, account.address)) co_return std::move(*refused);
  auto token = co_await st.credentials.store().mint_session(account.id);
  if (!token) {
    MIRVAK_WARN(kAccountLog, "could not mint a session", {"error", token.error().to_string()});
    co_return problem(500, "serverFail", "could not sign you in");
  }
  core::JsonWriter w;
  w.begin_object();
  w.member("address", account.address);
  // A duration counted from now, not a point in time.
  w.key("expiresInSecs").uint64(admin::session::kLifetimeSecs);
  w.member("token", *token);
  w.end_object();
  co_return Response::json(200, w.take());
}

asio::awaitable<Response> create_session(const AccountState& st, Request& req) {
  // Goes through its own sequence instead of sign_in, because it has to tell apart outcomes that
  // sign_in merges: a bearer token, a password that suffices, and a password that still needs the
  // code from the body.
  auto ip = client_ip(req);
  if (!ip) co_return std::move(ip).error();
  auto body = co_await http::json<CreateSession>(req);
  if (!body) co_return std::move(body).error();
  const Instant now = std::chrono::steady_clock::now();
  if (st.limiter->auth_blocked(*ip, now)) co_return problem(401, "unauthorized", kTooManyLater);
  const auto header = authorization(req.headers);
  if (header && header->starts_with("Bearer ")) {
    // Skips the seven characters of "Bearer " with its space. With nothing but white space after
    // it, the header falls through to the Basic path below.
    const std::string_view rest = core::trim_white_space(header->substr(7));
    if (!rest.empty()) {
      std::string bearer(rest);
      auto outcome = co_await st.credentials.authenticate_bearer(std::move(bearer), auth::AuthSurface::Interactive);
      // A backend that cannot answer says nothing about the token, so this 503 is not counted
      // against the address; a token that was looked at and refused is.
      if (!outcome) {
        MIRVAK_WARN(kAccountLog, "session auth backend unavailable", {"error", outcome.error().to_string()});
        co_return problem(503, "unavailable", "directory unavailable");
      }
      if (outcome->kind == auth::AuthOutcome::Kind::Ok && outcome->account)
        co_return co_await minted_session(st, req, *outcome->account);
      st.limiter->record_auth_failure(*ip, now);
      co_return problem(401, "unauthorized", "that token is not valid");
    }
  }
  auto parts = basic_parts(req.headers);
  if (!parts) co_return problem(401, "unauthorized", "sign in with your address and password");
  // Counts the failure and gives one text for an unknown address and a wrong password, so the
  // answer does not reveal which addresses exist.
  auto mismatch = [&] {
    st.limiter->record_auth_failure(*ip, now);
    return problem(401, "unauthorized", "that address and password do not match");
  };
  // Only the password starts a session: a session token (or anything else
  // that is not the password) does not mint another one.
  auth::CheckOptions options{client_ip_text(req), true};
  auto outcome = co_await st.credentials.verify_credential(parts->first, parts->second, auth::AuthSurface::Interactive,
                                                           std::move(options));
  if (!outcome) co_return mismatch();
  // Three ways on: Ok mints at once, TotpRequired continues to the code, and other outcomes are a
  // mismatch.
  if (outcome->kind == auth::AuthOutcome::Kind::Ok && outcome->account)
    co_return co_await minted_session(st, req, *outcome->account);
  if (outcome->kind != auth::AuthOutcome::Kind::TotpRequired) co_return mismatch();
  // The password has been accepted by now; this lookup finds the account whose second factor is to
  // be checked. The login is lower-cased first, as create_app_password does before the same call.
  std::string login = core::to_lower_full(parts->first);
  auto found = co_await st.credentials.registry().account_by_address(std::move(login));
  if (!found || !*found) co_return mismatch();
  if (auto refused = co_await second_factor(st.credentials, (*found)->id, body->code)) {
    // A client usually learns that a code is needed by sending the password alone. That first
    // request has an empty code and is refused without being counted; a second one with a wrong
    // code is counted. Without this, ordinary two-step sign-ins would use up the address's
    // allowance.
    const bool counted = refused->status != 500 && !core::trim_white_space(body->code).empty();
    if (counted) st.limiter->record_auth_failure(*ip, now);
    co_return std::move(*refused);
  }
  co_return co_await minted_session(st, req, **found);
}

// ---- Application passwords ----

void write_app_password(core::JsonWriter& w, const auth::AppPasswordRecord& r) {
  // This is the form used in the listing. The secret is not part of it: create_app_password shows
  // that once, in its own answer.
  w.begin_object();
  w.key("createdAt").uint64(r.created_at_secs);
  w.member("id", r.id);
  w.member("label", r.label);
  w.key("lastUsedAt").uint64(r.last_used_secs);
  w.key("scopes").begin_array();
  for (admin::AppScope s : r.scopes) w.string(admin::app_scope_name(s));
  w.end_array();
  w.end_object();
}

asio::awaitable<Response> list_app_passwords(const AccountState& st, Request& req) {
  auto caller = co_await sign_in(st, req);
  if (!caller) co_return std::move(caller).error();
  const admin::AccountRecord* account = &caller->account;
  auto list = co_await st.credentials.list_app_passwords(account->address);
  if (!list) {
    MIRVAK_WARN(kAccountLog, "could not list application passwords", {"error", list.error().to_string()});
    co_return problem(500, "serverFail", "could not read your application passwords");
  }
  core::JsonWriter w;
  w.begin_object();
  w.key("appPasswords").begin_array();
  for (const auto& r : *list) write_app_password(w, r);
  w.end_array();
  // Lets a client show the limit before create_app_password refuses with LimitReached.
  w.key("max").uint64(auth::kMaxAppPasswords);
  w.end_object();
  co_return Response::json(200, w.take());
}

asio::awaitable<Response> create_app_password(const AccountState& st, Request& req) {
  auto in = co_await sign_in_and_prove<CreateAppPassword>(st, req, kTooManyLater);
  if (!in) co_return std::move(in).error();
  Caller& caller = in->caller;
  auto& body = in->body;
  const admin::AccountRecord* account = &caller.account;
  std::vector<admin::AppScope> scopes;
  // The first unknown word refuses the whole request, so a password is not created with fewer
  // scopes than were asked for. An empty list passes this loop and is left to the store, which
  // refuses it as NoScope.
  for (const auto& word : body.scopes) {
    auto scope = admin::apppw::parse_scope(word);
    // The word is the client's own text, so it goes through json_quote before it becomes part of
    // the description.
    if (!scope)
      co_return problem_owned(400, "invalidScope", core::json_quote(word) + R"( is not a scope; use "mail" or "dav")");
    scopes.push_back(*scope);
  }
  auto invalid = [](std::string_view text) { return problem(400, "invalidRequest", text); };
  auto fail = [](const admin::AdminError& e) {
    MIRVAK_WARN(kAccountLog, "could not create an application password", {"error", e.to_string()});
    return problem(500, "serverFail", "could not create an application password");
  };
  std::string holder = core::to_lower_full(account->address);
  // The id for the new password comes from the registry's present record of the address, so an
  // account that is gone since sign-in is refused here.
  auto found = co_await st.credentials.registry().account_by_address(std::move(holder));
  if (!found) co_return fail(found.error());
  if (!*found) co_return invalid("no such account");
  auto made = co_await st.credentials.store().create_app_password((*found)->id, body.label, std::move(scopes));
  // The outer error is the store failing and gives a 500; the inner one, handled by the switch, is
  // a refusal the caller can do something about and gives a 400.
  if (!made) co_return fail(made.error());
  if (!*made) {
    // Each case returns, because the code after the switch takes it that a password was made. A
    // new AppPasswordRefusal value therefore needs a case here.
    switch (made->error()) {
      case auth::AppPasswordRefusal::NoScope:
        co_return invalid("an application password with no scopes could be used for nothing; choose at least one");
      case auth::AppPasswordRefusal::LabelTooLong: co_return invalid("that name is too long");
      case auth::AppPasswordRefusal::LimitReached:
        co_return invalid(
            "this account already has the maximum number of application passwords; revoke one first");
    }
  }
  const auth::CreatedAppPassword& created = **made;
  // Joined for the log line, for example "mail,dav" for a password with both scopes.
  std::string scope_names;
  for (admin::AppScope s : created.record.scopes) {
    if (!scope_names.empty()) scope_names += ",";
    scope_names += admin::app_scope_name(s);
  }
  // The log gets the id and the scopes; the secret must stay out of it, since the answer below is
  // meant to be the one place it appears.
  MIRVAK_INFO(kAccountLog, "minted an application password", {"account", addr(account->address)},
              {"app_password", created.record.id}, {"scopes", scope_names});
  core::JsonWriter w;
  w.begin_object();
  w.member("secret", created.secret);
  w.member("id", created.record.id);
  w.member("label", created.record.label);
  w.key("scopes").begin_array();
  for (admin::AppScope s : created.record.scopes) w.string(admin::app_scope_name(s));
  w.end_array();
  w.end_object();
  co_return Response::json(201, w.take());
}

asio::awaitable<Response> revoke_app_password(const AccountState& st, Request& req) {
  auto id = http::path_param<std::string>(req, "id");
  if (!id) co_return std::move(id).error();
  auto caller = co_await sign_in(st, req);
  if (!caller) co_return std::move(caller).error();
  const admin::AccountRecord* account = &caller->account;
  // Trimmed, so an id copied with blanks around it still matches.
  std::string wanted(core::trim_white_space(*id));
  // The caller's own address goes along with the id, so the request is for a password of that
  // account and not for the id alone.
  auto removed = co_await st.credentials.revoke_app_password(account->address, std::move(wanted));
  if (!removed) {
    MIRVAK_WARN(kAccountLog, "could not revoke an application password", {"error", removed.error().to_string()});
    co_return problem(500, "serverFail", "could not revoke that application password");
  }
  if (!*removed) co_return problem(404, "notFound", "no application password with that id");
  MIRVAK_INFO(kAccountLog, "revoked an application password", {"account", addr(account->address)},
              {"app_password", *id});
  co_return Response::empty(204);
}

// ---- Password recovery ----

Response recover_accepted() {
  // Shared by throttled and accepted requests in request_recovery. Giving them different status
  // codes or texts would let a client tell them apart.
  return Response::json(
      202, R"({"status":"If that address has an account with a verified recovery address, a reset link is on its way."})");
}

// The work behind an accepted recovery request: look the address up and,
// when its account has a verified recovery address, mail a reset link.
asio::awaitable<void> recovery_work(AccountState st, std::string address, std::string ip_text) {
  // The client was answered before this task began, so from here on the outcomes show only in the
  // log, where each early exit leaves its own line.
  if (!st.mailer) {
    MIRVAK_WARN(kAccountLog, "recovery requested but no mailer is configured");
    co_return;
  }
  const auto& registry = st.credentials.registry();
  auto found = co_await registry.account_by_address(address);
  if (!found || !*found) {
    MIRVAK_INFO(kAccountLog, "recovery requested for an unknown address", {"ip", ip_text});
    co_return;
  }
  const admin::AccountRecord& account = **found;
  // An account that may not sign in gets no reset link either.
  auto allowed = co_await st.credentials.may_sign_in(account);
  if (!allowed || !*allowed) {
    MIRVAK_INFO(kAccountLog, "recovery requested for an account that may not sign in", {"ip", ip_text});
    co_return;
  }
  auto rec = co_await admin::account::get_recovery(registry, account.id);
  if (!rec) {
    MIRVAK_INFO(kAccountLog, "recovery requested for an account with no recovery address", {"ip", ip_text});
    co_return;
  }
  // An unverified address may be a typing error or belong to somebody else, so a link that opens
  // the account must not go there.
  if (!rec->verified) {
    MIRVAK_WARN(kAccountLog, "recovery requested but the address is unverified", {"ip", ip_text});
    co_return;
  }
  // The purpose keeps the two kinds of link apart: confirm_recovery asks for ResetPassword and
  // verify_recovery for VerifyRecoveryAddress.
  admin::account::TokenRecord minted{account.id, rec->address, admin::account::TokenPurpose::ResetPassword, admin::account::unix_now() + admin::account::kTokenLifetimeSecs};
  auto token = co_await admin::account::mint_token(registry, std::move(minted));
  if (!token) {
    MIRVAK_ERROR(kAccountLog, "mint reset token failed", {"error", token.error().to_string()});
    co_return;
  }
  // This link leads to /mail, which is not one of this router's routes; the token in it comes back
  // through confirm_recovery. The mail goes to the recovery address and names the account it is
  // for.
  std::string text = "A password reset was requested for " + account.address +
                     ".\n\nOpen this link within 30 minutes to choose a new password:\n\n" + st.base_url +
                     "/mail?reset=" + *token +
                     "\n\nIf you did not ask for this, ignore this message \u2014 the link expires on its own and the "
                     "current password still works. The link can only be used once.\n";
  std::string subject = "Reset your password";
  auto sent = co_await st.mailer->send(rec->address, std::move(subject), std::move(text));
  if (!sent) MIRVAK_ERROR(kAccountLog, "recovery mail failed", {"error", sent.error()});
}

// Answers before the address is looked up: every request that passes the
// extractor gets the same answer on the same path, whether the address has
// an account, a recovery address or a mail going out, so neither the answer
// nor its timing tells them apart. The lookup and the mail run in a task of
// their own.
asio::awaitable<Response> request_recovery(const AccountState& st, Request& req) {
  auto ip = client_ip(req);
  if (!ip) co_return std::move(ip).error();
  auto body = co_await http::json<RecoverRequest>(req);
  if (!body) co_return std::move(body).error();
  std::string ip_text = client_ip_text(req);
  const Instant now = std::chrono::steady_clock::now();
  // A throttled request gets the same 202 as the others, so the block can be seen in the log but
  // not by the client.
  if (st.recovery_limiter->auth_blocked(*ip, now)) {
    MIRVAK_WARN(kAccountLog, "recovery request refused: source is rate-limited", {"ip", ip_text});
    co_return recover_accepted();
  }
  // Every request that passes counts, whatever follows, on the recovery
  // routes' own limiter: anonymous requests never throttle sign-ins.
  st.recovery_limiter->record_auth_failure(*ip, now);
  // The task can outlive the request, so recovery_work takes the state and both texts by value;
  // references to `st` or `req` could dangle once this handler returns. Nobody awaits the task, so
  // the completion handler is where an exception from it gets noticed.
  asio::co_spawn(co_await asio::this_coro::executor,
                 recovery_work(st, admin::account::normalise_address(body->address), std::move(ip_text)), [](std::exception_ptr e) {
                   if (e) MIRVAK_ERROR(kAccountLog, "recovery request task failed");
                 });
  co_return recover_accepted();
}

asio::awaitable<Response> confirm_recovery(const AccountState& st, Request& req) {
  auto ip = client_ip(req);
  if (!ip) co_return std::move(ip).error();
  auto body = co_await http::json<ConfirmRecovery>(req);
  if (!body) co_return std::move(body).error();
  const Instant now = std::chrono::steady_clock::now();
  // Counted on the recovery limiter, like request_recovery, so failures here do not block the
  // address's sign-ins. A blocked client is told that the link is not valid, not that it is
  // throttled.
  if (st.recovery_limiter->auth_blocked(*ip, now)) co_return problem(403, "invalidToken", "that link is not valid");
  // Comes before consume_token on purpose: a link works once, and a password that is too short
  // must not use it up.
  if (scalar_count(body->new_password) < kMinPasswordChars) co_return weak_password();
  const auto& registry = st.credentials.registry();
  // Serves a bad token, an account that no longer exists and one that may not sign in. All three
  // are counted and read the same, so the answer does not tell what became of the account.
  auto invalid = [&] {
    st.recovery_limiter->record_auth_failure(*ip, now);
    return problem(403, "invalidToken", "that link is not valid, or has already been used or expired");
  };
  // The token is spent from here on, so a request that ends in one of the errors below needs a new
  // link.
  auto rec = co_await admin::account::consume_token(registry, body->token, admin::account::TokenPurpose::ResetPassword, admin::account::unix_now());
  if (!rec) co_return invalid();
  // The link resets only the password of an account that may sign in now.
  auto holder = co_await registry.account_by_id(rec->account_id);
  // A lookup that fails is the server's trouble: it gives a 500 and, unlike the refusals made by
  // `invalid`, is not counted.
  if (!holder) {
    MIRVAK_ERROR(kAccountLog, "recovery account lookup failed", {"error", holder.error().to_string()});
    co_return problem(500, "serverError", "could not set the password");
  }
  if (!*holder) co_return invalid();
  auto allowed = co_await st.credentials.may_sign_in(**holder);
  if (!allowed) {
    MIRVAK_ERROR(kAccountLog, "recovery account lookup failed", {"error", allowed.error().to_string()});
    co_return problem(500, "serverError", "could not set the password");
  }
  if (!*allowed) {
    MIRVAK_INFO(kAccountLog, "password reset refused: the account may not sign in", {"ip", client_ip_text(req)});
    co_return invalid();
  }
  auto set = co_await registry.set_password(rec->account_id, body->new_password);
  if (!set) {
    MIRVAK_ERROR(kAccountLog, "recovery set password failed", {"error", set.error().to_string()});
    co_return problem(500, "serverError", "could not set the password");
  }
  // Other links still out for the account are withdrawn as well, for instance when a reset was
  // requested several times. This follows the successful change, as in change_password.
  co_await admin::account::revoke_tokens_for(registry, rec->account_id);
  MIRVAK_INFO(kAccountLog, "password reset via recovery token", {"ip", client_ip_text(req)});
  co_return Response::empty(204);
}

// Binds a handler to its own copy of the state.
template <class F>
http::Handler bind(const AccountState& st, F f) {
  // The handlers take the state by reference, and that reference points into this closure, which
  // therefore has to live until the coroutine ends. The copies share their limiters and mailer
  // through shared pointers, so failures on one route count on the others.
  return [st, f](Request& req) -> asio::awaitable<Response> { co_return co_await f(st, req); };
}

}  // namespace

// The state is copied into each route here, so clients, mail_check and reauth_max_age have to be
// set before this call; changing the original afterwards has no effect on the routes.
http::Router router(AccountState state) {
  http::Router r;
  r.post("/account/password", bind(state, change_password))
      .put("/account/recovery", bind(state, set_recovery_route))
      .get("/account/recovery", bind(state, get_recovery_route))
      .get("/account/recovery/verify", bind(state, verify_recovery))
      .get("/account/clients", bind(state, get_clients))
      .get("/account/totp", bind(state, totp_status))
      .del("/account/totp", bind(state, totp_disable))
      .post("/account/totp/enroll", bind(state, totp_enroll))
      .post("/account/totp/confirm", bind(state, totp_confirm))
      .post("/account/session", bind(state, create_session))
      .get("/account/app-passwords", bind(state, list_app_passwords))
      .post("/account/app-passwords", bind(state, create_app_password))
      .del("/account/app-passwords/{id}", bind(state, revoke_app_password))
      .post("/recover", bind(state, request_recovery))
      .post("/recover/confirm", bind(state, confirm_recovery));
  return r;
}

}  // namespace mirvak::adminapi::account
