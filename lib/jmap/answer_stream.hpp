// A Response whose last answer goes out while it is still being made.
//
// When a Request's last call is one that may send its answer in pieces (an
// Email/get of many messages with their body values), the API route hands
// the dispatcher an AnswerStream and sends the Response as a streamed body
// (HTTP/1.1 chunked, HTTP/2 DATA frames) once the answer has begun:
//
//   the dispatcher  prepare(), once every earlier call has finished: how the
//                   Response's text before and after the last answer is
//                   written (the earlier answers, the call id, "createdIds",
//                   "sessionState");
//   the handler     open(first text of its answer), push(more)...;
//   the route       finish() when the call succeeded, fail() when it did not,
//                   dispatch_ended() in every case;
//   the body        next() until it gives none.
//
// The body begins once both the handler has opened the stream and the
// dispatcher has prepared it, whichever comes second (what the handler
// pushes meanwhile waits behind its first text). A call that fails before it
// opened the stream answers as every call does
// (its method error in a whole Response). One that fails after bytes went
// out cannot take them back: the body is then cut (next() throws), which the
// HTTP layer turns into a response without its last chunk and a closed
// connection (HTTP/1.1) or a reset stream (HTTP/2), never into a complete
// Response. Every member is safe to call from any thread.
#pragma once

#include "net/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirvak::jmap {

class AnswerStream {
 public:
  // The Response's text before the last answer (in pieces, in order) and
  // the text after it.
  using Around = std::function<std::pair<std::vector<std::string>, std::string>()>;

  // The waiting side (next(), wait_begun()) runs on `executor`.
  explicit AnswerStream(const boost::asio::any_io_executor& executor);

  // The dispatcher, once every call before the last has finished: the text
  // around the last answer, written when the body begins (and not at all
  // unless the handler opens the stream).
  void prepare(Around around);
  // The handler: the first text of its answer, after the Response's text
  // before it. False (nothing taken) once the dispatcher has returned.
  bool open(std::string first);
  // More of the answer, in order; only after open().
  void push(std::string text);
  // The handler, after its last push: its answer is whole, so the body may
  // end (the Response's closing text after it) without waiting for the
  // dispatcher to return; once the body has begun, at once, or else as it
  // begins. The route's finish() or fail() then changes nothing.
  void complete();
  // Whether the handler opened the stream: the answer is then the stream's
  // alone, to be finished or failed.
  bool opened() const;
  // Whether everything of the body has been taken (next() gives none).
  bool ended() const;

  // The route: the answer is complete (the Response's closing text follows
  // it and the body ends), or it failed (the body is cut). Only once opened;
  // neither changes a body that complete() ended.
  void finish();
  void fail();
  // The route: the dispatcher has returned (or thrown), opened or not.
  void dispatch_ended();

  // Waits until the body has begun (or failed) or the dispatcher returned,
  // whichever is first.
  boost::asio::awaitable<void> wait_begun();
  // The body's next text (what has come since the last one, joined when it
  // is small); none once it is finished. Throws once it failed.
  boost::asio::awaitable<std::optional<std::string>> next();

 private:
  enum class State { waiting, open, finished, failed };
  // Writes the text before the answer in front of it and begins the body;
  // called by whichever of open() and prepare() comes second, unlocked.
  void begin(Around around);
  void ring();
  boost::asio::awaitable<void> wait_ring();

  mutable std::mutex mutex_;  // guards what follows
  State state_ = State::waiting;
  bool dispatch_ended_ = false;
  bool answer_open_ = false;  // open() was called
  bool prepared_ = false;     // prepare() was called
  bool completed_ = false;    // complete() was called
  Around around_;
  std::string closing_;
  std::deque<std::string> queue_;
  // Rung after every change; one pending ring covers them all.
  net::Channel<bool> bell_;
};

}  // namespace mirvak::jmap
