// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "assist/config.hpp"

#include "admin/dkimkeys/master_key.hpp"
#include "core/bytes.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "store/error.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::assist::config {

namespace asio = boost::asio;

namespace {

// Turns an account's assist settings into stored JSON and back, and decides from them which
// backend serves a request. A read goes from the store through the strict Stored structs to the
// public record, and then the key is opened; a write seals the key first and serialises the record
// after. The three changing operations are built on load followed by save, and resolve is load
// followed by a pure decision. Store failures come back as errors, while a missing or unreadable
// record counts as default settings.
constexpr std::string_view kTarget = "mirvak_assist::config";
// Load tells a sealed key from a clear one by this prefix alone. If it changed, values already
// stored under the old prefix would be taken for clear keys and used as they are.
constexpr std::string_view kSealedPrefix = "sealed:v1:";

// The stored forms, read strictly: a repeated member, a missing required one
// or a wrong type makes the record unreadable.
struct StoredBackend {
  // Kept as text here; from_json accepts exactly two spellings and is case-sensitive.
  std::string delivery;
  std::string endpoint;
  std::string model;
  // Optional because a clientDirect record omits it. from_json insists on it for serverProxied.
  std::optional<bool> external;
  std::optional<std::string> api_key;
};
void json_fields(core::JsonFields& f, StoredBackend& b) {
  f.required("delivery", b.delivery);
  f.required("endpoint", b.endpoint);
  f.required("model", b.model);
  f.optional("external", b.external);
  f.optional("api_key", b.api_key);
}

struct StoredRecord {
  std::optional<StoredBackend> backend;
  bool declined_operator = false;
};
// An absent declinedOperator leaves the struct's false in place, so an empty object reads as the
// default settings. The names must match the ones to_json writes.
void json_fields(core::JsonFields& f, StoredRecord& r) {
  f.optional("backend", r.backend);
  f.optional("declinedOperator", r.declined_operator);
}

// What the sealed key is bound to: a value copied to another account does
// not open.
std::string seal_context(std::string_view tenant, std::string_view account) {
  // The zero bytes keep the parts apart: without them tenant "a" with account "bc" and tenant "ab"
  // with account "c" would both end in "abc". Any change to this layout makes the keys already
  // sealed impossible to open.
  std::string aad = "assist-api-key";
  aad.push_back('\0');
  aad += tenant;
  aad.push_back('\0');
  aad += account;
  return aad;
}

std::string store_text(const kv::Error& e) { return store::StoreError(e).to_string(); }

}  // namespace

std::string ConfigError::to_string() const {
  switch (kind) {
    case Kind::Storage: return "storage error: " + detail;
    case Kind::BadEndpoint: return "the endpoint is not usable: " + detail;
    case Kind::TooLong: return detail + " is too long";
    case Kind::KeyNotAcceptedHere:
      return "a client-direct backend is called by your browser, so the server will not hold its key; remove the key "
             "or choose server-proxied";
    case Kind::KeyRequired: return "a third-party provider called by the server needs an API key";
    case Kind::NoSealingKey:
      return "this server has no master key to keep an API key with, so it cannot store one; use a backend "
             "without a key, or ask the operator to configure a master key";
  }
  // Reached only if kind holds a value outside the enum. With no default case, the compiler can
  // warn when a new kind lacks its text.
  return {};
}

AccountBackend AccountBackend::server_proxied(std::string endpoint, std::string model, bool external,
                                              std::optional<std::string> api_key) {
  return {Delivery::ServerProxied, std::move(endpoint), std::move(model), external, std::move(api_key)};
}

// Sets external to false and the key to none, so a record read back compares equal to one built
// here, whatever extra members its JSON held.
AccountBackend AccountBackend::client_direct(std::string endpoint, std::string model) {
  return {Delivery::ClientDirect, std::move(endpoint), std::move(model), false, std::nullopt};
}

std::expected<void, ConfigError> AccountBackend::validate() const {
  if (endpoint.size() > kMaxFieldBytes) return std::unexpected(ConfigError::too_long("endpoint"));
  if (model.size() > kMaxFieldBytes) return std::unexpected(ConfigError::too_long("model"));
  std::string_view rest;
  if (endpoint.starts_with("https://")) {
    rest = std::string_view(endpoint).substr(8);
  } else if (endpoint.starts_with("http://")) {
    rest = std::string_view(endpoint).substr(7);
  } else {
    return std::unexpected(ConfigError::bad_endpoint(std::string(kNoScheme)));
  }
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return std::unexpected(ConfigError::bad_endpoint(std::string(kNoHost)));
  // Scans the whole endpoint, path and query included. The cast matters where char is signed:
  // bytes from 0x80 up would otherwise be negative and be refused as blanks.
  for (char c : endpoint)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return std::unexpected(ConfigError::bad_endpoint(std::string(kBlankInUrl)));
  // Looks at the host part alone, so an @ in a query such as "?u=a@b" is allowed.
  if (host.find('@') != std::string_view::npos)
    return std::unexpected(ConfigError::bad_endpoint(std::string(kCredentialsInUrl)));
  if (delivery == Delivery::ClientDirect) return {};
  if (api_key && api_key->size() > kMaxFieldBytes) return std::unexpected(ConfigError::too_long("apiKey"));
  // An empty key counts as no key: fine for a self-hosted backend, KeyRequired for an external
  // one.
  if (api_key && !api_key->empty()) return {};
  if (external) return std::unexpected(ConfigError::key_required());
  return {};
}

std::optional<ai::Backend> AccountBackend::to_gateway_backend() const {
  if (delivery == Delivery::ClientDirect) return std::nullopt;
  if (external) {
    if (!api_key) return std::nullopt;
    return ai::Backend::external_provider("account", endpoint, model, *api_key);
  }
  // A self-hosted backend may have no key, so it is built without one and the optional is copied
  // over as it is.
  ai::Backend b = ai::Backend::self_hosted("account", endpoint, model);
  b.api_key = api_key;
  return b;
}

std::string to_json(const AccountAi& record) {
  core::JsonWriter w;
  w.begin_object();
  w.key("backend");
  if (!record.backend) {
    w.null();
  } else {
    const AccountBackend& b = *record.backend;
    w.begin_object();
    // The two shapes differ: a clientDirect object has neither external nor api_key, while a
    // serverProxied one writes api_key as null when there is none.
    if (b.delivery == AccountBackend::Delivery::ServerProxied) {
      w.member("delivery", "serverProxied");
      w.member("endpoint", b.endpoint);
      w.member("model", b.model);
      w.member("external", b.external);
      w.member("api_key", b.api_key);
    } else {
      w.member("delivery", "clientDirect");
      w.member("endpoint", b.endpoint);
      w.member("model", b.model);
    }
    w.end_object();
  }
  w.member("declinedOperator", record.declined_operator);
  w.end_object();
  return w.take();
}

std::optional<AccountAi> from_json(std::string_view text) {
  auto stored = core::from_json<StoredRecord>(text);
  if (!stored) return std::nullopt;
  AccountAi out;
  out.declined_operator = stored->declined_operator;
  if (stored->backend) {
    StoredBackend& b = *stored->backend;
    if (b.delivery == "serverProxied") {
      // Guessing a value here would decide whether the provider needs a key, so a record without
      // the member is unreadable instead.
      if (!b.external) return std::nullopt;
      out.backend = AccountBackend::server_proxied(std::move(b.endpoint), std::move(b.model), *b.external,
                                                   std::move(b.api_key));
    } else if (b.delivery == "clientDirect") {
      out.backend = AccountBackend::client_direct(std::move(b.endpoint), std::move(b.model));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The account's own backend comes first, and declined_operator matters only when there is none.
// Off is what remains when no branch picks a backend.
Resolved resolve_record(const AccountAi& record, const std::optional<ai::Backend>& operator_backend) {
  Resolved r;
  if (record.backend) {
    const AccountBackend& own = *record.backend;
    if (own.delivery == AccountBackend::Delivery::ClientDirect) {
      r.kind = Resolved::Kind::Browser;
      r.endpoint = own.endpoint;
      r.model = own.model;
      return r;
    }
    if (auto backend = own.to_gateway_backend()) {
      r.kind = Resolved::Kind::Gateway;
      r.backend = std::move(*backend);
      r.scope = ai::BackendScope::Account;
    }
    // Also reached when the own backend yields nothing, such as an external one without a key. The
    // result is then Off, not the operator's backend.
    return r;
  }
  if (record.declined_operator || !operator_backend) return r;
  r.kind = Resolved::Kind::Gateway;
  r.backend = *operator_backend;
  r.scope = ai::BackendScope::Operator;
  return r;
}

AiConfig::AiConfig(kv::Database db, std::shared_ptr<const admin::MasterKey> seal)
    : db_(std::move(db)), seal_(std::move(seal)) {}

// The strings are taken by value because they must live in the coroutine frame while it is
// suspended. The lambda may capture by reference since it is awaited inside the same expression.
asio::awaitable<std::expected<AccountAi, ConfigError>> AiConfig::load(std::string tenant, std::string account) const {
  const std::string key = store::Keyspace::ai_config(tenant, account);
  auto value = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
    co_return co_await tr.get(key);
  });
  if (!value) co_return std::unexpected(ConfigError::storage(store_text(value.error())));
  // The outer layer is the store error, the inner one tells whether the key exists.
  if (!*value) co_return AccountAi{};
  auto record = from_json(**value);
  if (!record) co_return AccountAi{};
  if (record->backend && record->backend->api_key && record->backend->api_key->starts_with(kSealedPrefix)) {
    // Stays empty if the master key is missing, the base64 is bad or opening fails; all three end
    // in the one warning below.
    std::optional<std::string> opened;
    if (seal_) {
      auto sealed = core::base64_decode(std::string_view(*record->backend->api_key).substr(kSealedPrefix.size()));
      if (sealed) {
        if (auto plain = seal_->open(seal_context(tenant, account), *sealed)) opened = std::move(*plain);
      }
    }
    if (!opened)
      MIRVAK_WARN(kTarget, "a stored assist API key cannot be opened; the backend is treated as having no key",
                  {"tenant", tenant});
    // Replaces the sealed text even when opening failed, so ciphertext is not sent to a backend as
    // a key.
    record->backend->api_key = std::move(opened);
  }
  co_return std::move(*record);
}

// Expects the key in plain form. A key that was already sealed would be sealed twice, and load
// would take off just the outer layer. The record is a copy, so the caller's key stays plain.
asio::awaitable<std::expected<void, ConfigError>> AiConfig::save(std::string tenant, std::string account,
                                                                 AccountAi record) const {
  if (record.backend && record.backend->api_key) {
    // Comes before the write, so a refusal leaves the stored record as it was.
    if (!seal_) co_return std::unexpected(ConfigError::no_sealing_key());
    auto sealed = seal_->seal(seal_context(tenant, account), *record.backend->api_key);
    if (!sealed) co_return std::unexpected(ConfigError::storage(sealed.error().to_string()));
    record.backend->api_key = std::string(kSealedPrefix) + core::base64_encode(*sealed);
  }
  const std::string key = store::Keyspace::ai_config(tenant, account);
  const std::string value = to_json(record);
  auto done = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    tr.set(key, value);
    co_return kv::Result<void>{};
  });
  if (!done) co_return std::unexpected(ConfigError::storage(store_text(done.error())));
  co_return std::expected<void, ConfigError>{};
}

asio::awaitable<std::expected<void, ConfigError>> AiConfig::set_backend(std::string tenant, std::string account,
                                                                        AccountBackend backend) const {
  auto record = co_await load(tenant, account);
  // Stopping on a store error matters: going on with a default record would overwrite the
  // account's other setting.
  if (!record) co_return std::unexpected(std::move(record).error());
  record->backend = std::move(backend);
  co_return co_await save(std::move(tenant), std::move(account), std::move(*record));
}

asio::awaitable<std::expected<void, ConfigError>> AiConfig::clear_backend(std::string tenant,
                                                                          std::string account) const {
  auto record = co_await load(tenant, account);
  if (!record) co_return std::unexpected(std::move(record).error());
  record->backend.reset();
  co_return co_await save(std::move(tenant), std::move(account), std::move(*record));
}

asio::awaitable<std::expected<void, ConfigError>> AiConfig::set_declined_operator(std::string tenant,
                                                                                  std::string account,
                                                                                  bool declined) const {
  auto record = co_await load(tenant, account);
  if (!record) co_return std::unexpected(std::move(record).error());
  record->declined_operator = declined;
  co_return co_await save(std::move(tenant), std::move(account), std::move(*record));
}

asio::awaitable<std::expected<Resolved, ConfigError>> AiConfig::resolve(
    std::string tenant, std::string account, std::optional<ai::Backend> operator_backend) const {
  auto record = co_await load(std::move(tenant), std::move(account));
  if (!record) co_return std::unexpected(std::move(record).error());
  // Off is a successful result; an error here means that the store could not be read.
  co_return resolve_record(*record, operator_backend);
}

}  // namespace mirvak::assist::config
