/*
 * Runs fold_patch_pointers over a table of patches, each with the flags stored before it, and
 * compares the result with the expected patch or refusal. The rows cover setting and clearing
 * keywords, the two escapes, malformed names, values other than true and null, a property given
 * both whole and by pointer, and patches that pass unchanged.
 */
#include "jmap/email/patch.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace json = boost::json;
using namespace mirvak::jmap;

namespace {

struct Case {
  const char* patch;
  std::vector<std::string> stored;
  // The literal "invalidPatch" is not JSON; the loop uses it to choose which branch a row takes.
  const char* folded;  // the folded patch, or the refusal's type
};

}  // namespace

TEST(EmailPatchPointers, FoldIntoWholeValuesOrAreRefused) {
  const Case cases[] = {
      {R"({"keywords/$flagged":true})", {"\\Seen"}, R"({"keywords":{"$flagged":true,"$seen":true}})"},
      {R"({"keywords/$seen":null})", {"\\Seen", "\\Answered"}, R"({"keywords":{"$answered":true}})"},
      {R"({"keywords/$seen":null})", {}, R"({"keywords":{}})"},
      {R"({"keywords/a~1b":true})", {}, R"({"keywords":{"a/b":true}})"},
      {R"({"keywords/a~0b":true})", {}, R"({"keywords":{"a~b":true}})"},
      {R"({"keywords/a/b":true})", {}, "invalidPatch"},
      {R"({"keywords/a~2":true})", {}, "invalidPatch"},
      {R"({"keywords/a~":true})", {}, "invalidPatch"},
      {R"({"keywords/$seen":false})", {}, "invalidPatch"},
      {R"({"keywords/$seen":true,"keywords":{}})", {}, "invalidPatch"},
      {R"({"mailboxIds/M1":true,"mailboxIds/M2":null})", {}, R"({"mailboxIds":{"M1":true}})"},
      {R"({"mailboxIds/M2":null})", {}, "invalidPatch"},
      {R"({"mailboxIds/M2":false})", {}, "invalidPatch"},
      {R"({"mailboxIds/M1":true,"mailboxIds":{"M2":true}})", {}, "invalidPatch"},
      {R"({"mailboxIds/M1/x":true})", {}, "invalidPatch"},
      {R"({"keywords":{"$seen":true}})", {"\\Draft"}, R"({"keywords":{"$seen":true}})"},
      {R"({"subject/x":1})", {}, R"({"subject/x":1})"},
  };
  for (const auto& c : cases) {
    auto got = fold_patch_pointers(json::parse(c.patch).as_object(), c.stored);
    if (std::string_view(c.folded) == "invalidPatch") {
      // ASSERT rather than EXPECT, since reading error() from a result that holds a patch would be
      // undefined.
      ASSERT_FALSE(got) << c.patch;
      EXPECT_EQ(got.error().at("type"), "invalidPatch") << c.patch;
    } else {
      ASSERT_TRUE(got) << c.patch << ": " << json::serialize(got.error());
      // Both sides are compared as JSON values, so the order of members does not matter.
      EXPECT_EQ(json::value(*got), json::parse(c.folded)) << c.patch;
    }
  }
}
