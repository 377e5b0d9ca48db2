/*
 * Exercises the ACL methods against a real store, mostly as tenant "t" and owner "o". Tests make
 * grants through the store's own calls and use put to plant what those calls would not write, such
 * as broken values, old timestamps or rows beyond a cap. They then compare the returned rights
 * with the raw rows, the index entries, the state counter and the number of pushes. The
 * concurrency test opens a separate database with slowed writes, since it depends on two
 * transactions overlapping.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "net/runtime.hpp"

#include "core/log.hpp"
#include "store/testing/store_fixture.hpp"
#include "store/keys/values.hpp"

namespace mirvak::store {
namespace {

using testing::StoreTest;
using testing::TenantFence;

// The parse result is dereferenced unchecked, so these two helpers may only be given text that
// parses.
Rights rights(std::string_view letters) { return *Rights::parse_strict(letters); }
AclChange change(std::string_view text) { return *AclChange::parse(text); }

class MailboxAcl : public StoreTest {
 protected:
  std::expected<Rights, StoreError> grant(const std::string& mailbox, const std::string& who,
                                          std::string_view text, const std::string& owner = "o") {
    return run(store_.set_acl("t", owner, mailbox, who, who + "@example.org", owner, change(text)));
  }
  Rights rights_of(const std::string& mailbox, const std::string& who) {
    auto r = run(store_.mailbox_rights("t", "o", mailbox, who, who + "@example.org"));
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : Rights::none();
  }
  std::optional<std::string> row(const std::string& mailbox, const std::string& who) {
    return get(Keyspace::mailbox_acl("t", "o", mailbox, who));
  }
  // Reads the entry from the grantee's side, so the arguments are in the opposite order to row.
  // Both helpers look only at owner "o".
  std::optional<std::string> index(const std::string& who, const std::string& mailbox) {
    return get(Keyspace::shared_with("t", who, "o", mailbox));
  }
};

TEST_F(MailboxAcl, GrantRemoveAndReplace) {
  // Checked before any grant exists, which shows that the owner's rights don't come from a row.
  EXPECT_EQ(rights_of("Shared", "o"), Rights::full());

  const auto before = static_cast<std::int64_t>(now_secs());
  auto granted = grant("Shared", "bob", "+lr");
  ASSERT_TRUE(granted) << granted.error().to_string();
  EXPECT_EQ(*granted, rights("lr"));
  auto entry = AclEntry::decode(*row("Shared", "bob"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->identifier, "bob");
  EXPECT_EQ(entry->principal, "bob@example.org");
  EXPECT_EQ(entry->rights_text, "lr");
  EXPECT_EQ(entry->granted_by, "o");
  // The store reads its own clock after `before` was taken, so only a lower bound can be tested.
  EXPECT_GE(entry->granted_at, before);
  EXPECT_EQ(index("bob", "Shared"), "");
  EXPECT_EQ(state("t", "o"), 1u);
  EXPECT_EQ(bus_->count(), 1u);
  EXPECT_EQ(rights_of("Shared", "bob"), rights("lr"));
  EXPECT_EQ(rights_of("Shared", "carol"), Rights::none());

  // Replace keeps the first grant's time and takes the new principal.
  put({{Keyspace::mailbox_acl("t", "o", "Shared", "bob"),
        *AclEntry{"bob", "bob@example.org", "lr", "o", 1000}.encode()}});
  ASSERT_TRUE(run(store_.set_acl("t", "o", "Shared", "bob", "bob@new.example", "admin", change("lrsw"))));
  entry = AclEntry::decode(*row("Shared", "bob"));
  EXPECT_EQ(*entry, (AclEntry{"bob", "bob@new.example", "lrsw", "admin", 1000}));

  // Removing everything removes row and index entry, and still counts.
  auto gone = run(store_.set_acl("t", "o", "Shared", "bob", "bob@new.example", "o", change("-lrswc")));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  EXPECT_FALSE(row("Shared", "bob"));
  EXPECT_FALSE(index("bob", "Shared"));
  // Three changes went through the store, namely the grant, the replacement and the removal, and
  // each raised the state and sent a push once.
  EXPECT_EQ(state("t", "o"), 3u);
  EXPECT_EQ(bus_->count(), 3u);

  auto own = grant("Shared", "o", "lr");
  EXPECT_EQ(own.error().to_string(),
            "invalid argument: an account already holds every right over its own mailboxes");
  // The length is given explicitly because the string would otherwise end at its embedded zero
  // byte. A text like this is refused as invalid before it becomes part of a key.
  EXPECT_EQ(run(store_.set_acl("t", "o", "S", std::string("b\0b", 3), "p", "o", change("l")))
                .error().kind(),
            StoreError::Kind::Invalid);
}

TEST_F(MailboxAcl, RowsGrantOnlyTheirPrincipal) {
  ASSERT_TRUE(grant("Shared", "bob", "lrs"));
  ASSERT_TRUE(grant("Other", "bob", "l"));
  put({{Keyspace::mailbox_acl("t", "o", "Broken", "bob"), "not json"}});
  core::log::Capture capture(core::log::Level::warn);
  auto r = run(store_.mailbox_rights("t", "o", "Shared", "bob", "someone@else.example"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto stale = capture.find("stale ACL row names a principal that no longer holds this address");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(*stale[0].field("viewer"), "bob");
  EXPECT_EQ(rights_of("Broken", "bob"), Rights::none());

  capture.clear();
  // The owned mailbox stands in the middle on purpose. Its slot is empty, and the four others use
  // keys 0 to 3, so an answer taken by input position instead of by slot would be shifted from the
  // third place on.
  auto many = run(store_.mailbox_rights_many(
      "t", "bob", "bob@example.org",
      {{"o", "Shared"}, {"bob", "Mine"}, {"o", "None"}, {"o", "Other"}, {"o", "Broken"}}));
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, (std::vector<Rights>{rights("lrs"), Rights::full(), Rights::none(), rights("l"),
                                        Rights::none()}));
  auto wrong = run(store_.mailbox_rights_many("t", "bob", "x@y", {{"o", "Shared"}}));
  EXPECT_EQ(*wrong, std::vector<Rights>{Rights::none()});
  // The batched lookup refused a stale row just above, yet it logs nothing, unlike the single
  // lookup.
  EXPECT_EQ(capture.count("stale ACL row names a principal that no longer holds this address"), 0u);
  // An empty list must give an empty answer and not an error.
  EXPECT_TRUE(run(store_.mailbox_rights_many("t", "bob", "p", {}))->empty());
}

TEST_F(MailboxAcl, DeleteCountsEvenWithoutRow) {
  ASSERT_TRUE(grant("Shared", "bob", "lr"));
  EXPECT_EQ(run(store_.delete_acl("t", "o", "Shared", "bob")), true);
  EXPECT_FALSE(row("Shared", "bob"));
  EXPECT_FALSE(index("bob", "Shared"));
  EXPECT_EQ(run(store_.delete_acl("t", "o", "Shared", "bob")), false);
  // The grant, the delete that found a row and the delete that found none count one each, although
  // the last returned false.
  EXPECT_EQ(state("t", "o"), 3u);
  EXPECT_EQ(bus_->count(), 3u);
}

TEST_F(MailboxAcl, ClearRemovesEveryRowSoANewMailboxStartsBare) {
  ASSERT_TRUE(grant("Team", "bob", "lr"));
  ASSERT_TRUE(grant("Team", "carol", "lrsw"));
  // An unreadable row with a proper index entry. The listing must skip it, while the clear must
  // remove both keys.
  put({{Keyspace::mailbox_acl("t", "o", "Team", "dave"), "{broken"},
       {Keyspace::shared_with("t", "dave", "o", "Team"), ""}});
  auto listed = run(store_.get_acl("t", "o", "Team"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].identifier, "bob");
  EXPECT_EQ((*listed)[1].identifier, "carol");

  auto cleared = run(store_.clear_acl("t", "o", "Team"));
  ASSERT_TRUE(cleared);
  // Three rows are counted although the listing showed two, because the clear goes by keys and
  // doesn't decode values.
  EXPECT_EQ(*cleared, 3u);
  EXPECT_TRUE(below(Keyspace::mailbox_acl_prefix("t", "o", "Team")).empty());
  for (const char* who : {"bob", "carol", "dave"}) EXPECT_FALSE(index(who, "Team")) << who;
  // A mailbox created later under the same name grants nothing.
  ASSERT_TRUE(run(store_.create_mailbox("t", "o", "Team", {})));
  EXPECT_EQ(rights_of("Team", "bob"), Rights::none());
  EXPECT_TRUE(run(store_.shared_with("t", "bob"))->empty());
  // Nothing is left in the range, so the first batch is already empty and the count is zero.
  EXPECT_EQ(*run(store_.clear_acl("t", "o", "Team")), 0u);
}

TEST_F(MailboxAcl, CopyAndMoveCarryRowsAndIndexValues) {
  ASSERT_TRUE(grant("From", "bob", "lr"));
  ASSERT_TRUE(grant("From", "carol", "lrs"));
  // Replaces the value of bob's index entry so that the copy has something recognisable to carry
  // over.
  put({{Keyspace::shared_with("t", "bob", "o", "From"), "label"}});
  ASSERT_TRUE(grant("To", "erin", "l"));
  // carol's index entry is missing: the copy writes an empty one.
  ASSERT_TRUE(run([](Store s) -> boost::asio::awaitable<std::expected<bool, StoreError>> {
    co_return co_await s.db().run(
        [&](kv::Transaction& tr) -> boost::asio::awaitable<std::expected<bool, StoreError>> {
          tr.clear(Keyspace::shared_with("t", "carol", "o", "From"));
          co_return true;
        });
  }(store_)));

  auto copied = run(store_.copy_acl("t", "o", "From", "To"));
  ASSERT_TRUE(copied);
  // Only bob and carol come from the source. The grant that erin already had at the destination is
  // untouched and not part of the count.
  EXPECT_EQ(*copied, 2u);
  EXPECT_EQ(index("bob", "To"), "label");
  EXPECT_EQ(index("carol", "To"), "");
  EXPECT_EQ(rights_of("To", "carol"), rights("lrs"));
  EXPECT_EQ(rights_of("To", "erin"), rights("l"));

  auto moved = run(store_.move_acl("t", "o", "To", "Final"));
  ASSERT_TRUE(moved);
  // By now "To" holds bob, carol and erin, so the move carries all three and leaves neither rows
  // nor index entries behind.
  EXPECT_EQ(*moved, 3u);
  EXPECT_TRUE(run(store_.get_acl("t", "o", "To"))->empty());
  EXPECT_EQ(run(store_.get_acl("t", "o", "Final"))->size(), 3u);
  EXPECT_FALSE(index("erin", "To"));
  EXPECT_EQ(index("erin", "Final"), "");
}

TEST_F(MailboxAcl, SharedWithListsByOwnerThenMailbox) {
  // Granted out of order, so the sorted result below must come from the key order and not from the
  // order of the grants.
  ASSERT_TRUE(grant("Zeta", "bob", "l", "o1"));
  ASSERT_TRUE(grant("Alpha", "bob", "l", "o2"));
  ASSERT_TRUE(grant("Beta", "bob", "l", "o1"));
  // A lone 0xFF byte is not valid UTF-8, so the listing shows the owner "o3" in place of this
  // value.
  put({{Keyspace::shared_with("t", "bob", "o3", "Bin"), "\xFF"},
       {Keyspace::shared_with("t", "bob", "o4", ""), ""}});  // does not parse: left out
  auto shared = run(store_.shared_with("t", "bob"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, (std::vector<SharedMailbox>{{"o1", "", "Beta"},
                                                 {"o1", "", "Zeta"},
                                                 {"o2", "", "Alpha"},
                                                 {"o3", "o3", "Bin"}}));
}

TEST_F(MailboxAcl, ListingsNeverAnswerFromACutList) {
  // Starting at 1000 keeps the names at equal length, from u1000 to u1127. These fill the mailbox
  // to exactly 128 rows, and the next new grantee is the first to be refused.
  for (std::size_t i = 0; i < kMaxAclRows; ++i) ASSERT_TRUE(grant("Big", "u" + std::to_string(1000 + i), "l"));
  auto over = grant("Big", "late", "l");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "invalid argument: a mailbox can be shared with at most 128 identifiers");
  // Changing an existing grantee is still fine.
  EXPECT_TRUE(grant("Big", "u1000", "+r"));
  // Adding a right to u1000 changed a row in place, so the full mailbox still lists exactly its
  // cap.
  EXPECT_EQ(run(store_.get_acl("t", "o", "Big"))->size(), kMaxAclRows);

  // Rows written around the cap make the listing refuse rather than cut.
  put({{Keyspace::mailbox_acl("t", "o", "Big", "zz"), *AclEntry{"zz", "p", "l", "o", 1}.encode()}});
  auto listed = run(store_.get_acl("t", "o", "Big"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), StoreError::Kind::Invalid);
  // Clearing still removes every row.
  EXPECT_EQ(run(store_.clear_acl("t", "o", "Big")), kMaxAclRows + 1);
}

// Grants that race for the last free row: both read the mailbox at 127 rows
// before either commits (the store's writes are slowed so that the first
// commit is still on its way when the second reads). Only one may add its
// row; the other sees the first and is refused. The same for the sharing
// index of one grantee at 511 entries.
TEST_F(MailboxAcl, CapsHoldUnderConcurrentGrants) {
  // Declared before the database so that it is destroyed after it, and the directory outlives the
  // files in use.
  kv::testing::TempDir dir;
  kv::EmbeddedOptions options;
  options.sync = false;
  options.slow_writes = std::chrono::milliseconds(150);
  auto db = kv::Database::open(dir.sub("db"), options);
  ASSERT_TRUE(db) << db.error().message();
  Store store(*db, nullptr);
  // A coroutine of its own, so the Store copy and the strings live in its
  // frame until the grant has finished on the runtime's threads.
  auto grant_in = [](Store s, std::string owner, std::string mailbox,
                     std::string who) -> boost::asio::awaitable<std::expected<Rights, StoreError>> {
    co_return co_await s.set_acl("t", owner, mailbox, who, who + "@example.org", owner, change("l"));
  };
  // Writes the pairs in one transaction straight to the database, past the caps and the slow path
  // of one grant at a time.
  auto fill = [&](std::vector<std::pair<std::string, std::string>> rows) {
    auto r = run([](kv::Database d, std::vector<std::pair<std::string, std::string>> rows)
                     -> boost::asio::awaitable<kv::Result<void>> {
      co_return co_await d.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
        for (const auto& [k, v] : rows) tr.set(k, v);
        co_return kv::Result<void>{};
      });
    }(*db, std::move(rows)));
    ASSERT_TRUE(r);
  };
  std::vector<std::pair<std::string, std::string>> rows;
  // The condition i + 1 < cap stops one short, which gives 127 rows here and 511 index entries in
  // the next loop. Each race therefore has one free place.
  for (std::size_t i = 0; i + 1 < kMaxAclRows; ++i) {
    const std::string who = "u" + std::to_string(1000 + i);
    rows.emplace_back(Keyspace::mailbox_acl("t", "o", "Big", who), *AclEntry{who, who, "l", "o", 1}.encode());
    rows.emplace_back(Keyspace::shared_with("t", who, "o", "Big"), "");
  }
  for (std::size_t i = 0; i + 1 < kMaxSharedWith; ++i)
    rows.emplace_back(Keyspace::shared_with("t", "popular", "o" + std::to_string(i), "M"), "");
  fill(std::move(rows));

  // Two threads let both grants be under way together. With a single thread they could still
  // interleave, but only where a coroutine suspends.
  net::Runtime rt(2);
  // Each race shares just one of the two limits. In the first, the grantees differ and only the
  // mailbox's rows collide. In the second, owners and mailboxes differ and only the index of
  // "popular" is contested.
  struct Race {
    std::string owner_a, mailbox_a, who_a, owner_b, mailbox_b, who_b;
  } races[] = {
      {"o", "Big", "late1", "o", "Big", "late2"},              // one mailbox, two new grantees
      {"x1", "Mine", "popular", "x2", "Yours", "popular"},     // one grantee, two mailboxes
  };
  for (const Race& race : races) {
    auto a = boost::asio::co_spawn(rt.executor(), grant_in(store, race.owner_a, race.mailbox_a, race.who_a),
                                   boost::asio::use_future);
    auto b = boost::asio::co_spawn(rt.executor(), grant_in(store, race.owner_b, race.mailbox_b, race.who_b),
                                   boost::asio::use_future);
    // Both results are collected before anything is compared, so neither grant is still running
    // when the next race starts.
    auto ra = a.get();
    auto rb = b.get();
    // Exactly one may succeed. Two successes would mean the cap was passed, and two refusals would
    // mean the free place was lost. Which of them wins is left open.
    EXPECT_NE(ra.has_value(), rb.has_value()) << race.who_a << " " << race.who_b;
    const auto& refused = ra ? rb : ra;
    // If both had succeeded, `refused` would hold a value and error() must not be called on it.
    // The expectation above has already recorded that failure.
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), StoreError::Kind::Invalid);
    }
  }
  // Every listing still answers.
  auto listed = run(store.get_acl("t", "o", "Big"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  // The 127 planted rows plus one winner reach the cap exactly, so the listing is full but not
  // refused.
  EXPECT_EQ(listed->size(), kMaxAclRows);
  auto shared = run(store.shared_with("t", "popular"));
  ASSERT_TRUE(shared) << shared.error().to_string();
  EXPECT_EQ(shared->size(), kMaxSharedWith);
}

// Copying an ACL (a new mailbox inheriting its parent's grants) adds rows
// too: it must keep the destination's rows and every grantee's sharing index
// within their caps, refusing whole rather than writing part.
TEST_F(MailboxAcl, CopyKeepsTheCaps) {
  // Destination rows: 100 of its own plus 40 new from the source is too many.
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 100; ++i) {
    const std::string who = "d" + std::to_string(i);
    // Only rows are planted here, without index entries. The destination's cap is counted from the
    // rows, so that is enough for this part.
    rows.emplace_back(Keyspace::mailbox_acl("t", "o", "Dest", who), *AclEntry{who, who, "l", "o", 1}.encode());
  }
  for (int i = 0; i < 40; ++i) {
    const std::string who = "s" + std::to_string(i);
    rows.emplace_back(Keyspace::mailbox_acl("t", "o", "Src", who), *AclEntry{who, who, "l", "o", 1}.encode());
  }
  // Grantees already present in the destination do not count twice.
  for (int i = 0; i < 28; ++i) {
    // The names d0 to d27 repeat grantees of "Dest", but with the rights lr in place of l, so
    // copying them overwrites rows and adds none.
    const std::string who = "d" + std::to_string(i);
    rows.emplace_back(Keyspace::mailbox_acl("t", "o", "Src2", who), *AclEntry{who, who, "lr", "o", 1}.encode());
  }
  rows.emplace_back(Keyspace::mailbox_acl("t", "o", "Src2", "new"), *AclEntry{"new", "new", "l", "o", 1}.encode());
  put(rows);

  // This would make 140 rows against a cap of 128. The refusal comes before the first write, so
  // the destination keeps its 100.
  auto over = run(store_.copy_acl("t", "o", "Src", "Dest"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "invalid argument: a mailbox can be shared with at most 128 identifiers");
  EXPECT_EQ(run(store_.get_acl("t", "o", "Dest"))->size(), 100u);
  // The count of 29 covers the 28 overwritten rows and the new one, while the destination grows
  // only from 100 to 101.
  EXPECT_EQ(run(store_.copy_acl("t", "o", "Src2", "Dest")), 29u);
  EXPECT_EQ(run(store_.get_acl("t", "o", "Dest"))->size(), 101u);

  // A grantee whose sharing index is full.
  std::vector<std::pair<std::string, std::string>> index;
  // Fills the index of "full" to all 512 places, each under another owner. The destination "Child"
  // is empty, so only the index cap can stop the copy.
  for (std::size_t i = 0; i < kMaxSharedWith; ++i)
    index.emplace_back(Keyspace::shared_with("t", "full", "p" + std::to_string(i), "M"), "");
  index.emplace_back(Keyspace::mailbox_acl("t", "o", "Parent", "full"), *AclEntry{"full", "full", "l", "o", 1}.encode());
  put(index);
  auto refused = run(store_.copy_acl("t", "o", "Parent", "Child"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid argument: an account can be given at most 512 shared mailboxes");
  // Neither a row nor an index entry was written, which the unchanged listing of 512 below
  // confirms from the grantee's side.
  EXPECT_TRUE(run(store_.get_acl("t", "o", "Child"))->empty());
  EXPECT_EQ(run(store_.shared_with("t", "full"))->size(), kMaxSharedWith);
}

TEST_F(MailboxAcl, FenceStopsEveryAclWrite) {
  ASSERT_TRUE(grant("Shared", "bob", "lr"));
  // Installed after the first grant, so that the refused delete and clear have a real row they
  // could have removed.
  ASSERT_TRUE(store_.install_write_fence(std::make_shared<TenantFence>(std::vector<std::string>{"t"})));
  EXPECT_EQ(grant("Shared", "carol", "l").error().kind(), StoreError::Kind::Policy);
  EXPECT_EQ(run(store_.delete_acl("t", "o", "Shared", "bob")).error().kind(), StoreError::Kind::Policy);
  EXPECT_EQ(run(store_.clear_acl("t", "o", "Shared")).error().kind(), StoreError::Kind::Policy);
  EXPECT_EQ(run(store_.copy_acl("t", "o", "Shared", "New")).error().kind(), StoreError::Kind::Policy);
  // Reads don't pass the fence, so they can be used to show that bob's grant survived and that
  // nothing was copied.
  EXPECT_EQ(rights_of("Shared", "bob"), rights("lr"));
  EXPECT_TRUE(run(store_.get_acl("t", "o", "New"))->empty());
}

}  // namespace
}  // namespace mirvak::store
