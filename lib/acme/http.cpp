// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "acme/http.hpp"

#include "net/http_client.hpp"

#include <charconv>
#include <chrono>

namespace mirvak::acme {

namespace asio = boost::asio;

namespace {

// Changes only A to Z and ignores the locale; other bytes pass through as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Accepts one leading '+' and then decimal digits only; an empty text or a lone '+' gives nothing.
std::optional<std::uint16_t> parse_u16(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so v cannot overflow however long the text is: for "65536" the last
    // step makes 65536 and is refused, and v never exceeds 655359.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// The length 3 is needed: built from the literal alone, the view would end at the NUL and NUL
// would not be searched for.
bool clean_field(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace

// Only the wanted name is lowered here, because request() stores the names already lowered. The
// view returned points into this Response and is valid only while its headers live unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
  const std::string want = lower_ascii(name);
  for (const auto& [n, v] : headers)
    if (n == want) return std::string_view(v);
  return std::nullopt;
}

// After the scheme, "host:8443/dir" splits into host "host", port 8443 and path "/dir"; "host"
// alone gives port 443 and path "/". The scheme must be written in lower case.
std::optional<SplitUrl> split_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  SplitUrl out;
  const auto slash = rest.find('/');
  // Without a slash, npos as the length takes the whole rest as the authority.
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A colon promises a port: "host:" is refused and does not fall back to 443.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto port = parse_u16(authority.substr(colon + 1));
    if (!port) return std::nullopt;
    out.port = *port;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  out.host = std::string(authority);
  return out;
}

// A null argument is replaced here once, so request() can pass both members on without testing
// them.
Requester::Requester(std::shared_ptr<const net::TrustStore> trust, std::shared_ptr<net::Connector> connector)
    : trust_(trust ? std::move(trust) : net::TrustStore::system()),
      connector_(connector ? std::move(connector) : net::Connector::system()) {}

asio::awaitable<std::expected<Response, HttpError>> Requester::request(std::string method, std::string url,
                                                                       std::optional<std::string> content_type,
                                                                       Headers extra,
                                                                       std::optional<std::string> body) const {
  auto split = split_https(url);
  // A space or line break in the method would alter the request line, so such a method is refused
  // before a request is assembled.
  if (!split || !clean_field(method) || method.empty() || method.find(' ') != std::string::npos)
    co_return std::unexpected(HttpError::BadUrl);
  net::HttpRequest req;
  req.method = method;
  // The URL as split: the host and port, then the path unchanged.
  req.url = "https://" + split->host + ":" + std::to_string(split->port) + split->path;
  req.headers.push_back({"User-Agent", "mirvak-acme/0.1"});
  req.headers.push_back({"Accept", "*/*"});
  req.headers.push_back({"Connection", "close"});
  if (content_type) req.headers.push_back({"Content-Type", *content_type});
  for (auto& [n, v] : extra) {
    // Extra headers are tested one by one as they are added; a bad one abandons the whole request,
    // and nothing has been sent yet.
    if (!clean_field(n) || !clean_field(v) || n.empty()) co_return std::unexpected(HttpError::BadUrl);
    req.headers.push_back({n, v});
  }
  // Must come before the body is moved out below, as it reads the body's size. A request with no
  // body, such as the DNS provider's DELETE, states a length of 0.
  if (method != "GET" && method != "HEAD")
    req.headers.push_back({"Content-Length", std::to_string(body ? body->size() : 0)});
  if (body) req.body = std::move(*body);

  // Three bounded steps: together at most 30 seconds.
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.tls_timeout = std::chrono::seconds(10);
  options.exchange_timeout = std::chrono::seconds(10);
  options.max_body = kMaxResponseBytes;
  // With no redirects allowed and no connection reused, each call stands alone, and the client can
  // be a local of this coroutine.
  options.max_redirects = 0;
  options.reuse_connections = false;
  options.user_agent = "mirvak-acme/0.1";
  net::HttpClient client(options, connector_, trust_);
  auto got = co_await client.send(std::move(req));
  if (!got) {
    using K = net::NetError::Kind;
    // Folds the network layer's kinds into the five of HttpError. Name resolution, TLS and blocked
    // destinations all count as Connect, and a kind not listed becomes Io.
    switch (got.error().kind) {
      case K::InvalidRequest: co_return std::unexpected(HttpError::BadUrl);
      case K::Timeout: co_return std::unexpected(HttpError::Timeout);
      case K::Resolve:
      case K::Connect:
      case K::Tls:
      case K::Blocked: co_return std::unexpected(HttpError::Connect);
      case K::TooLarge: co_return std::unexpected(HttpError::ResponseTooLarge);
      default: co_return std::unexpected(HttpError::Io);
    }
  }
  Response out;
  out.status = static_cast<std::uint16_t>(got->status);
  for (auto& h : got->headers) {
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return std::string(s);
    };
    // Response::header compares against lowered names, so lowering them here is what makes its
    // lookup ignore letter case. Values keep their case and lose only outer spaces and tabs.
    out.headers.emplace_back(lower_ascii(trim(h.name)), trim(h.value));
  }
  out.body = std::move(got->body);
  co_return out;
}

}  // namespace mirvak::acme
