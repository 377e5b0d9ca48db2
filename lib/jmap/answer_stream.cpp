#include "jmap/answer_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iterator>
#include <stdexcept>
#include <tuple>

namespace mirvak::jmap {

namespace {

// Texts below this size are joined with their neighbours into one piece of
// the body rather than sent as pieces of their own.
constexpr std::size_t kSmallText = 16 * 1024;

}  // namespace

AnswerStream::AnswerStream(const boost::asio::any_io_executor& executor) : bell_(executor, 1) {}

void AnswerStream::prepare(Around around) {
  {
    std::lock_guard lock(mutex_);
    if (prepared_ || state_ != State::waiting) return;
    prepared_ = true;
    if (!answer_open_) {
      around_ = std::move(around);
      return;
    }
  }
  begin(std::move(around));
}

bool AnswerStream::open(std::string first) {
  Around around;
  {
    std::lock_guard lock(mutex_);
    if (answer_open_ || state_ != State::waiting || dispatch_ended_) return false;
    answer_open_ = true;
    queue_.push_front(std::move(first));
    if (!prepared_) return true;
    around = std::move(around_);
    around_ = nullptr;
  }
  begin(std::move(around));
  return true;
}

void AnswerStream::begin(Around around) {
  // The earlier answers are complete and nothing else touches them now.
  std::vector<std::string> before;
  std::string after;
  bool written = true;
  try {
    std::tie(before, after) = around();
  } catch (...) {
    written = false;
  }
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return;
    if (!written) {
      // The answer cannot be put in its Response: the body is cut.
      queue_.clear();
      state_ = State::failed;
    } else {
      queue_.insert(queue_.begin(), std::make_move_iterator(before.begin()), std::make_move_iterator(before.end()));
      closing_ = std::move(after);
      state_ = State::open;
      if (completed_) {
        queue_.push_back(std::move(closing_));
        state_ = State::finished;
      }
    }
  }
  ring();
}

void AnswerStream::push(std::string text) {
  if (text.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (!answer_open_ || (state_ != State::waiting && state_ != State::open)) return;
    queue_.push_back(std::move(text));
  }
  ring();
}

bool AnswerStream::opened() const {
  std::lock_guard lock(mutex_);
  return state_ != State::waiting || answer_open_;
}

bool AnswerStream::ended() const {
  std::lock_guard lock(mutex_);
  return state_ == State::finished && queue_.empty();
}

void AnswerStream::complete() {
  {
    std::lock_guard lock(mutex_);
    if (!answer_open_ || completed_) return;
    completed_ = true;
    if (state_ != State::open) return;  // ends as it begins (or not at all)
    queue_.push_back(std::move(closing_));
    state_ = State::finished;
  }
  ring();
}

void AnswerStream::finish() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::open) {
      // Opened but never begun: it cannot be completed.
      if (state_ == State::waiting && answer_open_) {
        queue_.clear();
        state_ = State::failed;
      }
      return;
    }
    queue_.push_back(std::move(closing_));
    state_ = State::finished;
  }
  ring();
}

void AnswerStream::fail() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::open && !(state_ == State::waiting && answer_open_)) return;
    queue_.clear();
    state_ = State::failed;
  }
  ring();
}

void AnswerStream::dispatch_ended() {
  {
    std::lock_guard lock(mutex_);
    dispatch_ended_ = true;
    around_ = nullptr;  // what it writes of is gone with the dispatcher
    // A stream the route neither finished nor failed is not complete.
    if (state_ == State::open || (state_ == State::waiting && answer_open_)) {
      queue_.clear();
      state_ = State::failed;
    }
  }
  ring();
}

void AnswerStream::ring() { (void)bell_.try_send(boost::system::error_code{}, true); }

boost::asio::awaitable<void> AnswerStream::wait_ring() {
  auto [ec, rung] = co_await bell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)rung;
  if (ec) throw std::runtime_error("the answer's stream was abandoned");
}

boost::asio::awaitable<void> AnswerStream::wait_begun() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::waiting || dispatch_ended_) co_return;
    }
    co_await wait_ring();
  }
}

boost::asio::awaitable<std::optional<std::string>> AnswerStream::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::failed) throw std::runtime_error("the answer failed after its first bytes were sent");
      if (!queue_.empty()) {
        std::string out = std::move(queue_.front());
        queue_.pop_front();
        // Small texts go with what follows them, and what follows a large
        // one goes with it when it is small.
        while (!queue_.empty() && (out.size() < kSmallText ? queue_.front().size() < kSmallText || out.empty()
                                                           : queue_.front().size() < kSmallText)) {
          out += queue_.front();
          queue_.pop_front();
        }
        co_return out;
      }
      if (state_ == State::finished) co_return std::nullopt;
    }
    co_await wait_ring();
  }
}

}  // namespace mirvak::jmap
