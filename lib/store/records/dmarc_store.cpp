// DMARC observations in the store: the day's counts and records under
// "dmarcobs" (added to by every process's flushes, read by the report run),
// the markers of flush transactions under "dmarcflush" and the sent marker
// of each domain and period under "dmarcsent".
#include <array>
#include <cstring>
#include <map>
#include <span>
#include <utility>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/expected.hpp"
#include "core/time.hpp"
#include "store/keys/keyspace.hpp"
#include "store/records/dmarc_flush.hpp"
#include "store/store.hpp"

namespace mirvak::store {

using boost::asio::awaitable;

std::string dmarc_flush_marker(std::uint64_t created, const std::array<std::uint8_t, 16>& token) {
  return dmarc_flush_before(created) + '\0' +
         std::string(reinterpret_cast<const char*>(token.data()), token.size());
}

std::string dmarc_flush_prefix() { return std::string("dmarcflush\0", 11); }

std::string dmarc_flush_before(std::uint64_t time) { return dmarc_flush_prefix() + core::be64(time); }

awaitable<std::expected<void, StoreError>> Store::add_dmarc_observations(
    std::vector<DmarcObservationWrite> writes) const {
  for (const auto& w : writes) MIRVAK_CO_TRY(check_key_text("domain", w.domain));
  if (writes.empty()) co_return std::expected<void, StoreError>{};
  // The counts are added, so a rerun of a transaction that did commit would
  // count them twice: the transaction leaves a marker of its own, and a rerun
  // that finds it knows its counts are already in.
  const std::int64_t clock = core::now_secs();
  const std::uint64_t now = clock < 0 ? 0 : static_cast<std::uint64_t>(clock);
  const std::string token_bytes = core::random_bytes(16);
  std::array<std::uint8_t, 16> token{};
  std::memcpy(token.data(), token_bytes.data(), token.size());
  const std::string marker = dmarc_flush_marker(now, token);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    auto got = co_await tr.get(marker);
    auto earlier = MIRVAK_CO_TRY(std::move(got));
    if (earlier) co_return std::expected<void, StoreError>{};
    for (const auto& w : writes) {
      const Raw16 digest(w.digest);
      tr.atomic_add(Keyspace::dmarc_obs(w.day, w.domain, digest, true), core::le64(w.count));
      tr.set(Keyspace::dmarc_obs(w.day, w.domain, digest, false), w.record);
    }
    tr.set(marker, "");
    // A marker is needed only while its transaction may still be rerun;
    // those of earlier flushes (of any process) go once a day old.
    if (now > kDmarcFlushMarkerLifeSecs)
      tr.clear_range(dmarc_flush_prefix(), dmarc_flush_before(now - kDmarcFlushMarkerLifeSecs));
    co_return std::expected<void, StoreError>{};
  });
}

awaitable<std::expected<std::vector<DmarcObservationRow>, StoreError>> Store::dmarc_observation_rows(
    std::uint64_t day) const {
  const std::string begin = Keyspace::dmarc_obs_day_prefix(day);
  const std::string end = Keyspace::prefix_end(begin);
  auto rows = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<kv::RangeResult, StoreError>> {
    auto got = co_await tr.get_range(begin, end);
    co_return MIRVAK_CO_TRY(std::move(got));
  });
  if (!rows) co_return std::unexpected(rows.error());
  // The "c" and "d" records of one observation are neighbours in key order.
  struct Parts {
    std::optional<std::string> record;
    std::uint64_t count = 0;
  };
  std::map<std::pair<std::string, std::array<std::uint8_t, 16>>, Parts> found;
  for (const auto& kv : rows->rows) {
    auto key = Keyspace::parse_dmarc_obs_key(kv.key, day);
    if (!key) continue;
    Parts& p = found[{key->domain, key->digest}];
    if (key->count)
      p.count = core::le_counter(kv.value);
    else
      p.record = kv.value;
  }
  std::vector<DmarcObservationRow> out;
  for (auto& [id, p] : found) {
    if (!p.record || p.count == 0) continue;
    out.push_back({id.first, std::move(*p.record), p.count});
  }
  co_return out;
}

awaitable<std::expected<bool, StoreError>> Store::claim_dmarc_report(std::string domain, std::uint64_t period_end,
                                                                     std::uint64_t now) const {
  MIRVAK_CO_TRY(check_key_text("domain", domain));
  const std::string key = Keyspace::dmarc_report_sent(domain, period_end);
  // The claim time, a token of this call and "p": a rerun after a commit
  // whose outcome was unknown finds its own marker and still wins.
  const std::string marker = core::le64(now) + core::random_bytes(16) + "p";
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<bool, StoreError>> {
    auto got = co_await tr.get(key);
    auto value = MIRVAK_CO_TRY(std::move(got));
    if (value) {
      if (*value == marker) co_return true;
      // A sent marker (24 bytes) stays; a pending claim is taken over only
      // once its lease has passed.
      const bool pending = value->size() == marker.size() && value->back() == 'p';
      const auto claimed_at = core::get_le64(*value);
      if (!pending || !claimed_at || *claimed_at > now || now - *claimed_at < kDmarcClaimLeaseSecs) co_return false;
    }
    tr.set(key, marker);
    co_return true;
  });
}

awaitable<std::expected<void, StoreError>> Store::settle_dmarc_report(std::string domain, std::uint64_t period_end,
                                                                      std::uint64_t now, bool sent) const {
  MIRVAK_CO_TRY(check_key_text("domain", domain));
  const std::string key = Keyspace::dmarc_report_sent(domain, period_end);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    auto got = co_await tr.get(key);
    auto value = MIRVAK_CO_TRY(std::move(got));
    if (!value || value->size() != 25 || value->back() != 'p' || core::get_le64(*value) != now) co_return std::expected<void, StoreError>{};
    if (sent)
      tr.set(key, value->substr(0, 24));
    else
      tr.clear(key);
    co_return std::expected<void, StoreError>{};
  });
}

}  // namespace mirvak::store
