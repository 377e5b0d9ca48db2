// The mail-authentication verifier: SPF for the envelope, every DKIM
// signature, and DMARC for the From domain of one inbound message, reduced to
// verdict words, the policy the sender's domain asks for, one
// Authentication-Results field, and the input of DMARC aggregate reports.
//
// lib/mailauth: SPF, DKIM, DMARC and ARC, and DMARC aggregate reports. It may
// include core/, net/ and mime/ only.
#pragma once

#include "mailauth/arc.hpp"
#include "mailauth/dkim.hpp"
#include "mailauth/dmarc.hpp"
#include "mailauth/error.hpp"
#include "mailauth/spf.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::net {
class Resolver;
}

namespace mirvak::mailauth {

enum class DmarcPolicy : std::uint8_t { None = 0, Quarantine = 1, Reject = 2 };
enum class AlignedResult : std::uint8_t { Pass = 0, Fail = 1 };
enum class AuthResultCode : std::uint8_t {
  Pass = 0, Fail = 1, SoftFail = 2, Neutral = 3, None = 4, TempError = 5, PermError = 6
};
AuthResultCode code_of(SpfResult r);
AuthResultCode code_of(DkimResult r);

namespace dmarc_gen {
struct DkimAuth {
  std::string domain;
  std::string selector;
  AuthResultCode result;
};
}  // namespace dmarc_gen

struct DmarcReportInput {
  std::string header_from;
  std::string envelope_from;
  std::vector<dmarc_gen::DkimAuth> dkim;
  std::string spf_domain;
  AlignedResult dkim_aligned = AlignedResult::Fail;
  AlignedResult spf_aligned = AlignedResult::Fail;
  AuthResultCode spf_result = AuthResultCode::None;
};

struct IngressAuth {
  std::string spf, dkim, arc, dmarc;
  std::optional<DmarcReportInput> report;
  std::optional<std::string> arc_seal;
  DmarcPolicy policy = DmarcPolicy::None;

  // "Authentication-Results: <id>;" CR LF TAB "spf=..; dkim=..; dmarc=..; arc=.." CR LF.
  std::string header(std::string_view authserv_id) const;
};

// "pass" when any result passed; "none" when the list is empty or every
// result is none; "fail" otherwise.
std::string dkim_verdict(const std::vector<DkimOutcome>& results);

// The text after the last at sign; empty when there is none or nothing follows it.
std::string domain_of(std::string_view address);

// The DMARC verdict of one From domain: "pass" when DKIM or SPF passed
// aligned; "none" only when the domain has no DMARC record; "fail" otherwise
// (a record and nothing aligned, or a failed record lookup).
std::string dmarc_verdict(const DmarcOutcome& dmarc);

// The distinct domains (lower case) of the addresses of every From field, in
// field order (addresses without a domain add nothing); empty when there is
// none. *fields: the number of From fields.
std::vector<std::string> from_domains_of(std::string_view message, std::size_t* fields = nullptr);

// A property value for an Authentication-Results field (RFC 8601): the value
// itself when it is a token or a plain local-part@domain, else a
// quoted-string; nullopt when it cannot be written (empty, control characters).
std::optional<std::string> authres_value(std::string_view value);

std::optional<DmarcReportInput> report_input(const DmarcOutcome& dmarc, const std::vector<DkimOutcome>& dkim,
                                             const SpfOutcome& spf, std::string_view mail_from);

class Verifier {
 public:
  // Over the host's resolver configuration.
  static std::expected<Verifier, MailAuthError> from_system();
  static Verifier with_resolver(std::shared_ptr<net::Resolver> resolver);

  // Installs (or replaces) the ARC sealer: RSA key PEM, sealing domain,
  // selector, and the authserv-id of the new sets. On an error the verifier
  // is left unchanged. Call it before the verifier is shared.
  std::expected<void, MailAuthError> set_arc_sealer(std::string_view pem, std::string domain, std::string selector,
                                                    std::string authserv_id);
  bool sealing() const { return arc_sealer_ != nullptr; }

  // Never fails: every problem ends in a verdict word.
  boost::asio::awaitable<IngressAuth> authenticate(std::string message, std::string client_ip, std::string helo,
                                                   std::string mail_from) const;

 private:
  std::shared_ptr<net::Resolver> resolver_;
  std::shared_ptr<const ArcSealer> arc_sealer_;
  std::string arc_authserv_id_;
};

}  // namespace mirvak::mailauth
