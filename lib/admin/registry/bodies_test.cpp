/*
 * Checks how raw request text becomes a record or a refusal. The refusal tests go through one
 * helper that flattens the result of read_body into a string, so status and message are compared
 * together. The acceptance test reads records directly and looks at defaults, null and the array
 * form. The last test turns to stored rows, which Subscription::decode reads with similar
 * strictness but without a content type or an error text.
 */
#include "admin/registry/read_body.hpp"

#include <gtest/gtest.h>

namespace mirvak::admin {
namespace {

constexpr std::string_view kJson = "application/json";

// Gives "accepted", or the status and text joined by a space, such as "415 Expected ...". Passing
// no type stands for a request without a content type header.
template <class T>
std::string refusal(std::string_view body, std::optional<std::string_view> type = kJson) {
  auto r = read_body<T>(type, body);
  if (r) return "accepted";
  return std::to_string(r.error().status) + " " + r.error().text;
}

// The body is not JSON, yet the answer is 415 and not 400, which shows that the type is judged
// before the body is parsed. "application/jsonx" guards against a plain prefix match. A "+json"
// subtype with a charset parameter passes.
TEST(RequestBodies, ContentTypeComesFirst) {
  for (std::optional<std::string_view> type : {std::optional<std::string_view>("text/plain"),
                                               std::optional<std::string_view>(), std::optional<std::string_view>("application/jsonx")})
    EXPECT_EQ(refusal<RecoverRequest>("not even json", type),
              "415 Expected request with `Content-Type: application/json`");
  EXPECT_EQ(refusal<RecoverRequest>("{}", "application/merge-patch+json; charset=utf-8"), "accepted");
}

// Syntax errors give 400 and shape errors 422. Only the start of each message is compared, as the
// rest may hold the reader's own wording and position.
TEST(RequestBodies, Refusals) {
  struct Case {
    std::string got;
    std::string want_prefix;
  };
  // Some inputs sit on an edge. "{} {}" is one valid value with more text after it. 4294967296 is
  // one more than the largest unsigned 32-bit number. In the items case the first two rows are
  // valid and empty, so the path must count from zero and name items[2]. A group with only an
  // address must go on to report the owner.
  const Case cases[] = {
      {refusal<RecoverRequest>("{\"address\":"), "400 Failed to parse the request body as JSON: "},
      {refusal<RecoverRequest>("{} {}"), "400 Failed to parse the request body as JSON: "},
      {refusal<VerifyReq>("{}"), "422 Failed to deserialize the JSON body into the target type: missing field `domain`"},
      {refusal<TenantCreateBody>("{}"), "422 Failed to deserialize the JSON body into the target type: missing field `name`"},
      {refusal<GroupCreate>("{}"), "422 Failed to deserialize the JSON body into the target type: missing field `address`"},
      {refusal<GroupCreate>(R"({"address":"a@x"})"), "422 Failed to deserialize the JSON body into the target type: missing field `owner`"},
      {refusal<SetSettingBody>("{}"), "422 Failed to deserialize the JSON body into the target type: missing field `value`"},
      {refusal<GroupCreate>(R"({"address":"a","owner":"b","posting":null})"),
       "422 Failed to deserialize the JSON body into the target type: posting: "},
      {refusal<GroupCreate>(R"({"address":"a","address":"b","owner":"c"})"),
       "422 Failed to deserialize the JSON body into the target type: duplicate field `address`"},
      {refusal<SetSettingBody>(R"({"value":"on"})"),
       "422 Failed to deserialize the JSON body into the target type: value: data did not match any variant of untagged enum Value"},
      {refusal<SetSettingBody>(R"({"value":1.5})"),
       "422 Failed to deserialize the JSON body into the target type: value: data did not match any variant of untagged enum Value"},
      {refusal<TenantPatchBody>(R"({"status":"closed"})"),
       "422 Failed to deserialize the JSON body into the target type: status: "},
      {refusal<BulkAccountsRequest>(R"({"items":[{},{},{"quotaBytes":-1}]})"),
       "422 Failed to deserialize the JSON body into the target type: items[2].quotaBytes: "},
      {refusal<PlanCreateBody>(R"({"retentionDays":4294967296})"),
       "422 Failed to deserialize the JSON body into the target type: retentionDays: "},
      {refusal<PlanCreateBody>(R"({"features":{"imap":1}})"),
       "422 Failed to deserialize the JSON body into the target type: features.imap: "},
      {refusal<PlanCreateBody>(R"({"rateLimits":[]})"),
       "422 Failed to deserialize the JSON body into the target type: rateLimits: "},
      {refusal<SignupRequest>(R"("text")"), "422 Failed to deserialize the JSON body into the target type: "},
  };
  // A failed expectation does not stop the loop, so one run reports every wrong case. In the
  // position check that follows, column 18 is the closing quote of "closed": the brace is column
  // 1, "status" takes 2 to 9, the colon 10 and "closed" 11 to 18.
  for (const auto& c : cases) EXPECT_TRUE(c.got.starts_with(c.want_prefix)) << c.got << "\nwanted: " << c.want_prefix;
  // The reader's own messages end with where reading stopped.
  EXPECT_TRUE(refusal<TenantPatchBody>(R"({"status":"closed"})").ends_with("at line 1 column 18"))
      << refusal<TenantPatchBody>(R"({"status":"closed"})");
}

TEST(RequestBodies, AcceptedShapesAndDefaults) {
  // The members come in another order than they are declared, and the unknown "comment" holds
  // nested values that must be skipped whole.
  auto group = read_body<GroupCreate>(kJson, R"({"owner":"o@x","comment":{"any":[1]},"address":"g@x"})");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->posting, Posting::Open);
  EXPECT_TRUE(group->members.empty());

  // None of these records has a required member, so an empty object must do, with or without
  // blanks around it.
  for (std::string_view empty_ok : {"{}", " {} "}) {
    EXPECT_TRUE((read_body<SignupRequest>(kJson, empty_ok)));
    EXPECT_TRUE((read_body<BulkAccountsRequest>(kJson, empty_ok)));
    EXPECT_TRUE((read_body<PlanCreateBody>(kJson, empty_ok)));
    EXPECT_TRUE((read_body<PlanPatchBody>(kJson, empty_ok)));
    EXPECT_TRUE((read_body<DomainPatch>(kJson, empty_ok)));
    EXPECT_TRUE((read_body<SetRecovery>(kJson, empty_ok)));
  }

  auto left_out = read_body<DomainPatch>(kJson, "{}");
  auto null = read_body<DomainPatch>(kJson, R"({"status":null})");
  auto text = read_body<DomainPatch>(kJson, R"({"status":"disabled"})");
  ASSERT_TRUE(left_out && null && text);
  EXPECT_FALSE(left_out->status.has_value());
  // The outer optional must be known to hold a value before the next line looks inside it. Here
  // null gives a set outer and an empty inner one, while the left-out member leaves the outer one
  // empty.
  ASSERT_TRUE(null->status.has_value());
  EXPECT_FALSE(null->status->has_value());
  EXPECT_EQ(text->status, std::optional<std::string>("disabled"));

  auto tenant = read_body<TenantPatchBody>(kJson, R"({"status":null,"planId":"p2"})");
  ASSERT_TRUE(tenant);
  // With a single optional, null reads as no value, unlike the status of DomainPatch above.
  EXPECT_FALSE(tenant->status);
  EXPECT_EQ(tenant->plan_id, "p2");
  EXPECT_EQ(read_body<TenantPatchBody>(kJson, R"({"status":"suspended"})")->status, TenantStatus::Suspended);

  auto on = read_body<SetSettingBody>(kJson, R"({"value":true})");
  // Negative whole numbers are valid setting values; the refusal table covers the fraction 1.5 and
  // the text "on".
  auto minus = read_body<SetSettingBody>(kJson, R"({"value":-3,"locked":true})");
  ASSERT_TRUE(on && minus);
  EXPECT_EQ(on->value, settings::Value::Bool(true));
  EXPECT_EQ(minus->value, settings::Value::Int(-3));
  EXPECT_TRUE(minus->locked);

  auto bulk = read_body<BulkAccountsRequest>(
      kJson, R"({"items":[{"localPart":"a","quotaBytes":null,"password":"pw"},{"aliases":["b@x"]}],"dryRun":true})");
  ASSERT_TRUE(bulk);
  ASSERT_EQ(bulk->items.size(), 2u);
  // A null quota reads as none and is not refused, while -1 is.
  EXPECT_FALSE(bulk->items[0].quota_bytes);
  EXPECT_EQ(bulk->items[0].password, "pw");
  EXPECT_EQ(bulk->items[1].aliases, (std::vector<std::string>{"b@x"}));
  EXPECT_TRUE(bulk->dry_run);

  auto plan = read_body<PlanCreateBody>(kJson, R"({"name":"gold","features":{"imap":true},"rateLimits":{"a": 1}})");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->features, (std::map<std::string, bool>{{"imap", true}}));
  // The member is kept as JSON text, but not byte for byte: the blank after the colon is gone. A
  // member that was left out keeps an empty text, not "{}".
  EXPECT_EQ(plan->rate_limits.json, R"({"a":1})");
  EXPECT_TRUE(plan->included.json.empty());

  // The array form holds one value per member, in declaration order.
  auto positional = read_body<TenantCreateBody>(kJson, R"(["acme",null])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->name, "acme");
}

// The first row has an unknown member and no actor, and still decodes. The others each break one
// rule: no version, a version of 2^32, a version given twice, and text after the object. To
// PlanRegistry a row that does not decode counts as absent.
TEST(RequestBodies, StoredSubscription) {
  auto s = Subscription::decode(R"({"tenantId":"t","planId":"p","version":3,"effectiveFromSecs":10,"x":1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->version, 3u);
  EXPECT_EQ(s->actor, "");
  EXPECT_FALSE(Subscription::decode(R"({"tenantId":"t","planId":"p","effectiveFromSecs":10})"));
  EXPECT_FALSE(Subscription::decode(R"({"tenantId":"t","planId":"p","version":4294967296,"effectiveFromSecs":1})"));
  EXPECT_FALSE(Subscription::decode(R"({"tenantId":"t","planId":"p","version":1,"version":2,"effectiveFromSecs":1})"));
  EXPECT_FALSE(Subscription::decode(R"({"tenantId":"t","planId":"p","version":1,"effectiveFromSecs":1} x)"));
}

}  // namespace
}  // namespace mirvak::admin
