// The external content filter of inbound mail: `MilterFilter` consults a
// filter that speaks the milter protocol (lib/milter) about each complete
// inbound message and turns its answer into the SMTP acceptance's verdict.
//
// Configuration (read once at start-up; only when MIRVAK_MILTER is set):
//   MIRVAK_MILTER                     the filter: inet:host:port, unix:/path
//                                     or /path; unset or blank: no filter
//   MIRVAK_MILTER_ON_ERROR            defer (default) | accept: what happens to a
//                                     message the filter gives no verdict about
//   MIRVAK_MILTER_CONNECT_TIMEOUT_MS  2000
//   MIRVAK_MILTER_REPLY_TIMEOUT_MS    10000 (each answer)
//   MIRVAK_MILTER_TOTAL_TIMEOUT_MS    30000 (the whole consultation)
//   MIRVAK_MILTER_MAX_BYTES           26214400: larger messages are not sent
// The numbers are decimal digits with an optional leading "+"; empty means
// the default. Anything else ends start-up with a message naming the
// variable. The filter is installed on the inbound server only: submitted
// mail is never shown to it.
//
// Every consultation gets an id (filter_id.hpp), sent to the filter as the
// macro "i" and named in each log line about it. Results are counted in the
// counters of milter/metrics.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.hpp"
#include "milter/client.hpp"
#include "smtp/sinks.hpp"

namespace mirvak::smtp {
class MessageAcceptance;
}

namespace mirvak::daemon {

// A configured filter: the client's settings and the posture.
struct MilterSetup {
  std::shared_ptr<const milter::Milter> milter;
  milter::OnError posture = milter::OnError::Defer;
};

// Reads the variables above. No value: no filter is configured. The error
// is the text that ends start-up. Logs "external content filter active
// (milter)" after a successful read.
std::expected<std::optional<MilterSetup>, std::string> read_milter_config(const core::env::Source& env);

class MilterFilter final : public smtp::MailFilter {
 public:
  explicit MilterFilter(std::shared_ptr<const milter::Milter> milter);

  // smtp::MailFilter. Never fails: a filter that cannot be consulted (over
  // the size budget, unreachable, too slow, broken) gives NoVerdict with the
  // class "unreachable", "timeout", "too_large", "protocol" or "refused".
  boost::asio::awaitable<smtp::FilterVerdict> filter(const smtp::FilterContext& context,
                                                     std::string_view message) override;

 private:
  std::shared_ptr<const milter::Milter> milter_;
};

// Start-up: reads the configuration and, when a filter is configured,
// installs a MilterFilter with its posture on `inbound`.
std::expected<void, std::string> install_milter_filter(const core::env::Source& env,
                                                       smtp::MessageAcceptance& inbound);

}  // namespace mirvak::daemon
