/*
 * Builds a hosted domain's default zone in two steps: plane_for turns settings into a MailPlane,
 * and generate_zone turns that plane into records. managed_zone chains the two for the process
 * environment. generate_zone reads only its arguments, while publication_warnings reads the
 * environment again and also resolves host names, so it can block on the resolver. No state is
 * kept between calls, so a changed setting shows in the next zone built.
 */
#include "dns/generate.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace mirvak::dns {

namespace generate {

Zone generate_zone(std::string_view origin_text, const MailPlane& p) {
  Zone z;
  z.origin = Name::make(origin_text);
  // An empty origin gives the bare label, since appending "." and nothing would leave a trailing
  // dot.
  const auto join = [&](std::string_view label) {
    return z.origin.text.empty() ? Name::make(label) : Name::make(std::string(label) + "." + z.origin.text);
  };
  // The SOA takes its primary server from front(), which needs a non-empty list, so a plane
  // without name servers gets neither SOA nor NS records.
  if (!p.name_servers.empty()) {
    Name rname;
    if (const auto at = p.hostmaster.find('@'); at != std::string::npos) {
      std::string local;
      for (char c : p.hostmaster.substr(0, at)) {
        if (c == '.') local += '\\';
        local += c;
      }
      rname = Name::make(local + "." + p.hostmaster.substr(at + 1));
    } else {
      rname = Name::make(p.hostmaster);
    }
    z.push(z.origin, 3600, Rdata::Soa{p.name_servers.front(), rname, p.serial, 7200, 3600, 1209600, 300});
    for (const auto& ns : p.name_servers) z.push(z.origin, 3600, Rdata::Ns{ns});
  }
  z.push(p.mail_host, 600, Rdata::A{p.mail_ipv4});
  if (p.mail_ipv6) z.push(p.mail_host, 600, Rdata::Aaaa{*p.mail_ipv6});
  z.push(z.origin, 3600, Rdata::Mx{10, p.mail_host});
  std::string spf = "v=spf1 mx ip4:" + p.mail_ipv4.to_string();
  if (p.mail_ipv6) spf += " ip6:" + p.mail_ipv6->to_string();
  spf += " -all";
  z.push(z.origin, 3600, Rdata::Txt{spf});
  z.push(join("_dmarc"), 3600,
         Rdata::Txt{"v=DMARC1; p=" + p.dmarc_policy + "; rua=mailto:" + p.dmarc_rua + "; adkim=s; aspf=s; fo=1"});
  for (const auto& k : p.dkim) z.push(join(k.selector + "._domainkey"), 3600, Rdata::Txt{k.txt});
  const std::pair<const char*, std::uint16_t> services[] = {
      {"_imaps._tcp", 993}, {"_pop3s._tcp", 995}, {"_submission._tcp", 587}, {"_submissions._tcp", 465},
      {"_jmap._tcp", 443}};
  for (const auto& [label, port] : services) z.push(join(label), 3600, Rdata::Srv{0, 1, port, p.mail_host});
  z.push(join("_mta-sts"), 3600, Rdata::Txt{"v=STSv1; id=" + p.mta_sts_id});
  z.push(join("mta-sts"), 600, Rdata::A{p.mail_ipv4});
  if (p.tlsrpt_rua) z.push(join("_smtp._tls"), 3600, Rdata::Txt{"v=TLSRPTv1; rua=mailto:" + *p.tlsrpt_rua});
  if (p.tlsa_digest) {
    // DANE looks for the record under the mail host's own name, not under the zone's origin, hence
    // no join here.
    const Name owner = p.mail_host.text.empty() ? Name{"_25._tcp"} : Name{"_25._tcp." + p.mail_host.text};
    // 3 1 1 means the server's own key, matched by the SHA-256 of its public key info. The digest
    // is raw octets that may include zeros, so its length of 32 is passed explicitly.
    z.push(owner, 3600,
           Rdata::Tlsa{3, 1, 1, std::string(reinterpret_cast<const char*>(p.tlsa_digest->data()), 32)});
  }
  return z;
}

}  // namespace generate

namespace dnsplane {

namespace {
// Unset and empty both come back as an empty text, which is how plane_for recognises a setting to
// replace by its default.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

MailPlane plane_for(std::string_view domain) { return plane_for(domain, env); }

// Leaves serial at 0 and mail_ipv6 and tlsa_digest unset, so a zone from managed_zone has no AAAA
// or TLSA record. A caller that wants them fills them in on the plane before calling
// generate_zone.
MailPlane plane_for(std::string_view domain, const std::function<std::string(const char*)>& env) {
  MailPlane p;
  const std::string d(domain);
  const auto or_else = [](std::string v, std::string fallback) { return v.empty() ? fallback : v; };
  p.mail_host = Name::make(or_else(env("MIRVAK_DNS_MAIL_HOST"), "mail." + d));
  if (auto v4 = Ipv4::parse(env("MIRVAK_DNS_MAIL_IPV4"))) p.mail_ipv4 = *v4;
  if (const std::string ns = env("MIRVAK_DNS_NS"); !ns.empty()) {
    std::size_t pos = 0;
    while (true) {
      const std::size_t comma = ns.find(',', pos);
      // For "a.net,b.net" the first pass takes 5 characters from 0, the next starts at 6 and finds
      // no comma, so it takes the rest and ends the loop. Spaces around commas are not trimmed
      // here.
      p.name_servers.push_back(Name::make(ns.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  } else {
    p.name_servers.push_back(Name::make("ns1." + d));
  }
  const std::string sel = env("MIRVAK_DNS_DKIM_SELECTOR"), txt = env("MIRVAK_DNS_DKIM_TXT");
  const std::string dkim_domain = env("MIRVAK_DNS_DKIM_DOMAIN");
  // A key needs both selector and text. Without MIRVAK_DNS_DKIM_DOMAIN it goes to each domain
  // asked for, otherwise only to the one spelled exactly the same, case included.
  if (!sel.empty() && !txt.empty() && (dkim_domain.empty() || dkim_domain == d)) p.dkim.push_back({sel, txt});
  p.dmarc_rua = or_else(env("MIRVAK_DNS_DMARC_RUA"), "postmaster@" + d);
  p.dmarc_policy = or_else(env("MIRVAK_DNS_DMARC_POLICY"), "none");
  p.mta_sts_id = or_else(env("MIRVAK_DNS_MTA_STS_ID"), "1");
  if (auto rua = env("MIRVAK_DNS_TLSRPT_RUA"); !rua.empty()) p.tlsrpt_rua = rua;
  p.hostmaster = or_else(env("MIRVAK_DNS_HOSTMASTER"), "hostmaster@" + d);
  return p;
}

Zone managed_zone(std::string_view domain) { return generate::generate_zone(domain, plane_for(domain)); }

namespace {
// Every address of the name is loopback: an empty optional when it does not resolve.
std::optional<bool> resolves_only_to_loopback(const std::string& host) {
  addrinfo hints{};
  // Naming one socket type keeps getaddrinfo from repeating each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  bool loopback = true;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      loopback = loopback && (reinterpret_cast<const unsigned char*>(&a->sin_addr)[0] == 127);
    } else if (ai->ai_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      loopback = loopback && std::memcmp(&a->sin6_addr, kLoop, 16) == 0;
    }
  }
  ::freeaddrinfo(res);
  return loopback;
}
}  // namespace

std::vector<std::string> publication_warnings() {
  std::vector<std::string> out;
  const std::string v4 = env("MIRVAK_DNS_MAIL_IPV4");
  const auto addr = Ipv4::parse(v4);
  if (!addr || addr->octets[0] == 127 || addr->octets == std::array<std::uint8_t, 4>{0, 0, 0, 0})
    out.push_back(std::string("WARNING the zones publish the mail address ") +
                  (addr ? addr->to_string() : std::string("127.0.0.1")) +
                  (v4.empty() ? " (MIRVAK_DNS_MAIL_IPV4 unset)" : " (MIRVAK_DNS_MAIL_IPV4)") +
                  " in every MX host, SPF and MTA-STS record: set MIRVAK_DNS_MAIL_IPV4 to the public address "
                  "before publishing these zones");
  const std::string ns = env("MIRVAK_DNS_NS");
  if (ns.empty()) {
    out.push_back("WARNING MIRVAK_DNS_NS is unset: every zone names ns1.<domain> as its only name server, which has "
                  "no address, so a delegation to it is lame: set MIRVAK_DNS_NS before publishing these zones");
    return out;
  }
  // The domain is only a placeholder: MIRVAK_DNS_NS is known to be set here, so the server names
  // do not depend on it, and plane_for's own splitting of the list is reused.
  for (const auto& name : plane_for("example.invalid").name_servers) {
    if (name.text.empty()) continue;
    const auto loop = resolves_only_to_loopback(name.text);
    if (!loop)
      out.push_back("WARNING name server " + name.text + " (MIRVAK_DNS_NS) does not resolve: a delegation to it is "
                    "lame until it has an address");
    else if (*loop)
      out.push_back("WARNING name server " + name.text + " (MIRVAK_DNS_NS) resolves only to loopback: set its "
                    "public address before publishing these zones");
  }
  return out;
}

}  // namespace dnsplane
}  // namespace mirvak::dns
