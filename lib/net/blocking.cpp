#include "net/blocking.hpp"

#include "core/cores.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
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
