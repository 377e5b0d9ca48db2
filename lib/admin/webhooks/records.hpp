// The stored webhook records: subscriptions (Endpoint), pending deliveries
// (Delivery) and the seven event kinds they name.
//
// Both records are compact JSON under the "wh" key family (store/keys):
//   endpoint   "wh" 00 "e" 00 <endpoint id>                 -> Endpoint JSON
//   delivery   "wh" 00 "q" 00 be64(due_ms) 00 <delivery id> -> Delivery JSON
// so the pending deliveries of every endpoint share one range ordered by due
// time, then by delivery id. Writers emit every member in a fixed order;
// readers take members in any order, ignore unknown ones, and refuse a member
// given twice, a missing required member (naming it), a kind that is not one
// of the seven stored names, integers out of range and trailing text.
#pragma once

#include "core/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::admin::webhooks {

// In their declared order.
enum class EventKind : std::uint8_t {
  JobCompleted,
  AccountCreated,
  AccountDeleted,
  AccountStatusChanged,
  DomainCreated,
  DomainVerified,
  DomainDeleted,
};

inline constexpr std::array<EventKind, 7> kAllEventKinds = {
    EventKind::JobCompleted,  EventKind::AccountCreated, EventKind::AccountDeleted, EventKind::AccountStatusChanged,
    EventKind::DomainCreated, EventKind::DomainVerified, EventKind::DomainDeleted};

// "AccountCreated": the name inside stored records.
std::string_view stored_name(EventKind k) noexcept;
// "account.created": the name in event bodies, headers and the admin API.
std::string_view wire_name(EventKind k) noexcept;
// A wire name to its kind: exact, case-sensitive match of the whole text.
std::optional<EventKind> parse_event(std::string_view wire) noexcept;

// Stored names are what the JSON readers and writers use.
constexpr std::array<std::pair<EventKind, std::string_view>, 7> json_enum_names(EventKind) {
  return {{{EventKind::JobCompleted, "JobCompleted"},
           {EventKind::AccountCreated, "AccountCreated"},
           {EventKind::AccountDeleted, "AccountDeleted"},
           {EventKind::AccountStatusChanged, "AccountStatusChanged"},
           {EventKind::DomainCreated, "DomainCreated"},
           {EventKind::DomainVerified, "DomainVerified"},
           {EventKind::DomainDeleted, "DomainDeleted"}}};
}

// One subscription.
struct Endpoint {
  std::string id;            // version-4 UUID, lower-case; the key's last segment
  std::string url;           // https URL deliveries are posted to
  std::string subject_kind;  // "platform", "tenant" or "domain"
  std::string subject_id;    // empty for the platform
  std::vector<EventKind> events;
  std::string secret_sealed;  // the sealed signing secret, raw bytes (hex in JSON)
  bool enabled = true;
  std::uint64_t created_ms = 0;
  std::uint32_t consecutive_failures = 0;  // saturates at 2^32 - 1
  std::optional<std::string> last_error;

  std::string encode() const;
  // The error text names the member at fault.
  static std::expected<Endpoint, std::string> decode(std::string_view json);

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// One pending delivery of one event to one endpoint.
struct Delivery {
  std::string id;  // version-4 UUID; the key's last segment and "X-Webhook-Id"
  std::string endpoint_id;
  EventKind event = EventKind::JobCompleted;
  std::string payload;  // the event body, posted byte for byte
  std::uint32_t attempts = 0;
  std::uint64_t due_ms = 0;  // also the time segment of the key
  std::uint64_t lease_until_ms = 0;
  std::uint64_t occurred_ms = 0;

  std::string encode() const;
  static std::expected<Delivery, std::string> decode(std::string_view json);
  // Keyspace::webhook_delivery of due_ms and id.
  std::string key() const;

  friend bool operator==(const Delivery&, const Delivery&) = default;
};

// The end of the range of deliveries due at or before `now_ms`: the delivery
// key of now_ms + 1 (saturating) and an empty id.
std::string due_range_end(std::uint64_t now_ms);

}  // namespace mirvak::admin::webhooks
