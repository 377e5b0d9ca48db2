// Server-sent events: a response whose body is an endless (or ending)
// stream of events, with keep-alive comments while nothing happens.
//
//   class States : public http::SseSource {
//     awaitable<std::optional<http::SseEvent>> next() override { ... co_return event; }
//   };
//   co_return http::sse(std::make_shared<States>(...), {.keep_alive = std::chrono::seconds(15)});
//
// The response has status 200, content type "text/event-stream" and
// "cache-control: no-cache". An event is written as its fields, one per
// line, then an empty line: ": <comment>", "event: <name>", one "data:
// <line>" per line of the data, "id: <id>", "retry: <ms>" (fields left
// empty are left out). When keep_alive passes without an event, the comment
// ":<keep_alive_text>" and an empty line are sent; the wait restarts after
// every event or comment. With keep_alive_event set, that event is sent in
// the comment's place (a "ping" event, say). The source's next() runs in a
// task of its own, on a strand of the connection's executor; when the client
// goes away that task is cancelled on its strand and ends with the source,
// which it owns. The task owns what it waits with: a response body dropped
// while next() still waits leaves nothing behind that the task touches.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mirvak::http {

struct SseEvent {
  std::string event;
  std::string data;
  std::string id;
  std::optional<std::uint64_t> retry_ms{};
  std::string comment{};

  // The event as it goes on the wire, final empty line included.
  std::string serialize() const;
};

class SseSource {
 public:
  virtual ~SseSource() = default;
  // The next event; none ends the stream.
  virtual boost::asio::awaitable<std::optional<SseEvent>> next() = 0;
};

struct SseOptions {
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};  // 0: no keep-alive comments
  std::string keep_alive_text{};
  std::optional<SseEvent> keep_alive_event{};  // sent instead of the comment when set
};

Response sse(std::shared_ptr<SseSource> source, SseOptions options = {});

}  // namespace mirvak::http
