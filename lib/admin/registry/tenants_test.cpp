#include "admin/registry/registry.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <regex>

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

}  // namespace
}  // namespace mirvak::admin
