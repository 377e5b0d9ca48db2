/*
 * Turns usage into stored form: it builds the keys and addends of daily per-tenant counters, does
 * the day and month arithmetic around them, and converts stock samples and monthly totals to and
 * from JSON. Writers pick a day number, usually through the clock helpers, and pass it with an
 * amount to the counter add, which joins their own transaction. The month helpers map between day
 * numbers and month texts. Each JSON record has a reader and a writer function that must agree on
 * member names, and the encode and decode functions go through core's JSON layer. Nothing here
 * keeps state between calls.
 */
#include "store/records/meter.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/bytes.hpp"
#include "core/time.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::store::meter {

namespace {
constexpr std::int64_t kSecsPerDay = 86400;

// Accepts ASCII digits only, so signs and spaces give nullopt, while empty text gives 0. The sum
// has no overflow check, so pass short text; month_range passes at most four characters.
std::optional<unsigned> digits(std::string_view s) {
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}
}  // namespace

// These names become part of the counter's key in add_in_txn, so renaming one would start a new
// counter and leave the old sums under the old key.
std::string_view counter_name(Counter c) {
  switch (c) {
    case Counter::MsgsIn: return "msgs_in";
    case Counter::BytesIn: return "bytes_in";
    case Counter::MsgsOut: return "msgs_out";
    case Counter::RcptsOut: return "rcpts_out";
    case Counter::BytesOut: return "bytes_out";
  }
  return "msgs_in";
}

std::uint64_t day_of_secs(std::int64_t secs) {
  // The clamp comes before the unsigned cast, since -86400 would otherwise become a huge day
  // number. Division drops the partial day: 86399 gives 0, 86400 gives 1.
  return secs <= 0 ? 0 : static_cast<std::uint64_t>(secs / kSecsPerDay);
}

std::uint64_t today() { return day_of_secs(core::now_secs()); }

// Day 30 gives "1970-01" and day 31 gives "1970-02".
std::string month_of(std::uint64_t day) {
  const core::CivilDate d = core::civil_from_days(static_cast<std::int64_t>(day));
  return fmt::format("{:04}-{:02}", d.year, d.month);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> month_range(std::string_view text) {
  // find returns the first dash, so one before index 4 is refused here, and one after it fails in
  // digits.
  if (text.size() != 7 || text.find('-') != 4) return std::nullopt;
  auto year = digits(text.substr(0, 4));
  auto month = digits(text.substr(5, 2));
  if (!year || !month) return std::nullopt;
  if (*month < 1 || *month > 12 || *year < 1970 || *year > 9999) return std::nullopt;
  std::int64_t first = core::days_from_civil(*year, *month, 1);
  // The last day is the day before the next month starts, which spares a table of month lengths;
  // December rolls into January of the next year. "1970-02" gives first 31 and next 59, hence the
  // pair 31 and 58.
  std::int64_t next = *month == 12 ? core::days_from_civil(*year + 1, 1, 1)
                                   : core::days_from_civil(*year, *month + 1, 1);
  return std::pair{static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(next - 1)};
}

void add_in_txn(kv::Transaction& tr, std::string_view tenant, Counter counter, std::uint64_t day,
                std::uint64_t amount) {
  if (amount == 0) return;
  // The addend has the same eight little-endian bytes as the stored sum, as the atomic add works
  // on the raw value.
  tr.atomic_add(Keyspace::meter(tenant, counter_name(counter), day), core::le64(amount));
}

// Every member is required, so adding one here makes samples stored without it undecodable.
void json_fields(core::JsonFields& f, StockSample& s) {
  f.required("accounts", s.accounts);
  f.required("active_accounts", s.active_accounts);
  f.required("mailboxes", s.mailboxes);
  f.required("storage_logical_bytes", s.storage_logical_bytes);
  f.required("domains", s.domains);
  f.required("complete", s.complete);
}

void write_json(core::JsonWriter& w, const StockSample& s) {
  w.begin_object();
  w.member("accounts", s.accounts);
  w.member("active_accounts", s.active_accounts);
  w.member("mailboxes", s.mailboxes);
  w.member("storage_logical_bytes", s.storage_logical_bytes);
  w.member("domains", s.domains);
  w.member("complete", s.complete);
  w.end_object();
}

// The flow totals are signed, like the counter sums, while the stock figures are unsigned.
void json_fields(core::JsonFields& f, PeriodUsage& p) {
  f.required("period", p.period);
  f.required("from_day", p.from_day);
  f.required("to_day", p.to_day);
  f.required("msgs_in", p.msgs_in);
  f.required("bytes_in", p.bytes_in);
  f.required("msgs_out", p.msgs_out);
  f.required("rcpts_out", p.rcpts_out);
  f.required("bytes_out", p.bytes_out);
  f.required("mailboxes_peak", p.mailboxes_peak);
  f.required("mailboxes_mean", p.mailboxes_mean);
  f.required("active_mailboxes_peak", p.active_mailboxes_peak);
  f.required("storage_bytes_peak", p.storage_bytes_peak);
  f.required("storage_bytes_mean", p.storage_bytes_mean);
  f.required("domains_peak", p.domains_peak);
  f.required("stock_samples", p.stock_samples);
  f.required("period_days", p.period_days);
  f.required("complete", p.complete);
  f.required("frozen_ms", p.frozen_ms);
}

// A member missing here but required above would make every newly encoded period fail to decode.
void write_json(core::JsonWriter& w, const PeriodUsage& p) {
  w.begin_object();
  w.member("period", p.period);
  w.member("from_day", p.from_day);
  w.member("to_day", p.to_day);
  w.member("msgs_in", p.msgs_in);
  w.member("bytes_in", p.bytes_in);
  w.member("msgs_out", p.msgs_out);
  w.member("rcpts_out", p.rcpts_out);
  w.member("bytes_out", p.bytes_out);
  w.member("mailboxes_peak", p.mailboxes_peak);
  w.member("mailboxes_mean", p.mailboxes_mean);
  w.member("active_mailboxes_peak", p.active_mailboxes_peak);
  w.member("storage_bytes_peak", p.storage_bytes_peak);
  w.member("storage_bytes_mean", p.storage_bytes_mean);
  w.member("domains_peak", p.domains_peak);
  w.member("stock_samples", p.stock_samples);
  w.member("period_days", p.period_days);
  w.member("complete", p.complete);
  w.member("frozen_ms", p.frozen_ms);
  w.end_object();
}

std::string encode_stock_sample(const StockSample& s) { return core::to_json(s); }

// The parse error is dropped, so callers can't tell malformed JSON from a missing member.
std::optional<StockSample> decode_stock_sample(std::string_view json) {
  auto r = core::from_json<StockSample>(json);
  if (!r) return std::nullopt;
  return *r;
}

std::string encode_period_usage(const PeriodUsage& p) { return core::to_json(p); }

std::optional<PeriodUsage> decode_period_usage(std::string_view json) {
  auto r = core::from_json<PeriodUsage>(json);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace mirvak::store::meter
