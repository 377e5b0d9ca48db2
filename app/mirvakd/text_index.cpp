/*
 * Connects the store's full-text and spam features to mail delivery. One builder supplies the
 * analyser that turns a message into index terms, the other a filter that scores and trains on
 * behalf of the SMTP side. The filter and its background refresh task share one model cache, so
 * scoring uses what the refresh loads. Both builders return null when their mode is Off, so
 * callers must check.
 */
#include "text_index.hpp"

#include "core/log.hpp"
#include "message_terms.hpp"
#include "msa/hooks.hpp"
#include "net/spawn.hpp"
#include "store/fts/analyse.hpp"
#include "store/spam/spamcache.hpp"

#include <boost/asio/strand.hpp>

namespace mirvak::daemon {

namespace {

constexpr std::string_view kTextIndexLog = "mirvakd::fts";

// The classifier as delivery sees it: the store's features and lessons and
// the process's model cache.
class StoreSpamFilter final : public smtp::SpamFilter {
 public:
  StoreSpamFilter(store::Store store, std::shared_ptr<store::spamcache::SpamFilter> cache)
      : store_(std::move(store)), cache_(std::move(cache)) {}

  // ---- smtp::SpamFilter ----
  store::SpamMode mode() const override { return store_.spam(); }
  smtp::SpamFeatures features(std::string_view message) const override {
    return smtp::SpamFeatures{store::spam::features_sorted(message)};
  }
  bool may_score(std::string_view tenant, std::uint64_t min_corpus) const override {
    return cache_->may_score(tenant, min_corpus);
  }
  std::optional<smtp::SpamScore> score(std::string_view tenant, std::string_view account,
                                       const smtp::SpamFeatures& features,
                                       std::uint64_t min_corpus) const override {
    // The tokens are features in byte order, each once.
    auto s = cache_->score_sorted(tenant, account, std::span<const std::string>(features.tokens), min_corpus);
    // No score is passed on as no score, not as a probability of zero, so the caller can tell an
    // unscored message from a clearly good one.
    if (!s) return std::nullopt;
    return smtp::SpamScore{s->probability, s->clues};
  }
  boost::asio::awaitable<std::expected<void, std::string>> train_message(std::string tenant, std::string account,
                                                                         std::string mailbox, std::uint64_t uid,
                                                                         bool spam) const override {
    auto outcome = co_await store_.spam_train_message(std::move(tenant), std::move(account), std::move(mailbox), uid,
                                                      spam ? store::spam::Training::Spam
                                                           : store::spam::Training::Ham);
    if (!outcome) co_return std::unexpected(outcome.error().to_string());
    // Training can fail in two ways: the store call itself fails, or it succeeds with a Refused
    // outcome carrying a reason. Both become error text here, so a refusal is not taken for a
    // learned message.
    if (const auto* refused = std::get_if<store::spam::Refused>(&*outcome))
      co_return std::unexpected(refused->reason);
    co_return std::expected<void, std::string>{};
  }

 private:
  store::Store store_;
  std::shared_ptr<store::spamcache::SpamFilter> cache_;
};

}  // namespace

// Index and On get the same analyser and differ here just in the log line. The null for Off also
// keeps open_storage from starting the postings indexer.
std::shared_ptr<const store::fts::Analyser> build_fts_analyser(store::FtsMode mode) {
  switch (mode) {
    case store::FtsMode::Off: return nullptr;
    case store::FtsMode::Index:
      MIRVAK_INFO(kTextIndexLog, "full-text postings maintained; body search still scans (backfill then set on)");
      break;
    case store::FtsMode::On: MIRVAK_INFO(kTextIndexLog, "full-text search on (run mirvak-backfill-fts first)"); break;
  }
  MIRVAK_INFO(kTextIndexLog, "full-text indexing wired to smtp ingress");
  return std::make_shared<const store::fts::Analyser>(
      [](std::string_view message) { return message_index_terms(message); });
}

std::shared_ptr<const smtp::SpamFilter> build_spam_filter(const core::env::Source& src, const store::Store& store,
                                                          boost::asio::any_io_executor executor) {
  if (store.spam() == store::SpamMode::Off) return nullptr;
  auto cache = store::spamcache::SpamFilter::create(store, executor);
  // Text that does not parse gives 120 seconds, while an explicit 0 is kept and means no refresh
  // task.
  const std::uint64_t secs =
      core::env::parse_u64(core::env::env_or(src, "MIRVAK_SPAM_REFRESH_SECS", "120")).value_or(120);
  // The coroutine takes the cache and the period as parameters, not captures: parameters are
  // copied into its frame, whereas captures would vanish with the temporary lambda while the loop
  // still runs. Its shared pointer keeps the cache alive.
  if (secs != 0) {
    // On a strand: the loop races its timer against requests that other
    // threads send, and Asio cancels the loser from the thread the winner
    // finished on, which is unsafe while the loser is woken on another.
    net::spawn(boost::asio::make_strand(executor),
               [](std::shared_ptr<store::spamcache::SpamFilter> filter,
                  std::chrono::seconds period) -> boost::asio::awaitable<void> { co_await filter->run(period); }(
                   cache, std::chrono::seconds(secs)),
               "spam model refresh");
  } else {
    MIRVAK_INFO("mirvakd::spam", "spam model refresh off: no model is loaded and nothing is scored");
  }
  // The filter is returned even with the refresh off, so training through the store still works
  // while nothing is scored.
  return std::make_shared<const StoreSpamFilter>(store, std::move(cache));
}

}  // namespace mirvak::daemon
