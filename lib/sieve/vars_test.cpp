/*
 * Checks a Sieve run's templates, store and modifiers from the outside, mostly through tables of
 * input and expected output. Template cases first fill a store through set and then expand against
 * it, so they also cover the lower-casing of names. A test that needs a store builds its own,
 * because a refused set leaves the failed flag raised.
 */
#include "sieve/vars.hpp"

#include <gtest/gtest.h>

namespace mirvak::sieve::vars {
namespace {

TEST(SieveVars, TemplatesParseAndExpand) {
  Vars v;
  v.set("Foo", "bar");
  v.set("a_b.c9", "dotted");
  v.set("self", "${foo}");
  // Entry 0 answers ${0}, so ${1} gives "one", and ${5}, past the end, expands to nothing.
  v.matches = {"whole", "one", "two"};
  struct Case {
    std::string text, expanded;
    bool literal;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", true},
      {"${}", "${}", true},
      {"${10}", "${10}", true},
      {"${ a}", "${ a}", true},
      {"${a..b}", "${a..b}", true},
      {"${a.}", "${a.}", true},
      {"${1a}", "${1a}", true},
      {"${A_b.C9}", "dotted", false},
      {"$${foo}", "$bar", false},
      {"${foo", "${foo", true},
      {"x ${foo} y", "x bar y", false},
      {"${FOO}${unset}|${1}|${5}", "bar|one|", false},
      {"${self}", "${foo}", false},  // values are never expanded twice
      {"\xc3\xa9${foo}\xc3\xa9", "\xc3\xa9" "bar\xc3\xa9", false},
      {"${${${foo}", "${${bar", false},
      {"${a${foo}}", "${abar}", false},
  };
  for (const auto& c : cases) {
    const Template t = Template::parse(c.text);
    EXPECT_EQ(t.expand(v), c.expanded) << c.text;
    EXPECT_EQ(t.literal.has_value(), c.literal) << c.text;
  }
  EXPECT_TRUE(Template::parse("${1}").has_match_reference());
  EXPECT_FALSE(Template::parse("${a}").has_match_reference());
}

TEST(SieveVars, ExpansionIsCapped) {
  Vars v;
  v.set("big", std::string(4096, 'x'));
  std::string many;
  // 300 references of 4096 bytes ask for 1228800 bytes; the cap of 1048576 is reached after
  // exactly 256 of them.
  for (int i = 0; i < 300; ++i) many += "${big}";
  const std::string out = Template::parse(many).expand(v);
  EXPECT_EQ(out.size(), kMaxExpansionBytes);
  // A long text of unclosed and invalid references stays literal.
  const std::string junk = std::string(200000, '$') + "{" + std::string(100000, '{') + "}";
  EXPECT_TRUE(Template::parse(junk).literal.has_value());
  // The innermost piece is "${}", which has no name, so nothing here is a reference and the text
  // must come back unchanged.
  std::string opens;
  for (int i = 0; i < 100000; ++i) opens += "${";
  EXPECT_EQ(Template::parse(opens + "}").expand(v), opens + "}");
}

TEST(SieveVars, AsciiLowerTouchesOnlyAsciiLetters) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  all += all.substr(3, 100);  // other alignments
  std::string want = all;
  for (char& c : want)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  EXPECT_EQ(ascii_lower(all), want);
  // The bytes of the accented letter stay as they are, and so do @ [ ` {, the direct neighbours of
  // the two letter ranges.
  EXPECT_EQ(ascii_lower("Caf\xc3\x89 ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{"), "caf\xc3\x89 abcdefghijklmnopqrstuvwxyz@[`{");
}

TEST(SieveVars, ModifiersApplyInRankOrder) {
  struct Case {
    std::vector<Modifier> mods;
    std::string in, out;
  };
  using M = Modifier;
  const std::vector<Case> cases = {
      {{M::Upper, M::LowerFirst}, "hello", "hELLO"},
      {{M::LowerFirst, M::Upper}, "hello", "hELLO"},
      {{M::UpperFirst, M::Lower}, "hELLO", "Hello"},
      {{M::Lower, M::UpperFirst}, "hELLO", "Hello"},
      {{M::QuoteWildcard}, "a*b?c\\d", "a\\*b\\?c\\\\d"},
      {{M::Length, M::QuoteWildcard}, "a*?\\", "7"},
      {{M::Length}, "h\xc3\xa9llo", "5"},
      {{M::Length, M::Upper}, "stra\xc3\x9f" "e", "7"},  // ß upper-cases to SS
      {{M::Upper}, "stra\xc3\x9f" "e", "STRASSE"},
      {{M::UpperFirst}, "", ""},
      {{M::UpperFirst}, "\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9"},
      {{}, "Same", "Same"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_modifiers(c.mods, c.in), c.out) << c.in;
}

TEST(SieveVars, StoreLimits) {
  Vars v;
  EXPECT_TRUE(v.set("a", std::string(4096, 'x')));
  EXPECT_FALSE(v.failed);
  // One byte over the limit: the refused write must leave the earlier value readable.
  EXPECT_FALSE(v.set("a", std::string(4097, 'y')));
  EXPECT_TRUE(v.failed);
  EXPECT_EQ(v.get("a"), std::string(4096, 'x'));

  Vars w;
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(w.set("v" + std::to_string(i), "x"));
  // V7 lower-cases to an existing name, so a full store still takes it.
  EXPECT_TRUE(w.set("V7", "again"));
  EXPECT_EQ(w.get("v7"), "again");
  EXPECT_FALSE(w.failed);
  EXPECT_FALSE(w.set("v128", "x"));
  EXPECT_TRUE(w.failed);
  EXPECT_EQ(w.variables.size(), 128u);
}

}  // namespace
}  // namespace mirvak::sieve::vars
