/*
 * Checks read_body with the admin API's real body types: first what is refused and with which
 * status and text, then what is accepted and which defaults fill the gaps. The refusal texts are
 * compared literally because clients see them, so a change to the reader or to a body type's
 * members can show up here. The last test covers the decoder for stored subscriptions, which
 * reports failure as none, without a status or text.
 */
#include "adminapi/read_body.hpp"

#include "admin/plans/model.hpp"

#include <gtest/gtest.h>

namespace mirvak::adminapi {
namespace {

constexpr std::string_view kJson = "application/json";

// Flattens the outcome to one string, "<status> <text>" or "accepted", so that a table can compare
// refusals across body types.
template <class T>
std::string refusal(std::string_view body, std::optional<std::string_view> type = kJson) {
  auto r = read_body<T>(type, body);
  if (r) return "accepted";
  return std::to_string(r.error().status) + " " + r.error().text;
}

TEST(RequestBodies, ContentTypeComesFirst) {
  // The body is not JSON and would give 400 by itself, so a 415 proves that the type is checked
  // first. The types tried are a wrong one, a missing one and one that merely begins like the
  // right one.
  for (std::optional<std::string_view> type : {std::optional<std::string_view>("text/plain"),
                                               std::optional<std::string_view>(), std::optional<std::string_view>("application/jsonx")})
    EXPECT_EQ(refusal<admin::RecoverRequest>("not even json", type),
              "415 Expected request with `Content-Type: application/json`");
  // A "+json" suffix and a charset parameter are both accepted as JSON.
  EXPECT_EQ(refusal<admin::RecoverRequest>("{}", "application/merge-patch+json; charset=utf-8"), "accepted");
}

// 400 stands for text that is not exactly one JSON document, 422 for valid JSON that does not fit
// the type. Positions count columns from 1: in {"status":"closed"} the closing quote of the value
// is column 18, where reading stopped.
TEST(RequestBodies, Refusals) {
  // `got` is computed while the table is built. Only the start is compared, as some messages go on
  // with details of the reader.
  struct Case {
    std::string got;
    std::string want_prefix;
  };
  // With several members missing the message names one: {} for GroupCreate reports address, and
  // owner only once address is there. Paths count from 0, so items[2] is the third item.
  // 4294967296 is one more than 32 bits hold.
  const Case cases[] = {
      {refusal<admin::RecoverRequest>("{\"address\":"), "400 Failed to parse the request body as JSON: "},
      {refusal<admin::RecoverRequest>("{} {}"), "400 Failed to parse the request body as JSON: "},
      {refusal<admin::VerifyReq>("{}"), "422 Failed to deserialize the JSON body into the target type: missing field `domain`"},
      {refusal<admin::TenantCreateBody>("{}"), "422 Failed to deserialize the JSON body into the target type: missing field `name`"},
      {refusal<admin::GroupCreate>("{}"), "422 Failed to deserialize the JSON body into the target type: missing field `address`"},
      {refusal<admin::GroupCreate>(R"({"address":"a@x"})"), "422 Failed to deserialize the JSON body into the target type: missing field `owner`"},
      {refusal<admin::SetSettingBody>("{}"), "422 Failed to deserialize the JSON body into the target type: missing field `value`"},
      {refusal<admin::GroupCreate>(R"({"address":"a","owner":"b","posting":null})"),
       "422 Failed to deserialize the JSON body into the target type: posting: "},
      {refusal<admin::GroupCreate>(R"({"address":"a","address":"b","owner":"c"})"),
       "422 Failed to deserialize the JSON body into the target type: duplicate field `address`"},
      {refusal<admin::SetSettingBody>(R"({"value":"on"})"),
       "422 Failed to deserialize the JSON body into the target type: value: data did not match any variant of untagged enum Value"},
      {refusal<admin::SetSettingBody>(R"({"value":1.5})"),
       "422 Failed to deserialize the JSON body into the target type: value: data did not match any variant of untagged enum Value"},
      {refusal<admin::TenantPatchBody>(R"({"status":"closed"})"),
       "422 Failed to deserialize the JSON body into the target type: status: "},
      {refusal<admin::BulkAccountsRequest>(R"({"items":[{},{},{"quotaBytes":-1}]})"),
       "422 Failed to deserialize the JSON body into the target type: items[2].quotaBytes: "},
      {refusal<admin::plans::PlanCreateBody>(R"({"retentionDays":4294967296})"),
       "422 Failed to deserialize the JSON body into the target type: retentionDays: "},
      {refusal<admin::plans::PlanCreateBody>(R"({"features":{"imap":1}})"),
       "422 Failed to deserialize the JSON body into the target type: features.imap: "},
      {refusal<admin::plans::PlanCreateBody>(R"({"rateLimits":[]})"),
       "422 Failed to deserialize the JSON body into the target type: rateLimits: "},
      {refusal<admin::SignupRequest>(R"("text")"), "422 Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.got.starts_with(c.want_prefix)) << c.got << "\nwanted: " << c.want_prefix;
  // The reader's own messages end with where reading stopped.
  EXPECT_TRUE(refusal<admin::TenantPatchBody>(R"({"status":"closed"})").ends_with("at line 1 column 18"))
      << refusal<admin::TenantPatchBody>(R"({"status":"closed"})");
}

TEST(RequestBodies, AcceptedShapesAndDefaults) {
  // Members may come in any order, and the unknown "comment" is skipped along with its nested
  // value. Posting, left out here, becomes Open; an explicit null for it is refused in the test
  // above.
  auto group = read_body<admin::GroupCreate>(kJson, R"({"owner":"o@x","comment":{"any":[1]},"address":"g@x"})");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->posting, admin::Posting::Open);
  EXPECT_TRUE(group->members.empty());

  // These types have no required member, so an empty object is enough; spaces around the document
  // do not matter.
  for (std::string_view empty_ok : {"{}", " {} "}) {
    EXPECT_TRUE((read_body<admin::SignupRequest>(kJson, empty_ok)));
    EXPECT_TRUE((read_body<admin::BulkAccountsRequest>(kJson, empty_ok)));
    EXPECT_TRUE((read_body<admin::plans::PlanCreateBody>(kJson, empty_ok)));
    EXPECT_TRUE((read_body<admin::plans::PlanPatchBody>(kJson, empty_ok)));
    EXPECT_TRUE((read_body<admin::DomainPatch>(kJson, empty_ok)));
    EXPECT_TRUE((read_body<admin::SetRecovery>(kJson, empty_ok)));
  }

  // The status is an optional within an optional, which keeps three cases apart: left out (outer
  // empty), null (outer set, inner empty) and a text. A single optional would merge the first two,
  // and a patch could not tell "unchanged" from null.
  auto left_out = read_body<admin::DomainPatch>(kJson, "{}");
  auto null = read_body<admin::DomainPatch>(kJson, R"({"status":null})");
  auto text = read_body<admin::DomainPatch>(kJson, R"({"status":"disabled"})");
  ASSERT_TRUE(left_out && null && text);
  EXPECT_FALSE(left_out->status.has_value());
  ASSERT_TRUE(null->status.has_value());
  EXPECT_FALSE(null->status->has_value());
  EXPECT_EQ(text->status, std::optional<std::string>("disabled"));

  // Here a null status reads the same as one left out, unlike in DomainPatch.
  auto tenant = read_body<admin::TenantPatchBody>(kJson, R"({"status":null,"planId":"p2"})");
  ASSERT_TRUE(tenant);
  EXPECT_FALSE(tenant->status);
  EXPECT_EQ(tenant->plan_id, "p2");
  EXPECT_EQ(read_body<admin::TenantPatchBody>(kJson, R"({"status":"suspended"})")->status, admin::TenantStatus::Suspended);

  // The JSON type picks the kind of value: true becomes Bool, -3 becomes Int. Texts and fractions
  // match neither and are refused above.
  auto on = read_body<admin::SetSettingBody>(kJson, R"({"value":true})");
  auto minus = read_body<admin::SetSettingBody>(kJson, R"({"value":-3,"locked":true})");
  ASSERT_TRUE(on && minus);
  EXPECT_EQ(on->value, settings::Value::Bool(true));
  EXPECT_EQ(minus->value, settings::Value::Int(-3));
  EXPECT_TRUE(minus->locked);

  auto bulk = read_body<admin::BulkAccountsRequest>(
      kJson, R"({"items":[{"localPart":"a","quotaBytes":null,"password":"pw"},{"aliases":["b@x"]}],"dryRun":true})");
  // The second item has no localPart and is still read; the reader checks shape only, so code
  // using the items has to deal with what is absent.
  ASSERT_TRUE(bulk);
  ASSERT_EQ(bulk->items.size(), 2u);
  EXPECT_FALSE(bulk->items[0].quota_bytes);
  EXPECT_EQ(bulk->items[0].password, "pw");
  EXPECT_EQ(bulk->items[1].aliases, (std::vector<std::string>{"b@x"}));
  EXPECT_TRUE(bulk->dry_run);

  auto plan = read_body<admin::plans::PlanCreateBody>(
      kJson, R"({"name":"gold","features":{"imap":true},"rateLimits":{"a": 1,"outboundPerHour":5}})");
  // features is a map and keeps the names it is given, whereas rateLimits has fixed members: "a"
  // is skipped and only outboundPerHour is stored.
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->features, (std::map<std::string, bool>{{"imap", true}}));
  EXPECT_EQ(plan->rate_limits, (admin::plans::RateLimits{5, std::nullopt}));
  EXPECT_EQ(plan->included, admin::plans::Included{});

  // The array form holds one value per member, in declaration order.
  auto positional = read_body<admin::TenantCreateBody>(kJson, R"(["acme",null])");
  ASSERT_TRUE(positional);
  // The null in second place is accepted for a member that may be left out.
  EXPECT_EQ(positional->name, "acme");
}

// An unknown member is skipped and a missing actor reads as empty text, so such rows stay
// readable.
TEST(RequestBodies, StoredSubscription) {
  auto s = admin::plans::decode_subscription(R"({"tenantId":"t","planId":"p","version":3,"effectiveFromSecs":10,"x":1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->version, 3u);
  EXPECT_EQ(s->actor, "");
  // A missing version, one beyond 32 bits, a repeated one and text after the document each make
  // the whole row unreadable; no partial subscription is returned.
  EXPECT_FALSE(admin::plans::decode_subscription(R"({"tenantId":"t","planId":"p","effectiveFromSecs":10})"));
  EXPECT_FALSE(admin::plans::decode_subscription(R"({"tenantId":"t","planId":"p","version":4294967296,"effectiveFromSecs":1})"));
  EXPECT_FALSE(admin::plans::decode_subscription(R"({"tenantId":"t","planId":"p","version":1,"version":2,"effectiveFromSecs":1})"));
  EXPECT_FALSE(admin::plans::decode_subscription(R"({"tenantId":"t","planId":"p","version":1,"effectiveFromSecs":1} x)"));
}

}  // namespace
}  // namespace mirvak::adminapi
