#include "core/wakeup.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>
#include <utility>
#include <vector>

namespace asio = boost::asio;

namespace mirvak::core {

namespace {

class Waits;

// A waiting coroutine's handler, with the work it keeps outstanding on its
// io_context until it is resumed or dropped.
class Pending {
 public:
  explicit Pending(asio::any_io_executor work) : work_(std::move(work)) {}
  virtual ~Pending() = default;
  // On a thread of the io_context: brings the handler to its own executor
  // and resumes it with `fired`.
  virtual void resume(bool fired) = 0;
  const asio::any_io_executor& work() const { return work_; }

 private:
  asio::any_io_executor work_;  // tracked
};

template <class Handler>
class PendingWait final : public Pending {
 public:
  PendingWait(Handler handler, asio::any_io_executor work)
      : Pending(std::move(work)), handler_(std::move(handler)) {}

  void resume(bool fired) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::dispatch(ex, [handler = std::move(handler_), fired]() mutable {
      // Cleared on the waiter's executor, where the cancellation is emitted.
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(fired);
    });
  }

 private:
  Handler handler_;
};

// The executor a wake-up is handed to: the waiter's with its strands peeled
// off, normally the io_context's own. The firing thread posts there only:
// the scheduler is the first service of an io_context and the last to shut
// down, while a strand's service may have shut down before the waits did.
asio::any_io_executor bare(asio::any_io_executor ex) {
  for (;;) {
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = s->get_inner_executor();
    } else if (const auto* s = ex.target<asio::strand<asio::thread_pool::executor_type>>()) {
      ex = s->get_inner_executor();
    } else {
      return ex;
    }
  }
}

}  // namespace

struct Wakeup::Waiter {
  explicit Waiter(Waits& waits) : waits(waits) {}
  Waits& waits;
  std::mutex mutex;
  // Under mutex: the handler until it is handed over (fired or cancelled)
  // or dropped with the io_context; whether a cancellation came.
  std::unique_ptr<Pending> pending;
  bool cancelled = false;
  // Under the Waits' mutex.
  std::list<std::shared_ptr<Waiter>>::iterator place;
  bool listed = false;
};

namespace {

using Waiter = Wakeup::Waiter;

// The pending waits of one execution context. Its shutdown, which comes
// before the scheduler's, takes every handler out of its wait, under that
// wait's lock, and destroys them: from then on no notify() touches the
// context, and the coroutines unwind with it.
class Waits final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Waits(asio::execution_context& context) : asio::execution_context::service(context) {}

  // False once the context has shut down.
  bool add(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mutex_);
    if (down_) return false;
    w->place = waiting_.insert(waiting_.end(), w);
    w->listed = true;
    return true;
  }

  void remove(Waiter& w) {
    std::lock_guard lock(mutex_);
    if (!w.listed) return;
    w.listed = false;
    waiting_.erase(w.place);
  }

 private:
  void shutdown() override {
    std::list<std::shared_ptr<Waiter>> left;
    {
      std::lock_guard lock(mutex_);
      down_ = true;
      left.swap(waiting_);
      for (auto& w : left) w->listed = false;
    }
    std::vector<std::unique_ptr<Pending>> dropped;
    for (auto& w : left) {
      std::lock_guard lock(w->mutex);
      if (w->pending) dropped.push_back(std::move(w->pending));
    }
    // Without any lock: a coroutine's end may fire or drop other waits.
    dropped.clear();
  }

  std::mutex mutex_;
  bool down_ = false;
  std::list<std::shared_ptr<Waiter>> waiting_;
};

asio::execution_context::id Waits::id;

// Caller holds w->mutex and has taken the handler out of w. Posts its
// resumption to the bare executor, with the outstanding work, which thus
// ends on the io_context's side (run there, or destroyed with its queue).
void hand_over(const std::shared_ptr<Waiter>& w, std::unique_ptr<Pending> p, bool fired) {
  auto to = asio::prefer(p->work(), asio::execution::outstanding_work.untracked);
  asio::post(std::move(to), [w, p = std::move(p), fired]() mutable {
    w->waits.remove(*w);
    p->resume(fired);
  });
}

// The handler of a cancellation of a pending wait.
struct Cancel {
  explicit Cancel(std::weak_ptr<Waiter> waiter) : waiter(std::move(waiter)) {}
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto w = waiter.lock();
    if (!w) return;
    std::lock_guard lock(w->mutex);
    w->cancelled = true;
    if (w->pending) hand_over(w, std::move(w->pending), false);
  }
};

}  // namespace

Wakeup::Wakeup() = default;
Wakeup::~Wakeup() = default;

bool Wakeup::notify() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return false;
    fired_ = true;
    w = std::move(waiter_);
  }
  if (!w) return false;
  // Under the wait's lock: its io_context cannot get past our Waits'
  // shutdown meanwhile, so its scheduler is there to post to.
  std::lock_guard lock(w->mutex);
  if (!w->pending) return false;
  hand_over(w, std::move(w->pending), true);
  return true;
}

bool Wakeup::notified() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

template <class Handler>
void Wakeup::start(Handler handler) {
  const auto ex = asio::get_associated_executor(handler);
  asio::any_io_executor to = bare(ex);
  auto& waits = asio::use_service<Waits>(asio::query(to, asio::execution::context));
  auto w = std::make_shared<Waiter>(waits);
  // Before the wait can complete, as Asio's own operations do.
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<Cancel>(std::weak_ptr<Waiter>(w));
  auto pending = std::make_unique<PendingWait<Handler>>(
      std::move(handler), asio::prefer(to, asio::execution::outstanding_work.tracked));
  const bool listed = waits.add(w);
  // Nothing of this Wakeup is touched once the wait is handed over: the
  // waiter, resumed on another thread, may destroy it at once. So its lock
  // is released first, the wait's (kept alive by `w`) last.
  std::unique_lock lock(mutex_);
  std::lock_guard wait_lock(w->mutex);
  if (fired_ || w->cancelled || !listed) {
    // Fired since wait() looked, cancelled already, or begun on a context
    // that has shut down.
    const bool fired = fired_;
    lock.unlock();
    hand_over(w, std::move(pending), fired);
    return;
  }
  w->pending = std::move(pending);
  waiter_ = w;
  lock.unlock();
}

asio::awaitable<bool> Wakeup::wait() {
  {
    std::lock_guard lock(mutex_);
    if (fired_) co_return true;
  }
  // A named initiation holding only a pointer: GCC 12 destroys temporaries
  // inside a co_await expression twice, harmless only for trivial captures.
  auto initiate = [this](auto handler) { start(std::move(handler)); };
  const bool fired = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      initiate, asio::use_awaitable);
  // Fired after all when the cancellation came too late to matter.
  co_return fired || notified();
}

}  // namespace mirvak::core
