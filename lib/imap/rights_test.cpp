// The pure parts of the mailbox location and rights checks: name cleaning,
// the shared namespace and the refusal texts.

#include <gtest/gtest.h>

#include "imap/rights.hpp"

namespace mirvak::imap {
namespace {

// Outer quotes come off in repeated layers, so two quotes on each side still leave INBOX, while a
// quote inside a name stays. Two quotes alone strip down to an empty name, which is refused like
// "a//b". Only a whole name folds to INBOX, so "inboxes" is kept.
TEST(ImapRights, NormalizeMailbox) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  \"inbox\"  ", "INBOX"},
      {"\"\"InBoX\"\"", "INBOX"},
      {"Work/Projects", "Work/Projects"},
      {"a\"b", "a\"b"},
      {"a//b", std::nullopt},
      {"", std::nullopt},
      {"\"\"", std::nullopt},
      {"inboxes", "inboxes"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_mailbox(c.in), c.out) << c.in;
}

// An empty owner or a trailing slash after the prefix gives NotAMailbox, whereas an owner without
// a path means that owner's INBOX. The empty name comes back as Own because validity is left to
// normalize_mailbox.
TEST(ImapRights, ResolveTarget) {
  using K = MailboxTarget::Kind;
  struct Case {
    std::string in;
    // Compared on kind, user and path together, so a NotAMailbox result must also leave both
    // strings empty.
    MailboxTarget out;
  } cases[] = {
      {"Other Users", {K::NotAMailbox, "", ""}},
      {"Other Users/", {K::NotAMailbox, "", ""}},
      {"Other Users//x", {K::NotAMailbox, "", ""}},
      {"Other Users/bob@example.org/", {K::NotAMailbox, "", ""}},
      {"Other Users/bob@example.org", {K::Shared, "bob@example.org", "INBOX"}},
      {"Other Users/bob@example.org/iNbOx", {K::Shared, "bob@example.org", "INBOX"}},
      {"Other Users/bob@example.org/Work/2026", {K::Shared, "bob@example.org", "Work/2026"}},
      {"Other UsersX", {K::Own, "", "Other UsersX"}},
      {"other users/bob@example.org/Work", {K::Own, "", "other users/bob@example.org/Work"}},
      {"Work", {K::Own, "", "Work"}},
      {"", {K::Own, "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_target(c.in), c.out) << c.in;
}

TEST(ImapRights, SharedPathAndRefusals) {
  // INBOX in any case is dropped from the shared name, matching resolve_target, which reads a bare
  // owner as INBOX.
  EXPECT_EQ(shared_path("bob@example.org", "inbox"), "Other Users/bob@example.org");
  EXPECT_EQ(shared_path("bob@example.org", "Work/x"), "Other Users/bob@example.org/Work/x");
  EXPECT_EQ(resolve_target(shared_path("bob@example.org", "Work/x")).path, "Work/x");

  Access lookup_only{"t", "bob", "bob@example.org", "Work", store::Rights(store::Rights::kLookup), false};
  EXPECT_EQ(lookup_only.deny("the \"r\" right"), "NO [NOPERM] insufficient rights: the \"r\" right required");
  // Without "l" even a user who can read the mailbox is told it does not exist.
  Access read_only{"t", "bob", "bob@example.org", "Work", store::Rights(store::Rights::kRead), false};
  EXPECT_EQ(read_only.deny("the \"i\" right"), "NO [NONEXISTENT] no such mailbox");

  // admin_access and myrights_cmd pass these texts on unchanged, so clients see this exact
  // wording.
  EXPECT_EQ(AccessError{AccessError::Kind::NotLoggedIn}.body(), "NO login first");
  EXPECT_EQ(AccessError{AccessError::Kind::NoSuchMailbox}.body(), "NO [NONEXISTENT] no such mailbox");
  EXPECT_EQ(AccessError{AccessError::Kind::Storage}.body(), "NO storage error");
}

}  // namespace
}  // namespace mirvak::imap
