/*
 * Checks the policy decision as a table, then follows one verdict from report input through
 * observation and aggregator to the drained tuples, and last tests the aggregator's tuple limit
 * directly. The aggregator is real, so the expectations also pin what it does itself: merging
 * equal observations, trimming DKIM results and lowercasing the domain.
 */
#include "smtp/dmarc_disposition.hpp"

#include <gtest/gtest.h>

namespace mirvak::smtp {
namespace {

using mailauth::DmarcPolicy;
using Kind = DmarcAction::Kind;

TEST(DmarcDisposition, ActionPerPolicyAndEnforcement) {
  struct Case {
    std::optional<DmarcPolicy> policy;
    bool all;
    std::vector<bool> flags;
    DmarcAction want;
  };
  // The rows that matter most are the edges: Reject with partial enforcement falls to Quarantine,
  // enforce_all with all flags false still rejects, and Quarantine with no flags at all still
  // quarantines, with an empty list.
  const std::vector<Case> cases = {
      {DmarcPolicy::Reject, false, {false, true, true}, {Kind::Quarantine, {1, 2}}},
      {DmarcPolicy::Reject, true, {false, false}, {Kind::Reject, {}}},
      {DmarcPolicy::Reject, false, {false, false}, {Kind::Deliver, {}}},
      {DmarcPolicy::Quarantine, false, {false, false}, {Kind::Deliver, {}}},
      {DmarcPolicy::Quarantine, true, {}, {Kind::Quarantine, {}}},
      {DmarcPolicy::Quarantine, true, {true, true}, {Kind::Quarantine, {0, 1}}},
      {DmarcPolicy::None, true, {true, true, true}, {Kind::Deliver, {}}},
      {std::nullopt, true, {true}, {Kind::Deliver, {}}},
  };
  for (const auto& c : cases) {
    const DmarcAction got = dmarc_action(c.policy, c.all, c.flags);
    // A missing policy prints the same number as None, so those two rows are told apart by their
    // flag count.
    EXPECT_EQ(got.kind, c.want.kind) << static_cast<int>(c.policy.value_or(DmarcPolicy::None)) << " all=" << c.all;
    EXPECT_EQ(got.quarantine, c.want.quarantine) << " n=" << c.flags.size();
  }
}

TEST(DmarcDisposition, ObservationsReachTheAggregator) {
  mailauth::IngressAuth verdict;
  verdict.dmarc = "fail";
  // No DMARC result, or no aggregator: nothing recorded.
  mailauth::DmarcAggregator agg(10);
  record_dmarc_observation(&agg, verdict, "192.0.2.1", kDispositionNone);
  EXPECT_EQ(agg.counters(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));

  mailauth::DmarcReportInput in;
  in.header_from = "Example.ORG";
  in.envelope_from = mailauth::domain_of("bounce@mail.example.org");
  in.spf_domain = "mail.example.org";
  in.spf_aligned = mailauth::AlignedResult::Pass;
  in.spf_result = mailauth::AuthResultCode::SoftFail;
  in.dkim = {{"a.org", "s1", mailauth::AuthResultCode::Pass},
             {"b.org", "s2", mailauth::AuthResultCode::Fail},
             {"c.org", "s3", mailauth::AuthResultCode::None}};
  verdict.report = in;
  // The verdict now has a report, so this call gets past the first test and relies on the null
  // check alone.
  record_dmarc_observation(nullptr, verdict, "192.0.2.1", kDispositionNone);

  // The observation carries every DKIM result; the aggregator keeps two.
  const auto o = dmarc_observation(in, "192.0.2.1", kDispositionQuarantine);
  EXPECT_EQ(o.dkim.size(), 3u);
  EXPECT_EQ(o.source, "192.0.2.1");
  EXPECT_EQ(o.envelope_from, "mail.example.org");
  EXPECT_EQ(o.disposition, 2);
  // Alignment and the raw result are separate: SPF is aligned here, so spf_eval is 0, while
  // spf_result keeps the SoftFail code, 2.
  EXPECT_EQ(o.spf_eval, 0);
  EXPECT_EQ(o.dkim_eval, 1);
  EXPECT_EQ(o.spf_result, 2);

  record_dmarc_observation(&agg, verdict, "192.0.2.1", kDispositionQuarantine);
  record_dmarc_observation(&agg, verdict, "192.0.2.1", kDispositionQuarantine);
  auto tuples = agg.drain();
  // Two equal observations on one day become one tuple with count 2.
  ASSERT_EQ(tuples.size(), 1u);
  EXPECT_EQ(tuples[0].count, 2u);
  EXPECT_EQ(tuples[0].observation.dkim.size(), 2u);
  EXPECT_EQ(tuples[0].observation.header_from, "example.org");

  // Envelope domains: none without an at sign or for the null reverse path.
  EXPECT_EQ(mailauth::domain_of("postmaster"), "");
  EXPECT_EQ(mailauth::domain_of(""), "");

  // 86399 is the last second of day 0 and 86400 the first of day 1.
  EXPECT_EQ(dmarc_day(86399), 0u);
  EXPECT_EQ(dmarc_day(86400), 1u);
  EXPECT_EQ(dmarc_day(-5), 0u);
}

TEST(DmarcAggregator, TupleLimitDropsAndCounts) {
  mailauth::DmarcAggregator agg(0);  // acts as 1
  mailauth::DmarcObservation a;
  a.source = "192.0.2.1";
  mailauth::DmarcObservation b = a;
  b.source = "192.0.2.2";
  agg.record(5, a);
  agg.record(5, a);
  agg.record(5, b);   // a new tuple beyond the limit
  agg.record(6, a);   // another day is another tuple
  // Both records of `a` on day 5 count; `b` and the day 6 record each need a second tuple and are
  // dropped.
  EXPECT_EQ(agg.counters(), std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
  auto drained = agg.drain();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_TRUE(agg.drain().empty());
  // Draining empties the aggregator, and restoring puts the tuple back with its count of 2 rather
  // than as one new record.
  agg.restore(drained);
  EXPECT_EQ(agg.drain()[0].count, 2u);
}

}  // namespace
}  // namespace mirvak::smtp
