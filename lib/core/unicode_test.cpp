#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace mirvak::core;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Each maximal ill-formed subpart becomes one U+FFFD; valid text stays as is.
TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
      {"\x80", R},                          // lone continuation byte
      {"\x80\x80", R + R},                  // each continuation byte on its own
      {"\xC3", R},                          // cut off at the end
      {"\xC3" "A", R + "A"},                // cut off before ASCII: the ASCII survives
      {"\xE2\x82", R},                      // truncated 3-byte sequence: one replacement
      {"\xE2\x82" "A", R + "A"},
      {"\xF0\x9F\x98", R},                  // truncated 4-byte sequence: one replacement
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", R + R},                  // over-long '/': C0 never starts a sequence
      {"\xC1\xBF", R + R},
      {"\xE0\x80\xAF", R + R + R},          // over-long 3-byte form: E0 needs A0..BF next
      {"\xE0\x9F\xBF", R + R + R},
      {"\xED\xA0\x80", R + R + R},          // surrogate U+D800: ED needs 80..9F next
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},     // U+D7FF is fine
      {"\xF0\x8F\xBF\xBF", R + R + R + R},  // over-long 4-byte form
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF is fine
      {"\xF5\x80", R + R},                  // F5..FF never start a sequence
      {"\xFF", R},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A"},  // the standard's example
      {"a\xF1\x80\x80" "b", "a" + R + "b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(decode_utf8_lossy(in), want);
    EXPECT_EQ(is_valid_utf8(in), in == want);
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(in)));
  }
}

TEST(Utf8, DecodeOneAndEncode) {
  auto d = decode_utf8_one("\xF0\x9F\x98\x80!");
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(d.code_point, U'\U0001F600');
  EXPECT_EQ(d.length, 4u);
  d = decode_utf8_one("\xF0\x9F!");
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.code_point, 0xFFFDu);
  EXPECT_EQ(d.length, 2u);

  for (char32_t cp : {U'\0', U'A', U'\u00E9', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, cp);
    auto back = decode_utf8_one(s);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.code_point, cp);
    EXPECT_EQ(back.length, s.size());
  }
  std::string s;
  append_utf8(s, 0xD800);
  append_utf8(s, 0x110000);
  EXPECT_EQ(s, R + R);
}

TEST(Unicode, FullLowerCaseMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Hello World", "hello world"},
      {"already lower", "already lower"},
      {"\xC4\xB0", "i\xCC\x87"},                   // İ -> i + combining dot above (root locale)
      {"\xE1\xBA\x9E", "\xC3\x9F"},                // ẞ -> ß
      {"\xC3\x9F", "\xC3\x9F"},                    // ß has no lower-case change
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ -> été
      {"I", "i"},                                  // no Turkish dotless i: locale-independent
      // Greek: Σ is final ς at the end of a word, σ elsewhere.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},           // ΟΔΟΣ -> οδος
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                                           // ΣΟ -> σο
      {"\xCE\x9F\xCE\xA3 \xCE\x9F", "\xCE\xBF\xCF\x82 \xCE\xBF"},                         // ΟΣ Ο -> ος ο
      {"\xCE\xA3", "\xCF\x83"},                                                           // lone Σ -> σ
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},                           // ПРИ -> при
      {"A\xFF" "B", "a\xFF" "b"},                                                         // ill-formed bytes kept
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(to_lower_full(in), want);
  }
}

TEST(Unicode, WhiteSpaceAndControlProperties) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'\0', U'\x1C', U'\u200B', U'\uFEFF', U'\u180E', U'\U0010FFFF'})
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);

  for (char32_t c : {U'\0', U'\x1F', U'\x7F', U'\u0080', U'\u0085', U'\u009F'})
    EXPECT_TRUE(is_control(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U' ', U'~', U'\u00A0', U'\u200B', U'\u2028', U'\uFEFF', char32_t{0x110000}})
    EXPECT_FALSE(is_control(c)) << static_cast<unsigned>(c);
}

TEST(Unicode, TrimAndSplitOnWhiteSpace) {
  EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0"), "x");  // U+3000 and U+00A0
  EXPECT_EQ(trim_white_space(" \xC2\x85 "), "");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not white space
  EXPECT_EQ(trim_white_space(" \xA0"), "\xA0");                   // a stray byte is not white space
  EXPECT_EQ(trim_white_space(""), "");

  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("  \\Seen \t kw\xE2\x80\x83" "x  "), (V{"\\Seen", "kw", "x"}));
  EXPECT_EQ(split_white_space(" \n "), V{});
  EXPECT_EQ(split_white_space("a\xFF" "b c"), (V{"a\xFF" "b", "c"}));
}

}  // namespace
