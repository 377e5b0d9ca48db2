/*
 * Checks the text rule for mailbox names and identifiers and the grant time format on fixed
 * inputs, with no store or request involved.
 */
#include "adminapi/sharing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::adminapi::sharing_api {
namespace {

TEST(SharingTexts, LimitsCountBytesAndRefuseControls) {
  struct Case {
    std::string text;
    bool usable;
  };
  std::string e160, e161;
  for (int i = 0; i < 160; ++i) e160 += "\xC3\xA9";  // é: two bytes
  e161 = e160 + "\xC3\xA9";
  // The literals are split after hex escapes because an escape takes in every hex digit that
  // follows it, the letter b included.
  const Case cases[] = {
      {"Projects", true},
      {std::string(320, 'm'), true},
      {std::string(321, 'm'), false},
      {e160, true},   // 160 characters, 320 bytes
      {e161, false},  // 161 characters, 322 bytes
      {"", false},
      {"a\tb", false},
      {"a\x7F" "b", false},
      {"a\xC2\x85" "b", false},  // U+0085
      {"a\xC2\xA0" "b", true},   // U+00A0 is white space, not a control
      {std::string("a\0b", 3), false},
      {"a\xFF" "b", false},      // not UTF-8
      {"Other Users/x@y/Team", true},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_text(c.text), c.usable) << c.text;
}

// Day 11016 times 86400 is 951782400, the leap day of 2000; a time before the epoch is held at 0.
TEST(SharingTexts, GrantTimes) {
  EXPECT_EQ(granted_at_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(granted_at_text(-86'400), "1970-01-01T00:00:00Z");
  EXPECT_EQ(granted_at_text(951'782'400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(granted_at_text(1'797'315'916), "2026-12-15T06:25:16Z");
}

}  // namespace
}  // namespace mirvak::adminapi::sharing_api
