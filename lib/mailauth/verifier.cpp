/*
 * Runs a received message through SPF, DKIM, ARC and DMARC in that order and gathers the verdict
 * words, the requested policy, an optional new ARC set and the input for a DMARC report. Later
 * steps use earlier results: DMARC takes the SPF and DKIM outcomes, and sealing takes the ARC
 * outcome and all the words. The helpers reduce detailed outcomes to single words and make
 * client-supplied values fit for a header. A resolver is needed from the start, while sealing
 * happens only after a sealer has been set.
 */
#include "mailauth/verifier.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "mime/header.hpp"
#include "mime/message.hpp"

#include <algorithm>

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

// One pass outweighs any number of failures: fail and pass give "pass". Without a pass, two none
// results give "none", while none and temperror give "fail".
std::string dkim_verdict(const std::vector<DkimOutcome>& results) {
  if (results.empty()) return "none";
  bool all_none = true;
  for (const auto& r : results) {
    if (r.result == DkimResult::Pass) return "pass";
    if (r.result != DkimResult::None) all_none = false;
  }
  return all_none ? "none" : "fail";
}

// Splits at the last @, so a quoted local part may hold one: "a@b"@example.net yields example.net.
// Text without @, such as the null sender, yields an empty string.
std::string domain_of(std::string_view address) {
  auto at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  return std::string(address.substr(at + 1));
}

std::string dmarc_verdict(const DmarcOutcome& dmarc) {
  if (dmarc.dkim_aligned == Aligned::Pass || dmarc.spf_aligned == Aligned::Pass) return "pass";
  // A record was found (or could not be read) and nothing aligned: that is a
  // failure, also when neither SPF nor DKIM produced anything.
  if (!dmarc.record && !dmarc.lookup_failed) return "none";
  return "fail";
}

// The fields counter includes From fields that give no domain, because authenticate() judges
// repeated fields apart from the number of domains.
std::vector<std::string> from_domains_of(std::string_view message, std::size_t* fields) {
  std::vector<std::string> out;
  if (fields) *fields = 0;
  for (const auto& f : detail::header_fields(message, nullptr)) {
    if (!core::iequals(f.name, "from"))
      continue;
    if (fields) ++*fields;
    auto addresses = mime::parse_addresses(f.raw.substr(f.raw.find(':') + 1)).flatten();
    for (const auto& a : addresses) {
      std::string d = a.email ? domain_of(*a.email) : std::string();
      // Lower-casing and dropping trailing dots come before the duplicate check, so Example.NET.
      // and example.net count as one domain.
      core::ascii_lower_in_place(d);
      while (!d.empty() && d.back() == '.') d.pop_back();
      if (!d.empty() && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
    }
  }
  return out;
}

std::optional<std::string> authres_value(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto tspecial = [](char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; };
  auto token_char = [&](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && !tspecial(c);
  };
  auto ldh_domain = [](std::string_view d) {
    if (d.empty() || d.size() > 253 || d.front() == '.' || d.back() == '.' || d.find("..") != std::string_view::npos)
      return false;
    return std::all_of(d.begin(), d.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    });
  };
  // A token, or [local-part] "@" domain-name with a plain local part.
  if (std::all_of(value.begin(), value.end(), token_char)) return std::string(value);
  auto at = value.rfind('@');
  if (at != std::string_view::npos && ldh_domain(value.substr(at + 1))) {
    auto local = value.substr(0, at);
    if (std::all_of(local.begin(), local.end(), token_char)) return std::string(value);
  }
  // Otherwise a quoted-string; control characters cannot be written at all.
  std::string out = "\"";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // CR and LF fall in this range, so a client's value cannot break the header line.
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::optional<DmarcReportInput> report_input(const DmarcOutcome& dmarc, const std::vector<DkimOutcome>& dkim,
                                             const SpfOutcome& spf, std::string_view mail_from) {
  // No report input without a record, a rua to report to and a policy domain.
  if (!dmarc.record || dmarc.record->rua.empty() || dmarc.domain.empty()) return std::nullopt;
  DmarcReportInput in;
  in.header_from = dmarc.domain;
  in.envelope_from = domain_of(mail_from);
  for (const auto& d : dkim)
    if (d.domain && d.selector) in.dkim.push_back({*d.domain, *d.selector, code_of(d.result)});
  in.spf_domain = spf.domain;
  // The report knows two values here: whatever is not Pass becomes Fail.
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
  // Stored only after the key has loaded, so a failed call leaves an earlier sealer and its id in
  // place.
  arc_sealer_ = std::make_shared<const ArcSealer>(std::move(*sealer));
  arc_authserv_id_ = std::move(authserv_id);
  return {};
}

// Parameters are taken by value because the coroutine may suspend at each co_await: the copies
// live in its frame, while a caller's strings could be gone when it resumes.
boost::asio::awaitable<IngressAuth> Verifier::authenticate(std::string message, std::string client_ip,
                                                           std::string helo, std::string mail_from) const {
  IngressAuth out;
  // 1. SPF.
  auto spf = co_await check_spf(*resolver_, client_ip, helo, mail_from);
  out.spf = std::string(to_string(spf.result));
  // 2. The From domains, of every From field (the same field reading as DKIM's).
  //    A message without a From address cannot be authenticated further.
  std::size_t from_fields = 0;
  auto from_domains = from_domains_of(message, &from_fields);
  // Returning here also guarantees that the DMARC loop runs at least once, so deciding is set
  // after it. Policy, seal and report keep their defaults; the SPF word is already stored.
  if (from_domains.empty()) {
    out.dkim = out.arc = out.dmarc = "permerror";
    co_return out;
  }
  // 3. DKIM.
  auto dkim = co_await verify_dkim(message, *resolver_);
  out.dkim = dkim_verdict(dkim);
  // 4. ARC.
  auto arc = co_await verify_arc(message, *resolver_);
  out.arc = std::string(to_string(arc.result));
  // 5-6. DMARC, for each distinct From domain: a message naming several
  //    domains passes only when every one of them passes, and fails when any
  //    of them fails. A message with several From fields never passes: a
  //    signature covers one of them, and a reader may be shown another.
  std::string mail_from_domain = domain_of(mail_from);
  std::optional<DmarcOutcome> deciding;
  std::string word;
  // The higher rank wins: pass and none together give none, and a fail beats both.
  auto rank = [](std::string_view w) { return w == "fail" ? 2 : w == "none" ? 1 : 0; };
  auto strictness = [](const DmarcOutcome& o) {
    if (!o.record) return 0;
    return o.policy == DmarcRequested::Reject ? 2 : o.policy == DmarcRequested::Quarantine ? 1 : 0;
  };
  for (const auto& domain : from_domains) {
    std::vector<std::string> one(1, domain);
    auto outcome = co_await evaluate_dmarc(*resolver_, std::move(one), dkim, mail_from_domain, spf);
    std::string w = dmarc_verdict(outcome);
    // Only the word changes; the outcome keeps its alignment results, and the report input is
    // built from those.
    if (w == "pass" && from_fields > 1) w = "fail";
    // The first outcome is taken as it comes, later ones only for a worse word or, between two
    // fails, a stricter policy: quarantine followed by reject ends with reject. On a tie the
    // earlier domain stays. The outcome kept here also supplies the policy and the report.
    if (!deciding || rank(w) > rank(word) || (w == word && w == "fail" && strictness(outcome) > strictness(*deciding))) {
      deciding = std::move(outcome);
      word = w;
    }
  }
  const DmarcOutcome& dmarc = *deciding;
  out.dmarc = word;
  // 8. The requested policy.
  if (dmarc.record) {
    // The word is not consulted here, so policy has to be read together with dmarc.
    if (dmarc.policy == DmarcRequested::Quarantine) out.policy = DmarcPolicy::Quarantine;
    else if (dmarc.policy == DmarcRequested::Reject) out.policy = DmarcPolicy::Reject;
  }
  // 9. A new ARC set, unless the incoming chain cannot take one.
  if (arc_sealer_) {
    if (!arc.sealable()) {
      MIRVAK_DEBUG("mirvak_mailauth", "incoming ARC chain not sealable (cv=fail); not sealing");
    } else {
      // Values from the client are written as RFC 8601 values, quoted where
      // needed, and left out when they cannot be written at all.
      auto prop = [](std::string_view name, std::string_view value) {
        // The leading space belongs to the result, so a dropped property leaves no gap: smtp.helo
        // with mx.example.net gives " smtp.helo=mx.example.net", and an empty HELO name gives
        // nothing.
        auto v = authres_value(value);
        return v ? " " + std::string(name) + "=" + *v : std::string();
      };
      // A null sender has no address to show, so the HELO name is written as smtp.mailfrom too.
      std::string authres = arc_authserv_id_ + "; spf=" + out.spf +
                            prop("smtp.mailfrom", mail_from.empty() ? helo : mail_from) + prop("smtp.helo", helo);
      for (const auto& d : dkim)
        if (d.domain)
          authres += "; dkim=" + std::string(to_string(d.result)) + prop("header.d", *d.domain) +
                     (d.selector ? prop("header.s", *d.selector) : "");
      if (dkim.empty()) authres += "; dkim=none";
      authres += "; arc=" + out.arc + prop("smtp.remote-ip", client_ip);
      authres += "; dmarc=" + out.dmarc + (dmarc.domain.empty() ? "" : prop("header.from", dmarc.domain));
      auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      // A clock set before 1970 counts as 0. A sealing error is only logged: arc_seal keeps its
      // default and the verdicts are still returned.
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
