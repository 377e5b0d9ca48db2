// The Store handle: construction, set-up, the set-once slots, the write-fence
// check, the change-notice subject and its publication.
#include "store/store.hpp"

#include <limits>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/expected.hpp"
#include "core/metrics.hpp"
#include "store/keys/values.hpp"
#include "store/write/fts_indexer.hpp"

namespace mirvak::store {

using boost::asio::awaitable;

// Builds the state that copies of a Store share, and reads it back for the write fence, blob
// collection times, change notices and body search. The setters write plain fields without a lock,
// so they must finish before another thread uses the handle. The two install methods may run
// later: each takes slots_mu, keeps the owning pointer, then publishes a raw pointer that
// at_rest() and fence() load without locking.
std::string push_subject(std::string_view tenant, std::string_view account) {
  std::string material;
  material.reserve(tenant.size() + 1 + account.size());
  material.append(tenant);
  // Without a separator, ("ab", "c") and ("a", "bc") would hash the same text and share one
  // subject.
  material.push_back('\0');
  material.append(account);
  return "mirvak.mbox.v1." + core::hex_encode(core::sha256(material));
}

Store::Store(kv::Database db, std::shared_ptr<BlobStore> blobs)
    : s_(std::make_shared<State>(std::move(db), std::move(blobs))) {
  // Both objects must exist from the start, because fts_pending_board() and fts_ahead()
  // dereference them without a null check.
  s_->fts_pending = std::make_shared<FtsPendingBoard>();
  s_->fts_ahead = std::make_shared<FtsAhead>();
}

Store& Store::with_inline_max(std::uint64_t bytes) {
  s_->inline_max = std::min(bytes, kMaxInlineMax);
  return *this;
}
Store& Store::with_push_bus(std::shared_ptr<PushBus> bus) {
  s_->push = std::move(bus);
  return *this;
}
Store& Store::set_blob_gc_grace_secs(std::uint64_t secs) {
  s_->blob_gc_grace_secs = secs;
  return *this;
}
Store& Store::set_undelete_retention_secs(std::uint64_t secs) {
  s_->undelete_retention_secs = secs;
  return *this;
}
Store& Store::set_trust_counts(bool on) {
  s_->trust_counts = on;
  return *this;
}
Store& Store::set_alarms(bool on) {
  s_->alarms = on;
  return *this;
}
Store& Store::set_threads(ThreadMode mode) {
  s_->threads = mode;
  return *this;
}
Store& Store::set_fts(FtsMode mode) {
  s_->fts = mode;
  return *this;
}
Store& Store::set_spam(SpamMode mode) {
  s_->spam = mode;
  return *this;
}
Store& Store::with_summarizer(std::shared_ptr<const Summarizer> summarizer) {
  s_->summarizer = std::move(summarizer);
  return *this;
}

Store& Store::with_fts_analyser(std::shared_ptr<const fts::Analyser> analyser) {
  s_->fts_analyser = std::move(analyser);
  return *this;
}

std::expected<void, StoreError> Store::install_at_rest(std::shared_ptr<AtRest> at_rest) {
  std::lock_guard lock(s_->slots_mu);
  // Testing and filling the slot under one lock lets only one of two racing callers win. A null
  // argument succeeds but leaves the slot empty.
  if (s_->at_rest) return std::unexpected(StoreError::invalid("an at-rest transform is already installed"));
  s_->at_rest = std::move(at_rest);
  // The release store pairs with the acquire load in at_rest(), so a reader that sees the pointer
  // also sees the finished object.
  s_->at_rest_ptr.store(s_->at_rest.get(), std::memory_order_release);
  return {};
}

std::expected<void, StoreError> Store::install_write_fence(std::shared_ptr<WriteFence> fence) {
  std::lock_guard lock(s_->slots_mu);
  if (s_->fence) return std::unexpected(StoreError::invalid("a write fence is already installed"));
  s_->fence = std::move(fence);
  s_->fence_ptr.store(s_->fence.get(), std::memory_order_release);
  return {};
}

std::expected<void, StoreError> Store::fence_check(std::string_view tenant) const {
  const WriteFence* f = fence();
  if (f == nullptr || !f->paused(tenant)) return {};
  return std::unexpected(StoreError::policy(false, std::string(kFencedText)));
}

std::uint64_t Store::blob_gc_eligible_at() const {
  const std::uint64_t now = now_secs();
  const std::uint64_t grace = s_->blob_gc_grace_secs;
  // Subtracting first avoids wrap-around: with now 1000 and grace max - 500, the plain sum would
  // wrap to 499, a time long past.
  if (grace > std::numeric_limits<std::uint64_t>::max() - now)
    return std::numeric_limits<std::uint64_t>::max();
  return now + grace;
}

void Store::notify_push(std::string_view tenant, std::string_view account) const {
  PushBus* bus = s_->push.get();
  if (bus == nullptr) return;
  if (bus->offer(push_subject(tenant, account))) core::metrics::PUSH_NOTIFIES.inc();
  else core::metrics::PUSH_DROPS.inc();
}

// The texts are taken by value so that they live in the coroutine frame across the suspension.
awaitable<bool> Store::body_searchable(std::string tenant, std::string account) const {
  AtRest* at_rest = this->at_rest();
  if (at_rest == nullptr) co_return true;
  const bool opaque = co_await at_rest->opaque_for(std::move(tenant), std::move(account));
  co_return !opaque;
}

}  // namespace mirvak::store
