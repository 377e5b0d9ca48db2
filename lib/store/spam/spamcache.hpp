// The spam filter cache: one ready-built model per tenant in memory, so that
// scoring a delivery needs no database access, and the refresh task that
// loads models from the store and rebuilds them when training raised a
// tenant's generation.
//
// Scoring never waits: a tenant without a loaded model is not scored, and
// its load is requested (a placeholder entry marks it). At most 256 tenants
// are cached; entries are never removed. Models are immutable once
// published and shared, so a refresh never disturbs a scoring in progress.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/spam/model.hpp"
#include "store/store.hpp"

namespace mirvak::store::spamcache {

inline constexpr std::size_t kCacheTenants = 256;

// A threshold in percent raised to at least 50 and lowered to at most 100.
std::uint64_t clamp_threshold(std::uint64_t percent);

class SpamFilter {
 public:
  // An empty cache and an empty request queue (room for 256) whose waits
  // run on `executor`.
  static std::shared_ptr<SpamFilter> create(Store store, boost::asio::any_io_executor executor);
  ~SpamFilter();

  // The score of a feature set under the tenant's model with the account's
  // overlay; none when the model is not loaded (its load is requested),
  // when the tenant's spam or ham lessons are fewer than `min_corpus`, or
  // when no feature is known. Synchronous; safe from any thread.
  std::optional<spam::Score> score(std::string_view tenant, std::string_view account,
                                   const spam::FeatureSet& features, std::uint64_t min_corpus) const;
  // The same for features in byte order, each once (a feature set's
  // elements in a vector).
  std::optional<spam::Score> score_sorted(std::string_view tenant, std::string_view account,
                                          std::span<const std::string> features, std::uint64_t min_corpus) const;

  // Asks for a tenant's model to be loaded (a placeholder until then).
  void request(std::string_view tenant) const;

  // Rebuilds the tenant's model when it is missing, a placeholder, forced,
  // or its stored generation changed; whether the cached model was replaced.
  boost::asio::awaitable<bool> refresh_tenant(std::string tenant, bool forced) const;

  // The refresh task: a sweep of every cached tenant each period (the first
  // at once) and a forced refresh of each requested tenant as it comes.
  // Returns at once when another run already took the request queue. Run
  // it on a strand: it races its timer against requests sent from other
  // threads, and Asio's cancellation of the loser is not safe across the
  // threads of a bare io_context.
  boost::asio::awaitable<void> run(std::chrono::seconds period) const;

  // Whether the tenant has a ready model (for tests and diagnostics).
  bool ready(std::string_view tenant) const;
  // Whether score_sorted may score for the tenant (its model is loaded and
  // has enough lessons); asks for the model to be loaded when it is not.
  bool may_score(std::string_view tenant, std::uint64_t min_corpus) const {
    return scoring_model(tenant, min_corpus) != nullptr;
  }

 private:
  struct Impl;
  explicit SpamFilter(std::unique_ptr<Impl> impl);
  // The tenant's model when it may score (loaded, enough lessons).
  std::shared_ptr<const spam::Model> scoring_model(std::string_view tenant, std::uint64_t min_corpus) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirvak::store::spamcache
