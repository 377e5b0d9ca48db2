// SPF records and macro strings as published by outside domains
// (mailauth/spf_internal.hpp): the record grammar check_spf reads before it
// evaluates a term, and the macro expansion of domain-specs.
//
// The input is a record (with or without its "v=spf1" start), then, after
// the first line feed, a macro string.
//
// Properties: an accepted record's terms are the record's words in order,
// each printable ASCII; a mechanism is one of the eight names with its
// qualifier, a modifier's name starts with a letter, at most one redirect
// and one exp; CIDR lengths are within 32 and 128; the domain-specs of
// include, exists, redirect and exp are valid domain-specs; the terms
// written out again (single spaces) read back to the same terms. A macro
// string that is valid expands (when it has no transformer digits) to
// printable ASCII of at most 253 octets unless it has no dot to shorten at,
// and a text without "%" expands to itself.
#include "fuzz_check.hpp"
#include "mailauth/spf_internal.hpp"

#include <set>
#include <string>

using namespace mirvak::mailauth;
using namespace mirvak::mailauth::spf_internal;

namespace {

bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

bool same(const Term& a, const Term& b) {
  return a.modifier == b.modifier && a.name == b.name && a.qualifier == b.qualifier && a.spec == b.spec &&
         a.v4 == b.v4 && a.v6 == b.v6 && a.text == b.text && a.net.v4 == b.net.v4 && a.net.bytes == b.net.bytes;
}

void check_record(std::string_view rest) {
  auto terms = parse_record(rest);
  if (!terms) {
    FUZZ_CHECK(!terms.error().empty());
    return;
  }
  // The record's words, split here on spaces.
  std::vector<std::string> words;
  for (std::size_t i = 0; i < rest.size();) {
    if (rest[i] == ' ') {
      ++i;
      continue;
    }
    auto sp = rest.find(' ', i);
    if (sp == std::string_view::npos) sp = rest.size();
    words.emplace_back(rest.substr(i, sp - i));
    i = sp;
  }
  FUZZ_CHECK(words.size() == terms->size());
  static const std::set<std::string> mechanisms{"all", "include", "exists", "a", "mx", "ptr", "ip4", "ip6"};
  int redirects = 0, exps = 0;
  std::string again;
  for (std::size_t i = 0; i < terms->size(); ++i) {
    const Term& t = (*terms)[i];
    FUZZ_CHECK(t.text == words[i]);
    FUZZ_CHECK(printable(t.text));
    FUZZ_CHECK(!t.name.empty());
    for (char c : t.name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    FUZZ_CHECK(t.v4 >= 0 && t.v4 <= 32 && t.v6 >= 0 && t.v6 <= 128);
    if (t.modifier) {
      FUZZ_CHECK(t.name[0] >= 'a' && t.name[0] <= 'z');
      FUZZ_CHECK(valid_macro_string(t.spec));
      if (t.name == "redirect" || t.name == "exp") FUZZ_CHECK(valid_domain_spec(t.spec));
      redirects += t.name == "redirect";
      exps += t.name == "exp";
    } else {
      FUZZ_CHECK(mechanisms.contains(t.name));
      const char q = t.text[0];
      const SpfResult want = q == '-' ? SpfResult::Fail : q == '~' ? SpfResult::SoftFail
                             : q == '?' ? SpfResult::Neutral : SpfResult::Pass;
      FUZZ_CHECK(t.qualifier == want);
      if (t.name == "include" || t.name == "exists") FUZZ_CHECK(valid_domain_spec(t.spec));
      if ((t.name == "a" || t.name == "mx" || t.name == "ptr") && !t.spec.empty())
        FUZZ_CHECK(valid_domain_spec(t.spec));
      if (t.name == "all") FUZZ_CHECK(t.spec.empty());
    }
    again += " " + t.text;
  }
  FUZZ_CHECK(redirects <= 1 && exps <= 1);
  auto reread = parse_record(again);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(reread->size() == terms->size());
  for (std::size_t i = 0; i < terms->size(); ++i) FUZZ_CHECK(same((*reread)[i], (*terms)[i]));
}

void check_macro(std::string_view text) {
  static const MacroContext v4 = [] {
    MacroContext c;
    c.ip = *parse_ip("192.0.2.7");
    c.ip_str = "192.0.2.7";
    c.sender = "first.last@mail.example.org";
    c.local = "first.last";
    c.sender_domain = "mail.example.org";
    c.helo = "relay.example.org";
    c.receiver = "mx.example.net";
    return c;
  }();
  static const MacroContext v6 = [] {
    MacroContext c = v4;
    c.ip = *parse_ip("2001:db8::cb01");
    c.ip_str = "2001:db8::cb01";
    return c;
  }();
  const bool valid = valid_macro_string(text);
  const bool digits = text.find_first_of("0123456789") != std::string_view::npos;
  for (const MacroContext* cx : {&v4, &v6}) {
    auto out = expand(*cx, text, "example.org");
    if (valid && !digits) FUZZ_CHECK(out.has_value());
    if (!out) continue;
    if (out->size() > 253) FUZZ_CHECK(out->find('.') == std::string::npos);
    if (valid)
      for (unsigned char c : *out) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
    if (text.find('%') == std::string_view::npos && text.size() <= 253) FUZZ_CHECK(*out == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = mirvak::fuzz::as_text(data, size);
  auto lf = input.find('\n');
  std::string_view record = input.substr(0, lf);
  std::string_view macro = lf == std::string_view::npos ? std::string_view{} : input.substr(lf + 1);
  if (record.starts_with("v=spf1")) record.remove_prefix(6);
  check_record(record);
  check_macro(macro);
  check_macro(record);
  return 0;
}
