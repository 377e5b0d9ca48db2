// DMARC: record discovery (with the fallback to the organizational domain of
// the Public Suffix List) and identifier alignment.
#pragma once

#include "mailauth/dkim.hpp"
#include "mailauth/spf.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::mailauth {

// The registrable domain of a name by the Public Suffix List
// (/usr/share/publicsuffix); the lower-cased name itself when the list has none.
std::string organizational_domain(std::string_view domain);

enum class DmarcRequested : std::uint8_t { None, Quarantine, Reject, Unspecified };

struct DmarcRecord {
  DmarcRequested p = DmarcRequested::Unspecified;
  std::optional<DmarcRequested> sp;
  bool adkim_strict = false;
  bool aspf_strict = false;
  unsigned pct = 100;
  std::vector<std::string> rua;  // mailto: URIs as written
  std::string domain;            // where the record was found
};
// A TXT text as a DMARC record; nullopt when it is not one.
std::optional<DmarcRecord> parse_dmarc_record(std::string_view text);

enum class Aligned : std::uint8_t { Pass, Fail, TempError, PermError, None };

struct DmarcOutcome {
  std::string domain;                 // the From domain evaluated (empty when there is none)
  std::optional<DmarcRecord> record;
  bool lookup_failed = false;         // the record lookup ended in a DNS failure
  Aligned dkim_aligned = Aligned::None;
  Aligned spf_aligned = Aligned::None;
  DmarcRequested policy = DmarcRequested::Unspecified;  // the policy that applies to `domain`
};

// from_domains: the domains of the From field's addresses (DMARC is only
// evaluated when there is exactly one distinct domain).
boost::asio::awaitable<DmarcOutcome> evaluate_dmarc(net::Resolver& resolver, std::vector<std::string> from_domains,
                                                    const std::vector<DkimOutcome>& dkim, std::string mail_from_domain,
                                                    const SpfOutcome& spf);

}  // namespace mirvak::mailauth
