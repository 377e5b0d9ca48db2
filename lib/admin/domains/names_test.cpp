/*
 * Runs normalize_domain over a table of accepted and refused names, and display_domain over three
 * stored names. One row type serves both outcomes: an empty ascii leads to the branch that checks
 * the error's kind, prefix and reason, and any other value to the branch that compares both forms.
 * Each accepted result is then normalized again to show that the stored form does not change.
 */
#include "admin/domains/names.hpp"

#include <gtest/gtest.h>

namespace mirvak::admin {
namespace {

TEST(DomainNames, TableOfValidAndInvalidNames) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // Four labels of 62 and one of 1: 4*63 + 1 = 253 octets; one more is 255.
  const std::string name253 = std::string(62, 'b') + "." + std::string(62, 'c') + "." + std::string(62, 'd') + "." +
                              std::string(62, 'e') + ".f";
  // The last label grows from "f" to "fgh", so every label stays within 63 octets and the total
  // length alone causes the refusal.
  const std::string name255 = name253 + "gh";
  struct Case {
    std::string input;
    std::string ascii;    // empty: refused
    std::string unicode;  // for accepted names
    // An empty reason is found in any message, so those rows check the refusal but not libidn2's
    // wording.
    std::string reason;   // for refused names: part of the message
  };
  // Some literals are split after a hex escape because the escape takes in every hex digit that
  // follows: without the split, the "c" of "cher" would become part of it. The NUL row passes its
  // length, 8, since a plain C string would end after "ex".
  const Case cases[] = {
      {"example.org", "example.org", "example.org", ""},
      {"Example.ORG", "example.org", "example.org", ""},
      {"  mail.example.org\t", "mail.example.org", "mail.example.org", ""},
      {"b\xC3\xBC" "cher.de", "xn--bcher-kva.de", "b\xC3\xBC" "cher.de", ""},
      {"B\xC3\x9C" "CHER.DE", "xn--bcher-kva.de", "b\xC3\xBC" "cher.de", ""},
      {"xn--bcher-kva.de", "xn--bcher-kva.de", "b\xC3\xBC" "cher.de", ""},
      {"XN--BCHER-KVA.De", "xn--bcher-kva.de", "b\xC3\xBC" "cher.de", ""},
      {"\xC3\x9F.de", "xn--zca.de", "\xC3\x9F.de", ""},  // IDNA 2008 keeps sharp s
      {"a-b.c-d.example", "a-b.c-d.example", "a-b.c-d.example", ""},
      {label63 + ".org", label63 + ".org", label63 + ".org", ""},
      {name253, name253, name253, ""},
      {"localhost", "localhost", "localhost", ""},
      {label64 + ".org", "", "", "63"},
      {name255, "", "", "253"},
      {"_dmarc.example.org", "", "", "underscore"},
      {"a_b.example.org", "", "", "underscore"},
      {"example.org.", "", "", "trailing dot"},
      {"example..org", "", "", "empty label"},
      {".example.org", "", "", "empty label"},
      {"1.2.3.4", "", "", "IP address"},
      {"[1.2.3.4]", "", "", "IP address"},
      {"[IPv6:::1]", "", "", "IP address"},
      {"::1", "", "", "IP address"},
      {"-ab.example.org", "", "", "hyphen"},
      {"ab-.example.org", "", "", "hyphen"},
      {"a b.example.org", "", "", "letters, digits and hyphens"},
      {"ex\x01.org", "", "", ""},
      {std::string("ex\0a.org", 8), "", "", "NUL"},
      {"\xE2\x98\x83.net", "", "", ""},  // snowman: disallowed by IDNA 2008
      {"\xFF" "x.com", "", "", "UTF-8"},
      {"xn--zz.com", "", "", ""},  // not valid Punycode
      {"", "", "", "empty"},
      {"   ", "", "", "empty"},
  };
  for (const auto& c : cases) {
    auto r = normalize_domain(c.input);
    if (c.ascii.empty()) {
      // ASSERT ends the whole test at the first wrong row, before r.error() is read from a result
      // that holds a value.
      ASSERT_FALSE(r) << c.input << " -> " << r->ascii;
      EXPECT_EQ(r.error().kind, AdminError::Kind::Invalid);
      const std::string m = r.error().to_string();
      EXPECT_TRUE(m.starts_with("invalid: invalid domain name \"")) << m;
      EXPECT_NE(m.find(c.reason), std::string::npos) << c.input << ": " << m;
    } else {
      ASSERT_TRUE(r) << c.input << ": " << r.error().to_string();
      EXPECT_EQ(r->ascii, c.ascii) << c.input;
      EXPECT_EQ(r->unicode, c.unicode) << c.input;
      // The stored form is a fixed point.
      auto again = normalize_domain(r->ascii);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->ascii, r->ascii);
    }
  }
}

TEST(DomainNames, DisplayFallsBackToTheStoredForm) {
  EXPECT_EQ(display_domain("xn--mnchen-3ya.de"), "m\xC3\xBCnchen.de");
  EXPECT_EQ(display_domain("example.org"), "example.org");
  // The label does not decode, so the text comes back unchanged; normalize_domain refuses the same
  // name in the table above.
  EXPECT_EQ(display_domain("xn--zz.com"), "xn--zz.com");
}

}  // namespace
}  // namespace mirvak::admin
