// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "msa/msa.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <latch>

#include "core/metrics.hpp"
#include "core/time.hpp"
#include "hygiene/outbound.hpp"
#include "kv/testing/kv_testing.hpp"
#include "links/testing/clamd_peer.hpp"
#include "admin/dkimkeys/dkimkeys.hpp"
#include "msa/dkim.hpp"
#include "msa/mailav.hpp"
#include "msa/producers.hpp"
#include "admin/domains/settings_source.hpp"
#include "admin/registry/settings_source.hpp"
#include "settings/resolver.hpp"
#include "net/blocking.hpp"
#include "net/runtime.hpp"
#include "smtp/delivery_steps.hpp"
#include "store/keys/keyspace.hpp"
#include "store/records/meter.hpp"
#include "store/writefence.hpp"

namespace mirvak::msa {
namespace {

using kv::testing::run_sync;
using store::Keyspace;

// Reads the command's standard output in chunks of up to 4096 bytes until fread returns 0, then
// closes the pipe. The exit status is not passed on, so a caller judges a command by what it
// printed or left on disk.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Pauses tenants while `on` is set.
class SwitchFence : public store::WriteFence {
 public:
  // Names one tenant on purpose: with the fence on, copies for t-hosted fail while those for
  // t-other are still written, which is how a test gets a submission that stops halfway. The flag
  // is atomic because the test thread flips it while store work may run on a runtime's threads.
  bool paused(std::string_view tenant) const override { return on.load() && tenant == "t-hosted"; }
  std::string debug() const override { return "SwitchFence"; }
  std::atomic<bool> on{false};
};

class Scanner : public smtp::AvScan {
 public:
  // A verdict that carries a name means infected, a default one means nothing was found. The name
  // comes back in the client's reply, so Test.Sig here must match the "virus detected (Test.Sig)"
  // text in Refusals.
  boost::asio::awaitable<smtp::ScanVerdict> scan(std::string_view message) override {
    if (message.find("INFECTED") != std::string_view::npos) co_return smtp::ScanVerdict{"Test.Sig"};
    co_return smtp::ScanVerdict{};
  }
};

// GoogleTest builds a new fixture for each test, so a test starts with its own directory,
// database, empty queue and empty mailboxes. That is why tests can expect absolute counts and uid
// 1, while loops inside one test must compare against a count taken earlier.
class Pipeline : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, not of this list. open() and the blob
  // store read dir_ and pool_, so those two must stay declared ahead of db_ and store_.
  Pipeline()
      : pool_(2),
        db_(open()),
        store_(db_, store::BlobStore::open_files(dir_.sub("blobs"), pool_)),
        registry_(db_),
        queue_(db_) {
    // The fence starts switched off, so the setup below and most tests write freely. The store and
    // the fixture share the same object, and a test pauses the store by setting fence_->on.
    fence_ = std::make_shared<SwitchFence>();
    (void)store_.install_write_fence(fence_);
    // A domain record without an "ownership" object counts as proved, which lets alice send from
    // hosted.example. A record whose ownership holds nothing but a token does not, as
    // SenderDomainsMustBeProvedAndHeld shows.
    put(Keyspace::domain_index("hosted.example"),
        R"({"domainId":"dom-hosted","domain":"hosted.example","tenant":"t-hosted"})");
    admin::TenantRecord t;
    t.id = "t-hosted";
    t.name = "hosted";
    t.plan_id = "plan";
    t.home_cell = "cell-1";
    put(Keyspace::prov_tenant("t-hosted"), t.encode());
    EXPECT_TRUE(run_sync(
        registry_.create_account_full("t-hosted", "alice", "hosted.example", "dom-hosted", "alice", {}, 1 << 30)));
    EXPECT_TRUE(run_sync(registry_.create_account_full("t-hosted", "bob", "hosted.example", "dom-hosted", "bob",
                                                       {"robert@hosted.example"}, 1 << 30)));
    // A second tenant, which the write fence never pauses.
    put(Keyspace::domain_index("other.example"),
        R"({"domainId":"dom-other","domain":"other.example","tenant":"t-other"})");
    // The record is reused, so plan and home cell carry over from the first tenant; id and name
    // are what differ.
    t.id = "t-other";
    t.name = "other";
    put(Keyspace::prov_tenant("t-other"), t.encode());
    EXPECT_TRUE(run_sync(
        registry_.create_account_full("t-other", "carol", "other.example", "dom-other", "carol", {}, 1 << 30)));
    // openssl writes the key to this file and its messages are discarded, so the text shell()
    // returns is of no interest. The key is read back from the file, and the openssl program must
    // therefore be on the path where the tests run.
    const std::string key = dir_.sub("dkim.pem");
    shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + key + " 2>/dev/null");
    std::ifstream in(key);
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    // The platform signer has the domain platform.example and the selector s1. Tests recognise its
    // signature by "d=platform.example" and tell it from a hosted domain's own key that way.
    signer_ = std::make_shared<const mailauth::DkimSignerRsa>(
        mailauth::DkimSignerRsa::from_pkcs8_pem(pem, "platform.example", "s1").value());
  }

  // Runs from the constructor's initializer list before db_ exists, so it may use dir_ and pool_
  // but none of the members declared after them.
  kv::Database open() {
    kv::EmbeddedOptions options;
    options.sync = false;
    return kv::Database::open(dir_.sub("db"), options).value();
  }
  // Writes a raw record under a key without going through a registry, so tests can set up states
  // the registry would refuse. ASSERT_TRUE leaves put() alone on failure, not the calling test:
  // the failure is recorded and the test goes on.
  void put(const std::string& k, const std::string& v) {
    // The lambda is a coroutine that captures k and v by reference. That holds because run_sync
    // returns after the transaction is done, while the lambda and both strings are still alive.
    ASSERT_TRUE(run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.set(k, v);
      co_return kv::Result<void>{};
    })));
  }
  // MsaServices is filled by position, so a nullptr stands for a service that is switched off. The
  // sixth place is the platform signer, the seventh the resolver for domain keys, the eighth the
  // caps and the ninth the settings resolver. A field inserted in the middle would shift these
  // arguments here and in the tests that build the struct themselves.
  std::shared_ptr<MsaSink> sink(bool with_signer = true, std::shared_ptr<const hygiene::OutboundLimits> limits = {}) {
    return MsaSink::create(MsaServices{registry_, store_, queue_, std::make_shared<Scanner>(), nullptr,
                                       with_signer ? signer_ : nullptr, nullptr, std::move(limits), nullptr});
  }
  // Listing leaves the entries claimable: tests call this first and still get the same entries
  // from claim_due afterwards.
  std::vector<queue::QueueItem> queued() { return run_sync(queue_.list(100)).value(); }
  // The tenant is part of a mailbox's coordinates. The default fits alice and bob; for carol a
  // caller must pass "t-other", or it counts a different mailbox.
  std::uint64_t inbox_count(const std::string& account, const std::string& tenant = "t-hosted") {
    return run_sync(store_.message_count(tenant, account, "INBOX")).value();
  }
  // The outer value() unwraps the result of the call, the inner one the message itself, so a
  // missing uid fails the test instead of giving an empty string.
  std::string fetch_inbox(const std::string& account, std::uint64_t uid) {
    return run_sync(store_.fetch("t-hosted", account, "INBOX", uid)).value().value();
  }
  // Meters are kept per day, numbered as whole days since the epoch: 172800 seconds / 86400 is day
  // 2. First and last day are the same here, so at most today's row is read, and a counter that
  // was never touched has no row and reads as 0.
  std::int64_t meter(store::meter::Counter c) {
    const std::uint64_t day = static_cast<std::uint64_t>(core::now_secs()) / 86400;
    auto rows = run_sync(store_.list_meters("t-hosted", c, day, day)).value();
    return rows.empty() ? 0 : rows.front().second;
  }

  // Declared first, so it is destroyed last: the database and the blob store close their files
  // before the directory they live in goes away.
  kv::testing::TempDir dir_;
  net::BlockingPool pool_;
  kv::Database db_;
  store::Store store_;
  admin::ProvisionRegistry registry_;
  queue::OutboundQueue queue_;
  std::shared_ptr<SwitchFence> fence_;
  // Shared and const, so several sinks can sign with the same key. A null Signer means that no
  // platform key is configured.
  Signer signer_;
};

// `extra` goes between To and Subject and must consist of whole header lines that end in CRLF.
// Message-ID is fixed, so equal arguments give identical bytes; tests that need distinct messages
// add a numbered header through `extra`. The To address is decoration, as delivery follows the
// recipients passed to submit.
std::string mail(const std::string& from, const std::string& extra = "", const std::string& body = "hello\r\n") {
  return "From: Someone <" + from + ">\r\nTo: a@b.example\r\n" + extra + "Subject: test\r\nMessage-ID: <m1@x>\r\n\r\n" +
         body;
}

// A delivery batcher on a test's runtime, shut down before that runtime
// goes (declare it after the runtime): its control task clears the markers
// of group commits in the background, and a commit of its still in the
// store's committer while the runtime is torn down would be answered into
// an executor that is gone.
struct BatcherOn {
  // The initializers use the parameter rt, not the member of the same name. The member is a
  // reference, so the runtime has to outlive this object.
  BatcherOn(net::Runtime& rt, const store::Store& store)
      : rt(rt), batcher(store::batch::DeliveryBatcher::spawn_adaptive(rt.executor(), store, 8, 2, 60)) {}
  // Blocks until the batcher has shut down. The batcher member is still alive at this point,
  // because members are destroyed after the destructor's body.
  ~BatcherOn() { rt.block_on(batcher.shutdown()); }
  net::Runtime& rt;
  store::batch::DeliveryBatcher batcher;
};

TEST_F(Pipeline, RemoteGroupsHostedCopiesAndBookkeeping) {
  auto s = sink();
  const std::vector<std::string> rcpts = {"x@B.example", "y@a.example", "z@b.example", "bob@hosted.example",
                                          "bob+tag@Hosted.Example"};
  const std::string msg = mail("alice@hosted.example", "Bcc: secret@b.example,\r\n  other@b.example\r\n");
  auto id = run_sync(s->submit("alice@hosted.example", "alice@hosted.example", rcpts, msg));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 32u);

  auto items = queued();
  ASSERT_EQ(items.size(), 2u);
  // Sorted by id so that the checks do not depend on the listing order. The suffixes follow the
  // domains in sorted order, not the order of the recipients: a.example gets -0 although a
  // b.example address was named first.
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.id < b.id; });
  EXPECT_EQ(items[0].id, *id + "-0");
  EXPECT_EQ(items[0].message_id, "acc-" + *id + "-0");
  EXPECT_EQ(items[0].next_hop_domain, "a.example");
  EXPECT_EQ(items[0].recipients, std::vector<std::string>{"y@a.example"});
  EXPECT_EQ(items[1].next_hop_domain, "b.example");
  // The next hop is in lower case, but the recipients keep the spelling and the order in which the
  // client gave them.
  EXPECT_EQ(items[1].recipients, (std::vector<std::string>{"x@B.example", "z@b.example"}));
  EXPECT_EQ(items[0].tenant_id, "t-hosted");
  // No fixed next hop is set for ordinary remote mail; submit_via is the road that sets one.
  EXPECT_FALSE(items[0].next_hop.has_value());

  // One signed blob for both entries, without the Bcc field.
  auto claimed = run_sync(queue_.claim_due("test", 1u << 31, 10)).value();
  // Claiming hands out the entries together with the blob reference, which is needed to read the
  // bytes that would be sent.
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[0].blob, claimed[1].blob);
  std::string out = run_sync(store_.blobs().get(claimed[0].blob)).value();
  // The size is that of the stored bytes, signature included, and not the length of the submitted
  // message.
  EXPECT_EQ(claimed[0].size, out.size());
  EXPECT_TRUE(out.starts_with("DKIM-Signature:"));
  // (A field name, not the letters: the signature's base64 may hold them.)
  EXPECT_EQ(out.find("\nBcc:"), std::string::npos);
  EXPECT_EQ(out.find("secret@b.example"), std::string::npos);
  EXPECT_EQ(out.find("other@b.example"), std::string::npos);

  // bob is reached at two of his addresses and stores one copy, unsigned, without Bcc.
  ASSERT_EQ(inbox_count("bob@hosted.example"), 1u);
  // uid 1 is the first message in this INBOX, as the fixture starts with empty mailboxes.
  std::string copy = fetch_inbox("bob@hosted.example", 1);
  EXPECT_TRUE(copy.starts_with("From: Someone"));
  EXPECT_EQ(copy.find("Bcc"), std::string::npos);
  EXPECT_EQ(inbox_count("alice@hosted.example"), 0u) << "no copy is stored for the sender";

  EXPECT_EQ(meter(store::meter::Counter::MsgsOut), 1);
  // Recipients are counted as the client named them, before any merging: x, y, z and bob twice
  // make 5, although just two queue entries and one copy came of them.
  EXPECT_EQ(meter(store::meter::Counter::RcptsOut), 5);
  EXPECT_GT(meter(store::meter::Counter::BytesOut), 0);
  auto corr = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<bool>> {
    auto v = co_await tr.get(Keyspace::correspondent("t-hosted", "alice@hosted.example", "y@a.example"));
    if (!v) co_return std::unexpected(v.error());
    co_return v->has_value();
  }));
  EXPECT_TRUE(corr.value());
}

// A retry of an unfinished submission writes nothing twice (remote entry,
// hosted copies already stored); the same message sent again after a success
// is a new submission and is delivered in full. On both roads of the hosted
// copies: one transaction each, and the delivery group commit.
TEST_F(Pipeline, RetryFinishesAnUnfinishedSubmissionAndARepeatIsNew) {
  net::Runtime rt(2);
  // Declared after rt, so its destructor runs first and shuts the batcher down while the runtime
  // still works.
  BatcherOn on(rt, store_);
  auto& batcher = on.batcher;
  const std::string alice = "alice@hosted.example";
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "one transaction each");
    MsaServices services{registry_, store_, queue_, nullptr, nullptr, signer_, nullptr, nullptr, nullptr};
    if (batched) services.batcher = std::make_shared<smtp::BatcherSlot>(batcher);
    auto s = MsaSink::create(std::move(services));
    // carol's tenant is never paused, bob's is while the fence is on.
    const std::vector<std::string> rcpts = {"far@remote.example", "carol@other.example", "bob@hosted.example"};
    // The X-Road header makes the messages of the two rounds differ, so the second round is not
    // taken for a repeat of the first.
    const std::string msg = mail(alice, batched ? "X-Road: batched\r\n" : "X-Road: direct\r\n");
    // Both rounds share one database, so the checks work with growth since the start of the round.
    // At the start of the second round the queue already holds three entries from the first.
    const std::size_t q0 = queued().size();
    const std::uint64_t c0 = inbox_count("carol@other.example", "t-other"), b0 = inbox_count("bob@hosted.example");
    // The arguments are totals since the start of the round, not steps since the previous call:
    // 1,1,0 after the failure, then 1,1,1, 2,2,2 and 3,3,3.
    auto expect = [&](std::size_t entries, std::uint64_t copies_carol, std::uint64_t copies_bob) {
      EXPECT_EQ(queued().size(), q0 + entries);
      EXPECT_EQ(inbox_count("carol@other.example", "t-other"), c0 + copies_carol);
      EXPECT_EQ(inbox_count("bob@hosted.example"), b0 + copies_bob);
    };

    // Pauses bob's tenant for the first attempt alone. The flag is cleared as soon as the attempt
    // returns and before anything is asserted, so a failed check cannot leave the store paused.
    fence_->on = true;
    auto first = rt.block_on(s->submit(alice, alice, rcpts, msg));
    fence_->on = false;
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "451 4.3.2 mailbox temporarily unavailable, try later");
    expect(1, 1, 0);  // the remote entry and carol's copy were written before bob's failed

    // Same account, sender, recipients and bytes as the failed attempt, which is what makes it a
    // retry. Starting over would give 2,2,1; the expected 1,1,1 shows that the entry and carol's
    // copy were recognised and only bob's copy was added.
    auto retry = rt.block_on(s->submit(alice, alice, rcpts, msg));
    ASSERT_TRUE(retry) << retry.error();
    expect(1, 1, 1);  // the retry only finishes the submission

    auto again = rt.block_on(s->submit(alice, alice, rcpts, msg));
    ASSERT_TRUE(again) << again.error();
    expect(2, 2, 2);  // answered success before: a new submission
    // Repeating once more shows that the previous repeat was closed as well. Four calls, one of
    // them failed and then finished, leave three full deliveries.
    auto third = rt.block_on(s->submit(alice, alice, rcpts, msg));
    ASSERT_TRUE(third) << third.error();
    expect(3, 3, 3);
  }
  // Finished submissions leave no marker behind.
  auto rows = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
                // Reads the whole key range of the submission markers, from the prefix up to its
                // end. Both rounds had an attempt that failed halfway, so a marker that its retry
                // did not clear would show up here.
                co_return co_await tr.get_range(Keyspace::submission_queued_at_prefix(),
                                                Keyspace::prefix_end(Keyspace::submission_queued_at_prefix()));
              })).value();
  EXPECT_TRUE(rows.rows.empty());
}

// One copy per mailbox however often, and under whichever of its addresses,
// a message names it.
// A hosted copy of an authenticated submission reaches the scheduling step
// with the submitter as its evidence (the pipeline checked it owns the sender).
class RecordingScheduling : public smtp::SchedulingSink {
 public:
  // Notes mailbox, envelope sender, submitter and DMARC domain as one string with spaces between,
  // and "-" where the evidence has no value. One comparison then checks which kind of evidence
  // came as well as its content.
  boost::asio::awaitable<void> handle(std::string_view, std::string_view account, std::string_view sender,
                                      std::string_view, const ical::itip::SenderEvidence& evidence) override {
    seen.push_back(std::string(account) + " " + std::string(sender) + " " + evidence.submitter.value_or("-") + " " +
                   evidence.dmarc_from.value_or("-"));
    co_return;
  }
  // Filled without a lock; the test reads it after run_sync has returned, when the submission is
  // over.
  std::vector<std::string> seen;
};

TEST_F(Pipeline, HostedCopiesTellTheSchedulingStepTheSubmitter) {
  auto recorder = std::make_shared<RecordingScheduling>();
  MsaServices services{registry_, store_, queue_, nullptr, nullptr, signer_, nullptr, nullptr, nullptr};
  services.scheduling = recorder;
  auto s = MsaSink::create(std::move(services));
  const std::string alice = "alice@hosted.example";
  ASSERT_TRUE(run_sync(s->submit(alice, alice, {"bob@hosted.example"}, mail(alice))));
  // The third word is the submitter, the last is "-": an authenticated submission vouches for the
  // sender by its login, so no DMARC result is given along with it.
  EXPECT_EQ(recorder->seen, std::vector<std::string>{"bob@hosted.example alice@hosted.example alice@hosted.example -"});
}

TEST_F(Pipeline, OneHostedCopyPerMailbox) {
  net::Runtime rt(2);
  BatcherOn on(rt, store_);
  auto& batcher = on.batcher;
  const std::string alice = "alice@hosted.example";
  // bob and carol are the numbers of copies by which a case lets each INBOX grow, not the totals
  // in the mailbox.
  struct Case {
    std::vector<std::string> rcpts;
    std::uint64_t bob, carol;
  };
  // The third case names bob by a tag, by his alias and by his main address and expects one copy.
  // The last mixes two tenants, with carol named twice and bob under two addresses, and expects
  // one copy for each of them.
  const Case cases[] = {
      {{"bob@hosted.example", "bob@hosted.example"}, 1, 0},
      {{"bob@hosted.example", "Bob@Hosted.Example"}, 1, 0},
      {{"bob+news@hosted.example", "robert@hosted.example", "bob@hosted.example"}, 1, 0},
      {{"robert@hosted.example", "carol@other.example", "bob@hosted.example", "carol@other.example"}, 1, 1},
  };
  // Runs on through both rounds, so the 4 cases times 2 rounds carry X-Case values 0 to 7 and no
  // message equals an earlier one. Without that, a case could be confused with an earlier
  // submission.
  int n = 0;
  for (const bool batched : {false, true}) {
    MsaServices services{registry_, store_, queue_, nullptr, nullptr, signer_, nullptr, nullptr, nullptr};
    if (batched) services.batcher = std::make_shared<smtp::BatcherSlot>(batcher);
    auto s = MsaSink::create(std::move(services));
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (batched ? "batched " : "") << c.rcpts.size() << " rcpts, case " << n);
      // Taken anew for each case, because the mailboxes keep the copies of the cases before.
      const std::uint64_t b0 = inbox_count("bob@hosted.example"), c0 = inbox_count("carol@other.example", "t-other");
      auto id = rt.block_on(s->submit(alice, alice, c.rcpts, mail(alice, "X-Case: " + std::to_string(n++) + "\r\n")));
      ASSERT_TRUE(id) << id.error();
      EXPECT_EQ(inbox_count("bob@hosted.example") - b0, c.bob);
      EXPECT_EQ(inbox_count("carol@other.example", "t-other") - c0, c.carol);
    }
  }
}

TEST_F(Pipeline, Refusals) {
  // Scanner does not know this text, as it looks for INFECTED. The refusal for it therefore comes
  // from a check of the pipeline's own and has a wording that differs from the scanner's. The
  // doubled backslash is a single one in the message.
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  // account is who logged in, from the envelope sender, and the From header sits inside message.
  // The two senders are checked separately, and a mismatch in either has its own reply.
  struct Case {
    std::string name, account, from, message;
    std::vector<std::string> rcpts;
    bool signer;
    std::string want;
  };
  const std::string alice = "alice@hosted.example";
  const Case cases[] = {
      {"test signature", alice, alice, mail(alice, "", eicar + "\r\n"), {"x@r.example"}, true,
       "554 5.7.1 message refused: virus signature detected (EICAR test)"},
      {"scanner detection", alice, alice, mail(alice, "", "INFECTED\r\n"), {"x@r.example"}, true,
       "554 5.7.1 message refused: virus detected (Test.Sig)"},
      {"forged From", alice, alice, mail("bob@hosted.example"), {"x@r.example"}, true,
       "553 5.7.1 From: header address not owned by the authenticated account"},
      {"two From addresses", alice, alice, "From: alice@hosted.example, bob@hosted.example\r\n\r\nx\r\n",
       {"x@r.example"}, true,
       "550 5.7.1 the From: header must name exactly one address of the authenticated account"},
      {"foreign envelope sender", alice, "ceo@elsewhere.example", mail(alice), {"x@r.example"}, true,
       "553 5.7.1 sender address not owned by the authenticated account"},
      {"unknown hosted recipient", alice, alice, mail(alice), {"x@r.example", "nobody@hosted.example"}, true,
       "550 5.1.1 <nobody@hosted.example>: no such mailbox here"},
      {"recipient without domain", alice, alice, mail(alice), {"x@r.example", "nodomain"}, true,
       "bad recipient: nodomain"},
      {"no signer", alice, alice, mail(alice), {"x@r.example"}, false,
       "no DKIM signer configured; cannot relay outbound"},
  };
  // A sink is made for each case because the signer is fixed when the sink is created.
  for (const auto& c : cases) {
    auto got = run_sync(sink(c.signer)->submit(c.account, c.from, c.rcpts, c.message));
    // Must be an ASSERT: error() may not be called on a result that holds a value, so the test has
    // to stop here if a message was accepted.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
  EXPECT_TRUE(queued().empty()) << "no refusal writes a queue entry";
  EXPECT_EQ(inbox_count("bob@hosted.example"), 0u);

  // Without a signer, mail that stays on the platform still goes.
  EXPECT_TRUE(run_sync(sink(false)->submit(alice, alice, {"bob@hosted.example"}, mail(alice))));
}

// An address the account owns sends only while its domain is held by the
// account's tenant with its ownership proved.
TEST_F(Pipeline, SenderDomainsMustBeProvedAndHeld) {
  // Three states of a domain are set up. pending.example has a token and no proof, vouched.example
  // has the same token plus a verifier, and moved.example names no ownership at all but belongs to
  // another tenant.
  put(Keyspace::domain_index("pending.example"),
      R"({"domainId":"dom-p","domain":"pending.example","tenant":"t-hosted","ownership":{"token":"x"}})");
  put(Keyspace::domain_index("vouched.example"),
      R"({"domainId":"dom-v","domain":"vouched.example","tenant":"t-hosted","ownership":{"token":"x","verifiedBy":"operator","verifiedAt":1}})");
  put(Keyspace::domain_index("moved.example"), R"({"domainId":"dom-m","domain":"moved.example","tenant":"t-other"})");
  ASSERT_TRUE(run_sync(registry_.create_account_full("t-hosted", "dan", "hosted.example", "dom-hosted", "dan", {},
                                                     1 << 30)));
  // The aliases are written as they stand after a claim gave way (the
  // registry refuses new ones outside the tenant's domains).
  auto rec = run_sync(registry_.account_by_address("dan@hosted.example"));
  // Two checks in one: the lookup must have worked, and it must have found an account. Only then
  // is the double dereference below valid.
  ASSERT_TRUE(rec && *rec);
  admin::AccountRecord dan = **rec;
  // The account record is stored in full under each of its addresses and under the account key.
  // All of these copies are rewritten, because a lookup through one left as it was would still see
  // dan without the aliases.
  dan.aliases = {"dan@pending.example", "dan@vouched.example", "dan@moved.example"};
  for (const auto& a : dan.aliases) put(Keyspace::prov_addr(a), dan.encode());
  put(Keyspace::prov_addr(dan.address), dan.encode());
  put(Keyspace::prov_account("t-hosted", dan.address), dan.encode());
  struct Case {
    std::string from, header_from, want;  // want empty: accepted
  };
  const std::string me = "dan@hosted.example";
  // The envelope sender and the From header are each tested with a bad domain while the other is
  // good, so both checks have to work. The last case spells the domain in upper case and expects
  // the reply to name it in lower case.
  const Case cases[] = {
      {me, me, ""},
      {"dan@vouched.example", "dan@vouched.example", ""},
      {"dan@pending.example", me,
       "553 5.7.1 pending.example: the ownership of this domain is not proved yet, and an unproved domain sends no "
       "mail"},
      {me, "dan@pending.example",
       "553 5.7.1 pending.example: the ownership of this domain is not proved yet, and an unproved domain sends no "
       "mail"},
      {"dan@moved.example", me,
       "553 5.7.1 moved.example: this domain is not held by the account's tenant, so it sends no mail"},
      {me, "dan@MOVED.example",
       "553 5.7.1 moved.example: this domain is not held by the account's tenant, so it sends no mail"},
  };
  for (const auto& c : cases) {
    auto got = run_sync(sink(true)->submit(me, c.from, {"carol@other.example"}, mail(c.header_from)));
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.from << " / " << c.header_from << ": " << (got ? "" : got.error());
    } else {
      ASSERT_FALSE(got) << c.from << " / " << c.header_from;
      EXPECT_EQ(got.error(), c.want);
    }
  }
  // Of the six cases the first two are accepted, so carol has two messages; the four refused ones
  // stored nothing.
  EXPECT_EQ(inbox_count("carol@other.example", "t-other"), 2u);
}

TEST_F(Pipeline, UnauthenticatedCopyKeepsBccAndSkipsPersonalSteps) {
  auto s = sink();
  // Carries the two things an authenticated submission would not get through with: a Bcc field,
  // which would be taken out, and the test signature, for which Refusals expects a 554.
  const std::string msg = mail("someone@outside.example", "Bcc: kept@r.example\r\n",
                               "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\r\n");
  // The empty account marks the message as unauthenticated, and the first argument fixes the
  // server it goes to. The checks of sender ownership that apply to a login do not apply here, so
  // outside.example may be the sender.
  auto id = run_sync(s->submit_via("legacy.example:25", "", "someone@outside.example", {"bob@legacy.example"}, msg));
  ASSERT_TRUE(id) << id.error();
  auto items = queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].next_hop, std::optional<std::string>("legacy.example:25"));
  // With no account there is no tenant to name, so the entry goes under the domain of the envelope
  // sender.
  EXPECT_EQ(items[0].tenant_id, "outside.example");
  auto claimed = run_sync(queue_.claim_due("test", 1u << 31, 10)).value();
  std::string out = run_sync(store_.blobs().get(claimed.at(0).blob)).value();
  EXPECT_NE(out.find("Bcc: kept@r.example"), std::string::npos);
  EXPECT_NE(out.find("d=platform.example"), std::string::npos) << "signed with the platform key only";
  // Nothing is metered for t-hosted, since none of its accounts sent the message.
  EXPECT_EQ(meter(store::meter::Counter::MsgsOut), 0);
}

// The file-link service as the pipeline sees it: it answers by what the
// message says and remembers whose mail it saw.
class ScriptedOffloader : public Offloader {
 public:
  // A default outcome leaves the message as it is. For Replaced the text is the complete new
  // message, and for Refused it is the SMTP reply to give the client.
  boost::asio::awaitable<OffloadOutcome> process(Coords sender, std::string_view message,
                                                 const std::vector<std::string>&) override {
    // Noted before any of the answers, so a refused message counts as seen too.
    seen.push_back(sender);
    if (message.find("X-Big: yes") != std::string_view::npos)
      co_return OffloadOutcome{OffloadOutcome::Kind::Replaced, mail("alice@hosted.example", "X-Offloaded: 1\r\n")};
    if (message.find("X-Links: refuse") != std::string_view::npos)
      co_return OffloadOutcome{OffloadOutcome::Kind::Refused, "552 5.3.4 attachment links are not available"};
    co_return OffloadOutcome{};
  }
  std::vector<Coords> seen;
};

TEST_F(Pipeline, OffloaderReplacesOrRefusesTheMessage) {
  auto offloader = std::make_shared<ScriptedOffloader>();
  MsaServices services{registry_, store_, queue_, std::make_shared<Scanner>(), nullptr, signer_, nullptr, nullptr,
                       nullptr};
  // Set by name, as this service is not among the ones passed by position.
  services.offloader = offloader;
  auto s = MsaSink::create(std::move(services));
  const std::string sender = "alice@hosted.example";

  auto refused = run_sync(s->submit(sender, sender, {"r@remote.example"}, mail(sender, "X-Links: refuse\r\n")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "552 5.3.4 attachment links are not available");
  // The refusal has to leave the queue empty for the later claim to prove anything: its single
  // entry can then come from the second submission alone.
  EXPECT_TRUE(queued().empty());

  ASSERT_TRUE(run_sync(s->submit(sender, sender, {"r@remote.example"}, mail(sender, "X-Big: yes\r\n"))));
  auto claimed = run_sync(queue_.claim_due("test", 1u << 31, 10)).value();
  ASSERT_EQ(claimed.size(), 1u);
  const std::string out = run_sync(store_.blobs().get(claimed[0].blob)).value();
  // The replacement bears a header that the submitted message lacks, and the other way round.
  // Looking for both tells a real replacement from one that was merely added to the original.
  EXPECT_NE(out.find("X-Offloaded: 1"), std::string::npos) << "the replaced bytes go out";
  EXPECT_EQ(out.find("X-Big: yes"), std::string::npos);

  ASSERT_EQ(offloader->seen.size(), 2u);
  // The offloader is told the tenant and the account, not just the address given in the envelope.
  EXPECT_EQ(offloader->seen[0], (Coords{"t-hosted", "alice@hosted.example"}));
}

TEST_F(Pipeline, OutboundCaps) {
  // Allows 2 messages an hour; the 0 after it means no daily cap on recipients.
  auto limits = std::make_shared<const hygiene::OutboundLimits>(db_, 2, 0, false);
  auto s = sink(true, limits);
  const std::string alice = "alice@hosted.example";
  // Refused after the caps passed it: not sent, so not counted.
  auto unknown = run_sync(s->submit(alice, alice, {"nobody@hosted.example"}, mail(alice)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "550 5.1.1 <nobody@hosted.example>: no such mailbox here");
  // Were the refused message above counted, the second round of this loop would already be over
  // the cap. With the count starting at 0, both pass and the next one is refused.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(run_sync(s->submit(alice, alice, {"bob@hosted.example"}, mail(alice, "X-N: " + std::to_string(i) + "\r\n"))));
  auto third = run_sync(s->submit(alice, alice, {"bob@hosted.example"}, mail(alice, "X-N: 3\r\n")));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "451 4.7.1 sending rate exceeded for this account (2/hour); try again later");
}

TEST(OutboundCaps, ResolvedValueLowersTheOperatorsCapsNeverRaisesThem) {
  using settings::Value;
  struct Case {
    std::uint64_t configured;
    std::optional<Value> platform;
    std::optional<Value> resolved;
    std::uint64_t want;
  };
  // The result is the smallest positive integer among the three values. Zero, negative numbers,
  // values of another type and unset ones are passed over, so 0 with 20 and 500 gives 20, while
  // 100 with 200 stays 100. If none is left the result is 0, which means no cap.
  const Case cases[] = {
      {100, std::nullopt, std::nullopt, 100},
      {100, std::nullopt, Value::Int(0), 100},
      {100, std::nullopt, Value::Int(500), 100},  // a domain cannot lift the configured cap
      {100, std::nullopt, Value::Int(1), 1},
      {100, std::nullopt, Value::Int(-5), 100},
      {100, std::nullopt, Value::Bool(true), 100},
      {0, std::nullopt, Value::Int(7), 7},          // a setting caps a sender the configuration leaves uncapped
      {0, Value::Int(20), Value::Int(500), 20},     // nor the platform layer's
      {100, Value::Int(20), Value::Int(10), 10},
      {100, Value::Int(200), std::nullopt, 100},
      {0, Value::Int(0), std::nullopt, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cap_in_effect(c.configured, c.platform, c.resolved), c.want)
        << c.configured << " " << (c.platform ? c.platform->debug() : "-") << " "
        << (c.resolved ? c.resolved->debug() : "unresolved");
}

TEST_F(Pipeline, OutboundCapsFollowTheSendersSettings) {
  // The configured caps: 2 messages an hour, no daily cap. The domain layer
  // of the sender's domain lowers them, never raises them (the cap settings
  // are not settable per account: an account value is skipped).
  auto limits = std::make_shared<const hygiene::OutboundLimits>(db_, 2, 0, false);
  // refused_at counts submissions from 1, so a cap of 2 an hour shows as 3: two pass and the third
  // is refused.
  struct Case {
    const char* name;
    std::string domain_settings;  // JSON of the domain record's "settings"; "" for none
    std::size_t rcpts;            // per submission
    int refused_at;               // the first refused submission (1-based); 0: none of three
    std::string reply;
  };
  const std::string hourly2 = "451 4.7.1 sending rate exceeded for this account (2/hour); try again later";
  // The daily case sends to 2 recipients at a time under a cap of 3. The first submission brings
  // the count to 2, the second would bring it to 4 and is refused as a whole, not sent to the one
  // recipient that would still fit.
  const Case cases[] = {
      {"unset", "", 1, 3, hourly2},
      {"zero", R"({"outbound.msgs_per_hour":{"value":0}})", 1, 3, hourly2},
      {"raised", R"({"outbound.msgs_per_hour":{"value":500}})", 1, 3, hourly2},  // never above the configured cap
      {"lowered", R"({"outbound.msgs_per_hour":{"value":1}})", 1, 2,
       "451 4.7.1 sending rate exceeded for this account (1/hour); try again later"},
      {"negative", R"({"outbound.msgs_per_hour":{"value":-5}})", 1, 3, hourly2},
      {"text", R"({"outbound.msgs_per_hour":{"value":"500"}})", 1, 3, hourly2},
      {"boolean", R"({"outbound.msgs_per_hour":{"value":true}})", 1, 3, hourly2},
      {"daily", R"({"outbound.rcpts_per_day":{"value":3}})", 2, 2,
       "451 4.7.1 daily recipient cap reached for this account (3/day); try again tomorrow"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The JSON object is left open here, so that the settings can be appended before the closing
    // brace is added in put(). Writing it again replaces the domain record of the case before.
    std::string record = R"({"domainId":"dom-hosted","domain":"hosted.example","tenant":"t-hosted")";
    if (!c.domain_settings.empty()) record += R"(,"settings":)" + c.domain_settings;
    put(Keyspace::domain_index("hosted.example"), record + "}");
    // A sender of its own per case, so that each starts with empty counters.
    const std::string local = "capped" + std::to_string(n++);
    const std::string sender = local + "@hosted.example";
    ASSERT_TRUE(run_sync(registry_.create_account_full("t-hosted", local, "hosted.example", "dom-hosted", local, {},
                                                       1 << 30)));
    // The resolver and its cache are made anew for each case. A cache kept across cases could
    // still hold the settings the domain had in an earlier one.
    auto resolver = std::make_shared<const settings::SettingsResolver>(
        settings::SettingsResolver(db_, std::make_shared<const admin::RegistryDomainSource>(admin::DomainRegistry(db_)),
                                   std::make_shared<const admin::RegistryAccountSource>(registry_), nullptr)
            .with_cache(std::make_shared<settings::LayerCache>(5000, 100)));
    auto s = MsaSink::create(MsaServices{registry_, store_, queue_, nullptr, nullptr, signer_, nullptr, limits,
                                         resolver});
    std::vector<std::string> rcpts;
    for (std::size_t i = 0; i < c.rcpts; ++i) rcpts.push_back("r" + std::to_string(i) + "@remote.example");
    int refused_at = 0;
    std::string reply;
    // Stops at the first refusal, so refused_at and reply belong to the same submission. If all
    // three pass, they stay 0 and empty.
    for (int i = 1; i <= 3 && refused_at == 0; ++i) {
      auto got = run_sync(s->submit(sender, sender, rcpts, mail(sender, "X-N: " + std::to_string(i) + "\r\n")));
      if (!got) {
        refused_at = i;
        reply = got.error();
      }
    }
    EXPECT_EQ(refused_at, c.refused_at);
    EXPECT_EQ(reply, c.reply);
  }
}

TEST(RelayEndpoint, Table) {
  struct Case {
    std::string hop;
    std::expected<std::string, std::string> want;
  };
  // {} is filled with the port text by the lambda below. fmt::runtime is needed there because the
  // format is a std::string and not a constant known at compile time.
  const std::string port_text =
      "cell relay endpoint names port {}; only 25 can be reached by the outbound path, so this endpoint is unusable";
  auto port = [&](std::string p) { return std::unexpected(fmt::format(fmt::runtime(port_text), p)); };
  // The text after the last colon is taken as the port, which is why an IPv6 address needs
  // brackets: a bare 2001:db8::1 reads as port 1 and is refused. A name without a colon needs no
  // port, but a colon with nothing after it counts as an empty port and is refused too.
  const Case cases[] = {
      {"mx.cell2.example:25", "mx.cell2.example"},
      {"[2001:db8::1]:25", "2001:db8::1"},
      {"mx.cell2.example", "mx.cell2.example"},
      {"mx.cell2.example:2525", port("2525")},
      {"2001:db8::1", port("1")},
      {"mx.cell2.example:", port("")},
      {":25", std::unexpected(std::string("empty relay endpoint"))},
      {"", std::unexpected(std::string("empty relay endpoint"))},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_host(c.hop), c.want) << c.hop;
}

TEST_F(Pipeline, CellRelayQueuesUnsignedAsIs) {
  // The relay is built from the store and the queue alone, with no signer, so it has nothing to
  // sign with.
  CellRelaySink relay(std::make_shared<const Submitter>(store_, queue_));
  const std::string msg = "Received: by us\r\nSubject: relayed\r\n\r\nbody\r\n";
  // An empty envelope sender is accepted, as bounces are sent that way in SMTP.
  auto a = run_sync(relay.relay("[2001:db8::1]:25", "", {"u@cell2.example"}, msg));
  ASSERT_TRUE(a) << a.error();
  // The id is "acc-" (4), a part of 32 characters and "-relay" (6), 42 in all. The next check
  // expects a second relay of the same bytes to get an id of its own.
  EXPECT_TRUE(a->starts_with("acc-") && a->ends_with("-relay") && a->size() == 4 + 32 + 6) << *a;
  auto b = run_sync(relay.relay("mx.cell2.example", "s@x.example", {"v@cell2.example"}, msg));
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  auto bad = run_sync(relay.relay("mx.cell2.example:2525", "s@x.example", {"v@cell2.example"}, msg));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("bad recipient (no @domain): cell relay endpoint names port 2525")) << bad.error();
  auto claimed = run_sync(queue_.claim_due("test", 1u << 31, 10)).value();
  // Two entries for three calls: the endpoint with port 2525 was refused before anything was
  // queued for it.
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[0].blob, claimed[1].blob) << "the same bytes share one blob";
  for (const auto& e : claimed) {
    EXPECT_TRUE(e.tenant_id.empty());
    // The bytes must match exactly. A signature or an added trace field at the front would fail
    // here.
    EXPECT_EQ(run_sync(store_.blobs().get(e.blob)).value(), msg);
  }
}

// A submission's recipient on a hosted domain that another cell serves is
// queued for that cell's SMTP endpoint (signed, like the remote copy); a cell
// that cannot take it now ends the submission before anything is written.
TEST_F(Pipeline, OtherCellRecipientsAreQueuedForTheirCell) {
  // The registry speaks for cell-1, the home cell of the fixture's tenants, so a domain bound to
  // another cell id is one served elsewhere.
  cells::CellRegistry cells(db_, "cell-1");
  struct Cell {
    const char* id;
    cells::CellStatus status;
    const char* smtp;
    // The smtp field of cell-4 is a blank and not empty, so the pipeline has to treat white space
    // as no endpoint even though the cell is Active.
    const char* domain;
  } owned[] = {{"cell-2", cells::CellStatus::Active, "mx.cell2.example:25", "far.example"},
               {"cell-3", cells::CellStatus::Down, "mx.cell3.example:25", "down.example"},
               {"cell-4", cells::CellStatus::Active, " ", "blank.example"}};
  for (const Cell& c : owned) {
    cells::CellRecord rec;
    rec.id = c.id;
    rec.status = c.status;
    rec.smtp = c.smtp;
    ASSERT_TRUE(run_sync(cells.merge_cell_record(rec)));
    ASSERT_TRUE(run_sync(cells.merge_domain_binding(cells::Binding{c.domain, c.id, 1, 0, false})));
    // The domain index entry makes the domain a hosted one, while the binding says which cell
    // serves it. A recipient is routed to another cell when both are there.
    put(Keyspace::domain_index(c.domain), "{}");
  }
  // Makes a new sink per call, so a test can choose the signer each time. cells is added by name
  // after the services that go by position.
  auto with_cells = [&](Signer signer) {
    MsaServices services{registry_, store_, queue_, nullptr, nullptr, std::move(signer), nullptr, nullptr, nullptr};
    services.cells = cells;
    return MsaSink::create(std::move(services));
  };
  const std::string alice = "alice@hosted.example";

  struct Refusal {
    std::string rcpt, want;
  } refusals[] = {
      {"a@down.example", "451 4.3.0 owning cell unavailable, try later"},
      {"a@blank.example", "451 4.3.0 cannot reach the owning cell, try later"},
  };
  for (const Refusal& r : refusals) {
    // An ordinary remote recipient comes first in the list. The queue must still be empty
    // afterwards, which shows that the state of the cells is checked ahead of the first write.
    auto got = run_sync(with_cells(signer_)->submit(alice, alice, {"y@remote.example", r.rcpt}, mail(alice)));
    ASSERT_FALSE(got) << r.rcpt;
    EXPECT_EQ(got.error(), r.want);
  }
  EXPECT_TRUE(queued().empty());

  // Four recipients on three roads: x and z go to cell-2 in one entry despite the different case
  // of the domain, y gets a remote entry, and bob a local copy.
  const std::vector<std::string> rcpts = {"x@far.example", "y@remote.example", "bob@hosted.example", "z@FAR.example"};
  auto id = run_sync(with_cells(signer_)->submit(alice, alice, rcpts, mail(alice)));
  ASSERT_TRUE(id) << id.error();
  auto items = queued();
  ASSERT_EQ(items.size(), 2u);
  // Sorted by next hop, which puts mx.cell2.example ahead of remote.example. The ids would not do
  // as a sort key, as the relay entry has an id of its own kind.
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.next_hop_domain < b.next_hop_domain; });
  // The port is gone from the next hop: relay_host accepts :25 and hands on the bare host.
  EXPECT_EQ(items[0].next_hop_domain, "mx.cell2.example");
  EXPECT_TRUE(items[0].id.ends_with("-relay")) << items[0].id;
  EXPECT_EQ(items[0].recipients, (std::vector<std::string>{"x@far.example", "z@FAR.example"}));
  EXPECT_EQ(items[0].tenant_id, "");
  EXPECT_EQ(items[1].id, *id + "-0");
  EXPECT_EQ(items[1].recipients, std::vector<std::string>{"y@remote.example"});
  EXPECT_EQ(inbox_count("bob@hosted.example"), 1u);
  auto claimed = run_sync(queue_.claim_due("test", 1u << 31, 10)).value();
  ASSERT_EQ(claimed.size(), 2u);
  for (const auto& e : claimed)
    EXPECT_TRUE(run_sync(store_.blobs().get(e.blob)).value().starts_with("DKIM-Signature:")) << e.id;

  // Without a key, a copy that stays on the platform still goes, unsigned.
  ASSERT_TRUE(run_sync(with_cells(nullptr)->submit(alice, alice, {"x@far.example"}, mail(alice, "X-N: 2\r\n"))));
  // The two entries from before are already claimed and are not handed out again, so the one
  // claimed here is the unsigned copy.
  claimed = run_sync(queue_.claim_due("test", 1u << 31, 10)).value();
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_TRUE(run_sync(store_.blobs().get(claimed[0].blob)).value().starts_with("From: Someone"));
}

// The sink and the message are taken by value because the coroutine runs after the spawning
// expression has ended, when its temporaries are gone. The two counters are references and must
// outlive the coroutine.
boost::asio::awaitable<void> submit_counting(std::shared_ptr<MsaSink> s, std::string msg, std::atomic<int>& sent,
                                             std::atomic<int>& capped) {
  const std::string alice = "alice@hosted.example";
  const std::vector<std::string> rcpts = {"bob@hosted.example", "far@remote.example"};
  auto got = co_await s->submit(alice, alice, rcpts, msg);
  if (got) ++sent;
  // The full text is compared, so a failure for any other reason raises neither counter. The sums
  // 3 and 9 for twelve submissions then show that no other error occurred.
  if (!got && got.error() == "451 4.7.1 sending rate exceeded for this account (3/hour); try again later") ++capped;
}

// Twelve submissions of one sender at once under an hourly cap of three:
// three are sent, nine refused; the check and the count are one transaction.
TEST_F(Pipeline, OutboundCapsHoldForConcurrentSubmissions) {
  auto limits = std::make_shared<const hygiene::OutboundLimits>(db_, 3, 0, false);
  auto s = sink(true, limits);
  const std::string alice = "alice@hosted.example";
  net::Runtime rt(4);
  std::atomic<int> sent{0}, capped{0};
  // One count per submission. The completion handler counts down even if the coroutine ended with
  // an exception, so the wait cannot hang on a failed one.
  std::latch done(12);
  for (int i = 0; i < 12; ++i)
    boost::asio::co_spawn(
        rt.executor(),
        submit_counting(s, mail(alice, "X-N: " + std::to_string(i) + "\r\n"), sent, capped),
        [&](std::exception_ptr) { done.count_down(); });
  // Has to come before the results are read, and it also keeps sent, capped and done alive while
  // coroutines still use them.
  done.wait();
  EXPECT_EQ(sent.load(), 3);
  EXPECT_EQ(capped.load(), 9);
  EXPECT_EQ(inbox_count("bob@hosted.example"), 3u);
  EXPECT_EQ(queued().size(), 3u);
  auto counters = rt.block_on(limits->check_at("t-hosted", alice, 0, 0, 0, static_cast<std::uint64_t>(core::now_secs())));
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->msgs, 3u) << "each message sent is counted once";
  // Three messages sent, with two recipients each, make 6. The nine refused ones are counted apart
  // and add nothing to the messages or recipients.
  EXPECT_EQ(counters->rcpts, 6u);
  EXPECT_EQ(counters->refused, 9u);
}

TEST(MailAvAdapter, RealClamd) {
  links::testing::ClamdPeer peer;
  // The last argument is the largest message that is scanned, in bytes; the 1001-byte message
  // below is one over it.
  auto clamd = std::make_shared<const links::Clamd>(links::ClamdAddr::parse(peer.tcp_address()).value(),
                                                    std::chrono::seconds(20), 1000);
  MailAv av(clamd);
  // The metrics belong to the whole process, and other tests may have raised them already, so the
  // checks look at the growth from here.
  const auto clean0 = core::metrics::MAIL_AV_CLEAN.value(), infected0 = core::metrics::MAIL_AV_INFECTED.value(),
             skipped0 = core::metrics::MAIL_AV_SKIPPED.value(), errors0 = core::metrics::MAIL_AV_ERRORS.value();
  auto clean = run_sync(av.scan("Subject: x\r\n\r\nfine\r\n"));
  EXPECT_FALSE(clean.infected);
  auto infected = run_sync(av.scan("Subject: x\r\n\r\n" + std::string(links::testing::kTestMarker) + "\r\n"));
  EXPECT_EQ(infected.infected, std::optional<std::string>(links::testing::kTestSignature));
  // A message over the limit is passed without a scan. The verdict looks like that of a scanned
  // one, and the skipped counter is what tells them apart.
  auto big = run_sync(av.scan(std::string(1001, 'x')));
  EXPECT_FALSE(big.infected);
  EXPECT_EQ(core::metrics::MAIL_AV_CLEAN.value(), clean0 + 1);
  EXPECT_EQ(core::metrics::MAIL_AV_INFECTED.value(), infected0 + 1);
  EXPECT_EQ(core::metrics::MAIL_AV_SKIPPED.value(), skipped0 + 1);

  MailAv dead(std::make_shared<const links::Clamd>(links::ClamdAddr::parse("unix:/nonexistent/clamd").value(),
                                                   std::chrono::seconds(2), 1000));
  // A daemon that cannot be reached gives a verdict without a finding rather than a failure, and
  // raises the error counter instead of the one for clean mail.
  EXPECT_FALSE(run_sync(dead.scan("x")).infected);
  EXPECT_EQ(core::metrics::MAIL_AV_ERRORS.value(), errors0 + 1);
}

class Recording : public smtp::SubmitSink {
 public:
  boost::asio::awaitable<std::expected<std::string, std::string>> submit(std::string_view account,
                                                                         std::string_view from,
                                                                         const std::vector<std::string>& rcpts,
                                                                         std::string_view message) override {
    // The views are copied into strings, since the recorded calls are read after the caller's
    // buffers may have gone.
    calls.push_back({std::string(account), std::string(from), rcpts, std::string(message)});
    co_return std::string("id");
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> submit_via(std::string_view,
                                                                             std::string_view account,
                                                                             std::string_view from,
                                                                             const std::vector<std::string>& rcpts,
                                                                             std::string_view message) override {
    // The next hop is dropped, so a message sent by either road is recorded in the same form.
    return submit(account, from, rcpts, message);
  }
  struct Call {
    std::string account, from;
    std::vector<std::string> rcpts;
    std::string message;
  };
  std::vector<Call> calls;
};

TEST(Producers, NoticesAndNames) {
  // Time 0 gives the fixed date in the expected text. The last argument becomes the left part of
  // the Message-ID and the domain of the sender its right part.
  EXPECT_EQ(compose_notice("noreply@mail.example", "u@x.example", "Hi", "body\r\n", 0,
                           "0123456789abcdef0123456789abcdef"),
            "From: Quorvel <noreply@mail.example>\r\nTo: <u@x.example>\r\nSubject: Hi\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"
            "Message-ID: <0123456789abcdef0123456789abcdef@mail.example>\r\n"
            "Auto-Submitted: auto-generated\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n");
  // A sender without an @ has no domain to take, so the whole text is used after the @ of the
  // Message-ID.
  EXPECT_NE(compose_notice("noreply", "u@x", "s", "", 0, "u").find("Message-ID: <u@noreply>"), std::string::npos);

  // The tab is dropped and the rest cut to 120 letters. A name of nothing but spaces, or an empty
  // one, becomes "(unnamed)", while spaces around a real name and letters outside ASCII are kept.
  EXPECT_EQ(safe_filename("\t" + std::string(200, 'a')), std::string(120, 'a'));
  EXPECT_EQ(safe_filename("   "), "(unnamed)");
  EXPECT_EQ(safe_filename(""), "(unnamed)");
  EXPECT_EQ(safe_filename(" r\xc3\xa9sum\xc3\xa9.pdf "), " r\xc3\xa9sum\xc3\xa9.pdf ");
  EXPECT_NE(LinkExpiryMailer::body("f.txt", 0).find("Downloads before it expired: 0\r\n"), std::string::npos);

  auto rec = std::make_shared<Recording>();
  RecoveryMailer mailer("noreply@mail.example", rec);
  // A line break in the subject would start a new header line in the notice. The mailer refuses
  // such a text itself, so the sink behind it is not called.
  auto refused = run_sync(mailer.send("u@x.example", "two\nlines", "body"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "control character in recipient or subject");
  EXPECT_TRUE(rec->calls.empty());
  ASSERT_TRUE(run_sync(mailer.send("u@x.example", "Reset", "line one\nline two\n")));
  ASSERT_EQ(rec->calls.size(), 1u);
  EXPECT_EQ(rec->calls[0].account, "noreply@mail.example");
  EXPECT_EQ(rec->calls[0].from, "noreply@mail.example");
  // Bare LF line ends in the body come out as CRLF, the line end that mail uses.
  EXPECT_TRUE(rec->calls[0].message.ends_with("\r\n\r\nline one\r\nline two\r\n"));

  // A DMARC report goes in unchanged under the report sender's account, to
  // every destination in one submission.
  auto reports = std::make_shared<Recording>();
  MsaReportSender sender("dmarc@mail.example", reports);
  ASSERT_TRUE(run_sync(sender.send("dmarc@mail.example", {"a@x.example", "b@y.example"}, "report bytes")));
  // Two destinations but one call: the whole list goes into a single submission.
  ASSERT_EQ(reports->calls.size(), 1u);
  EXPECT_EQ(reports->calls[0].account, "dmarc@mail.example");
  EXPECT_EQ(reports->calls[0].from, "dmarc@mail.example");
  EXPECT_EQ(reports->calls[0].rcpts, (std::vector<std::string>{"a@x.example", "b@y.example"}));
  EXPECT_EQ(reports->calls[0].message, "report bytes");
}

// A copy sent on for nobody (a redirect, a forward, a coexistence copy) is
// never signed with a hosted domain's key, whatever domain its sender claims;
// the account's own submission is.
TEST_F(Pipeline, OnlyAuthenticatedMailIsSignedWithADomainKey) {
  const auto master =
      admin::MasterKey::from_hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff").value();
  // Replaces the fixture's record for hosted.example with one that has a DNS mode. The domain's
  // key is made after that, under the same master key the resolver gets.
  admin::DomainRecord domain;
  domain.domain_id = "dom-hosted";
  domain.domain = "hosted.example";
  domain.tenant = "t-hosted";
  domain.dns_mode = admin::DnsMode::Internal;
  put(Keyspace::domain_index("hosted.example"), domain.encode());
  ASSERT_TRUE(run_sync(admin::dkimkeys::ensure(db_, master, "t-hosted", "hosted.example")));
  auto resolver = std::make_shared<DkimResolver>(db_, master, admin::DomainRegistry(db_));
  // The platform signer and the resolver for domain keys are both present, so the d= value in the
  // result shows which of the two was chosen.
  auto s = MsaSink::create(MsaServices{registry_, store_, queue_, nullptr, nullptr, signer_, resolver, nullptr, nullptr});
  const std::string alice = "alice@hosted.example";
  struct Case {
    const char* name;
    std::string account;  // empty: sent on for alice
    std::string message;
    const char* signer;
  } cases[] = {
      {"a copy sent on for the account", "", mail(alice, "", "sent on\r\n"), "d=platform.example"},
      {"the account's own mail", alice, mail(alice, "", "mine\r\n"), "d=hosted.example"},
  };
  for (const auto& c : cases) {
    const smtp::SentFor on{alice, smtp::SentFor::Kind::SentOn};
    auto id = c.account.empty() ? run_sync(s->submit_for(on, std::nullopt, alice, {"far@remote.example"}, c.message))
                                : run_sync(s->submit(c.account, alice, {"far@remote.example"}, c.message));
    ASSERT_TRUE(id) << c.name << ": " << id.error();
    auto claimed = run_sync(queue_.claim_due("test", 1u << 31, 10)).value();
    ASSERT_EQ(claimed.size(), 1u) << c.name;
    std::string out = run_sync(store_.blobs().get(claimed[0].blob)).value();
    // Only the header is searched, so nothing in the body can pass for a signature.
    const std::string head = out.substr(0, out.find("\r\n\r\n"));
    EXPECT_NE(head.find(c.signer), std::string::npos) << c.name << "\n" << head;
    // The signature stands at the very start, so a search from position 1 steps over it and would
    // find a second one.
    EXPECT_EQ(head.find("DKIM-Signature", 1), std::string::npos) << c.name << ": signed once";
    // Settling finishes the entry as delivered before the next case claims its own.
    ASSERT_TRUE(run_sync(queue_.settle(claimed[0], queue::DeliveryOutcome{queue::OutcomeKind::Delivered, "r", "250 ok"}, 1u << 31)));
  }
}

// Mail the server makes or sends on for an account goes out only while the
// account's domain, and for a reply every sender address it names, is its
// tenant's, proved; mail for no account names no hosted domain as sender.
TEST_F(Pipeline, MailMadeForAnAccountGoesOutOnlyFromItsTenantsProvedDomains) {
  put(Keyspace::domain_index("unproved.example"),
      R"({"domainId":"dom-u","domain":"unproved.example","tenant":"t-hosted","ownership":{"token":"abc"}})");
  // Written first with t-hosted as the holder, so that erin's account is made while the domain is
  // still her tenant's. The later put() for the same key changes the holder afterwards and leaves
  // the account as it was.
  put(Keyspace::domain_index("moved.example"),
      R"({"domainId":"dom-m","domain":"moved.example","tenant":"t-hosted"})");
  ASSERT_TRUE(run_sync(
      registry_.create_account_full("t-hosted", "dave", "unproved.example", "dom-u", "dave", {}, 1 << 30)));
  ASSERT_TRUE(run_sync(
      registry_.create_account_full("t-hosted", "erin", "moved.example", "dom-m", "erin", {}, 1 << 30)));
  // moved.example gave way to the other tenant's proof.
  put(Keyspace::domain_index("moved.example"),
      R"({"domainId":"dom-m2","domain":"moved.example","tenant":"t-other","ownership":{"verifiedBy":"dns"}})");
  auto s = sink();
  using K = smtp::SentFor::Kind;
  // A case without `who` goes through submit with an empty account, the others through submit_for.
  // An empty `sender` is the null envelope sender, for which only the From header is left to
  // check.
  struct Case {
    const char* name;
    std::optional<smtp::SentFor> who;  // none: no account
    std::string sender, header_from;
    const char* refusal;  // the start of the refusal; none: sent
  } cases[] = {
      {"a reply as the account", smtp::SentFor{"alice@hosted.example", K::Reply}, "", "alice@hosted.example", nullptr},
      {"a reply as another account", smtp::SentFor{"alice@hosted.example", K::Reply}, "", "bob@hosted.example",
       "553 5.7.1 <bob@hosted.example>: not an address of the account"},
      {"a reply with another's envelope", smtp::SentFor{"alice@hosted.example", K::Reply}, "bob@hosted.example",
       "alice@hosted.example", "553 5.7.1 <bob@hosted.example>: not an address of the account"},
      {"a reply at an unproved domain", smtp::SentFor{"dave@unproved.example", K::Reply}, "", "dave@unproved.example",
       "553 5.7.1 unproved.example: the ownership of this domain is not proved yet"},
      {"sent on for the account", smtp::SentFor{"alice@hosted.example", K::SentOn}, "x@outside.example",
       "x@outside.example", nullptr},
      {"sent on at an unproved domain", smtp::SentFor{"dave@unproved.example", K::SentOn}, "x@outside.example",
       "x@outside.example", "553 5.7.1 unproved.example: the ownership of this domain is not proved yet"},
      {"sent on at a moved domain", smtp::SentFor{"erin@moved.example", K::SentOn}, "x@outside.example",
       "x@outside.example", "553 5.7.1 moved.example: this domain is not held by the account's tenant"},
      {"sent on for no account here", smtp::SentFor{"nobody@hosted.example", K::SentOn}, "x@outside.example",
       "x@outside.example", "550 5.7.1 <nobody@hosted.example>: no account here"},
      {"no account, a hosted sender", std::nullopt, "", "alice@hosted.example",
       "553 5.7.1 hosted.example: mail sent for no account may not name a hosted domain's address"},
      {"no account, an unproved envelope", std::nullopt, "dave@unproved.example", "x@outside.example",
       "553 5.7.1 unproved.example: mail sent for no account"},
      {"no account, the platform's own", std::nullopt, "", "MAILER-DAEMON@mx.platform.example", nullptr},
  };
  for (const auto& c : cases) {
    // Read anew for each case, so a refusal has to add exactly 1 and an accepted message nothing.
    const auto refused0 = core::metrics::GENERATED_MAIL_REFUSED.value();
    const std::string msg = mail(c.header_from);
    auto id = c.who ? run_sync(s->submit_for(*c.who, std::nullopt, c.sender, {"bob@hosted.example"}, msg))
                    : run_sync(s->submit("", c.sender, {"bob@hosted.example"}, msg));
    if (!c.refusal) {
      EXPECT_TRUE(id) << c.name << ": " << id.error();
      EXPECT_EQ(core::metrics::GENERATED_MAIL_REFUSED.value(), refused0) << c.name;
      continue;
    }
    ASSERT_FALSE(id) << c.name;
    // The table holds just the beginning of some replies, so the start is compared and not the
    // full text.
    EXPECT_TRUE(id.error().starts_with(c.refusal)) << c.name << ": " << id.error();
    EXPECT_EQ(core::metrics::GENERATED_MAIL_REFUSED.value(), refused0 + 1) << c.name;
  }
  // What was sent reached bob's INBOX; nothing refused did.
  EXPECT_EQ(inbox_count("bob@hosted.example"), 3u);
}

// The daemon's notices go through the pipeline as mail of their sender
// address, which names no account here: counted under its fallback
// coordinates, delivered into a hosted INBOX, signed with the platform key
// towards a remote owner.
TEST_F(Pipeline, NoticesTravelThePipelineUnderTheSendersFallbackCoordinates) {
  auto s = sink();
  RecoveryMailer recovery("noreply@notices.example", s);
  ASSERT_TRUE(run_sync(recovery.send("bob@hosted.example", "Your recovery code", "code 123\n")));
  ASSERT_EQ(inbox_count("bob@hosted.example"), 1u);
  EXPECT_NE(fetch_inbox("bob@hosted.example", 1).find("\r\n\r\ncode 123\r\n"), std::string::npos);

  // The expiry mailer works in the background on the executor it is given. run() returns once that
  // work is done, so the mail is in the queue before it is claimed.
  boost::asio::io_context io;
  LinkExpiryMailer expiry(io.get_executor(), "noreply@notices.example", s);
  expiry.expired("t-hosted", "owner@remote.example", "report.pdf", 3);
  io.run();
  auto claimed = run_sync(queue_.claim_due("test", 1u << 31, 10)).value();
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].recipients, std::vector<std::string>{"owner@remote.example"});
  EXPECT_EQ(claimed[0].sender, "noreply@notices.example");
  std::string out = run_sync(store_.blobs().get(claimed[0].blob)).value();
  EXPECT_NE(out.find("d=platform.example"), std::string::npos);
  EXPECT_NE(out.find("File: report.pdf\r\nDownloads before it expired: 3\r\n"), std::string::npos);

  // The meters are read under notices.example, the domain of the sender address, as no account
  // stands behind it. The recovery code and the expiry notice make 2 messages.
  const std::uint64_t day = static_cast<std::uint64_t>(core::now_secs()) / 86400;
  auto rows = run_sync(store_.list_meters("notices.example", store::meter::Counter::MsgsOut, day, day)).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second, 2);
  EXPECT_EQ(meter(store::meter::Counter::MsgsOut), 0) << "nothing is counted for the recipients' tenant";
}

// Hosted copies through the delivery group commit: stored as submitted.
TEST_F(Pipeline, HostedCopiesThroughTheBatcherAreStored) {
  net::Runtime rt(2);
  BatcherOn on(rt, store_);
  auto& batcher = on.batcher;
  // The tenth place in the struct takes the batcher; the retry test sets the same field by name.
  auto s = MsaSink::create(
      MsaServices{registry_, store_, queue_, nullptr, nullptr, signer_, nullptr, nullptr, nullptr,
                  std::make_shared<smtp::BatcherSlot>(batcher)});
  const std::string alice = "alice@hosted.example";
  const std::string msg = mail(alice);
  auto id = rt.block_on(s->submit(alice, alice, {"bob@hosted.example", "far@remote.example"}, msg));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(inbox_count("bob@hosted.example"), 1u);
  EXPECT_EQ(queued().size(), 1u);
  // The copy is equal to the submitted message byte for byte: a hosted copy gets neither the
  // signature nor any extra field, and the message had no Bcc to take out.
  EXPECT_EQ(fetch_inbox("bob@hosted.example", 1), msg);
}

// Bcc fields go in every shape a client writes them: with white space before
// the colon, and in a message that has no empty line after its header.
TEST_F(Pipeline, BccFieldsNeverReachTheRecipients) {
  auto s = sink();
  const std::string alice = "alice@hosted.example";
  // Ends after the To line without the empty line, so a case can go on with more header fields or
  // end with no body at all.
  const std::string head = "From: <alice@hosted.example>\r\nTo: bob@hosted.example\r\n";
  // The second case has upper-case letters, a tab ahead of the colon and its address on the
  // continuation line alone. The third ends with the Bcc line and has no empty line, and the last
  // does not even end its final line.
  const std::string cases[] = {
      head + "Bcc : hidden@r.example\r\nSubject: s\r\n\r\nbody\r\n",
      head + "BCC\t:\r\n hidden@r.example\r\nSubject: s\r\n\r\nbody\r\n",
      head + "Subject: header only\r\nBcc: hidden@r.example\r\n",
      head + "Bcc: hidden@r.example\r\nSubject: no line ending",
  };
  // A case puts one message into bob's INBOX, so the uids run from 1 to 4 and the increment below
  // picks the newest.
  std::uint64_t uid = 0;
  for (const std::string& msg : cases) {
    SCOPED_TRACE(msg);
    auto id = run_sync(s->submit(alice, alice, {"bob@hosted.example", "far@remote.example"}, msg));
    ASSERT_TRUE(id) << id.error();
    const std::string copy = fetch_inbox("bob@hosted.example", ++uid);
    // Looks for the address and not for the field name, since a field removed by halves could lose
    // its name and still show who was in it.
    EXPECT_EQ(copy.find("hidden"), std::string::npos) << copy;
    EXPECT_NE(copy.find("To: bob@hosted.example"), std::string::npos);
    auto claimed = run_sync(queue_.claim_due("test", 1u << 31, 10)).value();
    // The entries of earlier cases stay claimed, so the single entry here belongs to the current
    // case.
    ASSERT_EQ(claimed.size(), 1u);
    const std::string out = run_sync(store_.blobs().get(claimed[0].blob)).value();
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace mirvak::msa
