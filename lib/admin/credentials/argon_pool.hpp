// The password-hashing pool: one process-wide set of named threads that runs
// every Argon2id hash and verification, so that at most n of them (each about
// 19 MiB) run at once and none runs on a thread of the asynchronous runtime.
//
// The pool starts on the first call of `queue()` with MIRVAK_ARGON2_THREADS
// threads (default: the machine's available parallelism, or 4), named
// "argon2-0", "argon2-1", ...; they run until the process ends. Jobs wait in
// lanes (a password check's lane is its client's network, other jobs share
// the lane ""): the workers take the lanes in turn and each lane's jobs in
// the order they came, so a flood from one network delays the others by at
// most one job per turn, and nobody's job waits behind all that came after
// it. `expected_wait` lets a caller refuse a job that would wait too long
// before pushing it.
//
// Jobs pushed as reserved (the password checks of accounts with no recent
// failures, or from a network the account logged in from) wait in lanes of
// their own that the workers take first, and with four workers or more one
// worker runs reserved jobs only: a flood of guesses from fresh addresses
// never takes the whole pool from the logins that are most likely right.
// Once more lanes wait than `kGroupLanesAbove` (or twice the workers), new
// checks from IPv4 addresses wait in the lane of their /24 (`lane_for`),
// so that guesses from many addresses of one network share one turn.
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

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

  // Adds a job at the end of its lane (of the reserve, when `reserved`) and
  // wakes one waiting worker.
  void push(Job job, std::string lane = {}, bool reserved = false);

  // Worker threads started so far, and those kept for reserved jobs.
  std::size_t threads() const;
  std::size_t reserve_threads() const;
  // Jobs waiting for a worker.
  std::size_t waiting() const;
  // About how long a job pushed now on `lane` waits for a worker: the jobs
  // ahead of it in the turns of the lanes (for an ordinary job, every
  // reserved one as well), times the mean run time of the last jobs, over
  // the workers it may run on; zero while such a worker is free.
  std::chrono::nanoseconds expected_wait(std::string_view lane = {}, bool reserved = false) const;
  // Lanes other than `lane` with jobs waiting (of both kinds), and the jobs
  // of `lane`.
  std::size_t other_lanes(std::string_view lane, bool reserved = false) const;
  std::size_t lane_jobs(std::string_view lane, bool reserved = false) const;
  // The lane of a check from `network` (an IPv4 address, or an IPv6 /64
  // written "<prefix>/64"): the network itself, or the /24 of an IPv4
  // address ("192.0.2.0/24") while more lanes wait than the grouping bound.
  static constexpr std::size_t kGroupLanesAbove = 32;
  std::string lane_for(std::string_view network, bool reserved = false) const;

 private:
  struct Lanes {
    std::unordered_map<std::string, std::deque<Job>> jobs;
    std::deque<std::string> turns;  // lanes with jobs, the next first
    std::size_t waiting = 0;
  };
  void worker_loop();
  // Whether a worker may take a job now (under the lock).
  bool can_take() const;
  std::size_t ordinary_threads() const { return threads_ - reserve_; }

  mutable std::mutex mu_;
  std::condition_variable ready_;
  Lanes ordinary_, reserved_;
  std::size_t running_ = 0;
  std::size_t running_ordinary_ = 0;
  double mean_run_ns_ = 0;  // moving mean of the jobs' run times
  std::size_t threads_ = 0;
  std::size_t reserve_ = 0;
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
boost::asio::awaitable<void> suspend_until_run(Queue& q, std::function<void()> job, std::string lane = {},
                                              bool reserved = false);
}  // namespace detail

// Runs `fn` on a worker of `q`; the awaiting coroutine resumes on its own
// executor with the answer. When the job throws, gives `vanished`. `fn` must
// own what it works on (capture by value): the job keeps it and its answer.
template <class T, class F>
boost::asio::awaitable<T> run_async_on(Queue& q, F fn, T vanished, std::string lane = {}, bool reserved = false) {
  auto answer = std::make_shared<std::optional<T>>();
  // A named local, not a temporary inside the co_await: GCC 12 destroys
  // such temporaries twice.
  std::function<void()> job = [answer, fn = std::move(fn)]() mutable {
    try {
      answer->emplace(fn());
    } catch (...) {
    }
  };
  co_await detail::suspend_until_run(q, std::move(job), std::move(lane), reserved);
  if (!*answer) co_return vanished;
  co_return std::move(**answer);
}

// The same two forms on the process's pool.
template <class T, class F>
T run(F fn, T vanished) {
  return run_on<T>(queue(), std::move(fn), std::move(vanished));
}
template <class T, class F>
boost::asio::awaitable<T> run_async(F fn, T vanished, std::string lane = {}, bool reserved = false) {
  return run_async_on<T>(queue(), std::move(fn), std::move(vanished), std::move(lane), reserved);
}

}  // namespace mirvak::admin::argon_pool
