// Delivery status notifications: the pending-notification record and the
// notification message (multipart/report; report-type=delivery-status).
//
// Pure computation, no input or output. The message layout is fixed byte for
// byte (CR LF line ends, one folded Content-Type line) so that every node
// writes the same notification for the same record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queue/entry.hpp"

namespace mirvak::queue {

// How one recipient of a notification failed, where the recipients of one
// attempt failed differently.
struct RecipientFailure {
  std::string address;
  std::string status;
  std::string remote_mta;
  std::string diagnostic;
  friend bool operator==(const RecipientFailure&, const RecipientFailure&) = default;
};

// One pending notification: the bounced entry (its recipients are the ones
// that failed) and what to say about it. status, remote_mta and diagnostic
// apply to every recipient that `recipients` does not name.
struct DsnDue {
  QueueEntry entry;
  std::string status;      // enhanced status code, e.g. "5.1.1"
  std::string remote_mta;  // remote server of the final answer; may be empty
  std::string diagnostic;  // failure text; may be empty
  std::vector<RecipientFailure> recipients{};

  // 01, be32 length and the encoded entry, then status, remote_mta and
  // diagnostic as strings; then, only when `recipients` is not empty, 02,
  // be32 count and per recipient its address, status, remote_mta and
  // diagnostic as strings.
  std::string encode() const;
  // None on any mismatch, an entry that does not decode included. After the
  // diagnostic, a whole per-recipient trailer is read; any other bytes there
  // are ignored.
  static std::optional<DsnDue> decode(std::string_view bytes);

  friend bool operator==(const DsnDue&, const DsnDue&) = default;
};

// The first token of `text` (split at white space, "," and ";"; a token that
// fails is tried again piece by piece split at "-") of the form
// class.subject.detail, class one of 2, 4, 5, subject and detail 1 to 3
// digits; else "5.4.7" when `exhausted`, "5.0.0" otherwise.
std::string enhanced_status(std::string_view text, bool exhausted);

// The status of a recipient reported with "Action: failed": the code that
// enhanced_status finds, always of class 5 (a temporary 4.x.x code left by
// the last deferral becomes 5.x.x, as RFC 3463 has it for a failure).
std::string failed_status(std::string_view text, bool exhausted);

// A reply folded onto one line: lines (split at LF, a CR before it dropped)
// without trailing white space, blank ones dropped, joined with "; ", cut to
// at most 500 bytes on a character boundary. A carriage return left inside a
// line becomes a space, so that the result never breaks the line it is
// written into.
std::string flat_reply(std::string_view reply);

// The header section of a message, up to and including the line break of its
// last header line (first CR LF CR LF, else first LF LF, else the whole
// message), cut to at most 8192 bytes.
std::string_view header_block(std::string_view message);

// The RFC 5322 date of `secs` in UTC, e.g. "Tue, 14 Nov 2023 22:13:20 +0000".
std::string rfc5322_date(std::uint64_t secs);

// The complete notification message for `due`, from `host` (the reporting
// host), with the original's header block when given.
std::string build_dsn(std::string_view host, const DsnDue& due,
                      const std::optional<std::string>& returned_headers, std::uint64_t now_secs);

}  // namespace mirvak::queue
