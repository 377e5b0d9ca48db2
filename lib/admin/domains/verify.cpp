// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/domains/verify.hpp"

#include <arpa/inet.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdlib>

#include "admin/domains/expected.hpp"
#include "core/text.hpp"
#include "core/wait_all.hpp"
#include "core/log.hpp"
#include "net/resolver.hpp"

namespace mirvak::admin {

namespace asio = boost::asio;

namespace {



// Accepts bare IPv4 or IPv6 text only; a host name or an address with a port is refused. The copy
// gives inet_pton the terminated string it needs, and 16 bytes hold either family.
bool is_address(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Makes names comparable: "Mail.Ex.org." becomes "mail.ex.org", and the root name "." becomes
// empty.
std::string lower_name(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return core::ascii_lower(s);
}

// Splits at spaces only, and a run of spaces gives no empty word. The views point into the given
// text, which must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The version must be the whole first word, in any case: "V=SPF1 mx" is a record, "v=spf10 mx" is
// not.
bool is_spf_record(std::string_view text) {
  if (text.size() < 6 || lower_name(text.substr(0, 6)) != "v=spf1") return false;
  return text.size() == 6 || text[6] == ' ';
}

// One SPF term: its qualifier, its lower-case mechanism name, its target
// (the domain or network after ':', without a dual CIDR length on a/mx) and
// its prefix length after '/' (ip4/ip6), or a modifier (name=value).
struct SpfTerm {
  char qualifier = '+';
  std::string name;
  std::string target;
  std::optional<int> prefix;
  bool modifier = false;
};

SpfTerm parse_term(std::string_view t) {
  SpfTerm out;
  if (!t.empty() && (t[0] == '+' || t[0] == '-' || t[0] == '~' || t[0] == '?')) {
    out.qualifier = t[0];
    t.remove_prefix(1);
  }
  // Stops at the first separator only, so the colons inside an ip6 network stay in the target.
  const std::size_t name_end = t.find_first_of(":/=");
  out.name = lower_name(t.substr(0, name_end));
  if (name_end == std::string_view::npos) return out;
  // Only the name of a modifier is kept; callers skip modifiers altogether.
  if (t[name_end] == '=') {
    out.modifier = true;
    return out;
  }
  std::string_view rest = t.substr(name_end);
  if (rest.front() == ':') {
    rest.remove_prefix(1);
    const std::size_t slash = rest.find('/');
    out.target = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    rest = rest.substr(0, rest.find('/'));  // the IPv4 length of a dual CIDR
    int n = 0;
    bool ok = !rest.empty() && rest.size() <= 3;
    // The check against 128 runs at each digit, and three digits at most keep n small. Once ok is
    // false, the remaining digits are not added.
    for (char c : rest) ok = ok && c >= '0' && c <= '9' && (n = n * 10 + (c - '0')) <= 128;
    // A malformed length becomes -1 rather than none: none would mean a single address, while
    // network_holds refuses -1.
    out.prefix = ok ? n : -1;
  }
  return out;
}

// Whether the network `net`/`len` holds the address `addr` (same family).
bool network_holds(const std::string& net, std::optional<int> len, const std::string& addr) {
  unsigned char a[16] = {}, b[16] = {};
  int family = AF_INET;
  std::size_t bytes = 4;
  // The network decides the family; an address of the other family then fails to parse and is not
  // held.
  if (inet_pton(AF_INET, net.c_str(), a) != 1) {
    if (inet_pton(AF_INET6, net.c_str(), a) != 1) return false;
    family = AF_INET6;
    bytes = 16;
  }
  if (inet_pton(family, addr.c_str(), b) != 1) return false;
  // Without a length the whole address must match. Length 0 holds every address of the family, and
  // 33 on an IPv4 network holds none.
  const int bits = len.value_or(static_cast<int>(bytes * 8));
  if (bits < 0 || bits > static_cast<int>(bytes * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    // Bits are compared from the highest down: bit 9 is mask 0x40 of byte 1. Address bits beyond
    // the length are ignored.
    const int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

using TxtAnswer = std::expected<std::vector<std::string>, net::DnsError>;

// The exchangers of a name's MX records, as a TXT look-up gives its texts.
asio::awaitable<TxtAnswer> mx_names(std::shared_ptr<net::Resolver> resolver, std::string name) {
  auto mx = co_await resolver->mx(std::move(name));
  if (!mx) co_return std::unexpected(mx.error());
  std::vector<std::string> out;
  for (auto& m : *mx) out.push_back(std::move(m.exchange));
  co_return out;
}

// Takes its arguments by value because an awaitable starts only when awaited: the frame then owns
// the name and keeps the resolver alive until the answer is in.
asio::awaitable<TxtAnswer> txt_of(std::shared_ptr<net::Resolver> resolver, std::string name) {
  co_return co_await resolver->txt(std::move(name));
}

// A look-up that throws answers as a failed one.
asio::awaitable<TxtAnswer> answer_of(asio::awaitable<TxtAnswer> lookup) {
  try {
    co_return co_await std::move(lookup);
  } catch (const std::exception&) {
  }
  co_return std::unexpected(net::DnsError{net::DnsError::Kind::Failure, "look-up failed"});
}

// Runs the look-ups side by side and gives their answers in their order,
// once every one has completed (each within the resolver's time-out).
asio::awaitable<std::vector<TxtAnswer>> all_answers(std::vector<asio::awaitable<TxtAnswer>> lookups) {
  std::vector<asio::awaitable<TxtAnswer>> guarded;
  guarded.reserve(lookups.size());
  // Wrapped so that a look-up that throws still fills its place, since verify_against reads the
  // answers by position.
  for (auto& l : lookups) guarded.push_back(answer_of(std::move(l)));
  co_return co_await core::wait_all(std::move(guarded));
}

// (found, texts) of a TXT answer: found when a text contains `needle`.
std::pair<bool, std::vector<std::string>> contains(TxtAnswer answer, std::string_view needle) {
  // A failed look-up reads as no texts. Otherwise all texts are returned, not just those with the
  // needle.
  if (!answer) return {false, {}};
  bool found = false;
  for (const auto& t : *answer)
    if (t.find(needle) != std::string::npos) found = true;
  return {found, std::move(*answer)};
}

}  // namespace

// Derives what the domain should publish from the zone generated for it, so the check and the
// generated records cannot drift apart. The results feed names_exchanger and spf_admits.
MailExpectation expectation_for(std::string_view domain) {
  MailExpectation out;
  out.domain = lower_name(domain);
  const Zone zone = generate_zone(domain, plane_for(domain));
  for (const auto& rec : zone.records) {
    // MX and SPF count only at the domain's own name; records of names below it are passed over.
    if (lower_name(rec.name.text) != out.domain) continue;
    if (const auto* mx = rec.rdata.get<dns::Rdata::Mx>()) {
      out.exchangers.push_back(lower_name(mx->exchange.text));
    } else if (const auto* txt = rec.rdata.get<dns::Rdata::Txt>()) {
      const std::string& text = txt->text;
      if (!is_spf_record(text)) continue;
      const auto terms = words(text);
      for (std::size_t i = 1; i < terms.size(); ++i) {
        const SpfTerm t = parse_term(terms[i]);
        // Keeps only terms that let a sender pass: "v=spf1 mx include:spf.ex.org ~all" leaves "mx"
        // and "include:spf.ex.org".
        if (t.modifier || t.qualifier != '+' || t.name == "all") continue;
        out.spf_terms.emplace_back(terms[i]);
      }
    }
  }
  return out;
}

// Ignores case and trailing dots. An empty name never matches, so the null MX "." is not taken for
// one of ours.
bool names_exchanger(const MailExpectation& expected, std::string_view exchange) {
  const std::string name = lower_name(exchange);
  for (const auto& x : expected.exchangers)
    if (!name.empty() && x == name) return true;
  return false;
}

// True when one published passing term covers one expected term. It compares texts and follows no
// include or redirect, so a sender admitted only through another domain's record is not seen.
bool spf_admits(const MailExpectation& expected, const std::vector<std::string>& texts, bool mx_ours) {
  const std::string* record = nullptr;
  for (const auto& t : texts) {
    if (!is_spf_record(t)) continue;
    if (record) return false;  // two SPF records: a permanent error for every receiver
    record = &t;
  }
  if (!record) return false;
  // A term without a target means the domain itself, so "mx" and "mx:ex.org" are equal for ex.org.
  const auto target_of = [&](const SpfTerm& t) { return t.target.empty() ? expected.domain : lower_name(t.target); };
  const auto terms = words(*record);
  for (std::size_t i = 1; i < terms.size(); ++i) {
    const SpfTerm got = parse_term(terms[i]);
    if (got.modifier) continue;
    if (got.name == "all") break;  // nothing after it is evaluated
    if (got.qualifier != '+') continue;
    for (const auto& e_text : expected.spf_terms) {
      const SpfTerm want = parse_term(e_text);
      if (want.name != got.name) continue;
      if (got.name == "ip4" || got.name == "ip6") {
        if (network_holds(got.target, got.prefix, want.target)) return true;
      } else if (got.name == "mx") {
        // An mx term admits whatever hosts the MX records name, so it helps us only when those
        // records name our exchangers.
        if (mx_ours && target_of(got) == expected.domain && target_of(want) == expected.domain) return true;
      } else if (got.name == "a" || got.name == "include") {
        if (target_of(got) == target_of(want)) return true;
      }
    }
  }
  return false;
}

// Gives the key data of a DKIM record without its white space, so a key broken up by spaces
// compares equal to an unbroken one: "v=DKIM1; p=AB CD" gives "ABCD".
std::optional<std::string> dkim_p_tag(std::string_view record) {
  std::size_t pos = 0;
  // The last tag needs no semicolon: its end is the text's end, and the next position then lies
  // past the size and stops the loop.
  while (pos <= record.size()) {
    const std::size_t end = std::min(record.find(';', pos), record.size());
    const std::string_view part = record.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (core::trim(part.substr(0, eq)) != "p") continue;
    std::string value;
    for (char c : part.substr(eq + 1))
      if (core::kAsciiSpace.find(c) == std::string_view::npos) value.push_back(c);
    // An empty p tag marks a revoked key in DKIM, so it counts as no key.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Gives the first p tag's value as published. Each part is trimmed and must begin with "p=", so in
// "v=DMARC1; sp=none; p=reject" the sp tag is passed over and the result is "reject".
std::optional<std::string> dmarc_policy_of(std::string_view record) {
  std::size_t pos = 0;
  while (pos <= record.size()) {
    const std::size_t end = std::min(record.find(';', pos), record.size());
    const std::string_view part = core::trim(record.substr(pos, end - pos));
    pos = end + 1;
    if (part.size() >= 2 && part.starts_with("p=")) return std::string(core::trim(part.substr(2)));
  }
  return std::nullopt;
}

std::vector<std::string> probe_resolver_servers(std::string_view value) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= value.size()) {
    const std::size_t end = std::min(value.find(',', pos), value.size());
    const std::string_view piece = core::trim(value.substr(pos, end - pos));
    pos = end + 1;
    if (!piece.empty() && is_address(piece)) out.emplace_back(piece);
  }
  return out;
}

std::expected<std::shared_ptr<DnsVerifier>, std::string> DnsVerifier::from_system(
    const net::ResolverConfig& fallback) {
  net::ResolverConfig config = fallback;
  // Probes may wait less than the given configuration allows, never longer.
  config.timeout = std::min(config.timeout, kProbeTimeout);
  if (const char* v = std::getenv("MIRVAK_DNS_PROBE_RESOLVER")) {
    auto servers = probe_resolver_servers(v);
    // A variable without one usable address leaves the given upstreams in place.
    if (!servers.empty()) config.upstreams = std::move(servers);
  }
  auto resolver = net::Resolver::create(config);
  if (!resolver) return std::unexpected(resolver.error().message());
  return std::make_shared<DnsVerifier>(std::move(*resolver));
}

// A failed look-up gives the same answer as a name without texts, so callers cannot tell the two
// apart.
asio::awaitable<std::pair<bool, std::vector<std::string>>> DnsVerifier::txt_contains(std::string name,
                                                                                  std::string needle) const {
  auto texts = co_await resolver_->txt(std::move(name));
  if (!texts) co_return std::pair<bool, std::vector<std::string>>{false, {}};
  bool found = false;
  for (const auto& t : *texts)
    if (t.find(needle) != std::string::npos) found = true;
  co_return std::pair<bool, std::vector<std::string>>{found, std::move(*texts)};
}

// Builds the list of selectors, runs all look-ups together, then judges the answers by position: 0
// to 3 are MX, SPF, DMARC and MTA-STS, and the selector probe[i] is at 4 + i. A change to the
// order of the look-ups must change these indexes too.
asio::awaitable<AuthStatus> DnsVerifier::verify_against(std::string domain, std::vector<std::string> selectors,
                                                        std::vector<dkimkeys::DkimPublic> own_keys) const {
  AuthStatus st;
  const MailExpectation expected = expectation_for(domain);
  std::vector<std::string> probe = std::move(selectors);
  // Selectors of our own keys are added when the caller did not name them, so each own key has a
  // probe. Case is ignored to avoid asking twice for one name.
  for (const auto& k : own_keys) {
    bool named = false;
    for (const auto& s : probe)
      if (core::iequals(s, k.selector)) named = true;
    if (!named) probe.push_back(k.selector);
  }
  // Every look-up at once: MX, SPF, DMARC, MTA-STS, then the selectors.
  std::vector<asio::awaitable<TxtAnswer>> lookups;
  lookups.push_back(mx_names(resolver_, domain));
  lookups.push_back(txt_of(resolver_, domain));
  lookups.push_back(txt_of(resolver_, "_dmarc." + domain));
  lookups.push_back(txt_of(resolver_, "_mta-sts." + domain));
  for (const auto& sel : probe) lookups.push_back(txt_of(resolver_, sel + "._domainkey." + domain));
  std::vector<TxtAnswer> answers = co_await all_answers(std::move(lookups));

  if (answers[0])
    for (const auto& exchange : *answers[0]) st.mx = st.mx || names_exchanger(expected, exchange);
  // MX has to be judged first, as st.mx decides whether an mx term counts. The needle has no
  // effect here: spf_admits gets all the texts and finds the record itself.
  st.spf = spf_admits(expected, contains(std::move(answers[1]), "v=spf1").second, st.mx);

  for (std::size_t i = 0; i < probe.size(); ++i) {
    const std::string& sel = probe[i];
    auto& answer = answers[4 + i];
    // A failed look-up also leaves keys empty; the flag is what keeps Unreachable apart from
    // Absent.
    const bool failed = !answer.has_value();
    std::vector<std::string> keys;  // the texts that are DKIM key records
    if (answer)
      for (auto& t : *answer)
        if (t.find("v=DKIM1") != std::string::npos && dkim_p_tag(t)) keys.push_back(std::move(t));
    // Says only that some key is published, whoever owns it. If s2 holds another's key and s1
    // holds ours, dkim_selector is s2 while dkim_ours_selector is s1.
    if (!st.dkim && !keys.empty()) {
      st.dkim = true;
      st.dkim_selector = sel;
    }
    const dkimkeys::DkimPublic* ours = nullptr;
    for (const auto& k : own_keys)
      if (!ours && core::iequals(k.selector, sel)) ours = &k;
    // Selectors without an own key have nothing to compare with and leave no probe entry.
    if (!ours) continue;
    DkimMatch outcome = DkimMatch::Absent;
    if (failed) {
      outcome = DkimMatch::Unreachable;
    } else if (const auto our_tag = dkim_p_tag(ours->txt); !our_tag) {
      // Without key data of our own nothing can match, so any key found there is foreign.
      outcome = keys.empty() ? DkimMatch::Absent : DkimMatch::Foreign;
    } else if (!keys.empty()) {
      // Foreign until one of the records carries our key data; a second key beside ours does no
      // harm.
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
    // No own key to compare is not the same as a missing record, so it has its own value.
    st.dkim_match = DkimMatch::NotChecked;
  } else {
    const auto any = [&](DkimMatch m) {
      for (const auto& p : st.probes)
        if (p.outcome == m) return true;
      return false;
    };
    // The strongest finding wins: ours on one selector outranks a foreign key on another, and
    // Unreachable is left only when every probe of an own key failed.
    st.dkim_match = any(DkimMatch::Ours)      ? DkimMatch::Ours
                    : any(DkimMatch::Foreign) ? DkimMatch::Foreign
                    : any(DkimMatch::Absent)  ? DkimMatch::Absent
                                              : DkimMatch::Unreachable;
  }

  auto [dmarc, dmarc_texts] = contains(std::move(answers[2]), "v=DMARC1");
  st.dmarc = dmarc;
  // The policy comes from the first DMARC text, even if that text has none.
  for (const auto& t : dmarc_texts)
    if (t.find("v=DMARC1") != std::string::npos) {
      st.dmarc_policy = dmarc_policy_of(t);
      break;
    }
  st.mta_sts = contains(std::move(answers[3]), "v=STSv1").first;
  co_return st;
}

// Looks for a text equal to prefix plus token after trimming; letter case counts. A failed look-up
// reads as not published.
asio::awaitable<bool> DnsVerifier::ownership_published(std::string domain, std::string token) const {
  // With an empty token, a record holding the bare prefix would prove ownership.
  if (token.empty()) co_return false;
  auto texts = co_await resolver_->txt(std::string(kOwnershipLabel) + "." + domain);
  if (!texts) co_return false;
  const std::string wanted = std::string(kOwnershipPrefix) + token;
  for (const auto& t : *texts)
    if (core::trim(t) == wanted) co_return true;
  co_return false;
}

// Gives the platform key for the platform domain only, ignoring case and trailing dots in the name
// asked for.
std::optional<dkimkeys::DkimPublic> DnsVerifier::platform_key(std::string_view domain) const {
  if (!platform_key_) return std::nullopt;
  std::string_view d = domain;
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  if (!core::iequals(d, platform_domain_)) return std::nullopt;
  return platform_key_;
}

// The name is stored as given, and platform_key strips dots only from its own argument, so pass it
// without a trailing dot.
void DnsVerifier::set_platform_key(std::string domain, dkimkeys::DkimPublic key) {
  platform_domain_ = std::move(domain);
  platform_key_ = std::move(key);
}

// A foreign key blocks verification even when all else is right. With our MX, verified also needs
// SPF, our DKIM key and DMARC; without it, SPF or any DKIM key gives pending_verification, and
// neither gives failed. MTA-STS has no influence.
std::string dns_status(const AuthStatus& st) {
  if (st.dkim_match == DkimMatch::Foreign) return "pending_verification";
  if (st.mx) return st.spf && st.dkim_match == DkimMatch::Ours && st.dmarc ? "verified" : "pending_verification";
  return st.spf || st.dkim ? "pending_verification" : "failed";
}

// Reads our keys, checks DNS against them, then brings the stored evidence into line. Failed reads
// and writes of the store are logged, and the check's result is returned all the same.
asio::awaitable<Verification> verify_and_record(DomainRegistry domains, std::shared_ptr<const DomainDnsCheck> dns,
                                                DomainRecord rec) {
  Verification out;
  auto keys = co_await dkimkeys::public_all(domains.database(), rec.tenant, rec.domain);
  if (keys) {
    out.own_keys = std::move(*keys);
    // The platform domain signs with the platform key until it has its own.
    if (out.own_keys.empty())
      if (auto platform = dns->platform_key(rec.domain)) out.own_keys.push_back(std::move(*platform));
  } else
    MIRVAK_WARN("mirvak_admin",
                "dkim: this domain's own public key could not be read; the published-key check is SKIPPED this "
                "round rather than answered wrongly",
                {"domain", rec.domain}, {"error", keys.error().to_string()});
  // When the keys could not be read, own_keys is empty and the match is NotChecked, not Absent.
  // The keys are passed as a copy, so the caller still gets them in the result.
  out.auth = co_await dns->verify_against(rec.domain, signing_first(rec), out.own_keys);
  // Decided from the evidence in the given record, so a stale record can lead to a needless write
  // or miss a due one.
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
