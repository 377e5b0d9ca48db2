/*
 * Exercises the environment check against the real table of settings, so a changed row in the
 * reference can make these tests fail. The table's order and lookups come first, then single
 * values through refusal and out_of_range, then whole environments through check_environment and
 * effective_settings. The environments are Source objects built in the tests.
 */
#include "core/env_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace mirvak::core::env {
namespace {

TEST(EnvCheck, TheTableIsSortedAndKnowsTheReferenceRows) {
  const auto table = known_settings();
  ASSERT_GT(table.size(), 200u);
  // find_known searches by halves and depends on this order.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const KnownSetting& a, const KnownSetting& b) { return a.name < b.name; }));
  const KnownSetting* dav = find_known("MIRVAK_DAV");
  ASSERT_NE(dav, nullptr);
  EXPECT_EQ(dav->kind, CheckKind::word);
  EXPECT_EQ(find_known("MIRVAK_SMTP_ADDR")->kind, CheckKind::address);
  EXPECT_EQ(find_known("MIRVAK_MAX_MESSAGE_BYTES")->kind, CheckKind::number);
  EXPECT_EQ(find_known("MIRVAK_DNS_MASTER_KEY_FILE")->kind, CheckKind::path);
  EXPECT_EQ(find_known("MIRVAK_LOG")->kind, CheckKind::log);
  EXPECT_TRUE(is_known_name("MIRVAK_RESTORE_JOB_ID"));  // set for a child, named in the prose
  EXPECT_FALSE(is_known_name("MIRVAK_SMTP_ADRR"));
  // One replaced letter here and one inserted letter in the next line, so both wanted names are at
  // distance 1.
  EXPECT_EQ(nearest_known("MIRVAK_SMTP_ADRR"), "MIRVAK_SMTP_ADDR");
  EXPECT_EQ(nearest_known("MIRVAK_LIMIT_CONN_PER_IP"), "MIRVAK_LIMIT_CONNS_PER_IP");
}

TEST(EnvCheck, ValuesAreCheckedByTheirKind) {
  // refusal consults the environment only for the two TLS file settings, and neither is among the
  // cases, so an empty Source will do.
  const Source none;
  // The pairs show how rows differ: "ON" is refused for MIRVAK_ACME, while MIRVAK_P11 accepts " ON
  // " because its row ignores case and surrounding blanks. "off" passes for a number through the
  // row's words, 99999 is above the highest port, 65535, and an empty value is accepted as unset.
  struct Case {
    std::string_view name, value;
    bool accepted;
  } cases[] = {
      {"MIRVAK_MAX_MESSAGE_BYTES", "50000", true},   {"MIRVAK_MAX_MESSAGE_BYTES", " 50000 ", true},
      {"MIRVAK_MAX_MESSAGE_BYTES", "abc", false},    {"MIRVAK_CRED_CACHE_SECS", "-5", false},
      {"MIRVAK_DELIVER_BATCH", "off", true},         {"MIRVAK_DELIVER_BATCH", "many", false},
      {"MIRVAK_DAV", "on", true},                    {"MIRVAK_DAV", "yes", false},
      {"MIRVAK_ACME", "ON", false},                  {"MIRVAK_P11", " ON ", true},
      {"MIRVAK_SMTP_ADDR", "127.0.0.1:0", true},     {"MIRVAK_SMTP_ADDR", "[::1]:25", true},
      {"MIRVAK_SMTP_ADDR", "nonsense", false},       {"MIRVAK_SMTP_ADDR", "127.0.0.1:99999", false},
      {"MIRVAK_LOG", "info,mirvak_smtp=debug", true}, {"MIRVAK_LOG", "verbose", false},
      {"MIRVAK_LOG", "info,x=loud", false},          {"MIRVAK_DNS_MASTER_KEY_FILE", "/nonexistent/key", false},
      {"MIRVAK_HOSTNAME", "anything at all", true},  {"MIRVAK_LIMIT_CONNS_PER_IP", "", true},
  };
  for (const auto& c : cases) {
    const KnownSetting* s = find_known(c.name);
    ASSERT_NE(s, nullptr) << c.name;
    const auto why = refusal(*s, c.value, none);
    EXPECT_EQ(!why.has_value(), c.accepted) << c.name << "=" << c.value << ": " << why.value_or("");
    if (why) {
      EXPECT_TRUE(why->starts_with(std::string(c.name) + "=")) << *why;
    }
  }
}

TEST(EnvCheck, NumbersOutsideTheirDocumentedRangeAreWarnedAbout) {
  const KnownSetting* workers = find_known("MIRVAK_DELIVER_WORKERS");  // "(at most 64)"
  ASSERT_NE(workers, nullptr);
  EXPECT_EQ(out_of_range(*workers, "64"), std::nullopt);
  EXPECT_EQ(out_of_range(*workers, "1000"),
            "MIRVAK_DELIVER_WORKERS=1000 is outside its range (at most 64); the program limits or ignores it");
  const KnownSetting* timeout = find_known("MIRVAK_DNS_TIMEOUT_MS");  // "(1 to 600000)"
  ASSERT_NE(timeout, nullptr);
  // 0 parses as a number but lies below the lower bound of 1; the upper bound in the next line is
  // itself allowed.
  EXPECT_NE(out_of_range(*timeout, "0"), std::nullopt);
  EXPECT_EQ(out_of_range(*timeout, "600000"), std::nullopt);
  EXPECT_EQ(out_of_range(*find_known("MIRVAK_MAX_MESSAGE_BYTES"), "1"), std::nullopt);  // no range
  // The same value through the full check: refusal accepts 1000 as a number, so the range warning
  // is the only issue and does not end start-up.
  const auto issues = check_environment(Source{{"MIRVAK_DELIVER_WORKERS", "1000"}}, kMirvakd);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_FALSE(issues[0].fatal);
}

TEST(EnvCheck, TheEnvironmentOfOneProgram) {
  const Source env{{"MIRVAK_SMTP_ADRR", "x"},
                   {"MIRVAK_DNS_RRL", "no"},              // mirvak-dnsd's, not mirvakd's
                   {"MIRVAK_LIMIT_CONNS_PER_IP", "lots"},
                   {"MIRVAK_BUILD_DIR", "/b"},
                   {"PATH", "/bin"}};
  const auto issues = check_environment(env, kMirvakd);
  // Two of the five remain: MIRVAK_DNS_RRL belongs to another program, MIRVAK_BUILD_DIR is known
  // without being checked, and PATH lacks the prefix.
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_TRUE(issues[0].fatal);
  EXPECT_EQ(issues[0].name, "MIRVAK_LIMIT_CONNS_PER_IP");
  EXPECT_FALSE(issues[1].fatal);
  EXPECT_EQ(issues[1].message, "unknown setting MIRVAK_SMTP_ADRR is ignored (did you mean MIRVAK_SMTP_ADDR?)");
  const auto dnsd = check_environment(env, kDnsd);
  // For this program "no" is now refused and the misspelt name is still unknown, while
  // MIRVAK_LIMIT_CONNS_PER_IP is no longer checked.
  ASSERT_EQ(dnsd.size(), 2u);
  EXPECT_EQ(dnsd[0].name, "MIRVAK_DNS_RRL");
  EXPECT_TRUE(dnsd[0].fatal);

  const std::string shown = effective_settings(Source{{"MIRVAK_ADMIN_CLIENT_SECRET", "s3cret"}}, kMirvakd);
  EXPECT_NE(shown.find("MIRVAK_ADMIN_CLIENT_SECRET=(set)\n"), std::string::npos);
  // The secret must not turn up anywhere in the listing, not just be absent from its own line.
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  EXPECT_NE(shown.find("MIRVAK_MAX_MESSAGE_BYTES=(default: 104857600)\n"), std::string::npos);
}

}  // namespace
}  // namespace mirvak::core::env
