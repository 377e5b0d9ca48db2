/*
 * Checks the settings registry, the validation of single values and the resolution of stored
 * layers into one effective value. The registry tests walk ALL and hold rows against literal keys,
 * ranges, units and scopes, so a changed row has to be changed here as well. Validation and
 * resolution are table driven: each entry goes through validate, validate_write or resolve, and
 * the whole outcome is compared. Error texts are matched word for word, which makes the wording
 * part of what callers can rely on.
 */
#include "settings/registry.hpp"
#include "settings/setting.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace mirvak::settings {
namespace {

using namespace registry;
using S = SettingScope;

TEST(Registry, AllRowsInAscendingKeyOrderAndUnique) {
  // Stops the test on a wrong count: adding or removing a row means changing this number, and
  // front() and back() below need a list that is not empty.
  ASSERT_EQ(ALL.size(), 25u);
  // Starts at 1 so that i - 1 stays in range. The comparison is strict, so two equal neighbours
  // fail as well as two in the wrong order.
  for (std::size_t i = 1; i < ALL.size(); ++i) EXPECT_LT(ALL[i - 1]->key, ALL[i]->key);
  // Finds a repeated key even when the list is out of order and the two rows are not neighbours,
  // which the loop above would miss.
  std::set<std::string_view> keys;
  for (const Setting* row : ALL) {
    EXPECT_TRUE(keys.insert(row->key).second) << row->key;
    // Compares pointers: the lookup has to hand back the very row listed in ALL, not an equal
    // copy.
    EXPECT_EQ(get(row->key), row);
    // Every default passes its own row's type and range checks.
    EXPECT_TRUE(row->validate(row->scopes.list().front(), row->default_value)) << row->key;
    // Protective rows are booleans; only booleans have no unit.
    if (row->protective()) {
      EXPECT_FALSE(row->value_type.is_int()) << row->key;
    }
    // Comparing two booleans covers both directions: a number row without a unit fails, and so
    // does a boolean row that has one.
    EXPECT_EQ(row->unit.empty(), !row->value_type.is_int()) << row->key;
  }
  // Pins both ends of the sorted list. A new row that sorts before "av.enabled" or after
  // "spam.trap" changes these lines.
  EXPECT_EQ(ALL.front()->key, "av.enabled");
  EXPECT_EQ(ALL.back()->key, "spam.trap");
}

// Lookup neither folds case nor trims: one capital letter or one blank at either end finds
// nothing. An unknown key gives a null pointer, which a caller has to test before using the row.
TEST(Registry, LookupIsExact) {
  EXPECT_EQ(get("Spam.Threshold"), nullptr);
  EXPECT_EQ(get(" spam.threshold"), nullptr);
  EXPECT_EQ(get("spam.threshold "), nullptr);
  EXPECT_EQ(get(""), nullptr);
  const Setting* row = get("spam.threshold");
  // Fatal, because the lines below read through the pointer.
  ASSERT_EQ(row, &SPAM_THRESHOLD);
  EXPECT_EQ(row->value_type.min, 50);
  EXPECT_EQ(row->value_type.max, 100);
  EXPECT_EQ(row->default_value, Value::Int(90));
  EXPECT_EQ(row->unit, "percent");
}

// The two caps differ only in key, unit and upper limit, so one loop holds them to the same rules.
TEST(Registry, OutboundCapRows) {
  struct Row {
    std::string_view key;
    std::string_view unit;
    std::int64_t max;
  };
  for (const Row& want : {Row{"outbound.msgs_per_hour", "messages/hour", 100000},
                          Row{"outbound.rcpts_per_day", "recipients/day", 1000000}}) {
    const Setting* row = get(want.key);
    ASSERT_NE(row, nullptr) << want.key;
    EXPECT_EQ(row->unit, want.unit);
    EXPECT_EQ(row->value_type.min, 0);
    EXPECT_EQ(row->value_type.max, want.max);
    EXPECT_EQ(row->default_value, Value::Int(0));
    EXPECT_FALSE(row->protective());
    EXPECT_TRUE(row->scopes.contains(S::Platform));
    EXPECT_TRUE(row->scopes.contains(S::Domain));
    EXPECT_FALSE(row->scopes.contains(S::Account)) << "an account resolves its cap through its domain";
    // One step past each end has to be refused: 100001 for the messages row, 1000001 for the
    // recipients row, and -1 for both.
    EXPECT_FALSE(row->validate(S::Domain, Value::Int(want.max + 1)));
    EXPECT_FALSE(row->validate(S::Domain, Value::Int(-1)));
  }
}

TEST(Registry, SelfServiceAndManagedRows) {
  std::set<std::string_view> self_service;
  int managed = 0;
  for (const Setting* row : ALL) {
    // Collected as a set and compared whole below, so a row that gains or loses the flag fails the
    // test and shows up by its key.
    if (row->self_service) self_service.insert(row->key);
    if (row->managed_by) ++managed;
  }
  EXPECT_EQ(self_service, (std::set<std::string_view>{"links.max_downloads", "links.ttl_days"}));
  // A count of 1 together with the check of AT_REST_REQUIRED that follows means that no other row
  // carries managed_by.
  EXPECT_EQ(managed, 1);
  EXPECT_EQ(*AT_REST_REQUIRED.managed_by,
            "PUT /admin/api/domains/{domainId}/encryption (domain) or PUT /account/encryption "
            "(account)");
  EXPECT_EQ(SPAM_TRAP.scopes.list().size(), 1u);
  EXPECT_EQ(SPAM_TRAP.scopes.list()[0], S::Account);
  // The list runs from the widest scope to the narrowest, with platform at index 0 and account at
  // index 2. The size is asserted first because the indexes depend on it.
  auto pda = LINKS_TTL_DAYS.scopes.list();
  ASSERT_EQ(pda.size(), 3u);
  EXPECT_EQ(pda[0], S::Platform);
  EXPECT_EQ(pda[2], S::Account);
}

TEST(Value, DebugAndJsonForms) {
  EXPECT_EQ(Value::Bool(true).debug(), "Bool(true)");
  EXPECT_EQ(Value::Int(42).debug(), "Int(42)");
  EXPECT_EQ(Value::Int(-7).to_json(), "-7");
  EXPECT_EQ(Value::Bool(false).to_json(), "false");
  // The smallest 64-bit number has no positive counterpart, so a writer that negated it before
  // printing the digits would overflow.
  EXPECT_EQ(Value::Int(INT64_MIN).to_json(), "-9223372036854775808");
  // Truth means "not zero", so a negative number counts as on too.
  EXPECT_TRUE(Value::Int(-1).truth());
  EXPECT_FALSE(Value::Int(0).truth());
  // The kind is part of equality: 1 and true have the same truth but are different values.
  EXPECT_NE(Value::Int(1), Value::Bool(true));
}

// Goes with SPAM_THRESHOLD. The message quotes the refused value and then the row's limits, both
// inclusive, so changing the row's range changes this text.
const std::string kRange101 =
    "101 is outside the accepted range 50..=100; the value was refused rather than clamped, so "
    "that what you set is what is in force";
// Goes with LINKS_MAX_DOWNLOADS, whose lower limit is 0, so -1 is the first value below it.
const std::string kRangeMinus1 =
    "-1 is outside the accepted range 0..=1000000; the value was refused rather than clamped, so "
    "that what you set is what is in force";
// Expected for a lock on a protective row even where value and scope are fine: MAIL_AV_ENABLED
// takes the same domain write once the lock is left out.
const std::string kProtectiveLock =
    "a protective setting cannot be locked: locking would mean forbidding a narrower scope from "
    "turning the protection ON, which is the one thing the union rule exists to make impossible";
// The part after "use" is the managed_by text of the row, the same string that the registry test
// compares.
const std::string kManaged =
    "this setting is not written through the generic settings API; use PUT "
    "/admin/api/domains/{domainId}/encryption (domain) or PUT /account/encryption (account)";

// One call and its expected outcome. An accepted call has to return the value it was given.
struct ValidateCase {
  const Setting* row;
  S scope;
  Value value;
  bool write;  // validate_write instead of validate
  // Reaches validate_write only. validate takes no lock, so this changes nothing in the call when
  // write is false.
  bool lock;
  std::string error;  // empty: accepted
};

// Where a call breaks several rules, the table pins which error is reported: the managed route
// comes before lock and type, a lock before the value, and the scope before the type. For example,
// Int(5) with a lock on AT_REST_REQUIRED gives kManaged, not a type error. The one lock accepted
// here is on LINKS_TTL_DAYS at the domain level.
TEST(Validation, Table) {
  const ValidateCase cases[] = {
      {&SPAM_THRESHOLD, S::Domain, Value::Int(100), false, false, ""},
      {&SPAM_THRESHOLD, S::Domain, Value::Int(50), false, false, ""},
      {&SPAM_THRESHOLD, S::Domain, Value::Int(101), false, false, kRange101},
      {&LINKS_MAX_DOWNLOADS, S::Account, Value::Int(-1), false, false, kRangeMinus1},
      {&LINKS_TTL_DAYS, S::Platform, Value::Bool(true), false, false,
       "expected a number, got a boolean"},
      {&SPAM_ENABLED, S::Platform, Value::Int(1), false, false, "expected a boolean, got a number"},
      {&HYGIENE_ENABLED, S::Domain, Value::Bool(true), true, false,
       "this setting cannot be set at the domain level"},
      {&SPAM_TRAP, S::Platform, Value::Bool(true), true, false,
       "this setting cannot be set at the platform level"},
      // The scope is checked before the type.
      {&SPAM_TRAP, S::Platform, Value::Int(3), false, false,
       "this setting cannot be set at the platform level"},
      {&MAIL_AV_ENABLED, S::Domain, Value::Bool(true), true, true, kProtectiveLock},
      {&MAIL_AV_ENABLED, S::Domain, Value::Bool(true), true, false, ""},
      {&LINKS_TTL_DAYS, S::Account, Value::Int(7), true, true,
       "this setting cannot be set at the account level"},
      {&LINKS_TTL_DAYS, S::Platform, Value::Int(7), true, true,
       "this setting cannot be set at the platform level"},
      {&LINKS_TTL_DAYS, S::Account, Value::Int(7), true, false, ""},
      {&LINKS_TTL_DAYS, S::Domain, Value::Int(7), true, true, ""},
      // A lock is checked before the value.
      {&LINKS_TTL_DAYS, S::Account, Value::Int(9999), true, true,
       "this setting cannot be set at the account level"},
      {&LINKS_TTL_DAYS, S::Domain, Value::Int(366), true, true,
       "366 is outside the accepted range 1..=365; the value was refused rather than clamped, so "
       "that what you set is what is in force"},
      // A row with its own route refuses every generic write, even with a lock.
      {&AT_REST_REQUIRED, S::Domain, Value::Bool(true), true, false, kManaged},
      {&AT_REST_REQUIRED, S::Platform, Value::Int(5), true, true, kManaged},
      {&AT_REST_REQUIRED, S::Domain, Value::Bool(true), false, false, ""},
      {&OUTBOUND_MSGS_PER_HOUR, S::Account, Value::Int(5), true, false,
       "this setting cannot be set at the account level"},
  };
  for (const auto& c : cases) {
    // The two calls are not interchangeable: validate accepts true for AT_REST_REQUIRED at the
    // domain level, while validate_write refuses the same value because that row has its own
    // route.
    auto got = c.write ? c.row->validate_write(c.scope, c.value, c.lock)
                       : c.row->validate(c.scope, c.value);
    std::string where = std::string(c.row->key) + " at " + scope_word(c.scope) + " " +
                        c.value.debug() + (c.lock ? " locked" : "");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << where << ": " << got.error().message();
      // Acceptance must not alter the value: both 50 and 100, the ends of the threshold range,
      // come back as they went in.
      EXPECT_EQ(*got, c.value) << where;
    } else {
      ASSERT_FALSE(got) << where;
      EXPECT_EQ(got.error().message(), c.error) << where;
    }
  }
}

// Mirrors the inputs of resolve. Only the domain input is a Layer, since only a domain lock takes
// part; platform and account arrive as bare values, so a lock stored with them cannot reach the
// result.
struct ResolveCase {
  const char* name;
  const Setting* row;
  std::optional<Value> platform;
  std::optional<Layer> domain;
  std::optional<Value> account;
  // Flags left out of an entry keep their defaults, so a flag that resolve sets unexpectedly fails
  // the comparison.
  Resolved want;
};

Layer unlocked(Value v) { return Layer{v, false}; }
Layer locked(Value v) { return Layer{v, true}; }

// For ordinary rows a valid domain lock wins, then the account, the domain, the platform and last
// the row's default. A layer that does not fit the row is skipped, sets ignored_invalid and loses
// its lock as well: a locked 400 on LINKS_TTL_DAYS, whose range ends at 365, lets the account's 5
// through.
TEST(Resolution, Table) {
  using V = Value;
  // Protective rows follow the union rule instead: one valid layer that is on turns the result on,
  // and the on_ flags name the layers that did. A platform value takes the place of the default,
  // so a stored false leaves MAILAUTH_ENABLED off although its default is on. Numbers are reduced
  // to their truth: 0 on the platform and 7 on the domain give Bool(true), credited to the domain
  // alone.
  const ResolveCase cases[] = {
      {"domain over platform", &SPAM_THRESHOLD, V::Int(80), unlocked(V::Int(95)), std::nullopt,
       {.value = V::Int(95), .origin = Origin::Domain}},
      {"account value not allowed for this row", &SPAM_THRESHOLD, V::Int(80), unlocked(V::Int(95)),
       V::Int(60), {.value = V::Int(95), .origin = Origin::Domain, .ignored_invalid = true}},
      {"domain lock beats account", &LINKS_TTL_DAYS, V::Int(10), locked(V::Int(20)), V::Int(5),
       {.value = V::Int(20), .origin = Origin::DomainLocked, .locked = true}},
      {"account beats unlocked domain", &LINKS_TTL_DAYS, V::Int(10), unlocked(V::Int(20)),
       V::Int(5), {.value = V::Int(5), .origin = Origin::Account}},
      {"invalid locked domain locks nothing", &LINKS_TTL_DAYS, std::nullopt, locked(V::Int(400)),
       V::Int(5), {.value = V::Int(5), .origin = Origin::Account, .ignored_invalid = true}},
      {"invalid locked domain falls to platform", &LINKS_TTL_DAYS, V::Int(12),
       locked(V::Bool(true)), std::nullopt,
       {.value = V::Int(12), .origin = Origin::Platform, .ignored_invalid = true}},
      {"nothing stored", &LINKS_TTL_DAYS, std::nullopt, std::nullopt, std::nullopt,
       {.value = V::Int(30), .origin = Origin::Fallback}},
      {"wrong type at platform", &LINKS_TTL_DAYS, V::Bool(true), std::nullopt, std::nullopt,
       {.value = V::Int(30), .origin = Origin::Fallback, .ignored_invalid = true}},
      {"lock on platform or account is never looked at", &LINKS_MAX_DOWNLOADS, V::Int(3),
       std::nullopt, V::Int(4), {.value = V::Int(4), .origin = Origin::Account}},
      {"platform-only row ignores a domain lock", &HYGIENE_GREYLIST, V::Bool(false),
       locked(V::Bool(true)), std::nullopt,
       {.value = V::Bool(false), .origin = Origin::Platform, .ignored_invalid = true}},
      {"protective: domain cannot turn platform off", &MAIL_AV_ENABLED, V::Bool(true),
       locked(V::Bool(false)), std::nullopt,
       {.value = V::Bool(true), .origin = Origin::Union, .on_platform = true}},
      {"protective: domain turns it on", &MAIL_AV_ENABLED, V::Bool(false), unlocked(V::Bool(true)),
       std::nullopt, {.value = V::Bool(true), .origin = Origin::Union, .on_domain = true}},
      {"protective: default on", &MAILAUTH_ENABLED, std::nullopt, std::nullopt, std::nullopt,
       {.value = V::Bool(true), .origin = Origin::Union, .on_fallback = true}},
      {"protective: platform false removes the default", &MAILAUTH_ENABLED, V::Bool(false),
       std::nullopt, std::nullopt, {.value = V::Bool(false), .origin = Origin::Union}},
      {"protective: a number counts by its truth", &MAILAUTH_ENFORCE, V::Int(0),
       unlocked(V::Int(7)), std::nullopt,
       {.value = V::Bool(true), .origin = Origin::Union, .on_domain = true}},
      {"protective: platform refused on account-only row", &SPAM_TRAP, V::Bool(true), std::nullopt,
       std::nullopt, {.value = V::Bool(false), .origin = Origin::Union, .ignored_invalid = true}},
      {"protective: account turns trap on", &SPAM_TRAP, V::Bool(true), std::nullopt, V::Bool(true),
       {.value = V::Bool(true),
        .origin = Origin::Union,
        .ignored_invalid = true,
        .on_account = true}},
      {"protective: domain and account both on", &AT_REST_REQUIRED, std::nullopt,
       unlocked(V::Bool(true)), V::Bool(true),
       {.value = V::Bool(true), .origin = Origin::Union, .on_domain = true, .on_account = true}},
  };
  for (const auto& c : cases) {
    Resolved got = c.row->resolve(c.platform, c.domain, c.account);
    // Value and origin are compared singly for a readable failure; the comparison of the whole
    // result after them also covers the lock and the other flags.
    EXPECT_EQ(got.value, c.want.value) << c.name << ": " << got.value.debug();
    EXPECT_STREQ(origin_word(got.origin), origin_word(c.want.origin)) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The table above takes both sides of its comparison from origin_word, so a wrong word would pass
// there. Here the words are held against literals.
TEST(Resolution, OriginWords) {
  EXPECT_STREQ(origin_word(Origin::DomainLocked), "domain (locked)");
  EXPECT_STREQ(origin_word(Origin::Union), "union");
  EXPECT_STREQ(origin_word(Origin::Fallback), "fallback");
}

}  // namespace
}  // namespace mirvak::settings
