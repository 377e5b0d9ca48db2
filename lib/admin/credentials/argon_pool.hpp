// The password-hashing pool: one process-wide set of named threads that runs
// every Argon2id hash and verification, so that at most n of them (each about
// 19 MiB) run at once and none runs on a thread of the asynchronous runtime.
//
// The pool starts on the first call of `queue()` with MIRVAK_ARGON2_THREADS
// threads (default: the machine's available parallelism, or 4), named
// "argon2-0", "argon2-1", ...; they run until the process ends. Jobs are kept
// as a stack: under a backlog the newest job runs next.
//
// Two ways to wait for a job:
//   * `run(job)` blocks the calling thread (tools, tests, blocking pools);
//   * `run_async(job)` suspends the calling coroutine and resumes it on its
//     own executor when a pool thread has run the job. Runtime code uses this
//     form and never blocks a runtime thread. The workers outlive every
//     runtime, so a caller's context takes its waiting callers back when it
//     shuts down: no worker resumes a caller whose runtime is gone.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::admin::argon_pool {

// A boxed job: runs one hashing or verification and hands its answer to the
// waiting caller. Must not throw.
using Job = std::move_only_function<void()>;

// The job stack and its workers. Once started, a queue must never be
// destroyed: its detached workers use it until the process ends.
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Starts n worker threads named "argon2-<index>"; their handles are
  // dropped and they run until the process ends. Fails with
  // "spawn argon2 worker" when a thread cannot be started.
  std::expected<void, std::string> start(std::size_t n);

  // Adds a job at the top of the stack and wakes one waiting worker.
  void push(Job job);

  // Worker threads started so far.
  std::size_t threads() const;

 private:
  void worker_loop();

  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Job> jobs_;
  std::size_t threads_ = 0;
};

// The worker count for a value of MIRVAK_ARGON2_THREADS (none when unset):
// trimmed, one optional leading "+", a decimal unsigned 64-bit number above
// 0; anything else gives `fallback`.
std::size_t thread_count(std::optional<std::string_view> value, std::size_t fallback);

// The machine's available parallelism (processor affinity), or 4 when it
// cannot be determined.
std::size_t available_parallelism();

// The process's pool, started on the first call.
Queue& queue();

// Runs `fn` on a worker of `q` and blocks until its answer arrives. When the
// job ends without an answer, gives `vanished` instead.
template <class T, class F>
T run_on(Queue& q, F fn, T vanished) {
  std::promise<T> reply;
  std::future<T> answer = reply.get_future();
  q.push([fn = std::move(fn), reply = std::move(reply)]() mutable {
    try {
      reply.set_value(fn());
    } catch (...) {
      // Dropping the promise unanswered tells the caller the job vanished.
    }
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return vanished;
  }
}

namespace detail {
// Pushes `job` on the pool and resumes the caller on its own executor once a
// worker has run it. The caller's execution context keeps the waiting
// caller: when the context shuts down first, the caller is dropped with it
// and the worker, once the job has run, resumes nobody.
boost::asio::awaitable<void> suspend_until_run(Queue& q, std::function<void()> job);
}  // namespace detail

// Runs `fn` on a worker of `q`; the awaiting coroutine resumes on its own
// executor with the answer. When the job throws, gives `vanished`. `fn` must
// own what it works on (capture by value): the job keeps it and its answer.
template <class T, class F>
boost::asio::awaitable<T> run_async_on(Queue& q, F fn, T vanished) {
  auto answer = std::make_shared<std::optional<T>>();
  // A named local, not a temporary inside the co_await: GCC 12 destroys
  // such temporaries twice.
  std::function<void()> job = [answer, fn = std::move(fn)]() mutable {
    try {
      answer->emplace(fn());
    } catch (...) {
    }
  };
  co_await detail::suspend_until_run(q, std::move(job));
  if (!*answer) co_return vanished;
  co_return std::move(**answer);
}

// The same two forms on the process's pool.
template <class T, class F>
T run(F fn, T vanished) {
  return run_on<T>(queue(), std::move(fn), std::move(vanished));
}
template <class T, class F>
boost::asio::awaitable<T> run_async(F fn, T vanished) {
  return run_async_on<T>(queue(), std::move(fn), std::move(vanished));
}

}  // namespace mirvak::admin::argon_pool
