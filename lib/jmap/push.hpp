// Push of an account's state changes: the event stream of GET
// /jmap/eventsource and the watcher task behind WebSocket push.
//
// Both learn of changes through the store's push subscription
// (Store::subscribe_push: NATS when the store has a bus, else a watch on the
// account's state counters and provisioning record) and re-read the push
// states (state.hpp) after every wake-up; a lost notice costs a delay, a
// spurious one a needless read.
#pragma once

#include "http/extract.hpp"
#include "http/message.hpp"
#include "core/env.hpp"
#include "jmap/jmap.hpp"
#include "jmap/state.hpp"
#include "jmap/websocket.hpp"
#include "store/store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::jmap {

// The query of GET /jmap/eventsource; each parameter at most once.
//   types       "*", empty or absent: every push type (state.hpp); else a
//               comma-separated list of type names, those that are not push
//               types left out (none left: no state events)
//   closeafter  "no" (the default; also empty): the stream stays open;
//               "state": it ends after its first state event, which reports
//               the first change after the answer's head (none at once)
//   ping        seconds; 0 (the default; also empty): none; else a "ping"
//               event with the data {"interval":N} after N seconds without
//               an event (N at most 3600), in place of the ":" comment
struct EventSourceParams {
  std::optional<std::string> accountId;
  std::optional<std::string> types;
  std::optional<std::string> closeafter;
  std::optional<std::string> ping;
};

// Reads the query into EventSourceParams (http::query).
void form_fields(http::FormFields& f, EventSourceParams& p);

// The longest ping interval a stream uses; longer ones are cut to it.
inline constexpr std::uint32_t kMaxPingSecs = 3600;

// The push types a "types" parameter selects (state.hpp's push_types of
// its comma-separated names; every push type for "*", empty or absent).
std::vector<std::string_view> eventsource_types(const std::optional<std::string>& types);
// A "ping" parameter: none for absent, empty or 0, else the interval (cut
// to kMaxPingSecs); an error for anything but decimal digits.
std::expected<std::optional<std::uint32_t>, std::string> eventsource_ping(const std::optional<std::string>& ping);

// The open event streams per account, capped like WebSocket sessions:
// MIRVAK_JMAP_EVENTSOURCE_MAX_PER_ACCOUNT (default 8; 0: no cap). A stream
// holds its place until its task has ended.
struct EventSourceRuntime {
  std::uint32_t max_per_account = 8;
  std::shared_ptr<Live> live = std::make_shared<Live>();

  static std::shared_ptr<const EventSourceRuntime> from_env(const core::env::Source& env);
};

// GET /jmap/eventsource: 400 for a query the reader refuses (or a
// closeafter other than "state" and "no", a ping that is not a number of
// seconds), 401 (empty) for any authentication failure, 404
// "accountNotFound" for another account, 503 when the account has its cap
// of open streams, else a "text/event-stream" of "state" events whose data
// is a StateChange object: the current state at once (but with closeafter
// "state"), then one per change of the selected types, with a ":" comment
// (or the ping event) after 15 quiet seconds (the ping interval).
boost::asio::awaitable<http::Response> eventsource(const JmapState& state, http::Request& request);

// {"@type":"StateChange","changed":{account id: type_state(states, types)}}.
std::string state_change_json(std::string_view account_id, const PushStates& states,
                              std::span<const std::string_view> types = kPushTypes);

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
