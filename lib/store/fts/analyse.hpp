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
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace mirvak::store::fts
