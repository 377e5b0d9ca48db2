// What the server's HTTP/1.1 and HTTP/2 loops share (private to the server's
// own sources and their tests).
#pragma once

#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace mirvak::http {

// Runs the router on one request; a handler that throws is answered 500.
boost::asio::awaitable<Response> dispatch(const Router& router, Request& request);

// True for header values that may go on the wire (no CR, LF or NUL).
bool safe_header_value(std::string_view v) noexcept;
bool safe_header_name(std::string_view v) noexcept;

// The time a request body may keep the server waiting for it:
// body_deadline, plus a second for every body_min_rate bytes received. Only
// the time spent waiting for the client counts, not the handler's own work.
class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit BodyBudget(const ServerOptions& options) : options_(&options) {}
  // What is left (zero or less: the body is too slow).
  Clock::duration left() const {
    auto budget = std::chrono::duration_cast<Clock::duration>(options_->body_deadline);
    if (options_->body_min_rate > 0)
      budget += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(received_) / static_cast<double>(options_->body_min_rate)));
    return budget - waited_;
  }
  // How long the next wait may last: the between-pieces time-out or what is left, the sooner.
  Clock::duration next_wait() const {
    return std::min<Clock::duration>(left(), std::chrono::duration_cast<Clock::duration>(options_->body_timeout));
  }
  void waited(Clock::duration d) { waited_ += d; }
  void received(std::uint64_t bytes) { received_ += bytes; }
  std::uint64_t bytes() const { return received_; }

 private:
  const ServerOptions* options_;
  std::uint64_t received_ = 0;
  Clock::duration waited_{};
};

}  // namespace mirvak::http
