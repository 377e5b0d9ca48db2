/*
 * Sends HTTP/1.1 requests over plain TCP or TLS, following redirects and reusing idle connections.
 * The send loop parses the URL, makes one attempt per hop and rewrites the request for the next
 * hop. An attempt takes an idle connection from the pool or opens one, then writes the request and
 * reads the response on that connection's strand. A connection has one owner at a time: it moves
 * through the exchange and comes back only if it can carry another request. Each io_context
 * remembers the pools that hold its connections, so it can empty them at shutdown.
 */
#include "net/http_client.hpp"

#include "core/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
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
#include <map>
#include <mutex>

#include <poll.h>
#include <cctype>

namespace mirvak::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

using core::iequals;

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

// Applied to methods and header names. Blanks, control characters, separators and bytes outside
// ASCII are refused because they would change how the request line or header line is split. An
// empty text is refused too.
bool safe_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' &&
           c != '<' && c != '>' && c != '@' && c != '[' && c != ']' && c != '\\' && c != '"' &&
           c != '/' && c != '?' && c != '=' && c != '{' && c != '}';
  });
}

// A line break inside a value would end the header and let the rest pass as another header. An
// empty value is accepted.
bool safe_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Maps a transport or parser error to the kind callers see; step says what was being done. The
// order matters: the size limits and early ends share a category with the other parser errors, so
// they must be picked out before the category test.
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
  // bad_version serves only to get hold of the HTTP error category; whatever parser error is left
  // counts as a protocol error.
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return err(NetError::Kind::Protocol, fmt::format("{}: {}", step, ec.message()));
  return err(NetError::Kind::Io, fmt::format("{}: {}", step, ec.message()));
}

// Holds references only, so the coroutine that creates it must stay suspended until all work on
// the exchange is done.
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
    // insert, unlike set, keeps repeated headers as separate lines. Headers from the caller come
    // first, and the defaults below fill in only what is missing.
    req.insert(h.name, h.value);
  }
  if (!has_host) req.set(http::field::host, x.target.authority);
  if (!has_ua && !x.options.user_agent.empty()) req.set(http::field::user_agent, x.options.user_agent);
  if (!has_conn && !x.options.reuse_connections) req.set(http::field::connection, "close");
  req.body() = x.request.body;
  // A POST with an empty body still announces "Content-Length: 0", while a GET without a body
  // announces nothing. A length given by the caller is left as it is.
  if (!has_length) {
    auto m = req.method();
    bool carries = !x.request.body.empty() || m == http::verb::put || m == http::verb::post ||
                   m == http::verb::patch;
    if (carries) req.content_length(x.request.body.size());
  }
  return req;
}

using Strand = asio::strand<asio::any_io_executor>;

// One open connection. Every operation on it runs on its strand: the stream's
// time-out timer completes on whichever runtime thread is free and must never
// run at the same time as the stream's reads and writes.
struct Connection {
  explicit Connection(Strand s) : strand(std::move(s)) {}
  Strand strand;
  std::optional<beast::tcp_stream> layer;
  std::unique_ptr<asio::ssl::stream<beast::tcp_stream&>> tls;  // after layer: destroyed first
  // May hold bytes read past the end of a response, so it belongs to the connection and not to a
  // single exchange.
  beast::flat_buffer buffer;
  // Set when the connection enters the pool; it has no meaning before that.
  std::chrono::steady_clock::time_point idle_since;
};

// What one exchange on a connection gave: the response or the failure, the
// connection when it may carry another request, and whether a reused
// connection turned out closed before the server saw the request.
struct Outcome {
  std::expected<HttpResponse, NetError> result = std::unexpected(NetError{NetError::Kind::Io, ""});
  std::unique_ptr<Connection> keep;
  bool stale = false;
};

// The ways in which a connection closed while idle shows up on its next use. The result only marks
// a connection as stale; the error reported to the caller comes from io_error.
bool closed_by_peer(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

// The stream is the TLS layer or the TCP layer of conn itself, so conn must be held for as long as
// the stream is used. Every return that does not move conn into the outcome closes the connection.
template <class Stream>
asio::awaitable<Outcome> exchange_on(Stream& stream, std::unique_ptr<Connection> conn,
                                     const Exchange& x, bool reused) {
  Outcome out;
  beast::tcp_stream& layer = *conn->layer;
  // Armed once, so writing the request and reading the whole response share this one time-out.
  layer.expires_after(x.options.exchange_timeout);
  auto req = build(x);
  auto [wec, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) {
    out.stale = reused && closed_by_peer(wec);
    out.result = std::unexpected(io_error(wec, "sending the request"));
    co_return out;
  }

  http::response_parser<http::string_body> parser;
  parser.body_limit(x.options.max_body);
  parser.header_limit(x.options.max_header);
  // The answer to HEAD may announce a length but carries no body; without this the parser would
  // wait for bytes that never come.
  if (iequals(x.request.method, "HEAD")) parser.skip(true);
  auto [rec, read] =
      co_await http::async_read(stream, conn->buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read;
  // A body delimited by the end of the connection ends with a TLS close that
  // some servers skip; the parser tells whether the message is complete.
  if (rec && !(rec == asio::ssl::error::stream_truncated && parser.is_done())) {
    // If even part of a response arrived, the server has seen the request, so the connection does
    // not count as stale.
    out.stale = reused && !parser.got_some() && closed_by_peer(rec);
    out.result = std::unexpected(io_error(rec, "receiving the response"));
    co_return out;
  }
  layer.expires_never();

  // Evaluated before release() moves the message out of the parser. Bytes left in the buffer would
  // be taken for the start of the next response, so such a connection is not kept.
  bool reusable = !rec && x.options.reuse_connections && parser.keep_alive() &&
                  conn->buffer.size() == 0;
  auto msg = parser.release();
  HttpResponse resp;
  resp.status = msg.result_int();
  resp.reason = std::string(msg.reason());
  for (const auto& f : msg) resp.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  resp.body = std::move(msg.body());
  out.result = std::move(resp);
  if (reusable) out.keep = std::move(conn);
  co_return out;
}

asio::awaitable<Outcome> exchange(std::unique_ptr<Connection> conn, const Exchange& x, bool reused) {
  if (conn->tls) {
    // The reference is taken before conn is moved, because the order in which arguments are
    // evaluated is not fixed. It stays valid since moving the pointer leaves the connection where
    // it is.
    auto& tls = *conn->tls;
    co_return co_await exchange_on(tls, std::move(conn), x, reused);
  }
  auto& layer = *conn->layer;
  co_return co_await exchange_on(layer, std::move(conn), x, reused);
}

// Methods that may be sent twice with the same effect. POST and PATCH are left out, since the
// server may already have acted on the first copy.
bool idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS"})
    if (iequals(method, m)) return true;
  return false;
}

// Idle connections per origin. A connection is handed out only while it is
// young enough and the peer has neither closed it nor sent anything.
class Pool {
 public:
  static constexpr std::size_t kMaxIdlePerOrigin = 16;
  static constexpr auto kMaxIdle = std::chrono::seconds(20);

  // Hands out the connection returned last, the one most likely to be still open. With connections
  // idle for 25 s and 3 s, the second is taken and the first stays until a later call reaches it
  // and drops it. Gives null when none is usable.
  std::unique_ptr<Connection> take(const std::string& origin) {
    std::vector<std::unique_ptr<Connection>> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    auto it = idle_.find(origin);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    auto now = std::chrono::steady_clock::now();
    while (!list.empty()) {
      auto conn = std::move(list.back());
      list.pop_back();
      if (now - conn->idle_since < kMaxIdle && quiet(*conn)) return conn;
      dropped.push_back(std::move(conn));
    }
    return nullptr;
  }

  void give(const std::string& origin, std::unique_ptr<Connection> conn);

  // Closes every idle connection.
  void clear() {
    // Declared before the lock, so the connections are closed after the mutex is released.
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(idle_);
  }

 private:
  // Nothing to read (no data, no close) on an idle connection.
  static bool quiet(Connection& conn) {
    pollfd p{conn.layer->socket().native_handle(), POLLIN, 0};
    // With a time-out of 0 this returns at once. Waiting data, a close by the peer and an error
    // all give a non-zero result, so each of them disqualifies the connection.
    return ::poll(&p, 1, 0) == 0;
  }

  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

// Idle sockets must not outlive the io_context they belong to: each context
// that has connections in a pool closes that pool's idle connections when it
// shuts down (before its socket service goes away).
class ClientPools final : public asio::execution_context::service {
 public:
  using key_type = ClientPools;
  // use_service finds the service by this id and creates it on first use, one for each context.
  static inline asio::execution_context::id id;

  explicit ClientPools(asio::execution_context& ctx) : service(ctx) {}

  // Can be called for every returned connection: a pool already listed is not added again, and
  // entries of destroyed pools are removed before a new one is added. The weak pointers leave the
  // lifetime of a pool to its client.
  void enrol(const std::shared_ptr<Pool>& pool) {
    std::lock_guard lock(mu_);
    for (const auto& w : pools_)
      if (w.lock() == pool) return;
    std::erase_if(pools_, [](const std::weak_ptr<Pool>& w) { return w.expired(); });
    pools_.push_back(pool);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Pool>> pools;
    {
      std::lock_guard lock(mu_);
      // The list is taken out under the lock and the pools are cleared without it, so this mutex
      // is never held while a pool's own is being locked.
      pools.swap(pools_);
    }
    for (auto& w : pools)
      if (auto p = w.lock()) p->clear();
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Pool>> pools_;
};

std::string tls_failure(const boost::system::error_code& ec, SSL* ssl) {
  // A rejected chain leaves its reason here, which says more than the general handshake error. For
  // other failures the result is still X509_V_OK and the error code's own text is used.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return fmt::format("certificate verification failed: {}", X509_verify_cert_error_string(verify));
  return ec.message();
}

}  // namespace

// Gives the first match when a header is repeated. The view points into this response and is valid
// only while its headers stay unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

struct HttpClient::Impl {
  // Takes the shared pointer by value, so the pool, connector and trust store outlive a client
  // that is destroyed while a request is under way.
  static asio::awaitable<std::expected<HttpResponse, NetError>> send(
      std::shared_ptr<const Impl> impl, HttpRequest request, HttpClientOptions options);

  HttpClientOptions options;
  std::shared_ptr<Connector> connector;
  std::shared_ptr<const TrustStore> trust;
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();

  void keep(const std::string& origin, std::unique_ptr<Connection> conn) const {
    auto& ctx = asio::query(conn->strand.get_inner_executor(), asio::execution::context);
    // Enrolment comes before the pool receives the connection; in the other order, a context
    // shutting down in between would not know which pool to empty.
    asio::use_service<ClientPools>(ctx).enrol(pool);
    pool->give(origin, std::move(conn));
  }

  // Runs on the new connection's strand: connect, TLS, then the exchange.
  asio::awaitable<Outcome> open_and_exchange(Strand strand, const Exchange& x) const {
    Outcome out;
    const Target& target = x.target;
    // Connecting, the TLS handshake and the exchange each have their own time-out, so a request on
    // a new connection can take up to the sum of the three.
    auto socket = co_await connector->connect(target.host, target.port, x.options.connect_timeout);
    if (!socket) {
      out.result = std::unexpected(std::move(socket).error());
      co_return out;
    }
    auto conn = std::make_unique<Connection>(strand);
    {
      // Whatever executor the connector used, the connection lives on its strand.
      auto protocol = socket->local_endpoint().protocol();
      // A socket stays bound to its executor, so the descriptor is released and given to a new
      // socket on the strand. The protocol is read beforehand, while the old socket still owns the
      // descriptor.
      asio::ip::tcp::socket own(strand);
      own.assign(protocol, socket->release());
      conn->layer.emplace(std::move(own));
    }
    if (!target.tls) co_return co_await exchange(std::move(conn), x, false);

    // The TLS stream refers to the layer inside the connection, which therefore must not change
    // its address; holding the connection by unique_ptr ensures that.
    conn->tls = std::make_unique<asio::ssl::stream<beast::tcp_stream&>>(*conn->layer, trust->context());
    auto& tls = *conn->tls;
    SSL* ssl = tls.native_handle();
    boost::system::error_code addr_ec;
    (void)asio::ip::make_address(target.host, addr_ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // The name must be set before the handshake, or any certificate with a valid chain would pass
    // whatever host it names. An address literal is matched against the certificate's IP entries
    // and sends no SNI, which carries only host names. For names, partial wildcards such as
    // "w*.example.org" are refused, and length 0 means a null-terminated string.
    if (!addr_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, target.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
    }
    tls.set_verify_mode(asio::ssl::verify_peer);
    conn->layer->expires_after(x.options.tls_timeout);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
    if (hec == beast::error::timeout) {
      out.result = std::unexpected(err(NetError::Kind::Timeout, "TLS handshake"));
      co_return out;
    }
    if (hec) {
      out.result = std::unexpected(err(NetError::Kind::Tls, tls_failure(hec, ssl)));
      co_return out;
    }
    co_return co_await exchange(std::move(conn), x, false);
  }

  // One request to one target: on an idle connection of the pool when there
  // is one (again on a new connection when that one proves closed and the
  // method may be repeated), else on a new connection.
  asio::awaitable<std::expected<HttpResponse, NetError>> once(const HttpRequest& request,
                                                             const HttpClientOptions& options,
                                                             const Target& target) const {
    // The method and headers are checked before the pool or network is touched, so a bad request
    // costs no connection.
    if (!safe_token(request.method))
      co_return std::unexpected(err(NetError::Kind::InvalidRequest, "invalid method"));
    for (const auto& h : request.headers)
      if (!safe_token(h.name) || !safe_value(h.value))
        co_return std::unexpected(err(NetError::Kind::InvalidRequest, "invalid header"));

    Exchange x{request, options, target};
    const std::string origin = fmt::format("{}|{}|{}", target.tls ? "https" : "http", target.host, target.port);
    if (options.reuse_connections) {
      if (auto conn = pool->take(origin)) {
        // Copied out first, because conn is moved away in the same call that needs the strand.
        Strand strand = conn->strand;
        Outcome out = co_await asio::co_spawn(strand, exchange(std::move(conn), x, true),
                                              asio::use_awaitable);
        if (out.keep) keep(origin, std::move(out.keep));
        // A GET that hit a closed idle connection goes on to a new one below, while a POST returns
        // its error. There is at most one repeat, as an exchange on a new connection is never
        // marked stale.
        if (!out.stale || !idempotent(request.method)) co_return std::move(out.result);
      }
    }
    // Each new connection gets its own strand and keeps it in the pool, so later requests run on
    // it whichever task sends them.
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    Outcome out = co_await asio::co_spawn(strand, open_and_exchange(strand, x), asio::use_awaitable);
    if (out.keep) keep(origin, std::move(out.keep));
    co_return std::move(out.result);
  }
};

// Restarts the idle clock on every return. When the origin already has 16 idle connections, the
// new one is not stored and closes when this function ends.
void Pool::give(const std::string& origin, std::unique_ptr<Connection> conn) {
  conn->idle_since = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto& list = idle_[origin];
  if (list.size() < kMaxIdlePerOrigin) list.push_back(std::move(conn));
}

HttpClient::HttpClient(HttpClientOptions options, std::shared_ptr<Connector> connector,
                       std::shared_ptr<const TrustStore> trust) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  // A null connector or trust store selects the system-wide one.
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
  // The options passed in replace the client's own for this call, while connector, trust store and
  // pool remain shared.
  co_return co_await Impl::send(impl_, std::move(request), std::move(options));
}

asio::awaitable<std::expected<HttpResponse, NetError>> HttpClient::Impl::send(
    std::shared_ptr<const Impl> impl, HttpRequest request, HttpClientOptions options) {
  try {
    // With max_redirects at 2, hops 0 and 1 may be followed and a redirect at hop 2 is an error,
    // so at most three targets are asked. With 0, the redirect response itself goes back to the
    // caller.
    for (unsigned hop = 0;; ++hop) {
      auto target = parse_target(request.url);
      if (!target) co_return std::unexpected(std::move(target).error());
      auto resp = co_await impl->once(request, options, *target);
      if (!resp || options.max_redirects == 0) co_return resp;
      unsigned s = resp->status;
      if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) co_return resp;
      auto location = resp->header("location");
      // Without a location there is nowhere to go, so the response is returned as it came.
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
      // The location can bring in a fragment of its own, which parse_target would refuse.
      next.remove_fragment();
      auto next_target = parse_target(next.buffer());
      if (!next_target) co_return std::unexpected(std::move(next_target).error());
      if (next_target->origin != target->origin) {
        // Credentials are for the origin they were given to.
        std::erase_if(request.headers, [](const HttpHeader& h) {
          // A Host header set by the caller names the old server, so it goes too and build()
          // derives a new one from the new URL.
          return iequals(h.name, "authorization") || iequals(h.name, "cookie") ||
                 iequals(h.name, "host");
        });
      }
      // A 303 turns any method but HEAD into GET, and a 301 or 302 does so for POST only. In the
      // other cases, such as 307 or a PUT answered with 302, method and body are sent again
      // unchanged.
      if (s == 303 || ((s == 301 || s == 302) && iequals(request.method, "POST"))) {
        if (!iequals(request.method, "HEAD")) request.method = "GET";
        request.body.clear();
        // These headers described the body just removed; a leftover length would make the server
        // wait for bytes that are not sent.
        std::erase_if(request.headers, [](const HttpHeader& h) {
          return iequals(h.name, "content-length") || iequals(h.name, "content-type");
        });
      }
      request.url = std::string(next.buffer());
    }
  } catch (const std::exception& e) {
    // Some calls on the way report failure by throwing, such as local_endpoint() on the new
    // socket; callers still get a NetError.
    co_return std::unexpected(err(NetError::Kind::Io, e.what()));
  }
}

}  // namespace mirvak::net
