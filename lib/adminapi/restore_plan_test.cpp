// The checks of a mailbox restore request, in order, and the plan they make.
#include "adminapi/job_routes.hpp"

#include <gtest/gtest.h>

namespace mirvak::adminapi::jobs {
namespace {

// The braces fill RestoreRequest by position, so the parameters must keep its field order; two
// fields of the same type swapped there would still compile and trade values here.
RestoreRequest request(std::string target, std::optional<std::string> scope, std::vector<std::string> folders,
                       std::string when, std::optional<std::string> prefix = std::nullopt,
                       std::optional<std::string> ticket = std::nullopt) {
  return RestoreRequest{std::move(target), std::move(scope), std::move(folders), std::move(when), std::move(prefix),
                        std::move(ticket)};
}

// An accepted request gives the empty string, so a single comparison can expect either a refusal
// title or a plan.
std::string title_of(const RestoreRequest& r) {
  auto p = plan("a@x.test", "t1", r);
  if (auto* refusal = std::get_if<PlanRefusal>(&p)) return refusal->title;
  return "";
}

TEST(RestorePlan, RefusalsInOrder) {
  const std::string t = "2026-08-01T09:30:00Z";
  // One name above the limit of 64. The repetition is not what gets refused, since 64 copies of
  // the same name are accepted further down.
  std::vector<std::string> many(65, "INBOX");
  struct Case {
    RestoreRequest r;
    std::string title;
  };
  // The title shows which check answered. Scope and folders must agree: a list with the scope
  // "mailbox" is refused, and so is the scope "folders" with no list. The bytes c2 85 are the
  // UTF-8 form of the control character U+0085, refused like the newline. The long time value is
  // 20 + 21 = 41 characters.
  const std::vector<Case> cases{
      {request("", std::nullopt, {}, t), "invalid request"},
      {request("in_place", std::nullopt, {}, t), "unsupported target"},
      {request("Side_By_Side", std::nullopt, {}, t), "invalid target"},
      {request("bogus", "bogus", {}, "never"), "invalid target"},  // the target is checked first
      {request("side_by_side", "mailbox", {"INBOX"}, t), "invalid request"},
      {request("side_by_side", "folders", {}, t), "invalid request"},
      {request("side_by_side", "folders", many, t), "too many folders"},
      {request("side_by_side", "folders", {"INBOX", "-x"}, t), "invalid folder"},
      {request("side_by_side", "folders", {""}, t), "invalid folder"},
      {request("side_by_side", "folders", {"a\nb"}, t), "invalid folder"},
      {request("side_by_side", "folders", {"a\xc2\x85"}, t), "invalid folder"},
      {request("side_by_side", "folders", {std::string(201, 'a')}, t), "invalid folder"},
      {request("side_by_side", "", {}, t), "invalid scope"},
      {request("side_by_side", std::nullopt, {}, "2026-08-01 09:30:00Z"), "invalid pointInTime"},
      {request("side_by_side", std::nullopt, {}, "2026-08-01T09:30:00"), "invalid pointInTime"},
      {request("side_by_side", std::nullopt, {}, t + std::string(21, '0')), "invalid pointInTime"},
      {request("side_by_side", std::nullopt, {}, t, ""), "invalid sideBySideFolderName"},
      {request("side_by_side", std::nullopt, {}, t, "-restored"), "invalid sideBySideFolderName"},
      {request("side_by_side", std::nullopt, {}, t, std::nullopt, std::string(201, 'x')), "invalid ticketRef"},
      {request("side_by_side", std::nullopt, {}, t, std::nullopt, "T\t1"), "invalid ticketRef"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_of(c.r), c.title) << c.r.target << " " << c.r.point_in_time;

  // std::get throws when the variant holds a plan instead, so an unexpected acceptance fails the
  // test here.
  auto too_many = std::get<PlanRefusal>(plan("a@x.test", "t1", request("side_by_side", "folders", many, t)));
  EXPECT_EQ(too_many.detail, "65 folders, over the 64 this API accepts; restore the whole mailbox instead");
  auto folder = std::get<PlanRefusal>(plan("a@x.test", "t1", request("side_by_side", "folders", {"INBOX", "-x"}, t)));
  // rfind with position 0 can match only at the start, which makes this a prefix test. The index
  // counts from zero: "-x" is the second folder, hence folders[1], and the wording after it stays
  // open.
  EXPECT_EQ(folder.detail.rfind("folders[1]: ", 0), 0u) << folder.detail;
}

TEST(RestorePlan, AcceptedRequestsMakeThePlan) {
  // Only the shape of the time is checked: month 13 and hour 99 pass, as do lower-case separators
  // and a numeric offset.
  for (const std::string when : {"2026-08-01t09:30:00z", "2026-13-45T99:99:99Z", "2026-08-01T09:30:00+02:00"})
    EXPECT_EQ(title_of(request("side_by_side", std::nullopt, {}, when)), "") << when;
  // Both values are long but accepted: 64 folders is the last count below the refusal at 65, and
  // the prefix has 200 characters.
  EXPECT_EQ(title_of(request("side_by_side", "folders", std::vector<std::string>(64, "INBOX"), "2026-08-01T09:30:00Z",
                             std::string(200, 'p'))),
            "");

  // Without a scope the folder list of the plan stays empty, the folder name falls back to
  // "RESTORED" and a missing ticket becomes an empty string.
  auto whole = std::get<RestorePlan>(plan("a@x.test", "t1", request("side_by_side", std::nullopt, {},
                                                                    "2026-08-01T09:30:00Z")));
  EXPECT_EQ(whole, (RestorePlan{"a@x.test", "t1", "2026-08-01T09:30:00Z", {}, "RESTORED", ""}));
  auto some = std::get<RestorePlan>(plan(
      "a@x.test", "t1",
      request("side_by_side", "folders", {"Sent Items", "a/b.c"}, "2026-08-01T09:30:00Z", "Old; mail", "T-9")));
  // Folder names, their order, the prefix and the ticket reach the plan unchanged, including
  // spaces, slashes, dots and semicolons.
  EXPECT_EQ(some, (RestorePlan{"a@x.test", "t1", "2026-08-01T09:30:00Z", {"Sent Items", "a/b.c"}, "Old; mail", "T-9"}));
}

}  // namespace
}  // namespace mirvak::adminapi::jobs
