/*
 * Checks the JSON forms of values and settings maps in both directions, then the map operations
 * and the choice of the platform value. The tables feed raw text through from_json and expect
 * either a value or an error, and accepted results are written again to show that nothing is lost.
 * The last test works in memory only and pins the precedence of a stored layer over a seeded
 * default.
 */
#include "settings/registry.hpp"
#include "settings/settings_map.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::settings {
namespace {

using namespace registry;

// Covers both ends of the signed 64-bit range and the first number above it. 5.0 and 1e3 are
// refused although they are whole, because the way a number is written counts.
TEST(ValueJson, ReadTable) {
  struct Case {
    const char* text;
    std::optional<Value> want;  // none: refused
  } cases[] = {
      {"true", Value::Bool(true)},
      {"false", Value::Bool(false)},
      {"42", Value::Int(42)},
      {"-7", Value::Int(-7)},
      {"9223372036854775807", Value::Int(INT64_MAX)},
      {"-9223372036854775808", Value::Int(INT64_MIN)},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"5.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = core::from_json<Value>(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << c.text;
      // Writing has to give back the input text exactly, so an accepted entry must be in the form
      // the writer produces.
      EXPECT_EQ(core::to_json(*got), c.text);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().detail, VALUE_MISMATCH) << c.text;
    }
  }
}

// The keys are set in descending order, so the ascending output comes from the map and not from
// the calls.
TEST(SettingsMapJson, WritesSortedCompactAndLocksOnlyWhenSet) {
  SettingsMap m;
  m.set(SPAM_TRAP, Layer{Value::Bool(true)});
  m.set(MAIL_AV_ENABLED, Layer{Value::Bool(false)});
  m.set(LINKS_TTL_DAYS, Layer{Value::Int(14), true});
  EXPECT_EQ(core::to_json(m),
            R"({"av.enabled":{"value":false},"links.ttl_days":{"value":14,"locked":true},)"
            R"("spam.trap":{"value":true}})");
  EXPECT_EQ(core::to_json(SettingsMap{}), "{}");
  // Read back equal.
  auto back = core::from_json<SettingsMap>(core::to_json(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// The expected error is only part of the full text. Both array forms of a layer are accepted, with
// and without the lock, while an empty array is not.
TEST(SettingsMapJson, ReadTable) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"spam.enabled":{"value":true},"spam.threshold":{"value":80}})", nullptr},
      {R"( {"x.unknown":{"value":1}} )", nullptr},
      {R"({"a":{"value":true,"locked":false,"note":"ignored"}})", nullptr},
      {R"({"a":[5]})", nullptr},
      {R"({"a":[5,true]})", nullptr},
      {R"({"a":{"locked":true}})", "missing field `value`"},
      {R"({"a":{"value":1,"value":2}})", "duplicate field `value`"},
      {R"({"a":{"value":1,"locked":true,"locked":false}})", "duplicate field `locked`"},
      {R"({"a":{"value":"1"}})", VALUE_MISMATCH},
      {R"({"a":{"value":1.5}})", VALUE_MISMATCH},
      {R"({"a":{"value":true,"locked":1}})", "invalid type"},
      {R"({"a":5})", "expected struct Layer"},
      {R"({"a":"x"})", "expected struct Layer"},
      {R"({"a":[]})", "invalid length 0"},
      {R"(null)", "invalid type"},
      {R"([])", "invalid type"},
      {R"({"a":{"value":1}} x)", ""},
  };
  for (const auto& c : cases) {
    auto got = core::from_json<SettingsMap>(c.text);
    if (!c.error) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().to_string();
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    // An empty expected text is found in any message, so the entry with trailing input only
    // demands a refusal.
    EXPECT_NE(got.error().to_string().find(c.error), std::string::npos)
        << c.text << ": " << got.error().to_string();
  }
  auto m = core::from_json<SettingsMap>(R"({"x.unknown":{"value":1},"a":[5,true]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get("x.unknown"), (Layer{Value::Int(1), false}));
  // The short form is for reading only: [5,true] is written back as an object with "value" and
  // "locked".
  EXPECT_EQ(m->get("a"), (Layer{Value::Int(5), true}));
  // Unknown keys survive a write.
  EXPECT_EQ(core::to_json(*m), R"({"a":{"value":5,"locked":true},"x.unknown":{"value":1}})");
  auto u = core::from_json<SettingsMap>(R"({"a":{"value":true,"locked":false,"note":1}})");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->get("a")->locked);
}

TEST(SettingsMap, GetSetClear) {
  SettingsMap m;
  EXPECT_FALSE(m.get(SPAM_THRESHOLD));
  m.set(SPAM_THRESHOLD, Layer{Value::Int(80)});
  // A second set replaces the layer, so the size stays 1 and 85 is read back.
  m.set(SPAM_THRESHOLD, Layer{Value::Int(85)});
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.get(SPAM_THRESHOLD)->value, Value::Int(85));
  EXPECT_TRUE(m.clear(SPAM_THRESHOLD));
  EXPECT_FALSE(m.clear(SPAM_THRESHOLD));
  EXPECT_TRUE(m.empty());

  PlatformDefaults env;
  env.set(SPAM_THRESHOLD, Value::Int(70));
  SettingsMap stored;
  // With nothing stored the seeded 70 applies; a stored 60 then hides it. A row found in neither
  // place gives none, not its default, which resolve adds later.
  EXPECT_EQ(platform_input(SPAM_THRESHOLD, &stored, &env), Value::Int(70));
  stored.set(SPAM_THRESHOLD, Layer{Value::Int(60)});
  EXPECT_EQ(platform_input(SPAM_THRESHOLD, &stored, &env), Value::Int(60));
  EXPECT_EQ(platform_input(SPAM_ENABLED, &stored, &env), std::nullopt);
}

}  // namespace
}  // namespace mirvak::settings
