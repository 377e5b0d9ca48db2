// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames
// once their allocation and release are inlined into one function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "store/blobs/s3.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/blobs/s3_xml.hpp"
#include "store/blobs/sigv4.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace mirvak::store {

namespace asio = boost::asio;
using namespace s3xml;

net::HttpClientOptions s3_http_options() {
  net::HttpClientOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  o.tls_timeout = std::chrono::seconds(10);
  o.exchange_timeout = std::chrono::minutes(5);
  o.max_body = std::uint64_t{1} << 30;
  o.max_redirects = 0;
  o.reuse_connections = true;
  return o;
}

namespace {

// Which of the five classes a transport failure belongs to.
std::string class_text(const net::NetError& e) {
  using K = net::NetError::Kind;
  switch (e.kind) {
    case K::InvalidRequest: return "failed to construct request";
    case K::Timeout: return "request has timed out";
    case K::Resolve:
    case K::Connect:
    case K::Tls:
    case K::Blocked:
    case K::Io: return "dispatch failure";
    case K::Protocol:
    case K::TooLarge:
    case K::Redirect: return "response error";
  }
  return "dispatch failure";
}

bool success(unsigned status) { return status >= 200 && status < 300; }

struct Endpoint {
  std::string scheme;
  std::string authority;  // Host header
  std::string prefix;     // path of the endpoint, without a trailing slash
};

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u || u->encoded_host().empty() || u->has_userinfo() || u->has_query()) return std::nullopt;
  std::string scheme = core::ascii_lower(u->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  Endpoint ep{scheme, std::string(u->encoded_host_and_port()), std::string(u->encoded_path())};
  while (!ep.prefix.empty() && ep.prefix.back() == '/') ep.prefix.pop_back();
  return ep;
}

// Bodies larger than one part go up as a multipart upload, one part at a
// time; downloads are read in ranges of the same size.
constexpr std::size_t kPartBytes = std::size_t{8} << 20;
// What a reader hands out at once.
constexpr std::size_t kS3ReadPiece = std::size_t{1} << 20;

// Every key a spool writes starts with this; no blob key does.
constexpr std::string_view kSpoolPrefix = "spool/";
// The prefix the sweep lists by: without the slash, because some
// S3-compatible stores check the signature of a query value holding an
// encoded slash against the wrong form. Each key listed is checked for the
// whole spool prefix.
constexpr std::string_view kSpoolListPrefix = "spool";

// A new spool key: the prefix, the time it was made (16 hexadecimal digits
// of milliseconds since the Unix epoch), "-" and 32 random hexadecimal
// digits. The time lets the sweep date a left-over even where the object
// store's own dates cannot be trusted.
std::string new_spool_key() {
  return std::string(kSpoolPrefix) + fmt::format("{:016x}", static_cast<std::uint64_t>(core::now_ms())) + "-" +
         core::hex_encode(core::random_bytes(16));
}

// The time a spool key was made, when it carries one.
std::optional<std::int64_t> spool_key_time(std::string_view key) {
  if (!key.starts_with(kSpoolPrefix)) return std::nullopt;
  key.remove_prefix(kSpoolPrefix.size());
  if (key.size() < 17 || key[16] != '-') return std::nullopt;
  std::uint64_t ms = 0;
  for (char c : key.substr(0, 16)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    ms = ms << 4 | static_cast<std::uint64_t>(digit);
  }
  if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

// The total length of a "bytes first-last/total" Content-Range.
std::optional<std::uint64_t> range_total(std::optional<std::string_view> content_range) {
  if (!content_range) return std::nullopt;
  auto slash = content_range->rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= content_range->size()) return std::nullopt;
  std::uint64_t total = 0;
  for (char c : content_range->substr(slash + 1)) {
    if (c < '0' || c > '9' || total > (std::uint64_t{1} << 50)) return std::nullopt;
    total = total * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return total;
}

// One request to the object store: the query already in canonical form
// (sorted, encoded); every extra header is signed.
struct S3Call {
  std::string method;
  std::optional<std::string> key;
  std::string query{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::string payload_hash{};  // lower-case hex SHA-256 of body, when the caller has it
};

class S3BlobStore final : public BlobStore, public std::enable_shared_from_this<S3BlobStore> {
 public:
  S3BlobStore(BlobConfig config, net::HttpClient http, std::size_t sweep_page)
      : config_(std::move(config)),
        http_(std::move(http)),
        endpoint_(parse_endpoint(config_.endpoint)),
        sweep_page_(std::max<std::size_t>(sweep_page, 1)) {}

  asio::awaitable<std::expected<void, StoreError>> ensure_bucket() override {
    auto resp = co_await send("PUT", std::nullopt, {});
    // An object store that cannot be reached: the transport's own account
    // of why (start-up ends with it).
    if (!resp)
      co_return std::unexpected(StoreError::blob(class_text(resp.error()) + " (" + resp.error().to_string() + ")"));
    if (success(resp->status)) co_return std::expected<void, StoreError>{};
    std::string code = error_code(resp->body);
    // Only a bucket of our own counts as ours: BucketAlreadyExists means
    // another owner holds the name.
    if (code == "BucketAlreadyOwnedByYou") co_return std::expected<void, StoreError>{};
    if (code.empty()) co_return std::unexpected(StoreError::blob("unhandled error"));
    co_return std::unexpected(StoreError::blob("unhandled error (" + code + ")"));
  }

  asio::awaitable<std::expected<BlobId, StoreError>> put(std::string bytes) override {
    const BlobId id = co_await digest_blob(bytes);
    // The signed payload digest is the blob's own id: hashed once.
    auto resp = co_await send("PUT", id.object_key(), std::move(bytes), id.hex());
    if (!resp) co_return std::unexpected(StoreError::blob(class_text(resp.error())));
    if (!success(resp->status)) co_return std::unexpected(StoreError::blob("service error"));
    co_return id;
  }

  asio::awaitable<std::expected<std::string, StoreError>> get(BlobId id) override {
    auto resp = co_await send("GET", id.object_key(), {});
    if (!resp) co_return std::unexpected(StoreError::blob(class_text(resp.error())));
    if (!success(resp->status)) co_return std::unexpected(StoreError::blob("service error"));
    if (co_await digest_blob(resp->body) != id)
      co_return std::unexpected(StoreError::corruption("blob sha256 " + id.hex()));
    co_return std::move(resp->body);
  }

  asio::awaitable<std::expected<void, StoreError>> delete_object(BlobId id) override {
    auto resp = co_await send("DELETE", id.object_key(), {});
    if (!resp)
      co_return std::unexpected(
          StoreError::blob(class_text(resp.error()) + " (" + resp.error().to_string() + ")"));
    if (success(resp->status) || resp->status == 404) co_return std::expected<void, StoreError>{};
    std::string code = error_code(resp->body);
    co_return std::unexpected(StoreError::blob(
        "service error (" + (code.empty() ? "HTTP " + std::to_string(resp->status) : code) + ")"));
  }

  asio::awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> open(BlobId id) override;
  std::unique_ptr<BlobSpool> spool() override;

  // Unfinished uploads first, then finished spool objects.
  asio::awaitable<SpoolSweepReport> sweep_spool(std::int64_t before_ms) override {
    SpoolSweepReport report;
    if (co_await sweep_uploads(before_ms, report)) co_await sweep_objects(before_ms, report);
    co_return report;
  }

  // One range [from, from + length) of the object under key, of the object
  // version `etag` when one is given; the response as it came (206 expected).
  asio::awaitable<std::expected<net::HttpResponse, StoreError>> get_range(const std::string& key, std::uint64_t from,
                                                                          std::uint64_t length,
                                                                          const std::string& etag) const {
    S3Call call{"GET", key};
    call.headers.emplace_back("range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + length - 1));
    if (!etag.empty()) call.headers.emplace_back("if-match", etag);
    auto resp = co_await send(std::move(call));
    if (!resp) co_return std::unexpected(StoreError::blob(class_text(resp.error())));
    co_return std::move(*resp);
  }

  // The parts of a multipart upload. Failures are Blob with the class text.
  asio::awaitable<std::expected<std::string, StoreError>> create_upload(const std::string& key) const {
    S3Call call{"POST", key, "uploads="};
    auto resp = co_await send(std::move(call));
    if (!resp) co_return std::unexpected(StoreError::blob(class_text(resp.error())));
    auto upload_id = success(resp->status) ? xml_text(resp->body, "UploadId") : std::nullopt;
    if (!upload_id || upload_id->empty()) co_return std::unexpected(StoreError::blob("service error"));
    co_return std::move(*upload_id);
  }
  // Gives the part's ETag.
  asio::awaitable<std::expected<std::string, StoreError>> upload_part(const std::string& key,
                                                                      const std::string& upload_id, std::size_t number,
                                                                      std::string bytes) const {
    // The part's digest is signed: the object store refuses a part that
    // arrives altered.
    const std::string hash = (co_await digest_blob(bytes)).hex();
    S3Call call{"PUT", key, "partNumber=" + std::to_string(number) + "&uploadId=" + aws_uri_encode(upload_id), {},
                std::move(bytes), hash};
    auto resp = co_await send(std::move(call));
    if (!resp) co_return std::unexpected(StoreError::blob(class_text(resp.error())));
    auto etag = resp->header("ETag");
    if (!success(resp->status) || !etag || etag->empty()) co_return std::unexpected(StoreError::blob("service error"));
    co_return std::string(*etag);
  }
  asio::awaitable<std::expected<void, StoreError>> complete_upload(const std::string& key,
                                                                   const std::string& upload_id,
                                                                   const std::vector<std::string>& etags) const {
    std::string xml = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags.size(); ++i)
      xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
    xml += "</CompleteMultipartUpload>";
    S3Call call{"POST", key, "uploadId=" + aws_uri_encode(upload_id), {}, std::move(xml)};
    auto resp = co_await send(std::move(call));
    if (!resp) co_return std::unexpected(StoreError::blob(class_text(resp.error())));
    // A completion can fail after its 200 status line: the error is then the
    // body.
    if (!success(resp->status) || resp->body.find("<Error>") != std::string::npos)
      co_return std::unexpected(StoreError::blob("service error"));
    co_return std::expected<void, StoreError>{};
  }
  asio::awaitable<void> abort_upload(const std::string& key, const std::string& upload_id) const {
    S3Call call{"DELETE", key, "uploadId=" + aws_uri_encode(upload_id)};
    (void)co_await send(std::move(call));
  }
  // A copy of the object under `from` stored under `to`, made by the object
  // store itself.
  asio::awaitable<std::expected<void, StoreError>> copy_object(const std::string& from, const std::string& to) const {
    S3Call call{"PUT", to};
    call.headers.emplace_back("x-amz-copy-source", "/" + aws_uri_encode(config_.bucket) + "/" + encoded_key(from));
    auto resp = co_await send(std::move(call));
    if (!resp) co_return std::unexpected(StoreError::blob(class_text(resp.error())));
    if (!success(resp->status) || resp->body.find("<Error>") != std::string::npos)
      co_return std::unexpected(StoreError::blob("service error"));
    co_return std::expected<void, StoreError>{};
  }
  asio::awaitable<void> delete_key(const std::string& key) const { (void)co_await send("DELETE", key, {}); }

 private:
  // ---- The spool sweep ----

  // One page of a bucket listing: the response body, or Blob with the class
  // text ("service error (<code>)" for a refusal).
  asio::awaitable<std::expected<std::string, StoreError>> list_page(std::string query) const {
    S3Call call{"GET", std::nullopt, std::move(query)};
    auto resp = co_await send(std::move(call));
    if (!resp) co_return std::unexpected(StoreError::blob(class_text(resp.error())));
    if (!success(resp->status)) {
      std::string code = error_code(resp->body);
      co_return std::unexpected(StoreError::blob(
          "service error (" + (code.empty() ? "HTTP " + std::to_string(resp->status) : code) + ")"));
    }
    co_return std::move(resp->body);
  }

  // A DELETE of a left-over (an object, or an upload with its uploadId):
  // counted as removed, not at all when it was already gone (another
  // process swept it), or as failed.
  asio::awaitable<void> remove(S3Call call, std::uint64_t& removed, SpoolSweepReport& report) const {
    auto resp = co_await send(std::move(call));
    if (resp && success(resp->status)) ++removed;
    else if (!resp || resp->status != 404) ++report.failed;
  }

  // Whether a left-over goes: only when it has a date, and every date it
  // has (the object store's, and the one in its key) is before the cut-off.
  static bool expired(const std::string& key, const std::optional<std::string>& stamp, std::int64_t before_ms,
                      SpoolSweepReport& report) {
    const auto listed = stamp ? s3_time_ms(*stamp) : std::nullopt;
    const auto made = spool_key_time(key);
    if ((listed || made) && (!listed || *listed < before_ms) && (!made || *made < before_ms)) return true;
    ++report.kept;
    return false;
  }

  // ListMultipartUploads under the spool prefix, page by page (key and
  // upload id markers); false when a listing failed.
  asio::awaitable<bool> sweep_uploads(std::int64_t before_ms, SpoolSweepReport& report) const {
    std::string key_marker, id_marker;
    for (;;) {
      // Canonical order: key-marker, max-uploads, prefix, upload-id-marker, uploads.
      std::string query;
      if (!key_marker.empty()) query += "key-marker=" + aws_uri_encode(key_marker) + "&";
      query += "max-uploads=" + std::to_string(sweep_page_) + "&prefix=" + std::string(kSpoolListPrefix);
      if (!id_marker.empty()) query += "&upload-id-marker=" + aws_uri_encode(id_marker);
      query += "&uploads=";
      auto page = co_await list_page(std::move(query));
      if (!page) {
        report.error = std::move(page).error();
        co_return false;
      }
      for (std::string_view upload : xml_elements(*page, "Upload")) {
        auto key = xml_value(upload, "Key");
        auto upload_id = xml_value(upload, "UploadId");
        // Only ever a spool key, whatever the listing holds.
        if (!key || !key->starts_with(kSpoolPrefix) || !upload_id || upload_id->empty()) continue;
        if (!expired(*key, xml_value(upload, "Initiated"), before_ms, report)) continue;
        // Named first: GCC 12 mishandles aggregate temporaries inside co_await.
        S3Call abort{"DELETE", *key, "uploadId=" + aws_uri_encode(*upload_id)};
        co_await remove(std::move(abort), report.uploads_aborted, report);
      }
      if (xml_value(*page, "IsTruncated") != "true") co_return true;
      auto next_key = xml_value(*page, "NextKeyMarker");
      auto next_id = xml_value(*page, "NextUploadIdMarker").value_or("");
      // A truncated page must move the markers on, or the pass would never end.
      if (!next_key || next_key->empty() || (*next_key == key_marker && next_id == id_marker)) {
        report.error = StoreError::blob("response error");
        co_return false;
      }
      key_marker = std::move(*next_key);
      id_marker = std::move(next_id);
    }
  }

  // ListObjectsV2 under the spool prefix, page by page (continuation token).
  asio::awaitable<void> sweep_objects(std::int64_t before_ms, SpoolSweepReport& report) const {
    std::string token;
    for (;;) {
      // Canonical order: continuation-token, list-type, max-keys, prefix.
      std::string query;
      if (!token.empty()) query += "continuation-token=" + aws_uri_encode(token) + "&";
      query += "list-type=2&max-keys=" + std::to_string(sweep_page_) + "&prefix=" + std::string(kSpoolListPrefix);
      auto page = co_await list_page(std::move(query));
      if (!page) {
        report.error = std::move(page).error();
        co_return;
      }
      for (std::string_view object : xml_elements(*page, "Contents")) {
        auto key = xml_value(object, "Key");
        if (!key || !key->starts_with(kSpoolPrefix)) continue;
        if (!expired(*key, xml_value(object, "LastModified"), before_ms, report)) continue;
        S3Call deletion{"DELETE", *key};
        co_await remove(std::move(deletion), report.objects_deleted, report);
      }
      if (xml_value(*page, "IsTruncated") != "true") co_return;
      auto next = xml_value(*page, "NextContinuationToken");
      if (!next || next->empty() || *next == token) {
        report.error = StoreError::blob("response error");
        co_return;
      }
      token = std::move(*next);
    }
  }

  // Object keys are "blobs/xx/<hex>" (and "spool/<time>-<hex>"): their slashes stay
  // path separators.
  static std::string encoded_key(std::string_view k) {
    std::string out;
    for (std::size_t start = 0;;) {
      auto slash = k.find('/', start);
      out += aws_uri_encode(k.substr(start, slash - start));
      if (slash == std::string_view::npos) break;
      out += '/';
      start = slash + 1;
    }
    return out;
  }

  // payload_hash: the lower-case hex SHA-256 of body when the caller has it.
  asio::awaitable<std::expected<net::HttpResponse, net::NetError>> send(
      std::string method, std::optional<std::string> key, std::string body,
      std::string payload_hash = {}) const {
    // Named first: GCC 12 mishandles aggregate temporaries inside co_await.
    S3Call call{std::move(method), std::move(key), {}, {}, std::move(body), std::move(payload_hash)};
    co_return co_await send(std::move(call));
  }

  asio::awaitable<std::expected<net::HttpResponse, net::NetError>> send(S3Call call) const {
    if (!endpoint_)
      co_return std::unexpected(
          net::NetError{net::NetError::Kind::InvalidRequest, "malformed endpoint"});
    std::string path = endpoint_->prefix + "/" + aws_uri_encode(config_.bucket);
    if (call.key) path += "/" + encoded_key(*call.key);
    std::string payload_hash = std::move(call.payload_hash);
    if (payload_hash.empty()) payload_hash = core::hex_encode(core::sha256(call.body));
    std::string date = amz_date_now();
    SigV4Request sig{call.method, path, call.query,
                     {{"host", endpoint_->authority},
                      {"x-amz-content-sha256", payload_hash},
                      {"x-amz-date", date}},
                     payload_hash};
    for (const auto& h : call.headers) sig.headers.push_back(h);
    SigV4Key k{config_.access_key, config_.secret_key, config_.region, "s3"};
    net::HttpRequest req;
    req.method = call.method;
    req.url = endpoint_->scheme + "://" + endpoint_->authority + path + (call.query.empty() ? "" : "?" + call.query);
    req.headers = {{"Host", endpoint_->authority},
                   {"x-amz-content-sha256", payload_hash},
                   {"x-amz-date", date}};
    for (const auto& [name, value] : call.headers) req.headers.push_back({name, value});
    req.headers.push_back({"Authorization", sigv4_authorization(sig, k, date)});
    req.body = std::move(call.body);
    co_return co_await http_.send(std::move(req));
  }

  BlobConfig config_;
  net::HttpClient http_;
  std::optional<Endpoint> endpoint_;
  std::size_t sweep_page_;  // entries asked for in one listing page of the spool sweep
};

// ---- Spools: multipart uploads ------------------------------------------------

// The pieces gathered until a part is full; each full part goes up at once as
// a part of a multipart upload under a key of the spool's own
// ("spool/<time>-<random>"), so that at most about one part is held in memory.
// finish completes the upload; publish has the object store copy the object
// to the blob's key. A body of one part or less is kept and put whole at
// publish. Any failure aborts the upload; dropping the spool aborts an
// unfinished upload or deletes the finished object, in the background.
class S3BlobSpool final : public BlobSpool {
 public:
  explicit S3BlobSpool(std::shared_ptr<S3BlobStore> store) : store_(std::move(store)) {}

  ~S3BlobSpool() override {
    if (!executor_ || (upload_id_.empty() && !completed_)) return;
    asio::co_spawn(
        *executor_,
        [](std::shared_ptr<S3BlobStore> store, std::string key, std::string upload_id,
           bool completed) -> asio::awaitable<void> {
          if (completed) co_await store->delete_key(key);
          else co_await store->abort_upload(key, upload_id);
        }(store_, key_, upload_id_, completed_),
        asio::detached);
  }

  asio::awaitable<std::expected<void, StoreError>> write(std::string_view piece) override {
    if (failed_) co_return std::unexpected(*failed_);
    co_await digest_update(digest_, piece);
    // Filled up to exactly one part, which then leaves whole: no buffer ever
    // grows past a part.
    for (std::string_view rest = piece; !rest.empty();) {
      const std::size_t n = std::min(rest.size(), kPartBytes - held_.size());
      if (held_.size() + n > held_.capacity())
        held_.reserve(std::min(kPartBytes, std::max(held_.size() + n, 2 * held_.capacity())));
      held_.append(rest.substr(0, n));
      rest.remove_prefix(n);
      if (held_.size() == kPartBytes) {
        auto sent = co_await send_part(std::exchange(held_, std::string()));
        if (!sent) co_return std::unexpected(std::move(sent).error());
      }
    }
    co_return std::expected<void, StoreError>{};
  }

  asio::awaitable<std::expected<BlobId, StoreError>> finish() override {
    if (failed_) co_return std::unexpected(*failed_);
    id_ = BlobId::from_raw(digest_.finish());
    if (!upload_id_.empty()) {
      if (!held_.empty()) {
        auto sent = co_await send_part(std::exchange(held_, std::string()));
        if (!sent) co_return std::unexpected(std::move(sent).error());
      }
      auto done = co_await store_->complete_upload(key_, upload_id_, etags_);
      if (!done) co_return std::unexpected(fail(std::move(done).error()));
      completed_ = true;
      upload_id_.clear();
    }
    co_return *id_;
  }

  asio::awaitable<std::expected<void, StoreError>> publish() override {
    if (failed_) co_return std::unexpected(*failed_);
    if (!id_) co_return std::unexpected(StoreError::blob("dispatch failure"));
    if (!completed_) {
      auto put = co_await store_->put(held_);
      if (!put) co_return std::unexpected(std::move(put).error());
      co_return std::expected<void, StoreError>{};
    }
    co_return co_await store_->copy_object(key_, id_->object_key());
  }

 private:
  asio::awaitable<std::expected<void, StoreError>> send_part(std::string part) {
    if (upload_id_.empty()) {
      executor_ = co_await asio::this_coro::executor;
      key_ = new_spool_key();
      auto created = co_await store_->create_upload(key_);
      if (!created) co_return std::unexpected(fail(std::move(created).error()));
      upload_id_ = std::move(*created);
    }
    auto etag = co_await store_->upload_part(key_, upload_id_, etags_.size() + 1, std::move(part));
    if (!etag) {
      co_await store_->abort_upload(key_, upload_id_);
      upload_id_.clear();
      co_return std::unexpected(fail(std::move(etag).error()));
    }
    etags_.push_back(std::move(*etag));
    co_return std::expected<void, StoreError>{};
  }

  StoreError fail(StoreError e) {
    failed_ = e;
    std::string().swap(held_);
    return e;
  }

  std::shared_ptr<S3BlobStore> store_;
  std::optional<asio::any_io_executor> executor_;
  core::Sha256 digest_;
  std::string held_;
  std::string key_;
  std::string upload_id_;  // of the upload in progress (none once completed or aborted)
  std::vector<std::string> etags_;
  bool completed_ = false;
  std::optional<BlobId> id_;
  std::optional<StoreError> failed_;
};

std::unique_ptr<BlobSpool> S3BlobStore::spool() { return std::make_unique<S3BlobSpool>(shared_from_this()); }

// ---- Readers: ranged downloads ------------------------------------------------

// What a download is checked by, a block at a time: each range fetched is
// made of whole blocks (but the object's last), so a range of any such size
// can be checked before anything of it is handed out.
constexpr std::size_t kCheckBlock = std::size_t{256} << 10;
static_assert(kPartBytes % kCheckBlock == 0 && kS3ReadPiece % kCheckBlock == 0);

// The digest of every block of `bytes` (which starts at a block boundary)
// appended to `blocks`.
asio::awaitable<void> digest_blocks(std::string_view bytes, std::vector<BlobId>& blocks) {
  for (std::size_t at = 0; at < bytes.size(); at += kCheckBlock)
    blocks.push_back(co_await digest_blob(bytes.substr(at, kCheckBlock)));
}

// The object read a range at a time, of the object version its first range
// came from (If-Match), each block of a range checked against the digest
// recorded for it while the whole object was checked against its id. A
// reader that keeps up fetches ranges of kPartBytes; once its caller limits
// its pieces below kS3ReadPiece without growing them (its client fell
// behind), it holds at most the block it is handing out and fetches one
// block at a time, until its pieces are allowed kS3ReadPiece again.
class S3BlobReader final : public BlobReader {
 public:
  S3BlobReader(std::shared_ptr<const S3BlobStore> store, BlobId id, std::uint64_t size, std::string etag,
               std::vector<BlobId> block_digests, std::string first)
      : store_(std::move(store)),
        id_(id),
        size_(size),
        etag_(std::move(etag)),
        block_digests_(std::move(block_digests)),
        range_(std::move(first)),
        read_to_(range_.size()) {}

  std::uint64_t size() const override { return size_; }

  asio::awaitable<std::expected<std::string, StoreError>> next() override {
    if (at_ >= range_.size()) {
      if (read_to_ >= size_) co_return std::string();
      const std::uint64_t length = std::min<std::uint64_t>(limited_ ? kCheckBlock : kPartBytes, size_ - read_to_);
      auto resp = co_await store_->get_range(id_.object_key(), read_to_, length, etag_);
      if (!resp) co_return std::unexpected(std::move(resp).error());
      if (resp->status != 206 || resp->body.size() != length)
        co_return std::unexpected(StoreError::blob("service error"));
      // read_to_ is at a block boundary: every range but a limited reader's
      // first ends at one, or at the end of the object.
      const std::string_view got(resp->body);
      for (std::size_t off = 0; off < got.size(); off += kCheckBlock) {
        const std::size_t block = static_cast<std::size_t>((read_to_ + off) / kCheckBlock);
        if (block >= block_digests_.size() ||
            co_await digest_blob(got.substr(off, kCheckBlock)) != block_digests_[block])
          co_return std::unexpected(StoreError::corruption("blob sha256 " + id_.hex()));
      }
      read_to_ += length;
      range_ = std::move(resp->body);
    }
    const std::size_t n = std::min(most_, range_.size() - at_);
    std::string piece = range_.substr(at_, n);
    at_ += n;
    if (at_ >= range_.size()) std::string().swap(range_), at_ = 0;
    co_return piece;
  }

  void limit_pieces(std::size_t most) override {
    most = std::clamp<std::size_t>(most, 1, kS3ReadPiece);
    // Growing pieces (and the first limit) are a client keeping up.
    limited_ = most < kS3ReadPiece && (limited_ || (asked_ != 0 && most <= asked_));
    asked_ = most;
    most_ = most;
    if (!limited_ || range_.size() - at_ <= kCheckBlock) return;
    // Keep only what is left of the block being handed out; the rest is
    // fetched again, a block at a time, as it is taken.
    const std::uint64_t from = read_to_ - (range_.size() - at_);
    const std::uint64_t block_end = std::min<std::uint64_t>((from / kCheckBlock + 1) * kCheckBlock, size_);
    std::string kept = range_.substr(at_, static_cast<std::size_t>(block_end - from));
    range_ = std::move(kept);
    at_ = 0;
    read_to_ = block_end;
  }

 private:
  std::shared_ptr<const S3BlobStore> store_;
  BlobId id_;
  std::uint64_t size_;
  std::string etag_;
  std::vector<BlobId> block_digests_;  // of each kCheckBlock of the object
  std::string range_;                  // the range being handed out
  std::uint64_t read_to_;              // where the range after it starts
  std::size_t at_ = 0;                 // what of range_ is handed out
  std::size_t most_ = kS3ReadPiece;    // of a piece (limit_pieces)
  std::size_t asked_ = 0;              // the last limit (0: none yet)
  bool limited_ = false;               // fetching a block at a time
};

asio::awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> S3BlobStore::open(BlobId id) {
  const std::string key = id.object_key();
  auto first = co_await get_range(key, 0, kPartBytes, {});
  if (!first) co_return std::unexpected(std::move(first).error());
  // An empty object has no range to give: read it whole.
  if (first->status == 416) {
    auto body = co_await get(id);
    if (!body) co_return std::unexpected(std::move(body).error());
    co_return memory_blob_reader(std::move(*body));
  }
  std::optional<std::uint64_t> size;
  if (first->status == 206) size = range_total(first->header("Content-Range"));
  else if (first->status == 200) size = first->body.size();  // the whole object, range or not
  if (!success(first->status)) co_return std::unexpected(StoreError::blob("service error"));
  if (!size || first->body.size() > *size || (first->body.size() < *size && first->body.size() != kPartBytes))
    co_return std::unexpected(StoreError::blob("response error"));
  std::string etag(first->header("ETag").value_or(""));
  // The whole object checked against its id before anything is handed out,
  // a range at a time; the digest of each block is kept for the reading.
  core::Sha256 whole;
  std::vector<BlobId> block_digests;
  block_digests.reserve(static_cast<std::size_t>((*size + kCheckBlock - 1) / kCheckBlock));
  co_await digest_update(whole, first->body);
  co_await digest_blocks(first->body, block_digests);
  for (std::uint64_t at = first->body.size(); at < *size;) {
    const std::uint64_t length = std::min<std::uint64_t>(kPartBytes, *size - at);
    auto resp = co_await get_range(key, at, length, etag);
    if (!resp) co_return std::unexpected(std::move(resp).error());
    if (resp->status != 206 || resp->body.size() != length)
      co_return std::unexpected(StoreError::blob("service error"));
    co_await digest_update(whole, resp->body);
    co_await digest_blocks(resp->body, block_digests);
    at += length;
  }
  if (BlobId::from_raw(whole.finish()) != id)
    co_return std::unexpected(StoreError::corruption("blob sha256 " + id.hex()));
  co_return std::make_unique<S3BlobReader>(shared_from_this(), id, *size, std::move(etag), std::move(block_digests),
                                           std::move(first->body));
}

}  // namespace

std::shared_ptr<BlobStore> connect_s3(BlobConfig config, net::HttpClient http) {
  return connect_s3(std::move(config), std::move(http), 1000);
}

std::shared_ptr<BlobStore> connect_s3(BlobConfig config, net::HttpClient http, std::size_t sweep_page) {
  return std::make_shared<S3BlobStore>(std::move(config), std::move(http), sweep_page);
}

asio::awaitable<void> run_spool_sweep(std::shared_ptr<BlobStore> blobs, std::chrono::seconds grace,
                                      std::chrono::seconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Far beyond any real grace, and no overflow below.
  const std::int64_t grace_ms = std::min<std::int64_t>(grace.count(), std::int64_t{1} << 40) * 1000;
  for (;;) {
    const SpoolSweepReport r = co_await blobs->sweep_spool(core::now_ms() - grace_ms);
    if (r.error || r.failed != 0)
      MIRVAK_WARN("mirvak_store::blob", "blob spool sweep incomplete; retrying next interval",
                  {"error", r.error ? r.error->to_string() : std::string("some left-overs could not be removed")},
                  {"uploads_aborted", r.uploads_aborted}, {"objects_deleted", r.objects_deleted},
                  {"failed", r.failed}, {"kept", r.kept});
    else if (r.uploads_aborted != 0 || r.objects_deleted != 0)
      MIRVAK_INFO("mirvak_store::blob", "blob spool left-overs removed", {"uploads_aborted", r.uploads_aborted},
                  {"objects_deleted", r.objects_deleted}, {"kept", r.kept});
    else
      MIRVAK_DEBUG("mirvak_store::blob", "blob spool sweep found nothing to remove", {"kept", r.kept});
    timer.expires_after(interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::shared_ptr<BlobStore> BlobStore::connect(BlobConfig config) {
  return connect_s3(std::move(config), net::HttpClient(s3_http_options()));
}

}  // namespace mirvak::store
