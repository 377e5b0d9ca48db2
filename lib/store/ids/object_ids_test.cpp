// The object-id index on a real embedded store: ids given by appends and
// copies, carried by moves and renames, dropped by expunges and removals,
// and given at first sight to mail and mailboxes stored before the index.
#include "store/ids/object_ids.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "store/testing/store_fixture.hpp"

namespace mirvak::store {
namespace {

using testing::ok;

const std::string T = "t1";
const std::string A = "a1";

class ObjectIds : public testing::StoreTest {
 protected:
  ObjectIds() {
    store_.with_inline_max(kMaxInlineMax);
    store_.set_threads(ThreadMode::On);
  }

  std::uint64_t append(const std::string& mailbox, const std::string& subject) {
    const std::string raw = "Message-ID: <" + subject + "@x>\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
    auto out = ok(run(store_.append_message(T, A, mailbox, raw, 1700000000, {}, std::nullopt, std::nullopt)));
    return out.appended()->uid;
  }
  std::string id_at(const std::string& mailbox, std::uint64_t uid, bool assign = true) {
    return ok(run(email_ids_of(store_, T, A, {Place{mailbox, uid}}, assign))).at(0);
  }
  std::optional<Place> place_of(const std::string& id) {
    return ok(run(email_places_of(store_, T, A, {id}))).at(0);
  }
  std::string mailbox_id(const std::string& path) { return ok(run(mailbox_ids(store_, T, A, {path}))).at(0); }
};

TEST(ObjectIdForms, DerivedIdsAreTheStoredForm) {
  // The ids existing stores hold: the first 12 bytes of SHA-256 over the
  // domain text, a zero byte and the place (or the thread name).
  const auto expected = [](std::string domain, std::string body) {
    return core::sha256(domain + '\0' + body).substr(0, 12);
  };
  for (const auto& [mailbox, uid] : std::vector<Place>{{"INBOX", 1}, {"Archive/2024", 4294967295ull}, {"", 0},
                                                             {"x", 0x0102030405060708ull}, {std::string(300, 'm'), 7}})
    EXPECT_EQ(email_id_at(mailbox, uid), expected("mirvak-email-id-v1", encode_place(mailbox, uid))) << mailbox;
  for (const std::string& name : std::vector<std::string>{"thread-1", "", std::string(300, 'x')})
    EXPECT_EQ(thread_id_of(name), expected("mirvak-thread-id-v1", name)) << name;
  EXPECT_EQ(core::hex_encode(email_id_at("INBOX", 1)),
            core::hex_encode(core::sha256(std::string("mirvak-email-id-v1\0INBOX\0", 25) + std::string(7, '\0') + "\x01")
                                 .substr(0, 12)));
}

TEST_F(ObjectIds, MessagesKeepTheirIdsThroughMovesAndCopiesGetTheirOwn) {
  const std::uint64_t uid = append("INBOX", "one");
  const std::string id = id_at("INBOX", uid);
  EXPECT_EQ(id, email_id_at("INBOX", uid));
  EXPECT_EQ(id.size(), kEmailIdBytes);
  EXPECT_EQ(place_of(id), (Place{"INBOX", uid}));

  ASSERT_TRUE(run(store_.create_mailbox(T, A, "Archive", MailboxMeta{})));
  const auto moved = ok(run(store_.move_message(T, A, "INBOX", "Archive", uid)));
  ASSERT_TRUE(moved);
  EXPECT_EQ(place_of(id), (Place{"Archive", *moved}));
  EXPECT_EQ(id_at("Archive", *moved), id);
  // The place it left still names it, for the change log.
  EXPECT_EQ(id_at("INBOX", uid), id);

  // Moved on again: still the same id.
  const auto again = ok(run(store_.move_message(T, A, "Archive", "INBOX", *moved)));
  ASSERT_TRUE(again);
  EXPECT_EQ(place_of(id), (Place{"INBOX", *again}));
  EXPECT_EQ(id_at("Archive", *moved), id);

  // A copy is a message of its own.
  const auto copied = ok(run(store_.copy_or_move(T, A, "INBOX", "Archive", *again, FlagPolicy{}, false)));
  ASSERT_TRUE(copied);
  const std::string copy_id = id_at("Archive", *copied);
  EXPECT_NE(copy_id, id);
  EXPECT_EQ(place_of(copy_id), (Place{"Archive", *copied}));
  EXPECT_EQ(place_of(id), (Place{"INBOX", *again}));

  // An expunge ends the id; its places keep naming it.
  EXPECT_TRUE(ok(run(store_.purge(T, A, "INBOX", *again))));
  EXPECT_EQ(place_of(id), std::nullopt);
  EXPECT_EQ(id_at("INBOX", *again), id);
  EXPECT_EQ(place_of(copy_id), (Place{"Archive", *copied}));
  // Ids that are not of the form name nothing.
  EXPECT_EQ(place_of("INBOX:1"), std::nullopt);
  EXPECT_EQ(place_of(std::string(12, 'x')), std::nullopt);
}

TEST_F(ObjectIds, ARestoredMessageIsANewOneWithItsOwnId) {
  store_.set_undelete_retention_secs(3600);
  const std::uint64_t uid = append("INBOX", "restored");
  const std::string id = id_at("INBOX", uid);
  EXPECT_TRUE(ok(run(store_.purge(T, A, "INBOX", uid))));
  EXPECT_EQ(place_of(id), std::nullopt);
  const auto deleted = ok(run(store_.list_deleted(T, A, 10)));
  ASSERT_EQ(deleted.size(), 1u);
  const auto back = ok(run(store_.undelete(T, A, deleted[0].deleted_at, deleted[0].uid)));
  ASSERT_TRUE(back);
  // Its id entry came with the restore, before anything listed it.
  const std::string again = email_id_at(back->first, back->second);
  EXPECT_NE(again, id);
  EXPECT_EQ(place_of(again), (Place{back->first, back->second}));
  EXPECT_EQ(id_at(back->first, back->second), again);
}

TEST_F(ObjectIds, MailStoredBeforeTheIndexGetsItsIdAtFirstSight) {
  const std::uint64_t uid = append("INBOX", "old");
  const std::string id = email_id_at("INBOX", uid);
  // As a store written before the index holds it: no id entry.
  const std::string id_key = ObjectIdKeys::email_id(T, A, id);
  auto cleared = run([](kv::Database db, std::string key) -> boost::asio::awaitable<kv::Result<void>> {
    co_return co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.clear(key);
      co_return kv::Result<void>{};
    });
  }(db_, id_key));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(place_of(id), std::nullopt);
  // A read that gives nothing leaves it so.
  EXPECT_EQ(id_at("INBOX", uid, false), id);
  EXPECT_EQ(place_of(id), std::nullopt);
  // Listing it gives it its entries, and those of its thread.
  EXPECT_EQ(id_at("INBOX", uid), id);
  EXPECT_EQ(place_of(id), (Place{"INBOX", uid}));
  const auto thread = ok(run(store_.thread_of(T, A, "INBOX", uid)));
  ASSERT_TRUE(thread);
  EXPECT_EQ(ok(run(thread_names_of(store_, T, A, {thread_id_of(*thread)}))).at(0), thread);
  // A place without a message still gives its id, and writes nothing.
  EXPECT_EQ(id_at("INBOX", 999), email_id_at("INBOX", 999));
  EXPECT_EQ(place_of(email_id_at("INBOX", 999)), std::nullopt);
}

TEST_F(ObjectIds, TheFirstListingGivesTheWholeMailboxItsIdsAndMarksIt) {
  ASSERT_TRUE(run(store_.create_mailbox(T, A, "Archive", MailboxMeta{})));
  std::vector<std::uint64_t> uids;
  for (int i = 0; i < 5; ++i) uids.push_back(append("INBOX", "m" + std::to_string(i)));
  // One of them moved away and back, so that its id sits in a place entry.
  const std::string moved_id = id_at("INBOX", uids[2]);
  const auto away = ok(run(store_.move_message(T, A, "INBOX", "Archive", uids[2])));
  ASSERT_TRUE(away);
  const auto back = ok(run(store_.move_message(T, A, "Archive", "INBOX", *away)));
  ASSERT_TRUE(back);
  uids[2] = *back;
  // As a store written before the index holds it: the others have no id
  // entries and the mailbox no mark.
  std::vector<std::string> cleared;
  for (int i : {0, 1, 3, 4}) cleared.push_back(ObjectIdKeys::email_id(T, A, email_id_at("INBOX", uids[i])));
  cleared.push_back(ObjectIdKeys::mailbox_indexed(T, A, "INBOX"));
  ASSERT_TRUE(run([](kv::Database db, std::vector<std::string> keys) -> boost::asio::awaitable<kv::Result<void>> {
    co_return co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      for (const auto& k : keys) tr.clear(k);
      co_return kv::Result<void>{};
    });
  }(db_, cleared)));
  EXPECT_EQ(place_of(email_id_at("INBOX", uids[4])), std::nullopt);

  // Listing one message gives every message of the mailbox its entries.
  EXPECT_EQ(id_at("INBOX", uids[0]), email_id_at("INBOX", uids[0]));
  EXPECT_TRUE(get(ObjectIdKeys::mailbox_indexed(T, A, "INBOX")));
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(place_of(email_id_at("INBOX", uids[i])), (Place{"INBOX", uids[i]})) << i;
  // Listed together, each gives the id it had: the moved one its own.
  std::vector<Place> all;
  for (auto u : uids) all.emplace_back("INBOX", u);
  const auto ids = ok(run(email_ids_of(store_, T, A, all, true)));
  ASSERT_EQ(ids.size(), uids.size());
  for (std::size_t i = 0; i < uids.size(); ++i)
    EXPECT_EQ(ids[i], i == 2 ? moved_id : email_id_at("INBOX", uids[i])) << i;
  EXPECT_EQ(place_of(moved_id), (Place{"INBOX", uids[2]}));
  // Mail stored after the mark has its entries from its writer.
  const std::uint64_t later = append("INBOX", "later");
  EXPECT_EQ(place_of(email_id_at("INBOX", later)), (Place{"INBOX", later}));
  EXPECT_EQ(id_at("INBOX", later), email_id_at("INBOX", later));
}

TEST_F(ObjectIds, MailboxIdsLastThroughRenamesAndEndWithTheMailbox) {
  const std::string inbox = mailbox_id("INBOX");
  EXPECT_EQ(inbox.size(), kMailboxIdBytes);
  EXPECT_EQ(mailbox_id("inbox"), inbox);
  // A path that names no mailbox gets none.
  EXPECT_EQ(mailbox_id("Nowhere"), "");
  ASSERT_TRUE(run(store_.create_mailbox(T, A, "Work", MailboxMeta{})));
  ASSERT_TRUE(run(store_.create_mailbox(T, A, "Work/Sub", MailboxMeta{})));
  const std::string work = mailbox_id("Work"), sub = mailbox_id("Work/Sub");
  EXPECT_NE(work, inbox);
  EXPECT_NE(work, sub);
  EXPECT_EQ(mailbox_id("Work"), work);
  append("Work", "in work");

  ASSERT_TRUE(run(store_.rename_mailboxes(T, A, {{"Work", "Play"}, {"Work/Sub", "Play/Sub"}}, 100)));
  EXPECT_EQ(mailbox_id("Play"), work);
  EXPECT_EQ(mailbox_id("Play/Sub"), sub);
  EXPECT_EQ(mailbox_id("Work"), "");
  const auto paths_of = [&](std::vector<std::string> ids) { return ok(run(mailbox_paths_of(store_, T, A, ids))); };
  EXPECT_EQ(paths_of({work, sub, inbox, std::string(8, 'x'), "short"}),
            (std::vector<std::optional<std::string>>{"Play", "Play/Sub", "INBOX", std::nullopt, std::nullopt}));
  // A mailbox made again under the old name is another mailbox.
  ASSERT_TRUE(run(store_.create_mailbox(T, A, "Work", MailboxMeta{})));
  const std::string again = mailbox_id("Work");
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, work);

  // Removal ends the id.
  ASSERT_TRUE(run(store_.clear_mailbox(T, A, "Play/Sub")));
  EXPECT_EQ(mailbox_id("Play/Sub"), "");
  EXPECT_EQ(get(ObjectIdKeys::mailbox_id(T, A, sub)), std::nullopt);
  EXPECT_EQ(paths_of({sub}).at(0), std::nullopt);
  ASSERT_TRUE(run(store_.create_mailbox(T, A, "Play/Sub", MailboxMeta{})));
  EXPECT_NE(mailbox_id("Play/Sub"), sub);
  EXPECT_EQ(paths_of({sub, mailbox_id("Play/Sub")}), (std::vector<std::optional<std::string>>{std::nullopt, "Play/Sub"}));
  EXPECT_EQ(mailbox_id("INBOX"), inbox);
}

}  // namespace
}  // namespace mirvak::store
