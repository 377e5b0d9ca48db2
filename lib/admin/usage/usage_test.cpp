/*
 * Checks the usage figures and their JSON without a store, feeding hand-made samples and counter
 * sums through compute_figures. The figures then go to the notes, entitlement and report
 * functions, whose output is compared as text or parsed back. The cases centre on the edges: no
 * samples, incomplete samples, negative sums, a reversed day range and values near the integer
 * limit. Several expectations pin exact wording and member order, so a change of text in the
 * implementation has to be matched here.
 */
#include "admin/usage/usage.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace mirvak::admin::usage {
namespace {

namespace meter = store::meter;

// The accounts value of 99 differs from the other fields on purpose of the checks: a figure
// wrongly taken from accounts would stand out. Active accounts and mailboxes are equal, so these
// samples cannot tell those two apart.
meter::StockSample sample(std::uint64_t mailboxes, std::uint64_t storage, bool complete = true) {
  meter::StockSample s;
  s.accounts = 99;
  s.active_accounts = mailboxes;
  s.mailboxes = mailboxes;
  s.storage_logical_bytes = storage;
  s.domains = 1;
  s.complete = complete;
  return s;
}

// Boost.JSON throws on malformed text and as_object throws on anything but an object, so each use
// also checks that the output is well formed.
boost::json::object parse(const std::string& text) { return boost::json::parse(text).as_object(); }

TEST(UsageFigures, PeaksMeansAndCompleteness) {
  // The sums are, in order, messages in, bytes in, messages out, recipients out and bytes out.
  // Days 100 to 129 are 30 days but only three samples are given; that gap does not affect
  // complete, which depends on the samples alone.
  auto u = compute_figures("2024-04", 100, 129, {5, -7, 0, 3, 9}, {sample(1, 10), sample(2, 30), sample(2, 21)});
  EXPECT_EQ(u.period, "2024-04");
  EXPECT_EQ(u.msgs_in, 5);
  EXPECT_EQ(u.bytes_in, -7);  // a counter may sum to a negative number
  EXPECT_EQ(u.rcpts_out, 3);
  EXPECT_EQ(u.mailboxes_peak, 2u);
  EXPECT_EQ(u.mailboxes_mean, 1u);  // 5 / 3 rounded down
  EXPECT_EQ(u.storage_bytes_peak, 30u);
  EXPECT_EQ(u.storage_bytes_mean, 20u);  // 61 / 3
  EXPECT_EQ(u.domains_peak, 1u);
  EXPECT_EQ(u.stock_samples, 3u);
  EXPECT_EQ(u.period_days, 30u);
  EXPECT_TRUE(u.complete);
  EXPECT_EQ(u.frozen_ms, 0u);

  // One incomplete sample makes the month incomplete; no samples at all too.
  EXPECT_FALSE(compute_figures("p", 1, 1, {}, {sample(1, 1), sample(1, 1, false)}).complete);
  // No samples must not divide by zero: the means and peaks come out as 0. Days 10 to 40, both
  // included, are 31.
  auto none = compute_figures("p", 10, 40, {}, {});
  EXPECT_FALSE(none.complete);
  EXPECT_EQ(none.mailboxes_mean, 0u);
  EXPECT_EQ(none.storage_bytes_peak, 0u);
  EXPECT_EQ(none.period_days, 31u);
  // An end day before the start day still counts as one day.
  EXPECT_EQ(compute_figures("p", 5, 4, {}, {}).period_days, 1u);

  // Means of values near the top of the range do not wrap.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max() - 1;
  // A plain sum of the two values would wrap and halve to about 2^63. Dividing first gives 2^63 -
  // 1 twice with no remainder, which adds up to big again.
  EXPECT_EQ(compute_figures("p", 1, 2, {}, {sample(1, big), sample(1, big)}).storage_bytes_mean, big);
}

TEST(UsageNotes, WhichNotesAndInWhatOrder) {
  // Thirty complete samples for days 0 to 29 leave no gap, so only the unconditional storage note
  // remains.
  auto full = compute_figures("2024-04", 0, 29, {}, std::vector<meter::StockSample>(30, sample(1, 1)));
  auto notes = report_notes(full, true, kFrozen);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("storagePhysicalBytes is null on purpose"));

  // With no samples and an open period every condition holds, which shows all four notes and their
  // order.
  auto none = compute_figures("2024-04", 0, 29, {}, {});
  notes = report_notes(none, false, kOpen);
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0], "not final: computed (period is open). Do not raise an invoice from this.");
  EXPECT_TRUE(notes[1].starts_with("INCOMPLETE: "));
  EXPECT_EQ(notes[2], "stock sampled on 0 of 30 day(s) in the period; a peak taken from fewer days can only under-state.");
  EXPECT_TRUE(notes[3].starts_with("storagePhysicalBytes"));
}

TEST(UsageEntitlement, Lines) {
  // Compared as raw text, which pins the member order and the compact form as well as the values.
  EXPECT_EQ(line("mailboxes", 7, 10, 5, "peak over the period"),
            R"({"aggregation":"peak over the period","excess":0,"included":10,"metric":"mailboxes",)"
            R"("unitRateMicros":5,"used":7})");
  EXPECT_EQ(parse(line("mailboxes", 12, 10, std::nullopt, "x")).at("excess").as_int64(), 2);
  // Without an included amount there is nothing to exceed, so excess must be null rather than 12
  // or 0.
  auto open = parse(line("mailboxes", 12, std::nullopt, 3, "x"));
  EXPECT_TRUE(open.at("excess").is_null());
  EXPECT_TRUE(open.at("included").is_null());
}

TEST(UsageEntitlement, ObjectFromSpecAndFigures) {
  plans::Subscription sub{"t", "plan-1", 3, 1709251200, "client:ops"};  // 2024-03-01T00:00:00Z
  plans::PlanSpec spec;
  spec.included.mailboxes = 10;
  spec.included.inbound_messages = 100;
  spec.overage.per_mailbox_micros = 1;
  spec.overage.per_gib_stored_micros = 2;
  spec.overage.per_inbound_message_micros = 3;
  spec.overage.per_outbound_message_micros = 4;
  spec.overage.per_outbound_recipient_micros = 5;
  // One complete sample for a 30-day period: the figures count as complete, so the expected
  // reasons are only the missing finality and the 1 of 30 sampled days. The -4 is the inbound
  // message sum.
  auto u = compute_figures("2024-04", 0, 29, {-4, 0, 9, 2, 0}, {sample(12, 50)});
  auto doc = parse(entitlement_json(sub, spec, u, false));
  // A Boost.JSON object iterates in insertion order, so this list shows the order in which the
  // members were written.
  std::vector<std::string> names;
  for (const auto& m : doc) names.emplace_back(m.key());
  EXPECT_EQ(names, (std::vector<std::string>{"billable", "currency", "effectiveFrom", "lines", "notBillableBecause",
                                             "note", "planId", "planVersion"}));
  EXPECT_FALSE(doc.at("billable").as_bool());
  EXPECT_TRUE(doc.at("currency").is_null());
  EXPECT_EQ(doc.at("effectiveFrom").as_string(), "2024-03-01T00:00:00Z");
  EXPECT_EQ(doc.at("planId").as_string(), "plan-1");
  EXPECT_EQ(doc.at("planVersion").as_int64(), 3);
  const auto& reasons = doc.at("notBillableBecause").as_array();
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[0].as_string(), "the period is not final");
  EXPECT_EQ(reasons[1].as_string(), "stock was sampled on 1 of 30 day(s)");
  // The run of spaces belongs to the note's actual text, so tidying that literal makes this check
  // fail.
  EXPECT_NE(std::string(doc.at("note").as_string()).find("Rounding,                  currency"), std::string::npos);

  const auto& lines = doc.at("lines").as_array();
  ASSERT_EQ(lines.size(), 6u);
  const char* metrics[] = {"mailboxes", "storageLogicalBytes", "domains", "inboundMessages", "outboundMessages",
                           "outboundRecipients"};
  // The order of the lines is part of the expected output, and the checks below pick lines by
  // index.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(lines[i].as_object().at("metric").as_string(), metrics[i]);
  EXPECT_EQ(lines[0].as_object().at("excess").as_int64(), 2);            // 12 used, 10 included
  EXPECT_TRUE(lines[2].as_object().at("unitRateMicros").is_null());     // domains have no rate
  EXPECT_EQ(lines[3].as_object().at("used").as_int64(), 0);             // a negative sum counts 0
  EXPECT_EQ(lines[3].as_object().at("excess").as_int64(), 0);
  EXPECT_EQ(lines[4].as_object().at("used").as_int64(), 9);
  EXPECT_EQ(lines[4].as_object().at("aggregation").as_string(), "sum over the period");

  // A frozen, complete month sampled every day is billable.
  spec.overage.currency = "EUR";
  // All three conditions are met here: final is passed as true, every sample is complete, and 30
  // samples cover 30 days.
  auto frozen = compute_figures("2024-04", 0, 29, {}, std::vector<meter::StockSample>(30, sample(1, 1)));
  doc = parse(entitlement_json(sub, spec, frozen, true));
  EXPECT_TRUE(doc.at("billable").as_bool());
  EXPECT_TRUE(doc.at("notBillableBecause").as_array().empty());
  EXPECT_EQ(doc.at("currency").as_string(), "EUR");
}

TEST(UsageReport, MembersInSortedOrder) {
  auto u = compute_figures("2024-04", 0, 29, {1, 2, 3, 4, 5}, {});
  // The entitlement argument is inserted as it stands, so the text "null" comes back as a JSON
  // null, not as a string.
  auto doc = parse(report_json("tenant-x", u, kNotFrozen, "null"));
  std::vector<std::string> names;
  for (const auto& m : doc) names.emplace_back(m.key());
  EXPECT_EQ(names.size(), 21u);
  // The comparison is by byte value, so a capital sorts before any lower-case letter, and a name
  // sorts before its own extension, as with period and periodDays.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(doc.at("storagePhysicalBytes").is_null());
  EXPECT_TRUE(doc.at("entitlement").is_null());
  EXPECT_FALSE(doc.at("final").as_bool());
  EXPECT_EQ(doc.at("source").as_string(), "computed (not yet frozen)");
  EXPECT_EQ(doc.at("outboundBytes").as_int64(), 5);
  EXPECT_EQ(doc.at("tenantId").as_string(), "tenant-x");
}

}  // namespace
}  // namespace mirvak::admin::usage
