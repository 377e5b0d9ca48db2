// The registry's request bodies over real HTTP: a server on loopback and
// curl as the client.
#include "admin/plans/model.hpp"
#include "admin/registry/bodies.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "adminapi/group_routes.hpp"
#include "http/extract.hpp"
#include "http/testing/harness.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi {
namespace {

using http::testing::TestServer;

struct Answer {
  int status = 0;
  std::string body;
};

// POSTs with curl; gives the status and the body.
Answer curl_post(const std::string& url, const std::string& content_type, const std::string& body) {
  std::vector<std::string> argv{"curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-X", "POST", url,
                                "--data-binary", body};
  if (!content_type.empty()) {
    argv.push_back("-H");
    argv.push_back("Content-Type: " + content_type);
  } else {
    argv.push_back("-H");
    argv.push_back("Content-Type:");
  }
  auto r = http::testing::run(argv);
  EXPECT_EQ(r.exit_code, 0);
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::stoi(r.out.substr(nl + 1)), r.out.substr(0, nl)};
}

// Every body type behind the framework's JSON extractor.
template <class T>
http::Handler echo() {
  return [](http::Request& req) -> boost::asio::awaitable<http::Response> {
    auto body = co_await http::json<T>(req);
    if (!body) co_return std::move(body).error();
    co_return http::Response::text(200, "ok");
  };
}

TEST(RegistryBodiesOverHttp, RefusalTexts) {
  http::Router router;
  router.post("/bulk", echo<admin::BulkAccountsRequest>())
      .post("/verify", echo<admin::VerifyReq>())
      .post("/signup", echo<admin::SignupRequest>())
      .post("/domain-patch", echo<admin::DomainPatch>())
      .post("/tenant-patch", echo<admin::TenantPatchBody>())
      .post("/tenant", echo<admin::TenantCreateBody>())
      .post("/plan", echo<admin::plans::PlanCreateBody>())
      .post("/setting", echo<admin::SetSettingBody>())
      .post("/plan-patch", echo<admin::plans::PlanPatchBody>());
  TestServer server(std::move(router));
  const std::string json = "application/json";
  const std::string unprocessable = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string path, type, body;
    int status;
    std::string text_prefix;
  };
  const Case cases[] = {
      {"/signup", "text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"/signup", "", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"/signup", json, "{\"inviteCode\":", 400, "Failed to parse the request body as JSON: "},
      {"/signup", json, R"({"comment":"extra","localPart":"a"})", 200, "ok"},
      {"/signup", "application/json; charset=utf-8", "{}", 200, "ok"},
      {"/verify", json, "{}", 422, unprocessable + "missing field `domain`"},
      {"/tenant", json, "{}", 422, unprocessable + "missing field `name`"},
      {"/tenant", json, R"({"name":"a","name":"b"})", 422, unprocessable + "duplicate field `name`"},
      {"/setting", json, "{}", 422, unprocessable + "missing field `value`"},
      {"/setting", json, R"({"value":"on"})", 422,
       unprocessable + "value: data did not match any variant of untagged enum Value"},
      {"/setting", json, R"({"value":-3})", 200, "ok"},
      {"/tenant-patch", json, R"({"status":"closed"})", 422, unprocessable + "status: "},
      {"/tenant-patch", json, R"({"status":null})", 200, "ok"},
      {"/bulk", json, R"({"items":[{},{"quotaBytes":-1}]})", 422, unprocessable + "items[1].quotaBytes: "},
      {"/plan", json, R"({"retentionDays":-1})", 422, unprocessable + "retentionDays: "},
      {"/plan-patch", json, R"({"features":null})", 200, "ok"},
      {"/domain-patch", json, R"({"status":null})", 200, "ok"},
  };
  for (const auto& c : cases) {
    auto a = curl_post(server.url(c.path), c.type, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << " -> " << a.body;
    EXPECT_TRUE(a.body.starts_with(c.text_prefix)) << c.path << " " << c.body << " -> " << a.body;
  }
}

class GroupRoute : public admin::testing::RegistryTest {};

TEST_F(GroupRoute, CreatesGroupsAndAnswersProblems) {
  seed_tenant("t1", admin::TenantStatus::Active, {"x.test"});
  create("t1", "owner", "x.test");
  http::Router api;
  auto registry = std::make_shared<const admin::ProvisionRegistry>(reg());
  api.post("/admin/api/tenants/{tenant_id}/groups",
           [registry](http::Request& req) { return groups_api::create_group(*registry, req); });
  TestServer server(std::move(api));
  const std::string url = server.url("/admin/api/tenants/t1/groups");

  auto created = curl_post(url, "application/json",
                           R"({"address":" Team@X.test","owner":"owner@x.test","members":["a@x.test"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto group = admin::GroupRecord::decode(get(store::Keyspace::prov_group("t1", "team@x.test")).value_or(""));
  ASSERT_TRUE(group);
  // The answer is the group's view of the stored record.
  core::JsonWriter view;
  groups_api::write_group_view(view, *group);
  EXPECT_EQ(created.body, view.take());
  EXPECT_EQ(group->members, std::vector<std::string>{"a@x.test"});

  struct Case {
    std::string type, body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{\"address\":", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"address":"g@x.test"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `owner`"},
      {"application/json", R"({"address":"g@x.test","owner":"owner@x.test","posting":null})", 422,
       "Failed to deserialize the JSON body into the target type: posting: "},
      {"application/json", R"({"address":"team@x.test","owner":"owner@x.test"})", 409,
       R"({"detail":"address already exists: team@x.test","status":409,"title":"conflict","type":"about:blank"})"},
      {"application/json", R"({"address":"bad address@x.test","owner":"owner@x.test"})", 400,
       R"({"detail":"not a usable group address: \"bad address@x.test\"","status":400,"title":"invalid request","type":"about:blank"})"},
  };
  for (const auto& c : cases) {
    auto a = curl_post(url, c.type, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    EXPECT_TRUE(a.body.starts_with(c.text)) << c.body << " -> " << a.body;
  }
  auto other = curl_post(server.url("/admin/api/tenants/nope/groups"), "application/json",
                         R"({"address":"g@x.test","owner":"owner@x.test"})");
  EXPECT_EQ(other.status, 409);
  EXPECT_NE(other.body.find("unknown tenant: nope"), std::string::npos);
}

}  // namespace
}  // namespace mirvak::adminapi
