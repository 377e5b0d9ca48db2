// What an Email/query sort on subject, from, to or sentAt compares, and the
// sort texts record (store Summarizer::sort_texts) that keeps it per
// message, derived from the stored bytes when the message is written, so
// that a sort of a whole mailbox reads a small record per message instead
// of opening each.
//
// Record layout: a format byte (kSortTextsFormat), a flags byte (1: the
// Date field's instant known), the instant (8 bytes, little endian, two's
// complement; 0 when unknown), then the subject, From and To keys, each a
// 4-byte little-endian length and the bytes. A message whose keys come to
// more than kSortTextsMaxBytes gets none (the sort opens it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "imap/summary.hpp"
#include "mime/message.hpp"
#include "store/records/summary.hpp"

namespace mirvak::jmap::query {

inline constexpr std::uint8_t kSortTextsFormat = 1;
inline constexpr std::size_t kSortTextsMaxBytes = 4096;

// The keys a sort compares, byte by byte: the base subject (re:, fwd: and
// fw: cut from its start, repeatedly, white space trimmed) lower-cased, and
// the addresses' text (name and address of each, space-separated)
// lower-cased; `sent` is the Date field's instant (a sort on sentAt takes
// the arrival time without one).
struct SortKeys {
  std::string subject, from, to;
  std::optional<std::int64_t> sent;
  bool operator==(const SortKeys&) const = default;
};

// The text of an address list: each address's name and address, space
// separated (empty without a list).
std::string addresses_text(const std::optional<mime::AddressList>& list);
// The head of a message: its header lines and the blank line after them
// (the whole text when it has no body).
std::string_view message_head(std::string_view raw);
// The subject key of a subject.
std::string subject_key(std::string_view subject);
// The keys of a message's stored bytes, read from its header lines alone
// (none of a message that does not parse: empty texts, no instant).
SortKeys sort_keys_of(std::string_view stored);

// The same, as views into a record or into a SortKeys.
struct SortKeysView {
  std::string_view subject, from, to;
  std::optional<std::int64_t> sent;
  static SortKeysView of(const SortKeys& k) { return {k.subject, k.from, k.to, k.sent}; }
};

std::string encode_sort_texts(const SortKeys& keys);
// None for a record of another format or a damaged one.
std::optional<SortKeysView> sort_texts_view(std::string_view record);
std::optional<SortKeys> decode_sort_texts(std::string_view record);

// The store's summarizer for mail: the IMAP summary records, and the sort
// texts records beside them.
class MailSummarizer final : public store::Summarizer {
 public:
  std::uint8_t version() const override { return imap_.version(); }
  std::string summarize(std::string_view stored) const override { return imap_.summarize(stored); }
  std::string compact(std::string_view summary) const override { return imap_.compact(summary); }
  std::string texts(std::string_view summary) const override { return imap_.texts(summary); }
  std::string sort_numbers(std::string_view summary) const override { return imap_.sort_numbers(summary); }
  std::string upgrade(std::string_view summary) const override { return imap_.upgrade(summary); }
  std::string sort_texts(std::string_view stored) const override;
  std::uint8_t sort_texts_format() const override { return kSortTextsFormat; }

 private:
  imap::ImapSummarizer imap_;
};

}  // namespace mirvak::jmap::query
