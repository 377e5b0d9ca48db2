// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/domains/lifecycle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <set>

#include "admin/dkimkeys/dkimkeys.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin {
namespace {

using kv::testing::run_sync;
using store::Keyspace;
using testing::ok;

class DomainLifecycle : public testing::RegistryTest {
 protected:
  DomainLifecycle() {
    seed_tenant("t1");
    seed_tenant("t2");
    put(Keyspace::prov_tenant_name("name-t1"), "t1");
  }
  DomainRegistry domains() { return DomainRegistry(db_).with_webhooks(hooks_->registry()); }
  static MasterKey master() { return *MasterKey::from_hex(std::string(64, 'a')); }
  AddDomainAnswer add(std::string domain, std::string tenant, std::vector<std::string> selectors = {},
                      bool with_key = true) {
    return run_sync(add_domain(domains(), reg(), with_key ? std::optional(master()) : std::nullopt,
                               AddDomain{std::move(domain), std::move(tenant), std::move(selectors)}));
  }
  std::optional<DomainRecord> record(const std::string& name) { return ok(run_sync(domains().get_by_name(name))); }
  std::shared_ptr<testing::WebhookCapture> hooks_ = std::make_shared<testing::WebhookCapture>(db_);
};

TEST_F(DomainLifecycle, AddRefusalsComeAsOkFalse) {
  EXPECT_EQ(add("ex.org", "").to_json(), R"({"error":"tenant must not be empty","ok":false})");
  EXPECT_EQ(add("ex.org", " \t ").error, "tenant must not be empty");
  EXPECT_EQ(add("ex.org", "acme").error,
            "\"acme\" is neither a tenant id nor the name of a tenant on this platform \u2014 create the tenant first, "
            "or pass its id");
  EXPECT_EQ(add("a_b.org", "t1").error, "invalid: invalid domain name \"a_b.org\": underscore in a label");
  EXPECT_EQ(add("ex.org.", "t1").error, "invalid: invalid domain name \"ex.org.\": trailing dot");
  EXPECT_EQ(add("10.0.0.1", "t1").error,
            "invalid: invalid domain name \"10.0.0.1\": an IP address, not a domain name");
  EXPECT_EQ(add(std::string(64, 'x') + ".org", "t1").error,
            "invalid: invalid domain name \"" + std::string(64, 'x') + ".org\": label longer than 63 octets");
  EXPECT_TRUE(ok(run_sync(domains().scan(10))).domains.empty());
  EXPECT_TRUE(hooks_->queued().empty());
}

TEST_F(DomainLifecycle, AddStoresOneRecordPerNameWithItsKey) {
  auto first = add("B\xC3\x9C" "cher.DE", " name-t1 ");  // tenant by name, trimmed
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.domain, "xn--bcher-kva.de");
  EXPECT_EQ(first.to_json(),
            R"({"domain":"xn--bcher-kva.de","domainId":")" + first.domain_id + R"(","ok":true})");
  auto rec = record("xn--bcher-kva.de");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->tenant, "t1");
  EXPECT_EQ(rec->selectors, std::vector<std::string>{"qk1"});
  EXPECT_EQ(rec->active_selector, "");
  EXPECT_EQ(rec->dns_mode, DnsMode::External);
  EXPECT_FALSE(rec->dkim_published);
  // The minted key sits in the key store under the owner and signs.
  auto keys = dkimkeys::decode_keys(*get(Keyspace::dkim_key("t1", "xn--bcher-kva.de")));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(dkimkeys::active_of(*keys)->selector, "qk1");
  const std::string key_bytes = *get(Keyspace::dkim_key("t1", "xn--bcher-kva.de"));

  // Every other spelling of the name is the same domain: same id, same
  // owner, same key, one creation event. Asked for another tenant, it is
  // refused: an ok would say the name went there.
  for (const char* spelling : {"xn--bcher-kva.de", "b\xC3\xBC" "cher.de", "XN--BCHER-KVA.DE", " b\xC3\xBC" "cher.de "}) {
    auto again = add(spelling, "t1");
    ASSERT_TRUE(again.ok) << spelling << ": " << again.error;
    EXPECT_EQ(again.domain_id, first.domain_id) << spelling;
    auto elsewhere = add(spelling, "t2");
    EXPECT_FALSE(elsewhere.ok) << spelling;
  }
  EXPECT_EQ(record("xn--bcher-kva.de")->tenant, "t1");
  EXPECT_FALSE(get(Keyspace::dkim_key("t2", "xn--bcher-kva.de")));
  EXPECT_EQ(get(Keyspace::dkim_key("t1", "xn--bcher-kva.de")), key_bytes);
  EXPECT_EQ(ok(run_sync(domains().scan(10))).domains.size(), 1u);
  EXPECT_EQ(count_range(Keyspace::domain_by_id("")), 1u);
  EXPECT_EQ(hooks_->queued().size(), 1u);

  // Selectors asked for are kept as given; no key store: the default selector.
  auto sel = add("sel.org", "t1", {"a", "a"});
  EXPECT_EQ(record("sel.org")->selectors, (std::vector<std::string>{"a", "a"}));
  auto nokey = add("nokey.org", "t2", {}, false);
  ASSERT_TRUE(nokey.ok);
  EXPECT_EQ(record("nokey.org")->selectors, std::vector<std::string>{"qvl1"});
  EXPECT_FALSE(get(Keyspace::dkim_key("t2", "nokey.org")));
}

TEST_F(DomainLifecycle, AddedDomainsAwaitTheirOwnershipProofUnlessTheOperatorVouches) {
  struct Case {
    std::string name;
    bool tenant_route;
    bool vouched;
    bool proved;
  };
  const Case cases[] = {
      {"pending.org", false, false, false},
      {"vouched.org", false, true, true},
      {"tenant.org", true, false, false},
      {"tenant-vouching.org", true, true, false},  // a tenant proves its domains in DNS
  };
  for (const auto& c : cases) {
    AddDomain request{c.name, "t1", {}, c.vouched};
    auto a = c.tenant_route
                 ? run_sync(add_domain_for_tenant(domains(), reg(), std::nullopt, std::move(request), nullptr))
                 : run_sync(add_domain(domains(), reg(), std::nullopt, std::move(request)));
    ASSERT_TRUE(a.ok) << c.name << ": " << a.error;
    auto rec = record(c.name);
    ASSERT_TRUE(rec && rec->ownership) << c.name;
    EXPECT_EQ(rec->ownership_verified(), c.proved) << c.name;
    EXPECT_EQ(rec->ownership->token.size(), 32u) << c.name;
    if (c.proved) { EXPECT_EQ(rec->ownership->verified_by, OwnershipProof::Operator) << c.name; }
  }
  // Adding again for the same tenant keeps the token; the operator's word then proves it.
  const std::string token = record("pending.org")->ownership->token;
  EXPECT_TRUE(add("pending.org", "t1").ok);
  EXPECT_EQ(record("pending.org")->ownership->token, token);
  EXPECT_FALSE(record("pending.org")->ownership_verified());
  AddDomain vouch{"pending.org", "t1", {}, true};
  EXPECT_TRUE(run_sync(add_domain(domains(), reg(), std::nullopt, std::move(vouch))).ok);
  EXPECT_TRUE(record("pending.org")->ownership_verified());
  EXPECT_EQ(record("pending.org")->ownership->token, token);
  // A proved name is refused to another tenant: an ok would say it moved.
  auto taken = add("pending.org", "t2");
  EXPECT_FALSE(taken.ok);
  EXPECT_NE(taken.error.find("already belongs to tenant"), std::string::npos) << taken.error;
  EXPECT_EQ(record("pending.org")->tenant, "t1");
  // On the tenant's own route the refusal does not name the holder.
  AddDomain foreign{"pending.org", "t2", {}, false};
  auto hidden = run_sync(add_domain_for_tenant(domains(), reg(), std::nullopt, std::move(foreign), nullptr));
  EXPECT_FALSE(hidden.ok);
  EXPECT_EQ(hidden.error,
            "domain \"pending.org\" already belongs to another tenant, which has proved its ownership; a tenant "
            "cannot add a domain another tenant holds");
  EXPECT_EQ(record("pending.org")->tenant, "t1");

  // A name claimed without a proof: another tenant's claim is refused, the
  // operator vouching for it moves it (under a new id), on either route
  // (a tenant's own proof in DNS is the tenant route's way).
  const std::string claimed = ok(run_sync(domains().get_by_name("tenant.org")))->domain_id;
  auto unproved = add("tenant.org", "t2");
  EXPECT_FALSE(unproved.ok);
  EXPECT_NE(unproved.error.find("has not proved its ownership"), std::string::npos) << unproved.error;
  EXPECT_EQ(record("tenant.org")->tenant, "t1");
  AddDomain tenant_claim{"tenant.org", "t2", {}, false};
  auto proofless = run_sync(add_domain_for_tenant(domains(), reg(), std::nullopt, std::move(tenant_claim), nullptr));
  EXPECT_FALSE(proofless.ok);
  EXPECT_EQ(record("tenant.org")->tenant, "t1");
  AddDomain platform{"tenant.org", "t2", {}, true};
  auto moved = run_sync(add_domain(domains(), reg(), std::nullopt, std::move(platform)));
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_NE(moved.domain_id, claimed);
  EXPECT_EQ(record("tenant.org")->tenant, "t2");
  EXPECT_EQ(record("tenant.org")->domain_id, moved.domain_id);
  EXPECT_TRUE(record("tenant.org")->ownership_verified());

  // The tenant route takes names that can be registered only.
  for (const char* name : {"org", "co.uk", "github.io"}) {
    AddDomain suffix{name, "t1", {}, false};
    auto a = run_sync(add_domain_for_tenant(domains(), reg(), std::nullopt, std::move(suffix), nullptr));
    EXPECT_FALSE(a.ok) << name;
    EXPECT_FALSE(record(name)) << name;
  }
  EXPECT_TRUE(is_public_suffix("co.uk"));
  EXPECT_FALSE(is_public_suffix("bigcorp.co.uk"));
  EXPECT_EQ(contested_claim_token("t2", "x.org"), contested_claim_token("t2", "x.org"));
  EXPECT_NE(contested_claim_token("t2", "x.org"), contested_claim_token("t1", "x.org"));
  // A domain stored before ownership proofs, added again, stays proved.
  DomainRecord legacy;
  legacy.domain_id = "id-legacy";
  legacy.domain = "legacy.org";
  legacy.tenant = "t1";
  put(Keyspace::domain_index("legacy.org"), legacy.encode());
  EXPECT_TRUE(add("legacy.org", "t1").ok);
  EXPECT_FALSE(record("legacy.org")->ownership);
}

TEST_F(DomainLifecycle, RemoveRefusesWhileAddressesRemainAndThenRemovesEverything) {
  auto added = add("ex.org", "t1");
  ASSERT_TRUE(added.ok);
  auto missing = run_sync(remove_domain(domains(), "nope", "client:c1", false));
  EXPECT_EQ(missing.kind, RemoveDomainAnswer::Kind::Refused);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail, "domain nope does not exist");

  // Six accounts with the primary address in the domain, one with an alias
  // there; the first five addresses are shown.
  put(Keyspace::domain_index("side.org"), R"({"domainId":"side","domain":"side.org","tenant":"t1"})");
  for (int i = 0; i < 6; ++i) create("t1", "u" + std::to_string(i), "ex.org");
  create("t1", "a", "side.org", {"alias@EX.org"});
  create("t1", "b", "side.org");
  auto refused = run_sync(remove_domain(domains(), added.domain_id, "client:c1", false));
  EXPECT_EQ(refused.kind, RemoveDomainAnswer::Kind::Refused);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.title, "domain still has mailboxes");
  EXPECT_EQ(refused.detail,
            "ex.org still has 7 account(s) \u2014 delete them first. Removing the domain would stop SMTP accepting "
            "their mail while IMAP kept serving it. For example: alias@ex.org, u0@ex.org, u1@ex.org, u2@ex.org, "
            "u3@ex.org");
  // Nothing was written: no audit entry, the record and key remain.
  EXPECT_EQ(count_range(Keyspace::dns_audit_prefix("t1", "ex.org")), 0u);
  EXPECT_TRUE(record("ex.org"));

  // The accounts go (records and address index), then the domain goes.
  auto clear = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    tr.clear_range(Keyspace::prov_account_prefix("t1"), Keyspace::prefix_end(Keyspace::prov_account_prefix("t1")));
    co_return kv::Result<void>{};
  }));
  ASSERT_TRUE(clear);
  put(Keyspace::dns_rrset("t1", "ex.org", "www", "A"), "x");
  auto removed = run_sync(remove_domain(domains(), added.domain_id, "client:c1", false));
  ASSERT_EQ(removed.kind, RemoveDomainAnswer::Kind::Removed) << removed.error.to_string();
  EXPECT_EQ(removed.to_json(),
            R"({"domain":"ex.org","domainId":")" + added.domain_id +
                R"(","keysPurged":false,"note":"Key material was KEPT, so re-adding this domain keeps its existing )"
                R"(DNSSEC and DKIM keys valid. Pass ?purgeKeys=true only if it is never coming back.","ok":true,)"
                R"("removed":{"auditEntries":1,"hasDkimKey":true,"hasDnssecKey":false,"records":1}})");
  EXPECT_FALSE(record("ex.org"));
  EXPECT_TRUE(get(Keyspace::dkim_key("t1", "ex.org")));  // kept
  // The audit entry stays.
  auto audit = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
    const std::string p = Keyspace::dns_audit_prefix("t1", "ex.org");
    co_return co_await tr.get_range(p, Keyspace::prefix_end(p));
  }));
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->rows.size(), 1u);
  EXPECT_NE(audit->rows[0].value.find(R"("actor":"client:c1","action":"remove_domain","name":"ex.org","rtype":"ZONE",)"
                                      R"("before":["hosted, dns=External"],"after":["removed"]})"),
            std::string::npos)
      << audit->rows[0].value;
  auto again = run_sync(remove_domain(domains(), added.domain_id, "client:c1", true));
  EXPECT_EQ(again.status, 404);
}

TEST_F(DomainLifecycle, RemoveRefusesATenantTooLargeToExamine) {
  auto added = add("ex.org", "t1");
  ASSERT_TRUE(added.ok);
  const auto fill = [&](int from, int to) {
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      for (int i = from; i < to; ++i) {
        AccountRecord a;
        a.id = "id" + std::to_string(i);
        a.tenant_id = "t1";
        a.address = "u" + std::to_string(i) + "@other.org";
        a.domain = "other.org";
        tr.set(Keyspace::prov_account("t1", a.address), a.encode());
      }
      co_return kv::Result<void>{};
    }));
    ASSERT_TRUE(r);
  };
  fill(0, 10000);
  auto at_bound = run_sync(remove_domain(domains(), added.domain_id, "client:c1", true));
  ASSERT_EQ(at_bound.kind, RemoveDomainAnswer::Kind::Removed) << at_bound.detail << at_bound.error.to_string();
  EXPECT_TRUE(at_bound.to_json().find("Key material was purged.") != std::string::npos);
  EXPECT_FALSE(get(Keyspace::dkim_key("t1", "ex.org")));

  auto back = add("ex.org", "t1");
  ASSERT_TRUE(back.ok);
  fill(10000, 10001);
  auto over = run_sync(remove_domain(domains(), back.domain_id, "client:c1", false));
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(over.title, "too many accounts to check");
  EXPECT_EQ(over.detail,
            "this tenant has more than 10000 accounts, so whether ex.org still has mailboxes could not be "
            "established. Refusing rather than guessing.");
  EXPECT_TRUE(record("ex.org"));
}

boost::asio::awaitable<void> remove_quietly(DomainRegistry domains, std::string id) {
  co_await remove_domain(domains, id, "client:c1", false);
}
boost::asio::awaitable<void> create_quietly(ProvisionRegistry reg, std::string local, std::string domain,
                                            std::vector<std::string> aliases) {
  co_await reg.create_account_full("t1", local, domain, "", "", std::move(aliases), 0);
}
// The id an add answered, or empty when it was refused.
boost::asio::awaitable<std::string> add_id(DomainRegistry domains, ProvisionRegistry reg, std::string name,
                                           std::string tenant) {
  // A named request: GCC 12 mishandles braced temporaries in co_await operands.
  AddDomain request{std::move(name), std::move(tenant), {}};
  auto a = co_await add_domain(domains, reg, std::nullopt, std::move(request));
  co_return a.ok ? a.domain_id : std::string();
}

boost::asio::awaitable<void> remove_plain(DomainRegistry domains, std::string name) {
  co_await domains.remove("t1", name, false);
}

// The removal and an account creation for the domain, started together many
// times: either the account exists and the domain stays, or the domain is
// gone and the account was refused; never an account without its domain.
TEST_F(DomainLifecycle, RemovalAndAccountCreationRace) {
  boost::asio::thread_pool pool(2);
  int removed = 0, created = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string name = "race" + std::to_string(round) + ".test";
    DomainRecord r;
    r.domain = name;
    r.tenant = "t1";
    ok(run_sync(domains().upsert(r)));
    auto a = boost::asio::co_spawn(pool, create_quietly(reg(), "u", name, {}), boost::asio::use_future);
    auto b = boost::asio::co_spawn(pool, remove_plain(domains(), name), boost::asio::use_future);
    a.get();
    b.get();
    const bool hosted = record(name).has_value();
    const bool account = ok(run_sync(reg().account_by_address("u@" + name))).has_value();
    removed += hosted ? 0 : 1;
    created += account ? 1 : 0;
    EXPECT_TRUE(hosted || !account) << name;
  }
  pool.join();
  // Both outcomes occur; neither is required of any one round.
  RecordProperty("removed", removed);
  RecordProperty("created", created);
}

// Adding, removing and creating accounts at once: a domain that is gone
// never leaves an account behind that still routes mail, and a name never
// has two records.
TEST_F(DomainLifecycle, ConcurrentAddRemoveAndAccountCreation) {
  boost::asio::thread_pool pool(4);
  put(Keyspace::domain_index("side.test"), R"({"domainId":"side","domain":"side.test","tenant":"t1"})");
  for (int round = 0; round < 24; ++round) {
    const std::string name = "r" + std::to_string(round) + ".test";
    auto added = add(name, "t1", {}, false);
    ASSERT_TRUE(added.ok) << added.error;
    std::vector<std::future<void>> void_futures;
    std::vector<std::future<std::string>> id_futures;
    void_futures.push_back(boost::asio::co_spawn(pool, remove_quietly(domains(), added.domain_id), boost::asio::use_future));
    void_futures.push_back(
        boost::asio::co_spawn(pool, create_quietly(reg(), "u", name, {}), boost::asio::use_future));
    void_futures.push_back(boost::asio::co_spawn(
        pool, create_quietly(reg(), "v" + std::to_string(round), "side.test", {"v@" + name}), boost::asio::use_future));
    // Re-adding in other spellings, from two tenants.
    id_futures.push_back(boost::asio::co_spawn(pool, add_id(domains(), reg(), "R" + name.substr(1), "t1"),
                                               boost::asio::use_future));
    id_futures.push_back(boost::asio::co_spawn(pool, add_id(domains(), reg(), name, "t2"), boost::asio::use_future));
    for (auto& f : void_futures) f.get();
    std::vector<std::string> ids;
    for (auto& f : id_futures) ids.push_back(f.get());

    auto rec = record(name);
    auto u = ok(run_sync(reg().account_by_address("u@" + name)));
    auto v = ok(run_sync(reg().account_by_address("v@" + name)));
    if (!rec) {
      EXPECT_FALSE(u) << name;
      EXPECT_FALSE(v) << name;
    } else {
      // Whoever holds it holds it alone, under one id and one tenant key.
      std::size_t tenant_keys = 0;
      for (const char* t : {"t1", "t2"}) tenant_keys += get(Keyspace::domain(t, name)) ? 1 : 0;
      EXPECT_EQ(tenant_keys, 1u) << name;
      EXPECT_TRUE(get(Keyspace::domain_by_id(rec->domain_id))) << name;
      if (rec->domain_id != added.domain_id) {
        EXPECT_FALSE(get(Keyspace::domain_by_id(added.domain_id))) << name;
      }
      for (const auto& id : ids)
        if (!id.empty() && id != rec->domain_id) {
          EXPECT_FALSE(get(Keyspace::domain_by_id(id))) << name;
        }
    }
  }
  pool.join();
  // Every id index entry names a live record of its name.
  auto ids = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
    const std::string p = Keyspace::domain_by_id("");
    co_return co_await tr.get_range(p, Keyspace::prefix_end(p));
  }));
  ASSERT_TRUE(ids);
  for (const auto& row : ids->rows) {
    auto r = DomainRecord::decode(row.value);
    ASSERT_TRUE(r);
    if (r->domain == "side.test") continue;
    auto live = record(r->domain);
    ASSERT_TRUE(live) << r->domain;
    EXPECT_EQ(live->domain_id, r->domain_id);
  }
}

}  // namespace
}  // namespace mirvak::admin
