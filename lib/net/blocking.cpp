// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "net/blocking.hpp"

#include "core/cores.hpp"
#include "core/wakeup.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace mirvak::net {

namespace asio = boost::asio;

namespace {

std::size_t default_threads() {
  return std::max<std::size_t>(4, 2 * std::size_t{core::usable_cores()});
}

}  // namespace

PoolStopped::PoolStopped(std::string_view pool)
    : std::runtime_error("the " + std::string(pool) + " pool has stopped") {}

// One job handed off: the caller's function and how to resume the caller.
// Queued in `pending_` until a thread begins it or stop() refuses it.
struct BlockingPool::Pending {
  const std::function<void()>* job = nullptr;
  Completion complete;
  std::list<std::shared_ptr<Pending>>::iterator at;
  bool queued = false;
};

BlockingPool::BlockingPool(std::size_t threads, std::string name)
    : threads_(threads == 0 ? default_threads() : threads),
      name_(std::move(name)),
      pool_(std::make_unique<asio::thread_pool>(threads_)) {}

BlockingPool::~BlockingPool() { stop(); }

asio::any_io_executor BlockingPool::executor() const { return pool_->get_executor(); }

void BlockingPool::submit(const std::function<void()>& job, Completion complete) {
  std::shared_lock gate(gate_);
  if (closed_) {
    gate.unlock();
    complete(std::make_exception_ptr(PoolStopped(name_)));
    return;
  }
  auto entry = std::make_shared<Pending>();
  entry->job = &job;
  entry->complete = std::move(complete);
  {
    std::lock_guard lock(pending_mu_);
    entry->at = pending_.insert(pending_.end(), entry);
    entry->queued = true;
  }
  // The queued handler holds only the entry: dropped unrun by the thread
  // pool's stop, it leaves the entry to stop(), which refuses it.
  asio::post(*pool_, [this, entry] { start(entry); });
}

void BlockingPool::start(const std::shared_ptr<Pending>& entry) {
  {
    std::lock_guard lock(pending_mu_);
    if (stopped_ || !entry->queued) return;
    pending_.erase(entry->at);
    entry->queued = false;
  }
  (*entry->job)();
  auto complete = std::move(entry->complete);
  complete(nullptr);
}

void BlockingPool::join() {
  {
    std::unique_lock gate(gate_);
    closed_ = true;
  }
  pool_->join();
}

void BlockingPool::stop() {
  {
    std::unique_lock gate(gate_);
    closed_ = true;
    stopped_ = true;
  }
  // What is queued is refused now; no thread begins it from here on.
  std::list<std::shared_ptr<Pending>> left;
  {
    std::lock_guard lock(pending_mu_);
    left.swap(pending_);
    for (auto& entry : left) entry->queued = false;
  }
  for (auto& entry : left) {
    auto complete = std::move(entry->complete);
    complete(std::make_exception_ptr(PoolStopped(name_)));
  }
  // The threads return after the jobs they are running.
  pool_->stop();
  pool_->join();
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(pending_mu_);
  return pending_.size();
}

// ---- The pools of an execution context ---------------------------------------

namespace {

// The named pools of one execution context, made on first use and ended
// with it (or earlier, by a Runtime, through stop_pools/join_pools).
class PoolRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit PoolRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  // See share_pools.
  void share(PoolRegistry& owner) { owner_ = &owner; }

  BlockingPool& get(std::string_view name, std::size_t threads) {
    if (owner_) return owner_->get(name, threads);
    std::lock_guard lock(mu_);
    auto it = pools_.find(name);
    if (it == pools_.end()) {
      it = pools_.emplace(std::string(name), std::make_unique<BlockingPool>(threads, std::string(name))).first;
      // Asked for after the end: a pool that refuses every job.
      if (ended_) it->second->stop();
    }
    return *it->second;
  }

  void end(bool graceful) {
    if (owner_) return;
    std::vector<BlockingPool*> pools;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      for (auto& [name, pool] : pools_) pools.push_back(pool.get());
    }
    // Without the lock: a pool's running jobs may still ask for a pool.
    for (auto* pool : pools) graceful ? pool->join() : pool->stop();
  }

 private:
  void shutdown() override { end(false); }

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<BlockingPool>, std::less<>> pools_;
  bool ended_ = false;
  // Set before the context runs anything, never changed after.
  PoolRegistry* owner_ = nullptr;
};

asio::execution_context::id PoolRegistry::id;

}  // namespace

BlockingPool& named_pool(const asio::any_io_executor& ex, std::string_view name, std::size_t threads) {
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  return asio::use_service<PoolRegistry>(context).get(name, threads);
}

struct Spread::State {
  State(std::size_t n, std::size_t step, std::size_t workers, std::function<void(std::size_t)> body)
      : n(n), step(step), body(std::move(body)), running(workers) {}
  const std::size_t n;
  const std::size_t step;
  const std::function<void(std::size_t)> body;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> running;
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::exception_ptr error;  // the first, under mu
  // Fired by the last job. It keeps nothing of the waiter's Asio objects:
  // the last job drops the state on a pool thread, possibly after the waiter
  // has resumed, finished and had its io_context torn down.
  core::Wakeup ended;
};

Spread::Spread(std::unique_ptr<State> state) : state_(std::move(state)) {}
Spread::~Spread() = default;

std::shared_ptr<Spread> Spread::start(BlockingPool& pool, std::size_t n, std::size_t workers,
                                      std::function<void(std::size_t)> body) {
  workers = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(1, n));
  // Runs short enough that threads meeting cheap indexes take more of them.
  const std::size_t step = std::max<std::size_t>(1, n / (workers * 8));
  std::shared_ptr<Spread> spread(
      new Spread(std::make_unique<State>(n, step, n == 0 ? 0 : workers, std::move(body))));
  if (n == 0) {
    spread->state_->ended.notify();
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
      if (st.running.fetch_sub(1) == 1) st.ended.notify();
    });
  return spread;
}

boost::asio::awaitable<void> Spread::wait() {
  State& st = *state_;
  // (A statement of its own: GCC 12 miscompiles co_await inside conditions.)
  const bool ended = co_await st.ended.wait();
  // Cancelled with jobs still running: what they make is not there yet.
  if (!ended) throw boost::system::system_error(boost::asio::error::operation_aborted);
  std::exception_ptr error;
  {
    std::lock_guard lock(st.mu);
    error = st.error;
  }
  if (error) std::rethrow_exception(error);
}

namespace detail {

void end_pools(asio::execution_context& context, bool graceful) {
  asio::use_service<PoolRegistry>(context).end(graceful);
}

void share_pools(asio::execution_context& context, asio::execution_context& owner) {
  asio::use_service<PoolRegistry>(context).share(asio::use_service<PoolRegistry>(owner));
}

asio::awaitable<void> hand_off(BlockingPool& pool, const std::function<void()>& job) {
  // A named initiation holding only references: GCC 12 destroys temporaries
  // inside a co_await expression twice, harmless only for trivial captures.
  auto initiate = [&pool, &job](auto handler) {
    // The work stays outstanding on the caller's executor until the answer
    // is posted back, so its io_context does not run dry meanwhile.
    // That work travels with the answer and ends on the caller's thread: once
    // the answer is posted, the pool thread touches the caller's executor no
    // more, however late it returns from here (by then the caller may have
    // resumed, finished, and had its io_context torn down).
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    pool.submit(job, [handler = std::move(handler), ex = std::move(ex)](std::exception_ptr error) mutable {
      auto to = asio::prefer(ex, asio::execution::outstanding_work.untracked);
      asio::post(std::move(to), [handler = std::move(handler), work = std::move(ex), error]() mutable {
        std::move(handler)(error);
      });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(initiate,
                                                                                          asio::use_awaitable);
}

}  // namespace detail

}  // namespace mirvak::net
