// A pool of threads for blocking work (hashing, directory look-ups, file
// loading), so that the runtime's threads never block.
//
//   net::BlockingPool pool(8);
//   auto digest = co_await net::run_blocking(pool, [&] { return slow_hash(password); });
//
// run_blocking runs the function on a pool thread and resumes the awaiting
// coroutine on its own executor with the function's result; an exception the
// function throws is rethrown there. Errors as values (std::expected) come
// back as they are.
//
// A pool ends with stop() (or its destructor) or join(). From then on a job
// handed to it through run_blocking is not run: its caller gets PoolStopped
// at once. stop() lets the jobs that are running finish and gives every job
// still queued PoolStopped instead of running it; join() runs the queued
// ones first. Either way every caller gets its result or the error, and no
// job runs once stop() or join() has returned.
//
// The pools a library keeps for one kind of work belong to the execution
// context its coroutines run on (named_pool below), so that they end with
// the runtime rather than with the process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace boost::asio {
class execution_context;
class thread_pool;
}

namespace mirvak::net {

class BlockingPool;

namespace detail {
// Runs `job` on a thread of `pool` and resumes the caller on its executor;
// throws PoolStopped (and does not run `job`) when the pool has stopped.
// `job` must not throw; it stays valid while the caller is suspended.
boost::asio::awaitable<void> hand_off(BlockingPool& pool, const std::function<void()>& job);
// Ends the named pools of `context` (named_pool): joins them when graceful,
// stops them otherwise. The Runtime calls it.
void end_pools(boost::asio::execution_context& context, bool graceful);
// From now on named_pool on an executor of `context` gives the pool of that
// name of `owner`, which ends them (end_pools on `context` does nothing).
// The Runtime's lanes share its pools so. Called before `context` runs
// anything; `owner` outlives every use of `context`.
void share_pools(boost::asio::execution_context& context, boost::asio::execution_context& owner);
}  // namespace detail

// What a job handed to a pool that has stopped gets instead of its result:
// "the <name> pool has stopped".
class PoolStopped : public std::runtime_error {
 public:
  explicit PoolStopped(std::string_view pool);
};

class BlockingPool {
 public:
  // Starts `threads` threads (0: twice the hardware threads, at least 4).
  // The name is that of PoolStopped's text.
  explicit BlockingPool(std::size_t threads = 0, std::string name = "blocking");
  // Stops, as stop().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // For posting plain functions: what is posted after the end is never run.
  boost::asio::any_io_executor executor() const;
  std::size_t thread_count() const noexcept { return threads_; }
  const std::string& name() const noexcept { return name_; }
  // Whether stop() or join() has begun: jobs are refused from then on.
  bool closed() const noexcept { return closed_.load(); }
  // Jobs handed over through run_blocking and not begun yet.
  std::size_t queued() const;

  // Refuses new jobs, waits until every queued job has run, then ends the
  // threads.
  void join();
  // Refuses new jobs, gives the queued ones PoolStopped, and ends the
  // threads after the jobs they are running. Idempotent.
  void stop();

 private:
  friend boost::asio::awaitable<void> detail::hand_off(BlockingPool& pool, const std::function<void()>& job);
  // Called once with the job's outcome: none when it ran, PoolStopped when
  // it was refused.
  using Completion = std::move_only_function<void(std::exception_ptr)>;
  struct Pending;
  // Queues `job`, or refuses it at once when the pool is closed.
  void submit(const std::function<void()>& job, Completion complete);
  // On a pool thread: runs the job unless stop() has begun (it refuses it).
  void start(const std::shared_ptr<Pending>& entry);

  std::size_t threads_;
  std::string name_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  // Held shared while a job is queued and alone while the pool closes, so
  // that no job is queued once the threads are being joined.
  mutable std::shared_mutex gate_;
  std::atomic<bool> closed_{false};   // no new jobs
  std::atomic<bool> stopped_{false};  // queued jobs are refused too
  // Jobs queued and not begun; stop() refuses those left.
  mutable std::mutex pending_mu_;
  std::list<std::shared_ptr<Pending>> pending_;
};

// The pool named `name` of the execution context `ex` runs on, started with
// `threads` threads on first use (later calls keep the first size). It is
// owned by that context: a Runtime stops its pools in stop() and joins them
// in join(), before its io_context goes; any other context stops them when
// it is shut down. Once they have ended, a pool asked for anew is a stopped
// one, whose jobs get PoolStopped.
BlockingPool& named_pool(const boost::asio::any_io_executor& ex, std::string_view name, std::size_t threads);

// body(k) for every k below n, taken in short runs by at most `workers`
// threads of a pool. The jobs hold the Spread, and so `body` and whatever
// it owns, until they end: a body must own (or share) all it uses, so that
// a coroutine destroyed while it waits leaves the jobs nothing dangling.
class Spread {
 public:
  // Starts the jobs. With n 0 nothing runs.
  static std::shared_ptr<Spread> start(BlockingPool& pool, std::size_t n, std::size_t workers,
                                       std::function<void(std::size_t)> body);
  ~Spread();
  Spread(const Spread&) = delete;
  Spread& operator=(const Spread&) = delete;

  // Resumes on the caller's executor once every body(k) has run (at once
  // when they all have), and rethrows the first exception a body threw; the
  // indexes after it that no thread had taken yet are not run. A cancelled
  // wait throws boost::system::system_error (operation_aborted): the jobs
  // may still be running. Awaited once.
  boost::asio::awaitable<void> wait();

  struct State;

 private:
  explicit Spread(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};


// Runs `fn()` on `pool` and gives its result to the awaiting coroutine, which
// resumes on its own executor. Throws PoolStopped when the pool has stopped
// before `fn` began.
template <class F>
auto run_blocking(BlockingPool& pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await detail::hand_off(pool, [&] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    co_await detail::hand_off(pool, [&] {
      try {
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace mirvak::net
