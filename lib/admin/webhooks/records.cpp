/*
 * Converts webhook endpoints and deliveries to and from their stored JSON, and event kinds to and
 * from their two spellings. Each encode writes its members by hand while decode goes through the
 * matching json_fields, so a member has to be added to both under the same name. Delivery keys and
 * the range end are built by the same key function, which lets a scan by due time line up with the
 * stored records.
 */
#include "admin/webhooks/records.hpp"

#include "core/bytes.hpp"
#include "store/keys/keyspace.hpp"

#include <limits>

namespace mirvak::admin::webhooks {

namespace {

// Indexed by the enum's value, so the order must match EventKind, kAllEventKinds and
// json_enum_names. A new kind needs an entry at the same position in each.
constexpr std::array<std::string_view, 7> kWire = {"job.completed",  "account.created", "account.deleted",
                                                   "account.status_changed", "domain.created", "domain.verified",
                                                   "domain.deleted"};

std::expected<void, core::JsonError> read_hex(core::JsonValue v, std::string& out) {
  std::string text;
  if (auto r = core::detail::read_string(v, text); !r) return r;
  auto bytes = core::hex_decode(text);
  if (!bytes) return std::unexpected(core::json_invalid_value(v, "hexadecimal text"));
  // Assigned only once decoding has succeeded, so a bad value leaves the target as it was.
  out = std::move(*bytes);
  return {};
}

// "member: reason", naming where the record is at fault.
std::string read_error(const core::JsonError& e) { return e.path.empty() ? e.message() : e.path + ": " + e.message(); }

}  // namespace

// Found by argument-dependent lookup from the JSON readers.
void json_fields(core::JsonFields& f, Endpoint& e) {
  f.required("id", e.id);
  f.required("url", e.url);
  f.required("subject_kind", e.subject_kind);
  f.required("subject_id", e.subject_id);
  f.required("events", e.events);
  f.required("secret_sealed", e.secret_sealed, read_hex);
  f.required("enabled", e.enabled);
  f.required("created_ms", e.created_ms);
  // These two may be missing from a stored record without making it unreadable, unlike the members
  // above.
  f.optional("consecutive_failures", e.consecutive_failures);
  f.optional("last_error", e.last_error);
}

void json_fields(core::JsonFields& f, Delivery& d) {
  f.required("id", d.id);
  f.required("endpoint_id", d.endpoint_id);
  f.required("event", d.event);
  f.required("payload", d.payload);
  f.required("attempts", d.attempts);
  f.required("due_ms", d.due_ms);
  f.required("lease_until_ms", d.lease_until_ms);
  f.required("occurred_ms", d.occurred_ms);
}

// The table is a temporary, but its views point at string literals, so the returned name stays
// valid.
std::string_view stored_name(EventKind k) noexcept { return json_enum_names(k)[static_cast<std::size_t>(k)].second; }

std::string_view wire_name(EventKind k) noexcept { return kWire[static_cast<std::size_t>(k)]; }

// The position found in kWire selects the kind: "account.deleted" is at index 2, which is
// AccountDeleted. Unknown text gives no value.
std::optional<EventKind> parse_event(std::string_view wire) noexcept {
  for (std::size_t i = 0; i < kWire.size(); ++i)
    if (kWire[i] == wire) return kAllEventKinds[i];
  return std::nullopt;
}

std::string Endpoint::encode() const {
  core::JsonWriter w;
  w.begin_object();
  w.member("id", id);
  w.member("url", url);
  w.member("subject_kind", subject_kind);
  w.member("subject_id", subject_id);
  w.member("events", events);
  // The sealed secret is raw bytes, which a JSON string cannot hold in general, so it is stored as
  // hex and read_hex turns it back.
  w.member("secret_sealed", core::hex_encode(secret_sealed));
  w.member("enabled", enabled);
  w.member("created_ms", created_ms);
  w.member("consecutive_failures", consecutive_failures);
  w.member("last_error", last_error);
  w.end_object();
  return w.take();
}

std::expected<Endpoint, std::string> Endpoint::decode(std::string_view json) {
  auto parsed = core::from_json<Endpoint>(json);
  if (!parsed) return std::unexpected(read_error(parsed.error()));
  return std::move(*parsed);
}

std::string Delivery::encode() const {
  core::JsonWriter w;
  w.begin_object();
  w.member("id", id);
  w.member("endpoint_id", endpoint_id);
  w.member("event", event);
  w.member("payload", payload);
  w.member("attempts", attempts);
  w.member("due_ms", due_ms);
  w.member("lease_until_ms", lease_until_ms);
  w.member("occurred_ms", occurred_ms);
  w.end_object();
  return w.take();
}

std::expected<Delivery, std::string> Delivery::decode(std::string_view json) {
  auto parsed = core::from_json<Delivery>(json);
  if (!parsed) return std::unexpected(read_error(parsed.error()));
  return std::move(*parsed);
}

// The key contains due_ms, so changing the due time changes the key. To move a stored delivery,
// take the old key before the change.
std::string Delivery::key() const { return store::Keyspace::webhook_delivery(due_ms, id); }

std::string due_range_end(std::uint64_t now_ms) {
  // For now_ms = 1000 the end is time 1001 with an empty id, which sorts after every delivery due
  // at 1000 and before those due at 1001. At the largest value, adding one would wrap to 0 and put
  // the end before the pending deliveries.
  const std::uint64_t end = now_ms == std::numeric_limits<std::uint64_t>::max() ? now_ms : now_ms + 1;
  return store::Keyspace::webhook_delivery(end, "");
}

}  // namespace mirvak::admin::webhooks
