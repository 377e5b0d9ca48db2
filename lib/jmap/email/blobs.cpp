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
                                                                   std::string account, std::string blob_id,
                                                                   const std::function<bool(std::uint64_t)>* admit,
                                                                   std::uint64_t range_from, std::uint64_t max_size) {
  // The Email id itself, or the Email id, "-" and a part's number.
  std::string id = blob_id;
  std::optional<std::size_t> part;
  if (auto split = split_part_blob_id(blob_id)) {
    id = std::move(split->first);
    part = split->second;
  }
  if (!parse_email_id(id)) co_return BlobMiss::NotFound;
  auto places = co_await email_places(store, tenant, account, std::vector<std::string>(1, id));
  if (!places) {
    MIRVAK_WARN("mirvak_jmap", "jmap message blob storage error", {"error", places.error().to_string()});
    co_return BlobMiss::StorageError;
  }
  if (!places->front()) co_return BlobMiss::NotFound;
  const store::Place place = std::move(*places->front());
  const store::Place* split = &place;
  auto size = co_await store.message_size(tenant, account, split->first, split->second);
  if (!size) {
    MIRVAK_WARN("mirvak_jmap", "jmap message blob storage error", {"error", size.error().to_string()});
    co_return BlobMiss::StorageError;
  }
  if (!*size) co_return BlobMiss::NotFound;
  if (**size > max_size) co_return BlobMiss::TooLarge;
  if (admit && !(*admit)(**size)) co_return BlobMiss::Busy;
  auto octets = co_await store.fetch(tenant, account, split->first, split->second);
  if (!octets) {
    MIRVAK_WARN("mirvak_jmap", "jmap message blob storage error", {"error", octets.error().to_string()});
    co_return BlobMiss::StorageError;
  }
  if (!*octets) co_return BlobMiss::NotFound;
  if (!part) co_return MessageBlob{std::move(**octets), "message/rfc822", std::nullopt};
  auto parsed = email::parse_contained(**octets);
  if (!parsed || *part >= parsed->parts().size()) co_return BlobMiss::NotFound;
  const mime::Part& p = parsed->part(*part);
  // Only leaf parts carry octets of their own: a multipart container or an
  // attached message has no part blob (the whole message is served by its
  // Email id instead).
  if (p.kind == mime::PartKind::Multipart || p.kind == mime::PartKind::Message) co_return BlobMiss::NotFound;
  if (**size >= range_from && (*octets)->size() == **size) {
    // Read again from its body by the body's id: the part is found there
    // even if the message is moved meanwhile.
    auto record = co_await store.message_record(tenant, account, place.first, place.second);
    const bool same = record && *record && (*record)->size == **size;
    PartRange range{place, same ? (*record)->blob : store::BlobId{}, **size, p.body_start, p.end,
                    mime::decoder_kind(p.encoding), p.end - p.body_start};
    // Unless decoding it in pieces could hold back too much, its decoded
    // length is found by decoding it here a piece at a time.
    const std::string_view body = parsed->raw_body(*part);
    const bool pieces = same && mime::BodyDecoder::most_held(range.decoding, body) <= kMaxPartHeldBack;
    if (pieces && range.decoding != mime::BodyDecoder::Kind::copy) {
      constexpr std::size_t kPiece = 1 << 20;
      mime::BodyDecoder decoder(range.decoding);
      std::string scratch;
      range.size = 0;
      for (std::size_t at = 0; at < body.size(); at += kPiece) {
        scratch.clear();
        decoder.feed(body.substr(at, kPiece), scratch);
        range.size += scratch.size();
      }
      scratch.clear();
      decoder.finish(scratch);
      range.size += scratch.size();
    }
    if (pieces) co_return MessageBlob{std::string(), p.media_type(), std::move(range)};
  }
  MessageBlob out;
  out.octets = parsed->body_bytes(*part).data;
  out.media_type = p.media_type();
  co_return out;
}

awaitable<std::optional<std::variant<std::unique_ptr<store::BlobReader>, BlobMiss>>> open_message_blob(
    const store::Store& store, std::string tenant, std::string account, std::string blob_id, std::uint64_t max_size) {
  using Opened = std::variant<std::unique_ptr<store::BlobReader>, BlobMiss>;
  if (upload_id_of(blob_id) || split_part_blob_id(blob_id) || !parse_email_id(blob_id)) co_return std::nullopt;
  auto places = co_await email_places(store, tenant, account, std::vector<std::string>(1, blob_id));
  if (!places) {
    MIRVAK_WARN("mirvak_jmap", "jmap message blob storage error", {"error", places.error().to_string()});
    co_return Opened(BlobMiss::StorageError);
  }
  if (!places->front()) co_return Opened(BlobMiss::NotFound);
  const store::Place place = std::move(*places->front());
  auto record = co_await store.message_record(tenant, account, place.first, place.second);
  if (!record) {
    MIRVAK_WARN("mirvak_jmap", "jmap message blob storage error", {"error", record.error().to_string()});
    co_return Opened(BlobMiss::StorageError);
  }
  if (!*record) co_return Opened(BlobMiss::NotFound);
  if ((*record)->size > max_size) co_return Opened(BlobMiss::TooLarge);
  auto reader = co_await store.stream_blob((*record)->blob);
  if (!reader) {
    // The message may have been destroyed (and its body collected) since
    // its record was read: then it is not found.
    auto again = co_await store.message_record(tenant, account, place.first, place.second);
    if (again && !*again) co_return Opened(BlobMiss::NotFound);
    MIRVAK_WARN("mirvak_jmap", "jmap message blob storage error", {"error", reader.error().to_string()});
    co_return Opened(BlobMiss::StorageError);
  }
  co_return Opened(std::move(*reader));
}

}  // namespace mirvak::jmap
