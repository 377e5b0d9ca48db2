/*
 * Checks the plan model without a database: name and spec checks, stored records, request bodies,
 * advisory notes and hygiene words. The two tables compare whole Refusal values, so status, title
 * and wording are all pinned. The record tests compare exact JSON text, which also fixes member
 * order and omissions, and then decode that text again. The tests share two small builders but no
 * state, so they can run in any order.
 */
#include "admin/plans/model.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::admin::plans {
namespace {

// n counts units, not bytes: 120 repeats of a two-byte letter give 240 bytes but 120 characters,
// which is how the length cases tell the two measures apart.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Builds the distinct names f0 to f(n-1). They must differ, because the map would drop a repeated
// key and the size would fall short of n.
std::map<std::string, bool> features(std::size_t n) {
  std::map<std::string, bool> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace("f" + std::to_string(i), true);
  return out;
}

TEST(PlanNames, TableOfNames) {
  struct Case {
    std::string value;
    std::optional<std::string> detail;  // none: accepted
  };
  // Lengths sit on both sides of the limit: 120 passes, 121 is refused. The value " \t " is blank
  // and also holds a control character, yet it must be reported as required, so blankness is
  // judged first.
  const Case cases[] = {
      {"Gold", std::nullopt},
      {" Gold ", std::nullopt},  // judged trimmed, not trimmed
      {repeat("a", 120), std::nullopt},
      {repeat("\xC3\xA9", 120), std::nullopt},  // 120 characters of two bytes each
      {repeat("a", 121), "name is longer than 120 characters"},
      {repeat("\xC3\xA9", 121), "name is longer than 120 characters"},
      {"", "name is required"},
      {" \t ", "name is required"},
      {"\xE3\x80\x80", "name is required"},  // U+3000 is white space
      {"a\x01z", "name must carry no control characters"},
      {"a\x7Fz", "name must carry no control characters"},
      {"a\xC2\x85z", "name must carry no control characters"},  // U+0085
      {"a\xC2\xA0z", std::nullopt},                             // U+00A0 passes
      {"a\nb", "name must carry no control characters"},
  };
  for (const auto& c : cases) {
    auto r = check_name("name", c.value);
    if (!c.detail) {
      EXPECT_TRUE(r) << c.value;
      continue;
    }
    // ASSERT and not EXPECT, because r.error() on the next line is undefined when r holds a value.
    // A wrongly accepted case therefore ends the table.
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error(), (Refusal{400, "invalid request", *c.detail})) << c.value;
  }
}

TEST(PlanSpecCheck, TableOfBadSpecs) {
  struct Case {
    const char* what;
    PlanSpec spec;
    std::optional<Refusal> refusal;
  };
  // Each case starts from a default PlanSpec and changes only what it is about, so the lambda
  // shows the whole difference.
  auto with = [](auto change) {
    PlanSpec s;
    change(s);
    return s;
  };
  // Expected for an empty and for a blank currency. With a price set, three spaces count as no
  // currency; without a price, the same three spaces are refused as a bad code instead.
  const std::string no_currency =
      "overage rates were given with no currency; a number with no currency is not a price. Set overage.currency to "
      "an ISO 4217 code.";
  const Case cases[] = {
      {"empty", PlanSpec{}, std::nullopt},
      {"64 features", with([](PlanSpec& s) { s.features = features(64); }), std::nullopt},
      {"65 features", with([](PlanSpec& s) { s.features = features(65); }),
       Refusal{400, "too many features", "65 feature flags, over the 64 a plan may carry"}},
      {"empty feature name", with([](PlanSpec& s) { s.features = {{"", true}, {"b", false}}; }),
       Refusal{400, "invalid request", "a feature name is required"}},
      {"control in feature", with([](PlanSpec& s) { s.features = {{"a\tb", true}}; }),
       Refusal{400, "invalid request", "a feature name must carry no control characters"}},
      {"price without currency", with([](PlanSpec& s) { s.overage.per_mailbox_micros = 5; }),
       Refusal{400, "invalid overage", no_currency}},
      {"price with blank currency",
       with([](PlanSpec& s) {
         s.overage.per_gib_stored_micros = 5;
         s.overage.currency = "   ";
       }),
       Refusal{400, "invalid overage", no_currency}},
      {"blank currency, no price", with([](PlanSpec& s) { s.overage.currency = "   "; }),
       Refusal{400, "invalid currency", "\"   \" is not an ISO 4217 alphabetic code (three upper-case letters)"}},
      {"lower-case currency", with([](PlanSpec& s) { s.overage.currency = "usd"; }),
       Refusal{400, "invalid currency", "\"usd\" is not an ISO 4217 alphabetic code (three upper-case letters)"}},
      {"quoted currency", with([](PlanSpec& s) { s.overage.currency = "E\"R"; }),
       Refusal{400, "invalid currency", "\"E\\\"R\" is not an ISO 4217 alphabetic code (three upper-case letters)"}},
      {"four letters", with([](PlanSpec& s) { s.overage.currency = "EURO"; }),
       Refusal{400, "invalid currency", "\"EURO\" is not an ISO 4217 alphabetic code (three upper-case letters)"}},
      {"any three letters",
       with([](PlanSpec& s) {
         // Only the shape of the code is judged: XYZ passes as three upper-case letters, with no
         // lookup among real currencies.
         s.overage.currency = "XYZ";
         s.overage.per_outbound_recipient_micros = 1;
       }),
       std::nullopt},
      // The feature count is judged before the currency.
      {"both wrong",
       with([](PlanSpec& s) {
         s.features = features(65);
         s.overage.currency = "usd";
       }),
       Refusal{400, "too many features", "65 feature flags, over the 64 a plan may carry"}},
  };
  for (const auto& c : cases) {
    auto r = check_spec(c.spec);
    if (!c.refusal) {
      EXPECT_TRUE(r) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), *c.refusal) << c.what;
  }
}

TEST(PlanRecords, VersionRoundTripAndOmissions) {
  // The time is too large for 32 bits, so a narrowed createdMs would show up in the text.
  PlanVersion v{3, 1700000000123, {}};
  v.spec.quota_bytes = 1024;
  // With nothing set, features and the two day counts are left out, while rateLimits, included and
  // overage remain as empty objects and the default hygiene word is written.
  EXPECT_EQ(core::to_json(v),
            R"({"version":3,"createdMs":1700000000123,"quotaBytes":1024,"rateLimits":{},"hygieneProfile":"standard",)"
            R"("included":{},"overage":{}})");
  // Given as b, then a. The map sorts its keys, so the text must hold a before b whatever the
  // order of insertion.
  v.spec.features = {{"b", false}, {"a", true}};
  v.spec.rate_limits.recipients_per_message = 50;
  v.spec.retention_days = 30;
  v.spec.hygiene_profile = HygieneProfile::Strict;
  v.spec.included.domains = 2;
  v.spec.overage.currency = "EUR";
  v.spec.overage.per_mailbox_micros = 1500000;
  const std::string text = core::to_json(v);
  EXPECT_EQ(text,
            R"({"version":3,"createdMs":1700000000123,"quotaBytes":1024,"features":{"a":true,"b":false},)"
            R"("rateLimits":{"recipientsPerMessage":50},"retentionDays":30,"hygieneProfile":"strict",)"
            R"("included":{"domains":2},"overage":{"currency":"EUR","perMailboxMicros":1500000}})");
  // A failed decode gives an empty optional, which is unequal to v, so one comparison covers both
  // a refused row and a changed value.
  EXPECT_EQ(decode_plan_version(text), v);

  // Absent members read as their defaults; an empty feature map is not written back.
  auto minimal = decode_plan_version(R"({"version":1,"createdMs":0,"quotaBytes":5,"features":{},"extra":[1]})");
  // The row above also carries the unknown member "extra". It is ignored on reading and so does
  // not come back when the record is written again.
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->spec.hygiene_profile, HygieneProfile::Standard);
  EXPECT_EQ(core::to_json(*minimal),
            R"({"version":1,"createdMs":0,"quotaBytes":5,"rateLimits":{},"hygieneProfile":"standard",)"
            R"("included":{},"overage":{}})");
  // Null reads as absent for the optional numbers only.
  EXPECT_TRUE(decode_plan_version(R"({"version":1,"createdMs":0,"quotaBytes":5,"retentionDays":null,)"
                                  R"("included":{"domains":null}})"));

  // Rows that do not decode.
  const char* bad[] = {
      R"({"version":1,"createdMs":0})",                                          // no quotaBytes
      R"({"version":1,"createdMs":0,"quotaBytes":5,"hygieneProfile":"lax"})",    // unknown word
      R"({"version":1,"createdMs":0,"quotaBytes":-5})",                         // negative
      R"({"version":4294967296,"createdMs":0,"quotaBytes":5})",                 // beyond u32
      R"({"version":1,"version":2,"createdMs":0,"quotaBytes":5})",              // given twice
      R"({"version":1,"createdMs":0,"quotaBytes":5,"features":null})",          // null not allowed
      R"({"version":1,"createdMs":0,"quotaBytes":5,"features":{"a":1}})",       // not a boolean
      R"({"version":1,"createdMs":0,"quotaBytes":5,"overage":{"currency":null}})",
      "not json",
  };
  // A null currency is refused although the prices beside it accept null, since currency is a
  // plain string whose unset state is the empty one.
  for (const char* text : bad) EXPECT_FALSE(decode_plan_version(text)) << text;
}

TEST(PlanRecords, PlanAndSubscription) {
  Plan p{"id-1", "Gold", PlanStatus::Retired, 4, 10, 20};
  const std::string text = core::to_json(p);
  EXPECT_EQ(text, R"({"id":"id-1","name":"Gold","status":"retired","currentVersion":4,"createdMs":10,"updatedMs":20})");
  EXPECT_EQ(decode_plan(text), p);
  // Status words are case-sensitive, so "Active" makes the whole row unreadable.
  EXPECT_FALSE(decode_plan(R"({"id":"x","name":"n","status":"Active","currentVersion":1,"createdMs":0,"updatedMs":0})"));
  // updatedMs is missing. The struct has a default for it, but the reader still requires it.
  EXPECT_FALSE(decode_plan(R"({"id":"x","name":"n","status":"active","currentVersion":1,"createdMs":0})"));

  Subscription s{"t1", "p1", 2, 100, ""};
  EXPECT_EQ(core::to_json(s), R"({"tenantId":"t1","planId":"p1","version":2,"effectiveFromSecs":100})");
  s.actor = "client:ops";
  EXPECT_EQ(core::to_json(s), R"({"tenantId":"t1","planId":"p1","version":2,"effectiveFromSecs":100,"actor":"client:ops"})");
  EXPECT_EQ(decode_subscription(core::to_json(s)), s);
  EXPECT_FALSE(decode_subscription(R"({"tenantId":"t1","planId":"p1","effectiveFromSecs":100})"));
}

TEST(PlanBodies, PatchNullsReadAsAbsent) {
  auto empty = core::from_json<PlanPatchBody>(R"({"retentionDays":null,"name":null,"status":null,"features":null})");
  ASSERT_TRUE(empty);
  // quotaBytes is absent and the other four are null; both must leave the member unset.
  EXPECT_FALSE(empty->retention_days || empty->name || empty->status || empty->features || empty->quota_bytes);
  auto features = core::from_json<PlanPatchBody>(R"({"features":{}})");
  ASSERT_TRUE(features);
  ASSERT_TRUE(features->features);
  // An empty object is a value, unlike null: the body can tell "no features any more" from "leave
  // the features alone".
  EXPECT_TRUE(features->features->empty());

  // The create body names the failing member by its path.
  auto bad = core::from_json<PlanCreateBody>(R"({"name":"x","overage":{"perMailboxMicros":-1}})");
  ASSERT_FALSE(bad);
  // The path joins parent and member with a dot, so a client can find the negative price inside
  // overage.
  EXPECT_EQ(bad.error().path, "overage.perMailboxMicros");
  auto defaults = core::from_json<PlanCreateBody>(R"({"hygieneProfile":null})");
  ASSERT_TRUE(defaults);
  // A missing name reads as empty instead of failing the parse; refusing it is left to check_name.
  EXPECT_EQ(defaults->name, "");
  EXPECT_EQ(defaults->quota_bytes, 0u);
  EXPECT_FALSE(defaults->hygiene_profile);
  // features is not optional in the create body, so the null that the patch body accepts is an
  // error here.
  EXPECT_FALSE(core::from_json<PlanCreateBody>(R"({"features":null})"));
}

TEST(PlanNotes, AdvisoryNotesInOrder) {
  PlanSpec bare;
  auto notes = advisory_notes(bare);
  // Even a default spec gets two notes, on the hygiene profile and the quota.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_TRUE(notes[0].starts_with("hygieneProfile is STORED AND ADVISORY"));
  EXPECT_TRUE(notes[1].starts_with("quotaBytes IS applied"));

  PlanSpec full;
  full.features = {{"a", true}};
  full.rate_limits.outbound_per_hour = 1;
  full.cold_tier_after_days = 90;
  full.included.mailboxes = 5;
  full.overage.currency = "EUR";
  full.overage.per_mailbox_micros = 1;  // prices add no note
  notes = advisory_notes(full);
  // Features, rate limits, the day counts and the included allowances add one note each to the two
  // of a bare spec: 4 + 2 = 6.
  ASSERT_EQ(notes.size(), 6u);
  EXPECT_TRUE(notes[0].starts_with("features are STORED"));
  EXPECT_TRUE(notes[1].starts_with("rateLimits are STORED"));
  // One note serves both day counts, and it appears here with only coldTierAfterDays set.
  EXPECT_TRUE(notes[2].starts_with("retentionDays and coldTierAfterDays"));
  EXPECT_TRUE(notes[5].starts_with("included allowances are a BILLING boundary"));
}

TEST(PlanModel, HygieneWords) {
  EXPECT_EQ(parse_hygiene_profile("relaxed"), HygieneProfile::Relaxed);
  EXPECT_EQ(parse_hygiene_profile("strict"), HygieneProfile::Strict);
  EXPECT_FALSE(parse_hygiene_profile("Relaxed"));
  // Empty text gives none and not Standard, so a caller that wants the default has to choose it.
  EXPECT_FALSE(parse_hygiene_profile(""));
}

}  // namespace
}  // namespace mirvak::admin::plans
