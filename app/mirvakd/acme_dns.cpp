// The dns-01 provider on the platform's own hosted zones: the nameserver
// list it waits on. Writing the challenge record into a hosted zone needs
// the zone's record store; until this node has one, the provider is refused
// at set-up with a clear error rather than started half-way.
#include "acme.hpp"

#include "net/connector.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

namespace mirvak::daemon::acme {

namespace {

// "a.b.c.d:port" or "[v6]:port" with a literal address.
std::expected<std::string, std::string> parse_nameserver(std::string_view piece) {
  auto hp = net::split_host_port(piece);
  if (!hp) return std::unexpected(std::string("invalid socket address syntax"));
  const bool bracketed = piece.starts_with('[');
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(hp->first, ec);
  if (ec || (addr.is_v6() != bracketed)) return std::unexpected(std::string("invalid socket address syntax"));
  return std::string(piece);
}

}  // namespace

std::expected<std::shared_ptr<mirvak::acme::Dns01Provider>, std::string> make_hosted_zone_provider(
    const core::env::Source&, std::string_view check) {
  std::vector<std::string> servers;
  std::size_t start = 0;
  for (;;) {
    const auto comma = check.find(',', start);
    std::string_view piece = check.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) {
      auto ns = parse_nameserver(piece);
      if (!ns)
        return std::unexpected("MIRVAK_ACME_DNS_CHECK " + boost::json::serialize(boost::json::string(piece)) + ": " +
                               ns.error());
      servers.push_back(std::move(*ns));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (servers.empty()) return std::unexpected("MIRVAK_ACME_DNS_CHECK lists no nameservers");
  return std::unexpected(std::string(
      "MIRVAK_ACME_DNS mirvak: this node cannot write challenge records into the hosted zones yet; use godaddy"));
}

}  // namespace mirvak::daemon::acme
