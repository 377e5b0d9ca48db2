// Can a domain receive mail at all? Asked before a confirmation message goes
// to an address somebody typed (a recovery address), so that such a message
// is never sent into a domain without a working mail exchanger.
//
// MailCheck looks the domain's MX records up on a resolver of its own,
// trusts the domains this platform hosts once they publish an MX record, and
// otherwise connects to port 25 of the first three exchangers (public
// addresses only) until one greets with "220". It never sends mail.
// Verdicts are cached per domain: a success for an hour, a refusal for two
// minutes. Thread-safe; share it through its shared_ptr.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "admin/domains/registry.hpp"
#include "admin/error.hpp"
#include "core/env.hpp"

namespace mirvak::net {
class Resolver;
}

namespace mirvak::admin {

// MIRVAK_RECOVERY_PROBE: "off"/"0"/"false" -> Off, "dns" -> Dns, else Full.
enum class ProbeMode : std::uint8_t { Full, Dns, Off };

ProbeMode probe_mode_from_env(const core::env::Source& src);
// "Full", "Dns", "Off".
std::string_view probe_mode_name(ProbeMode mode);

// Why a domain cannot receive mail. The first two last; the other two may
// pass on a later try.
enum class Unreachable : std::uint8_t { NoMailExchanger, NoUsableHost, NoAnswerOnPort25, LookupFailed };

// The text shown to the person who typed the address.
std::string_view unreachable_text(Unreachable kind);
// "NoMailExchanger", "NoUsableHost", "NoAnswerOnPort25", "LookupFailed".
std::string_view unreachable_name(Unreachable kind);
// True for the kinds that may pass on a later try.
bool unreachable_may_pass_later(Unreachable kind);

// Success (a value) or why not.
using MailVerdict = std::expected<void, Unreachable>;

// Whether an address may be contacted: not loopback, private, link-local,
// shared, documentation, multicast or reserved. Address texts that do not
// parse are refused.
bool may_connect_v4(const std::array<std::uint8_t, 4>& address);
bool may_connect(std::string_view address);

// Whether the host at `address` greets with "220" on `port` (4 seconds to
// connect, 4 more from the connection to read the first bytes); sends QUIT
// and closes either way.
boost::asio::awaitable<bool> greets_on(std::string address, std::uint16_t port);
inline boost::asio::awaitable<bool> greets_on_25(std::string address) { return greets_on(std::move(address), 25); }

class MailCheck {
 public:
  using Clock = std::chrono::steady_clock;

  // MIRVAK_DNS_SERVER (one name server) when set and not blank, else the
  // host's resolver configuration; the mode from MIRVAK_RECOVERY_PROBE.
  static std::expected<std::shared_ptr<MailCheck>, AdminError> from_env(const core::env::Source& src);
  // A resolver asking only `server`: "address" (port 53) or "address:port",
  // the address an IPv4 or IPv6 literal without brackets.
  static std::expected<std::shared_ptr<MailCheck>, AdminError> with_server(std::string_view server, ProbeMode mode);

  MailCheck(std::shared_ptr<net::Resolver> resolver, ProbeMode mode);

  // Sets the hosted domains (replacing earlier ones).
  MailCheck& with_local_domains(DomainRegistry domains);

  ProbeMode mode() const { return mode_; }

  // The verdict for the domain of `address` (cached).
  boost::asio::awaitable<MailVerdict> check_address(std::string address);
  // The uncached verdict for a lower-case domain.
  boost::asio::awaitable<MailVerdict> probe(std::string domain);
  boost::asio::awaitable<bool> is_local(std::string domain) const;

  std::optional<MailVerdict> cached(const std::string& domain, Clock::time_point now = Clock::now()) const;
  void remember(const std::string& domain, MailVerdict verdict, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    Clock::time_point at;
    MailVerdict verdict;
  };
  std::shared_ptr<net::Resolver> resolver_;
  ProbeMode mode_;
  std::optional<DomainRegistry> local_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> cache_;
};

}  // namespace mirvak::admin
