/*
 * Pins down the address checks through their exact reason texts, and the forward return address
 * through a round trip. The accepting and refusing tables meet at the limits, so a bound moved by
 * one octet fails in one of them. Since reasons are compared as text, the tables also fix which
 * check speaks first when an address has several problems.
 */
#include "core/mailbox.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::core {
namespace {

using namespace std::string_literals;

// Each accepted address must also pass breaks_command_line, which ties the grammar to the guard of
// the command writers: what the first lets in, the second never stops.
TEST(Mailbox, AcceptsTheGrammarsForms) {
  // The last entry is exactly as long as a mailbox may be: 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254
  // octets. The quoted "" shows that an empty quoted string counts as a local part, unlike no text
  // at all before the "@".
  const std::string cases[] = {
      "user@example.com",
      "first.last@sub.example.co.uk",
      "a@b",
      "x@localhost",
      "user+tag@example.com",
      "!#$%&'*+-/=?^_`{|}~@example.com",
      "SRS0=HHH=TT=example.org=alice@forwarder.example",
      "\"john doe\"@example.com",
      "\"a@b\"@example.com",
      "\"quote\\\"inside\"@example.com",
      "\"\"@example.com",
      "user@[192.0.2.1]",
      "user@[IPv6:2001:db8::1]",
      "user@[ipv6:::1]",
      "user@[x-tag:some-content]",
      "user@9.example",
      "user@a-b.example",
      "j\xc3\xb6rg@b\xc3\xbc" "cher.example",  // UTF-8 local part and U-label
      std::string(64, 'l') + "@example.com",
      "u@" + std::string(63, 'd') + ".example",
      std::string(64, 'l') + "@" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(61, 'c'),
  };
  for (const auto& a : cases) {
    EXPECT_EQ(mailbox_problem(a), std::nullopt) << a;
    EXPECT_FALSE(breaks_command_line(a)) << a;
  }
}

TEST(Mailbox, RefusesWhatTheGrammarDoesNotHold) {
  // `address` is an owning string because some cases are built by concatenation and one holds a
  // NUL; `why` can be a view, as the reasons are literals.
  struct Case {
    std::string address;
    std::string_view why;
  };
  const Case cases[] = {
      {"", "the address is empty"},
      {"victim@example.com>\r\nRCPT TO:<other@example.net", "the address holds a control character"},
      {"a@example.com\nDATA", "the address holds a control character"},
      {"a\0b@example.com"s, "the address holds a control character"},
      {"a@exam\rple.com", "the address holds a control character"},
      {"a\tb@example.com", "the address holds a control character"},
      {"a\x7f@example.com", "the address holds a control character"},
      {"a\xc2\x85@example.com", "the address holds a control character"},  // U+0085 NEXT LINE
      {"a\xff@example.com", "the address is not valid UTF-8"},
      {"userexample.com", "the address has no \"@\""},
      {"@example.com", "the local part is empty"},
      {"user@", "the domain is empty"},
      {".user@example.com", "the local part begins or ends with a dot"},
      {"user.@example.com", "the local part begins or ends with a dot"},
      {"us..er@example.com", "the local part holds two dots in a row"},
      {"john doe@example.com", "the local part holds a character that needs quoting"},
      {"a<b@example.com", "the local part holds a character that needs quoting"},
      {"a>@example.com", "the local part holds a character that needs quoting"},
      {"a,b@example.com", "the local part holds a character that needs quoting"},
      {"a:b@example.com", "the local part holds a character that needs quoting"},
      {"\"open@example.com", "the local part has an unterminated quoted string"},
      {"\"a\"b@example.com", "the local part has text after its quoted string"},
      {"user@exa mple.com", "the domain holds a character a host name cannot have"},
      {"user@example.com>", "the domain holds a character a host name cannot have"},
      {"a@b@example.com", "the domain holds a character a host name cannot have"},
      {"user@exa_mple.com", "the domain holds a character a host name cannot have"},
      {"user@example.com.", "the domain has an empty label"},
      {"user@.example.com", "the domain has an empty label"},
      {"user@exa..mple.com", "the domain has an empty label"},
      {"user@-example.com", "a domain label begins or ends with a hyphen"},
      {"user@example-.com", "a domain label begins or ends with a hyphen"},
      {"u@" + std::string(64, 'd') + ".example", "a domain label is longer than 63 octets"},
      {std::string(65, 'l') + "@example.com", "the local part is longer than 64 octets"},
      {std::string(64, 'l') + "@" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(62, 'c'),
       "the address is longer than 254 octets"},
      {"user@[192.0.2.256]", "the address literal is not an IPv4, IPv6 or tagged address"},
      {"user@[192.0.2]", "the address literal is not an IPv4, IPv6 or tagged address"},
      {"user@[IPv6:2001:db8::g]", "the address literal is not an IPv4, IPv6 or tagged address"},
      {"user@[192.0.2.1", "the address literal is not an IPv4, IPv6 or tagged address"},
      {"user@[tag-:x]", "the address literal is not an IPv4, IPv6 or tagged address"},
      {"user@[tag:a]b]", "the address literal is not an IPv4, IPv6 or tagged address"},
  };
  for (const auto& c : cases) EXPECT_EQ(mailbox_problem(c.address), c.why) << c.address;
}

// The flag matters for empty text alone: a non-empty path gets the full mailbox check even where
// the null path is allowed, as the last expectation shows.
TEST(Mailbox, NullReversePathOnlyWhereAllowed) {
  EXPECT_EQ(reverse_path_problem("", true), std::nullopt);
  EXPECT_EQ(reverse_path_problem("", false), "the address is empty");
  EXPECT_EQ(reverse_path_problem("bounce@example.com", false), std::nullopt);
  EXPECT_EQ(reverse_path_problem("a@b\r\n", true), "the address holds a control character");
}

TEST(Mailbox, CommandLineBreakers) {
  // The s suffix keeps the embedded NUL; a plain literal would stop at "a" and the case would test
  // nothing.
  for (const auto& s : {"a\rb"s, "a\nb"s, "a\0b"s, "\r\n"s}) EXPECT_TRUE(breaks_command_line(s));
  // Tab and DEL do not end a command line, so this guard lets them through although
  // mailbox_problem refuses both.
  for (const auto& s : {""s, "mail.example.com"s, "a\tb"s, "x\x7fy"s}) EXPECT_FALSE(breaks_command_line(s));
}

TEST(Mailbox, ForwardReturnAddressLeadsBackToTheAccount) {
  // (account, its forward return address or "" for none)
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ann@example.org", "ann+fwd@example.org"},
      {"a.b+c@example.org", "a.b+c+fwd@example.org"},
      {"\"a b\"@example.org", ""},
      {"\xd0\xb2\xd0\xb5\xd1\x80\xd0\xb0@example.org", ""},  // non-ASCII local part
      {"noat", ""},
      {"@example.org", ""},
  };
  // An account that cannot carry the tag is written as "" in the table; no real result is empty,
  // so value_or("") keeps the two apart. Where an address is made, taking the tag off must give
  // back the very same account.
  for (const auto& [account, want] : cases) {
    auto got = forward_return_address(account);
    EXPECT_EQ(got.value_or(""), want) << account;
    if (got) EXPECT_EQ(forward_return_owner(*got).value_or(""), account) << account;
  }
  EXPECT_EQ(forward_return_owner("ann+FWD@example.org").value_or(""), "ann@example.org");
  // Only the last tag is removed; an earlier sub-address belongs to the account and stays.
  EXPECT_EQ(forward_return_owner("a+b+fwd@example.org").value_or(""), "a+b@example.org");
  // In turn: a local part shorter than the tag, one that is the tag alone, one whose last four
  // characters are "fwdx", and one without an "@".
  for (std::string_view not_one : {"ann@example.org", "+fwd@example.org", "ann+fwdx@example.org", "ann+fwd"})
    EXPECT_FALSE(forward_return_owner(not_one)) << not_one;
  // The tag fits a local part of 60 octets, not one of 61.
  EXPECT_TRUE(forward_return_address(std::string(60, 'a') + "@x.org"));
  // 61 + 4 = 65 octets would pass the limit of 64, where 60 + 4 just meets it.
  EXPECT_FALSE(forward_return_address(std::string(61, 'a') + "@x.org"));
}

}  // namespace
}  // namespace mirvak::core
