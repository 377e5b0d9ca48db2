/*
 * Evaluates SPF: whether a client address may send mail for a domain, according to the policy that
 * domain publishes in DNS. check_spf settles the sender identity and fills one Context; check_host
 * then fetches the TXT record, has parse_record check and split all of it, and tries the terms
 * from left to right until one matches. Macros are expanded only when a term needs its target
 * name. include and redirect call check_host again with the same Context, so the limits on DNS
 * terms and empty answers span the whole evaluation and not a single record.
 */
#include "mailauth/spf.hpp"

#include "core/text.hpp"
#include "mailauth/spf_internal.hpp"
#include "net/resolver.hpp"

#include <arpa/inet.h>

// GCC 12 reports a mismatched operator delete on the frames of the recursive
// coroutine below; the frame allocator and deallocator are Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <cstring>
#include <expected>
#include <optional>
#include <vector>

namespace mirvak::mailauth {

namespace asio = boost::asio;

std::string_view to_string(SpfResult r) {
  switch (r) {
    case SpfResult::Pass: return "pass";
    case SpfResult::Fail: return "fail";
    case SpfResult::SoftFail: return "softfail";
    case SpfResult::Neutral: return "neutral";
    case SpfResult::None: return "none";
    case SpfResult::TempError: return "temperror";
    case SpfResult::PermError: return "permerror";
  }
  return "none";
}

namespace spf_internal {

std::optional<Ip> parse_ip(const std::string& text) {
  Ip ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), mapped, 12) == 0) {
      // Source and target lie in the same array, hence memmove; v4 is left as it was, and only the
      // genuine IPv6 path below clears it.
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      return ip;
    }
    ip.v4 = false;
    return ip;
  }
  return std::nullopt;
}

// Compares whole bytes first and then the remaining bits under a mask: for /20 that is two bytes
// and the mask 0xf0 on the third. A length of 0 matches every address of the same family. bits
// must not exceed the family's width.
bool in_prefix(const Ip& ip, const Ip& net, int bits) {
  if (ip.v4 != net.v4) return false;
  for (int i = 0; i < bits / 8; ++i)
    if (ip.bytes[i] != net.bytes[i]) return false;
  if (bits % 8) {
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
    if ((ip.bytes[bits / 8] & mask) != (net.bytes[bits / 8] & mask)) return false;
  }
  return true;
}

std::string ip_text(const Ip& ip) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

// Expects the trailing dot to be gone already, as check_host arranges, because an empty last label
// is refused. A single label such as localhost fails too, for want of a dot.
bool valid_domain(std::string_view d) {
  if (d.empty() || d.size() > 253 || d.find('.') == std::string_view::npos) return false;
  std::size_t label = 0;
  for (char c : d) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || ++label > 63) {
      return false;
    }
  }
  return label > 0;
}

// State of one whole evaluation. check_host and match_a take it by reference, so the two counters
// carry on through nested records; a fresh copy per record would restart the limits. The resolver
// is only referenced and has to outlive the evaluation.
struct Context : MacroContext {
  net::Resolver& resolver;
  int dns_terms = 0;
  int void_lookups = 0;
};

struct Eval {
  SpfResult result;
  std::string reason;
};

// Replaces the macros in a domain-spec; domain is the one whose record is being evaluated, which
// differs from the sender's domain inside an include. Nothing is returned for a malformed macro,
// and the callers turn that into PermError.
std::optional<std::string> expand(const MacroContext& cx, std::string_view text, const std::string& domain) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    char n = text[i];
    if (n == '%') { out += '%'; continue; }
    if (n == '_') { out += ' '; continue; }
    if (n == '-') { out += "%20"; continue; }
    if (n != '{') return std::nullopt;
    auto close = text.find('}', i);
    if (close == std::string_view::npos || close == i + 1) return std::nullopt;
    std::string_view spec = text.substr(i + 1, close - i - 1);
    i = close;
    char letter = core::ascii_lower(spec[0]);
    std::string value;
    switch (letter) {
      case 's': value = cx.sender; break;
      case 'l': value = cx.local; break;
      case 'o': value = cx.sender_domain; break;
      case 'd': value = domain; break;
      case 'i':
        if (cx.ip.v4) {
          value = cx.ip_str;
        } else {
          // IPv6 is written as 32 hex digits with dots between them, so that 2001:db8::1 starts
          // 2.0.0.1.0.d.b.8 and can be reversed or cut by digit like labels.
          static constexpr char hex[] = "0123456789abcdef";
          for (unsigned char b : cx.ip.bytes) {
            if (!value.empty()) value += '.';
            value += hex[b >> 4];
            value += '.';
            value += hex[b & 0xf];
          }
        }
        break;
      // The validated client name would cost further DNS lookups; the SPF standard allows
      // "unknown" in its place.
      case 'p': value = "unknown"; break;
      case 'v': value = cx.ip.v4 ? "in-addr" : "ip6"; break;
      case 'h': value = cx.helo; break;
      case 'c': value = cx.ip_str; break;
      case 'r': value = cx.receiver; break;
      case 't': value = "0"; break;
      default: return std::nullopt;
    }
    std::size_t j = 1;
    std::size_t keep = 0;
    while (j < spec.size() && std::isdigit(static_cast<unsigned char>(spec[j]))) {
      keep = keep * 10 + static_cast<std::size_t>(spec[j] - '0');
      // Checked after every digit, so a long run of digits cannot overflow the number.
      if (keep > 128) return std::nullopt;
      ++j;
    }
    // An explicit zero is an error, whereas keep stays 0 to mean "all parts" when no digits were
    // given.
    if (j > 1 && keep == 0) return std::nullopt;
    bool reverse = false;
    if (j < spec.size() && (spec[j] == 'r' || spec[j] == 'R')) reverse = true, ++j;
    std::string delims(spec.substr(j));
    for (char d : delims)
      if (std::string_view(".-+,/_=").find(d) == std::string_view::npos) return std::nullopt;
    if (delims.empty()) delims = ".";
    std::vector<std::string> parts;
    std::string cur;
    // The value is split at any of the delimiters but is joined again with dots, so %{l-} turns
    // the local part a-b into a.b.
    for (char ch : value) {
      if (delims.find(ch) != std::string::npos) parts.push_back(std::move(cur)), cur.clear();
      else cur += ch;
    }
    parts.push_back(cur);
    if (reverse) std::reverse(parts.begin(), parts.end());
    // Reversal comes first and the rightmost parts are kept after it: for mail.example.com, %{d2}
    // gives example.com, while %{d1r} gives mail.
    if (keep && parts.size() > keep) parts.erase(parts.begin(), parts.end() - static_cast<long>(keep));
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : ".") + p;
    out += joined;
  }
  // Domain names longer than 253 octets lose labels from the left.
  while (out.size() > 253) {
    // A text without any dot cannot be shortened this way, so the loop leaves it over-long.
    auto dot = out.find('.');
    if (dot == std::string::npos) break;
    out.erase(0, dot + 1);
  }
  return out;
}

enum class Lookup { Ok, Void, Error };

// Sorts an answer into error, empty or usable, and counts the empty ones. Call it once per lookup,
// since each call on an empty answer raises the count.
template <class T>
Lookup classify(const std::expected<T, net::DnsError>& r, Context& cx) {
  if (!r) return Lookup::Error;
  if (r->empty()) {
    ++cx.void_lookups;
    return Lookup::Void;
  }
  return Lookup::Ok;
}

// The is... functions of the C library are undefined for negative values, so these wrappers cast a
// possibly signed char first.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// A CIDR length without leading zeros, at most `max`; nullopt when malformed.
std::optional<int> cidr_length(std::string_view n, int max) {
  // With no more than three digits stoi cannot overflow or throw. A lone 0 is accepted; 024 is
  // not.
  if (n.empty() || n.size() > 3 || !std::all_of(n.begin(), n.end(), is_digit) || (n.size() > 1 && n[0] == '0'))
    return std::nullopt;
  int v = std::stoi(std::string(n));
  if (v > max) return std::nullopt;
  return v;
}

// Parses "/n" and "//m" suffixes off a domain-spec; false on a bad length.
bool split_cidr(std::string& spec, int& v4, int& v6) {
  v4 = 32;
  v6 = 128;
  // The IPv6 length has to come off first: example.com/24//64 yields 64 and leaves example.com/24,
  // from which the second step takes 24. An argument that is only a length, such as /24, ends up
  // empty, which means the current domain.
  auto dbl = spec.find("//");
  if (dbl != std::string::npos) {
    auto n = cidr_length(std::string_view(spec).substr(dbl + 2), 128);
    if (!n) return false;
    v6 = *n;
    spec.resize(dbl);
  }
  auto sl = spec.rfind('/');
  if (sl != std::string::npos) {
    auto n = cidr_length(std::string_view(spec).substr(sl + 1), 32);
    if (!n) return false;
    v4 = *n;
    spec.resize(sl);
  }
  return true;
}

// Walks the text as expand does but only judges its form. It takes fewer letters than expand,
// refusing c, r and t, and it does not look at the digits' value, so %{d0} passes here and fails
// later in expand.
bool valid_macro_string(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x21 || u > 0x7e) return false;
    if (text[i] != '%') continue;
    if (++i >= text.size()) return false;
    char n = text[i];
    if (n == '%' || n == '_' || n == '-') continue;
    if (n != '{') return false;
    auto close = text.find('}', i);
    if (close == std::string_view::npos || close == i + 1) return false;
    std::string_view spec = text.substr(i + 1, close - i - 1);
    i = close;
    char letter = core::ascii_lower(spec[0]);
    if (std::string_view("sloidphv").find(letter) == std::string_view::npos) return false;
    std::size_t j = 1;
    while (j < spec.size() && is_digit(spec[j])) ++j;
    if (j < spec.size() && (spec[j] == 'r' || spec[j] == 'R')) ++j;
    for (; j < spec.size(); ++j)
      if (std::string_view(".-+,/_=").find(spec[j]) == std::string_view::npos) return false;
  }
  return true;
}

// A target must end in a macro or in a plausible top-level label. Text after the last macro
// therefore needs a dot and a label: %{i}.example.com is fine, %{i}x is not.
bool valid_domain_spec(std::string_view spec) {
  if (spec.empty() || !valid_macro_string(spec)) return false;
  if (spec.back() == '}') {
    // Ends in a macro-expand when the last "%{" opens it (and is not "%%{").
    auto open = spec.rfind("%{");
    if (open != std::string_view::npos) {
      std::size_t percents = 0;
      // Counts the percent signs that run up to the brace. An odd number means that the last one
      // opens a macro; an even number means they are all escaped pairs and the brace is plain
      // text.
      for (std::size_t k = open + 1; k-- > 0 && spec[k] == '%';) ++percents;
      if (percents % 2 == 1) return true;
    }
  }
  std::string_view d = spec;
  if (d.back() == '.') d.remove_suffix(1);
  auto dot = d.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view top = d.substr(dot + 1);
  if (top.empty() || !std::all_of(top.begin(), top.end(), [](char c) { return is_alnum(c) || c == '-'; }))
    return false;
  if (top.find('-') == std::string_view::npos) return std::any_of(top.begin(), top.end(), is_alpha);
  return is_alnum(top.front()) && is_alnum(top.back());
}

// Takes the record after its version tag, so the text is empty or starts with the space before the
// first term. Any error rejects the whole record, and check_host reports it as PermError before a
// single term has been tried.
std::expected<std::vector<Term>, std::string> parse_record(std::string_view rest) {
  std::vector<Term> terms;
  bool seen_redirect = false, seen_exp = false;
  std::size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] != ' ') return std::unexpected("terms must be separated by spaces");
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i == rest.size()) break;
    auto sp = rest.find(' ', i);
    std::string text(rest.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i));
    i = sp == std::string_view::npos ? rest.size() : sp;
    Term t;
    t.text = text;
    // A modifier: name "=" value, name = ALPHA *( ALPHA / DIGIT / "-" / "_" / "." ).
    std::size_t n = 0;
    if (is_alpha(text[0]))
      while (n < text.size() && (is_alnum(text[n]) || text[n] == '-' || text[n] == '_' || text[n] == '.')) ++n;
    if (n > 0 && n < text.size() && text[n] == '=') {
      t.modifier = true;
      t.name = core::ascii_lower(text.substr(0, n));
      t.spec = text.substr(n + 1);
      if (t.name == "redirect") {
        if (seen_redirect) return std::unexpected("several redirect modifiers");
        seen_redirect = true;
        if (!valid_domain_spec(t.spec)) return std::unexpected("bad redirect domain-spec");
      } else if (t.name == "exp") {
        if (seen_exp) return std::unexpected("several exp modifiers");
        seen_exp = true;
        if (!valid_domain_spec(t.spec)) return std::unexpected("bad exp domain-spec");
      } else if (!valid_macro_string(t.spec)) {
        return std::unexpected("bad modifier " + text);
      }
      terms.push_back(std::move(t));
      continue;
    }
    std::string mech = text;
    switch (mech[0]) {
      case '+': t.qualifier = SpfResult::Pass; mech.erase(0, 1); break;
      case '-': t.qualifier = SpfResult::Fail; mech.erase(0, 1); break;
      case '~': t.qualifier = SpfResult::SoftFail; mech.erase(0, 1); break;
      case '?': t.qualifier = SpfResult::Neutral; mech.erase(0, 1); break;
      default: break;
    }
    auto sep = mech.find_first_of(":/");
    t.name = core::ascii_lower(mech.substr(0, sep));
    bool colon = sep != std::string::npos && mech[sep] == ':';
    // A colon is dropped but a slash is kept: a:example.com/24 gives example.com/24, and a/24
    // gives /24, which split_cidr can then read.
    std::string arg = sep == std::string::npos ? std::string() : mech.substr(colon ? sep + 1 : sep);
    if (t.name == "all") {
      if (sep != std::string::npos) return std::unexpected("bad all");
    } else if (t.name == "include" || t.name == "exists") {
      if (!colon || !valid_domain_spec(arg)) return std::unexpected("bad " + t.name + " domain-spec");
      t.spec = arg;
    } else if (t.name == "a" || t.name == "mx") {
      // Catches a: and a:/24, which would otherwise look the same as a term without any domain
      // once the length is taken off.
      if (colon && (arg.empty() || arg[0] == '/')) return std::unexpected("bad " + t.name + " domain-spec");
      if (!split_cidr(arg, t.v4, t.v6)) return std::unexpected("bad cidr length in " + text);
      if (!arg.empty() && !valid_domain_spec(arg)) return std::unexpected("bad " + t.name + " domain-spec");
      t.spec = arg;
    } else if (t.name == "ptr") {
      if (sep != std::string::npos && (!colon || !valid_domain_spec(arg))) return std::unexpected("bad ptr domain-spec");
      t.spec = arg;
    } else if (t.name == "ip4" || t.name == "ip6") {
      if (!colon) return std::unexpected("missing address in " + text);
      bool v4 = t.name == "ip4";
      int bits = v4 ? 32 : 128;
      auto sl = arg.find('/');
      if (sl != std::string::npos) {
        auto len = cidr_length(std::string_view(arg).substr(sl + 1), bits);
        if (!len) return std::unexpected("bad prefix length in " + text);
        bits = *len;
        arg.resize(sl);
      }
      // The address text whole: inet_pton reads only up to a NUL.
      if (arg.find('\0') != std::string::npos) return std::unexpected("bad address in " + text);
      unsigned char probe[16];
      auto net = parse_ip(arg);
      // parse_ip takes either family, so the second call insists on the one the mechanism names:
      // ip4:2001:db8::1 fails here.
      if (!net || inet_pton(v4 ? AF_INET : AF_INET6, arg.c_str(), probe) != 1)
        return std::unexpected("bad address " + arg);
      t.net = *net;
      if (v4) t.v4 = bits;
      else t.v6 = bits;
    } else {
      return std::unexpected("unknown mechanism " + t.name);
    }
    terms.push_back(std::move(t));
  }
  return terms;
}

asio::awaitable<Eval> check_host(Context& cx, std::string domain, int depth);

// Matches the client against the addresses of a name; nullopt = error result.
asio::awaitable<std::optional<Eval>> match_a(Context& cx, const std::string& name, int v4, int v6, bool& matched) {
  matched = false;
  if (cx.ip.v4) {
    auto r = co_await cx.resolver.a(name);
    auto k = classify(r, cx);
    if (k == Lookup::Error) co_return Eval{SpfResult::TempError, r.error().message()};
    if (k == Lookup::Ok)
      for (const auto& t : *r)
        if (auto net = parse_ip(t); net && in_prefix(cx.ip, *net, v4)) matched = true;
  } else {
    auto r = co_await cx.resolver.aaaa(name);
    auto k = classify(r, cx);
    if (k == Lookup::Error) co_return Eval{SpfResult::TempError, r.error().message()};
    if (k == Lookup::Ok)
      for (const auto& t : *r)
        if (auto net = parse_ip(t); net && in_prefix(cx.ip, *net, v6)) matched = true;
  }
  // Tested after each lookup, so the third empty answer of the evaluation ends it, whichever
  // record caused it.
  if (cx.void_lookups > 2) co_return Eval{SpfResult::PermError, "too many void lookups"};
  co_return std::nullopt;
}

// Evaluates one domain's record and calls itself for include and redirect, with depth one higher.
// Taking domain by value lets it be normalised here and keeps it alive across the suspensions. The
// first matching term decides through its qualifier.
asio::awaitable<Eval> check_host(Context& cx, std::string domain, int depth) {
  domain = core::ascii_lower(domain);
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (!valid_domain(domain)) co_return Eval{SpfResult::None, "invalid domain"};
  auto txt = co_await cx.resolver.txt(domain);
  if (!txt) co_return Eval{SpfResult::TempError, txt.error().message()};
  std::vector<std::string> records;
  for (const auto& t : *txt) {
    // Seven characters tell v=spf1 followed by a space, or standing alone, from a longer tag such
    // as v=spf10, which is not an SPF record here.
    std::string l = core::ascii_lower(t.substr(0, 7));
    if (l == "v=spf1" || l == "v=spf1 ") records.push_back(t);
  }
  if (records.empty()) co_return Eval{SpfResult::None, "no SPF record"};
  if (records.size() > 1) co_return Eval{SpfResult::PermError, "several SPF records"};
  // Skips just the six characters of the version tag, leaving the space that parse_record expects
  // before a term.
  auto terms = parse_record(std::string_view(records[0]).substr(6));
  if (!terms) co_return Eval{SpfResult::PermError, terms.error()};
  std::optional<std::string> redirect;
  for (const auto& term : *terms) {
    if (term.modifier) {
      // Only remembered here: a redirect applies after all mechanisms have failed, wherever it
      // stands in the record.
      if (term.name == "redirect") redirect = term.spec;
      continue;  // exp= and unknown modifiers do not change the result
    }
    const std::string& name = term.name;
    bool matched = false;
    auto spec_domain = [&](const std::string& spec) -> std::optional<std::string> {
      // No domain in the term means the domain of this record, which within an include is the
      // included one.
      if (spec.empty()) return domain;
      auto e = expand(cx, spec, domain);
      if (!e || e->empty()) return std::nullopt;
      return e;
    };
    if (name == "all") {
      matched = true;
    } else if (name == "ip4") {
      matched = in_prefix(cx.ip, term.net, term.v4);
    } else if (name == "ip6") {
      matched = in_prefix(cx.ip, term.net, term.v6);
    } else if (name == "a" || name == "mx") {
      // Ten terms that need DNS are allowed in the whole evaluation and the eleventh fails. Since
      // include and redirect pay from the same count, records that refer to each other also come
      // to an end.
      if (++cx.dns_terms > 10) co_return Eval{SpfResult::PermError, "too many DNS lookups"};
      auto target = spec_domain(term.spec);
      if (!target) co_return Eval{SpfResult::PermError, "bad domain-spec"};
      if (name == "a") {
        if (auto err = co_await match_a(cx, *target, term.v4, term.v6, matched)) co_return *err;
      } else {
        auto mx = co_await cx.resolver.mx(*target);
        auto k = classify(mx, cx);
        if (k == Lookup::Error) co_return Eval{SpfResult::TempError, mx.error().message()};
        if (cx.void_lookups > 2) co_return Eval{SpfResult::PermError, "too many void lookups"};
        if (k == Lookup::Ok) {
          // More than ten MX names is an error, not a list to cut short. Each name looked up below
          // also adds to the empty answers if it has no address.
          if (mx->size() > 10) co_return Eval{SpfResult::PermError, "too many MX names"};
          for (const auto& m : *mx) {
            bool one = false;
            if (auto err = co_await match_a(cx, m.exchange, term.v4, term.v6, one)) co_return *err;
            if (one) {
              matched = true;
              break;
            }
          }
        }
      }
    } else if (name == "ptr") {
      if (++cx.dns_terms > 10) co_return Eval{SpfResult::PermError, "too many DNS lookups"};
      auto target = spec_domain(term.spec);
      if (!target) co_return Eval{SpfResult::PermError, "bad domain-spec"};
      // Built from the normalised address, so a mapped IPv4 client is looked up in the IPv4
      // reverse tree.
      auto rev = net::reverse_name(ip_text(cx.ip));
      auto names = co_await cx.resolver.ptr(*rev);
      if (names && !names->empty()) {
        std::size_t n = 0;
        for (const auto& host : *names) {
          // Only the first ten names are considered, and names outside the target count towards
          // them. Unlike with MX, a longer list is no error.
          if (++n > 10) break;
          std::string h = core::ascii_lower(host);
          // A reverse name proves nothing by itself, as the address owner can set it freely; so a
          // name within the target must also resolve back to the client.
          if (!(h == *target || h.ends_with("." + *target))) continue;
          bool one = false;
          std::expected<std::vector<std::string>, net::DnsError> r;
          if (cx.ip.v4) r = co_await cx.resolver.a(h);
          else r = co_await cx.resolver.aaaa(h);
          // A failed forward lookup just passes over this host, and a failed reverse lookup leaves
          // the term unmatched; neither gives TempError.
          if (r)
            for (const auto& t : *r)
              if (auto a = parse_ip(t); a && in_prefix(cx.ip, *a, cx.ip.v4 ? 32 : 128)) one = true;
          if (one) {
            matched = true;
            break;
          }
        }
      } else if (names) {
        ++cx.void_lookups;
      }
    } else if (name == "include") {
      if (++cx.dns_terms > 10) co_return Eval{SpfResult::PermError, "too many DNS lookups"};
      auto target = spec_domain(term.spec);
      if (!target) co_return Eval{SpfResult::PermError, "bad domain-spec"};
      if (depth > 10) co_return Eval{SpfResult::PermError, "include loop"};
      auto inner = co_await check_host(cx, *target, depth + 1);
      switch (inner.result) {
        case SpfResult::Pass: matched = true; break;
        // An inner fail does not fail the outer record: include asks only whether the other record
        // passes, and the next term is tried otherwise.
        case SpfResult::Fail:
        case SpfResult::SoftFail:
        case SpfResult::Neutral: break;
        case SpfResult::TempError: co_return inner;
        case SpfResult::PermError: co_return inner;
        // Naming a domain without a policy is an error in the including record, so None is not
        // passed on as it stands.
        case SpfResult::None: co_return Eval{SpfResult::PermError, "included domain has no SPF record"};
      }
    } else if (name == "exists") {
      if (++cx.dns_terms > 10) co_return Eval{SpfResult::PermError, "too many DNS lookups"};
      auto target = expand(cx, term.spec, domain);
      if (!target) co_return Eval{SpfResult::PermError, "bad domain-spec"};
      // Always asks for A records, also for IPv6 clients: the existence of an answer counts, not
      // the address in it.
      auto r = co_await cx.resolver.a(*target);
      auto k = classify(r, cx);
      if (k == Lookup::Error) co_return Eval{SpfResult::TempError, r.error().message()};
      if (cx.void_lookups > 2) co_return Eval{SpfResult::PermError, "too many void lookups"};
      matched = k == Lookup::Ok;
    }
    if (matched) co_return Eval{term.qualifier, "matched " + term.text};
  }
  // Reached only when nothing matched, so an all term makes a redirect pointless. Unlike include,
  // the inner result replaces this one, fail included.
  if (redirect) {
    if (++cx.dns_terms > 10) co_return Eval{SpfResult::PermError, "too many DNS lookups"};
    auto target = expand(cx, *redirect, domain);
    if (!target || target->empty()) co_return Eval{SpfResult::PermError, "bad redirect"};
    if (depth > 10) co_return Eval{SpfResult::PermError, "redirect loop"};
    auto inner = co_await check_host(cx, *target, depth + 1);
    if (inner.result == SpfResult::None) co_return Eval{SpfResult::PermError, "redirect target has no SPF record"};
    co_return inner;
  }
  // The default when neither a mechanism nor a redirect has decided.
  co_return Eval{SpfResult::Neutral, "no mechanism matched"};
}

}  // namespace spf_internal

using namespace spf_internal;

// The strings are taken by value so that the coroutine owns them across suspensions; the resolver
// is a reference and must stay alive until the result is there.
asio::awaitable<SpfOutcome> check_spf(net::Resolver& resolver, std::string ip, std::string helo,
                                      std::string mail_from, std::string receiver) {
  SpfOutcome out;
  auto at = mail_from.rfind('@');
  std::string sender_domain = at == std::string::npos ? std::string() : mail_from.substr(at + 1);
  std::string local = at == std::string::npos ? std::string() : mail_from.substr(0, at);
  // The null sender of a bounce, or a sender without a domain, is checked as postmaster at the
  // HELO name.
  if (sender_domain.empty()) {
    sender_domain = helo;
    local = "postmaster";
  }
  // Covers a sender such as @example.net, which has a domain but nothing in front of it.
  if (local.empty()) local = "postmaster";
  // Set before the address is parsed, so the outcome names the domain even when the client address
  // is unreadable.
  out.domain = sender_domain;
  auto parsed = parse_ip(ip);
  if (!parsed) {
    out.result = SpfResult::PermError;
    out.reason = "bad client address";
    co_return out;
  }
  // The sender is put together from the settled parts, so for a bounce the s macro gives
  // postmaster@ and the HELO name. The braces fill the base by position, which ties their order to
  // MacroContext.
  Context cx{{*parsed, ip_text(*parsed), local + "@" + sender_domain, local, sender_domain, helo, receiver}, resolver};
  auto r = co_await check_host(cx, sender_domain, 0);
  out.result = r.result;
  out.reason = r.reason;
  co_return out;
}

}  // namespace mirvak::mailauth
