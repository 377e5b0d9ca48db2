// What acceptance does under the sender's DMARC policy, per recipient
// domain, and the recording of each DMARC outcome for aggregate reports.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "mailauth/dmarc_aggregator.hpp"
#include "mailauth/verifier.hpp"
#include "smtp/delivery_steps.hpp"

namespace mirvak::smtp {

// dmarc_action (delivery_steps.hpp): the policy enforced is the sender's
// DMARC policy when the verdict is "fail", else none (not applicable acts as
// none). A reject policy refuses only when every recipient's domain
// enforces (`enforce_all`); otherwise the enforcing recipients are
// quarantined, and the others receive the message.

// Dispositions as aggregate reports read them.
inline constexpr std::uint8_t kDispositionPass = 0;
inline constexpr std::uint8_t kDispositionNone = 1;
inline constexpr std::uint8_t kDispositionQuarantine = 2;
inline constexpr std::uint8_t kDispositionReject = 3;

// The observation of a verdict that carries a DMARC result (its report input).
mailauth::DmarcObservation dmarc_observation(const mailauth::DmarcReportInput& report,
                                             std::string_view source, std::uint8_t disposition);

// The day of a Unix time: whole days since the epoch, 0 before it.
std::uint64_t dmarc_day(std::int64_t unix_seconds);

// Hands the outcome to the aggregator for today; nothing when the verdict has
// no DMARC result or there is no aggregator.
void record_dmarc_observation(mailauth::DmarcAggregator* aggregator, const mailauth::IngressAuth& verdict,
                              std::string_view source, std::uint8_t disposition);

}  // namespace mirvak::smtp
