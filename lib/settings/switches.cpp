/*
 * Keeps the shared snapshot behind every `Switches` handle and turns resolved setting values into
 * switches and domain policies. Values come in through `apply`, `set_spam_policy` and
 * `apply_domains`; both `apply` and `DomainPolicy::from_resolved` use `SWITCH_LIST` to map list
 * positions to switch numbers. The per-domain getters first check the atomic overlay size, then
 * take a policy from `policy_for`, and fall back to the platform cell when there is none. Refresh
 * times are stored last, with release order, so a reader that sees a new time also sees the values
 * written before it.
 */
#include "settings/switches.hpp"

#include "core/text.hpp"
#include "settings/registry.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <pthread.h>

namespace mirvak::settings {

using namespace registry;

// The position here is the switch number, so `kFallbacks`, `SWITCH_LIST` and the bit layout of
// `DomainPolicy` must change in step with it.
const std::array<const Setting*, SWITCH_COUNT> SWITCH_ROWS{
    &HYGIENE_ENABLED,  &HYGIENE_GREYLIST,       &RBL_ENABLED,     &RBL_ENFORCE,
    &MAILAUTH_ENABLED, &MAILAUTH_ENFORCE,       &MAIL_AV_ENABLED, &SMTP_VERIFY_RECIPIENTS,
    &SMTP_SUBADDRESS,  &SPAM_ENABLED,           &SPAM_AUTOFILE,   &SPAM_AUTOLEARN,
};

// Must hold each number from 0 to 11 once: a missing number would leave its cell untouched by
// `apply`. The value at position 0 goes to switch 6, the one at position 11 to switch 9.
const std::array<std::size_t, SWITCH_COUNT> SWITCH_LIST{6, 0, 1, 4, 5, 2, 3, 8, 7, 10, 11, 9};

std::string LengthMismatch::message() const {
  return "expected " + std::to_string(expected) + " resolved switch values, got " +
         std::to_string(got);
}

namespace {

// `from_resolved` and `get_for` must share this bound. If `get_for` alone used a lower one, it
// would read bits that are never set and report those switches as off.
constexpr std::size_t kFirstPerDomain = 4;
constexpr std::uint64_t kDefaultThreshold = 90;
constexpr std::uint64_t kDefaultMinCorpus = 50;
constexpr std::array<bool, SWITCH_COUNT> kFallbacks{true,  true,  false, false, true,  false,
                                                    false, true,  true,  false, false, false};

using core::ascii_lower;
using core::has_ascii_upper;

// `is_transparent`, together with `std::equal_to<>`, lets `find` take a string_view without
// building a string. It relies on equal string and string_view contents hashing alike, which the
// standard guarantees.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using Overlay = std::unordered_map<std::string, DomainPolicy, NameHash, std::equal_to<>>;

// A read-write lock that lets a waiting writer in ahead of new readers.
// Lookups come from every front-end thread all the time; with the default
// (reader-preferring) lock a steady stream of them could hold the overlay
// swap off indefinitely.
class OverlayLock {
 public:
  OverlayLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // The non-recursive kind is the one glibc honours for writer preference. The price is that a
    // thread holding the read lock must not take it again: with a writer waiting in between, it
    // would deadlock.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~OverlayLock() { pthread_rwlock_destroy(&lock_); }
  OverlayLock(const OverlayLock&) = delete;
  OverlayLock& operator=(const OverlayLock&) = delete;

  // These four names are what `std::unique_lock` and `std::shared_lock` call.
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// A time of 0 stands for never. With `at` 500, a `now` of 700 gives 200 and a `now` of 400 gives
// 0, where the unsigned subtraction would wrap to a huge age.
std::optional<std::uint64_t> age_of(std::uint64_t at, std::uint64_t now) {
  if (at == 0) return std::nullopt;
  return now >= at ? now - at : 0;
}

}  // namespace

struct Switches::State {
  std::array<std::atomic<std::uint8_t>, SWITCH_COUNT> cells{};
  std::atomic<std::uint64_t> spam_threshold{kDefaultThreshold};
  std::atomic<std::uint64_t> spam_min_corpus{kDefaultMinCorpus};
  std::atomic<std::uint64_t> refreshed_ms{0};
  // Repeats the overlay's size outside the lock, so lookups can skip the lock while there are no
  // policies.
  std::atomic<std::uint64_t> domain_count{0};
  std::atomic<std::uint64_t> domains_refreshed_ms{0};
  mutable OverlayLock overlay_lock;
  Overlay overlay;  // guarded by overlay_lock
};

std::expected<DomainPolicy, LengthMismatch> DomainPolicy::from_resolved(
    std::span<const Value> resolved, Value threshold, Value min_corpus) {
  // Checked first because indexing a span past its end is undefined.
  if (resolved.size() != SWITCH_COUNT) {
    return std::unexpected(LengthMismatch{.got = resolved.size()});
  }
  DomainPolicy p;
  for (std::size_t pos = 0; pos < SWITCH_COUNT; ++pos) {
    std::size_t n = SWITCH_LIST[pos];
    // Platform-only switches are dropped here even when on, so twelve true values give 0x0FF0.
    if (n >= kFirstPerDomain && resolved[pos].truth()) p.bits |= std::uint16_t(1u << n);
  }
  p.threshold = std::uint16_t(kDefaultThreshold);
  // The range is tested before narrowing: 70000 cast to 16 bits would become 4464 instead of
  // falling back to 90.
  if (threshold.is_int() && threshold.as_int() >= 0 && threshold.as_int() < 65536) {
    p.threshold = std::uint16_t(threshold.as_int());
  }
  p.min_corpus = std::uint32_t(kDefaultMinCorpus);
  if (min_corpus.is_int() && min_corpus.as_int() >= 0 && min_corpus.as_int() <= 0xFFFFFFFFll) {
    p.min_corpus = std::uint32_t(min_corpus.as_int());
  }
  return p;
}

Switches Switches::from_fallbacks() {
  auto state = std::make_shared<State>();
  for (std::size_t n = 0; n < SWITCH_COUNT; ++n) {
    // Relaxed order is enough, as no other thread can reach this state yet.
    state->cells[n].store(kFallbacks[n] ? 1 : 0, std::memory_order_relaxed);
  }
  return Switches(std::move(state));
}

void Switches::set(std::size_t number, bool on) {
  if (number >= SWITCH_COUNT) return;
  state_->cells[number].store(on ? 1 : 0, std::memory_order_relaxed);
}

bool Switches::get(std::size_t number) const {
  if (number >= SWITCH_COUNT) return false;
  return state_->cells[number].load(std::memory_order_relaxed) != 0;
}

bool Switches::get_for(std::size_t number, std::string_view domain) const {
  if (number < kFirstPerDomain || number >= SWITCH_COUNT ||
      state_->domain_count.load(std::memory_order_acquire) == 0) {
    return get(number);
  }
  // A policy answers for all its switches, so a clear bit means off even where the platform has
  // the switch on. If the overlay is emptied after the size check, the lookup finds nothing and
  // the platform value is used.
  if (auto policy = policy_for(domain)) return policy->get(number);
  return get(number);
}

std::expected<void, LengthMismatch> Switches::apply(std::span<const Value> resolved,
                                                    std::uint64_t now_ms) {
  if (resolved.size() != SWITCH_COUNT) {
    return std::unexpected(LengthMismatch{.got = resolved.size()});
  }
  for (std::size_t pos = 0; pos < SWITCH_COUNT; ++pos) {
    set(SWITCH_LIST[pos], resolved[pos].truth());
  }
  // Stored after the cells, so whoever reads this time with acquire sees this pass's switches or
  // later ones.
  state_->refreshed_ms.store(now_ms, std::memory_order_release);
  return {};
}

std::optional<std::uint64_t> Switches::age_ms(std::uint64_t now_ms) const {
  return age_of(state_->refreshed_ms.load(std::memory_order_acquire), now_ms);
}

std::optional<std::uint64_t> Switches::refreshed_ms() const {
  std::uint64_t at = state_->refreshed_ms.load(std::memory_order_acquire);
  if (at == 0) return std::nullopt;
  return at;
}

std::uint64_t Switches::spam_threshold() const {
  return state_->spam_threshold.load(std::memory_order_relaxed);
}

std::uint64_t Switches::spam_min_corpus() const {
  return state_->spam_min_corpus.load(std::memory_order_relaxed);
}

// Leaves the refresh time alone; only `apply` moves it.
void Switches::set_spam_policy(std::uint64_t threshold, std::uint64_t min_corpus) {
  state_->spam_threshold.store(threshold, std::memory_order_relaxed);
  state_->spam_min_corpus.store(min_corpus, std::memory_order_relaxed);
}

// Each call does its own lookup, so a threshold and a minimum corpus fetched separately may come
// from two different overlays. A caller that needs a matching pair should take both from one
// `policy_for` result.
std::uint64_t Switches::spam_threshold_for(std::string_view domain) const {
  if (state_->domain_count.load(std::memory_order_acquire) != 0) {
    if (auto policy = policy_for(domain)) return policy->threshold;
  }
  return spam_threshold();
}

std::uint64_t Switches::spam_min_corpus_for(std::string_view domain) const {
  if (state_->domain_count.load(std::memory_order_acquire) != 0) {
    if (auto policy = policy_for(domain)) return policy->min_corpus;
  }
  return spam_min_corpus();
}

// Returns a copy, so nothing points into the overlay once the lock is released. Lower-casing
// happens before locking to keep that allocation out of the locked section.
std::optional<DomainPolicy> Switches::policy_for(std::string_view domain) const {
  std::string lowered;
  if (has_ascii_upper(domain)) lowered = ascii_lower(domain);
  std::shared_lock lock(state_->overlay_lock);
  const Overlay& overlay = state_->overlay;
  if (auto it = overlay.find(domain); it != overlay.end()) return it->second;
  // Empty means the name had no capitals, so the first lookup was final. "EXAMPLE.Org" misses at
  // first and is then found as "example.org".
  if (!lowered.empty()) {
    if (auto it = overlay.find(lowered); it != overlay.end()) return it->second;
  }
  return std::nullopt;
}

void Switches::apply_domains(std::vector<std::pair<std::string, DomainPolicy>> entries,
                             std::uint64_t now_ms) {
  // Build the new map before taking the lock; the old one is destroyed after
  // the lock is released.
  Overlay fresh;
  fresh.reserve(entries.size());
  for (auto& [name, policy] : entries) {
    // Stored keys must be lower-case, or a lookup of "mixed.example" would miss an entry given as
    // "Mixed.Example".
    if (has_ascii_upper(name)) name = ascii_lower(name);
    fresh.insert_or_assign(std::move(name), policy);
  }
  // Taken from the map, since names that collapse into one make `entries` longer, and before the
  // swap, after which `fresh` holds the old overlay.
  std::uint64_t count = fresh.size();
  {
    std::unique_lock lock(state_->overlay_lock);
    state_->overlay.swap(fresh);
    // Stored under the lock so that, with several writers, the size always belongs to the overlay
    // put in last.
    state_->domain_count.store(count, std::memory_order_release);
  }
  state_->domains_refreshed_ms.store(now_ms, std::memory_order_release);
}

std::uint64_t Switches::domain_count() const {
  return state_->domain_count.load(std::memory_order_acquire);
}

// Only `apply_domains` moves this time, so the age keeps growing until another overlay is put in
// place.
std::optional<std::uint64_t> Switches::domains_age_ms(std::uint64_t now_ms) const {
  return age_of(state_->domains_refreshed_ms.load(std::memory_order_acquire), now_ms);
}

std::optional<std::uint64_t> Switches::domains_refreshed_ms() const {
  std::uint64_t at = state_->domains_refreshed_ms.load(std::memory_order_acquire);
  if (at == 0) return std::nullopt;
  return at;
}

}  // namespace mirvak::settings
