// Waiting for an operation until a deadline that the operation knows nothing
// about.
//
// `co_await (op || timer.async_wait(...))` (awaitable operators) resumes only
// once both sides have ended: when the timer wins it asks `op` to cancel and
// then waits for it. An operation that cannot be cancelled (a host-name
// look-up under way, which runs to the system resolver's own time-outs; a
// blocking call handed to another thread) therefore holds the caller past its
// deadline. wait_until gives up at the deadline instead and leaves such an
// operation to finish with nobody waiting for it:
//
//   auto resolver = std::make_shared<tcp::resolver>(executor);
//   auto got = co_await net::wait_until<Results>(deadline, [&](auto done) {
//     resolver->async_resolve(host, port, [resolver, done](auto ec, Results r) mutable {
//       done(ec, std::move(r));
//     });
//   });
//   if (!got) ...;                  // the deadline came first (or the wait was cancelled)
//   auto& [ec, results] = *got;     // the operation's own outcome
//
// `start` is called once, at once, with `done`: a copyable callable that takes
// (error_code, T), may be called from any thread, and counts only the first
// time. What the operation needs after the caller has gone must live in what
// it captures; an outcome that arrives after the wait ended is dropped (T is
// destroyed on the thread that delivered it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/wakeup.hpp"

namespace mirvak::net {

namespace detail {

// Where an outcome goes: kept for the waiter while it waits, dropped after.
// The operation and the timer hold only this gate, whose wake-up touches
// nothing of the waiter's executor, even when the operation delivers on
// another thread after the waiter's runtime has gone.
template <class Outcome>
struct DeadlineGate {
  std::mutex mu;
  std::optional<Outcome> first;  // the first outcome delivered
  bool closed = false;           // the wait has ended
  core::Wakeup arrived;

  void deliver(Outcome outcome) {
    {
      std::lock_guard lock(mu);
      if (closed || first) return;
      first.emplace(std::move(outcome));
    }
    arrived.notify();
  }
  // Ends the wait: the first outcome, if any, and nothing delivered after.
  std::optional<Outcome> close() {
    std::lock_guard lock(mu);
    closed = true;
    return std::exchange(first, std::nullopt);
  }
};

}  // namespace detail

template <class T, class Start>
boost::asio::awaitable<std::optional<std::pair<boost::system::error_code, T>>> wait_until(
    std::chrono::steady_clock::time_point deadline, Start start) {
  using Outcome = std::optional<std::pair<boost::system::error_code, T>>;
  const auto executor = co_await boost::asio::this_coro::executor;
  // The operation's outcome, or none from the timer: whichever comes first.
  auto gate = std::make_shared<detail::DeadlineGate<Outcome>>();
  boost::asio::steady_timer timer(executor, deadline);
  timer.async_wait([gate](const boost::system::error_code& ec) {
    if (!ec) gate->deliver(Outcome{});
  });
  start([gate](const boost::system::error_code& ec, T value) {
    gate->deliver(Outcome(std::in_place, ec, std::move(value)));
  });
  const bool arrived = co_await gate->arrived.wait();
  auto outcome = gate->close();  // a later outcome is dropped where it is delivered
  timer.cancel();                // lets the timer's handler go now
  if (!arrived || !outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

}  // namespace mirvak::net
