// The small binary values that several writers and readers share: message
// metadata, email change-log entries, append-token outcomes and delivery
// audit states, plus the append-token check, the clock in whole seconds and
// a reader of length-prefixed text fields.
//
// Every number inside these values is big-endian; none carries a version or
// a checksum. Encoders never fail and write what they are given; decoders
// never fail either: malformed input gives std::nullopt and the caller
// decides whether that is corruption.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/blobs/blob.hpp"
#include "store/error.hpp"

namespace mirvak::store {

// Value of a message key: blob (32 raw bytes), be64 size, and optionally be64
// internal date in seconds: 40 or 48 bytes.
struct MessageMeta {
  BlobId blob;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> internal_date;

  // What a reader shows as the internal date: the epoch when absent.
  std::uint64_t internal_date_or_epoch() const { return internal_date.value_or(0); }
  friend bool operator==(const MessageMeta&, const MessageMeta&) = default;
};

std::string encode_message_meta(const BlobId& blob, std::uint64_t size,
                                std::optional<std::uint64_t> internal_date);
// Under 40 bytes: nullopt. 40-47 bytes: no internal date. Bytes after the
// 48th are ignored.
std::optional<MessageMeta> decode_message_meta(std::string_view value);

// Change-log entry kinds.
inline constexpr std::uint8_t kChangeCreated = 1;
inline constexpr std::uint8_t kChangeUpdated = 2;
inline constexpr std::uint8_t kChangeDestroyed = 3;

// Value of an email_change key: kind, mailbox bytes, 00, be64 uid.
struct EmailChange {
  std::string mailbox;
  std::uint8_t kind = 0;
  std::uint64_t uid = 0;
  friend bool operator==(const EmailChange&, const EmailChange&) = default;
};

std::string encode_email_change(std::uint8_t kind, std::string_view mailbox, std::uint64_t uid);
std::optional<EmailChange> decode_email_change(std::string_view value);

// Value of an append_token key: mailbox bytes, 00, be64 uid.
std::string encode_append_token_value(std::string_view mailbox, std::uint64_t uid);
std::optional<std::pair<std::string, std::uint64_t>> decode_append_token_value(
    std::string_view value);

// Delivery audit states.
inline constexpr std::uint8_t kAuditQueued = 0;
inline constexpr std::uint8_t kAuditDelivered = 1;
inline constexpr std::uint8_t kAuditBounced = 2;
inline constexpr std::uint8_t kAuditQuarantined = 3;

// Value of an audit key: state byte then be64 number, exactly 9 bytes.
struct AuditState {
  std::uint8_t state = 0;
  std::uint64_t number = 0;
  friend bool operator==(const AuditState&, const AuditState&) = default;
};

std::string encode_audit(std::uint8_t state, std::uint64_t number);
// Exactly 9 bytes with a state of 0 to 3; anything else is nullopt.
std::optional<AuditState> decode_audit(std::string_view value);

// The check of a client-supplied append token, before its key is built:
// 1 to 200 bytes ("append token length N (allowed 1..=200)"), each from 0x21
// to 0x7E ("append token must be printable ASCII without spaces"); both
// Invalid. The length is checked first.
std::expected<void, StoreError> validate_token(std::string_view token);

// Wall clock in whole seconds since the Unix epoch; 0 before 1970.
std::uint64_t now_secs();

// Reads a be16-length-prefixed UTF-8 text from the front of `cursor` and
// advances past it. On a short or non-UTF-8 field gives nullopt and leaves
// the cursor where it was.
std::optional<std::string> take_str(std::string_view& cursor);

}  // namespace mirvak::store
