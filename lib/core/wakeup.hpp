// Wakeup: a one-shot wake-up of a waiting coroutine, fired from any thread.
//
//   auto done = std::make_shared<core::Wakeup>();
//   worker.post([done] { work(); done->notify(); });  // any thread, once
//   if (!co_await done->wait()) ...                   // the wait was cancelled
//
// A coroutine waits on its own executor; another thread fires the wake-up
// once (later calls do nothing); a waiter that finds it fired goes on at
// once, without suspending.
//
// What the firing thread touches of the waiter is its io_context's scheduler
// alone: it hands the resumption over to that io_context, which then brings
// it to the waiter's own executor (a strand stays a strand). It never runs
// the waiter inline, never touches the waiter's strand, and never destroys
// anything of Asio. A pending wait counts as work of its io_context, so a
// context that runs until it has no work left waits for the wake-up.
//
// When the waiter's io_context goes (is destroyed, or shut down) while the
// wait is pending, the wait goes with it: the context's shutdown detaches it,
// and the waiting coroutine is destroyed there, on the context's side, with
// the context's other pending work. A notify() after that, or racing with
// it, finds the waiter gone and touches nothing of that context (it returns
// false). So a thread that outlives the io_contexts of its callers (a store's
// committer, a pool's workers) may answer them at any time.
//
// At most one coroutine waits at a time, and the Wakeup must outlive the
// wait: the waiter holds it, in its frame or through a shared pointer, and
// may destroy it as soon as the wait ends (nothing touches it after the
// hand-over); a thread that fires it holds it through the notify() call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>

namespace mirvak::core {

class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Any thread; the first call fires it, later ones do nothing. True when
  // this call handed the wake-up to a waiting coroutine; false when no one
  // was waiting (a later wait goes on at once), the wait was cancelled, or
  // the waiter went with its io_context.
  bool notify();
  bool notified() const;

  // True once fired; false when the wait was cancelled (Asio cancellation
  // of the awaiting operation) before that. Resumes on the caller's
  // executor.
  boost::asio::awaitable<bool> wait();

  struct Waiter;  // one pending wait (wakeup.cpp)

 private:
  template <class Handler>
  void start(Handler handler);

  mutable std::mutex mutex_;
  bool fired_ = false;
  std::shared_ptr<Waiter> waiter_;  // the last wait begun, if any
};

}  // namespace mirvak::core
