#include "store/spam/model.hpp"

#include <gtest/gtest.h>

#include <random>

namespace mirvak::store::spam {
namespace {

FeatureSet set_of(std::initializer_list<const char*> items) {
  FeatureSet s;
  for (const char* i : items) s.insert(i);
  return s;
}

TEST(SpamFeatures, HeaderFeatures) {
  EXPECT_EQ(features("Subject: Re: A a x1 \xC3\xA9\xC3\xA9 \xC3\x9C\r\n"),
            set_of({"s:re", "s:x1", "s:\xC3\xA9\xC3\xA9", "s:\xC3\xBC"}));
  EXPECT_EQ(features("From: Shop <Deals@Mail.Shop-Example.COM>\r\n\r\n"), set_of({"d:mail.shop-example.com"}));
  EXPECT_EQ(features("From: <x@Mail.Example.org> (comment)\r\n\r\n"), set_of({"d:mail.example.org"}));
  EXPECT_EQ(features("From: justaname\r\n\r\n"), FeatureSet{});
  EXPECT_EQ(features("From: a@b\r\n\r\n"), FeatureSet{});
  EXPECT_EQ(features("Content-Type: TEXT/HTML; charset=utf-8\r\n\r\n"), set_of({"x:html"}));
  EXPECT_EQ(features("Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n"),
            set_of({"content", "html", "text", "type"}));  // body words, no marker
  // Folded with CR LF TAB: one line; with a bare LF: two lines.
  EXPECT_EQ(features("Subject: one\r\n\ttwo\r\n\r\n"), set_of({"s:one", "s:two"}));
  EXPECT_EQ(features("Subject: one\n two\n\nbody"), set_of({"s:one", "body"}));
}

TEST(SpamFeatures, BodyWordsAndCaps) {
  // Without a blank line everything is header: no body words.
  EXPECT_EQ(features("Subject: hi there\r\nwords without colon"), set_of({"s:hi", "s:there"}));
  const std::string long_word(45, 'q');
  EXPECT_EQ(features("\r\n\r\n" + long_word), FeatureSet{std::string(40, 'q')});
  std::string body;
  for (int i = 0; i < 200; ++i) body += "w" + std::to_string(1000 + i) + " ";
  const auto f = features("Subject: x\r\n\r\n" + body);
  ASSERT_EQ(f.size(), kMaxFeatures);
  EXPECT_TRUE(f.contains("w1000"));
  EXPECT_TRUE(f.contains("w1149"));
  EXPECT_FALSE(f.contains("w1150"));
  // A header that reaches the cap: no marker, no body words.
  std::string subject;
  for (int i = 0; i < 160; ++i) subject += "s" + std::to_string(i) + " ";
  const auto h = features("Subject: " + subject + "\r\nContent-Type: text/html\r\n\r\nbodyword");
  EXPECT_EQ(h.size(), kMaxFeatures);
  EXPECT_FALSE(h.contains("x:html"));
  EXPECT_FALSE(h.contains("bodyword"));
}

TEST(SpamCounts, DecodeAndOperands) {
  EXPECT_EQ(Counts::decode(""), (Counts{0, 0}));
  EXPECT_EQ(Counts::decode(std::string("\x01\0\0\0\0", 5)), (Counts{1, 0}));
  EXPECT_EQ(Counts::operand(Training::Spam, -1), std::string(16, '\xFF'));
  EXPECT_EQ(Counts::operand(Training::Ham, -1), std::string(8, '\0') + std::string(8, '\xFF'));
  EXPECT_EQ(Counts::operand(Training::Spam, 1), std::string("\x01", 1) + std::string(15, '\0'));
  EXPECT_EQ(Counts::decode(Counts::operand(Training::Ham, 7)), (Counts{0, 7}));
}

TEST(SpamLessons, MovesAndKeywords) {
  EXPECT_EQ(training_from_move("INBOX", "Spam"), Training::Spam);
  EXPECT_EQ(training_from_move("junk", "Archive"), Training::Ham);
  EXPECT_EQ(training_from_move("Junk", "INBOX"), Training::Ham);
  EXPECT_EQ(training_from_move("Junk", "Trash"), std::nullopt);
  EXPECT_EQ(training_from_move("Junk", "Junk"), std::nullopt);
  EXPECT_EQ(training_from_move("Junk/Old", "INBOX"), std::nullopt);
  EXPECT_EQ(training_from_move("INBOX", "Archive"), std::nullopt);
  EXPECT_EQ(training_from_keywords({"$JUNK"}), Training::Spam);
  EXPECT_EQ(training_from_keywords({"$seen", "$NotJunk"}), Training::Ham);
  EXPECT_EQ(training_from_keywords({"$junk", "$NotJunk"}), std::nullopt);
  EXPECT_EQ(training_from_keywords({}), std::nullopt);
}

TEST(SpamScore, EdgeCases) {
  Model empty(0, 0, 0);
  EXPECT_EQ(empty.score(set_of({"a", "b"})).clues, 0u);
  EXPECT_EQ(empty.score({}).probability, 0.5);
  Model strong(100, 100, 1);
  Model weak(100, 100, 1);
  FeatureSet many;
  for (int i = 0; i < 15; ++i) {
    const std::string t = "t" + std::to_string(i);
    many.insert(t);
    strong.insert(t, Counts{1000, 0});
    weak.insert(t, Counts{0, 1000});
  }
  EXPECT_EQ(strong.score(many).percent(), 100u);
  EXPECT_EQ(strong.score(many).clues, 15u);
  EXPECT_EQ(weak.score(many).percent(), 0u);
  // Spam lessons only: the ham corpus of 0 counts as 1.
  Model one_sided(5, 0, 1);
  one_sided.insert("x", Counts{5, 0});
  EXPECT_GT(one_sided.score(set_of({"x"})).probability, 0.5);
  EXPECT_EQ((Score{0.005, 1}).percent(), 1u);
  EXPECT_EQ((Score{0.004, 1}).percent(), 0u);
}

// A generated corpus with a clear spam and a clear ham vocabulary over a
// shared neutral one: a model of the training half classifies every
// held-out message on the right side.
TEST(SpamScore, ClassifiesHeldOutMessages) {
  const std::vector<std::string> spam_words = {"viagra", "lottery", "winner", "prize", "cheap", "pills", "casino",
                                               "bitcoin", "guaranteed", "discount", "claim", "urgent", "exclusive",
                                               "offer", "millions", "refinance", "inheritance", "bonus"};
  const std::vector<std::string> ham_words = {"meeting", "agenda", "project", "report", "lunch", "schedule",
                                              "review", "budget", "team", "deadline", "minutes", "draft",
                                              "quarterly", "notes", "colleague", "calendar", "feedback", "slides"};
  const std::vector<std::string> neutral = {"the", "and", "please", "today", "message", "hello", "regards",
                                            "thanks", "week", "time", "about", "your"};
  std::mt19937 rng(42);
  auto make = [&](const std::vector<std::string>& vocab, const std::string& domain) {
    std::string m = "From: someone@" + domain + "\r\nSubject: " + vocab[rng() % vocab.size()] + " " +
                    neutral[rng() % neutral.size()] + "\r\n\r\n";
    for (int i = 0; i < 12; ++i) m += vocab[rng() % vocab.size()] + " ";
    for (int i = 0; i < 12; ++i) m += neutral[rng() % neutral.size()] + " ";
    return m;
  };
  std::unordered_map<std::string, Counts> counts;
  Model model(60, 60, 1);
  for (int i = 0; i < 60; ++i) {
    for (const auto& f : features(make(spam_words, "promo" + std::to_string(i % 3) + ".example"))) counts[f].spam++;
    for (const auto& f : features(make(ham_words, "work.example"))) counts[f].ham++;
  }
  for (const auto& [t, c] : counts) model.insert(t, c);
  for (int i = 0; i < 20; ++i) {
    const Score s = model.score(features(make(spam_words, "promo" + std::to_string(i % 5) + ".example")));
    const Score h = model.score(features(make(ham_words, "work.example")));
    EXPECT_GE(s.percent(), 90u) << i;
    EXPECT_LE(h.percent(), 10u) << i;
  }
}

}  // namespace
}  // namespace mirvak::store::spam
