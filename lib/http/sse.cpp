#include "http/sse.hpp"

#include "net/channel.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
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

asio::awaitable<void> produce(std::shared_ptr<SseSource> source, std::shared_ptr<Events> events) {
  for (;;) {
    std::optional<SseEvent> ev;
    try {
      ev = co_await source->next();
    } catch (const std::exception&) {
      ev.reset();
    }
    const bool end = !ev;
    auto [ec] = co_await events->async_send({}, std::move(ev), asio::as_tuple(asio::use_awaitable));
    if (ec || end) co_return;
  }
}

class SseBody final : public BodySource {
 public:
  SseBody(std::shared_ptr<SseSource> source, SseOptions options)
      : source_(std::move(source)), options_(std::move(options)) {}

  ~SseBody() override {
    signal_.emit(asio::cancellation_type::all);
    if (events_) events_->close();
  }

  asio::awaitable<std::optional<std::string>> next() override {
    using namespace asio::experimental::awaitable_operators;
    if (done_) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    if (!events_) {
      events_ = std::make_shared<Events>(ex, 1);
      asio::co_spawn(ex, produce(std::move(source_), events_),
                     asio::bind_cancellation_slot(signal_.slot(), asio::detached));
    }
    if (options_.keep_alive.count() <= 0) {
      auto [ec, ev] = co_await events_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || !ev) {
        done_ = true;
        co_return std::nullopt;
      }
      co_return ev->serialize();
    }
    asio::steady_timer timer(ex, options_.keep_alive);
    auto got = co_await (events_->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1) co_return ":" + options_.keep_alive_text + "\n\n";
    auto& [ec, ev] = std::get<0>(got);
    if (ec || !ev) {
      done_ = true;
      co_return std::nullopt;
    }
    co_return ev->serialize();
  }

 private:
  std::shared_ptr<SseSource> source_;
  SseOptions options_;
  std::shared_ptr<Events> events_;
  asio::cancellation_signal signal_;
  bool done_ = false;
};

}  // namespace

Response sse(std::shared_ptr<SseSource> source, SseOptions options) {
  auto r = Response::streamed(200, "text/event-stream", std::make_shared<SseBody>(std::move(source), std::move(options)));
  r.headers.add("cache-control", "no-cache");
  return r;
}

}  // namespace mirvak::http
