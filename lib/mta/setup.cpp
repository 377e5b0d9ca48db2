/*
 * Turns environment values into a checked OutboundSettings, then builds the outbound mail
 * transport from it. outbound_settings_from does the parsing and returns the first problem as
 * error text; log_outbound_settings and make_transport both work from the finished struct. Name
 * servers pass between the two stages as "address@port" strings, and an empty list or anchor
 * leaves the resolver's own configuration in force. Within make_transport one resolver is shared
 * by the MX, TLSA and MTA-STS look-ups and by the connector built for hosts that recipient domains
 * name.
 */
#include "mta/setup.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <filesystem>

#include "core/log.hpp"
#include "core/text.hpp"
#include "net/connector.hpp"
#include "net/http_client.hpp"
#include "net/resolver.hpp"

namespace mirvak::mta {

namespace {

// Returns an owned copy, so the result stays valid after a temporary argument is gone.
std::string trimmed(std::string_view s) { return std::string(core::trim(s)); }
// "address", "address:port", "[v6]" or "[v6]:port" -> "address@port".
std::optional<std::string> dns_upstream(std::string_view value) {
  std::string host;
  std::string port = "53";
  boost::system::error_code ec;
  // Brackets separate an IPv6 address from its port. When the value ends in ']' no port was
  // written, so 53 stays whatever split_host_port reports: "[::1]" gives "::1@53".
  if (value.starts_with('[')) {
    auto hp = split_host_port(value);
    if (!hp) return std::nullopt;
    host = hp->host;
    if (value.back() != ']') port = std::to_string(hp->port);
  } else if (auto colon = value.find(':'); colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos) {
    auto hp = split_host_port(value);
    if (!hp) return std::nullopt;
    host = hp->host;
    port = std::to_string(hp->port);
  } else {
    // Reached with no colon or with at least two, so a bare IPv6 address such as "::1" is taken
    // whole and gets port 53. Exactly one colon means "address:port" and is split in the branch
    // above.
    host = std::string(value);
  }
  (void)boost::asio::ip::make_address(host, ec);
  // Only literal addresses pass; a host name such as "dns.example" is refused here, since
  // make_address does not resolve names.
  if (ec) return std::nullopt;
  return host + "@" + port;
}

}  // namespace

std::expected<OutboundSettings, std::string> outbound_settings_from(const core::env::Source& env, std::string helo,
                                                                    std::string_view default_anchor) {
  OutboundSettings s;
  s.helo = std::move(helo);
  s.sts_mode = sec_mode_from(core::env::env_or(env, "MIRVAK_MTA_STS", "off"));
  s.dane_mode = sec_mode_from(core::env::env_or(env, "MIRVAK_DANE", "off"));
  // The smarthost is checked against our own name, and one equal to it is refused. s.helo is used
  // because the helo parameter has already been moved from.
  auto smart = smarthost_from(core::env::env_or(env, "MIRVAK_SMARTHOST", ""),
                              core::env::env_or(env, "MIRVAK_SMARTHOST_TLS", ""), s.helo);
  if (!smart) return std::unexpected(fmt::format("MIRVAK_SMARTHOST is set but unusable: {}", smart.error()));
  s.smarthost = std::move(*smart);
  // The raw text is kept beside the parsed flag so that log_outbound_settings can warn about it
  // later; passing false keeps this first reading quiet.
  s.fallback_setting = core::env::get(env, "MIRVAK_OUTBOUND_TLS_FALLBACK");
  s.cleartext_fallback = cleartext_fallback_from(s.fallback_setting.value_or("on"), false);
  std::string server = trimmed(core::env::env_or(env, "MIRVAK_DNS_SERVER", ""));
  // An unset or blank value leaves dns_upstreams empty, which make_transport takes as "do not
  // override".
  if (!server.empty()) {
    auto upstream = dns_upstream(server);
    if (!upstream) return std::unexpected(fmt::format("invalid MIRVAK_DNS_SERVER: {}", server));
    s.dns_upstreams = {*upstream};
  }
  const std::string allow = core::env::env_or(env, "MIRVAK_OUTBOUND_ALLOW_NETWORKS", "");
  auto networks = net::parse_networks(allow);
  if (!networks) return std::unexpected(fmt::format("invalid MIRVAK_OUTBOUND_ALLOW_NETWORKS: {}", networks.error()));
  s.allowed_networks = std::move(*networks);
  // A named anchor is stored even with DANE off, and its file is checked only when DANE is on.
  s.dns_trust_anchor = trimmed(core::env::env_or(env, "MIRVAK_DNS_TRUST_ANCHOR", ""));
  // The default anchor is considered only when none was named, so a named file that is missing is
  // an error and not a reason to fall back. The error_code overload makes an absent or
  // inaccessible path yield false instead of throwing.
  if (s.dane_mode != SecMode::Off) {
    std::error_code ec;
    if (s.dns_trust_anchor.empty() && !default_anchor.empty() && std::filesystem::is_regular_file(default_anchor, ec))
      s.dns_trust_anchor = std::string(default_anchor);
    // The message shows the parsed mode, not the text that was set: MIRVAK_DANE=testing is
    // reported as "report".
    if (s.dns_trust_anchor.empty())
      return std::unexpected(fmt::format(
          "MIRVAK_DANE={} needs a DNSSEC trust anchor, and none is available: set MIRVAK_DNS_TRUST_ANCHOR or "
          "install dns-root-data ({})",
          s.dane_mode == SecMode::Enforce ? "enforce" : "report", default_anchor));
    if (!std::filesystem::is_regular_file(s.dns_trust_anchor, ec))
      return std::unexpected(fmt::format("MIRVAK_DNS_TRUST_ANCHOR {} is not a readable file", s.dns_trust_anchor));
  }
  return s;
}

namespace {

// Off leaves the switch and shares the final return, which also gives the function a value on
// every path.
std::string_view sec_mode_word(SecMode mode) {
  switch (mode) {
    case SecMode::Report: return "report";
    case SecMode::Enforce: return "enforce";
    case SecMode::Off: break;
  }
  return "off";
}

}  // namespace

void log_outbound_settings(const OutboundSettings& settings) {
  if (settings.smarthost)
    MIRVAK_INFO("mirvak_mta",
                "outbound smarthost active: ALL mail leaves through this host, and the recipient's own MTA-STS/DANE "
                "policy is that host's business from there on",
                {"host", settings.smarthost->host}, {"port", settings.smarthost->port},
                {"tls", settings.smarthost->tls == HopTls::Verify ? "verify" : "opportunistic"});
  else
    MIRVAK_DEBUG("mirvak_mta", "no outbound smarthost; delivering direct to MX");
  if (!settings.allowed_networks.empty()) {
    std::string list;
    for (const auto& n : settings.allowed_networks)
      list += (list.empty() ? "" : ",") + fmt::format("{}/{}", n.base.to_string(), n.bits);
    MIRVAK_INFO("mirvak_mta", "outbound delivery also reaches MX and MTA-STS hosts in these networks",
                {"networks", list});
  }
  // Warns about a value that is not an on/off word.
  (void)cleartext_fallback_from(settings.fallback_setting.value_or("on"), true);
  if (settings.cleartext_fallback)
    MIRVAK_INFO("mirvak_mta", "opportunistic STARTTLS: a failed handshake is retried in cleartext (policy hosts excepted)");
  else
    MIRVAK_WARN("mirvak_mta",
                "opportunistic STARTTLS cleartext fallback is OFF: mail to hosts whose TLS we cannot negotiate will "
                "defer until it bounces");
}

std::expected<std::shared_ptr<SmtpTransport>, std::string> make_transport(const OutboundSettings& settings,
                                                                          std::shared_ptr<store::BlobStore> blobs,
                                                                          std::shared_ptr<net::Connector> connector,
                                                                          std::shared_ptr<const net::TrustStore> trust) {
  // The environment's resolver configuration is the base, and only non-empty settings replace
  // parts of it. This has to be finished before create, which receives the config.
  net::ResolverConfig config = net::ResolverConfig::from_env();
  if (!settings.dns_upstreams.empty()) config.upstreams = settings.dns_upstreams;
  if (!settings.dns_trust_anchor.empty()) config.trust_anchor_file = settings.dns_trust_anchor;
  auto resolver = net::Resolver::create(config);
  if (!resolver) return std::unexpected(resolver.error().message());
  SmtpClientOptions options;
  // An empty helo keeps the default name that SmtpClientOptions starts with.
  options.ehlo_name = settings.helo.empty() ? options.ehlo_name : settings.helo;
  options.cleartext_fallback = settings.cleartext_fallback;
  // The hosts a recipient domain names are judged before they are reached.
  std::shared_ptr<net::Connector> named =
      connector ? connector : std::make_shared<net::ReachConnector>(*resolver, net::ReachPolicy(settings.allowed_networks));
  // The two clients share options and trust store and differ only in their connector. Swapping
  // them would put the smarthost under the address policy and take MX hosts out of it.
  auto client = std::make_shared<SmtpClient>(options, named, trust);
  auto hop_client = std::make_shared<SmtpClient>(options, connector, trust);
  std::shared_ptr<StsPolicies> sts;
  std::shared_ptr<TlsaLookup> tlsa;
  // One active mode is enough to build both look-ups; with both off, sts and tlsa stay null and
  // are handed to RemoteDelivery that way.
  if (settings.sts_mode != SecMode::Off || settings.dane_mode != SecMode::Off) {
    // The policy host's name is derived from the recipient domain, so its HTTPS requests go
    // through the same connector as MX hosts.
    auto http = std::make_shared<net::HttpClient>(net::HttpClientOptions{}, named, trust);
    sts = std::make_shared<StsPolicies>(std::make_shared<LiveSts>(*resolver, http));
    tlsa = std::make_shared<LiveTlsa>(*resolver);
    MIRVAK_INFO("mirvak_mta", "outbound MTA-STS/DANE resolvers active", {"sts_mode", sec_mode_word(settings.sts_mode)},
                {"dane_mode", sec_mode_word(settings.dane_mode)});
  }
  // A null trust store stands for the system's, so that is the one examined. An empty store is
  // only warned about, and the transport is still built.
  if (!(trust ? trust : net::TrustStore::system())->has_anchors())
    MIRVAK_WARN("mirvak_mta", "policy TLS: no system trust anchors available for PKIX validation");
  auto delivery = std::make_shared<RemoteDelivery>(
      client, std::make_shared<MxResolver>(*resolver), sts, tlsa,
      RemoteDeliveryConfig{settings.sts_mode, settings.dane_mode, settings.smarthost}, hop_client);
  return std::make_shared<SmtpTransport>(std::move(blobs), std::move(delivery));
}

}  // namespace mirvak::mta
