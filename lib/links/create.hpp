// The account holder's link routes, merged into the self-service routes:
//
//   GET    /account/links        the limits that apply to the caller
//   POST   /account/links        multipart upload ("file", "expiresDays",
//                                "maxDownloads", "password") -> 201 link
//   DELETE /account/links/{id}   revoke one of the caller's links -> 204
//
// Every request is authenticated as the other /account routes are (the
// daemon hands in that check, so this library stays below the admin HTTP
// layer); every
// answer carries "Cache-Control: no-store"; refusals are
// {"error":..,"description":..[,"detection"|"limit"]}. Without an
// Offloader (no link domain) the limits say "enabled": false and upload and
// revocation answer 501.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <functional>

#include "admin/registry/records.hpp"
#include "http/router.hpp"
#include "links/offload.hpp"

namespace mirvak::links {

// The account of a request, or the finished refusal (401 with its
// challenge, 503 when the account backend cannot be reached).
using Authenticate =
    std::function<boost::asio::awaitable<std::expected<admin::AccountRecord, http::Response>>(http::Request&)>;

struct CreateState {
  Authenticate authenticate;
  std::shared_ptr<const Offloader> offloader;
};

inline constexpr std::size_t kUploadBodyLimit = 139875668;

http::Router create_router(CreateState state);

// Helpers of the upload route, exposed for tests.
std::string safe_filename(std::string_view declared);
// None for blank text, the number, or the refusal text.
std::variant<std::monostate, std::int64_t, std::string> optional_number(std::string_view field,
                                                                        std::string_view text);

// One part of a multipart/form-data body.
struct FormPart {
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string body;
};
// The boundary parameter of a multipart/form-data content type; none when
// the type is another or has no boundary.
std::optional<std::string> form_boundary(std::string_view content_type);
// The parts in order, or the reader's error text.
std::expected<std::vector<FormPart>, std::string> read_multipart(std::string_view body, std::string_view boundary);

}  // namespace mirvak::links
