/*
 * Runs WebhookRegistry against the fixture's database, following deliveries from staging through
 * claim and settlement to removal, and endpoints from creation to deletion. Coroutines are driven
 * to completion with run_sync. Most tests write rows directly with store_endpoint and
 * store_delivery to set up exact states. Such writes bypass the in-memory snapshot, so staging
 * sees an endpoint only after refresh_snapshot, install_snapshot or a successful create_endpoint.
 */
#include "admin/webhooks/registry.hpp"

#include "admin/dkimkeys/master_key.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "core/metrics.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <set>

namespace mirvak::admin::webhooks {
namespace {

using admin::testing::ok;
using kv::testing::run_sync;
using store::Keyspace;

constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Sets no sealed secret, which is enough for matching, storing and counting. Tests of the secret
// itself go through create_endpoint.
Endpoint endpoint(std::string id, std::string kind, std::string subject, std::vector<EventKind> events,
                  bool enabled = true) {
  Endpoint e;
  e.id = std::move(id);
  e.url = "https://receiver.example/hook";
  e.subject_kind = std::move(kind);
  e.subject_id = std::move(subject);
  e.events = std::move(events);
  e.enabled = enabled;
  return e;
}

class WebhookRegistryTest : public admin::testing::RegistryTest {
 protected:
  WebhookRegistryTest()
      : key_(std::make_shared<const MasterKey>(MasterKey::from_hex(kKeyHex).value())), hooks_(db_, key_) {}

  // Stages one event in its own transaction; gives the number staged.
  std::size_t emit(EventKind kind, std::string subject_kind, std::string subject_id, std::string payload,
                   std::uint64_t now = 1000) {
    // The transaction holds nothing but the staging, so whatever was staged is in the database
    // when emit returns.
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::size_t>> {
      co_return hooks_.enqueue_in_txn(tr, kind, subject_kind, subject_id, payload, now);
    }));
    return r.value();
  }
  // Gives the queue in key order, that is by due time and then by id, so front() is the delivery
  // due first.
  std::vector<Delivery> queue() {
    std::vector<Delivery> out;
    const std::string begin = Keyspace::webhook_delivery_prefix();
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
      co_return co_await tr.get_range(begin, Keyspace::prefix_end(begin));
    }));
    for (const auto& row : r.value().rows) {
      // Rows that do not decode are skipped, as every reader does.
      auto d = Delivery::decode(row.value);
      if (d) {
        // Claiming rewrites a row under its old key while settling moves it; in both cases the key
        // must still match the record's due time and id, or settle would later clear the wrong
        // key.
        EXPECT_EQ(row.key, d->key());
        out.push_back(*d);
      }
    }
    return out;
  }
  // Goes straight to the database: no checks, no sealing and no refresh of the snapshot.
  void store_endpoint(const Endpoint& e) { put(Keyspace::webhook_endpoint(e.id), e.encode()); }
  void store_delivery(const Delivery& d) { put(d.key(), d.encode()); }

  // Declared before hooks_ because members are initialised in declaration order and hooks_ is
  // built from this pointer.
  std::shared_ptr<const MasterKey> key_;
  WebhookRegistry hooks_;
};

TEST_F(WebhookRegistryTest, EnvelopeFormAndDates) {
  const std::string body =
      envelope(EventKind::AccountCreated, "tenant", "t1", 1700000000123, R"({"accountId":"a1"})");
  const std::string head = R"({"data":{"accountId":"a1"},"event":"account.created","id":")";
  ASSERT_TRUE(body.starts_with(head)) << body;
  // The id is random, so its 36 characters are skipped and the text on both sides is compared
  // exactly. The 123 milliseconds of the input must not appear.
  EXPECT_EQ(body.substr(head.size() + 36),
            R"(","occurredAt":"2023-11-14T22:13:20Z","subject":{"id":"t1","kind":"tenant"}})");
  EXPECT_NE(envelope(EventKind::DomainCreated, "tenant", "t", 0, "{}").find(R"("occurredAt":"1970-01-01T00:00:00Z")"),
            std::string::npos);
  // A leap day in a century year: 2000 divides by 400, so 29 February exists.
  EXPECT_NE(envelope(EventKind::DomainCreated, "tenant", "t", 951782400000, "{}")
                .find(R"("occurredAt":"2000-02-29T00:00:00Z")"),
            std::string::npos);
}

TEST_F(WebhookRegistryTest, WantsTable) {
  using E = EventKind;
  struct Case {
    Endpoint e;
    std::string kind, id;
    bool wanted;
  };
  // The asked kind is AccountCreated throughout. "t1" against "t10" rules out prefix matching,
  // equal ids under different kinds show that the kind counts too, and "Tenant" shows that case is
  // not folded.
  const Case cases[] = {
      {endpoint("a", "platform", "", {E::AccountCreated}), "tenant", "anything", true},
      {endpoint("a", "platform", "", {E::AccountCreated}, false), "tenant", "t1", false},
      {endpoint("a", "platform", "", {E::DomainCreated}), "tenant", "t1", false},
      {endpoint("a", "tenant", "t1", {E::AccountCreated}), "tenant", "t1", true},
      {endpoint("a", "tenant", "t1", {E::AccountCreated}), "tenant", "t10", false},
      {endpoint("a", "tenant", "t1", {E::AccountCreated}), "domain", "t1", false},
      {endpoint("a", "domain", "d1", {E::AccountCreated}), "tenant", "d1", false},
      {endpoint("a", "domain", "d1", {E::AccountCreated}), "domain", "d1", true},
      {endpoint("a", "Tenant", "t1", {E::AccountCreated}), "tenant", "t1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wants(c.e, E::AccountCreated, c.kind, c.id), c.wanted)
        << c.e.subject_kind << ":" << c.e.subject_id << " enabled " << c.e.enabled << " <- " << c.kind << ":" << c.id;
}

TEST_F(WebhookRegistryTest, EnqueueStagesOnePerWantingEndpointOnlyOnceLoaded) {
  // The counter may already have moved in other tests, so differences are compared rather than
  // totals.
  const auto dropped0 = core::metrics::WEBHOOK_DROPPED.value();
  // Not loaded yet: dropped and counted, nothing written.
  EXPECT_EQ(emit(EventKind::AccountCreated, "tenant", "t1", "{}"), 0u);
  EXPECT_EQ(core::metrics::WEBHOOK_DROPPED.value(), dropped0 + 1);
  EXPECT_TRUE(queue().empty());

  // Of the four, just "p" and "t" want the event for tenant t1: "off" is disabled, and "other" has
  // an id that merely starts the same.
  hooks_.install_snapshot(Snapshot{{endpoint("p", "platform", "", {EventKind::AccountCreated}),
                                    endpoint("t", "tenant", "t1", {EventKind::AccountCreated}),
                                    endpoint("off", "platform", "", {EventKind::AccountCreated}, false),
                                    endpoint("other", "tenant", "t10", {EventKind::AccountCreated})},
                                   1, true});
  // With a loaded snapshot, a kind nobody subscribed to stages nothing.
  EXPECT_EQ(emit(EventKind::DomainDeleted, "tenant", "t1", "{}"), 0u);
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(emit(EventKind::AccountCreated, "tenant", "t1", R"({"same":1})", 777), 2u);
  auto q = queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_NE(q[0].id, q[1].id);
  // Both rows are due at 777 and their ids are random, so their order is not predictable; a set
  // compares without it.
  std::set<std::string> to{q[0].endpoint_id, q[1].endpoint_id};
  EXPECT_EQ(to, (std::set<std::string>{"p", "t"}));
  for (const auto& d : q) {
    EXPECT_EQ(d.payload, R"({"same":1})");
    EXPECT_EQ(d.due_ms, 777u);
    EXPECT_EQ(d.occurred_ms, 777u);
    EXPECT_EQ(d.attempts, 0u);
    EXPECT_EQ(d.lease_until_ms, 0u);
  }

  // 65536 bytes are staged; 65537 are dropped once, however many want them.
  const auto dropped1 = core::metrics::WEBHOOK_DROPPED.value();
  EXPECT_EQ(emit(EventKind::AccountCreated, "tenant", "t1", std::string(65536, 'x')), 2u);
  EXPECT_EQ(emit(EventKind::AccountCreated, "tenant", "t1", std::string(65537, 'x')), 0u);
  EXPECT_EQ(core::metrics::WEBHOOK_DROPPED.value(), dropped1 + 1);
  // Two rows from the first event and two from the payload of 65536 bytes; the oversized one added
  // none.
  EXPECT_EQ(queue().size(), 4u);

  // Staged deliveries vanish with a transaction that does not commit.
  auto failed = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<std::expected<void, AdminError>> {
    // Would stage two rows, but the error returned next keeps the transaction from committing, so
    // the count stays at 4.
    hooks_.enqueue_in_txn(tr, EventKind::AccountCreated, "tenant", "t1", "{}", 5);
    co_return std::unexpected(AdminError::invalid("changed my mind"));
  }));
  EXPECT_FALSE(failed);
  EXPECT_EQ(queue().size(), 4u);
}

TEST_F(WebhookRegistryTest, RefreshPublishesAtMost256) {
  // Despite its id this record is readable and counts; "e-garbage" is the one that gets skipped.
  store_endpoint(endpoint("e-bad", "platform", "", {EventKind::JobCompleted}));
  put(Keyspace::webhook_endpoint("e-garbage"), "not json");
  EXPECT_EQ(ok(run_sync(hooks_.refresh_snapshot())), 1u);
  EXPECT_TRUE(hooks_.snapshot()->loaded);
  // Adds 255 endpoints to the one already there, which makes exactly 256 readable records. The
  // garbage row does not take a place.
  for (int i = 1; i < 256; ++i) store_endpoint(endpoint("e" + std::to_string(1000 + i), "platform", "", {EventKind::JobCompleted}));
  EXPECT_EQ(ok(run_sync(hooks_.refresh_snapshot())), 256u);
  store_endpoint(endpoint("e-257", "platform", "", {EventKind::JobCompleted}));
  auto over = run_sync(hooks_.refresh_snapshot());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text,
            "257 endpoints is over the 256 cap; keeping the previous snapshot rather than publishing a truncated one");
  // Still the list from the previous refresh: the failed one replaced nothing.
  EXPECT_EQ(hooks_.snapshot()->endpoints.size(), 256u);
  // The unreadable record stays where it was.
  EXPECT_EQ(get(Keyspace::webhook_endpoint("e-garbage")), "not json");
}

TEST_F(WebhookRegistryTest, ClaimLeasesDueDeliveriesInKeyOrder) {
  // 70 due deliveries; the first 64 leased by someone else until 5000.
  for (int i = 0; i < 70; ++i) {
    // Zero-padded ids make text order equal to number order. All share due time 100, so the id
    // alone decides the order in which they are read.
    Delivery d{fmt::format("d{:03}", i), "e", EventKind::JobCompleted, "{}", 1, 100, i < 64 ? 5000u : 0u, 100};
    store_delivery(d);
  }
  store_delivery(Delivery{"not-yet", "e", EventKind::JobCompleted, "{}", 0, 1001, 0, 1});
  // Due at 50, so it sorts first and uses up one of the 64 rows that a limit of 16 reads. The
  // other 63 are d000 to d062, all leased, so the free rows from d064 on are not reached.
  put(Keyspace::webhook_delivery(50, "garbage"), "{");
  // Only 64 rows are read: all leased, so nothing is claimed.
  EXPECT_TRUE(ok(run_sync(hooks_.claim_due(1000, 16))).empty());
  // A lease ending exactly now no longer protects.
  auto claimed = ok(run_sync(hooks_.claim_due(5000, 16)));
  ASSERT_EQ(claimed.size(), 16u);
  EXPECT_EQ(claimed.front().id, "d000");
  // One attempt was stored and the claim adds one. The lease below is 5000 + 60000.
  EXPECT_EQ(claimed.front().attempts, 2u);
  EXPECT_EQ(claimed.front().lease_until_ms, 65000u);
  // Claimed rows stay under their keys, leased.
  auto q = queue();
  EXPECT_EQ(q.front().id, "d000");
  EXPECT_EQ(q.front().lease_until_ms, 65000u);
  // Claiming passes over the unreadable row without deleting or rewriting it.
  EXPECT_EQ(get(Keyspace::webhook_delivery(50, "garbage")), "{");
  // The delivery due at 1001 is inside the range at 1001, not at 1000.
  auto later = ok(run_sync(hooks_.claim_due(70000, 100)));
  // A limit of 100 reads up to 400 rows. By 70000 the leases until 5000 and until 65000 have both
  // run out, so all 70 plus "not-yet" can be claimed.
  EXPECT_EQ(later.size(), 71u);
  EXPECT_EQ(later.back().id, "not-yet");
}

TEST_F(WebhookRegistryTest, SettleMovesTheDeliveryAndKeepsEndpointCounters) {
  Endpoint e = endpoint("e1", "platform", "", {EventKind::JobCompleted});
  e.consecutive_failures = 5;
  e.last_error = "old";
  store_endpoint(e);
  // Shaped like a delivery already claimed: three attempts made and a lease running until 60100.
  Delivery d{"d1", "e1", EventKind::JobCompleted, "{}", 3, 100, 60100, 90};
  store_delivery(d);

  // Retry: new key, lease cleared, attempts kept; one more failure, last error kept.
  ok(run_sync(hooks_.settle(d, Retry{9000})));
  auto q = queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], (Delivery{"d1", "e1", EventKind::JobCompleted, "{}", 3, 9000, 0, 90}));
  auto stored = Endpoint::decode(*get(Keyspace::webhook_endpoint("e1"))).value();
  EXPECT_EQ(stored.consecutive_failures, 6u);
  EXPECT_EQ(stored.last_error, "old");

  // Give up: gone, reason recorded, counted once.
  const auto abandoned = core::metrics::WEBHOOK_ABANDONED.value();
  // Takes q[0], not `d`: the retry moved the row to due time 9000, and the key built from `d` no
  // longer exists.
  ok(run_sync(hooks_.settle(q[0], GiveUp{"nope"})));
  EXPECT_TRUE(queue().empty());
  stored = Endpoint::decode(*get(Keyspace::webhook_endpoint("e1"))).value();
  // The count goes 5, 6, 7: a retry and a final failure each add one, but just the final one
  // replaces the error text.
  EXPECT_EQ(stored.consecutive_failures, 7u);
  EXPECT_EQ(stored.last_error, "nope");
  EXPECT_EQ(core::metrics::WEBHOOK_ABANDONED.value(), abandoned + 1);

  // Delivered: counters reset.
  store_delivery(d);
  ok(run_sync(hooks_.settle(d, Delivered{})));
  EXPECT_TRUE(queue().empty());
  stored = Endpoint::decode(*get(Keyspace::webhook_endpoint("e1"))).value();
  EXPECT_EQ(stored.consecutive_failures, 0u);
  EXPECT_FALSE(stored.last_error);

  // The endpoint removed meanwhile: the delivery still moves.
  erase(Keyspace::webhook_endpoint("e1"));
  store_delivery(d);
  ok(run_sync(hooks_.settle(d, Retry{7})));
  // The missing endpoint must not fail the transaction, or the delivery would stay under its old
  // key.
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0].due_ms, 7u);
  // Uses the rescheduled row, whose key now carries due time 7.
  ok(run_sync(hooks_.drop_orphan(queue()[0])));
  EXPECT_TRUE(queue().empty());
}

TEST_F(WebhookRegistryTest, CreatedSecretOpensOnlyForItsEndpoint) {
  auto created = ok(run_sync(hooks_.create_endpoint("https://receiver.example/h",
                                                    {EventKind::AccountCreated, EventKind::AccountCreated,
                                                     EventKind::JobCompleted},
                                                    Subject::tenant("t1"))));
  const Endpoint& e = created.endpoint;
  EXPECT_EQ(created.secret.size(), 64u);
  EXPECT_EQ(e.id.size(), 36u);
  // The doubled event was given on purpose; it is stored once, in first-seen order.
  EXPECT_EQ(e.events, (std::vector<EventKind>{EventKind::AccountCreated, EventKind::JobCompleted}));
  EXPECT_EQ(e.subject_kind, "tenant");
  EXPECT_EQ(e.subject_id, "t1");
  // Sealing adds 28 bytes to the 64 characters of the secret, 92 in total.
  EXPECT_EQ(e.secret_sealed.size(), 64u + 28u);
  // Guards against the secret being stored in clear inside the sealed value.
  EXPECT_EQ(e.secret_sealed.find(created.secret), std::string::npos);
  // Stored, and in this node's snapshot at once.
  EXPECT_EQ(Endpoint::decode(*get(Keyspace::webhook_endpoint(e.id))).value(), e);
  // No refresh is called here; create_endpoint published the new endpoint itself.
  ASSERT_EQ(hooks_.snapshot()->endpoints.size(), 1u);
  EXPECT_EQ(hooks_.secret_for(e).value(), created.secret);

  // The sealed secret copied into another endpoint does not open.
  Endpoint copy = e;
  // Only the id differs, which changes the associated data and is enough to make opening fail.
  copy.id = "another";
  auto refused = hooks_.secret_for(copy);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("webhook secret: ")) << refused.error().text;
  // Without a key nothing opens and nothing registers.
  WebhookRegistry keyless(db_, nullptr);
  EXPECT_EQ(keyless.secret_for(e).error().text, "no webhook master key on this node");
  EXPECT_EQ(run_sync(keyless.create_endpoint("https://x.example/", {EventKind::JobCompleted}, Subject::platform()))
                .error()
                .text,
            "no webhook master key on this node");

  // The address is valid, because its check comes before the one for events and would otherwise
  // supply the error.
  auto empty = run_sync(hooks_.create_endpoint("https://x.example/", {}, Subject::platform()));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(),
            AdminError::invalid("subscribe to at least one event; an endpoint with an empty list would never be called"));
  auto http = run_sync(hooks_.create_endpoint("http://x.example/", {EventKind::JobCompleted}, Subject::platform()));
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().kind, AdminError::Kind::Invalid);

  // Two identical registrations: two endpoints, two secrets.
  auto again = ok(run_sync(hooks_.create_endpoint("https://receiver.example/h", {EventKind::JobCompleted},
                                                  Subject::tenant("t1"))));
  // Registration does not look for an existing endpoint with the same address and subject.
  EXPECT_NE(again.endpoint.id, e.id);
  EXPECT_NE(again.secret, created.secret);
}

TEST_F(WebhookRegistryTest, CreationRefusedAt256) {
  // The snapshot is not refreshed after these writes, so the refusal below shows that creation
  // counts the stored records and not the ones in memory.
  for (int i = 0; i < 256; ++i) store_endpoint(endpoint("e" + std::to_string(1000 + i), "platform", "", {EventKind::JobCompleted}));
  auto r = run_sync(hooks_.create_endpoint("https://x.example/", {EventKind::JobCompleted}, Subject::platform()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AdminError::invalid("this deployment already has 256 webhook endpoints, which is the 256 "
                                           "limit \u2014 delete one first"));
}

TEST_F(WebhookRegistryTest, RemovalTakesTheQueuedDeliveriesAlong) {
  store_endpoint(endpoint("e1", "platform", "", {EventKind::JobCompleted}));
  store_endpoint(endpoint("e2", "platform", "", {EventKind::JobCompleted}));
  for (int i = 0; i < 5; ++i) {
    // Deliveries of both endpoints share their due times, so their rows are interleaved in the
    // queue and removal has to choose by endpoint, not by key range.
    store_delivery(Delivery{"a" + std::to_string(i), "e1", EventKind::JobCompleted, "{}", 0, 10u + i, 0, 1});
    store_delivery(Delivery{"b" + std::to_string(i), "e2", EventKind::JobCompleted, "{}", 0, 10u + i, 0, 1});
  }
  EXPECT_TRUE(ok(run_sync(hooks_.remove("e1"))));
  EXPECT_FALSE(get(Keyspace::webhook_endpoint("e1")));
  auto q = queue();
  ASSERT_EQ(q.size(), 5u);
  for (const auto& d : q) EXPECT_EQ(d.endpoint_id, "e2");
  // The second call finds no record and reports false instead of an error.
  EXPECT_FALSE(ok(run_sync(hooks_.remove("e1"))));
}

TEST_F(WebhookRegistryTest, HistoryReadsAtMost512QueueRows) {
  // 600 rows; the endpoint's deliveries are all due after the first 512.
  for (int i = 0; i < 600; ++i)
    store_delivery(Delivery{fmt::format("x{:04}", i), i < 520 ? "other" : "mine", EventKind::JobCompleted, "{}", 0,
                            static_cast<std::uint64_t>(i), 0, 1});
  auto page = ok(run_sync(hooks_.deliveries_for("mine", 50)));
  // The 80 deliveries of "mine" start at row 520, past the 512 rows read. The flag is what tells
  // this empty page from an endpoint without deliveries.
  EXPECT_TRUE(page.items.empty());
  EXPECT_TRUE(page.truncated);
  auto others = ok(run_sync(hooks_.deliveries_for("other", 50)));
  EXPECT_EQ(others.items.size(), 50u);
  EXPECT_EQ(others.items.front().id, "x0000");
  // The flag follows the rows read, not the page, so it is set even though the limit of 50 had
  // ended the page long before.
  EXPECT_TRUE(others.truncated);
}

TEST_F(WebhookRegistryTest, HistoryOf511RowsIsWholeAnd512IsTruncated) {
  for (int i = 0; i < 511; ++i)
    store_delivery(Delivery{fmt::format("x{:04}", i), "mine", EventKind::JobCompleted, "{}", 0, 5, 0, 1});
  auto page = ok(run_sync(hooks_.deliveries_for("mine", 200)));
  // The limit cuts the page to 200 of 511 without setting the flag, which speaks only of the queue
  // read.
  EXPECT_EQ(page.items.size(), 200u);
  EXPECT_FALSE(page.truncated);
  // The 512th row brings the read to its cap. The flag is set although nothing lies beyond, since
  // the read cannot tell the two cases apart.
  store_delivery(Delivery{"last", "mine", EventKind::JobCompleted, "{}", 0, 5, 0, 1});
  EXPECT_TRUE(ok(run_sync(hooks_.deliveries_for("mine", 200))).truncated);
}

}  // namespace
}  // namespace mirvak::admin::webhooks
