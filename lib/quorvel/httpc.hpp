// A minimal HTTP/1.1 client for the server's own plain listeners (the admin
// API, the metrics page, the JMAP probe): one request per connection with
// "Connection: close", read until the server closes. No TLS, no redirects,
// no cookies, bounded time and size.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::quorvel::httpc {

inline constexpr std::size_t kRawCap = 4259840;   // head and body as received
inline constexpr std::size_t kBodyCap = 4194304;  // body after decoding
inline constexpr int kConnectTimeoutSecs = 5;
inline constexpr int kIoTimeoutSecs = 15;
// The whole answer to one request, however slowly it arrives.
inline constexpr int kRequestDeadlineSecs = 30;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;

  // The body as one JSON value.
  std::expected<boost::json::value, std::string> json() const;
};

// addr is "host:port" ("[v6]:port" for an IPv6 literal). Any status is a success.
// A request that carries a secret (a client secret, a bearer token) is sent
// only once the listener at addr is known to be the server's
// (listener_owner::refusal); otherwise nothing is written and the refusal
// is the error.
std::expected<HttpResponse, std::string> request(const std::string& addr, std::string_view method,
                                                 std::string_view path, const Headers& headers,
                                                 const std::optional<std::string>& body, bool carries_secret = false);
std::expected<HttpResponse, std::string> parse_response(std::string_view raw);
std::expected<std::string, std::string> decode_chunked(std::string_view bytes);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Percent-encodes everything but ASCII letters, digits and "-._~" (a path segment or query value).
std::string percent_encode(std::string_view s);

}  // namespace mirvak::quorvel::httpc
