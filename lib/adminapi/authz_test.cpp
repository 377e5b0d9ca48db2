// The authorization layer over stored records: delegated grants (live and
// expired), resource owners resolved from tenants, domains, accounts and
// delegations, down-scoped tokens, and the answers that hide other tenants'
// resources.
#include "admin/registry/records.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "adminapi/authz.hpp"
#include "adminapi/router.hpp"
#include "adminapi/testing/admin_state.hpp"
#include "http/testing/harness.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <functional>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi {
namespace {

using admin::testing::run_sync;
using store::Keyspace;

class Authorization : public admin::testing::RegistryTest {
 protected:
  Authorization() {
    seed_tenant("t1", admin::TenantStatus::Active, {"one.test"});
    seed_tenant("t2", admin::TenantStatus::Active, {"two.test"});
    put(Keyspace::domain_by_id("dom-one.test"), R"({"domainId":"dom-one.test","domain":"one.test","tenant":"t1"})");
    ann_ = create("t1", "ann", "one.test").id;
    bob_ = create("t2", "bob", "two.test").id;
    // The holders of the account tokens below (a token's account must exist).
    for (const char* who : {"admin", "late", "dom"}) create("t1", who, "one.test");
    auth_ = std::make_shared<const AdminAuth>(
        AdminAuth::client_credentials_with_ttl("cid", "0123456789abcdef", std::chrono::seconds(3600)));
    AdminState state = testing::bare_admin_state(reg());
    state.auth = auth_;
    http::Router admin = router(std::move(state));
    app_.nest("/admin/api", std::move(admin));
  }

  void delegate(const std::string& id, const std::string& principal, const std::string& scope,
                const std::string& kind, const std::string& subject, const std::string& tenant,
                std::optional<std::int64_t> expires = std::nullopt, std::int64_t created = 1) {
    const std::string rec = R"({"id":")" + id + R"(","principalClientId":")" + principal + R"(","scope":")" + scope +
                            R"(","subject":{"kind":")" + kind + R"(","id":")" + subject + R"("},"tenantId":")" +
                            tenant + R"(","expiresAt":)" + (expires ? std::to_string(*expires) : "null") +
                            R"(,"note":"","createdAt":)" + std::to_string(created) + "}";
    put(Keyspace::prov_delegation(id), rec);
    put(Keyspace::prov_delegation_client(principal, id), rec);
  }

  std::string account_token(const std::string& principal) {
    auto g = run_sync(auth_->issue_for_account(principal, std::nullopt));
    EXPECT_TRUE(g);
    return g->access_token;
  }
  std::string client_token(std::optional<std::string> scope) {
    auto g = run_sync(auth_->issue("cid", "0123456789abcdef", std::move(scope), std::nullopt));
    EXPECT_TRUE(g);
    return g->access_token;
  }

  http::Response call(const std::string& method, const std::string& path, const std::string& token) {
    return http::testing::call(app_, method, "/admin/api" + path, "",
                               {{"authorization", "Bearer " + token}});
  }

  std::string ann_, bob_;
  std::shared_ptr<const AdminAuth> auth_;
  http::Router app_;
};

TEST_F(Authorization, DelegatedGrantsReachTheirTenantOnly) {
  delegate("d-1", "admin@one.test", "tenant:admin", "tenant", "t1", "t1");
  delegate("d-2", "late@one.test", "tenant:admin", "tenant", "t1", "t1", admin::now_secs() - 1);
  delegate("d-3", "dom@one.test", "domain:admin", "domain", "dom-one.test", "t1");
  const std::string admin = account_token("admin@one.test");
  EXPECT_EQ(call("GET", "/accounts/" + ann_, admin).status, 200u);
  EXPECT_EQ(call("GET", "/tenants/t1", admin).status, 200u);
  // Another tenant's account, and one that exists nowhere: the same answer.
  auto hidden = call("GET", "/accounts/" + bob_, admin);
  auto missing = call("GET", "/accounts/nope", admin);
  EXPECT_EQ(hidden.status, 404u);
  EXPECT_EQ(hidden.body, "{\"detail\":\"account " + bob_ + " does not exist\",\"status\":404,\"title\":\"not found\",\"type\":\"about:blank\"}");
  EXPECT_EQ(missing.body, "{\"detail\":\"account nope does not exist\",\"status\":404,\"title\":\"not found\",\"type\":\"about:blank\"}");
  EXPECT_EQ(call("GET", "/tenants/T1", admin).status, 404u);  // ids match byte for byte
  // Cross-tenant listings need a platform grant.
  auto wide = call("GET", "/tenants", admin);
  EXPECT_EQ(wide.status, 403u);

  // An expired delegation grants nothing: the scope check refuses.
  auto late = call("GET", "/accounts/" + ann_, account_token("late@one.test"));
  EXPECT_EQ(late.status, 403u);
  EXPECT_EQ(late.headers.get("www-authenticate"),
            "Bearer realm=\"mirvak-admin\", error=\"insufficient_scope\", scope=\"tenant:admin domain:admin helpdesk:read\"");

  // A domain grant reaches the domain and the accounts placed in it, not the tenant.
  const std::string dom = account_token("dom@one.test");
  EXPECT_EQ(call("GET", "/domains/dom-one.test", dom).status, 200u);  // served
  EXPECT_EQ(call("GET", "/accounts/" + ann_, dom).status, 200u);
  // It also reaches the tenant's routes that narrow to its domain.
  auto listed = call("GET", "/tenants/t1/accounts", dom);
  EXPECT_EQ(listed.status, 200u);
  EXPECT_NE(listed.body.find("ann@one.test"), std::string::npos) << listed.body;
  EXPECT_EQ(call("GET", "/tenants/t2/accounts", dom).status, 404u);
  EXPECT_EQ(call("DELETE", "/domains/dom-one.test", dom).status, 403u);

  // A holder may revoke the delegation it holds; afterwards it holds nothing.
  EXPECT_EQ(call("DELETE", "/delegations/d-1", admin).status, 204u);
  EXPECT_FALSE(get(Keyspace::prov_delegation("d-1")));
  EXPECT_FALSE(get(Keyspace::prov_delegation_client("admin@one.test", "d-1")));
  EXPECT_EQ(call("GET", "/tenants/t1", admin).status, 403u);
}

// A delegation filed under an address before its domain came to another
// tenant (an unproved claim that gave way) grants the name's next holder
// nothing; one made after, knowingly, stands.
TEST_F(Authorization, ADelegationDoesNotPassWithItsPrincipalsDomain) {
  put(Keyspace::domain_index("two.test"),
      R"({"domainId":"dom-two.test","domain":"two.test","tenant":"t2","selectors":[],"created_at":100,)"
      R"("atRest":"optional"})");
  struct Case {
    std::int64_t created;
    unsigned status;
  } cases[] = {{1, 403u}, {99, 403u}, {100, 200u}, {200, 200u}};
  for (const Case& c : cases) {
    delegate("d-two", "bob@two.test", "tenant:admin", "tenant", "t1", "t1", std::nullopt, c.created);
    EXPECT_EQ(call("GET", "/tenants/t1", account_token("bob@two.test")).status, c.status) << c.created;
  }
}

TEST_F(Authorization, AnAccountTokenHoldsWhileItsAccountMaySignIn) {
  delegate("d-1", "admin@one.test", "tenant:admin", "tenant", "t1", "t1");
  const std::string admin = account_token("admin@one.test");
  const std::string id = run_sync(reg().account_by_address("admin@one.test"))->value().id;
  // (what changes, the answer while it holds)
  const std::vector<std::pair<std::function<void(bool)>, unsigned>> cases = {
      {[&](bool on) {
         run_sync(reg().set_account_status(id, on ? admin::AccountStatus::Suspended : admin::AccountStatus::Active));
       },
       401u},
      {[&](bool on) {
         run_sync(reg().set_account_status(id, on ? admin::AccountStatus::Maintenance : admin::AccountStatus::Active));
       },
       200u},
      {[&](bool on) {
         run_sync(reg().patch_tenant("t1", on ? admin::TenantStatus::Suspended : admin::TenantStatus::Active, std::nullopt));
       },
       401u},
  };
  for (const auto& [change, status] : cases) {
    change(true);
    auto r = call("GET", "/tenants/t1", admin);
    EXPECT_EQ(r.status, status);
    if (status == 401u) {
      EXPECT_EQ(r.headers.get("www-authenticate"), "Bearer realm=\"mirvak-admin\"");
    }
    change(false);
    EXPECT_EQ(call("GET", "/tenants/t1", admin).status, 200u);
  }
  // A token of an address nobody holds proves nothing.
  EXPECT_EQ(call("GET", "/tenants/t1", account_token("nobody@one.test")).status, 401u);
}

TEST_F(Authorization, DownScopedTokensAndMissingLayers) {
  const std::string helpdesk = client_token("helpdesk:read");
  EXPECT_EQ(call("GET", "/accounts/" + bob_, helpdesk).status, 200u);
  auto patch = call("PATCH", "/accounts/" + bob_, helpdesk);
  EXPECT_EQ(patch.status, 403u);
  EXPECT_NE(patch.body.find("this operation requires one of: tenant:admin domain:admin"), std::string::npos);
  // A bearer scheme followed by nothing is the empty token: unknown.
  auto empty = http::testing::call(app_, "GET", "/admin/api/tenants", "", {{"authorization", "Bearer "}});
  EXPECT_EQ(empty.status, 401u);
  auto seven = http::testing::call(app_, "GET", "/admin/api/tenants", "", {{"authorization", "Bearerx " + helpdesk}});
  EXPECT_EQ(seven.status, 401u);
  // A handler reading the caller's grants without the layer in front fails closed.
  http::Request bare;
  auto grants = authz::CallerGrants::from_request(bare);
  ASSERT_FALSE(grants);
  EXPECT_EQ(grants.error().status, 500u);
}

}  // namespace
}  // namespace mirvak::adminapi
