// Private helpers shared by the single-message write path (append.cpp) and
// group-commit delivery (batch.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/unicode.hpp"
#include "kv/database.hpp"
#include "store/blobs/blob.hpp"
#include "store/error.hpp"
#include "store/fts/indexing.hpp"

namespace mirvak::store {
class Store;
}

namespace mirvak::store::detail {

// An idempotency marker for a write that carries no client append token:
// byte 0x01, 16 hexadecimal digits of the creation time (Unix seconds) and
// 32 random hexadecimal digits. It lives in the append-token family of the
// account, where client tokens (0x21..0x7E only) can never name it; within
// the family markers sort by age.
std::string new_internal_marker();
std::string internal_marker_at(std::uint64_t unix_secs);
// True for a marker made by new_internal_marker (a client token never is).
bool is_internal_marker(std::string_view token);

// A marker is needed only while the write that made it may still be rerun;
// one older than this is left over (a crash, a restart, a full list below)
// and is swept by a later write of its account.
inline constexpr std::uint64_t kMarkerSweepAgeSecs = 86400;
// Leftover markers one write sweeps at most.
inline constexpr std::size_t kMarkerSweepPerWrite = 16;

// Markers whose outcome is settled, waiting to be cleared by a later write
// transaction of the same account (never another account's or tenant's)
// on the same database, instead of a transaction of their own. A writer
// takes a few of its account's (take_settled_markers), clears them in its
// own transaction with clear_markers_in_txn and, when that transaction did
// not commit, hands them back (settle_markers); it settles its own marker
// once its outcome is known. The list is bounded; a marker beyond it is
// left to the sweep.
std::vector<std::string> take_settled_markers(const kv::Database& db, std::string_view tenant,
                                              std::string_view account);
void settle_markers(const kv::Database& db, std::string_view tenant, std::string_view account,
                    std::vector<std::string> keys);
// Clears `settled` and, with `sweep`, up to kMarkerSweepPerWrite internal
// markers of the account older than kMarkerSweepAgeSecs (a snapshot read:
// it makes no transaction conflict). Only the account's own keys are
// written.
boost::asio::awaitable<kv::Result<void>> clear_markers_in_txn(kv::Transaction& tr,
                                                              std::string_view tenant,
                                                              std::string_view account,
                                                              const std::vector<std::string>& settled,
                                                              bool sweep = true);

// The zero-byte check of the key texts of one message write (tenant,
// account, mailbox and an optional accept id). Not callable from inside a
// coroutine body with a braced list (a compiler fault), hence a function.
std::expected<void, StoreError> check_write_texts(std::string_view tenant, std::string_view account,
                                                  std::string_view mailbox,
                                                  const std::optional<std::string>& audit_id);

// The first 8 bytes of a counter value as big-endian (UID counter) or
// little-endian (state counters). Absent gives `absent`; a value shorter
// than 8 bytes is Corruption naming `what`.
std::expected<std::uint64_t, StoreError> read_be_counter(const std::optional<std::string>& value,
                                                         std::uint64_t absent,
                                                         std::string_view what);
std::expected<std::uint64_t, StoreError> read_le_counter(const std::optional<std::string>& value,
                                                         std::uint64_t absent,
                                                         std::string_view what);

// The full-text terms of a raw message under the store's analyser, in byte
// order, as fts_entry_terms keeps them for a message whose key texts
// (tenant, account, mailbox) have `names` bytes together; null without an
// analyser or without terms.
std::shared_ptr<const std::vector<std::string>> fts_terms_of(const Store& store, std::string_view raw,
                                                             std::size_t names);
// What a newly stored message leaves the background indexer: no terms
// (the indexer analyses the stored bytes; write/fts_indexer.cpp), shared
// by every delivery; null when the store keeps no index or has no
// analyser. A delivery answers without waiting for the analysis, and its
// marker, committed with it, keeps what the indexer owes across a crash.
std::shared_ptr<const std::vector<std::string>> fts_owed_of(const Store& store);
// A forward entry's value: the terms joined by single 00 bytes.
std::string fts_forward_value(const std::vector<std::string>& terms);
// The forward entry's value of a stored message, worked out from its bytes
// (`names`: the bytes of its key texts): what the indexer's batch writes
// the postings from, whether FtsAhead or the batch itself analysed it.
std::string fts_entry_value(const fts::Analyser& analyse, std::string_view raw, std::size_t names);
// What one message's index entry holds of the analysed terms: the terms a
// key can hold (no 00 byte, valid UTF-8) but those the index keeps no
// postings of (fts::unposted), in byte order, as many as the
// forward entry (fts::kMaxForwardBytes) and the posting keys
// (fts::kMaxPostingBytes) allow; when some are left out, fts::kPartialTerm
// takes the first place, so that searches scan the message.
std::vector<std::string> fts_entry_terms(std::vector<std::string> analysed, std::size_t names);
std::vector<std::string> fts_entry_terms(std::set<std::string> analysed, std::size_t names);
// Writes a newly stored message's forward entry and its pending marker (the
// background indexer writes its postings; the caller notes the marker with
// Store::note_fts_pending once the transaction committed) in the message's
// own transaction (write/fts.cpp); with no terms (fts_owed_of) the marker
// alone, and the indexer analyses the message's stored bytes.
void fts_write_in_txn(kv::Transaction& tr, std::string_view tenant, std::string_view account,
                      std::string_view mailbox, std::uint64_t uid, const std::vector<std::string>& terms);
// The same with one posting key per term instead of the marker (the
// backfill's layout).
void fts_write_postings_in_txn(kv::Transaction& tr, std::string_view tenant, std::string_view account,
                               std::string_view mailbox, std::uint64_t uid, const std::vector<std::string>& terms);
// Gives a copy (or a moved message) the forward entry of its source and a
// pending marker in the transaction that stores it; with `move` the
// source's entry, marker and single postings go. A source still owed its
// analysis (a marker, no entry) or with the indexer's mark (an empty entry)
// gives the copy a marker alone; nothing for a source with neither. Whether
// it wrote a marker (write/fts.cpp).
boost::asio::awaitable<std::expected<bool, StoreError>> fts_carry_in_txn(
    kv::Transaction& tr, std::string_view tenant, std::string_view account, std::string_view from,
    std::uint64_t from_uid, std::string_view to, std::uint64_t to_uid, bool move);
// An upper estimate of the bytes fts_write_in_txn writes.
std::uint64_t fts_record_bytes(const std::vector<std::string>& terms, std::uint64_t names);

// A posting block's value: UIDs ascending as LEB128 varints of their
// differences (the first to 0); the decoder hands each UID to `take` and
// says whether the value was whole.
void fts_block_encode(const std::vector<std::uint64_t>& uids, std::string& out);
bool fts_block_decode(std::string_view value, const std::function<void(std::uint64_t)>& take);

// A segment's value (Keyspace::fts_segment): entries of a term and its
// UIDs (as a block's value) in ascending order of their terms;
// `fts_segment_find` gives the UIDs of one term, if it has any.
void fts_segment_append(std::string& out, std::string_view term, std::string_view uids);
std::optional<std::string_view> fts_segment_find(std::string_view value, std::string_view term);
// The entry at `at` (then moved past it); false at the end or a cut entry.
bool fts_segment_next(std::string_view value, std::size_t& at, std::string_view& term, std::string_view& uids);

// Calls `take` with each valid term (non-empty, UTF-8) of a forward entry's
// value, or of a block's list of terms, in entry order, as views into it.
template <class F>
void fts_each_forward_term(std::string_view value, F&& take) {
  // One pass over the bytes finds each term's end and whether it is ASCII
  // (nearly every term is): only the others are checked as UTF-8.
  const char* const p = value.data();
  const std::size_t n = value.size();
  std::size_t pos = 0;
  while (pos <= n) {
    std::size_t end = pos;
    unsigned char high = 0;
    while (end < n && p[end] != '\0') high |= static_cast<unsigned char>(p[end++]);
    const std::string_view piece(p + pos, end - pos);
    if (!piece.empty() && (high < 0x80 || core::is_valid_utf8(piece))) take(piece);
    pos = end + 1;
  }
}

// The same terms, copied.
std::vector<std::string> fts_split_forward(std::string_view value);

}  // namespace mirvak::store::detail
