/*
 * Runs the settings reader on hand-built environments, so the results do not hang on the variables
 * of the machine running the tests. One test fixes the defaults, one varies single settings and
 * then sets several at once, and one checks the blob grace at its limits. The HELO default is the
 * exception: it comes from the real host name.
 */
#include "queue/ops.hpp"

#include <gtest/gtest.h>

namespace mirvak::queue {
namespace {

using core::env::Source;

// With nothing set, the switches are off or at their defaults, and exactly the two settings that
// need a configured address are reported unavailable.
TEST(OpsConfig, DefaultsWithAnEmptyEnvironment) {
  OpsConfig c = read_ops_config(Source());
  // The whole text is compared, so adding a setting, changing a default or altering the key order
  // requires an edit here. Numbers such as "64" are expected as JSON strings.
  EXPECT_EQ(c.summary_json,
            "{\"acme\":\"off\",\"assist\":\"off\",\"dav\":\"off\",\"deliverBatch\":\"64\",\"fts\":\"off\","
            "\"hygiene\":\"scan\",\"linkAttachments\":false,\"mailAv\":{\"clamd\":\"\",\"mode\":\"off\"},"
            "\"mailauth\":\"observe\",\"mboxCount\":\"off\",\"otel\":false,\"outboundLimits\":{\"autolock\":"
            "\"off\",\"msgsPerHour\":\"0\",\"rcptsPerDay\":\"0\"},\"p11\":\"off\",\"rbl\":{\"mode\":\"off\","
            "\"zones\":\"zen.spamhaus.org\"},\"signup\":\"off\",\"spam\":{\"autolearn\":\"off\",\"minCorpus\":"
            "\"50\",\"mode\":\"off\",\"threshold\":\"90\"},\"threads\":\"off\"}");
  EXPECT_EQ(c.unavailable.size(), 2u);
  EXPECT_EQ(c.unavailable.at("rbl.enabled"), kRblUnavailable);
  EXPECT_EQ(c.unavailable.at("av.enabled"), kAvUnavailable);
  EXPECT_FALSE(c.dmarc);
  EXPECT_FALSE(c.alert_url);
  EXPECT_FALSE(c.jobs_on);
  EXPECT_FALSE(c.cell_id);
  EXPECT_FALSE(c.restore_command);
  // The host name differs between machines, so the value is compared with a second call; the next
  // check holds everywhere because of the fixed fallback name.
  EXPECT_EQ(c.helo, default_helo());
  EXPECT_FALSE(c.helo.empty());
}

// Every row states all expected results, including those its variables should leave alone, so a
// setting that leaks into another one shows up.
TEST(OpsConfig, VariablesTable) {
  struct Case {
    const char* name;
    Source env;
    std::optional<DmarcSource> dmarc;
    std::string av;
    bool av_unavailable;
    bool rbl_unavailable;
    bool jobs;
  };
  // Only the first row sets a resolver, so it alone expects no rbl.enabled entry. The scanner rows
  // cover both directions: an empty own address yields to the link address, and a filled one wins
  // over it. "ON" leaves jobs off because the comparison is exact.
  const Case cases[] = {
      {"two at signs", Source{{"MIRVAK_OPS_DMARC_ADDRESS", "a@b@c.test"}, {"MIRVAK_RBL_RESOLVER", "127.0.0.1"}},
       DmarcSource{"a@b@c.test", "c.test"}, "", true, false, false},
      {"no at sign", Source{{"MIRVAK_OPS_DMARC_ADDRESS", "reports"}}, DmarcSource{"reports", "reports"}, "", true,
       true, false},
      {"explicit domain", Source{{"MIRVAK_OPS_DMARC_ADDRESS", "r@x.test"}, {"MIRVAK_OPS_DMARC_DOMAIN", "y.test"}},
       DmarcSource{"r@x.test", "y.test"}, "", true, true, false},
      {"link scanner", Source{{"MIRVAK_AV_CLAMD", ""}, {"MIRVAK_LINK_AV_CLAMD", "127.0.0.1:3310"}}, {},
       "127.0.0.1:3310", false, true, false},
      {"own scanner first", Source{{"MIRVAK_AV_CLAMD", "10.0.0.1:3310"}, {"MIRVAK_LINK_AV_CLAMD", "x"}}, {},
       "10.0.0.1:3310", false, true, false},
      {"jobs in capitals", Source{{"MIRVAK_JOBS", "ON"}}, {}, "", true, true, false},
      {"jobs on", Source{{"MIRVAK_JOBS", "on"}}, {}, "", true, true, true},
  };
  for (const auto& c : cases) {
    OpsConfig o = read_ops_config(c.env);
    EXPECT_EQ(o.dmarc, c.dmarc) << c.name;
    EXPECT_EQ(o.av_address, c.av) << c.name;
    // count() on a map gives 0 or 1, and the comparison turns it into the bool the table holds.
    EXPECT_EQ(o.unavailable.count("av.enabled") == 1, c.av_unavailable) << c.name;
    EXPECT_EQ(o.unavailable.count("rbl.enabled") == 1, c.rbl_unavailable) << c.name;
    EXPECT_EQ(o.jobs_on, c.jobs) << c.name;
  }
  // Sets variables that the table leaves out, together in one environment, since they do not
  // affect each other.
  OpsConfig set = read_ops_config(Source{{"MIRVAK_HELO", "mx1.example.org"},
                                         {"MIRVAK_LINK_DOMAIN", "l.example.org"},
                                         {"MIRVAK_SPAM_THRESHOLD", " 75"},
                                         {"MIRVAK_ALERTMANAGER_URL", "http://127.0.0.1:9093"},
                                         {"MIRVAK_CELL_ID", "cell-a"},
                                         {"MIRVAK_RESTORE_COMMAND", "restore.sh"}});
  EXPECT_EQ(set.helo, "mx1.example.org");
  EXPECT_NE(set.summary_json.find("\"linkAttachments\":true"), std::string::npos);
  EXPECT_NE(set.summary_json.find("\"threshold\":\" 75\""), std::string::npos);  // raw, untrimmed
  EXPECT_EQ(set.alert_url, "http://127.0.0.1:9093");
  EXPECT_EQ(set.cell_id, "cell-a");
  EXPECT_TRUE(set.restore_command);
  // A default-constructed database is enough, as only the host name given to the queue is read
  // back.
  EXPECT_EQ(make_outbound_queue(kv::Database(), set.helo).host(), "mx1.example.org");
}

// Tests both sides of the limit: 58859 is one second short of the retry window and fails, while
// 58860 equals it and passes. Zero must warn like an absent value, although it is numerically
// below the window.
TEST(OpsConfig, BlobGraceAgainstTheRetryWindow) {
  EXPECT_EQ(check_blob_gc_grace(std::nullopt), GraceCheck::Warn);
  EXPECT_EQ(check_blob_gc_grace(0), GraceCheck::Warn);
  EXPECT_EQ(check_blob_gc_grace(58859), GraceCheck::Fail);
  EXPECT_EQ(check_blob_gc_grace(58860), GraceCheck::Ok);
  EXPECT_EQ(check_blob_gc_grace(7 * 86400), GraceCheck::Ok);
}

}  // namespace
}  // namespace mirvak::queue
