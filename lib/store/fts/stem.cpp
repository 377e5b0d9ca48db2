/*
 * Reduces an English word to its stem by rewriting its ending in a fixed chain of steps, all
 * working on one string in place. The regions R1 and R2 are measured once, before the first step,
 * and handed on as offsets from the word's start; they stay usable because the steps change only
 * the end, though the word may become shorter than an offset. Whole-word exceptions leave before
 * the chain or right after step 1a. A consonant y is held as 'Y' throughout and turned back on the
 * way out.
 */
#include "store/fts/stem.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace mirvak::store::stem {

namespace {

using Rule = std::pair<std::string_view, std::string_view>;

// The working form: lower-case letters, with 'Y' standing for a y that is
// a consonant. Y is not a vowel.
bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y'; }

bool ends_with(const std::string& w, std::string_view s) { return w.size() >= s.size() && w.ends_with(s); }

// A short syllable at the end of `w` (its first `n` letters): two letters, a
// vowel then a non-vowel; longer, a non-vowel, a vowel, then a non-vowel
// other than w, x and Y.
bool ends_short_syllable(const std::string& w, std::size_t n) {
  if (n == 2) return is_vowel(w[0]) && !is_vowel(w[1]);
  if (n < 3) return false;
  const char last = w[n - 1];
  return !is_vowel(w[n - 3]) && is_vowel(w[n - 2]) && !is_vowel(last) && last != 'w' && last != 'x' &&
         last != 'Y';
}

// The position after the first non-vowel that follows a vowel at or after
// `from`, or the word's length.
std::size_t region_after(const std::string& w, std::size_t from) {
  // For "relational" from 0, the l after e gives 3; from 3, the t after a gives 5. These are its
  // R1 and R2.
  for (std::size_t i = from + 1; i < w.size(); ++i)
    if (is_vowel(w[i - 1]) && !is_vowel(w[i])) return i + 1;
  return w.size();
}

bool has_vowel(const std::string& w, std::size_t end) {
  for (std::size_t i = 0; i < end && i < w.size(); ++i)
    if (is_vowel(w[i])) return true;
  return false;
}

// Replaces the suffix `from` (known to end the word) by `to` when it starts
// at or after `region`; whether it did.
bool replace_in(std::string& w, std::string_view from, std::string_view to, std::size_t region) {
  const std::size_t start = w.size() - from.size();
  if (start < region) return false;
  w.replace(start, from.size(), to);
  return true;
}

// Step 1b's short word: R1 empty and a short syllable at the end.
bool is_short(const std::string& w, std::size_t r1) { return r1 >= w.size() && ends_short_syllable(w, w.size()); }

std::string finish(std::string w) {
  for (char& c : w)
    if (c == 'Y') c = 'y';
  return w;
}

// Matched against the whole word before any step. Entries that map to themselves shield a word:
// "news" would lose its s, and "sky" would become "ski", the stem of "skis".
constexpr std::array<Rule, 18> kExceptions = {{{"skis", "ski"},
                                              {"skies", "sky"},
                                              {"dying", "die"},
                                              {"lying", "lie"},
                                              {"tying", "tie"},
                                              {"idly", "idl"},
                                              {"gently", "gentl"},
                                              {"ugly", "ugli"},
                                              {"early", "earli"},
                                              {"only", "onli"},
                                              {"singly", "singl"},
                                              {"sky", "sky"},
                                              {"news", "news"},
                                              {"howe", "howe"},
                                              {"atlas", "atlas"},
                                              {"cosmos", "cosmos"},
                                              {"bias", "bias"},
                                              {"andes", "andes"}}};

// Compared after step 1a, so "innings" is caught too. Step 1b would cut "inning" to "inn" and then
// to "in".
constexpr std::array<std::string_view, 8> kAfter1a = {"inning", "outing",  "canning", "herring",
                                                      "earring", "proceed", "exceed",  "succeed"};

// The first match wins, so a suffix must stand before any shorter one that ends it: with "tional"
// ahead of "ational", "relational" would give "relation" instead of "relate". Endings such as
// "biliti" have i for y because step 1c has already run.
constexpr std::array<Rule, 22> kStep2 = {{{"ization", "ize"}, {"ational", "ate"}, {"fulness", "ful"},
                                         {"ousness", "ous"}, {"iveness", "ive"}, {"tional", "tion"},
                                         {"biliti", "ble"},  {"lessli", "less"}, {"entli", "ent"},
                                         {"ation", "ate"},   {"alism", "al"},    {"aliti", "al"},
                                         {"ousli", "ous"},   {"iviti", "ive"},   {"fulli", "ful"},
                                         {"enci", "ence"},   {"anci", "ance"},   {"abli", "able"},
                                         {"izer", "ize"},    {"ator", "ate"},    {"alli", "al"},
                                         {"bli", "ble"}}};

constexpr std::array<Rule, 8> kStep3 = {{{"ational", "ate"},
                                        {"tional", "tion"},
                                        {"alize", "al"},
                                        {"icate", "ic"},
                                        {"iciti", "ic"},
                                        {"ical", "ic"},
                                        {"ness", ""},
                                        {"ful", ""}}};

// "ement", "ment" and "ent" must keep this order: the first match ends the step even when it lies
// before R2 and nothing is removed.
constexpr std::array<std::string_view, 17> kStep4 = {"ement", "ance", "ence", "able", "ible", "ment",
                                                     "ant",   "ent",  "ism",  "ate",  "iti",  "ous",
                                                     "ive",   "ize",  "al",   "er",   "ic"};

void step1a(std::string& w) {
  if (ends_with(w, "sses")) {
    w.resize(w.size() - 2);
  } else if (ends_with(w, "ied") || ends_with(w, "ies")) {
    // "cries" has two letters before the suffix and gives "cri"; "ties" has one and gives "tie".
    w.replace(w.size() - 3, 3, w.size() - 3 > 1 ? "i" : "ie");
  } else if (ends_with(w, "us") || ends_with(w, "ss")) {
  } else if (ends_with(w, "s")) {
    // The letter just before the s does not count as the vowel: "gas" stays, "cats" becomes "cat".
    if (w.size() >= 3 && has_vowel(w, w.size() - 2)) w.pop_back();
  }
}

void step1b(std::string& w, std::size_t r1) {
  for (std::string_view suffix : {"eedly", "eed"}) {
    if (!ends_with(w, suffix)) continue;
    replace_in(w, suffix, "ee", r1);
    // Returns even when R1 blocked the change; otherwise "feed" would go on to the "ed" rule and
    // become "fe".
    return;
  }
  for (std::string_view suffix : {"ingly", "edly", "ing", "ed"}) {
    if (!ends_with(w, suffix)) continue;
    if (!has_vowel(w, w.size() - suffix.size())) return;
    w.resize(w.size() - suffix.size());
    // Mends what the cut left: "luxuriat" regains its e, "hopp" drops a p, and the short "hop"
    // from "hoped" becomes "hope". A double l is left alone here, so "falling" gives "fall".
    if (ends_with(w, "at") || ends_with(w, "bl") || ends_with(w, "iz")) {
      w += 'e';
    } else if (w.size() >= 2 && w[w.size() - 1] == w[w.size() - 2] &&
               std::string_view("bdfgmnprt").find(w.back()) != std::string_view::npos) {
      w.pop_back();
    } else if (is_short(w, r1)) {
      w += 'e';
    }
    return;
  }
}

void step1c(std::string& w) {
  const std::size_t n = w.size();
  // "happy" becomes "happi", while "say" keeps its y after a vowel.
  if (n >= 3 && (w[n - 1] == 'y' || w[n - 1] == 'Y') && !is_vowel(w[n - 2])) w[n - 1] = 'i';
}

void step2(std::string& w, std::size_t r1) {
  for (const auto& [from, to] : kStep2) {
    if (!ends_with(w, from)) continue;
    replace_in(w, from, to, r1);
    return;
  }
  if (ends_with(w, "ogi")) {
    if (w.size() >= 4 && w[w.size() - 4] == 'l') replace_in(w, "ogi", "og", r1);
    return;
  }
  if (ends_with(w, "li")) {
    // The letter before "li" decides: "quickli" has a k there and becomes "quick".
    if (w.size() >= 3 && std::string_view("cdeghkmnrt").find(w[w.size() - 3]) != std::string_view::npos)
      replace_in(w, "li", "", r1);
  }
}

void step3(std::string& w, std::size_t r1, std::size_t r2) {
  for (const auto& [from, to] : kStep3) {
    if (!ends_with(w, from)) continue;
    replace_in(w, from, to, r1);
    return;
  }
  // Unlike the table's suffixes, this one must lie in R2. In "formative" it starts at 4, before R2
  // at 6, so it stays, and step 4 then takes "ive" to leave "format".
  if (ends_with(w, "ative")) replace_in(w, "ative", "", std::max(r1, r2));
}

void step4(std::string& w, std::size_t r2) {
  for (std::string_view suffix : kStep4) {
    if (!ends_with(w, suffix)) continue;
    replace_in(w, suffix, "", r2);
    return;
  }
  if (ends_with(w, "ion") && w.size() >= 4 && (w[w.size() - 4] == 's' || w[w.size() - 4] == 't'))
    replace_in(w, "ion", "", r2);
}

void step5(std::string& w, std::size_t r1, std::size_t r2) {
  if (w.empty()) return;
  const std::size_t last = w.size() - 1;
  if (w.back() == 'e') {
    // In R1 but before R2, the e stays after a short syllable, which keeps the e that step 1b gave
    // "hope".
    if (last >= r2 || (last >= r1 && !ends_short_syllable(w, last))) w.pop_back();
  } else if (w.back() == 'l') {
    // Finishes what step 1b leaves: "controlling" arrives as "controll", whose last l is at R2
    // (7), and ends as "control".
    if (last >= r2 && last >= 1 && w[last - 1] == 'l') w.pop_back();
  }
}

}  // namespace

std::string stem(std::string_view word) {
  if (word.size() <= 2) return std::string(word);
  for (char c : word)
    if (c < 'a' || c > 'z') return std::string(word);
  for (const auto& [from, to] : kExceptions)
    if (word == from) return std::string(to);

  std::string w(word);
  // Goes left to right and sees letters already marked: in "sayyid" the first y becomes 'Y', which
  // is no vowel, so the second stays a vowel.
  for (std::size_t i = 0; i < w.size(); ++i)
    if (w[i] == 'y' && (i == 0 || is_vowel(w[i - 1]))) w[i] = 'Y';

  // These prefixes set R1 by hand to keep related words apart. The usual rule would put R1 of
  // "generously" at 3 and R2 at 5, and step 4 would cut "generous" to "gener"; with R1 at 5, R2 is
  // 8 and "ous" stays.
  std::size_t r1;
  if (w.starts_with("gener") || w.starts_with("arsen"))
    r1 = 5;
  else if (w.starts_with("commun"))
    r1 = 6;
  else
    r1 = region_after(w, 0);
  const std::size_t r2 = r1 >= w.size() ? w.size() : region_after(w, r1);

  step1a(w);
  for (std::string_view done : kAfter1a)
    if (w == done) return finish(std::move(w));
  step1b(w, r1);
  step1c(w);
  step2(w, r1);
  step3(w, r1, r2);
  step4(w, r2);
  step5(w, r1, r2);
  return finish(std::move(w));
}

}  // namespace mirvak::store::stem
