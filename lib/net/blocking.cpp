#include "net/blocking.hpp"

#include "core/cores.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace mirvak::net {

namespace {

std::size_t default_threads() {
  return std::max<std::size_t>(4, 2 * std::size_t{core::usable_cores()});
}

}  // namespace

BlockingPool::BlockingPool(std::size_t threads)
    : threads_(threads == 0 ? default_threads() : threads),
      pool_(std::make_unique<boost::asio::thread_pool>(threads_)) {}

BlockingPool::~BlockingPool() { stop(); }

boost::asio::any_io_executor BlockingPool::executor() const { return pool_->get_executor(); }

void BlockingPool::join() { pool_->join(); }

void BlockingPool::stop() {
  pool_->stop();
  pool_->join();
}

struct Spread::State {
  State(boost::asio::any_io_executor waiter, std::size_t n, std::size_t step, std::size_t workers,
        std::function<void(std::size_t)> body)
      : n(n), step(step), body(std::move(body)), running(workers), done(std::move(waiter), 1) {}
  const std::size_t n;
  const std::size_t step;
  const std::function<void(std::size_t)> body;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> running;
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::exception_ptr error;  // the first, under mu
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

Spread::Spread(std::unique_ptr<State> state) : state_(std::move(state)) {}
Spread::~Spread() = default;

std::shared_ptr<Spread> Spread::start(BlockingPool& pool, boost::asio::any_io_executor waiter, std::size_t n,
                                      std::size_t workers, std::function<void(std::size_t)> body) {
  workers = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(1, n));
  // Runs short enough that threads meeting cheap indexes take more of them.
  const std::size_t step = std::max<std::size_t>(1, n / (workers * 8));
  std::shared_ptr<Spread> spread(
      new Spread(std::make_unique<State>(std::move(waiter), n, step, n == 0 ? 0 : workers, std::move(body))));
  if (n == 0) {
    spread->state_->done.try_send(boost::system::error_code());
    return spread;
  }
  for (std::size_t w = 0; w < workers; ++w)
    boost::asio::post(pool.executor(), [spread] {
      State& st = *spread->state_;
      try {
        for (std::size_t from = st.next.fetch_add(st.step); from < st.n && !st.failed.load();
             from = st.next.fetch_add(st.step))
          for (std::size_t k = from; k < std::min(st.n, from + st.step); ++k) st.body(k);
      } catch (...) {
        std::lock_guard lock(st.mu);
        if (!st.error) st.error = std::current_exception();
        st.failed = true;
      }
      if (st.running.fetch_sub(1) == 1) st.done.try_send(boost::system::error_code());
    });
  return spread;
}

boost::asio::awaitable<void> Spread::wait() {
  co_await state_->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  std::exception_ptr error;
  {
    std::lock_guard lock(state_->mu);
    error = state_->error;
  }
  if (error) std::rethrow_exception(error);
}

namespace detail {

boost::asio::awaitable<void> hand_off(BlockingPool& pool, const std::function<void()>& job) {
  // The spawned coroutine runs on the pool; its completion resumes this one
  // through its own executor.
  co_await boost::asio::co_spawn(
      pool.executor(),
      [&job]() -> boost::asio::awaitable<void> {
        job();
        co_return;
      },
      boost::asio::use_awaitable);
}

}  // namespace detail

}  // namespace mirvak::net
