// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Acceptance and delivery over a real store in a temporary directory, on
// both roads (copies stored one by one, and through the delivery batcher),
// with small in-test stand-ins for the filter, the scanner and the sink.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>

#include "core/bytes.hpp"
#include "core/metrics.hpp"
#include "hygiene/engine.hpp"
#include "mailauth/verifier.hpp"
#include "net/resolver.hpp"
#include "net/testing/dns_zone_server.hpp"
#include "smtp/accept.hpp"
#include "smtp/screening.hpp"
#include "smtp/deliver.hpp"
#include "smtp/flagged.hpp"
#include "smtp/testing/recording_sinks.hpp"
#include "store/keys/keyspace.hpp"
#include "store/testing/write_fixture.hpp"
#include "store/writefence.hpp"

namespace mirvak::smtp {
namespace {

// Pauses the tenants in its set, which a test changes as it goes.
class SwitchableFence : public store::WriteFence {
 public:
  bool paused(std::string_view tenant) const override {
    std::lock_guard lock(mu_);
    return paused_.contains(std::string(tenant));
  }
  std::string debug() const override { return "SwitchableFence"; }
  void set(std::set<std::string> tenants) {
    std::lock_guard lock(mu_);
    paused_ = std::move(tenants);
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> paused_;
};

class FixedFilter : public MailFilter {
 public:
  explicit FixedFilter(FilterVerdict v) : verdict_(std::move(v)) {}
  boost::asio::awaitable<FilterVerdict> filter(const FilterContext& ctx, std::string_view message) override {
    seen_rcpts = *ctx.recipients;
    seen_message = std::string(message);
    co_return verdict_;
  }
  std::vector<std::string> seen_rcpts;
  std::string seen_message;

 private:
  FilterVerdict verdict_;
};

class FixedScan : public AvScan {
 public:
  explicit FixedScan(std::optional<std::string> sig) : sig_(std::move(sig)) {}
  boost::asio::awaitable<ScanVerdict> scan(std::string_view) override { co_return ScanVerdict{sig_}; }

 private:
  std::optional<std::string> sig_;
};

class RecordingSink : public SubmitSink {
 public:
  explicit RecordingSink(std::expected<std::string, std::string> answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> submit(std::string_view account,
                                                                         std::string_view sender,
                                                                         const std::vector<std::string>& rcpts,
                                                                         std::string_view message) override {
    got_account = account;
    got_sender = sender;
    got_rcpts = rcpts;
    got_message = message;
    co_return answer_;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> submit_via(
      std::string_view, std::string_view account, std::string_view sender, const std::vector<std::string>& rcpts,
      std::string_view message) override {
    co_return co_await submit(account, sender, rcpts, message);
  }
  std::string got_account, got_sender, got_message;
  std::vector<std::string> got_rcpts;

 private:
  std::expected<std::string, std::string> answer_;
};

Recipient unresolved(const std::string& local, const std::string& domain) {
  Recipient r;
  r.local = local;
  r.domain = domain;
  return r;
}

Recipient resolved(const std::string& tenant, const std::string& local, const std::string& domain) {
  Recipient r = unresolved(local, domain);
  r.mailbox = std::pair{tenant, local + "@" + domain};
  return r;
}

const std::string kMessage =
    "From: a@remote.example\r\nTo: u@here.example\r\nSubject: hi\r\nMessage-ID: <m1@remote.example>\r\n\r\n"
    "body\r\n";

enum class Road { Direct, Batched };

class DeliveryTest : public store::testing::WriteFixture, public ::testing::WithParamInterface<Road> {
 protected:
  DeliveryTest() : fence_(std::make_shared<SwitchableFence>()) {
    EXPECT_TRUE(store_.install_write_fence(fence_));
    services_ = std::make_shared<DeliveryServices>();
    services_->hostname = "mx.here.example";
    services_->store = store_;
    if (GetParam() == Road::Batched)
      services_->batcher = std::make_shared<BatcherSlot>(
          store::batch::DeliveryBatcher::spawn_adaptive(runtime_.executor(), store_, 8, 2, 60));
  }
  ~DeliveryTest() override {
    // The batcher's workers end while the runtime and the store still run.
    if (services_ && services_->batcher)
      if (auto b = services_->batcher->get()) run(b->shutdown());
    services_.reset();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // (uid, bytes) of every message of a mailbox.
  std::vector<std::pair<std::uint64_t, std::string>> messages(const std::string& tenant, const std::string& account,
                                                              const std::string& mailbox = "INBOX") {
    auto uids = run(store_.list_uids(tenant, account, mailbox));
    EXPECT_TRUE(uids) << uids.error().to_string();
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (std::uint64_t uid : *uids) {
      auto raw = run(store_.fetch(tenant, account, mailbox, uid));
      EXPECT_TRUE(raw && *raw);
      out.emplace_back(uid, **raw);
    }
    return out;
  }

  std::string accept(MessageAcceptance& a, const TransactionRecord& rec, const std::string& message) {
    return run(a.accept(rec, message));
  }

  TransactionRecord record(std::vector<Recipient> rcpts) {
    TransactionRecord rec;
    rec.client_addr = "192.0.2.7";
    rec.helo = "client.remote.example";
    rec.sender = "a@remote.example";
    rec.rcpts = std::move(rcpts);
    return rec;
  }

  std::shared_ptr<SwitchableFence> fence_;
  std::shared_ptr<DeliveryServices> services_;
};

INSTANTIATE_TEST_SUITE_P(Roads, DeliveryTest, ::testing::Values(Road::Direct, Road::Batched),
                         [](const auto& info) { return info.param == Road::Direct ? "Direct" : "Batched"; });

TEST_P(DeliveryTest, EachRecipientGetsOneCopyAndARetryStoresNothingTwice) {
  const TransactionRecord rec = record({resolved("t1", "ann", "here.example"), resolved("t1", "bob", "here.example")});
  const MessageKey key = MessageKey::of(kMessage, rec.sender, "txn-1");

  auto first = run(deliver_all(*services_, rec, "X-Added: 1\r\n" + kMessage, key, std::nullopt, false));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{12}-1"))) << *first;
  for (const char* who : {"ann@here.example", "bob@here.example"}) {
    auto got = messages("t1", who);
    ASSERT_EQ(got.size(), 1u) << who;
    EXPECT_EQ(got[0].second, "X-Added: 1\r\n" + kMessage);
  }

  // The same message again in the same transaction (with other fields of
  // ours in front, as a new attempt may add): nothing new is stored, and the
  // reply names the copy.
  auto again = run(deliver_all(*services_, rec, "X-Added: 2\r\n" + kMessage, key, std::nullopt, false));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(messages("t1", "ann@here.example").size(), 1u);
  EXPECT_EQ(messages("t1", "bob@here.example").size(), 1u);

  // Another message, the same bytes from another sender, and above all the
  // same bytes from the same sender in another transaction, are new
  // deliveries: mail that carries nothing of its own (no Date, no
  // Message-ID) is never taken for a copy already delivered.
  const struct {
    const char* what;
    MessageKey key;
  } fresh[] = {
      {"another sender", MessageKey::of(kMessage, "b@remote.example", "txn-1")},
      {"another transaction", MessageKey::of(kMessage, rec.sender, "txn-2")},
      {"a third transaction", MessageKey::of(kMessage, rec.sender, "txn-3")},
  };
  std::size_t stored = 1;
  for (const auto& f : fresh) {
    auto other = run(deliver_all(*services_, rec, kMessage, f.key, std::nullopt, false));
    ASSERT_TRUE(other) << f.what;
    EXPECT_NE(*other, *first) << f.what;
    ++stored;
    EXPECT_EQ(messages("t1", "ann@here.example").size(), stored) << f.what;
    EXPECT_EQ(messages("t1", "bob@here.example").size(), stored) << f.what;
  }
  // Also after the copies were deleted, a new transaction stores again.
  for (const auto& [uid, bytes] : messages("t1", "ann@here.example")) {
    (void)bytes;
    ASSERT_TRUE(run(store_.purge("t1", "ann@here.example", "INBOX", uid)));
  }
  ASSERT_TRUE(run(deliver_all(*services_, rec, kMessage, MessageKey::of(kMessage, rec.sender, "txn-4"),
                              std::nullopt, false)));
  EXPECT_EQ(messages("t1", "ann@here.example").size(), 1u);
}

TEST_P(DeliveryTest, IdenticalMessagesInTwoTransactionsAreBothStored) {
  // Through acceptance as the session calls it: each transaction brings its
  // own id; a record without one gets a fresh one.
  AcceptanceConfig cfg;
  cfg.hostname = "mx.here.example";
  MessageAcceptance a(cfg, services_);
  TransactionRecord first = record({resolved("i1", "ann", "here.example")});
  first.transaction_id = "aaaa";
  TransactionRecord second = first;
  second.transaction_id = "bbbb";
  TransactionRecord unnamed = first;
  unnamed.transaction_id.clear();
  const std::string alert = "Subject: disk full\r\n\r\n/var is at 99%\r\n";
  for (const TransactionRecord* rec : {&first, &second, &unnamed, &unnamed}) {
    AcceptReply reply = run(a.accept_reply(*rec, alert));
    EXPECT_TRUE(reply.line.starts_with("250 2.6.0 queued as ")) << reply.line;
  }
  EXPECT_EQ(messages("i1", "ann@here.example").size(), 4u);
}

TEST_P(DeliveryTest, RelayedRecipientsGoToTheRelayAndDuplicatesGetOneCopy) {
  auto relay = std::make_shared<testing::RecordingSink>();
  services_->relay_sink = relay;
  AcceptanceConfig cfg;
  cfg.hostname = "mx.here.example";
  MessageAcceptance a(cfg, services_);
  Recipient far = unresolved("ann", "b.test");
  far.relay = RelayTarget{"cell-b", "mx.cell-b.test:25"};
  Recipient listed = resolved("r1", "bob", "here.example");
  listed.list = ListStamp{"<team.here.example>", "team@here.example"};
  const TransactionRecord rec = record({resolved("r1", "bob", "here.example"), far, listed, far,
                                        resolved("r1", "cat", "here.example")});
  AcceptReply reply = run(a.accept_reply(rec, kMessage));
  EXPECT_TRUE(reply.line.starts_with("250 2.6.0 queued as ")) << reply.line;
  // The relayed recipient does not refuse the message: it is relayed, once,
  // and nothing is stored for it here; the local recipients beside it are
  // stored once each, also the one named twice (directly and through a
  // group).
  EXPECT_EQ(messages("r1", "bob@here.example").size(), 1u);
  EXPECT_EQ(messages("r1", "cat@here.example").size(), 1u);
  EXPECT_TRUE(messages("b.test", "ann").empty());
  const auto calls = relay->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rcpts, std::vector<std::string>{"ann@b.test"});
}

// A temporary failure of one recipient stores the message for no recipient
// (the sender retries it for all of them), and the retry stores each once.
TEST_P(DeliveryTest, OneRecipientsTemporaryFailureStoresNoCopyAndTheRetryStoresEach) {
  const TransactionRecord rec = record({resolved("t1", "ann", "here.example"), resolved("t2", "cat", "there.example"),
                                        resolved("t1", "bob", "here.example")});
  const MessageKey key = MessageKey::of(kMessage, rec.sender, "txn");
  fence_->set({"t2"});

  auto failed = run(deliver_all(*services_, rec, kMessage, key, std::nullopt, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), store::StoreError::Kind::Policy);
  EXPECT_FALSE(failed.error().permanent());
  EXPECT_EQ(delivery_refusal(failed.error()), "451 4.7.0 451 4.3.2 mailbox temporarily unavailable, try later");
  // Neither the recipients before the failing one nor those after it have a copy.
  EXPECT_EQ(messages("t1", "ann@here.example").size(), 0u);
  EXPECT_EQ(messages("t2", "cat@there.example").size(), 0u);
  EXPECT_EQ(messages("t1", "bob@here.example").size(), 0u);

  fence_->set({});
  auto retried = run(deliver_all(*services_, rec, kMessage, key, std::nullopt, false));
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(messages("t1", "ann@here.example").size(), 1u);
  EXPECT_EQ(messages("t2", "cat@there.example").size(), 1u);
  EXPECT_EQ(messages("t1", "bob@here.example").size(), 1u);
}

TEST_P(DeliveryTest, AFailedDeliveryKeepsTheTransactionForASecondData) {
  AcceptanceConfig cfg;
  cfg.hostname = "mx.here.example";
  MessageAcceptance a(cfg, services_);
  // The session keeps the transaction, with its id, for the second DATA.
  TransactionRecord rec = record({resolved("k1", "ann", "here.example"), resolved("k2", "cat", "there.example")});
  rec.transaction_id = "0123456789abcdef0123456789abcdef";
  // The first DATA of the transaction looks for nothing stored before (and,
  // refused, stores nothing); the second looks.
  rec.first_attempt = true;
  fence_->set({"k2"});
  AcceptReply first = run(a.accept_reply(rec, kMessage));
  EXPECT_EQ(first.line, "451 4.7.0 451 4.3.2 mailbox temporarily unavailable, try later");
  EXPECT_TRUE(first.keep_transaction);
  EXPECT_EQ(messages("k1", "ann@here.example").size(), 0u);
  fence_->set({});
  rec.first_attempt = false;
  AcceptReply second = run(a.accept_reply(rec, kMessage));
  EXPECT_TRUE(second.line.starts_with("250 2.6.0 queued as ")) << second.line;
  EXPECT_FALSE(second.keep_transaction);
  EXPECT_EQ(messages("k1", "ann@here.example").size(), 1u);
  EXPECT_EQ(messages("k2", "cat@there.example").size(), 1u);
}

// Hands each recipient's message to the scheduling step, with what
// acceptance established about its sender.
class RecordingScheduling : public SchedulingSink {
 public:
  boost::asio::awaitable<void> handle(std::string_view tenant, std::string_view account, std::string_view sender,
                                      std::string_view message, const ical::itip::SenderEvidence& evidence) override {
    seen.push_back(std::string(tenant) + " " + std::string(account) + " " + std::string(sender) + " " +
                   evidence.dmarc_from.value_or("-") + " " + evidence.submitter.value_or("-") + " " +
                   std::to_string(message.size()));
    co_return;
  }
  std::vector<std::string> seen;
};

TEST_P(DeliveryTest, TheSchedulingStepGetsTheSendersEvidence) {
  auto sink = std::make_shared<RecordingScheduling>();
  services_->scheduling_sink = sink;
  const TransactionRecord rec = record({resolved("t1", "ann", "here.example"), resolved("t1", "bob", "here.example")});
  ical::itip::SenderEvidence evidence;
  evidence.dmarc_from = "org@remote.example";
  ASSERT_TRUE(run(deliver_all(*services_, rec, kMessage, MessageKey::of(kMessage, rec.sender, "txn-s"), std::nullopt,
                              false, nullptr, evidence)));
  const std::string size = std::to_string(kMessage.size());
  EXPECT_EQ(sink->seen, (std::vector<std::string>{"t1 ann@here.example a@remote.example org@remote.example - " + size,
                                                  "t1 bob@here.example a@remote.example org@remote.example - " + size}));
  // Without evidence the step is told nothing about the sender.
  sink->seen.clear();
  ASSERT_TRUE(run(deliver_all(*services_, rec, kMessage, MessageKey::of(kMessage, rec.sender, "txn-t"), std::nullopt,
                              false)));
  ASSERT_EQ(sink->seen.size(), 2u);
  EXPECT_EQ(sink->seen[0], "t1 ann@here.example a@remote.example - - " + size);
}

// Only a From address whose domain passed DMARC reaches the scheduling step
// as evidence; a forged envelope (SPF fail, no aligned signature) gives none.
TEST_P(DeliveryTest, ADmarcPassNamesItsFromAddressToTheSchedulingStep) {
  net::testing::DnsZoneServer dns{
      "remote.example. 300 IN TXT \"v=spf1 ip4:192.0.2.7 -all\"\n"
      "_dmarc.remote.example. 300 IN TXT \"v=DMARC1; p=none\"\n"};
  net::ResolverConfig rc;
  rc.upstreams = {dns.upstream()};
  rc.timeout = std::chrono::milliseconds(1500);
  auto resolver = net::Resolver::create(rc);
  ASSERT_TRUE(resolver);
  auto verifier = std::make_shared<const mailauth::Verifier>(mailauth::Verifier::with_resolver(*resolver));
  auto sink = std::make_shared<RecordingScheduling>();
  services_->scheduling_sink = sink;
  AcceptanceConfig cfg;
  cfg.hostname = "mx.here.example";
  MessageAcceptance a(cfg, services_);
  a.with_mailauth(verifier);
  const std::string msg = "From: Org <Org@remote.example>\r\nTo: u@here.example\r\nSubject: invite\r\n"
                          "Message-ID: <i1@remote.example>\r\n\r\nbody\r\n";
  TransactionRecord rec = record({resolved("s1", "u", "here.example")});
  ASSERT_TRUE(accept(a, rec, msg).starts_with("250")) << accept(a, rec, msg);
  ASSERT_FALSE(sink->seen.empty());
  EXPECT_NE(sink->seen[0].find(" a@remote.example Org@remote.example - "), std::string::npos) << sink->seen[0];

  sink->seen.clear();
  rec = record({resolved("s2", "u", "here.example")});
  rec.client_addr = "198.51.100.9";
  ASSERT_TRUE(accept(a, rec, msg).starts_with("250"));
  ASSERT_FALSE(sink->seen.empty());
  EXPECT_NE(sink->seen[0].find(" a@remote.example - - "), std::string::npos) << sink->seen[0];
}

// A message DMARC quarantines into Junk is accepted and delivered like any
// other: the flow counters count it.
TEST_P(DeliveryTest, ADmarcQuarantineCountsAsAcceptedAndDelivered) {
  net::testing::DnsZoneServer dns{
      "remote.example. 300 IN TXT \"v=spf1 ip4:192.0.2.7 -all\"\n"
      "_dmarc.remote.example. 300 IN TXT \"v=DMARC1; p=quarantine\"\n"};
  net::ResolverConfig rc;
  rc.upstreams = {dns.upstream()};
  rc.timeout = std::chrono::milliseconds(1500);
  auto resolver = net::Resolver::create(rc);
  ASSERT_TRUE(resolver);
  auto verifier = std::make_shared<const mailauth::Verifier>(mailauth::Verifier::with_resolver(*resolver));
  AcceptanceConfig cfg;
  cfg.hostname = "mx.here.example";
  cfg.mailauth_enforce = true;
  MessageAcceptance a(cfg, services_);
  a.with_mailauth(verifier);
  const std::string msg = "From: Org <org@remote.example>\r\nTo: u@here.example\r\nSubject: s\r\n\r\nbody\r\n";
  TransactionRecord rec = record({resolved("q1", "u", "here.example")});
  rec.client_addr = "198.51.100.9";
  const std::uint64_t accepted = core::metrics::MESSAGES_ACCEPTED.value();
  const std::uint64_t delivered = core::metrics::MESSAGES_DELIVERED.value();
  EXPECT_EQ(accept(a, rec, msg), "250 2.6.0 queued (quarantined)");
  EXPECT_EQ(messages("q1", "u@here.example", "Junk").size(), 1u);
  EXPECT_EQ(core::metrics::MESSAGES_ACCEPTED.value(), accepted + 1);
  EXPECT_EQ(core::metrics::MESSAGES_DELIVERED.value(), delivered + 1);
}

TEST_P(DeliveryTest, EveryAcceptedMessageIsCountedOnceForItsSenderDomain) {
  // The accepted outcome is handed to the reputation writer once the
  // copies are stored, without the reply waiting for it: once per 250,
  // never for a 451.
  AcceptanceConfig cfg;
  cfg.hostname = "mx.here.example";
  MessageAcceptance a(cfg, services_);
  const auto hygiene = std::make_shared<const hygiene::Hygiene>(db_, 60, 5, false);
  a.with_hygiene(hygiene);
  const auto accepted = [&] {
    run(hygiene->settle());
    auto v = get(store::Keyspace::hyg_rep("remote.example"));
    EXPECT_TRUE(!v || v->size() == 16);
    return v ? core::get_be64(*v).value_or(0) : 0;
  };

  TransactionRecord one = record({resolved("r1", "ann", "here.example")});
  EXPECT_TRUE(accept(a, one, kMessage).starts_with("250 2.6.0 queued as "));
  EXPECT_EQ(accepted(), 1u);

  // The middle recipient fails first: no count; the second DATA stores
  // only what is missing (the last recipient's copy is already there, so
  // nothing carries the count) and counts the message once.
  TransactionRecord three = record({resolved("r1", "ann", "here.example"), resolved("r2", "cat", "there.example"),
                                    resolved("r1", "bob", "here.example")});
  three.transaction_id = "fedcba9876543210fedcba9876543210";
  fence_->set({"r2"});
  EXPECT_TRUE(accept(a, three, kMessage).starts_with("451 "));
  EXPECT_EQ(accepted(), 1u);
  fence_->set({});
  EXPECT_TRUE(accept(a, three, kMessage).starts_with("250 2.6.0 queued as "));
  EXPECT_EQ(accepted(), 2u);

  // Messages to two recipients: each counted once.
  for (int i = 0; i < 5; ++i) {
    TransactionRecord two = record({resolved("r1", "dan", "here.example"), resolved("r2", "eve", "there.example")});
    EXPECT_TRUE(accept(a, two, kMessage).starts_with("250 2.6.0 queued as "));
  }
  EXPECT_EQ(accepted(), 7u);
  EXPECT_EQ(messages("r1", "dan@here.example").size(), 5u);
  EXPECT_EQ(messages("r2", "eve@there.example").size(), 5u);
  auto v = get(store::Keyspace::hyg_rep("remote.example"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->substr(8), core::be64(0));  // nothing refused
}

TEST_P(DeliveryTest, FilterVerdictsDecideTheReplyAndWhereCopiesGo) {
  struct Case {
    const char* name;
    FilterVerdict verdict;
    bool fail_open;
    std::string reply_prefix;
    const char* mailbox;  // where the copy lands; nullptr: nothing stored
  };
  const Case cases[] = {
      {"deliver", {FilterVerdict::Kind::Deliver, "", {{"A", "1"}, {"B", "2"}}}, false, "250 2.6.0 queued as ", "INBOX"},
      {"refuse", {FilterVerdict::Kind::Refuse, "550 5.7.1 not wanted here", {}}, false, "550 5.7.1 not wanted here", nullptr},
      {"defer", {FilterVerdict::Kind::Defer, "451 4.7.1 later please", {}}, false, "451 4.7.1 later please", nullptr},
      {"quarantine", {FilterVerdict::Kind::Quarantine, "looks odd", {}}, false, "250 2.6.0 queued as ", "Junk"},
      {"unreachable, defer", {FilterVerdict::Kind::NoVerdict, "unreachable", {}}, false,
       "451 4.7.1 content filter unavailable, try later", nullptr},
      {"unreachable, accept", {FilterVerdict::Kind::NoVerdict, "timeout", {}}, true, "250 2.6.0 queued as ", "INBOX"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tenant = "f" + std::to_string(n++);
    const std::string account = "u@here.example";
    AcceptanceConfig cfg;
    cfg.hostname = "mx.here.example";
    auto filter = std::make_shared<FixedFilter>(c.verdict);
    MessageAcceptance a(cfg, services_);
    a.with_filter(filter, c.fail_open);
    const std::string reply = accept(a, record({resolved(tenant, "u", "here.example")}), kMessage);
    EXPECT_TRUE(reply.starts_with(c.reply_prefix)) << reply;
    EXPECT_EQ(filter->seen_rcpts, std::vector<std::string>{account});
    const auto inbox = messages(tenant, account, "INBOX");
    const auto junk = messages(tenant, account, "Junk");
    if (!c.mailbox) {
      EXPECT_TRUE(inbox.empty() && junk.empty());
      continue;
    }
    const auto& stored = std::string(c.mailbox) == "Junk" ? junk : inbox;
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(inbox.size() + junk.size(), 1u);
    const std::string& raw = stored[0].second;
    EXPECT_TRUE(raw.ends_with(kMessage));
    // The filter's fields in front, in its order, then our trace.
    if (!c.verdict.add_headers.empty()) {
      EXPECT_TRUE(raw.starts_with("A: 1\r\nB: 2\r\nReceived: from ")) << raw;
    }
    EXPECT_NE(raw.find("by mx.here.example (Quorvel) with ESMTP;"), std::string::npos) << raw;
  }
}

TEST_P(DeliveryTest, RefusalsBeforeDelivery) {
  AcceptanceConfig cfg;
  cfg.hostname = "mx.here.example";
  {
    MessageAcceptance a(cfg, services_);
    a.with_av(std::make_shared<FixedScan>("Eicar-Test-Signature"));
    EXPECT_EQ(accept(a, record({resolved("v", "u", "here.example")}), kMessage),
              "554 5.7.1 message refused: virus detected (Eicar-Test-Signature)");
    EXPECT_TRUE(messages("v", "u@here.example").empty());
  }
  {
    // A recipient that resolved to no account (RCPT refuses those; this
    // record is made by hand) is never stored under a tenant made up from
    // its domain.
    MessageAcceptance a(cfg, services_);
    Recipient stranger = unresolved("nobody", "here.example");
    EXPECT_EQ(accept(a, record({resolved("w", "u", "here.example"), stranger}), kMessage),
              "550 5.1.1 <nobody@here.example>: no such user here");
    EXPECT_TRUE(messages("w", "u@here.example").empty());
    EXPECT_TRUE(messages("here.example", "nobody").empty());
  }
}

TEST(Submission, SinkAnswersBecomeTheReply) {
  struct Case {
    std::expected<std::string, std::string> answer;
    std::string reply;
  };
  const Case cases[] = {
      {"Q1", "250 2.6.0 queued as Q1"},
      {std::unexpected("550 5.7.1 sender not allowed"), "550 5.7.1 sender not allowed"},
      {std::unexpected("421 4.3.2 closing"), "421 4.3.2 closing"},
      {std::unexpected("queue is full"), "451 4.3.0 submission failed, try later"},
      {std::unexpected("5x0 nope"), "451 4.3.0 submission failed, try later"},
      {std::unexpected("550"), "451 4.3.0 submission failed, try later"},
      {std::unexpected(""), "451 4.3.0 submission failed, try later"},
  };
  net::Runtime rt(1);
  for (const Case& c : cases) {
    auto sink = std::make_shared<RecordingSink>(c.answer);
    AcceptanceConfig cfg;
    cfg.hostname = "msa.here.example";
    cfg.submission_trace = SubmissionTrace::Private;
    MessageAcceptance a(cfg, nullptr);
    a.with_submission_sink(sink);
    // Screening never runs on the submission road.
    a.with_av(std::make_shared<FixedScan>("Eicar"));
    TransactionRecord rec;
    rec.client_addr = "192.0.2.9";
    rec.helo = "laptop";
    rec.authenticated = "u@here.example";
    rec.sender = "u@here.example";
    rec.rcpts = {unresolved("x", "remote.example"), unresolved("y", "remote.example")};
    EXPECT_EQ(rt.block_on(a.accept(rec, kMessage)), c.reply);
    EXPECT_EQ(sink->got_account, "u@here.example");
    EXPECT_EQ(sink->got_rcpts, (std::vector<std::string>{"x@remote.example", "y@remote.example"}));
    EXPECT_TRUE(sink->got_message.starts_with("Received: by msa.here.example (Quorvel) with ESMTPA;\r\n\t"))
        << sink->got_message;
    EXPECT_TRUE(sink->got_message.ends_with(kMessage));
  }
}

TEST(AcceptParts, DeliveryRefusalTexts) {
  std::string long_text = "first line\r\nsecond" + std::string(300, 'x');
  std::string expect_long = "550 5.7.0 first line  second" + std::string(200 - 18, 'x');
  struct Case {
    store::StoreError error;
    std::string reply;
  };
  const Case cases[] = {
      {store::StoreError::policy(true, long_text), expect_long},
      {store::StoreError::policy(false, "  over quota \x01 "), "451 4.7.0 over quota"},
      {store::StoreError::policy(true, "caf\xc3\xa9"), "550 5.7.0 caf"},
      {store::StoreError::fdb("commit_unknown_result"), "451 4.3.0 storage unavailable, try later"},
      {store::StoreError::blob("object store down"), "451 4.3.0 storage unavailable, try later"},
      {store::StoreError::too_large(10, 5), "451 4.3.0 storage unavailable, try later"},
  };
  for (const Case& c : cases) EXPECT_EQ(delivery_refusal(c.error), c.reply) << c.error.debug();
}

TEST(AcceptParts, ClientFacingSinkErrors) {
  for (const char* yes : {"550 5.7.1 x", "451 ", "421 4.3.2 bye"}) EXPECT_TRUE(sink_error_is_client_facing(yes)) << yes;
  for (const char* no : {"550", "250 ok", "5a0 x", "55 0 x", "550-x", ""})
    EXPECT_FALSE(sink_error_is_client_facing(no)) << no;
}

TEST(AcceptParts, OwnAuthenticationResultsAreRemoved) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::string body = "\r\nAuthentication-Results: mx.here.example; in the body\r\n";
  const Case cases[] = {
      {"Subject: a\r\n" + body, std::nullopt},
      {"Authentication-Results: mx.here.example; spf=pass\r\nSubject: a\r\n" + body, "Subject: a\r\n" + body},
      // Folded value, other letter case, white space before the colon.
      {"AUTHENTICATION-RESULTS :\r\n  MX.Here.Example;\r\n\tdkim=pass\r\nSubject: a\r\n" + body,
       "Subject: a\r\n" + body},
      // Another host's results stay; a longer name that starts with ours stays.
      {"Authentication-Results: relay.example; spf=none\r\nAuthentication-Results: mx.here.example.evil; x\r\n"
       "Authentication-Results: mx.here.example (comment); y\r\n" + body,
       "Authentication-Results: relay.example; spf=none\r\nAuthentication-Results: mx.here.example.evil; x\r\n" +
           body},
      // LF-only lines.
      {"Authentication-Results: mx.here.example; a\nX: 1\n\nbody\n", "X: 1\n\nbody\n"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_own_authentication_results(c.in, "mx.here.example"), c.out) << c.in;
}

TEST(AcceptParts, SummaryAndIds) {
  const ParsedSummary s = parse_summary(kMessage);
  EXPECT_TRUE(s.parse_ok);
  EXPECT_EQ(s.message_id, "m1@remote.example");

  const MessageKey key = MessageKey::of(kMessage, "a@remote.example", "t1");
  const Recipient r = resolved("t", "ann", "here.example");
  const std::string id = accept_id(key, 3, r);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}-3-here\\.example-[0-9a-f]{32}"))) << id;
  EXPECT_EQ(id, accept_id(MessageKey::of(kMessage, "a@remote.example", "t1"), 3, r));  // within a transaction
  EXPECT_NE(id, accept_id(MessageKey::of(kMessage, "a@remote.example", "t2"), 3, r));  // another transaction
  EXPECT_NE(id, accept_id(key, 3, resolved("t", "bob", "here.example")));
  Recipient detailed = r;
  detailed.detail = "work";
  EXPECT_NE(id, accept_id(key, 3, detailed));
  EXPECT_NE(id, accept_id(MessageKey::of(kMessage, "b@remote.example", "t1"), 3, r));
  // A domain that could not stand in an append token is written as a digest.
  const std::string odd = accept_id(key, 0, resolved("t", "u", "b\xc3\xbc" "cher.example"));
  EXPECT_TRUE(std::regex_match(odd, std::regex("[0-9a-f]{12}-0-[0-9a-f]{16}-[0-9a-f]{32}"))) << odd;
}

}  // namespace
}  // namespace mirvak::smtp
