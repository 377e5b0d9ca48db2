// The rules every webhook delivery follows: which URLs may be posted to, how
// a delivery is signed and which headers it carries, and what the outcome of
// one attempt means for the next.
//
// URL rules. Only "https://" URLs of at most 2000 bytes with a host and no
// user information. The host must resolve, and every address it resolves to
// must be globally routable (is_global): one private address among public
// ones refuses the whole host. The delivery worker connects to exactly the
// addresses it checked (never resolving a second time), so a name that is
// re-pointed between the check and the connection (DNS rebinding) cannot
// reach a private address.
//
// Signature: "t=<seconds>,v1=<hex HMAC-SHA256 over '<seconds>.<body>'>",
// keyed with the endpoint's secret as it was handed to its creator.
//
// Retry schedule: after attempt n (1 for the first) the next is due
// min(2000 ms << n, 3600000 ms) later; a 2xx is delivered, a 4xx other than
// 408 and 429 gives up at once, and attempt 12 failing gives up.
#pragma once

#include "admin/webhooks/records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirvak::admin::webhooks {

inline constexpr std::size_t kMaxUrlBytes = 2000;
inline constexpr std::uint32_t kMaxAttempts = 12;

struct UrlShapeError {
  enum class Kind : std::uint8_t { NotHttps, Malformed, Private, TooLong, Unresolved };
  Kind kind = Kind::Malformed;
  // The message the admin API and the worker show.
  std::string_view message() const noexcept;
  friend bool operator==(const UrlShapeError&, const UrlShapeError&) = default;
};

// Which addresses deliveries may reach. Production allows only globally
// routable ones. `allow_loopback` exists for tests that run their receiver on
// this machine (MIRVAK_WEBHOOK_TEST_LOOPBACK): it admits 127.0.0.0/8 and ::1
// and nothing else that is not global.
struct AddressPolicy {
  bool allow_loopback = false;
  bool allows(const boost::asio::ip::address& a) const;
};

// The host of a URL (IPv6 literals without brackets), or why it is refused
// (never Private or Unresolved). Pure.
std::expected<std::string, UrlShapeError> check_url_shape(std::string_view url);

// The URL as it is posted to: up to its "#", which is never sent.
std::string_view without_fragment(std::string_view url);

// A URL that passed every rule, with the addresses that were checked and the
// port to connect to (the URL's own, 443 when it has none).
struct VettedUrl {
  std::string host;
  std::uint16_t port = 443;
  std::vector<boost::asio::ip::address> addresses;
};

// The shape check, then one resolution of the host (an IP literal is taken
// as it is) within `timeout`, and the address policy on every address: a
// failed or empty resolution gives Unresolved, any refused address Private.
boost::asio::awaitable<std::expected<VettedUrl, UrlShapeError>> vet_url(
    std::string url, AddressPolicy policy = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The same, giving the host only.
boost::asio::awaitable<std::expected<std::string, UrlShapeError>> check_url(std::string url,
                                                                            AddressPolicy policy = {});

// Whether deliveries may be posted to this address: false for every range
// that is not globally routable (loopback, unspecified, private, shared,
// link-local, unique-local, documentation, benchmarking, multicast, reserved,
// and IPv6 forms that embed such an IPv4 address).
bool is_global(const boost::asio::ip::address& a);

// "t=<t>,v1=<64 lower-case hex digits>".
std::string sign(std::string_view secret, std::uint64_t t_secs, std::string_view body);

// X-Signature, X-Webhook-Id, X-Webhook-Event, in this order.
std::vector<std::pair<std::string, std::string>> delivery_headers(std::string_view secret, const Delivery& d,
                                                                  std::uint64_t t_secs);

struct Delivered {
  friend bool operator==(const Delivered&, const Delivered&) = default;
};
struct Retry {
  std::uint64_t at_ms = 0;
  friend bool operator==(const Retry&, const Retry&) = default;
};
struct GiveUp {
  std::string reason;
  friend bool operator==(const GiveUp&, const GiveUp&) = default;
};
using Next = std::variant<Delivered, Retry, GiveUp>;

// The outcome of an attempt with this status (none: no answer, a refused
// URL or a failed exchange), the delivery's attempts (this one included) and
// the current time.
Next next_after_attempt(std::optional<std::uint16_t> status, std::uint32_t attempts, std::uint64_t now_ms);

}  // namespace mirvak::admin::webhooks
