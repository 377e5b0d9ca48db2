// Calendar alarms in the store: claiming a due alarm slot (and moving the
// alarm on) and listing the due slots.
#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"
#include "store/store.hpp"
#include "store/write/write_internal.hpp"

namespace mirvak::store {

using boost::asio::awaitable;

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

awaitable<std::expected<void, StoreError>> Store::alarm_schedule(
    std::string tenant, std::string account, std::string collection, std::string object,
    std::optional<std::int64_t> next) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"collection", collection}}));
  const std::string at_key = Keyspace::alarm_at(tenant, account, collection, object);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    auto got = co_await tr.get(at_key);
    auto record = MIRVAK_CO_TRY(std::move(got));
    if (record && record->size() >= 8) {
      const auto previous = static_cast<std::int64_t>(*core::get_be64(*record));
      tr.clear(Keyspace::alarm_due(previous, tenant, account, collection, object));
    }
    if (next) {
      const std::int64_t when = *next < 0 ? 0 : *next;
      tr.set(Keyspace::alarm_due(when, tenant, account, collection, object), std::string_view("\x01", 1));
      tr.set(at_key, core::be64(static_cast<std::uint64_t>(when)));
    } else {
      tr.clear(at_key);
    }
    co_return std::expected<void, StoreError>{};
  });
}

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

}  // namespace mirvak::store
