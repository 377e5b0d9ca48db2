// An account's response-assist settings: its own backend (the server calls
// it, or the account holder's browser does) and whether it declines the
// operator's backend.
//
// The record lives in the store under the account key, 0x00, "ai", as one
// compact JSON object:
//   {"backend":null|{"delivery":"serverProxied","endpoint":..,"model":..,"external":..,"api_key":..|null}
//                  |{"delivery":"clientDirect","endpoint":..,"model":..},
//    "declinedOperator":<bool>}
// An API key is never stored in the clear: `save` writes it sealed under the
// master key (ChaCha20-Poly1305, bound to the tenant and account) as
// "sealed:v1:" followed by the base64 of the sealed bytes; `load` opens it.
// A key read without that prefix is a key stored in the clear and is used as
// it is (the next save seals it). A sealed key that cannot be opened (no
// master key, another master key, a damaged value) reads as no key. Without
// a master key a record holding a key cannot be saved at all.
//
// Every load and resolve reads the store; nothing is cached. The changing
// operations (set_backend, clear_backend, set_declined_operator) read and
// then write the whole record in two transactions: of two concurrent changes
// the later save wins whole.
#pragma once

#include "ai/backend.hpp"
#include "ai/gateway.hpp"
#include "kv/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::admin {
class MasterKey;
}

namespace mirvak::assist::config {

inline constexpr std::size_t kMaxFieldBytes = 2048;

// Why an operation on the settings failed. to_string() is the text shown to
// the account holder (except for Storage, which is only logged).
struct ConfigError {
  // NoSealingKey: a key to store, and no master key to seal it under.
  enum class Kind { Storage, BadEndpoint, TooLong, KeyNotAcceptedHere, KeyRequired, NoSealingKey };
  Kind kind = Kind::Storage;
  // Storage: the store error's text; BadEndpoint: the reason; TooLong: the
  // field name ("endpoint", "model", "apiKey").
  std::string detail{};

  static ConfigError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
  static ConfigError bad_endpoint(std::string reason) { return {Kind::BadEndpoint, std::move(reason)}; }
  static ConfigError too_long(std::string field) { return {Kind::TooLong, std::move(field)}; }
  static ConfigError key_not_accepted_here() { return {Kind::KeyNotAcceptedHere}; }
  static ConfigError key_required() { return {Kind::KeyRequired}; }
  static ConfigError no_sealing_key() { return {Kind::NoSealingKey}; }

  // "storage error: {}", "the endpoint is not usable: {}", "{} is too long",
  // and the fixed sentences of the three key errors.
  std::string to_string() const;
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

inline constexpr std::string_view kNoScheme = "it must start with https:// or http://";
inline constexpr std::string_view kNoHost = "it has no host";
inline constexpr std::string_view kCredentialsInUrl = "put credentials in the key field, not in the URL";
inline constexpr std::string_view kBlankInUrl = "it holds a space or a control character";

// An account's own backend.
struct AccountBackend {
  enum class Delivery {
    ServerProxied,  // the server calls it for the account
    ClientDirect,   // the account holder's browser calls it; the server never does
  };
  Delivery delivery = Delivery::ServerProxied;
  std::string endpoint;
  std::string model;
  bool external = false;                 // ServerProxied: an outside provider
  std::optional<std::string> api_key{};  // ServerProxied only

  static AccountBackend server_proxied(std::string endpoint, std::string model, bool external,
                                       std::optional<std::string> api_key);
  static AccountBackend client_direct(std::string endpoint, std::string model);

  // The checks before a backend is stored (lengths first, then the URL, then
  // the key).
  std::expected<void, ConfigError> validate() const;
  // The backend the gateway calls, named "account"; none for a client-direct
  // backend and for an outside provider without a key.
  std::optional<ai::Backend> to_gateway_backend() const;

  friend bool operator==(const AccountBackend&, const AccountBackend&) = default;
};

struct AccountAi {
  std::optional<AccountBackend> backend{};
  bool declined_operator = false;
  friend bool operator==(const AccountAi&, const AccountAi&) = default;
};

// The record's JSON with the key as given (sealing is AiConfig's).
std::string to_json(const AccountAi& record);
// None when the text is not a readable record.
std::optional<AccountAi> from_json(std::string_view text);

// The backend serving an account at one moment.
struct Resolved {
  enum class Kind { Gateway, Browser, Off };
  Kind kind = Kind::Off;
  std::optional<ai::Backend> backend{};              // Gateway
  ai::BackendScope scope = ai::BackendScope::Operator;  // Gateway: Account or Operator
  std::string endpoint{};                            // Browser
  std::string model{};                               // Browser

  static Resolved off() { return {}; }
};

// The decision of AiConfig::resolve for a loaded record.
Resolved resolve_record(const AccountAi& record, const std::optional<ai::Backend>& operator_backend);

// The handle on the settings records; cheap to copy, shared by every request.
class AiConfig {
 public:
  // `seal`: the master key under which API keys are stored; none: a record
  // with a key cannot be saved.
  AiConfig(kv::Database db, std::shared_ptr<const admin::MasterKey> seal);

  // Absent or unreadable: the default record.
  boost::asio::awaitable<std::expected<AccountAi, ConfigError>> load(std::string tenant, std::string account) const;
  // Writes the whole record (a blind write).
  boost::asio::awaitable<std::expected<void, ConfigError>> save(std::string tenant, std::string account,
                                                                AccountAi record) const;
  boost::asio::awaitable<std::expected<void, ConfigError>> set_backend(std::string tenant, std::string account,
                                                                       AccountBackend backend) const;
  boost::asio::awaitable<std::expected<void, ConfigError>> clear_backend(std::string tenant,
                                                                         std::string account) const;
  boost::asio::awaitable<std::expected<void, ConfigError>> set_declined_operator(std::string tenant,
                                                                                 std::string account,
                                                                                 bool declined) const;
  boost::asio::awaitable<std::expected<Resolved, ConfigError>> resolve(
      std::string tenant, std::string account, std::optional<ai::Backend> operator_backend) const;

 private:
  kv::Database db_;
  std::shared_ptr<const admin::MasterKey> seal_;
};

}  // namespace mirvak::assist::config
