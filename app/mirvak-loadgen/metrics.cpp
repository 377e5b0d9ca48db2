// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include "http/server.hpp"

namespace mirvak::loadgen {

namespace {

std::int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Every block starts with a HELP line: Prometheus' own checker refuses
// metrics without one.
void help(std::string& out, std::string_view name, std::string_view text) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n", name, text);
}

void counter(std::string& out, std::string_view name, std::string_view text, std::uint64_t value) {
  help(out, name, text);
  fmt::format_to(std::back_inserter(out), "# TYPE {} counter\n{} {}\n", name, name, value);
}

void gauge(std::string& out, std::string_view name, std::string_view text, std::uint64_t value) {
  help(out, name, text);
  fmt::format_to(std::back_inserter(out), "# TYPE {} gauge\n{} {}\n", name, name, value);
}

void histogram(std::string& out, const Histogram& h, std::string_view name, std::string_view text) {
  help(out, name, text);
  h.render(out, name);
}

}  // namespace

std::string format_float(double x) {
  if (!std::isfinite(x)) return x > 0 ? "+Inf" : (x < 0 ? "-Inf" : "NaN");
  char buf[512];
  // Fixed notation without a precision is the shortest form that reads back
  // to the same value.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", x);
  return std::string(buf, end);
}

void Histogram::record(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const double x = static_cast<double>(secs.count()) + static_cast<double>((d - secs).count()) / 1e9;
  record_seconds(x);
}

void Histogram::record_seconds(double x) {
  std::size_t i = 0;
  while (i < kBounds.size() && !(x <= kBounds[i])) ++i;
  counts_[i].fetch_add(1);
  const double us = x * 1e6;
  std::uint64_t add = 0;
  if (us >= 18446744073709551615.0) add = std::numeric_limits<std::uint64_t>::max();
  else if (us > 0) add = static_cast<std::uint64_t>(us);
  sum_us_.fetch_add(add);  // wraps on overflow
  count_.fetch_add(1);
}

void Histogram::render(std::string& out, std::string_view name) const {
  fmt::format_to(std::back_inserter(out), "# TYPE {} histogram\n", name);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    running += counts_[i].load();
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name, format_float(kBounds[i]),
                   running);
  }
  running += counts_[kBounds.size()].load();
  fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n", name, running);
  fmt::format_to(std::back_inserter(out), "{}_sum {}\n", name,
                 format_float(static_cast<double>(sum_us_.load()) / 1000000.0));
  fmt::format_to(std::back_inserter(out), "{}_count {}\n", name, count_.load());
}

std::optional<double> Histogram::quantile(double q) const {
  std::array<std::uint64_t, 14> c{};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < c.size(); ++i) total += (c[i] = counts_[i].load());
  if (total == 0) return std::nullopt;
  const double rank = q * static_cast<double>(total);
  double below = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    const double here = static_cast<double>(c[i]);
    if (c[i] > 0 && below + here >= rank) {
      if (i == kBounds.size()) return kBounds.back();
      const double lo = i == 0 ? 0.0 : kBounds[i - 1];
      return lo + (kBounds[i] - lo) * std::clamp((rank - below) / here, 0.0, 1.0);
    }
    below += here;
  }
  return kBounds.back();
}

PushClock::PushClock(std::uint64_t accounts) : slots_(accounts) {}

void PushClock::sent(std::uint64_t account, Clock::time_point at) {
  if (account >= slots_.size()) return;
  std::int64_t none = 0;
  slots_[account].compare_exchange_strong(none, ticks(at));
}

void PushClock::refused(std::uint64_t account, Clock::time_point at) {
  if (account >= slots_.size()) return;
  std::int64_t mine = ticks(at);
  slots_[account].compare_exchange_strong(mine, 0);
}

std::optional<std::chrono::nanoseconds> PushClock::arrived(std::uint64_t account, Clock::time_point now) {
  if (account >= slots_.size()) return std::nullopt;
  const std::int64_t at = slots_[account].exchange(0);
  if (at == 0) return std::nullopt;
  return std::chrono::nanoseconds(std::max<std::int64_t>(ticks(now) - at, 0));
}

void PushClock::reset(std::uint64_t account) {
  if (account < slots_.size()) slots_[account].store(0);
}

void Metrics::idle_entered() {
  const std::uint64_t now = imap_idle_active.fetch_add(1) + 1;
  std::uint64_t peak = imap_idle_peak.load();
  while (peak < now && !imap_idle_peak.compare_exchange_weak(peak, now)) {
  }
}

void Metrics::idle_left() { imap_idle_active.fetch_sub(1); }

void Metrics::connect_failed(const std::string& why) {
  std::lock_guard lock(mu_);
  last_connect_error_ = why;
}

std::string Metrics::last_connect_error() const {
  std::lock_guard lock(mu_);
  return last_connect_error_;
}

std::string Metrics::render() const {
  std::string out;
  out.reserve(2048);
  counter(out, "loadgen_smtp_injected_total", "Messages the server accepted.", smtp_injected.load());
  counter(out, "loadgen_smtp_errors_total", "Refused recipients and messages, and failed SMTP sessions.",
          smtp_errors.load());
  counter(out, "loadgen_smtp_unanswered_total",
          "Messages whose data was sent but whose final reply never came (in flight at the end, or cut off).",
          smtp_unanswered.load());
  histogram(out, delivery_latency, "loadgen_delivery_latency_seconds",
            "Time from the end of a message's data to the server's reply.");
  counter(out, "loadgen_jmap_requests_total", "JMAP requests answered with status 200.", jmap_requests.load());
  counter(out, "loadgen_jmap_errors_total", "JMAP requests that failed.", jmap_errors.load());
  histogram(out, jmap_latency, "loadgen_jmap_latency_seconds", "Time of a whole answered JMAP request.");
  gauge(out, "loadgen_imap_idle_active", "IMAP sessions in IDLE now.", imap_idle_active.load());
  counter(out, "loadgen_imap_idle_errors_total", "Failed IMAP sessions.", imap_idle_errors.load());
  counter(out, "loadgen_imap_idle_exists_total", "EXISTS updates heard by idling IMAP sessions.",
          imap_idle_exists.load());
  histogram(out, push_latency, "loadgen_push_latency_seconds",
            "Time from the end of an injected message's data to the EXISTS its account's idling session hears.");
  return out;
}

namespace metrics {

boost::asio::awaitable<void> serve(std::string address, std::shared_ptr<Metrics> metrics) {
  const auto executor = co_await boost::asio::this_coro::executor;
  http::Router router;
  router.fallback([metrics](http::Request&) -> boost::asio::awaitable<http::Response> {
    http::Response r(200);
    r.headers.set("Content-Type", "text/plain; version=0.0.4");
    r.body = metrics->render();
    co_return r;
  });
  http::Server server(executor, std::move(router));
  auto bound = server.listen(address);
  if (!bound) {
    std::fprintf(stderr, "metrics endpoint failed: %s\n", bound.error().c_str());
    co_return;
  }
  // The address actually bound: the same text for a numeric address, the
  // chosen port when the text asked for port 0.
  std::fprintf(stderr, "metrics: http://%s/metrics\n", bound->to_string().c_str());
  // The server lives as long as this task: until the run's runtime ends.
  boost::asio::steady_timer forever(executor, Clock::time_point::max());
  co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace metrics

}  // namespace mirvak::loadgen
