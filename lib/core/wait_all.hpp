// wait_all: several coroutines started at once, the caller waiting for all.
//
//   std::vector<asio::awaitable<Result>> reads;
//   for (...) reads.push_back(read_one(tr, key));        // each may use the caller's frame
//   std::vector<Result> got = co_await core::wait_all(std::move(reads));
//
// Every task is spawned on the caller's executor (or, with the form taking
// an executor per task, on its own). The group's state (the
// count of tasks still running, their results and exceptions, the wake-up
// of the caller) is shared by the caller and every task's completion
// handler: each holds it until it has returned, so it outlives whoever is
// last. The caller is resumed only through the wake-up, which the last
// handler fires after it has written its result and never runs the caller
// inline: the caller goes on once every handler is done with the state and
// every task has ended, even when some (or all) of them end at once, before
// the caller suspends, or on other threads while it is suspending.
//
// The tasks may thus use what the caller's frame holds. For the same reason
// the caller waits for every task to end even when it is cancelled: the
// cancellation is not passed on to the tasks (they are short reads); it
// takes effect at the caller's next operation after the group. An exception
// of a task is rethrown once all have ended (the first by position).
#pragma once

#include "core/wakeup.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace mirvak::core {

namespace detail {

// The part of a group's state that does not depend on the tasks' type.
struct WaitGroup {
  explicit WaitGroup(std::size_t tasks) : left(tasks), errors(tasks) {}
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // The completion of task `i` (any thread), after its result is written;
  // the last one fires `done`.
  void finish(std::size_t i, std::exception_ptr error);

  std::mutex mutex;
  std::size_t left;                       // under mutex
  std::vector<std::exception_ptr> errors;  // under mutex, by position
  Wakeup done;
};

// Waits until every task of `group` has ended (through cancellations of the
// caller), then rethrows the first task's exception, if any.
boost::asio::awaitable<void> wait_group(std::shared_ptr<WaitGroup> group);

// Throws std::invalid_argument unless there is one executor per task.
void check_executors(std::size_t executors, std::size_t tasks);

}  // namespace detail

// As below, each task spawned on its own executor: `where[i]` for
// `tasks[i]` (a strand of its own, a pool); `where` holds one executor per
// task. The caller is still resumed on its own executor.
template <class T>
boost::asio::awaitable<std::vector<T>> wait_all(std::vector<boost::asio::any_io_executor> where,
                                                std::vector<boost::asio::awaitable<T>> tasks) {
  struct Group final : detail::WaitGroup {
    explicit Group(std::size_t n) : detail::WaitGroup(n), results(n) {}
    std::vector<std::optional<T>> results;  // each written by its task's handler alone
  };
  std::vector<T> out;
  if (tasks.empty()) co_return out;
  detail::check_executors(where.size(), tasks.size());
  auto group = std::make_shared<Group>(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    boost::asio::co_spawn(where[i], std::move(tasks[i]), [group, i](std::exception_ptr e, T value) {
      if (!e) group->results[i].emplace(std::move(value));
      group->finish(i, std::move(e));
    });
  co_await detail::wait_group(group);
  out.reserve(group->results.size());
  for (auto& r : group->results) out.push_back(std::move(*r));
  co_return out;
}

inline boost::asio::awaitable<void> wait_all(std::vector<boost::asio::any_io_executor> where,
                                             std::vector<boost::asio::awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  detail::check_executors(where.size(), tasks.size());
  auto group = std::make_shared<detail::WaitGroup>(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    boost::asio::co_spawn(where[i], std::move(tasks[i]),
                          [group, i](std::exception_ptr e) { group->finish(i, std::move(e)); });
  co_await detail::wait_group(group);
}

// Every task on the caller's executor.
template <class T>
boost::asio::awaitable<std::vector<T>> wait_all(std::vector<boost::asio::awaitable<T>> tasks) {
  std::vector<boost::asio::any_io_executor> where(tasks.size(), co_await boost::asio::this_coro::executor);
  co_return co_await wait_all(std::move(where), std::move(tasks));
}

inline boost::asio::awaitable<void> wait_all(std::vector<boost::asio::awaitable<void>> tasks) {
  std::vector<boost::asio::any_io_executor> where(tasks.size(), co_await boost::asio::this_coro::executor);
  co_await wait_all(std::move(where), std::move(tasks));
}

// Awaits `task` and writes its result into `out`, which the caller's frame
// holds: tasks of different result types waited for together.
//
//   std::optional<Rows> next;
//   std::vector<asio::awaitable<void>> both;
//   both.push_back(core::result_into(next, read_rows(end)));
//   both.push_back(evaluate());
//   co_await core::wait_all(std::move(both));   // *next set unless it threw
template <class T>
boost::asio::awaitable<void> result_into(std::optional<T>& out, boost::asio::awaitable<T> task) {
  out.emplace(co_await std::move(task));
}

}  // namespace mirvak::core
