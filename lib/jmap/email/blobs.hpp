// Blob ids the Email methods read: "upload-" and an upload id (1 to 128
// octets, no NUL) names a staged upload; anything else names a stored
// message by its Email id, or one of its MIME parts by the Email id, "#"
// and the part number (the numbering of Email/get's "partId").
#pragma once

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

struct MessageBlob {
  std::string octets;
  std::string media_type;  // message/rfc822 for a whole message, else the part's type
};
// Busy: the caller's admit refused the message's size.
enum class BlobMiss { NotFound, TooLarge, StorageError, Busy };

// The largest stored message whose octets are served as a blob.
inline constexpr std::uint64_t kMaxMessageBlob = 67108864;

// The octets a message blob id names. A store failure is logged ("jmap
// message blob storage error"). `admit`, when given, is asked with the
// message's size before its octets are read; false answers Busy.
boost::asio::awaitable<std::variant<MessageBlob, BlobMiss>> resolve_message_blob(
    const store::Store& store, std::string tenant, std::string account, std::string blob_id,
    const std::function<bool(std::uint64_t)>* admit = nullptr);

// For the blob id of a whole message (an Email id with no part), its
// body to read piece by piece, checked as it is read (Store::stream_blob),
// or why not; none for any other blob id. A store failure is logged
// ("jmap message blob storage error").
boost::asio::awaitable<std::optional<std::variant<std::unique_ptr<store::BlobReader>, BlobMiss>>> open_message_blob(
    const store::Store& store, std::string tenant, std::string account, std::string blob_id);

}  // namespace mirvak::jmap
