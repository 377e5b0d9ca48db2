// The live DNS check of a hosted domain on the project's resolver, and the
// verification that keeps a domain's DKIM published-key evidence in step
// with what DNS shows.
//
// DnsVerifier implements DomainDnsCheck (listing.hpp): MX, SPF, the DKIM key
// records under the probed selectors (compared with the domain's own keys),
// DMARC with its policy, and MTA-STS, looked up side by side, each look-up
// bounded by kProbeTimeout: one check takes at most that long whatever the
// resolver does, well inside the admin API clients' read limits (quorvel's
// is 15 s), since the domain routes answer from a check made while they
// answer. It never fails: a lookup that times out, SERVFAILs or is refused
// reads as "not found" (and "unreachable" for a selector of ours), never as
// published.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/dkimkeys/dkimkeys.hpp"
#include "admin/domains/listing.hpp"
#include "admin/domains/registry.hpp"

namespace mirvak::net {
class Resolver;
struct ResolverConfig;
}  // namespace mirvak::net

namespace mirvak::admin {

// The public-key tag of a DKIM record text: the first "p" tag's value with
// every white-space character removed; none when it is empty or missing.
std::optional<std::string> dkim_p_tag(std::string_view record);

// The DMARC policy of one record text: the first ";"-part (trimmed) that
// begins with "p=", its rest trimmed; none when no part does.
std::optional<std::string> dmarc_policy_of(std::string_view record);

// What a domain must publish for the platform to receive and send its mail,
// taken from the domain's expected records (its generated default zone): the
// exchangers its MX records name, and the pass mechanisms of its SPF record
// other than "all" (ip4, ip6, a, mx, include).
struct MailExpectation {
  std::string domain;                   // lower case, no final dot
  std::vector<std::string> exchangers;  // lower case, no final dot
  std::vector<std::string> spf_terms;   // as the expected record writes them
};
MailExpectation expectation_for(std::string_view domain);

// Whether a published MX exchange is one of the expected exchangers (letter
// case and a final dot ignored).
bool names_exchanger(const MailExpectation& expected, std::string_view exchange);

// Whether the published SPF texts of the domain admit the platform: exactly
// one of them is an SPF record ("v=spf1", then a space or its end), and one
// of its mechanisms before its first "all", with the pass qualifier, is one
// the expected record gives: an ip4/ip6 network holding an expected address,
// the same a or include target, or mx (of the domain) while `mx_ours` (the
// domain's MX names the platform's exchanger). Modifiers (redirect=, exp=)
// admit nothing here: they are not followed.
bool spf_admits(const MailExpectation& expected, const std::vector<std::string>& texts, bool mx_ours);

// The name servers MIRVAK_DNS_PROBE_RESOLVER names: comma-separated IPv4 or
// IPv6 addresses (port 53); pieces that are no address are dropped.
std::vector<std::string> probe_resolver_servers(std::string_view value);

// The longest one look-up of the check waits (MIRVAK_DNS_TIMEOUT_MS when
// shorter).
inline constexpr std::chrono::milliseconds kProbeTimeout{4000};

class DnsVerifier final : public DomainDnsCheck {
 public:
  explicit DnsVerifier(std::shared_ptr<net::Resolver> resolver) : resolver_(std::move(resolver)) {}

  // MIRVAK_DNS_PROBE_RESOLVER when it names at least one address; otherwise
  // `fallback` (the daemon's resolver configuration: MIRVAK_DNS_SERVER, or
  // the host's when that is unset). The error is the resolver's own text.
  static std::expected<std::shared_ptr<DnsVerifier>, std::string> from_system(const net::ResolverConfig& fallback);

  // (found, texts): found when a TXT text of the name contains `needle`
  // (case-sensitive); texts in answer order. Any failure: (false, {}).
  boost::asio::awaitable<std::pair<bool, std::vector<std::string>>> txt_contains(std::string name,
                                                                              std::string needle) const;

  boost::asio::awaitable<AuthStatus> verify_against(std::string domain, std::vector<std::string> selectors,
                                                    std::vector<dkimkeys::DkimPublic> own_keys) const override;
  boost::asio::awaitable<bool> ownership_published(std::string domain, std::string token) const override;
  std::optional<dkimkeys::DkimPublic> platform_key(std::string_view domain) const override;
  // Set once at start-up, before the verifier is shared.
  void set_platform_key(std::string domain, dkimkeys::DkimPublic key);

 private:
  std::shared_ptr<net::Resolver> resolver_;
  std::string platform_domain_;
  std::optional<dkimkeys::DkimPublic> platform_key_;
};

// The DNS-derived status of a check ("verified", "pending_verification",
// "failed"): verified takes the platform's MX and SPF, the domain's own DKIM
// key and a DMARC record.
std::string dns_status(const AuthStatus& status);

struct Verification {
  AuthStatus auth;
  std::vector<dkimkeys::DkimPublic> own_keys;  // empty when unreadable or none
};

// Checks the domain of `record` against its own DKIM keys and records,
// refreshes or withdraws its DKIM evidence as the check decides. Never
// fails; a failed evidence write is logged and left to the next check.
// The evidence write goes through the registry's transaction, which leaves
// a domain that was removed meanwhile removed.
boost::asio::awaitable<Verification> verify_and_record(DomainRegistry domains, std::shared_ptr<const DomainDnsCheck> dns,
                                                       DomainRecord record);

}  // namespace mirvak::admin
