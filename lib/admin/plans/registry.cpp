/*
 * Keeps the plan catalogue and the tenants' subscriptions in the key-value store, and renders the
 * plan view. A plan has its own row, one row per version and one marker per subscribed tenant; a
 * tenant's assignments are keyed by their start second. create and publish write the plan row
 * together with the version row it points to, and subscribe writes the assignment together with
 * the marker that remove later looks for. Transaction bodies may run more than once, so times and
 * ids come from outside them and captured arguments are copied, not moved. In lookups of a single
 * row, a missing row and one that does not decode both read as none.
 */
#include "admin/plans/registry.hpp"

#include "admin/registry/records.hpp"
#include "core/log.hpp"
#include "store/keys/keyspace.hpp"

#include <chrono>
#include <limits>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::admin::plans {

using store::Keyspace;

namespace {

constexpr std::string_view kTarget = "mirvak_admin::plans";

// A single get in its own transaction. The outer result carries a failed read, the inner optional
// an absent key. The lambda captures key by reference, which holds because the parameter lives in
// this coroutine's frame until run has finished.
Async<std::optional<std::string>> read_key(const kv::Database& db, std::string key) {
  co_return co_await db.run([&](kv::Transaction& tr) -> Async<std::optional<std::string>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(AdminError(v.error()));
    co_return std::move(*v);
  });
}

// Members of an optional number in a view: written only when set.
void view_member(core::JsonWriter& w, std::string_view name, const std::optional<std::uint64_t>& v) {
  if (v) w.member(name, *v);
}

}  // namespace

// Copies only the terms that are set; the others keep the value of the base version. features is
// replaced as a whole, not merged: a base with a and b, patched with b alone, ends with b alone.
// The patch's name and status belong to the plan row and are handled by publish.
void PlanPatch::apply(PlanSpec& spec) const {
  if (quota_bytes) spec.quota_bytes = *quota_bytes;
  if (features) spec.features = *features;
  if (retention_days) spec.retention_days = *retention_days;
}

PlanSpec empty_spec() { return PlanSpec{}; }

std::uint64_t wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number,
  // so it reads as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Whole seconds only, as the division drops the rest: 1700000000123 is shown as second 1700000000.
std::string timestamp_of_ms(std::uint64_t ms) { return rfc3339(ms / 1000); }

// ---- Reads -----------------------------------------------------------------------

Async<std::optional<Plan>> PlanRegistry::get(std::string plan_id) const {
  auto stored = co_await read_key(db_, Keyspace::plan(plan_id));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!*stored) co_return std::nullopt;
  co_return decode_plan(**stored);
}

// Goes straight to the version's key without reading the plan row. Earlier versions stay readable
// this way after publish has moved current_version on.
Async<std::optional<PlanVersion>> PlanRegistry::version(std::string plan_id, std::uint32_t number) const {
  auto stored = co_await read_key(db_, Keyspace::plan_version(plan_id, number));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!*stored) co_return std::nullopt;
  co_return decode_plan_version(**stored);
}

Async<std::optional<PlanSpec>> PlanRegistry::spec_at(std::string plan_id, std::uint32_t number) const {
  auto v = co_await version(std::move(plan_id), number);
  if (!v) co_return std::unexpected(std::move(v).error());
  if (!*v) co_return std::nullopt;
  co_return std::move((*v)->spec);
}

Async<PlanPage> PlanRegistry::list(std::uint64_t limit) const {
  const std::string begin = Keyspace::plan_prefix();
  const std::string end = Keyspace::prefix_end(begin);
  // Asks for one row more than wanted, to learn whether others follow: limit 50 reads up to 51. At
  // the largest 64-bit value the addition would wrap to 0, so that limit is used unchanged.
  const std::uint64_t want = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  auto read = co_await db_.run([&](kv::Transaction& tr) -> Async<kv::RangeResult> {
    auto r = co_await tr.get_range(begin, end, static_cast<std::size_t>(want), false, true);
    if (!r) co_return std::unexpected(AdminError(r.error()));
    co_return std::move(*r);
  });
  if (!read) co_return std::unexpected(std::move(read).error());
  PlanPage page;
  std::size_t decoded = 0;
  for (const auto& row : read->rows) {
    auto plan = decode_plan(row.value);
    if (!plan) continue;
    // Counts the extra row too, although it is not kept. Counting only the kept plans would raise
    // the warning below whenever a page is full.
    ++decoded;
    if (page.plans.size() < limit) page.plans.push_back(std::move(*plan));
  }
  if (decoded != read->rows.size())
    MIRVAK_WARN(kTarget, "plan catalogue holds rows that do not decode; they are omitted",
                {"fetched", read->rows.size()}, {"decoded", decoded});
  // read->more is needed for the largest limit, where no extra row could be asked for and the size
  // comparison can never be true.
  page.truncated = read->rows.size() > limit || read->more;
  co_return page;
}

Async<std::optional<Subscription>> PlanRegistry::subscription_at(std::string tenant_id,
                                                                 std::optional<std::uint64_t> at) const {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::string begin = Keyspace::plan_assignment_prefix(tenant_id);
  // The end key lies one second past `at`, so that an assignment starting exactly then is still
  // found: at = 100 ends the range at 101. The largest value is not incremented, as it would wrap
  // to 0. Without `at` the range runs up to kMax, so assignments that start in the future count as
  // well.
  const std::string end = Keyspace::plan_assignment(tenant_id, at && *at < kMax ? *at + 1 : kMax);
  auto read = co_await db_.run([&](kv::Transaction& tr) -> Async<kv::RangeResult> {
    auto r = co_await tr.get_range(begin, end, 1, true, true);
    if (!r) co_return std::unexpected(AdminError(r.error()));
    co_return std::move(*r);
  });
  if (!read) co_return std::unexpected(std::move(read).error());
  if (read->rows.empty()) co_return std::nullopt;
  co_return decode_subscription(read->rows.front().value);
}

// ---- Writes ----------------------------------------------------------------------

Async<Subscription> PlanRegistry::subscribe(std::string tenant_id, std::string plan_id, std::uint32_t version,
                                            std::string actor, std::uint64_t effective_from_secs) const {
  // The arguments are moved from here on; the keys below must be built from sub.
  Subscription sub{std::move(tenant_id), std::move(plan_id), version, effective_from_secs, std::move(actor)};
  const std::string json = core::to_json(sub);
  const std::string assignment = Keyspace::plan_assignment(sub.tenant_id, sub.effective_from_secs);
  const std::string subscriber = Keyspace::plan_subscriber(sub.plan_id, sub.tenant_id);
  // Both rows go in one transaction. An assignment without its marker would let remove delete a
  // plan that a tenant still names.
  auto done = co_await db_.run([&](kv::Transaction& tr) -> Async<void> {
    // The key holds tenant and start second, so a second subscription of the same tenant for the
    // same second replaces the first.
    tr.set(assignment, json);
    // remove asks only whether such a key exists and does not look at the value.
    tr.set(subscriber, "");
    co_return std::expected<void, AdminError>{};
  });
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return sub;
}

Async<Subscription> PlanRegistry::subscribe(std::string tenant_id, std::string plan_id, std::uint32_t version,
                                            std::string actor) const {
  co_return co_await subscribe(std::move(tenant_id), std::move(plan_id), version, std::move(actor), now_secs());
}

// Stores name and spec as given. check_name and check_spec are not called here, so the caller has
// to run them first.
Async<Plan> PlanRegistry::create(std::string name, PlanSpec spec) const {
  // Read once, so that the plan's two times and the time of version 1 are equal.
  const std::uint64_t now = wall_ms();
  Plan plan{new_uuid(), std::move(name), PlanStatus::Active, 1, now, now};
  const PlanVersion first{1, now, std::move(spec)};
  // Id, time and both texts are fixed before the transaction, so a rerun
  // writes the same bytes.
  const std::string plan_json = core::to_json(plan);
  const std::string version_json = core::to_json(first);
  const std::string plan_key = Keyspace::plan(plan.id);
  const std::string version_key = Keyspace::plan_version(plan.id, 1);
  // Written together, so that the plan's current_version of 1 has a row to point to.
  auto done = co_await db_.run([&](kv::Transaction& tr) -> Async<void> {
    tr.set(plan_key, plan_json);
    tr.set(version_key, version_json);
    co_return std::expected<void, AdminError>{};
  });
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return plan;
}

// Rewrites the plan row only: no version is published, and the terms and current_version stay as
// they are. Without a name the old one is kept.
Async<std::optional<Plan>> PlanRegistry::set_status(std::string plan_id, PlanStatus status,
                                                    std::optional<std::string> name, std::uint64_t time_ms) const {
  const std::string key = Keyspace::plan(plan_id);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<std::optional<Plan>> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    if (!*stored) co_return std::nullopt;
    auto plan = decode_plan(**stored);
    if (!plan) co_return std::nullopt;
    plan->status = status;
    // Copied and not moved, so that a rerun of the lambda still finds the name.
    if (name) plan->name = *name;
    plan->updated_ms = time_ms;
    tr.set(key, core::to_json(*plan));
    co_return std::move(plan);
  });
}

// Publishes the current terms plus the patch as the next version. A patch with nothing set still
// makes a new version, with the same terms.
Async<std::optional<std::pair<Plan, PlanVersion>>> PlanRegistry::publish(std::string plan_id, std::uint64_t time_ms,
                                                                         PlanPatch patch) const {
  const std::string key = Keyspace::plan(plan_id);
  using Out = std::optional<std::pair<Plan, PlanVersion>>;
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<Out> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    if (!*stored) co_return Out{};
    auto plan = decode_plan(**stored);
    if (!plan) co_return Out{};
    // This read has to follow the first one, since the plan row says which version is the base.
    auto base_row = co_await tr.get(Keyspace::plan_version(plan_id, plan->current_version));
    if (!base_row) co_return std::unexpected(AdminError(base_row.error()));
    PlanSpec spec = empty_spec();
    if (*base_row)
      if (auto base = decode_plan_version(**base_row)) spec = std::move(base->spec);
    // Tested before the addition and before any write: 4294967295 + 1 would wrap to 0 in 32 bits.
    if (plan->current_version == std::numeric_limits<std::uint32_t>::max())
      co_return std::unexpected(AdminError::invalid("the plan has reached the last version number"));
    const std::uint32_t next = plan->current_version + 1;
    patch.apply(spec);
    PlanVersion published{next, time_ms, std::move(spec)};
    if (patch.name) plan->name = *patch.name;
    if (patch.status) plan->status = *patch.status;
    plan->current_version = next;
    plan->updated_ms = time_ms;
    // The new version gets a key of its own and the older rows are left alone, so a subscription
    // to an earlier version keeps its terms.
    tr.set(key, core::to_json(*plan));
    tr.set(Keyspace::plan_version(plan_id, next), core::to_json(published));
    // The moves come last because both records have just been written out as JSON; moving earlier
    // would store emptied ones.
    co_return Out{std::pair{std::move(*plan), std::move(published)}};
  });
}

Async<DeleteOutcome> PlanRegistry::remove(std::string plan_id) const {
  const std::string key = Keyspace::plan(plan_id);
  const std::string subs = Keyspace::plan_subscriber_prefix(plan_id);
  const std::string subs_end = Keyspace::prefix_end(subs);
  const std::string versions = Keyspace::plan_version_prefix(plan_id);
  const std::string versions_end = Keyspace::prefix_end(versions);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<DeleteOutcome> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    // Existence is enough here. The row is not decoded, so a plan whose row no longer reads can
    // still be deleted.
    if (!*stored) co_return DeleteOutcome::NotFound;
    // One row is enough to show that the plan is in use, however many tenants have it.
    auto subscriber = co_await tr.get_range(subs, subs_end, 1);
    if (!subscriber) co_return std::unexpected(AdminError(subscriber.error()));
    if (!subscriber->rows.empty()) co_return DeleteOutcome::InUse;
    tr.clear(key);
    // The versions go in the same transaction as the plan row, so no terms are left behind for a
    // deleted plan.
    tr.clear_range(versions, versions_end);
    co_return DeleteOutcome::Deleted;
  });
}

// ---- The plan view ---------------------------------------------------------------

std::string plan_view(const Plan& plan, const PlanVersion& version) {
  // Members are written by hand in alphabetical order, also inside the nested objects, unlike the
  // stored records with their declared order. A new member has to be put in its alphabetical place
  // to keep this.
  const PlanSpec& s = version.spec;
  core::JsonWriter w;
  w.begin_object();
  w.member("coldTierAfterDays", s.cold_tier_after_days);
  // The creation time of the plan, not of the version shown.
  w.member("createdAt", timestamp_of_ms(plan.created_ms));
  w.member("features", s.features);
  w.member("hygieneProfile", to_string(s.hygiene_profile));
  w.member("id", plan.id);
  // included, overage and rateLimits are opened unconditionally, so they appear as empty objects
  // when nothing in them is set.
  w.key("included").begin_object();
  view_member(w, "domains", s.included.domains);
  view_member(w, "inboundMessages", s.included.inbound_messages);
  view_member(w, "mailboxes", s.included.mailboxes);
  view_member(w, "outboundMessages", s.included.outbound_messages);
  view_member(w, "outboundRecipients", s.included.outbound_recipients);
  view_member(w, "storageLogicalBytes", s.included.storage_logical_bytes);
  w.end_object();
  w.member("name", plan.name);
  w.member("notes", advisory_notes(s));
  w.key("overage").begin_object();
  if (!s.overage.currency.empty()) w.member("currency", s.overage.currency);
  view_member(w, "perGibStoredMicros", s.overage.per_gib_stored_micros);
  view_member(w, "perInboundMessageMicros", s.overage.per_inbound_message_micros);
  view_member(w, "perMailboxMicros", s.overage.per_mailbox_micros);
  view_member(w, "perOutboundMessageMicros", s.overage.per_outbound_message_micros);
  view_member(w, "perOutboundRecipientMicros", s.overage.per_outbound_recipient_micros);
  w.end_object();
  w.member("quotaBytes", s.quota_bytes);
  w.key("rateLimits").begin_object();
  view_member(w, "outboundPerHour", s.rate_limits.outbound_per_hour);
  view_member(w, "recipientsPerMessage", s.rate_limits.recipients_per_message);
  w.end_object();
  w.member("retentionDays", s.retention_days);
  w.member("status", to_string(plan.status));
  w.member("updatedAt", timestamp_of_ms(plan.updated_ms));
  // Taken from the version passed in and not from plan.current_version, so the number matches the
  // terms shown above.
  w.member("version", version.version);
  w.end_object();
  return w.take();
}

}  // namespace mirvak::admin::plans
