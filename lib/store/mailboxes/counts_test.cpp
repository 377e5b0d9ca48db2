/*
 * Exercises the store's account and mailbox counts by writing raw records through the fixture and
 * reading them back with the Store methods. Planting keys directly lets the tests use states such
 * as a truncated quota record or a negative counter. Thread pointers and the message count hint
 * each give no value until their store setting is switched on, so those tests check before and
 * after.
 */
#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "store/mailboxes/mailbox.hpp"
#include "store/store.hpp"
#include "store/testing/store_fixture.hpp"

namespace mirvak::store {
namespace {

using testing::StoreTest;

class Counts : public StoreTest {};

TEST_F(Counts, QuotaUsedReadsTheUsageCounter) {
  EXPECT_EQ(*run(store_.quota_used("t", "a")), 0u);
  put({{Keyspace::quota("t", "a"), core::le64(12345)}});
  EXPECT_EQ(*run(store_.quota_used("t", "a")), 12345u);
  EXPECT_EQ(*run(store_.quota_used("t", "b")), 0u);
  // Three bytes cannot hold the 8-byte counter, so the read must fail rather than report a small
  // number.
  put({{Keyspace::quota("t", "a"), std::string("\x01\x02\x03", 3)}});
  EXPECT_FALSE(run(store_.quota_used("t", "a")));
}

TEST_F(Counts, FlaggedUidsMatchWholeWordsWithinTheLimit) {
  // UID 2 holds a longer word that merely starts with \Seen, UID 300 needs more than one octet in
  // its key, and the last row belongs to another mailbox.
  put({{Keyspace::message_flags("t", "a", "M", 1), "\\Seen"},
       {Keyspace::message_flags("t", "a", "M", 2), "\\Seenx $a"},
       {Keyspace::message_flags("t", "a", "M", 3), "$x \\Seen"},
       {Keyspace::message_flags("t", "a", "M", 300), "\\Seen"},
       {Keyspace::message_flags("t", "a", "N", 4), "\\Seen"}});
  EXPECT_EQ(*run(store_.flagged_uids("t", "a", "M", "\\Seen", 100)), (std::vector<std::uint64_t>{1, 3, 300}));
  // The limit counts records read: UIDs 1 and 2 are examined and only 1 matches, so UID 3 is never
  // reached.
  EXPECT_EQ(*run(store_.flagged_uids("t", "a", "M", "\\Seen", 2)), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(run(store_.flagged_uids("t", "a", "M", "\\Seen", 0))->empty());
}

TEST_F(Counts, ThreadPointersNeedThreadingAndAFewEnoughMessages) {
  put({{Keyspace::message_thread("t", "a", "M", 1), "T1"},
       {Keyspace::message_thread("t", "a", "M", 2), "T1"},
       {Keyspace::message_thread("t", "a", "M", 260), "T2"}});
  EXPECT_FALSE(*run(store_.mailbox_thread_pointers("t", "a", "M", 10)));
  store_.set_threads(ThreadMode::On);
  auto all = run(store_.mailbox_thread_pointers("t", "a", "M", 3));
  ASSERT_TRUE(all && *all);
  EXPECT_EQ(**all, (ThreadPointers{{1, "T1"}, {2, "T1"}, {260, "T2"}}));
  // Three messages exceed a limit of 2, so the answer is no value, not the first two pairs.
  EXPECT_FALSE(*run(store_.mailbox_thread_pointers("t", "a", "M", 2)));
  // An empty mailbox gives a present but empty list, which differs from no value.
  EXPECT_TRUE((*run(store_.mailbox_thread_pointers("t", "a", "Empty", 0)))->empty());
}

TEST_F(Counts, AccountMessageCountHintSumsTheCountersWhenTrusted) {
  EXPECT_FALSE(*run(store_.account_message_count_hint("t", "a")));
  store_.set_trust_counts(true);
  ASSERT_TRUE(run(store_.create_mailbox("t", "a", "Box", MailboxMeta{})));
  ASSERT_TRUE(run(store_.create_mailbox("t", "a", "Work", MailboxMeta{})));
  // The cast stores the bit pattern of -2. The reader takes it as signed and ignores it, so the
  // hint is 5 and not 3.
  put({{Keyspace::message_count("t", "a", "Box"), core::le64(5)},
       {Keyspace::message_count("t", "a", "Work"), core::le64(static_cast<std::uint64_t>(-2))}});
  auto hint = run(store_.account_message_count_hint("t", "a"));
  ASSERT_TRUE(hint && *hint);
  EXPECT_EQ(**hint, 5u);
}

}  // namespace
}  // namespace mirvak::store
