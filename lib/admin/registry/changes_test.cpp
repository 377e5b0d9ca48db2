/*
 * Runs the registry's account patches, group updates and group deletions against a store and
 * compares the raw stored text with the encoded records. Calls go through run_sync to completion,
 * ok unwraps the result, and get reads the keys directly, so a copy left stale shows even when the
 * returned record is right. Refusal tests compare the whole error text and then check that the
 * stored values are as before. Two tests start coroutines on thread pools to check that changes
 * which exclude each other cannot both commit.
 */
#include "admin/registry/registry.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "store/keys/keyspace.hpp"
#include "store/writefence.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::admin {
namespace {

using store::Keyspace;
using testing::ok;
using testing::run_sync;
using Strings = std::vector<std::string>;

// Fixture whose two tenants give each test a home tenant, t1, and a foreign one, t2.
class Changes : public testing::RegistryTest {
 protected:
  void SetUp() override {
    seed_tenant("t1", TenantStatus::Active, {"x.test", "alias.test"});
    seed_tenant("t2", TenantStatus::Active, {"other.test"});
  }
  // The stored copies an account's change must keep equal.
  void expect_copies(const AccountRecord& rec) {
    // Comparing encoded text makes member order count as well as values. An account with two
    // aliases has four copies: one under tenant and address, one under the primary address, one
    // under each alias. Addresses that are no longer on the record are not looked at, so a test
    // that drops an alias has to check its key separately.
    const std::string json = rec.encode();
    EXPECT_EQ(get(Keyspace::prov_account(rec.tenant_id, rec.address)), json);
    EXPECT_EQ(get(Keyspace::prov_addr(rec.address)), json);
    for (const auto& a : rec.aliases) EXPECT_EQ(get(Keyspace::prov_addr(a)), json) << a;
  }
  GroupRecord group(const std::string& address, Strings members) {
    return ok(run_sync(reg().create_group("t1", address, "owner@x.test", "", std::move(members), Posting::Open)));
  }
  // Flattens a result so that one table column can hold successes and refusals. An update that
  // found no group also gives "ok", because only the outer expected is examined, not the optional
  // inside it.
  std::string error_of(const std::expected<std::optional<GroupRecord>, AdminError>& r) {
    return r ? std::string("ok") : r.error().to_string();
  }
};

// The steps build on each other: each patch starts from the record the previous one left behind.
TEST_F(Changes, PatchRewritesEveryCopyAndFreesDroppedAliases) {
  const auto rec = create("t1", "ann", "x.test", {"a1@x.test", "a2@alias.test"});
  // Both an alias about to be dropped and the primary address get a counter, which tells clearing
  // the dropped address apart from clearing every address of the account.
  put(Keyspace::prov_authfail("a1@x.test"), "4");
  put(Keyspace::prov_authfail("ann@x.test"), "2");

  auto changed = ok(run_sync(reg().patch_account(rec.id, std::string("Ann\tB"), std::uint64_t{0},
                                                 Strings{"a2@alias.test", "ann@x.test", "a3@x.test", "a3@x.test"})));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->display_name, "Ann\tB");  // the route checks names, not the registry
  // Zero is a quota like any other; only nullopt means "leave it as it is".
  EXPECT_EQ(changed->quota_bytes, 0u);
  EXPECT_EQ(changed->aliases, (Strings{"a2@alias.test", "a3@x.test"}));
  EXPECT_EQ(changed->status, rec.status);
  EXPECT_EQ(changed->id, rec.id);
  expect_copies(*changed);
  // The dropped alias is free, its failed-login counter gone; the primary's stays.
  EXPECT_FALSE(get(Keyspace::prov_addr("a1@x.test")));
  EXPECT_FALSE(get(Keyspace::prov_authfail("a1@x.test")));
  EXPECT_EQ(get(Keyspace::prov_authfail("ann@x.test")), "2");
  EXPECT_EQ(ok(run_sync(reg().account_by_address("A3@x.test")))->id, rec.id);
  // ...and another account can take it at once.
  EXPECT_EQ(create("t1", "bob", "x.test", {"a1@x.test"}).aliases, Strings{"a1@x.test"});

  // Nothing given: the record is written again unchanged.
  auto same = ok(run_sync(reg().patch_account(rec.id, std::nullopt, std::nullopt, std::nullopt)));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *changed);
  // Quota alone; an empty list removes every alias.
  auto bare = ok(run_sync(reg().patch_account(rec.id, std::nullopt, std::uint64_t{77}, Strings{})));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->quota_bytes, 77u);
  EXPECT_EQ(bare->display_name, "Ann\tB");
  EXPECT_TRUE(bare->aliases.empty());
  EXPECT_FALSE(get(Keyspace::prov_addr("a2@alias.test")));
  expect_copies(*bare);
  // An unknown id is a success holding an empty optional, not an error, so callers must test both
  // levels.
  EXPECT_FALSE(ok(run_sync(reg().patch_account("no-such-id", std::nullopt, std::nullopt, std::nullopt))));
}

// Each refusal must leave all stored copies as they were, whichever check raised it.
TEST_F(Changes, PatchRefusalsLeaveTheStoreAlone) {
  // The accounts and the group give every kind of collision a target: another account's alias
  // (b1), its primary address (bob), a group (team) and an account of another tenant (cat).
  const auto rec = create("t1", "ann", "x.test", {"a1@x.test"});
  create("t1", "bob", "x.test", {"b1@x.test"});
  create("t1", "owner", "x.test");
  group("team@x.test", {});
  const auto other = create("t2", "cat", "other.test");
  struct Case {
    Strings aliases;
    std::string error;
  };
  const Case cases[] = {
      {{"a1@x.test", "b1@x.test"}, "conflict: address already exists: b1@x.test"},
      {{"bob@x.test"}, "conflict: address already exists: bob@x.test"},
      {{"team@x.test"}, "conflict: address already exists: team@x.test"},
      {{"cat@other.test"}, "invalid: domain is not a domain of tenant t1: other.test"},
      {{"new@other.test"}, "invalid: domain is not a domain of tenant t1: other.test"},
  };
  for (const auto& c : cases) {
    // A new name and quota travel with the bad aliases, so a patch that was refused but partly
    // written would show up in the comparison below.
    auto r = run_sync(reg().patch_account(rec.id, std::string("changed"), std::uint64_t{5}, c.aliases));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
    expect_copies(rec);  // unchanged, display name and quota included
  }
  // This address was free when it was refused, so a key here would mean the refused patch had
  // claimed it.
  EXPECT_FALSE(get(Keyspace::prov_addr("new@other.test")));
  EXPECT_EQ(ok(run_sync(reg().account_by_address("cat@other.test")))->id, other.id);

  // An unreadable record is a conflict, not a missing account.
  put(Keyspace::prov_account("t1", "ann@x.test"), "{garbage");
  auto unreadable = run_sync(reg().patch_account(rec.id, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().to_string(), "conflict: account record is unreadable");

  auto fence = std::make_shared<store::PauseSet>();
  fence->install({"t2"}, 1);
  // The fence belongs to the registry that with_write_fence returns, and it lists t2 alone. The
  // patched account is therefore cat, the one in t2.
  auto fenced = run_sync(reg().with_write_fence(fence).patch_account(other.id, std::string("x"), std::nullopt,
                                                                      std::nullopt));
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().to_string(), "conflict: writes for tenant t2 are paused; try again later");
  expect_copies(other);
}

// Six patches on four threads want the same free alias. Every loser must end with the ordinary
// conflict text, so a race looks to the caller just like an address taken long ago.
TEST_F(Changes, ConcurrentPatchesAddingOneAliasHaveOneWinner) {
  Strings ids;
  for (const auto* local : {"p0", "p1", "p2", "p3", "p4", "p5"}) ids.push_back(create("t1", local, "x.test").id);
  boost::asio::thread_pool pool(4);
  std::vector<std::future<std::expected<std::optional<AccountRecord>, AdminError>>> futures;
  for (const auto& id : ids)
    futures.push_back(boost::asio::co_spawn(
        pool, reg().patch_account(id, std::nullopt, std::nullopt, Strings{"shared@x.test"}), boost::asio::use_future));
  std::size_t won = 0;
  for (auto& f : futures) {
    // get waits for the patch and rethrows anything the coroutine threw, so an exception fails the
    // test instead of being counted as a lost race.
    auto r = f.get();
    if (r) {
      ++won;
    } else {
      EXPECT_EQ(r.error().to_string(), "conflict: address already exists: shared@x.test");
    }
  }
  pool.join();
  EXPECT_EQ(won, 1u);
  auto holder = ok(run_sync(reg().account_by_address("shared@x.test")));
  ASSERT_TRUE(holder);
  // Exact equality also rules out an alias list in which the shared address was entered twice.
  EXPECT_EQ(holder->aliases, Strings{"shared@x.test"});
}

// Walks one group through update, emptying, deletion and reuse of its address; the later checks
// rely on the earlier ones having run.
TEST_F(Changes, GroupUpdateAndRemoval) {
  create("t1", "owner", "x.test");
  const auto g = group("team@x.test", {"a@x.test"});
  auto changed = ok(run_sync(reg().update_group("t1", "team@x.test", Strings{"b@x.test", "c@x.test"},
                                                Posting::MembersOnly, std::string("The Team"))));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->members, (Strings{"b@x.test", "c@x.test"}));
  EXPECT_EQ(changed->posting, Posting::MembersOnly);
  EXPECT_EQ(changed->display_name, "The Team");
  // The id and creation time belong to the group, not to one version of it, so an update has to
  // carry them over.
  EXPECT_EQ(changed->id, g.id);
  EXPECT_EQ(changed->created_at, g.created_at);
  // A group has two stored copies, under its tenant and in the address index, and an update must
  // rewrite both.
  EXPECT_EQ(get(Keyspace::prov_group("t1", "team@x.test")), changed->encode());
  EXPECT_EQ(get(Keyspace::prov_addr("team@x.test")), changed->encode());
  // Nothing given keeps everything; an empty list empties the group.
  EXPECT_EQ(*ok(run_sync(reg().update_group("t1", "team@x.test", std::nullopt, std::nullopt, std::nullopt))),
            *changed);
  EXPECT_TRUE(ok(run_sync(reg().update_group("t1", "team@x.test", Strings{}, std::nullopt, std::nullopt)))
                  ->members.empty());
  // Another tenant's key, an account's address and an unknown one are no group.
  EXPECT_FALSE(ok(run_sync(reg().update_group("t2", "team@x.test", Strings{}, std::nullopt, std::nullopt))));
  EXPECT_FALSE(ok(run_sync(reg().update_group("t1", "owner@x.test", Strings{}, std::nullopt, std::nullopt))));
  EXPECT_FALSE(ok(run_sync(reg().delete_group("t2", "team@x.test"))));

  // Succeeding here also shows that the attempt through t2 just before removed nothing.
  EXPECT_TRUE(ok(run_sync(reg().delete_group("t1", "team@x.test"))));
  EXPECT_FALSE(get(Keyspace::prov_group("t1", "team@x.test")));
  EXPECT_FALSE(get(Keyspace::prov_addr("team@x.test")));
  // Deleting twice is harmless: the second call reports false, not an error.
  EXPECT_FALSE(ok(run_sync(reg().delete_group("t1", "team@x.test"))));
  // The address is free again, for an account too.
  EXPECT_EQ(create("t1", "team", "x.test").address, "team@x.test");
  // The address is in use again, now by an account, and must not be taken for the deleted group.
  EXPECT_FALSE(ok(run_sync(reg().update_group("t1", "team@x.test", Strings{}, std::nullopt, std::nullopt))));
}

TEST_F(Changes, FencedTenantKeepsItsGroups) {
  create("t1", "owner", "x.test");
  // Made through the registry without a fence, so there is a group for the paused calls to leave
  // untouched.
  const auto g = group("team@x.test", {"a@x.test"});
  auto fence = std::make_shared<store::PauseSet>();
  fence->install({"t1"}, 1);
  auto fenced = reg().with_write_fence(fence);
  const std::string paused = "conflict: writes for tenant t1 are paused; try again later";
  EXPECT_EQ(error_of(run_sync(fenced.update_group("t1", "team@x.test", Strings{}, std::nullopt, std::nullopt))),
            paused);
  // Deletion counts as a write, so it meets the same refusal as the update.
  auto removed = run_sync(fenced.delete_group("t1", "team@x.test"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().to_string(), paused);
  EXPECT_EQ(get(Keyspace::prov_group("t1", "team@x.test")), g.encode());
  EXPECT_EQ(get(Keyspace::prov_addr("team@x.test")), g.encode());
  // A group that is not there is not there, fenced or not.
  EXPECT_FALSE(ok(run_sync(fenced.delete_group("t1", "nobody@x.test"))));
}

// The groups built here carry over from step to step, so the order of the statements and of the
// table rows matters.
TEST_F(Changes, GroupLoopsAreRefused) {
  create("t1", "owner", "x.test");
  group("a@x.test", {"b@x.test"});  // b does not exist yet: members need not
  group("c@x.test", {"d@x.test"});
  const std::string loop = "invalid: a group cannot be its own member";
  // Creation closing a loop through an existing member group.
  auto closing = run_sync(reg().create_group("t1", "b@x.test", "owner@x.test", "", {"a@x.test"}, Posting::Open));
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error().to_string(), loop);
  EXPECT_FALSE(get(Keyspace::prov_addr("b@x.test")));
  group("b@x.test", {"c@x.test", "x@x.test"});  // a -> b -> c -> d: no loop

  // Refused rows leave the chain a -> b -> c -> d in place for the next one. In the fourth row c
  // is reached twice, directly and through b, but a itself is never reached, so it passes. A check
  // that refused any address seen twice would fail there.
  struct Case {
    std::string group;
    Strings members;
    std::string outcome;
  };
  const Case cases[] = {
      {"c@x.test", {"a@x.test"}, loop},               // c -> a -> b -> c
      {"c@x.test", {"d@x.test", "b@x.test"}, loop},   // c -> b -> c
      {"b@x.test", {"a@x.test"}, loop},               // b -> a -> b
      {"a@x.test", {"c@x.test", "b@x.test"}, "ok"},   // a diamond is no loop
      {"c@x.test", {"owner@x.test", "d@x.test"}, "ok"},
  };
  for (const auto& c : cases) {
    // Read anew for every row, because the accepted rows do change their group.
    const auto before = get(Keyspace::prov_group("t1", c.group));
    auto r = run_sync(reg().update_group("t1", c.group, c.members, std::nullopt, std::nullopt));
    EXPECT_EQ(error_of(r), c.outcome) << c.group;
    if (c.outcome != "ok") {
      EXPECT_EQ(get(Keyspace::prov_group("t1", c.group)), before);
    }
  }
}

// Each update is legal alone, since both groups start empty. If both walks read the old state and
// both commits went through, p -> q -> p would be stored.
TEST_F(Changes, ConcurrentChangesCannotCloseALoopTogether) {
  create("t1", "owner", "x.test");
  group("p@x.test", {});
  group("q@x.test", {});
  // p gains q while q gains p: at most one may commit.
  for (int round = 0; round < 10; ++round) {
    boost::asio::thread_pool pool(2);
    auto f1 = boost::asio::co_spawn(pool, reg().update_group("t1", "p@x.test", Strings{"q@x.test"}, std::nullopt,
                                                             std::nullopt),
                                    boost::asio::use_future);
    auto f2 = boost::asio::co_spawn(pool, reg().update_group("t1", "q@x.test", Strings{"p@x.test"}, std::nullopt,
                                                             std::nullopt),
                                    boost::asio::use_future);
    const bool ok1 = f1.get().has_value(), ok2 = f2.get().has_value();
    pool.join();
    // Unequal results mean exactly one commit: two successes would have closed the loop, and two
    // refusals would mean neither change got through.
    EXPECT_NE(ok1, ok2) << round;
    // Both groups are emptied whoever won. If p kept q, the next round's update of q would be
    // refused without any race, and the round would prove nothing.
    ok(run_sync(reg().update_group("t1", "p@x.test", Strings{}, std::nullopt, std::nullopt)));
    ok(run_sync(reg().update_group("t1", "q@x.test", Strings{}, std::nullopt, std::nullopt)));
  }
}

}  // namespace
}  // namespace mirvak::admin
