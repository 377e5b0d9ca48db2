#include "core/confusable.hpp"

#include <gtest/gtest.h>

namespace mirvak::core {
namespace {

TEST(Confusable, DefaultIgnorable) {
  for (char32_t c : {U'\u00AD', U'\u200B', U'\u200D', U'\u2060', U'\uFEFF', U'\uFE0F', U'\U000E0001'})
    EXPECT_TRUE(is_default_ignorable(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'.', U'\u00E9', U'\u0430', U' ', char32_t{0x110000}})
    EXPECT_FALSE(is_default_ignorable(c)) << static_cast<unsigned>(c);
}

TEST(Confusable, LookalikesShareASkeleton) {
  const auto alice = confusable_skeleton("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(confusable_skeleton("\xD0\xB0lice"), alice);  // Cyrillic a
  EXPECT_EQ(confusable_skeleton("al\xD1\x96" "ce"), alice);  // Cyrillic i
  EXPECT_NE(confusable_skeleton("alicia"), alice);
  EXPECT_NE(confusable_skeleton("j\xC3\xB6rg"), confusable_skeleton("jorg"));  // o with diaeresis is its own
  EXPECT_EQ(confusable_skeleton(""), std::string());
  EXPECT_FALSE(confusable_skeleton("\xff"));
}

TEST(Confusable, AddressSkeletonFoldsCompatibilityForms) {
  const auto bob = address_skeleton("bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(address_skeleton("\xEF\xBD\x82ob"), bob);              // full-width b
  EXPECT_EQ(address_skeleton("\xEF\xBC\xA2\xEF\xBD\x8F\xEF\xBD\x82"), bob);  // all full-width, capital B
  EXPECT_EQ(address_skeleton("BOB"), bob);
  EXPECT_EQ(address_skeleton("\xD0\xAC" "ob"), address_skeleton("\xD1\x8C" "ob"));  // Cyrillic soft sign, either case
  EXPECT_EQ(address_skeleton("\xEF\xAC\x81le"), address_skeleton("file"));  // the fi ligature
  EXPECT_NE(address_skeleton("bobby"), bob);
  // Combining marks left on ASCII letters: the plain letters.
  EXPECT_EQ(address_skeleton("bob\xCC\xB2"), bob);                     // U+0332 COMBINING LOW LINE
  EXPECT_EQ(address_skeleton("b\xCC\xB2" "o\xCC\xB2\xCC\xB2" "b"), bob);
  EXPECT_EQ(address_skeleton("t2.test\xCC\x81"), address_skeleton("t2.test"));  // U+0301
  EXPECT_EQ(address_capital_skeleton("t2.test\xCC\x81"), address_capital_skeleton("t2.test"));
  // A letter with a mark of its own is its own letter (NFKC composes it).
  EXPECT_NE(address_skeleton("jose\xCC\x81"), address_skeleton("jose"));
  EXPECT_FALSE(address_skeleton("\xff"));
  // The fold names use: blanks and full-width forms as what they stand for.
  EXPECT_EQ(nfkc_casefold("Other\xC2\xA0Users/A"), "other users/a");
  EXPECT_EQ(nfkc_casefold("\xEF\xBC\xAFther\xE3\x80\x80Users\xEF\xBC\x8F" "x"), "other users/x");
  EXPECT_FALSE(nfkc_casefold("\xff"));
  EXPECT_TRUE(is_visible_blank(U'\u2800'));
  EXPECT_FALSE(is_visible_blank(U'a'));
}

// Small letters that look like no Latin letter, whose capitals look like
// Latin capitals: either skeleton of the pair matches.
TEST(Confusable, CapitalSkeletonCatchesLookalikeCapitals) {
  struct Case {
    const char* name;
    const char* latin;
    bool alike;
  };
  const Case cases[] = {
      {"\u0432ob", "bob", true},             // Cyrillic ve, capital VE reads as B
      {"\u0412OB", "bob", true},             // as given
      {"\u03b2ob", "bob", true},             // Greek beta, capital BETA
      {"\u03baate", "kate", true},           // Greek kappa
      {"\u043dans", "hans", true},           // Cyrillic en, capital EN reads as H
      {"\u03b7ans", "hans", true},           // Greek eta
      {"\u0442om", "tom", true},             // Cyrillic te
      {"j\u00f6rg", "jorg", false},          // o with diaeresis is its own
      {"\u00e9lodie", "elodie", false},
      {"\u0436enya", "zhenya", false},
  };
  for (const Case& c : cases) {
    const bool alike = address_skeleton(c.name) == address_skeleton(c.latin) ||
                       address_capital_skeleton(c.name) == address_capital_skeleton(c.latin);
    EXPECT_EQ(alike, c.alike) << c.name;
  }
  EXPECT_FALSE(address_capital_skeleton("\xff"));
}

}  // namespace
}  // namespace mirvak::core
