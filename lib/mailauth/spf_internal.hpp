// The SPF record grammar and macro expansion behind check_spf (spf.cpp),
// visible for the tests and the fuzz target. Not for other callers.
#pragma once

#include "mailauth/spf.hpp"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::mailauth::spf_internal {

struct Ip {
  bool v4 = true;
  std::array<unsigned char, 16> bytes{};
};

// An address text; an IPv4-mapped IPv6 address gives the IPv4 address.
std::optional<Ip> parse_ip(const std::string& text);

struct Term {
  bool modifier = false;
  std::string name;  // lower case
  SpfResult qualifier = SpfResult::Pass;
  std::string spec;  // domain-spec, address or modifier value (empty: none)
  Ip net{};          // ip4 / ip6
  int v4 = 32, v6 = 128;
  std::string text;  // as written
};

// The terms of a record (after "v=spf1"), or the reason it is not valid: the
// whole record is checked before any of it is evaluated.
std::expected<std::vector<Term>, std::string> parse_record(std::string_view rest);

// macro-string: literals %x21-24 / %x26-7E and macro-expands. The letters c,
// r and t belong to explanation texts only (the TXT text an exp= names, which
// is never fetched here): in the record itself, exp= included, they are errors.
bool valid_macro_string(std::string_view text);
// domain-spec = macro-string domain-end; domain-end = "." toplabel ["."] / macro-expand.
bool valid_domain_spec(std::string_view spec);

// What the macros expand to.
struct MacroContext {
  Ip ip;
  std::string ip_str;
  std::string sender, local, sender_domain, helo, receiver;
};

// Macro expansion; nullopt on a syntax error.
std::optional<std::string> expand(const MacroContext& cx, std::string_view text, const std::string& domain);

}  // namespace mirvak::mailauth::spf_internal
