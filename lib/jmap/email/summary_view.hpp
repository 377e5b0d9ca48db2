// What Email/get answers from a message's summary record (imap/summary.hpp)
// instead of opening and parsing the message: "subject", "from", "to",
// "cc", "bcc" and "sentAt", read from the record's envelope, with its
// decoded header lines as the check that nothing the envelope cannot carry
// was in the message.
//
// The envelope is built from the parsed message by the same parser Email/get
// uses, so each value is the one the message gives, as long as the
// envelope holds it whole:
// - the Subject is the envelope's (its white space runs made one space),
//   decoded as the message's would be; the record's decoded, lower-cased
//   Subject line must then read the same, which it does only when the field
//   held no run of white space or tab that the envelope made one space;
// - an address is its display name (an envelope name in UTF-8 is carried
//   base64 encoded) and mailbox "@" host; an address without a host, a group
//   or a value the envelope had to write as a literal (8-bit text, control
//   characters, more than 1024 bytes) is not read here;
// - no envelope value for an address field or the Subject: the field is
//   absent when the record has no decoded line of it, else empty;
// - "sentAt" is the Date field's instant, parsed from the envelope's Date.
// Whatever cannot be read so gives none, and the message is read instead.
#pragma once

#include "jmap/email/project.hpp"
#include "mime/header.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::jmap::email {

struct SummaryView {
  // Absent: the field is absent (the property is null).
  std::optional<std::string> subject;
  std::optional<std::vector<mime::Address>> from, to, cc, bcc;
  std::optional<std::int64_t> sent_at;
};

// Whether every property is one a summary answers (those above and the
// message row's own: id, blobId, threadId, mailboxIds, keywords, size,
// receivedAt).
bool summary_answers(const std::vector<Property>& properties);

// Which of the header properties are asked for.
struct SummaryAsk {
  bool subject = false, from = false, to = false, cc = false, bcc = false, sent_at = false;
};
SummaryAsk summary_ask(const std::vector<Property>& properties);

// The view of a summary record for those properties; none when the record
// does not answer one of them exactly (or is no summary record of a current
// or readable version).
std::optional<SummaryView> summary_view(std::string_view record, const SummaryAsk& ask);
std::optional<SummaryView> summary_view(std::string_view record, const std::vector<Property>& properties);

// The same answer as views: into the record, or into texts the reader
// keeps for those it had to unescape or decode (kept from one record to
// the next, so reading many records makes few strings). What a read gives
// stays valid until the next read. summary_view is this reader's answer
// copied into strings.
class SummaryReader {
 public:
  struct Address {
    std::optional<std::string_view> name;
    // The address is mailbox "@" host.
    std::string_view mailbox, host;
  };
  // Positions in addresses().
  struct List {
    std::size_t begin = 0, end = 0;
  };

  // False when summary_view gives none; the fields below are then unset.
  bool read(std::string_view record, const SummaryAsk& ask);

  // Absent: the field is absent (the property is null).
  std::optional<std::string_view> subject;
  std::optional<List> from, to, cc, bcc;
  std::optional<std::int64_t> sent_at;
  std::span<const Address> addresses(const List& list) const {
    return std::span<const Address>(addresses_).subspan(list.begin, list.end - list.begin);
  }

 private:
  std::vector<Address> addresses_;
  std::deque<std::string> texts_;
  std::size_t used_ = 0;
};

}  // namespace mirvak::jmap::email
