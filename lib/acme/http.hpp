// The ACME client's HTTPS requester: one request per connection, no
// redirects followed, the answer capped at 524288 bytes, the whole exchange
// (connection set-up included) bounded by 30 seconds. Status codes are never
// errors: the caller examines them.
//
//   acme::Requester http(trust);   // trust: the system roots (+ an extra CA)
//   auto r = co_await http.request("GET", url, std::nullopt, {}, std::nullopt);
//   if (r && r->status == 200) use(r->body);
//
// Server certificates are verified against the requester's TrustStore.
#pragma once

#include "acme/error.hpp"
#include "net/connector.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::acme {

inline constexpr std::size_t kMaxResponseBytes = 524288;

struct Response {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in arrival order
  std::string body;

  // The first header of that name (any letter case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct SplitUrl {
  std::string host;
  std::uint16_t port = 443;
  std::string path;  // always begins with "/"
};

// "https://host[:port][/path...]"; nothing when refused.
std::optional<SplitUrl> split_https(std::string_view url);

using Headers = std::vector<std::pair<std::string, std::string>>;

class Requester {
 public:
  // Null trust store: the system roots. Null connector: the system connector.
  explicit Requester(std::shared_ptr<const net::TrustStore> trust = nullptr,
                     std::shared_ptr<net::Connector> connector = nullptr);

  // Header names and values must not hold CR, LF or NUL (refused as BadUrl
  // before anything is sent).
  boost::asio::awaitable<std::expected<Response, HttpError>> request(
      std::string method, std::string url, std::optional<std::string> content_type, Headers extra,
      std::optional<std::string> body) const;

 private:
  std::shared_ptr<const net::TrustStore> trust_;
  std::shared_ptr<net::Connector> connector_;
};

}  // namespace mirvak::acme
