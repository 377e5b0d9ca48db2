#include "net/runtime.hpp"

#include "core/cores.hpp"

#include "net/spawn.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mirvak::net {

struct Runtime::Impl {
  Impl(std::size_t threads, std::size_t blocking_threads)
      : context(static_cast<int>(threads)), guard(context.get_executor()), blocking(blocking_threads) {}

  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  BlockingPool blocking;

  std::mutex join_mutex;  // one joiner at a time
  std::mutex mutex;
  std::condition_variable changed;  // a blocked-on task finished, or the threads ended
  bool threads_ended = false;
};

namespace {

// Runs the context until it stops or runs out of work. A handler that throws
// is reported and the thread goes back to work: one faulty task must not take
// the process down.
void run_context(boost::asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      detail::report_failure("io thread", std::string("handler threw: ") + e.what());
    } catch (...) {
      detail::report_failure("io thread", "handler threw a non-standard exception");
    }
  }
}

}  // namespace

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads) {
  if (threads == 0) threads = core::usable_cores();
  impl_ = std::make_unique<Impl>(threads, blocking_threads);
  impl_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([this, i] {
      const std::string name = "mirvak-io-" + std::to_string(i);
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      run_context(impl_->context);
    });
  }
}

Runtime::~Runtime() { stop(); }

boost::asio::io_context& Runtime::context() noexcept { return impl_->context; }

Executor Runtime::executor() const { return impl_->context.get_executor(); }

std::size_t Runtime::thread_count() const noexcept { return impl_->threads.size(); }

BlockingPool& Runtime::blocking_pool() noexcept { return impl_->blocking; }

void Runtime::join() {
  std::lock_guard joining(impl_->join_mutex);
  impl_->guard.reset();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  // The io threads only end once no caller awaits a blocking job, so what is
  // left in the pool was posted to it directly.
  impl_->blocking.join();
  detail::end_pools(impl_->context, true);
  std::lock_guard lock(impl_->mutex);
  impl_->threads_ended = true;
  impl_->changed.notify_all();
}

void Runtime::stop() {
  impl_->context.stop();
  // The named pools end before the context that holds their callers goes.
  detail::end_pools(impl_->context, false);
  impl_->blocking.stop();
  join();
}

void Runtime::block_on_void(boost::asio::awaitable<void> task) {
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(impl_->context, std::move(task), [this, &done, &error](std::exception_ptr e) {
    std::lock_guard lock(impl_->mutex);
    error = e;
    done = true;
    impl_->changed.notify_all();
  });
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return done || impl_->threads_ended; });
  if (!done) throw std::runtime_error("the runtime stopped before the task finished");
  if (error) std::rethrow_exception(error);
}

}  // namespace mirvak::net
