// Push of an account's state changes: the event stream of GET
// /jmap/eventsource and the watcher task behind WebSocket push.
//
// Both learn of changes through the store's push subscription
// (Store::subscribe_push: NATS when the store has a bus, else a watch on the
// account's "Email" state counter) and re-read the state string after every
// wake-up; a lost notice costs a delay, a spurious one a needless read.
#pragma once

#include "http/message.hpp"
#include "jmap/jmap.hpp"
#include "store/store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::jmap {

// The query of GET /jmap/eventsource; each parameter at most once. Only
// accountId has an effect: every stream reports Email and Quota, never
// closes after an event and sends no ping events.
struct EventSourceParams {
  std::optional<std::string> accountId;
  std::optional<std::string> types;
  std::optional<std::string> closeafter;
  std::optional<std::string> ping;
};

// GET /jmap/eventsource: 400 for a query the reader refuses, 401 (empty)
// for any authentication failure, 404 "accountNotFound" for another
// account, else a "text/event-stream" of "state" events: the current state
// at once, then one per change, with a ":" comment after 15 quiet seconds.
boost::asio::awaitable<http::Response> eventsource(const JmapState& state, http::Request& request);

// The data of a "state" event: {"changed":{account id:{"Email":s,"Quota":s}}}.
std::string eventsource_data(std::string_view account_id, std::string_view state);

// {"@type":"StateChange","changed":{account id:{"Email":s,"Quota":s}}}.
std::string state_change_json(std::string_view account_id, std::string_view state);

// A running watcher of one account's change notices. After every wake-up of
// its subscription it calls `wake`, which must not wait; `wake` answering
// false (its receiver is gone) ends the task. Destroying the handle stops
// the task: it is cancelled at its wait and never calls `wake` again.
class PushTask {
 public:
  using Wake = std::function<bool()>;

  static PushTask start(const boost::asio::any_io_executor& executor, store::Store store, std::string tenant,
                        std::string account, Wake wake);

  PushTask(PushTask&&) noexcept = default;
  PushTask& operator=(PushTask&&) noexcept;
  ~PushTask();

  struct Control;

 private:
  explicit PushTask(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  void stop();
  std::shared_ptr<Control> control_;
};

}  // namespace mirvak::jmap
