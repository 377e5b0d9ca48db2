#include "store/store.hpp"

#include <charconv>
#include <limits>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/expected.hpp"
#include "core/metrics.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"
#include "store/write/write_internal.hpp"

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
  // The claim writes the tenant's alarm records: a fenced tenant's stay put.
  MIRVAK_CO_TRY(fence_check(slot.tenant));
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
  // A rerun after an unknown commit result must recognise its own earlier
  // claim, which moved the alarm on: the claim records an internal marker
  // of its own in the same transaction, and a rerun that finds it answers
  // true. Concurrent claimers each have their own marker, so only the one
  // whose commit went through finds one.
  const std::string marker_key =
      Keyspace::append_token(slot.tenant, slot.account, detail::new_internal_marker());
  std::vector<std::string> settled = detail::take_settled_markers(db(), slot.tenant, slot.account);
  bool cleared_settled = false;
  int attempt = 0;
  auto result = co_await s_->db.run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<bool, StoreError>> {
        if (attempt++ > 0) {
          auto got = co_await tr.get(marker_key);
          auto earlier = MIRVAK_CO_TRY(std::move(got));
          if (earlier) co_return true;
        }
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
        // No message: an empty mailbox and UID 0.
        tr.set(marker_key, encode_append_token_value("", 0));
        auto cleared = co_await detail::clear_markers_in_txn(tr, slot.tenant, slot.account, settled);
        MIRVAK_CO_TRY(std::move(cleared));
        cleared_settled = true;
        co_return true;
      });
  // Earlier markers went only with a commit that claimed; the attempt that
  // cleared them may have been an earlier, committed one.
  if (!result || !*result || !cleared_settled) detail::settle_markers(db(), slot.tenant, slot.account, std::move(settled));
  // The outcome is known: a later write clears the marker.
  if (result && *result) detail::settle_markers(db(), slot.tenant, slot.account, std::vector<std::string>{marker_key});
  co_return result;
}

namespace {

// The decimal day after the key's last zero byte.
std::optional<std::uint64_t> day_of_key(std::string_view key) {
  std::size_t z = key.rfind('\0');
  std::string_view digits = z == std::string_view::npos ? key : key.substr(z + 1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t day = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), day);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  return day;
}

// Signed subtraction that stops at the ends of the range.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

awaitable<std::expected<std::vector<AlarmSlot>, StoreError>> Store::alarm_due(
    std::int64_t now, std::size_t limit) const {
  using Slots = std::vector<AlarmSlot>;
  if (!s_->alarms) co_return Slots{};
  if (limit == 0) limit = 1;
  const std::string begin = Keyspace::alarm_due_prefix();
  const std::string end = Keyspace::alarm_due_end(now);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<Slots, StoreError>> {
    auto got = co_await tr.get_range(begin, end, limit, false, true);
    auto range = MIRVAK_CO_TRY(std::move(got));
    Slots out;
    for (const auto& row : range.rows) {
      if (auto slot = AlarmSlot::from_due_key(row.key)) out.push_back(std::move(*slot));
    }
    co_return out;
  });
}

awaitable<std::expected<std::vector<std::pair<std::uint64_t, std::int64_t>>, StoreError>>
Store::list_meters(std::string tenant, meter::Counter counter, std::uint64_t first_day,
                   std::uint64_t last_day) const {
  using Days = std::vector<std::pair<std::uint64_t, std::int64_t>>;
  MIRVAK_CO_TRY(check_key_text("tenant", tenant));
  if (first_day > last_day) co_return Days{};
  const std::string_view name = meter::counter_name(counter);
  const std::string begin = Keyspace::meter(tenant, name, first_day);
  std::string end = Keyspace::meter(tenant, name, last_day);
  end.push_back('\0');  // just after the last day's key
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<Days, StoreError>> {
    auto got = co_await tr.get_range(begin, end, 0, false, true);
    auto range = MIRVAK_CO_TRY(std::move(got));
    Days out;
    for (const auto& row : range.rows) {
      auto day = day_of_key(row.key);
      if (!day || *day < first_day || *day > last_day || row.value.size() < 8) continue;
      out.emplace_back(*day, static_cast<std::int64_t>(*core::get_le64(row.value)));
    }
    co_return out;
  });
}

awaitable<std::expected<std::optional<meter::PeriodUsage>, StoreError>> Store::get_period(
    std::string tenant, std::string period) const {
  using Out = std::optional<meter::PeriodUsage>;
  MIRVAK_CO_TRY(check_key_text("tenant", tenant));
  const std::string key = Keyspace::usage_period(tenant, period);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<Out, StoreError>> {
    auto got = co_await tr.get(key, true);
    auto value = MIRVAK_CO_TRY(std::move(got));
    if (!value) co_return Out{};
    co_return meter::decode_period_usage(*value);
  });
}

awaitable<std::expected<bool, StoreError>> Store::claim_vacation_reply(
    std::string tenant, std::string account, std::array<std::uint8_t, 32> sender_digest,
    std::int64_t now, std::int64_t interval) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string key = Keyspace::vacation_sent(
      tenant, account,
      std::string_view(reinterpret_cast<const char*>(sender_digest.data()), sender_digest.size()));
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<bool, StoreError>> {
    auto got = co_await tr.get(key);
    auto value = MIRVAK_CO_TRY(std::move(got));
    if (value && value->size() >= 8) {
      const auto last = static_cast<std::int64_t>(*core::get_le64(*value));
      if (saturating_sub(now, last) < interval) co_return false;
    }
    tr.set(key, core::le64(static_cast<std::uint64_t>(now)));
    co_return true;
  });
}

awaitable<std::expected<void, StoreError>> Store::note_correspondent(std::string tenant,
                                                                     std::string account,
                                                                     std::string address) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string key = Keyspace::correspondent(tenant, account, address);
  const std::string value = core::be64(now_secs());
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    tr.set(key, value);
    co_return std::expected<void, StoreError>{};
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
  co_return co_await s_->db.run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<Samples, StoreError>> {
        auto try_4 = co_await tr.get_range(begin, end, 0, false, true);
        auto range = MIRVAK_CO_TRY(std::move(try_4));
        Samples out;
        for (const auto& row : range.rows) {
          auto day = day_of_key(row.key);
          if (!day || *day < first_day || *day > last_day) continue;
          auto sample = meter::decode_stock_sample(row.value);
          if (!sample) continue;
          out.emplace_back(*day, *sample);
        }
        co_return out;
      });
}

}  // namespace mirvak::store
