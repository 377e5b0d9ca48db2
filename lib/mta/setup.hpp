// Remote delivery as the daemon configures it from its environment:
// MIRVAK_MTA_STS, MIRVAK_DANE, MIRVAK_SMARTHOST, MIRVAK_SMARTHOST_TLS,
// MIRVAK_OUTBOUND_TLS_FALLBACK, MIRVAK_DNS_SERVER.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/env.hpp"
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
  std::string helo;
  std::vector<std::string> dns_upstreams{};  // empty: the system's resolver configuration
};

// An unusable smarthost or name server is an error text that ends start-up.
std::expected<OutboundSettings, std::string> outbound_settings_from(const core::env::Source& env, std::string helo);

// The transport over the blob store, with its resolver, policy look-ups and
// client. Null connector / trust store: the system ones.
std::expected<std::shared_ptr<SmtpTransport>, std::string> make_transport(
    const OutboundSettings& settings, std::shared_ptr<store::BlobStore> blobs,
    std::shared_ptr<net::Connector> connector = nullptr, std::shared_ptr<const net::TrustStore> trust = nullptr);

}  // namespace mirvak::mta
