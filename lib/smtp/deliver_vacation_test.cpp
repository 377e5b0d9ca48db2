// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The vacation step of local delivery over a real store: the recipient's
// stored script asks for a reply, and whether one leaves depends on where
// delivery files the copy. A copy held as Junk (external filter quarantine,
// spam verdict) gets none: its sender is most likely forged.
#include <gtest/gtest.h>

#include "admin/registry/registry.hpp"
#include "smtp/deliver.hpp"
#include "smtp/spam.hpp"
#include "smtp/testing/recording_sinks.hpp"
#include "store/testing/write_fixture.hpp"

namespace mirvak::smtp {
namespace {

// A classifier that calls everything spam.
class AlwaysSpam : public SpamFilter {
 public:
  SpamMode mode() const override { return SpamMode::On; }
  SpamFeatures features(std::string_view) const override { return {{"w:offer"}}; }
  std::optional<SpamScore> score(std::string_view, std::string_view, const SpamFeatures&,
                                 std::uint64_t) const override {
    return SpamScore{0.99, 1};
  }
  boost::asio::awaitable<std::expected<void, std::string>> train_message(std::string, std::string, std::string,
                                                                         std::uint64_t, bool) const override {
    co_return std::expected<void, std::string>{};
  }
};

class DeliverVacationTest : public store::testing::WriteFixture {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  std::size_t count(const std::string& mailbox) {
    auto uids = run(store_.list_uids("t1", "bob@example.com", mailbox));
    return uids ? uids->size() : 0;
  }
};

TEST_F(DeliverVacationTest, NoReplyForACopyHeldAsJunk) {
  admin::ProvisionRegistry registry(db_);
  const std::string owner = "bob@example.com";
  const std::string away = "require \"vacation\";\nvacation :days 1 \"I am away.\";\n";
  const std::string filed = "require [\"vacation\", \"fileinto\"];\nvacation :days 1 \"I am away.\";\n"
                            "fileinto \"Work\";\n";
  struct Case {
    std::string name;
    std::string script;
    bool quarantine;
    bool spam;
    bool replied;
    std::string mailbox;  // where the copy lands
  };
  const std::vector<Case> cases = {
      {"plain", away, false, false, true, "INBOX"},
      {"quarantined", away, true, false, false, "Junk"},
      {"spam", away, false, true, false, "Junk"},
      {"quarantined-spam", away, true, true, false, "Junk"},
      // The script's own filing wins over the quarantine request; the copy is
      // not held as Junk, so the reply goes out.
      {"quarantine-overridden", filed, true, false, true, "Work"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(run(registry.sieve_put_script(owner, c.name, c.script)));
    ASSERT_TRUE(run(registry.sieve_set_active(owner, c.name)).value());
    auto sink = std::make_shared<testing::RecordingSink>();
    DeliveryServices svc;
    svc.store = store_;
    svc.registry = registry;
    svc.redirect_sink = sink;
    if (c.spam) svc.spam = std::make_shared<AlwaysSpam>();

    TransactionRecord rec;
    rec.client_addr = "192.0.2.7";
    rec.helo = "client.remote.example";
    rec.sender = "sender" + std::to_string(i) + "@remote.example";
    Recipient bob;
    bob.local = "bob";
    bob.domain = "example.com";
    bob.mailbox = std::pair{std::string("t1"), owner};
    rec.rcpts = {bob};
    const std::string message = "From: " + rec.sender + "\r\nTo: bob@example.com\r\nSubject: case " + c.name +
                                "\r\nMessage-ID: <" + c.name + "@remote.example>\r\n\r\nbody\r\n";
    const std::size_t before = count(c.mailbox);
    const MessageKey key = MessageKey::of(message, rec.sender, "txn-" + std::to_string(i));
    auto done = run(deliver_all(svc, rec, message, key, std::nullopt, c.quarantine));
    ASSERT_TRUE(done) << c.name << ": " << done.error().to_string();
    EXPECT_EQ(count(c.mailbox), before + 1) << c.name;
    const auto calls = sink->calls();
    EXPECT_EQ(calls.size(), c.replied ? 1u : 0u) << c.name;
    if (c.replied && !calls.empty()) {
      EXPECT_EQ(calls[0].rcpts, std::vector<std::string>{rec.sender}) << c.name;
      EXPECT_EQ(calls[0].sender, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace mirvak::smtp
