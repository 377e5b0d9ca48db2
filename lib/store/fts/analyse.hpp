// The text analyser of the full-text index: the one function that turns free
// text into search terms, and the matchers built on it. Delivery indexes a
// message's terms, searches derive the terms a message must hold from their
// needles, and every candidate is confirmed with `text_match`, so the same
// analysis runs on both sides of every search.
//
// Analysis: the text is read character by character. Combining marks
// (U+0300-036F, U+1AB0-1AFF, U+1DC0-1DFF, U+20D0-20FF, U+FE20-FE2F) are
// dropped without ending a word; ASCII letters and digits, and above U+00A9
// Unicode alphabetic or numeric characters, are word characters, lower-cased
// (full mapping) and folded ("é" -> "e", "ß" -> "ss", "æ" -> "ae"...);
// everything else separates words. A word is cut into CJK and non-CJK
// segments: a non-CJK segment gives one term, its first 40 bytes stemmed
// (store/fts/stem.hpp), dropped when shorter than two characters; a CJK
// segment gives its single character, or its overlapping pairs.
//
// Pure computation: no state, no input or output, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/fts/term_set.hpp"

namespace mirvak::store::fts {

// Terms `tokenize` keeps at most, and terms `tokenize_seq` reads at most.
inline constexpr std::size_t kMaxIndexTerms = 2048;
inline constexpr std::size_t kMaxSeqTerms = 20000;
// Bytes of a word kept before stemming.
inline constexpr std::size_t kMaxWordBytes = 40;

// Receives each term in order of appearance; false stops the analysis.
using TermSink = std::function<bool(std::string&&)>;

// Passes every term of `text` to `sink`, stopping when it answers false.
void analyze(std::string_view text, const TermSink& sink);

// The distinct terms of `text` in byte order; reading stops once 2048
// distinct terms are held (the 2048th included).
std::set<std::string> tokenize(std::string_view text);

// The distinct terms of the texts a message is searched in, for its index
// entry: each text added gives the terms among its first kMaxSeqTerms (as
// far as `tokenize_seq`, and so a search scanning that text, reads it). A
// text may be given in pieces, read one after the other as by
// NeedleTerms::find, each piece but the last ending with a character that
// ends a word. No cap on the number of distinct terms: the store decides
// what an index entry can hold.
class IndexTerms {
 public:
  IndexTerms();
  ~IndexTerms();
  IndexTerms(const IndexTerms&) = delete;
  IndexTerms& operator=(const IndexTerms&) = delete;

  void add(std::string_view text);
  void add(std::span<const std::string> pieces);
  std::size_t size() const;
  // The terms in byte order.
  std::set<std::string> take() const;
  // The terms in byte order but those that get no postings (`unposted`),
  // which an index entry leaves out anyway.
  std::vector<std::string> take_posted() const;

 private:
  TermSet terms_;
  TermSet words_;  // the plain words whose stems `terms_` holds
};

// Whether the index keeps no postings of a term: the words nearly every
// message holds, in its text or in the header fields every delivered
// message carries ("the", "and", "of"..., "received", "subject", "content",
// "type", "message", "id"...). A posting of such a term narrows a search
// by next to nothing, and together they are a third of a typical message's
// postings. So the index entry of a message leaves them out, and a search
// narrows by its other terms (by none when it has no other: it reads every
// message); every candidate is still confirmed against its text, so no
// result is lost. Terms may be added to this list; one taken off it has no
// postings in mail indexed before, so that needs kAnalysisVersion raised.
bool unposted(std::string_view term);
// The same for a term whose short_hash (store/fts/term_set.hpp) is `hash`.
bool unposted(std::string_view term, std::uint64_t hash);

// The terms of `text` in order of appearance, duplicates included; at most
// the first 20000.
std::vector<std::string> tokenize_seq(std::string_view text);

// Whether the needle's terms occur as one contiguous in-order run of the
// haystack's term sequence; none when the needle has no term.
std::optional<bool> analyzed_match(const std::vector<std::string>& haystack, std::string_view needle);

// Case-insensitive substring test (full Unicode lower-case mapping of both
// sides); the empty needle is contained in everything.
bool contains_ci(std::string_view haystack, std::string_view needle);

// `analyzed_match` over the haystack's terms, or `contains_ci` when the
// needle has no term.
bool text_match(std::string_view haystack, std::string_view needle);

// A needle analysed once for testing many texts. `find` answers exactly as
// `analyzed_match(tokenize_seq(text), needle)` for the text its pieces make
// end to end, but without keeping the text's terms: it stems only the words
// that may stem to one of the needle's terms, stops at the first run found,
// and turns a text down without analysing it when the needle's most telling
// term cannot occur in it.
//
// That last test rests on what the stemmer keeps of a word: a stem starts
// with the word's first letter and with all of the word but at most its last
// four letters. So every word stemming to a term t of more than four letters
// begins with t less its last four, and a text of ASCII characters none of
// which begins that way holds no word giving t. (A term with a byte outside
// ASCII only comes from a word that has one.)
//
// Safe to share between threads: `find` keeps its state on the stack.
class NeedleTerms {
 public:
  explicit NeedleTerms(std::string_view needle);

  // Whether the needle has terms at all (without any, `text_match` tests
  // with `contains_ci` instead).
  bool has_terms() const { return !want_.empty(); }
  const std::vector<std::string>& terms() const { return want_; }

  // Whether the needle's terms occur as one contiguous run among the first
  // kMaxSeqTerms terms of the pieces read one after the other. Every piece
  // but the last must end with a character that ends a word and is no
  // combining mark (a line break, say), so that no word spans two pieces.
  // False when the needle has no terms.
  bool find(std::span<const std::string> pieces) const;
  bool find(std::string_view text) const;

 private:
  // One distinct term of the needle and the places it takes in the run.
  struct Term {
    std::string text;
    std::uint64_t positions = 0;  // bit j: the needle's term j is this one
    std::string prefix;           // what a word stemming to it starts with
    bool plain = false;           // "a"-"z" only: may be the stem of a longer word
  };

  // Whether the ASCII text may hold a word giving the needle's rarest term.
  bool may_occur(std::string_view ascii) const;
  // The run's state after one more term of the text.
  std::uint64_t step(std::uint64_t state, std::string_view term) const;
  std::uint64_t step_ascii_word(std::uint64_t state, std::string_view word) const;

  std::string needle_;
  std::vector<std::string> want_;
  std::vector<Term> distinct_;  // empty for a run of more than 64 terms
  std::string anchor_;          // a word of the text giving the anchor term starts with it
  bool ascii_never_ = false;    // some term cannot come from ASCII text
};

}  // namespace mirvak::store::fts
