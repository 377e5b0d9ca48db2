#include "net/runtime.hpp"

#include "core/cores.hpp"

#include "net/spawn.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mirvak::net {

namespace {

// An io_context whose services can be shut down ahead of its destruction:
// the runtime shuts down all of its contexts before it destroys any.
class Context : public boost::asio::io_context {
 public:
  using boost::asio::io_context::io_context;
  void shut_down() { shutdown(); }
};

using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

}  // namespace

struct Runtime::Impl {
  Impl(std::size_t threads, std::size_t blocking_threads)
      : context(static_cast<int>(threads)), guard(context.get_executor()), blocking(blocking_threads) {}
  // Tasks still suspended (after stop()) go with their contexts. A task's
  // frame may hold objects of another context (a lane's session waiting on
  // a channel of the shared context): every context is shut down, which
  // destroys what waits in it, before any is destroyed.
  ~Impl() {
    context.shut_down();
    for (auto& lane : lanes) lane->context.shut_down();
  }

  // One thread, one context: what it posts to itself stays on its thread.
  struct Lane {
    Lane() : context(1), guard(context.get_executor()) {}
    Context context;
    std::optional<Guard> guard;
    std::thread thread;
  };

  Context context;
  std::optional<Guard> guard;
  std::vector<std::thread> threads;
  // Declared after the shared context: destroyed before it.
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<std::size_t> next_lane{0};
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

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads, std::size_t lanes) {
  if (threads == 0) threads = core::usable_cores();
  impl_ = std::make_unique<Impl>(threads, blocking_threads);
  for (std::size_t i = 0; i < lanes; ++i) {
    auto lane = std::make_unique<Impl::Lane>();
    detail::share_pools(lane->context, impl_->context);
    impl_->lanes.push_back(std::move(lane));
  }
  for (std::size_t i = 0; i < lanes; ++i) {
    impl_->lanes[i]->thread = std::thread([this, i] {
      const std::string name = "mirvak-lane-" + std::to_string(i);
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      run_context(impl_->lanes[i]->context);
    });
  }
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

Executor Runtime::lane_executor() {
  if (impl_->lanes.empty()) return impl_->context.get_executor();
  const std::size_t k = impl_->next_lane.fetch_add(1, std::memory_order_relaxed) % impl_->lanes.size();
  return impl_->lanes[k]->context.get_executor();
}

std::size_t Runtime::lane_count() const noexcept { return impl_->lanes.size(); }

void Runtime::join() {
  std::lock_guard joining(impl_->join_mutex);
  // The lanes first, the shared context kept running meanwhile: a lane's
  // task may wait on the shared context (a channel of it, a task it
  // started there), and its wait counts as work of its own lane only.
  for (auto& lane : impl_->lanes) lane->guard.reset();
  for (auto& lane : impl_->lanes) {
    if (lane->thread.joinable()) lane->thread.join();
  }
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
  for (auto& lane : impl_->lanes) lane->context.stop();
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
