// The message as a Sieve run sees it: the unfolded header fields of the raw
// message, the envelope, the body text, the size and the current time. The
// view is shallow: no MIME structure is parsed and the header values are
// kept as written (the header, address and envelope tests decode encoded
// words when they compare); a decoded plain-text body is supplied by the
// caller when the script needs it (Script::needs_body_text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::sieve {

class MessageCtx {
 public:
  // Every header field in message order: name as written, value unfolded,
  // both trimmed of white space.
  std::vector<std::pair<std::string, std::string>> headers;
  // The SMTP reverse path (empty for a null sender). Borrowed.
  std::string_view envelope_sender;
  // The recipient's mailbox address; empty until the caller sets it. Borrowed.
  std::string_view envelope_recipient;
  // The body bytes after the blank line, cut at the first byte that is not
  // valid UTF-8. Borrowed from the raw message.
  std::string_view body;
  // Length of the whole raw message in bytes.
  std::uint64_t size = 0;
  // The decoded plain-text body; absent until the caller sets it. Borrowed.
  std::optional<std::string_view> text;
  // Seconds since the epoch when the view was built (0 if the clock reads earlier).
  std::int64_t now = 0;

  // Any byte sequence gives a view. raw and envelope_sender must outlive it.
  static MessageCtx from_raw(std::string_view raw, std::string_view envelope_sender);

  // Values of every field named name (ASCII case-insensitive), in message order.
  std::vector<std::string_view> header_values(std::string_view name) const;
  // The value of the first such field.
  std::optional<std::string_view> first_header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// The address items of one header value: commas outside quotes, angle
// brackets and comments cut it; blank pieces are dropped.
std::vector<std::string_view> split_addresses(std::string_view value);

// The bare address of one address item (bracketed address, group name,
// trailing comment and semicolons removed).
std::string_view extract_address(std::string_view item);

}  // namespace mirvak::sieve
