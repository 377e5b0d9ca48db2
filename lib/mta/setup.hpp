// Remote delivery as the daemon configures it from its environment:
// MIRVAK_MTA_STS, MIRVAK_DANE, MIRVAK_SMARTHOST, MIRVAK_SMARTHOST_TLS,
// MIRVAK_OUTBOUND_TLS_FALLBACK, MIRVAK_DNS_SERVER, MIRVAK_DNS_TRUST_ANCHOR,
// MIRVAK_OUTBOUND_ALLOW_NETWORKS.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/env.hpp"
#include "net/reach.hpp"
#include "mta/policy.hpp"
#include "mta/transport.hpp"

namespace mirvak::net {
class Connector;
class TrustStore;
}  // namespace mirvak::net

namespace mirvak::mta {

struct OutboundSettings {
  SecMode sts_mode = SecMode::Off;
  SecMode dane_mode = SecMode::Off;
  std::optional<Smarthost> smarthost{};
  bool cleartext_fallback = true;
  // MIRVAK_OUTBOUND_TLS_FALLBACK as it was set; none when unset.
  std::optional<std::string> fallback_setting{};
  std::string helo;
  std::vector<std::string> dns_upstreams{};  // empty: the system's resolver configuration
  // The DNSSEC trust anchor file the outbound resolver validates with; empty:
  // no validation (only when DANE is off).
  std::string dns_trust_anchor{};
  // Networks outside the public address space that MX and MTA-STS hosts
  // may be reached in (an intranet relay); loopback, unspecified,
  // link-local and this machine's own addresses never are.
  std::vector<net::Network> allowed_networks{};
};

// The root zone's trust anchor as Debian's dns-root-data installs it.
inline constexpr const char* kRootTrustAnchor = "/usr/share/dns/root.key";

// An unusable smarthost or name server is an error text that ends start-up.
// With DANE in report or enforce mode the resolver needs a trust anchor,
// since without one no answer is ever secure: MIRVAK_DNS_TRUST_ANCHOR, else
// `default_anchor` when that file exists; with neither, an error.
std::expected<OutboundSettings, std::string> outbound_settings_from(const core::env::Source& env, std::string helo,
                                                                    std::string_view default_anchor = kRootTrustAnchor);

// The start-up lines of these settings, once per process: where outbound
// mail goes (a smarthost, with its host, port and TLS requirement, or the
// recipients' MX hosts, at debug level) and the cleartext fallback rule (a
// value that is not an on/off word warned about with the value). Reading
// the settings logs nothing, since several parts of start-up read them.
void log_outbound_settings(const OutboundSettings& settings);

// The transport over the blob store, with its resolver, policy look-ups and
// client. Null connector: MX hosts and MTA-STS policy hosts are resolved
// through the outbound resolver and reached only at the addresses the
// address policy allows (net::ReachConnector with `allowed_networks`); the
// explicit next hops (the smarthost, other cells) through the system's
// connector. A connector given (tests) serves every connection. Null trust
// store: the system's. Logs when the
// MTA-STS and DANE look-ups are built (with both modes) and warns when the
// trust store holds no certificate (every host whose certificate must be
// valid then fails with "policy TLS: no system trust anchors available for
// PKIX validation").
std::expected<std::shared_ptr<SmtpTransport>, std::string> make_transport(
    const OutboundSettings& settings, std::shared_ptr<store::BlobStore> blobs,
    std::shared_ptr<net::Connector> connector = nullptr, std::shared_ptr<const net::TrustStore> trust = nullptr);

}  // namespace mirvak::mta
