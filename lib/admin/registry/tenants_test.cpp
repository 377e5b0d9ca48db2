#include "admin/registry/registry.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::admin {
namespace {

using store::Keyspace;
using testing::ok;
using testing::RegistryTest;
using testing::run_sync;

using Tenants = RegistryTest;

TEST_F(Tenants, CreateWritesRecordAndNameIndexThenFindsIt) {
  EXPECT_EQ(ok(run_sync(reg().tenant_id_by_name("Acme"))), std::nullopt);
  const TenantRecord t = ok(run_sync(reg().create_tenant("  Acme \t", "default")));
  EXPECT_TRUE(std::regex_match(t.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(t.name, "Acme");
  EXPECT_EQ(t.status, TenantStatus::Active);
  EXPECT_EQ(t.plan_id, "default");
  EXPECT_EQ(t.home_cell, "cell-dev-1");
  EXPECT_GT(t.created_at_secs, 0u);
  EXPECT_EQ(t.created_at, rfc3339(t.created_at_secs));
  EXPECT_EQ(get(Keyspace::prov_tenant_name("Acme")), t.id);
  EXPECT_EQ(ok(run_sync(reg().get_tenant(t.id))), t);
  // The lookup takes the name exactly as given: no trimming, no case folding.
  EXPECT_EQ(ok(run_sync(reg().tenant_id_by_name("Acme"))), t.id);
  EXPECT_EQ(ok(run_sync(reg().tenant_id_by_name(" Acme"))), std::nullopt);
  EXPECT_EQ(ok(run_sync(reg().tenant_id_by_name("acme"))), std::nullopt);
}

TEST_F(Tenants, CreateRefusesEmptyAndTakenNames) {
  const TenantRecord first = ok(run_sync(reg().create_tenant("Acme", "default")));
  struct Case {
    std::string name;
    AdminError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"", AdminError::Kind::Invalid, "tenant name must not be empty"},
      {" \t\u00a0 ", AdminError::Kind::Invalid, "tenant name must not be empty"},
      {"Acme", AdminError::Kind::Conflict, "tenant name already exists: Acme"},
      {" Acme ", AdminError::Kind::Conflict, "tenant name already exists: Acme"},
  };
  for (const Case& c : cases) {
    auto r = run_sync(reg().create_tenant(c.name, "default"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
    if (c.kind == AdminError::Kind::Conflict) {
      EXPECT_EQ(r.error().existing_id, first.id);
    }
  }
  EXPECT_EQ(count_range(Keyspace::prov_tenant("")), 1u);
}

TEST_F(Tenants, ListPagesInIdOrderAndAnUnreadableRowKeepsItsPlace) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(ok(run_sync(reg().create_tenant("T" + std::to_string(i), "default"))).id);
  std::sort(ids.begin(), ids.end());
  // A row that does not decode sorts between the second and third tenant.
  const std::string broken = ids[1] + "~";
  put(Keyspace::prov_tenant(broken), "{not json");

  // Pages of two: [0,1] [broken,2] [3,4]; the broken row takes a place but
  // is not answered, and no tenant is skipped or repeated.
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  std::vector<std::size_t> sizes;
  do {
    const Page<TenantRecord> page = ok(run_sync(reg().list_tenants(2, cursor)));
    sizes.push_back(page.items.size());
    for (const auto& t : page.items) seen.push_back(t.id);
    cursor = page.next_cursor;
  } while (cursor);
  EXPECT_EQ(seen, ids);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 2}));

  // A cursor that names no tenant is a position; an empty one is the start;
  // 0 reads as 1 and anything above 200 as 200.
  EXPECT_EQ(ok(run_sync(reg().list_tenants(10, broken))).items.front().id, ids[2]);
  EXPECT_EQ(ok(run_sync(reg().list_tenants(1, std::string()))).items.front().id, ids[0]);
  EXPECT_EQ(ok(run_sync(reg().list_tenants(0, std::nullopt))).items.size(), 1u);
  const auto all = ok(run_sync(reg().list_tenants(1000, std::nullopt)));
  EXPECT_EQ(all.items.size(), 5u);
  EXPECT_EQ(all.next_cursor, std::nullopt);
}

}  // namespace
}  // namespace mirvak::admin
