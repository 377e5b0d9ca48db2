// Channels between tasks, safe across threads.
//
// Channel<T>: a bounded multi-producer, multi-consumer queue.
//
//   net::Channel<Job> jobs(executor, 64);          // holds at most 64 jobs
//   co_await jobs.async_send({}, job, use_awaitable);  // waits while full
//   if (!jobs.try_send({}, job)) ...                // full or closed: drop
//   auto job = co_await jobs.async_receive(use_awaitable);
//   jobs.close();                                   // receivers get channel_closed
//
// T must be default-constructible (a receive on a closed channel completes
// with a default value beside the error). Closing drops buffered values.
//
// make_reply<T>: a one-shot reply from a worker to the task that asked.
//
//   auto [reply, answer] = net::make_reply<Outcome>(executor);
//   co_await queue.async_send({}, Request{..., std::move(reply)}, use_awaitable);
//   std::optional<Outcome> outcome = co_await answer.receive();  // none: no reply
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace mirvak::net {

template <class T>
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

template <class T>
class ReplyReceiver;

// The sending half of a one-shot reply. Sending happens at most once;
// dropping it unsent wakes the receiver with "no reply", so a worker that
// fails or is torn down never leaves its requester waiting.
template <class T>
class ReplySender {
 public:
  ReplySender(ReplySender&& other) noexcept
      : channel_(std::move(other.channel_)), sent_(other.sent_) {}
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      abandon();
      channel_ = std::move(other.channel_);
      sent_ = other.sent_;
    }
    return *this;
  }
  ~ReplySender() { abandon(); }

  // Delivers `value`. False when a reply was already sent or the receiver is
  // gone; never waits.
  bool send(T value) {
    if (!channel_ || sent_) return false;
    sent_ = channel_->try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
    return sent_;
  }

  // False once the receiver has been dropped or has stopped waiting.
  bool receiver_waiting() const { return channel_ && channel_->is_open(); }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply(const boost::asio::any_io_executor&);
  using Inner = Channel<std::optional<T>>;

  explicit ReplySender(std::shared_ptr<Inner> channel) : channel_(std::move(channel)) {}

  void abandon() {
    if (channel_ && !sent_) channel_->close();
    channel_.reset();
  }

  std::shared_ptr<Inner> channel_;
  bool sent_ = false;
};

// The receiving half of a one-shot reply.
template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      if (channel_) channel_->close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  // Tells the sender that nobody waits any more.
  ~ReplyReceiver() {
    if (channel_) channel_->close();
  }

  // Waits for the reply. None when the sender was dropped without replying,
  // when the wait was cancelled, or on a second call.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (auto ready = try_receive()) co_return std::move(*ready);
    if (!channel_) co_return std::nullopt;
    auto [ec, value] = co_await channel_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    channel_->close();
    if (ec) co_return std::nullopt;
    co_return std::move(value);
  }
  // The reply when it has come (or when none can come any more), taken at
  // once on the caller's thread; nothing while it is still awaited.
  std::optional<std::optional<T>> try_receive() {
    if (!channel_) return std::optional<std::optional<T>>(std::in_place);
    std::optional<std::optional<T>> out;
    channel_->try_receive([&](boost::system::error_code ec, std::optional<T> value) {
      out.emplace();
      if (!ec) *out = std::move(value);
    });
    if (!out && !channel_->is_open()) out.emplace();
    if (out) {
      channel_->close();
      channel_.reset();
    }
    return out;
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply(const boost::asio::any_io_executor&);
  using Inner = Channel<std::optional<T>>;

  explicit ReplyReceiver(std::shared_ptr<Inner> channel) : channel_(std::move(channel)) {}

  std::shared_ptr<Inner> channel_;
};

// A connected pair for one reply; the receiver completes on `executor`
// unless its awaiting coroutine says otherwise.
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply(const boost::asio::any_io_executor& executor) {
  auto channel = std::make_shared<Channel<std::optional<T>>>(executor, 1);
  return {ReplySender<T>(channel), ReplyReceiver<T>(channel)};
}

}  // namespace mirvak::net
