/*
 * Fixes the job record format from both sides. It compares the exact stored and viewed text, reads
 * encoded jobs back, and feeds decode hand-written records that it must refuse. Jobs come from
 * Job::make, which draws a random id, so tests that compare text set the id by hand first. Nothing
 * touches a database here.
 */
#include "admin/jobs/job.hpp"

#include <gtest/gtest.h>

namespace mirvak::admin::jobs {
namespace {

TEST(JobRecord, NewJobsNameTheirSubjectAndGetDistinctVersionFourIds) {
  const Job p = Job::make(JobType::AccountPurge, Subject::platform(), "null", 5);
  EXPECT_EQ(p.subject_kind, "platform");
  EXPECT_EQ(p.subject_id, "");
  const Job t = Job::make(JobType::AccountPurge, Subject::tenant("t1"), "{}", 5);
  EXPECT_EQ(t.subject_kind, "tenant");
  EXPECT_EQ(t.subject_id, "t1");
  EXPECT_NE(p.id, t.id);
  // The id is a UUID in text form: 36 characters with dashes at 8, 13, 18 and 23, and the version
  // digit 4 at position 14.
  for (const Job* j : {&p, &t}) {
    ASSERT_EQ(j->id.size(), 36u);
    EXPECT_EQ(j->id[8], '-');
    EXPECT_EQ(j->id[13], '-');
    EXPECT_EQ(j->id[18], '-');
    EXPECT_EQ(j->id[23], '-');
    EXPECT_EQ(j->id[14], '4');
    EXPECT_EQ(j->status, JobStatus::Queued);
    EXPECT_EQ(j->attempts, 0u);
    EXPECT_EQ(j->lease_until_ms, 0u);
  }
}

TEST(JobRecord, EncodesEveryMemberInOrder) {
  // The space inside the array is deliberate: it shows that encode stores the params compactly.
  Job j = Job::make(JobType::BulkAccounts, Subject::tenant("t1"), R"({"a":[1, 2]})", 42);
  j.id = "00000000-0000-4000-8000-000000000000";
  auto bytes = encode(j);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            R"({"id":"00000000-0000-4000-8000-000000000000","type":"bulk_accounts","status":"queued",)"
            R"("subject_kind":"tenant","subject_id":"t1","params":{"a":[1,2]},"created_ms":42,"started_ms":null,)"
            R"("finished_ms":null,"progress":{"total":0,"done":0,"failed":0},"errors":[],"result_url":null,)"
            R"("lease_until_ms":0,"attempts":0})");
  auto back = decode(*bytes);
  ASSERT_TRUE(back);
  // The decoded job holds the compact params, so the original is brought to the same spelling
  // before the two are compared whole.
  j.params = R"({"a":[1,2]})";
  EXPECT_EQ(*back, j);
}

TEST(JobRecord, EncodeKeepsTheFirstHundredErrorsOfACopy) {
  Job j = Job::make(JobType::BulkAccounts, Subject::platform(), "null", 1);
  // The entries run from e0 to e149, so a cut that keeps the first hundred ends at e99.
  for (int i = 0; i < 150; ++i) j.errors.push_back("e" + std::to_string(i));
  auto cut = decode(*encode(j));
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->errors.size(), 100u);
  EXPECT_EQ(cut->errors.back(), "e99");
  // The cut applies to the written text, and the job passed in keeps its 150 entries.
  EXPECT_EQ(j.errors.size(), 150u);
  EXPECT_EQ(decode(*encode_full(j))->errors.size(), 150u);
}

TEST(JobRecord, EncodeRefusesParamsThatAreNotJson) {
  // Job::make accepts the broken text; the refusal comes from encode.
  Job j = Job::make(JobType::BulkAccounts, Subject::platform(), "{nope", 1);
  auto bytes = encode(j);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, AdminError::Kind::Internal);
  EXPECT_TRUE(bytes.error().text.starts_with("job encode: "));
}

TEST(JobRecord, DecodeDefaultsAndRefusals) {
  // The six required members without the outer braces, so that each case can append its own
  // members before closing the object.
  const std::string base = R"("id":"x","type":"account_purge","status":"running","subject_kind":"tenant",)"
                           R"("subject_id":"t","created_ms":7)";
  auto minimal = decode("{" + base + "}");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->attempts, 0u);
  EXPECT_TRUE(minimal->errors.empty());
  EXPECT_EQ(minimal->progress, Progress{});
  EXPECT_EQ(minimal->params, "null");
  EXPECT_FALSE(minimal->started_ms);
  // An unknown member is ignored, and a null time reads the same as a missing one.
  auto extra = decode("{" + base + R"(,"note":"hi","started_ms":null,"result_url":"u"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->result_url, "u");

  struct Case {
    const char* name;
    std::string text;
  };
  // Each text must be refused as a whole, without a partly filled job. The attempts value
  // 4294967296 is 2 to the power of 32, one more than the field can hold, and the record without
  // created_ms shows that this member has no default.
  const Case refused[] = {
      {"no created_ms", R"({"id":"x","type":"account_purge","status":"queued","subject_kind":"t","subject_id":""})"},
      {"unknown status", "{" + base + R"(,"status":"done"})"},
      {"status twice", "{" + base + R"(,"status":"queued"})"},
      {"type in capitals", R"({"id":"x","type":"Account_purge","status":"queued","subject_kind":"t","subject_id":"","created_ms":1})"},
      {"progress without failed", "{" + base + R"(,"progress":{"total":1,"done":1}})"},
      {"negative attempts", "{" + base + R"(,"attempts":-1})"},
      {"fractional lease", "{" + base + R"(,"lease_until_ms":1.5})"},
      {"attempts past u32", "{" + base + R"(,"attempts":4294967296})"},
      {"not an object", "[]"},
      {"not json", "{"},
  };
  for (const auto& c : refused) EXPECT_FALSE(decode(c.text)) << c.name;
}

TEST(JobRecord, TypeNamesAreExact) {
  EXPECT_EQ(parse_job_type("tenant_migration"), JobType::TenantMigration);
  EXPECT_FALSE(parse_job_type("Bulk_accounts"));
  // The trailing space is enough to miss, since names are not trimmed.
  EXPECT_FALSE(parse_job_type("bulk_accounts "));
  EXPECT_EQ(parse_job_status("canceled"), JobStatus::Canceled);
  EXPECT_FALSE(parse_job_status("Queued"));
}

TEST(JobRecord, ViewTimesAndNulls) {
  EXPECT_EQ(utc_text(1700000000999), "2023-11-14T22:13:20Z");
  // A leap day in a year divisible by 400, where a calendar that skips all century years would
  // print March 1.
  EXPECT_EQ(utc_text(951782400000), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
  // A creation time of 0 is still printed as a date, whereas a lease of 0 is shown as null.
  Job j = Job::make(JobType::AccountPurge, Subject::tenant("t"), "{}", 0);
  j.id = "i";
  j.attempts = 7;
  j.errors = {"a"};
  EXPECT_EQ(job_view(j),
            R"({"attempts":7,"createdAt":"1970-01-01T00:00:00Z","errors":["a"],"finishedAt":null,"id":"i",)"
            R"("leaseExpiresAt":null,"maxAttempts":3,"progress":{"done":0,"failed":0,"total":0},)"
            R"("resultUrl":null,"status":"queued","type":"account_purge"})");
  j.lease_until_ms = 1700000000999;
  j.finished_ms = 951782400000;
  // Setting the lease and the finish time swaps their nulls for dates; the fraction of 999
  // milliseconds is dropped.
  const std::string v = job_view(j);
  EXPECT_NE(v.find(R"("leaseExpiresAt":"2023-11-14T22:13:20Z")"), std::string::npos);
  EXPECT_NE(v.find(R"("finishedAt":"2000-02-29T00:00:00Z")"), std::string::npos);
}

}  // namespace
}  // namespace mirvak::admin::jobs
