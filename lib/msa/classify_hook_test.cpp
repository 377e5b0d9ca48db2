// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "msa/classify_hook.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/log.hpp"
#include "net/testing/http_test_server.hpp"
#include "store/testing/store_fixture.hpp"

namespace mirvak::msa {
namespace {

using namespace std::chrono_literals;
using classify::MailFeatures;
using net::testing::HttpTestServer;
using net::testing::Reply;
using net::testing::http_response;
using store::testing::ok;
using H = std::vector<std::pair<std::string, std::string>>;

// The expected values in each row stand in the order of the struct's fields: from, subject, body,
// list headers.
TEST(ClassifyFeatures, Table) {
  struct Case {
    std::string name, message;
    MailFeatures want;
  };
  // 399 letters and one two-byte letter make 400 characters in 401 bytes. A limit counted in bytes
  // would split that letter, and one counted in characters keeps it whole and drops the 600 that
  // follow.
  const std::string long_subject = std::string(399, 's') + "\xC3\xA9" + std::string(600, 't');
  std::string seven_lists;
  // One more than the six that are kept, so the field with l6 has to be missing from the result.
  for (int i = 0; i < 7; ++i) seven_lists += "List-Id: <l" + std::to_string(i) + ">\r\n";
  const std::string big_body(20000, 'b');
  // In the row with the long list-unsubscribe, the value is "<", 200 letters and ">", 202
  // characters in all; the cut to 120 leaves "<" and 119 letters. In the last row the literal is
  // split after \xFF because a following b would be read as a further hex digit of the escape.
  const std::vector<Case> cases = {
      {"first non-empty From and Subject",
       "From:\r\nFrom: Alice <a@x>\r\nFROM: Bob <b@x>\r\nSubject:  Hi there \r\nsubject: later\r\n\r\nHello",
       {"Alice <a@x>", "Hi there", "Hello", {}}},
      {"folded header, raw value",
       "Subject: =?utf-8?q?caf=C3=A9?=\r\n\tand more\r\nFrom: x@y\r\n continued\r\n\r\nbody",
       {"x@y continued", "=?utf-8?q?caf=C3=A9?= and more", "body", {}}},
      {"bare LF folds stay separate lines", "Subject: a\n continued\nFrom: f@x\n\nbody\n",
       {"f@x", "a", "body\n", {}}},
      {"subject cut to 400 characters, whole characters",
       "Subject: " + long_subject + "\r\n\r\n",
       {"", std::string(399, 's') + "\xC3\xA9", "", {}}},
      {"list headers in order, names as written, values cut",
       "Precedence: bulk\r\nX-Other: 1\r\nlist-unsubscribe: <" + std::string(200, 'u') +
           ">\r\nAuto-Submitted: auto-generated\r\n\r\nb",
       {"", "", "b",
        H{{"Precedence", "bulk"}, {"list-unsubscribe", "<" + std::string(119, 'u')},
          {"Auto-Submitted", "auto-generated"}}}},
      {"seven List-Id fields: six taken", seven_lists + "\r\n",
       {"", "", "",
        H{{"List-Id", "<l0>"}, {"List-Id", "<l1>"}, {"List-Id", "<l2>"}, {"List-Id", "<l3>"}, {"List-Id", "<l4>"},
          {"List-Id", "<l5>"}}}},
      {"no blank line: all header", "Subject: s\r\nFrom: f\r\nno colon line", {"f", "s", "", {}}},
      {"LF LF separator", "Subject: s\nFrom: f\n\nfirst line\r\nsecond\n\n", {"f", "s", "first line\r\nsecond\n\n", {}}},
      {"CRLF CRLF wins over an earlier LF LF", "Subject: s\n\nX: 1\r\n\r\nbody", {"", "s", "body", {}}},
      {"body cut to 16384 bytes", "Subject: s\r\n\r\n" + big_body, {"", "s", std::string(16384, 'b'), {}}},
      {"invalid UTF-8 replaced", "Subject: a\xFF" "b\r\n\r\nc\xC3", {"", "a\xEF\xBF\xBD" "b", "c\xEF\xBF\xBD", {}}},
  };
  for (const auto& c : cases) {
    // Fields are compared one by one, so a failure shows which one differs as well as the row's
    // name.
    const MailFeatures got = classify::features(c.message);
    EXPECT_EQ(got.from, c.want.from) << c.name;
    EXPECT_EQ(got.subject, c.want.subject) << c.name;
    EXPECT_EQ(got.body, c.want.body) << c.name;
    EXPECT_EQ(got.list_headers, c.want.list_headers) << c.name;
  }
}

// Answers with a category chosen by the prompt's subject line.
Reply answer_for(const std::string& request) {
  // Searches the raw request text, so the subject must reach the model unchanged, right after
  // "Subject: ".
  auto has = [&](std::string_view s) { return request.find(s) != std::string::npos; };
  if (has("Subject: Weekly deals")) return Reply::bytes(http_response(200, R"({"choices":[{"message":{"content":"promotional"}}]})"));
  if (has("Subject: lunch")) return Reply::bytes(http_response(200, R"({"choices":[{"message":{"content":"Personal"}}]})"));
  // This answer names no category, which leaves the decision to the keyword heuristic.
  return Reply::bytes(http_response(200, R"({"choices":[{"message":{"content":"no idea"}}]})"));
}

const std::string kNewsletter =
    "From: News <news@shop.example>\r\nSubject: Weekly deals\r\nList-Unsubscribe: <mailto:u@shop.example>\r\n"
    "Precedence: bulk\r\n\r\nThis week only.\r\n";
const std::string kLunch = "From: Bob <bob@x>\r\nSubject: lunch\r\n\r\nNoon?\r\n";
// The subject matches neither branch of answer_for, so the model is no help with this mail and its
// label has to come from the heuristic.
const std::string kReceipt = "From: shop@x\r\nSubject: Your receipt\r\n\r\nThanks for your payment.\r\n";

class ClassifyHookTest : public store::testing::StoreTest {
 protected:
  ClassifyHookTest() : model_(answer_for) { store_.with_inline_max(65536); }

  std::shared_ptr<ai::Gateway> gateway(std::string endpoint) {
    ai::Registry registry;
    registry.set_operator(ai::Backend::self_hosted("configured", std::move(endpoint), "m"));
    return std::make_shared<ai::Gateway>(std::move(registry), 2s);
  }
  // The port is read from the running server, so tests do not depend on a fixed number.
  std::string model_url() const { return "http://127.0.0.1:" + std::to_string(model_.port()); }

  // The consent map is empty, so label finds no entry for the tenant and passes no consent on. The
  // pool may be left out where a test runs label directly; classify would then return without
  // doing anything.
  ClassifyHook hook(std::shared_ptr<ai::Gateway> gw, std::shared_ptr<HookPool> pool = nullptr) {
    return ClassifyHook(store_, std::move(gw), {}, std::move(pool));
  }

  // The helpers here share one tenant, account and mailbox, so the returned uid is enough for a
  // test to find its copy again.
  std::uint64_t deliver(const std::string& raw, std::vector<std::string> flags = {}) {
    return ok(run(store_.deliver_flagged("t", "a@x", "INBOX", raw, std::move(flags), std::nullopt))).uid;
  }
  std::vector<std::string> flags(std::uint64_t uid) { return ok(run(store_.get_flags("t", "a@x", "INBOX", uid))); }
  // Runs the work to its end without a pool. The hook classifies the text it is handed and does
  // not load it from the store, so raw has to be the text that was delivered under this uid.
  void label(const ClassifyHook& h, std::uint64_t uid, const std::string& raw) {
    run(h.label("t", "a@x", "INBOX", uid, std::make_shared<const std::string>(raw)));
  }

  HttpTestServer model_;
};

TEST_F(ClassifyHookTest, LabelsOnceKeepsFlagsAndLeavesPersonalMailAlone) {
  // The hook logs its results at debug level, so a capture at a higher level would miss them.
  core::log::Capture capture(core::log::Level::debug);
  const auto h = hook(gateway(model_url()));
  const std::uint64_t news = deliver(kNewsletter, {"\\Seen"});
  // Both counters are read after the delivery, so the differences below come from labelling alone.
  const std::uint64_t state0 = state("t", "a@x");
  const std::size_t pushes0 = bus_->count();

  label(h, news, kNewsletter);
  EXPECT_EQ(flags(news), (std::vector<std::string>{"\\Seen", "$promotional"}));
  EXPECT_EQ(state("t", "a@x"), state0 + 1);
  // The hook sends no push of its own after a real write, so this one comes from the store's flag
  // update.
  EXPECT_EQ(bus_->count(), pushes0 + 1);
  auto events = capture.find("classified");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "mirvakd::classify");
  EXPECT_EQ(*events[0].field("category"), "promotional");
  EXPECT_EQ(*events[0].field("source"), "model");
  EXPECT_EQ(*events[0].field("uid"), std::to_string(news));
  EXPECT_EQ(*events[0].field("mailbox"), "INBOX");

  // The same copy again: no change and no new modification sequence, but
  // listeners still hear of it and it is logged.
  label(h, news, kNewsletter);
  EXPECT_EQ(flags(news), (std::vector<std::string>{"\\Seen", "$promotional"}));
  EXPECT_EQ(state("t", "a@x"), state0 + 1);
  // Here the edit finds the keyword and returns nothing to write. The outcome is then not Written,
  // and the hook itself sends the push.
  EXPECT_EQ(bus_->count(), pushes0 + 2);
  EXPECT_EQ(capture.count("classified"), 2u);

  // Personal: untouched, nothing logged.
  const std::uint64_t lunch = deliver(kLunch);
  // Drops the two newsletter events, which would otherwise make the checks for silence fail.
  capture.clear();
  const std::uint64_t state1 = state("t", "a@x");
  // A personal category has no keyword, so label returns before it reaches the flag update, the
  // push or the log line.
  label(h, lunch, kLunch);
  EXPECT_TRUE(flags(lunch).empty());
  EXPECT_EQ(state("t", "a@x"), state1);
  EXPECT_FALSE(capture.contains("classified"));
  EXPECT_FALSE(capture.contains("could not apply a classification label"));
}

TEST_F(ClassifyHookTest, HeuristicWhenTheModelCannotTell) {
  core::log::Capture capture(core::log::Level::debug);
  struct Case {
    std::string name, endpoint;
  };
  // The two rows reach the heuristic by different ways: the first gets an answer without a
  // category, the second gets no answer, as nothing is expected to listen on port 1.
  for (const auto& c : std::vector<Case>{{"answer names no category", model_url()},
                                         {"model unreachable", "http://127.0.0.1:1"}}) {
    // Each pass delivers a new copy, so the keyword of the first pass cannot satisfy the second.
    const std::uint64_t uid = deliver(kReceipt);
    capture.clear();
    label(hook(gateway(c.endpoint)), uid, kReceipt);
    EXPECT_EQ(flags(uid), (std::vector<std::string>{"$transactional"})) << c.name;
    auto events = capture.find("classified");
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(*events[0].field("source"), "heuristic") << c.name;
  }
}

// Reports each account as opaque, whatever tenant and account it is asked about, which is what
// should make label stop at its first check.
class Opaque : public store::AtRest {
 public:
  boost::asio::awaitable<std::expected<std::optional<std::string>, store::AtRestError>> transform(
      std::string, std::string, std::string_view, store::MessageIds) override {
    co_return std::optional<std::string>{};
  }
  boost::asio::awaitable<bool> opaque_for(std::string, std::string) override { co_return true; }
};

TEST_F(ClassifyHookTest, OpaqueMailIsNotRead) {
  core::log::Capture capture(core::log::Level::debug);
  const std::uint64_t uid = deliver(kNewsletter);
  // Installed after the delivery: the check that counts is made when the label is about to be
  // worked out, not when the copy was stored.
  ASSERT_TRUE(store_.install_at_rest(std::make_shared<Opaque>()));
  label(hook(gateway(model_url())), uid, kNewsletter);
  // Counting connections is stricter than counting requests, since even an unused connection would
  // show.
  EXPECT_EQ(model_.connections(), 0u);
  EXPECT_TRUE(flags(uid).empty());
  // Looks for the log target and not for one message, so a failure line from the hook would be
  // caught too.
  EXPECT_EQ(capture.text().find("mirvakd::classify"), std::string::npos);
}

TEST_F(ClassifyHookTest, RefusedWriteIsLoggedAndNotRetried) {
  core::log::Capture capture(core::log::Level::debug);
  const std::uint64_t uid = deliver(kNewsletter);
  // The fence goes in after the delivery, because the delivery is itself a write for tenant t.
  ASSERT_TRUE(store_.install_write_fence(std::make_shared<store::testing::TenantFence>(std::vector<std::string>{"t"})));
  label(hook(gateway(model_url())), uid, kNewsletter);
  auto events = capture.find("could not apply a classification label");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("account"), "a@x");
  EXPECT_FALSE(events[0].field("error")->empty());
  EXPECT_FALSE(capture.contains("classified"));
  // The model is asked before the write is tried. A single request shows that the refusal did not
  // start the work over.
  EXPECT_EQ(model_.requests().size(), 1u);
}

TEST_F(ClassifyHookTest, SinkQueuesOnTheBoundedPool) {
  const std::uint64_t news = deliver(kNewsletter);
  const std::uint64_t receipt = deliver(kReceipt);
  // Declared before the pool and the hook, so it is destroyed after them and the executor they use
  // stays valid.
  boost::asio::io_context io;
  auto pool = HookPool::create(io.get_executor(), 1, 1);
  auto h = hook(gateway(model_url()), pool);
  // Calls go through the base class, as the SMTP side makes them.
  smtp::ClassifySink& sink = h;
  sink.classify("t", "a@x", "INBOX", news, std::make_shared<const std::string>(kNewsletter));
  sink.classify("t", "a@x", "INBOX", receipt, std::make_shared<const std::string>(kReceipt));
  // One running and one queued: a third copy is dropped, not spawned.
  sink.classify("t", "a@x", "INBOX", receipt, std::make_shared<const std::string>(kReceipt));
  // The io_context has not run yet, so no job can finish between the three calls and the count is
  // exact.
  EXPECT_EQ(pool->dropped(), 1u);
  // Returns once the running job and the queued one are both done, so the flags can be checked
  // straight after.
  io.run();
  EXPECT_EQ(flags(news), (std::vector<std::string>{"$promotional"}));
  EXPECT_EQ(flags(receipt), (std::vector<std::string>{"$transactional"}));
}

}  // namespace
}  // namespace mirvak::msa
