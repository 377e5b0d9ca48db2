// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p11/http.hpp"

#include "adminapi/account/auth.hpp"
#include "adminapi/account/frame.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/msgtext.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"

namespace mirvak::p11::http {

namespace asio = boost::asio;
using ::mirvak::http::Request;
using ::mirvak::http::Response;
using adminapi::account::problem;

// Takes an object or an array. In the array form the order of the calls gives the positions, as in
// ["password", true], so reordering them changes what clients may send.
void json_fields(core::JsonFields& f, SetEncryption& b) {
  f.allow_positional();
  f.optional("currentPassword", b.current_password);
  f.required("enabled", b.enabled);
  // The array form holds the members above only.
  if (!f.value().is_array()) f.optional("code", b.code);
}

// Has no array form, unlike the other two bodies. When neither name is given the key text is
// empty, and it is left to validate() in add_key to refuse it.
void json_fields(core::JsonFields& f, AddKey& b) {
  f.optional("currentPassword", b.current_password);
  // "certificate" is the same member under another name.
  std::optional<std::string> key, cert;
  f.optional("publicKey", key);
  f.optional("certificate", cert);
  f.optional("code", b.code);
  // Presence is asked of the raw object rather than of the two optionals, so naming both members
  // fails whatever their values are.
  const bool key_given = f.value().is_object() && f.value().find("publicKey").has_value();
  const bool cert_given = f.value().is_object() && f.value().find("certificate").has_value();
  if (key_given && cert_given) f.fail("duplicate field `publicKey`");
  b.public_key = key ? std::move(*key) : cert ? std::move(*cert) : std::string();
}

void json_fields(core::JsonFields& f, RemoveKey& b) {
  f.allow_positional();
  f.optional("currentPassword", b.current_password);
  // Optional because the route with the fingerprint in its path does not need it in the body.
  f.optional("fingerprint", b.fingerprint);
  if (!f.value().is_array()) f.optional("code", b.code);
}

namespace {

constexpr std::string_view kTarget = "mirvak_p11::http";

// Builds the JSON that the encryption routes answer with. Members without a value (format, label,
// notAfterMs) are left out rather than written as null.
std::string view_json(bool opted_in, RequiredBy by, const std::vector<UserKey>& keys) {
  const bool required = by != RequiredBy::None;
  bool any_active = false;
  std::optional<Format> format;
  for (const UserKey& k : keys)
    if (k.active) {
      any_active = true;
      // The first active key gives the account's format. With no active key the member is missing,
      // though each listed key still shows its own.
      if (!format) format = k.format;
    }
  core::JsonWriter w;
  w.begin_object();
  w.member("optedIn", opted_in);
  w.member("required", required);
  w.member("requiredBy", required_by_word(by));
  w.member("domainRequires", by == RequiredBy::Domain || by == RequiredBy::DomainAndAccount);
  // The state in which transform() refuses deliveries: encryption is required and no key is
  // active. It can hold with optedIn false, when the domain makes the demand.
  w.member("mailIsBeingRefused", required && !any_active);
  if (format) w.member("format", format_json(*format));
  w.key("keys").begin_array();
  for (const UserKey& k : keys) {
    w.begin_object();
    w.member("fingerprint", k.fingerprint);
    w.member("addedMs", k.added_ms);
    w.member("active", k.active);
    w.member("format", format_json(k.format));
    if (k.label) w.member("label", *k.label);
    if (k.not_after_ms) w.member("notAfterMs", *k.not_after_ms);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// The outcome is kept beside the finished JSON so that remove_inner() can log a warning without
// reading the text back.
struct View {
  std::string json;
  RequiredBy by = RequiredBy::None;
  bool refused = false;
};

// Reads the policy, the keys and the opt-in flag from the store in turn; the first failure ends it
// with a finished problem response. Inactive keys are listed too, so any_active has to be worked
// out from their flags.
asio::awaitable<std::expected<View, Response>> view(const EncryptionState& s, const Coords& c) {
  auto decision = co_await s.policy.resolve(c.tenant, c.address);
  if (!decision) co_return std::unexpected(key_problem(decision.error()));
  const KeyRing ring(s.store.db());
  auto keys = co_await ring.all(c.tenant, c.address);
  if (!keys) co_return std::unexpected(key_problem(keys.error()));
  auto opted = co_await ring.opted_in(c.tenant, c.address);
  if (!opted) co_return std::unexpected(key_problem(opted.error()));
  bool any_active = false;
  for (const UserKey& k : *keys) any_active = any_active || k.active;
  View v;
  v.by = decision->required_by;
  // Must stay the same condition as mailIsBeingRefused in view_json(), or the log and the answer
  // would disagree.
  v.refused = v.by != RequiredBy::None && !any_active;
  v.json = view_json(*opted, v.by, *keys);
  co_return v;
}

// The handlers that change something call this after the write, so the client sees what the store
// now holds and not an echo of its request.
asio::awaitable<Response> answer_view(const EncryptionState& s, const Coords& c, unsigned status) {
  auto v = co_await view(s, c);
  if (!v) co_return std::move(v).error();
  co_return Response::json(status, std::move(v->json));
}

std::string trimmed(std::string_view s) { return std::string(core::trim_white_space(s)); }

// The client's IP address (failed passwords are counted per source network).
std::string client_ip(const Request& r) { return r.connection ? r.connection->peer_address : std::string(); }

asio::awaitable<Response> get_encryption(const EncryptionState& s, Request& r) {
  auto coords = co_await authed_coords(s, r);
  if (!coords) co_return std::move(coords).error();
  co_return co_await answer_view(s, *coords, 200);
}

// The order matters: body, then session, then password, then the write. A malformed body is
// answered before any credential is looked at, and nothing is stored until reauth() has let the
// request through.
asio::awaitable<Response> set_encryption(const EncryptionState& s, Request& r) {
  auto body = co_await ::mirvak::http::json<SetEncryption>(r);
  if (!body) co_return std::move(body).error();
  auto coords = co_await authed_coords(s, r);
  if (!coords) co_return std::move(coords).error();
  // A value here is the refusal to send; an empty optional means go on.
  if (auto refused = co_await reauth(s, r, *coords, std::move(body->current_password), std::move(body->code)))
    co_return std::move(*refused);
  auto set = co_await KeyRing(s.store.db()).set_opted_in(coords->tenant, coords->address, body->enabled);
  if (!set) co_return key_problem(set.error());
  MIRVAK_INFO(kTarget, "at-rest encryption opt-in changed by the account owner",
              {"address", core::logsafe::Addr(coords->address)}, {"enabled", body->enabled});
  co_return co_await answer_view(s, *coords, 200);
}

asio::awaitable<Response> add_key(const EncryptionState& s, Request& r) {
  auto body = co_await ::mirvak::http::json<AddKey>(r);
  if (!body) co_return std::move(body).error();
  auto coords = co_await authed_coords(s, r);
  if (!coords) co_return std::move(coords).error();
  if (auto refused = co_await reauth(s, r, *coords, std::move(body->current_password), std::move(body->code)))
    co_return std::move(*refused);
  // Surrounding white space from pasting is removed first. validate() judges the text alone, while
  // add() below can still refuse a valid key because of what the ring already holds.
  auto key = validate(trimmed(body->public_key));
  if (!key) co_return key_problem(key.error());
  auto added = co_await KeyRing(s.store.db()).add(coords->tenant, coords->address, std::move(*key));
  if (!added) co_return key_problem(added.error());
  MIRVAK_INFO(kTarget, "at-rest encryption key added by the account owner",
              {"address", core::logsafe::Addr(coords->address)}, {"fingerprint", added->fingerprint});
  co_return co_await answer_view(s, *coords, 201);
}

// Both removal routes end here. The fingerprint is a parameter of its own because one route takes
// it from the body and the other from the path; body.fingerprint is not read.
asio::awaitable<Response> remove_inner(const EncryptionState& s, Request& r, RemoveKey body, std::string fingerprint) {
  auto coords = co_await authed_coords(s, r);
  if (!coords) co_return std::move(coords).error();
  if (auto refused = co_await reauth(s, r, *coords, std::move(body.current_password), std::move(body.code)))
    co_return std::move(*refused);
  auto removed = co_await KeyRing(s.store.db()).remove(coords->tenant, coords->address, trimmed(fingerprint));
  if (!removed) co_return key_problem(removed.error());
  // remove() succeeded but matched no active key, so removing the same key a second time also
  // gives 404.
  if (!*removed) co_return problem(404, "noSuchKey", "no active key with that fingerprint is on this account");
  auto v = co_await view(s, *coords);
  if (!v) co_return std::move(v).error();
  // Removing the last active key is allowed even while encryption is required. The removal is
  // already stored at this point; the warning and the view only report its effect.
  if (v->refused)
    MIRVAK_WARN(kTarget,
                "last usable at-rest key removed while encryption is required; incoming mail for this account is now "
                "being REFUSED",
                {"address", core::logsafe::Addr(coords->address)},
                {"required_by", std::string(required_by_word(v->by))});
  co_return Response::json(200, std::move(v->json));
}

asio::awaitable<Response> remove_key(const EncryptionState& s, Request& r) {
  auto body = co_await ::mirvak::http::json<RemoveKey>(r);
  if (!body) co_return std::move(body).error();
  // Copied before the body is moved. Function arguments are evaluated in no fixed order, so
  // reading the member inside the call below could find it already moved from.
  std::string fingerprint = body->fingerprint;
  co_return co_await remove_inner(s, r, std::move(*body), std::move(fingerprint));
}

// The path decides which key goes; a fingerprint in the body is parsed and then ignored.
asio::awaitable<Response> remove_key_at(const EncryptionState& s, Request& r) {
  auto segment = ::mirvak::http::path_param<std::string>(r, "fingerprint");
  if (!segment) co_return std::move(segment).error();
  auto body = co_await ::mirvak::http::json<RemoveKey>(r);
  if (!body) co_return std::move(body).error();
  co_return co_await remove_inner(s, r, std::move(*body), std::move(*segment));
}

}  // namespace

// Turns the request's credentials into the tenant, address and account id that the handlers work
// with. The client never names the account itself, so a request can only reach the caller's own
// keys.
asio::awaitable<std::expected<Coords, Response>> authed_coords(const EncryptionState& state, const Request& request) {
  auto account = co_await adminapi::account::authenticate(state.credentials, request, client_ip(request));
  if (!account) co_return std::unexpected(std::move(account).error());
  co_return Coords{std::move(account->tenant_id), std::move(account->address), std::move(account->id)};
}

// Asks for the password again before a change. An empty optional lets the handler go on; otherwise
// the response is to be sent as it is.
asio::awaitable<std::optional<Response>> reauth(const EncryptionState& state, const Request& request,
                                                const Coords& coords, std::string password, std::string code) {
  // The password itself proves the holder: a portal session token does not.
  auth::CheckOptions options{client_ip(request), true};
  auto outcome = co_await state.credentials.verify_credential(coords.address, std::move(password),
                                                              auth::AuthSurface::Interactive, std::move(options));
  // A failed check and every outcome but the two below fall through to the same 401, so the answer
  // does not tell them apart.
  if (outcome) {
    if (outcome->kind == auth::AuthOutcome::Kind::Ok) co_return std::nullopt;
    // The password was accepted but the account also wants a code, so the result of the second
    // factor becomes the result of the whole check.
    if (outcome->kind == auth::AuthOutcome::Kind::TotpRequired)
      co_return co_await adminapi::account::second_factor(state.credentials, coords.account_id, std::move(code));
  }
  co_return problem(401, "unauthorized", "the current password is not correct");
}

// Store and policy failures are logged in full and answered with a general text. The other kinds
// concern the caller's own key or ring, so their text is passed on.
Response key_problem(const KeyError& error) {
  using K = KeyError::Kind;
  // Without a default label the compiler can warn when a new kind is not handled; the return after
  // the switch covers a value outside the enum.
  switch (error.kind()) {
    case K::Store:
    case K::DomainPolicy:
      MIRVAK_ERROR(kTarget, "p11 self-service: store error", {"error", error.to_string()});
      return problem(500, "serverError", "the request could not be processed");
    case K::Invalid: return problem(400, "malformedKey", error.to_string());
    case K::PrivateKey: return problem(400, "privateKeyOffered", error.to_string());
    case K::Unusable: return problem(400, "unusableKey", error.to_string());
    case K::TooMany: return problem(409, "tooManyKeys", error.to_string());
    case K::TooLarge: return problem(413, "keyTooLarge", error.to_string());
    case K::MixedFormats: return problem(409, "mixedKeyFormats", error.to_string());
    case K::NoUsableKey: return problem(409, "noUsableKey", error.to_string());
  }
  return problem(500, "serverError", "the request could not be processed");
}

::mirvak::http::Router router(EncryptionState state) {
  // Each handler holds a share of this one constant state, so it lives as long as any route does.
  auto s = std::make_shared<const EncryptionState>(std::move(state));
  auto bind = [s](asio::awaitable<Response> (*h)(const EncryptionState&, Request&)) {
    // The captures live in the lambda object and not in the coroutine's frame, so the stored
    // handler has to outlive the awaitable it returns.
    return [s, h](Request& r) -> asio::awaitable<Response> { co_return co_await h(*s, r); };
  };
  ::mirvak::http::Router router;
  router.get("/account/encryption", bind(&get_encryption));
  router.put("/account/encryption", bind(&set_encryption));
  router.post("/account/encryption/keys", bind(&add_key));
  router.post("/account/encryption/keys/remove", bind(&remove_key));
  // One segment longer than the route above, so a request for keys/remove cannot match it with
  // "remove" as the fingerprint.
  router.post("/account/encryption/keys/{fingerprint}/remove", bind(&remove_key_at));
  return router;
}

}  // namespace mirvak::p11::http
