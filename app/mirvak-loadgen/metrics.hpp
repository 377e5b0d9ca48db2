// The load generator's own measurements and their Prometheus endpoint.
//
// Five counters, one gauge and two latency histograms that the modes update
// with lock-free atomic additions, plus what a combined run (inject and idle
// together) learns about push latency: how long after a message's end of
// data the idling session of its account hears of it as EXISTS.
//
// These types belong to mirvak-loadgen alone; they share nothing with the
// server's metrics registry, its names or its buckets.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace mirvak::loadgen {

using Clock = std::chrono::steady_clock;

class Histogram {
 public:
  static constexpr std::array<double, 13> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                      0.25,  0.5,    1,     2.5,   5,     10};

  // One observation: its bucket, its whole microseconds into the sum, one more
  // in the count; three separate atomic additions.
  void record(std::chrono::nanoseconds d);
  void record_seconds(double x);

  // The "# TYPE" line, 13 cumulative buckets, +Inf, _sum and _count (the
  // caller writes the HELP line before it).
  void render(std::string& out, std::string_view name) const;

  // The q-quantile (0 < q < 1) by linear interpolation inside the bucket it
  // falls in (the last bound for observations above it); none without any.
  std::optional<double> quantile(double q) const;

  std::uint64_t count() const { return count_.load(); }
  std::uint64_t sum_us() const { return sum_us_.load(); }

 private:
  std::array<std::atomic<std::uint64_t>, 14> counts_{};
  std::atomic<std::uint64_t> sum_us_{0};
  std::atomic<std::uint64_t> count_{0};
};

// Per-account time stamps of messages on their way, for a run that injects
// into the accounts it also holds in IDLE. Only accounts 0 .. size-1 (those
// the idle sessions cover) are tracked.
class PushClock {
 public:
  explicit PushClock(std::uint64_t accounts);
  // The message for `account` is about to end its data: keeps the oldest
  // stamp still waiting for its EXISTS.
  void sent(std::uint64_t account, Clock::time_point at);
  // The message was refused: forgets the stamp taken for it.
  void refused(std::uint64_t account, Clock::time_point at);
  // The account's session heard of a new message: the time since the
  // waiting stamp, which is cleared; none when nothing was waiting.
  std::optional<std::chrono::nanoseconds> arrived(std::uint64_t account, Clock::time_point now);
  // The session (re)entered IDLE: what was sent before is not its to time.
  void reset(std::uint64_t account);

 private:
  std::vector<std::atomic<std::int64_t>> slots_;  // ns on the steady clock; 0: none waiting
};

struct Metrics {
  Histogram delivery_latency;
  Histogram jmap_latency;
  std::atomic<std::uint64_t> smtp_injected{0};
  std::atomic<std::uint64_t> smtp_errors{0};
  // Messages whose end of data went out but whose final reply never came:
  // still in flight when the run ended, or cut off by a failed session. The
  // server may or may not have stored them.
  std::atomic<std::uint64_t> smtp_unanswered{0};
  std::atomic<std::uint64_t> jmap_requests{0};
  std::atomic<std::uint64_t> jmap_errors{0};
  std::atomic<std::uint64_t> imap_idle_active{0};
  std::atomic<std::uint64_t> imap_idle_errors{0};
  // EXISTS updates heard by idling sessions, and the push latency of the
  // injected messages among them (combined runs only).
  std::atomic<std::uint64_t> imap_idle_exists{0};
  Histogram push_latency;
  // The most sessions idling at once during the run (not rendered: the
  // closing summary reports it).
  std::atomic<std::uint64_t> imap_idle_peak{0};
  // Connections attempted and made by each mode, and why the last attempt
  // that failed to connect failed (not rendered: the frame's closing
  // summary uses them).
  std::atomic<std::uint64_t> smtp_attempts{0};
  std::atomic<std::uint64_t> smtp_connected{0};
  std::atomic<std::uint64_t> imap_attempts{0};
  std::atomic<std::uint64_t> imap_connected{0};
  // Set by the frame before any mode starts, when a run both injects and
  // idles; read-only afterwards.
  std::unique_ptr<PushClock> push;

  static std::shared_ptr<Metrics> create() { return std::make_shared<Metrics>(); }

  void idle_entered();
  void idle_left();

  // One connection attempt of a mode and its outcome.
  void connect_failed(const std::string& why);
  std::string last_connect_error() const;

  // The Prometheus text exposition (format 0.0.4) of every field, each block
  // a HELP line, a TYPE line and its samples.
  std::string render() const;

 private:
  mutable std::mutex mu_;
  std::string last_connect_error_;
};

// A float in its shortest round-trip decimal form, never with an exponent,
// without a fraction when whole ("0.0025", "10", "1.5").
std::string format_float(double x);

namespace metrics {

// Serves GET (any path) with the rendered metrics on `address` (host:port)
// until the runtime ends. Prints "metrics: http://<address>/metrics" on
// standard error once listening, or "metrics endpoint failed: <why>" when it
// cannot listen; the load goes on either way.
boost::asio::awaitable<void> serve(std::string address, std::shared_ptr<Metrics> metrics);

}  // namespace metrics

}  // namespace mirvak::loadgen
