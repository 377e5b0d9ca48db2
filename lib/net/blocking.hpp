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
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class thread_pool;
}

namespace mirvak::net {

class BlockingPool {
 public:
  // Starts `threads` threads (0: twice the hardware threads, at least 4).
  explicit BlockingPool(std::size_t threads = 0);
  // Stops, as stop().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  boost::asio::any_io_executor executor() const;
  std::size_t thread_count() const noexcept { return threads_; }

  // Waits until every queued job has run, then ends the threads.
  void join();
  // Ends the threads after the jobs they are running; queued jobs never run
  // and their awaiting coroutines never resume. Idempotent.
  void stop();

 private:
  std::size_t threads_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

// body(k) for every k below n, taken in short runs by at most `workers`
// threads of a pool. The jobs hold the Spread, and so `body` and whatever
// it owns, until they end: a body must own (or share) all it uses, so that
// a coroutine destroyed while it waits leaves the jobs nothing dangling.
class Spread {
 public:
  // Starts the jobs; wait() resumes on `waiter`. With n 0 nothing runs.
  static std::shared_ptr<Spread> start(BlockingPool& pool, boost::asio::any_io_executor waiter, std::size_t n,
                                       std::size_t workers, std::function<void(std::size_t)> body);
  ~Spread();
  Spread(const Spread&) = delete;
  Spread& operator=(const Spread&) = delete;

  // Resumes once every body(k) has run (at once when they all have), and
  // rethrows the first exception a body threw; the indexes after it that
  // no thread had taken yet are not run. Awaited once.
  boost::asio::awaitable<void> wait();

  struct State;

 private:
  explicit Spread(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

namespace detail {

// Runs `job` on a thread of `pool` and resumes the caller on its executor.
// `job` must not throw; it stays valid while the caller is suspended.
boost::asio::awaitable<void> hand_off(BlockingPool& pool, const std::function<void()>& job);

}  // namespace detail

// Runs `fn()` on `pool` and gives its result to the awaiting coroutine, which
// resumes on its own executor.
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
