/*
 * Pins what the settings answer builders produce: the status and title of a refusal, timestamp
 * text, the members of a setting document and the overlay report. The builders are called
 * directly, with no request or coroutine in between. Most results are parsed back into JSON so
 * that checks look at values; where member order or exact wording counts, the names or raw text
 * are compared instead.
 */
#include "adminapi/settings_routes.hpp"
#include "adminapi/testing/admin_state.hpp"

#include "core/json.hpp"
#include "settings/registry.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace mirvak::adminapi::settings_api {
namespace {

using settings::Invalid;
using settings::Layer;
using settings::Value;
namespace reg = settings::registry;

boost::json::object doc_of(const http::Response& r) { return boost::json::parse(r.body).as_object(); }

TEST(SettingsRefusal, StatusAndTitleByKind) {
  struct Case {
    Invalid error;
    unsigned status;
    const char* title;
  };
  // Both 403 rows share one title, while ProtectiveLock is a 400 with a title of its own, so
  // neither status nor title can be derived from the other.
  const Case cases[] = {
      {Invalid{.kind = Invalid::Kind::WrongType, .expected = "a number", .got = "a boolean"}, 400, "invalid value"},
      {Invalid{.kind = Invalid::Kind::OutOfRange, .min = 1, .max = 365, .value = 0}, 400, "invalid value"},
      {Invalid{.kind = Invalid::Kind::NotAtScope, .scope = settings::SettingScope::Platform}, 403,
       "not settable here"},
      {Invalid{.kind = Invalid::Kind::ManagedElsewhere, .managed_by = "PUT /x"}, 403, "not settable here"},
      {Invalid{.kind = Invalid::Kind::ProtectiveLock}, 400, "invalid request"},
  };
  for (const auto& c : cases) {
    http::Response r = refusal(c.error);
    EXPECT_EQ(r.status, c.status) << c.error.message();
    auto doc = doc_of(r);
    EXPECT_EQ(doc.at("title").as_string(), c.title);
    EXPECT_EQ(doc.at("detail").as_string(), c.error.message());
    // The comparison above would also hold if message() and detail were both empty, so emptiness
    // is ruled out separately.
    EXPECT_FALSE(doc.at("detail").as_string().empty());
  }
}

TEST(SettingsViews, TimestampText) {
  EXPECT_EQ(timestamp_text(0), "1970-01-01T00:00:00Z");
  // The trailing 999 ms are cut off, not rounded up to second 17.
  EXPECT_EQ(timestamp_text(1797315916999), "2026-12-15T06:25:16Z");
  // 2000 is divisible by 400 and so has a leap day, unlike 1900.
  EXPECT_EQ(timestamp_text(951782400000), "2000-02-29T00:00:00Z");
  EXPECT_EQ(timestamp_text(253402300799000), "9999-12-31T23:59:59Z");
}

TEST(SettingsViews, RowMembersAndOrder) {
  const auto& ttl = reg::LINKS_TTL_DAYS;
  // Three different values, 30, 7 and 9, show which layer won: with the domain layer unlocked, the
  // account's 9 does.
  auto r = ttl.resolve(Value::Int(30), Layer{Value::Int(7), false}, Value::Int(9));
  SettingView v = view(ttl, Value::Int(30), Layer{Value::Int(7), false}, Value::Int(9), r);
  std::vector<std::string> names;
  for (const auto& m : v.members) names.push_back(m.first);
  const std::vector<std::string> want = {"key",      "kind",        "unit",     "summary", "valueType",
                                         "min",      "max",         "scopes",   "selfService", "platform",
                                         "domain",   "account",     "effective", "origin", "locked"};
  // Comparing the whole list catches a missing, extra or moved member.
  EXPECT_EQ(names, want);
  auto doc = boost::json::parse(v.json()).as_object();
  // The account value was passed without a lock flag; the document still states one, as false.
  EXPECT_EQ(doc.at("account"), boost::json::parse(R"({"value":9,"locked":false})"));
  EXPECT_EQ(doc.at("origin").as_string(), "account");
  EXPECT_EQ(doc.at("min").as_int64(), 1);
  EXPECT_EQ(doc.at("max").as_int64(), 365);

  // A boolean row: no unit or bounds; an invalid stored value is flagged.
  const auto& sub = reg::SMTP_SUBADDRESS;
  // An integer stored for a boolean row is not a failure of resolve; the document reports it
  // through ignoredInvalid.
  auto bad = sub.resolve(Value::Int(3), std::nullopt, std::nullopt);
  auto bdoc = boost::json::parse(view(sub, Value::Int(3), std::nullopt, std::nullopt, bad).json()).as_object();
  EXPECT_FALSE(bdoc.contains("unit"));
  EXPECT_FALSE(bdoc.contains("min"));
  EXPECT_FALSE(bdoc.contains("max"));
  EXPECT_EQ(bdoc.at("valueType").as_string(), "boolean");
  EXPECT_TRUE(bdoc.at("ignoredInvalid").as_bool());
  auto good = sub.resolve(Value::Bool(false), std::nullopt, std::nullopt);
  EXPECT_FALSE(boost::json::parse(view(sub, Value::Bool(false), std::nullopt, std::nullopt, good).json())
                   .as_object()
                   .contains("ignoredInvalid"));

  // Sorted form, as the platform listing writes it.
  const std::string sorted = v.json(true);
  // In its own order the document starts with key, so this holds only if sorting took place.
  EXPECT_LT(sorted.find("\"effective\""), sorted.find("\"key\""));
}

TEST(SettingsViews, OverlayReport) {
  AdminState state = testing::bare_admin_state(admin::ProvisionRegistry(kv::Database{}));
  EXPECT_EQ(domain_overlay_view(state, 5000),
            R"({"known":false,"note":"this process was not handed the live snapshot, so the per-domain overlay )"
            R"(cannot be reported from here"})");
  // A snapshot that exists but was never refreshed is known, with null times instead of zeros.
  state.switches = settings::Switches::from_fallbacks();
  auto never = boost::json::parse(domain_overlay_view(state, 5000)).as_object();
  EXPECT_TRUE(never.at("known").as_bool());
  EXPECT_EQ(never.at("domains").as_int64(), 0);
  EXPECT_TRUE(never.at("refreshedAt").is_null());
  EXPECT_TRUE(never.at("ageSeconds").is_null());
  state.switches->apply_domains({}, 1000);
  // 2999 - 1000 is 1999 ms, reported as 1 whole second.
  auto fresh = boost::json::parse(domain_overlay_view(state, 2999)).as_object();
  EXPECT_EQ(fresh.at("ageSeconds").as_int64(), 1);
  EXPECT_EQ(fresh.at("refreshedAt").as_string(), "1970-01-01T00:00:01Z");
}

}  // namespace
}  // namespace mirvak::adminapi::settings_api
