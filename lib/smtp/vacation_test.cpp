// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "smtp/vacation.hpp"

#include <gtest/gtest.h>

#include "admin/registry/registry.hpp"
#include "core/log.hpp"
#include "kv/testing/kv_testing.hpp"
#include "kv/transaction.hpp"
#include "smtp/testing/recording_sinks.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"

namespace mirvak::smtp {
namespace {

using kv::testing::run_sync;

class VacationTest : public ::testing::Test {
 protected:
  VacationTest() : db_(open()), store_(db_, nullptr), registry_(db_) {
    rcpt_.local = "Bob";
    rcpt_.domain = "example.com";
    rcpt_.mailbox = std::make_pair("t1", "bob@example.com");
    vac_.reason = "I am away.";
    vac_.days = 1;
    // Bob's account, with its aliases, as the address index holds it.
    admin::AccountRecord bob;
    bob.id = "acc-bob";
    bob.tenant_id = "t1";
    bob.address = "bob@example.com";
    bob.domain = "example.com";
    bob.aliases = {"robert@example.com", "bobby@example.net", "away@pending.example"};
    auto put = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.set(store::Keyspace::prov_addr("bob@example.com"), bob.encode());
      tr.set(store::Keyspace::domain_index("example.com"), R"({"domain":"example.com","tenant":"t1"})");
      tr.set(store::Keyspace::domain_index("example.net"), R"({"domain":"example.net","tenant":"t1"})");
      // A domain of the tenant whose ownership is not proved: its alias sends nothing.
      tr.set(store::Keyspace::domain_index("pending.example"),
             R"({"domain":"pending.example","tenant":"t1","ownership":{"token":"x"}})");
      co_return kv::Result<void>{};
    }));
    if (!put) throw std::runtime_error(put.error().message());
  }
  kv::Database open() {
    kv::EmbeddedOptions options;
    options.sync = false;
    auto db = kv::Database::open(dir_.sub("db"), options);
    if (!db) throw std::runtime_error(db.error().message());
    return *db;
  }
  void reply(const std::string& msg, const std::string& sender, std::int64_t now = 1'000'000) {
    run_sync(maybe_vacation_reply(store_, &registry_, &sink_, rcpt_, vac_, msg, sender, [now] { return now; }));
    sent_ = sink_.calls();
  }

  kv::testing::TempDir dir_;
  kv::Database db_;
  store::Store store_;
  admin::ProvisionRegistry registry_;
  testing::RecordingSink sink_;
  std::vector<testing::SinkCall> sent_;
  Recipient rcpt_;
  sieve::Vacation vac_;
};

const std::string kLunchMsg = "From: Ann <ann@x.org>\r\nTo: bob@example.com\r\nSubject: lunch\r\n\r\nhi\r\n";

TEST_F(VacationTest, OneReplyPerIntervalWithTheNullSender) {
  reply(kLunchMsg, "ann@x.org", 1'000'000);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].account, "");
  // Handed over as a reply written for the mailbox's account, which the
  // pipeline checks.
  ASSERT_TRUE(sent_[0].sent_for);
  EXPECT_EQ(sent_[0].sent_for->address, "bob@example.com");
  EXPECT_EQ(sent_[0].sent_for->kind, SentFor::Kind::Reply);
  EXPECT_EQ(sent_[0].sender, "");
  EXPECT_EQ(sent_[0].rcpts, std::vector<std::string>{"ann@x.org"});
  EXPECT_NE(sent_[0].message.find("To: ann@x.org\r\nSubject: Auto: lunch\r\n"), std::string::npos);

  // Within the day (and for the same sender in another letter case): nothing.
  core::log::Capture cap(core::log::Level::debug);
  reply(kLunchMsg, "ANN@x.org", 1'000'000 + 86399);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(cap.contains("vacation: already replied within the interval"));
  // A day after the first reply: answered again.
  reply(kLunchMsg, "ann@x.org", 1'000'000 + 86400);
  EXPECT_EQ(sent_.size(), 2u);

  // A refused submission keeps the interval claimed.
  sink_.fail = "queue full";
  reply(kLunchMsg, "carl@x.org", 2'000'000);
  EXPECT_TRUE(cap.contains("vacation reply could not be submitted"));
  sink_.fail.reset();
  reply(kLunchMsg, "carl@x.org", 2'000'001);
  EXPECT_EQ(sent_.size(), 3u);

  // No sink: warned, nothing claimed or sent.
  run_sync(maybe_vacation_reply(store_, &registry_, nullptr, rcpt_, vac_, kLunchMsg, "dan@x.org"));
  EXPECT_TRUE(cap.contains("vacation requested but no outbound sink"));
}

TEST_F(VacationTest, NoReplyToAutomatonsListsBccOrSelf) {
  struct Case {
    std::string headers, sender, reason;
  };
  const std::string to = "To: bob@example.com\r\n";
  const std::vector<Case> cases = {
      {to, "", "null envelope sender (a bounce)"},
      {to + "Auto-Submitted: auto-generated\r\n", "a@x.org", "Auto-Submitted (another automaton)"},
      {to + "Precedence: LIST\r\n", "a@x.org", "bulk/list/junk precedence"},
      {to + "List-Id: <l.x.org>\r\n", "a@x.org", "mailing-list headers"},
      {to, "MAILER-DAEMON@x.org", "automated or list sender address"},
      {to, "owner-list@x.org", "automated or list sender address"},
      {to, "list-request@x.org", "automated or list sender address"},
      {"To: all@example.com\r\nBcc: bob@example.com\r\n", "a@x.org",
       "not addressed to this mailbox (bcc or broadcast)"},
      {"To: notbob@example.com\r\n", "a@x.org", "not addressed to this mailbox (bcc or broadcast)"},
      {to, "BOB@Example.com", "self-addressed"},
  };
  for (const auto& c : cases) {
    core::log::Capture cap(core::log::Level::info);
    reply(c.headers + "Subject: s\r\n\r\nbody\r\n", c.sender);
    auto events = cap.find("vacation reply suppressed");
    ASSERT_EQ(events.size(), 1u) << c.headers << c.sender;
    EXPECT_EQ(*events[0].field("reason"), c.reason);
  }
  EXPECT_TRUE(sent_.empty());
  // "Auto-Submitted: no" and an unrelated Precedence are answered.
  reply("To: bob@example.com\r\nAuto-Submitted: No\r\nPrecedence: first-class\r\n\r\nx", "a@x.org");
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(VacationTest, ReplyMessage) {
  const std::string received =
      "Message-ID: <m1@x.org>\r\nReferences: <r0@x.org>\r\n <r1@x.org>\r\nSubject: hi\r\n\r\nbody";
  EXPECT_EQ(build_vacation_reply("bob@example.com", "ann@x.org", "Auto: hi", "line one\r\nline two\n", received,
                                 86400 + 3600),
            "From: bob@example.com\r\nTo: ann@x.org\r\nSubject: Auto: hi\r\n"
            "Date: Fri, 02 Jan 1970 01:00:00 +0000\r\n"
            "In-Reply-To: <m1@x.org>\r\nReferences: <r0@x.org> <r1@x.org> <m1@x.org>\r\n"
            "Auto-Submitted: auto-replied\r\nPrecedence: bulk\r\nX-Auto-Response-Suppress: All\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nMIME-Version: 1.0\r\n\r\n"
            "line one\r\nline two\r\n\r\n");
  // Without a Message-ID neither threading field appears; a non-ASCII
  // subject is one encoded word, with CR and LF removed first.
  const std::string r = build_vacation_reply("b@e", "a@x", "Caf\xC3\xA9\r\n", "x", "References: <r@x>\r\n\r\n", 0);
  EXPECT_EQ(r.find("In-Reply-To"), std::string::npos);
  EXPECT_EQ(r.find("References"), std::string::npos);
  EXPECT_NE(r.find("Subject: =?UTF-8?B?Q2Fmw6k=?=\r\n"), std::string::npos);
  EXPECT_NE(r.find("Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"), std::string::npos);
  // A lone CR inside a received field never reaches the reply's header.
  const std::string odd = build_vacation_reply("b@e", "a@x", "s", "x", "Message-ID: <m@x>\rBcc: v@x\r\n\r\n", 0);
  EXPECT_NE(odd.find("In-Reply-To: <m@x>Bcc: v@x\r\n"), std::string::npos);

  struct Subject {
    std::optional<std::string> requested;
    std::string message, want;
  };
  for (const auto& c : std::vector<Subject>{{std::nullopt, "Subject: RE: lunch\r\n\r\n", "RE: lunch"},
                                            {std::nullopt, "Subject:  lunch \r\n\r\n", "Auto: lunch"},
                                            {std::nullopt, "Subject:   \r\n\r\n", "Automatic reply"},
                                            {std::nullopt, "To: a@b\r\n\r\n", "Automatic reply"},
                                            {"Mine", "Subject: lunch\r\n\r\n", "Mine"}})
    EXPECT_EQ(vacation_subject(c.requested, c.message), c.want) << c.message;
}

// The reply speaks only for the account's own addresses (its primary
// address and aliases, in any letter case, an alias only in a domain its
// tenant holds proved); an address the script merely lists in ":addresses"
// is not one of them.
TEST_F(VacationTest, FromMustBeOwned) {
  struct Case {
    std::optional<std::string> from;
    std::vector<std::string> addresses;
    std::string want_from;
    bool warned;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, "bob@example.com", false},
      {"BOB@example.com", {}, "BOB@example.com", false},
      {"Robert@Example.com", {}, "Robert@Example.com", false},
      {"bobby@example.net", {}, "bobby@example.net", false},
      {"boss@example.com", {}, "bob@example.com", true},
      {"ceo@elsewhere.example", {"ceo@elsewhere.example"}, "bob@example.com", true},
      {"robert@example.com.evil", {"robert@example.com.evil"}, "bob@example.com", true},
      {"bob+away@example.com", {}, "bob@example.com", true},
      {"away@pending.example", {}, "bob@example.com", true},
  };
  std::int64_t now = 10;
  for (const auto& c : cases) {
    core::log::Capture cap(core::log::Level::warn);
    vac_.from = c.from;
    vac_.addresses = c.addresses;
    const std::size_t before = sent_.size();
    reply(kLunchMsg, "ann@x.org", now);
    now += 86400;
    ASSERT_EQ(sent_.size(), before + 1) << c.from.value_or("-");
    EXPECT_EQ(sent_.back().message.rfind("From: " + c.want_from + "\r\n", 0), 0u) << sent_.back().message;
    EXPECT_EQ(cap.contains("vacation :from is not an address this account owns; using the mailbox address"),
              c.warned)
        << c.from.value_or("-");
  }

  // Without a directory only the mailbox address itself counts; an account
  // the directory does not know owns nothing more.
  vac_.from = "robert@example.com";
  vac_.addresses = {};
  run_sync(maybe_vacation_reply(store_, nullptr, &sink_, rcpt_, vac_, kLunchMsg, "carl@x.org", [] { return 10; }));
  ASSERT_FALSE(sink_.calls().empty());
  EXPECT_EQ(sink_.calls().back().message.rfind("From: bob@example.com\r\n", 0), 0u);
  Recipient stranger = rcpt_;
  stranger.mailbox = std::make_pair("t1", "nobody@example.com");
  vac_.from = "robert@example.com";
  run_sync(maybe_vacation_reply(store_, &registry_, &sink_, stranger, vac_,
                                "To: nobody@example.com\r\n\r\nx", "dan@x.org", [] { return 10; }));
  EXPECT_EQ(sink_.calls().back().message.rfind("From: nobody@example.com\r\n", 0), 0u);
}

}  // namespace
}  // namespace mirvak::smtp
