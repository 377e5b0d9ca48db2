// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "ldap/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "core/expected.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "net/connector.hpp"

namespace mirvak::ldap {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Strand = asio::strand<asio::any_io_executor>;

// The kind decides which fields carry meaning: the two ids for MessageId, `result` for Refused,
// and `text` for the others apart from TimedOut. A refusal prints just the numeric code, so a
// caller that wants more has to look at `result` itself.
std::string LdapError::message() const {
  switch (kind) {
    case Kind::Url: return "bad ldap url: " + text;
    case Kind::Connect: return "connect: " + text;
    case Kind::Tls: return "tls: " + text;
    case Kind::Io: return "io: " + text;
    case Kind::TimedOut: return "timed out";
    case Kind::Protocol: return "protocol: " + text;
    case Kind::MessageId:
      return fmt::format("reply to message {}, expected {}", received_id, expected_id);
    case Kind::Refused: return fmt::format("server refused with code {}", result.code);
  }
  return text;
}

namespace {

LdapError lerr(LdapError::Kind k, std::string text = {}) { return LdapError(k, std::move(text)); }

using core::ascii_lower;

// A variable counts only when set, UTF-8 and not blank; its value is trimmed.
std::optional<std::string> setting(const core::env::Source& env, std::string_view name) {
  auto v = core::env::get(env, name);
  if (!v) return std::nullopt;
  auto t = core::trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::uint64_t> parse_u64(std::string_view text, unsigned bits = 64) {
  auto v = core::env::parse_unsigned(text, bits, true);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration

std::expected<ParsedUrl, LdapError> parse_url(std::string_view url) {
  const std::string_view t = core::trim_white_space(url);
  const auto sep = t.find("://");
  if (sep == std::string_view::npos)
    return std::unexpected(lerr(LdapError::Kind::Url,
                                core::env::debug_quote(t) + " has no scheme; use ldaps://host"));
  const std::string scheme = ascii_lower(t.substr(0, sep));
  ParsedUrl out;
  if (scheme == "ldap") {
    out.starttls = true;
    out.port = 389;
  } else if (scheme == "ldaps") {
    out.starttls = false;
    out.port = 636;
  } else {
    return std::unexpected(lerr(LdapError::Kind::Url, "scheme " + core::env::debug_quote(scheme) +
                                                          " is not ldap or ldaps"));
  }
  std::string_view rest = t.substr(sep + 3);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos)
    return std::unexpected(lerr(LdapError::Kind::Url, "an ldap url here is host and port only, with no path"));
  std::string_view host = rest;
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    // The 16-bit limit is what allows the cast to uint16_t below.
    auto p = parse_u64(port, 16);
    if (!p)
      return std::unexpected(lerr(LdapError::Kind::Url, core::env::debug_quote(port) + " is not a port"));
    out.port = static_cast<std::uint16_t>(*p);
    host = rest.substr(0, colon);
  }
  if (host.empty()) return std::unexpected(lerr(LdapError::Kind::Url, "no host"));
  out.host = std::string(host);
  return out;
}

// Builds the TLS client context shared by connections: system roots plus the certificates in
// `pem`. An empty `pem` adds nothing and is not an error, but a non-empty one must yield at least
// one certificate. The host name is not set here, because it belongs to a single connection;
// open() does that.
std::expected<std::shared_ptr<const net::TrustStore>, std::string> tls_config(std::string_view pem) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);  // without roots only the extra authorities are trusted
  if (!pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
    // The BIO reads `pem` in place without copying it, and each way out of the block below has to
    // free it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return std::unexpected(std::string("could not read the CA file: out of memory"));
    std::size_t added = 0;
    // The loop tells the end of input from a failure by looking at OpenSSL's per-thread error
    // queue, so an old entry left there by other code must not be mistaken for this loop's result.
    ERR_clear_error();
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
        const unsigned long e = ERR_peek_last_error();
        // PEM_read_bio reports the end of the input as an error too: no further start line was
        // found. That case ends the loop normally; other queued errors, such as a damaged section,
        // fail the whole load.
        const bool end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
        std::string why = e != 0 ? ERR_error_string(e, nullptr) : "unknown error";
        ERR_clear_error();
        if (end || e == 0) break;
        BIO_free(bio);
        return std::unexpected("could not read the CA file: " + why);
      }
      const std::string section = name;
      // d2i moves the pointer it is given, so it gets a copy and `data` still points at the start
      // of the allocation when it is freed.
      const unsigned char* p = data;
      X509* cert = nullptr;
      if (section == "CERTIFICATE" || section == "X509 CERTIFICATE") cert = d2i_X509(nullptr, &p, len);
      else if (section == "TRUSTED CERTIFICATE") cert = d2i_X509_AUX(nullptr, &p, len);
      const bool is_cert = section == "CERTIFICATE" || section == "X509 CERTIFICATE" ||
                           section == "TRUSTED CERTIFICATE";
      // PEM_read_bio allocated all three, so they are released before any branch, including the
      // `continue` for sections that are not certificates.
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (!is_cert) continue;
      if (cert == nullptr || X509_STORE_add_cert(store, cert) != 1) {
        const unsigned long e = ERR_get_error();
        std::string why = e != 0 ? ERR_error_string(e, nullptr) : "not a certificate";
        ERR_clear_error();
        // `cert` is null when decoding failed; X509_free accepts that.
        X509_free(cert);
        BIO_free(bio);
        return std::unexpected("could not trust a certificate from the CA file: " + why);
      }
      // The store took its own reference when the certificate was added, so this drops just the
      // local one.
      X509_free(cert);
      ++added;
    }
    BIO_free(bio);
    if (added == 0) return std::unexpected(std::string("the CA file contained no certificates"));
  }
  return std::make_shared<const net::TrustStore>(std::move(ctx));
}

// Has three outcomes: nullopt when no directory is configured, a config when the settings agree,
// and an error text for the operator otherwise. `tls` is stored as given and open() dereferences
// it, so it must not be null if the config will be used to connect.
std::expected<std::optional<LdapConfig>, std::string> config_from_env(
    const core::env::Source& env, std::shared_ptr<const net::TrustStore> tls) {
  auto url = setting(env, "MIRVAK_LDAP_URL");
  if (!url) {
    // A leftover setting without the URL is reported rather than taken as "LDAP is off", since the
    // operator evidently meant to turn it on.
    for (std::string_view name : {"MIRVAK_LDAP_DOMAINS", "MIRVAK_LDAP_BIND_DN", "MIRVAK_LDAP_USER_DN",
                                  "MIRVAK_LDAP_BASE"})
      if (setting(env, name))
        return std::unexpected(std::string(name) + " is set but MIRVAK_LDAP_URL is not");
    return std::optional<LdapConfig>{};
  }
  auto parsed = parse_url(*url);
  if (!parsed) return std::unexpected(parsed.error().message());
  LdapConfig cfg;
  cfg.host = parsed->host;
  cfg.port = parsed->port;
  cfg.starttls = parsed->starttls;
  cfg.tls = std::move(tls);

  auto domains = setting(env, "MIRVAK_LDAP_DOMAINS");
  if (!domains)
    return std::unexpected(std::string(
        "MIRVAK_LDAP_DOMAINS is required: it is the list of mail domains this directory may "
        "authenticate, and without it one tenant's users could be checked against another "
        "tenant's directory"));
  // Splits on commas, then trims, strips leading '@' and lowercases each item: "@Example.com,
  // ,b.org" gives "example.com" and "b.org". The lowercase form matters because Directory::owns
  // lowercases just the address and compares exactly.
  std::size_t start = 0;
  for (;;) {
    const auto comma = domains->find(',', start);
    std::string_view item = std::string_view(*domains).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    item = core::trim_white_space(item);
    while (!item.empty() && item.front() == '@') item.remove_prefix(1);
    if (!item.empty()) cfg.domains.push_back(ascii_lower(item));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A value such as "," is not blank, so it passes the check above, yet it names no domain.
  if (cfg.domains.empty()) return std::unexpected(std::string("MIRVAK_LDAP_DOMAINS is empty"));

  auto user_dn = setting(env, "MIRVAK_LDAP_USER_DN");
  auto base = setting(env, "MIRVAK_LDAP_BASE");
  if (!user_dn && !base)
    return std::unexpected(
        std::string("set either MIRVAK_LDAP_USER_DN (a DN template) or MIRVAK_LDAP_BASE (a search base)"));
  if (user_dn && base)
    return std::unexpected(std::string(
        "set MIRVAK_LDAP_USER_DN or MIRVAK_LDAP_BASE, not both: they are two different ways to "
        "find a user and a deployment must say which one it means"));
  if (user_dn) {
    // Without the placeholder each user would map to the same DN.
    if (user_dn->find("%u") == std::string::npos)
      return std::unexpected(std::string("MIRVAK_LDAP_USER_DN must contain %u"));
    cfg.lookup = TemplateLookup{*user_dn};
  } else {
    SearchLookup s;
    s.base = *base;
    // The filter is parsed at startup, so a malformed one stops the configuration instead of the
    // first login.
    auto filter = parse_filter(setting(env, "MIRVAK_LDAP_FILTER").value_or("(mail=%u)"));
    if (!filter) return std::unexpected("MIRVAK_LDAP_FILTER: " + filter.error().text);
    if (!filter->has_placeholder())
      return std::unexpected(
          std::string("MIRVAK_LDAP_FILTER has no %u, so it would match the same entry for every user"));
    s.filter = std::move(*filter);
    const std::string scope = ascii_lower(setting(env, "MIRVAK_LDAP_SCOPE").value_or("subtree"));
    // The numbers are LDAP's own scope values and go into the search request: 0 for the base entry
    // alone, 1 for its direct children, 2 for the whole subtree.
    if (scope == "base") s.scope = 0;
    else if (scope == "one" || scope == "onelevel") s.scope = 1;
    else if (scope == "sub" || scope == "subtree") s.scope = 2;
    else
      return std::unexpected("MIRVAK_LDAP_SCOPE " + core::env::debug_quote(scope) + " is not base/one/sub");
    // Both may be absent, which leaves the two fields empty. What is refused is a DN without a
    // password.
    s.bind_dn = setting(env, "MIRVAK_LDAP_BIND_DN").value_or("");
    s.bind_password = setting(env, "MIRVAK_LDAP_BIND_PASSWORD").value_or("");
    if (!s.bind_dn.empty() && s.bind_password.empty())
      return std::unexpected(std::string(
          "MIRVAK_LDAP_BIND_DN is set but MIRVAK_LDAP_BIND_PASSWORD is not; an empty password is "
          "an anonymous bind and would silently succeed"));
    cfg.lookup = std::move(s);
  }
  cfg.mail_attr = setting(env, "MIRVAK_LDAP_MAIL_ATTR").value_or("mail");
  cfg.name_attr = setting(env, "MIRVAK_LDAP_NAME_ATTR").value_or("displayName");
  if (auto ap = setting(env, "MIRVAK_LDAP_AUTO_PROVISION")) {
    const std::string v = ascii_lower(*ap);
    // These four words turn it off and any other non-blank value turns it on. When the variable is
    // unset, the default from LdapConfig stays.
    cfg.auto_provision = !(v == "0" || v == "no" || v == "off" || v == "false");
  }
  // A value that does not parse as a number is skipped, and the default timeout stays in force.
  if (auto ms = setting(env, "MIRVAK_LDAP_TIMEOUT_MS")) {
    if (auto v = parse_u64(*ms)) {
      // Saturate instead of overflowing the duration's representation.
      const std::uint64_t cap = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
      cfg.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*v, cap)));
    }
  }
  return std::optional<LdapConfig>(std::move(cfg));
}

std::string escape_dn(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\0') {
      // NUL is written as a hex pair, since a backslash followed by the raw byte would still leave
      // a NUL in the string.
      out += "\\00";
    } else if (c == ' ' && (i == 0 || i + 1 == value.size())) {
      out += "\\ ";
    } else if (c == '#' && i == 0) {
      out += "\\#";
    } else if (c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '=' || c == '>' ||
               c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Connections

struct Client::Impl {
  // `tls` holds a reference to `tcp`, so `tcp` has to be declared first, and an Impl must stay at
  // one address. Client therefore keeps it behind a pointer, which lets the Client itself be
  // moved.
  Impl(Strand s, asio::ip::tcp::socket socket, asio::ssl::context& ctx, std::chrono::milliseconds t)
      : strand(std::move(s)), tcp(std::move(socket)), tls(tcp, ctx), timeout(t) {}
  Strand strand;
  beast::tcp_stream tcp;
  asio::ssl::stream<beast::tcp_stream&> tls;
  // Decrypted bytes that arrived after the end of the last message; the next read_one starts with
  // them.
  std::string pending;
  std::chrono::milliseconds timeout;
  // Starts at 2 because open() uses message id 1 for StartTLS.
  std::int64_t next_id = 2;
};

namespace {

bool timed_out(const boost::system::error_code& ec) { return ec == beast::error::timeout; }

// For OpenSSL errors the library's reason string is used when it has one; otherwise the text of
// the error code stays.
std::string tls_text(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (ec.category() == asio::error::get_ssl_category())
    if (const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value())); r != nullptr) text = r;
  return text;
}

// `stream` is what gets written to and `tcp` is what owns the deadline. They are the same object
// before TLS and two layers of one connection afterwards. `bytes` is taken by value so that it
// lives in the coroutine frame until the write has finished.
template <class Stream>
asio::awaitable<std::expected<void, LdapError>> write_all(Stream& stream, beast::tcp_stream& tcp,
                                                          std::chrono::milliseconds timeout,
                                                          std::string bytes) {
  tcp.expires_after(timeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (timed_out(ec)) co_return std::unexpected(lerr(LdapError::Kind::TimedOut));
  if (ec) co_return std::unexpected(lerr(LdapError::Kind::Io, ec.message()));
  co_return std::expected<void, LdapError>{};
}

// Returns exactly one message and leaves the rest in `pending`, so the caller must pass the same
// buffer again for the next read on that stream. It looks at the buffer before the socket, because
// one network read can deliver several messages, as with a search entry followed by its final
// result.
template <class Stream>
asio::awaitable<std::expected<Message, LdapError>> read_one(Stream& stream, beast::tcp_stream& tcp,
                                                            std::chrono::milliseconds timeout,
                                                            std::string& pending) {
  for (;;) {
    auto len = message_length(pending);
    if (!len) co_return std::unexpected(lerr(LdapError::Kind::Protocol, len.error().message()));
    if (len->has_value() && pending.size() >= **len) {
      const std::string one = pending.substr(0, **len);
      // Removed before parsing, so the message is consumed even when it turns out to be malformed.
      pending.erase(0, **len);
      auto m = parse_response(one);
      if (!m) co_return std::unexpected(lerr(LdapError::Kind::Protocol, m.error().message()));
      co_return std::move(*m);
    }
    // Keeps the buffer bounded while a message is incomplete: one more read can add at most 4096
    // bytes beyond the cap.
    if (pending.size() > kMaxMessage)
      co_return std::unexpected(lerr(LdapError::Kind::Protocol, "message exceeds the size cap"));
    char buf[4096];
    // The deadline is set anew for each read, so it limits one wait for data and not the arrival
    // of a whole message.
    tcp.expires_after(timeout);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (timed_out(ec)) co_return std::unexpected(lerr(LdapError::Kind::TimedOut));
    // A peer that drops the connection without TLS's closing notice shows up as stream_truncated;
    // it is reported like an ordinary close.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || (!ec && n == 0))
      co_return std::unexpected(lerr(LdapError::Kind::Io, "the directory closed the connection"));
    if (ec) co_return std::unexpected(lerr(LdapError::Kind::Io, ec.message()));
    pending.append(buf, n);
  }
}

// Accepts an IP address or a DNS-style name of at most 253 characters with labels of 1 to 63.
// "a..b" fails at the second dot because the label counter is still 0. Underscores are allowed.
bool valid_server_name(std::string_view host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// Produces a connection whose TLS handshake has finished, or an error. The order is fixed: check
// the name, connect, move the socket to the strand, upgrade by StartTLS if configured, then set
// the expected peer name and shake hands. `cfg` is a reference, so it must outlive the coroutine.
asio::awaitable<std::expected<std::unique_ptr<Client::Impl>, LdapError>> open(
    Strand strand, const LdapConfig& cfg, std::shared_ptr<net::Connector> connector) {
  if (!valid_server_name(cfg.host))
    co_return std::unexpected(lerr(LdapError::Kind::Url, cfg.host + " is not a valid TLS server name"));
  auto socket = co_await connector->connect(cfg.host, cfg.port, cfg.timeout);
  if (!socket) {
    if (socket.error().kind == net::NetError::Kind::Timeout)
      co_return std::unexpected(lerr(LdapError::Kind::TimedOut));
    co_return std::unexpected(lerr(LdapError::Kind::Connect, socket.error().message));
  }
  // The connector's socket is tied to whatever executor it was made with. Its native handle is
  // moved into a socket on this strand, so that the connection's operations complete there.
  asio::ip::tcp::socket own(strand);
  {
    // The protocol has to be read before release(), which leaves the old socket without a handle
    // to ask.
    auto protocol = socket->local_endpoint().protocol();
    own.assign(protocol, socket->release());
  }
  boost::system::error_code ignored;
  // Failing to set this costs some latency at most, so the error is dropped.
  own.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto impl = std::make_unique<Client::Impl>(strand, std::move(own), cfg.tls->context(), cfg.timeout);

  if (cfg.starttls) {
    // Both arguments are the bare TCP stream because encryption has not started yet.
    auto sent = co_await write_all(impl->tcp, impl->tcp, cfg.timeout, starttls_request(1));
    if (!sent) co_return std::unexpected(std::move(sent).error());
    // Kept apart from impl->pending, so that bytes received in plain text cannot later be read as
    // if they had come through TLS.
    std::string plain;
    auto got = co_await read_one(impl->tcp, impl->tcp, cfg.timeout, plain);
    if (!got) co_return std::unexpected(std::move(got).error());
    Message& reply = *got;
    if (reply.id != 1) {
      LdapError e(LdapError::Kind::MessageId);
      e.expected_id = 1;
      e.received_id = reply.id;
      co_return std::unexpected(std::move(e));
    }
    if (reply.response.kind != Response::Kind::Extended)
      co_return std::unexpected(
          lerr(LdapError::Kind::Protocol, "the server did not answer StartTLS with an extended response"));
    if (reply.response.result.code != 0) {
      LdapError e(LdapError::Kind::Refused);
      e.result = reply.response.result;
      co_return std::unexpected(std::move(e));
    }
    // The server must wait for the client's handshake after its reply. Anything already buffered
    // came unencrypted and must not count as part of the protected session, so the connection is
    // given up.
    if (!plain.empty())
      co_return std::unexpected(
          lerr(LdapError::Kind::Protocol, "unexpected data between StartTLS and the TLS handshake"));
  }

  // The expected identity has to be set before the handshake, because OpenSSL checks it while
  // verifying the certificate. Without it, a certificate issued by a trusted authority for some
  // other host would pass.
  SSL* ssl = impl->tls.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code addr_ec;
  (void)asio::ip::make_address(cfg.host, addr_ec);
  if (!addr_ec) {
    // An address is compared with the IP entries of the certificate. No server name is sent in
    // this case, as that TLS extension carries host names and not addresses.
    X509_VERIFY_PARAM_set1_ip_asc(param, cfg.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, cfg.host.c_str());
    // "*.example.org" can still match, but a wildcard that covers part of a label, such as
    // "d*.example.org", cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, cfg.host.c_str(), 0);
  }
  impl->tls.set_verify_mode(asio::ssl::verify_peer);
  impl->tcp.expires_after(cfg.timeout);
  auto [hec] = co_await impl->tls.async_handshake(asio::ssl::stream_base::client,
                                                  asio::as_tuple(asio::use_awaitable));
  if (timed_out(hec)) co_return std::unexpected(lerr(LdapError::Kind::TimedOut));
  if (hec) {
    std::string text = tls_text(hec);
    // The handshake error alone just says that verification failed; the verify result adds the
    // reason, such as an expired certificate.
    if (const long v = SSL_get_verify_result(ssl); v != X509_V_OK)
      text += std::string(": ") + X509_verify_cert_error_string(v);
    co_return std::unexpected(lerr(LdapError::Kind::Tls, std::move(text)));
  }
  co_return std::move(impl);
}

}  // namespace

// These are defaulted here and not in the header because destroying the unique_ptr needs the
// complete Impl. A default-constructed or moved-from Client holds no Impl, and its bind, find_one
// and unbind must not be called.
Client::Client() = default;
Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

namespace {

// Both parameters have the same type, so swapping them compiles and just makes the message
// misleading.
LdapError id_mismatch(std::int64_t expected, std::int64_t received) {
  LdapError e(LdapError::Kind::MessageId);
  e.expected_id = expected;
  e.received_id = received;
  return e;
}

LdapError refused(const LdapResult& result) {
  LdapError e(LdapError::Kind::Refused);
  e.result = result;
  return e;
}

// An answer from the server is returned as a value whatever its code, so the caller must check
// that `code` is 0 before treating the user as authenticated. A wrong password, code 49 in LDAP,
// arrives this way and not as an LdapError.
asio::awaitable<std::expected<LdapResult, LdapError>> do_bind(Client::Impl& c, std::string dn,
                                                             std::string password) {
  const std::int64_t id = c.next_id++;
  auto sent = co_await write_all(c.tls, c.tcp, c.timeout, bind_request(id, dn, password));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  auto got = co_await read_one(c.tls, c.tcp, c.timeout, c.pending);
  if (!got) co_return std::unexpected(std::move(got).error());
  // The next message has to be the reply to this request. The client therefore supports one
  // operation at a time: a second one started before the first ends would share `pending` and
  // could take its reply.
  if (got->id != id) co_return std::unexpected(id_mismatch(id, got->id));
  if (got->response.kind != Response::Kind::Bind)
    co_return std::unexpected(
        lerr(LdapError::Kind::Protocol, "expected a bind response, got " + got->response.debug()));
  co_return got->response.result;
}

// Gives nullopt for no match, the entry for exactly one, and an error for several, so an ambiguous
// filter cannot pick a user by the server's ordering.
asio::awaitable<std::expected<std::optional<Entry>, LdapError>> do_find(
    Client::Impl& c, std::string base, std::int64_t scope, Filter filter, std::string subst,
    std::vector<std::string> attrs) {
  const std::int64_t id = c.next_id++;
  // The request takes whole seconds: 2500 ms becomes 2, and 500 ms is raised from 0 to 1 because 0
  // means no limit in LDAP.
  const std::int64_t time_limit = std::max<std::int64_t>(1, c.timeout.count() / 1000);
  auto sent = co_await write_all(c.tls, c.tcp, c.timeout,
                                 search_request(id, base, scope, filter, subst, attrs, 2, time_limit));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  std::vector<Entry> entries;
  for (;;) {
    auto got = co_await read_one(c.tls, c.tcp, c.timeout, c.pending);
    if (!got) co_return std::unexpected(std::move(got).error());
    Message& m = *got;
    if (m.id != id) co_return std::unexpected(id_mismatch(id, m.id));
    const auto kind = m.response.kind;
    if (kind == Response::Kind::SearchEntry) {
      // Bounds what is kept even if the server ignores the limits in the request: eight entries
      // are stored and a ninth ends the search.
      if (entries.size() >= 8)
        co_return std::unexpected(lerr(LdapError::Kind::Protocol, "search returned more than 8 entries"));
      entries.push_back(std::move(m.response.entry));
      continue;
    }
    if (kind == Response::Kind::SearchDone) {
      // Code 4 is LDAP's sizeLimitExceeded. It ends the loop like success because the count below
      // decides: with two entries received, the search still fails as ambiguous.
      if (m.response.result.code == 0 || m.response.result.code == 4) break;
      co_return std::unexpected(refused(m.response.result));
    }
    if (kind == Response::Kind::SearchReference)
      co_return std::unexpected(lerr(LdapError::Kind::Protocol,
                                     "the directory referred us to another server; referrals are not followed"));
    co_return std::unexpected(
        lerr(LdapError::Kind::Protocol, "unexpected " + m.response.debug() + " during a search"));
  }
  if (entries.empty()) co_return std::optional<Entry>{};
  if (entries.size() == 1) co_return std::optional<Entry>(std::move(entries.front()));
  co_return std::unexpected(lerr(
      LdapError::Kind::Protocol,
      fmt::format("the search matched {} entries; a login filter must identify exactly one", entries.size())));
}

// Ends the session in order: the unbind request, the TLS closing notice, then the sending side of
// the socket. LDAP defines no reply to an unbind, so none is read, and failures are ignored
// because the connection is being given up anyway.
asio::awaitable<void> do_unbind(Client::Impl& c) {
  const std::int64_t id = c.next_id++;
  (void)co_await write_all(c.tls, c.tcp, c.timeout, unbind_request(id));
  // The close-notify exchange is bounded like every other step, so a
  // directory that never answers it cannot hold the login.
  c.tcp.expires_after(c.timeout);
  auto [ec] = co_await c.tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  boost::system::error_code ignored;
  c.tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

// Both checks come before anything is sent. On success the work runs on the connection's strand
// and refers to the Impl directly, so the Client has to stay alive until the result arrives.
asio::awaitable<std::expected<LdapResult, LdapError>> Client::bind(std::string dn, std::string password) {
  if (password.empty())
    co_return std::unexpected(lerr(LdapError::Kind::Protocol,
                                   "refusing a bind with an empty password: LDAP would treat it as "
                                   "anonymous and succeed"));
  if (dn.empty()) co_return std::unexpected(lerr(LdapError::Kind::Protocol, "refusing a bind with an empty DN"));
  co_return co_await asio::co_spawn(impl_->strand, do_bind(*impl_, std::move(dn), std::move(password)),
                                    asio::use_awaitable);
}

asio::awaitable<std::expected<std::optional<Entry>, LdapError>> Client::find_one(
    std::string base, std::int64_t scope, Filter filter, std::string subst, std::vector<std::string> attrs) {
  co_return co_await asio::co_spawn(
      impl_->strand,
      do_find(*impl_, std::move(base), scope, std::move(filter), std::move(subst), std::move(attrs)),
      asio::use_awaitable);
}

// TLS is shut down afterwards, so the Client cannot be used for further requests; a new one comes
// from Directory::connect.
asio::awaitable<void> Client::unbind() {
  co_await asio::co_spawn(impl_->strand, do_unbind(*impl_), asio::use_awaitable);
}

// A null connector selects the system one, so connect() can use `connector_` without checking it.
Directory::Directory(LdapConfig config, std::shared_ptr<net::Connector> connector)
    : config_(std::move(config)), connector_(connector ? std::move(connector) : net::Connector::system()) {}

bool Directory::owns(std::string_view address) const {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string domain = ascii_lower(address.substr(at + 1));
  return std::find(config_.domains.begin(), config_.domains.end(), domain) != config_.domains.end();
}

// Each call opens a new connection on a strand of its own, so separate clients do not wait for
// each other. open() reads `config_` by reference, which means the Directory must outlive this
// call; the returned Client keeps no reference to `config_`.
asio::awaitable<std::expected<Client, LdapError>> Directory::connect() const {
  auto executor = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(executor);
  auto impl = co_await asio::co_spawn(strand, open(strand, config_, connector_), asio::use_awaitable);
  if (!impl) co_return std::unexpected(std::move(impl).error());
  co_return Client(std::move(*impl));
}

}  // namespace mirvak::ldap
