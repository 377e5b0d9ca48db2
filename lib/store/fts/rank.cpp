/*
 * Scores documents against a query in stages that build on one another. The query's terms get
 * fixed positions, each document is counted into a vector over those positions, and the set's
 * counts per position make rare terms weigh more. Only the position ties a count to its term, so
 * vectors and counts must come from the same term list.
 */
#include "store/fts/rank.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mirvak::store::rank {

TermIndex::TermIndex(const std::vector<std::string>& terms) {
  for (const auto& t : terms) {
    if (position_.contains(t)) continue;
    if (terms_.size() >= kMaxTerms) break;
    position_.emplace(t, terms_.size());
    terms_.push_back(t);
  }
}

std::vector<std::uint32_t> TermIndex::frequencies(const std::vector<std::string>& doc) const {
  std::vector<std::uint32_t> tf(terms_.size(), 0);
  for (const auto& t : doc) {
    auto it = position_.find(t);
    if (it == position_.end()) continue;
    if (tf[it->second] != std::numeric_limits<std::uint32_t>::max()) ++tf[it->second];
  }
  return tf;
}

std::vector<std::uint64_t> document_frequencies(const std::vector<std::vector<std::uint32_t>>& vectors) {
  if (vectors.empty()) return {};
  std::vector<std::uint64_t> df(vectors.front().size(), 0);
  for (const auto& v : vectors)
    for (std::size_t i = 0; i < df.size() && i < v.size(); ++i)
      if (v[i] != 0) ++df[i];
  return df;
}

Corpus::Corpus(std::uint64_t documents, std::vector<std::uint64_t> frequencies, double mean_length)
    : df_(std::move(frequencies)), n_(documents), mean_(mean_length) {
  // With no count above N, the logarithm in score stays positive, so a matching term cannot lower
  // a score.
  for (auto f : df_) n_ = std::max(n_, f);
  if (!std::isfinite(mean_) || mean_ < 1.0) mean_ = 1.0;
}

double Corpus::score(const std::vector<std::uint32_t>& tf, std::uint32_t length) const {
  // A document of mean length gets 1.2, so a term found once adds its idf: 1 * 2.2 * idf / (1.2 +
  // 1).
  const double norm = (static_cast<double>(length) * 0.75 / mean_ + 0.25) * 1.2;
  const double n = static_cast<double>(n_);
  double total = 0;
  for (std::size_t i = 0; i < tf.size(); ++i) {
    if (tf[i] == 0) continue;
    const double df = i < df_.size() ? static_cast<double>(df_[i]) : 0.0;
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    const double f = static_cast<double>(tf[i]);
    total += f * 2.2 * idf / (norm + f);
  }
  return total;
}

}  // namespace mirvak::store::rank
