/*
 * Turns one period's counter sums and daily stock samples into usage figures, then renders them as
 * JSON. compute_figures comes first, and its PeriodUsage feeds the notes, the entitlement object
 * and the report; none of these functions reads a store or a clock. The entitlement has to be
 * built before the report, because report_json inserts it as finished text. Objects are written
 * with their members in alphabetical order by hand, so a new member has to go in its sorted place.
 */
#include "admin/usage/usage.hpp"

#include "admin/registry/records.hpp"
#include "core/log.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace mirvak::admin::usage {

namespace meter = store::meter;

namespace {

constexpr std::string_view kPeak = "peak over the period";
constexpr std::string_view kSum = "sum over the period";

// Counter sums are signed and may be negative, while a line's used amount is unsigned. Casting -4
// directly would give a number near 2^64, so it becomes 0.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The mean of one member over the samples, rounded down (0 without any),
// summed as quotients and remainders so that large values cannot wrap.
std::uint64_t mean_of(const std::vector<meter::StockSample>& samples, std::uint64_t meter::StockSample::*member) {
  const std::uint64_t n = samples.size();
  if (n == 0) return 0;
  std::uint64_t q = 0, rem = 0;
  for (const auto& s : samples) {
    // After each sample, the total so far equals q * n + rem. For 1, 2, 2 with n = 3, rem goes 1,
    // then 3, which carries one into q, then 2, so the mean is 1. Dropping the remainders would
    // give 0.
    q += s.*member / n;
    rem += s.*member % n;
    if (rem >= n) {
      q += rem / n;
      rem %= n;
    }
  }
  return q;
}

}  // namespace

meter::PeriodUsage compute_figures(std::string period, std::uint64_t from_day, std::uint64_t to_day,
                                   const std::array<std::int64_t, 5>& sums,
                                   const std::vector<meter::StockSample>& samples) {
  // The order of sums is fixed by position: messages in, bytes in, messages out, recipients out,
  // bytes out. Negative sums are kept here and are only clamped for the entitlement lines.
  meter::PeriodUsage u;
  u.period = std::move(period);
  u.from_day = from_day;
  u.to_day = to_day;
  u.msgs_in = sums[0];
  u.bytes_in = sums[1];
  u.msgs_out = sums[2];
  u.rcpts_out = sums[3];
  u.bytes_out = sums[4];
  const std::uint64_t n = samples.size();
  // A period without samples starts out incomplete, because nothing was measured. Otherwise a
  // single incomplete sample is enough to clear the flag.
  bool complete = n > 0;
  for (const auto& s : samples) {
    u.mailboxes_peak = std::max(u.mailboxes_peak, s.mailboxes);
    // The active mailbox peak is taken from the sample's active_accounts, not from its mailboxes
    // count.
    u.active_mailboxes_peak = std::max(u.active_mailboxes_peak, s.active_accounts);
    u.storage_bytes_peak = std::max(u.storage_bytes_peak, s.storage_logical_bytes);
    u.domains_peak = std::max(u.domains_peak, s.domains);
    if (!s.complete) complete = false;
  }
  u.mailboxes_mean = mean_of(samples, &meter::StockSample::mailboxes);
  u.storage_bytes_mean = mean_of(samples, &meter::StockSample::storage_logical_bytes);
  u.complete = complete;
  u.stock_samples = n;
  // Both end days count, so days 100 to 129 make 30. A reversed range is reported as one day,
  // which keeps the unsigned subtraction from wrapping.
  u.period_days = to_day < from_day ? 1 : to_day - from_day + 1;
  // Computed figures carry no freeze time; whoever stores them as frozen has to set it.
  u.frozen_ms = 0;
  return u;
}

// Up to three conditional notes come before the storage note, which is always present. A period
// without samples gets both the incomplete note and the sampled-days note.
std::vector<std::string> report_notes(const meter::PeriodUsage& usage, bool final, std::string_view source) {
  std::vector<std::string> notes;
  if (!final) notes.push_back("not final: " + std::string(source) + ". Do not raise an invoice from this.");
  if (!usage.complete)
    notes.emplace_back(
        "INCOMPLETE: at least one daily stock sample did not see every account, so the mailbox and storage figures "
        "are a floor rather than a measurement.");
  if (usage.stock_samples < usage.period_days)
    notes.push_back("stock sampled on " + std::to_string(usage.stock_samples) + " of " +
                    std::to_string(usage.period_days) +
                    " day(s) in the period; a peak taken from fewer days can only under-state.");
  notes.emplace_back(
      "storagePhysicalBytes is null on purpose: blobs are deduplicated platform-wide, so a body shared between "
      "tenants has no defensible per-tenant split.");
  return notes;
}

std::string line(std::string_view metric, std::uint64_t used, std::optional<std::uint64_t> included,
                 std::optional<std::uint64_t> unit_rate, std::string_view aggregation) {
  std::optional<std::uint64_t> excess;
  // Without an included amount excess stays empty and is written as null, which differs from 0,
  // meaning within the allowance. The comparison guards the unsigned subtraction: 12 used of 10
  // gives 2, 7 used of 10 gives 0.
  if (included) excess = used > *included ? used - *included : 0;
  core::JsonWriter w;
  w.begin_object()
      .member("aggregation", aggregation)
      .member("excess", excess)
      .member("included", included)
      .member("metric", metric)
      .member("unitRateMicros", unit_rate)
      .member("used", used)
      .end_object();
  return w.take();
}

std::string entitlement_json(const plans::Subscription& sub, const plans::PlanSpec& spec,
                             const meter::PeriodUsage& usage, bool final) {
  // Each reason collected here blocks billing, and billable is simply the absence of reasons, so a
  // new obstacle only needs another entry. A missing currency or rate is not a reason.
  std::vector<std::string> reasons;
  if (!final) reasons.emplace_back("the period is not final");
  if (!usage.complete)
    reasons.emplace_back(
        "at least one daily stock sample did not see every account, so the mailbox and              storage figures "
        "are a floor rather than a measurement");
  if (usage.stock_samples < usage.period_days)
    reasons.push_back("stock was sampled on " + std::to_string(usage.stock_samples) + " of " +
                      std::to_string(usage.period_days) + " day(s)");
  const auto& inc = spec.included;
  const auto& o = spec.overage;
  core::JsonWriter w;
  w.begin_object();
  w.member("billable", reasons.empty());
  if (o.currency.empty()) w.member("currency", nullptr);
  else w.member("currency", o.currency);
  w.member("effectiveFrom", rfc3339(sub.effective_from_secs));
  w.key("lines").begin_array();
  w.raw(line("mailboxes", usage.mailboxes_peak, inc.mailboxes, o.per_mailbox_micros, kPeak));
  w.raw(line("storageLogicalBytes", usage.storage_bytes_peak, inc.storage_logical_bytes, o.per_gib_stored_micros,
             kPeak));
  // Domains have no overage rate, so the line can show an excess but its unitRateMicros is null.
  w.raw(line("domains", usage.domains_peak, inc.domains, std::nullopt, kPeak));
  // From here on the quantities are sums over the period, clamped at zero, unlike the peaks above.
  w.raw(line("inboundMessages", non_negative(usage.msgs_in), inc.inbound_messages, o.per_inbound_message_micros,
             kSum));
  w.raw(line("outboundMessages", non_negative(usage.msgs_out), inc.outbound_messages, o.per_outbound_message_micros,
             kSum));
  w.raw(line("outboundRecipients", non_negative(usage.rcpts_out), inc.outbound_recipients,
             o.per_outbound_recipient_micros, kSum));
  w.end_array();
  w.member("notBillableBecause", reasons);
  w.member("note",
           "quantities and rates only: Quorvel does not compute an amount. Rounding,                  currency minor "
           "units, proration of a mid-period plan change and tax are                  decisions a billing system "
           "takes, and a wrong one here would be a wrong                  invoice.");
  w.member("planId", sub.plan_id);
  w.member("planVersion", sub.version);
  w.end_object();
  return w.take();
}

std::string report_json(std::string_view tenant_id, const meter::PeriodUsage& u, std::string_view source,
                        const std::string& entitlement) {
  // Finality is decided by comparing the source text with kFrozen, so any other source yields a
  // report that is not final. The entitlement received its own final flag earlier, and the caller
  // has to keep the two in agreement.
  const bool final = source == kFrozen;
  core::JsonWriter w;
  w.begin_object();
  w.member("activeMailboxes", u.active_mailboxes_peak);
  w.member("complete", u.complete);
  w.member("domains", u.domains_peak);
  // Inserted unescaped, so the text must already be one valid JSON value; "null" serves when there
  // is no entitlement.
  w.key("entitlement").raw(entitlement);
  w.member("final", final);
  w.member("inboundBytes", u.bytes_in);
  // Counters appear here as signed sums, so a negative month stays visible although its
  // entitlement line shows 0.
  w.member("inboundMessages", u.msgs_in);
  w.member("mailboxes", u.mailboxes_peak);
  w.member("mailboxesMean", u.mailboxes_mean);
  w.member("notes", report_notes(u, final, source));
  w.member("outboundBytes", u.bytes_out);
  w.member("outboundMessages", u.msgs_out);
  w.member("outboundRecipients", u.rcpts_out);
  w.member("period", u.period);
  w.member("periodDays", u.period_days);
  w.member("source", source);
  w.member("stockSamples", u.stock_samples);
  w.member("storageLogicalBytes", u.storage_bytes_peak);
  w.member("storageLogicalBytesMean", u.storage_bytes_mean);
  w.member("storagePhysicalBytes", nullptr);
  w.member("tenantId", tenant_id);
  w.end_object();
  return w.take();
}

}  // namespace mirvak::admin::usage
