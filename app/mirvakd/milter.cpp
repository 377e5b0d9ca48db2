// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "milter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "core/awaitable_ops.hpp"
#include "core/log.hpp"
#include "filter_id.hpp"
#include "milter/metrics.hpp"
#include "smtp/accept.hpp"

namespace mirvak::daemon {
namespace asio = boost::asio;
namespace env = core::env;
using namespace mirvak::core::awaitable_ops;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "mirvakd";

// Waits longer than this are held at it: a clock reading plus the wait must
// stay inside the steady clock's range (about 292 years from boot).
constexpr std::uint64_t kLongestWaitMs = 10ull * 366 * 24 * 3600 * 1000;

// The clamp comes before the cast to a signed type: the largest 64-bit value would otherwise turn
// into -1 ms and put a deadline in the past. With it, such a value becomes 316224000000 ms.
std::chrono::milliseconds wait_of(std::uint64_t ms) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kLongestWaitMs)));
}

// One of the four numbers: empty or unset gives the default.
std::expected<std::uint64_t, std::string> read_number(const env::Source& src, std::string_view name,
                                                      std::uint64_t fallback) {
  const std::string text = env::env_or(src, name, "");
  if (text.empty()) return fallback;
  if (auto n = env::parse_u64(text)) return *n;
  return std::unexpected(
      fmt::format("{} must be a whole number of milliseconds, got {}", name, env::debug_quote(text)));
}

// The class of a failure as acceptance is told it: every protocol error is
// one class.
std::string_view unavailable_class(const milter::Unavailable& u) {
  using K = milter::Unavailable::Kind;
  switch (u.kind) {
    case K::Unreachable: return "unreachable";
    case K::Timeout: return "timeout";
    case K::TooLarge: return "too_large";
    case K::Protocol: return "protocol";
    case K::Refused: return "refused";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "protocol";
}

// ['h', 'q']
std::string action_list(std::string_view codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    out += codes[i];
    out += '\'';
  }
  out += ']';
  return out;
}

// Turns what the filter conversation gave into the verdict that acceptance works with, counting it
// and logging refusals, deferrals and failures under the message's filter id. It moves strings and
// headers out of the outcome, so the caller must not read those afterwards.
smtp::FilterVerdict to_verdict(milter::Outcome& outcome, std::string_view id) {
  namespace v = milter::verdict;
  namespace metrics = milter::metrics;
  smtp::FilterVerdict out;
  // Headers are handed over whatever the verdict is, before its kind is looked at.
  out.add_headers = std::move(outcome.headers);
  std::visit(
      [&]<class V>(V& verdict) {
        if constexpr (std::is_same_v<V, v::Accept>) {
          metrics::FILTER_ACCEPTED.fetch_add(1, std::memory_order_relaxed);
          out.kind = smtp::FilterVerdict::Kind::Deliver;
        } else if constexpr (std::is_same_v<V, v::Reject>) {
          metrics::FILTER_REFUSED.fetch_add(1, std::memory_order_relaxed);
          // Logged before the reply is moved into the result below; the other way round the log
          // would show a moved-from string.
          MIRVAK_INFO(kLogTarget, "filter refused a message", {"filter_id", id}, {"reply", verdict.reply});
          out.kind = smtp::FilterVerdict::Kind::Refuse;
          out.text = std::move(verdict.reply);
        } else if constexpr (std::is_same_v<V, v::Tempfail>) {
          // Deferrals share the counter of refusals; only the log line and the kind tell them
          // apart.
          metrics::FILTER_REFUSED.fetch_add(1, std::memory_order_relaxed);
          MIRVAK_INFO(kLogTarget, "filter deferred a message", {"filter_id", id}, {"reply", verdict.reply});
          out.kind = smtp::FilterVerdict::Kind::Defer;
          out.text = std::move(verdict.reply);
        } else if constexpr (std::is_same_v<V, v::Quarantine>) {
          metrics::FILTER_QUARANTINED.fetch_add(1, std::memory_order_relaxed);
          out.kind = smtp::FilterVerdict::Kind::Quarantine;
          out.text = std::move(verdict.reason);
        } else {
          // The last branch takes whatever is left, so a new alternative in the variant stops the
          // build here instead of being counted as an unavailable filter.
          static_assert(std::is_same_v<V, milter::Unavailable>);
          metrics::FILTER_UNAVAILABLE.fetch_add(1, std::memory_order_relaxed);
          MIRVAK_WARN(kLogTarget, "the filter gave no verdict", {"filter_id", id}, {"kind", verdict.kind_word()},
                      {"detail", verdict.message()});
          out.kind = smtp::FilterVerdict::Kind::NoVerdict;
          // Acceptance gets only the short class; the detailed message stays in the log.
          out.text = std::string(unavailable_class(verdict));
        }
      },
      outcome.verdict);
  return out;
}

}  // namespace

// Has three results: an error text for a bad setting, an empty optional when no filter is
// configured, or the finished setup. The first bad setting ends the reading, so one error is
// reported at a time.
std::expected<std::optional<MilterSetup>, std::string> read_milter_config(const env::Source& src) {
  const std::string addr_text = env::env_or(src, "MIRVAK_MILTER", "");
  const bool blank = std::all_of(addr_text.begin(), addr_text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  });
  // An unset, empty or all-whitespace address means no filter. The other settings are not read in
  // that case, so a mistake in them goes unreported until an address is given.
  if (blank) return std::nullopt;
  auto addr = milter::FilterAddr::parse(addr_text);
  if (!addr)
    return std::unexpected(fmt::format(
        "MIRVAK_MILTER is not an address this server understands: {} (try inet:host:port or /path/to.sock)",
        env::debug_quote(addr_text)));

  const std::string posture_text = env::env_or(src, "MIRVAK_MILTER_ON_ERROR", "defer");
  // Left unset here because each branch below either assigns it or returns. The words are matched
  // exactly, so Defer with a capital is an error.
  milter::OnError posture;
  if (posture_text == "defer")
    posture = milter::OnError::Defer;
  else if (posture_text == "accept")
    posture = milter::OnError::Accept;
  else
    return std::unexpected(
        fmt::format("MIRVAK_MILTER_ON_ERROR must be defer|accept, got {}", env::debug_quote(posture_text)));

  auto connect_ms = read_number(src, "MIRVAK_MILTER_CONNECT_TIMEOUT_MS", 2000);
  if (!connect_ms) return std::unexpected(connect_ms.error());
  auto reply_ms = read_number(src, "MIRVAK_MILTER_REPLY_TIMEOUT_MS", 10000);
  if (!reply_ms) return std::unexpected(reply_ms.error());
  auto total_ms = read_number(src, "MIRVAK_MILTER_TOTAL_TIMEOUT_MS", 30000);
  if (!total_ms) return std::unexpected(total_ms.error());
  // The default is 25 MiB (25 * 1024 * 1024).
  auto max_bytes = read_number(src, "MIRVAK_MILTER_MAX_BYTES", 26214400);
  if (!max_bytes) return std::unexpected(max_bytes.error());

  // Shows the waits as configured; wait_of may shorten them further down.
  MIRVAK_INFO(kLogTarget, "external content filter active (milter)", {"addr", addr_text},
              {"posture", posture == milter::OnError::Defer ? "Defer" : "Accept"}, {"connect_ms", *connect_ms},
              {"reply_ms", *reply_ms}, {"total_ms", *total_ms}, {"max_bytes", *max_bytes});

  auto m = std::make_shared<milter::Milter>();
  m->addr = std::move(*addr);
  m->connect_timeout = wait_of(*connect_ms);
  m->reply_timeout = wait_of(*reply_ms);
  m->total_timeout = wait_of(*total_ms);
  m->max_bytes = *max_bytes;
  return MilterSetup{std::move(m), posture};
}

MilterFilter::MilterFilter(std::shared_ptr<const milter::Milter> milter) : milter_(std::move(milter)) {}

// Consults the filter about one message and always comes back with a verdict kind unless something
// throws: an oversized message or a lapsed deadline becomes NoVerdict. The context is held by
// reference and the message as a view, so both must outlive the coroutine.
asio::awaitable<smtp::FilterVerdict> MilterFilter::filter(const smtp::FilterContext& context,
                                                          std::string_view message) {
  // This copy lives in the coroutine frame, so the settings stay alive across the suspension below
  // whatever happens to the member.
  const std::shared_ptr<const milter::Milter> m = milter_;
  const std::string id = filter_id::next();

  // Starts out as a timeout, which is the answer that stands if the timer wins the race below.
  milter::Outcome outcome{milter::Unavailable::timeout(), {}, {}};
  // A message of exactly max_bytes still goes to the filter; one byte more and no conversation is
  // started.
  if (message.size() > m->max_bytes) {
    outcome.verdict = milter::Unavailable::too_large(message.size(), m->max_bytes);
  } else {
    // One deadline serves both the conversation and the timer, so the total is measured from here
    // and not from each step.
    const Clock::time_point deadline = Clock::now() + m->total_timeout;
    milter::MilterEnvelope envelope;
    envelope.client_addr = context.client_address;
    envelope.helo = context.helo;
    envelope.mail_from = context.sender;
    // The recipient list is a pointer and may be null, which leaves the envelope without
    // recipients.
    if (context.recipients)
      for (const std::string& r : *context.recipients) envelope.rcpts.push_back(r);
    envelope.hostname = context.hostname;
    envelope.auth_id = context.authenticated;
    if (context.tls) {
      envelope.tls_version = context.tls->first;
      envelope.tls_cipher = context.tls->second;
    }
    envelope.queue_id = id;
    // Past the deadline the consultation is abandoned: its connection is
    // closed as it stands, without saying goodbye.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // Whichever side finishes first decides the index. The as_tuple wrapper makes the timer hand
    // back its error code as a value instead of throwing it.
    auto raced = co_await (m->converse(envelope, message, deadline) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 is the conversation; for the timer nothing is assigned.
    if (raced.index() == 0) outcome = std::move(std::get<0>(raced));
  }

  // Each character is one action code and the counter grows by their number: the codes h and q add
  // 2 and are logged as ['h', 'q']. They do not change the verdict.
  if (!outcome.unhonoured.empty()) {
    milter::metrics::FILTER_UNHONOURED.fetch_add(outcome.unhonoured.size(), std::memory_order_relaxed);
    MIRVAK_WARN(kLogTarget,
                "the filter asked for actions this server does not offer; it may be configured for a different MTA",
                {"filter_id", id}, {"actions", action_list(outcome.unhonoured)});
  }
  co_return to_verdict(outcome, id);
}

// Reads the settings and attaches the filter to the inbound acceptance. On an error the acceptance
// is left untouched; with no filter configured it is untouched too, but the call succeeds.
std::expected<void, std::string> install_milter_filter(const env::Source& src, smtp::MessageAcceptance& inbound) {
  auto setup = read_milter_config(src);
  if (!setup) return std::unexpected(setup.error());
  // The outer result is known to hold a value by now; this tests the optional inside it. The flag
  // passed along is true for the accept posture and false for defer.
  if (*setup)
    inbound.with_filter(std::make_shared<MilterFilter>((*setup)->milter),
                        (*setup)->posture == milter::OnError::Accept);
  return {};
}

}  // namespace mirvak::daemon
