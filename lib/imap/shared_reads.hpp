// SharedReads: one store read for many sessions asking the same thing at
// once (fifty clients selecting one mailbox and fetching its flags).
//
// A read asked for while an identical one (same key) is running is not
// joined to it: that read may have started before the caller's command, and
// could miss a change the caller has already been told of. The callers who
// arrive while a read runs wait for the next one, which starts after the
// last of them arrived and whose result they all get. Whoever asked first
// reads for itself; the follow-up reads run detached, so a waiter that goes
// away (its connection closed) leaves the others served.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/wakeup.hpp"

namespace mirvak::imap {

// A key naming a read by its arguments, unambiguously (each with its length).
template <class... Parts>
std::string shared_read_key(const Parts&... parts) {
  std::string key;
  auto add = [&key](std::string_view p) {
    key += std::to_string(p.size());
    key += ':';
    key += p;
  };
  (add(parts), ...);
  return key;
}

template <class Result>
class SharedReads {
 public:
  using Read = std::function<boost::asio::awaitable<Result>()>;

  // The result of `read`, or of an identical read (same `key`) that started
  // after this call. `read` must not refer to the caller's frame beyond its
  // own captures: it may run after the caller has gone.
  boost::asio::awaitable<Result> run(std::string key, Read read) {
    auto waiter = std::make_shared<Waiter>();
    bool lead = false;
    {
      std::lock_guard lock(state_->mutex);
      auto [it, fresh] = state_->running.try_emplace(key);
      if (fresh) lead = true;
      else it->second.push_back(waiter);
    }
    if (!lead) {
      // (The wait is a statement of its own: GCC 12 miscompiles co_await
      // inside && and ?:.)
      const bool woken = co_await waiter->signal.wait();
      if (woken && waiter->result) co_return std::move(*waiter->result);
      // Cancelled: this caller is going away; what it gets no longer matters.
      co_return co_await read();
    }
    std::optional<Result> mine;
    std::exception_ptr failed;
    try {
      mine.emplace(co_await read());
    } catch (...) {
      failed = std::current_exception();
    }
    co_await serve_next(state_, key, std::move(read));
    if (failed) std::rethrow_exception(failed);
    co_return std::move(*mine);
  }

 private:
  struct Waiter {
    core::Wakeup signal;
    std::optional<Result> result;
  };
  struct State {
    std::mutex mutex;
    // Per key with a read running: the callers waiting for the next one.
    std::map<std::string, std::vector<std::shared_ptr<Waiter>>> running;
  };

  // Takes the callers that arrived during the read that just ended: none
  // ends the key's run; else a detached read serves them, then the next ones.
  static boost::asio::awaitable<void> serve_next(std::shared_ptr<State> state, std::string key, Read read) {
    std::vector<std::shared_ptr<Waiter>> group;
    {
      std::lock_guard lock(state->mutex);
      auto it = state->running.find(key);
      group.swap(it->second);
      if (group.empty()) {
        state->running.erase(it);
        co_return;
      }
    }
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [](std::shared_ptr<State> state, std::string key, Read read,
           std::vector<std::shared_ptr<Waiter>> group) -> boost::asio::awaitable<void> {
          for (;;) {
            std::optional<Result> result;
            try {
              result.emplace(co_await read());
            } catch (...) {
              // The waiters read for themselves.
            }
            if (!result) {
              for (auto& w : group) w->signal.notify();
              group.clear();
            }
            for (std::size_t i = 0; i < group.size(); ++i) {
              if (i + 1 < group.size()) group[i]->result.emplace(*result);
              else group[i]->result.emplace(std::move(*result));
              group[i]->signal.notify();
            }
            group.clear();
            std::lock_guard lock(state->mutex);
            auto it = state->running.find(key);
            group.swap(it->second);
            if (group.empty()) {
              state->running.erase(it);
              co_return;
            }
          }
        }(std::move(state), std::move(key), std::move(read), std::move(group)),
        boost::asio::detached);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace mirvak::imap
