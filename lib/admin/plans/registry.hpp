// PlanRegistry: the store-backed plan catalogue. It reads and lists plans
// and plan versions, writes new plans, versions, status changes and
// deletions, records tenants' subscriptions and finds the subscription and
// terms in force for a tenant. It holds only the database handle and caches
// nothing, so a change made through any node is seen by the next read
// everywhere. Every operation is one transaction in the database's retry
// loop; a stored row that does not decode counts as absent.
//
// Keys (store/keys/keyspace.hpp):
//   plan(id)                         the Plan JSON
//   plan_version(id, n)              the PlanVersion JSON
//   plan_assignment(tenant, secs)    the Subscription JSON (a tenant's history)
//   plan_subscriber(id, tenant)      empty: the tenant was subscribed at some time
//
// Subscriptions name a version by number and revisions publish new
// versions, so a subscriber keeps the terms it subscribed to until it is
// moved. A subscriber entry is never removed: a plan that ever had one
// cannot be deleted.
#pragma once

#include "admin/error.hpp"
#include "admin/plans/model.hpp"
#include "kv/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirvak::admin::plans {

template <class T>
using Async = boost::asio::awaitable<std::expected<T, AdminError>>;

struct PlanPage {
  std::vector<Plan> plans;  // decoded plans in id order
  bool truncated = false;
};

enum class DeleteOutcome { Deleted, NotFound, InUse };

// What a revision changes: applied inside the write transaction to the
// stored plan and to a copy of the base version's spec.
struct PlanPatch {
  std::optional<std::string> name;
  std::optional<std::uint64_t> quota_bytes;
  std::optional<std::map<std::string, bool>> features;
  std::optional<std::uint32_t> retention_days;
  // Set on the plan together with the new version.
  std::optional<PlanStatus> status;
  // The members of a revision body applied to a spec.
  void apply(PlanSpec& spec) const;
};

class PlanRegistry {
 public:
  explicit PlanRegistry(kv::Database db) : db_(std::move(db)) {}

  // ---- Reads -----------------------------------------------------------------
  Async<std::optional<Plan>> get(std::string plan_id) const;
  Async<std::optional<PlanVersion>> version(std::string plan_id, std::uint32_t number) const;
  // The first `limit` decoded plans in id order; rows that do not decode are
  // dropped (with a warning) but count towards the limit + 1 rows read.
  Async<PlanPage> list(std::uint64_t limit) const;
  // The tenant's assignment with the greatest effective time not after `at`
  // (no bound: the newest); none when there is none or it does not decode.
  Async<std::optional<Subscription>> subscription_at(std::string tenant_id, std::optional<std::uint64_t> at) const;
  // The terms (PlanSpec) of a plan version, whatever the plan's status.
  Async<std::optional<PlanSpec>> spec_at(std::string plan_id, std::uint32_t number) const;

  // ---- Writes ----------------------------------------------------------------
  // Subscribes the tenant to that plan version from `effective_from_secs`
  // (an assignment written in the same second replaces the earlier one) and
  // records the tenant among the plan's subscribers. Reads nothing.
  Async<Subscription> subscribe(std::string tenant_id, std::string plan_id, std::uint32_t version,
                                std::string actor, std::uint64_t effective_from_secs) const;
  // The same, effective now.
  Async<Subscription> subscribe(std::string tenant_id, std::string plan_id, std::uint32_t version,
                                std::string actor) const;
  // A new active plan at version 1, with a fresh id, created now.
  Async<Plan> create(std::string name, PlanSpec spec) const;
  // Sets the status (and the name when given) and the change time; none when
  // the plan is absent or does not decode.
  Async<std::optional<Plan>> set_status(std::string plan_id, PlanStatus status, std::optional<std::string> name,
                                        std::uint64_t time_ms) const;
  // Publishes currentVersion + 1 from the patched current version (the
  // empty spec when that version is unreadable); none when the plan is
  // absent or does not decode.
  Async<std::optional<std::pair<Plan, PlanVersion>>> publish(std::string plan_id, std::uint64_t time_ms,
                                                             PlanPatch patch) const;
  // Removes the plan and every version, unless any tenant was ever
  // subscribed to it.
  Async<DeleteOutcome> remove(std::string plan_id) const;

  const kv::Database& database() const { return db_; }

 private:
  kv::Database db_;
};

// The empty spec: quota 0, standard hygiene, nothing else set.
PlanSpec empty_spec();

// The JSON view of a plan at one of its versions: every object's members in
// byte order of their names.
std::string plan_view(const Plan& plan, const PlanVersion& version);

// "1970-01-01T00:00:00Z" of a time in milliseconds (the milliseconds dropped).
std::string timestamp_of_ms(std::uint64_t ms);

// Milliseconds on the wall clock (0 before 1970).
std::uint64_t wall_ms();

}  // namespace mirvak::admin::plans
