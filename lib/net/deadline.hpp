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

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "net/channel.hpp"

namespace mirvak::net {

namespace detail {

// Where an outcome goes: to the waiter's channel while it waits, nowhere
// after. The operation and the timer hold only this gate, never the channel,
// so the channel (which belongs to the waiter's executor) is always destroyed
// by the waiter, even when the operation delivers on another thread after
// the waiter's runtime has gone.
template <class Outcome>
struct DeadlineGate {
  std::mutex mu;
  Channel<Outcome>* waiter = nullptr;

  void deliver(Outcome outcome) {
    std::lock_guard lock(mu);
    if (waiter != nullptr) waiter->try_send(boost::system::error_code{}, std::move(outcome));
  }
  void close() {
    std::lock_guard lock(mu);
    waiter = nullptr;
  }
};

}  // namespace detail

template <class T, class Start>
boost::asio::awaitable<std::optional<std::pair<boost::system::error_code, T>>> wait_until(
    std::chrono::steady_clock::time_point deadline, Start start) {
  using Outcome = std::optional<std::pair<boost::system::error_code, T>>;
  const auto executor = co_await boost::asio::this_coro::executor;
  // The operation's outcome, or none from the timer: whichever comes first.
  Channel<Outcome> first(executor, 2);
  auto gate = std::make_shared<detail::DeadlineGate<Outcome>>();
  gate->waiter = &first;
  boost::asio::steady_timer timer(executor, deadline);
  timer.async_wait([gate](const boost::system::error_code& ec) {
    if (!ec) gate->deliver(Outcome{});
  });
  start([gate](const boost::system::error_code& ec, T value) {
    gate->deliver(Outcome(std::in_place, ec, std::move(value)));
  });
  auto [ec, outcome] = co_await first.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  gate->close();   // a later outcome is dropped where it is delivered
  timer.cancel();  // lets the timer's handler go now
  if (ec) co_return std::nullopt;
  co_return std::move(outcome);
}

}  // namespace mirvak::net
