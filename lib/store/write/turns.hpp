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
// A holder may hand the next waiter a note with the turn (`pass_on`): the
// append hands the version its commit applied at, so that the next append
// reads at it instead of asking the database for a current read version,
// and what that commit left in the counters, so that the next append to the
// same mailbox need not read them where it reads at exactly that version.
// The note reaches only a waiter the turn goes to straight from that
// holder; a turn taken when nobody held it comes without one.
//
// A waiter that is destroyed before its turn (its task torn down) leaves the
// queue; one destroyed with a turn it never saw passes the turn on, with the
// note it was handed. Thread-safe; waiters resume on their own executors.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mirvak::store::detail {

class Turns {
 public:
  struct Waiter;

  // What a holder hands on with its turn: the version its commit applied at
  // on the database `db` (an identity only, never dereferenced), and when it
  // was handed.
  struct Note {
    const void* db = nullptr;
    std::int64_t version = -1;
    std::chrono::steady_clock::time_point at{};
    // The counters as that commit left them, when `mailbox` is set: the next
    // UID of `mailbox` and the account's "Email" state.
    std::optional<std::string> mailbox;
    std::uint64_t next_uid = 0;
    std::uint64_t state = 0;
    // When the chain of holders last swept the account's old markers.
    std::chrono::steady_clock::time_point swept_at{};
  };

  // Ends the turn when destroyed (or reset).
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept
        : turns_(other.turns_), name_(std::move(other.name_)), note_(std::move(other.note_)) {
      other.turns_ = nullptr;
    }
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { reset(); }
    // Ends the turn; the next waiter gets it without a note.
    void reset();
    // Ends the turn, handing `note` to the next waiter (dropped when nobody
    // waits).
    void pass_on(Note note);
    bool held() const { return turns_ != nullptr; }
    // The note the previous holder handed on with this turn, if any.
    const std::optional<Note>& note() const { return note_; }

   private:
    friend class Turns;
    Turn(Turns* turns, std::string name, std::optional<Note> note)
        : turns_(turns), name_(std::move(name)), note_(std::move(note)) {}
    Turns* turns_ = nullptr;
    std::string name_;
    std::optional<Note> note_;
  };

  Turns() = default;
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Waits for the turn of `name`; immediate when nobody holds it. A wait
  // cancelled before the turn came leaves the queue and throws
  // boost::system::system_error (operation_aborted).
  boost::asio::awaitable<Turn> take(std::string name);

  // Names with a holder (for tests: a finished queue leaves nothing behind).
  std::size_t busy() const;
  // Waiters queued behind the holder of `name`.
  std::size_t waiting(const std::string& name) const;

 private:
  struct Queue {
    std::deque<std::shared_ptr<Waiter>> waiting;
  };
  // Hands the turn of `name` (with `note`) to its next waiter, or frees the
  // name.
  void pass(const std::string& name, std::optional<Note> note);
  // A waiter that will not wait any more: out of the queue, or, when the
  // turn was already handed to it, the turn goes on to the next.
  void abandon(const std::string& name, const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mu_;
  std::map<std::string, Queue, std::less<>> queues_;  // present = held
};

}  // namespace mirvak::store::detail
