/*
 * Makes a TLS connection to a listener and reads the validity dates, issuer and subject from the
 * DER bytes of the certificate it presents. probe() does the network part and passes the encoded
 * leaf to parse_cert_validity(), which walks the fields in their fixed order. The bounds checks on
 * DER elements sit in header(), and the other readers build on it, so they can slice without
 * checking again. OpenSSL separately decides whether the certificate fits the requested name.
 */
#include "quorvel/tlsprobe.hpp"

#include "core/crypto.hpp"
#include "quorvel/text.hpp"
#include "quorvel/util.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <memory>

namespace mirvak::quorvel::tlsprobe {

namespace {

std::string hex_tag(std::uint8_t t) { return fmt::format("0x{:02x}", t); }

std::string ssl_error_text() { return core::openssl_error("unknown error"); }

// The copy gives inet_pton the terminating NUL it needs, and 16 bytes hold either address family.
// A port or brackets around the address make it no literal.
bool ip_literal(std::string_view name) {
  unsigned char buf[16];
  const std::string s(name);
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// nullopt: a DNS name (letters, digits, "-" and "_" in labels of 1 to 63, at
// most 253 in all, a final dot allowed) or an IP address; else the reason.
std::optional<std::string> server_name_problem(std::string_view name) {
  if (ip_literal(name)) return std::nullopt;
  std::string_view n = name;
  // Just one final dot is dropped: "a." passes as "a", while "a.." leaves "a." and fails on its
  // empty last label.
  if (n.ends_with(".")) n.remove_suffix(1);
  if (n.empty()) return "empty name";
  if (n.size() > 253) return "longer than 253 characters";
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = n.find('.', start);
    const std::string_view label = n.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return "empty label";
    if (label.size() > 63) return "label longer than 63 characters";
    if (label.front() == '-' || label.back() == '-') return "label begins or ends with \"-\"";
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
        return "character " + quorvel::quoted(std::string(1, c)) + " not allowed in a DNS name";
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::nullopt;
}

// Closes the socket on each return path of probe(). SSL_set_fd leaves the descriptor with its
// caller, so SSL_free does not close it a second time.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Reads the tag and length at pos. On success content_start + length lies within s, which the
// callers rely on when they slice.
std::expected<Header, std::string> header(Bytes s, std::size_t pos) {
  if (pos >= s.size()) return std::unexpected(std::string("truncated DER (no tag)"));
  if (pos + 1 >= s.size()) return std::unexpected(std::string("truncated DER (no length)"));
  Header h;
  h.tag = s[pos];
  const std::uint8_t l = s[pos + 1];
  if (l < 0x80) {
    h.length = l;
    h.content_start = pos + 2;
  } else {
    if (l == 0x80) return std::unexpected(std::string("indefinite DER length — refused (DER forbids it)"));
    // The low seven bits count the length bytes that follow, highest first. For 30 82 01 0A, k is
    // 2, the length is 0x010A = 266 and the content starts 4 bytes after the tag.
    const std::size_t k = l & 0x7F;
    // Four bytes keep the value within 32 bits, so the shifts below lose nothing.
    if (k > 4) return std::unexpected(std::string("DER length longer than 4 bytes — refused"));
    if (s.size() - (pos + 2) < k) return std::unexpected(std::string("truncated DER (short length)"));
    std::size_t len = 0;
    for (std::size_t i = 0; i < k; ++i) len = (len << 8) | s[pos + 2 + i];
    h.length = len;
    h.content_start = pos + 2 + k;
  }
  // Compared by subtraction, because content_start + length could wrap with a 32-bit size_t. The
  // subtraction cannot, since content_start is already known to be within s.
  if (h.length > s.size() - h.content_start) return std::unexpected(std::string("truncated DER (short content)"));
  return h;
}

// The content is a view into s, not a copy, so it lives only as long as the bytes behind s.
std::expected<Tlv, std::string> tlv(Bytes s, std::size_t pos) {
  auto h = header(s, pos);
  if (!h) return std::unexpected(h.error());
  return Tlv{h->tag, s.subspan(h->content_start, h->length)};
}

// Keeps the tag and length bytes, so two elements can be compared in their whole encoded form.
std::expected<Bytes, std::string> raw_tlv(Bytes s, std::size_t pos) {
  auto h = header(s, pos);
  if (!h) return std::unexpected(h.error());
  return s.subspan(pos, h->content_start + h->length - pos);
}

// The result equals s.size() after the last element; reading there makes header() report a missing
// tag.
std::expected<std::size_t, std::string> skip(Bytes s, std::size_t pos) {
  auto h = header(s, pos);
  if (!h) return std::unexpected(h.error());
  return h->content_start + h->length;
}

// pos moves only on success, and field serves just the error message.
std::expected<void, std::string> expect_and_skip(Bytes s, std::size_t& pos, std::uint8_t tag, std::string_view field) {
  auto h = header(s, pos);
  if (!h) return std::unexpected(h.error());
  if (h->tag != tag)
    return std::unexpected("expected " + std::string(field) + " (tag " + hex_tag(tag) + "), found tag " + hex_tag(h->tag));
  pos = h->content_start + h->length;
  return {};
}

std::expected<std::int64_t, std::string> parse_time(std::uint8_t tag, Bytes content) {
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  // ASCII only: a multi-byte character is refused outright, which also covers
  // a field boundary inside one.
  const auto ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return std::unexpected(std::string("time field not ASCII"));
  std::vector<std::pair<std::size_t, std::size_t>> fields;  // offset, length
  if (tag == 0x17) {
    if (text.size() < 13 || text.back() != 'Z')
      return std::unexpected("UTCTime " + quorvel::quoted(text) + " not in YYMMDDHHMMSSZ form");
    // Both forms differ only in the width of the year, which shifts the later offsets by two.
    // 240131235959Z gives 24, 01, 31, 23, 59, 59. Each branch must list six fields, the number the
    // loop below reads.
    fields = {{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 2}, {10, 2}};
  } else if (tag == 0x18) {
    if (text.size() < 15 || text.back() != 'Z')
      return std::unexpected("GeneralizedTime " + quorvel::quoted(text) + " not in YYYYMMDDHHMMSSZ form");
    fields = {{0, 4}, {4, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 2}};
  } else {
    return std::unexpected("unexpected time tag " + hex_tag(tag));
  }
  std::uint64_t v[6];
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string_view f = text.substr(fields[i].first, fields[i].second);
    auto n = util::parse_unsigned(f, UINT32_MAX);
    if (!n) return std::unexpected("bad time digits " + quorvel::quoted(f));
    v[i] = *n;
  }
  std::int64_t year = static_cast<std::int64_t>(v[0]);
  // Two-digit years turn at 50: 49 means 2049 and 50 means 1950.
  if (tag == 0x17) year += year >= 50 ? 1900 : 2000;
  return util::civil_to_unix(year, static_cast<std::uint32_t>(v[1]), static_cast<std::uint32_t>(v[2]),
                             static_cast<std::uint32_t>(v[3]), static_cast<std::uint32_t>(v[4]),
                             static_cast<std::uint32_t>(v[5]));
}

// Walks the signed part of the certificate in order: optional version, serial number, signature
// algorithm, issuer, validity, subject. The certificate's signature is not examined, and
// name_matches keeps its default for probe() to set.
std::expected<CertValidity, std::string> parse_cert_validity(Bytes der) {
  auto outer = tlv(der, 0);
  if (!outer) return std::unexpected(outer.error());
  if (outer->tag != 0x30) return std::unexpected(std::string("not a certificate (outer tag is not SEQUENCE)"));
  auto tbs = tlv(outer->content, 0);
  if (!tbs) return std::unexpected(tbs.error());
  if (tbs->tag != 0x30) return std::unexpected(std::string("tbsCertificate is not a SEQUENCE"));
  const Bytes t = tbs->content;
  std::size_t pos = 0;
  auto first = header(t, pos);
  if (!first) return std::unexpected(first.error());
  // The version sits in an optional wrapper with tag 0xA0. Version 1 certificates leave it out;
  // pos then stays 0 and the serial number is read from there.
  if (first->tag == 0xA0) pos = first->content_start + first->length;
  if (auto r = expect_and_skip(t, pos, 0x02, "serialNumber"); !r) return std::unexpected(r.error());
  if (auto r = expect_and_skip(t, pos, 0x30, "signature algorithm"); !r) return std::unexpected(r.error());
  // Taken before the next call moves pos past the issuer; that call also checks its tag.
  auto issuer = raw_tlv(t, pos);
  if (!issuer) return std::unexpected(issuer.error());
  if (auto r = expect_and_skip(t, pos, 0x30, "issuer"); !r) return std::unexpected(r.error());
  auto validity = tlv(t, pos);
  if (!validity) return std::unexpected(validity.error());
  if (validity->tag != 0x30) return std::unexpected(std::string("validity is not a SEQUENCE"));
  auto after_validity = skip(t, pos);
  if (!after_validity) return std::unexpected(after_validity.error());
  pos = *after_validity;
  auto subject = raw_tlv(t, pos);
  if (!subject) return std::unexpected(subject.error());
  // Index 0 exists, because header() accepts no element shorter than two bytes.
  if ((*subject)[0] != 0x30) return std::unexpected(std::string("subject is not a SEQUENCE"));
  const Bytes v = validity->content;
  auto nb = tlv(v, 0);
  if (!nb) return std::unexpected(nb.error());
  // This offset counts within the validity content v, not within t.
  auto nb_end = skip(v, 0);
  if (!nb_end) return std::unexpected(nb_end.error());
  auto na = tlv(v, *nb_end);
  if (!na) return std::unexpected(na.error());
  auto nbt = parse_time(nb->tag, nb->content);
  if (!nbt) return std::unexpected(nbt.error());
  auto nat = parse_time(na->tag, na->content);
  if (!nat) return std::unexpected(nat.error());
  CertValidity out;
  out.not_before = *nbt;
  out.not_after = *nat;
  // Self-signed here means that issuer and subject are the same encoded bytes. The sizes are
  // compared first, since this form of std::equal would read past a shorter subject.
  out.self_signed = issuer->size() == subject->size() && std::equal(issuer->begin(), issuer->end(), subject->begin());
  return out;
}

std::expected<CertValidity, std::string> probe(const std::string& addr, const std::string& server_name) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected("OpenSSL config: " + ssl_error_text());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
    return std::unexpected("OpenSSL config: " + ssl_error_text());
  // Any chain is accepted: the probe reports on the certificate instead of
  // trusting it. The handshake signature is still checked by the library.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Checked before dialling, so a malformed name costs no connection.
  if (auto problem = server_name_problem(server_name))
    return std::unexpected(quorvel::quoted(server_name) + " is not a valid TLS server name: " + *problem);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return std::unexpected("OpenSSL: " + ssl_error_text());
  if (!ip_literal(server_name) && SSL_set_tlsext_host_name(ssl.get(), server_name.c_str()) != 1)
    return std::unexpected(quorvel::quoted(server_name) + " is not a valid TLS server name: " + ssl_error_text());
  // Bounded like every other connection of the doctor, and as a whole: a
  // server that sends a byte now and then does not hold the probe longer.
  auto fd = util::dial_tcp(addr, 10);
  if (!fd) return std::unexpected("connect " + addr + ": " + fd.error());
  FdCloser closer{*fd};
  // Without non-blocking mode SSL_connect could wait inside a read for as long as the server stays
  // silent, and the deadline would not be looked at.
  const int flags = ::fcntl(*fd, F_GETFL);
  if (flags < 0 || ::fcntl(*fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected("connect " + addr + ": " + std::strerror(errno));
  SSL_set_fd(ssl.get(), *fd);
  // Counted from here, so the time spent connecting does not shorten the handshake's share.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHandshakeSecs);
  const std::string timed_out =
      "TLS handshake with " + addr + " did not complete within " + std::to_string(kHandshakeSecs) + "s";
  while (true) {
    // SSL_get_error also looks at the thread's error queue, so an old entry could turn a mere wait
    // into a failure. A zeroed errno lets the code below tell a closed connection from a system
    // error.
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl.get());
    const int saved = errno;
    if (rc == 1) break;
    const int err = SSL_get_error(ssl.get(), rc);
    // Stays 0 for a final failure; otherwise it is the event to wait for before SSL_connect is
    // called again.
    short want = 0;
    if (err == SSL_ERROR_WANT_READ) want = POLLIN;
    else if (err == SSL_ERROR_WANT_WRITE) want = POLLOUT;
    if (want == 0) {
      std::string why;
      if (err == SSL_ERROR_SYSCALL) why = saved != 0 ? std::strerror(saved) : "connection closed during the handshake";
      else if (err == SSL_ERROR_ZERO_RETURN) why = "connection closed during the handshake";
      else why = ssl_error_text();
      return std::unexpected("TLS handshake with " + addr + " failed: " + why);
    }
    // Recomputed on each round against the fixed deadline: after 4 seconds of slow traffic about
    // 11000 ms are left. The value is at most 15000, so it fits poll's int.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::unexpected(timed_out);
    pollfd p{*fd, want, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready == 0) return std::unexpected(timed_out);
    // An interrupted wait is no failure: the loop tries SSL_connect again and recomputes the time
    // left.
    if (ready < 0 && errno != EINTR) return std::unexpected("TLS handshake with " + addr + " failed: " + std::strerror(errno));
  }
  // The chain and its leaf are borrowed from ssl and must not be freed here. On the client side
  // the server's own certificate is at index 0.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
  if (chain == nullptr) return std::unexpected(addr + ": handshake completed but no peer certificate");
  if (sk_X509_num(chain) == 0) return std::unexpected(addr + ": empty certificate chain");
  X509* leaf = sk_X509_value(chain, 0);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself. der_guard frees it, and must
  // outlive the parsing, which works on a view of it.
  const int len = i2d_X509(leaf, &der);
  if (len <= 0) return std::unexpected(addr + ": empty certificate chain");
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_guard(der, [](unsigned char* p) { OPENSSL_free(p); });
  auto validity = parse_cert_validity(Bytes(der, static_cast<std::size_t>(len)));
  if (!validity) return validity;
  // Addresses and host names are matched by different OpenSSL calls. A mismatch is not an error:
  // the dates are still returned, with name_matches false.
  validity->name_matches = ip_literal(server_name)
                               ? X509_check_ip_asc(leaf, server_name.c_str(), 0) == 1
                               : X509_check_host(leaf, server_name.data(), server_name.size(), 0, nullptr) == 1;
  return validity;
}

}  // namespace mirvak::quorvel::tlsprobe
