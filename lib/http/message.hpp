// Requests and responses of the HTTP server framework, the same for HTTP/1.1
// and HTTP/2.
//
// A handler receives a Request whose head (method, target, headers) is read
// and whose body is still on the wire: it reads the body itself, whole
// (read_body, bounded by the route's body limit) or piece by piece
// (read_chunk, for large uploads). The extractors in extract.hpp build on
// these. A Response carries a status, headers and either a body in memory,
// a streamed body (BodySource: downloads, server-sent events) or a protocol
// switch (WebSocket, websocket.hpp).
//
// Header names compare without regard to ASCII case; HTTP/2 sends them in
// lower case.
#pragma once


#include "core/text.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mirvak::http {

// True when a and b are equal but for ASCII letter case (core/text.hpp).
using core::iequals;

// An ordered list of header fields; several fields may share a name.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field.
  void add(std::string name, std::string value);
  // Replaces every field of that name by one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The value of the first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const noexcept { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const noexcept { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// HTTP/1.0 requests come over the HTTP/1.1 server (their responses end by
// the connection's close when their length is not known beforehand).
enum class Version { Http10, Http11, Http2 };

// The certificate a client presented on a mutual-TLS listener, checked
// against the listener's CA before any request is read.
struct ClientCertificate {
  std::string subject;             // one-line distinguished name, e.g. "CN=dns-1,O=mirvak"
  std::string common_name;         // the subject's CN (empty when it has none)
  std::vector<std::string> dns_names;  // subjectAltName DNS entries
  std::string fingerprint_sha256;  // lower-case hex of the DER encoding's SHA-256
  std::string pem;                 // the leaf certificate
};

// What the server knows about the connection a request came on.
struct ConnectionInfo {
  std::string peer_address;  // "192.0.2.1" or "2001:db8::1"
  std::uint16_t peer_port = 0;
  std::string local_address;
  std::uint16_t local_port = 0;
  bool tls = false;
  std::string alpn;  // "h2", "http/1.1" or empty
  std::optional<ClientCertificate> client_certificate;

  // "192.0.2.1:4711" or "[2001:db8::1]:4711".
  std::string peer() const;
};

// The principal a connection's requests authenticate as, kept by the server
// for the connection's whole life: a connection counts as authenticated,
// and as one of its tenant's connections under the tenant's share of the
// server's connections, from the first request whose credentials held.
// Every route that checks credentials tells it (admit_principal below), at
// the one place where its check succeeds; the answer a route gives does not.
// Safe to call from any thread.
class ConnectionPrincipal {
 public:
  virtual ~ConnectionPrincipal() = default;
  // The request authenticated as `account` of `tenant` (both empty: an
  // operator of the platform, counted under no tenant). none: the
  // connection is theirs from now on (a later request as someone else moves
  // it to them). Else the account, or the tenant, holds its share of the
  // connections already; the connection is closed after this request's
  // answer.
  enum class Refusal { account, tenant };
  virtual std::optional<Refusal> admit(const std::string& tenant, const std::string& account) = 0;
};

// Why reading a request body failed.
struct BodyError {
  enum class Kind {
    TooLarge,  // beyond the route's body limit
    Timeout,   // the client sent nothing for too long
    Io,        // the connection failed or ended early, or the framing is broken
  };
  Kind kind = Kind::Io;
  std::string message;
};

// The connection side of a request body (implemented by the server).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // At most `max` bytes of the body; an empty string once it has ended.
  virtual boost::asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t max) = 0;
  // The length the client announced, when it did.
  virtual std::optional<std::uint64_t> announced_length() const = 0;
  // The most body bytes the route takes, told before the first read: a
  // reader that can see a chunk size may refuse (TooLarge) a chunk that
  // would pass it before reading its bytes.
  virtual void limit(std::uint64_t /*bytes*/) {}
};

class Response;

class Request {
 public:
  Request() = default;
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;

  std::string method;  // as received, e.g. "GET", "PROPFIND"
  std::string target;  // as received: path and query
  Version version = Version::Http11;
  Headers headers;

  // The path part of the target, still percent-encoded.
  std::string_view path() const noexcept;
  // The query part of the target without "?", still encoded (empty when none).
  std::string_view query() const noexcept;

  // Set by the router: the route template that matched, mount prefixes
  // included (empty when no route matched), and the decoded path parameters.
  std::string matched;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string_view> param(std::string_view name) const;

  // Set by the server.
  std::shared_ptr<const ConnectionInfo> connection;
  // Set by the server (none when a router is called directly, as in tests).
  std::shared_ptr<ConnectionPrincipal> principal;

  // The most body bytes a handler may read; the router sets the route's
  // limit before the handler runs.
  std::size_t body_limit = 2u << 20;

  // The whole body. Refusals: beyond body_limit 413 "Failed to buffer the
  // request body: length limit exceeded"; any other failure 400 "Failed to
  // buffer the request body: <cause>". A second call gives the same bytes.
  boost::asio::awaitable<std::expected<std::string, Response>> read_body();
  // The next piece of the body (at most `max` bytes); none once it has ended.
  // The body limit applies to the sum of the pieces.
  boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> read_chunk(
      std::size_t max = 64u << 10);

  // The body source; by default an empty body. Tests may set a body in memory.
  void set_body_reader(std::shared_ptr<BodyReader> reader);
  void set_body(std::string body);
  // True once the body was read to its end (or was empty).
  bool body_finished() const noexcept { return body_done_; }

  // Values that layers hand to later layers and handlers, one per type.
  template <class T>
  void insert(T value) {
    extensions_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <class T>
  const T* get() const {
    auto it = extensions_.find(std::type_index(typeid(T)));
    return it == extensions_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

 private:
  std::shared_ptr<BodyReader> body_;
  std::optional<std::string> buffered_;  // the whole body once read_body has read it
  std::size_t body_read_ = 0;
  bool body_done_ = false;
  std::unordered_map<std::type_index, std::shared_ptr<void>> extensions_;
};

// A body written as it is produced (downloads, event streams). The server
// calls next() until it gives none; a client that goes away ends the
// response and drops the source. next() may throw: the connection is then
// cut without finishing the body.
//
// A source whose pieces lie in an open file may offer them as ranges of it
// (file_pieces); on a plain-TCP connection with a Content-Length the server
// then takes next_file_piece() instead of next() and hands each range to the
// kernel (sendfile), the bytes never passing through the process. Over TLS,
// HTTP/2 or chunked framing next() serves as before. The server asks for the
// next piece while the one before is still being sent.
struct FilePiece {
  int fd = -1;               // open while the source lives
  std::uint64_t offset = 0;  // where the piece begins in the file
  std::size_t length = 0;
};

class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // The most the pieces next gives from now on should hold (at least 1):
  // the server asks a slow client's body for smaller pieces (the pace of
  // core::stream_paced). A hint a source may ignore (an event stream's
  // events, a body in memory already).
  virtual void limit_pieces(std::size_t most) { (void)most; }
  // Whether the body is known to have ended: next() would give none. A
  // writer may then send the body's end with the last piece, in one write.
  virtual bool ended() const { return false; }
  // Whether the connection closes once the body has ended (an event stream
  // that ended): no further request is read on it.
  virtual bool closes_connection() const { return false; }
  virtual bool file_pieces() const { return false; }
  // The next range; none once the body has ended. May throw like next().
  // Only when file_pieces() is true.
  virtual boost::asio::awaitable<std::optional<FilePiece>> next_file_piece();
};

// A protocol switch the server performs after the head of a 101 response
// (see websocket.hpp). Opaque to handlers and layers.
class Upgrade {
 public:
  virtual ~Upgrade() = default;
};

class Response {
 public:
  Response() = default;
  explicit Response(unsigned status) : status(status) {}

  unsigned status = 200;
  Headers headers;
  std::string body;
  // More of the body, after `body`: pieces that go out with it in one
  // gathered write (a large body made in pieces is not copied into one).
  std::vector<std::string> body_more;
  std::shared_ptr<BodySource> stream;  // when set, the body is streamed from it
  std::shared_ptr<Upgrade> upgrade;    // when set, the connection switches protocol

  // An empty body.
  static Response empty(unsigned status);
  // "text/plain; charset=utf-8".
  static Response text(unsigned status, std::string body);
  // "application/json"; the body must be JSON text.
  static Response json(unsigned status, std::string body);
  // The same, of JSON text in pieces (concatenated, in order).
  static Response json(unsigned status, std::vector<std::string> pieces);
  // A streamed body of the given content type.
  static Response streamed(unsigned status, std::string content_type,
                           std::shared_ptr<BodySource> source);
  // A problem document (RFC 9457): {"detail":..,"status":..,"title":..,"type":"about:blank"},
  // compact, members in that order, content type "application/problem+json".
  static Response problem(unsigned status, std::string_view title, std::string_view detail);
};

// What a route calls once a request's credentials have held, with the
// account and tenant they name (empty: an operator): nothing when its
// connection takes them as its principal (or has no ConnectionPrincipal),
// else the answer to give instead of serving the request: 503 "too many
// connections for your organization, try later" (or "... for this
// account ..."), `Retry-After: 5`.
std::optional<Response> admit_principal(ConnectionPrincipal* principal, const std::string& tenant,
                                        const std::string& account);
inline std::optional<Response> admit_principal(const Request& request, const std::string& tenant,
                                               const std::string& account) {
  return admit_principal(request.principal.get(), tenant, account);
}

// Whether a request head leaves the length of its body in doubt: the 400 of
// http::framing_refusal (http/framing.hpp) for HTTP/1.1, among them a
// Transfer-Encoding whose last coding is not "chunked", one that names
// "chunked" before the last, or one beside a Content-Length. The server
// refuses such a request rather than pick a framing that another hop on the
// way may read differently.
bool ambiguous_body_length(const Headers& headers);

// The usual reason phrase of a status ("Not Found"); "Unknown" for others.
std::string_view reason_phrase(unsigned status) noexcept;

// The current time as an HTTP date ("Thu, 17 Dec 2026 05:54:01 GMT").
std::string http_date();

// The body of a problem document, as Response::problem writes it.
std::string problem_json(unsigned status, std::string_view title, std::string_view detail);

}  // namespace mirvak::http
