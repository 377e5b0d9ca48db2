// The retry markers of the submission pipeline and their sweep.
//
// A submission that is about to write (queue entries, cross-cell copies,
// hosted copies) leaves a marker under a fingerprint of itself
// (Keyspace::submission_queued): the write time, the id of its first attempt
// and, once its remote and cross-cell copies are queued, their message ids.
// A client that retries after a failure part-way finds the marker: the
// retry queues nothing twice, and its hosted copies carry the same append
// tokens (made from the first attempt's id) as those already stored. The
// marker is cleared when the submission answers success, so an identical
// later submission is a new one and is delivered in full. A marker answers
// for kRetryMemorySecs; after that a retry is a new submission. Every marker
// write also writes a row of the age index (Keyspace::submission_queued_at),
// and the sweep walks that index from its oldest row, clearing markers past
// their time, at most `limit` rows per transaction.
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

// What a marker says about an unfinished submission.
struct SubmissionMarker {
  std::uint64_t written = 0;  // when the first attempt began to write
  std::string attempt;        // that attempt's submission id (32 lower-case hex digits)
  bool handed_off = false;    // its remote and cross-cell copies are queued
  std::string queued;         // their message ids, joined by ","
  friend bool operator==(const SubmissionMarker&, const SubmissionMarker&) = default;
};

// The value: the write time as 8 big-endian bytes, the attempt id, then,
// once handed off, "+" and the queued ids.
std::string encode_marker(const SubmissionMarker& marker);
// None for a value of another shape (one written by an older version).
std::optional<SubmissionMarker> decode_marker(std::string_view value);

// The marker's value and its age-index row, written in `tr`.
void note_submission_marker(kv::Transaction& tr, std::string_view marker_key, const SubmissionMarker& marker);
// The marker and its age-index row, cleared in `tr`.
void clear_submission_marker(kv::Transaction& tr, std::string_view marker_key, std::uint64_t written);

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
