#include "http/sse.hpp"

#include "core/awaitable_ops.hpp"
#include "net/channel.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace mirvak::http {

namespace asio = boost::asio;

std::string SseEvent::serialize() const {
  std::string out;
  auto field = [&](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += '\n';
  };
  auto lines = [&](std::string_view name, std::string_view value) {
    for (;;) {
      auto nl = value.find('\n');
      auto line = value.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      field(name, line);
      if (nl == std::string_view::npos) break;
      value.remove_prefix(nl + 1);
    }
  };
  if (!comment.empty()) lines("", comment);
  if (!event.empty()) lines("event", event);
  if (!data.empty()) lines("data", data);
  if (!id.empty()) lines("id", id);
  if (retry_ms) field("retry", std::to_string(*retry_ms));
  if (out.empty()) out = ":\n";
  out += '\n';
  return out;
}

namespace {

using Events = net::Channel<std::optional<SseEvent>>;

// What the producer task and the body share. The task's completion handler
// holds it too, so the cancellation signal the task's slot is bound to lives
// until the task has ended, however early the body goes; the signal is only
// emitted on the task's strand, never beside the task on another thread.
struct Producer {
  explicit Producer(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), events(strand, 1) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted on `strand` only
  Events events;
};

asio::awaitable<void> produce(std::shared_ptr<SseSource> source, std::shared_ptr<Producer> producer) {
  for (;;) {
    std::optional<SseEvent> ev;
    try {
      ev = co_await source->next();
    } catch (const std::exception&) {
      ev.reset();
    }
    const bool end = !ev;
    auto [ec] = co_await producer->events.async_send({}, std::move(ev), asio::as_tuple(asio::use_awaitable));
    if (ec || end) co_return;
  }
}

class SseBody final : public BodySource {
 public:
  SseBody(std::shared_ptr<SseSource> source, SseOptions options)
      : source_(std::move(source)), options_(std::move(options)) {}

  ~SseBody() override {
    if (!producer_) return;
    // A send the task waits in fails at once; the rest of its step is
    // cancelled on its own strand. Either way it ends and drops the source.
    producer_->events.close();
    asio::dispatch(producer_->strand,
                   [producer = producer_] { producer->signal.emit(asio::cancellation_type::terminal); });
  }

  asio::awaitable<std::optional<std::string>> next() override {
    using namespace mirvak::core::awaitable_ops;
    if (done_) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    if (!producer_) {
      producer_ = std::make_shared<Producer>(ex);
      asio::co_spawn(producer_->strand, produce(std::move(source_), producer_),
                     asio::bind_cancellation_slot(producer_->signal.slot(),
                                                  [producer = producer_](std::exception_ptr) {}));
    }
    Events& events = producer_->events;
    if (options_.keep_alive.count() <= 0) {
      auto [ec, ev] = co_await events.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || !ev) {
        done_ = true;
        co_return std::nullopt;
      }
      co_return ev->serialize();
    }
    asio::steady_timer timer(ex, options_.keep_alive);
    // An event (or the end) the receive took counts even when the keep-alive
    // fell due at the same moment: it is never dropped for a ping.
    auto [received, _] = co_await first_keeping_both(events.async_receive(asio::as_tuple(asio::use_awaitable)),
                                                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (received) {
      auto& [ec, ev] = *received;
      if (!ec && ev) co_return ev->serialize();
      if (ec != asio::experimental::error::channel_cancelled && ec != asio::error::operation_aborted) {
        // The end, or a channel closed under it.
        done_ = true;
        co_return std::nullopt;
      }
    }
    if (options_.keep_alive_event) co_return options_.keep_alive_event->serialize();
    co_return ":" + options_.keep_alive_text + "\n\n";
  }

  // An event stream that ended lets its connection go: the client learns of
  // the end at once and holds nothing of the server after it.
  bool closes_connection() const override { return done_; }

 private:
  std::shared_ptr<SseSource> source_;
  SseOptions options_;
  std::shared_ptr<Producer> producer_;
  bool done_ = false;
};

}  // namespace

Response sse(std::shared_ptr<SseSource> source, SseOptions options) {
  auto r = Response::streamed(200, "text/event-stream", std::make_shared<SseBody>(std::move(source), std::move(options)));
  r.headers.add("cache-control", "no-cache");
  return r;
}

}  // namespace mirvak::http
