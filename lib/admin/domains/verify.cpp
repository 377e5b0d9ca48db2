// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/domains/verify.hpp"

#include <arpa/inet.h>

#include <cstdlib>

#include "core/log.hpp"
#include "net/resolver.hpp"

namespace mirvak::admin {

namespace asio = boost::asio;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_address(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

std::optional<std::string> dkim_p_tag(std::string_view record) {
  std::size_t pos = 0;
  while (pos <= record.size()) {
    const std::size_t end = std::min(record.find(';', pos), record.size());
    const std::string_view part = record.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(part.substr(0, eq)) != "p") continue;
    std::string value;
    for (char c : part.substr(eq + 1))
      if (!is_space(c)) value.push_back(c);
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> dmarc_policy_of(std::string_view record) {
  std::size_t pos = 0;
  while (pos <= record.size()) {
    const std::size_t end = std::min(record.find(';', pos), record.size());
    const std::string_view part = trim(record.substr(pos, end - pos));
    pos = end + 1;
    if (part.size() >= 2 && part.starts_with("p=")) return std::string(trim(part.substr(2)));
  }
  return std::nullopt;
}

std::vector<std::string> probe_resolver_servers(std::string_view value) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= value.size()) {
    const std::size_t end = std::min(value.find(',', pos), value.size());
    const std::string_view piece = trim(value.substr(pos, end - pos));
    pos = end + 1;
    if (!piece.empty() && is_address(piece)) out.emplace_back(piece);
  }
  return out;
}

std::expected<std::shared_ptr<DnsVerifier>, std::string> DnsVerifier::from_system(
    const net::ResolverConfig& fallback) {
  net::ResolverConfig config = fallback;
  if (const char* v = std::getenv("MIRVAK_DNS_PROBE_RESOLVER")) {
    auto servers = probe_resolver_servers(v);
    if (!servers.empty()) config.upstreams = std::move(servers);
  }
  auto resolver = net::Resolver::create(config);
  if (!resolver) return std::unexpected(resolver.error().message());
  return std::make_shared<DnsVerifier>(std::move(*resolver));
}

asio::awaitable<std::pair<bool, std::vector<std::string>>> DnsVerifier::txt_contains(std::string name,
                                                                                  std::string needle) const {
  auto texts = co_await resolver_->txt(std::move(name));
  if (!texts) co_return std::pair<bool, std::vector<std::string>>{false, {}};
  bool found = false;
  for (const auto& t : *texts)
    if (t.find(needle) != std::string::npos) found = true;
  co_return std::pair<bool, std::vector<std::string>>{found, std::move(*texts)};
}

asio::awaitable<AuthStatus> DnsVerifier::verify_against(std::string domain, std::vector<std::string> selectors,
                                                        std::vector<dkimkeys::DkimPublic> own_keys) const {
  AuthStatus st;
  if (auto mx = co_await resolver_->mx(domain); mx && !mx->empty()) st.mx = true;
  st.spf = (co_await txt_contains(domain, "v=spf1")).first;

  std::vector<std::string> probe = std::move(selectors);
  for (const auto& k : own_keys) {
    bool named = false;
    for (const auto& s : probe)
      if (iequal(s, k.selector)) named = true;
    if (!named) probe.push_back(k.selector);
  }
  for (const auto& sel : probe) {
    auto answer = co_await resolver_->txt(sel + "._domainkey." + domain);
    const bool failed = !answer.has_value();
    std::vector<std::string> keys;  // the texts that are DKIM key records
    if (answer)
      for (auto& t : *answer)
        if (t.find("v=DKIM1") != std::string::npos && dkim_p_tag(t)) keys.push_back(std::move(t));
    if (!st.dkim && !keys.empty()) {
      st.dkim = true;
      st.dkim_selector = sel;
    }
    const dkimkeys::DkimPublic* ours = nullptr;
    for (const auto& k : own_keys)
      if (!ours && iequal(k.selector, sel)) ours = &k;
    if (!ours) continue;
    DkimMatch outcome = DkimMatch::Absent;
    if (failed) {
      outcome = DkimMatch::Unreachable;
    } else if (const auto our_tag = dkim_p_tag(ours->txt); !our_tag) {
      outcome = keys.empty() ? DkimMatch::Absent : DkimMatch::Foreign;
    } else if (!keys.empty()) {
      outcome = DkimMatch::Foreign;
      for (const auto& k : keys)
        if (dkim_p_tag(k) == our_tag) {
          outcome = DkimMatch::Ours;
          if (!st.dkim_ours_selector) st.dkim_ours_selector = sel;
          break;
        }
    }
    st.probes.push_back({sel, outcome});
  }
  if (own_keys.empty()) {
    st.dkim_match = DkimMatch::NotChecked;
  } else {
    const auto any = [&](DkimMatch m) {
      for (const auto& p : st.probes)
        if (p.outcome == m) return true;
      return false;
    };
    st.dkim_match = any(DkimMatch::Ours)      ? DkimMatch::Ours
                    : any(DkimMatch::Foreign) ? DkimMatch::Foreign
                    : any(DkimMatch::Absent)  ? DkimMatch::Absent
                                              : DkimMatch::Unreachable;
  }

  auto [dmarc, dmarc_texts] = co_await txt_contains("_dmarc." + domain, "v=DMARC1");
  st.dmarc = dmarc;
  for (const auto& t : dmarc_texts)
    if (t.find("v=DMARC1") != std::string::npos) {
      st.dmarc_policy = dmarc_policy_of(t);
      break;
    }
  st.mta_sts = (co_await txt_contains("_mta-sts." + domain, "v=STSv1")).first;
  co_return st;
}

std::string dns_status(const AuthStatus& st) {
  if (st.dkim_match == DkimMatch::Foreign) return "pending_verification";
  if (st.mx) return st.spf && st.dkim && st.dmarc ? "verified" : "pending_verification";
  return st.spf || st.dkim ? "pending_verification" : "failed";
}

asio::awaitable<Verification> verify_and_record(DomainRegistry domains, std::shared_ptr<const DomainDnsCheck> dns,
                                                DomainRecord rec) {
  Verification out;
  auto keys = co_await dkimkeys::public_all(domains.database(), rec.tenant, rec.domain);
  if (keys)
    out.own_keys = std::move(*keys);
  else
    MIRVAK_WARN("mirvak_admin",
                "dkim: this domain's own public key could not be read; the published-key check is SKIPPED this "
                "round rather than answered wrongly",
                {"domain", rec.domain}, {"error", keys.error().to_string()});
  out.auth = co_await dns->verify_against(rec.domain, signing_first(rec), out.own_keys);
  const EvidenceAction action = evidence_action(out.auth, dkimkeys::now_secs(), rec.dkim_published);
  if (action.kind == EvidenceAction::Kind::Record) {
    auto done = co_await domains.set_dkim_published(rec.domain, action.evidence);
    if (done)
      MIRVAK_DEBUG("mirvak_admin", "dkim: the domain publishes our key", {"domain", rec.domain},
                   {"selector", action.evidence->selector});
    else
      MIRVAK_WARN("mirvak_admin", "dkim: could not record published-key evidence", {"domain", rec.domain},
                  {"error", done.error().to_string()});
  } else if (action.kind == EvidenceAction::Kind::Withdraw) {
    MIRVAK_WARN("mirvak_admin", "dkim: this domain no longer publishes our key; withdrawing the evidence",
                {"domain", rec.domain},
                {"dkim_match", std::string(out.auth.dkim_match == DkimMatch::Foreign ? "Foreign" : "Absent")});
    auto done = co_await domains.set_dkim_published(rec.domain, std::nullopt);
    if (!done)
      MIRVAK_WARN("mirvak_admin", "dkim: could not withdraw published-key evidence", {"domain", rec.domain},
                  {"error", done.error().to_string()});
  }
  co_return out;
}

}  // namespace mirvak::admin
