// The pure side of SORT and THREAD: sort criteria, the per-message keys
// read from a header block (base subject, first address mailboxes, sent
// date), the comparison and ordering of rows, and the two threading
// algorithms with their rendering. Nothing here reads the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mime/header.hpp"

namespace mirvak::imap {

enum class SortKey { Arrival, Cc, Date, From, Size, Subject, To };

struct SortCriterion {
  bool reverse = false;
  SortKey key = SortKey::Arrival;
  bool operator==(const SortCriterion&) const = default;
};

inline constexpr std::size_t kMaxSortCriteria = 16;
inline constexpr std::size_t kHeaderBlockCap = 131072;

// The keys of one message's header block.
struct HeaderKeys {
  std::optional<std::int64_t> date;  // seconds since the epoch, zone applied
  std::string subject;               // base subject, upper-cased
  std::string from, to, cc;          // mailbox of the first address, upper-cased
  bool operator==(const HeaderKeys&) const = default;
};

// One selected message of a SORT or THREAD.
struct SortRow {
  std::optional<std::int64_t> internal_date;
  std::optional<HeaderKeys> keys;
  std::vector<std::string> flags;
  std::optional<std::string> thread;
  std::uint64_t seq = 0;
  std::uint64_t uid = 0;
  std::uint64_t size = 0;
  std::int64_t arrival = 0;
  std::uint64_t modseq = 0;

  // The Date header's instant when known, else the arrival time.
  std::int64_t sent_date() const { return keys && keys->date ? *keys->date : arrival; }
};

namespace sort {

// The criteria of "(REVERSE DATE SUBJECT)", or the refusal text.
std::variant<std::vector<SortCriterion>, std::string> parse_criteria(std::string_view text);
bool criteria_need_headers(const std::vector<SortCriterion>& criteria);
// Never fails: an unreadable header block gives the default keys.
HeaderKeys header_keys(std::string_view message);
// RFC 5256 base subject, upper-cased.
std::string base_subject(std::string_view subject);
// The rest after a leading "[...]" blob and the blanks behind it.
std::optional<std::string_view> blob_prefix(std::string_view text);
// The upper-cased mailbox (local part) of the first address, or the first
// group's name.
std::string first_addr_mailbox(const std::optional<mime::AddressList>& list);
// Full Unicode upper-casing (root locale).
std::string to_upper_full(std::string_view s);
// -1, 0 or 1.
int compare(const SortRow& a, const SortRow& b, bool reverse, SortKey key);
// Stable; ties by ascending sequence number, never reversed.
void order(std::vector<SortRow>& rows, const std::vector<SortCriterion>& criteria);
// One criterion's key of every row (numbers for ARRIVAL, DATE and SIZE,
// else the key texts), for order_columns.
struct SortColumn {
  bool reverse = false;
  bool text = false;
  std::vector<std::int64_t> number;
  std::vector<std::string_view> bytes;
};
inline bool key_is_text(SortKey key) {
  return key != SortKey::Arrival && key != SortKey::Date && key != SortKey::Size;
}
// Sizes are far below 2^63: ordered as numbers all the same.
inline std::int64_t size_key(std::uint64_t size) {
  return static_cast<std::int64_t>(size < static_cast<std::uint64_t>(INT64_MAX) ? size : INT64_MAX);
}
// The positions 0..n-1 (n = seq.size()) ordered on the columns in turn,
// ties by ascending `seq`, equal ones kept in place: the order of
// compare() when the columns hold the rows' keys.
std::vector<std::uint32_t> order_columns(const std::vector<SortColumn>& columns,
                                         const std::vector<std::uint64_t>& seq);
// The positions of the rows in that order (the rows are not moved).
std::vector<std::uint32_t> ordered_positions(const std::vector<SortRow>& rows,
                                             const std::vector<SortCriterion>& criteria);

}  // namespace sort

enum class ThreadAlg { OrderedSubject, References };

namespace thread {

std::optional<ThreadAlg> parse(std::string_view word);
// Threads as row indexes; the first of each thread is its root.
using Threads = std::vector<std::vector<std::size_t>>;
Threads ordered_subject(const std::vector<SortRow>& rows);
Threads references(const std::vector<SortRow>& rows);
// Indexes replaced by sequence numbers or UIDs.
std::vector<std::vector<std::uint64_t>> numbers(const std::vector<SortRow>& rows, const Threads& threads, bool uid);
// The whole "* THREAD" line with its CRLF.
std::string render(const std::vector<std::vector<std::uint64_t>>& threads);

}  // namespace thread

}  // namespace mirvak::imap
