// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/blob/upload.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jmap/envelope.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <chrono>

namespace mirvak::jmap {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {
constexpr std::string_view kUploadLog = "mirvak_jmap::upload";
constexpr std::string_view kLimitType = "urn:ietf:params:jmap:error:limit";
// The most octets asked of the connection at a time.
constexpr std::size_t kUploadReadPiece = std::size_t{256} << 10;

// Tab and 0x20 to 0x7e pass, and so does an empty string. Reading each byte as unsigned makes
// UTF-8 bytes compare as 128 to 255, not as negative numbers.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

std::string_view trim(std::string_view v) { return core::trim(v, core::kBlank); }
std::string too_large(std::uint64_t n) {
  return "the upload is " + std::to_string(n) + " octets; this server accepts at most " +
         std::to_string(kMaxSizeUpload);
}

// Sixteen random bytes written as 32 lower-case hex digits without hyphens, with the version and
// variant bits of a random (version 4) UUID set.
std::string new_upload_id() {
  std::string b = core::random_bytes(16);
  // Only the high four bits here and the high two bits of byte 8 are fixed: 0xff becomes 0x4f in
  // byte 6 and 0xbf in byte 8, so digit 13 is "4" and digit 17 is one of 8, 9, a or b.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

std::int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 counts as 0, so the time handed to the store is never negative.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

// An empty result means only that nothing can be refused up front; the octets that arrive are
// still counted by upload().
std::optional<std::uint64_t> upload_declared_length(const http::Request& request) {
  auto v = request.headers.get("content-length");
  if (!v || !visible_ascii(*v)) return std::nullopt;
  std::string_view t = trim(*v);
  // std::from_chars accepts no plus sign, so one is dropped here. "+42" gives 42, while "++42" and
  // a lone "+" give none.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The number must fill the whole text: "12, 12" stops at the comma and gives none. A value too
  // large for 64 bits also gives none, through ec.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// For example, "Text/HTML; charset=utf-8" is cut at the semicolon and stored as "text/html". One
// unacceptable character replaces the whole value instead of being removed from it.
std::string safe_media_type(std::string_view content_type) {
  constexpr std::string_view kOctets = "application/octet-stream";
  // Without a semicolon find returns npos, and substr then keeps everything.
  std::string_view t = content_type.substr(0, content_type.find(';'));
  t = trim(t);
  if (t.empty() || t.size() > 120) return std::string(kOctets);
  std::size_t slashes = 0;
  for (unsigned char c : t) {
    if (c >= 0x80) return std::string(kOctets);
    if (c == '/') ++slashes;
  }
  if (slashes != 1) return std::string(kOctets);
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '/' || c == '_';
    if (!ok) return std::string(kOctets);
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  return out;
}

http::Response upload_problem(unsigned status, std::string_view type, std::string detail,
                              std::optional<std::string_view> limit) {
  Problem p;
  p.status = status;
  p.type = std::string(type);
  p.detail = std::move(detail);
  if (limit) p.limit = std::string(*limit);
  http::Response r = problem_response(p);
  r.headers.set("cache-control", "no-store");
  return r;
}

// The order matters: the account and the declared length are checked before the body is read, and
// stage_upload is called only once the whole body is in and its size is known to be acceptable. An
// early return leaves the spooled body unstaged.
awaitable<http::Response> upload(const JmapState& state, http::Request& request) {
  auto identity = co_await authenticate(state, request);
  if (!identity) co_return std::move(identity).error();
  const std::string claimed(request.param("accountId").value_or(""));
  // The account in the path is compared without regard to case; later steps use the authenticated
  // identity, never the claimed text.
  if (!core::iequals(claimed, identity->account_id)) {
    MIRVAK_WARN(kUploadLog, "jmap upload for another account refused", {"authenticated", identity->account_id},
                {"claimed", claimed});
    co_return upload_problem(404, "urn:ietf:params:jmap:error:accountNotFound", "no such account");
  }
  if (auto declared = upload_declared_length(request); declared && *declared > kMaxSizeUpload)
    co_return upload_problem(413, kLimitType, too_large(*declared), "maxSizeUpload");
  // The body goes to the store as it arrives, never whole in memory. The
  // route's body limit is the read cap, so a body running past it is refused
  // as soon as it does, after at most kUploadReadCap octets; octets past the
  // size cap are only counted, to tell the two refusals apart.
  store::UploadBody body = state.store.upload_body();
  std::uint64_t received = 0;
  for (;;) {
    auto piece = co_await request.read_chunk(kUploadReadPiece);
    if (!piece)
      co_return upload_problem(413, kLimitType,
                               "the upload exceeds this server's limit of " + std::to_string(kMaxSizeUpload) +
                                   " octets",
                               "maxSizeUpload");
    if (!*piece) break;
    // The size must be taken before the piece is moved into the store. The piece that crosses the
    // cap is counted but not appended.
    received += (*piece)->size();
    if (received <= kMaxSizeUpload) co_await body.append(std::move(**piece));
  }
  // A body of 76578817 octets, one past the cap, still fits the read cap and is refused here with
  // its exact size.
  if (received > kMaxSizeUpload) co_return upload_problem(413, kLimitType, too_large(received), "maxSizeUpload");
  if (received == 0)
    co_return upload_problem(400, "urn:ietf:params:jmap:error:notRequest", "the upload had no content");
  std::string declared_type;
  // An absent or unprintable header leaves the type empty, which safe_media_type turns into
  // "application/octet-stream".
  if (auto v = request.headers.get("content-type"); v && visible_ascii(*v)) declared_type = std::string(*v);
  const std::string media_type = safe_media_type(declared_type);
  auto staged = co_await state.store.stage_upload(identity->tenant, identity->account, new_upload_id(),
                                                  std::move(body), media_type, now_ms(), kMaxStagedUploadBytes);
  if (!staged) {
    MIRVAK_ERROR(kUploadLog, "jmap upload could not be stored", {"error", staged.error().to_string()});
    // The store takes no writes for now, or the blob did not fit on a full
    // disk: a temporary answer the client retries.
    if (staged.error().unavailable())
      co_return upload_problem(503, "urn:ietf:params:jmap:error:serverUnavailable", "storage unavailable, try later");
    co_return upload_problem(500, "urn:ietf:params:jmap:error:serverFail", "the upload could not be stored");
  }
  // Staging can succeed as a call and still decline the upload: the expected then holds OverLimit
  // in place of Staged. The limit passed in is 4 * 76578816 = 306315264 octets.
  if (auto* over = std::get_if<store::OverLimit>(&*staged)) {
    co_return upload_problem(413, kLimitType,
                             "this account is holding " + std::to_string(over->held) +
                                 " octets of uploaded data that no message references; at most " +
                                 std::to_string(over->limit) +
                                 " may be staged at once. Create the Email that uses them, or wait for them to be "
                                 "reclaimed.",
                             "maxStagedUploadBytes");
  }
  // This refers into staged, which must outlive the answer built below.
  const auto& record = std::get<store::Staged>(*staged).record;
  MIRVAK_INFO(kUploadLog, "jmap blob uploaded", {"account", identity->account_id}, {"size", record.size});
  json::object answer;
  answer["accountId"] = identity->account_id;
  answer["blobId"] = "upload-" + record.id;
  answer["size"] = record.size;
  answer["type"] = record.content_type;
  http::Response r = http::Response::json(201, json::serialize(answer));
  r.headers.set("cache-control", "no-store");
  co_return r;
}

}  // namespace mirvak::jmap
