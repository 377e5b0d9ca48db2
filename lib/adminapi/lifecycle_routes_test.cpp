// Tenant deprovisioning through the admin router over a real store: the
// refusals while the tenant still owns domains or accounts, and the removal
// of an empty tenant that leaves every other record in place.
#include "admin/registry/records.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "adminapi/router.hpp"
#include "adminapi/testing/admin_state.hpp"
#include "http/testing/harness.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi {
namespace {

using admin::testing::run_sync;
using store::Keyspace;

// Sends requests through the nested admin router with a real bearer token, so the tests cover the
// layers in front of the handler as well as the handler.
class Deprovisioning : public admin::testing::RegistryTest {
 protected:
  Deprovisioning() {
    auth_ = std::make_shared<const AdminAuth>(
        AdminAuth::client_credentials_with_ttl("cid", "0123456789abcdef", std::chrono::seconds(3600)));
    AdminState state = testing::bare_admin_state(reg());
    // The state is moved into the router below, so the auth object must be set on it first. The
    // fixture keeps its own share to issue the token from.
    state.auth = auth_;
    app_.nest("/admin/api", router(std::move(state)));
    auto g = run_sync(auth_->issue("cid", "0123456789abcdef", std::nullopt, std::nullopt));
    token_ = g->access_token;
  }

  http::Response remove(const std::string& tenant) {
    return http::testing::call(app_, "DELETE", "/admin/api/tenants/" + tenant, "",
                               {{"authorization", "Bearer " + token_}});
  }
  // Removes one key directly, past the registry, to build states that its own calls would not
  // leave behind.
  void clear(const std::string& key) {
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.clear(key);
      co_return kv::Result<void>{};
    }));
    ASSERT_TRUE(r);
  }

  std::shared_ptr<const AdminAuth> auth_;
  std::string token_;
  http::Router app_;
};

// Cuts out the text between the detail member's opening (10 characters, hence the offset) and the
// status member. It relies on status following detail directly in the body, and JSON escapes stay
// as they are.
std::string detail_of(const http::Response& r) {
  const auto at = r.body.find("\"detail\":\"");
  const auto end = r.body.find("\",\"status\"");
  return r.body.substr(at + 10, end - at - 10);
}

TEST_F(Deprovisioning, RefusesWhileDomainsOrAccountsRemain) {
  // Seven domains in mixed order: the refusal must count all 7 yet name just the first five, a to
  // e.
  seed_tenant("t7", admin::TenantStatus::Active, {"g.test", "a.test", "f.test", "c.test", "e.test", "b.test", "d.test"});
  // A second tenant's domain, which must not raise the count to 8.
  seed_tenant("t8", admin::TenantStatus::Active, {"h.test"});
  auto many = remove("t7");
  EXPECT_EQ(many.status, 409u);
  EXPECT_NE(many.body.find("\"title\":\"tenant still has domains\""), std::string::npos);
  EXPECT_EQ(detail_of(many),
            "this tenant still owns 7 domain(s) \xE2\x80\x94 remove them first. For example: a.test, b.test, c.test, "
            "d.test, e.test");

  // Accounts keep a tenant whose domains are gone, whatever their status.
  seed_tenant("t3", admin::TenantStatus::Active, {"three.test"});
  // Created out of order, while the refusal below is expected to list ann, bea, carl.
  for (const char* local : {"carl", "ann", "bea"}) create("t3", local, "three.test");
  seed_tenant("t3", admin::TenantStatus::Deprovisioning, {});
  // With the domain's index entry gone as well, the domain check finds nothing for t3, and the
  // refusal has to come from the account check.
  clear(Keyspace::domain_index("three.test"));
  auto kept = remove("t3");
  EXPECT_EQ(kept.status, 409u);
  EXPECT_NE(kept.body.find("\"title\":\"tenant still has mailboxes\""), std::string::npos);
  EXPECT_TRUE(detail_of(kept).starts_with("this tenant still has at least 3 account(s) \xE2\x80\x94 delete them "
                                          "first, one at a time, through DELETE /accounts/{accountId}."))
      << kept.body;
  EXPECT_TRUE(detail_of(kept).ends_with("For example: ann@three.test, bea@three.test, carl@three.test")) << kept.body;
  // A refusal must leave the tenant records in place.
  EXPECT_TRUE(get(Keyspace::prov_tenant("t3")));
  EXPECT_TRUE(get(Keyspace::prov_tenant("t7")));
}

TEST_F(Deprovisioning, AnEmptyTenantLosesItsRecordAndNameOnly) {
  seed_tenant("t1", admin::TenantStatus::Active, {});
  seed_tenant("t2", admin::TenantStatus::Active, {"two.test"});
  put(Keyspace::prov_tenant_name("name-t1"), "t1");
  put(Keyspace::prov_tenant_name("name-t2"), "t2");
  // Only the survival of this key is checked later, so its value need not be a full record.
  put(Keyspace::prov_delegation_tenant("t1", "d-1"), "{}");
  auto r = remove("t1");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            "{\"note\":\"the tenant row and its name index are gone. No retention grace applies: this server stores "
            "no deprovisioning deadline, so nothing would reap it.\",\"ok\":true,\"tenantId\":\"t1\"}");
  EXPECT_FALSE(get(Keyspace::prov_tenant("t1")));
  EXPECT_FALSE(get(Keyspace::prov_tenant_name("name-t1")));
  // Other records of the tenant, and every record of another tenant, stay.
  EXPECT_TRUE(get(Keyspace::prov_delegation_tenant("t1", "d-1")));
  EXPECT_TRUE(get(Keyspace::prov_tenant("t2")));
  EXPECT_EQ(get(Keyspace::prov_tenant_name("name-t2")), "t2");
  EXPECT_EQ(remove("t1").status, 404u);  // the layer no longer finds it
}

}  // namespace
}  // namespace mirvak::adminapi
