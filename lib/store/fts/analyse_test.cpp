#include "store/fts/analyse.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "store/fts/rank.hpp"
#include "store/fts/stem.hpp"
#include "store/modes.hpp"

namespace mirvak::store::fts {
namespace {

using Terms = std::vector<std::string>;

TEST(Analyse, TermsOfTexts) {
  const std::vector<std::pair<std::string, Terms>> cases = {
      {"Don't stop", {"don", "stop"}},
      {"e-mail", {"mail"}},
      {"X", {}},
      {"7", {}},
      {"Straße", {"strass"}},  // "strasse", stemmed
      {"naïve", {"naiv"}},
      {"Ærø", {"aero"}},
      {"nai\xCC\x88ve", {"naiv"}},  // combining diaeresis: dropped, the word goes on
      {"ab\xCD\x85" "cd", {"abcd"}},  // U+0345 is alphabetic, but a combining mark first
      {"2024 abc123 iPhone15", {"2024", "abc123", "iphone15"}},
      {"東京大阪", {"東京", "京大", "大阪"}},
      {"東", {"東"}},
      {"東京tokyo", {"東京", "tokyo"}},
      {"running generously happiness relational cries ties hopping communism skies",
       {"run", "generous", "happi", "relat", "cri", "tie", "hop", "communism", "sky"}},
      {"HELLO, World!", {"hello", "world"}},
      {"\xC2\xA9"
       "ab \xC2\xAA"
       "b",
       {"ab", "\xC2\xAA"
              "b"}},  // U+00A9 separates; U+00AA is a letter
      {"snake_case", {"snake", "case"}},
      {"Ünïcödé", {"unicod"}},
      {"한국어", {"한국어"}},  // Hangul is not CJK here: one term, not stemmed
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tokenize_seq(text), want) << text;
}

TEST(Analyse, LongWordKeepsItsFirstFortyBytes) {
  const std::string word(60, 'q');
  EXPECT_EQ(tokenize_seq(word), Terms{std::string(40, 'q')});
  // A multi-byte character that would cross the 40th byte is left out.
  const std::string mixed = std::string(39, 'q') + "ж" + "zz";
  EXPECT_EQ(tokenize_seq(mixed), Terms{std::string(39, 'q')});
}

TEST(Analyse, TokenizeStopsAtTheCap) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "w" + std::to_string(i) + " ";
  const auto terms = tokenize(text);
  ASSERT_EQ(terms.size(), kMaxIndexTerms);
  EXPECT_TRUE(terms.contains("w2047"));
  EXPECT_FALSE(terms.contains("w2048"));
  EXPECT_TRUE(std::is_sorted(terms.begin(), terms.end()));
  std::string many;
  for (int i = 0; i < 25000; ++i) many += "ab ";
  EXPECT_EQ(tokenize_seq(many).size(), kMaxSeqTerms);
}

// Stems are kept per thread once worked out: a word met again, and words
// met after the table filled and was emptied, stem as the stemmer says.
TEST(Analyse, RepeatedWordsStemAsTheStemmerSays) {
  const std::vector<std::string> words = {"running", "runs", "generalization", "happily", "skies", "dying",
                                          "news", "caresses", "agreed", "hopping", "controlled", "national"};
  std::string text;
  Terms want;
  auto add = [&](const std::string& word) {
    text += word + " ";
    want.push_back(stem::stem(word));
  };
  auto made = [](int i) {
    std::string w = "wor";
    for (int v = i; v > 0; v /= 26) w += static_cast<char>('a' + v % 26);
    return w + (i % 2 ? "ing" : "ations");
  };
  // More distinct words than the table holds, then some of them again (some
  // kept, some met after it was emptied), then the fixed words, repeated.
  for (int i = 0; i < 17000; ++i) add(made(i));
  for (int i = 0; i < 1500; ++i) add(made(i * 11));
  for (int i = 0; i < 1200; ++i) add(words[static_cast<std::size_t>(i) % words.size()]);
  ASSERT_LE(want.size(), kMaxSeqTerms);
  EXPECT_EQ(tokenize_seq(text), want);
  EXPECT_EQ(tokenize_seq("Dying NEWS running"), (Terms{stem::stem("dying"), stem::stem("news"), stem::stem("running")}));
}

TEST(Analyse, Matching) {
  const auto hay = tokenize_seq("the quick brown fox");
  EXPECT_EQ(analyzed_match(hay, "quick brown"), true);
  EXPECT_EQ(analyzed_match(tokenize_seq("brown quick"), "quick brown"), false);
  EXPECT_EQ(analyzed_match(tokenize_seq("quick red brown"), "quick brown"), false);
  EXPECT_EQ(analyzed_match(tokenize_seq("quick"), "quick brown"), false);
  EXPECT_EQ(analyzed_match(hay, "a"), std::nullopt);
  EXPECT_EQ(analyzed_match(hay, "FOXES"), true);  // stems meet
  EXPECT_TRUE(text_match("A cat", "a"));
  EXPECT_FALSE(text_match("the dog", "a"));
  EXPECT_TRUE(text_match("anything", ""));
  EXPECT_TRUE(text_match("Café au lait", "CAFE"));
  EXPECT_TRUE(text_match("Ünïcödé", "unicode"));
  EXPECT_TRUE(contains_ci("ÉCOLE", "éc"));
  EXPECT_FALSE(contains_ci("abc", "abd"));
}

TEST(Analyse, ModeSwitch) {
  EXPECT_EQ(parse_fts_mode(" TRUST "), FtsMode::On);
  EXPECT_EQ(parse_fts_mode("1"), FtsMode::On);
  EXPECT_EQ(parse_fts_mode("Index"), FtsMode::Index);
  EXPECT_EQ(parse_fts_mode("yes"), FtsMode::Off);
  EXPECT_EQ(parse_fts_mode(""), FtsMode::Off);
}

TEST(Rank, TermIndexAndFrequencies) {
  Terms twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("t" + std::to_string(i));
  twenty.insert(twenty.begin() + 1, "t0");
  rank::TermIndex index(twenty);
  ASSERT_EQ(index.size(), 16u);
  EXPECT_EQ(index.terms().back(), "t15");
  rank::TermIndex two({"a", "b"});
  EXPECT_EQ(two.frequencies({"a", "x", "a", "a"}), (std::vector<std::uint32_t>{3, 0}));
  EXPECT_TRUE(rank::document_frequencies({}).empty());
  EXPECT_EQ(rank::document_frequencies({{1, 0}, {2, 5}}), (std::vector<std::uint64_t>{2, 1}));
}

TEST(Rank, CorpusAndScore) {
  rank::Corpus raised(0, {4, 7}, 0.5);
  EXPECT_EQ(raised.documents(), 7u);
  EXPECT_EQ(raised.mean_length(), 1.0);
  EXPECT_EQ(rank::Corpus(1, {}, std::nan("")).mean_length(), 1.0);
  EXPECT_EQ(rank::Corpus(1, {}, INFINITY).mean_length(), 1.0);
  rank::Corpus c(10, {2}, 100.0);
  EXPECT_NEAR(c.score({1}, 100), std::log(4.4), 1e-12);
  // A frequency missing from the list counts as 0.
  EXPECT_NEAR(c.score({1, 1}, 100), std::log(4.4) + 2.2 * std::log(10.5 / 0.5 + 1) / 2.2, 1e-12);
  EXPECT_EQ(c.score({0}, 100), 0.0);
}

}  // namespace
}  // namespace mirvak::store::fts
