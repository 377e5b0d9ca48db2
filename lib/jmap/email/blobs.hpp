// Blob ids the Email methods read: "upload-" and an upload id (1 to 128
// octets, no NUL) names a staged upload; anything else names a stored
// message by its Email id, or one of its MIME parts by the Email id, "#"
// and the part number (the numbering of Email/get's "partId").
#pragma once

#include "mime/transfer.hpp"
#include "store/ids/object_ids.hpp"
#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mirvak::jmap {

// The upload id of an upload blob id; none for a message blob id.
std::optional<std::string> upload_id_of(std::string_view blob_id);

// A part to be read from its message's body: the octets [start, end) of
// the stored message (its place, its body `blob`) are the part's body,
// with its transfer encoding still to remove; `size` octets once removed.
struct PartRange {
  store::Place place;
  store::BlobId blob;
  std::uint64_t message_size = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  mime::BodyDecoder::Kind decoding = mime::BodyDecoder::Kind::copy;
  std::uint64_t size = 0;
};

struct MessageBlob {
  std::string octets;
  std::string media_type;  // message/rfc822 for a whole message, else the part's type
  // Where a part lies, in place of its octets, when the caller asked for it.
  std::optional<PartRange> range;
};
// Busy: the caller's admit refused the message's size.
enum class BlobMiss { NotFound, TooLarge, StorageError, Busy };

// The largest stored message whose octets are served as a blob by the
// methods that take them in memory (an attachment re-attached, an import);
// downloads serve messages of any size stored.
inline constexpr std::uint64_t kMaxMessageBlob = 67108864;

// A part whose decoding could hold back more than this between two pieces
// (a quoted-printable part with a longer run of white space) is not read
// from the body in pieces.
inline constexpr std::size_t kMaxPartHeldBack = 65536;

// The octets a message blob id names. A store failure is logged ("jmap
// message blob storage error"). `admit`, when given, is asked with the
// message's size before its octets are read; false answers Busy. For a
// part of a message of `range_from` octets or more, where it lies
// (MessageBlob::range) in place of its octets, unless its decoding could
// hold back more than kMaxPartHeldBack. A message over `max_size` octets
// is TooLarge.
boost::asio::awaitable<std::variant<MessageBlob, BlobMiss>> resolve_message_blob(
    const store::Store& store, std::string tenant, std::string account, std::string blob_id,
    const std::function<bool(std::uint64_t)>* admit = nullptr, std::uint64_t range_from = UINT64_MAX,
    std::uint64_t max_size = kMaxMessageBlob);

// For the blob id of a whole message (an Email id with no part), its
// body to read piece by piece, checked as it is read (Store::stream_blob),
// or why not; none for any other blob id. A store failure is logged
// ("jmap message blob storage error"). A message over `max_size` octets
// is TooLarge.
boost::asio::awaitable<std::optional<std::variant<std::unique_ptr<store::BlobReader>, BlobMiss>>> open_message_blob(
    const store::Store& store, std::string tenant, std::string account, std::string blob_id,
    std::uint64_t max_size = kMaxMessageBlob);

}  // namespace mirvak::jmap
