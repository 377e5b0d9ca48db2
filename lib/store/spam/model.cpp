/*
 * Turns a raw message into a bounded, byte-ordered list of features and combines the counts
 * learned for them into a spam probability. Header lines are read first and fill a set; the body's
 * words then get whatever room is left under kMaxFeatures. Scoring looks up each feature in a
 * model's counts, adds an overlay's counts if one is passed, and combines the strongest clues.
 * Smaller helpers convert counts to and from 16 bytes and derive a training class from keywords or
 * a mailbox move.
 */
#include "store/spam/model.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "store/fts/term_set.hpp"
#include "store/mailboxes/mailbox.hpp"

namespace mirvak::store::spam {

namespace {

using core::ascii_lower;
bool is_word_char(char32_t c) {
  const auto uc = static_cast<UChar32>(c);
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return u_hasBinaryProperty(uc, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(uc) & U_GC_N_MASK) != 0;
}

// Appends the full lower-case mapping of `c` to `word`, each resulting
// character only while the word stays within 40 bytes.
void append_lower(std::string& word, char32_t c) {
  // A character that does not fit is dropped whole, so the word is never cut inside a character. A
  // shorter one after it may still fit: at 39 bytes a two-byte letter is skipped and a following z
  // makes 40.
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

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(s, pos);
  s = std::move(out);
}

void add(FeatureSet& set, std::string feature) {
  if (set.size() < kMaxFeatures) set.insert(std::move(feature));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Upper tail of the chi-square distribution with 2k degrees of freedom.
double chi2_q(double x, std::size_t k) {
  if (!std::isfinite(x) || x < 0) return 1.0;
  const double m = x / 2;
  // For even degrees of freedom the tail is exp(-m) times the sum of m^i / i! for i below k; each
  // term comes from the one before. With x = 2 and k = 2: 0.368 + 0.368 = 0.736.
  double term = std::exp(-m);
  double sum = term;
  for (std::size_t i = 1; i < k; ++i) {
    term *= m / static_cast<double>(i);
    sum += term;
    if (!std::isfinite(sum)) return 1.0;
  }
  return std::clamp(sum, 0.0, 1.0);
}

}  // namespace

std::string_view training_name(Training t) { return t == Training::Spam ? "spam" : "ham"; }

Counts Counts::decode(std::string_view value) {
  unsigned char b[16] = {};
  for (std::size_t i = 0; i < 16 && i < value.size(); ++i) b[i] = static_cast<unsigned char>(value[i]);
  Counts c;
  // Runs from the highest byte down, so byte 0 ends up lowest whatever the host's byte order:
  // bytes 01 02 and then zeros give 0x0201 = 513.
  for (int i = 7; i >= 0; --i) {
    c.spam = (c.spam << 8) | b[i];
    c.ham = (c.ham << 8) | b[8 + i];
  }
  return c;
}

std::string Counts::operand(Training cls, std::int64_t delta) {
  std::string out(16, '\0');
  const auto bits = static_cast<std::uint64_t>(delta);
  const std::size_t at = cls == Training::Spam ? 0 : 8;
  for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  // Both halves are added as one number, so a carry out of the spam half reaches the ham half.
  // Taking 1 from spam 5, ham 3: the low half becomes 4 and carries 1, and the 0xFF bytes above
  // cancel that carry, leaving ham 3.
  if (cls == Training::Spam && delta < 0)
    for (std::size_t i = 8; i < 16; ++i) out[i] = static_cast<char>(0xFF);
  return out;
}

void push_token(FeatureSet& set, std::string word) {
  if (word.size() == 1 && static_cast<unsigned char>(word[0]) < 0x80) return;
  set.insert(std::move(word));
}

namespace {

// Must agree with is_word_char below 0x80, or the two ways through collect_words would split the
// same text differently. Entries from 128 up stay false, which ends an ASCII run at the first byte
// of another character.
constexpr auto kAsciiWord = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  return t;
}();

// The distinct words of a text in order of appearance, until 150 are held.
// A word of ASCII letters and digits between ASCII separators takes a short
// way: lower-cased byte by byte, its first 40 bytes, as `append_lower` makes
// it one character at a time.
void collect_words(std::string_view text, fts::TermSet& words) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string word;
  std::size_t i = 0;
  // Here no word is open: `i` is the text's start or follows a separator.
  while (i < n) {
    if (p[i] < 0x80) {
      if (!kAsciiWord[p[i]]) {
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < n && kAsciiWord[p[end]]) ++end;
      // A run that stops at a byte outside ASCII may be only the start of a word, as caf before
      // U+00E9. Then i is left at the run's start and the general way below reads the word again
      // from there.
      if (end == n || p[end] < 0x80) {
        if (end - i >= 2) {
          char buf[kMaxWordBytes];
          const std::size_t kept = std::min(end - i, kMaxWordBytes);
          for (std::size_t k = 0; k < kept; ++k) buf[k] = core::ascii_lower(static_cast<char>(p[i + k]));
          words.insert(std::string_view(buf, kept));
          if (words.size() >= kMaxFeatures) return;
        }
        i = end;
        continue;
      }
    }
    // A word that may hold characters outside ASCII, up to and including
    // the separator that ends it.
    word.clear();
    while (i < n) {
      const auto d = core::decode_utf8_one(text.substr(i));
      i += d.length;
      if (!is_word_char(d.code_point)) break;
      append_lower(word, d.code_point);
    }
    // Empty after a separator outside ASCII such as U+00A0. The length test comes after
    // lower-casing, so a lone Kelvin sign U+212A, which becomes k, is dropped as well.
    if (word.empty() || (word.size() == 1 && static_cast<unsigned char>(word[0]) < 0x80)) continue;
    words.insert(word);
    if (words.size() >= kMaxFeatures) return;
  }
}

}  // namespace

FeatureSet word_tokens(std::string_view text) {
  fts::TermSet words;
  collect_words(text, words);
  return words.to_set();
}

std::vector<std::string> features_sorted(std::string_view message) {
  std::string_view header = message, body;
  // CR LF CR LF is looked for through the whole message first; two LFs count only if it is absent.
  // With neither, everything is header and the body stays empty.
  if (auto at = message.find("\r\n\r\n"); at != std::string_view::npos) {
    header = message.substr(0, at);
    body = message.substr(at + 4);
  } else if (auto lf = message.find("\n\n"); lf != std::string_view::npos) {
    header = message.substr(0, lf);
    body = message.substr(lf + 2);
  }
  std::string text = core::decode_utf8_lossy(header);
  replace_all(text, "\r\n\t", " ");
  replace_all(text, "\r\n ", " ");

  FeatureSet set;
  bool html = false;
  std::string_view rest = text;
  while (true) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r' && lf != std::string_view::npos) line.remove_suffix(1);
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      const std::string name = ascii_lower(core::trim_white_space(line.substr(0, colon)));
      const std::string_view value = core::trim_white_space(line.substr(colon + 1));
      if (name == "subject") {
        for (const auto& w : word_tokens(value)) add(set, "s:" + w);
      } else if (name == "from") {
        // Takes what follows the last at sign, after dropping closing brackets at the end. If a
        // comment follows the address, the bracket is not last, and the loop below stops at it
        // instead.
        std::string_view v = value;
        while (!v.empty() && v.back() == '>') v.remove_suffix(1);
        if (auto at = v.rfind('@'); at != std::string_view::npos) v = v.substr(at + 1);
        v = core::trim_white_space(v);
        std::string domain;
        for (char c : v) {
          const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.';
          if (!ok || domain.size() >= 64) break;
          domain += core::ascii_lower(c);
        }
        if (domain.size() >= 3 && domain.find('.') != std::string::npos) add(set, "d:" + domain);
      } else if (name == "content-type") {
        if (ascii_lower(value).find("text/html") != std::string::npos) html = true;
      }
    }
    // A full set ends the work here, before the marker and the body. Past this point at least one
    // place is free, so the marker always fits.
    if (set.size() >= kMaxFeatures) return std::vector<std::string>(set.begin(), set.end());
    if (lf == std::string_view::npos) break;
    rest = rest.substr(lf + 1);
  }
  if (html) add(set, "x:html");
  const std::string body_text = core::decode_utf8_lossy(body.substr(0, std::min(body.size(), kBodyBytes)));
  fts::TermSet words;
  collect_words(body_text, words);
  // The body's first words in byte order fill the set up to the cap. None
  // is a header feature (those hold a colon): merged, each counts.
  std::vector<std::string_view> body_words = words.sorted();
  // add keeps the set within the cap, so the subtraction cannot wrap. Two header features leave
  // room for 148 body words.
  body_words.resize(std::min(body_words.size(), kMaxFeatures - set.size()));
  std::vector<std::string> out;
  out.reserve(set.size() + body_words.size());
  // Merges two ordered, disjoint sequences; the result is in byte order without duplicates, which
  // score_sorted and the hint in features rely on.
  auto head = set.begin();
  for (std::string_view w : body_words) {
    for (; head != set.end() && std::string_view(*head) < w; ++head) out.push_back(*head);
    out.emplace_back(w);
  }
  for (; head != set.end(); ++head) out.push_back(*head);
  return out;
}

FeatureSet features(std::string_view message) {
  FeatureSet set;
  for (std::string& f : features_sorted(message)) set.emplace_hint(set.end(), std::move(f));
  return set;
}

std::optional<Training> training_from_keywords(const std::vector<std::string>& keywords) {
  bool junk = false, notjunk = false;
  for (const auto& k : keywords) {
    const std::string l = ascii_lower(k);
    if (l == "$junk") junk = true;
    if (l == "$notjunk") notjunk = true;
  }
  if (junk && !notjunk) return Training::Spam;
  if (notjunk && !junk) return Training::Ham;
  return std::nullopt;
}

std::optional<Training> training_from_move(std::string_view from, std::string_view to) {
  const auto from_role = role_for_name(from);
  const auto to_role = role_for_name(to);
  const bool from_junk = from_role && *from_role == "junk";
  const bool to_junk = to_role && *to_role == "junk";
  if (to_junk && !from_junk) return Training::Spam;
  if (from_junk && !to_junk && !(to_role && *to_role == "trash")) return Training::Ham;
  return std::nullopt;
}

std::uint32_t Score::percent() const {
  const double p = std::round(probability * 100.0);
  // Written as a negation so that NaN also gives 0; converting NaN or a negative whole number to
  // an unsigned integer is undefined.
  if (!(p > 0)) return 0;
  if (p >= 100) return 100;
  return static_cast<std::uint32_t>(p);
}

void Model::insert_overlay(std::string account, Model overlay) {
  // Keeps overlays one level deep. An entry already held for the account is replaced, and this
  // model then no longer keeps the old one alive.
  overlay.overlays.clear();
  overlays[std::move(account)] = std::make_shared<const Model>(std::move(overlay));
}

const Model* Model::overlay(std::string_view account) const {
  auto it = overlays.find(account);
  return it == overlays.end() ? nullptr : it->second.get();
}

namespace {

// The score of features given in byte order, each once.
template <class Features>
Score score_of(const Model& model, const Features& features, const Model* overlay) {
  const auto& tokens = model.tokens;
  const std::uint64_t spam_messages = model.spam_messages, ham_messages = model.ham_messages;
  std::uint64_t total_spam = spam_messages, total_ham = ham_messages;
  if (overlay) {
    total_spam = saturating_add(total_spam, overlay->spam_messages);
    total_ham = saturating_add(total_ham, overlay->ham_messages);
  }
  const double S = static_cast<double>(total_spam == 0 ? 1 : total_spam);
  const double H = static_cast<double>(total_ham == 0 ? 1 : total_ham);

  struct Clue {
    double strength;
    double f;
    const std::string* feature;
  };
  std::vector<Clue> clues;
  clues.reserve(features.size());
  for (const std::string& t : features) {
    Counts c;
    if (auto it = tokens.find(t); it != tokens.end()) c = it->second;
    if (overlay) {
      if (auto it = overlay->tokens.find(t); it != overlay->tokens.end()) {
        c.spam = saturating_add(c.spam, it->second.spam);
        c.ham = saturating_add(c.ham, it->second.ham);
      }
    }
    const double s = static_cast<double>(c.spam), h = static_cast<double>(c.ham);
    const double n = s + h;
    if (n == 0) continue;
    const double rs = s / S, rh = h / H;
    const double p = rs + rh == 0 ? 0.5 : rs / (rs + rh);
    // Pulls p toward 0.5 the less often a feature was seen. With spam only, p = 1: one sighting
    // gives (1 + 0.5) / 2 = 0.75, ten give 10.5 / 11 = 0.955. The clamp keeps both logarithms
    // below finite.
    const double f = std::clamp((p * n + 0.5) / (n + 1), 0.01, 0.99);
    clues.push_back({std::abs(f - 0.5), f, &t});
  }
  if (clues.empty()) return Score{0.5, 0};
  // Features are distinct, so the tie-break makes the order total: which clues pass the limit, and
  // the order in which their logarithms are summed, do not depend on the sort.
  std::sort(clues.begin(), clues.end(), [](const Clue& a, const Clue& b) {
    if (a.strength != b.strength) return a.strength > b.strength;
    return *a.feature < *b.feature;
  });
  const std::size_t k = std::min(clues.size(), kMaxClues);
  double a = 0, b = 0;
  for (std::size_t i = 0; i < k; ++i) {
    a += std::log(clues[i].f);
    b += std::log(1 - clues[i].f);
  }
  a *= -2;
  b *= -2;
  // Spammy clues make a small and b large, so the first tail nears 1 and the second 0. A single
  // clue returns its own f: for 0.99, (0.99 - 0.01 + 1) / 2 = 0.99. Evenly balanced evidence gives
  // 0.5.
  const double probability = std::clamp((chi2_q(a, k) - chi2_q(b, k) + 1) / 2, 0.0, 1.0);
  return Score{probability, static_cast<std::uint32_t>(k)};
}

}  // namespace

Score Model::score(const FeatureSet& features, const Model* overlay) const {
  return score_of(*this, features, overlay);
}

Score Model::score_sorted(std::span<const std::string> features, const Model* overlay) const {
  return score_of(*this, features, overlay);
}

}  // namespace mirvak::store::spam
