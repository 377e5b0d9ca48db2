// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/email/blobs.hpp"

#include "core/log.hpp"
#include "jmap/email/ids.hpp"
#include "jmap/email/project.hpp"

namespace mirvak::jmap {

using boost::asio::awaitable;

std::optional<std::string> upload_id_of(std::string_view blob_id) {
  constexpr std::string_view kPrefix = "upload-";
  if (!blob_id.starts_with(kPrefix)) return std::nullopt;
  const std::string_view tail = blob_id.substr(kPrefix.size());
  if (tail.empty() || tail.size() > 128 || tail.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(tail);
}

awaitable<std::variant<MessageBlob, BlobMiss>> resolve_message_blob(const store::Store& store, std::string tenant,
                                                                   std::string account, std::string blob_id) {
  // An Email id ends in ":" and its UID, so a "#" and a number after it can
  // only name a part; any other "#" belongs to the mailbox name.
  std::string_view id = blob_id;
  std::optional<std::size_t> part;
  if (const auto hash = id.rfind('#'); hash != std::string_view::npos) {
    // An unsigned 64-bit decimal: one leading "+" and leading zeros allowed.
    std::string_view number = id.substr(hash + 1);
    if (number.starts_with('+')) number.remove_prefix(1);
    std::optional<std::uint64_t> n = number.empty() ? std::nullopt : std::optional<std::uint64_t>(0);
    for (char c : number) {
      if (!n) break;
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (c < '0' || c > '9' || *n > (UINT64_MAX - d) / 10) n.reset();
      else n = *n * 10 + d;
    }
    if (n) {
      part = static_cast<std::size_t>(*n);
      id = id.substr(0, hash);
    } else if (number.find(':') == std::string_view::npos) {
      co_return BlobMiss::NotFound;
    }
  }
  auto split = split_email_id(id);
  if (!split) co_return BlobMiss::NotFound;
  auto size = co_await store.message_size(tenant, account, split->first, split->second);
  if (!size) {
    MIRVAK_WARN("mirvak_jmap", "jmap message blob storage error", {"error", size.error().to_string()});
    co_return BlobMiss::StorageError;
  }
  if (!*size) co_return BlobMiss::NotFound;
  if (**size > kMaxMessageBlob) co_return BlobMiss::TooLarge;
  auto octets = co_await store.fetch(tenant, account, split->first, split->second);
  if (!octets) {
    MIRVAK_WARN("mirvak_jmap", "jmap message blob storage error", {"error", octets.error().to_string()});
    co_return BlobMiss::StorageError;
  }
  if (!*octets) co_return BlobMiss::NotFound;
  if (!part) co_return MessageBlob{std::move(**octets), "message/rfc822"};
  auto parsed = email::parse_contained(**octets);
  if (!parsed || *part >= parsed->parts().size()) co_return BlobMiss::NotFound;
  const mime::Part& p = parsed->part(*part);
  // Only leaf parts carry octets of their own: a multipart container or an
  // attached message has no part blob (the whole message is served by its
  // Email id instead).
  if (p.kind == mime::PartKind::Multipart || p.kind == mime::PartKind::Message) co_return BlobMiss::NotFound;
  MessageBlob out;
  out.octets = parsed->body_bytes(*part).data;
  out.media_type = p.media_type();
  co_return out;
}

}  // namespace mirvak::jmap
