/*
 * Checks the set functions and permanent_flags against exact results, and the wording and logging
 * of store_refusal, which server.cpp defines. No server or store is started: inputs are literals,
 * and a log capture stands in for reading the daemon's log. The set texts run through
 * parse_seq_set first, and in_set is then tried on a parsed set.
 */
#include "imap/sequence_set.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "imap/session_internal.hpp"

namespace mirvak::imap {
namespace {

TEST(SequenceSet, ParsesAgainstHighest) {
  struct Case {
    std::string text;
    std::uint64_t highest;
    std::optional<SeqSet> want;
  } cases[] = {
      // An empty mailbox makes every text a valid, empty set.
      {"1:*", 0, SeqSet{}},
      {"", 0, SeqSet{}},
      {"0", 0, SeqSet{}},
      {"junk", 0, SeqSet{}},
      {"1:*", 10, SeqSet{{1, 10}}},
      {"*", 10, SeqSet{{10, 10}}},
      {"5:3", 10, SeqSet{{3, 5}}},
      {"*:4", 10, SeqSet{{4, 10}}},
      {"12", 10, SeqSet{{12, 10}}},
      {"3:20", 10, SeqSet{{3, 10}}},
      {"+5", 10, SeqSet{{5, 5}}},
      {" 1 , 2:3 ", 10, SeqSet{{1, 1}, {2, 3}}},
      {"2,1,2", 10, SeqSet{{2, 2}, {1, 1}, {2, 2}}},
      {"18446744073709551615", 10, SeqSet{{18446744073709551615ULL, 10}}},
      {"1,,2", 10, std::nullopt},
      {",1", 10, std::nullopt},
      {"1,", 10, std::nullopt},
      {"", 10, std::nullopt},
      {" ", 10, std::nullopt},
      {"0", 10, std::nullopt},
      {"0:5", 10, std::nullopt},
      {"1:0", 10, std::nullopt},
      {"-5", 10, std::nullopt},
      {"+", 10, std::nullopt},
      {"1:2:3", 10, std::nullopt},
      {"1-3", 10, std::nullopt},
      {"a", 10, std::nullopt},
      {"1 :3", 10, std::nullopt},
      {"1: 3", 10, std::nullopt},
      {"18446744073709551616", 10, std::nullopt},
      {"99999999999999999999", 10, std::nullopt},
      {"1,x", 10, std::nullopt},
  };
  // The comparison covers order and duplicates, so "2,1,2" must come back as three ranges. It also
  // tells a refused text (no value) from a valid set without ranges.
  for (const auto& c : cases) EXPECT_EQ(parse_seq_set(c.text, c.highest), c.want) << '"' << c.text << '"';
}

TEST(SequenceSet, MembershipAndUidText) {
  // With 10 as the highest number, "12" is stored as (12, 10), which holds nothing; the loop
  // therefore runs up to 12 to show that 12 is no member.
  auto set = parse_seq_set("12,2:4,7", 10);
  ASSERT_TRUE(set);
  std::vector<std::uint64_t> members;
  for (std::uint64_t n = 0; n <= 12; ++n)
    if (in_set(*set, n)) members.push_back(n);
  EXPECT_EQ(members, (std::vector<std::uint64_t>{2, 3, 4, 7}));
  EXPECT_FALSE(in_set({}, 1));
  EXPECT_EQ(uid_set_string({7}), "7");
  EXPECT_EQ(uid_set_string({4, 5, 6}), "4,5,6");
  EXPECT_EQ(uid_set_string({}), "");
}

TEST(SequenceSet, PermanentFlagsFollowRights) {
  using R = store::Rights;
  EXPECT_EQ(permanent_flags(R::full(), true), "\\Seen \\Answered \\Flagged \\Draft \\Deleted \\*");
  EXPECT_EQ(permanent_flags(R::parse_lenient("lrs"), true), "\\Seen");
  EXPECT_EQ(permanent_flags(R::parse_lenient("lrt"), true), "\\Deleted");
  // Writable, yet the list is empty: the insert right alone lets no flag be changed.
  EXPECT_EQ(permanent_flags(R::parse_lenient("lri"), true), "");
  EXPECT_EQ(permanent_flags(R::full(), false), "");
}

TEST(SequenceSet, StoreRefusalTexts) {
  using store::StoreError;
  // Must exist before the first store_refusal call, since the log counts below are read from it.
  core::log::Capture cap;
  struct Case {
    StoreError error;
    std::string want;
  } cases[] = {
      {StoreError::policy(false, "451 4.3.2 mailbox temporarily unavailable, try later"),
       "NO [UNAVAILABLE] mailbox temporarily unavailable, try later"},
      {StoreError::policy(false, " paused "), "NO [UNAVAILABLE] paused"},
      {StoreError::policy(true, "[OVERQUOTA] quota exceeded"), "NO [OVERQUOTA] quota exceeded"},
  };
  // For a temporary refusal the text up to the first blank goes, then leading digits and dots:
  // "451 4.3.2 mailbox" becomes "mailbox". A permanent one keeps its text whole, bracketed code
  // included.
  for (const auto& c : cases) EXPECT_EQ(store_refusal(c.error), c.want);
  EXPECT_EQ(cap.count("storage operation failed"), 0u);
  // An error that is no policy refusal gets a fixed text, so its detail reaches the log but not
  // the client.
  EXPECT_EQ(store_refusal(StoreError::fdb("transaction_too_old secret detail")), "NO storage error");
  auto warned = cap.find("storage operation failed");
  // Stops the test here on a wrong count, as warned[0] is read next.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, core::log::Level::warn);
  ASSERT_NE(warned[0].field("error"), nullptr);
}

}  // namespace
}  // namespace mirvak::imap
