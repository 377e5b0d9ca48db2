// The summary record of a message as the IMAP server writes and reads it
// (store/records/summary.hpp): what FETCH ENVELOPE, BODY and BODYSTRUCTURE
// answer, the decoded header lines that header SEARCH keys test, the sent day
// of the SENT* keys and the SORT/THREAD keys, each computed from the stored
// bytes by the very functions that answer from the bytes, so an answer from
// the record is the answer from the message.
//
// Layout (versions 1, 2 and 3 alike; 2 is written with a compact record
// beside it, 3 with a texts record too): the version byte, a flags byte (1: the structure parsed,
// 2: `lines` holds every header field, 4: sent day known, 8: Date instant
// known, 16: a compact record), the sent day and the Date instant (8 bytes each, little
// endian, two's complement; 0 when unknown), then texts each as a 4-byte
// little-endian length and the bytes: envelope, BODY, BODYSTRUCTURE, base
// subject, first From, To and Cc mailboxes, the number of header lines
// (4 bytes) and the lines. Header fields are kept whole when their decoded
// lines come to at most kSummaryHeaderBytes; otherwise only those of
// kSummaryFields are.
//
// The compact record (ImapSummarizer::compact) has the same layout, flag 16
// set, the three FETCH texts empty and only the lines of kCompactFields:
// what SORT keys and the usual header SEARCH keys read, a tenth of the
// whole record or less.
//
// The texts record (ImapSummarizer::texts) holds what a FETCH of ENVELOPE,
// BODY or BODYSTRUCTURE answers and nothing else: the version byte, a flags
// byte (1 as above, 32: a texts record) and the three FETCH texts as above.
// It is what FETCH reads for a mailbox's envelopes, a fraction of the whole
// record, which carries every header line besides.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imap/sort_keys.hpp"
#include "store/records/summary.hpp"

namespace mirvak::imap {

struct SKey;

inline constexpr std::uint8_t kSummaryVersion = 3;
// Records of these versions have the same layout and contents and are read
// all the same; the backfill brings them to the current version as they are
// (ImapSummarizer::upgrade), which writes their texts records.
inline constexpr std::array<std::uint8_t, 2> kSummaryVersionsReadable = {1, 2};
inline constexpr std::size_t kSummaryHeaderBytes = 8192;
// A message whose record would be larger gets none (it is read instead).
inline constexpr std::size_t kSummaryMaxBytes = 65536;
// Lower-cased names of the fields always kept.
inline constexpr std::array<std::string_view, 12> kSummaryFields = {
    "bcc", "cc", "date", "from", "in-reply-to", "list-id", "message-id", "references", "reply-to", "sender",
    "subject", "to"};
// Lower-cased names of the fields a compact record keeps.
inline constexpr std::array<std::string_view, 5> kCompactFields = {"bcc", "cc", "from", "subject", "to"};

struct MessageSummary {
  bool structured = false;  // the message parsed; else the three texts are NIL
  std::string envelope, body, bodystructure;
  bool all_headers = false;
  bool compact = false;            // a compact record: no FETCH texts, kCompactFields only
  std::vector<std::string> lines;  // "name: value", as header SEARCH keys see them
  std::optional<std::int64_t> sent_day;
  HeaderKeys keys;

  bool operator==(const MessageSummary&) const = default;

  // The summary of a message's stored bytes.
  static MessageSummary of(std::string_view raw);
  std::string encode() const;
  // None for a record of another version or one that does not decode, and
  // for a compact record when `structure` is asked for. Without `structure`
  // the three FETCH texts are left empty, without `headers` the header
  // lines (both are checked all the same).
  static std::optional<MessageSummary> decode(std::string_view record, bool structure = true,
                                              bool headers = true);
  // The compact record's summary: this one without the FETCH texts and
  // with the lines of kCompactFields only.
  MessageSummary compacted() const;

  // Whether a header key on field `name` (lower-cased) can be answered.
  bool holds_field(std::string_view name) const;
};

// The three FETCH texts of a whole summary record or of a texts record, as
// views into it (no copy): what FETCH ENVELOPE, BODY and BODYSTRUCTURE
// answer. For a whole record, none exactly when MessageSummary::decode gives
// none; for a compact record none; for a texts record, none unless it is
// of the current version and whole.
struct SummaryTexts {
  bool structured = false;  // else the three texts are NIL
  std::string_view envelope, body, bodystructure;
};
std::optional<SummaryTexts> summary_texts(std::string_view record);
// The texts record of these texts.
std::string encode_texts(const SummaryTexts& texts);

// The envelope and the decoded header lines of a whole summary record, as
// views into it (no copy): what a reader of a message's header fields
// needs. None exactly when MessageSummary::decode gives none, and for a
// compact or texts record.
struct SummaryHeaderView {
  bool structured = false;  // else the envelope is NIL
  std::string_view envelope;
  std::vector<std::string_view> lines;  // as MessageSummary::lines
};
std::optional<SummaryHeaderView> summary_header_view(std::string_view record);
// The envelope of a whole summary record and, for each of `prefixes`, the
// rest of the first decoded header line that begins with it (into `rest` at
// the same position; none without such a line), as views into the record,
// without a list of the lines: none exactly when summary_header_view gives
// none.
struct SummaryFirstLines {
  bool structured = false;  // else the envelope is NIL
  std::string_view envelope;
};
std::optional<SummaryFirstLines> summary_first_lines(std::string_view record,
                                                     std::span<const std::string_view> prefixes,
                                                     std::span<std::optional<std::string_view>> rest);

// A compact record read in place, as views into it (no copy): what
// MessageSummary::decode gives of it, the lines as stored (each a 4-byte
// little-endian length and the line). None exactly when decode gives none,
// and for a whole or texts record.
struct CompactView {
  std::optional<std::int64_t> sent_day, date;
  std::string_view subject, from, to, cc;
  std::string_view lines;
  std::uint32_t count = 0;
};
std::optional<CompactView> compact_view(std::string_view record);

// Whether the program can be evaluated on the summary instead of the bytes:
// it reads no body text and every header field it names is held.
bool summary_answers(const SKey& program, const MessageSummary& summary);
// Whether any summary could: the program reads no body text.
bool summary_may_answer(const SKey& program);
// Whether a compact record answers the program: it reads no body text and
// names header fields of kCompactFields only.
bool compact_answers(const SKey& program);

// The summarizer the store calls when it writes a message: the encoded
// summary, or none when it would pass kSummaryMaxBytes.
class ImapSummarizer final : public store::Summarizer {
 public:
  std::uint8_t version() const override { return kSummaryVersion; }
  std::string summarize(std::string_view stored) const override;
  std::string compact(std::string_view summary) const override;
  std::string texts(std::string_view summary) const override;
  std::string upgrade(std::string_view summary) const override;
  std::string sort_numbers(std::string_view summary) const override;
};

// The sort numbers of a message kept in its mailbox's key column
// (ImapSummarizer::sort_numbers of a whole or compact record): its Date
// field's instant and its sent day, each when known. Encoded as a format
// byte (1), a flags byte (1: Date instant known, 2: sent day known), the
// instant (8 bytes) and the day (4 bytes; little endian, two's complement;
// 0 when unknown): 14 bytes, held in place by a short string. A sent day
// beyond 32 bits gives no numbers (the message's records are read).
struct SortNumbers {
  std::optional<std::int64_t> date, sent_day;
  bool operator==(const SortNumbers&) const = default;
};
std::string encode_sort_numbers(const SortNumbers& numbers);
// None for another format or a damaged value.
std::optional<SortNumbers> decode_sort_numbers(std::string_view value);

}  // namespace mirvak::imap
