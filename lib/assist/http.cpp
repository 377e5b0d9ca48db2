// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "assist/http.hpp"

#include "adminapi/account/auth.hpp"
#include "ai/gateway.hpp"
#include "ai/respond.hpp"
#include "ai/transport.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"

namespace mirvak::assist::http {

namespace asio = boost::asio;
namespace mhttp = ::mirvak::http;
using config::AccountBackend;
using config::ConfigError;
using config::Resolved;

// Only the password is mandatory, because set_config checks it again before it writes. A request
// without "delivery" is valid and asks for the own backend to be removed.
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, SetConfigRequest& r) {
  if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "struct SetConfigRequest"));
  core::JsonFields f(v);
  f.required("password", r.password);
  f.optional("code", r.code);
  f.optional("delivery", r.delivery);
  f.optional("endpoint", r.endpoint);
  f.optional("model", r.model);
  f.optional("external", r.external);
  f.optional("apiKey", r.api_key);
  f.optional("declineOperator", r.decline_operator);
  return f.finish();
}

// The code matters only when the password check in reauth asks for a second factor, so it may be
// left out.
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, RemoveRequest& r) {
  if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "struct RemoveRequest"));
  core::JsonFields f(v);
  f.required("password", r.password);
  f.optional("code", r.code);
  return f.finish();
}

// This reads only the shape of the request. The task name and the total size are checked in draft,
// and whether the texts are enough for the task is reported by ai::respond::assist as
// NothingToWorkFrom.
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, DraftRequest& r) {
  if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "struct DraftRequest"));
  core::JsonFields f(v);
  f.required("task", r.task);
  f.optional("original", r.original);
  f.optional("instruction", r.instruction);
  f.optional("draft", r.draft);
  f.optional("attempt", r.attempt);
  f.optional("sendPlaintextToServer", r.send_plaintext_to_server);
  return f.finish();
}

namespace {

constexpr std::string_view kTarget = "mirvak_assist::http";

std::string stripped(std::string_view s) { return std::string(core::trim_white_space(s)); }

// A request without a connection gives an empty string, which then travels as the source through
// authed_coords and reauth.
std::string peer(const Request& req) { return req.connection ? req.connection->peer_address : std::string(); }

// ---- Draft refusals --------------------------------------------------------

constexpr std::string_view kNoBackendText = "no response-assist backend is configured for this account";

// Turns a failed suggestion into an HTTP answer: 409 where the account's setup or consent stands
// in the way, 502 or 504 where the model failed, 400 where the request gave too little. The return
// after the switch covers a value outside the listed kinds.
Response assist_refusal(const ai::respond::AssistError& e) {
  using Kind = ai::respond::AssistError::Kind;
  switch (e.kind) {
    case Kind::NoBackend: return problem(409, "noBackend", kNoBackendText);
    case Kind::ConsentRequired:
      return problem(409, "consentRequired",
                     "this backend is a third-party provider and your organisation has not opted in to sending mail "
                     "content to it");
    case Kind::TimedOut: return problem(504, "timedOut", "the model did not answer in time");
    case Kind::BackendFailed: return problem(502, "backendUnavailable", "the model could not be reached");
    case Kind::Empty: return problem(502, "emptySuggestion", "the model returned nothing usable");
    case Kind::NothingToWorkFrom:
      return problem(400, "nothingToWorkFrom",
                     "there is nothing to work from: a reply needs a message, a rewrite needs your text, a draft "
                     "needs an instruction");
  }
  return problem(500, "serverError", "the request could not be processed");
}

// ---- Handlers --------------------------------------------------------------

asio::awaitable<Response> get_config(const AssistState& st, Request& req) {
  // Reading needs the request's authentication but no repeated password, unlike the two handlers
  // that change the configuration. The errors of authed_coords and view are finished responses and
  // are passed on as they are.
  std::string client = peer(req);
  auto coords = co_await authed_coords(st, req, std::move(client));
  if (!coords) co_return std::move(coords).error();
  auto doc = co_await view(st, coords->tenant, coords->account);
  if (!doc) co_return std::move(doc).error();
  co_return Response::json(200, std::move(*doc));
}

asio::awaitable<Response> set_config(const AssistState& st, Request& req) {
  auto body = co_await mhttp::json<SetConfigRequest>(req);
  if (!body) co_return std::move(body).error();
  std::string client = peer(req);
  auto coords = co_await authed_coords(st, req, std::move(client));
  if (!coords) co_return std::move(coords).error();
  // The password is confirmed before anything is written. An engaged result is the refusal to
  // send. Password and code are moved out of the body here, so later steps must use only its other
  // fields.
  if (auto refused = co_await reauth(st, *coords, std::move(body->password), std::move(body->code)))
    co_return std::move(*refused);

  // The own backend: removed, or replaced whole by the request's.
  std::expected<void, ConfigError> changed;
  if (!body->delivery) {
    changed = co_await st.config.clear_backend(coords->tenant, coords->account);
  } else {
    std::optional<AccountBackend> backend;
    // An empty "apiKey" counts as none: with serverProxied the backend is built with nullopt, and
    // with clientDirect it is not refused.
    const bool has_key = body->api_key && !body->api_key->empty();
    if (*body->delivery == "serverProxied") {
      backend = AccountBackend::server_proxied(stripped(body->endpoint), stripped(body->model), body->external,
                                               has_key ? body->api_key : std::nullopt);
    } else if (*body->delivery == "clientDirect") {
      // A key sent along with clientDirect ends the request with an error, so the caller learns
      // that it was not stored instead of having it dropped silently.
      if (has_key) co_return config_problem(ConfigError::key_not_accepted_here());
      backend = AccountBackend::client_direct(stripped(body->endpoint), stripped(body->model));
    } else {
      co_return problem(400, "unknownDelivery", "delivery must be serverProxied or clientDirect");
    }
    // Validation and the destination check both run on the stripped values and before set_backend,
    // so a refused backend leaves the stored one untouched.
    if (auto valid = backend->validate(); !valid) co_return config_problem(valid.error());
    // Only a proxied endpoint is called by the server, so only that one has to pass the
    // destination policy. A client-direct endpoint may therefore be a loopback address on the
    // user's own machine. A host name passes here and is judged by its addresses when the
    // connection is made.
    if (backend->delivery == AccountBackend::Delivery::ServerProxied) {
      if (auto reachable = destination::check_endpoint(backend->endpoint, st.destinations); !reachable)
        co_return config_problem(ConfigError::bad_endpoint(std::move(reachable).error()));
    }
    changed = co_await st.config.set_backend(coords->tenant, coords->account, std::move(*backend));
  }
  // Both branches meet here: a failed removal and a failed replacement are answered alike, before
  // the decline is touched.
  if (!changed) co_return config_problem(changed.error());
  // The decline is written on every successful request: leaving it out
  // withdraws an earlier decline.
  if (auto declined = co_await st.config.set_declined_operator(coords->tenant, coords->account, body->decline_operator);
      !declined)
    co_return config_problem(declined.error());
  // The answer is built from the store after the writes, not from the request, so the client sees
  // the mode that now applies.
  auto doc = co_await view(st, coords->tenant, coords->account);
  if (!doc) co_return std::move(doc).error();
  co_return Response::json(200, std::move(*doc));
}

// Follows the same order as set_config: body, authentication, password, write, then a fresh view.
// It clears the own backend and makes no call to set_declined_operator, so the mode in the answer
// is whatever resolve gives without that backend.
asio::awaitable<Response> remove_config(const AssistState& st, Request& req) {
  auto body = co_await mhttp::json<RemoveRequest>(req);
  if (!body) co_return std::move(body).error();
  std::string client = peer(req);
  auto coords = co_await authed_coords(st, req, std::move(client));
  if (!coords) co_return std::move(coords).error();
  if (auto refused = co_await reauth(st, *coords, std::move(body->password), std::move(body->code)))
    co_return std::move(*refused);
  if (auto cleared = co_await st.config.clear_backend(coords->tenant, coords->account); !cleared)
    co_return config_problem(cleared.error());
  auto doc = co_await view(st, coords->tenant, coords->account);
  if (!doc) co_return std::move(doc).error();
  co_return Response::json(200, std::move(*doc));
}

// Runs the refusals that need no model first, then builds a gateway for the resolved backend and
// asks it for one suggestion. Nothing is sent to a backend until the task, size, delivery and
// encryption checks have passed.
asio::awaitable<Response> draft(const AssistState& st, Request& req) {
  auto body = co_await mhttp::json<DraftRequest>(req);
  if (!body) co_return std::move(body).error();
  std::string client = peer(req);
  auto coords = co_await authed_coords(st, req, std::move(client));
  if (!coords) co_return std::move(coords).error();
  // The task is parsed into its own type here, so an unknown name is refused before the
  // configuration is read.
  const auto task = ai::respond::parse_task(body->task);
  if (!task) co_return problem(400, "unknownTask", "task must be draft, reply or rewrite");
  // The bound on the request; the per-field limits apply when the prompt is built.
  if (body->original.size() + body->draft.size() + body->instruction.size() > kMaxMaterialBytes)
    co_return problem(413, "tooLarge", "that is more material than one request may carry");

  auto resolved = co_await st.config.resolve(coords->tenant, coords->account, st.operator_backend);
  if (!resolved) co_return config_problem(resolved.error());
  // Only Kind::Gateway gets past this switch. The code below relies on that when it dereferences
  // resolved->backend, so a new kind needs its own case that returns.
  switch (resolved->kind) {
    case Resolved::Kind::Browser:
      co_return problem(409, "clientDirect",
                        "this account's backend is called by your browser; the server will not relay the prompt");
    case Resolved::Kind::Off: co_return problem(409, "noBackend", kNoBackendText);
    case Resolved::Kind::Gateway: break;
  }
  // Derived from the scope that resolve chose. The same word goes into the debug entry and into
  // the answer, where it tells the client whose backend wrote the text.
  const std::string source = resolved->scope == ai::BackendScope::Account ? "account" : "operator";
  // For an account encrypted at rest, the request has to carry the consent itself: without the
  // flag it ends in 409, with it the draft goes on. The flag is read from this body and not
  // stored, so the next request needs it again.
  if (co_await at_rest_encrypted(st, coords->tenant, coords->account) && !body->send_plaintext_to_server) {
    co_return problem(409, "encryptedAccount",
                      "your mail is encrypted at rest, so this text would be readable to the server only because you "
                      "sent it; resend with sendPlaintextToServer to do that deliberately, or register a "
                      "client-direct backend");
  }

  // A gateway for this request alone: the resolved backend bound to this
  // account, the assist budget and an empty cache, dropped at the end.
  ai::Registry registry;
  // The backend is moved out of resolved, so from here on only its other fields, such as scope,
  // may be read.
  registry.set_account(coords->tenant, coords->account, std::move(*resolved->backend));
  // An account's own backend is reached only where the destination policy
  // allows, at the very address checked.
  std::shared_ptr<ai::transport::Transport> transport = st.transport;
  // A transport set in the state is used for either scope. Without one, an account's backend gets
  // a transport whose connector applies the policy, while for the operator's the pointer stays
  // null and is handed to the gateway like that.
  if (!transport && resolved->scope == ai::BackendScope::Account)
    transport = std::make_shared<ai::transport::HttpsTransport>(destination::connector(st.destinations));
  ai::Gateway gateway(std::move(registry), st.budget, std::move(transport));
  // The body lives in this coroutine's frame until the handler returns, so its texts stay valid
  // while assist is suspended, even where material merely refers to them.
  const ai::respond::Material material{body->instruction, body->original, body->draft, body->attempt};
  auto suggestion =
      co_await ai::respond::assist(gateway, coords->tenant, coords->account, *task, material, st.consent);
  if (!suggestion) {
    // The entry holds the name of the error and the source, and none of the mail text, instruction
    // or draft.
    MIRVAK_DEBUG(kTarget, "response assist produced no suggestion",
                 {"reason", std::string(suggestion.error().name())}, {"source", source});
    co_return assist_refusal(suggestion.error());
  }
  core::JsonWriter w;
  w.begin_object();
  w.member("text", suggestion->text);
  w.member("truncated", suggestion->truncated);
  w.member("source", source);
  w.end_object();
  co_return Response::json(200, w.take());
}

}  // namespace

// Gives every refusal built in this code the same shape: "error" is a fixed word for programs to
// compare, "description" a sentence for people. Clients may depend on the words, so changing one
// changes the interface.
Response problem(unsigned status, std::string_view error, std::string_view description) {
  core::JsonWriter w;
  w.begin_object();
  w.member("error", error);
  w.member("description", std::string(description));
  w.end_object();
  return Response::json(status, w.take());
}

// Maps configuration errors for all handlers and for view. Mistakes in the request become 400 with
// the error's own text, and a missing sealing key becomes 503, since another request would not
// cure it.
Response config_problem(const ConfigError& error) {
  using Kind = ConfigError::Kind;
  switch (error.kind) {
    case Kind::Storage:
      // The details of a store failure go to the log alone. The client gets a general sentence, so
      // internals of the store do not show in the answer.
      MIRVAK_ERROR(kTarget, "assist self-service: store error", {"error", error.to_string()});
      return problem(500, "serverError", "the request could not be processed");
    case Kind::BadEndpoint: return problem(400, "badEndpoint", error.to_string());
    case Kind::TooLong: return problem(400, "tooLong", error.to_string());
    case Kind::KeyNotAcceptedHere: return problem(400, "keyNotAcceptedHere", error.to_string());
    case Kind::KeyRequired: return problem(400, "keyRequired", error.to_string());
    case Kind::NoSealingKey: return problem(503, "noMasterKey", error.to_string());
  }
  return problem(500, "serverError", "the request could not be processed");
}

asio::awaitable<std::expected<Coords, Response>> authed_coords(const AssistState& state, const Request& request,
                                                                std::string source) {
  // The source is needed twice, by authenticate and in the returned Coords, so one copy is made
  // before either is moved.
  std::string from = source;
  auto account = co_await adminapi::account::authenticate(state.credentials, request, std::move(from));
  if (!account) co_return std::unexpected(std::move(account).error());
  // The braces fill Coords by position. Several of these values are strings, so a changed order in
  // the struct could still compile and mix up tenant, address and id.
  co_return Coords{std::move(account->tenant_id), std::move(account->address), std::move(account->id),
                   std::move(source)};
}

// Here nullopt means success and a Response means refusal, so callers must return an engaged
// result. The check uses the account's address for the password and its id for the second factor.
asio::awaitable<std::optional<Response>> reauth(const AssistState& state, const Coords& coords, std::string password,
                                                std::string code) {
  auth::CheckOptions options{coords.source, true};
  auto outcome = co_await state.credentials.verify_credential(coords.account, std::move(password),
                                                              auth::AuthSurface::Interactive, std::move(options));
  // Success needs both a completed check and the kind Ok. A check that failed to complete, or any
  // kind other than the two tested here, falls through to the 401 at the end.
  if (outcome && outcome->kind == auth::AuthOutcome::Kind::Ok) co_return std::nullopt;
  // With TotpRequired, the result of second_factor decides alone: the code is passed on as it
  // came, empty if the client sent none, and its refusal replaces the 401 below.
  if (outcome && outcome->kind == auth::AuthOutcome::Kind::TotpRequired)
    co_return co_await adminapi::account::second_factor(state.credentials, coords.id, std::move(code));
  co_return problem(401, "unauthorized", "the current password is not correct");
}

asio::awaitable<bool> at_rest_encrypted(const AssistState& state, std::string tenant, std::string account) {
  // Without an at-rest service in the state no account counts as encrypted, so draft asks for no
  // extra consent and view reports false.
  if (!state.at_rest) co_return false;
  co_return co_await state.at_rest->encrypted(std::move(tenant), std::move(account));
}

// Builds the JSON document that the configuration handlers return. It needs two reads: load gives
// what the account stored, resolve gives what applies once the operator's backend and the decline
// are taken into account. Tenant and account are passed as copies because they are used three
// times.
asio::awaitable<std::expected<std::string, Response>> view(const AssistState& state, std::string tenant,
                                                           std::string account) {
  auto stored = co_await state.config.load(tenant, account);
  if (!stored) co_return std::unexpected(config_problem(stored.error()));
  auto resolved = co_await state.config.resolve(tenant, account, state.operator_backend);
  if (!resolved) co_return std::unexpected(config_problem(resolved.error()));

  // A reference into stored, which therefore has to stay alive and unmoved until the document is
  // written.
  const std::optional<AccountBackend>& own = stored->backend;
  const bool own_proxied = own && own->delivery == AccountBackend::Delivery::ServerProxied;
  std::string_view mode = "off";
  // Stays empty for "off" and "operator", and then the document has neither "endpoint" nor
  // "model".
  std::optional<std::pair<std::string, std::string>> endpoint_model;
  switch (resolved->kind) {
    case Resolved::Kind::Off: break;
    case Resolved::Kind::Browser:
      mode = "clientDirect";
      endpoint_model.emplace(resolved->endpoint, resolved->model);
      break;
    case Resolved::Kind::Gateway:
      // The stored record of the first read tells the account's own backend
      // from the operator's.
      if (own_proxied) {
        mode = "serverProxied";
        endpoint_model.emplace(own->endpoint, own->model);
      } else {
        // Only the mode is reported, so the account holder learns that the operator's backend is
        // in use but not its address or model.
        mode = "operator";
      }
      break;
  }
  // Tells that a key is stored without giving the key itself. It is false for a client-direct
  // backend, whatever the record holds.
  const bool has_key = own_proxied && own->api_key.has_value();
  const bool encrypted = co_await at_rest_encrypted(state, tenant, account);

  core::JsonWriter w;
  w.begin_object();
  w.member("mode", mode);
  if (endpoint_model) {
    w.member("endpoint", endpoint_model->first);
    w.member("model", endpoint_model->second);
  }
  w.member("hasKey", has_key);
  // States whether the operator offers a backend at all, independent of the mode: an account that
  // declined it can have "operatorAvailable" true, "declinedOperator" true and mode "off".
  w.member("operatorAvailable", state.operator_backend.has_value());
  w.member("declinedOperator", stored->declined_operator);
  w.member("atRestEncrypted", encrypted);
  w.member("maxOriginalBytes", static_cast<std::uint64_t>(ai::respond::kMaxOriginalBytes));
  w.member("maxDraftBytes", static_cast<std::uint64_t>(ai::respond::kMaxDraftBytes));
  w.member("maxInstructionBytes", static_cast<std::uint64_t>(ai::respond::kMaxInstructionBytes));
  // With clientDirect the browser calls the model itself, so it also gets the prompt scaffolds.
  // They are already JSON and are inserted raw, since writing them as a string member would quote
  // them.
  if (mode == "clientDirect") {
    w.key("prompt");
    w.raw(ai::respond::scaffolds_json());
  }
  w.end_object();
  co_return w.take();
}

mhttp::Router router(AssistState state) {
  // One constant state is shared by all four handlers, and each closure holds a reference count on
  // it. The lambdas are coroutines that read st through the closure and not from their own frame,
  // so the closure must outlive each request it is serving.
  auto st = std::make_shared<const AssistState>(std::move(state));
  mhttp::Router r;
  r.get("/account/ai", [st](Request& req) -> asio::awaitable<Response> { co_return co_await get_config(*st, req); });
  r.put("/account/ai", [st](Request& req) -> asio::awaitable<Response> { co_return co_await set_config(*st, req); });
  r.post("/account/ai/remove",
         [st](Request& req) -> asio::awaitable<Response> { co_return co_await remove_config(*st, req); });
  r.post("/account/ai/draft", [st](Request& req) -> asio::awaitable<Response> { co_return co_await draft(*st, req); });
  return r;
}

}  // namespace mirvak::assist::http
