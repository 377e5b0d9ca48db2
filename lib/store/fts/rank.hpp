// Relevance ranking of search results with Okapi BM25 (k1 = 1.2, b = 0.75)
// over the analyser's terms (store/fts/analyse.hpp). A query's terms become a
// `TermIndex`; each document's term sequence gives its frequency vector and
// its length; one `Corpus` per ranked set carries the document frequencies,
// the document count and the mean length. Pure computation, no state.
//
// A caller that narrowed through the postings passes the per-term counts of
// `Store::fts_narrow` as document frequencies and the account's message
// count as N; otherwise `document_frequencies` of the ranked rows and their
// number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace mirvak::store::rank {

// Distinct query terms considered at most.
inline constexpr std::size_t kMaxTerms = 16;

class TermIndex {
 public:
  // The distinct terms in order of first appearance; stops at the first
  // new term once 16 are held.
  explicit TermIndex(const std::vector<std::string>& terms);

  // One count per term for a document's term sequence (saturating).
  std::vector<std::uint32_t> frequencies(const std::vector<std::string>& doc) const;

  std::size_t size() const { return terms_.size(); }
  const std::vector<std::string>& terms() const { return terms_; }

 private:
  std::vector<std::string> terms_;
  std::unordered_map<std::string, std::size_t> position_;
};

// Per position of the first vector: how many vectors count it; empty for
// no vectors.
std::vector<std::uint64_t> document_frequencies(const std::vector<std::vector<std::uint32_t>>& vectors);

class Corpus {
 public:
  // N is raised to the largest document frequency; a mean length that is
  // not finite or below 1 becomes 1.
  Corpus(std::uint64_t documents, std::vector<std::uint64_t> frequencies, double mean_length);

  // The document's BM25 score.
  double score(const std::vector<std::uint32_t>& tf, std::uint32_t length) const;

  std::uint64_t documents() const { return n_; }
  double mean_length() const { return mean_; }

 private:
  std::vector<std::uint64_t> df_;
  std::uint64_t n_;
  double mean_;
};

}  // namespace mirvak::store::rank
