// A hosted domain's default zone: the records mail delivery, mail
// authentication and the mail services need (SOA, NS, mail host addresses,
// MX, SPF, DMARC, DKIM, service SRV records, MTA-STS, TLS-RPT, DANE), built
// from the domain's DNS plane. Pure; never fails.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/model.hpp"

namespace mirvak::dns {

struct DkimKey {
  std::string selector;
  std::string txt;  // the complete TXT value of the key record
};

struct MailPlane {
  Name mail_host;
  Ipv4 mail_ipv4{{127, 0, 0, 1}};
  std::optional<Ipv6> mail_ipv6;
  std::vector<Name> name_servers;
  std::string hostmaster;
  std::uint32_t serial = 0;
  std::vector<DkimKey> dkim;
  std::string dmarc_rua;
  std::string dmarc_policy = "none";
  std::string mta_sts_id = "1";
  std::optional<std::string> tlsrpt_rua;
  std::optional<std::array<std::uint8_t, 32>> tlsa_digest;
};

namespace generate {
Zone generate_zone(std::string_view origin, const MailPlane& plane);
}

namespace dnsplane {
// The plane of a domain from the environment (MIRVAK_DNS_MAIL_HOST,
// MIRVAK_DNS_MAIL_IPV4, MIRVAK_DNS_NS, MIRVAK_DNS_DKIM_DOMAIN,
// MIRVAK_DNS_DKIM_SELECTOR, MIRVAK_DNS_DKIM_TXT, MIRVAK_DNS_DMARC_RUA,
// MIRVAK_DNS_DMARC_POLICY, MIRVAK_DNS_MTA_STS_ID, MIRVAK_DNS_TLSRPT_RUA,
// MIRVAK_DNS_HOSTMASTER), each with its per-domain default when unset or empty.
MailPlane plane_for(std::string_view domain);
// The same from the settings `setting` gives (an empty text: unset), for a
// program that reads them from a server's environment file.
MailPlane plane_for(std::string_view domain, const std::function<std::string(const char*)>& setting);
// generate_zone of the domain and its plane.
Zone managed_zone(std::string_view domain);
// What is unsafe to publish in the plane the environment gives, one line
// each: a mail address left at or set to loopback (MIRVAK_DNS_MAIL_IPV4), no
// name servers named (MIRVAK_DNS_NS: each zone then names ns1.<domain>,
// which has no address), a named name server that does not resolve or
// resolves only to loopback. Resolves the name servers (getaddrinfo).
std::vector<std::string> publication_warnings();
}  // namespace dnsplane

}  // namespace mirvak::dns
