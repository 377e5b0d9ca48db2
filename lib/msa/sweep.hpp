// The retry markers of the submission pipeline and their sweep.
//
// When a submission's remote copies are queued, the pipeline remembers it
// under a fingerprint (Keyspace::submission_queued, value: the write time as
// 8 big-endian bytes, then the queued message ids joined by ","), so that a
// client retrying after a later failure does not queue the copies twice. A
// marker answers for kRetryMemorySecs; after that a retry is a new
// submission. Every marker write also writes a row of the age index
// (Keyspace::submission_queued_at), and the sweep walks that index from its
// oldest row, clearing markers past their time, at most `limit` rows per
// transaction.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/database.hpp"
#include "store/error.hpp"

namespace mirvak::msa {

// How long a queued remote hand-off is remembered against a retry.
inline constexpr std::uint64_t kRetryMemorySecs = 7 * 86400;

// The marker's value and its age-index row, written in `tr`.
void note_submission_queued(kv::Transaction& tr, std::string_view marker_key, std::uint64_t now,
                            const std::vector<std::string>& message_ids);

// The write time of a marker value, or none for a value too short to hold one.
std::optional<std::uint64_t> marker_written(std::string_view value);

// True while a marker written at `written` still answers for retries at `now`.
inline bool marker_fresh(std::uint64_t written, std::uint64_t now) { return written + kRetryMemorySecs >= now; }

// The write time and marker key of an age-index key
// (Keyspace::submission_queued_at); none for another key.
std::optional<std::pair<std::uint64_t, std::string>> parse_submission_queued_at(std::string_view key);

struct MarkerSweep {
  std::size_t examined = 0;  // index rows read (and cleared)
  std::size_t cleared = 0;   // markers removed
  bool more = false;         // rows past their time remain for another pass
};

// One pass: index rows written at or before now - kRetryMemorySecs - 1, at
// most `limit` of them (0 counts as 1), oldest first. A marker that was
// written again since (a retry after it had expired) is kept; its newer
// index row clears it later.
boost::asio::awaitable<std::expected<MarkerSweep, store::StoreError>> sweep_submission_markers(
    kv::Database db, std::uint64_t now, std::size_t limit);

// The background task: a pass every `interval`, passes back to back while
// the previous one was cut short by its limit. Never ends by itself.
boost::asio::awaitable<void> run_marker_sweep(kv::Database db, std::chrono::seconds interval, std::size_t limit);

}  // namespace mirvak::msa
