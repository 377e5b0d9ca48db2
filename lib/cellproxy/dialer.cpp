/*
 * Opens TLS client connections to named peers whose certificates must chain to one CA file.
 * Creation filters the file down to its certificate sections, builds a trust store from them and
 * puts everything into an Impl that copies of the dialer share and nobody changes afterwards. A
 * connect call then works in a fixed order: split the endpoint, check the host name, open the TCP
 * socket, set the expected name and verification, and handshake against a timer. A stage that
 * fails ends the call with a text, so a caller gets a stream only after a completed handshake.
 */
#include "cellproxy/dialer.hpp"

#include "core/awaitable_ops.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/env.hpp"
#include "net/connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

// GCC 12 takes Asio's coroutine frames (allocated and freed by Asio's own
// operator new/delete pair) for a mismatched pair: a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::cellproxy {

namespace asio = boost::asio;
using namespace mirvak::core::awaitable_ops;

namespace {

using core::env::debug_quote;

// inet_pton gives 1 only when the whole text is an address; the parsed bytes are discarded, and 16
// bytes hold either family. Forms it does not accept, such as an IPv6 address with a zone suffix,
// are still refused by valid_dns_name, since ':' and '%' cannot occur in a label.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A name a certificate can be checked against: labels of 1 to 63 letters,
// digits, hyphens and underscores, not beginning or ending with a hyphen,
// at most 253 characters, an optional final dot, and a last label that is
// not all digits.
bool valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  bool last_all_digits = true;
  // The comparison includes equality so that an empty label at the end is seen: "a.." loses one
  // dot, and the pass starting at the end of "a." finds an empty label and refuses it.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    last_all_digits = true;
    for (char c : label) {
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool digit = c >= '0' && c <= '9';
      if (!alpha && !digit && c != '-' && c != '_') return false;
      if (!digit) last_all_digits = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !last_all_digits;
}

std::string openssl_error_text() { return core::openssl_error("unknown error"); }

// The certificate sections of a PEM text, re-joined as PEM, or the reason
// the text is unusable. Other sections are skipped.
std::expected<std::pair<std::string, std::size_t>, std::string> certificate_sections(
    std::string_view text) {
  std::string pem;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t begin = text.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) break;
    // 11 is the length of "-----BEGIN ", so the search starts at the label and finds the dashes
    // that close the header.
    std::size_t label_end = text.find("-----", begin + 11);
    if (label_end == std::string_view::npos) return std::unexpected("malformed PEM section header");
    std::string label(text.substr(begin + 11, label_end - (begin + 11)));
    std::string end_line = "-----END " + label + "-----";
    std::size_t body_start = label_end + 5;
    std::size_t end = text.find(end_line, body_start);
    if (end == std::string_view::npos) {
      return std::unexpected(fmt::format("section end {} missing", debug_quote(end_line)));
    }
    // Moves past the section before its label is looked at, so a skipped section also advances the
    // scan and the loop ends.
    pos = end + end_line.size();
    if (label != "CERTIFICATE") continue;
    std::string b64;
    for (char c : text.substr(body_start, end - body_start)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64 += c;
    }
    auto der = core::base64_decode(b64);
    if (!der) return std::unexpected("certificate section is not valid base64");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    // d2i_X509 moves p past what it parsed. Requiring p to stand at the end of the data refuses a
    // section with extra bytes after the certificate. The parsed object serves only as a check and
    // is freed; the output is made from the base64 text.
    X509* cert = d2i_X509(nullptr, &p, long(der->size()));
    if (!cert || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
      if (cert) X509_free(cert);
      return std::unexpected("invalid certificate: " + openssl_error_text());
    }
    X509_free(cert);
    pem += "-----BEGIN CERTIFICATE-----\n";
    // Wraps the base64 again at 64 characters whatever the input's line lengths were: 100
    // characters become lines of 64 and 36.
    for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    pem += "-----END CERTIFICATE-----\n";
    ++count;
  }
  return std::pair{std::move(pem), count};
}

}  // namespace

// The port text stays unset when the endpoint has no port part, and only then does default_port
// apply. "host:" has a port part that is empty, so it goes to the number parser instead of taking
// the default.
std::expected<std::pair<std::string, std::uint16_t>, std::string> split_endpoint(
    std::string_view endpoint, std::uint16_t default_port) {
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (!endpoint.empty() && endpoint.front() == '[') {
    std::size_t close = endpoint.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed bracket in " + debug_quote(endpoint));
    host = endpoint.substr(1, close - 1);
    if (close + 1 < endpoint.size()) {
      if (endpoint[close + 1] != ':') return std::unexpected("trailing junk in " + debug_quote(endpoint));
      port_text = endpoint.substr(close + 2);
    }
  } else {
    // One colon separates host and port. With two or more, as in "::1", the whole text is taken as
    // the host, so that the IP literal check below can refuse it with its own message.
    std::size_t colons = 0;
    for (char c : endpoint) colons += c == ':';
    if (colons == 1) {
      std::size_t colon = endpoint.find(':');
      host = endpoint.substr(0, colon);
      port_text = endpoint.substr(colon + 1);
    } else {
      host = endpoint;  // no colon, or an unbracketed IPv6 literal
    }
  }
  std::uint16_t port = default_port;
  if (port_text) {
    auto p = core::env::parse_unsigned(*port_text, 16, true);
    if (!p) return std::unexpected("bad port in " + debug_quote(endpoint));
    port = std::uint16_t(*p);
  }
  if (host.empty()) return std::unexpected(std::string("empty host"));
  std::string h(host);
  if (is_ip_literal(h)) {
    return std::unexpected(h +
                           " is an IP literal; a peer must publish a NAME so its certificate can "
                           "be verified against one");
  }
  return std::pair{std::move(h), port};
}

// Filled in by create and from then on reached only through a pointer to const, so copies of a
// dialer can share it without locking these fields.
struct CellDialer::Impl {
  std::shared_ptr<const net::TrustStore> trust;
  std::shared_ptr<net::Connector> connector;
  DialerOptions options;
};

std::expected<CellDialer, std::string> CellDialer::create(const std::string& ca_path,
                                                          DialerOptions options) {
  std::ifstream in(ca_path, std::ios::binary);
  if (!in) return std::unexpected(ca_path + ": " + std::strerror(errno));
  std::stringstream ss;
  // An empty file leaves the text empty and is then reported as having no certificates, not as a
  // read error.
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(ca_path + ": " + std::strerror(errno));
  std::string text = ss.str();

  auto sections = certificate_sections(text);
  if (!sections) return std::unexpected(ca_path + ": " + sections.error());
  if (sections->second == 0) {
    return std::unexpected(ca_path + ": no certificates \u2014 nothing would be trusted");
  }
  auto trust = net::TrustStore::from_pem(sections->first);
  if (!trust) return std::unexpected(ca_path + ": " + trust.error().message);

  auto impl = std::make_shared<Impl>();
  impl->trust = std::move(*trust);
  // The connector must be taken before options is moved from on the next line.
  impl->connector = options.connector ? options.connector : net::Connector::system();
  impl->options = std::move(options);
  return CellDialer(std::move(impl));
}

// The endpoint is taken by value because the coroutine may run after the caller's string is gone.
// The impl_ member is read through this object, so the dialer must outlive the awaited call.
asio::awaitable<std::expected<TlsStream, std::string>> CellDialer::connect(
    std::string endpoint, std::uint16_t default_port) const {
  auto split = split_endpoint(endpoint, default_port);
  if (!split) co_return std::unexpected(split.error());
  const std::string host = split->first;
  const std::uint16_t port = split->second;
  if (!valid_dns_name(host)) {
    co_return std::unexpected("server name " + debug_quote(host) + ": invalid dns name");
  }
  const std::string where = fmt::format("{}:{}", host, port);

  auto socket = co_await impl_->connector->connect(host, port, impl_->options.connect_timeout);
  if (!socket) {
    if (socket.error().kind == net::NetError::Kind::Timeout) {
      co_return std::unexpected("connect to " + where + " timed out");
    }
    // The connector's texts begin with what it was connecting to (the
    // name, or the address it chose) and ": ".
    std::string reason = socket.error().message;
    // Cuts only the first prefix, because the new text names the target itself: "name: refused"
    // becomes "refused". A message without the separator is kept whole.
    if (std::size_t sep = reason.find(": "); sep != std::string::npos) reason.erase(0, sep + 2);
    co_return std::unexpected("connect to " + where + ": " + reason);
  }

  // The stream now owns the socket, so each error return below also closes the connection.
  TlsStream stream(std::move(*socket), impl_->trust->context());
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must fill its whole label: "*.example.org" can match, "w*.example.org" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The first call tells the peer which name is wanted, the second sets the name its certificate
  // must carry. Without the second, any certificate issued under the CA would pass for any host.
  // Both must be set before the handshake.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    co_return std::unexpected("server name " + debug_quote(host) + ": " + openssl_error_text());
  }
  // An OpenSSL client does not verify by default; without this the handshake would succeed even
  // when the certificate check fails.
  stream.set_verify_mode(asio::ssl::verify_peer);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(impl_->options.handshake_timeout);
  // Index 0 is the handshake, index 1 the timer. as_tuple delivers errors as values instead of
  // exceptions, so a failed handshake arrives as index 0 with its error code.
  auto outcome = co_await (
      stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::unexpected("tls handshake with " + host + ": timed out");
  const boost::system::error_code ec = std::get<0>(std::get<0>(outcome));
  if (ec) {
    std::string reason = ec.message();
    // The handshake's own error is often general; the verify result adds the certificate reason,
    // such as an expired certificate. It stays X509_V_OK when the failure lay elsewhere, and then
    // nothing is added.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      reason += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    }
    co_return std::unexpected("tls handshake with " + host + ": " + reason);
  }
  co_return std::move(stream);
}

}  // namespace mirvak::cellproxy
