// The response-assist self-service API, merged into the daemon's main HTTP
// listener when response assist is switched on:
//
//   GET  /account/ai         get_config     the settings view
//   PUT  /account/ai         set_config     change the own backend and the decline (current password)
//   POST /account/ai/remove  remove_config  remove the own backend (current password)
//   POST /account/ai/draft   draft          a draft, reply or rewrite suggestion
//
// Every handler reads its JSON body first (the framework's rejection comes
// before any authentication), then authenticates the request with the
// self-service authentication; the changing routes also ask for the current
// password, checked against the account's stored address. The handlers' own
// refusals are compact {"error":..,"description":..} objects of type
// "application/json".
//
// The draft route reads no mail: the client sends the material. It builds a
// gateway of its own for each request around the backend that serves the
// account (the account's server-proxied backend, else the operator's unless
// declined) and drops it when the request ends. The model's answer is
// cleaned by the assist task before it is shown.
//
// lib/assist: response assist, its per-account settings and its routes, merged
// into the HTTP listener by app/mirvakd. It may include core/, net/, kv/,
// store/, http/ and ai/, and of the admin libraries the directory model, the
// credential checks and the self-service sign-in check.
#pragma once

#include "ai/backend.hpp"
#include "assist/config.hpp"
#include "assist/destination.hpp"
#include "auth/verify.hpp"
#include "core/json.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::ai::transport {
class Transport;
}

namespace mirvak::assist {

// Whether an account's stored mail is encrypted to the holder's own keys.
// Shared between tasks; called concurrently.
class AtRestStatus {
 public:
  virtual ~AtRestStatus() = default;
  virtual boost::asio::awaitable<bool> encrypted(std::string tenant, std::string account) = 0;
};

}  // namespace mirvak::assist

namespace mirvak::assist::http {

// ---- Request bodies ------------------------------------------------------
// Each names its shape ("struct X") when the body is not a JSON object.

struct SetConfigRequest {
  std::string password;
  std::string code;
  std::optional<std::string> delivery;
  std::string endpoint;
  std::string model;
  bool external = false;
  std::optional<std::string> api_key;
  bool decline_operator = false;
};
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, SetConfigRequest& r);

struct RemoveRequest {
  std::string password;
  std::string code;
};
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, RemoveRequest& r);

struct DraftRequest {
  std::string task;
  std::string original;
  std::string instruction;
  std::string draft;
  std::uint32_t attempt = 0;
  bool send_plaintext_to_server = false;
};
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, DraftRequest& r);

using Response = ::mirvak::http::Response;
using Headers = ::mirvak::http::Headers;
using Request = ::mirvak::http::Request;

inline constexpr std::chrono::milliseconds kDefaultBudget{30000};
inline constexpr std::size_t kMaxMaterialBytes = 131072;

struct AssistState {
  AssistState(auth::Credentials credentials, config::AiConfig config)
      : credentials(std::move(credentials)), config(std::move(config)) {}

  std::optional<ai::Backend> operator_backend{};  // the deployment's backend
  std::optional<ai::ExternalConsent> consent{};   // passed to every inference
  std::chrono::milliseconds budget = kDefaultBudget;
  auth::Credentials credentials;  // authentication and re-authentication
  config::AiConfig config;
  std::shared_ptr<AtRestStatus> at_rest{};  // none: at-rest encryption not in use
  // The transport of the per-request gateways; none: HTTPS (or plain HTTP)
  // with the system's roots, through the system's connector for the
  // operator's backend and through a connector that reaches only what
  // `destinations` allows for an account's own backend.
  std::shared_ptr<ai::transport::Transport> transport{};
  // Where an account's own backend may be: global addresses and the
  // networks the operator names (MIRVAK_ASSIST_ALLOW_NETWORKS).
  destination::Policy destinations{};
};

// The account a request acts for: the tenant id, the stored address, the
// account id and the client's IP address.
struct Coords {
  std::string tenant;
  std::string account;
  std::string id{};
  std::string source{};
};

// A finished refusal {"error":..,"description":..} with this status.
Response problem(unsigned status, std::string_view error, std::string_view description);
// The answer to a settings error; a storage error is logged and answered
// without its text.
Response config_problem(const config::ConfigError& error);

boost::asio::awaitable<std::expected<Coords, Response>> authed_coords(const AssistState& state,
                                                                       const Request& request,
                                                                       std::string source);
// Nothing when `password` is the account's current password (never a portal
// session token), with `code` the second factor's code where the account
// has one on; else the refusal.
boost::asio::awaitable<std::optional<Response>> reauth(const AssistState& state, const Coords& coords,
                                                       std::string password, std::string code);
boost::asio::awaitable<bool> at_rest_encrypted(const AssistState& state, std::string tenant, std::string account);

// The settings view (compact JSON), or the refusal.
boost::asio::awaitable<std::expected<std::string, Response>> view(const AssistState& state, std::string tenant,
                                                                  std::string account);

::mirvak::http::Router router(AssistState state);

}  // namespace mirvak::assist::http
