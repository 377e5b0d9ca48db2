// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames
// once their allocation and release are inlined into one function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "store/blobs/s3.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "store/blobs/sigv4.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <optional>

namespace mirvak::store {

namespace asio = boost::asio;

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

// The <Code> of an S3 error document, when there is one.
std::string error_code(std::string_view body) {
  auto start = body.find("<Code>");
  if (start == std::string_view::npos) return {};
  start += 6;
  auto end = body.find("</Code>", start);
  if (end == std::string_view::npos || end - start > 128) return {};
  std::string code(body.substr(start, end - start));
  bool plain = !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
  return plain ? code : std::string{};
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
  std::string scheme(u->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  Endpoint ep{scheme, std::string(u->encoded_host_and_port()), std::string(u->encoded_path())};
  while (!ep.prefix.empty() && ep.prefix.back() == '/') ep.prefix.pop_back();
  return ep;
}

class S3BlobStore final : public BlobStore {
 public:
  S3BlobStore(BlobConfig config, net::HttpClient http)
      : config_(std::move(config)), http_(std::move(http)), endpoint_(parse_endpoint(config_.endpoint)) {}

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

 private:
  // payload_hash: the lower-case hex SHA-256 of body when the caller has it.
  asio::awaitable<std::expected<net::HttpResponse, net::NetError>> send(
      std::string method, std::optional<std::string> key, std::string body,
      std::string payload_hash = {}) const {
    if (!endpoint_)
      co_return std::unexpected(
          net::NetError{net::NetError::Kind::InvalidRequest, "malformed endpoint"});
    std::string path = endpoint_->prefix + "/" + aws_uri_encode(config_.bucket);
    if (key) {
      // Object keys are "blobs/xx/<hex>": their slashes stay path separators.
      path += "/";
      std::string_view k = *key;
      for (std::size_t start = 0;;) {
        auto slash = k.find('/', start);
        path += aws_uri_encode(k.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        path += '/';
        start = slash + 1;
      }
    }
    if (payload_hash.empty()) payload_hash = core::hex_encode(core::sha256(body));
    std::string date = amz_date_now();
    SigV4Request sig{method, path, "",
                     {{"host", endpoint_->authority},
                      {"x-amz-content-sha256", payload_hash},
                      {"x-amz-date", date}},
                     payload_hash};
    SigV4Key k{config_.access_key, config_.secret_key, config_.region, "s3"};
    net::HttpRequest req;
    req.method = method;
    req.url = endpoint_->scheme + "://" + endpoint_->authority + path;
    req.headers = {{"Host", endpoint_->authority},
                   {"x-amz-content-sha256", payload_hash},
                   {"x-amz-date", date},
                   {"Authorization", sigv4_authorization(sig, k, date)}};
    req.body = std::move(body);
    co_return co_await http_.send(std::move(req));
  }

  BlobConfig config_;
  net::HttpClient http_;
  std::optional<Endpoint> endpoint_;
};

}  // namespace

std::shared_ptr<BlobStore> connect_s3(BlobConfig config, net::HttpClient http) {
  return std::make_shared<S3BlobStore>(std::move(config), std::move(http));
}

std::shared_ptr<BlobStore> BlobStore::connect(BlobConfig config) {
  return connect_s3(std::move(config), net::HttpClient(s3_http_options()));
}

}  // namespace mirvak::store
