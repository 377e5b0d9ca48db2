// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/webhooks/rules.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "net/connector.hpp"
#include "net/deadline.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>

namespace mirvak::admin::webhooks {

namespace asio = boost::asio;
using asio::ip::tcp;

// The views point at string literals, so they stay valid after the error object is gone. The
// switch has no default; a kind outside the enumerators falls through to the last return, which
// gives the Malformed text.
std::string_view UrlShapeError::message() const noexcept {
  switch (kind) {
    case Kind::NotHttps:
      return "a webhook URL must be https \u2014 the body carries account addresses, and the signature protects "
             "integrity, not privacy";
    case Kind::Malformed: return "that is not a URL this server can post to";
    case Kind::Private:
      return "that host resolves to an address inside a private network. Refused: an outbound request from this "
             "server to a private address is a way to reach things the caller cannot";
    case Kind::TooLong: return "that URL is too long";
    case Kind::Unresolved:
      return "that host does not resolve to any address (no such name, or the look-up failed); nothing was sent";
  }
  return "that is not a URL this server can post to";
}

bool is_global(const asio::ip::address& a) { return net::is_global_address(a); }

// Loopback is admitted only after the global check fails and the flag is set; other non-global
// addresses still end in false.
bool AddressPolicy::allows(const asio::ip::address& a) const {
  if (is_global(a)) return true;
  if (!allow_loopback) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

// Without a '#', find gives npos and substr returns the whole URL. The result is a view into the
// caller's buffer.
std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

namespace {

// host is an owned copy without brackets, but port_text points into the URL given to shape_of, so
// that buffer must outlive any use of it.
struct Shape {
  std::string host;
  std::optional<std::string_view> port_text;  // after the host's ':', when written
};

// The order of checks decides which kind is reported: length first, then scheme, then the rest as
// Malformed.
std::expected<Shape, UrlShapeError> shape_of(std::string_view url) {
  using K = UrlShapeError::Kind;
  if (url.size() > kMaxUrlBytes) return std::unexpected(UrlShapeError{K::TooLong});
  constexpr std::string_view scheme = "https://";
  if (url.size() <= 7 || !url.starts_with(scheme)) return std::unexpected(UrlShapeError{K::NotHttps});
  std::string_view rest = url.substr(scheme.size());
  // The authority ends at the first '/', '?' or '#', or at the end of the URL. An '@' later in the
  // path is therefore not taken for user information.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return std::unexpected(UrlShapeError{K::Malformed});
  std::string_view host = authority;
  std::optional<std::string_view> port;
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  // A colon starts a port only when it follows the closing bracket. In "[2001:db8::1]" the last
  // colon is at 10 and the bracket at 12, so the whole text is the host; in "[2001:db8::1]:8443"
  // the text after the last colon is the port.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // Kept with its brackets for the probe below, because the parser needs them to read an IPv6
  // literal. This is also how "[[2001:db8::1]]" fails, although the loops below strip both pairs.
  const std::string_view written_host = host;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (host.empty()) return std::unexpected(UrlShapeError{K::Malformed});
  // The URL goes into a request line and the Host header as it is: only
  // printable ASCII, and a URL the HTTP client reads with this same host (a
  // percent-encoded host would name another one). The port is left to the
  // exchange, which refuses one that is no number, and a fragment is never
  // sent (the worker posts to the URL without it).
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // The scan covers the whole URL, since the probe below leaves out the port and the fragment
    // and the parser would never see bad bytes there.
    if (u <= 0x20 || u >= 0x7f) return std::unexpected(UrlShapeError{K::Malformed});
  }
  if (host.find('%') != std::string_view::npos) return std::unexpected(UrlShapeError{K::Malformed});
  std::string probe(url.substr(0, scheme.size()));
  probe.append(written_host).append(without_fragment(rest).substr(authority.size()));
  auto parsed = boost::urls::parse_absolute_uri(probe);
  if (!parsed || parsed->has_userinfo() || parsed->host_address() != host)
    return std::unexpected(UrlShapeError{K::Malformed});
  return Shape{std::string(host), port};
}

}  // namespace

// Does no look-up, so the port text is dropped here and a bad port goes unnoticed.
std::expected<std::string, UrlShapeError> check_url_shape(std::string_view url) {
  auto s = shape_of(url);
  if (!s) return std::unexpected(s.error());
  return std::move(s->host);
}

// url is taken by value so that it lives in the coroutine frame; shape->port_text points into it.
asio::awaitable<std::expected<VettedUrl, UrlShapeError>> vet_url(std::string url, AddressPolicy policy,
                                                                 std::chrono::milliseconds timeout) {
  constexpr UrlShapeError kPrivate{UrlShapeError::Kind::Private};
  constexpr UrlShapeError kUnresolved{UrlShapeError::Kind::Unresolved};
  auto shape = shape_of(url);
  if (!shape) co_return std::unexpected(shape.error());
  VettedUrl out;
  out.host = shape->host;
  if (shape->port_text) {
    std::uint16_t p = 0;
    const auto text = *shape->port_text;
    // from_chars fails on an empty text or one above 65535, and the end check catches trailing
    // characters such as "80x". With no port written, the default 443 stays.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), p);
    // A port that is no port leaves 0: the exchange refuses it as a bad URL.
    out.port = (ec == std::errc{} && end == text.data() + text.size() && p != 0) ? p : 0;
  }
  boost::system::error_code literal_ec;
  // out.host has no brackets, so IPv6 literals parse here as well and skip the look-up.
  const auto literal = asio::ip::make_address(out.host, literal_ec);
  if (!literal_ec) {
    out.addresses.push_back(literal);
  } else {
    using Results = tcp::resolver::results_type;
    // The completion handler holds its own copy of this pointer, so the resolver lives until the
    // handler has run, even if this coroutine has moved on by then.
    auto resolver = std::make_shared<tcp::resolver>(co_await asio::this_coro::executor);
    const std::string host = out.host;
    auto got = co_await net::wait_until<Results>(std::chrono::steady_clock::now() + timeout, [&](auto done) {
      // The "443" only fills in the endpoints' port, which is not read; the port to connect to
      // stays in out.port.
      resolver->async_resolve(host, "443", [resolver, done](const boost::system::error_code& ec, Results r) mutable {
        done(ec, std::move(r));
      });
    });
    // An empty wait result and a look-up error are reported alike.
    if (!got || got->first) co_return std::unexpected(kUnresolved);
    for (const auto& entry : got->second) {
      const auto a = entry.endpoint().address();
      // A resolver may list one address several times; each is kept once, in the resolver's order.
      if (std::find(out.addresses.begin(), out.addresses.end(), a) == out.addresses.end()) out.addresses.push_back(a);
    }
  }
  // Must come before the policy loop, which would let an empty list pass.
  if (out.addresses.empty()) co_return std::unexpected(kUnresolved);
  for (const auto& a : out.addresses)
    if (!policy.allows(a)) co_return std::unexpected(kPrivate);
  co_return out;
}

asio::awaitable<std::expected<std::string, UrlShapeError>> check_url(std::string url, AddressPolicy policy) {
  auto vetted = co_await vet_url(std::move(url), policy);
  if (!vetted) co_return std::unexpected(vetted.error());
  co_return std::move(vetted->host);
}

// The time is signed as decimal digits, so the first '.' marks where the body begins. For
// 1700000000 and {"a":1} the signed text is 1700000000.{"a":1}.
std::string sign(std::string_view secret, std::uint64_t t_secs, std::string_view body) {
  const std::string t = std::to_string(t_secs);
  std::string signed_text;
  signed_text.reserve(t.size() + 1 + body.size());
  signed_text.append(t).push_back('.');
  signed_text.append(body);
  return "t=" + t + ",v1=" + core::hex_encode(core::hmac_sha256(secret, signed_text));
}

// The signature covers d.payload byte for byte, so the body posted must be exactly that string for
// the receiver's check to match.
std::vector<std::pair<std::string, std::string>> delivery_headers(std::string_view secret, const Delivery& d,
                                                                  std::uint64_t t_secs) {
  return {{"X-Signature", sign(secret, t_secs, d.payload)},
          {"X-Webhook-Id", d.id},
          {"X-Webhook-Event", std::string(wire_name(d.event))}};
}

// Success and final 4xx answers are judged before the attempt limit, so a 200 on attempt 12 still
// counts as delivered. 408, 429 and statuses outside 2xx and 4xx go on to the limit and the
// schedule.
Next next_after_attempt(std::optional<std::uint16_t> status, std::uint32_t attempts, std::uint64_t now_ms) {
  if (status && *status >= 200 && *status <= 299) return Delivered{};
  if (status && *status >= 400 && *status <= 499 && *status != 408 && *status != 429)
    return GiveUp{fmt::format("endpoint answered {}; a 4xx will not change on a retry", *status)};
  if (attempts > kMaxAttempts - 1) {
    if (status) return GiveUp{fmt::format("gave up after {} attempts; last status {}", attempts, *status)};
    return GiveUp{fmt::format("gave up after {} attempts; endpoint unreachable", attempts)};
  }
  constexpr std::uint64_t kCap = 3'600'000;
  // Attempt 10 waits 2000 << 10 = 2048000 ms; attempt 11 would give 4096000, above the cap. The
  // test on attempts also keeps the shift count at 10 or less.
  const std::uint64_t wait = attempts >= 11 ? kCap : std::min<std::uint64_t>(std::uint64_t{2000} << attempts, kCap);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Comparing with kMax - wait avoids the overflow that now_ms + wait could cause; the due time
  // stops at the maximum instead of wrapping into the past.
  return Retry{now_ms > kMax - wait ? kMax : now_ms + wait};
}

}  // namespace mirvak::admin::webhooks
