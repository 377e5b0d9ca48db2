// Turns: at most one holder per name at a time, the others waiting in the
// order they asked.
//
// The single-message append takes the turn of its account around its
// transaction. Every append of an account reads and rewrites the mailbox's
// next UID and the account's "Email" state, so two of them in flight at once
// conflict and one of them runs again; under steady delivery to one account
// most attempts would be wasted on conflicts and retries back off into
// seconds. In turn, each append starts after the previous one committed and
// commits at the first attempt (unless another process writes the account).
//
//   Turns turns;
//   auto turn = co_await turns.take("t1\0a1");
//   ... the transaction ...
//   // the next waiter's turn begins when `turn` is destroyed
//
// A waiter that is destroyed before its turn (its task torn down) leaves the
// queue; one destroyed with a turn it never saw passes the turn on. Thread-
// safe; waiters resume on their own executors.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace mirvak::store::detail {

class Turns {
 public:
  struct Waiter;

  // Ends the turn when destroyed (or reset).
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : turns_(other.turns_), name_(std::move(other.name_)) { other.turns_ = nullptr; }
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { reset(); }
    void reset();
    bool held() const { return turns_ != nullptr; }

   private:
    friend class Turns;
    Turn(Turns* turns, std::string name) : turns_(turns), name_(std::move(name)) {}
    Turns* turns_ = nullptr;
    std::string name_;
  };

  Turns() = default;
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Waits for the turn of `name`; immediate when nobody holds it.
  boost::asio::awaitable<Turn> take(std::string name);

  // Names with a holder (for tests: a finished queue leaves nothing behind).
  std::size_t busy() const;
  // Waiters queued behind the holder of `name`.
  std::size_t waiting(const std::string& name) const;

 private:
  struct Queue {
    std::deque<std::shared_ptr<Waiter>> waiting;
  };
  // Hands the turn of `name` to its next waiter, or frees the name.
  void pass(const std::string& name);
  // A waiter that will not wait any more: out of the queue, or, when the
  // turn was already handed to it, the turn goes on to the next.
  void abandon(const std::string& name, const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mu_;
  std::map<std::string, Queue, std::less<>> queues_;  // present = held
};

}  // namespace mirvak::store::detail
