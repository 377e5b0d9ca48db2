#include "mailauth/spf.hpp"

#include "net/resolver.hpp"

#include <arpa/inet.h>

// GCC 12 reports a mismatched operator delete on the frames of the recursive
// coroutine below; the frame allocator and deallocator are Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <cstring>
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

namespace {

struct Ip {
  bool v4 = true;
  std::array<unsigned char, 16> bytes{};
};

std::optional<Ip> parse_ip(const std::string& text) {
  Ip ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), mapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      return ip;
    }
    ip.v4 = false;
    return ip;
  }
  return std::nullopt;
}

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

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ip_text(const Ip& ip) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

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

struct Context {
  net::Resolver& resolver;
  Ip ip;
  std::string ip_str;
  std::string sender, local, sender_domain, helo, receiver;
  int dns_terms = 0;
  int void_lookups = 0;
};

struct Eval {
  SpfResult result;
  std::string reason;
};

// Macro expansion; nullopt on a syntax error.
std::optional<std::string> expand(const Context& cx, std::string_view text, const std::string& domain) {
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
    char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(spec[0])));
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
          static constexpr char hex[] = "0123456789abcdef";
          for (unsigned char b : cx.ip.bytes) {
            if (!value.empty()) value += '.';
            value += hex[b >> 4];
            value += '.';
            value += hex[b & 0xf];
          }
        }
        break;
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
      if (keep > 128) return std::nullopt;
      ++j;
    }
    if (j > 1 && keep == 0) return std::nullopt;
    bool reverse = false;
    if (j < spec.size() && (spec[j] == 'r' || spec[j] == 'R')) reverse = true, ++j;
    std::string delims(spec.substr(j));
    for (char d : delims)
      if (std::string_view(".-+,/_=").find(d) == std::string_view::npos) return std::nullopt;
    if (delims.empty()) delims = ".";
    std::vector<std::string> parts;
    std::string cur;
    for (char ch : value) {
      if (delims.find(ch) != std::string::npos) parts.push_back(std::move(cur)), cur.clear();
      else cur += ch;
    }
    parts.push_back(cur);
    if (reverse) std::reverse(parts.begin(), parts.end());
    if (keep && parts.size() > keep) parts.erase(parts.begin(), parts.end() - static_cast<long>(keep));
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : ".") + p;
    out += joined;
  }
  // Domain names longer than 253 octets lose labels from the left.
  while (out.size() > 253) {
    auto dot = out.find('.');
    if (dot == std::string::npos) break;
    out.erase(0, dot + 1);
  }
  return out;
}

enum class Lookup { Ok, Void, Error };

template <class T>
Lookup classify(const std::expected<T, net::DnsError>& r, Context& cx) {
  if (!r) return Lookup::Error;
  if (r->empty()) {
    ++cx.void_lookups;
    return Lookup::Void;
  }
  return Lookup::Ok;
}

// Parses "/n" and "//m" suffixes off a domain-spec; nullopt on a bad length.
bool split_cidr(std::string& spec, int& v4, int& v6) {
  v4 = 32;
  v6 = 128;
  auto dbl = spec.find("//");
  if (dbl != std::string::npos) {
    std::string n = spec.substr(dbl + 2);
    if (n.empty() || n.size() > 3 || !std::all_of(n.begin(), n.end(), ::isdigit) || (n.size() > 1 && n[0] == '0')) return false;
    v6 = std::stoi(n);
    if (v6 > 128) return false;
    spec.resize(dbl);
  }
  auto sl = spec.rfind('/');
  if (sl != std::string::npos) {
    std::string n = spec.substr(sl + 1);
    if (n.empty() || n.size() > 2 || !std::all_of(n.begin(), n.end(), ::isdigit) || (n.size() > 1 && n[0] == '0')) return false;
    v4 = std::stoi(n);
    if (v4 > 32) return false;
    spec.resize(sl);
  }
  return true;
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
  if (cx.void_lookups > 2) co_return Eval{SpfResult::PermError, "too many void lookups"};
  co_return std::nullopt;
}

asio::awaitable<Eval> check_host(Context& cx, std::string domain, int depth) {
  domain = lower(domain);
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (!valid_domain(domain)) co_return Eval{SpfResult::None, "invalid domain"};
  auto txt = co_await cx.resolver.txt(domain);
  if (!txt) co_return Eval{SpfResult::TempError, txt.error().message()};
  std::vector<std::string> records;
  for (const auto& t : *txt) {
    std::string l = lower(t.substr(0, 7));
    if (l == "v=spf1" || l == "v=spf1 ") records.push_back(t);
  }
  if (records.empty()) co_return Eval{SpfResult::None, "no SPF record"};
  if (records.size() > 1) co_return Eval{SpfResult::PermError, "several SPF records"};
  std::vector<std::string> terms;
  {
    std::string_view rest = std::string_view(records[0]).substr(6);
    std::size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && rest[i] == ' ') ++i;
      auto sp = rest.find(' ', i);
      if (i < rest.size()) terms.emplace_back(rest.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i));
      if (sp == std::string_view::npos) break;
      i = sp;
    }
  }
  std::optional<std::string> redirect;
  for (const auto& term : terms) {
    // Modifiers.
    auto eq = term.find('=');
    auto colon = term.find(':');
    if (eq != std::string::npos && (colon == std::string::npos || eq < colon) &&
        std::all_of(term.begin(), term.begin() + static_cast<long>(eq), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        }) && eq > 0) {
      std::string name = lower(term.substr(0, eq));
      if (name == "redirect") {
        if (redirect) co_return Eval{SpfResult::PermError, "several redirect modifiers"};
        redirect = term.substr(eq + 1);
      }
      continue;  // exp= and unknown modifiers are ignored
    }
    SpfResult qualifier = SpfResult::Pass;
    std::string mech = term;
    switch (mech[0]) {
      case '+': qualifier = SpfResult::Pass; mech.erase(0, 1); break;
      case '-': qualifier = SpfResult::Fail; mech.erase(0, 1); break;
      case '~': qualifier = SpfResult::SoftFail; mech.erase(0, 1); break;
      case '?': qualifier = SpfResult::Neutral; mech.erase(0, 1); break;
      default: break;
    }
    std::string name, arg;
    auto sep = mech.find_first_of(":/");
    name = lower(mech.substr(0, sep));
    if (sep != std::string::npos) arg = mech.substr(mech[sep] == ':' ? sep + 1 : sep);
    bool has_colon = sep != std::string::npos && mech[sep] == ':';
    bool matched = false;
    auto spec_domain = [&](std::string& spec) -> std::optional<std::string> {
      if (spec.empty()) return domain;
      auto e = expand(cx, spec, domain);
      if (!e || e->empty()) return std::nullopt;
      return e;
    };
    if (name == "all") {
      if (!arg.empty()) co_return Eval{SpfResult::PermError, "bad all"};
      matched = true;
    } else if (name == "ip4" || name == "ip6") {
      if (!has_colon) co_return Eval{SpfResult::PermError, "missing address"};
      std::string addr = arg;
      int bits = name == "ip4" ? 32 : 128;
      auto sl = addr.find('/');
      if (sl != std::string::npos) {
        std::string n = addr.substr(sl + 1);
        if (n.empty() || n.size() > 3 || !std::all_of(n.begin(), n.end(), ::isdigit)) co_return Eval{SpfResult::PermError, "bad prefix"};
        int b = std::stoi(n);
        if (b > bits) co_return Eval{SpfResult::PermError, "bad prefix"};
        bits = b;
        addr.resize(sl);
      }
      auto net = parse_ip(addr);
      unsigned char probe[16];
      bool family_ok = name == "ip4" ? inet_pton(AF_INET, addr.c_str(), probe) == 1
                                     : inet_pton(AF_INET6, addr.c_str(), probe) == 1;
      if (!net || !family_ok) co_return Eval{SpfResult::PermError, "bad address " + addr};
      matched = in_prefix(cx.ip, *net, bits);
    } else if (name == "a" || name == "mx") {
      if (++cx.dns_terms > 10) co_return Eval{SpfResult::PermError, "too many DNS lookups"};
      std::string spec = has_colon ? arg : (arg.starts_with("/") ? arg : std::string());
      int v4 = 32, v6 = 128;
      if (!split_cidr(spec, v4, v6)) co_return Eval{SpfResult::PermError, "bad cidr"};
      auto target = spec_domain(spec);
      if (!target) co_return Eval{SpfResult::PermError, "bad domain-spec"};
      if (name == "a") {
        if (auto err = co_await match_a(cx, *target, v4, v6, matched)) co_return *err;
      } else {
        auto mx = co_await cx.resolver.mx(*target);
        auto k = classify(mx, cx);
        if (k == Lookup::Error) co_return Eval{SpfResult::TempError, mx.error().message()};
        if (cx.void_lookups > 2) co_return Eval{SpfResult::PermError, "too many void lookups"};
        if (k == Lookup::Ok) {
          if (mx->size() > 10) co_return Eval{SpfResult::PermError, "too many MX names"};
          for (const auto& m : *mx) {
            bool one = false;
            if (auto err = co_await match_a(cx, m.exchange, v4, v6, one)) co_return *err;
            if (one) {
              matched = true;
              break;
            }
          }
        }
      }
    } else if (name == "ptr") {
      if (++cx.dns_terms > 10) co_return Eval{SpfResult::PermError, "too many DNS lookups"};
      std::string spec = has_colon ? arg : std::string();
      auto target = spec_domain(spec);
      if (!target) co_return Eval{SpfResult::PermError, "bad domain-spec"};
      auto rev = net::reverse_name(ip_text(cx.ip));
      auto names = co_await cx.resolver.ptr(*rev);
      if (names && !names->empty()) {
        std::size_t n = 0;
        for (const auto& host : *names) {
          if (++n > 10) break;
          std::string h = lower(host);
          if (!(h == *target || h.ends_with("." + *target))) continue;
          bool one = false;
          std::expected<std::vector<std::string>, net::DnsError> r;
          if (cx.ip.v4) r = co_await cx.resolver.a(h);
          else r = co_await cx.resolver.aaaa(h);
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
      if (!has_colon) co_return Eval{SpfResult::PermError, "include without domain"};
      auto target = spec_domain(arg);
      if (!target) co_return Eval{SpfResult::PermError, "bad domain-spec"};
      if (depth > 10) co_return Eval{SpfResult::PermError, "include loop"};
      auto inner = co_await check_host(cx, *target, depth + 1);
      switch (inner.result) {
        case SpfResult::Pass: matched = true; break;
        case SpfResult::Fail:
        case SpfResult::SoftFail:
        case SpfResult::Neutral: break;
        case SpfResult::TempError: co_return inner;
        case SpfResult::PermError: co_return inner;
        case SpfResult::None: co_return Eval{SpfResult::PermError, "included domain has no SPF record"};
      }
    } else if (name == "exists") {
      if (++cx.dns_terms > 10) co_return Eval{SpfResult::PermError, "too many DNS lookups"};
      if (!has_colon || arg.empty()) co_return Eval{SpfResult::PermError, "exists without domain"};
      auto target = expand(cx, arg, domain);
      if (!target) co_return Eval{SpfResult::PermError, "bad domain-spec"};
      auto r = co_await cx.resolver.a(*target);
      auto k = classify(r, cx);
      if (k == Lookup::Error) co_return Eval{SpfResult::TempError, r.error().message()};
      if (cx.void_lookups > 2) co_return Eval{SpfResult::PermError, "too many void lookups"};
      matched = k == Lookup::Ok;
    } else {
      co_return Eval{SpfResult::PermError, "unknown mechanism " + name};
    }
    if (matched) co_return Eval{qualifier, "matched " + term};
  }
  if (redirect) {
    if (++cx.dns_terms > 10) co_return Eval{SpfResult::PermError, "too many DNS lookups"};
    auto target = expand(cx, *redirect, domain);
    if (!target || target->empty()) co_return Eval{SpfResult::PermError, "bad redirect"};
    if (depth > 10) co_return Eval{SpfResult::PermError, "redirect loop"};
    auto inner = co_await check_host(cx, *target, depth + 1);
    if (inner.result == SpfResult::None) co_return Eval{SpfResult::PermError, "redirect target has no SPF record"};
    co_return inner;
  }
  co_return Eval{SpfResult::Neutral, "no mechanism matched"};
}

}  // namespace

asio::awaitable<SpfOutcome> check_spf(net::Resolver& resolver, std::string ip, std::string helo,
                                      std::string mail_from, std::string receiver) {
  SpfOutcome out;
  auto at = mail_from.rfind('@');
  std::string sender_domain = at == std::string::npos ? std::string() : mail_from.substr(at + 1);
  std::string local = at == std::string::npos ? std::string() : mail_from.substr(0, at);
  if (sender_domain.empty()) {
    sender_domain = helo;
    local = "postmaster";
  }
  if (local.empty()) local = "postmaster";
  out.domain = sender_domain;
  auto parsed = parse_ip(ip);
  if (!parsed) {
    out.result = SpfResult::PermError;
    out.reason = "bad client address";
    co_return out;
  }
  Context cx{resolver, *parsed, ip_text(*parsed), local + "@" + sender_domain, local, sender_domain, helo, receiver};
  auto r = co_await check_host(cx, sender_domain, 0);
  out.result = r.result;
  out.reason = r.reason;
  co_return out;
}

}  // namespace mirvak::mailauth
