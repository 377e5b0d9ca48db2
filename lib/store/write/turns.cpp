// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "store/write/turns.hpp"

#include "core/wakeup.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace mirvak::store::detail {

namespace asio = boost::asio;

// Shared by the queue and the waiting coroutine, so it stays alive for the one that still uses it
// after the other lets go.
struct Turns::Waiter {
  core::Wakeup wakeup;  // fired when the turn is granted
  bool granted = false;  // under Turns::mu_
  std::optional<Note> note;  // handed with the turn; under Turns::mu_
};

Turns::Turn& Turns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // The turn held so far must be ended before its fields are overwritten, or its name would stay
    // held and its waiters would not be woken.
    reset();
    turns_ = other.turns_;
    name_ = std::move(other.name_);
    note_ = std::move(other.note_);
    other.turns_ = nullptr;
  }
  return *this;
}

void Turns::Turn::reset() {
  if (turns_ == nullptr) return;
  Turns* turns = turns_;
  // Cleared before the turn is passed, so a later reset or the destructor does nothing and the
  // turn cannot be ended twice.
  turns_ = nullptr;
  turns->pass(name_, std::nullopt);
}

void Turns::Turn::pass_on(Note note) {
  if (turns_ == nullptr) return;
  Turns* turns = turns_;
  turns_ = nullptr;
  turns->pass(name_, std::move(note));
}

void Turns::pass(const std::string& name, std::optional<Note> note) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(name);
  if (it == queues_.end()) return;
  if (it->second.waiting.empty()) {
    // Removing the entry is what frees the name; the note is dropped with it. When someone waits,
    // the entry stays, so a newcomer cannot overtake the new holder.
    queues_.erase(it);
    return;
  }
  std::shared_ptr<Waiter> next = std::move(it->second.waiting.front());
  it->second.waiting.pop_front();
  next->granted = true;
  next->note = std::move(note);
  // Never waits; the waiter resumes on its own executor.
  next->wakeup.notify();
}

void Turns::abandon(const std::string& name, const std::shared_ptr<Waiter>& waiter) {
  std::optional<Note> note;
  {
    std::lock_guard lock(mu_);
    // `granted` is read under the same mutex that pass() sets it under, so the waiter is either
    // still queued and removed here, or already owns a turn that must go on.
    if (!waiter->granted) {
      auto it = queues_.find(name);
      if (it != queues_.end()) {
        auto& q = it->second.waiting;
        q.erase(std::remove(q.begin(), q.end(), waiter), q.end());
      }
      return;
    }
    note = std::move(waiter->note);
  }
  // Called after the lock is released, because pass() locks the same non-recursive mutex.
  pass(name, std::move(note));
}

asio::awaitable<Turns::Turn> Turns::take(std::string name) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    // Testing and claiming the name are one step under the lock, so two callers cannot both find
    // it free.
    auto [it, fresh] = queues_.try_emplace(name);
    if (!fresh) {
      waiter = std::make_shared<Waiter>();
      it->second.waiting.push_back(waiter);
    }
  }
  if (!waiter) co_return Turn(this, std::move(name), std::nullopt);
  // Leaves the queue (or passes an unseen turn on) if this task is destroyed
  // or its wait cancelled while it waits.
  struct Leave {
    Turns* turns;
    const std::string& name;
    const std::shared_ptr<Waiter>& waiter;
    bool armed = true;
    ~Leave() {
      if (armed) turns->abandon(name, waiter);
    }
  } leave{this, name, waiter};
  const bool granted = co_await waiter->wakeup.wait();
  // The throw destroys `leave` while it is still armed, which takes the waiter out of the queue.
  if (!granted) throw boost::system::system_error(asio::error::operation_aborted);
  // From here the returned Turn is responsible for ending the turn; left armed, the guard would
  // pass it on a second time.
  leave.armed = false;
  std::optional<Note> note;
  {
    std::lock_guard lock(mu_);
    note = std::move(waiter->note);
  }
  co_return Turn(this, std::move(name), std::move(note));
}

std::size_t Turns::busy() const {
  std::lock_guard lock(mu_);
  return queues_.size();
}

std::size_t Turns::waiting(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = queues_.find(name);
  return it == queues_.end() ? 0 : it->second.waiting.size();
}

}  // namespace mirvak::store::detail
