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
//
// Uploads are held in memory whole while they are read, so the uploads in
// progress at once are bounded, per account and in all (UploadGate): one
// over the account's bound is refused with 429 "tooManyUploads", one over the
// bound of the whole server with 503 "serverBusy", both before the body is
// read and with a Retry-After.
#pragma once

#include <expected>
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

// The uploads in progress, per account and in all. enter() never waits: it
// gives a pass that holds the place until it goes, or the refusal.
class UploadGate {
 public:
  UploadGate(std::size_t per_account, std::size_t total);
  ~UploadGate();
  UploadGate(const UploadGate&) = delete;
  UploadGate& operator=(const UploadGate&) = delete;

  enum class Refusal { Account, Total };
  // The account key is compared byte for byte (the caller folds case).
  std::expected<std::shared_ptr<void>, Refusal> enter(const std::string& account) const;

  std::size_t per_account() const { return per_account_; }
  std::size_t total() const { return total_; }

  struct Counts;

 private:
  std::size_t per_account_;
  std::size_t total_;
  std::shared_ptr<Counts> counts_;
};

struct CreateState {
  Authenticate authenticate;
  std::shared_ptr<const Offloader> offloader;
  // None: uploads are not bounded (tests of other routes).
  std::shared_ptr<const UploadGate> uploads;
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
  std::string body;  // empty for a part read in place
  // Where the part's body lies in the whole text.
  std::size_t offset = 0;
  std::size_t length = 0;
};
// The boundary parameter of a multipart/form-data content type; none when
// the type is another or has no boundary.
std::optional<std::string> form_boundary(std::string_view content_type);
// The parts in order, or the reader's error text. The body of a part named
// `in_place` is not copied: only its offset and length are given.
std::expected<std::vector<FormPart>, std::string> read_multipart(std::string_view body, std::string_view boundary,
                                                                 std::string_view in_place = {});

}  // namespace mirvak::links
