#include "store/fts/analyse.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <set>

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

// `tokenize` and `IndexTerms` read plain ASCII words their own short way
// (`IndexTerms` looking their stems up a few words late); they must give
// the distinct terms that `analyze` hands out, `tokenize` capped as
// documented, whatever the text mixes: ASCII words touching letters, marks,
// CJK or bad bytes outside ASCII, words past 40 bytes, digits, the cap
// itself, more distinct words than the thread's table of stems holds.
TEST(Analyse, TokenizeHoldsTheTermsAnalyzeGives) {
  auto reference = [](std::string_view text) {
    std::set<std::string> terms;
    analyze(text, [&](std::string&& t) {
      terms.insert(std::move(t));
      return terms.size() < kMaxIndexTerms;
    });
    return terms;
  };
  auto every_term = [](std::string_view text) {
    std::set<std::string> terms;
    analyze(text, [&](std::string&& t) {
      terms.insert(std::move(t));
      return true;
    });
    return terms;
  };
  auto index_terms = [](std::string_view text) {
    IndexTerms terms;
    terms.add(text);
    return terms.take();
  };
  const std::vector<std::string> texts = {
      "",
      "a",
      "ab",
      "The Running dogs RAN, running!",
      "caf\xC3\xA9 \xC3\xA9" "cole cafe\xCC\x81s na\xC3\xAFvety",  // letters outside ASCII before and after
      "abc\xCC\x81" "def ghi",         // a combining mark inside an ASCII word
      "\xCC\x81" "abc \xCC\x81",       // marks with no word open
      "tokyo\xE6\x9D\xB1\xE4\xBA\xAC" "osaka \xE6\x9D\xB1" "x",  // CJK touching ASCII both ways
      "ab\xFF" "cd ef\xC3" "gh \xE2\x82" "ij",  // bad bytes end words
      std::string(39, 'q') + "\xD0\xB6zz " + std::string(60, 'R') + " " + std::string(45, 'r') + "\xC3\xA9",
      "x1 2024 abc123 iPhone15 A1b2 ab 1a",
      "snake_case e-mail don't 10.5 a.b.c",
      "\xC2\xA0word\xC2\xA0" "other\xC2\xA9thing \xC2\xAA" "b",  // separators and a letter outside ASCII
      std::string("nul\0byte", 8) + "\tTAB\r\nCRLF",
      "skies dying news caresses hopping agreed generously national Skies DYING",
      "trailing word",
      "\xED\xA0\x80surrogate \xF4\x90\x80\x80" "above",  // not UTF-8
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(tokenize(text), reference(text)) << text;
    EXPECT_EQ(index_terms(text), every_term(text)) << text;
  }

  // Mixtures of those pieces, and texts past the cap of distinct terms.
  const std::vector<std::string> pieces = {"word",  "WORDS",   "running", " ",      ".",           "\r\n",
                                           "\xC3\xA9", "\xCC\x81", "\xE6\x9D\xB1", "\xFF", "7",   "x",
                                           "\xC3\x9F", "generalizations", std::string(41, 'z'), "\xF0\x9F\x98\x80"};
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    EXPECT_EQ(tokenize(text), reference(text)) << text;
    EXPECT_EQ(index_terms(text), every_term(text)) << text;
  }
  for (const char* join : {" ", "\xC3\xA9 ", " \xC3\xA9"}) {
    std::string text;
    for (int i = 0; i < 2600; ++i) text += "w" + std::to_string(i) + join + (i % 3 ? "aword" : "Wordings") + " ";
    EXPECT_EQ(tokenize(text), reference(text)) << join;
    EXPECT_EQ(index_terms(text), every_term(text)) << join;
  }
  // Distinct plain words past what the thread's table of stems holds (it is
  // emptied while words wait for their stems), each met again later, with
  // words outside ASCII between them.
  std::string text;
  for (int i = 0; i < 14000; ++i) {
    std::string word = "k";
    for (int v = i; v > 0; v /= 26) word.push_back(static_cast<char>('a' + v % 26));
    text += word + (i % 7 == 0 ? "ings caf\xC3\xA9 " : "s ");
    if (i % 1000 == 999) text += "ka kb kc kd kings kaings ";
  }
  EXPECT_EQ(index_terms(text), every_term(text));
}

// The terms the index keeps no postings of are the analysed forms of the
// commonest words and of the usual header field names; other words,
// stems of other words and the words' unanalysed forms are posted.
TEST(Analyse, UnpostedTerms) {
  for (std::string_view word : {"The", "and", "of", "Received", "Subject", "Message-ID", "Content-Type",
                                "Authentication-Results", "Content-Transfer-Encoding", "esmtp", "would", "shall",
                                "without", "Themselves", "text/plain; charset=UTF-8", "7bit", "multipart",
                                "Mon, 28 Dec 09:05:59"})
    for (const std::string& t : tokenize_seq(word)) EXPECT_TRUE(unposted(t)) << word << " -> " << t;
  EXPECT_TRUE(unposted("receiv"));
  for (std::string_view term : {"zebra", "run", "theme", "receiver", "receivedx", "content0", "", "th", "textual",
                                "shallow", "2026", "60", "monday"})
    EXPECT_FALSE(unposted(term)) << term;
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

// A prepared needle answers exactly as analyzed_match over the terms of the
// text its pieces make, whether it reads the text or turns it down unread:
// runs across pieces, upper case, stems that differ from their words in the
// last letters, folded and CJK characters, digits, long words, repeats.
TEST(Analyse, PreparedNeedleAgreesWithTheTermMatch) {
  using Pieces = std::vector<std::string>;
  const std::vector<Pieces> texts = {
      {"the quick brown fox jumps\n"},
      {"the quick brown\n", "fox jumps\n"},
      {"THE QUICK Brown FOX\n"},
      {"Running generously; happiness in relational databases\n"},
      {"he was dying to see the skies, ugly and early\n"},
      {"zyxwvutsrare\n"},
      {"xx zyxwvut zyxwvutsra\n"},
      {"ZyXwVuTsRaReS and zyxwvutsrarely\n"},
      {"plain words first\n", "Caf\u00e9 cr\u00e8me, na\u00efve Stra\u00dfe\n", "plain ascii after\n"},
      {"\u6771\u4eac\u5927\u962a tokyo\n"},
      {"abc123 iPhone15 4711 x y z\n"},
      {std::string(60, 'q') + " tail\n"},
      {"the the the cat\n", "the cat the cat sat\n"},
      {"\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3 \u03c3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2\n"},
      {},
      {"\n", "\n"},
      {"a-b c_d e.f ab\n"},
      {"nationalization of the generalizations\n"},
      // ASCII words beside others in one piece: combining marks inside a
      // word and before one, a no-break space, CJK next to Latin letters.
      {"Nai\u0308ve quick\u00a0brown fox \u0301jumps ab\u0301cd \u6771\u4eactokyo caf\u00e9 zyxwvutsrare\n"},
      {"\u00e9t\u00e9 the quick\n", "brown fox \u00e0 la ZYXWVUTSRARES\n"},
  };
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "w" + std::to_string(i % 7) + " ";
  const std::vector<std::string> needles = {
      "quick brown", "brown fox", "fox brown", "the", "run", "RUNS", "generous", "happy", "relations",
      "die", "sky", "zyxwvutsrare", "zyxwvutsrar", "zyxwvut", "zyxwvutsrarely", "cafe", "caf\u00e9",
      "strasse", "\u6771\u4eac", "tokyo", "iphone15", "4711", "abc", std::string(45, 'q'), "the cat",
      "the the cat", "cat sat", "sat", "\u03c3\u03af\u03c3\u03c5\u03c6\u03bf\u03c3", "ab",
      "national", "general", "nation", seventy, "jumps quick", "quick-brown", "naive quick", "abcd",
      "fox jumps", "cafe zyxwvutsrare", "ete the", "jump"};
  for (const auto& pieces : texts) {
    std::string whole;
    for (const auto& p : pieces) whole += p;
    const auto terms = tokenize_seq(whole);
    for (const auto& needle : needles) {
      const NeedleTerms prepared(needle);
      ASSERT_TRUE(prepared.has_terms()) << needle;
      EXPECT_EQ(prepared.find(pieces), *analyzed_match(terms, needle)) << needle << " in " << whole;
    }
  }
  EXPECT_TRUE(NeedleTerms("brown fox").find(texts[1]));
  EXPECT_TRUE(NeedleTerms("zyxwvutsrare").find(texts[7]));
  EXPECT_FALSE(NeedleTerms("zyxwvutsrare").find(texts[6]));
  EXPECT_TRUE(NeedleTerms("naive strasse").find(texts[8]));
  EXPECT_FALSE(NeedleTerms("strasse naive").find(texts[8]));
  EXPECT_FALSE(NeedleTerms(",").has_terms());
}

// Only the text's first kMaxSeqTerms terms are searched, across pieces too.
TEST(Analyse, PreparedNeedleStopsAtTheTermCap) {
  for (std::size_t before : {kMaxSeqTerms - 1, kMaxSeqTerms}) {
    std::string filler;
    for (std::size_t i = 0; i < before; ++i) filler += i % 2 ? "ab " : "Cd ";
    filler += '\n';
    // The needle is the next term after the filler, or the one after that.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{filler + "needle\n"}, true},
        {{filler, "needle\n"}, true},
        {{filler, "caf\u00e9 needle\n"}, false},
    };
    for (const auto& [pieces, next] : cases) {
      std::string whole;
      for (const auto& p : pieces) whole += p;
      const bool want = *analyzed_match(tokenize_seq(whole), "needle");
      EXPECT_EQ(want, before < kMaxSeqTerms && next);
      EXPECT_EQ(NeedleTerms("needle").find(pieces), want) << before << " terms before";
    }
  }
}

TEST(Analyse, ModeSwitch) {
  EXPECT_EQ(parse_fts_mode(" TRUST "), FtsMode::On);
  EXPECT_EQ(parse_fts_mode("1"), FtsMode::On);
  EXPECT_EQ(parse_fts_mode("Index"), FtsMode::Index);
  EXPECT_EQ(parse_fts_mode("yes"), FtsMode::Off);
  EXPECT_EQ(parse_fts_mode(""), FtsMode::Off);
}

// The index holds what a scan of the same text reads: every distinct term
// among its first kMaxSeqTerms terms, however many distinct ones that is,
// whether the text comes whole or in pieces.
TEST(TermSet, ShortHashReadsEveryByteOfTheTail) {
  // The number the bytes after the last whole eight make, copied into a
  // zeroed word as a little-endian machine reads it.
  const auto reference = [](std::string_view s) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = kMul ^ (s.size() * 0xBF58476D1CE4E5B9ull);
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w = 0;
      for (int k = 0; k < 8; ++k) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i + k])) << (8 * k);
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    }
    if (i < s.size()) {
      std::uint64_t w = 0;
      for (std::size_t k = i; k < s.size(); ++k)
        w |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[k])) << (8 * (k - i));
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    }
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 32);
  };
  std::mt19937 rng(11);
  for (std::size_t len = 0; len <= 24; ++len) {
    std::string s(len, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    SCOPED_TRACE(len);
    if constexpr (std::endian::native == std::endian::little) { EXPECT_EQ(short_hash(s), reference(s)); }
    // Each byte counts: changing any one changes the hash.
    for (std::size_t k = 0; k < len; ++k) {
      std::string t = s;
      t[k] = static_cast<char>(t[k] ^ 0x5A);
      EXPECT_NE(short_hash(t), short_hash(s)) << k;
    }
  }
}

TEST(IndexTerms, HoldWhatAScanReads) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "d" + std::to_string(100000 + i) + " ";
  std::string filler;
  for (std::size_t i = 0; i + 1 < kMaxSeqTerms; ++i) filler += "ab ";
  const std::string last_read = filler + "reached\n", past = last_read + "unread\n";
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> held, not_held;  // needles
  };
  const Case cases[] = {
      {{many + "latecomer"}, {"d100000", "d102999", "latecomer"}, {}},
      {{past}, {"ab", "reached"}, {"unread"}},
      {{filler, "reached\n", "unread\n"}, {"ab", "reached"}, {"unread"}},
      {{"Ünïcode wörds\n", "and more"}, {"unicode", "WORDS", "more"}, {}},
  };
  for (const Case& c : cases) {
    IndexTerms terms;
    terms.add(std::span<const std::string>(c.pieces));
    const std::set<std::string> held = terms.take();
    std::string whole;
    for (const auto& p : c.pieces) whole += p;
    for (const auto& needle : c.held) {
      for (const auto& t : tokenize(needle)) EXPECT_TRUE(held.contains(t)) << needle;
      EXPECT_TRUE(NeedleTerms(needle).find(std::span<const std::string>(c.pieces))) << needle;
    }
    for (const auto& needle : c.not_held) {
      for (const auto& t : tokenize(needle)) EXPECT_FALSE(held.contains(t)) << needle;
      EXPECT_FALSE(NeedleTerms(needle).find(whole)) << needle;
    }
  }
  // Each text added has a budget of its own.
  IndexTerms two;
  two.add(past);
  two.add(std::string_view("unread"));
  EXPECT_TRUE(two.take().contains(*tokenize("unread").begin()));
}

// A term reached by the short way for ASCII words and by the general one
// (the same word with a combining mark, which is dropped) is one term of the
// set: both ways must give it the same hash, whatever its length (up to past
// the 40 bytes kept), case and digits.
TEST(IndexTerms, OneTermWhicheverWayTheWordIsRead) {
  const std::string alphabet = "aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789";
  for (std::size_t len = 1; len <= 44; ++len) {
    for (std::size_t shift : {0u, 7u, 26u}) {
      std::string word;
      for (std::size_t k = 0; k < len; ++k) word += alphabet[(k + shift) % alphabet.size()];
      const std::string text = word + " " + word + "\xCC\x81 " + word;
      IndexTerms terms;
      terms.add(text);
      const std::vector<std::string> posted = terms.take_posted();
      const std::set<std::string> distinct(posted.begin(), posted.end());
      EXPECT_EQ(posted.size(), distinct.size()) << word;
      std::set<std::string> want;
      for (const std::string& t : tokenize(word))
        if (!unposted(t)) want.insert(t);
      EXPECT_EQ(distinct, want) << word;
    }
  }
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
