// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "dmarcreport.hpp"

#include "core/log.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

namespace mirvak::daemon::dmarcreport {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view kDmarcReportLog = "mirvakd::dmarcreport";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// kMax - a cannot wrap, so the test itself never overflows. With a at kMax - 1 and b at 5, 5 is
// greater than 1 and the sum stays at kMax.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// Turns a stored observation into a report row. In the evaluation fields 0 stands for an aligned
// pass, and every other value is reported as a fail. The SPF result is cast without a range check,
// so the observation must already hold a value of that enum.
mailauth::dmarc_gen::AggregateRow row_of(const StoredObservation& s) {
  const mailauth::DmarcObservation& o = s.observation;
  mailauth::dmarc_gen::AggregateRow r;
  r.source_ip = o.source;
  r.header_from = o.header_from;
  r.envelope_from = o.envelope_from;
  r.dkim = o.dkim;
  r.spf_domain = o.spf_domain;
  r.count = s.count;
  r.dkim_aligned = o.dkim_eval == 0 ? mailauth::AlignedResult::Pass : mailauth::AlignedResult::Fail;
  r.spf_aligned = o.spf_eval == 0 ? mailauth::AlignedResult::Pass : mailauth::AlignedResult::Fail;
  r.disposition = o.disposition;
  r.spf_result = static_cast<mailauth::AuthResultCode>(o.spf_result);
  return r;
}

awaitable<void> sleep_secs(std::uint64_t secs) {
  const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(secs, std::uint64_t{1} << 40));
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(capped));
  // With as_tuple a cancelled or failed wait returns normally, so the sleep then just ends early
  // instead of throwing into the loop that called it.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// ---- DNS -----------------------------------------------------------------------

std::expected<std::shared_ptr<LiveTxt>, std::string> LiveTxt::from_system(const net::ResolverConfig& config) {
  auto resolver = net::Resolver::create(config);
  if (!resolver) return std::unexpected(resolver.error().message());
  return std::make_shared<LiveTxt>(std::move(*resolver));
}

awaitable<std::optional<std::string>> LiveTxt::txt(std::string name) const {
  // The final dot makes the name absolute, so that no search domain is appended to it. Callers may
  // pass names with or without it.
  if (!name.ends_with('.')) name += '.';
  auto answer = co_await resolver_->txt(std::move(name));
  if (!answer || answer->empty()) co_return std::nullopt;
  std::string joined;
  for (const auto& record : *answer) joined += record;
  // The check runs on the joined text, so a multi-byte character split between two pieces is still
  // accepted.
  if (!core::is_valid_utf8(joined)) co_return std::nullopt;
  co_return joined;
}

std::pair<std::string, std::uint64_t> split_size_limit(std::string_view uri) {
  const auto bang = uri.rfind('!');
  if (bang == std::string_view::npos) return {std::string(uri), 0};
  std::string_view size = uri.substr(bang + 1);
  while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
  unsigned shift = 0;
  if (!size.empty()) {
    switch (size.back()) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      case 't': case 'T': shift = 40; break;
      default: break;
    }
    if (shift != 0) size.remove_suffix(1);
  }
  // Whatever follows the "!" must be digits once the unit is gone. For "!m" or "!abc" the mark is
  // taken as part of the address, and the whole text comes back without a limit.
  if (size.empty() || !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {std::string(uri), 0};
  std::uint64_t n = 0;
  for (char c : size) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test asks whether n * 10 + digit would still fit before computing it. Once n has reached
    // kMax it stays there for all further digits.
    n = n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
  }
  // kMax >> shift is the largest number that can be shifted without losing bits. For "t" that is
  // 16777215, so 16777216t saturates instead of wrapping to 0, which would mean no limit.
  if (shift != 0) n = n > (kMax >> shift) ? kMax : n << shift;
  return {std::string(uri.substr(0, bang)), n};
}

awaitable<std::optional<ReportJob::Policy>> ReportJob::policy_for(std::string domain) const {
  // The labels are views into domain, which is a by-value parameter and so lives in the coroutine
  // frame across the lookups below.
  std::vector<std::string_view> labels;
  std::string_view rest = domain;
  for (;;) {
    const auto dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() < 2) co_return std::nullopt;
  // Each round drops one more label from the front. For a.b.example.org the names asked are
  // _dmarc.a.b.example.org, _dmarc.b.example.org and _dmarc.example.org; the bound on i stops the
  // walk before _dmarc.org.
  for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
    std::string name;
    for (std::size_t j = i; j < labels.size(); ++j) {
      if (j != i) name += '.';
      name += labels[j];
    }
    auto text = co_await txt->txt("_dmarc." + name + ".");
    if (!text) continue;
    // Text that does not parse as a DMARC record counts as absent, and the walk goes on to the
    // parent.
    if (auto record = mailauth::parse_dmarc_record(*text)) co_return Policy{std::move(*record), std::move(name)};
  }
  co_return std::nullopt;
}

awaitable<std::vector<Destination>> ReportJob::authorised_destinations(std::string domain,
                                                                       const mailauth::DmarcRecord& record) const {
  std::vector<Destination> out;
  for (const auto& uri : record.rua) {
    auto [text, limit] = split_size_limit(uri);
    auto mailbox = mailauth::dmarc_gen::rua_mailbox(text);
    if (!mailbox) continue;
    bool accepted = mailauth::dmarc_gen::is_internal_destination(domain, *mailbox);
    if (!accepted) {
      // One consenting name is enough, and the search stops there. A failed lookup looks the same
      // as a missing record, so it counts as no consent.
      for (const auto& name : mailauth::dmarc_gen::external_authorisation_names(domain, *mailbox)) {
        auto consent = co_await txt->txt(name);
        if (consent && mailauth::dmarc_gen::authorises_reporting(*consent)) {
          accepted = true;
          break;
        }
      }
    }
    if (!accepted) {
      MIRVAK_DEBUG(kDmarcReportLog,
                   "rua destination is outside the reported domain and did not authorise reporting (RFC 7489 7.1); "
                   "not sending",
                   {"domain", domain}, {"mailbox", *mailbox});
      continue;
    }
    // When a mailbox is listed twice, its first entry wins, along with that entry's size limit.
    const bool seen =
        std::any_of(out.begin(), out.end(), [&](const Destination& d) { return d.mailbox == *mailbox; });
    if (!seen) out.push_back({std::move(*mailbox), limit});
    // Only accepted mailboxes count toward the two, so a refused one does not use up a place.
    // Stopping here also saves the consent lookups for the rest of the list.
    if (out.size() >= 2) break;
  }
  co_return out;
}

// ---- Observations ------------------------------------------------------------

std::map<std::string, DomainRows> group(const std::vector<StoredObservation>& observations) {
  std::map<std::string, DomainRows> out;
  for (const auto& s : observations) {
    DomainRows& d = out[s.domain];
    d.messages = saturating_add(d.messages, s.count);
    d.rows.push_back(row_of(s));
  }
  return out;
}

awaitable<std::expected<FlushStats, store::StoreError>> flush_dmarc_observations(
    const store::Store& store, mailauth::DmarcAggregator& aggregator, std::vector<mailauth::DmarcTuple> tuples) {
  // These tuples are removed before the chunks are cut, so they appear in no counter and are not
  // given back to the aggregator.
  std::erase_if(tuples, [](const mailauth::DmarcTuple& t) {
    return t.observation.header_from.empty() || t.observation.header_from.find('\0') != std::string::npos;
  });
  FlushStats stats;
  std::optional<store::StoreError> last_error;
  bool any_ok = false;
  // Each chunk succeeds or fails by itself: 4500 tuples are written as 2000, 2000 and 500, and if
  // the second write fails, only those 2000 return to the aggregator.
  for (std::size_t begin = 0; begin < tuples.size(); begin += kFlushChunk) {
    const std::size_t end = std::min(tuples.size(), begin + kFlushChunk);
    std::vector<store::DmarcObservationWrite> writes;
    writes.reserve(end - begin);
    std::uint64_t messages = 0;
    for (std::size_t i = begin; i < end; ++i) {
      // The write is built from copies, because the tuples must still be whole if the chunk has to
      // be restored.
      const auto& t = tuples[i];
      writes.push_back({t.day, t.observation.header_from, mailauth::digest(t.observation),
                        mailauth::encode(t.observation), t.count});
      messages = saturating_add(messages, t.count);
    }
    auto done = co_await store.add_dmarc_observations(std::move(writes));
    if (done) {
      any_ok = true;
      stats.tuples += end - begin;
      stats.messages = saturating_add(stats.messages, messages);
    } else {
      last_error = done.error();
      stats.retried += end - begin;
      aggregator.restore(std::vector<mailauth::DmarcTuple>(tuples.begin() + static_cast<std::ptrdiff_t>(begin),
                                                           tuples.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }
  // A partly failed flush is still a success, and its failures show only in the retried count. An
  // empty input gives zero counts and no error.
  if (!any_ok && last_error) co_return std::unexpected(*last_error);
  co_return stats;
}

awaitable<std::expected<std::vector<StoredObservation>, store::StoreError>> dmarc_observations_for_day(
    const store::Store& store, std::uint64_t day) {
  auto rows = co_await store.dmarc_observation_rows(day);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<StoredObservation> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto observation = mailauth::decode_observation(row.record);
    if (!observation) {
      MIRVAK_WARN(kDmarcReportLog, "unreadable dmarc observation record; skipped", {"domain", row.domain});
      continue;
    }
    out.push_back({std::move(row.domain), std::move(*observation), row.count});
  }
  co_return out;
}

// ---- The report run -------------------------------------------------------------

awaitable<std::expected<RunSummary, std::string>> ReportJob::run_for_day(std::uint64_t day, std::uint64_t now) const {
  // The run narrows step by step: group the day's rows by From domain, cap them, find the
  // governing record, merge by that record, then check volume, destinations and size before
  // claiming, sending and settling. Apart from the initial read, a failure costs one report and
  // not the run.
  auto observations = co_await dmarc_observations_for_day(store, day);
  if (!observations) co_return std::unexpected(observations.error().to_string());
  std::map<std::string, DomainRows> grouped = group(*observations);
  RunSummary summary;
  // This counts From domains before the cap and before merging, while later counters such as sent
  // count merged reports, so the figures need not add up to it.
  summary.domains = grouped.size();

  std::vector<std::pair<std::string, DomainRows>> domains(std::make_move_iterator(grouped.begin()),
                                                          std::make_move_iterator(grouped.end()));
  // Over the cap, the domains with the most messages are kept. The sort is stable, so equal counts
  // stay in name order and a repeated run over the same rows picks the same domains. With 503
  // domains, over_cap is 3.
  if (domains.size() > kMaxDomainsPerRun) {
    std::stable_sort(domains.begin(), domains.end(),
                     [](const auto& a, const auto& b) { return a.second.messages > b.second.messages; });
    summary.over_cap = domains.size() - kMaxDomainsPerRun;
    domains.resize(kMaxDomainsPerRun);
  }

  // Day 20815 gives begin 1798416000, end 1798502399 and period_end 1798502400. The last one is
  // part of the report id and the claim key, so it must depend on the day alone, or a later pass
  // would not recognise a report already made.
  const std::uint64_t begin = day > kMax / 86400 ? kMax : day * 86400;
  const std::uint64_t end = saturating_add(begin, 86399);
  const std::uint64_t period_end = saturating_add(end, 1);

  // Observations are kept by From domain; a report is about the domain that
  // published the record (a subdomain's mail is reported to its
  // organisational domain when that record governs it), so the rows of every
  // From domain under one record go into one report.
  std::map<std::string, std::pair<mailauth::DmarcRecord, DomainRows>> by_policy;
  for (auto& [from_domain, rows] : domains) {
    auto policy = co_await policy_for(from_domain);
    if (!policy || policy->record.rua.empty()) {
      ++summary.no_rua;
      continue;
    }
    // The first From domain under a policy supplies the record, and later ones only add their
    // rows. If news.example.org with 3 messages and example.org with 4 share one record, they
    // become a single entry of 7.
    auto [it, fresh] = by_policy.try_emplace(policy->domain, std::move(policy->record), DomainRows{});
    DomainRows& into = it->second.second;
    into.messages = saturating_add(into.messages, rows.messages);
    for (auto& r : rows.rows) into.rows.push_back(std::move(r));
  }

  for (auto& [domain, entry] : by_policy) {
    auto& [policy_record, rows] = entry;
    const mailauth::DmarcRecord* record = &policy_record;
    // The floor applies to the merged total: with a minimum of 10, two subdomains with 6 and 5
    // messages are reported together though neither would be alone.
    if (rows.messages < min_messages) {
      ++summary.below_floor;
      continue;
    }
    const std::vector<Destination> destinations = co_await authorised_destinations(domain, *record);
    if (destinations.empty()) {
      ++summary.unauthorised;
      continue;
    }
    std::vector<std::string> recipients;
    for (const auto& d : destinations) recipients.push_back(d.mailbox);

    mailauth::dmarc_gen::ReportSpec spec;
    spec.org_name = org_name;
    spec.email = contact;
    spec.report_id = domain + ":" + std::to_string(period_end);
    spec.domain = domain;
    spec.begin = begin;
    spec.end = end;
    // The count is taken now because the next statement moves the rows away; the final log line
    // needs it.
    const std::uint64_t row_count = rows.rows.size();
    const mailauth::dmarc_gen::BuiltReport built = mailauth::dmarc_gen::build_report(spec, *record, std::move(rows.rows));

    auto message = mailauth::dmarc_gen::report_message(built, submitter, from, recipients);
    if (!message) {
      MIRVAK_WARN(kDmarcReportLog, "could not render a dmarc report", {"domain", domain}, {"error", message.error()});
      ++summary.failures;
      continue;
    }
    // A limit can only be checked against a finished message, so the first rendering is addressed
    // to every destination. A message of exactly the limit still fits, and a limit of 0 fits
    // always.
    std::vector<std::string> fitting;
    for (const auto& d : destinations)
      if (d.size_limit == 0 || d.size_limit >= message->size()) fitting.push_back(d.mailbox);
    if (fitting.empty()) {
      MIRVAK_WARN(kDmarcReportLog, "dmarc report exceeds every rua size limit; not sending", {"domain", domain},
                  {"bytes", static_cast<std::uint64_t>(message->size())});
      // The summary has no counter for size, so this case is added to the unauthorised ones.
      ++summary.unauthorised;
      continue;
    }
    // Some destinations fell out, so the message is rendered again to be addressed to just those
    // that will receive it.
    if (fitting.size() < recipients.size()) {
      message = mailauth::dmarc_gen::report_message(built, submitter, from, fitting);
      if (!message) {
        MIRVAK_WARN(kDmarcReportLog, "could not render a dmarc report", {"domain", domain}, {"error", message.error()});
        ++summary.failures;
        continue;
      }
    }

    // The claim comes after everything that can fail locally, so a rendering or size problem
    // leaves no claim behind. It comes before the send, so that two passes over the same day
    // cannot both mail the report.
    auto claimed = co_await store.claim_dmarc_report(domain, period_end, now);
    if (!claimed) {
      MIRVAK_WARN(kDmarcReportLog, "could not claim a dmarc report; skipping", {"domain", domain},
                  {"error", claimed.error().to_string()});
      ++summary.failures;
      continue;
    }
    if (!*claimed) {
      ++summary.already_sent;
      continue;
    }
    // Taken before the list is moved into the send, as the log line below still needs the number.
    const std::uint64_t fitting_count = fitting.size();
    auto sent = co_await sender->send(from, std::move(fitting), std::move(*message));
    // The day counts as reported only once the mail is accepted; a failed
    // send gives the claim back, so the next pass tries again.
    auto settled = co_await store.settle_dmarc_report(domain, period_end, now, sent.has_value());
    // A failed settle is only logged: the summary follows the outcome of the send, which can no
    // longer be changed.
    if (!settled)
      MIRVAK_WARN(kDmarcReportLog, "could not settle a dmarc report claim", {"domain", domain},
                  {"error", settled.error().to_string()});
    if (sent) {
      ++summary.sent;
      MIRVAK_INFO(kDmarcReportLog, "sent a dmarc aggregate report", {"domain", domain}, {"rows", row_count},
                  {"messages", rows.messages}, {"dropped_rows", built.omitted}, {"recipients", fitting_count});
    } else {
      ++summary.failures;
      MIRVAK_WARN(kDmarcReportLog, "dmarc report not sent; the next pass tries again", {"domain", domain},
                  {"error", sent.error()});
    }
  }
  co_return summary;
}

// ---- Loops ------------------------------------------------------------------

awaitable<void> run_flush_loop(store::Store store, std::shared_ptr<mailauth::DmarcAggregator> aggregator,
                               std::uint64_t pause_secs) {
  const std::uint64_t pause = std::max<std::uint64_t>(pause_secs, 5);
  for (;;) {
    co_await sleep_secs(pause);
    // Draining empties the aggregator into this flush. Chunks that fail are put back by the flush
    // itself, so the next round picks them up and nothing needs to be kept here.
    auto flushed = co_await flush_dmarc_observations(store, *aggregator, aggregator->drain());
    if (flushed) {
      if (flushed->tuples != 0 || flushed->retried != 0)
        MIRVAK_DEBUG(kDmarcReportLog, "flushed dmarc observations", {"tuples", flushed->tuples},
                     {"messages", flushed->messages}, {"retried", flushed->retried});
    } else {
      MIRVAK_WARN(kDmarcReportLog, "dmarc observation flush failed", {"error", flushed.error().to_string()});
    }
    const auto [recorded, dropped] = aggregator->counters();
    if (dropped != 0)
      MIRVAK_WARN(kDmarcReportLog,
                  "dmarc observation cap is biting; reports for this period will be incomplete (raise "
                  "MIRVAK_DMARC_REPORT_MAX_TUPLES)",
                  {"recorded", recorded}, {"dropped", dropped});
  }
}

awaitable<void> report_pass(const ReportJob& job, std::uint64_t now) {
  // During the first day now / 86400 is 0, and subtracting 1 from the unsigned value would wrap to
  // a huge day.
  if (now < 86400) co_return;
  // Only a finished UTC day is reported. At 1798451100 the current day is 20815, so the pass
  // covers 20814.
  const std::uint64_t day = now / 86400 - 1;
  auto summary = co_await job.run_for_day(day, now);
  if (!summary) {
    MIRVAK_WARN(kDmarcReportLog, "dmarc report pass failed", {"error", summary.error()});
  } else if (summary->domains != 0) {
    // A day without observations passes silently.
    MIRVAK_INFO(kDmarcReportLog, "dmarc aggregate report pass", {"domains", summary->domains}, {"sent", summary->sent},
                {"no_rua", summary->no_rua}, {"below_floor", summary->below_floor},
                {"unauthorised", summary->unauthorised}, {"already_sent", summary->already_sent},
                {"over_cap", summary->over_cap}, {"failures", summary->failures});
  }
}

awaitable<void> run_report_loop(std::shared_ptr<const ReportJob> job, std::uint64_t interval_secs,
                                std::uint64_t interval_floor_secs) {
  // The largest of the three wins: an interval of 10 with the floor of 60 gives 60. An interval
  // shorter than a day makes several passes over the same day, where the claims hold back reports
  // already sent and failed ones get another try.
  const std::uint64_t interval = std::max<std::uint64_t>({interval_secs, interval_floor_secs, 1});
  for (;;) {
    co_await sleep_secs(interval);
    const std::int64_t now = core::now_secs();
    // A clock before 1970 becomes 0, which report_pass ignores; a plain cast would turn it into a
    // time far in the future.
    co_await report_pass(*job, now < 0 ? 0 : static_cast<std::uint64_t>(now));
  }
}

}  // namespace mirvak::daemon::dmarcreport
