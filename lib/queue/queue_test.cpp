/*
 * Drives the outbound queue through its public calls and checks the result in the raw rows of the
 * key-value store. An enqueued entry lies in the schedule under its due time; a claim moves it to
 * an in-flight record with a 60-second lease, and settle, given that same claimed entry, ends it,
 * schedules a retry or leaves a pending notification. The notification pass then turns a pending
 * record into an INBOX message or a new outbound entry. Tests plant undecodable rows and overwrite
 * records to reach states the calls alone would not produce. Queue calls that depend on the time
 * take it as a plain number, so due times and lease ends can be checked exactly.
 */
#include "queue/queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "queue/testing/queue_fixture.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"
#include "store/writefence.hpp"

namespace mirvak::queue {
namespace {

using store::Keyspace;
using testing::make_entry;
using testing::ok;

// Adds readers for the records the tests look into, plus a shortcut that enqueues and claims in
// one step. The readers go to the store directly, so a test sees what was written and not what the
// queue reports about it.
class Queue : public testing::QueueTest {
 protected:
  // Throws when the record is missing, so a test stops at the cause. The record must decode: tests
  // that plant junk under an in-flight key look at it with get instead.
  QueueEntry inflight(const std::string& id) {
    auto v = get(Keyspace::queue_inflight(id));
    if (!v) throw std::runtime_error("no in-flight record for " + id);
    return *QueueEntry::decode(*v);
  }
  // The first number of the state is 0 while the message is queued, 1 once delivered and 2 once it
  // failed for good. The second is the number stored beside it, which enqueue sets to the due
  // time.
  std::optional<store::AuditState> audit(const std::string& message_id) {
    auto v = get(Keyspace::audit(message_id));
    if (!v) return std::nullopt;
    return store::decode_audit(*v);
  }
  // Takes the notification's own id. That is the entry's id when the whole entry ended, and the id
  // with a suffix when some recipients are still being retried.
  std::optional<DsnDue> pending(const std::string& id) {
    auto v = get(Keyspace::dsn_due(id));
    if (!v) return std::nullopt;
    return DsnDue::decode(*v);
  }
  // The due time must not be after now, or the claim misses the entry and this throws. The
  // returned entry carries the lease owner and end that settle and renew_lease compare with the
  // stored record, so tests pass it on unchanged.
  QueueEntry claim_one_entry(const QueueEntry& e, std::uint64_t due, std::uint64_t now,
                             std::string owner = "w1") {
    enqueue(e, due);
    auto c = ok(run(queue_.claim_due(owner, now, 16)));
    // The claim takes up to 16 due entries, so others that were due may come back with the wanted
    // one. Those are in flight afterwards too.
    for (auto& x : c)
      if (x.id == e.id) return x;
    throw std::runtime_error("not claimed: " + e.id);
  }
};

TEST_F(Queue, EnqueueWritesTheEntryAndItsAuditRecord) {
  QueueEntry e = make_entry("aa-0");
  e.next_hop = "relay.test:2525";
  enqueue(e, 1000);
  auto sched = rows(Keyspace::queue_prefix());
  ASSERT_EQ(sched.size(), 1u);
  // The due time is big-endian, so the byte order of the keys is the order of the due times, and
  // entries due together sort by id. The literal needs its length of 6 because it contains zero
  // bytes.
  EXPECT_EQ(sched[0].key, std::string("q\0out\0", 6) + core::be64(1000) + std::string(1, '\0') + "aa-0");
  EXPECT_EQ(sched[0].value, e.encode());
  // An audit value has nine bytes: the state, then a big-endian number, here the due time 1000.
  EXPECT_EQ(get(Keyspace::audit("acc-aa-0")), std::string(1, '\0') + core::be64(1000));

  // An existing delivered record is reset; the same id twice gives two keys.
  put(Keyspace::audit("acc-bb-0"), store::encode_audit(store::kAuditDelivered, 5));
  // The due time is part of the key, so the second enqueue adds a row and does not replace the
  // first. Both share one audit record, where the later call wins: state 0 and number 3000.
  enqueue(make_entry("bb-0"), 2000);
  enqueue(make_entry("bb-0"), 3000);
  EXPECT_EQ(audit("acc-bb-0"), (store::AuditState{0, 3000}));
  // One row of aa-0 and two of bb-0.
  EXPECT_EQ(rows(Keyspace::queue_prefix()).size(), 3u);

  // The id is the last part of the key, behind a zero byte. An empty id, or one with a zero byte
  // inside, is refused as Invalid.
  for (const std::string& bad : {std::string(""), std::string("a\0b", 3)}) {
    auto r = run(queue_.enqueue(make_entry(bad), 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), store::StoreError::Kind::Invalid);
  }
}

TEST_F(Queue, ClaimTakesDueEntriesInKeyOrderUpToTheBatch) {
  enqueue(make_entry("b"), 100);
  enqueue(make_entry("a"), 100);
  enqueue(make_entry("c"), 99);
  enqueue(make_entry("later"), 101);
  // The earlier attempts are set so that the test can show a claim does not count as one.
  QueueEntry tried = make_entry("tried");
  tried.attempts = 3;
  enqueue(tried, 50);
  put(Keyspace::queue_entry(10, "junk"), "not a record");

  struct Step {
    std::size_t limit;
    std::vector<std::string> want;
  };
  // The junk row counts against the first batch and is deleted.
  const Step steps[] = {{2, {"tried"}}, {2, {"c", "a"}}, {5, {"b"}}, {5, {}}};
  // At time 100 the first batch of 2 reads the junk row at 10 and "tried" at 50, so it yields one
  // entry. The next takes c at 99 and a at 100, the third b. The entry due at 101 stays out of all
  // four.
  for (const auto& s : steps) {
    auto got = ok(run(queue_.claim_due("w1", 100, s.limit)));
    std::vector<std::string> ids;
    for (auto& e : got) {
      ids.push_back(e.id);
      EXPECT_EQ(e.lease_owner, "w1");
      // The claim time 100 plus the lease of 60 seconds.
      EXPECT_EQ(e.lease_until, 160u);
      // The caller's copy equals the stored record, lease included. Settling later depends on that
      // match.
      EXPECT_EQ(inflight(e.id), e);
    }
    EXPECT_EQ(ids, s.want);
  }
  EXPECT_EQ(inflight("tried").attempts, 3u);
  EXPECT_FALSE(get(Keyspace::queue_entry(10, "junk")));
  EXPECT_EQ(scheduled_keys(), std::vector<std::string>{Keyspace::queue_entry(101, "later")});
}

// Settles a single-recipient entry once for each row of the table, at time 1000, and checks the
// three places an outcome can show: the schedule, the audit record and the pending notification.
TEST_F(Queue, SettleByOutcome) {
  struct Case {
    const char* name;
    std::string sender;
    std::uint32_t attempts;
    OutcomeKind kind;
    std::string diagnostic;
    // Expected:
    std::optional<std::uint64_t> requeued_at;  // due time of the retry
    std::optional<std::uint8_t> audit_state;   // terminal state written
    std::optional<std::string> dsn_status;     // pending notification
  };
  // The retry delay depends on the attempts made before: 60 seconds after none, 10800 after four,
  // 21600 after five and after six. With seven behind it, a deferral is final. An expiry whose
  // text has no code is reported as 5.4.7, a refusal without one as 5.0.0, and a code joined to
  // the reply by a hyphen, as in 550-5.1.1, is still found.
  const Case cases[] = {
      {"delivered", "s@x.test", 0, OutcomeKind::Delivered, "250 ok", {}, 1, {}},
      {"first deferral", "s@x.test", 0, OutcomeKind::Deferred, "451 later", 1060, {}, {}},
      {"fifth deferral", "s@x.test", 4, OutcomeKind::Deferred, "451", 1000 + 10800, {}, {}},
      {"sixth deferral", "s@x.test", 5, OutcomeKind::Deferred, "451", 1000 + 21600, {}, {}},
      {"seventh deferral", "s@x.test", 6, OutcomeKind::Deferred, "451", 1000 + 21600, {}, {}},
      {"expired without code", "s@x.test", 7, OutcomeKind::Deferred, "timeout", {}, 2, "5.4.7"},
      // "Action: failed" goes with a permanent status: the last deferral's
      // temporary code is reported with class 5.
      {"expired with code", "s@x.test", 7, OutcomeKind::Deferred, "452 4.2.2 full", {}, 2, "5.2.2"},
      {"refused with a temporary code", "s@x.test", 0, OutcomeKind::Bounced, "554 4.7.1 odd", {}, 2, "5.7.1"},
      {"refused", "s@x.test", 0, OutcomeKind::Bounced, "550-5.1.1 no user", {}, 2, "5.1.1"},
      {"refused, no code", "s@x.test", 2, OutcomeKind::Bounced, "rejected", {}, 2, "5.0.0"},
      {"null sender", "", 0, OutcomeKind::Bounced, "550 5.1.1 no", {}, 2, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each case keeps its in-flight, audit and notification records apart from
    // those of earlier cases.
    const std::string id = "s" + std::to_string(n++);
    QueueEntry e = make_entry(id, c.sender);
    e.attempts = c.attempts;
    auto claimed = claim_one_entry(e, 900, 1000);
    // Replaces the number 900 that enqueue wrote. Finding 777 afterwards shows that settle changes
    // the state and keeps the number.
    put(Keyspace::audit(e.message_id), store::encode_audit(0, 777));
    ok(run(queue_.settle(claimed, DeliveryOutcome{c.kind, "mx.x.test", c.diagnostic}, 1000)));
    EXPECT_FALSE(get(Keyspace::queue_inflight(id))) << c.name;
    if (c.requeued_at) {
      // The key contains the due time, so finding the row here also proves the delay: 1060 for a
      // first deferral at 1000.
      auto v = get(Keyspace::queue_entry(*c.requeued_at, id));
      ASSERT_TRUE(v) << c.name;
      auto back = QueueEntry::decode(*v);
      EXPECT_EQ(back->attempts, c.attempts + 1) << c.name;
      EXPECT_EQ(back->lease_until, 0u);
      EXPECT_EQ(back->lease_owner, "");
      // While a retry is still to come, the audit record is left as it was.
      EXPECT_EQ(audit(e.message_id), (store::AuditState{0, 777})) << c.name;
    } else {
      EXPECT_TRUE(scheduled_keys().empty()) << c.name;
      EXPECT_EQ(audit(e.message_id), (store::AuditState{*c.audit_state, 777})) << c.name;
    }
    auto d = pending(id);
    // A failed message with an empty sender has nobody to notify, so its audit state becomes 2 and
    // no notification is stored.
    EXPECT_EQ(d.has_value(), c.dsn_status.has_value()) << c.name;
    if (d && c.dsn_status) {
      EXPECT_EQ(d->status, *c.dsn_status) << c.name;
      EXPECT_EQ(d->remote_mta, "mx.x.test");
      EXPECT_EQ(d->diagnostic, c.diagnostic);
      // The notification embeds the entry as it was claimed, with its attempts and lease fields,
      // not a reset copy.
      EXPECT_EQ(d->entry, claimed);
    }
    // Each case starts from an empty schedule.
    run([](kv::Database db) -> boost::asio::awaitable<kv::Result<void>> {
      // A retry row left behind would fail the empty-schedule check of a later case. Notifications
      // can stay here, because they are looked up by an id that no other case uses.
      co_return co_await db.run([](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
        tr.clear_range(Keyspace::queue_prefix(), Keyspace::prefix_end(Keyspace::queue_prefix()));
        co_return kv::Result<void>{};
      });
    }(db_));
  }
}

// One entry for four recipients can split three ways in a single settle: delivered recipients drop
// out, deferred ones stay in the entry, and refused ones move to one shared notification.
TEST_F(Queue, SettleRecipientByRecipient) {
  using K = OutcomeKind;
  const std::vector<std::string> rcpts{"a@r.test", "b@r.test", "c@r.test", "d@r.test"};
  struct Case {
    const char* name;
    std::string sender;
    std::uint32_t attempts;
    K summary;
    std::vector<RecipientOutcome> results;  // unlisted recipients take the summary
    // Expected:
    std::vector<std::string> requeued;      // recipients left in the entry (due 1000 + delay)
    // In these cases it is 1 when all four were delivered and 2 as soon as one was refused or
    // expired, even if the others got the message.
    std::optional<std::uint8_t> audit_state;  // written once nothing is left to retry
    // "=" stands for the entry's own id, used when nothing is left to retry. ".0" is appended to
    // that id when other recipients stay queued, which leaves the plain id free for a later
    // notification.
    std::string dsn_id;                     // where the notification is stored; empty: none
    std::vector<std::pair<std::string, std::string>> dsn;  // recipient and status it reports
  };
  // In the first case a is done, c goes back alone, due at 1060 with one attempt counted, and b
  // and d are reported together under "m0.0". In the expiry case each recipient keeps its own
  // reason: 4.3.0 becomes 5.3.0 for b, and c, whose text has no code, gets 5.4.7.
  const Case cases[] = {
      {"mixed: one delivered, two refused, one deferred", "s@x.test", 0, K::Delivered,
       {{"a@r.test", K::Delivered, "mx1", "250 ok"},
        {"b@r.test", K::Bounced, "mx1", "550 5.1.1 no b"},
        {"c@r.test", K::Deferred, "mx1", "450 4.2.1 busy"},
        {"d@r.test", K::Bounced, "mx2", "552 5.2.2 d is full"}},
       {"c@r.test"}, {}, ".0", {{"b@r.test", "5.1.1"}, {"d@r.test", "5.2.2"}}},
      {"delivered and deferred", "s@x.test", 2, K::Delivered,
       {{"a@r.test", K::Delivered, "mx1", "250 ok"},
        {"b@r.test", K::Deferred, "mx1", "451 4.3.0 later"},
        {"c@r.test", K::Delivered, "mx1", "250 ok"},
        {"d@r.test", K::Deferred, "mx1", "452 4.2.2 full"}},
       {"b@r.test", "d@r.test"}, {}, "", {}},
      {"delivered and refused", "s@x.test", 1, K::Delivered,
       {{"a@r.test", K::Delivered, "mx1", "250 ok"},
        {"b@r.test", K::Bounced, "mx1", "550 5.1.1 no b"},
        {"c@r.test", K::Delivered, "mx1", "250 ok"},
        {"d@r.test", K::Delivered, "mx1", "250 ok"}},
       {}, 2, "=", {{"b@r.test", "5.1.1"}}},
      {"the last deferral expires: delivered ones stay delivered", "s@x.test", 7, K::Deferred,
       {{"a@r.test", K::Delivered, "mx1", "250 ok"},
        {"b@r.test", K::Deferred, "mx1", "451 4.3.0 later"},
        {"c@r.test", K::Deferred, "mx1", "no code here"},
        {"d@r.test", K::Delivered, "mx1", "250 ok"}},
       {}, 2, "=", {{"b@r.test", "5.3.0"}, {"c@r.test", "5.4.7"}}},
      {"every recipient delivered", "s@x.test", 0, K::Delivered,
       {{"a@r.test", K::Delivered, "mx1", "250 ok"}, {"b@r.test", K::Delivered, "mx1", "250 ok"},
        {"c@r.test", K::Delivered, "mx1", "250 ok"}, {"d@r.test", K::Delivered, "mx1", "250 ok"}},
       {}, 1, "", {}},
      {"unlisted recipients take the summary", "s@x.test", 0, K::Deferred,
       {{"b@r.test", K::Bounced, "mx1", "550 5.1.1 no b"}},
       {"a@r.test", "c@r.test", "d@r.test"}, {}, ".0", {{"b@r.test", "5.1.1"}}},
      {"null sender: refusals end quietly", "", 0, K::Delivered,
       {{"a@r.test", K::Bounced, "mx1", "550 5.1.1 no"},
        {"b@r.test", K::Deferred, "mx1", "450 4.2.1 busy"},
        {"c@r.test", K::Delivered, "mx1", "250 ok"},
        {"d@r.test", K::Delivered, "mx1", "250 ok"}},
       {"b@r.test"}, {}, "", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    QueueEntry e = make_entry(id, c.sender, rcpts);
    e.attempts = c.attempts;
    auto claimed = claim_one_entry(e, 900, 1000);
    put(Keyspace::audit(e.message_id), store::encode_audit(0, 777));
    // The summary text holds no status code, so a refusal reported from it instead of from the
    // recipient's own reply would not show the expected status.
    DeliveryOutcome outcome{c.summary, "mx-summary", "summary text"};
    outcome.recipients = c.results;
    ok(run(queue_.settle(claimed, std::move(outcome), 1000)));
    EXPECT_FALSE(get(Keyspace::queue_inflight(id))) << c.name;
    if (!c.requeued.empty()) {
      // The entry has a single due time, so all recipients still to be tried share one delay,
      // taken from the attempts made before this one.
      auto v = get(Keyspace::queue_entry(1000 + retry_delay(c.attempts), id));
      ASSERT_TRUE(v) << c.name;
      auto back = *QueueEntry::decode(*v);
      // The recipients left to retry keep their order from the original list.
      EXPECT_EQ(back.recipients, c.requeued) << c.name;
      EXPECT_EQ(back.attempts, c.attempts + 1) << c.name;
      EXPECT_EQ(audit(e.message_id), (store::AuditState{0, 777})) << c.name;
    } else {
      EXPECT_TRUE(scheduled_keys().empty()) << c.name;
      EXPECT_EQ(audit(e.message_id), (store::AuditState{*c.audit_state, 777})) << c.name;
    }
    const auto all = rows(Keyspace::dsn_due_prefix());
    if (c.dsn_id.empty()) {
      EXPECT_TRUE(all.empty()) << c.name;
    } else {
      const std::string dsn_id = c.dsn_id == "=" ? id : id + c.dsn_id;
      auto d = pending(dsn_id);
      ASSERT_TRUE(d) << c.name;
      // Several refused recipients still make one notification, not one each.
      EXPECT_EQ(all.size(), 1u) << c.name;
      std::vector<std::string> named;
      for (const auto& [rcpt, status] : c.dsn) named.push_back(rcpt);
      EXPECT_EQ(d->entry.recipients, named) << c.name;
      EXPECT_EQ(d->entry.id, dsn_id) << c.name;
      // The message reports each refused recipient with its own status and
      // reply, and no other recipient.
      const std::string msg = build_dsn("mx.example.org", *d, std::nullopt, 1700000000);
      for (const auto& [rcpt, status] : c.dsn) {
        // The three fields are searched as one string, which ties the status to its recipient.
        // Separate searches would also pass if b and d had swapped statuses.
        const auto block = msg.find("Final-Recipient: rfc822; " + rcpt + "\r\nAction: failed\r\nStatus: " + status + "\r\n");
        EXPECT_NE(block, std::string::npos) << c.name << ": " << rcpt;
      }
      // Nowhere in the message, not just in the report fields, may a delivered or deferred
      // recipient be named.
      for (const auto& rcpt : rcpts) {
        if (std::find(named.begin(), named.end(), rcpt) == named.end()) {
          EXPECT_EQ(msg.find(rcpt), std::string::npos) << c.name << ": " << rcpt;
        }
      }
    }
    // Each case starts from an empty schedule and no pending notification.
    run([](kv::Database db) -> boost::asio::awaitable<kv::Result<void>> {
      co_return co_await db.run([](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
        // The pending notifications are cleared as well here, because the checks above count all
        // of them and not just the one of the current case.
        for (const auto& p : {Keyspace::queue_prefix(), Keyspace::dsn_due_prefix()})
          tr.clear_range(p, Keyspace::prefix_end(p));
        co_return kv::Result<void>{};
      });
    }(db_));
  }
}

// Recipient a is refused at the first attempt and b at the second, so the same entry leaves two
// notifications. If both used the entry's id, the second would overwrite the first and a's refusal
// would never be reported.
TEST_F(Queue, APartialNotificationIsNotReplacedByTheEntrysLaterOne) {
  QueueEntry e = make_entry("p1", "s@x.test", {"a@r.test", "b@r.test"});
  auto first = claim_one_entry(e, 0, 100);
  DeliveryOutcome one{OutcomeKind::Bounced, "mx1", "550 5.1.1 no a"};
  one.recipients = {{"a@r.test", OutcomeKind::Bounced, "mx1", "550 5.1.1 no a"},
                    {"b@r.test", OutcomeKind::Deferred, "mx1", "450 4.2.1 busy"}};
  // Settled at 100 with no earlier attempts, so b is due again at 160.
  ok(run(queue_.settle(first, std::move(one), 100)));
  // The retry, claimed when due, is refused for good.
  auto again = ok(run(queue_.claim_due("w1", 160, 16)));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].recipients, std::vector<std::string>{"b@r.test"});
  // No results per recipient are given, so the summary applies to b, the one recipient left.
  ok(run(queue_.settle(again[0], DeliveryOutcome{OutcomeKind::Bounced, "mx1", "550 5.2.1 b disabled"}, 160)));
  EXPECT_EQ(pending("p1.0")->entry.recipients, std::vector<std::string>{"a@r.test"});
  EXPECT_EQ(pending("p1")->entry.recipients, std::vector<std::string>{"b@r.test"});
  EXPECT_EQ(pending("p1")->status, "5.2.1");
  EXPECT_EQ(audit("acc-p1")->state, 2);
  // Both reach the sender.
  EXPECT_EQ(ok(run(queue_.process_dsn_due(store_, 200, 16))), 2u);
  // Two messages arrive although both come from one entry. The check against duplicate copies in
  // the INBOX must therefore tell "p1.0" from "p1".
  EXPECT_EQ(ok(run(store_.list_uids("t1", "s@x.test", "INBOX"))).size(), 2u);
}

// A worker whose lease was taken over may still report its result. Settle answers with success and
// writes nothing, so a late report cannot disturb the new holder's claim.
TEST_F(Queue, SettleWithALostLeaseChangesNothing) {
  auto claimed = claim_one_entry(make_entry("l1"), 10, 20);
  const std::string stored = *get(Keyspace::queue_inflight("l1"));
  QueueEntry other_owner = claimed;
  other_owner.lease_owner = "w2";
  QueueEntry other_until = claimed;
  other_until.lease_until += 1;
  // Owner and lease end must both match the stored record. A difference in one of them, even a
  // single second, is enough to lose the claim.
  for (const QueueEntry& e : {other_owner, other_until}) {
    ok(run(queue_.settle(e, DeliveryOutcome{OutcomeKind::Bounced, "", "550 no"}, 30)));
    EXPECT_EQ(get(Keyspace::queue_inflight("l1")), stored);
    EXPECT_FALSE(pending("l1"));
    // Still as enqueue wrote it: state 0 with the due time 10.
    EXPECT_EQ(audit("acc-l1"), (store::AuditState{0, 10}));
  }
  // Missing in-flight record: success, nothing written.
  ok(run(queue_.settle(make_entry("ghost"), DeliveryOutcome{OutcomeKind::Delivered, "", ""}, 30)));
  EXPECT_FALSE(get(Keyspace::audit("acc-ghost")));
  // No audit record: a delivery creates one with number 0.
  auto c2 = claim_one_entry(make_entry("l2"), 10, 20);
  // A value too short to decode counts as no record. That is why the delivery below ends with
  // number 0 and not with the 10 that enqueue had stored.
  put(Keyspace::audit("acc-l2"), "short");
  ok(run(queue_.settle(c2, DeliveryOutcome{OutcomeKind::Delivered, "", ""}, 30)));
  EXPECT_EQ(audit("acc-l2"), (store::AuditState{1, 0}));
}

TEST_F(Queue, LeaseRenewalAndReaping) {
  auto a = claim_one_entry(make_entry("r1"), 0, 100);  // lease 160
  // r1 is due as well but already in flight, so this claim does not take it again.
  auto b = claim_one_entry(make_entry("r2"), 0, 101);  // lease 161
  put(Keyspace::queue_inflight("junk"), "garbage");
  // A renewal moves the lease on; a stale holder cannot renew.
  auto renewed = ok(run(queue_.renew_lease(b, 300)));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->lease_until, 300u);
  // b still carries the lease end 161 while the record now says 300. The refusal is an empty
  // result, not an error.
  EXPECT_FALSE(ok(run(queue_.renew_lease(b, 400))));
  // A lease that ends exactly at the given time counts as expired, so r1 at 160 is taken back. r2
  // would have lasted until 161 and now runs to 300.
  ok(run(queue_.reap_expired(160)));
  // r1's lease ended at 160: due again at 160, unclaimed, attempts kept.
  auto back = get(Keyspace::queue_entry(160, "r1"));
  ASSERT_TRUE(back);
  QueueEntry r1 = *QueueEntry::decode(*back);
  EXPECT_EQ(r1.lease_until, 0u);
  EXPECT_EQ(r1.lease_owner, "");
  EXPECT_EQ(r1.attempts, a.attempts);
  EXPECT_FALSE(get(Keyspace::queue_inflight("r1")));
  EXPECT_EQ(inflight("r2").lease_until, 300u);
  // The reaper passes over a record it cannot decode and leaves it in place, unlike claim_due,
  // which deletes junk rows from the schedule.
  EXPECT_EQ(get(Keyspace::queue_inflight("junk")), "garbage");
  // Settling with the renewed lease works; with the old one it would not.
  ok(run(queue_.settle(*renewed, DeliveryOutcome{OutcomeKind::Delivered, "", ""}, 200)));
  EXPECT_EQ(audit("acc-r2")->state, 1);
}

TEST_F(Queue, PauseRecord) {
  EXPECT_FALSE(ok(run(queue_.paused())));
  PauseState p{"ops@example.org", "provider outage", 1234};
  ok(run(queue_.set_paused(p)));
  EXPECT_EQ(ok(run(queue_.paused())), p);
  // A record that does not decode reads the same as none: not paused.
  put(Keyspace::queue_paused(), "\x01short");
  EXPECT_FALSE(ok(run(queue_.paused())));
  // Resuming removes the record; it does not store an unpaused state.
  ok(run(queue_.set_paused(std::nullopt)));
  EXPECT_FALSE(get(Keyspace::queue_paused()));
}

// Covers the read-only views: the listing, the depth counter and the audit lookup, each with
// undecodable data among the good.
TEST_F(Queue, ListingDepthAndAuditState) {
  EXPECT_TRUE(ok(run(queue_.list(200))).empty());
  EXPECT_EQ(ok(run(queue_.depth())), 0u);
  enqueue(make_entry("m-9"), 500);
  enqueue(make_entry("m-10"), 500);
  QueueEntry tried = make_entry("m-1");
  tried.attempts = 2;
  enqueue(tried, 900);
  // Claimed at 100, before the entries due at 500 and 900, so those stay in the schedule.
  claim_one_entry(make_entry("f-1"), 0, 100);  // in flight until 160
  // Planted after the claim above, which would otherwise have met this due row first and deleted
  // it.
  put(Keyspace::queue_entry(1, "junk"), "x");
  core::log::Capture capture(core::log::Level::warn);
  auto items = ok(run(queue_.list(200)));
  std::vector<std::string> ids;
  for (auto& it : items) ids.push_back(it.id);
  // Sorted by next retry time: 160 for the claimed entry, where its lease ends, then 500 and 900.
  // With equal times the ids compare as bytes, so m-10 comes before m-9.
  EXPECT_EQ(ids, (std::vector<std::string>{"f-1", "m-10", "m-9", "m-1"}));
  EXPECT_TRUE(items[0].in_flight);
  EXPECT_EQ(items[0].next_retry_at, 160u);
  EXPECT_EQ(items[0].lease_owner, "w1");
  EXPECT_EQ(items[3].attempts, 2u);
  EXPECT_EQ(items[3].next_retry_at, 900u);
  // Listing skips the junk row with one warning and leaves it stored; the depth below still
  // includes it.
  EXPECT_EQ(capture.count("undecodable queue row"), 1u);
  EXPECT_EQ(ok(run(queue_.list(2))).size(), 2u);
  EXPECT_TRUE(ok(run(queue_.list(0))).empty());
  // Three scheduled entries, the one in flight and the junk row. The depth counts rows without
  // decoding them.
  EXPECT_EQ(ok(run(queue_.depth())), 5u);  // the junk row counts

  EXPECT_EQ(ok(run(queue_.audit_state("acc-m-9"))), std::optional<std::uint8_t>(0));
  EXPECT_FALSE(ok(run(queue_.audit_state("acc-none"))));
  // Eight and ten bytes miss the required length of nine. The last value has the right length but
  // a state byte of 4, which is not accepted. All three read as no state.
  for (const std::string& bad : {std::string(8, '\0'), std::string(10, '\0'), std::string("\x04") + core::be64(1)}) {
    put(Keyspace::audit("acc-bad"), bad);
    EXPECT_FALSE(ok(run(queue_.audit_state("acc-bad"))));
  }
}

TEST_F(Queue, RetryNowBringsAnEntryForwardButNeverUnderALiveClaim) {
  QueueEntry tried = make_entry("r-1");
  tried.attempts = 3;
  enqueue(tried, 5000);
  // Due later: moved to now, unchanged otherwise (attempts kept).
  auto r = ok(run(queue_.retry_now("r-1", 1000)));
  EXPECT_EQ(r.kind, RetryOutcome::Kind::Rescheduled);
  EXPECT_EQ(r.was_due, 5000u);
  EXPECT_EQ(r.message_id, "acc-r-1");
  auto sched = rows(Keyspace::queue_prefix());
  // A single row means that the one at 5000 was removed when the new one was written. Otherwise
  // the message would be claimed twice.
  ASSERT_EQ(sched.size(), 1u);
  EXPECT_EQ(sched[0].key, Keyspace::queue_entry(1000, "r-1"));
  EXPECT_EQ(sched[0].value, tried.encode());
  // Due now: nothing changes.
  EXPECT_EQ(ok(run(queue_.retry_now("r-1", 1000))).kind, RetryOutcome::Kind::AlreadyDue);
  EXPECT_EQ(rows(Keyspace::queue_prefix()).size(), 1u);
  EXPECT_EQ(ok(run(queue_.retry_now("none", 1000))).kind, RetryOutcome::Kind::NotFound);

  // Under a live claim: left to its runner.
  auto claimed = claim_one_entry(make_entry("r-2"), 10, 100);  // lease until 160
  // One second before the lease ends the claim still stands. The answer names its holder and end,
  // and the record is not touched.
  auto held = ok(run(queue_.retry_now("r-2", 159)));
  EXPECT_EQ(held.kind, RetryOutcome::Kind::InFlight);
  EXPECT_EQ(held.lease_owner, "w1");
  EXPECT_EQ(held.lease_until, 160u);
  EXPECT_EQ(inflight("r-2"), claimed);
  // The claim expired: back to the schedule at now, lease cleared.
  auto back = ok(run(queue_.retry_now("r-2", 160)));
  EXPECT_EQ(back.kind, RetryOutcome::Kind::Rescheduled);
  // The entry was enqueued as due at 10, but one taken back from an ended claim reports 0.
  EXPECT_EQ(back.was_due, 0u);
  EXPECT_FALSE(get(Keyspace::queue_inflight("r-2")));
  auto v = get(Keyspace::queue_entry(160, "r-2"));
  ASSERT_TRUE(v);
  auto e = QueueEntry::decode(*v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->lease_owner, "");
  EXPECT_EQ(e->lease_until, 0u);
  // An undecodable in-flight record is not found.
  put(Keyspace::queue_inflight("r-3"), "junk");
  EXPECT_EQ(ok(run(queue_.retry_now("r-3", 1000))).kind, RetryOutcome::Kind::NotFound);
}

// Three bounced messages take three ways: n1 has a local sender and goes to an INBOX, n2 has a
// sender elsewhere and goes out as mail, and n3 has a sender without a domain and can go nowhere.
TEST_F(Queue, NotificationPassDeliversLocallyOrAsOutboundMail) {
  // The original message, for its returned headers.
  const std::string original = "Subject: the original\r\nFrom: alice@example.org\r\n\r\nhello\r\n";
  QueueEntry local = make_entry("n1", "alice@example.org");
  local.blob = ok(run(blobs_->put(original)));
  QueueEntry relayed = make_entry("n2", "Bob@Remote.Example", {"x@y.test"}, "");
  QueueEntry nodomain = make_entry("n3", "postmaster", {"x@y.test"}, "");
  for (auto* e : {&local, &relayed, &nodomain}) {
    claim_one_entry(*e, 0, 10);
    ok(run(queue_.settle(inflight(e->id), DeliveryOutcome{OutcomeKind::Bounced, "mx", "550 5.1.1 gone"}, 10)));
  }
  put(Keyspace::dsn_due("n0-garbage"), "garbage");
  core::log::Capture capture(core::log::Level::info);
  auto handled = ok(run(queue_.process_dsn_due(store_, 1700000000, 16)));
  // n1 and n2. The garbage record and n3 are removed without being counted.
  EXPECT_EQ(handled, 2u);
  EXPECT_EQ(capture.count("undecodable dsn record dropped"), 1u);
  EXPECT_EQ(capture.count("dsn delivered to sender"), 1u);
  EXPECT_TRUE(rows(Keyspace::dsn_due_prefix()).empty());

  // The local sender's INBOX holds the notification with the returned headers.
  auto uids = ok(run(store_.list_uids("t1", "alice@example.org", "INBOX")));
  ASSERT_EQ(uids.size(), 1u);
  auto msg = ok(run(store_.fetch("t1", "alice@example.org", "INBOX", uids[0])));
  ASSERT_TRUE(msg);
  // The expected text is built from the entry as it was before its claim, so the lease leaves no
  // trace in the message. Of the original just the header lines come back, without the blank line
  // and the body, and the date is the time given to the pass.
  EXPECT_EQ(*msg, build_dsn("mx.example.org", *DsnDue::decode(DsnDue{local, "5.1.1", "mx", "550 5.1.1 gone"}.encode()),
                            std::string("Subject: the original\r\nFrom: alice@example.org\r\n"), 1700000000));

  // The relayed sender gets it as outbound mail with the null sender.
  auto sched = rows(Keyspace::queue_prefix());
  ASSERT_EQ(sched.size(), 1u);
  QueueEntry out = *QueueEntry::decode(sched[0].value);
  // The new entry's id is the notified entry's id with "dsn-" in front, and its audit record
  // follows from that.
  EXPECT_EQ(out.id, "dsn-n2");
  EXPECT_EQ(out.sender, "");
  EXPECT_EQ(out.recipients, std::vector<std::string>{"Bob@Remote.Example"});
  // The domain used for routing is lowercased, while the recipient address keeps the sender's
  // spelling.
  EXPECT_EQ(out.next_hop_domain, "remote.example");
  auto body = ok(run(store_.read_blob(out.blob)));
  EXPECT_NE(body.find("To: Bob@Remote.Example\r\n"), std::string::npos);
  EXPECT_EQ(out.size, body.size());
  EXPECT_EQ(audit("acc-dsn-n2")->state, 0);

  // That notification bouncing in its turn causes no notification.
  auto c = ok(run(queue_.claim_due("w1", 1700000000, 16)));
  ASSERT_EQ(c.size(), 1u);
  ok(run(queue_.settle(c[0], DeliveryOutcome{OutcomeKind::Bounced, "", "550 no"}, 1700000000)));
  // Its sender is empty, and that is what stops two servers from sending notifications about
  // notifications without end.
  EXPECT_TRUE(rows(Keyspace::dsn_due_prefix()).empty());
  EXPECT_EQ(audit("acc-dsn-n2")->state, 2);

  // A second pass over a re-delivered record does not put a second copy in
  // the INBOX.
  put(Keyspace::dsn_due("n1"), DsnDue{local, "5.1.1", "mx", "550 5.1.1 gone"}.encode());
  // The pass runs one second later, so the message is built with another date and still recognised
  // as the same one. The record counts as handled and is removed.
  EXPECT_EQ(ok(run(queue_.process_dsn_due(store_, 1700000001, 16))), 1u);
  EXPECT_EQ(ok(run(store_.list_uids("t1", "alice@example.org", "INBOX"))).size(), 1u);
}

TEST_F(Queue, AnUndeliverableNotificationDoesNotHoldUpTheOthers) {
  // The fence refuses writes for this tenant, so its notifications cannot be stored in an INBOX
  // and stay pending.
  ASSERT_TRUE(store_.install_write_fence(std::make_shared<testing::PausedTenants>(std::vector<std::string>{"t-stuck"})));
  // Enough stuck records to fill whole batches, sorting before the good one.
  for (int i = 0; i < 5; ++i) {
    QueueEntry e = make_entry("a-stuck-" + std::to_string(i), "s@example.org", {"r@x.test"}, "t-stuck");
    put(Keyspace::dsn_due(e.id), DsnDue{e, "5.0.0", "", "x"}.encode());
  }
  QueueEntry good = make_entry("z-good", "ok@example.org");
  put(Keyspace::dsn_due(good.id), DsnDue{good, "5.0.0", "", "x"}.encode());
  std::uint64_t handled = 0;
  // With batches of 2, the first pass reads a-stuck-0 and 1, the second 2 and 3, the third 4 and
  // z-good. Each pass must go on where the last one stopped; starting from the front each time, it
  // would read the same two stuck records and never reach the good one.
  for (int pass = 0; pass < 3 && handled == 0; ++pass)
    handled += ok(run(queue_.process_dsn_due(store_, 100, 2)));
  EXPECT_EQ(handled, 1u);
  EXPECT_FALSE(get(Keyspace::dsn_due("z-good")));
  EXPECT_EQ(ok(run(store_.list_uids("t1", "ok@example.org", "INBOX"))).size(), 1u);
  EXPECT_EQ(rows(Keyspace::dsn_due_prefix()).size(), 5u);  // kept for later passes
}

// Answers for any address that there is no local account. That is a successful lookup with an
// empty result, not an error, so the notification is sent out and not kept for a later pass.
class NoLocalAccounts : public SenderAccounts {
 public:
  boost::asio::awaitable<Result<std::optional<SenderMailbox>>> account_of(std::string, std::string) override {
    co_return std::optional<SenderMailbox>{};
  }
};

TEST_F(Queue, SendersWithoutAnAccountGetOutboundNotifications) {
  queue_.with_sender_accounts(std::make_shared<NoLocalAccounts>());
  QueueEntry e = make_entry("o1", "someone@elsewhere.test");
  put(Keyspace::dsn_due(e.id), DsnDue{e, "5.0.0", "", "x"}.encode());
  EXPECT_EQ(ok(run(queue_.process_dsn_due(store_, 100, 16))), 1u);
  // The sender's tenant is not enough for local delivery: without an account nothing is put in an
  // INBOX.
  EXPECT_TRUE(ok(run(store_.list_uids("t1", "someone@elsewhere.test", "INBOX"))).empty());
  auto items = ok(run(queue_.list(10)));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "dsn-o1");
  EXPECT_EQ(items[0].next_hop_domain, "elsewhere.test");
}

TEST_F(Queue, ANotificationIsNeverAddressedToASenderSmtpCannotCarry) {
  queue_.with_sender_accounts(std::make_shared<NoLocalAccounts>());
  // Line breaks, a space or a second @ keep these from being mailboxes. The sender would become
  // the recipient of the notification, where a line break would end the SMTP command early.
  const std::string senders[] = {"someone@elsewhere.test>\r\nRCPT TO:<victim@elsewhere.test",
                                 "someone@elsewhere.test\nDATA", "some one@elsewhere.test", "a@b@elsewhere.test"};
  int n = 0;
  for (const auto& sender : senders) {
    QueueEntry e = make_entry("bad-" + std::to_string(n++), sender);
    put(Keyspace::dsn_due(e.id), DsnDue{e, "5.0.0", "", "x"}.encode());
  }
  core::log::Capture capture(core::log::Level::info);
  // Dropped notifications are not counted as handled. Their records go too, as the last check
  // shows, so no later pass meets them again.
  EXPECT_EQ(ok(run(queue_.process_dsn_due(store_, 100, 16))), 0u);
  EXPECT_EQ(capture.count("dsn sender is not a valid mailbox; notification dropped"), std::size(senders));
  EXPECT_TRUE(ok(run(queue_.list(10))).empty());
  EXPECT_TRUE(rows(Keyspace::dsn_due_prefix()).empty());
}

// A body enqueued with its claim is one holder of its blob until the entry
// is settled for good and any notification of it is made; then it is
// released to the collection (a grace of 100 s here) unless a mailbox
// holds it too. Entries queued without it hold nothing and release nothing.
TEST_F(Queue, AQueuedBodyIsHeldUntilItsEntryIsSettledForGood) {
  queue_.with_bodies(blobs_, 100);
  // The body contains the id, so each entry gets a blob of its own. Equal bodies would share one
  // blob id, and the counts below would mix. The object is stored first, and the claim from that
  // is handed to enqueue with the bytes.
  const auto queue_with_body = [&](const std::string& id, std::string sender = "alice@example.org") {
    QueueEntry e = make_entry(id, std::move(sender));
    auto bytes = std::make_shared<const std::string>("Subject: " + id + "\r\n\r\nbody of " + id + "\r\n");
    e.blob = store::BlobId::for_bytes(*bytes);
    auto claim = ok(run(store::store_object(db_, *blobs_, e.blob, bytes)));
    ok(run(queue_.enqueue(e, 0, QueuedBody{claim, bytes})));
    return e;
  };
  // A missing counter record reads as 0, so a blob released for good and one never counted look
  // the same here.
  const auto counter = [&](const store::BlobId& id) -> std::uint64_t {
    auto v = get(Keyspace::blob(id.bytes()));
    return v ? core::le_counter(*v) : 0;
  };
  // The key holds the time of collection: settled at 1000 plus the grace of 100.
  const auto queued_for_collection = [&](const store::BlobId& id) {
    return get(Keyspace::blob_gc(1100, id.bytes())).has_value();
  };
  QueueEntry delivered = queue_with_body("delivered");
  QueueEntry kept = queue_with_body("kept");
  // Raises the blob's total from 1 to 2 while the queue's own hold counter stays at 1, as if a
  // mailbox had stored the same body.
  put(Keyspace::blob(kept.blob.bytes()), core::le64(2));  // a mailbox holds it too
  QueueEntry deferred = queue_with_body("deferred");
  QueueEntry bounced = queue_with_body("bounced");
  QueueEntry quiet = queue_with_body("quiet", "");
  QueueEntry legacy = make_entry("legacy");
  enqueue(legacy, 0);
  EXPECT_EQ(counter(delivered.blob), 1u);
  // The hold counter shows how many of the blob's references belong to the queue. Here that is the
  // one reference there is.
  EXPECT_EQ(get(Keyspace::queue_blob_hold(delivered.blob.bytes())), core::le64(1));

  auto claimed = ok(run(queue_.claim_due("w1", 1000, 16)));
  ASSERT_EQ(claimed.size(), 6u);
  // The entries "kept" and "legacy" fall under the last choice and count as delivered, like
  // "delivered" itself.
  for (const auto& e : claimed) {
    const OutcomeKind kind = e.id == "deferred"                       ? OutcomeKind::Deferred
                             : (e.id == "bounced" || e.id == "quiet") ? OutcomeKind::Bounced
                                                                      : OutcomeKind::Delivered;
    ok(run(queue_.settle(e, DeliveryOutcome{kind, "mx", kind == OutcomeKind::Bounced ? "550 5.1.1 gone" : ""}, 1000)));
  }
  // Delivered, and bounced without a notification: released to the collection.
  for (const auto* e : {&delivered, &quiet}) {
    EXPECT_EQ(counter(e->blob), 0u) << e->id;
    EXPECT_TRUE(queued_for_collection(e->blob)) << e->id;
    // The last release deletes the hold record; it does not leave one that says 0.
    EXPECT_FALSE(get(Keyspace::queue_blob_hold(e->blob.bytes()))) << e->id;
  }
  // The mailbox's reference stays; a deferred entry and a pending notification hold theirs.
  EXPECT_EQ(counter(kept.blob), 1u);
  EXPECT_FALSE(queued_for_collection(kept.blob));
  EXPECT_EQ(counter(deferred.blob), 1u);
  // The entry is finished, but its notification still has to quote the original headers, so the
  // body must outlive the entry.
  EXPECT_EQ(counter(bounced.blob), 1u);
  EXPECT_FALSE(queued_for_collection(bounced.blob));
  // Delivering an entry without a held body neither creates a counter nor takes one below zero.
  EXPECT_FALSE(get(Keyspace::blob(legacy.blob.bytes())));
  EXPECT_TRUE(ok(run(blobs_->get(bounced.blob))).find("Subject: bounced") != std::string::npos);

  // Once the notification is made, the bounced message's body goes too.
  EXPECT_EQ(ok(run(queue_.process_dsn_due(store_, 1000, 16))), 1u);
  EXPECT_EQ(counter(bounced.blob), 0u);
  EXPECT_TRUE(queued_for_collection(bounced.blob));
  EXPECT_EQ(counter(deferred.blob), 1u);
}

// An operator's bounce claims the entry, fails it with the given text and delivers the
// notification within one call. It has to respect the lease of a running worker like any other
// claim.
TEST_F(Queue, OperatorBounce) {
  // Unknown id, and an in-flight record that does not decode.
  put(Keyspace::queue_inflight("broken"), "x");
  for (const char* id : {"nope", "broken"})
    EXPECT_EQ(ok(run(queue_.bounce(store_, id, "admin", "550 5.7.0 administratively cancelled: x", 100))).kind,
              BounceOutcome::Kind::NotFound);

  // A live claim is never overridden.
  claim_one_entry(make_entry("held"), 0, 100);  // lease 160
  auto held = ok(run(queue_.bounce(store_, "held", "admin", "550 5.7.0 x", 159)));
  EXPECT_EQ(held.kind, BounceOutcome::Kind::InFlight);
  EXPECT_EQ(held.lease_owner, "w1");
  EXPECT_EQ(held.lease_until, 160u);
  // At its end it is taken over and bounced.
  auto taken = ok(run(queue_.bounce(store_, "held", "admin", "550 5.7.0 administratively cancelled: spam", 160)));
  EXPECT_EQ(taken.kind, BounceOutcome::Kind::Bounced);
  EXPECT_EQ(taken.message_id, "acc-held");
  EXPECT_EQ(audit("acc-held")->state, 2);
  // The notification is already in the INBOX although the test never runs the notification pass;
  // bounce does that part itself through the store it is given.
  auto uids = ok(run(store_.list_uids("t1", "alice@example.org", "INBOX")));
  ASSERT_EQ(uids.size(), 1u);
  auto msg = *ok(run(store_.fetch("t1", "alice@example.org", "INBOX", uids[0])));
  // The status comes from the code inside the operator's text, as it would from a remote server's
  // reply.
  EXPECT_NE(msg.find("Status: 5.7.0\r\n"), std::string::npos);
  EXPECT_NE(msg.find("Diagnostic-Code: smtp; 550 5.7.0 administratively cancelled: spam\r\n"), std::string::npos);

  // A scheduled entry behind an undecodable row; an empty sender bounces
  // without a notification.
  put(Keyspace::queue_entry(1, "aaa"), "junk");
  enqueue(make_entry("quiet", ""), 50);
  // The entry is due at 50 and the call is made at 0, so a bounce does not wait for the due time.
  // The junk row ahead of it in the schedule does not end the search.
  auto quiet = ok(run(queue_.bounce(store_, "quiet", "admin", "550 5.7.0 x", 0)));
  EXPECT_EQ(quiet.kind, BounceOutcome::Kind::Bounced);
  EXPECT_EQ(audit("acc-quiet")->state, 2);
  EXPECT_FALSE(get(Keyspace::queue_inflight("quiet")));
  EXPECT_TRUE(rows(Keyspace::dsn_due_prefix()).empty());
  // The operator's claim: lease_until = now + 60 even at time 0.
  enqueue(make_entry("zero"), 5);
  // claim_one looks the entry up by id and takes it before it is due, here 5 seconds early, where
  // claim_due would pass it over.
  auto claim = ok(run(queue_.claim_one("zero", "op", 0)));
  EXPECT_EQ(claim.kind, Claim::Kind::Claimed);
  EXPECT_EQ(claim.entry.lease_until, 60u);
  EXPECT_EQ(claim.entry.lease_owner, "op");
}

}  // namespace
}  // namespace mirvak::queue
