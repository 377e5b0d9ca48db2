// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "msa/sweep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "msa/msa.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::msa {

namespace asio = boost::asio;
using store::Keyspace;

std::optional<std::pair<std::uint64_t, std::string>> parse_submission_queued_at(std::string_view key) {
  const std::string prefix = Keyspace::submission_queued_at_prefix();
  // After the prefix come eight time bytes, a NUL and the marker key. Asking for prefix + 9 bytes
  // keeps the look at the NUL in range and leaves get_be64 below its eight bytes.
  if (!key.starts_with(prefix) || key.size() < prefix.size() + 9 || key[prefix.size() + 8] != '\0')
    return std::nullopt;
  key.remove_prefix(prefix.size());
  return std::pair{*core::get_be64(key), std::string(key.substr(9))};
}

std::string encode_marker(const SubmissionMarker& marker) {
  std::string value = core::be64(marker.written) + marker.attempt;
  // The queued ids are stored only behind the flag; ids set on a marker that is not handed off are
  // left out.
  if (marker.handed_off) value += "+" + marker.queued;
  return value;
}

std::optional<SubmissionMarker> decode_marker(std::string_view value) {
  constexpr std::size_t kId = 32;
  // The shortest value is 40 bytes: 8 of time and 32 of attempt id, with nothing handed off.
  if (value.size() < 8 + kId) return std::nullopt;
  SubmissionMarker m;
  m.written = *core::get_be64(value);
  m.attempt = std::string(value.substr(8, kId));
  // This check also turns away a value that holds "acc-..." straight after the time, since '-' is
  // no hex digit.
  for (char c : m.attempt)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  std::string_view rest = value.substr(8 + kId);
  if (!rest.empty()) {
    if (rest.front() != '+') return std::nullopt;
    m.handed_off = true;
    m.queued = std::string(rest.substr(1));
  }
  return m;
}

void note_submission_marker(kv::Transaction& tr, std::string_view marker_key, const SubmissionMarker& marker) {
  // Both writes share one transaction, so a marker does not exist without its index row. Writing a
  // marker again with another time adds a second row and leaves the first, which the sweep copes
  // with.
  tr.set(marker_key, encode_marker(marker));
  tr.set(Keyspace::submission_queued_at(marker.written, marker_key), "");
}

// `written` must be the time stored in the marker. With another time the marker goes, but its
// index row stays until the sweep reaches it.
void clear_submission_marker(kv::Transaction& tr, std::string_view marker_key, std::uint64_t written) {
  tr.clear(marker_key);
  tr.clear(Keyspace::submission_queued_at(written, marker_key));
}

// Reads the leading time only, so it also dates values that decode_marker refuses.
std::optional<std::uint64_t> marker_written(std::string_view value) { return core::get_be64(value); }

asio::awaitable<std::expected<MarkerSweep, store::StoreError>> sweep_submission_markers(kv::Database db,
                                                                                        std::uint64_t now,
                                                                                        std::size_t limit) {
  if (limit == 0) limit = 1;
  // Guards the unsigned subtraction below: at now = 604800 or less, it would wrap to a huge time
  // and take in fresh markers.
  if (now <= kRetryMemorySecs) co_return MarkerSweep{};
  // With now = 1604801, last is 1000000. A marker from that second answered up to 1604800, so
  // marker_fresh agrees that it is past.
  const std::uint64_t last = now - kRetryMemorySecs - 1;  // newest write time that is past
  auto done = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<MarkerSweep>> {
    MarkerSweep out;
    auto rows = co_await tr.get_range(Keyspace::submission_queued_at_prefix(),
                                      Keyspace::submission_queued_at_end(last), limit);
    if (!rows) co_return std::unexpected(rows.error());
    out.more = rows->more;
    for (const auto& row : rows->rows) {
      ++out.examined;
      // The row goes even when its marker stays: a marker written again has a newer row of its
      // own.
      tr.clear(row.key);
      auto parsed = parse_submission_queued_at(row.key);
      if (!parsed) continue;  // not ours to read; the row alone goes
      auto marker = co_await tr.get(parsed->second);
      if (!marker) co_return std::unexpected(marker.error());
      if (!*marker) continue;
      auto written = marker_written(**marker);
      // A value too short to hold a time counts as expired and is cleared.
      if (written && marker_fresh(*written, now)) continue;
      tr.clear(parsed->second);
      ++out.cleared;
    }
    co_return out;
  });
  if (!done) co_return std::unexpected(store::StoreError(done.error()));
  co_return *done;
}

asio::awaitable<void> run_marker_sweep(kv::Database db, std::chrono::seconds interval, std::size_t limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    const auto secs = core::now_secs();
    // A clock before the epoch becomes 0, for which the sweep finds nothing to do.
    auto pass = co_await sweep_submission_markers(db, secs < 0 ? 0 : static_cast<std::uint64_t>(secs), limit);
    if (!pass) {
      MIRVAK_WARN(kTarget, "submission retry marker sweep failed; retrying next interval",
                  {"error", pass.error().to_string()});
    } else {
      if (pass->cleared != 0)
        MIRVAK_DEBUG(kTarget, "expired submission retry markers cleared", {"cleared", pass->cleared},
                     {"examined", pass->examined});
      if (pass->more) {
        // Another bounded pass at once, after the other tasks had their turn.
        co_await asio::post(ex, asio::use_awaitable);
        continue;
      }
    }
    timer.expires_after(interval);
    // as_tuple hands a wait error back as a value, so it does not throw out of the loop.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace mirvak::msa
