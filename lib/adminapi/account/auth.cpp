// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adminapi/account/auth.hpp"

#include "adminapi/account/frame.hpp"
#include "core/text.hpp"
#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace mirvak::adminapi::account {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "mirvak_admin::account";

// The same 401 answers a missing header, an undecodable one and wrong credentials, so the client
// cannot tell these cases apart.
http::Response refuse(const auth::Credentials& credentials) {
  http::Response r = http::Response::empty(401);
  r.headers.set("www-authenticate", challenge(credentials));
  return r;
}

// "user:secret" from standard base64 with padding; none when it does not decode.
std::optional<std::pair<std::string, std::string>> decode_basic(std::string_view encoded) {
  auto bytes = core::base64_decode(encoded, core::Base64::Standard, core::Padding::With);
  // The text check runs before the split, so both halves reach the callers as valid UTF-8.
  if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
  // Only the first colon separates, so a secret may hold more of them: "me:a:b" gives "me" and
  // "a:b". With "me:" the second substr starts exactly at the end, which is allowed and gives an
  // empty secret.
  const auto colon = bytes->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{bytes->substr(0, colon), bytes->substr(colon + 1)};
}

}  // namespace

std::string challenge(const auth::Credentials& credentials) {
  return credentials.has_oauth() ? R"(Bearer realm="Quorvel", Basic realm="Quorvel")" : R"(Basic realm="Quorvel")";
}

// The result is a view, not a copy, so the header text must outlive it. One byte outside the range
// makes the whole header count as absent rather than as an error: authenticate then refuses with
// 401, while reauthenticate goes on to the password check.
std::optional<std::string_view> authorization(const http::Headers& headers) {
  auto value = headers.get("authorization");
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  return value;
}

asio::awaitable<std::expected<admin::AccountRecord, http::Response>> authenticate(const auth::Credentials& credentials,
                                                                           const http::Headers& headers) {
  std::string source;
  co_return co_await authenticate(credentials, headers, std::move(source));
}

// The scheme prefix picks the path, and its case matters: "bearer x" matches neither branch and
// ends in the last refusal. A request that enters a branch is answered there and never tries the
// other scheme. `source` is used only for Basic. `credentials` and `headers` are references held
// across suspension points, so the caller must keep them alive until the awaitable finishes.
asio::awaitable<std::expected<admin::AccountRecord, http::Response>> authenticate(const auth::Credentials& credentials,
                                                                           const http::Headers& headers,
                                                                           std::string source) {
  const auto header = authorization(headers);
  // "Bearer " is seven characters, so a header of just that still passes: substr(7) at the very
  // end gives an empty token, which the backend then judges.
  if (header && header->size() > 6 && header->starts_with("Bearer ")) {
    std::string token(core::trim(header->substr(7)));
    auto outcome = co_await credentials.authenticate_bearer(std::move(token), auth::AuthSurface::Interactive);
    if (!outcome) {
      MIRVAK_WARN(kTarget, "self-service auth backend unavailable", {"error", outcome.error().to_string()});
      // A backend error says nothing about the token, so it gets 503 instead of a 401 that would
      // tell the client its sign-in is bad.
      co_return std::unexpected(http::Response::text(503, "directory unavailable"));
    }
    // Both the Ok kind and an account record are required. Other outcomes, such as a password
    // still waiting for its second factor in the branch below, get the plain 401.
    if (outcome->kind == auth::AuthOutcome::Kind::Ok && outcome->account) co_return std::move(*outcome->account);
    co_return std::unexpected(refuse(credentials));
  }
  if (header && header->size() >= 6 && header->starts_with("Basic ")) {
    // White space around the payload is trimmed here, unlike in basic_parts, so "Basic abc= " can
    // sign in here and still give nothing there.
    auto parts = decode_basic(core::trim(header->substr(6)));
    if (!parts) co_return std::unexpected(refuse(credentials));
    auth::CheckOptions options{std::move(source)};
    auto outcome = co_await credentials.verify_credential(std::move(parts->first), std::move(parts->second),
                                                          auth::AuthSurface::Interactive, std::move(options));
    // A failed check and a rejected password share one answer here: unlike the bearer branch,
    // there is no 503.
    if (outcome && outcome->kind == auth::AuthOutcome::Kind::Ok && outcome->account) co_return std::move(*outcome->account);
    co_return std::unexpected(refuse(credentials));
  }
  co_return std::unexpected(refuse(credentials));
}

asio::awaitable<std::expected<admin::AccountRecord, http::Response>> authenticate(const auth::Credentials& credentials,
                                                                           const http::Request& request,
                                                                           std::string source) {
  // The principal is admitted only after the credentials have proved good, because the tenant and
  // address come from the account record. A refusal from admit_principal replaces the account, so
  // the caller sees one error channel for both steps.
  auto account = co_await authenticate(credentials, request.headers, std::move(source));
  if (account)
    if (auto refused = http::admit_principal(request, account->tenant_id, account->address))
      co_return std::unexpected(std::move(*refused));
  co_return account;
}

asio::awaitable<std::optional<http::Response>> second_factor(const auth::Credentials& credentials,
                                                             const std::string& account_id, std::string code) {
  // A blank code is answered before the store is asked, so it never becomes a totp_verdict call.
  // The trimming serves this test only; the store receives the code as it was sent.
  if (core::trim_white_space(code).empty())
    co_return problem(401, "totpRequired", "enter the code from your authenticator app");
  auto verdict = co_await credentials.store().totp_verdict(account_id, std::move(code));
  if (!verdict) {
    MIRVAK_WARN(kTarget, "could not check a second factor", {"error", verdict.error().to_string()});
    co_return problem(500, "serverFail", "could not check that code");
  }
  using Kind = auth::CredentialStore::TotpVerdict::Kind;
  switch (verdict->kind) {
    case Kind::Accepted: co_return std::nullopt;
    case Kind::Paused: {
      const std::uint64_t now = admin::now_secs();
      // The comparison guards the unsigned subtraction: a pause that ended since the verdict gives
      // 0 instead of wrapping to a huge number.
      const std::uint64_t left = verdict->paused_until > now ? verdict->paused_until - now : 0;
      // Rounds up to whole minutes and never says 0. With 61 seconds left, (61 + 59) / 60 is 2;
      // with 60 it is 1; with 0 the division gives 0 and max lifts it to 1.
      const std::uint64_t minutes = std::max<std::uint64_t>(1, (left + 59) / 60);
      co_return problem_owned(429, "totpPaused",
                              fmt::format("too many wrong codes: code checks are paused; wait {} minute{} and try "
                                          "again",
                                          minutes, minutes == 1 ? "" : "s"));
    }
    // Leaves the switch for the "badCode" answer below it.
    case Kind::Wrong: break;
  }
  co_return problem(401, "badCode", "that code is not right");
}

asio::awaitable<std::optional<http::Response>> reauthenticate(Proof proof, const auth::Credentials& credentials,
                                                              const http::Headers& headers,
                                                              const admin::AccountRecord& account,
                                                              std::uint64_t reauth_max_age) {
  // A bearer header decides the method of proof: each result below returns, so a refused token
  // never falls back to the password in `proof`. Any other header, Basic included, is ignored here
  // and the body's password is checked.
  const auto header = authorization(headers);
  if (header && header->size() > 6 && header->starts_with("Bearer ")) {
    const std::uint64_t max_age = reauth_max_age;
    std::string token(core::trim(header->substr(7)));
    // The account's address goes along with the token, since a valid token of someone else must
    // not confirm an action on this account.
    std::optional<std::string> login = account.address;
    auto result = co_await credentials.bearer_inner(max_age, std::move(token), std::move(login),
                                                    auth::AuthSurface::Interactive);
    if (!result) {
      MIRVAK_WARN(kTarget, "re-authentication backend unavailable", {"error", result.error().to_string()});
      co_return http::Response::text(503, "directory unavailable");
    }
    switch (*result) {
      case auth::BearerResult::Authenticated: co_return std::nullopt;
      case auth::BearerResult::ReauthRefused:
        // A token refused for its age gets its own error name, so a client can send the user to
        // sign in again. The limit is repeated in the text: 300 yields `max_age=300`.
        co_return problem(401, "reauthenticationRequired",
                          fmt::format("this action needs a recent sign-in. Return to your identity provider and "
                                      "authenticate again (OpenID Connect `max_age={}`), then retry.",
                                      max_age));
      default: co_return problem(401, "unauthorized", "that token is not valid for this account");
    }
  }
  // The password itself: a session token proves a sign-in, not the password.
  auth::CheckOptions options{std::move(proof.source), true};
  // The name comes from the account already signed in, not from the request, so the password can
  // only prove that account.
  auto outcome = co_await credentials.verify_credential(account.address, std::move(proof.current_password),
                                                        auth::AuthSurface::Interactive, std::move(options));
  if (outcome) {
    if (outcome->kind == auth::AuthOutcome::Kind::Ok) co_return std::nullopt;
    // This kind means the password was right and only the code is outstanding, so the code alone
    // decides from here.
    if (outcome->kind == auth::AuthOutcome::Kind::TotpRequired) {
      // Passes without looking at the code. A caller that sets this flag must run second_factor
      // itself before acting.
      if (proof.allow_pending_second_factor) co_return std::nullopt;
      co_return co_await second_factor(credentials, account.id, std::move(proof.code));
    }
  }
  // Reached for a wrong password, for the remaining outcome kinds and for a check that itself
  // failed.
  co_return problem(401, "unauthorized", "the current password is not correct");
}

// The payload is handed to decode_basic untrimmed, so a second space after the scheme or one at
// the end makes the decoding fail. Nothing is verified: the parts are only what the client claims.
std::optional<std::pair<std::string, std::string>> basic_parts(const http::Headers& headers) {
  const auto header = authorization(headers);
  if (!header || header->size() < 6 || !header->starts_with("Basic ")) return std::nullopt;
  return decode_basic(header->substr(6));
}

}  // namespace mirvak::adminapi::account
