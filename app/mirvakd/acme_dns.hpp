// The dns-01 provider on the platform's own hosted zones (MirvakDns): the
// challenge TXT record is written into the hosted domain that serves the
// name, through the zone records of the control plane, and set_txt returns
// only once every nameserver of MIRVAK_ACME_DNS_CHECK answers the value,
// since the authority may ask any of them.
#pragma once

#include "acme/session.hpp"
#include "kv/database.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::daemon::acme {

// What the provider needs of the hosted zones' records. The store-side
// implementation writes the record set exactly as an administrator's record
// edit would (with an audit entry by the system actor "acme"), so the zone
// build publishes it.
class HostedZoneRecords {
 public:
  struct Domain {
    std::string tenant;
    std::string domain;  // lower-case A-label form
  };
  virtual ~HostedZoneRecords() = default;
  // Every hosted domain, in the registry's order.
  virtual boost::asio::awaitable<std::expected<std::vector<Domain>, std::string>> hosted_domains() = 0;
  // Creates or replaces the TXT record set at owner (TTL 60, one value).
  virtual boost::asio::awaitable<std::expected<void, std::string>> upsert_txt(Domain zone, std::string owner,
                                                                              std::string value) = 0;
  // Removes the TXT record set at owner; one that does not exist is no error.
  virtual boost::asio::awaitable<std::expected<void, std::string>> remove_txt(Domain zone, std::string owner) = 0;
};

// The implementation on the store's custom record sets of the hosted
// domains (the registry's domain index; sets written with the audit actor
// "system:acme").
std::shared_ptr<HostedZoneRecords> store_zone_records(kv::Database db);

class MirvakDns final : public mirvak::acme::Dns01Provider {
 public:
  // `check`: the MIRVAK_ACME_DNS_CHECK text. Errors: "MIRVAK_ACME_DNS_CHECK
  // lists no nameservers", "MIRVAK_ACME_DNS_CHECK \"<piece>\": <why>".
  static std::expected<std::vector<boost::asio::ip::udp::endpoint>, std::string> nameservers(std::string_view check);

  MirvakDns(std::vector<boost::asio::ip::udp::endpoint> nameservers, std::shared_ptr<HostedZoneRecords> records,
            std::chrono::seconds wait_limit = std::chrono::seconds(240))
      : nameservers_(std::move(nameservers)), records_(std::move(records)), wait_limit_(wait_limit) {}

  // The hosted domain serving the name (longest match), or "no hosted zone
  // serves <name>".
  boost::asio::awaitable<std::expected<HostedZoneRecords::Domain, std::string>> zone_of(std::string name);

  // Dns01Provider
  boost::asio::awaitable<std::expected<void, std::string>> set_txt(std::string name, std::string value) override;
  boost::asio::awaitable<std::expected<void, std::string>> clear_txt(std::string name) override;

 private:
  std::vector<boost::asio::ip::udp::endpoint> nameservers_;
  std::shared_ptr<HostedZoneRecords> records_;
  std::chrono::seconds wait_limit_;
};

// One TXT query to one nameserver (5 s): the texts of the answer's TXT
// records, or an error text ("timeout", a socket error, "malformed answer").
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> query_txt(
    boost::asio::ip::udp::endpoint nameserver, std::string name);

// The question of a TXT query for name (trailing dots dropped, one added),
// or nothing when the name cannot be encoded.
std::optional<std::string> txt_query_message(std::uint16_t id, std::string_view name);
// The TXT texts of an answer message's answer section; nothing when malformed.
std::optional<std::vector<std::string>> txt_answers(std::string_view message);

}  // namespace mirvak::daemon::acme
