/*
 * Drives the mailbox operations of the store against the fixture's database and checks both their
 * answers and the records they leave behind. The fixture class wraps the repeated calls, with
 * tenant "t" and account "a", and its read helpers record a test failure when the store answers an
 * error. Tests seed records directly with put, call the store through run and look at keys with
 * get, so the stored form is checked apart from the public answer. Steps within a test build on
 * each other: later expectations count on the mailboxes, states and notices that earlier lines
 * produced.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "store/testing/store_fixture.hpp"

namespace mirvak::store {
namespace {

using testing::StoreTest;
using testing::TenantFence;

class MailboxRecords : public StoreTest {
 protected:
  bool exists(const std::string& path) {
    auto r = run(store_.mailbox_exists("t", "a", path));
    // The streamed text is evaluated only when the check fails, so r.error() is not touched on a
    // good result.
    EXPECT_TRUE(r) << r.error().to_string();
    // A failed read also comes out as false, but the failure is already recorded, so an
    // EXPECT_FALSE on this helper cannot hide an error.
    return r && *r;
  }
  std::vector<std::string> names(std::uint64_t max = 512) {
    auto r = run(store_.mailbox_names("t", "a", max));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::vector<std::string>{};
  }
  std::expected<std::vector<std::string>, MailboxOpError> tree(const std::string& path,
                                                               std::uint64_t held = 0) {
    // The result is handed back unchecked so that tests can look at refusals; held is the number
    // of mailboxes the caller says the account already has.
    return run(store_.create_mailbox_tree("t", "a", path, held, MailboxMeta{}));
  }
  MailboxMeta meta(const std::string& path) {
    auto r = run(store_.mailbox_metas("t", "a", std::vector<std::string>{path}));
    EXPECT_TRUE(r);
    // One path was asked for, so its answer is at index 0. An absent record goes in as nullopt and
    // decodes to the default metadata.
    return MailboxMeta::decode(r && r->at(0) ? std::optional<std::string_view>(*r->at(0))
                                             : std::nullopt);
  }
};

TEST_F(MailboxRecords, ExistenceFollowsRecordsAndInboxAlwaysExists) {
  for (std::string_view inbox : {"INBOX", "inbox", "Inbox"}) EXPECT_TRUE(exists(std::string(inbox)));
  EXPECT_FALSE(exists("INBOX/x"));
  EXPECT_FALSE(exists("Work"));
  // Any record below the mailbox key makes it exist, not only metadata; a
  // longer name sharing the prefix does not.
  put({{Keyspace::message("t", "a", "Work", 1), std::string(40, 'm')}});
  EXPECT_TRUE(exists("Work"));
  EXPECT_FALSE(exists("Wor"));
  EXPECT_FALSE(exists("Work/x"));
  put({{Keyspace::mailbox_meta("t", "a", "INBOX/x"), MailboxMeta{}.encode()}});
  EXPECT_TRUE(exists("INBOX/x"));
  // The explicit length keeps the embedded zero byte; without it the string would end after "a"
  // and be a valid account name.
  EXPECT_EQ(run(store_.mailbox_exists("t", std::string("a\0b", 3), "x")).error().kind(),
            StoreError::Kind::Invalid);
}

TEST_F(MailboxRecords, CreateTreeMakesMissingParentsOnly) {
  EXPECT_EQ(tree("a/b/c"), (std::vector<std::string>{"a", "a/b", "a/b/c"}));
  EXPECT_EQ(meta("a/b"), MailboxMeta{});
  EXPECT_EQ(tree("x/y"), (std::vector<std::string>{"x", "x/y"}));
  // x and x/y exist from the call above, so the answer names just the two levels that were added,
  // parent first.
  EXPECT_EQ(tree("x/y/z/w"), (std::vector<std::string>{"x/y/z", "x/y/z/w"}));

  // Taken before the refused calls and compared after them: a refusal that wrote something would
  // raise the state.
  const std::uint64_t before = state("t", "a");
  EXPECT_EQ(tree("a/b/c").error().kind(), MailboxOpError::Kind::AlreadyExists);
  EXPECT_EQ(tree("INBOX").error().kind(), MailboxOpError::Kind::AlreadyExists);
  EXPECT_EQ(tree("iNbOx").error().kind(), MailboxOpError::Kind::AlreadyExists);
  EXPECT_EQ(state("t", "a"), before) << "refusals write nothing";

  // The count limit is checked before the existence test.
  EXPECT_EQ(tree("a/b/c", 512).error().kind(), MailboxOpError::Kind::TooManyMailboxes);
  // 511 held plus one new mailbox reaches 512, which is still allowed.
  EXPECT_TRUE(tree("n1", 511));
  auto bad = tree("a//b");
  EXPECT_EQ(bad.error().to_string(), "a mailbox path may not contain an empty segment");

  // The INBOX counts as existing: no metadata is written for it.
  EXPECT_EQ(tree("INBOX/Archive"), (std::vector<std::string>{"INBOX/Archive"}));
  // The parent "inbox" is recognised as the INBOX in this spelling too, yet the child's path keeps
  // the spelling it was given.
  EXPECT_EQ(tree("inbox/Sent"), (std::vector<std::string>{"inbox/Sent"}));
  EXPECT_FALSE(get(Keyspace::mailbox_meta("t", "a", "INBOX")));
  EXPECT_FALSE(get(Keyspace::mailbox_meta("t", "a", "inbox")));
}

TEST_F(MailboxRecords, InboxIsStoredUnderOneSpelling) {
  ASSERT_TRUE(run(store_.put_mailbox_meta("t", "a", "inbox", MailboxMeta::with_role("inbox").encode())));
  EXPECT_TRUE(get(Keyspace::mailbox_meta("t", "a", "INBOX")));
  EXPECT_FALSE(get(Keyspace::mailbox_meta("t", "a", "inbox")));
  // A third spelling must update the record written through "inbox": the role set there has to
  // survive next to the new subscription mark.
  ASSERT_TRUE(run(store_.set_mailbox_subscribed("t", "a", "Inbox", false)));
  EXPECT_EQ(meta("INBOX"), (MailboxMeta{"inbox", std::nullopt, false}));
  EXPECT_EQ(names(), std::vector<std::string>{"INBOX"});
}

TEST_F(MailboxRecords, MetadataWritesRaiseStateAndNotify) {
  auto first = run(store_.put_mailbox_meta("t", "a", "A", "raw bytes"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  // The second write goes to another mailbox and still answers 2, so the state number belongs to
  // the account and not to one mailbox.
  EXPECT_EQ(*run(store_.put_mailbox_meta("t", "a", "B", "{}")), 2u);
  EXPECT_EQ(bus_->count(), 2u);
  // The bytes are stored as given; they need not be valid metadata.
  EXPECT_EQ(get(Keyspace::mailbox_meta("t", "a", "A")), "raw bytes");

  // Order and duplicates of the request are kept; absent paths read absent.
  auto metas = run(store_.mailbox_metas("t", "a", {"B", "none", "A", "B"}));
  ASSERT_TRUE(metas);
  EXPECT_EQ(*metas, (std::vector<std::optional<std::string>>{"{}", std::nullopt, "raw bytes", "{}"}));
  EXPECT_TRUE(run(store_.mailbox_metas("t", "a", {}))->empty());

  // A value the database could not hold is refused before the transaction.
  auto big = run(store_.put_mailbox_meta("t", "a", "A", std::string(100001, 'x')));
  EXPECT_EQ(big.error().kind(), StoreError::Kind::TooLarge);
}

TEST_F(MailboxRecords, SubscriptionKeepsRoleAndSortOrder) {
  // The members are role, sort order and subscription, in this order.
  MailboxMeta m{"archive", 7, std::nullopt};
  ASSERT_TRUE(run(store_.create_mailbox("t", "a", "Old", m)));
  ASSERT_TRUE(run(store_.set_mailbox_subscribed("t", "a", "Old", true)));
  EXPECT_EQ(meta("Old"), (MailboxMeta{"archive", 7, true}));
  // Without any record the mark creates the metadata, and the mailbox exists.
  EXPECT_FALSE(exists("Fresh"));
  // Even a mark of "not subscribed" writes a record, and that record is what makes the mailbox
  // exist.
  ASSERT_TRUE(run(store_.set_mailbox_subscribed("t", "a", "Fresh", false)));
  EXPECT_TRUE(exists("Fresh"));
  EXPECT_EQ(get(Keyspace::mailbox_meta("t", "a", "Fresh")),
            R"({"isSubscribed":false,"role":null,"sortOrder":null})");
  EXPECT_EQ(run(store_.set_mailbox_subscribed("t", "a", "/x", true)).error().to_string(),
            "a mailbox path may not contain an empty segment");
}

TEST_F(MailboxRecords, NamesListInByteOrderOneKeyPerMailbox) {
  // Created out of order, so that the sorted listing below cannot come from the order of
  // insertion.
  for (const char* p : {"B", "A/B", "A"}) ASSERT_TRUE(run(store_.create_mailbox("t", "a", p, {})));
  // Many records of one mailbox are jumped over; another account is not seen.
  for (std::uint64_t uid = 1; uid <= 50; ++uid)
    put({{Keyspace::message("t", "a", "A", uid), std::string(40, 'm')},
         {Keyspace::message_flags("t", "a", "A", uid), "\\Seen"}});
  put({{Keyspace::mailbox_meta("t", "other", "C"), "{}"}});
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "A/B", "B"}));
  EXPECT_EQ(names(2), (std::vector<std::string>{"A", "A/B"}));
  // A maximum of zero means no names, not an unlimited listing.
  EXPECT_TRUE(names(0).empty());
  // A UID counter alone is enough for a mailbox to be listed. The INBOX was missing from the list
  // above although exists() would have said true.
  put({{Keyspace::uid_counter("t", "a", "INBOX"), core::be64(2)}});
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "A/B", "B", "INBOX"}));
}

TEST_F(MailboxRecords, SpecialUseCreatesMissingRolesOnce) {
  // A mailbox called Junk that carries another role is left alone.
  ASSERT_TRUE(run(store_.create_mailbox("t", "a", "Junk", MailboxMeta::with_role("archive"))));
  // The roles passed in are skipped, so Sent and Trash wait for the next call. Junk is not made
  // because its name is taken, and Archive is made although the mailbox Junk carries that role.
  auto made = run(store_.ensure_special_use("t", "a", {"sent", "trash"}));
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (std::vector<std::string>{"Archive", "Drafts"}));
  EXPECT_EQ(meta("Drafts"), MailboxMeta::with_role("drafts"));
  auto again = run(store_.ensure_special_use("t", "a", {}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<std::string>{"Sent", "Trash"}));
  EXPECT_TRUE(run(store_.ensure_special_use("t", "a", {}))->empty());
}

TEST_F(MailboxRecords, FencedTenantWritesNothing) {
  // The fence covers tenant "t" alone; the last line of the test shows that "t2" can still write.
  ASSERT_TRUE(store_.install_write_fence(std::make_shared<TenantFence>(std::vector<std::string>{"t"})));
  auto put_meta = run(store_.put_mailbox_meta("t", "a", "A", "{}"));
  ASSERT_FALSE(put_meta);
  EXPECT_EQ(put_meta.error().to_string(), "451 4.3.2 mailbox temporarily unavailable, try later");
  EXPECT_FALSE(put_meta.error().permanent());
  auto create = run(store_.create_mailbox_tree("t", "a", "x/y", 0, {}));
  ASSERT_FALSE(create);
  // The tree call wraps the store's refusal in its own error type, hence the kind Store here and
  // Policy in the next check.
  EXPECT_EQ(create.error().kind(), MailboxOpError::Kind::Store);
  EXPECT_EQ(run(store_.ensure_special_use("t", "a", {})).error().kind(), StoreError::Kind::Policy);
  EXPECT_TRUE(below(Keyspace::account("t", "a")).empty());
  EXPECT_EQ(bus_->count(), 0u);
  EXPECT_TRUE(run(store_.put_mailbox_meta("t2", "a", "A", "{}")));
}

}  // namespace
}  // namespace mirvak::store
