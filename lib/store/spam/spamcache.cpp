// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "store/spam/spamcache.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/awaitable_ops.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"

namespace mirvak::store::spamcache {

namespace asio = boost::asio;
using namespace mirvak::core::awaitable_ops;

namespace {

// Keeps a map from tenant to a finished model and answers scores from it under a short shared
// lock. A score for an unknown tenant goes through scoring_model to request, which adds a
// placeholder and queues the name; run receives it and has refresh_tenant load the model and swap
// it in. The same loop periodically revisits all cached tenants, which also picks up placeholders
// whose request was dropped or whose load failed.
constexpr std::string_view kSpamCacheLog = "mirvak_store::spamcache";
// Used only in the warning text. The limit itself is applied by Store::spam_snapshot through its
// own constant, so the two must be changed together.
constexpr std::size_t kVocabularyCap = 200000;

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// The model pointer is set even in a placeholder, which holds an empty model, so ready is what
// tells the two apart. Nothing turns a ready entry back into a placeholder.
struct Entry {
  std::shared_ptr<const spam::Model> model;
  bool ready = false;
};

}  // namespace

// mu guards cache alone. The filter's const methods can still change this state, because constness
// does not pass through the pointer to it.
struct SpamFilter::Impl {
  Impl(Store s, asio::any_io_executor ex) : store(std::move(s)), requests(ex, kCacheTenants) {}
  Store store;
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Entry> cache;
  Channel requests;
  std::atomic<bool> receiver_taken{false};
};

std::uint64_t clamp_threshold(std::uint64_t percent) { return std::clamp<std::uint64_t>(percent, 50, 100); }

std::shared_ptr<SpamFilter> SpamFilter::create(Store store, asio::any_io_executor executor) {
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<SpamFilter>(new SpamFilter(std::make_unique<Impl>(std::move(store), std::move(executor))));
}

SpamFilter::SpamFilter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; the unique_ptr could not destroy it from the header.
SpamFilter::~SpamFilter() = default;

bool SpamFilter::ready(std::string_view tenant) const {
  std::shared_lock lock(impl_->mu);
  auto it = impl_->cache.find(std::string(tenant));
  return it != impl_->cache.end() && it->second.ready;
}

// An unknown tenant is requested, a placeholder just yields null because its load is already
// pending, and a ready model must still pass the minimum. Copying the shared_ptr keeps the model
// alive after the lock is gone, even if a refresh replaces it meanwhile.
std::shared_ptr<const spam::Model> SpamFilter::scoring_model(std::string_view tenant,
                                                            std::uint64_t min_corpus) const {
  std::shared_ptr<const spam::Model> model;
  {
    std::shared_lock lock(impl_->mu);
    auto it = impl_->cache.find(std::string(tenant));
    if (it != impl_->cache.end()) {
      if (!it->second.ready) return nullptr;
      model = it->second.model;
    }
  }
  // Must stay outside the locked block: request takes the same mutex exclusively, and would
  // deadlock against a shared lock held by this thread.
  if (!model) {
    request(tenant);
    return nullptr;
  }
  // Each class must reach the minimum by itself: one spam and one ham lesson pass for 1 but not
  // for 2.
  if (model->spam_messages < min_corpus || model->ham_messages < min_corpus) return nullptr;
  return model;
}

std::optional<spam::Score> SpamFilter::score(std::string_view tenant, std::string_view account,
                                             const spam::FeatureSet& features, std::uint64_t min_corpus) const {
  const auto model = scoring_model(tenant, min_corpus);
  if (!model) return std::nullopt;
  // The overlay belongs to the model, so the local shared_ptr has to outlive this call.
  const spam::Score s = model->score(features, model->overlay(account));
  if (s.clues == 0) return std::nullopt;
  core::metrics::SPAM_SCORED.inc();
  return s;
}

std::optional<spam::Score> SpamFilter::score_sorted(std::string_view tenant, std::string_view account,
                                                    std::span<const std::string> features,
                                                    std::uint64_t min_corpus) const {
  const auto model = scoring_model(tenant, min_corpus);
  if (!model) return std::nullopt;
  const spam::Score s = model->score_sorted(features, model->overlay(account));
  if (s.clues == 0) return std::nullopt;
  core::metrics::SPAM_SCORED.inc();
  return s;
}

void SpamFilter::request(std::string_view tenant) const {
  {
    std::unique_lock lock(impl_->mu);
    // Checked again under the exclusive lock, as another thread may have added the tenant since
    // scoring_model looked. Only the caller that inserts the placeholder queues a load.
    if (impl_->cache.contains(std::string(tenant))) return;
    if (impl_->cache.size() >= kCacheTenants) {
      // Releases the lock before logging so that scorers do not wait for it. With 256 tenants
      // held, each further request for a new one counts an error again.
      lock.unlock();
      core::metrics::SPAM_MODEL_ERRORS.inc();
      MIRVAK_WARN(kSpamCacheLog, "spam model cache full; this tenant will not be scored", {"tenant", tenant},
                  {"cap", kCacheTenants});
      return;
    }
    impl_->cache.emplace(std::string(tenant), Entry{std::make_shared<const spam::Model>(0, 0, 0), false});
  }
  // A full queue drops the request: the placeholder is loaded by the next sweep.
  (void)impl_->requests.try_send(boost::system::error_code{}, std::string(tenant));
}

// No lock is held across a co_await, since the coroutine may resume on another thread than the one
// that locked. Any failure returns false and leaves the entry alone, so a ready model keeps
// serving and a placeholder is tried again by the next sweep.
asio::awaitable<bool> SpamFilter::refresh_tenant(std::string tenant, bool forced) const {
  std::optional<std::uint64_t> cached_generation;  // of a ready model
  {
    std::shared_lock lock(impl_->mu);
    auto it = impl_->cache.find(tenant);
    // Stays empty for a placeholder, which therefore skips the generation check below. Otherwise
    // an untrained tenant, with 0 both stored and in the placeholder, would never become ready.
    if (it != impl_->cache.end() && it->second.ready) cached_generation = it->second.model->generation;
  }
  if (cached_generation && !forced) {
    auto stored = co_await impl_->store.spam_generation(tenant);
    if (!stored) {
      core::metrics::SPAM_MODEL_ERRORS.inc();
      MIRVAK_WARN(kSpamCacheLog, "spam generation read failed; keeping the model in place", {"tenant", tenant},
                  {"error", stored.error().to_string()});
      co_return false;
    }
    if (*stored == *cached_generation) co_return false;
  }
  auto snapshot = co_await impl_->store.spam_snapshot(tenant);
  if (!snapshot) {
    core::metrics::SPAM_MODEL_ERRORS.inc();
    MIRVAK_WARN(kSpamCacheLog, "spam model refresh failed; keeping the previous model", {"tenant", tenant},
                {"error", snapshot.error().to_string()});
    co_return false;
  }
  if (const auto* over = std::get_if<spam::OverCap>(&*snapshot)) {
    core::metrics::SPAM_MODEL_ERRORS.inc();
    core::metrics::SPAM_VOCABULARY.set(over->read);
    MIRVAK_WARN(kSpamCacheLog,
                "spam vocabulary over the cap; keeping the previous model. Run a prune: the first N features in key "
                "order would be a model that knows every word beginning with 'a' and none beginning with 'z'.",
                {"tenant", tenant}, {"vocabulary", over->read}, {"cap", kVocabularyCap});
    co_return false;
  }
  auto model = std::make_shared<const spam::Model>(std::move(std::get<spam::Model>(*snapshot)));
  // These gauges carry no tenant, so they show the figures of whichever tenant was refreshed last.
  core::metrics::SPAM_VOCABULARY.set(model->tokens.size());
  core::metrics::SPAM_OVERLAYS.set(model->overlays.size());
  // The model is fully built by now; the exclusive lock covers just the swap.
  std::unique_lock lock(impl_->mu);
  impl_->cache[tenant] = Entry{std::move(model), true};
  co_return true;
}

asio::awaitable<void> SpamFilter::run(std::chrono::seconds period) const {
  // The flag is never cleared, so one run at most consumes the queue during the filter's life.
  if (impl_->receiver_taken.exchange(true)) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // A request leaves next unchanged, so a stream of requests does not push the sweep back.
    timer.expires_at(next);
    auto which = co_await (timer.async_wait(asio::use_awaitable) || impl_->requests.async_receive(asio::use_awaitable));
    if (which.index() == 0) {
      // The names are copied out first because refresh_tenant suspends and takes the lock
      // exclusively, neither of which may happen while iterating the map under the shared lock.
      std::vector<std::string> tenants;
      {
        std::shared_lock lock(impl_->mu);
        for (const auto& [t, e] : impl_->cache) tenants.push_back(t);
      }
      for (auto& t : tenants) co_await refresh_tenant(std::move(t), false);
      // Ticks missed during a long sweep are not made up.
      next = std::max(next + period, std::chrono::steady_clock::now());
    } else {
      co_await refresh_tenant(std::get<1>(std::move(which)), true);
    }
  }
}

}  // namespace mirvak::store::spamcache
