#include "net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

namespace mirvak::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

NetError err(NetError::Kind kind, std::string message) { return NetError{kind, std::move(message)}; }

struct Target {
  bool tls = false;
  std::string host;       // name or address literal, no brackets
  std::uint16_t port = 0;
  std::string authority;  // Host header: host as written in the URL, plus an explicit port
  std::string resource;   // path and query
  std::string origin;     // scheme://authority, to tell whether a redirect leaves it
};

std::expected<Target, NetError> parse_target(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(err(NetError::Kind::InvalidRequest, "malformed URL"));
  const auto& u = *parsed;
  Target t;
  if (iequals(u.scheme(), "https"))
    t.tls = true;
  else if (!iequals(u.scheme(), "http"))
    return std::unexpected(err(NetError::Kind::InvalidRequest, "URL scheme is not http or https"));
  if (u.has_userinfo())
    return std::unexpected(err(NetError::Kind::InvalidRequest, "URL carries credentials"));
  t.host = u.host_address();
  if (t.host.empty()) return std::unexpected(err(NetError::Kind::InvalidRequest, "URL has no host"));
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0)
      return std::unexpected(err(NetError::Kind::InvalidRequest, "URL has an invalid port"));
    t.port = u.port_number();
  } else {
    t.port = t.tls ? 443 : 80;
  }
  t.authority = std::string(u.encoded_host_and_port());
  t.resource = std::string(u.encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
  t.origin = fmt::format("{}://{}", t.tls ? "https" : "http", t.authority);
  return t;
}

bool safe_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' &&
           c != '<' && c != '>' && c != '@' && c != '[' && c != ']' && c != '\\' && c != '"' &&
           c != '/' && c != '?' && c != '=' && c != '{' && c != '}';
  });
}

bool safe_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

NetError io_error(const boost::system::error_code& ec, std::string_view step) {
  if (ec == beast::error::timeout)
    return err(NetError::Kind::Timeout, std::string(step));
  if (ec == http::error::body_limit)
    return err(NetError::Kind::TooLarge, "response body exceeds the limit");
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return err(NetError::Kind::TooLarge, "response header exceeds the limit");
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated || ec == http::error::partial_message)
    return err(NetError::Kind::Io, fmt::format("{}: connection closed early", step));
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return err(NetError::Kind::Protocol, fmt::format("{}: {}", step, ec.message()));
  return err(NetError::Kind::Io, fmt::format("{}: {}", step, ec.message()));
}

struct Exchange {
  const HttpRequest& request;
  const HttpClientOptions& options;
  const Target& target;
};

http::request<http::string_body> build(const Exchange& x) {
  http::request<http::string_body> req;
  req.method_string(x.request.method);
  req.target(x.target.resource);
  req.version(11);
  bool has_host = false, has_ua = false, has_conn = false, has_length = false;
  for (const auto& h : x.request.headers) {
    if (iequals(h.name, "host")) has_host = true;
    if (iequals(h.name, "user-agent")) has_ua = true;
    if (iequals(h.name, "connection")) has_conn = true;
    if (iequals(h.name, "content-length")) has_length = true;
    req.insert(h.name, h.value);
  }
  if (!has_host) req.set(http::field::host, x.target.authority);
  if (!has_ua && !x.options.user_agent.empty()) req.set(http::field::user_agent, x.options.user_agent);
  if (!has_conn) req.set(http::field::connection, "close");
  req.body() = x.request.body;
  if (!has_length) {
    auto m = req.method();
    bool carries = !x.request.body.empty() || m == http::verb::put || m == http::verb::post ||
                   m == http::verb::patch;
    if (carries) req.content_length(x.request.body.size());
  }
  return req;
}

template <class Stream>
asio::awaitable<std::expected<HttpResponse, NetError>> exchange_on(Stream& stream,
                                                                  beast::tcp_stream& layer,
                                                                  const Exchange& x) {
  layer.expires_after(x.options.exchange_timeout);
  auto req = build(x);
  auto [wec, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return std::unexpected(io_error(wec, "sending the request"));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(x.options.max_body);
  parser.header_limit(x.options.max_header);
  if (iequals(x.request.method, "HEAD")) parser.skip(true);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read;
  // A body delimited by the end of the connection ends with a TLS close that
  // some servers skip; the parser tells whether the message is complete.
  if (rec && !(rec == asio::ssl::error::stream_truncated && parser.is_done()))
    co_return std::unexpected(io_error(rec, "receiving the response"));
  layer.expires_never();

  auto msg = parser.release();
  HttpResponse resp;
  resp.status = msg.result_int();
  resp.reason = std::string(msg.reason());
  for (const auto& f : msg) resp.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  resp.body = std::move(msg.body());
  co_return resp;
}

std::string tls_failure(const boost::system::error_code& ec, SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return fmt::format("certificate verification failed: {}", X509_verify_cert_error_string(verify));
  return ec.message();
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

struct HttpClient::Impl {
  static asio::awaitable<std::expected<HttpResponse, NetError>> send(
      std::shared_ptr<const Impl> impl, HttpRequest request, HttpClientOptions options);

  HttpClientOptions options;
  std::shared_ptr<Connector> connector;
  std::shared_ptr<const TrustStore> trust;

  asio::awaitable<std::expected<HttpResponse, NetError>> once(const HttpRequest& request,
                                                             const HttpClientOptions& options,
                                                             const Target& target) const {
    if (!safe_token(request.method))
      co_return std::unexpected(err(NetError::Kind::InvalidRequest, "invalid method"));
    for (const auto& h : request.headers)
      if (!safe_token(h.name) || !safe_value(h.value))
        co_return std::unexpected(err(NetError::Kind::InvalidRequest, "invalid header"));

    auto socket = co_await connector->connect(target.host, target.port, options.connect_timeout);
    if (!socket) co_return std::unexpected(std::move(socket).error());
    beast::tcp_stream layer(std::move(*socket));
    Exchange x{request, options, target};
    if (!target.tls) co_return co_await exchange_on(layer, layer, x);

    asio::ssl::stream<beast::tcp_stream&> tls(layer, trust->context());
    SSL* ssl = tls.native_handle();
    boost::system::error_code addr_ec;
    auto literal = asio::ip::make_address(target.host, addr_ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!addr_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, target.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
    }
    (void)literal;
    tls.set_verify_mode(asio::ssl::verify_peer);
    layer.expires_after(options.tls_timeout);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
    if (hec == beast::error::timeout)
      co_return std::unexpected(err(NetError::Kind::Timeout, "TLS handshake"));
    if (hec) co_return std::unexpected(err(NetError::Kind::Tls, tls_failure(hec, ssl)));
    co_return co_await exchange_on(tls, layer, x);
  }
};

HttpClient::HttpClient(HttpClientOptions options, std::shared_ptr<Connector> connector,
                       std::shared_ptr<const TrustStore> trust) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->connector = connector ? std::move(connector) : Connector::system();
  impl->trust = trust ? std::move(trust) : TrustStore::system();
  impl_ = std::move(impl);
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

asio::awaitable<std::expected<HttpResponse, NetError>> HttpClient::send(HttpRequest request) const {
  co_return co_await send(std::move(request), impl_->options);
}

asio::awaitable<std::expected<HttpResponse, NetError>> HttpClient::send(
    HttpRequest request, HttpClientOptions options) const {
  // The exchange runs on a strand of its own: the time-out timers of the
  // stream complete on whichever runtime thread is free, and must never run
  // at the same time as the stream's reads and writes.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, Impl::send(impl_, std::move(request), std::move(options)),
                                    asio::use_awaitable);
}

asio::awaitable<std::expected<HttpResponse, NetError>> HttpClient::Impl::send(
    std::shared_ptr<const Impl> impl, HttpRequest request, HttpClientOptions options) {
  try {
    for (unsigned hop = 0;; ++hop) {
      auto target = parse_target(request.url);
      if (!target) co_return std::unexpected(std::move(target).error());
      auto resp = co_await impl->once(request, options, *target);
      if (!resp || options.max_redirects == 0) co_return resp;
      unsigned s = resp->status;
      if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) co_return resp;
      auto location = resp->header("location");
      if (!location) co_return resp;
      if (hop >= options.max_redirects)
        co_return std::unexpected(err(NetError::Kind::Redirect, "too many redirects"));
      auto ref = boost::urls::parse_uri_reference(*location);
      if (!ref)
        co_return std::unexpected(err(NetError::Kind::Protocol, "malformed redirect location"));
      boost::urls::url next(request.url);
      next.remove_fragment();
      if (auto r = next.resolve(*ref); !r)
        co_return std::unexpected(err(NetError::Kind::Protocol, "malformed redirect location"));
      next.remove_fragment();
      auto next_target = parse_target(next.buffer());
      if (!next_target) co_return std::unexpected(std::move(next_target).error());
      if (next_target->origin != target->origin) {
        // Credentials are for the origin they were given to.
        std::erase_if(request.headers, [](const HttpHeader& h) {
          return iequals(h.name, "authorization") || iequals(h.name, "cookie") ||
                 iequals(h.name, "host");
        });
      }
      if (s == 303 || ((s == 301 || s == 302) && iequals(request.method, "POST"))) {
        if (!iequals(request.method, "HEAD")) request.method = "GET";
        request.body.clear();
        std::erase_if(request.headers, [](const HttpHeader& h) {
          return iequals(h.name, "content-length") || iequals(h.name, "content-type");
        });
      }
      request.url = std::string(next.buffer());
    }
  } catch (const std::exception& e) {
    co_return std::unexpected(err(NetError::Kind::Io, e.what()));
  }
}

}  // namespace mirvak::net
