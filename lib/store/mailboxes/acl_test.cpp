/*
 * Pins down the text and byte forms behind mailbox access control, plus the flag filtering derived
 * from them. Rights strings are parsed strictly or leniently and printed in a stored form and a
 * displayed form. A change string is parsed and then applied to a current set. ACL rows are
 * encoded to exact JSON bytes and decoded back, with refusals checked through captured log
 * warnings. Finally, rights are turned into a FlagPolicy that keeps or drops message flags. Most
 * expectations are exact strings, so a change in letter order, escaping or error wording fails
 * here.
 */
#include "store/mailboxes/acl.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace mirvak::store {
namespace {

// Folds both outcomes into one string, so a single table column can hold either the stored letters
// or the error text.
std::string strict(std::string_view text) {
  auto r = Rights::parse_strict(text);
  return r ? r->to_stored() : "error: " + r.error().message();
}

TEST(RightsText, ParseStrict) {
  // Output follows the fixed order lrswipkxtea whatever the input order, and repeats collapse:
  // "aellll" becomes "lea". The letter c expands to k and x, and d to t and e. The error names the
  // refused character, with control characters and U+00A0 escaped, é printed as it is, and an
  // invalid byte shown as U+FFFD.
  struct Case {
    std::string_view text;
    std::string want;
  } cases[] = {
      {"lrswipkxtea", "lrswipkxtea"},
      {"cd", "kxte"},
      {"", ""},
      {"aellll", "lea"},
      {"lR", "error: the 'R' right is not supported"},
      {"l r", "error: the ' ' right is not supported"},
      {"q", "error: the 'q' right is not supported"},
      {"+l", "error: the '+' right is not supported"},
      {"'", "error: the '\\'' right is not supported"},
      {"\\", "error: the '\\\\' right is not supported"},
      {"\t", "error: the '\\t' right is not supported"},
      {"\r", "error: the '\\r' right is not supported"},
      {"\n", "error: the '\\n' right is not supported"},
      {std::string_view("\0", 1), "error: the '\\0' right is not supported"},
      {"\x1b", "error: the '\\u{1b}' right is not supported"},
      {"\xC2\xA0", "error: the '\\u{a0}' right is not supported"},
      {"l\xC3\xA9", "error: the '\xC3\xA9' right is not supported"},
      {"l\xFF", "error: the '\xEF\xBF\xBD' right is not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(strict(c.text), c.want) << c.text;
  // Each of the eleven letters owns one bit in stored order, from l at bit 0 (1) to a at bit 10
  // (1024), so the full set is 2^11 - 1 = 2047.
  EXPECT_EQ(Rights::parse_strict("lrswipkxtea")->bits(), 2047);
  EXPECT_EQ(Rights::full().bits(), 2047);
  EXPECT_EQ(Rights::parse_strict("l")->bits(), 1);
  EXPECT_EQ(Rights::parse_strict("a")->bits(), 1024);
}

TEST(RightsText, LenientAndDisplayedForms) {
  // Lenient parsing drops unknown characters instead of failing. Upper case counts as unknown, so
  // "LR" yields the empty set.
  EXPECT_EQ(Rights::parse_lenient("l?r!").to_stored(), "lr");
  EXPECT_TRUE(Rights::parse_lenient("LR").empty());
  EXPECT_EQ(Rights::parse_lenient("c").to_stored(), "kx");

  // The displayed form appends c when k or x is held, and d when t or e is held. One of the pair
  // is enough, so this form does not round-trip: "k" shows as "kc", which parses back as k and x.
  struct Case {
    std::string_view letters;
    std::string stored, shown;
  } cases[] = {
      {"ael", "lea", "lead"},
      {"lrt", "lrt", "lrtd"},
      {"k", "k", "kc"},
      {"x", "x", "xc"},
      {"e", "e", "ed"},
      {"", "", ""},
      {"lrswipkxtea", "lrswipkxtea", "lrswipkxteacd"},
  };
  for (const auto& c : cases) {
    Rights r = *Rights::parse_strict(c.letters);
    EXPECT_EQ(r.to_stored(), c.stored) << c.letters;
    EXPECT_EQ(r.to_letters(), c.shown) << c.letters;
  }
}

TEST(RightsText, AclChangeParseAndApply) {
  using K = AclChange::Kind;
  auto rs = [](std::string_view t) { return *Rights::parse_strict(t); };
  // An empty string is a Replace with no rights, which clears the set when applied, whereas a bare
  // "+" adds nothing.
  EXPECT_EQ(AclChange::parse(""), (AclChange{K::Replace, Rights()}));
  EXPECT_EQ(AclChange::parse("+"), (AclChange{K::Add, Rights()}));
  EXPECT_EQ(AclChange::parse("-kx"), (AclChange{K::Remove, rs("kx")}));
  EXPECT_EQ(AclChange::parse("c"), (AclChange{K::Replace, rs("kx")}));
  // Only the first character can be a sign; everything after it must be a right, so the second
  // sign in "+-l" is refused as a letter.
  EXPECT_EQ(AclChange::parse("+ l").error().message(), "the ' ' right is not supported");
  EXPECT_EQ(AclChange::parse("+-l").error().message(), "the '-' right is not supported");

  Rights current = rs("lrs");
  EXPECT_EQ(AclChange::parse("+wi")->apply(current), rs("lrswi"));
  // Removing a right that is not held is no error: "lrs" minus "rx" leaves "ls".
  EXPECT_EQ(AclChange::parse("-rx")->apply(current), rs("ls"));
  EXPECT_EQ(AclChange::parse("a")->apply(current), rs("a"));
  EXPECT_EQ(AclChange::parse("")->apply(current), Rights());
}

TEST(AclEntryForm, EncodeExactBytesAndRoundTrip) {
  AclEntry e{"bob", "bob@example.org", "lr", "alice", 1700000000};
  EXPECT_EQ(*e.encode(),
            R"({"identifier":"bob","principal":"bob@example.org","rights":"lr","grantedBy":"alice","grantedAt":1700000000})");
  AclEntry odd{"q\"\\", "\n\x02\xC3\xA9", "", "x", -5};
  EXPECT_EQ(*odd.encode(),
            "{\"identifier\":\"q\\\"\\\\\",\"principal\":\"\\n\\u0002\xC3\xA9\",\"rights\":\"\","
            "\"grantedBy\":\"x\",\"grantedAt\":-5}");
  EXPECT_EQ(AclEntry::decode(*e.encode()), e);
  EXPECT_EQ(AclEntry::decode(*odd.encode()), odd);
  // Text that is not valid UTF-8 makes encoding fail rather than being replaced.
  AclEntry bad{"\xFF", "p", "l", "g", 0};
  EXPECT_FALSE(bad.encode().has_value());
}

TEST(AclEntryForm, DecodeStrictness) {
  // Unknown fields, surrounding whitespace and a five-element array are accepted. Missing or
  // repeated fields, trailing text and wrong array lengths are refused. The time must be an
  // integer literal that fits a signed 64-bit value: its minimum passes, one above its maximum
  // does not, and neither does 5e0.
  struct Case {
    std::string_view bytes;
    bool ok;
  } cases[] = {
      {R"({"identifier":"b","principal":"p","rights":"lr","grantedBy":"a","grantedAt":5})", true},
      {R"({"identifier":"b","principal":"p","rights":"lr","grantedBy":"a","grantedAt":5,"x":[1]})", true},
      {R"( ["b","p","lr","a",5] )", true},
      {R"({"identifier":"b","principal":"p","rights":"lr","grantedBy":"a","grantedAt":-9223372036854775808})", true},
      {R"({"identifier":"b","principal":"p","rights":"lr","grantedBy":"a"})", false},
      {R"({"identifier":"b","principal":"p","rights":"lr","grantedBy":"a","grantedAt":5.5})", false},
      {R"({"identifier":"b","principal":"p","rights":"lr","grantedBy":"a","grantedAt":5e0})", false},
      {R"({"identifier":"b","principal":"p","rights":"lr","grantedBy":"a","grantedAt":"5"})", false},
      {R"({"identifier":"b","principal":"p","rights":"lr","grantedBy":"a","grantedAt":9223372036854775808})", false},
      {R"({"identifier":1,"principal":"p","rights":"lr","grantedBy":"a","grantedAt":5})", false},
      {R"({"identifier":"b","principal":"p","rights":"lr","grantedBy":"a","grantedAt":5} x)", false},
      {R"({"identifier":"b","identifier":"c","principal":"p","rights":"lr","grantedBy":"a","grantedAt":5})", false},
      {R"(["b","p","lr","a"])", false},
      {R"(["b","p","lr","a",5,6])", false},
      {"", false},
      {"null", false},
  };
  core::log::Capture capture(core::log::Level::warn);
  std::size_t refused = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(AclEntry::decode(c.bytes).has_value(), c.ok) << c.bytes;
    refused += c.ok ? 0 : 1;
  }
  // Each refusal is logged once, with the reader's error.
  auto warnings = capture.find("undecodable ACL row; granting nothing");
  ASSERT_EQ(warnings.size(), refused);
  ASSERT_NE(warnings[0].field("error"), nullptr);
  // This is the first refused row of the table; column 64 is its closing brace, where the reader
  // learns that the field is absent.
  EXPECT_EQ(*warnings[0].field("error"), "missing field `grantedAt` at line 1 column 64");

  // An unknown stored letter does not refuse the row; rights() simply leaves it out.
  auto lenient = AclEntry::decode(
      R"({"identifier":"b","principal":"p","rights":"lr?","grantedBy":"a","grantedAt":1})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->rights(), *Rights::parse_strict("lr"));
}

TEST(FlagPolicyRules, PermitsAndFilters) {
  // The three policy fields follow the rights s, t and w, covering \Seen, \Deleted and the
  // remaining flags in that order.
  FlagPolicy lrs = FlagPolicy::from_rights(*Rights::parse_strict("lrs"));
  EXPECT_EQ(lrs, (FlagPolicy{true, false, false}));
  for (std::string_view f : {"\\Seen", "\\seen", "\\SEEN"}) EXPECT_TRUE(lrs.permits(f)) << f;
  for (std::string_view f : {"\\Deleted", "\\Flagged", "$Junk", "\\Seen "})
    EXPECT_FALSE(lrs.permits(f)) << f;
  EXPECT_EQ(FlagPolicy::from_rights(*Rights::parse_strict("t")), (FlagPolicy{false, true, false}));
  EXPECT_EQ(FlagPolicy::from_rights(*Rights::parse_strict("w")), (FlagPolicy{false, false, true}));

  FlagPolicy all = FlagPolicy::from_rights(*Rights::parse_strict("lrswt"));
  // When everything is permitted the text comes back untouched, odd spacing included. Otherwise
  // the kept words are joined by single spaces, as the next cases show, with tab and U+3000 also
  // acting as separators. Spelling and repeats survive.
  EXPECT_EQ(all.filter_stored("  \\Seen  kw  "), "  \\Seen  kw  ");
  EXPECT_EQ(lrs.filter_stored("\\Seen kw"), "\\Seen");
  EXPECT_EQ(lrs.filter_stored(" kw\t\\seen\xE3\x80\x80\\Seen  "), "\\seen \\Seen");
  FlagPolicy no_seen{false, true, true};
  // Rebuilding the text replaces the invalid byte with U+FFFD.
  EXPECT_EQ(no_seen.filter_stored("a\xFF b \\Seen"), "a\xEF\xBF\xBD b");

  std::vector<std::string> flags{"\\Seen", "\\Deleted", "kw", "\\Seen"};
  EXPECT_EQ(all.filter(flags), flags);
  EXPECT_EQ(lrs.filter(flags), (std::vector<std::string>{"\\Seen", "\\Seen"}));
  EXPECT_TRUE(FlagPolicy{}.filter(flags).empty());
  EXPECT_TRUE(FlagPolicy{}.filter_stored("\\Seen kw").empty());
}

}  // namespace
}  // namespace mirvak::store
