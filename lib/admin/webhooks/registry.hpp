// WebhookRegistry: the handle through which the rest of the system takes part
// in webhooks.
//
// Emitters (account, domain and job writes) stage one pending Delivery per
// subscribed endpoint with enqueue_in_txn, inside the very transaction that
// commits their change: an event is delivered exactly when its change
// committed. To stay cheap inside foreign transactions the choice of
// endpoints is made against an in-memory snapshot of every Endpoint record
// (at most 256), replaced whole by refresh_snapshot; until the first
// successful refresh every event is dropped and counted.
//
// The delivery worker leases due deliveries with claim_due, opens the
// endpoint's secret with secret_for and records each attempt's outcome with
// settle (or drop_orphan for an endpoint that is gone or disabled). The admin
// routes create, list and remove endpoints and read an endpoint's queue.
//
// Cheap to copy: copies share the database handle, the snapshot slot and the
// optional master key. Safe to use from any task.
#pragma once

#include "admin/grants/grants.hpp"
#include "admin/error.hpp"
#include "admin/webhooks/records.hpp"
#include "admin/webhooks/rules.hpp"
#include "kv/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::admin {
class MasterKey;
}

namespace mirvak::admin::webhooks {

template <class T>
using WebhookAsync = boost::asio::awaitable<std::expected<T, AdminError>>;

inline constexpr std::size_t kMaxEndpoints = 256;
inline constexpr std::size_t kMaxPayloadBytes = 65536;
inline constexpr std::uint64_t kLeaseMs = 60000;
inline constexpr std::size_t kHistoryReadCap = 512;

struct Snapshot {
  std::vector<Endpoint> endpoints;  // key order
  std::uint64_t loaded_at_ms = 0;
  bool loaded = false;
};

// What creation hands back: the stored endpoint and its secret in clear
// (the only time it leaves the system).
struct CreatedEndpoint {
  Endpoint endpoint;
  std::string secret;
};

struct DeliveryPage {
  std::vector<Delivery> items;
  bool truncated = false;  // the queue read stopped at its cap of 512 rows
};

// The wall clock in milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();

// The event body: {"data":..,"event":<wire name>,"id":<uuid>,
// "occurredAt":"YYYY-MM-DDTHH:MM:SSZ","subject":{"id":..,"kind":..}}.
// `data_json` is a serialised JSON value, inserted unchanged.
std::string envelope(EventKind kind, std::string_view subject_kind, std::string_view subject_id,
                     std::uint64_t occurred_ms, std::string_view data_json);

// Whether the endpoint receives this event: enabled, subscribed to the kind,
// and over the platform or exactly the event's subject (byte comparison).
bool wants(const Endpoint& e, EventKind kind, std::string_view subject_kind, std::string_view subject_id);

class WebhookRegistry {
 public:
  // The initial snapshot is empty and not loaded. Without a key the registry
  // still stages and delivers events, but cannot register an endpoint or
  // open a secret.
  WebhookRegistry(kv::Database db, std::shared_ptr<const MasterKey> key);

  // The addresses deliveries and registrations may reach (tests only widen
  // it to loopback; see AddressPolicy).
  WebhookRegistry with_address_policy(AddressPolicy policy) const;

  const kv::Database& database() const;
  bool has_key() const;
  const AddressPolicy& address_policy() const;
  // The current snapshot (never null).
  std::shared_ptr<const Snapshot> snapshot() const;
  // Replaces the snapshot (the refresh does this; tests install their own).
  void install_snapshot(Snapshot s) const;

  // Every readable endpoint record, in key order (snapshot read).
  WebhookAsync<std::vector<Endpoint>> scan_endpoints() const;
  // Rereads the endpoints and publishes them; more than 256 keeps the
  // previous snapshot and fails. Gives the number published.
  WebhookAsync<std::size_t> refresh_snapshot() const;

  // Stages one delivery per wanting endpoint of the snapshot in `tr`; reads
  // nothing and never fails. Gives the number staged.
  std::size_t enqueue_in_txn(kv::Transaction& tr, EventKind kind, std::string_view subject_kind,
                             std::string_view subject_id, std::string_view payload, std::uint64_t now_ms) const;

  // The endpoint's signing secret in clear.
  std::expected<std::string, AdminError> secret_for(const Endpoint& e) const;

  // Leases up to `limit` due deliveries (attempts raised, lease until
  // now + 60 s), reading at most max(1, min(4 * limit, 512)) due rows.
  WebhookAsync<std::vector<Delivery>> claim_due(std::uint64_t now_ms, std::size_t limit) const;
  // Records the outcome of a claimed delivery and the endpoint's counters.
  WebhookAsync<void> settle(const Delivery& d, const Next& next) const;
  // Removes a delivery whose endpoint is gone or disabled.
  WebhookAsync<void> drop_orphan(const Delivery& d) const;
  // One endpoint by id; none when missing or unreadable.
  WebhookAsync<std::optional<Endpoint>> endpoint(std::string id) const;

  // Registers an endpoint: shape check, at least one event, the 256 limit,
  // a fresh 32-byte secret sealed under the master key.
  WebhookAsync<CreatedEndpoint> create_endpoint(std::string url, std::vector<EventKind> events,
                                                Subject subject) const;
  // Removes the endpoint and its queued deliveries; false when no endpoint
  // has this id.
  WebhookAsync<bool> remove(std::string id) const;
  // The endpoint's queued deliveries among the first 512 queue rows.
  WebhookAsync<DeliveryPage> deliveries_for(std::string id, std::size_t limit) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
  AddressPolicy policy_;
};

}  // namespace mirvak::admin::webhooks
