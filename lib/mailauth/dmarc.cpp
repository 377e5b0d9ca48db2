/*
 * Finds the DMARC record that applies to a From domain and decides whether the DKIM and SPF
 * results align with it. evaluate_dmarc drives the rest: it reduces the From domains to one, asks
 * for TXT records at that name and then at its organizational domain, parses them, and compares
 * the authenticated domains in the mode the record sets. Domain names pass through lower() before
 * they are compared, and the suffix list is loaded once and shared.
 */
#include "mailauth/dmarc.hpp"

#include "core/text.hpp"
#include "net/resolver.hpp"

#include <libpsl.h>

#include <algorithm>
#include <mutex>

namespace mirvak::mailauth {

namespace {

std::string lower(std::string_view s) {
  std::string out = core::ascii_lower(s);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}
const psl_ctx_t* psl() {
  // Initialized once, even with concurrent first calls, and kept for the life of the process. It
  // is null when neither list loads; organizational_domain then returns the lower-cased name.
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest("/usr/share/publicsuffix/public_suffix_list.dafsa");
    if (!c) c = psl_builtin();
    return c;
  }();
  return ctx;
}

std::optional<DmarcRequested> policy_word(std::string_view w) {
  std::string l = lower(w);
  if (l == "none") return DmarcRequested::None;
  if (l == "quarantine") return DmarcRequested::Quarantine;
  if (l == "reject") return DmarcRequested::Reject;
  return std::nullopt;
}

// Relaxed mode compares organizational domains, so mail.example.net aligns with example.net;
// strict mode needs equal names. Empty names are refused first, or two missing domains would count
// as equal.
bool aligned(std::string_view a, std::string_view b, bool strict) {
  std::string x = lower(a), y = lower(b);
  if (x.empty() || y.empty()) return false;
  if (x == y) return true;
  return !strict && organizational_domain(x) == organizational_domain(y);
}

}  // namespace

std::string organizational_domain(std::string_view domain) {
  std::string d = lower(domain);
  if (const psl_ctx_t* ctx = psl()) {
    // libpsl returns a pointer into d, so it must become a string before d is destroyed. For a
    // name that is itself a public suffix it returns null, and the name stands for itself.
    if (const char* reg = psl_registrable_domain(ctx, d.c_str())) return reg;
  }
  return d;
}

std::optional<DmarcRecord> parse_dmarc_record(std::string_view text) {
  auto tags = parse_tags(text);
  if (!tags || tags->empty() || (*tags)[0].first != "v" || (*tags)[0].second != "DMARC1") return std::nullopt;
  DmarcRecord r;
  for (const auto& [name, value] : *tags) {
    std::string n = lower(name);
    if (n == "p") {
      if (auto w = policy_word(value)) r.p = *w;
    } else if (n == "sp") {
      r.sp = policy_word(value);
    } else if (n == "adkim") {
      r.adkim_strict = lower(value) == "s";
    } else if (n == "aspf") {
      r.aspf_strict = lower(value) == "s";
    } else if (n == "pct") {
      char* end = nullptr;
      long v = std::strtol(value.c_str(), &end, 10);
      // Text after the number or a value outside 0 to 100 leaves the default: pct=50x and pct=101
      // both give 100.
      if (end && *end == 0 && v >= 0 && v <= 100) r.pct = static_cast<unsigned>(v);
    } else if (n == "rua") {
      std::size_t i = 0;
      while (i <= value.size()) {
        auto comma = value.find(',', i);
        std::string uri = value.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
        uri.erase(0, uri.find_first_not_of(" \t"));
        while (!uri.empty() && (uri.back() == ' ' || uri.back() == '\t')) uri.pop_back();
        if (!uri.empty()) r.rua.push_back(uri);
        if (comma == std::string::npos) break;
        i = comma + 1;
      }
    }
  }
  return r;
}

// A coroutine that holds resolver, dkim and spf by reference across co_await, so the caller must
// keep them alive until it finishes.
boost::asio::awaitable<DmarcOutcome> evaluate_dmarc(net::Resolver& resolver, std::vector<std::string> from_domains,
                                                    const std::vector<DkimOutcome>& dkim, std::string mail_from_domain,
                                                    const SpfOutcome& spf) {
  DmarcOutcome out;
  for (auto& d : from_domains) d = lower(d);
  std::sort(from_domains.begin(), from_domains.end());
  from_domains.erase(std::unique(from_domains.begin(), from_domains.end()), from_domains.end());
  if (from_domains.size() != 1 || from_domains[0].empty()) {
    out.dkim_aligned = out.spf_aligned = Aligned::PermError;
    co_return out;
  }
  out.domain = from_domains[0];
  // Record discovery: the From domain, then its organizational domain.
  std::string org = organizational_domain(out.domain);
  std::vector<std::string> candidates{out.domain};
  if (org != out.domain) candidates.push_back(org);
  for (const auto& where : candidates) {
    auto txt = co_await resolver.txt("_dmarc." + where);
    // A failure ends the search without asking the next candidate, since a record may exist at
    // this name that would take precedence over the organizational one.
    if (!txt) {
      out.lookup_failed = true;
      out.dkim_aligned = out.spf_aligned =
          txt.error().kind == net::DnsError::Kind::Invalid ? Aligned::PermError : Aligned::TempError;
      out.policy = DmarcRequested::None;
      co_return out;
    }
    std::vector<DmarcRecord> found;
    for (const auto& t : *txt)
      if (auto r = parse_dmarc_record(t)) found.push_back(std::move(*r));
    if (found.size() == 1) {
      out.record = std::move(found[0]);
      out.record->domain = where;
      break;
    }
  }
  bool dkim_pass = false, spf_pass = false;
  bool strict_d = out.record && out.record->adkim_strict, strict_s = out.record && out.record->aspf_strict;
  for (const auto& d : dkim)
    if (d.result == DkimResult::Pass && d.domain && aligned(*d.domain, out.domain, strict_d)) dkim_pass = true;
  if (spf.result == SpfResult::Pass && aligned(mail_from_domain, out.domain, strict_s)) spf_pass = true;
  out.dkim_aligned = dkim_pass ? Aligned::Pass : (dkim.empty() ? Aligned::None : Aligned::Fail);
  out.spf_aligned = spf_pass ? Aligned::Pass : (spf.result == SpfResult::None ? Aligned::None : Aligned::Fail);
  if (!out.record) {
    // Without a record there is nothing to align with.
    out.dkim_aligned = out.spf_aligned = Aligned::None;
    out.policy = DmarcRequested::Unspecified;
  } else if (out.record->domain != out.domain && out.record->sp) {
    // sp governs only when the record was found at the organizational domain: for mail.example.net
    // with "p=reject; sp=none" at example.net, the policy is None. Without sp, p applies there
    // too.
    out.policy = *out.record->sp;
  } else {
    out.policy = out.record->p;
  }
  co_return out;
}

}  // namespace mirvak::mailauth
