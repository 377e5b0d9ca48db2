/*
 * Pins down which flag lists are accepted, the exact refusal texts, and how a list is joined for
 * storage and split again. The refusal cases go through one helper that turns a result into text,
 * so a change in wording fails here as surely as a change in the rules.
 */
#include "store/mailboxes/flags.hpp"

#include <gtest/gtest.h>

namespace mirvak::store {
namespace {

// Accepted lists become "ok" and refusals their full error text, which lets one string comparison
// cover both outcomes.
std::string verdict(const std::vector<std::string>& flags) {
  auto r = validate_flags(flags);
  return r ? "ok" : r.error().to_string();
}

TEST(FlagValidation, CountAndNames) {
  EXPECT_EQ(verdict({}), "ok");
  // Sixty-four copies of one name pass, so duplicates are accepted and count towards the limit.
  EXPECT_EQ(verdict(std::vector<std::string>(64, "\\Seen")), "ok");
  EXPECT_EQ(verdict(std::vector<std::string>(65, "\\Seen")),
            "invalid argument: too many flags: 65 (max 64)");

  std::string three_byte_22;
  for (int i = 0; i < 22; ++i) three_byte_22 += "\xE2\x82\xAC";  // 66 bytes, 22 characters
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"\\Seen", "ok"},
      {"$Junk", "ok"},
      {"\xC3\xA9t\xC3\xA9", "ok"},
      {"[brackets]\"quotes\"", "ok"},
      {std::string(64, 'k'), "ok"},
      {std::string(65, 'k'), "invalid argument: bad flag: \"" + std::string(65, 'k') + "\""},
      {three_byte_22, "invalid argument: bad flag: \"" + three_byte_22 + "\""},
      {"", "invalid argument: bad flag: \"\""},
      {"a b", "invalid argument: bad flag: \"a b\""},
      {"a\tb", "invalid argument: bad flag: \"a\\tb\""},
      {"a\r\n", "invalid argument: bad flag: \"a\\r\\n\""},
      {std::string("a\0", 2), "invalid argument: bad flag: \"a\\0\""},
      {"q\"\\\x01", "invalid argument: bad flag: \"q\\\"\\\\\\u{1}\""},
      {"a\xC2\xA0", "invalid argument: bad flag: \"a\xC2\xA0\""},
      {"a\xE3\x80\x80", "invalid argument: bad flag: \"a\xE3\x80\x80\""},
      {"a\x7F", "invalid argument: bad flag: \"a\\u{7f}\""},
      {"a\xC2\x85", "invalid argument: bad flag: \"a\\u{85}\""},
      {"a\xFF", "invalid argument: bad flag: \"a\xEF\xBF\xBD\""},
  };
  // A good name stands before the tested one, so the check has to go beyond the first entry.
  for (const auto& c : cases) EXPECT_EQ(verdict({"ok", c.name}), c.want) << c.name;
  // The first bad name is the one reported.
  EXPECT_EQ(verdict({"ok", "a b", ""}), "invalid argument: bad flag: \"a b\"");
}

TEST(FlagValidation, StoredForm) {
  EXPECT_EQ(join_flags({}), "");
  EXPECT_EQ(join_flags({"\\Seen", "kw"}), "\\Seen kw");
  EXPECT_EQ(split_flags("  \\Seen   \\Flagged  "), (std::vector<std::string>{"\\Seen", "\\Flagged"}));
  // U+3000 and U+0085 both separate names. The literals are broken up because b and c are hex
  // digits and would otherwise extend the preceding \x escape.
  EXPECT_EQ(split_flags("a\xE3\x80\x80" "b\xC2\x85" "c\t\nd"),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(split_flags("").empty());
  EXPECT_TRUE(split_flags(" \t ").empty());
  EXPECT_EQ(split_flags("x\xFFy"), (std::vector<std::string>{"x\xEF\xBF\xBDy"}));
}

}  // namespace
}  // namespace mirvak::store
