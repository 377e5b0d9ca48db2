// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/webhooks/registry.hpp"

#include "admin/dkimkeys/master_key.hpp"
#include "admin/stamps.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/metrics.hpp"
#include "core/time.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>

namespace mirvak::admin::webhooks {

namespace asio = boost::asio;
using store::Keyspace;

namespace {

// Associated data of sealed secrets: this label (21 ASCII bytes), 0x00, the
// endpoint id. A sealed secret opens only for its own endpoint.
constexpr std::string_view kSecretLabel = "mirvak webhook secret";
// Stored secrets were sealed with these bytes, so a changed label would leave them unopenable. The
// check notices a change of length, not of wording.
static_assert(kSecretLabel.size() == 21);

// Sealing in create_endpoint and opening in secret_for both build their associated data here and
// must agree on it. The label holds no zero byte, so the first zero marks where the id starts; id
// "e1" gives 21 + 1 + 2 = 24 bytes.
std::string secret_aad(std::string_view endpoint_id) {
  std::string aad(kSecretLabel);
  aad.push_back('\0');
  aad.append(endpoint_id);
  return aad;
}

// Compares before adding, so the sum itself cannot wrap. With b = 60000, an `a` within the last
// 59999 values gives the maximum instead of a small number that would read as a lease long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

using Body = asio::awaitable<std::expected<void, AdminError>>;

}  // namespace

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would become a time in the far future.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The id is drawn anew on each call, so two calls for the same event give different bodies. Build
// the body once and pass it on if several receivers are to see the same id.
std::string envelope(EventKind kind, std::string_view subject_kind, std::string_view subject_id,
                     std::uint64_t occurred_ms, std::string_view data_json) {
  core::JsonWriter w;
  w.begin_object();
  // Written without escaping or checking: malformed `data_json` makes the whole body malformed.
  w.key("data").raw(data_json);
  w.member("event", wire_name(kind));
  w.member("id", new_uuid());
  // Integer division drops the milliseconds: 1700000000123 becomes second 1700000000.
  w.member("occurredAt", rfc3339(occurred_ms / 1000));
  w.key("subject").begin_object();
  w.member("id", subject_id);
  w.member("kind", subject_kind);
  w.end_object();
  w.end_object();
  return w.take();
}

bool wants(const Endpoint& e, EventKind kind, std::string_view subject_kind, std::string_view subject_id) {
  if (!e.enabled) return false;
  if (std::find(e.events.begin(), e.events.end(), kind) == e.events.end()) return false;
  // A platform endpoint matches before the event's subject is looked at, so its own subject_id
  // plays no part.
  if (e.subject_kind == "platform") return true;
  if (e.subject_kind == "tenant" || e.subject_kind == "domain")
    return subject_kind == e.subject_kind && subject_id == e.subject_id;
  // An unknown subject kind, even one differing just in case such as "Tenant", matches nothing.
  return false;
}

// Shared by all copies of a registry. The mutex guards the snapshot pointer alone: a published
// Snapshot is const and is replaced, not edited, while `db` and `key` are set in the constructor
// and not reassigned afterwards.
struct WebhookRegistry::State {
  kv::Database db;
  std::shared_ptr<const MasterKey> key;
  mutable std::shared_mutex mu;
  std::shared_ptr<const Snapshot> snapshot = std::make_shared<const Snapshot>();
};

WebhookRegistry::WebhookRegistry(kv::Database db, std::shared_ptr<const MasterKey> key)
    : s_(std::make_shared<State>()) {
  s_->db = std::move(db);
  s_->key = std::move(key);
}

// The copy shares State with the original, snapshot included, but carries its own policy_, so the
// original's policy is unchanged.
WebhookRegistry WebhookRegistry::with_address_policy(AddressPolicy policy) const {
  WebhookRegistry r = *this;
  r.policy_ = policy;
  return r;
}

const kv::Database& WebhookRegistry::database() const { return s_->db; }
bool WebhookRegistry::has_key() const { return s_->key != nullptr; }
const AddressPolicy& WebhookRegistry::address_policy() const { return policy_; }

// The lock covers just the copy of the pointer. A caller's snapshot stays alive and unchanged even
// when a refresh replaces it meanwhile.
std::shared_ptr<const Snapshot> WebhookRegistry::snapshot() const {
  std::shared_lock lock(s_->mu);
  return s_->snapshot;
}

void WebhookRegistry::install_snapshot(Snapshot s) const {
  // Built before the lock is taken, so readers don't wait for the allocation.
  auto next = std::make_shared<const Snapshot>(std::move(s));
  std::unique_lock lock(s_->mu);
  s_->snapshot = std::move(next);
}

WebhookAsync<std::vector<Endpoint>> WebhookRegistry::scan_endpoints() const {
  const std::string begin = Keyspace::webhook_endpoint_prefix();
  auto rows = co_await s_->db.run([&](kv::Transaction& tr) -> WebhookAsync<std::vector<std::string>> {
    auto r = co_await tr.get_range(begin, Keyspace::prefix_end(begin), 0, false, true);
    if (!r) co_return std::unexpected(AdminError(r.error()));
    std::vector<std::string> values;
    values.reserve(r->rows.size());
    // Only raw values leave the transaction; they are decoded after it has ended.
    for (auto& kv : r->rows) values.push_back(std::move(kv.value));
    co_return values;
  });
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::vector<Endpoint> out;
  // A record that does not decode is skipped, so one bad row can't stop the refresh. It also
  // doesn't count towards the endpoint limit.
  for (const auto& v : *rows)
    if (auto e = Endpoint::decode(v)) out.push_back(std::move(*e));
  co_return out;
}

WebhookAsync<std::size_t> WebhookRegistry::refresh_snapshot() const {
  auto endpoints = co_await scan_endpoints();
  if (!endpoints) co_return std::unexpected(std::move(endpoints).error());
  // Exactly 256 passes, 257 does not. Publishing a shortened list would silently cut some
  // endpoints off from their events.
  if (endpoints->size() > kMaxEndpoints)
    co_return std::unexpected(AdminError::internal(
        fmt::format("{} endpoints is over the {} cap; keeping the previous snapshot rather than publishing a "
                    "truncated one",
                    endpoints->size(), kMaxEndpoints)));
  // Taken first, since the next statement moves the vector away.
  const std::size_t n = endpoints->size();
  // An empty scan is published as loaded too. Events then match no endpoint and stage nothing, but
  // are no longer counted as dropped.
  install_snapshot(Snapshot{std::move(*endpoints), now_ms(), true});
  co_return n;
}

std::size_t WebhookRegistry::enqueue_in_txn(kv::Transaction& tr, EventKind kind, std::string_view subject_kind,
                                            std::string_view subject_id, std::string_view payload,
                                            std::uint64_t now) const {
  // Checked ahead of the endpoints, so an oversized event counts as one drop however many would
  // have wanted it. A payload of exactly 65536 bytes still passes.
  if (payload.size() > kMaxPayloadBytes) {
    core::metrics::WEBHOOK_DROPPED.inc();
    return 0;
  }
  // Holding the pointer keeps the list alive and fixed through the loop, even if a refresh
  // publishes a new one.
  const auto snap = snapshot();
  if (!snap->loaded) {
    core::metrics::WEBHOOK_DROPPED.inc();
    return 0;
  }
  std::size_t staged = 0;
  for (const auto& e : snap->endpoints) {
    if (!wants(e, kind, subject_kind, subject_id)) continue;
    Delivery d;
    // The key is made of due time and id. All deliveries of this event share the due time, so
    // distinct ids keep them from overwriting one another.
    d.id = new_uuid();
    d.endpoint_id = e.id;
    d.event = kind;
    d.payload = std::string(payload);
    // Due at once: due_range_end(now) includes rows due exactly at `now`, so a claim made in the
    // same millisecond can take it.
    d.due_ms = now;
    d.occurred_ms = now;
    tr.set(d.key(), d.encode());
    ++staged;
  }
  core::metrics::WEBHOOK_QUEUED.inc(staged);
  return staged;
}

std::expected<std::string, AdminError> WebhookRegistry::secret_for(const Endpoint& e) const {
  if (!s_->key) return std::unexpected(AdminError::internal("no webhook master key on this node"));
  // The associated data is rebuilt from e.id, so a sealed secret placed under another id fails
  // here.
  auto opened = s_->key->open(secret_aad(e.id), e.secret_sealed);
  if (!opened) return std::unexpected(AdminError::internal("webhook secret: " + opened.error().to_string()));
  return std::move(*opened);
}

WebhookAsync<std::vector<Delivery>> WebhookRegistry::claim_due(std::uint64_t now, std::size_t limit) const {
  // Reads four rows per delivery wanted, because leased and unreadable rows use up reads without
  // being claimed. A limit of 16 reads 64 rows and 128 reads 512; larger limits skip the
  // multiplication, which could overflow. A limit of 0 still reads one row, and the loop then
  // claims nothing.
  const std::size_t read_cap = std::max<std::size_t>(1, std::min<std::size_t>(limit > 128 ? 512 : 4 * limit, 512));
  const std::string begin = Keyspace::webhook_delivery_prefix();
  const std::string end = due_range_end(now);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> WebhookAsync<std::vector<Delivery>> {
    auto rows = co_await tr.get_range(begin, end, read_cap);
    if (!rows) co_return std::unexpected(AdminError(rows.error()));
    std::vector<Delivery> claimed;
    for (const auto& row : rows->rows) {
      if (claimed.size() >= limit) break;
      auto d = Delivery::decode(row.value);
      // Unreadable rows are left in place. A lease ending exactly at `now` has run out, so its row
      // can be claimed again.
      if (!d || d->lease_until_ms > now) continue;
      // Stays at the maximum instead of wrapping to 0, which would look like a delivery never
      // tried.
      d->attempts = d->attempts == std::numeric_limits<std::uint32_t>::max() ? d->attempts : d->attempts + 1;
      d->lease_until_ms = saturating_add(now, kLeaseMs);
      // due_ms is unchanged, so the row keeps its key and stays in the due range; the lease alone
      // hides it. If the claimant never settles it, it can be claimed again 60 seconds later.
      tr.set(row.key, d->encode());
      claimed.push_back(std::move(*d));
    }
    co_return claimed;
  });
}

// The old row is found through d's own due time and id, so `d` must be the delivery as claimed,
// with due_ms untouched.
WebhookAsync<void> WebhookRegistry::settle(const Delivery& d, const Next& next) const {
  const std::string old_key = d.key();
  const std::string endpoint_key = Keyspace::webhook_endpoint(d.endpoint_id);
  std::optional<std::pair<std::string, std::string>> rescheduled;
  if (const auto* retry = std::get_if<Retry>(&next)) {
    // Id, attempts, payload and occurrence time carry over; the new due time gives the row a new
    // key.
    Delivery again = d;
    again.due_ms = retry->at_ms;
    again.lease_until_ms = 0;
    rescheduled.emplace(again.key(), again.encode());
  }
  // Three states: no value means delivered, an empty string counts a failure but keeps the last
  // error, and other text counts a failure and becomes the last error.
  std::optional<std::string> failure;
  if (std::holds_alternative<Retry>(next)) failure = std::string();
  if (const auto* give_up = std::get_if<GiveUp>(&next)) failure = give_up->reason;

  auto done = co_await s_->db.run([&](kv::Transaction& tr) -> Body {
    // Clear comes before set: if the retry time equals the old due time, both keys are the same,
    // and the other order would delete the rescheduled row.
    tr.clear(old_key);
    if (rescheduled) tr.set(rescheduled->first, rescheduled->second);
    auto stored = co_await tr.get(endpoint_key);
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    // Returns success rather than an error, so the delivery's move or removal still commits when
    // the endpoint is gone. An unreadable endpoint record is handled the same way and is not
    // overwritten.
    if (!*stored) co_return std::expected<void, AdminError>{};
    auto e = Endpoint::decode(**stored);
    if (!e) co_return std::expected<void, AdminError>{};
    bool changed = false;
    if (!failure) {
      // Must be worked out before the two resets below, which erase what it compares.
      changed = e->consecutive_failures != 0 || e->last_error.has_value();
      e->consecutive_failures = 0;
      e->last_error.reset();
    } else {
      if (e->consecutive_failures != std::numeric_limits<std::uint32_t>::max()) {
        ++e->consecutive_failures;
        changed = true;
      }
      if (!failure->empty() && e->last_error != *failure) {
        e->last_error = *failure;
        changed = true;
      }
    }
    // Success on an endpoint with no failures on record writes nothing to it, which spares a write
    // per delivery.
    if (changed) tr.set(endpoint_key, e->encode());
    co_return std::expected<void, AdminError>{};
  });
  if (!done) co_return std::unexpected(std::move(done).error());
  // Counted after the transaction has succeeded, so a failed settle does not raise the number.
  if (std::holds_alternative<GiveUp>(next)) core::metrics::WEBHOOK_ABANDONED.inc();
  co_return std::expected<void, AdminError>{};
}

// Leaves the endpoint's failure counters alone, unlike settle.
WebhookAsync<void> WebhookRegistry::drop_orphan(const Delivery& d) const {
  const std::string key = d.key();
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> Body {
    tr.clear(key);
    co_return std::expected<void, AdminError>{};
  });
}

WebhookAsync<std::optional<Endpoint>> WebhookRegistry::endpoint(std::string id) const {
  const std::string key = Keyspace::webhook_endpoint(id);
  auto stored = co_await s_->db.run([&](kv::Transaction& tr) -> WebhookAsync<std::optional<std::string>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(AdminError(v.error()));
    co_return std::move(*v);
  });
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!*stored) co_return std::nullopt;
  auto e = Endpoint::decode(**stored);
  // Unreadable looks the same as missing to the caller; a failed read is still reported as an
  // error.
  if (!e) co_return std::nullopt;
  co_return std::move(*e);
}

// The key, the address and the event list are checked before the database is read. The record is
// committed next, and the snapshot is refreshed last.
WebhookAsync<CreatedEndpoint> WebhookRegistry::create_endpoint(std::string url, std::vector<EventKind> events,
                                                               Subject subject) const {
  if (!s_->key) co_return std::unexpected(AdminError::internal("no webhook master key on this node"));
  if (auto shape = check_url_shape(url); !shape)
    co_return std::unexpected(AdminError::invalid(std::string(shape.error().message())));
  if (events.empty())
    co_return std::unexpected(
        AdminError::invalid("subscribe to at least one event; an endpoint with an empty list would never be called"));
  auto existing = co_await scan_endpoints();
  if (!existing) co_return std::unexpected(std::move(existing).error());
  // One more is about to be added, so 255 existing endpoints pass and 256 do not.
  if (existing->size() >= kMaxEndpoints)
    co_return std::unexpected(AdminError::invalid(
        fmt::format("this deployment already has {} webhook endpoints, which is the {} limit \u2014 delete one first",
                    existing->size(), kMaxEndpoints)));

  // The secret is the text of 64 hex digits, and that text, not the 32 raw bytes, is sealed and
  // handed out.
  const std::string secret = core::hex_encode(core::random_bytes(32));
  Endpoint e;
  // The id must exist before sealing, because it is part of the associated data.
  e.id = new_uuid();
  auto sealed = s_->key->seal(secret_aad(e.id), secret);
  if (!sealed) co_return std::unexpected(AdminError::internal("seal webhook secret: " + sealed.error().to_string()));
  std::vector<EventKind> unique;
  // Keeps the first occurrence of each kind, in the order given.
  for (EventKind k : events)
    if (std::find(unique.begin(), unique.end(), k) == unique.end()) unique.push_back(k);
  e.url = std::move(url);
  e.subject_kind = std::string(subject.kind_name());
  e.subject_id = subject.kind == Subject::Kind::Platform ? std::string() : subject.id;
  e.events = std::move(unique);
  e.secret_sealed = std::move(*sealed);
  e.enabled = true;
  e.created_ms = now_ms();
  const std::string json = e.encode();
  const std::string key = Keyspace::webhook_endpoint(e.id);
  auto written = co_await s_->db.run([&](kv::Transaction& tr) -> Body {
    tr.set(key, json);
    co_return std::expected<void, AdminError>{};
  });
  // Past this point the endpoint is stored. The refresh that follows lets this node use it at
  // once; its result is discarded because a failure there does not undo the registration.
  if (!written) co_return std::unexpected(std::move(written).error());
  (void)co_await refresh_snapshot();
  co_return CreatedEndpoint{std::move(e), secret};
}

// The endpoint and its deliveries go in one transaction. `id` is taken by value because the lambda
// still compares it after suspensions, when a caller's string might be gone.
WebhookAsync<bool> WebhookRegistry::remove(std::string id) const {
  const std::string key = Keyspace::webhook_endpoint(id);
  const std::string begin = Keyspace::webhook_delivery_prefix();
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> WebhookAsync<bool> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    if (!*stored) co_return false;
    tr.clear(key);
    // Delivery keys carry no endpoint, so the queue is read without a row cap and filtered by
    // content. Rows that do not decode stay.
    auto rows = co_await tr.get_range(begin, Keyspace::prefix_end(begin));
    if (!rows) co_return std::unexpected(AdminError(rows.error()));
    for (const auto& row : rows->rows) {
      auto d = Delivery::decode(row.value);
      if (d && d->endpoint_id == id) tr.clear(row.key);
    }
    co_return true;
  });
}

WebhookAsync<DeliveryPage> WebhookRegistry::deliveries_for(std::string id, std::size_t limit) const {
  const std::string begin = Keyspace::webhook_delivery_prefix();
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> WebhookAsync<DeliveryPage> {
    auto rows = co_await tr.get_range(begin, Keyspace::prefix_end(begin), kHistoryReadCap, false, true);
    if (!rows) co_return std::unexpected(AdminError(rows.error()));
    DeliveryPage page;
    // Tells that the read reached its cap, not that rows were left out: a queue of exactly 512
    // rows is marked as well. Stopping at `limit` does not set it.
    page.truncated = rows->rows.size() >= kHistoryReadCap;
    for (const auto& row : rows->rows) {
      if (page.items.size() >= limit) break;
      auto d = Delivery::decode(row.value);
      if (d && d->endpoint_id == id) page.items.push_back(std::move(*d));
    }
    co_return page;
  });
}

}  // namespace mirvak::admin::webhooks
