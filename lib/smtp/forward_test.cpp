// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "smtp/forward.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/msgtext.hpp"
#include "kv/testing/kv_testing.hpp"
#include "smtp/testing/recording_sinks.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"
#include "store/keys/values.hpp"

namespace mirvak::smtp {
namespace {

using kv::testing::run_sync;
using admin::Coexistence;
using admin::MigrationPhase;
using testing::SinkCall;

// Gives each test a new database in its own temporary directory, a store on top of it, and one
// recording sink per role, so a test can see which sink a copy reached.
class ForwardTest : public ::testing::Test {
 protected:
  ForwardTest() : db_(open()), store_(db_, nullptr) {
    sinks_.hostname = "mx.ours.org";
    sinks_.redirect = &redirect_sink_;
    sinks_.relay = &relay_sink_;
    sinks_.coexistence = &coexistence_sink_;
  }
  // Sets the same error text on all three sinks, and nullopt clears it again. It stays in force
  // for later calls in the same test.
  void fail(std::optional<std::string> text) {
    redirect_sink_.fail = relay_sink_.fail = coexistence_sink_.fail = std::move(text);
  }
  kv::Database open() {
    kv::EmbeddedOptions options;
    options.sync = false;
    auto db = kv::Database::open(dir_.sub("db"), options);
    // Runs from the constructor's initialiser list, where gtest's fatal assertions cannot be used,
    // so a failed open is thrown.
    if (!db) throw std::runtime_error(db.error().message());
    return *db;
  }
  // Builds a message with exactly `n` Received fields: 24 is the last count that may be forwarded
  // and 25 the first that is stopped.
  static std::string with_hops(int n) {
    std::string m;
    for (int i = 0; i < n; ++i) m += "Received: from h" + std::to_string(i) + "\r\n";
    return m + "Subject: s\r\n\r\nbody\r\n";
  }

  // The declaration order matters: members are initialised from top to bottom, open() uses `dir_`,
  // and the store is built from `db_`. Destruction runs the other way, so the directory goes after
  // the database.
  kv::testing::TempDir dir_;
  kv::Database db_;
  store::Store store_;
  ForwardSinks sinks_;
  testing::RecordingSink redirect_sink_, relay_sink_, coexistence_sink_;
};

TEST_F(ForwardTest, GroupForwardCopy) {
  const std::string msg = "From: x@y.org\r\nSubject: s\r\n\r\nb";
  run_sync(forward_group_copies(sinks_, "<team.ex.org>", "team@ex.org", "owner@ex.org", {"a@far.org", "b@far.org"},
                                msg));
  auto redirected = redirect_sink_.calls();
  // Two remote members, one submission that carries both.
  ASSERT_EQ(redirected.size(), 1u);
  const SinkCall& c = redirected[0];
  // No authenticated account is given; the list appears in `sent_for` instead, as mail sent on.
  EXPECT_EQ(c.account, "");
  ASSERT_TRUE(c.sent_for);
  EXPECT_EQ(c.sent_for->address, "team@ex.org");
  EXPECT_EQ(c.sent_for->kind, SentFor::Kind::SentOn);
  EXPECT_EQ(c.sender, "owner@ex.org");
  EXPECT_EQ(c.rcpts, (std::vector<std::string>{"a@far.org", "b@far.org"}));
  EXPECT_EQ(c.message.rfind("Received: by mx.ours.org (Quorvel) with ESMTP id team@ex.org;\r\n\t", 0), 0u);
  const std::size_t end = c.message.find(" +0000\r\n");
  ASSERT_NE(end, std::string::npos);
  // The searched text " +0000\r\n" is 8 bytes long, so end + 8 is the first byte after the new
  // Received field. Comparing the whole remainder proves that the original message follows the
  // list fields unchanged.
  EXPECT_EQ(c.message.substr(end + 8), "List-Id: <team.ex.org>\r\nList-Post: <mailto:team@ex.org>\r\nPrecedence: list\r\n" + msg);

  // Failures and the loop guard are logged; nothing ends the delivery.
  core::log::Capture cap(core::log::Level::warn);
  fail("queue refused");
  run_sync(forward_group_copies(sinks_, "<t>", "t@ex.org", "o@ex.org", {"a@far.org"}, msg));
  EXPECT_TRUE(cap.contains("group forward to remote members failed"));
  run_sync(forward_group_copies(sinks_, "<t>", "t@ex.org", "o@ex.org", {"a@far.org"}, with_hops(25)));
  EXPECT_TRUE(cap.contains("group forward suppressed: too many Received hops (loop guard)"));
  // The sink records a call even when it fails: one success and one refusal make 2. The message
  // with 25 hops never reached it.
  EXPECT_EQ(redirect_sink_.calls().size(), 2u);
  ForwardSinks none;
  run_sync(forward_group_copies(none, "<t>", "t@ex.org", "o@ex.org", {"a@far.org"}, msg));
  EXPECT_TRUE(cap.contains("group has remote members but no outbound sink is configured"));
}

// Walks through the three outcomes of a redirect: sent, kept locally, and failed.
TEST_F(ForwardTest, SieveRedirectHopLimitAndFailures) {
  const std::optional<std::string> seal = "ARC-Seal: i=1\r\n";
  // 24 hops: sent, with the null sender kept and the ARC set after the Received field.
  auto sent = run_sync(sieve_redirect(sinks_, "bob@ex.org", "bob@ex.org", "acc-1", seal, with_hops(24), "", {"far@x.org"}));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  auto redirected = redirect_sink_.calls();
  ASSERT_EQ(redirected.size(), 1u);
  EXPECT_EQ(redirected[0].sender, "");
  EXPECT_EQ(redirected[0].account, "");
  ASSERT_TRUE(redirected[0].sent_for);
  EXPECT_EQ(redirected[0].sent_for->address, "bob@ex.org");
  EXPECT_EQ(redirected[0].sent_for->kind, SentFor::Kind::SentOn);
  EXPECT_NE(redirected[0].message.find("+0000\r\nARC-Seal: i=1\r\nReceived: from h0"), std::string::npos);
  // The copy itself now carries 25 fields: a server that redirects it back stops there.
  EXPECT_EQ(core::received::count(redirected[0].message), 25u);
  // Sends the forwarded copy back in, as a looping server would. The same sinks accepted it one
  // hop earlier, so the false comes from the hop limit.
  EXPECT_FALSE(*run_sync(sieve_redirect(sinks_, "bob@ex.org", "bob@ex.org", "acc-1", seal, redirected[0].message, "",
                                        {"far@x.org"})));

  // No sink: not sent (kept locally); a refusal ends the delivery.
  ForwardSinks none;
  EXPECT_FALSE(*run_sync(sieve_redirect(none, "bob@ex.org", "bob@ex.org", "a", {}, with_hops(0), "s@x", {"far@x.org"})));
  fail("queue refused");
  // The text does not begin with 5, so it counts as a failed attempt and not as a refusal.
  auto refused = run_sync(sieve_redirect(sinks_, "bob@ex.org", "bob@ex.org", "a", {}, with_hops(0), "s@x", {"far@x.org"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), store::StoreError::Kind::Fdb);
  EXPECT_EQ(refused.error().to_string(), "fdb: redirect enqueue failed: queue refused");
  // The pipeline's refusal to send on for this account: kept locally.
  fail("550 5.7.1 ex.org: this domain is not held by the account's tenant, so it sends no mail");
  // The same call as before with a reply that begins with 5: now a value is returned, and it is
  // false, so the message stays local.
  auto kept = run_sync(sieve_redirect(sinks_, "bob@ex.org", "bob@ex.org", "a", {}, with_hops(0), "s@x", {"far@x.org"}));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
}

TEST_F(ForwardTest, CellRelayRecordsTheAuditState) {
  // The counter is global to the process, so the test compares the difference and not the absolute
  // value.
  const auto relayed0 = core::metrics::CELL_RELAYED.value();
  auto ok = run_sync(relay_to_cell(sinks_, store_, "Bob@ex.org", "cell-2", "smtp.cell2:25", "acc-9", {},
                                   with_hops(3), "s@x.org"));
  ASSERT_TRUE(ok) << ok.error().to_string();
  auto relayed = relay_sink_.calls();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].next_hop, "smtp.cell2:25");
  EXPECT_EQ(relayed[0].rcpts, std::vector<std::string>{"Bob@ex.org"});
  EXPECT_EQ(core::metrics::CELL_RELAYED.value() - relayed0, 1u);
  const std::string key = store::Keyspace::audit("acc-9");
  // Reads the stored record directly from the database, which shows that the audit state was
  // committed and not just reported as set.
  auto audit = run_sync(db_.run(
      [&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
        co_return co_await tr.get(key);
      }));
  ASSERT_TRUE(audit && *audit);
  EXPECT_EQ(store::decode_audit(**audit)->state, store::kAuditDelivered);

  struct Case {
    ForwardSinks sinks;
    int hops;
    bool fail;
    std::string error;
  };
  // One row per refusal, in the order the function meets them: hop limit, missing sink, failed
  // enqueue. The copies of `sinks_` point to the fixture's sinks, so fail() still acts on them.
  const std::vector<Case> cases = {
      {sinks_, 25, false, "fdb: cross-cell relay hop limit"},
      {ForwardSinks{}, 0, false, "fdb: no relay sink for a routed recipient"},
      {sinks_, 0, true, "fdb: relay enqueue failed: cell down"},
  };
  for (const auto& c : cases) {
    // Set anew for each row, so that an error text from one row does not carry over to the next.
    fail(c.fail ? std::optional<std::string>("cell down") : std::nullopt);
    auto r = run_sync(relay_to_cell(c.sinks, store_, "b@ex.org", "c", "e", "acc-x", {}, with_hops(c.hops), ""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// Covers the overloads that take DeliveryServices, checking that they pick the right sink and pass
// the recipient's fields on.
TEST_F(ForwardTest, DeliveryStepsUseTheServicesSinks) {
  DeliveryServices svc;
  svc.hostname = "mx.ours.org";
  svc.store = store_;
  // One sink serves both redirect and relay, so all calls end up in a single list whose growing
  // size shows each step: 2 group forwards, 1 cell relay, 1 Sieve redirect.
  auto sink = std::make_shared<testing::RecordingSink>();
  svc.redirect_sink = sink;
  svc.relay_sink = sink;

  TransactionRecord record;
  record.forwards.push_back({ListStamp{"<a.ex.org>", "a@ex.org"}, "owner-a@ex.org", {"x@far.org"}});
  record.forwards.push_back({ListStamp{"<b.ex.org>", "b@ex.org"}, "owner-b@ex.org", {"y@far.org", "z@far.org"}});
  run_sync(forward_group_copies(svc, record, "Subject: s\r\n\r\nb"));
  auto calls = sink->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].sender, "owner-b@ex.org");
  EXPECT_NE(calls[1].message.find("List-Id: <b.ex.org>\r\n"), std::string::npos);

  Recipient r;
  r.local = "Bob";
  r.domain = "ex.org";
  EXPECT_FALSE(has_relay_target(r));
  r.relay = RelayTarget{"cell-7", "cell7.example:25"};
  EXPECT_TRUE(has_relay_target(r));
  ASSERT_TRUE(run_sync(relay_recipient(svc, r, "Subject: s\r\n\r\nb", "", "acc-7", std::nullopt)));
  calls = sink->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].next_hop, "cell7.example:25");
  EXPECT_EQ(calls[2].rcpts, std::vector<std::string>{"Bob@ex.org"});
  // This recipient has no mailbox, so the redirect is sent on for its own address.
  EXPECT_TRUE(*run_sync(sieve_redirect(svc, r, {"far@x.org"}, "Subject: s\r\n\r\nb", "", "acc-8", std::nullopt)));
  EXPECT_EQ(sink->calls().size(), 4u);
}

TEST_F(ForwardTest, CoexistenceCopies) {
  // Captures from info level up, so the empty event list below proves that inactive phases log
  // nothing at all, not even a success line.
  core::log::Capture cap(core::log::Level::info);
  auto copy = [&](std::optional<Coexistence> co, std::string body = with_hops(0)) {
    run_sync(relay_coexistence_copy(sinks_, co, "bob@ex.org", "bob@ex.org", body, "s@x.org"));
  };
  copy(std::nullopt);
  copy(Coexistence{MigrationPhase::Migrating, "old@legacy.org", ""});
  copy(Coexistence{MigrationPhase::Cutover, "old@legacy.org", ""});
  EXPECT_TRUE(coexistence_sink_.calls().empty());
  EXPECT_TRUE(cap.events().empty());

  // A target without a host: the sink is given no next hop, which it records as an empty string.
  copy(Coexistence{MigrationPhase::Dual, "old@legacy.org", ""});
  auto coexisted = coexistence_sink_.calls();
  ASSERT_EQ(coexisted.size(), 1u);
  EXPECT_EQ(coexisted[0].next_hop, "");
  ASSERT_TRUE(coexisted[0].sent_for);
  EXPECT_EQ(coexisted[0].sent_for->address, "bob@ex.org");
  EXPECT_EQ(coexisted[0].rcpts, std::vector<std::string>{"old@legacy.org"});
  EXPECT_EQ(coexisted[0].message.rfind("Received: by mx.ours.org (Quorvel) with ESMTP id coexistence;", 0), 0u);

  // The reverse case, a host without a target. The recipient's own address is allowed here because
  // the host sends the copy elsewhere, and the spaces around the host are trimmed.
  copy(Coexistence{MigrationPhase::RolledBack, "", " legacy.ex.org:2525 "});
  coexisted = coexistence_sink_.calls();
  ASSERT_EQ(coexisted.size(), 2u);
  EXPECT_EQ(coexisted[1].next_hop, "legacy.ex.org:2525");
  EXPECT_EQ(coexisted[1].rcpts, std::vector<std::string>{"bob@ex.org"});

  // With neither target nor host the copy would return to the same mailbox.
  copy(Coexistence{MigrationPhase::Dual, "", ""});
  EXPECT_TRUE(cap.contains("coexistence relay target is this mailbox with no legacy host; refusing to relay"));
  // Differs from our hostname in case and has a port, and is still recognised as this server.
  copy(Coexistence{MigrationPhase::Dual, "", "MX.Ours.ORG:25"});
  EXPECT_TRUE(cap.contains("coexistence relay_host names this server; refusing to relay to ourselves"));
  copy(Coexistence{MigrationPhase::Dual, "old@legacy.org", ""}, with_hops(25));
  EXPECT_TRUE(cap.contains("coexistence relay suppressed (hop limit; dual-delivery loop suspected)"));
  // Still the 2 copies from before, so none of the three refused cases reached the sink.
  EXPECT_EQ(coexistence_sink_.calls().size(), 2u);
  fail("legacy down");
  copy(Coexistence{MigrationPhase::Dual, "old@legacy.org", ""});
  EXPECT_TRUE(cap.contains("coexistence relay enqueue FAILED; the legacy system will not see this message"));
}

}  // namespace
}  // namespace mirvak::smtp
