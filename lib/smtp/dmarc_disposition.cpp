/*
 * Picks the action for a message from the sender's DMARC policy and the recipients' enforcement
 * flags, and packs a verdict's report input into an observation filed under the current UTC day.
 * The two halves do not call each other: the caller passes the disposition to record as a number,
 * and it is stored as given.
 */
#include "smtp/dmarc_disposition.hpp"

#include <chrono>

namespace mirvak::smtp {

DmarcAction dmarc_action(std::optional<mailauth::DmarcPolicy> policy, bool enforce_all,
                         const std::vector<bool>& enforce) {
  using mailauth::DmarcPolicy;
  if (policy == DmarcPolicy::Reject && enforce_all) return {DmarcAction::Kind::Reject, {}};
  if (policy == DmarcPolicy::Reject || policy == DmarcPolicy::Quarantine) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < enforce.size(); ++i)
      if (enforce[i]) positions.push_back(i);
    // Positions index into `enforce`: {false, true, true} without enforce_all gives 1 and 2. With
    // enforce_all and no flag set, the kind is still Quarantine but the list is empty.
    if (enforce_all || !positions.empty()) return {DmarcAction::Kind::Quarantine, std::move(positions)};
  }
  return {};
}

mailauth::DmarcObservation dmarc_observation(const mailauth::DmarcReportInput& report,
                                             std::string_view source, std::uint8_t disposition) {
  mailauth::DmarcObservation o;
  o.source = std::string(source);
  o.header_from = report.header_from;
  o.envelope_from = report.envelope_from;
  o.disposition = disposition;
  // 0 stands for an aligned pass, 1 for any other alignment result.
  o.dkim_eval = report.dkim_aligned == mailauth::AlignedResult::Pass ? 0 : 1;
  o.spf_eval = report.spf_aligned == mailauth::AlignedResult::Pass ? 0 : 1;
  o.spf_domain = report.spf_domain;
  o.spf_result = static_cast<std::uint8_t>(report.spf_result);
  o.dkim = report.dkim;
  return o;
}

std::uint64_t dmarc_day(std::int64_t unix_seconds) {
  // The sign is tested before the cast, since a negative value turned unsigned would become an
  // enormous day number.
  return unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds) / 86400;
}

void record_dmarc_observation(mailauth::DmarcAggregator* aggregator, const mailauth::IngressAuth& verdict,
                              std::string_view source, std::uint8_t disposition) {
  if (!verdict.report || aggregator == nullptr) return;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  aggregator->record(dmarc_day(now), dmarc_observation(*verdict.report, source, disposition));
}

void record_dmarc_observation(const DeliveryServices& svc, const mailauth::IngressAuth& verdict,
                              std::string_view source, std::uint8_t disposition) {
  record_dmarc_observation(svc.dmarc_aggregator.get(), verdict, source, disposition);
}

}  // namespace mirvak::smtp
