#include "store/fts/stem.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace mirvak::store::stem {
namespace {

TEST(Stem, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"running", "run"},      {"generously", "generous"}, {"happiness", "happi"}, {"relational", "relat"},
      {"cries", "cri"},        {"ties", "tie"},            {"hopping", "hop"},     {"communism", "communism"},
      {"skies", "sky"},        {"skis", "ski"},            {"dying", "die"},       {"news", "news"},
      {"caresses", "caress"},  {"ponies", "poni"},         {"cats", "cat"},        {"gas", "gas"},
      {"agreed", "agre"},      {"feed", "feed"},           {"hoped", "hope"},      {"luxuriating", "luxuri"},
      {"happy", "happi"},      {"say", "say"},             {"sayings", "say"},     {"inning", "inning"},
      {"proceeding", "proceed"}, {"succeed", "succeed"},   {"generalization", "general"},
      {"arsenal", "arsenal"},  {"ab", "ab"},               {"abc123", "abc123"},   {"naïve", "naïve"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(stem(word), want) << word;
}

// The words the oracle comparison uses: the system word list's words of
// lower-case ASCII letters, and words generated from stems and every suffix
// the steps know, so each rule meets words it must and must not change.
std::vector<std::string> oracle_words() {
  std::set<std::string> words;
  std::ifstream dict("/usr/share/dict/words");
  EXPECT_TRUE(dict.good()) << "/usr/share/dict/words is missing (scripts/install-deps installs wamerican)";
  std::string line;
  while (std::getline(dict, line)) {
    if (line.empty()) continue;
    bool ok = true;
    for (char c : line) ok = ok && c >= 'a' && c <= 'z';
    if (ok) words.insert(line);
  }
  const std::vector<std::string> suffixes = {
      "", "s", "es", "ies", "ied", "sses", "us", "ss", "eed", "eedly", "ing", "ingly", "ed", "edly", "y",
      "ization", "ational", "fulness", "ousness", "iveness", "tional", "biliti", "lessli", "entli", "ation",
      "alism", "aliti", "ousli", "iviti", "fulli", "enci", "anci", "abli", "izer", "ator", "alli", "bli",
      "logi", "li", "alize", "icate", "iciti", "ical", "ness", "ful", "ative", "ement", "ance", "ence",
      "able", "ible", "ment", "ant", "ent", "ism", "ate", "iti", "ous", "ive", "ize", "al", "er", "ic",
      "sion", "tion", "ion", "e", "le", "ll"};
  const std::vector<std::string> starts = {"",  "gener", "arsen", "commun", "y",   "ay",  "b",  "st",
                                           "tr", "a",     "e",     "o",      "hop", "run", "sky", "play"};
  const std::vector<std::string> pieces = {"a", "e", "i", "o", "u", "y", "b", "c", "d", "f", "g", "h", "k",
                                           "l", "m", "n", "p", "r", "s", "t", "v", "w", "x", "z", "ee", "ll"};
  std::mt19937 rng(20261217);
  for (int i = 0; i < 100000; ++i) {
    std::string w = starts[rng() % starts.size()];
    const int n = static_cast<int>(rng() % 5);
    for (int k = 0; k < n; ++k) w += pieces[rng() % pieces.size()];
    w += suffixes[rng() % suffixes.size()];
    if (!w.empty()) words.insert(w);
  }
  return {words.begin(), words.end()};
}

// Where these rules and the oracle part ways on purpose, with the reason.
// Debian's Snowball English (2.2) agrees with every step here on the whole
// list, so the table is empty; a difference would be listed here as
// {word, {our stem, oracle's stem}} with its reason.
const std::map<std::string, std::pair<std::string, std::string>> kKnownDifferences = {};

TEST(Stem, AgreesWithAnIndependentSnowballStemmer) {
  const auto words = oracle_words();
  ASSERT_GT(words.size(), 100000u);
  char path[] = "/tmp/mirvak-stem-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream out(path);
    for (const auto& w : words) out << w << '\n';
  }
  const std::string cmd = std::string("/usr/bin/python3 -c \"import sys, snowballstemmer\n"
                                      "s = snowballstemmer.stemmer('english')\n"
                                      "for w in open(sys.argv[1]).read().split():\n"
                                      "    print(s.stemWord(w))\" ") +
                          path;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string oracle_text;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) oracle_text.append(buf, n);
  const int status = pclose(pipe);
  std::remove(path);
  ASSERT_EQ(status, 0) << "python3-snowballstemmer is missing (scripts/install-deps installs it)";
  std::istringstream lines(oracle_text);
  std::size_t i = 0, differences = 0;
  std::string theirs;
  while (std::getline(lines, theirs)) {
    ASSERT_LT(i, words.size());
    const std::string& word = words[i++];
    const std::string ours = stem(word);
    auto known = kKnownDifferences.find(word);
    if (known != kKnownDifferences.end()) {
      EXPECT_EQ(ours, known->second.first) << word;
      EXPECT_EQ(theirs, known->second.second) << word;
      continue;
    }
    if (ours != theirs && ++differences <= 20) ADD_FAILURE() << word << ": ours " << ours << ", oracle " << theirs;
  }
  EXPECT_EQ(i, words.size());
  EXPECT_EQ(differences, 0u);
}

// Searches turn a text down without stemming its words when none of them
// starts the way a word giving the needle's stem must: with the stem's
// first letter and all of it but its last four letters. Every word of the
// oracle list, and the exceptional forms, keep that much.
TEST(Stem, KeepsAllButTheLastFourLettersOfTheWord) {
  auto words = oracle_words();
  for (const char* w : {"skis", "skies", "dying", "lying", "tying", "idly", "gently", "ugly", "early", "only",
                        "singly", "aed", "ies", "ied", "eed", "ying", "yes", "abilities", "valenci", "fabli"})
    words.push_back(w);
  std::size_t broken = 0;
  for (const auto& word : words) {
    const std::string s = stem(word);
    const std::size_t kept = s.size() > 4 ? s.size() - 4 : 1;
    const bool holds = word.starts_with(std::string_view(s).substr(0, kept));
    if (!holds && ++broken <= 20) ADD_FAILURE() << word << " stems to " << s;
  }
  EXPECT_EQ(broken, 0u);
}

}  // namespace
}  // namespace mirvak::store::stem
