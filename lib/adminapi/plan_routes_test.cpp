/*
 * Runs the plan registry against the fixture's store, along with the route handlers and query
 * parsers built on it. The tests act through the registry's own calls and go past it to raw keys
 * where a row has to be damaged, removed or counted. run_sync drives a coroutine to its result,
 * and ok unwraps a result that is expected to succeed. Subscriptions, revisions and status changes
 * take their time as an argument, so the tests fix the order of events with small numbers instead
 * of the clock. The last two tests use no store.
 */
#include "admin/plans/registry.hpp"

#include "admin/testing/registry_fixture.hpp"
#include "adminapi/frame.hpp"
#include "adminapi/plan_routes.hpp"
#include "adminapi/testing/admin_state.hpp"
#include "adminapi/usage_routes.hpp"
#include "core/log.hpp"

#include <boost/json.hpp>

#include <thread>

namespace mirvak::adminapi::plans {
namespace {

using admin::testing::ok;
using admin::testing::run_sync;
using store::Keyspace;

class PlanRegistryTest : public admin::testing::RegistryTest {
 protected:
  // Built on the fixture's database, so rows changed with put() and erase() are the ones these
  // calls read.
  admin::plans::PlanRegistry plans{reg().database()};

  // Creates a plan whose terms are the defaults apart from the quota; the id is chosen by the
  // registry, so tests take it from the result.
  admin::plans::Plan make(std::string name, std::uint64_t quota = 0) {
    admin::plans::PlanSpec spec;
    spec.quota_bytes = quota;
    return ok(run_sync(plans.create(std::move(name), spec)));
  }
  // Reads one row's bytes without decoding them. The registry gives none both for an absent row
  // and for an undecodable one, so only this shows that a row is really gone.
  std::optional<std::string> raw(const std::string& key) {
    return ok(run_sync(reg().database().run([&](kv::Transaction& tr) -> admin::plans::Async<std::optional<std::string>> {
      auto v = co_await tr.get(key);
      if (!v) co_return std::unexpected(admin::AdminError(v.error()));
      co_return std::move(*v);
    })));
  }
  // Counts the rows in the range from the prefix up to prefix_end, decodable or not, so leftovers
  // that the registry would hide still show in the count.
  std::size_t rows_under(const std::string& prefix) {
    return ok(run_sync(reg().database().run([&](kv::Transaction& tr) -> admin::plans::Async<std::size_t> {
      auto r = co_await tr.get_range(prefix, Keyspace::prefix_end(prefix));
      if (!r) co_return std::unexpected(admin::AdminError(r.error()));
      co_return r->rows.size();
    })));
  }
  // The state gets its own copy of the registry; the quota test writes through `plans` and reads
  // through this copy, so both must work on the same store.
  AdminState state() {
    AdminState state = testing::bare_admin_state(reg());
    state.plans = std::make_shared<const admin::plans::PlanRegistry>(plans);
    return state;
  }
};

// A new plan starts as Active at version 1 with its terms in a separate version row, both stamped
// with the same time. Asking for version 2 succeeds with an empty result and is not an error.
TEST_F(PlanRegistryTest, CreateWritesPlanAndFirstVersion) {
  const admin::plans::Plan p = make("Gold", 1000);
  EXPECT_EQ(p.id.size(), 36u);
  EXPECT_EQ(p.status, admin::plans::PlanStatus::Active);
  EXPECT_EQ(p.current_version, 1u);
  EXPECT_EQ(p.created_ms, p.updated_ms);
  EXPECT_EQ(ok(run_sync(plans.get(p.id))), p);
  auto v = ok(run_sync(plans.version(p.id, 1)));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->spec.quota_bytes, 1000u);
  EXPECT_EQ(v->created_ms, p.created_ms);
  EXPECT_FALSE(ok(run_sync(plans.version(p.id, 2))));
  EXPECT_NE(make("Gold").id, p.id);  // the same name twice is two plans
}

// The plan row has nothing but an id and the version row is an array, not an object. Both read as
// none without an error, just like the key that was never written.
TEST_F(PlanRegistryTest, UndecodableRowsCountAsAbsent) {
  put(Keyspace::plan("broken"), "{\"id\":\"broken\"}");
  put(Keyspace::plan_version("broken", 1), "[]");
  EXPECT_FALSE(ok(run_sync(plans.get("broken"))));
  EXPECT_FALSE(ok(run_sync(plans.version("broken", 1))));
  EXPECT_FALSE(ok(run_sync(plans.get("missing"))));
}

// The limit applies to plans that decode, while truncation has to be noticed even when a damaged
// row sits among them.
TEST_F(PlanRegistryTest, ListCountsUndecodableRowsAndReportsTruncation) {
  const admin::plans::Plan a{"a", "A", admin::plans::PlanStatus::Active, 1, 0, 0};
  const admin::plans::Plan c{"c", "C", admin::plans::PlanStatus::Active, 1, 0, 0};
  const admin::plans::Plan d{"d", "D", admin::plans::PlanStatus::Active, 1, 0, 0};
  put(Keyspace::plan("a"), core::to_json(a));
  put(Keyspace::plan("b"), "not a plan");
  put(Keyspace::plan("c"), core::to_json(c));
  put(Keyspace::plan("d"), core::to_json(d));
  core::log::Capture capture(core::log::Level::warn);
  auto page = ok(run_sync(plans.list(2)));
  EXPECT_EQ(page.plans, (std::vector<admin::plans::Plan>{a, c}));
  EXPECT_TRUE(page.truncated);
  auto warned = capture.find("plan catalogue holds rows that do not decode; they are omitted");
  ASSERT_EQ(warned.size(), 1u);
  // Limit 2 fetches 3 rows in key order, one past the limit: a, b and c. b does not decode, which
  // leaves 2 decoded, and those still fill the page; d was not fetched.
  EXPECT_EQ(*warned[0].field("fetched"), "3");
  EXPECT_EQ(*warned[0].field("decoded"), "2");

  // With b and d gone exactly two rows remain. A page that is merely full must not be reported as
  // truncated.
  erase(Keyspace::plan("b"));
  erase(Keyspace::plan("d"));
  page = ok(run_sync(plans.list(2)));
  EXPECT_EQ(page.plans, (std::vector<admin::plans::Plan>{a, c}));
  EXPECT_FALSE(page.truncated);
}

// The subscription in force at a time is the newest one that starts at or before it. subscribe
// takes plan ids as given: neither p nor q was created here.
TEST_F(PlanRegistryTest, SubscriptionInForce) {
  ok(run_sync(plans.subscribe("t1", "p", 1, "client:ops", 100)));
  ok(run_sync(plans.subscribe("t1", "p", 2, "", 200)));
  ok(run_sync(plans.subscribe("t2", "q", 7, "", 150)));  // another tenant's history stays apart
  // The version in force for t1 at the given time, or none if no subscription had started; without
  // a time the newest one counts.
  auto at = [&](std::optional<std::uint64_t> t) -> std::optional<std::uint32_t> {
    auto s = ok(run_sync(plans.subscription_at("t1", t)));
    if (!s) return std::nullopt;
    return s->version;
  };
  // Version 1 starts at 100 and version 2 at 200. So 150 and 199 give 1, the start itself at 200
  // already gives 2, and 99 lies before the first start and gives none.
  EXPECT_EQ(at(150), 1u);
  EXPECT_EQ(at(199), 1u);
  EXPECT_EQ(at(200), 2u);
  EXPECT_EQ(at(99), std::nullopt);
  EXPECT_EQ(at(std::nullopt), 2u);
  // The largest time must work as an upper bound too: an exclusive end computed as time + 1 would
  // wrap to 0 and find nothing.
  EXPECT_EQ(at(std::numeric_limits<std::uint64_t>::max()), 2u);
  auto first = ok(run_sync(plans.subscription_at("t1", 100)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->actor, "client:ops");
  EXPECT_FALSE(ok(run_sync(plans.subscription_at("t3", std::nullopt))));

  // An undecodable newest row is none; older rows are not tried.
  put(Keyspace::plan_assignment("t1", 300), "garbage");
  EXPECT_EQ(at(std::nullopt), std::nullopt);
  // The damaged row starts at 300, after the time asked for, so it is not looked at and the
  // subscription from 200 answers.
  EXPECT_EQ(at(250), 2u);
  // Both assignments to p leave one subscriber entry.
  EXPECT_EQ(rows_under(Keyspace::plan_subscriber_prefix("p")), 1u);
}

// Walks one plan through versions 1 to 4. A revision adds a version and leaves older ones alone,
// which is why a subscription can hold on to its terms by storing just the plan id and version.
TEST_F(PlanRegistryTest, RevisionsAreVersionedAndSubscriptionsKeepTheirVersion) {
  const admin::plans::Plan p = make("Base", 100);
  ok(run_sync(plans.subscribe("early", p.id, p.current_version, "", 10)));
  admin::plans::PlanPatch patch;
  // Only the quota is set; members the patch leaves empty, such as the name, keep their current
  // value.
  patch.quota_bytes = 500;
  auto published = ok(run_sync(plans.publish(p.id, 42, patch)));
  ASSERT_TRUE(published);
  EXPECT_EQ(published->first.current_version, 2u);
  EXPECT_EQ(published->first.updated_ms, 42u);
  EXPECT_EQ(published->first.name, "Base");
  EXPECT_EQ(published->second.version, 2u);
  EXPECT_EQ(published->second.spec.quota_bytes, 500u);

  // The early subscriber keeps version 1's terms; a later one takes version 2.
  auto sub = ok(run_sync(plans.subscription_at("early", std::nullopt)));
  ASSERT_TRUE(sub);
  EXPECT_EQ(ok(run_sync(plans.spec_at(sub->plan_id, sub->version)))->quota_bytes, 100u);
  ok(run_sync(plans.subscribe("late", p.id, published->first.current_version, "", 20)));
  sub = ok(run_sync(plans.subscription_at("late", std::nullopt)));
  EXPECT_EQ(ok(run_sync(plans.spec_at(sub->plan_id, sub->version)))->quota_bytes, 500u);

  // A name alone publishes a copy of the terms; a status change publishes nothing.
  admin::plans::PlanPatch rename;
  // Version 3 therefore has the same spec as version 2, quota 500 included, and differs in its
  // number.
  rename.name = "Renamed";
  published = ok(run_sync(plans.publish(p.id, 50, rename)));
  EXPECT_EQ(published->first.current_version, 3u);
  EXPECT_EQ(published->second.spec, ok(run_sync(plans.version(p.id, 2)))->spec);
  // The empty third argument leaves the name as it is, so the plan stays "Renamed" at version 3.
  auto retired = ok(run_sync(plans.set_status(p.id, admin::plans::PlanStatus::Retired, std::nullopt, 60)));
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->status, admin::plans::PlanStatus::Retired);
  EXPECT_EQ(retired->current_version, 3u);
  EXPECT_EQ(retired->name, "Renamed");
  EXPECT_FALSE(ok(run_sync(plans.version(p.id, 4))));
  // A retired plan's versions still give their terms.
  EXPECT_TRUE(ok(run_sync(plans.spec_at(p.id, 1))));

  // An unreadable current version: the next one builds on the empty spec.
  erase(Keyspace::plan_version(p.id, 3));
  // The patch names the retention alone. With version 3 readable the quota would have stayed 500;
  // as its row is erased the quota starts from 0, and version 2 is not used in its place.
  admin::plans::PlanPatch days;
  days.retention_days = 7;
  published = ok(run_sync(plans.publish(p.id, 70, days)));
  EXPECT_EQ(published->second.spec.quota_bytes, 0u);
  EXPECT_EQ(published->second.spec.retention_days, 7u);

  // An unknown plan is an empty result rather than an error, for a revision and a status change
  // alike.
  EXPECT_FALSE(ok(run_sync(plans.publish("missing", 1, days))));
  EXPECT_FALSE(ok(run_sync(plans.set_status("missing", admin::plans::PlanStatus::Active, std::nullopt, 1))));
}

// Reading the current version and writing the next one must be a single atomic step. If two
// writers both read version 1 and both wrote version 2, one revision would be lost and the counts
// below would fall short.
TEST_F(PlanRegistryTest, ConcurrentRevisionsGetConsecutiveVersions) {
  const admin::plans::Plan p = make("Busy");
  constexpr int kWriters = 6;
  std::vector<std::thread> threads;
  std::vector<std::uint32_t> got(kWriters);
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes only its own element of `got`, which has its full size before the first
      // thread starts, so no lock is needed; the results are read after the joins.
      admin::plans::PlanPatch patch;
      patch.quota_bytes = static_cast<std::uint64_t>(i);
      got[static_cast<std::size_t>(i)] = ok(run_sync(plans.publish(p.id, 1, patch)))->second.version;
    });
  for (auto& t : threads) t.join();
  std::sort(got.begin(), got.end());
  // make() took version 1, so the six writers share out 2 to 7. Which writer gets which number is
  // open, hence the sort before comparing.
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i + 2));
  EXPECT_EQ(ok(run_sync(plans.get(p.id)))->current_version, static_cast<std::uint32_t>(kWriters + 1));
  // Seven rows, the first version plus six revisions, show that no writer overwrote another's row.
  EXPECT_EQ(rows_under(Keyspace::plan_version_prefix(p.id)), static_cast<std::size_t>(kWriters + 1));
}

// Deletion takes the plan row together with its version rows, and is refused once the plan has a
// subscriber entry.
TEST_F(PlanRegistryTest, DeletionOnlyWithoutSubscribers) {
  const admin::plans::Plan p = make("Short-lived");
  admin::plans::PlanPatch patch;
  patch.quota_bytes = 1;
  // Four revisions on top of the first version make five rows, so the removal has a range to clear
  // and not just one key.
  for (int i = 0; i < 4; ++i) ok(run_sync(plans.publish(p.id, 1, patch)));
  EXPECT_EQ(rows_under(Keyspace::plan_version_prefix(p.id)), 5u);
  EXPECT_EQ(ok(run_sync(plans.remove(p.id))), admin::plans::DeleteOutcome::Deleted);
  EXPECT_FALSE(raw(Keyspace::plan(p.id)));
  EXPECT_EQ(rows_under(Keyspace::plan_version_prefix(p.id)), 0u);
  EXPECT_EQ(ok(run_sync(plans.remove(p.id))), admin::plans::DeleteOutcome::NotFound);

  // Once subscribed, never deletable: also after the tenant moved on, also retired.
  const admin::plans::Plan used = make("Used");
  const admin::plans::Plan other = make("Other");
  ok(run_sync(plans.subscribe("t", used.id, 1, "", 10)));
  // Tenant t moves to another plan at time 20, but its entry under the first plan stays and keeps
  // blocking deletion. Its history still refers to that plan's version 1.
  ok(run_sync(plans.subscribe("t", other.id, 1, "", 20)));
  EXPECT_EQ(ok(run_sync(plans.remove(used.id))), admin::plans::DeleteOutcome::InUse);
  ok(run_sync(plans.set_status(used.id, admin::plans::PlanStatus::Retired, std::nullopt, 30)));
  EXPECT_EQ(ok(run_sync(plans.remove(used.id))), admin::plans::DeleteOutcome::InUse);
  EXPECT_TRUE(raw(Keyspace::plan(used.id)));

  // A row that does not decode is deleted all the same.
  put(Keyspace::plan("junk"), "junk");
  // Removal depends on the row being there, not on its content; otherwise a damaged row could not
  // be cleared through the registry.
  EXPECT_EQ(ok(run_sync(plans.remove("junk"))), admin::plans::DeleteOutcome::Deleted);
}

// Follows the chain from the tenant's newest subscription to the plan version and its quota; a
// break anywhere in it gives none instead of an error.
TEST_F(PlanRegistryTest, QuotaDefaultFromTheNewestSubscription) {
  const AdminState s = state();
  EXPECT_EQ(run_sync(plan_quota_default(s, "t")), std::nullopt);
  const admin::plans::Plan p = make("Quota", 1 << 20);
  ok(run_sync(plans.subscribe("t", p.id, 1, "", 10)));
  EXPECT_EQ(run_sync(plan_quota_default(s, "t")), std::uint64_t{1 << 20});
  // A subscription to a version that is missing gives none, silently.
  core::log::Capture capture(core::log::Level::warn);
  // subscribe accepts version 9 although only version 1 exists. Being newer (20 against 10) this
  // subscription decides, and the readable one from time 10 is not used as a fallback.
  ok(run_sync(plans.subscribe("t", p.id, 9, "", 20)));
  EXPECT_EQ(run_sync(plan_quota_default(s, "t")), std::nullopt);
  EXPECT_TRUE(capture.events().empty());
  // No catalogue: none.
  AdminState without = s;
  without.plans = nullptr;
  EXPECT_EQ(run_sync(plan_quota_default(without, "t")), std::nullopt);
}

TEST_F(PlanRegistryTest, NodesWithoutCatalogueOrStoreAnswer501) {
  AdminState s = state();
  s.plans = nullptr;
  // Builds a request by hand for calling handlers directly: `params` holds what route matching
  // would have taken from the path, and the query stays in the target.
  auto request = [](std::string target, std::vector<std::pair<std::string, std::string>> params) {
    http::Request r;
    r.method = "GET";
    r.target = std::move(target);
    r.params = std::move(params);
    return r;
  };
  auto title = [](const http::Response& r) { return std::string(boost::json::parse(r.body).at("title").as_string()); };
  // Before any check of the handler's own: a bad filter, an unknown plan.
  auto list = request("/plans?includeRetired=bad", {});
  // The filter value is invalid, so a 501 here shows that the missing catalogue is noticed before
  // the query is read.
  auto r = run_sync(list_plans(s, list));
  EXPECT_EQ(r.status, 501u);
  EXPECT_EQ(title(r), "no plan registry");
  auto one = request("/plans/x?version=bad", {{"plan_id", "x"}});
  EXPECT_EQ(run_sync(get_plan(s, one)).status, 501u);
  auto gone = request("/plans/x", {{"plan_id", "x"}});
  EXPECT_EQ(run_sync(delete_plan(s, gone)).status, 501u);
  // The usage report needs the mail store, before the tenant is looked up.
  auto usage = request("/usage/tenants/nobody?period=bad", {{"tenant_id", "nobody"}});
  r = run_sync(usage::get_tenant_usage(s, usage));
  EXPECT_EQ(r.status, 501u);
  EXPECT_EQ(title(r), "no usage store");
}

TEST(PlanView, MembersSortedAndTimestamps) {
  // Both times end in 999 ms to show that the view cuts to whole seconds: 999 becomes 00:00:00,
  // and 1700000000999 becomes 22:13:20, not 22:13:21.
  admin::plans::Plan p{"id-1", "Bare", admin::plans::PlanStatus::Active, 1, 999, 1700000000999};
  admin::plans::PlanVersion v{1, 0, {}};
  v.spec.quota_bytes = 7;
  auto doc = boost::json::parse(admin::plans::plan_view(p, v)).as_object();
  std::vector<std::string> names;
  // The parsed object keeps its members in the order of the text, so this loop sees the order in
  // which the view wrote them.
  for (const auto& m : doc) names.emplace_back(m.key());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // All 15 members are present even for bare terms: unset groups appear as empty objects and unset
  // day counts as null, so clients need not test for missing names.
  EXPECT_EQ(names.size(), 15u);
  EXPECT_EQ(doc.at("createdAt").as_string(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(doc.at("updatedAt").as_string(), "2023-11-14T22:13:20Z");
  EXPECT_TRUE(doc.at("features").as_object().empty());
  EXPECT_TRUE(doc.at("rateLimits").as_object().empty());
  EXPECT_TRUE(doc.at("included").as_object().empty());
  EXPECT_TRUE(doc.at("overage").as_object().empty());
  EXPECT_TRUE(doc.at("retentionDays").is_null());
  EXPECT_TRUE(doc.at("coldTierAfterDays").is_null());
  EXPECT_EQ(doc.at("hygieneProfile").as_string(), "standard");
  EXPECT_EQ(doc.at("notes").as_array().size(), 2u);

  // Set in a different order from the output below. The searched texts include the closing brace,
  // so they also show that unset members of a group are left out.
  v.spec.overage.currency = "EUR";
  v.spec.overage.per_outbound_recipient_micros = 1;
  v.spec.overage.per_gib_stored_micros = 2;
  v.spec.included.storage_logical_bytes = 3;
  v.spec.included.domains = 4;
  const std::string text = admin::plans::plan_view(p, v);
  EXPECT_NE(text.find(R"("included":{"domains":4,"storageLogicalBytes":3})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("overage":{"currency":"EUR","perGibStoredMicros":2,"perOutboundRecipientMicros":1})"),
            std::string::npos)
      << text;
}

// The two parsers treat bad text differently: a limit falls back to a usable number, while a
// version gives none and leaves the answer to the caller.
TEST(PlanQuery, LimitAndVersionTexts) {
  EXPECT_EQ(list_limit(std::nullopt), 100u);
  EXPECT_EQ(list_limit("0"), 1u);
  EXPECT_EQ(list_limit("999"), 500u);
  EXPECT_EQ(list_limit("-5"), 100u);
  EXPECT_EQ(list_limit("abc"), 100u);
  EXPECT_EQ(list_limit(""), 100u);
  EXPECT_EQ(list_limit("+7"), 7u);
  // Too large for 64 bits, so it counts as unreadable and gives 100; 999 can be read and is
  // lowered to 500.
  EXPECT_EQ(list_limit("99999999999999999999999"), 100u);
  EXPECT_EQ(parse_version("+2"), 2u);
  EXPECT_EQ(parse_version("4294967295"), 4294967295u);
  EXPECT_EQ(parse_version("4294967296"), std::nullopt);
  EXPECT_EQ(parse_version("-1"), std::nullopt);
  EXPECT_EQ(parse_version(" 1"), std::nullopt);
  EXPECT_EQ(parse_version(""), std::nullopt);
  EXPECT_EQ(parse_version("+"), std::nullopt);
}

}  // namespace
}  // namespace mirvak::adminapi::plans
