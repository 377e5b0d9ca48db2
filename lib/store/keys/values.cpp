/*
 * Packs and unpacks the store's small binary values, and holds the token check, clock and text
 * reader used beside them. Each encoder has a decoder that must agree with it on byte offsets, so
 * a layout change has to touch both. Decoders test the length before they slice or dereference a
 * number, and the two mailbox formats find their separator by counting back from the end.
 */
#include "store/keys/values.hpp"

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/time.hpp"
#include "store/text_internal.hpp"

namespace mirvak::store {

namespace {
// 32 blob bytes plus an 8-byte size make 40; the optional 8-byte date makes 48.
constexpr std::size_t kMetaBase = 40;
constexpr std::size_t kMetaWithDate = 48;
constexpr std::size_t kMaxTokenLen = 200;
}  // namespace

std::string encode_message_meta(const BlobId& blob, std::uint64_t size,
                                std::optional<std::uint64_t> internal_date) {
  std::string out;
  out.reserve(internal_date ? kMetaWithDate : kMetaBase);
  out.append(blob.raw());
  core::put_be64(out, size);
  if (internal_date) core::put_be64(out, *internal_date);
  return out;
}

std::optional<MessageMeta> decode_message_meta(std::string_view value) {
  // With 40 bytes present, the blob and size reads below both have their full width, which the
  // unchecked dereferences rely on.
  if (value.size() < kMetaBase) return std::nullopt;
  MessageMeta meta;
  meta.blob = *BlobId::from_raw(value.substr(0, 32));
  meta.size = *core::get_be64(value.substr(32));
  if (value.size() >= kMetaWithDate) meta.internal_date = *core::get_be64(value.substr(40));
  return meta;
}

std::string encode_email_change(std::uint8_t kind, std::string_view mailbox, std::uint64_t uid) {
  std::string out;
  out.reserve(mailbox.size() + 10);
  out.push_back(static_cast<char>(kind));
  out.append(mailbox);
  out.push_back('\0');
  core::put_be64(out, uid);
  return out;
}

std::optional<EmailChange> decode_email_change(std::string_view value) {
  // The shortest entry is 10 bytes: kind, empty mailbox, separator, uid. For "INBOX" the value has
  // 15 bytes, so the separator is at 6 and the mailbox is the 5 bytes from 1. The kind is returned
  // without a range check.
  if (value.size() <= 9 || value[value.size() - 9] != '\0') return std::nullopt;
  std::string_view mailbox = value.substr(1, value.size() - 10);
  if (!detail::is_valid_utf8(mailbox)) return std::nullopt;
  return EmailChange{std::string(mailbox), static_cast<std::uint8_t>(value[0]),
                     *core::get_be64(value.substr(value.size() - 8))};
}

std::string encode_append_token_value(std::string_view mailbox, std::uint64_t uid) {
  std::string out;
  out.reserve(mailbox.size() + 9);
  out.append(mailbox);
  out.push_back('\0');
  core::put_be64(out, uid);
  return out;
}

std::optional<std::pair<std::string, std::uint64_t>> decode_append_token_value(
    std::string_view value) {
  // There is no kind byte here, so 9 bytes already hold an empty mailbox. The length test runs
  // first because `size() - 9` would wrap on a shorter value.
  if (value.size() <= 8 || value[value.size() - 9] != '\0') return std::nullopt;
  std::string_view mailbox = value.substr(0, value.size() - 9);
  if (!detail::is_valid_utf8(mailbox)) return std::nullopt;
  return std::pair{std::string(mailbox), *core::get_be64(value.substr(value.size() - 8))};
}

std::string encode_audit(std::uint8_t state, std::uint64_t number) {
  std::string out(1, static_cast<char>(state));
  core::put_be64(out, number);
  return out;
}

std::optional<AuditState> decode_audit(std::string_view value) {
  if (value.size() != 9) return std::nullopt;
  auto state = static_cast<std::uint8_t>(value[0]);
  // The encoder writes any state byte, so unknown states are caught here. A new state above the
  // last one needs this bound raised.
  if (state > kAuditQuarantined) return std::nullopt;
  return AuditState{state, *core::get_be64(value.substr(1))};
}

std::expected<void, StoreError> validate_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenLen)
    return std::unexpected(StoreError::invalid(
        fmt::format("append token length {} (allowed 1..={})", token.size(), kMaxTokenLen)));
  for (char ch : token) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes of a non-ASCII UTF-8 character are 0x80 or more, so they fail the upper bound.
    if (c < 0x21 || c > 0x7E)
      return std::unexpected(
          StoreError::invalid("append token must be printable ASCII without spaces"));
  }
  return {};
}

std::uint64_t now_secs() {
  std::int64_t s = core::now_secs();
  // A negative clock value cast directly would become a huge unsigned time.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::optional<std::string> take_str(std::string_view& cursor) {
  auto n = core::get_be16(cursor);
  // `!n` is tested first: a cursor too short for the prefix stops there, before `size() - 2` could
  // wrap.
  if (!n || cursor.size() - 2 < *n) return std::nullopt;
  std::string_view text = cursor.substr(2, *n);
  if (!detail::is_valid_utf8(text)) return std::nullopt;
  // Moves only after every check has passed. The sum is at most 65537, held in a size_t.
  cursor.remove_prefix(2 + std::size_t{*n});
  return std::string(text);
}

}  // namespace mirvak::store
