/*
 * Decides whether mail to an address could be delivered, going from cheap tests to costly ones.
 * check_address takes the domain after the last "@", answers from the cache if it can, and
 * otherwise runs probe and stores its verdict. probe looks up MX records, may stop there for the
 * Dns mode or a hosted domain, and then tries exchangers in preference order. Each address must
 * pass may_connect before greets_on opens a connection to it. The cache is the state that
 * concurrent checks change, and mu_ guards it.
 */
#include "admin/domains/mailcheck.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/awaitable_ops.hpp"
#include "core/text.hpp"
#include "core/log.hpp"
#include "net/resolver.hpp"

namespace mirvak::admin {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "mirvak_admin::mailcheck";
// Tested between steps, not enforced inside them: an attempt begun just under 9 seconds may still
// use its own connect and read limits, up to 8 seconds more.
constexpr auto kBudget = 9s;
constexpr auto kConnectLimit = 4s;
constexpr auto kReadLimit = 4s;
constexpr std::size_t kMaxExchangers = 3;
// Bounds memory, since the domains come from typed addresses.
constexpr std::size_t kCacheCap = 4096;
constexpr auto kFreshSuccess = 3600s;
constexpr auto kFreshRefusal = 120s;



// The whole seconds elapsed since `start` are still below `limit`.
bool within(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now,
            std::chrono::seconds limit) {
  // The cast truncates, so 8.9 seconds count as 8 and are within a limit of 9, while exactly 9
  // seconds are not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - start) < limit;
}

std::expected<std::shared_ptr<MailCheck>, AdminError> build(net::ResolverConfig config, ProbeMode mode) {
  auto resolver = net::Resolver::create(config);
  if (!resolver) return std::unexpected(AdminError::dns(resolver.error().message()));
  return std::make_shared<MailCheck>(std::move(*resolver), mode);
}

}  // namespace

ProbeMode probe_mode_from_env(const core::env::Source& src) {
  const auto value = core::env::get(src, "MIRVAK_RECOVERY_PROBE");
  if (!value) return ProbeMode::Full;
  const std::string v = core::ascii_lower(core::trim(*value));
  if (v == "0" || v == "false" || v == "off") return ProbeMode::Off;
  if (v == "dns") return ProbeMode::Dns;
  // Unknown text, such as a misspelt mode, selects the full probe rather than turning checking
  // off.
  return ProbeMode::Full;
}

std::string_view probe_mode_name(ProbeMode mode) {
  switch (mode) {
    case ProbeMode::Full: return "Full";
    case ProbeMode::Dns: return "Dns";
    case ProbeMode::Off: return "Off";
  }
  return "Full";
}

std::string_view unreachable_text(Unreachable kind) {
  switch (kind) {
    case Unreachable::NoMailExchanger:
      return "that domain does not publish a mail server (no MX record), so a confirmation message could never arrive";
    case Unreachable::NoUsableHost: return "that domain's mail server does not resolve to a reachable address";
    case Unreachable::NoAnswerOnPort25:
      return "that domain's mail server did not answer, so a confirmation message could not be delivered";
    case Unreachable::LookupFailed: return "we could not look up that domain just now";
  }
  return "";
}

std::string_view unreachable_name(Unreachable kind) {
  switch (kind) {
    case Unreachable::NoMailExchanger: return "NoMailExchanger";
    case Unreachable::NoUsableHost: return "NoUsableHost";
    case Unreachable::NoAnswerOnPort25: return "NoAnswerOnPort25";
    case Unreachable::LookupFailed: return "LookupFailed";
  }
  return "";
}

// Describes the kind only. The cache does not consult it and holds every refusal for the same 120
// seconds.
bool unreachable_may_pass_later(Unreachable kind) {
  return kind == Unreachable::NoAnswerOnPort25 || kind == Unreachable::LookupFailed;
}

bool may_connect_v4(const std::array<std::uint8_t, 4>& a) {
  // Packs the octets with the first one highest, so a prefix test is one mask and one comparison.
  // Octets 172, 31, 0, 1 give 0xAC1F0001; masked to 12 bits that is 0xAC100000, which is refused,
  // while 172, 32 leaves 0xAC200000 and passes that entry.
  const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  struct Range {
    std::uint32_t base;
    int bits;
  };
  // A new entry needs a base with no bits set below its prefix, or it can never match, and a
  // length from 1 to 32, because a shift by 32 is undefined. The last two entries together cover
  // first octets 224 to 255.
  static constexpr Range kRefused[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16}, {0xAC100000, 12},
      {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
  };
  for (const auto& r : kRefused) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - r.bits);
    if ((v & mask) == r.base) return false;
  }
  return true;
}

bool may_connect(std::string_view text) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (ip.is_v4()) return may_connect_v4(ip.to_v4().to_bytes());
  const auto v6 = ip.to_v6();
  // A mapped address reaches an IPv4 host, so the IPv4 ranges must decide. The IPv6 tests below
  // would let a mapped private address through.
  if (v6.is_v4_mapped()) return may_connect_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes());
  const auto b = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  // The mask keeps the top two bits of the second byte, so fe80 through febf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                         // fe80::/10
  // Clearing the lowest bit makes fc and fd compare equal, which covers both halves of the /7.
  if ((b[0] & 0xfe) == 0xfc) return false;                                          // fc00::/7
  if (b[0] == 0xff) return false;                                                   // ff00::/8
  return true;
}

asio::awaitable<bool> greets_on(std::string address, std::uint16_t port) {
  using namespace mirvak::core::awaitable_ops;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) co_return false;
  const auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  asio::steady_timer timer(ex);
  timer.expires_after(kConnectLimit);
  // The connect races the timer, and as_tuple turns errors into values instead of exceptions.
  // Index 0 means the connect ended first; its error code must then be clear as well, since a
  // refused connection also ends first.
  auto connected = co_await (sock.async_connect(asio::ip::tcp::endpoint(ip, port), asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) co_return false;

  timer.expires_after(kReadLimit);
  std::array<char, 512> buf{};
  auto read = co_await (sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  bool greeted = false;
  if (read.index() == 0) {
    auto [read_ec, n] = std::get<0>(read);
    // One read decides. Fewer than three bytes count as no greeting, and a multi-line "220-"
    // greeting passes because only the digits are compared.
    greeted = !read_ec && n >= 3 && std::string_view(buf.data(), 3) == "220";
  }
  // Say goodbye whatever the greeting was; a failed write changes nothing.
  sock.non_blocking(true, ec);
  // The socket was made non-blocking so that this direct write cannot stall the executor's thread.
  // Errors land in `ec` and are ignored, because the verdict is already fixed.
  sock.write_some(asio::buffer(std::string_view("QUIT\r\n")), ec);
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
  co_return greeted;
}

std::expected<std::shared_ptr<MailCheck>, AdminError> MailCheck::from_env(const core::env::Source& src) {
  const ProbeMode mode = probe_mode_from_env(src);
  const auto server = core::env::get(src, "MIRVAK_DNS_SERVER");
  // A blank value counts as unset and leaves the resolver configuration at its defaults.
  if (server && !core::trim(*server).empty()) return with_server(core::trim(*server), mode);
  return build(net::ResolverConfig{}, mode);
}

std::expected<std::shared_ptr<MailCheck>, AdminError> MailCheck::with_server(std::string_view server, ProbeMode mode) {
  std::string_view address = server;
  unsigned port = 53;
  if (const auto colon = server.rfind(':'); colon != std::string_view::npos) {
    const std::string_view tail = server.substr(colon + 1);
    unsigned p = 0;
    const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), p);
    // The tail is a port only if all of it is a number up to 65535. Otherwise the text stays whole
    // and port 53 remains, so "address:70000" fails as an address below instead of being cut
    // short.
    if (!tail.empty() && ec == std::errc{} && end == tail.data() + tail.size() && p <= 65535) {
      port = p;
      address = server.substr(0, colon);
    }
  }
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::unexpected(AdminError::invalid("invalid DNS server: " + std::string(server)));
  net::ResolverConfig config;
  // The upstream form puts "@" before the port: "address:5353" becomes "address@5353".
  config.upstreams = {ip.to_string() + "@" + std::to_string(port)};
  return build(std::move(config), mode);
}

MailCheck::MailCheck(std::shared_ptr<net::Resolver> resolver, ProbeMode mode)
    : resolver_(std::move(resolver)), mode_(mode) {}

// mu_ does not cover local_, so call this before checks run concurrently.
MailCheck& MailCheck::with_local_domains(DomainRegistry domains) {
  local_ = std::move(domains);
  return *this;
}

// The outer optional says whether a fresh entry exists, the inner value whether the domain passed;
// a cached refusal is therefore a hit. Expired entries stay in the map until overwritten or
// cleared. Keys are compared exactly, so callers pass the domain in lower case.
std::optional<MailVerdict> MailCheck::cached(const std::string& domain, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  const auto it = cache_.find(domain);
  if (it == cache_.end()) return std::nullopt;
  const auto limit = it->second.verdict ? kFreshSuccess : kFreshRefusal;
  if (!within(it->second.at, now, limit)) return std::nullopt;
  return it->second.verdict;
}

void MailCheck::remember(const std::string& domain, MailVerdict verdict, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A full cache is emptied at once rather than evicting single entries; the cost is probing those
  // domains again.
  if (cache_.size() >= kCacheCap) cache_.clear();
  cache_.insert_or_assign(domain, Entry{now, verdict});
}

asio::awaitable<bool> MailCheck::is_local(std::string domain) const {
  if (!local_) co_return false;
  auto found = co_await local_->get_by_name(std::move(domain));
  // A failed registry lookup counts as not hosted, so the domain goes on to the connection test.
  co_return found && found->has_value();
}

asio::awaitable<MailVerdict> MailCheck::check_address(std::string address) {
  const auto at = address.rfind('@');
  // Stands before the mode test, so text without "@" is refused even when probing is off.
  if (at == std::string::npos) co_return std::unexpected(Unreachable::NoMailExchanger);
  if (mode_ == ProbeMode::Off) co_return MailVerdict{};
  const std::string domain = core::ascii_lower(std::string_view(address).substr(at + 1));
  if (auto hit = cached(domain)) co_return *hit;
  // The lock is not held while this waits, so two requests for an uncached domain may both probe;
  // the later verdict replaces the earlier one.
  MailVerdict verdict = co_await probe(domain);
  remember(domain, verdict);
  co_return verdict;
}

asio::awaitable<MailVerdict> MailCheck::probe(std::string domain) {
  const auto start = Clock::now();
  auto records = co_await resolver_->mx(domain);
  if (!records) {
    MIRVAK_WARN(kTarget, "recovery-address MX lookup failed", {"domain", domain}, {"error", records.error().message()});
    co_return std::unexpected(Unreachable::LookupFailed);
  }
  // Lowest preference first, and equal preferences keep the order the resolver gave. Sorting must
  // come before the cut to three exchangers.
  std::stable_sort(records->begin(), records->end(),
                   [](const auto& x, const auto& y) { return x.preference < y.preference; });
  std::vector<std::string> hosts;
  for (auto& r : *records) {
    std::string name = std::move(r.exchange);
    while (!name.empty() && name.back() == '.') name.pop_back();
    // A null MX, whose exchange is just ".", is empty once its dots are stripped and is dropped. A
    // domain with nothing else is refused as having no exchanger.
    if (!name.empty()) hosts.push_back(std::move(name));
  }
  if (hosts.empty()) co_return std::unexpected(Unreachable::NoMailExchanger);
  if (mode_ == ProbeMode::Dns) co_return MailVerdict{};
  // Comes after the MX test, so a hosted domain without an exchanger is still refused.
  if (co_await is_local(domain)) {
    MIRVAK_DEBUG(kTarget, "recovery-address probe: hosted domain, not connect-probed", {"domain", domain});
    co_return MailVerdict{};
  }

  bool saw_public = false;
  for (std::size_t i = 0; i < hosts.size() && i < kMaxExchangers; ++i) {
    if (!within(start, Clock::now(), kBudget)) break;
    const std::string& host = hosts[i];
    std::vector<std::string> addresses;
    boost::system::error_code ec;
    // An exchange that is itself an address literal is used directly, with no lookup.
    if (asio::ip::make_address(host, ec); !ec) {
      addresses.push_back(host);
    } else {
      // A failed lookup adds no addresses and does not end the probe, so the other family or the
      // next exchanger can still succeed.
      if (auto v4 = co_await resolver_->a(host)) addresses.insert(addresses.end(), v4->begin(), v4->end());
      if (auto v6 = co_await resolver_->aaaa(host)) addresses.insert(addresses.end(), v6->begin(), v6->end());
    }
    for (const auto& ip : addresses) {
      if (!may_connect(ip)) {
        MIRVAK_WARN(kTarget, "recovery-address probe refused a non-public mail exchanger", {"domain", domain},
                    {"host", host}, {"ip", ip});
        continue;
      }
      // Set before the budget test, so running out of time here reports an exchanger that did not
      // answer, not one without a usable address.
      saw_public = true;
      if (!within(start, Clock::now(), kBudget)) break;
      if (co_await greets_on_25(ip)) co_return MailVerdict{};
    }
  }
  co_return std::unexpected(saw_public ? Unreachable::NoAnswerOnPort25 : Unreachable::NoUsableHost);
}

}  // namespace mirvak::admin
