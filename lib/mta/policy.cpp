/*
 * Turns configuration text, DNS text and policy bodies into typed routing and TLS decisions, with
 * no I/O and no clock of its own: callers pass in look-up results, current time and header counts.
 * Settings become a smarthost through smarthost_from, and route then weighs it against an entry's
 * own next hop. When route answers MxRouting, plan_hosts combines a parsed Policy with TLSA
 * results into a security level per MX host. Parsers report bad input through std::expected or an
 * empty optional. PolicyCache is the one stateful part, and its two maps must change together.
 */
#include "mta/policy.hpp"

#include "core/mailbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace mirvak::mta {

namespace {

// The result is a view into the caller's storage, so that storage must outlive it. The casts
// matter because std::isspace is undefined for negative char values, which bytes above 127 can be.
std::string_view trim_policy(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters alone, independent of locale, so UTF-8 bytes pass through unchanged.
std::string lower_policy(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower_policy(a) == lower_policy(b); }

// Makes the absolute form "mx.example.com." compare equal to "mx.example.com".
std::string_view strip_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Accepts 1 to 65535 in at most five digits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end-pointer test rejects trailing text: "25x" parses as 25 but stops before the "x". Signs
  // fail too, since from_chars takes no "+" and no minus for an unsigned value.
  if (ec != std::errc{} || p != text.data() + text.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// There is no error path here, in contrast to parse_hop_tls: an unknown word simply means Off.
SecMode sec_mode_from(std::string_view value) {
  std::string v = lower_policy(trim_policy(value));
  if (v == "report" || v == "testing") return SecMode::Report;
  if (v == "enforce") return SecMode::Enforce;
  return SecMode::Off;
}

std::expected<HopTls, std::string> parse_hop_tls(std::string_view value) {
  std::string v = lower_policy(trim_policy(value));
  if (v.empty() || v == "verify") return HopTls::Verify;
  if (v == "opportunistic") return HopTls::Opportunistic;
  return std::unexpected(fmt::format(
      "unrecognised TLS requirement {} for the explicit next hop; use \"verify\" (the default) or \"opportunistic\"",
      v));
}

// The host may come back empty, as for ":25" or "[]"; smarthost_from and route each check for that
// themselves.
std::expected<HostPort, std::string> split_host_port(std::string_view text) {
  text = trim_policy(text);
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(fmt::format("unbalanced '[' in {}", text));
    // For "[::1]:2525" the bracket closes at index 4, so the host is the three characters "::1"
    // and the rest is ":2525".
    HostPort hp{std::string(text.substr(1, close - 1)), 25};
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::unexpected(fmt::format("bad port in {}", text));
      auto port = parse_port(rest.substr(1));
      if (!port) return std::unexpected(fmt::format("bad port in {}", text));
      hp.port = *port;
    }
    return hp;
  }
  if (text.find(']') != std::string_view::npos) return std::unexpected(fmt::format("unbalanced '[' in {}", text));
  auto first = text.find(':');
  // Two colons without brackets are ambiguous: "::1:25" could be an address, or an address and a
  // port. It is refused rather than guessed at.
  if (first != std::string_view::npos && text.find(':', first + 1) != std::string_view::npos)
    return std::unexpected(fmt::format("{} looks like a bare IPv6 address; write it as [::1] or [::1]:25", text));
  if (first == std::string_view::npos) return HostPort{std::string(text), 25};
  auto port = parse_port(text.substr(first + 1));
  if (!port) return std::unexpected(fmt::format("bad port in {}", text));
  return HostPort{std::string(text.substr(0, first)), *port};
}

std::expected<std::optional<Smarthost>, std::string> smarthost_from(std::string_view smarthost, std::string_view tls,
                                                                    std::string_view ehlo_name) {
  std::string_view value = trim_policy(smarthost);
  // A blank smarthost returns before the TLS word is read, so a bad TLS word matters only once a
  // smarthost is set.
  if (value.empty()) return std::optional<Smarthost>{};
  auto hp = split_host_port(value);
  if (!hp) return std::unexpected(hp.error());
  if (trim_policy(hp->host).empty()) return std::unexpected(fmt::format("smarthost {} names no host", value));
  // The port plays no part in this comparison, and case and trailing dots are ignored:
  // "MX.Example.com.:2525" is refused on a node named "mx.example.com". An empty EHLO name skips
  // the check.
  if (!ehlo_name.empty() && iequals(strip_dots(hp->host), strip_dots(ehlo_name)))
    return std::unexpected(fmt::format(
        "smarthost {} is this node's own name: every message would be handed back to the process that sent it, "
        "for ever. Name the host mail should actually leave through, or unset the smarthost.",
        value));
  auto mode = parse_hop_tls(tls);
  if (!mode) return std::unexpected(mode.error());
  return std::optional<Smarthost>{Smarthost{hp->host, hp->port, *mode}};
}

std::string return_path(std::string_view sender) {
  const std::string_view trimmed = trim_policy(sender);
  const std::size_t at = trimmed.rfind('@');
  if (at == std::string_view::npos || at + 1 == trimmed.size()) return {};
  // Mail passed on for an account already carries the return path that
  // leads back to that account, at its own domain: kept as it is.
  if (core::forward_return_owner(trimmed) && core::valid_mailbox(trimmed)) return std::string(trimmed);
  return "bounces@" + std::string(trimmed.substr(at + 1));
}

// The entry's own hop wins over the smarthost, and a blank one counts as absent. A malformed entry
// hop yields UnusableHop instead of falling back to the smarthost or to MX routing.
Route route(const std::optional<std::string>& explicit_next_hop, const std::optional<Smarthost>& smarthost,
            std::size_t received_count) {
  std::optional<ExplicitHop> hop;
  if (explicit_next_hop && !trim_policy(*explicit_next_hop).empty()) {
    std::string text(trim_policy(*explicit_next_hop));
    auto hp = split_host_port(text);
    if (!hp) return UnusableHop{text, hp.error()};
    if (hp->host.empty()) return UnusableHop{text, "no host"};
    // A hop named by the entry requires TLS; only a smarthost can be set to opportunistic.
    hop = ExplicitHop{hp->host, hp->port, true, "entry"};
  } else if (smarthost) {
    hop = ExplicitHop{smarthost->host, smarthost->port, smarthost->tls != HopTls::Opportunistic, "smarthost"};
  } else {
    return MxRouting{};
  }
  // Reached only with an explicit hop, as MX routing has already returned. With the limit at 24, a
  // message with 24 Received fields still goes out and one with 25 becomes a LoopRoute.
  if (received_count > kMaxRelayHops) return LoopRoute{received_count};
  return *hop;
}

std::size_t count_received(std::string_view message) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t end = message.find('\n', pos);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // end of the header section
    // Nine characters are the shortest match, "Received:". Requiring a colon next, after optional
    // blanks, keeps "Received-SPF:" out of the count. Folded continuation lines start with a
    // blank, so they don't match either.
    if (line.size() >= 9 && iequals(line.substr(0, 8), "received")) {
      std::string_view rest = trim_policy(line.substr(8));
      if (rest.starts_with(':')) ++count;
    }
    pos = end + 1;
  }
  return count;
}

// Fields may come in any order and unknown keys are skipped, but a field without "=" rejects the
// whole record.
std::optional<std::string> parse_sts_txt_id(std::string_view text) {
  bool version = false;
  std::optional<std::string> id;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find(';', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view field = trim_policy(text.substr(pos, end - pos));
    pos = end + 1;
    // Permits one trailing semicolon, as in "v=STSv1; id=abc1;". An empty field in the middle, as
    // in "v=STSv1;;id=abc1", fails the "=" test below.
    if (field.empty() && last) break;
    auto eq = field.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = lower_policy(trim_policy(field.substr(0, eq)));
    std::string_view value = trim_policy(field.substr(eq + 1));
    if (key == "v") {
      version = iequals(value, "STSv1");
    } else if (key == "id") {
      if (!value.empty() && value.size() <= 32 &&
          std::ranges::all_of(value, [](unsigned char c) { return std::isalnum(c) != 0; }))
        id = std::string(value);
    }
    if (last) break;
  }
  if (version && id) return id;
  return std::nullopt;
}

// The pattern must already be lower case without trailing dots, as Policy::parse stores it; only
// the host is normalised here.
bool MxPattern::matches(std::string_view host) const {
  std::string h = lower_policy(strip_dots(host));
  if (pattern.starts_with("*.")) {
    // A wildcard stands for exactly one label. For "*.example.com", "mx.example.com" leaves
    // "example.com" and matches, while "a.mx.example.com" leaves "mx.example.com" and does not.
    auto dot = h.find('.');
    if (dot == std::string::npos || dot == 0) return false;
    return std::string_view(h).substr(dot + 1) == std::string_view(pattern).substr(2);
  }
  return pattern == h;
}

// Repeated version, mode or max_age lines overwrite earlier ones, while mx lines accumulate.
// Unknown keys are ignored, but a non-blank line without a colon rejects the policy.
std::optional<Policy> Policy::parse(std::string_view body) {
  bool version = false;
  int mode = -1;  // an StsMode once set
  bool has_max_age = false;
  std::uint64_t max_age = 0;
  Policy policy;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_policy(line);
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string key = lower_policy(trim_policy(line.substr(0, colon)));
    std::string_view value = trim_policy(line.substr(colon + 1));
    if (key == "version") {
      version = iequals(value, "STSv1");
    } else if (key == "mode") {
      std::string m = lower_policy(value);
      mode = m == "enforce" ? static_cast<int>(StsMode::Enforce)
             : m == "testing" ? static_cast<int>(StsMode::Testing)
             : m == "none"    ? static_cast<int>(StsMode::None)
                              : -1;
    } else if (key == "max_age") {
      // from_chars accepts no leading "+", so it is removed first. A number too large for 64 bits
      // sets ec, which leaves max_age counted as missing.
      std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      has_max_age = !digits.empty() && ec == std::errc{} && p == digits.data() + digits.size();
      max_age = v;
    } else if (key == "mx") {
      std::string v = lower_policy(strip_dots(value));
      if (v.empty()) continue;
      auto star = v.find('*');
      if (star != std::string::npos) {
        // Allows a star only as the whole first label. "*.", "mx.*.com" and "*.*.com" are skipped
        // without rejecting the policy, though one left with no pattern fails below unless its
        // mode is none.
        if (!(v.starts_with("*.") && v.size() > 2 && v.find('*', 1) == std::string::npos)) continue;
      }
      policy.mx.push_back(MxPattern{std::move(v)});
    }
  }
  if (!version || mode < 0 || !has_max_age) return std::nullopt;
  policy.mode = static_cast<StsMode>(mode);
  if (policy.mode != StsMode::None && policy.mx.empty()) return std::nullopt;
  policy.max_age = std::min<std::uint64_t>(max_age, 31557600);
  return policy;
}

bool Policy::allows_mx(std::string_view host) const {
  return std::ranges::any_of(mx, [&](const MxPattern& p) { return p.matches(host); });
}

// Expired entries are not removed here; they stay until replaced or evicted. Passing no id accepts
// whichever id is stored.
std::optional<Policy> PolicyCache::get(const std::string& domain, const std::optional<std::string>& id,
                                       std::uint64_t now) const {
  auto it = entries_.find(domain);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  // Guards the unsigned subtraction: if the clock has stepped back behind fetched_at, the age is 0
  // instead of a huge number.
  const std::uint64_t age = now > e.fetched_at ? now - e.fetched_at : 0;
  if (age > e.policy.max_age) return std::nullopt;
  if (id && *id != e.id) return std::nullopt;
  return e.policy;
}

void PolicyCache::insert(const std::string& domain, std::string id, Policy policy, std::uint64_t now) {
  // Without this return, a zero capacity would still store an entry, since the eviction loop stops
  // once order_ is empty.
  if (capacity_ == 0) return;
  auto it = entries_.find(domain);
  if (it != entries_.end()) {
    // order_ goes first because its key is read from the entry about to be erased. Removing the
    // old entry before the capacity check means that refreshing a domain in a full cache evicts no
    // other.
    order_.erase(it->second.seq);
    entries_.erase(it);
  }
  while (entries_.size() >= capacity_ && !order_.empty()) {
    auto oldest = order_.begin();
    entries_.erase(oldest->second);
    order_.erase(oldest);
  }
  // A fresh number on every insert makes a refreshed domain the newest. Look-ups don't touch the
  // order, so eviction follows storing time, not use.
  const std::uint64_t seq = next_seq_++;
  entries_.emplace(domain, Entry{std::move(id), std::move(policy), now, seq});
  order_.emplace(seq, domain);
}

// One usable record is enough, and an empty list gives false whatever the secure flag says.
bool TlsaResult::applicable() const {
  return secure && std::ranges::any_of(records, [](const TlsaRecord& r) {
           return (r.usage == 2 || r.usage == 3) && r.selector <= 1 && r.matching_type <= 2 && !r.data.empty();
         });
}

// In Enforce mode, applicable TLSA records take effect even where the hop does not require TLS.
HostSecurity hop_security(std::string_view, bool tls_required, SecMode dane_mode, const TlsaResult& tlsa) {
  if (dane_mode == SecMode::Enforce && tlsa.applicable()) return HostSecurity::dane(tlsa.records);
  if (!tls_required) return HostSecurity::opportunistic();
  return HostSecurity::pkix();
}

// Keeps the order of hosts. The tlsa map is searched with each host's exact spelling, so its keys
// must be written the same way.
std::vector<HostPlan> plan_hosts(const std::vector<std::string>& hosts, SecMode sts_mode,
                                 const std::optional<Policy>& policy, SecMode dane_mode,
                                 const std::unordered_map<std::string, TlsaResult>& tlsa) {
  const bool enforced = policy && sts_mode == SecMode::Enforce && policy->mode == StsMode::Enforce;
  std::vector<HostPlan> plans;
  for (const auto& host : hosts) {
    if (dane_mode != SecMode::Off) {
      auto it = tlsa.find(host);
      // Applicable DANE is settled before MTA-STS, so such a host is planned even if the policy
      // does not list it. Insecure or unusable records fall through to the MTA-STS rules.
      if (it != tlsa.end() && it->second.applicable()) {
        plans.push_back({host, dane_mode == SecMode::Enforce ? HostSecurity::dane(it->second.records)
                                                             : HostSecurity::opportunistic()});
        continue;
      }
    }
    // Under an enforced policy, a host that matches no pattern gets no plan at all, so the result
    // can be empty even when hosts is not.
    if (!enforced) {
      plans.push_back({host, HostSecurity::opportunistic()});
    } else if (policy->allows_mx(host)) {
      plans.push_back({host, HostSecurity::pkix()});
    }
  }
  return plans;
}

}  // namespace mirvak::mta
