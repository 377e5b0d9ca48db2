// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The rights checks against a scratch store with registry accounts: where a
// name leads, the rights an ACL row gives, the selected mailbox read again,
// and the parent that judges a creation.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "admin/testing/registry_fixture.hpp"
#include "auth/verify.hpp"
#include "imap/rights.hpp"
#include "imap/session_internal.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"

namespace mirvak::imap {
namespace {

using admin::testing::run_sync;
using store::Rights;

class RightsStoreTest : public admin::testing::RegistryTest {
 protected:
  RightsStoreTest() : store_(db_, nullptr) {
    seed_tenant("t1", admin::TenantStatus::Active, {"example.org"});
    seed_tenant("t2", admin::TenantStatus::Active, {"example.net"});
    alice_ = create("t1", "alice", "example.org");
    bob_ = create("t1", "bob", "example.org");
    auto sid = create("t1", "sid", "example.org");
    sid.status = admin::AccountStatus::Suspended;
    put(store::Keyspace::prov_account("t1", sid.id), sid.encode());
    create("t2", "olga", "example.net");
    state_ = std::make_shared<ImapServer::State>(store_);
    state_->credentials.emplace(reg());
    conn_ = std::make_unique<Conn>(tcp::socket(io_));
    ss_ = std::make_unique<Session>(state_, *conn_, "", true, 0);
    login(bob_);
    for (auto path : {"Work", "Work/Plans", "Deep"})
      EXPECT_TRUE(run_sync(store_.create_mailbox("t1", "alice@example.org", path, store::MailboxMeta{})));
  }

  void login(const admin::AccountRecord& a) {
    ss_->tenant = a.tenant_id;
    ss_->account = a.address;
    ss_->account_id = a.id;
    ss_->address = a.address;
  }
  void grant(const std::string& path, const std::string& rights) {
    auto r = run_sync(store_.set_acl("t1", "alice@example.org", path, "bob@example.org", bob_.id,
                                     "alice@example.org", *store::AclChange::parse(rights)));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  std::expected<Access, AccessError> access(const std::string& name) {
    return run_sync(mailbox_access(*ss_, name));
  }

  store::Store store_;
  admin::AccountRecord alice_, bob_;
  boost::asio::io_context io_;
  std::shared_ptr<ImapServer::State> state_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Session> ss_;
};

TEST_F(RightsStoreTest, SharedNamesAndRows) {
  using E = AccessError::Kind;
  // No row: the mailbox does not exist for bob; nor do names of accounts
  // that are unknown, of another tenant or suspended.
  for (auto name : {"Other Users/alice@example.org/Work", "Other Users/nobody@example.org/Work",
                    "Other Users/olga@example.net", "Other Users/sid@example.org", "Other Users/", "a//b", ""}) {
    auto a = access(name);
    ASSERT_FALSE(a) << name;
    EXPECT_EQ(a.error().kind, E::NoSuchMailbox) << name;
  }
  grant("Work", "lr");
  auto a = access("Other Users/alice@example.org/Work");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->owner, "alice@example.org");
  EXPECT_EQ(a->owner_address, "alice@example.org");
  EXPECT_EQ(a->path, "Work");
  EXPECT_EQ(a->rights.to_stored(), "lr");
  EXPECT_FALSE(a->own);
  EXPECT_EQ(a->deny("the \"i\" right"), "NO [NOPERM] insufficient rights: the \"i\" right required");

  // "r" without "l": reading works, a refusal says the mailbox is not there.
  grant("Work", "-l");
  a = access("Other Users/alice@example.org/Work");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->has(Rights::kRead));
  EXPECT_EQ(a->deny("the \"i\" right"), "NO [NONEXISTENT] no such mailbox");

  // The user's own mailboxes, also through the namespace, with every right
  // and whether or not they exist.
  for (auto name : {"Anything", " \"inbox\" ", "Other Users/bob@example.org/Anything", "Other Users/BOB@example.org"}) {
    auto own = access(name);
    ASSERT_TRUE(own) << name;
    EXPECT_TRUE(own->own) << name;
    EXPECT_EQ(own->owner, "bob@example.org") << name;
    EXPECT_EQ(own->rights, Rights::full()) << name;
  }
  EXPECT_EQ(access("Other Users/alice@example.org/inbox").error().kind, E::NoSuchMailbox);

  auto loc = run_sync(locate(*ss_, "Other Users/alice@example.org/Work/Plans"));
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->owner, "alice@example.org");
  EXPECT_EQ(loc->path, "Work/Plans");
  EXPECT_FALSE(loc->own);

  ss_->account.reset();
  EXPECT_EQ(access("Work").error().kind, E::NotLoggedIn);
  EXPECT_EQ(access("a//b").error().kind, E::NoSuchMailbox);  // the name is judged first
}

TEST_F(RightsStoreTest, SelectedMailboxIsReadAgain) {
  grant("Work", "lrs");
  ss_->sel = Selected{"Work", false, {}, "alice@example.org", "alice@example.org", false};
  auto a = run_sync(selected_access(*ss_));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rights.to_stored(), "lrs");
  grant("Work", "");
  a = run_sync(selected_access(*ss_));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->rights.empty());
  EXPECT_EQ(a->deny("the \"r\" right"), "NO [NONEXISTENT] no such mailbox");
  ss_->sel.reset();
  EXPECT_EQ(run_sync(selected_access(*ss_)).error().kind, AccessError::Kind::NoSuchMailbox);
}

// Creating below another user's mailbox is judged on the nearest existing
// ancestor; nothing is created at the top of their namespace.
TEST_F(RightsStoreTest, ParentGate) {
  grant("Work", "lrk");
  auto gate = [&](const std::string& name) {
    auto loc = run_sync(locate(*ss_, name));
    EXPECT_TRUE(loc) << name;
    return run_sync(parent_gate(*ss_, *loc));
  };
  auto g = gate("Other Users/alice@example.org/Work/New/Leaf");
  EXPECT_EQ(g.parent, "Work");
  EXPECT_TRUE(g.rights.has(Rights::kCreate));
  g = gate("Other Users/alice@example.org/Work/Plans/Leaf");
  EXPECT_EQ(g.parent, "Work/Plans");
  EXPECT_TRUE(g.rights.empty());
  g = gate("Other Users/alice@example.org/Top");
  EXPECT_EQ(g.parent, std::nullopt);
  EXPECT_TRUE(g.rights.empty());
  g = gate("Mine/Sub");
  EXPECT_EQ(g.rights, Rights::full());
}

}  // namespace
}  // namespace mirvak::imap
