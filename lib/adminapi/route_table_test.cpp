/*
 * Checks the request helpers of the admin frame and the table that drives routing and
 * authorization. The table test first walks the rows for uniqueness, scopes and subject
 * parameters, then looks up matched paths through route_for, where a row is found by the tail of
 * the path. The last test feeds the scopes of a found row into the 403 answer, so it ties the
 * table to the challenge a client sees.
 */
#include "adminapi/authz.hpp"
#include "adminapi/frame.hpp"

#include <gtest/gtest.h>

#include <set>

namespace mirvak::adminapi {
namespace {

TEST(Frame, Helpers) {
  // The first argument is the local cell and the second the requested one. Case is ignored in the
  // comparison and the local spelling is returned; with no local cell the result is "default"
  // whatever was asked.
  EXPECT_EQ(std::get<std::string>(list_scope(std::string("Cell-A"), std::string("cell-a"))), "Cell-A");
  EXPECT_EQ(std::get<std::string>(list_scope(std::nullopt, std::string("x"))), "default");
  EXPECT_EQ(std::get<std::string>(list_scope(std::string("c1"), std::nullopt)), "c1");
  auto refused = std::get<ForeignCell>(list_scope(std::string("c1"), std::string("c2")));
  EXPECT_EQ(refused.requested, "c2");
  auto body = foreign_cell_problem(refused.requested, refused.local);
  EXPECT_EQ(body.body,
            "{\"detail\":\"this admin API lists only cell c1; query cell c2's own admin API for its resources "
            "(listings are per-cell, not aggregated)\",\"status\":400,\"title\":\"wrong cell\",\"type\":\"about:blank\"}");
  // The detail runs from the first plus sign to the at sign, so "ann+a+b@x" splits into "ann" and
  // "a+b". An empty part on either side of the plus gives no detail.
  EXPECT_EQ(detail::detail_of("ann+a+b@x"), "a+b");
  EXPECT_EQ(detail::base_address("ann+a+b@x"), "ann@x");
  EXPECT_EQ(detail::detail_of("+a@x"), std::nullopt);
  EXPECT_EQ(detail::detail_of("a+@x"), std::nullopt);
  EXPECT_EQ(detail::base_address("ann"), std::nullopt);
  http::Request req;
  req.headers.add("idempotency-key", "a b");
  req.headers.add("idempotency-key", "second");
  // The first of two headers wins, and a space inside the key is allowed.
  EXPECT_EQ(idem_key(req), "a b");
  http::Request bad;
  bad.headers.add("idempotency-key", "a\x7f");
  // 0x7f is the DEL control character; it voids the whole key and is not merely stripped.
  EXPECT_EQ(idem_key(bad), std::nullopt);
}

TEST(RouteTable, EveryRowOnceAndLookups) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::set<std::string_view> paths;
  for (const auto& row : authz::admin_routes()) {
    // insert reports false for a pair already present, so a second row with the same method and
    // path fails here.
    EXPECT_TRUE(seen.insert({row.method, row.path}).second) << row.method << " " << row.path;
    paths.insert(row.path);
    EXPECT_GT(row.scopes.count, 0u);
    if (!row.subject.param.empty()) {
      // A subject parameter must occur in the path as a placeholder: "tenant_id" needs
      // "{tenant_id}". Rows with an empty parameter are exempt.
      EXPECT_NE(row.path.find("{" + std::string(row.subject.param) + "}"), std::string_view::npos) << row.path;
    }
  }
  // Adding or removing a row means updating these totals. There are fewer paths than rows because
  // several methods share a path.
  EXPECT_EQ(seen.size(), 74u);
  EXPECT_EQ(paths.size(), 47u);

  auto op = [](std::string_view method, std::string_view matched) -> std::string_view {
    const auto* rule = authz::route_for(method, matched);
    return rule ? rule->operation : "";
  };
  EXPECT_EQ(op("HEAD", "/admin/api/tenants/{tenant_id}"), "getTenant");
  // This path also ends in /tenants/{tenant_id}; the usage row wins because it stands earlier in
  // the table.
  EXPECT_EQ(op("GET", "/admin/api/usage/tenants/{tenant_id}"), "getTenantUsage");
  // GET /settings stands earlier in the table and is a tail of this path, yet the domain row is
  // found.
  EXPECT_EQ(op("GET", "/admin/api/domains/{domain_id}/settings"), "getDomainSettings");
  EXPECT_EQ(op("GET", "/admin/api/settings"), "listPlatformSettings");
  EXPECT_EQ(op("GET", "/admin/api/domains/{domain_id}/dns/audit"), "getDomainDnsAudit");
  EXPECT_EQ(op("GET", "/admin/api/domains/{domain_id}/dns"), "getDomainDns");
  EXPECT_EQ(op("GET", "/admin/api/tenants/{tenant_id}/domains"), "listDomains");
  EXPECT_EQ(op("GET", "/accounts/{account_id}"), "getAccount");
  // Methods are compared with their case.
  EXPECT_EQ(op("get", "/admin/api/settings"), "");
  EXPECT_EQ(op("GET", ""), "");
  // Ending in /settings is not enough for a match when the part before it holds a placeholder.
  EXPECT_EQ(op("GET", "/x/{y}/settings"), "");
  EXPECT_EQ(op("PUT", "/admin/api/jobs"), "");
}

TEST(RouteTable, InsufficientScopeChallenge) {
  const auto* rule = authz::route_for("PUT", "/admin/api/accounts/{account_id}/sieve");
  // ASSERT stops the test before the null pointer would be dereferenced below.
  ASSERT_NE(rule, nullptr);
  auto r = authz::insufficient_scope(rule->scopes.view());
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.headers.get("www-authenticate"),
            "Bearer realm=\"mirvak-admin\", error=\"insufficient_scope\", scope=\"tenant:admin domain:admin\"");
  EXPECT_EQ(r.body,
            "{\"detail\":\"this operation requires one of: tenant:admin domain:admin\",\"status\":403,\"title\":"
            "\"insufficient scope\",\"type\":\"about:blank\"}");
}

}  // namespace
}  // namespace mirvak::adminapi
