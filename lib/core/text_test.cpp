/*
 * Pins down the edges of the ASCII helpers: bytes next to the letter ranges, bytes above 0x7F,
 * empty input, and needles or affixes longer than the text. Comparison cases go through both
 * iequals and icompare, which must agree because ILess treats keys as equal when icompare gives 0.
 * Expected values are written out as literals, so a change in behaviour shows up as a plain
 * difference.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace mirvak::core {
namespace {

using namespace std::string_literals;

TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
  // "@" and "[" sit beside "A" and "Z"; "`" and "{" beside "a" and "z";
  // "É" (C3 89) and "ß" (C3 9F) are bytes above 0x7F.
  EXPECT_EQ(ascii_lower("AZ@[`{az09\xC3\x89\xC3\x9F"), "az@[`{az09\xC3\x89\xC3\x9F");
  EXPECT_EQ(ascii_upper("AZ@[`{az09\xC3\x89\xC3\x9F"), "AZ@[`{AZ09\xC3\x89\xC3\x9F");
  // The s suffix keeps all three bytes; a plain literal would end at the NUL.
  EXPECT_EQ(ascii_lower("a\0B"s), "a\0b"s);
  static_assert(ascii_lower('Q') == 'q' && ascii_upper('q') == 'Q' && ascii_lower('[') == '[');
  EXPECT_TRUE(has_ascii_upper("abC"));
  EXPECT_FALSE(has_ascii_upper("ab\xC3\x89"));
}

TEST(Text, CaseInsensitiveComparison) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"INBOX", "inbox", true},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, not folded
      {"abc", "abcd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(icompare(c.a, c.b) == 0, c.equal) << c.a << " / " << c.b;
  }
  EXPECT_TRUE(istarts_with("X-Spam-Flag: yes", "x-spam-"));
  // Here the prefix is longer than the text, so the size check answers before any byte is
  // compared.
  EXPECT_FALSE(istarts_with("X-S", "x-spam-"));
  EXPECT_TRUE(iends_with("mail.Example.COM", ".example.com"));
  EXPECT_FALSE(iends_with("com", ".example.com"));
  EXPECT_EQ(ifind("a Boundary=x", "BOUNDARY"), 2u);
  EXPECT_EQ(ifind("abc", ""), 0u);
  EXPECT_EQ(ifind("ab", "abc"), std::string_view::npos);
  // Raw bytes would order these the other way, as 'B' (0x42) is below 'a' (0x61).
  EXPECT_LT(icompare("apple", "Banana"), 0);
  // The first bytes fold to the same letter, so length decides and the longer string sorts after.
  EXPECT_GT(icompare("b\x80", "B"), 0);
  EXPECT_LT(icompare("B", "b\x80"), 0);

  std::map<std::string, int, ILess> m{{"Received", 1}};
  EXPECT_EQ(m.count("RECEIVED"), 1u);
  // is_transparent lets find take a string_view without building a std::string key.
  EXPECT_NE(m.find(std::string_view("received")), m.end());
}

TEST(Text, TrimTakesItsSet) {
  EXPECT_EQ(trim(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  // CR is not in kBlank, so it stops the trim at both ends and the inner spaces stay.
  EXPECT_EQ(trim("\r a \r", kBlank), "\r a \r");
  EXPECT_EQ(trim("\t a \t", kBlank), "a");
  EXPECT_EQ(trim("\r\n a \r\n", kBlankOrLineEnd), "a");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_EQ(trim_end("   "), "");
  // A view into the argument.
  const std::string s = "  abc ";
  // Equal pointers show that nothing was copied: the view starts after the two leading spaces.
  EXPECT_EQ(trim(s).data(), s.data() + 2);
}

TEST(Text, Split) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split("a,,b", ','), (V{"a", "", "b"}));
  EXPECT_EQ(split("", ','), (V{""}));
  // One separator always makes two pieces, even when both are empty.
  EXPECT_EQ(split(",", ','), (V{"", ""}));
  EXPECT_EQ(split("abc", ','), (V{"abc"}));
  EXPECT_EQ(split_trimmed(" a, b ,,\tc ,", ','), (V{"a", "b", "c"}));
  // Both pieces are a single space, which trims to nothing and is dropped.
  EXPECT_EQ(split_trimmed(" , ", ','), V{});
  EXPECT_EQ(split_on_any("a, b,,\tc\n", "\t\n ,"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_on_any(", ,", ", "), V{});
  EXPECT_EQ(split_on_any("", ","), V{});
  EXPECT_EQ(split_on_any("one", ","), V{"one"});
}

}  // namespace
}  // namespace mirvak::core
