#include "core/wait_all.hpp"

#include <stdexcept>

namespace mirvak::core::detail {

namespace asio = boost::asio;

void WaitGroup::finish(std::size_t i, std::exception_ptr error) {
  bool last = false;
  {
    std::lock_guard lock(mutex);
    if (error) errors[i] = std::move(error);
    last = --left == 0;
  }
  // The handler holds the group through this call; nothing of it is touched
  // after.
  if (last) done.notify();
}

void check_executors(std::size_t executors, std::size_t tasks) {
  if (executors != tasks) throw std::invalid_argument("wait_all: one executor per task");
}

asio::awaitable<void> wait_group(std::shared_ptr<WaitGroup> group) {
  // A cancelled caller would otherwise leave (or throw at its next wait)
  // while the tasks still use its frame: it waits on to the end, and its
  // own setting is put back after.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!co_await group->done.wait()) {
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  std::exception_ptr first;
  {
    std::lock_guard lock(group->mutex);
    for (auto& e : group->errors)
      if (e) {
        first = e;
        break;
      }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace mirvak::core::detail
