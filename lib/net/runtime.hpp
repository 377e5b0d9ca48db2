// The asynchronous runtime: one io_context run by a fixed set of threads.
//
//   net::Runtime rt;                       // one thread per hardware thread
//   int code = rt.block_on(main_task());   // blocks until main_task returns
//   rt.stop();                             // ends whatever is still running
//
// Beside the shared context a runtime may keep lanes: io_contexts of one
// thread each, for connections whose sessions are chains of short steps
// (SMTP). Everything a session on a lane starts or resumes runs on that
// lane's one thread, so a step handed over within the session (a read's
// completion, a post, a store's answer) never wakes another thread, which
// the shared context does for each one to keep its reactor running. A
// session on a lane must never block it: its lane-mates wait meanwhile.
//
// Work is started with net::spawn (spawn.hpp); blocking work goes to the
// runtime's BlockingPool through run_blocking (blocking.hpp), never onto the
// io threads. The pools a library keeps for one kind of work (named_pool,
// blocking.hpp) belong to the runtime's context: they end in stop() and
// join(), before the runtime goes and before the daemon closes its store.
//
// lib/net: the runtime, TLS, connectors, the HTTP client and the resolver. It
// may include core/ only.
#pragma once

#include "net/blocking.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace mirvak::net {

using Executor = boost::asio::any_io_executor;

class Runtime {
 public:
  // Starts `threads` threads running the context (0: one per hardware
  // thread), a blocking pool of `blocking_threads` (0: its default), and
  // `lanes` lanes (each its own io_context and thread; 0: none).
  explicit Runtime(std::size_t threads = 0, std::size_t blocking_threads = 0, std::size_t lanes = 0);
  // Stops and joins, as stop().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() noexcept;
  Executor executor() const;
  std::size_t thread_count() const noexcept;
  BlockingPool& blocking_pool() noexcept;
  // The executor of the next lane in turn (round robin, any thread), or the
  // shared context's when the runtime has no lanes. The lanes share the
  // runtime's blocking pool and named pools (named_pool on a lane's
  // executor gives the shared context's pool).
  Executor lane_executor();
  std::size_t lane_count() const noexcept;

  // Graceful end: lets the threads return once the context and the lanes
  // have no work left (every task finished, no timer or socket operation
  // pending) and waits for them, then for the queued jobs of the blocking pool and of the named
  // pools, which refuse new jobs from then on. Must not be called from a
  // runtime thread.
  void join();

  // Immediate end: the threads (the lanes' too) return after the handlers
  // they are running and are joined; tasks still suspended never resume and
  // are destroyed with the runtime (every context is shut down before any
  // is destroyed, so a task of one waiting on another's object goes first); the blocking pool and the named pools stop after their
  // running jobs (the queued ones and any handed to them later get
  // PoolStopped). Idempotent.
  // Must not be called from a runtime thread.
  void stop();

  // Runs `task` on the runtime and blocks the calling thread (which must not
  // be a runtime thread) until it finishes; gives its result or rethrows its
  // exception. Throws std::runtime_error when the runtime is stopped before
  // the task finishes.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

 private:
  void block_on_void(boost::asio::awaitable<void> task);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    block_on_void(std::move(task));
  } else {
    std::optional<T> result;
    // Parameters, not captures: they live in the coroutine frame.
    block_on_void([](boost::asio::awaitable<T> t, std::optional<T>& out) -> boost::asio::awaitable<void> {
      out.emplace(co_await std::move(t));
    }(std::move(task), result));
    return std::move(*result);
  }
}

}  // namespace mirvak::net
