/*
 * Checks the pure text functions for mailbox arguments without a session or a store. Wildcard
 * matching is driven by a table of patterns and names, and the parsers are checked both for the
 * fields they fill and for the exact error text they return. Parse results are variants, so a test
 * picks the expected alternative with std::get, which throws and so fails the test when the other
 * one is held. Error texts are compared whole because the command code puts them behind "BAD " and
 * sends them to the client.
 */
#include "imap/mailbox_args.hpp"

#include <gtest/gtest.h>

namespace mirvak::imap {
namespace {

// The rows come in pairs that differ in one respect, such as "W%k" and "W*k" against "Wo/rk", so a
// failing row points at the rule that changed.
TEST(ListPattern, MatchesAsWildcardsSay) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  const Case cases[] = {
      {"*", "INBOX", true},
      {"*", "Work/2024/Q1", true},
      {"%", "Work", true},
      {"%", "Work/2024", false},
      {"Work/%", "Work/2024", true},
      {"Work/%", "Work/2024/Q1", false},
      {"Work/*", "Work/2024/Q1", true},
      {"Work/*", "Work", false},
      {"Work*", "Work", true},  // a wildcard may match nothing
      {"Work%", "Work 2", true},
      {"%/%", "Work/2024", true},
      {"%/%", "Work", false},
      {"W%k", "Work", true},
      {"W%k", "Wo/rk", false},
      {"W*k", "Wo/rk", true},
      {"work", "Work", false},  // case matters
      {"Wor", "Work", false},   // anchored at the end
      {"ork", "Work", false},   // and at the start
      {"", "", true},
      {"", "x", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbYcZ", false},
      {"a%%*%b", "a/x/b", true},  // a run holding "*" acts as "*"
      {"a%%b", "a/b", false},
      {"\u00DC*", "\u00DCbersicht", true},
      {"Entw&APw-*", "Entw&APw-rfe", true},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed pattern and name tell which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(list_matches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

// Folding depends on the name and not on the pattern: "Inb*" becomes "INB*" for INBOX, but
// "INBOX/sub" is not INBOX itself, so "inbox" is tried against it only as written.
TEST(ListPattern, InboxInAnyCase) {
  EXPECT_TRUE(list_name_matches("inbox", "INBOX"));
  EXPECT_TRUE(list_name_matches("Inb*", "INBOX"));
  EXPECT_TRUE(list_name_matches("inb%", "INBOX"));
  EXPECT_FALSE(list_name_matches("inbox", "INBOX/sub"));
  EXPECT_FALSE(list_name_matches("work", "Work"));
}

TEST(ListPattern, HostilePatternsEndWithinTheStepCap) {
  // Alternating wildcards and letters that never quite match make plain
  // backtracking explode; the cap ends it with "no match".
  std::string pattern;
  // Forty "%a" groups against a thousand letters can be split in a huge number of ways. The name
  // has no "b" at its end, so false is also the true answer here.
  for (int i = 0; i < 40; ++i) pattern += "%a";
  pattern += "b";
  std::string name(1000, 'a');
  EXPECT_FALSE(list_matches(pattern, name));
  std::string star_pattern;
  for (int i = 0; i < 40; ++i) star_pattern += "*a";
  EXPECT_FALSE(list_matches(star_pattern + "b", name));
  // Without the final "b" the same forty stars do match. This guards the other side of the cap: a
  // long pattern that can match must be decided before the steps run out.
  EXPECT_TRUE(list_matches(star_pattern, name));
}

TEST(ListCommand, ParsesEveryForm) {
  {
    auto r = std::get<ListRequest>(parse_list_command("\"\" \"*\""));
    EXPECT_EQ(r.reference, "");
    EXPECT_EQ(r.patterns, std::vector<std::string>{"*"});
    EXPECT_FALSE(r.status_items || r.select_subscribed || r.recursive_match || r.return_subscribed);
  }
  {
    // Option words are read in any case, REMOTE and CHILDREN are accepted without setting a field,
    // and text after the RETURN list is ignored.
    auto r = std::get<ListRequest>(parse_list_command(
        "(subscribed RecursiveMatch REMOTE) Work/ (\"%\" \"a b\" x) return (children SUBSCRIBED status (messages "
        "UNSEEN messages)) trailing"));
    EXPECT_EQ(r.reference, "Work/");
    EXPECT_EQ(r.patterns, (std::vector<std::string>{"%", "a b", "x"}));
    EXPECT_TRUE(r.select_subscribed && r.recursive_match && r.return_subscribed);
    // ASSERT stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(r.status_items);
    // The repeated MESSAGES collapses to one item in LIST, whereas the STATUS command keeps
    // duplicates.
    EXPECT_EQ(*r.status_items, (std::vector<StatusItem>{StatusItem::Messages, StatusItem::Unseen}));
  }
  {
    // The last STATUS option wins; an empty RETURN list is fine.
    auto r = std::get<ListRequest>(parse_list_command("\"\" * RETURN (STATUS (SIZE) STATUS (DELETED))"));
    // The second STATUS list replaces the first and is not merged with it, so SIZE is gone.
    EXPECT_EQ(*r.status_items, std::vector<StatusItem>{StatusItem::Deleted});
    EXPECT_TRUE(std::holds_alternative<ListRequest>(parse_list_command("\"\" * RETURN ()")));
    EXPECT_TRUE(std::holds_alternative<ListRequest>(parse_list_command("() \"\" \"\"")));
  }
}

// The rows also fix the spelling of echoed words: "myrights" comes back in upper case, while the
// STATUS item "bogus" comes back as written.
TEST(ListCommand, RefusalTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"(SUBSCRIBED \"\" *", "unbalanced LIST selection options"},
      {"(FOO) \"\" *", "unsupported LIST selection option FOO"},
      {"(recursivematch remote) \"\" *", "RECURSIVEMATCH must accompany another selection option"},
      {"", "LIST needs a reference name"},
      {"\"unclosed", "LIST needs a reference name"},
      {"\"\" (* %", "unbalanced LIST pattern list"},
      {"\"\" ()", "LIST needs at least one pattern"},
      {"\"\"", "LIST needs a mailbox pattern"},
      {"\"\" * extra", "unexpected LIST argument extra"},
      {"\"\" * RETURN", "RETURN needs a parenthesised list"},
      {"\"\" * RETURN (CHILDREN", "unbalanced LIST RETURN options"},
      {"\"\" * RETURN (STATUS)", "STATUS return option needs an item list"},
      {"\"\" * RETURN (STATUS (MESSAGES)", "unbalanced LIST RETURN options"},
      {"\"\" * RETURN (STATUS (bogus))", "unknown STATUS item bogus"},
      {"\"\" * RETURN (STATUS ())", "STATUS return option needs at least one item"},
      {"\"\" * RETURN (myrights)", "unsupported LIST return option MYRIGHTS"},
  };
  for (const auto& [args, text] : cases) {
    auto r = parse_list_command(args);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << args;
    EXPECT_EQ(std::get<std::string>(r), text) << args;
  }
}

// The item list goes from the parser straight into the response, so order and duplicates must
// survive both steps.
TEST(Status, ParsesAndRenders) {
  auto r = std::get<StatusRequest>(parse_status_request("\"My Box\" (messages UNSEEN uidnext messages)"));
  EXPECT_EQ(r.mailbox, "My Box");
  EXPECT_EQ(r.items, (std::vector<StatusItem>{StatusItem::Messages, StatusItem::Unseen, StatusItem::Uidnext,
                                              StatusItem::Messages}));
  // Counters start at zero, which is why SIZE, not set below, is rendered as 0.
  StatusValues v;
  v[StatusItem::Messages] = 12;
  v[StatusItem::Unseen] = 3;
  v[StatusItem::Uidnext] = 40;
  EXPECT_EQ(status_response("INBOX", r.items, v), "* STATUS \"INBOX\" (MESSAGES 12 UNSEEN 3 UIDNEXT 40 MESSAGES 12)\r\n");
  // The letter U+00C4 takes two octets in UTF-8, hence the literal "{2}" followed by CRLF and the
  // raw octets.
  EXPECT_EQ(status_response("\u00C4", {StatusItem::Size}, v), "* STATUS {2}\r\n\u00C4 (SIZE 0)\r\n");

  // "INBOX )(" holds both parentheses in the wrong order, so finding the two characters is not
  // enough to accept the list.
  const std::pair<std::string, std::string> bad[] = {
      {"INBOX ()", "STATUS needs at least one item"},
      {"INBOX MESSAGES", "STATUS needs a parenthesised item list"},
      {"INBOX )(", "STATUS needs a parenthesised item list"},
      {"(MESSAGES)", "STATUS needs a mailbox"},
      {"\"\" (MESSAGES)", "STATUS needs a mailbox"},
      {"INBOX (MESSAGES Bogus)", "unknown STATUS item Bogus"},
  };
  for (const auto& [args, text] : bad) EXPECT_EQ(std::get<std::string>(parse_status_request(args)), text) << args;
}

// Names and attributes lose their quotes and keep their backslash; the mapping to a stored role is
// a separate call, so an attribute without a role still parses.
TEST(Create, ParsesUseListAndRoles) {
  auto a = std::get<CreateArgs>(parse_create_args("\"Old Sent\" (use (\\Sent))"));
  EXPECT_EQ(a.name, "Old Sent");
  EXPECT_EQ(a.uses, std::vector<std::string>{"\\Sent"});
  auto b = std::get<CreateArgs>(parse_create_args("Plain"));
  EXPECT_EQ(b.name, "Plain");
  EXPECT_TRUE(b.uses.empty());
  EXPECT_EQ(std::get<std::string>(parse_create_args("")), "CREATE needs a mailbox name");
  EXPECT_EQ(std::get<std::string>(parse_create_args("X (USE ())")), "empty USE list");
  EXPECT_EQ(std::get<std::string>(parse_create_args("X (USE \\Sent)")), "malformed USE list");

  EXPECT_EQ(role_for_use_attribute("\\sent"), "sent");
  EXPECT_EQ(role_for_use_attribute("\\SENT"), "sent");
  EXPECT_EQ(role_for_use_attribute("\\Archive"), "archive");
  // No role is a regular answer, which create_cmd turns into a USEATTR refusal.
  EXPECT_EQ(role_for_use_attribute("\\Flagged"), std::nullopt);
  EXPECT_EQ(role_for_use_attribute("\\All"), std::nullopt);
}

}  // namespace
}  // namespace mirvak::imap
