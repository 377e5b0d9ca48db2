/*
 * Fixes the text form of webhook records: event names, the JSON of endpoints and deliveries, and
 * the byte order of delivery keys. Encoded text is compared whole, so member order and spelling
 * count, while decoding is also tried with reordered, extra, missing, repeated and malformed
 * members. Refusals are checked by finding the offending member's name in the error.
 */
#include "admin/webhooks/records.hpp"

#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace mirvak::admin::webhooks {
namespace {

// Members stand in the order encode writes them, so the round trip can compare its output with
// this same text byte for byte.
constexpr std::string_view kEndpointJson =
    R"({"id":"e1","url":"https://x.example/h","subject_kind":"tenant","subject_id":"t1",)"
    R"("events":["AccountCreated","JobCompleted"],"secret_sealed":"00ab","enabled":true,"created_ms":5,)"
    R"("consecutive_failures":2,"last_error":"boom"})";

TEST(WebhookRecords, EventNames) {
  EXPECT_EQ(stored_name(EventKind::AccountStatusChanged), "AccountStatusChanged");
  EXPECT_EQ(wire_name(EventKind::AccountStatusChanged), "account.status_changed");
  for (EventKind k : kAllEventKinds) EXPECT_EQ(parse_event(wire_name(k)), k);
  EXPECT_FALSE(parse_event("AccountCreated"));
  EXPECT_FALSE(parse_event("Account.Created"));
  EXPECT_FALSE(parse_event("account.created "));
}

TEST(WebhookRecords, EndpointRoundTripAndLenientReading) {
  auto e = Endpoint::decode(kEndpointJson);
  ASSERT_TRUE(e) << e.error();
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  EXPECT_EQ(e->secret_sealed, std::string("\x00\xab", 2));
  EXPECT_EQ(e->events, (std::vector<EventKind>{EventKind::AccountCreated, EventKind::JobCompleted}));
  EXPECT_EQ(e->encode(), kEndpointJson);

  // Without the counters: 0 and none; the rewrite adds both. An extra
  // member is read past and lost; upper-case hex is written back lower.
  auto bare = Endpoint::decode(
      R"({"extra":[1],"created_ms":1,"enabled":false,"secret_sealed":"ABCD","events":[],"subject_id":"",)"
      R"("subject_kind":"platform","url":"https://u","id":"e2"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->consecutive_failures, 0u);
  EXPECT_FALSE(bare->last_error);
  EXPECT_EQ(bare->encode(),
            R"({"id":"e2","url":"https://u","subject_kind":"platform","subject_id":"","events":[],)"
            R"("secret_sealed":"abcd","enabled":false,"created_ms":1,"consecutive_failures":0,"last_error":null})");
}

TEST(WebhookRecords, RefusedRecords) {
  const std::string ok(kEndpointJson);
  // Replaces the first occurrence of `from`, which must be present: otherwise find gives npos and
  // replace throws.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = ok;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string json;
    std::string names;  // text the error must hold
  };
  // One defect per case: an odd number of hex digits, non-hex digits, a wire name where the stored
  // name belongs, a missing member, a negative time, a count one above the 32-bit maximum, a
  // repeated member and trailing text. The last has no member to name, and its empty string is
  // found in whatever error comes back.
  const Case cases[] = {
      {with(R"("secret_sealed":"00ab")", R"("secret_sealed":"0ab")"), "secret_sealed"},
      {with(R"("secret_sealed":"00ab")", R"("secret_sealed":"zz")"), "secret_sealed"},
      {with(R"("JobCompleted")", R"("job.completed")"), "events"},
      {with(R"("url":"https://x.example/h",)", ""), "url"},
      {with(R"("created_ms":5)", R"("created_ms":-5)"), "created_ms"},
      {with(R"("consecutive_failures":2)", R"("consecutive_failures":4294967296)"), "consecutive_failures"},
      {with(R"("enabled":true)", R"("enabled":true,"enabled":true)"), "enabled"},
      {ok + "x", ""},
  };
  for (const auto& c : cases) {
    auto r = Endpoint::decode(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().find(c.names), std::string::npos) << r.error();
  }
}

TEST(WebhookRecords, DeliveryRoundTripAndKinds) {
  // The four numbers differ, so two swapped fields would show in the JSON.
  Delivery d{"d1", "e1", EventKind::AccountCreated, R"({"x":"y"})", 3, 7, 9, 5};
  const std::string json = d.encode();
  EXPECT_EQ(json, R"({"id":"d1","endpoint_id":"e1","event":"AccountCreated","payload":"{\"x\":\"y\"}",)"
                  R"("attempts":3,"due_ms":7,"lease_until_ms":9,"occurred_ms":5})");
  EXPECT_EQ(Delivery::decode(json), d);
  std::string wire = json;
  wire.replace(wire.find("AccountCreated"), 14, "account.created");
  auto refused = Delivery::decode(wire);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("AccountCreated"), std::string::npos) << refused.error();
  std::string missing = json;
  // The 16 characters include the leading comma, so what remains is valid JSON that merely lacks
  // the member.
  missing.replace(missing.find(R"(,"occurred_ms":5)"), 16, "");
  ASSERT_FALSE(Delivery::decode(missing));
  EXPECT_NE(Delivery::decode(missing).error().find("occurred_ms"), std::string::npos);
}

TEST(WebhookRecords, DueRangeIsDueTimeThenId) {
  // The ids work against the times: "0" sorts before "a" and "b", yet its row must come last
  // because it is due at 101.
  Delivery a{"b", "e", EventKind::JobCompleted, "", 0, 100, 0, 0};
  Delivery b{"a", "e", EventKind::JobCompleted, "", 0, 100, 0, 0};
  Delivery later{"0", "e", EventKind::JobCompleted, "", 0, 101, 0, 0};
  EXPECT_LT(b.key(), a.key());
  EXPECT_LT(a.key(), later.key());
  // Due at or before 100: both of time 100, not the one of 101.
  EXPECT_LT(a.key(), due_range_end(100));
  EXPECT_GE(later.key(), due_range_end(100));
  EXPECT_LT(later.key(), due_range_end(101));
  // At the largest time there is no next millisecond; the end must still lie after the prefix, or
  // the range would be empty.
  EXPECT_GT(due_range_end(std::numeric_limits<std::uint64_t>::max()), store::Keyspace::webhook_delivery_prefix());
}

}  // namespace
}  // namespace mirvak::admin::webhooks
