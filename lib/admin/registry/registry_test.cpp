/*
 * Exercises an account and delegation registry through its public coroutines and then checks the
 * raw keys they leave in the store. Each operation is run to completion with run_sync and its
 * result opened with ok, or the error text is compared in full, while get and put reach the same
 * store directly. The checks lean on one rule: a record is kept in several copies, under its
 * tenant row and under every address that leads to it, and a change must reach all copies or none.
 * Variants made by the with_ calls add webhooks, a write fence, a directory, a cache invalidator
 * or another expiry to a registry over the same data. Two tests spawn operations on a thread pool
 * to show that competing writes leave one winner or lose no change.
 */
#include "admin/credentials/account.hpp"
#include "admin/registry/delegation.hpp"
#include "admin/registry/registry.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "core/bytes.hpp"
#include "kv/transaction.hpp"
#include "settings/layer_cache.hpp"
#include "store/keys/keyspace.hpp"
#include "store/writefence.hpp"

#include <boost/asio/co_spawn.hpp>
#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <array>

#include <algorithm>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::admin {
namespace {

using store::Keyspace;
using testing::ok;
using testing::RegistryTest;
using testing::run_sync;

// Gives each test two active tenants with disjoint domains, so one tenant's address can be tried
// against the other. t1 has two domains, which lets an alias lie in a different domain from its
// account's primary address.
class Registry : public RegistryTest {
 protected:
  // Runs before every test of this fixture. Many expected error texts name t1 and other.test, so
  // changing these seeds changes what those cases prove.
  void SetUp() override {
    seed_tenant("t1", TenantStatus::Active, {"x.test", "alias.test"});
    seed_tenant("t2", TenantStatus::Active, {"other.test"});
  }
};

// What a domain is to a tenant, from its domain index entry alone.
TEST(DomainStanding, FromTheIndexEntry) {
  // stored is empty when the index has no entry at all, which is a different case from an entry
  // that cannot be read.
  struct Case {
    std::optional<std::string> stored;
    std::string tenant;
    DomainStanding want;
  };
  // The owner is settled before the proof: an entry naming t2 is Elsewhere for t1 whether or not
  // it carries a token. An entry with no tenant or with unreadable text is also Elsewhere, so
  // damage never counts as a free or held domain. For the right tenant, a missing or null
  // ownership is Held, and a token alone is Unproved until verifiedBy is "dns" or "operator";
  // "guess" does not count.
  const Case cases[] = {
      {std::nullopt, "t1", DomainStanding::Absent},
      {R"({"domain":"a.test","tenant":"t1"})", "t1", DomainStanding::Held},  // stored before proofs
      {R"({"domain":"a.test","tenant":"t1","ownership":null})", "t1", DomainStanding::Held},
      {R"({"domain":"a.test","tenant":"t1","ownership":{"token":"x"}})", "t1", DomainStanding::Unproved},
      {R"({"domain":"a.test","tenant":"t1","ownership":{"token":"x","verifiedBy":"dns","verifiedAt":1}})", "t1",
       DomainStanding::Held},
      {R"({"domain":"a.test","tenant":"t1","ownership":{"token":"x","verifiedBy":"operator","verifiedAt":1}})", "t1",
       DomainStanding::Held},
      {R"({"domain":"a.test","tenant":"t1","ownership":{"token":"x","verifiedBy":"guess"}})", "t1",
       DomainStanding::Unproved},
      {R"({"domain":"a.test","tenant":"t2"})", "t1", DomainStanding::Elsewhere},
      {R"({"domain":"a.test","tenant":"t2","ownership":{"token":"x"}})", "t1", DomainStanding::Elsewhere},
      {R"({"domain":"a.test"})", "t1", DomainStanding::Elsewhere},
      {"not json", "t1", DomainStanding::Elsewhere},
  };
  // The stored text goes into the failure message because the cases have no names of their own.
  for (const auto& c : cases)
    EXPECT_EQ(domain_standing_of(c.stored, c.tenant), c.want) << c.stored.value_or("(none)") << " for " << c.tenant;
}

TEST_F(Registry, CreatedAccountResolvesByEveryAddress) {
  // The capture is built on the test's own database, so the events it returns are those queued in
  // the store by the registry's writes.
  auto hooks = std::make_shared<testing::WebhookCapture>(db_);
  // Replaces the fixture's registry, so every later reg() in this test stages webhooks. The new
  // registry is fully built from the old one before the assignment destroys the old one.
  reg_ = std::make_unique<ProvisionRegistry>(reg().with_webhooks(hooks->registry()));
  const auto rec = ok(run_sync(reg().create_account_full("t1", "  Ann.Lee ", "X.Test ", "dom-x", "Ann Lee",
                                                         {"ann@alias.test", "ANN.LEE@x.test", "Ann@Alias.test"},
                                                         5000)));
  EXPECT_EQ(rec.address, "ann.lee@x.test");
  EXPECT_EQ(rec.domain, "x.test");
  EXPECT_EQ(rec.aliases, (std::vector<std::string>{"ann@alias.test"}));
  EXPECT_EQ(rec.status, AccountStatus::Active);
  // The text form of the creation time must be derivable from the seconds field, so the two can't
  // drift apart.
  EXPECT_EQ(rec.created_at, rfc3339(rec.created_at_secs));

  // Record, index entries and id index hold what was returned.
  const std::string json = rec.encode();
  // The tenant row and both address entries hold the same bytes, so a lookup by any address needs
  // no second read to get the full record.
  EXPECT_EQ(get(Keyspace::prov_account("t1", "ann.lee@x.test")), json);
  EXPECT_EQ(get(Keyspace::prov_addr("ann.lee@x.test")), json);
  EXPECT_EQ(get(Keyspace::prov_addr("ann@alias.test")), json);
  // The id index stores the tenant and the primary address joined by a NUL. The explicit length is
  // needed because a plain literal would end at that NUL: 2 for t1, 1 for the NUL and 14 for the
  // address make 17.
  EXPECT_EQ(get(Keyspace::prov_account_id(rec.id)), std::string("t1\0ann.lee@x.test", 17));
  // The counter counts accounts, not addresses: this account has two address entries and still
  // adds one.
  EXPECT_EQ(core::le_counter(get(Keyspace::prov_stats_accounts()).value_or("")), 1u);

  struct Case {
    std::string address;
    bool found;
  };
  // Lookup folds letter case but, unlike creation, does not trim, so the address with a leading
  // space is not found. A "+tag" is not stripped either, and an empty address is simply absent
  // rather than an error.
  const Case cases[] = {
      {"ann.lee@x.test", true}, {"ANN.LEE@X.TEST", true}, {"ann@alias.test", true},
      {" ann.lee@x.test", false}, {"ann.lee+tag@x.test", false}, {"", false}, {"lee@x.test", false},
  };
  for (const auto& c : cases) {
    auto got = ok(run_sync(reg().account_by_address(c.address)));
    EXPECT_EQ(got.has_value(), c.found) << c.address;
    // The guard matters because the cases that expect nothing have no record to compare.
    if (got) {
      EXPECT_EQ(*got, rec);
    }
  }
  // Coordinates always name the primary address, even when asked by an alias, because mailbox data
  // must not split by the address used.
  auto coords = ok(run_sync(reg().mailbox_coords("Ann@alias.test")));
  EXPECT_EQ(coords, (MailboxCoords{"t1", "ann.lee@x.test"}));
  EXPECT_EQ(ok(run_sync(reg().account_by_id(rec.id))), rec);
  // Ids match exactly; one extra character gives an empty result, not an error.
  EXPECT_FALSE(ok(run_sync(reg().account_by_id(rec.id + "x"))));

  // Exactly one "account.created" event, for the tenant.
  const auto events = hooks->queued();
  // An assertion rather than an expectation, since the lines below index into the list.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "account.created");
  EXPECT_EQ(events[0].subject_id, "t1");
  EXPECT_EQ(events[0].time_ms, rec.created_at_secs * 1000);
  // The body is matched as text from "data" up to the opening of the delivery id, which differs on
  // every run. Members come in alphabetical order, so adding a field to the payload changes this
  // string.
  EXPECT_NE(events[0].body.find(R"("data":{"accountId":")" + rec.id +
                                R"(","address":"ann.lee@x.test","domain":"x.test","domainId":"dom-x","status":"active","tenantId":"t1"},"event":"account.created","id":")"),
            std::string::npos)
      << events[0].body;
}

// Revocation is transitive along the granted_by link, and it must clear the secondary index rows
// together with the main row.
TEST_F(Registry, DelegationsEndWithTheirAddressTheirDomainAndWhatTheyRestOn) {
  // id -> (principal, subject kind, subject id, tenant, granted by)
  const std::vector<std::array<std::string, 5>> rows = {
      {"d1", "Ann@One.Test", "tenant", "t1", ""},    // the account's address, in other letter case
      {"d2", "alias@one.test", "tenant", "t1", ""},  // one of its aliases
      {"d3", "carl@two.test", "tenant", "t1", "d1"}, // handed on by d1's holder
      {"d4", "dora@two.test", "tenant", "t1", "d3"}, // and on again
      {"d5", "eve@two.test", "tenant", "t1", ""},
      {"d6", "fay@three.test", "tenant", "t2", ""},
      {"d7", "gus@two.test", "domain", "dom-three", ""},
  };
  // parent is the id of the delegation that this one was granted from; an empty string marks one
  // that rests on nothing else.
  for (const auto& [id, principal, kind, subject, parent] : rows) {
    // For a tenant subject the subject id is also the tenant, but a domain id says nothing of its
    // tenant, so d7 is placed in t2 by hand.
    DelegationRecord rec{id, principal, "tenant:admin", {kind, subject}, kind == "domain" ? "t2" : subject,
                         std::nullopt, "", 1, parent};
    // Creation must succeed for every row, or the counts further down would be meaningless.
    ASSERT_TRUE(run_sync(reg().create_delegation(id, principal, rec.tenant_id, rec.encode())));
  }
  // Reads the main rows directly instead of asking the registry, and keeps the order of rows, so
  // the expected lists can be written as d1 to d7 in order.
  auto left = [&] {
    std::vector<std::string> ids;
    for (const auto& row : rows)
      if (get(Keyspace::prov_delegation(row[0]))) ids.push_back(row[0]);
    return ids;
  };
  // The account's addresses: its own delegations and what was handed on from them.
  EXPECT_EQ(ok(run_sync(reg().revoke_delegations_of({"ann@one.test", "ALIAS@one.test"}, "", ""))), 4u);
  // The four are d1 by address, d2 by alias, d3 because it was granted from d1, and d4 because it
  // was granted from d3. Following only one level would have left d4 behind. Both sides of the
  // address match ignore letter case.
  EXPECT_EQ(left(), (std::vector<std::string>{"d5", "d6", "d7"}));
  // The lookup rows by principal and by tenant must go too, or a listing would still lead to a
  // revoked delegation.
  EXPECT_FALSE(get(Keyspace::prov_delegation_client("carl@two.test", "d3")));
  EXPECT_FALSE(get(Keyspace::prov_delegation_tenant("t1", "d4")));
  // A domain: the delegations to its addresses and over it.
  EXPECT_EQ(ok(run_sync(reg().revoke_delegations_of({}, "THREE.test", "dom-three"))), 2u);
  // d6 goes because its principal's address is in three.test. d7 goes because its subject is
  // dom-three, although its principal is in two.test. d5 matches neither.
  EXPECT_EQ(left(), (std::vector<std::string>{"d5"}));
  // One revocation takes what rests on it along.
  DelegationRecord child{"d8", "hal@two.test", "helpdesk:read", {"tenant", "t1"}, "t1", std::nullopt, "", 1, "d5"};
  // d8 is granted from d5, the one row left, so revoking d5 has exactly one dependant to take
  // along.
  ASSERT_TRUE(run_sync(reg().create_delegation("d8", child.principal_client_id, "t1", child.encode())));
  EXPECT_TRUE(ok(run_sync(reg().revoke_delegation("d5"))));
  EXPECT_FALSE(get(Keyspace::prov_delegation("d8")));
  // Works on the local record, not on the store: encoding and decoding must keep granted_by, since
  // the cascade depends on that link.
  EXPECT_EQ(DelegationRecord::decode(child.encode())->granted_by, "d5");
}

// Each refusal is checked by its whole text, which also fixes whether it is reported as invalid
// input or as a conflict with stored state.
TEST_F(Registry, CreationRefusals) {
  create("t1", "taken", "x.test");
  seed_tenant("t-susp", TenantStatus::Suspended, {"susp.test"});
  seed_tenant("t-gone", TenantStatus::Deprovisioning, {"gone.test"});
  struct Case {
    std::string tenant, local, domain;
    std::vector<std::string> aliases;
    std::string error;
  };
  // The echo differs by field. A bad local part is shown as it was given, so two spaces stay two
  // spaces, while domains and aliases are shown after trimming and lower-casing: "X.T" comes back
  // as "x.t" and "NoAt" as "noat". The "fresh" case has a free primary address and a taken alias,
  // and must fail as a whole.
  const Case cases[] = {
      {"t1", "a b", "x.test", {}, "invalid: bad localPart: a b"},
      {"t1", "  ", "x.test", {}, "invalid: bad localPart:   "},
      {"t1", "a@b", "x.test", {}, "invalid: bad localPart: a@b"},
      {"t1", "a\x01", "x.test", {}, "invalid: bad localPart: a\x01"},
      {"t1", "a", " ", {}, "invalid: bad domain: "},
      {"t1", "a", "x@y", {}, "invalid: bad domain: x@y"},
      {"t1", "a", "X.T\x7f", {}, "invalid: bad domain: x.t\x7f"},
      {"t1", "a", "x.test", {"NoAt"}, "invalid: bad alias: noat"},
      {"t1", "a", "x.test", {" "}, "invalid: bad alias: "},
      {"nope", "a", "x.test", {}, "invalid: unknown tenant: nope"},
      {"t-susp", "a", "susp.test", {}, "conflict: tenant t-susp is suspended and cannot gain accounts"},
      {"t-gone", "a", "gone.test", {}, "conflict: tenant t-gone is deprovisioning and cannot gain accounts"},
      // Addresses must lie in the tenant's own domains.
      {"t1", "a", "other.test", {}, "invalid: domain is not a domain of tenant t1: other.test"},
      {"t1", "a", "nowhere.test", {}, "invalid: domain is not a domain of tenant t1: nowhere.test"},
      {"t1", "a", "x.test", {"a@other.test"}, "invalid: domain is not a domain of tenant t1: other.test"},
      {"t1", "Taken", "x.test", {}, "conflict: address already exists: taken@x.test"},
      {"t1", "fresh", "x.test", {"TAKEN@x.test"}, "conflict: address already exists: taken@x.test"},
  };
  for (const auto& c : cases) {
    auto r = run_sync(reg().create_account_full(c.tenant, c.local, c.domain, "", "", c.aliases, 0));
    // Stops the test on an unexpected success, since reading error() from a result that holds a
    // value is not allowed.
    ASSERT_FALSE(r) << c.local;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A domain with capitals outside ASCII is lower-cased like resolution does,
  // so the account can be found again.
  seed_tenant("t4", TenantStatus::Active, {"\xC3\xA4.test"});  // ä.test
  // The capital is the bytes C3 84 and the small letter C3 A4, so folding ASCII alone would miss
  // the seeded domain and refuse the account.
  const auto umlaut = create("t4", "a", "\xC3\x84.Test");       // Ä.Test
  EXPECT_EQ(umlaut.domain, "\xC3\xA4.test");
  EXPECT_TRUE(ok(run_sync(reg().account_by_address("A@\xC3\x84.TEST"))));

  // Nothing of the refused ones was written.
  EXPECT_FALSE(get(Keyspace::prov_addr("fresh@x.test")));
  // The two are "taken" and the umlaut account; no refused creation may move the counter.
  EXPECT_EQ(core::le_counter(get(Keyspace::prov_stats_accounts()).value_or("")), 2u);
}

// The address entry is what two creations compete for, so checking that it is free and writing it
// must be one atomic step.
TEST_F(Registry, ConcurrentCreationsOfOneAddressHaveOneWinner) {
  // Four threads for eight operations, so several of them overlap in time.
  boost::asio::thread_pool pool(4);
  std::vector<std::future<std::expected<AccountRecord, AdminError>>> futures;
  for (int i = 0; i < 8; ++i) {
    // Half claim the address as primary, half as an alias of another account.
    auto op = i % 2 == 0 ? reg().create_account_full("t1", "shared", "x.test", "", "", {}, 0)
                         : reg().create_account_full("t1", "other" + std::to_string(i), "x.test", "", "",
                                                     {"shared@x.test"}, 0);
    futures.push_back(boost::asio::co_spawn(pool, std::move(op), boost::asio::use_future));
  }
  int wins = 0;
  std::string winner_id;
  // get waits for each operation in turn. A loser must see the ordinary conflict, not a
  // transaction error from the store, whichever way it claimed the address.
  for (auto& f : futures) {
    auto r = f.get();
    if (r) {
      ++wins;
      winner_id = r->id;
    } else {
      EXPECT_EQ(r.error().to_string(), "conflict: address already exists: shared@x.test");
    }
  }
  pool.join();
  EXPECT_EQ(wins, 1);
  auto owner = ok(run_sync(reg().account_by_address("shared@x.test")));
  ASSERT_TRUE(owner);
  // The entry must belong to the account whose creation reported success, not to a loser that
  // wrote after it.
  EXPECT_EQ(owner->id, winner_id);
  // A loser that had raised the counter before failing would show up here as more than 1.
  EXPECT_EQ(core::le_counter(get(Keyspace::prov_stats_accounts()).value_or("")), 1u);
}

TEST_F(Registry, RerunAfterUnknownCommitResultKeepsItsAccount) {
  // The write is applied but the caller is not told so. When the transaction runs again it finds
  // both addresses in use, and must recognise its own account instead of answering "address
  // already exists".
  db_.inject_commit_fault(kv::CommitFault::unknown_after_apply);
  auto r = run_sync(reg().create_account_full("t1", "once", "x.test", "", "", {"once2@x.test"}, 0));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(ok(run_sync(reg().account_by_address("once2@x.test"))), *r);
  // A rerun that counted the account a second time would give 2.
  EXPECT_EQ(core::le_counter(get(Keyspace::prov_stats_accounts()).value_or("")), 1u);
  // The same for a commit that did not land: the rerun writes it.
  db_.inject_commit_fault(kv::CommitFault::unknown_before_apply);
  auto r2 = run_sync(reg().create_account_full("t1", "twice", "x.test", "", "", {}, 0));
  ASSERT_TRUE(r2) << r2.error().to_string();
  EXPECT_EQ(ok(run_sync(reg().account_by_id(r2->id))), *r2);
}

TEST_F(Registry, CreationByDomainId) {
  // Written by hand because the seeding call in SetUp is given domain names only, with no ids.
  put(Keyspace::domain_by_id("dom-1"), R"({"domainId":"dom-1","domain":"x.test","tenant":"t1"})");
  auto rec = ok(run_sync(reg().create_account_by_domain_id("t1", "ById", "dom-1", "", {}, 0)));
  // The domain comes from the id's entry and only the local part from the caller, who gets it
  // lower-cased as usual.
  EXPECT_EQ(rec.address, "byid@x.test");
  EXPECT_EQ(rec.domain_id, "dom-1");
  // An id of another tenant and an id that does not exist give the same answer, so a caller can't
  // learn that dom-1 belongs to somebody else.
  for (const auto& [tenant, id] : {std::pair{"t2", "dom-1"}, std::pair{"t1", "dom-404"}}) {
    auto r = run_sync(reg().create_account_by_domain_id(tenant, "x", id, "", {}, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string("invalid: unknown domainId: ") + id);
  }
}

TEST_F(Registry, FencedTenantGainsNoAccount) {
  auto fence = std::make_shared<store::PauseSet>();
  // The pause names tenants one by one; t2 is not in it, and the last check of this test shows
  // that it still gains accounts.
  fence->install({"t1"}, 1);
  reg_ = std::make_unique<ProvisionRegistry>(reg().with_write_fence(fence));
  auto r = run_sync(reg().create_account_full("t1", "a", "x.test", "", "", {}, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "conflict: writes for tenant t1 are paused; try again later");
  EXPECT_FALSE(get(Keyspace::prov_addr("a@x.test")));
  EXPECT_TRUE(run_sync(reg().create_account_full("t2", "a", "other.test", "", "", {}, 0)));
}

// Every kind of change has to consult the fence, so a new writing method belongs in this list too.
TEST_F(Registry, FencedTenantChangesNothing) {
  // Both accounts are created before the pause, since nothing could be created for t1 afterwards.
  const auto rec = create("t1", "held", "x.test");
  create("t1", "boss", "x.test");
  auto fence = std::make_shared<store::PauseSet>();
  fence->install({"t1"}, 1);
  // A second registry over the same store; reg() itself stays unfenced.
  auto fenced = reg().with_write_fence(fence);
  // Only the key and self_service carry a meaning here; the other members are spelled out to
  // complete the initializer.
  const settings::Setting setting{.key = "mail.example", .value_type = {}, .default_value = {},
                                  .scopes = {}, .unit = "", .summary = "", .managed_by = std::nullopt,
                                  .kind = {}, .self_service = true};
  const std::string paused = "conflict: writes for tenant t1 are paused; try again later";
  EXPECT_EQ(run_sync(fenced.set_account_status(rec.id, AccountStatus::Locked)).error().to_string(), paused);
  // This password is longer than the 8-character minimum, so the refusal can only come from the
  // pause. In the same way, the group below has an existing mailbox as its owner.
  EXPECT_EQ(run_sync(fenced.set_password(rec.id, "long enough")).error().to_string(), paused);
  EXPECT_EQ(run_sync(fenced.set_account_setting("held@x.test", setting, std::nullopt)).error().to_string(), paused);
  EXPECT_EQ(run_sync(fenced.create_group("t1", "g@x.test", "boss@x.test", "", {}, Posting::Open)).error().to_string(),
            paused);
  EXPECT_EQ(run_sync(fenced.sieve_put_script("held@x.test", "s", "keep;")).error().to_string(), paused);
  // Comparing the encoded bytes shows that neither the status change nor the setting touched the
  // record.
  EXPECT_EQ(get(Keyspace::prov_account("t1", "held@x.test")), rec.encode());
  EXPECT_FALSE(get(Keyspace::prov_cred(rec.id)));
  EXPECT_FALSE(get(Keyspace::prov_sieve_script("held@x.test", "s")));
  // Reads go on.
  EXPECT_TRUE(ok(run_sync(fenced.account_by_address("held@x.test"))));
}

TEST_F(Registry, StatusChangesRewriteRecordAndIndexTogether) {
  auto hooks = std::make_shared<testing::WebhookCapture>(db_);
  // Created through the registry without hooks, so no creation event joins the three counted
  // below. With two aliases the record has four copies: the tenant row and three address entries.
  const auto rec = create("t1", "lock.me", "x.test", {"l1@x.test", "l2@alias.test"});
  auto with_hooks = reg().with_webhooks(hooks->registry());
  auto changed = ok(run_sync(with_hooks.set_account_status(rec.id, AccountStatus::Locked)));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, AccountStatus::Locked);
  const std::string json = changed->encode();
  for (const auto& key : {Keyspace::prov_account("t1", "lock.me@x.test"), Keyspace::prov_addr("lock.me@x.test"),
                          Keyspace::prov_addr("l1@x.test"), Keyspace::prov_addr("l2@alias.test")})
    EXPECT_EQ(get(key), json);
  // Lookups see the new status by every route, and still return the account.
  EXPECT_EQ(ok(run_sync(reg().account_by_address("L2@alias.test")))->status, AccountStatus::Locked);
  EXPECT_EQ(ok(run_sync(reg().account_by_id(rec.id)))->status, AccountStatus::Locked);
  // Setting the status an account already has is not skipped: it succeeds and stages an event from
  // locked to locked.
  auto again = ok(run_sync(with_hooks.set_account_status(rec.id, AccountStatus::Locked)));
  ASSERT_TRUE(again);
  // Deleted is a status, not a removal. The rows stay, and the address still resolves to the
  // account, so callers must look at the status themselves.
  ASSERT_TRUE(ok(run_sync(with_hooks.set_account_status(rec.id, AccountStatus::Deleted))));
  EXPECT_EQ(ok(run_sync(reg().account_by_address("lock.me@x.test")))->status, AccountStatus::Deleted);
  EXPECT_FALSE(ok(run_sync(with_hooks.set_account_status("no-such-id", AccountStatus::Active))));

  const auto events = hooks->queued();
  // Three changes succeeded. The unknown id yielded an empty result, not an error, and staged
  // nothing.
  ASSERT_EQ(events.size(), 3u);
  // The common start of all three payloads. Their members are in alphabetical order, so "from"
  // follows the address directly and the changing part can be appended.
  const std::string data = R"("data":{"accountId":")" + rec.id + R"(","address":"lock.me@x.test",)";
  // Changes within one second share a due time, so the queue order among
  // them is the order of their random delivery ids.
  auto staged = [&](const std::string& change) {
    // Counts matches anywhere in the list, so each change is required exactly once whatever order
    // the queue returns.
    return std::count_if(events.begin(), events.end(), [&](const testing::QueuedEvent& e) {
      return e.event == "account.status_changed" && e.body.find(data + change) != std::string::npos;
    });
  };
  EXPECT_EQ(staged(R"("from":"active","tenantId":"t1","to":"locked"})"), 1);
  EXPECT_EQ(staged(R"("from":"locked","tenantId":"t1","to":"locked"})"), 1);
  EXPECT_EQ(staged(R"("from":"locked","tenantId":"t1","to":"deleted"})"), 1);
}

// A minimal directory that claims alias.test, so one account of the same tenant falls under it and
// another does not.
class OwnsDomain : public ExternalDirectory {
 public:
  bool owns(std::string_view address) const override { return address.ends_with("@alias.test"); }
};

// A new password must end every access gained with the old one, while the second factor stays
// enrolled.
TEST_F(Registry, PasswordChangesHashAndRevoke) {
  const auto rec = create("t1", "pw", "x.test", {"pw2@x.test"});
  const auto ldap_rec = create("t1", "dir", "alias.test");
  // State the change must clear, and state it must keep.
  put(Keyspace::app_password(rec.id, "app1"), "x");
  put(Keyspace::prov_session(rec.id, "s1"), "x");
  // Failure counters are kept per address, so the alias has one of its own and both must be
  // cleared. Sessions and app passwords hang on the account id.
  put(Keyspace::prov_authfail("pw@x.test"), "3");
  put(Keyspace::prov_authfail("pw2@x.test"), "1");
  put(Keyspace::prov_totp(rec.id), "enrolled");

  auto short_pw = run_sync(reg().set_password(rec.id, "1234567"));
  ASSERT_FALSE(short_pw);
  EXPECT_EQ(short_pw.error().to_string(), "invalid: password too short (min 8 chars)");
  // The length is checked before the account is looked up: seven characters for an unknown id give
  // an error, while eight give a successful result of false.
  EXPECT_FALSE(run_sync(reg().set_password("missing", "1234567")));
  EXPECT_EQ(ok(run_sync(reg().set_password("missing", "12345678"))), false);

  // Four characters of two bytes each pass the minimum of 8, so it is counted in bytes.
  EXPECT_TRUE(ok(run_sync(reg().set_password(rec.id, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"))));  // 8 bytes
  const auto hash = get(Keyspace::prov_cred(rec.id));
  ASSERT_TRUE(hash);
  // The stored value is checked by verifying the secret against it, not by comparing it with an
  // expected hash.
  EXPECT_TRUE(account::verify_secret(*hash, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
  EXPECT_FALSE(get(Keyspace::app_password(rec.id, "app1")));
  EXPECT_FALSE(get(Keyspace::prov_session(rec.id, "s1")));
  EXPECT_FALSE(get(Keyspace::prov_authfail("pw@x.test")));
  EXPECT_FALSE(get(Keyspace::prov_authfail("pw2@x.test")));
  EXPECT_EQ(get(Keyspace::prov_totp(rec.id)), "enrolled");

  // An account whose passwords live in an external directory, even with a
  // too-short password.
  auto with_dir = reg().with_ldap(std::make_shared<OwnsDomain>());
  // "short" has five characters and would fail the length check, so this answer shows that the
  // directory is asked first. A user is told where the password lives instead of being asked for a
  // longer one.
  auto refused = run_sync(with_dir.set_password(ldap_rec.id, "short"));
  ASSERT_FALSE(refused);
  // The length together with the start pins the message without repeating it; any rewording has to
  // adjust this number.
  EXPECT_EQ(refused.error().text.size(), 167u);
  EXPECT_TRUE(refused.error().text.starts_with("this account authenticates against an external directory"));
  EXPECT_FALSE(get(Keyspace::prov_cred(ldap_rec.id)));
}

TEST_F(Registry, AccountSettingsAreWrittenToEveryCopy) {
  const auto rec = create("t1", "set", "x.test", {"set2@x.test"});
  std::vector<std::string> invalidated;
  // Records each key that is reported as changed, in the order of the calls.
  auto r = reg().with_layer_invalidator([&](const std::string& key) { invalidated.push_back(key); });
  const settings::Setting setting{.key = "mail.example", .value_type = {}, .default_value = {},
                                  .scopes = {}, .unit = "", .summary = "", .managed_by = std::nullopt,
                                  .kind = {}, .self_service = true};
  // The process layer cache drops the account's entries as well.
  settings::layer_cache().put(settings::account_key("set2@x.test"), settings::CachedLayer{.domain_name = "x.test", .at_ms = settings::now_ms()});
  // The account is addressed by an alias in capitals, yet the write must reach the record under
  // every address.
  auto written = ok(run_sync(r.set_account_setting("SET2@x.test", setting, settings::Layer{settings::Value::Bool(true), false})));
  ASSERT_TRUE(written);
  // The entry was stamped with the current time just before the write, so its absence comes from
  // the write and not from its age.
  EXPECT_FALSE(settings::layer_cache().get(settings::account_key("set2@x.test"), settings::now_ms()));
  EXPECT_EQ(written->address, "set@x.test");
  ASSERT_TRUE(written->settings.get("mail.example"));
  EXPECT_NE(get(Keyspace::prov_addr("set2@x.test"))->find(R"("settings":{"mail.example":{"value":true}})"),
            std::string::npos);
  EXPECT_EQ(invalidated, (std::vector<std::string>{std::string("a\0set@x.test", 12), std::string("a\0set2@x.test", 13)}));

  // No layer means removal. The record must return to its exact earlier bytes, so removing the
  // last setting drops the whole member instead of leaving an empty one.
  auto removed = ok(run_sync(r.set_account_setting("set@x.test", setting, std::nullopt)));
  ASSERT_TRUE(removed);
  EXPECT_EQ(get(Keyspace::prov_account("t1", "set@x.test")), rec.encode());  // no "settings" member again
  EXPECT_EQ(get(Keyspace::prov_addr("set2@x.test")), rec.encode());
  EXPECT_FALSE(ok(run_sync(r.set_account_setting("nobody@x.test", setting, std::nullopt))));
}

// Each change reads the whole record, alters one part and writes it back, so two overlapping ones
// would lose a change unless the later is run again on fresh data.
TEST_F(Registry, ConcurrentChangesOfOneAccountAreAllKept) {
  const auto rec = create("t1", "busy", "x.test", {"busy2@x.test"});
  static const std::string keys[] = {"mail.k0", "mail.k1", "mail.k2", "mail.k3", "mail.k4", "mail.k5"};
  std::vector<settings::Setting> rows;
  // All rows are built before the first operation starts, so the vector does not grow while a
  // coroutine may still refer to one of its elements.
  for (const auto& k : keys)
    rows.push_back(settings::Setting{.key = k, .value_type = {}, .default_value = {}, .scopes = {}, .unit = "",
                                     .summary = "", .managed_by = std::nullopt, .kind = {}, .self_service = true});
  boost::asio::thread_pool pool(4);
  std::vector<std::future<std::expected<std::optional<AccountRecord>, AdminError>>> futures;
  // Odd numbers go by the primary address and even ones by the alias, so serialising per address
  // alone would not be enough.
  for (std::size_t i = 0; i < rows.size(); ++i)
    futures.push_back(boost::asio::co_spawn(
        pool, reg().set_account_setting(i % 2 ? "busy@x.test" : "busy2@x.test", rows[i],
                                        settings::Layer{settings::Value::Int(static_cast<std::int64_t>(i)), false}),
        boost::asio::use_future));
  futures.push_back(boost::asio::co_spawn(pool, reg().set_account_status(rec.id, AccountStatus::Maintenance),
                                          boost::asio::use_future));
  // Contention must be resolved inside the registry; no caller may see it as an error.
  for (auto& f : futures) EXPECT_TRUE(f.get());
  pool.join();
  auto final_rec = ok(run_sync(reg().account_by_address("busy2@x.test")));
  ASSERT_TRUE(final_rec);
  EXPECT_EQ(final_rec->status, AccountStatus::Maintenance);
  // Six settings and the status change all survive. A single lost update would leave five settings
  // or the old status.
  EXPECT_EQ(final_rec->settings.size(), rows.size());
  // Every copy holds the same final record.
  EXPECT_EQ(get(Keyspace::prov_account("t1", "busy@x.test")), final_rec->encode());
  // The record was read through the alias entry, so with the tenant row and this entry all three
  // copies are compared.
  EXPECT_EQ(get(Keyspace::prov_addr("busy@x.test")), final_rec->encode());
}

TEST_F(Registry, ListingPagesInAddressOrder) {
  // Created out of order on purpose, so the order of the pages can't come from the order of
  // creation.
  for (const auto& local : {"b", "a", "c", "d"}) create("t1", local, "x.test");
  EXPECT_FALSE(run_sync(reg().create_account_full("t1", "e", "x.co", "", "", {}, 0)));  // not its domain
  seed_tenant("t3", TenantStatus::Active, {"x.co", "x.com"});
  create("t3", "e", "x.com");
  create("t3", "e", "x.co");

  auto page1 = ok(run_sync(reg().list_accounts("t1", 2, std::nullopt)));
  ASSERT_EQ(page1.items.size(), 2u);
  EXPECT_EQ(page1.items[0].address, "a@x.test");
  // The cursor is the last address already returned, and the next page begins strictly after it.
  EXPECT_EQ(page1.next_cursor, "b@x.test");
  auto page2 = ok(run_sync(reg().list_accounts("t1", 2, page1.next_cursor)));
  ASSERT_EQ(page2.items.size(), 2u);
  EXPECT_EQ(page2.items[1].address, "d@x.test");
  EXPECT_FALSE(page2.next_cursor);  // exactly L left: no further page
  // A limit of 0 is raised to 1 instead of giving an empty page, which a caller could not tell
  // from the end of the list.
  EXPECT_EQ(ok(run_sync(reg().list_accounts("t1", 0, std::nullopt))).items.size(), 1u);
  EXPECT_EQ(ok(run_sync(reg().list_accounts("t1", 1000, std::nullopt))).items.size(), 4u);
  // A cursor naming an address that is gone continues after it.
  auto after_gone = ok(run_sync(reg().list_accounts("t1", 10, std::string("bb@x.test"))));
  ASSERT_EQ(after_gone.items.size(), 2u);
  EXPECT_EQ(after_gone.items[0].address, "c@x.test");
  // One address continuing the other: ".co" sorts first.
  auto co = ok(run_sync(reg().list_accounts("t3", 1, std::nullopt)));
  ASSERT_EQ(co.items.size(), 1u);
  EXPECT_EQ(co.items[0].address, "e@x.co");
  EXPECT_EQ(co.next_cursor, "e@x.co");
  auto com = ok(run_sync(reg().list_accounts("t3", 1, co.next_cursor)));
  ASSERT_EQ(com.items.size(), 1u);
  EXPECT_EQ(com.items[0].address, "e@x.com");
  EXPECT_FALSE(com.next_cursor);
  // Undecodable rows are skipped.
  put(Keyspace::prov_account("t1", "aa@x.test"), "garbage");
  // The damaged row sorts between a and b, so it is met in the middle of the scan and must not end
  // it.
  EXPECT_EQ(ok(run_sync(reg().list_accounts("t1", 200, std::nullopt))).items.size(), 4u);
  // An unknown tenant gives an empty page, not an error, and the missing cursor is written as null
  // instead of being left out.
  EXPECT_EQ(core::to_json(ok(run_sync(reg().list_accounts("none", 5, std::nullopt)))),
            R"({"items":[],"nextCursor":null})");
  EXPECT_FALSE(ok(run_sync(reg().get_tenant("none"))));
  EXPECT_EQ(ok(run_sync(reg().get_tenant("t1")))->status, TenantStatus::Active);
}

TEST_F(Registry, UnreadableEntriesReadAsAbsent) {
  put(Keyspace::prov_addr("junk@x.test"), "{not json");
  // An id entry needs a NUL between tenant and address; this one has none and can't be split.
  put(Keyspace::prov_account_id("noseparator"), "t1");
  // Well formed, but pointing at an account row that does not exist. The 14 bytes are 2 for t1, 1
  // for the NUL and 11 for the address.
  put(Keyspace::prov_account_id("dangling"), std::string("t1\0gone@x.test", 14));
  EXPECT_FALSE(ok(run_sync(reg().resolve_address("junk@x.test"))));
  EXPECT_FALSE(ok(run_sync(reg().account_by_id("noseparator"))));
  EXPECT_FALSE(ok(run_sync(reg().account_by_id("dangling"))));
}

TEST_F(Registry, Groups) {
  create("t1", "owner", "x.test");
  create("t2", "stranger", "other.test");
  // The address is trimmed and lower-cased, the display name only trimmed. The two spellings of
  // bob fold into one member and the empty entry is dropped. The owner may be a member as well.
  auto g = ok(run_sync(reg().create_group("t1", "  Team@X.test ", "OWNER@x.test", "  The Team ",
                                          {"Bob@x.test", " bob@x.test", "", "owner@x.test"}, Posting::MembersOnly)));
  EXPECT_EQ(g.address, "team@x.test");
  EXPECT_EQ(g.domain, "x.test");
  EXPECT_EQ(g.display_name, "The Team");
  EXPECT_EQ(g.members, (std::vector<std::string>{"bob@x.test", "owner@x.test"}));
  EXPECT_EQ(get(Keyspace::prov_group("t1", "team@x.test")), g.encode());
  // Groups share the address index with accounts, which is what makes an address unique across
  // both.
  EXPECT_EQ(get(Keyspace::prov_addr("team@x.test")), g.encode());
  auto entry = ok(run_sync(reg().resolve_address("TEAM@x.test")));
  ASSERT_TRUE(entry && entry->group());
  EXPECT_EQ(*entry->group(), g);
  // Account lookups treat a group's address as absent, so only resolve_address can tell a group
  // from an unused address.
  EXPECT_FALSE(ok(run_sync(reg().account_by_address("team@x.test"))));
  EXPECT_FALSE(ok(run_sync(reg().mailbox_coords("team@x.test"))));

  // An unreadable entry still occupies its address, and below it is refused as an owner because it
  // does not show a mailbox.
  put(Keyspace::prov_addr("broken@x.test"), "nope");
  struct Case {
    std::string tenant, address, owner;
    std::vector<std::string> members;
    std::string error;
  };
  const Case cases[] = {
      {"t1", "bad group@x", "owner@x.test", {}, R"(invalid: not a usable group address: "bad group@x")"},
      {"t1", "g@x.test", "", {}, R"(invalid: not a usable owner address: "")"},
      {"t1", "g@x.test", "owner@x.test", {"a,b@x"}, R"(invalid: not a usable member address: "a,b@x")"},
      {"t1", "g@x.test", "owner@x.test", {"G@X.TEST"}, "invalid: a group cannot be its own member"},
      {"nope", "team@x.test", "owner@x.test", {}, "conflict: unknown tenant: nope"},
      {"t1", "team@x.test", "owner@x.test", {}, "conflict: address already exists: team@x.test"},
      {"t1", "owner@x.test", "owner@x.test", {}, "conflict: address already exists: owner@x.test"},
      {"t1", "g@x.test", "ghost@x.test", {}, "conflict: unknown owner: ghost@x.test"},
      {"t1", "g@x.test", "team@x.test", {}, "conflict: the owner must be a mailbox, not a group: team@x.test"},
      {"t1", "g@x.test", "broken@x.test", {}, "conflict: the owner must be a mailbox, not a group: broken@x.test"},
      {"t1", "g@x.test", "stranger@other.test", {}, "conflict: unknown owner: stranger@other.test"},
  };
  for (const auto& c : cases) {
    auto r = run_sync(reg().create_group(c.tenant, c.address, c.owner, "", c.members, Posting::Open));
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_FALSE(get(Keyspace::prov_addr("g@x.test")));
  // Group addresses lie in the tenant's own domains too.
  auto foreign = run_sync(reg().create_group("t1", "g@other.test", "owner@x.test", "", {}, Posting::Open));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(), "invalid: domain is not a domain of tenant t1: other.test");

  // A group whose record outgrows one stored value is refused, not cut.
  std::vector<std::string> long_members;
  // Members as long as a mailbox may be (252 octets each).
  const std::string long_domain = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(58, 'c') + ".test";
  // 500 members of 252 bytes are 126000 bytes before any JSON around them, well over the 100000
  // that one stored value may hold.
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    // The number is padded with "m" to exactly 60 characters, so 7 gets 59 of them and 499 gets
    // 57. All members differ, so dropping duplicates can't shrink the list.
    long_members.push_back(std::string(60 - n.size(), 'm') + n + "@" + long_domain);
  }
  auto big = run_sync(reg().create_group("t1", "big@x.test", "owner@x.test", "", long_members, Posting::Open));
  ASSERT_FALSE(big);
  // Invalid tells the caller that repeating the same request cannot help.
  EXPECT_EQ(big.error().kind, AdminError::Kind::Invalid);
  EXPECT_TRUE(big.error().text.starts_with("group record too large: ")) << big.error().text;
  EXPECT_FALSE(get(Keyspace::prov_addr("big@x.test")));

  // An alias that is a group's address is taken.
  auto alias = run_sync(reg().create_account_full("t1", "n", "x.test", "", "", {"team@x.test"}, 0));
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error().to_string(), "conflict: address already exists: team@x.test");
  // The primary address was free, but a taken alias refuses the account as a whole.
  EXPECT_FALSE(get(Keyspace::prov_addr("n@x.test")));
}

// What the administrative route and the self-service rules store is the
// active script ManageSieve lists and gives, and what delivery runs; the
// script that was active before stays stored under its name.
TEST_F(Registry, SetSieveMakesItsTextTheActiveScript) {
  // set_sieve takes the account id, while the other script calls take the address, which creation
  // has lower-cased from "Slot".
  const auto rec = ok(run_sync(reg().create_account_full("t1", "Slot", "x.test", "", "", {}, 0)));
  ok(run_sync(reg().sieve_put_script("slot@x.test", "named", "keep;")));
  ok(run_sync(reg().sieve_set_active("slot@x.test", std::string("named"))));

  // Mixed line ends and blank lines at both ends would reveal any trimming or newline conversion
  // on the way to the store.
  const std::string text = "\n# admin\r\ndiscard;\n\n";
  EXPECT_TRUE(ok(run_sync(reg().set_sieve(rec.id, text))));
  EXPECT_EQ(ok(run_sync(reg().get_sieve("slot@x.test"))), text);  // byte for byte
  EXPECT_EQ(ok(run_sync(reg().sieve_get_script("slot@x.test", "named"))), "keep;");
  EXPECT_EQ(ok(run_sync(reg().sieve_get_script("slot@x.test", "managed"))), text);
  // The text set by id is kept under the name "managed". It takes over as active, and the script
  // that was active before only loses its mark.
  EXPECT_EQ(ok(run_sync(reg().sieve_list_scripts("slot@x.test"))),
            (std::vector<SieveScriptEntry>{{"managed", true}, {"named", false}}));
  // The previous script made active again is what runs.
  ok(run_sync(reg().sieve_set_active("slot@x.test", std::string("named"))));
  EXPECT_EQ(ok(run_sync(reg().get_sieve("slot@x.test"))), "keep;");

  // Text that is only white space switches filtering off, whichever script was active. In the
  // first round that is "named", and both scripts stay listed. The second round shows that
  // repeating it is harmless.
  for (const std::string blank : {" \t\r\n", ""}) {
    EXPECT_TRUE(ok(run_sync(reg().set_sieve(rec.id, blank))));
    EXPECT_FALSE(ok(run_sync(reg().get_sieve("slot@x.test"))));
    EXPECT_EQ(ok(run_sync(reg().sieve_list_scripts("slot@x.test"))),
              (std::vector<SieveScriptEntry>{{"managed", false}, {"named", false}}));
  }
  EXPECT_FALSE(ok(run_sync(reg().set_sieve("no-such-id", "keep;"))));
  // Larger than the store keeps in a value: refused for good, nothing written.
  const std::string large = "#" + std::string(kv::kMaxValueBytes, ' ');
  // One "#" and 100000 spaces are one byte over the limit. Both ways of storing a script must
  // refuse it with the same words.
  const std::string refusal = "invalid: script too large: 100001 bytes (at most 100000)";
  EXPECT_EQ(run_sync(reg().set_sieve(rec.id, large)).error().to_string(), refusal);
  EXPECT_EQ(run_sync(reg().sieve_put_script("slot@x.test", "large", large)).error().to_string(), refusal);
  EXPECT_EQ(ok(run_sync(reg().sieve_get_script("slot@x.test", "large"))), std::nullopt);

  // A delivery copy that an older writer replaced without the marker: the
  // marked script is not listed active, since it is not what runs.
  ok(run_sync(reg().sieve_set_active("slot@x.test", std::string("named"))));
  put(Keyspace::prov_sieve("slot@x.test"), "discard;");
  EXPECT_EQ(ok(run_sync(reg().sieve_list_scripts("slot@x.test"))),
            (std::vector<SieveScriptEntry>{{"managed", false}, {"named", false}}));
}

TEST_F(Registry, SieveScripts) {
  // The mixed spelling is used throughout, so every call has to fold the account text before it
  // builds a key.
  const std::string acct = "Sieve@x.test";
  EXPECT_TRUE(ok(run_sync(reg().sieve_list_scripts(acct))).empty());
  ok(run_sync(reg().sieve_put_script(acct, "b", "keep;")));
  ok(run_sync(reg().sieve_put_script("sieve@X.TEST", "A", "discard;")));
  EXPECT_FALSE(ok(run_sync(reg().get_sieve(acct))));  // stored, not active

  // Activating an unknown name gives false and changes nothing; it is not an error.
  EXPECT_FALSE(ok(run_sync(reg().sieve_set_active(acct, std::string("missing")))));
  EXPECT_TRUE(ok(run_sync(reg().sieve_set_active(acct, std::string("b")))));
  EXPECT_EQ(ok(run_sync(reg().get_sieve("SIEVE@x.test"))), "keep;");
  EXPECT_EQ(ok(run_sync(reg().sieve_list_scripts(acct))),
            (std::vector<SieveScriptEntry>{{"A", false}, {"b", true}}));

  // Storing the active script updates the delivery copy; another does not.
  ok(run_sync(reg().sieve_put_script(acct, "b", "stop;")));
  EXPECT_EQ(ok(run_sync(reg().get_sieve(acct))), "stop;");
  ok(run_sync(reg().sieve_put_script(acct, "A", "fileinto \"x\";")));
  EXPECT_EQ(ok(run_sync(reg().get_sieve(acct))), "stop;");

  // The active script can't be deleted, since delivery would go on running a text that is no
  // longer listed. It has to be deactivated or replaced first.
  EXPECT_EQ(ok(run_sync(reg().sieve_delete_script(acct, "b"))), SieveDeleteOutcome::IsActive);
  EXPECT_EQ(ok(run_sync(reg().sieve_delete_script(acct, "zz"))), SieveDeleteOutcome::NotFound);
  EXPECT_EQ(ok(run_sync(reg().sieve_rename_script(acct, "A", "b"))), SieveRenameOutcome::TargetExists);
  // Renaming a script to its own name counts as an existing target, not as a success without
  // effect.
  EXPECT_EQ(ok(run_sync(reg().sieve_rename_script(acct, "b", "b"))), SieveRenameOutcome::TargetExists);
  EXPECT_EQ(ok(run_sync(reg().sieve_rename_script(acct, "zz", "yy"))), SieveRenameOutcome::NotFound);
  // Renaming the active script carries the active mark to the new name, and the delivery copy
  // keeps running the same text.
  EXPECT_EQ(ok(run_sync(reg().sieve_rename_script(acct, "b", "c"))), SieveRenameOutcome::Renamed);
  EXPECT_EQ(ok(run_sync(reg().sieve_list_scripts(acct))),
            (std::vector<SieveScriptEntry>{{"A", false}, {"c", true}}));
  EXPECT_EQ(ok(run_sync(reg().get_sieve(acct))), "stop;");
  EXPECT_EQ(ok(run_sync(reg().sieve_get_script(acct, "c"))), "stop;");
  EXPECT_FALSE(ok(run_sync(reg().sieve_get_script(acct, "b"))));
  EXPECT_EQ(ok(run_sync(reg().sieve_delete_script(acct, "A"))), SieveDeleteOutcome::Deleted);

  // No name means no active script: the delivery copy goes, while "c" stays stored and can be
  // activated again.
  EXPECT_TRUE(ok(run_sync(reg().sieve_set_active(acct, std::nullopt))));
  EXPECT_FALSE(ok(run_sync(reg().get_sieve(acct))));
  EXPECT_EQ(ok(run_sync(reg().sieve_list_scripts(acct))), (std::vector<SieveScriptEntry>{{"c", false}}));

  // Bytes that are not UTF-8 read as no script, but the name is listed.
  put(Keyspace::prov_sieve_script("sieve@x.test", "bin"), "\xFF\xFE");
  // The byte FF never occurs in UTF-8, so the delivery copy must also read as no script instead of
  // handing raw bytes to the caller.
  put(Keyspace::prov_sieve("sieve@x.test"), "\xFF");
  EXPECT_FALSE(ok(run_sync(reg().sieve_get_script(acct, "bin"))));
  EXPECT_FALSE(ok(run_sync(reg().get_sieve(acct))));
  // The two names are "bin" and "c". Listing needs only the names, so a script with unreadable
  // text can still be seen.
  EXPECT_EQ(ok(run_sync(reg().sieve_list_scripts(acct))).size(), 2u);
  // An account text holding NUL could reach another account's keys.
  EXPECT_FALSE(run_sync(reg().sieve_put_script(std::string("a\0b", 3), "c", "x")));
}

TEST_F(Registry, IdempotencyKeysAreScopedAndExpire) {
  // An empty answer means that the caller has just claimed the key and should do the work. A
  // second caller gets the stored entry, whose "?" shows that no result is bound yet.
  EXPECT_FALSE(ok(run_sync(reg().idem_check_or_store("t1", "K-1", "account", "?"))));
  EXPECT_EQ(ok(run_sync(reg().idem_check_or_store("t1", "K-1", "account", "?"))), (IdemEntry{"account", "?", ""}));
  // Replaces the "?" with the id of what was made, so a repeated request can be answered with the
  // same account.
  ok(run_sync(reg().idem_bind("t1", "K-1", "account", "acct-9")));
  EXPECT_EQ(ok(run_sync(reg().idem_check_or_store("t1", "K-1", "account", "?"))),
            (IdemEntry{"account", "acct-9", ""}));
  // A key claimed with a body's digest keeps it, also once bound; a release frees the key.
  EXPECT_FALSE(ok(run_sync(reg().idem_check_or_store("t1", "K-2", "account", "?", "d1"))));
  // The claim is not refused for a different digest. The entry comes back with the stored "d1",
  // and the caller must compare it with its own "d2" to notice that a key was reused for another
  // body.
  EXPECT_EQ(ok(run_sync(reg().idem_check_or_store("t1", "K-2", "account", "?", "d2"))),
            (IdemEntry{"account", "?", "d1"}));
  ok(run_sync(reg().idem_bind("t1", "K-2", "account", "acct-7", "d1")));
  EXPECT_EQ(ok(run_sync(reg().idem_check_or_store("t1", "K-2", "account", "?", "d1"))),
            (IdemEntry{"account", "acct-7", "d1"}));
  // Frees the key after a claim, so the next check claims it anew, here with digest "d3".
  ok(run_sync(reg().idem_release("t1", "K-2", "account")));
  EXPECT_FALSE(ok(run_sync(reg().idem_check_or_store("t1", "K-2", "account", "?", "d3"))));
  // Another tenant, another kind, another letter case: other keys.
  EXPECT_FALSE(ok(run_sync(reg().idem_check_or_store("t2", "K-1", "account", "?"))));
  EXPECT_FALSE(ok(run_sync(reg().idem_check_or_store("t1", "K-1", "plan", "?"))));
  EXPECT_FALSE(ok(run_sync(reg().idem_check_or_store("t1", "k-1", "account", "?"))));
  EXPECT_FALSE(ok(run_sync(reg().idem_check_or_store("t1", " K-1", "account", "?"))));

  // With a TTL of zero every entry has expired: claimed anew, and purged.
  auto short_lived = reg().with_idempotency_ttl(std::chrono::seconds(0));
  // The entry was stored by the registry with the ordinary lifetime, yet reads as expired here, so
  // expiry is judged by the lifetime of the registry that reads it.
  EXPECT_FALSE(ok(run_sync(short_lived.idem_check_or_store("t1", "K-1", "account", "?"))));
  // "?" in place of "acct-9" shows that the expired entry was really overwritten, and the ordinary
  // registry sees the new claim as live.
  EXPECT_EQ(ok(run_sync(reg().idem_check_or_store("t1", "K-1", "account", "?"))), (IdemEntry{"account", "?", ""}));
  EXPECT_EQ(ok(run_sync(reg().idem_purge_expired(100))), 0u);
  // Six entries are left: K-1, K-2, k-1 and " K-1" of t1 for accounts, K-1 of t1 for plans, and
  // K-1 of t2. The limit of 100 is not reached.
  EXPECT_EQ(ok(run_sync(short_lived.idem_purge_expired(100))), 6u);

  // Header values: empty or with bytes outside tab and 0x20..0x7E mean no key.
  EXPECT_EQ(idem_key(std::string_view("abc\tdef ~")), "abc\tdef ~");
  EXPECT_FALSE(idem_key(std::string_view("")));
  EXPECT_FALSE(idem_key(std::nullopt));
  EXPECT_FALSE(idem_key(std::string_view("caf\xC3\xA9")));
  // 0x7F lies just past the end of the permitted range, so this checks its upper edge.
  EXPECT_FALSE(idem_key(std::string_view("a\x7f")));
}

}  // namespace
}  // namespace mirvak::admin
