/*
 * Checks feature extraction, the counts' bytes, the lessons and the score of the spam model.
 * Extraction is tested both on fixed messages and against a slower reader in namespace reference,
 * fed with chosen texts, random mixtures and texts past the cap. The scoring tests build models in
 * memory, compare the two ways of passing features, and classify a generated corpus. The random
 * generators have fixed seeds, so a failing round comes back on the next run.
 */
#include "store/spam/model.hpp"

#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>
#include <bit>
#include <random>

#include "core/unicode.hpp"

namespace mirvak::store::spam {
namespace {

FeatureSet set_of(std::initializer_list<const char*> items) {
  FeatureSet s;
  for (const char* i : items) s.insert(i);
  return s;
}

TEST(SpamFeatures, HeaderFeatures) {
  // A and a are single ASCII characters and vanish. U+00DC lower-cases to U+00FC and, being two
  // bytes long, stays.
  EXPECT_EQ(features("Subject: Re: A a x1 \xC3\xA9\xC3\xA9 \xC3\x9C\r\n"),
            set_of({"s:re", "s:x1", "s:\xC3\xA9\xC3\xA9", "s:\xC3\xBC"}));
  EXPECT_EQ(features("From: Shop <Deals@Mail.Shop-Example.COM>\r\n\r\n"), set_of({"d:mail.shop-example.com"}));
  // The value does not end in a bracket here, so the domain ends at the first character a domain
  // cannot hold.
  EXPECT_EQ(features("From: <x@Mail.Example.org> (comment)\r\n\r\n"), set_of({"d:mail.example.org"}));
  EXPECT_EQ(features("From: justaname\r\n\r\n"), FeatureSet{});
  EXPECT_EQ(features("From: a@b\r\n\r\n"), FeatureSet{});
  EXPECT_EQ(features("Content-Type: TEXT/HTML; charset=utf-8\r\n\r\n"), set_of({"x:html"}));
  EXPECT_EQ(features("Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n"),
            set_of({"content", "html", "text", "type"}));  // body words, no marker
  // Folded with CR LF TAB: one line; with a bare LF: two lines.
  EXPECT_EQ(features("Subject: one\r\n\ttwo\r\n\r\n"), set_of({"s:one", "s:two"}));
  // The second line has no colon and is ignored; LF LF ends the header.
  EXPECT_EQ(features("Subject: one\n two\n\nbody"), set_of({"s:one", "body"}));
}

TEST(SpamFeatures, BodyWordsAndCaps) {
  // Without a blank line everything is header: no body words.
  EXPECT_EQ(features("Subject: hi there\r\nwords without colon"), set_of({"s:hi", "s:there"}));
  const std::string long_word(45, 'q');
  EXPECT_EQ(features("\r\n\r\n" + long_word), FeatureSet{std::string(40, 'q')});
  std::string body;
  for (int i = 0; i < 200; ++i) body += "w" + std::to_string(1000 + i) + " ";
  // A one-letter subject gives no feature, so all 150 places go to the body: w1000 to w1149, the
  // first 150 words read.
  const auto f = features("Subject: x\r\n\r\n" + body);
  ASSERT_EQ(f.size(), kMaxFeatures);
  EXPECT_TRUE(f.contains("w1000"));
  EXPECT_TRUE(f.contains("w1149"));
  EXPECT_FALSE(f.contains("w1150"));
  // A header that reaches the cap: no marker, no body words.
  std::string subject;
  for (int i = 0; i < 160; ++i) subject += "s" + std::to_string(i) + " ";
  // The Subject line alone fills the set, so reading stops before the Content-Type line is looked
  // at.
  const auto h = features("Subject: " + subject + "\r\nContent-Type: text/html\r\n\r\nbodyword");
  EXPECT_EQ(h.size(), kMaxFeatures);
  EXPECT_FALSE(h.contains("x:html"));
  EXPECT_FALSE(h.contains("bodyword"));
}

// The features as first written, one character and one std::set insertion
// at a time: the reference the word reader's short way for ASCII is held to.
namespace reference {

// Repeats the rule of model.cpp, whose helpers sit in an unnamed namespace and cannot be called
// from here. A change to what makes a word, or to append_lower, has to be made in both places.
bool is_word_char(char32_t c) {
  const auto uc = static_cast<UChar32>(c);
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return u_hasBinaryProperty(uc, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(uc) & U_GC_N_MASK) != 0;
}

void append_lower(std::string& word, char32_t c) {
  auto put = [&](char32_t lc) {
    std::string one;
    core::append_utf8(one, lc);
    if (word.size() + one.size() <= kMaxWordBytes) word += one;
  };
  if (c < 0x80) {
    put(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &err);
  if (U_FAILURE(err)) {
    put(c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 lc;
    U16_NEXT(dst, i, n, lc);
    put(static_cast<char32_t>(lc));
  }
}

FeatureSet word_tokens(std::string_view text) {
  FeatureSet set;
  std::string word;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = core::decode_utf8_one(text.substr(i));
    i += d.length;
    if (is_word_char(d.code_point)) {
      append_lower(word, d.code_point);
      continue;
    }
    if (word.empty()) continue;
    push_token(set, std::move(word));
    // A moved-from string holds an unspecified value; clearing it makes it usable for the next
    // word.
    word.clear();
    if (set.size() >= kMaxFeatures) return set;
  }
  // The text's end closes the last word. The set is still below the cap here, so one more word
  // cannot pass it.
  if (!word.empty()) push_token(set, std::move(word));
  return set;
}

// A message with a plain header (no folding, no From or Content-Type): its
// Subject words, then its body words in byte order up to the cap.
FeatureSet features(std::string_view subject, std::string_view body) {
  FeatureSet set;
  for (const auto& w : word_tokens(subject))
    if (set.size() < kMaxFeatures) set.insert("s:" + w);
  const std::string text = core::decode_utf8_lossy(body.substr(0, std::min(body.size(), kBodyBytes)));
  // The set from word_tokens is walked in byte order, so at the cap the lowest words win, as in
  // features_sorted.
  for (const auto& w : word_tokens(text)) {
    if (set.size() >= kMaxFeatures) break;
    set.insert(w);
  }
  return set;
}

}  // namespace reference

TEST(SpamFeatures, WordsAsReadOneCharacterAtATime) {
  // Literals are split after some escapes because a hex escape would take in a following letter
  // such as c or a digit. In the entry of 39 q the two-byte letter does not fit in 40 bytes, the
  // first z does and the second does not.
  const std::vector<std::string> texts = {
      "",
      "a",
      "A b",
      "Hello WORLD hello, world!",
      "caf\xC3\xA9 \xC3\xA9" "cole Stra\xC3\x9F" "e \xC3\x9C" "ber",  // letters outside ASCII at either end
      "abc\xCC\x81" "def",  // a combining mark: no word character here
      "tokyo\xE6\x9D\xB1\xE4\xBA\xAC" "osaka",
      "ab\xFF" "cd ef\xC3" "gh",
      std::string(39, 'q') + "\xD0\xB6zz " + std::string(60, 'R') + " " + std::string(45, 'r') + "\xC3\xA9" + "a",
      "\xC4\xB0stanbul \xE2\x84\xAA" " K\xE2\x84\xAA",  // lower-cases to more bytes; to one ASCII letter
      "x1 2024 abc123 iPhone15 1 a.b.c snake_case",
      "\xC2\xA0word\xC2\xA0" "other\xC2\xA9thing \xC2\xAA" "b \xC2\xB2" "2",
      std::string("nul\0byte", 8) + "\tTAB\r\nCRLF",
  };
  for (const std::string& text : texts) EXPECT_EQ(word_tokens(text), reference::word_tokens(text)) << text;

  // Pieces are joined without a separator, so words change between ASCII and other characters at
  // random places, and one piece is longer than a word may be.
  const std::vector<std::string> pieces = {"word", "WORDS", " ",   ".",    "\r\n", "\xC3\xA9", "\xCC\x81",
                                           "\xE6\x9D\xB1", "\xFF", "7", "x", "\xC3\x9F", std::string(41, 'z'),
                                           "\xE2\x84\xAA", "\xF0\x9F\x98\x80"};
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    std::string subject, body;
    for (int k = 1 + static_cast<int>(rng() % 12); k > 0; --k) subject += pieces[rng() % pieces.size()];
    for (int k = 1 + static_cast<int>(rng() % 60); k > 0; --k) body += pieces[rng() % pieces.size()];
    EXPECT_EQ(word_tokens(body), reference::word_tokens(body)) << body;
    const std::string message = "Subject: " + subject + "\r\n\r\n" + body;
    // A line break inside the subject would end or fold the header line, while the reference takes
    // the subject as one line; such rounds compare body words only.
    if (subject.find('\r') == std::string::npos && subject.find('\n') == std::string::npos) {
      EXPECT_EQ(features(message), reference::features(subject, body)) << message;
    }
  }
  // Past the cap, with the words distinct or repeated, after a subject.
  for (const char* join : {" ", "\xC3\xA9 ", " \xC3\xA9", " w1 "}) {
    std::string body;
    // 7 and 400 have no common factor, so i * 7 % 400 runs through 400 distinct numbers out of
    // order: the first 150 words read are not the lowest in byte order. The joins put a letter
    // outside ASCII after or before a word, or repeat w1.
    for (int i = 0; i < 400; ++i) body += "w" + std::to_string(i * 7 % 400) + join;
    EXPECT_EQ(word_tokens(body), reference::word_tokens(body)) << join;
    EXPECT_EQ(features("Subject: some words\r\n\r\n" + body), reference::features("some words", body)) << join;
  }
}

TEST(SpamCounts, DecodeAndOperands) {
  EXPECT_EQ(Counts::decode(""), (Counts{0, 0}));
  EXPECT_EQ(Counts::decode(std::string("\x01\0\0\0\0", 5)), (Counts{1, 0}));
  EXPECT_EQ(Counts::operand(Training::Spam, -1), std::string(16, '\xFF'));
  EXPECT_EQ(Counts::operand(Training::Ham, -1), std::string(8, '\0') + std::string(8, '\xFF'));
  EXPECT_EQ(Counts::operand(Training::Spam, 1), std::string("\x01", 1) + std::string(15, '\0'));
  // The operand for a gain is laid out like a stored value: 7 in the ham half decodes as ham 7.
  EXPECT_EQ(Counts::decode(Counts::operand(Training::Ham, 7)), (Counts{0, 7}));
}

TEST(SpamLessons, MovesAndKeywords) {
  EXPECT_EQ(training_from_move("INBOX", "Spam"), Training::Spam);
  EXPECT_EQ(training_from_move("junk", "Archive"), Training::Ham);
  EXPECT_EQ(training_from_move("Junk", "INBOX"), Training::Ham);
  EXPECT_EQ(training_from_move("Junk", "Trash"), std::nullopt);
  EXPECT_EQ(training_from_move("Junk", "Junk"), std::nullopt);
  // A mailbox below Junk does not have the junk role itself, so leaving it teaches nothing.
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
    // p is 1 and (1000 + 0.5) / 1001 is above 0.99, so each clue is clamped to 0.99; fifteen of
    // them reach 100 percent, and their mirror image at 0.01 reaches 0.
    strong.insert(t, Counts{1000, 0});
    weak.insert(t, Counts{0, 1000});
  }
  EXPECT_EQ(strong.score(many).percent(), 100u);
  EXPECT_EQ(strong.score(many).clues, 15u);
  EXPECT_EQ(weak.score(many).percent(), 0u);
  // Spam lessons only: the ham corpus of 0 counts as 1.
  Model one_sided(5, 0, 1);
  // 5/5 against 0/1 gives p = 1 and f = 5.5 / 6 = 0.917, which a single clue passes on as the
  // probability.
  one_sided.insert("x", Counts{5, 0});
  EXPECT_GT(one_sided.score(set_of({"x"})).probability, 0.5);
  EXPECT_EQ((Score{0.005, 1}).percent(), 1u);
  EXPECT_EQ((Score{0.004, 1}).percent(), 0u);
}

// Scoring a feature set's elements in a vector gives the set's score bit for
// bit, ties of strength included (broken by the feature's bytes).
TEST(SpamScore, SortedFeaturesScoreAsTheSet) {
  Model model(300, 200, 1);
  Model overlay(20, 30, 1);
  std::mt19937 rng(3);
  std::vector<std::string> vocab;
  for (int i = 0; i < 400; ++i) vocab.push_back("t" + std::to_string(i));
  for (int i = 0; i < 300; ++i) model.insert(vocab[static_cast<std::size_t>(i)], Counts{rng() % 40, rng() % 40});
  for (int i = 0; i < 40; ++i) model.insert("tie" + std::to_string(i), Counts{7, 3});  // equal strengths
  // The model knows t0 to t299 and the overlay every third from t100 to t349, so a feature can be
  // in both, in one or, from t350 on, in neither.
  for (int i = 100; i < 350; i += 3) overlay.insert(vocab[static_cast<std::size_t>(i)], Counts{rng() % 9, rng() % 9});
  for (int round = 0; round < 200; ++round) {
    FeatureSet set;
    for (int k = static_cast<int>(rng() % 150); k > 0; --k) set.insert(vocab[rng() % vocab.size()]);
    for (int k = static_cast<int>(rng() % 20); k > 0; --k) set.insert("tie" + std::to_string(rng() % 40));
    const std::vector<std::string> sorted(set.begin(), set.end());
    for (const Model* o : std::array<const Model*, 2>{nullptr, &overlay}) {
      const Score a = model.score(set, o), b = model.score_sorted(sorted, o);
      // Compared as bits, since summing the same logarithms in another order could change the last
      // digits.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a.probability), std::bit_cast<std::uint64_t>(b.probability)) << round;
      EXPECT_EQ(a.clues, b.clues) << round;
    }
  }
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
  // The totals match the 60 rounds below, each of which trains one spam and one ham message.
  Model model(60, 60, 1);
  for (int i = 0; i < 60; ++i) {
    // features returns each feature once, so a count is the number of messages that hold it and
    // cannot exceed 60.
    for (const auto& f : features(make(spam_words, "promo" + std::to_string(i % 3) + ".example"))) counts[f].spam++;
    for (const auto& f : features(make(ham_words, "work.example"))) counts[f].ham++;
  }
  for (const auto& [t, c] : counts) model.insert(t, c);
  for (int i = 0; i < 20; ++i) {
    // The generator runs on, so these messages are drawn anew. promo3 and promo4 were never
    // trained on: in 8 of the 20 rounds the words must decide without the domain.
    const Score s = model.score(features(make(spam_words, "promo" + std::to_string(i % 5) + ".example")));
    const Score h = model.score(features(make(ham_words, "work.example")));
    EXPECT_GE(s.percent(), 90u) << i;
    EXPECT_LE(h.percent(), 10u) << i;
  }
}

}  // namespace
}  // namespace mirvak::store::spam
