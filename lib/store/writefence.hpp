// The write fence: the check at the start of every store write that stops
// writes for a tenant while one of its domains is being moved.
//
// WriteFence is the interface the Store consults; PauseSet is the fence in
// use: an atomically replaced, immutable set of paused tenant ids that the
// daemon's refresh loop installs and every writer reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace mirvak::store {

// Consulted before every store write; must be cheap and must not wait.
// Implementations are shared across threads.
class WriteFence {
 public:
  virtual ~WriteFence() = default;
  // True when writes for this tenant id must be refused now.
  virtual bool paused(std::string_view tenant) const = 0;
  // A debug rendering of the fence's state.
  virtual std::string debug() const = 0;
};

// A cell holding one shared immutable value behind a read-write lock. A
// reader takes a reference under the read lock and works on it after
// releasing the lock; `store` swaps the value under the write lock and drops
// the old reference after releasing it, so a reader still holding the old
// value keeps it alive.
template <class T>
class ArcSwapLite {
 public:
  explicit ArcSwapLite(std::shared_ptr<const T> value) : inner_(std::move(value)) {}

  std::shared_ptr<const T> load() const {
    std::shared_lock lock(mu_);
    return inner_;
  }

  void store(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;
    {
      std::unique_lock lock(mu_);
      old = std::exchange(inner_, std::move(value));
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const T> inner_;
};

// String hashing that accepts string_view lookups without allocating.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// The write fence in use: the set of tenant ids whose writes are refused.
class PauseSet final : public WriteFence {
 public:
  using Tenants = std::unordered_set<std::string, TextHash, std::equal_to<>>;

  // An empty set, never refreshed (refreshed_ms 0).
  PauseSet();

  // Replaces the whole set at once (readers see the old or the new set,
  // never a mixture), then records `now_ms` as the refresh time.
  void install(Tenants tenants, std::uint64_t now_ms);
  bool is_empty() const;
  std::uint64_t refreshed_ms() const { return refreshed_ms_.load(std::memory_order_relaxed); }

  // Exact byte equality on the whole id: no case folding, no trimming. An
  // empty set answers without hashing; nothing is allocated and no lock is
  // held while the set is searched.
  bool paused(std::string_view tenant) const override;
  // PauseSet { tenants: ["t1", ...], refreshed_ms: N } (ids sorted).
  std::string debug() const override;

 private:
  ArcSwapLite<Tenants> tenants_;
  std::atomic<std::uint64_t> refreshed_ms_{0};
};

}  // namespace mirvak::store
