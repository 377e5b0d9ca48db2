#include "mailauth/verifier.hpp"

#include "core/log.hpp"
#include "mime/message.hpp"

#include <chrono>
#include "net/resolver.hpp"

namespace mirvak::mailauth {

AuthResultCode code_of(SpfResult r) {
  switch (r) {
    case SpfResult::Pass: return AuthResultCode::Pass;
    case SpfResult::Fail: return AuthResultCode::Fail;
    case SpfResult::SoftFail: return AuthResultCode::SoftFail;
    case SpfResult::Neutral: return AuthResultCode::Neutral;
    case SpfResult::None: return AuthResultCode::None;
    case SpfResult::TempError: return AuthResultCode::TempError;
    case SpfResult::PermError: return AuthResultCode::PermError;
  }
  return AuthResultCode::None;
}

AuthResultCode code_of(DkimResult r) {
  switch (r) {
    case DkimResult::Pass: return AuthResultCode::Pass;
    case DkimResult::Fail: return AuthResultCode::Fail;
    case DkimResult::Neutral: return AuthResultCode::Neutral;
    case DkimResult::None: return AuthResultCode::None;
    case DkimResult::TempError: return AuthResultCode::TempError;
    case DkimResult::PermError: return AuthResultCode::PermError;
  }
  return AuthResultCode::None;
}

std::string IngressAuth::header(std::string_view authserv_id) const {
  return "Authentication-Results: " + std::string(authserv_id) + ";\r\n\tspf=" + spf + "; dkim=" + dkim +
         "; dmarc=" + dmarc + "; arc=" + arc + "\r\n";
}

std::string dkim_verdict(const std::vector<DkimOutcome>& results) {
  if (results.empty()) return "none";
  bool all_none = true;
  for (const auto& r : results) {
    if (r.result == DkimResult::Pass) return "pass";
    if (r.result != DkimResult::None) all_none = false;
  }
  return all_none ? "none" : "fail";
}

std::string domain_of(std::string_view address) {
  auto at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  return std::string(address.substr(at + 1));
}

std::optional<DmarcReportInput> report_input(const DmarcOutcome& dmarc, const std::vector<DkimOutcome>& dkim,
                                             const SpfOutcome& spf, std::string_view mail_from) {
  if (!dmarc.record || dmarc.record->rua.empty() || dmarc.domain.empty()) return std::nullopt;
  DmarcReportInput in;
  in.header_from = dmarc.domain;
  in.envelope_from = domain_of(mail_from);
  for (const auto& d : dkim)
    if (d.domain && d.selector) in.dkim.push_back({*d.domain, *d.selector, code_of(d.result)});
  in.spf_domain = spf.domain;
  in.dkim_aligned = dmarc.dkim_aligned == Aligned::Pass ? AlignedResult::Pass : AlignedResult::Fail;
  in.spf_aligned = dmarc.spf_aligned == Aligned::Pass ? AlignedResult::Pass : AlignedResult::Fail;
  in.spf_result = code_of(spf.result);
  return in;
}

std::expected<Verifier, MailAuthError> Verifier::from_system() {
  auto r = net::Resolver::create(net::ResolverConfig::from_env());
  if (!r) return std::unexpected(MailAuthError::key_load(r.error().message()));
  return with_resolver(std::move(*r));
}

Verifier Verifier::with_resolver(std::shared_ptr<net::Resolver> resolver) {
  Verifier v;
  v.resolver_ = std::move(resolver);
  return v;
}

std::expected<void, MailAuthError> Verifier::set_arc_sealer(std::string_view pem, std::string domain,
                                                           std::string selector, std::string authserv_id) {
  auto sealer = ArcSealer::from_pem(pem, std::move(domain), std::move(selector));
  if (!sealer) return std::unexpected(sealer.error());
  arc_sealer_ = std::make_shared<const ArcSealer>(std::move(*sealer));
  arc_authserv_id_ = std::move(authserv_id);
  return {};
}

boost::asio::awaitable<IngressAuth> Verifier::authenticate(std::string message, std::string client_ip,
                                                           std::string helo, std::string mail_from) const {
  IngressAuth out;
  // 1. SPF.
  auto spf = co_await check_spf(*resolver_, client_ip, helo, mail_from);
  out.spf = std::string(to_string(spf.result));
  // 2. A message without a From address cannot be authenticated further.
  auto parsed = mime::parse(message, mime::ParseOptions{.max_depth = 0, .max_parts = 1, .max_headers = 10000});
  auto from = parsed.from();
  std::vector<std::string> from_domains;
  if (from)
    for (const auto& a : from->flatten())
      if (a.email) from_domains.push_back(domain_of(*a.email));
  if (!from || from_domains.empty()) {
    out.dkim = out.arc = out.dmarc = "permerror";
    co_return out;
  }
  // 3. DKIM.
  auto dkim = co_await verify_dkim(message, *resolver_);
  out.dkim = dkim_verdict(dkim);
  // 4. ARC.
  auto arc = co_await verify_arc(message, *resolver_);
  out.arc = std::string(to_string(arc.result));
  // 5-6. DMARC.
  std::string mail_from_domain = domain_of(mail_from);
  auto dmarc = co_await evaluate_dmarc(*resolver_, from_domains, dkim, mail_from_domain, spf);
  if (dmarc.dkim_aligned == Aligned::Pass || dmarc.spf_aligned == Aligned::Pass) out.dmarc = "pass";
  else if (!dmarc.record && !dmarc.lookup_failed) out.dmarc = "none";
  else if (out.dkim == "none" && out.spf == "none") out.dmarc = "none";
  else out.dmarc = "fail";
  // 8. The requested policy.
  if (dmarc.record) {
    if (dmarc.policy == DmarcRequested::Quarantine) out.policy = DmarcPolicy::Quarantine;
    else if (dmarc.policy == DmarcRequested::Reject) out.policy = DmarcPolicy::Reject;
  }
  // 9. A new ARC set, unless the incoming chain already failed.
  if (arc_sealer_) {
    bool sealable = arc.sets.empty() || arc.sets.back().cv != "fail";
    if (!sealable) {
      MIRVAK_DEBUG("mirvak_mailauth", "incoming ARC chain not sealable (cv=fail); not sealing");
    } else {
      std::string authres = arc_authserv_id_ + "; spf=" + out.spf + " smtp.mailfrom=" +
                            (mail_from.empty() ? helo : mail_from) + " smtp.helo=" + helo;
      for (const auto& d : dkim)
        if (d.domain) authres += "; dkim=" + std::string(to_string(d.result)) + " header.d=" + *d.domain +
                                 (d.selector ? " header.s=" + *d.selector : "");
      if (dkim.empty()) authres += "; dkim=none";
      authres += "; arc=" + out.arc + " smtp.remote-ip=" + client_ip;
      authres += "; dmarc=" + out.dmarc + (dmarc.domain.empty() ? "" : " header.from=" + dmarc.domain);
      auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      auto set = arc_sealer_->seal(message, arc, authres, now < 0 ? 0 : now);
      if (set) out.arc_seal = std::move(*set);
      else MIRVAK_WARN("mirvak_mailauth", "ARC seal failed; forwarding without new ARC set", {"error", set.error().message()});
    }
  }
  // 10. Report input.
  out.report = report_input(dmarc, dkim, spf, mail_from);
  co_return out;
}

}  // namespace mirvak::mailauth
