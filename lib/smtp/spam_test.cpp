// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "smtp/spam.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "kv/testing/kv_testing.hpp"
#include "store/store.hpp"

namespace mirvak::smtp {
namespace {

using kv::testing::run_sync;

// A classifier with fixed answers.
class FixedFilter : public SpamFilter {
 public:
  // Consulted by the verdict code when a SpamSetup carries no switches, as in the by_mode cases.
  SpamMode mode_ = SpamMode::On;
  std::optional<SpamScore> score_;
  // Trained messages per class. 100 in each passes the minimum of 50 that policy() sets by
  // default; a test lowers them to starve the model.
  std::uint64_t spam_corpus = 100, ham_corpus = 100;
  // Keeps the minimum passed to each score() call, so a test can check that the domain's figure
  // reached the classifier. It is mutable because score() is const.
  mutable std::vector<std::uint64_t> asked_corpus;
  bool train_fails = false;
  mutable std::vector<std::pair<std::string, std::uint64_t>> trained;

  // The answer of may_score(). Set to false, it lets a test show that no features are extracted
  // for a model that may not score.
  bool may = true;
  mutable int extracted = 0;

  SpamMode mode() const override { return mode_; }
  SpamFeatures features(std::string_view) const override {
    ++extracted;
    return {{"w:hello"}};
  }
  bool may_score(std::string_view, std::uint64_t) const override { return may; }
  // The request is logged before the corpus check, so refused calls are recorded too. Both classes
  // must reach the minimum and equality is enough: with a minimum of 50, a class of 50 passes
  // while 60 spam and 40 ham give no score.
  std::optional<SpamScore> score(std::string_view, std::string_view, const SpamFeatures&,
                             std::uint64_t min_corpus) const override {
    asked_corpus.push_back(min_corpus);
    if (spam_corpus < min_corpus || ham_corpus < min_corpus) return std::nullopt;
    return score_;
  }
  boost::asio::awaitable<std::expected<void, std::string>> train_message(std::string, std::string,
                                                                         std::string mailbox, std::uint64_t uid,
                                                                         bool) const override {
    // A failing lesson returns before the append, so `trained` holds successful lessons only.
    if (train_fails) co_return std::unexpected(std::string("message is gone"));
    trained.emplace_back(mailbox, uid);
    co_return std::expected<void, std::string>{};
  }
};

// Sets the platform-wide switch first and then lays the domain policies over it. A domain missing
// from `overlay` follows the platform switch: "unknown.org" is off when it is false, "any.org" is
// on when it is true.
settings::Switches switches_with(std::vector<std::pair<std::string, settings::DomainPolicy>> overlay,
                                 bool platform_enabled) {
  auto s = settings::Switches::from_fallbacks();
  s.set(kSwitchSpamEnabled, platform_enabled);
  s.apply_domains(std::move(overlay), 1);
  return s;
}

// Packs the two switches into the policy's bit field: bit 9 turns scoring on and bit 10 files spam
// automatically, so policy(true, true, 90) has bits 0x600. The threshold is stored as given, which
// lets the tests pass 30 and 250, both outside the accepted range.
settings::DomainPolicy policy(bool enabled, bool autofile, std::uint16_t threshold, std::uint32_t corpus = 50) {
  settings::DomainPolicy p;
  p.bits = static_cast<std::uint16_t>((enabled ? 1u << 9 : 0u) | (autofile ? 1u << 10 : 0u));
  p.threshold = threshold;
  p.min_corpus = corpus;
  return p;
}

TEST(Spam, ScoresAndThresholds) {
  // The percentage is rounded, not cut off: 0.906 is 90.6 and becomes 91, while 0.004 is 0.4 and
  // becomes 0. A score above 1 is capped at 100.
  EXPECT_EQ(spam_percent(SpamScore{0.906, 3}), 91u);
  EXPECT_EQ(spam_percent(SpamScore{0.004, 3}), 0u);
  EXPECT_EQ(spam_percent(SpamScore{1.0, 3}), 100u);
  EXPECT_EQ(spam_percent(SpamScore{1.7, 3}), 100u);
  // Thresholds are held within 50 to 100, so 30 is raised and 250 lowered, and values in between
  // stay as they are.
  EXPECT_EQ(clamp_threshold(30), 50u);
  EXPECT_EQ(clamp_threshold(250), 100u);
  EXPECT_EQ(clamp_threshold(75), 75u);
}

TEST(Spam, VerdictFollowsDomainSwitches) {
  // The setup shares this object, so fields changed through `filter` after the setup is built take
  // effect in the next verdict.
  auto filter = std::make_shared<FixedFilter>();
  filter->score_ = SpamScore{0.906, 12};
  SpamSetup setup{filter, switches_with({{"on.org", policy(true, false, 90)},
                                          {"file.org", policy(true, true, 90)},
                                          {"low.org", policy(true, true, 30)},
                                          {"high.org", policy(true, true, 250)},
                                          {"off.org", policy(false, true, 90)}},
                                         false)};
  // No classifier at all: nothing is scored ("not scored").
  EXPECT_FALSE(spam_verdict(SpamSetup{nullptr, setup.switches}, "on.org", "t", "a", {}));
  // This domain has automatic filing on but scoring off, and filing alone does not bring a
  // verdict.
  EXPECT_FALSE(spam_verdict(setup, "off.org", "t", "a", {}));
  EXPECT_FALSE(spam_verdict(setup, "unknown.org", "t", "a", {}));  // the platform switch is off

  // 0.906 becomes 91, which passes the threshold of 90. The message is spam but is not filed,
  // because this domain's policy leaves automatic filing off.
  auto v = spam_verdict(setup, "on.org", "t", "a", {}).value();
  EXPECT_TRUE(v.spam);
  EXPECT_FALSE(v.file);
  EXPECT_EQ(spam_headers(v), "X-Spam-Status: Yes, score=91 threshold=90 features=12\r\nX-Spam-Score: 91\r\n");
  EXPECT_TRUE(spam_verdict(setup, "file.org", "t", "a", {})->file);
  EXPECT_EQ(spam_verdict(setup, "low.org", "t", "a", {})->threshold, 50u);
  // The 250 of high.org is clamped to 100, so only a full score can reach it. The verdict is still
  // spam at exactly 100, which shows that the comparison includes the threshold.
  filter->score_ = SpamScore{1.0, 1};
  auto high = spam_verdict(setup, "high.org", "t", "a", {}).value();
  EXPECT_EQ(high.threshold, 100u);
  EXPECT_TRUE(high.spam);
  // A score of 20 stays under the threshold, yet both headers are written: a clean message is
  // marked with No, not left bare.
  filter->score_ = SpamScore{0.2, 1};
  EXPECT_EQ(spam_headers(*spam_verdict(setup, "file.org", "t", "a", {})),
            "X-Spam-Status: No, score=20 threshold=90 features=1\r\nX-Spam-Score: 20\r\n");

  // Too little training in one class: no verdict.
  filter->spam_corpus = 60;
  // The spam class has enough with 60, but 40 ham messages are below the 50 this domain asks for,
  // and one short class is enough to withhold the verdict.
  filter->ham_corpus = 40;
  EXPECT_FALSE(spam_verdict(setup, "on.org", "t", "a", {}));
  EXPECT_EQ(filter->asked_corpus.back(), 50u);

  // Which filter applies to a message and to a domain.
  EXPECT_EQ(spam_filter_any(setup, {"off.org", "on.org"}), filter.get());
  // One domain with scoring on is enough to get the filter. With none on, or with an empty list,
  // the result is null.
  EXPECT_EQ(spam_filter_any(setup, {"off.org", "unknown.org"}), nullptr);
  EXPECT_EQ(spam_filter_any(setup, {}), nullptr);
  EXPECT_EQ(spam_filter_for(setup, "on.org"), filter.get());
  EXPECT_EQ(spam_filter_for(setup, "off.org"), nullptr);
  SpamSetup platform_only{filter, switches_with({}, true)};
  EXPECT_EQ(spam_filter_any(platform_only, {"any.org"}), filter.get());

  // Without switches the classifier's mode stands in: learn scores but never files.
  filter->spam_corpus = filter->ham_corpus = 100;
  // 95 is compared with a default threshold here, as there is no policy to supply one.
  filter->score_ = SpamScore{0.95, 1};
  filter->mode_ = SpamMode::Learn;
  SpamSetup by_mode{filter, std::nullopt};
  auto learn = spam_verdict(by_mode, "x.org", "t", "a", {}).value();
  EXPECT_TRUE(learn.spam);
  EXPECT_FALSE(learn.file);
  filter->mode_ = SpamMode::On;
  EXPECT_TRUE(spam_verdict(by_mode, "x.org", "t", "a", {})->file);
  filter->mode_ = SpamMode::Off;
  EXPECT_EQ(spam_filter_any(by_mode, {"x.org"}), nullptr);
}

// A message's features are extracted once, for the first recipient whose
// model may score, and not at all while none may.
TEST(Spam, FeaturesOnlyOnceAModelMayScore) {
  auto filter = std::make_shared<FixedFilter>();
  filter->score_ = SpamScore{0.906, 12};
  SpamSetup setup{filter, switches_with({{"on.org", policy(true, false, 90)}, {"off.org", policy(false, false, 90)}},
                                         false)};
  const std::string message = "Subject: offer\r\n\r\nbody\r\n";
  std::optional<SpamFeatures> features;
  // Two refusals with different causes come first: a model that may not score, then a domain that
  // is switched off. Neither may fill `features` or call the extractor.
  filter->may = false;
  EXPECT_FALSE(spam_verdict(setup, "on.org", "t", "a", message, features));
  filter->may = true;
  EXPECT_FALSE(spam_verdict(setup, "off.org", "t", "a", message, features));
  EXPECT_FALSE(features);
  EXPECT_EQ(filter->extracted, 0);
  // This call fills `features` through the reference, and the call for the second recipient reuses
  // it, so the count stays at 1.
  EXPECT_TRUE(spam_verdict(setup, "on.org", "t", "a", message, features)->spam);
  EXPECT_TRUE(spam_verdict(setup, "on.org", "t", "b", message, features)->spam);
  EXPECT_EQ(filter->extracted, 1);
  ASSERT_TRUE(features);
  EXPECT_EQ(features->tokens, std::vector<std::string>{"w:hello"});
}

TEST(Spam, HeaderPrefixAndInboundRenaming) {
  EXPECT_EQ(list_headers("<team.example.com>", "team@example.com"),
            "List-Id: <team.example.com>\r\nList-Post: <mailto:team@example.com>\r\nPrecedence: list\r\n");
  struct Case {
    std::string in;
    // Empty when the message holds no field to rename, so the caller can go on with the original.
    std::optional<std::string> out;
  };
  // Only the prefix is rewritten: the rest of the name keeps the sender's spelling, so
  // "x-spam-status" becomes "X-Spam-Prev-status", and a space before the colon survives. Names
  // match without regard to case but must match whole, and the scan stops at the blank line, with
  // either CRLF or bare LF endings.
  const std::vector<Case> cases = {
      {"x-spam-status: No\r\nX-Spam-Score : 12\r\nSubject: s\r\n\r\nX-Spam-Status: body\r\n",
       "X-Spam-Prev-status: No\r\nX-Spam-Prev-Score : 12\r\nSubject: s\r\n\r\nX-Spam-Status: body\r\n"},
      {"Subject: s\r\n\r\nX-Spam-Status: only in the body\r\n", std::nullopt},
      {"Subject: s\nX-SPAM-SCORE:\t5\n\nbody", "Subject: s\nX-Spam-Prev-SCORE:\t5\n\nbody"},
      {"Subject: s\r\nX-Spam-Status: Yes", "Subject: s\r\nX-Spam-Prev-Status: Yes"},  // all header
      {"Subject: s\r\n X-Spam-Status: folded\r\n\r\n", std::nullopt},  // a continuation line
      {"X-Spam-Statusx: 1\r\nX-Spam-Scored: 2\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rename_inbound_spam_headers(c.in), c.out) << c.in;

  // A group member's copy with a verdict: list fields, spam fields, then the
  // (renamed) message.
  const SpamVerdict v{SpamScore{0.1, 2}, 90, false, false};
  const std::string prefix = list_headers("<g.x.org>", "g@x.org") + spam_headers(v);
  // The last argument asks for the renaming. With false and an empty prefix, the message comes out
  // byte for byte.
  EXPECT_EQ(build_recipient_body(prefix, "X-Spam-Status: Yes\r\n\r\nb", true),
            prefix + "X-Spam-Prev-Status: Yes\r\n\r\nb");
  EXPECT_EQ(build_recipient_body("", "X-Spam-Status: Yes\r\n\r\nb", false), "X-Spam-Status: Yes\r\n\r\nb");
}

TEST(Spam, DeliveryStepsReadTheRecipient) {
  auto filter = std::make_shared<FixedFilter>();
  filter->score_ = SpamScore{0.95, 7};
  DeliveryServices svc;
  svc.spam = filter;
  svc.switches = switches_with({{"on.org", policy(true, true, 90)}, {"off.org", policy(false, false, 90)}}, false);

  // The address domain differs from the mailbox domain on purpose. "alias.org" has no policy and
  // the platform switch is off, so a lookup by address would give no verdict; the one below proves
  // that the mailbox decides.
  Recipient member;
  member.local = "bob";
  member.domain = "alias.org";
  member.mailbox = std::make_pair("t1", "bob@on.org");  // governed by the account's domain
  member.list = ListStamp{"<team.on.org>", "team@on.org"};
  EXPECT_EQ(policy_domain(member), "on.org");
  Recipient plain;
  plain.local = "ann";
  plain.domain = "off.org";
  EXPECT_EQ(policy_domain(plain), "off.org");

  EXPECT_TRUE(spam_filter_any(svc, {plain, member}));
  EXPECT_FALSE(spam_filter_any(svc, {plain}));
  EXPECT_EQ(spam_features(svc, "x").tokens, std::vector<std::string>{"w:hello"});
  const auto verdict = spam_verdict(svc, member, {});
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->file);
  EXPECT_FALSE(spam_verdict(svc, plain, {}));

  // The member's copy: list fields, spam fields, then the message with its
  // inbound spam fields renamed (the classifier is on for its domain).
  const std::string msg = "X-Spam-Score: 1\r\nSubject: s\r\n\r\nb";
  EXPECT_EQ(recipient_body(svc, member, verdict, msg),
            "List-Id: <team.on.org>\r\nList-Post: <mailto:team@on.org>\r\nPrecedence: list\r\n"
            "X-Spam-Status: Yes, score=95 threshold=90 features=7\r\nX-Spam-Score: 95\r\n"
            "X-Spam-Prev-Score: 1\r\nSubject: s\r\n\r\nb");
  // The classifier off for the domain: the message is carried unchanged.
  EXPECT_EQ(recipient_body(svc, plain, std::nullopt, msg), std::nullopt);

  // Only spam traps are trained.
  kv::testing::run_sync(spam_trap_lesson(svc, plain, "INBOX", 1, "s@x.org"));
  EXPECT_TRUE(filter->trained.empty());
  // The flag alone makes the difference: off.org has scoring switched off, and the lesson is
  // trained all the same.
  plain.spam_trap = true;
  kv::testing::run_sync(spam_trap_lesson(svc, plain, "INBOX", 1, "s@x.org"));
  EXPECT_EQ(filter->trained.size(), 1u);
}

// Gives each test a store over an embedded database in a temporary directory of its own, so
// correspondents noted by one test are not seen by another.
class SpamStoreTest : public ::testing::Test {
 protected:
  SpamStoreTest() : db_(open()), store_(db_, nullptr) {}
  kv::Database open() {
    kv::EmbeddedOptions options;
    options.sync = false;
    auto db = kv::Database::open(dir_.sub("db"), options);
    // Throws because this runs in the constructor's initializer list and returns a value, where a
    // fatal gtest assertion cannot be used.
    if (!db) throw std::runtime_error(db.error().message());
    return *db;
  }
  // The order of these members matters. The directory must exist before open() asks it for a path,
  // and as members are destroyed in reverse, it goes last, after the store and the database.
  kv::testing::TempDir dir_;
  kv::Database db_;
  store::Store store_;
};

TEST_F(SpamStoreTest, JunkFilingSparesCorrespondents) {
  const SpamVerdict v{SpamScore{0.99, 4}, 90, true, true};
  ASSERT_TRUE(run_sync(store_.note_correspondent("t", "bob@example.com", "friend@x.org")));
  // The counters belong to the whole process and may already have moved, so the test compares
  // differences.
  const auto filed0 = core::metrics::SPAM_FILED.value();
  const auto spared0 = core::metrics::SPAM_SUPPRESSED_REPLY.value();
  struct Case {
    std::string sender;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"Friend@X.org", {"INBOX"}}, {"stranger@x.org", {"Junk"}}, {"", {"Junk"}}}) {
    // Made anew for each case, since the decision rewrites the list in place.
    std::vector<std::string> targets{"INBOX"};
    run_sync(junk_filing_decision(store_, "t", "bob@example.com", c.sender, "bob@example.com", v, targets));
    EXPECT_EQ(targets, c.want) << c.sender;
  }
  EXPECT_EQ(core::metrics::SPAM_FILED.value() - filed0, 2u);
  EXPECT_EQ(core::metrics::SPAM_SUPPRESSED_REPLY.value() - spared0, 1u);
}

TEST_F(SpamStoreTest, SpamTrapLessons) {
  core::log::Capture cap(core::log::Level::info);
  FixedFilter filter;
  const auto hits0 = core::metrics::SPAM_TRAP_HITS.value();
  // The mailbox and uid tell the trainer which stored copy to learn from, so both must arrive
  // unchanged, whether the copy lies in INBOX or in Junk.
  run_sync(train_spam_trap(&filter, "t", "trap@x.org", "INBOX", 7, "trap@x.org", "s@y.org"));
  run_sync(train_spam_trap(&filter, "t", "trap@x.org", "Junk", 3, "trap@x.org", "s@y.org"));
  EXPECT_EQ(filter.trained, (std::vector<std::pair<std::string, std::uint64_t>>{{"INBOX", 7}, {"Junk", 3}}));
  EXPECT_EQ(core::metrics::SPAM_TRAP_HITS.value() - hits0, 2u);
  EXPECT_EQ(cap.count("spam trap hit; trained as spam"), 2u);

  // A failed lesson and an absent filter both end in the same warning. Neither raises the hit
  // counter, which therefore counts only lessons that were learned.
  filter.train_fails = true;
  run_sync(train_spam_trap(&filter, "t", "trap@x.org", "INBOX", 8, "trap@x.org", "s@y.org"));
  run_sync(train_spam_trap(nullptr, "t", "trap@x.org", "INBOX", 9, "trap@x.org", "s@y.org"));
  EXPECT_EQ(cap.count("spam trap hit but training FAILED; the corpus did not learn from it"), 2u);
  EXPECT_EQ(core::metrics::SPAM_TRAP_HITS.value() - hits0, 2u);
}

}  // namespace
}  // namespace mirvak::smtp
