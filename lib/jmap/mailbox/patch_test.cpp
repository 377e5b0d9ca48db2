/*
 * Checks the patch rules on a fixed tree of paths, with no store behind them. One test covers the
 * refusals made on the id and the keys alone; the other runs a table of patches through the path
 * computation and compares either the resulting path or the refusal's type.
 */
#include "jmap/mailbox/patch.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace mirvak::jmap {
namespace {

namespace json = boost::json;

const std::vector<std::string> kList = {"INBOX", "Work", "Work/Projects", "Work/Projects/Old", "Archive"};

// Stands for a request in which only "a" was created earlier, so "#b" exercises the unknown
// reference.
std::optional<std::string> resolve(std::string_view k) {
  if (k == "#a") return std::string("Archive");
  return std::nullopt;
}

TEST(MailboxPatch, RefusalsBeforeAnyRead) {
  EXPECT_EQ(mailbox_patch_refusal("Nope", json::object{}, kList)->at("type"), "notFound");
  EXPECT_EQ(mailbox_patch_refusal("Work", json::array{}, kList)->at("type"), "invalidPatch");
  // Two unknown keys, with "zeta" written first: the answer must name "color", which shows the
  // choice follows byte order and not the order in the patch.
  auto bad = mailbox_patch_refusal("Work", json::parse(R"({"name":"x","zeta":1,"color":2})"), kList);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->at("properties"), json::parse(R"(["color"])"));
  EXPECT_FALSE(mailbox_patch_refusal("Work", json::parse(R"({"name":"x","sortOrder":1})"), kList));
}

TEST(MailboxPatch, WhereAPatchMovesTheMailbox) {
  struct Case {
    const char* id;
    const char* patch;
    const char* path;   // nullptr: refused
    const char* error;  // the refusal's type
  };
  // The error is read only where the path is nullptr. The name 7 is ignored and not refused, while
  // the parentId 3 is refused.
  const Case cases[] = {
      {"Work/Projects", R"({"sortOrder":2})", "Work/Projects", ""},
      {"Work/Projects", R"({"name":7})", "Work/Projects", ""},
      {"Work/Projects", R"({"name":"Now"})", "Work/Now", ""},
      {"Work/Projects", R"({"parentId":null})", "Projects", ""},
      {"Work/Projects", R"({"parentId":"#a"})", "Archive/Projects", ""},
      {"Work/Projects", R"({"parentId":"#b"})", nullptr, "invalidProperties"},
      {"Work", R"({"parentId":"Work/Projects/Old"})", nullptr, "invalidProperties"},
      {"Work", R"({"parentId":"Work"})", nullptr, "invalidProperties"},
      {"Work", R"({"parentId":3})", nullptr, "invalidProperties"},
      {"Work", R"({"name":"Archive"})", nullptr, "invalidProperties"},
      {"Work", R"({"name":"Work"})", "Work", ""},
      {"INBOX", R"({"name":"Mail"})", nullptr, "forbidden"},
  };
  for (const auto& c : cases) {
    auto got = mailbox_patched_path(c.id, json::parse(c.patch).as_object(), kList, resolve);
    if (c.path) {
      // The fatal form is needed because the next line dereferences the result.
      ASSERT_TRUE(got) << c.id << " " << c.patch << " " << json::serialize(got.error());
      EXPECT_EQ(*got, c.path) << c.id << " " << c.patch;
    } else {
      ASSERT_FALSE(got) << c.id << " " << c.patch << " " << *got;
      EXPECT_EQ(got.error().at("type"), c.error) << c.id << " " << c.patch;
    }
  }
}

}  // namespace
}  // namespace mirvak::jmap
