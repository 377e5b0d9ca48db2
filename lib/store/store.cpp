#include "store/store.hpp"

#include <charconv>
#include <limits>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/expected.hpp"
#include "core/metrics.hpp"
#include "store/keyspace.hpp"
#include "store/values.hpp"

namespace mirvak::store {

using boost::asio::awaitable;

std::string push_subject(std::string_view tenant, std::string_view account) {
  std::string material;
  material.reserve(tenant.size() + 1 + account.size());
  material.append(tenant);
  material.push_back('\0');
  material.append(account);
  return "mirvak.mbox.v1." + core::hex_encode(core::sha256(material));
}

Store::Store(kv::Database db, std::shared_ptr<BlobStore> blobs)
    : s_(std::make_shared<State>(std::move(db), std::move(blobs))) {}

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

std::expected<void, StoreError> Store::install_at_rest(std::shared_ptr<AtRest> at_rest) {
  std::lock_guard lock(s_->slots_mu);
  if (s_->at_rest) return std::unexpected(StoreError::invalid("an at-rest transform is already installed"));
  s_->at_rest = std::move(at_rest);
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

awaitable<bool> Store::body_searchable(std::string tenant, std::string account) const {
  AtRest* at_rest = this->at_rest();
  if (at_rest == nullptr) co_return true;
  const bool opaque = co_await at_rest->opaque_for(std::move(tenant), std::move(account));
  co_return !opaque;
}

awaitable<std::expected<bool, StoreError>> Store::alarm_claim(
    AlarmSlot slot, std::optional<std::int64_t> next) const {
  MIRVAK_CO_TRY(check_key_texts(
      {{"tenant", slot.tenant}, {"account", slot.account}, {"collection", slot.collection}}));
  const std::string at_key = slot.at_key();
  const std::string due_key = slot.due_key();
  std::string next_due_key;
  std::string next_value;
  if (next) {
    const std::int64_t when = *next < 0 ? 0 : *next;
    next_due_key = Keyspace::alarm_due(when, slot.tenant, slot.account, slot.collection, slot.object);
    next_value = core::be64(static_cast<std::uint64_t>(when));
  }
  co_return co_await s_->db.run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<bool, StoreError>> {
        auto try_3 = co_await tr.get(at_key);
        auto record = MIRVAK_CO_TRY(std::move(try_3));
        if (!record || record->size() < 8) co_return false;
        if (static_cast<std::int64_t>(*core::get_be64(*record)) != slot.due) co_return false;
        tr.clear(due_key);
        if (next) {
          tr.set(next_due_key, std::string_view("\x01", 1));
          tr.set(at_key, next_value);
        } else {
          tr.clear(at_key);
        }
        co_return true;
      });
}

awaitable<std::expected<std::vector<std::pair<std::uint64_t, meter::StockSample>>, StoreError>>
Store::list_stock_samples(std::string tenant, std::uint64_t first_day,
                          std::uint64_t last_day) const {
  using Samples = std::vector<std::pair<std::uint64_t, meter::StockSample>>;
  MIRVAK_CO_TRY(check_key_text("tenant", tenant));
  if (first_day > last_day) co_return Samples{};
  const std::string begin = Keyspace::meter_stock(tenant, first_day);
  std::string end = Keyspace::meter_stock(tenant, last_day);
  end.push_back('\0');  // just after the last day's key
  // The key up to the day's digits.
  const std::string prefix = begin.substr(0, begin.size() - 10);
  co_return co_await s_->db.run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<Samples, StoreError>> {
        auto try_4 = co_await tr.get_range(begin, end, 0, false, true);
        auto range = MIRVAK_CO_TRY(std::move(try_4));
        Samples out;
        for (const auto& row : range.rows) {
          std::string_view digits = std::string_view(row.key).substr(prefix.size());
          std::uint64_t day = 0;
          auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), day);
          if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size()) continue;
          if (day < first_day || day > last_day) continue;
          auto sample = meter::decode_stock_sample(row.value);
          if (!sample) continue;
          out.emplace_back(day, *sample);
        }
        co_return out;
      });
}

}  // namespace mirvak::store
