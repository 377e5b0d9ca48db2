// The notification pass over the directory's sender lookup: bounces reach the
// account that owns the envelope sender, however the sender was written, and
// a sender without an account here gets them as outbound mail with the null
// sender.
#include "sender_accounts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "admin/testing/registry_fixture.hpp"
#include "net/blocking.hpp"
#include "queue/dsn.hpp"
#include "store/blobs/blob.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::daemon {
namespace {

using admin::testing::run_sync;
using store::Keyspace;

template <class T, class E>
T must(std::expected<T, E> r) {
  if (!r) throw std::runtime_error("operation failed: " + r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class SenderAccountsTest : public admin::testing::RegistryTest {
 protected:
  SenderAccountsTest()
      : blobs_(store::BlobStore::open_files(dir_.sub("blobs"), pool_)), store_(db_, blobs_), queue_(db_) {
    queue_.set_host("mx.example.org");
    queue_.with_sender_accounts(std::make_shared<RegistrySenderAccounts>(reg()));
    must(run_sync(blobs_->ensure_bucket()));
    seed_tenant("t1", admin::TenantStatus::Active, {"x.test", "alias.test"});
    seed_tenant("t2", admin::TenantStatus::Active, {"other.test"});
    create("t1", "ann.lee", "x.test", {"ann@alias.test"});
    create("t2", "bob", "other.test");
    must(run_sync(reg().create_group("t1", "team@x.test", "ann.lee@x.test", "Team", {"ann.lee@x.test"},
                                     admin::Posting::Open)));
  }

  // A pending notification for an entry of `tenant` whose envelope sender is
  // `sender`, as settling a refusal leaves it.
  void pending(const std::string& id, const std::string& tenant, const std::string& sender) {
    queue::QueueEntry e;
    e.id = id;
    e.message_id = "acc-" + id;
    e.tenant_id = tenant;
    e.sender = sender;
    e.next_hop_domain = "remote.test";
    e.recipients = {"nobody@remote.test"};
    e.blob = store::BlobId::for_bytes("gone");
    put(Keyspace::dsn_due(id), queue::DsnDue{e, "5.1.1", "mx.remote.test", "550 5.1.1 no such user"}.encode());
  }

  std::size_t inbox(const std::string& tenant, const std::string& account) {
    return must(run_sync(store_.list_uids(tenant, account, "INBOX"))).size();
  }

  net::BlockingPool pool_{2};
  std::shared_ptr<store::BlobStore> blobs_;
  store::Store store_;
  queue::OutboundQueue queue_;
};

TEST_F(SenderAccountsTest, BouncesReachTheOwningAccountOrLeaveWithTheNullSender) {
  struct Case {
    std::string sender;
    std::string tenant;          // the entry's
    std::string mailbox_tenant;  // where the bounce is stored; empty: outbound
    std::string account;
  };
  const Case cases[] = {
      {"ann.lee@x.test", "t1", "t1", "ann.lee@x.test"},
      {"Ann.Lee@X.TEST", "t1", "t1", "ann.lee@x.test"},   // another letter case
      {"ANN@alias.test", "t1", "t1", "ann.lee@x.test"},   // an alias
      {"bob@other.test", "", "t2", "bob@other.test"},     // relayed entry, sender at home here
      {"friend@remote.example", "remote.example", "", ""},  // a copy sent on for nobody
      {"team@x.test", "t1", "", ""},                      // a group has no mailbox
      {"ghost@x.test", "t1", "", ""},                     // nobody holds it
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) pending("e" + std::to_string(i), cases[i].tenant, cases[i].sender);
  EXPECT_EQ(must(run_sync(queue_.process_dsn_due(store_, 1700000000, 16))), std::size(cases));
  EXPECT_EQ(count_range(Keyspace::dsn_due_prefix()), 0u);

  EXPECT_EQ(inbox("t1", "ann.lee@x.test"), 3u);
  EXPECT_EQ(inbox("t2", "bob@other.test"), 1u);
  // Nothing went into a mailbox named after the sender as written.
  for (const auto& [tenant, account] : {std::pair{"t1", "Ann.Lee@X.TEST"}, std::pair{"t1", "ANN@alias.test"},
                                       std::pair{"remote.example", "friend@remote.example"},
                                       std::pair{"t1", "team@x.test"}, std::pair{"t1", "ghost@x.test"}})
    EXPECT_EQ(inbox(tenant, account), 0u) << account;

  auto queued = must(run_sync(queue_.list(16)));
  std::vector<std::string> outbound;
  for (const auto& item : queued) {
    EXPECT_EQ(item.sender, "") << item.id;  // the null reverse path: never bounced again
    ASSERT_EQ(item.recipients.size(), 1u);
    outbound.push_back(item.recipients[0]);
  }
  std::sort(outbound.begin(), outbound.end());
  EXPECT_EQ(outbound, (std::vector<std::string>{"friend@remote.example", "ghost@x.test", "team@x.test"}));
}

}  // namespace
}  // namespace mirvak::daemon
