// POST /jmap/upload/{accountId}[/]: stages the request body as an upload of
// the authenticated account and answers its blob id ("upload-" and 32 hex
// digits), media type and size. Refusals are problem documents; a declared
// length above the cap is refused before any of the body is read, and the
// body is never read past one octet beyond the cap. The body is handed to
// the store piece by piece as it arrives (a spool of the object store), so an
// upload costs about a megabyte of memory whatever its size.
#pragma once

#include "http/message.hpp"
#include "jmap/jmap.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::jmap {

// The largest upload; the session advertises it as "maxSizeUpload".
inline constexpr std::uint64_t kMaxSizeUpload = 76578816;
// The body is read up to one octet past the cap.
inline constexpr std::uint64_t kUploadReadCap = kMaxSizeUpload + 1;
// The most octets of unreferenced uploads one account may hold.
inline constexpr std::uint64_t kMaxStagedUploadBytes = 4 * kMaxSizeUpload;

boost::asio::awaitable<http::Response> upload(const JmapState& state, http::Request& request);

// The media type to store for a Content-Type value: its type/subtype,
// lower-cased, or "application/octet-stream" when it is not a plain token.
std::string safe_media_type(std::string_view content_type);
// The request's Content-Length when it is a usable unsigned number (visible
// ASCII, blanks around it and a leading "+" allowed); none otherwise.
std::optional<std::uint64_t> upload_declared_length(const http::Request& request);

// A problem answer of the upload route ("application/problem+json",
// "Cache-Control: no-store").
http::Response upload_problem(unsigned status, std::string_view type, std::string detail,
                              std::optional<std::string_view> limit = std::nullopt);

}  // namespace mirvak::jmap
