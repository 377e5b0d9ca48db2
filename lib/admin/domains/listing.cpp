// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/domains/listing.hpp"

#include "admin/domains/verify.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <limits>

#include "core/text.hpp"
#include "core/wait_all.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin {

namespace asio = boost::asio;
using store::Keyspace;

namespace {

// Greatest age in seconds at which a recorded match for the same selector is left alone.
// evidence_action compares with <=, so 3599 is still fresh and 3600 is written again.
constexpr std::uint64_t kFreshSecs = 3599;

// Domains whose checks a listing runs side by side: a listing of N domains
// waits about ceil(N / 8) checks (each at most kProbeTimeout).
constexpr std::size_t kChecksAtOnce = 8;

// Arguments are taken by value because the coroutine is awaited after the loop step that creates
// it: its frame must own the record and share ownership of the check.
asio::awaitable<AuthStatus> check_of(DomainRegistry domains, std::shared_ptr<const DomainDnsCheck> dns,
                                     DomainRecord rec) {
  co_return (co_await verify_and_record(std::move(domains), std::move(dns), std::move(rec))).auth;
}


}  // namespace

std::string_view to_string(DkimMatch m) {
  switch (m) {
    case DkimMatch::NotChecked: return "not_checked";
    case DkimMatch::Ours: return "ours";
    case DkimMatch::Foreign: return "foreign";
    case DkimMatch::Absent: return "absent";
    case DkimMatch::Unreachable: return "unreachable";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so the compiler
  // can warn when a new enumerator lacks a case.
  return "not_checked";
}

std::string AuthStatus::to_json() const {
  core::JsonWriter w;
  w.begin_object();
  w.member("dkim", dkim);
  w.member("dkim_match", to_string(dkim_match));
  w.member("dkim_ours_selector", dkim_ours_selector);
  w.member("dkim_selector", dkim_selector);
  w.member("dmarc", dmarc);
  w.member("dmarc_policy", dmarc_policy);
  w.member("mta_sts", mta_sts);
  w.member("mx", mx);
  w.member("spf", spf);
  w.end_object();
  return w.take();
}

asio::awaitable<bool> DomainDnsCheck::ownership_published(std::string, std::string) const { co_return false; }
std::optional<dkimkeys::DkimPublic> DomainDnsCheck::platform_key(std::string_view) const { return std::nullopt; }

// An active selector leads even when the stored list lacks it, and is not repeated: active "b"
// with stored a, b, c gives b, a, c.
std::vector<std::string> signing_first(const DomainRecord& r) {
  if (r.active_selector.empty()) return r.selectors;
  std::vector<std::string> out{r.active_selector};
  for (const auto& s : r.selectors)
    if (s != r.active_selector) out.push_back(s);
  return out;
}

// Pure decision: the caller passes the time and the stored evidence, and nothing is written here.
// Selectors are compared without regard to ASCII case throughout.
EvidenceAction evidence_action(const AuthStatus& st, std::uint64_t now, const std::optional<DkimPublished>& stored) {
  const auto keep = [](std::string why) { return EvidenceAction{EvidenceAction::Kind::Keep, std::nullopt, std::move(why)}; };
  if (st.dkim_match == DkimMatch::Ours) {
    if (!st.dkim_ours_selector) return keep("matched, but no selector was named");
    if (stored && core::ascii_lower(stored->selector) == core::ascii_lower(*st.dkim_ours_selector)) {
      // The subtraction is unsigned, so a stored time ahead of `now` would wrap to a huge age; it
      // counts as age 0 instead.
      const std::uint64_t age = stored->verified_at > now ? 0 : now - stored->verified_at;
      if (age <= kFreshSecs) return keep("already recorded for this selector, still fresh");
    }
    // Reached with nothing stored, with another selector stored (whatever its age), or with a
    // match that has aged out. Stored at 1000, a match seen at 4599 is kept and one at 4600 is
    // recorded anew.
    return {EvidenceAction::Kind::Record, DkimPublished{*st.dkim_ours_selector, now}, {}};
  }
  if (!stored) return keep("nothing is recorded");
  // Without an overall match, only the probe of the recorded selector counts. A foreign key under
  // some other selector says nothing about the recorded one.
  const DkimProbe* probe = nullptr;
  for (const auto& p : st.probes)
    if (!probe && core::ascii_lower(p.selector) == core::ascii_lower(stored->selector)) probe = &p;
  if (!probe || probe->outcome == DkimMatch::NotChecked) return keep("the recorded selector was not probed");
  switch (probe->outcome) {
    case DkimMatch::Ours: return keep("matched under this selector");
    case DkimMatch::Foreign:
    // Only a definite answer withdraws evidence: another key, or no key. An unreachable resolver
    // falls to the default and keeps it, so an outage does not erase a proven match.
    case DkimMatch::Absent: return {EvidenceAction::Kind::Withdraw, std::nullopt, {}};
    default: return keep("the resolver could not answer");
  }
}

// The order of the tests is the rule. Disabled wins over any DNS result, and a foreign key rules
// out "verified" even when MX, SPF and DMARC are all present. MX, SPF or any DKIM record alone
// gives "pending_verification"; DMARC alone gives "failed". MTA-STS has no influence.
std::pair<std::string, std::string> derive_status(const DomainRecord& r, const AuthStatus& st) {
  if (r.status_override == OperatorStatus::Disabled) return {"disabled", "operator"};
  if (st.dkim_match == DkimMatch::Foreign) return {"pending_verification", "dns"};
  if (st.mx && st.spf && st.dkim_match == DkimMatch::Ours && st.dmarc) return {"verified", "dns"};
  if (st.mx) return {"pending_verification", "dns"};
  if (st.spf || st.dkim) return {"pending_verification", "dns"};
  return {"failed", "dns"};
}

std::string domain_view_json(const DomainRecord& r, const AuthStatus& st) {
  const auto [status, source] = derive_status(r, st);
  // Members sorted by name; those the record leaves out stay out.
  core::JsonWriter w;
  w.begin_object();
  if (!r.active_selector.empty()) w.member("active_selector", r.active_selector);
  w.member("atRest", r.at_rest);
  // The nested object is already serialized, so it goes in raw; as a string member it would come
  // out quoted.
  w.key("auth").raw(st.to_json());
  w.member("created_at", r.created_at);
  if (r.dkim_published) w.member("dkim_published", *r.dkim_published);
  if (r.dns_mode == DnsMode::Internal) w.member("dnsMode", r.dns_mode);
  w.member("domain", r.domain);
  w.member("domainId", r.domain_id);
  w.member("selectors", r.selectors);
  if (!r.settings.empty()) w.member("settings", r.settings);
  w.member("status", status);
  if (r.status_override) w.member("statusOverride", *r.status_override);
  w.member("statusSource", source);
  w.member("tenant", r.tenant);
  w.end_object();
  return w.take();
}

std::string DomainListing::to_json() const {
  core::JsonWriter w;
  w.begin_object();
  w.member("cell", cell);
  if (error) w.member("error", *error);
  // The array is written even when the scan failed, so a reader finds "items" in both shapes.
  w.key("items").begin_array();
  for (const auto& item : items) w.raw(item);
  w.end_array();
  w.end_object();
  return w.take();
}

asio::awaitable<DomainListing> list_domains(DomainRegistry domains, std::shared_ptr<const DomainDnsCheck> dns,
                                            std::string cell) {
  DomainListing out;
  out.cell = std::move(cell);
  auto scan = co_await domains.scan(std::numeric_limits<std::size_t>::max());
  if (!scan) {
    MIRVAK_ERROR("mirvak_admin", "domain list failed", {"error", scan.error().to_string()});
    out.error = scan.error().to_string();
    co_return out;
  }
  const auto& all = scan->domains;
  // Batches run one after another, and the next starts only when the whole current one is done.
  // With 20 domains the ranges are 0 to 7, 8 to 15 and 16 to 19.
  for (std::size_t at = 0; at < all.size(); at += kChecksAtOnce) {
    const std::size_t end = std::min(all.size(), at + kChecksAtOnce);
    std::vector<asio::awaitable<AuthStatus>> checks;
    for (std::size_t i = at; i < end; ++i) checks.push_back(check_of(domains, dns, all[i]));
    auto done = co_await core::wait_all(std::move(checks));
    // Results are matched to records by position: done[0] belongs to all[at]. Appending in index
    // order keeps the scan's order, whichever check finished first.
    for (std::size_t i = at; i < end; ++i) out.items.push_back(domain_view_json(all[i], done[i - at]));
  }
  co_return out;
}

}  // namespace mirvak::admin
