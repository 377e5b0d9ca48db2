// GET /jmap/download/{accountId}/{blobId}/{name}: the octets behind a blob id
// of the authenticated account: a staged upload ("upload-" and its id), a
// stored message (its Email id) or one of its MIME parts (Email id "#" part
// number). The query is ignored. Another account's blob is answered exactly
// like a missing one (404 "blobNotFound").
#pragma once

#include "http/message.hpp"
#include "jmap/jmap.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace mirvak::jmap {

boost::asio::awaitable<http::Response> download(const JmapState& state, http::Request& request);

// The 200 answer of a download: the media type made safe to serve (active
// or parameterised types become application/octet-stream), the file name
// cleaned of control characters, quotes and path separators (at most 120
// characters, "download" when nothing is left) and sent as an RFC 6266
// attachment (an ASCII filename and, for other names, filename*), nosniff.
http::Response serve(std::string octets, std::string_view media_type, std::string_view name);

// serve, with the body sent as the reader gives it (Content-Length: its
// size), for bodies too large to hold in memory whole.
http::Response serve_stream(std::unique_ptr<store::BlobReader> reader, std::string_view media_type,
                            std::string_view name);

// The file name as serve sends it.
std::string safe_download_name(std::string_view name);
// The media type as serve sends it.
std::string safe_download_type(std::string_view media_type);

}  // namespace mirvak::jmap
