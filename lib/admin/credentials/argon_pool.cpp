#include "admin/credentials/argon_pool.hpp"

#include "core/cores.hpp"
#include "core/env.hpp"
#include "core/unicode.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

namespace mirvak::admin::argon_pool {

std::expected<void, std::string> Queue::start(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    try {
      std::thread t([this] { worker_loop(); });
      const std::string name = "argon2-" + std::to_string(i);
      ::pthread_setname_np(t.native_handle(), name.c_str());
      t.detach();
    } catch (const std::system_error&) {
      return std::unexpected(std::string("spawn argon2 worker"));
    }
    std::lock_guard lock(mu_);
    ++threads_;
  }
  return {};
}

void Queue::push(Job job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

std::size_t Queue::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void Queue::worker_loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      job = std::move(jobs_.back());
      jobs_.pop_back();
    }
    // A job that throws ends only itself: its caller sees the job vanish and
    // this worker takes the next one, so the pool never shrinks and no
    // login waits on a worker that is gone.
    try {
      job();
    } catch (...) {
    }
  }
}

std::size_t thread_count(std::optional<std::string_view> value, std::size_t fallback) {
  if (!value) return fallback;
  auto n = core::env::parse_unsigned(core::trim_white_space(*value), 64, true);
  if (!n || *n == 0) return fallback;
  return static_cast<std::size_t>(*n);
}

std::size_t available_parallelism() { return core::usable_cores(); }

Queue& queue() {
  // Initialised once; concurrent first callers wait for this initialisation.
  // The queue is never destroyed: its threads run until the process ends.
  static Queue* const pool = [] {
    auto* q = new Queue();
    // raw() views the snapshot's bytes: the snapshot outlives the reading.
    const auto env = core::env::Source::process();
    const std::size_t n = thread_count(env.raw("MIRVAK_ARGON2_THREADS"), available_parallelism());
    if (auto started = q->start(n); !started) throw std::runtime_error(started.error());
    return q;
  }();
  return *pool;
}

namespace detail {

boost::asio::awaitable<void> suspend_until_run(Queue& q, std::function<void()> job) {
  // A named initiation holding only references: GCC 12 destroys temporaries
  // inside a co_await expression twice, harmless only for trivial captures.
  auto initiate = [&q, &job](auto handler) {
    // The work stays outstanding on the caller's executor until the answer
    // is posted back, so its io_context does not run dry.
    auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked);
    q.push([job = std::move(job), handler = std::move(handler), ex = std::move(ex)]() mutable {
      // The caller is resumed whatever the job did, so it never hangs.
      try {
        job();
      } catch (...) {
      }
      boost::asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiate,
                                                                                       boost::asio::use_awaitable);
}

}  // namespace detail

}  // namespace mirvak::admin::argon_pool
