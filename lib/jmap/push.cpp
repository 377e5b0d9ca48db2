// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/admission.hpp"
#include "core/metrics.hpp"
#include "jmap/push.hpp"

#include "core/awaitable_ops.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/extract.hpp"
#include "http/sse.hpp"
#include "jmap/state.hpp"
#include "store/push/push.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>

namespace mirvak::jmap {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;

namespace {

// Tells of an account's state changes in two ways: an event stream that the HTTP layer pulls step
// by step, and a spawned task that calls a callback. eventsource checks the query, the sign-in,
// the account and the cap in that order, then moves the identity, the slot and the standing into a
// StateStream, which compares the states it reads with the text in last_. PushTask::start runs
// watch with a Control shared by handle and task; stop() sets its flag, then cancels the wait.
constexpr std::string_view kPushLog = "mirvak_jmap";

// The text is also what the stream compares to find a change, so anything put in here that varies
// while the states stay the same would send needless events.
std::string changed_json(std::string_view account_id, const PushStates& states,
                         std::span<const std::string_view> types) {
  json::object changed;
  changed[account_id] = type_state(states, types);
  json::object o;
  o["@type"] = "StateChange";
  o["changed"] = std::move(changed);
  return json::serialize(o);
}

// The stream of one GET /jmap/eventsource: one event per step. It sends a
// state when the selected types' states differ from the ones it sent last;
// a wake-up that changed none of them sends nothing. It ends once the
// sign-in of its request no longer holds (auth/standing.hpp), checked
// before each state and, while nothing changes, when it is due.
class StateStream final : public http::SseSource {
 public:
  StateStream(store::Store store, std::optional<admin::ProvisionRegistry> registry, Identity identity,
              std::vector<std::string_view> types, Slot slot, std::optional<auth::SessionStanding> standing)
      : store_(std::move(store)),
        registry_(std::move(registry)),
        identity_(std::move(identity)),
        types_(std::move(types)),
        slot_(std::move(slot)),
        standing_(std::move(standing)) {}

  // Closing after a state: subscribed, and the state of now taken as what
  // the client has, before the answer's head goes out, so the one event
  // reports the first change after it.
  awaitable<void> close_after_state() {
    close_after_state_ = true;
    // Subscribed before the read, so a change made during the read is either in last_ or announced
    // by the subscription.
    sub_.emplace(co_await store_.subscribe_push(identity_.tenant, identity_.account));
    last_ = data_of(co_await push_states(store_, registry_, identity_.tenant, identity_.account));
  }

  // One call may go round the loop many times before it has an event; nullopt ends the stream, at
  // once for an empty tenant.
  awaitable<std::optional<http::SseEvent>> next() override {
    if (identity_.tenant.empty() || done_) co_return std::nullopt;
    if (!sub_) sub_.emplace(co_await store_.subscribe_push(identity_.tenant, identity_.account));
    for (;;) {
      if (standing_) {
        // Any verdict but Good ends the stream, and done_ makes later calls end it too.
        const auth::SessionStanding::Verdict verdict = co_await standing_->check(false);
        if (verdict != auth::SessionStanding::Verdict::Good) {
          MIRVAK_INFO(kPushLog, "jmap eventsource closed: the sign-in no longer holds",
                      {"account", identity_.account_id});
          done_ = true;
          co_return std::nullopt;
        }
      }
      std::string now = data_of(co_await push_states(store_, registry_, identity_.tenant, identity_.account));
      // With no types selected nothing is ever sent, not even the first state; the loop then only
      // waits and checks the sign-in.
      if (!types_.empty() && (!last_ || now != *last_)) {
        last_ = now;
        // With closeafter "state" this event still goes out; the next call sees done_ and ends the
        // stream.
        done_ = close_after_state_;
        http::SseEvent event;
        event.event = "state";
        event.data = std::move(now);
        co_return event;
      }
      if (!standing_) {
        co_await sub_->changed();
        continue;
      }
      // A change, or the time the sign-in is due to be checked again. (The
      // task runs on a strand, as the race of changed() with a timer needs.)
      using namespace core::awaitable_ops;
      // Which of the two woke it does not matter: the loop checks the sign-in and reads the states
      // again either way, and an unchanged state sends nothing.
      asio::steady_timer due(co_await asio::this_coro::executor, standing_->due());
      (void)co_await (sub_->changed() || due.async_wait(asio::use_awaitable));
    }
  }

 private:
  std::string data_of(const PushStates& states) const {
    return changed_json(identity_.account_id, states, types_);
  }

  store::Store store_;
  std::optional<admin::ProvisionRegistry> registry_;
  Identity identity_;
  // Views, so the names they point to must outlive the stream, which runs on after eventsource has
  // returned.
  std::vector<std::string_view> types_;
  Slot slot_;  // the stream's place under the account's cap, held to the end of its task
  std::optional<auth::SessionStanding> standing_;
  bool close_after_state_ = false;
  bool done_ = false;
  // The data sent last, or the state at opening with closeafter "state"; while empty, the first
  // state read counts as new.
  std::optional<std::string> last_;
  std::optional<store::PushSub> sub_;
};

}  // namespace

std::shared_ptr<const EventSourceRuntime> EventSourceRuntime::from_env(const core::env::Source& env) {
  auto runtime = std::make_shared<EventSourceRuntime>();
  // The 8 repeats the default of max_per_account, which holds when no runtime is configured;
  // change them together.
  runtime->max_per_account = env_u32(env, "MIRVAK_JMAP_EVENTSOURCE_MAX_PER_ACCOUNT", 8);
  return runtime;
}

std::string state_change_json(std::string_view account_id, const PushStates& states,
                              std::span<const std::string_view> types) {
  return changed_json(account_id, states, types);
}

awaitable<http::Response> eventsource(const JmapState& state, http::Request& request) {
  auto params = http::query<EventSourceParams>(request);
  if (!params) co_return std::move(params).error();
  // Case matters here: "State" gets the 400, while an absent or empty value passes as "no".
  if (params->closeafter && !params->closeafter->empty() && *params->closeafter != "state" &&
      *params->closeafter != "no")
    co_return http::Response::text(400, "closeafter must be \"state\" or \"no\"");
  auto ping = eventsource_ping(params->ping);
  if (!ping) co_return http::Response::text(400, ping.error());
  auto identity = co_await authenticate(state, request);
  if (!identity) {
    // A server that could not take the request now says so (try later).
    if (identity.error().status == 503) co_return std::move(identity).error();
    co_return http::Response::empty(401);
  }
  if (params->accountId && !core::iequals(*params->accountId, identity->account_id)) {
    MIRVAK_WARN(kPushLog, "jmap eventsource for another account refused", {"authenticated", identity->account_id},
                {"claimed", *params->accountId});
    co_return http::Response::text(404, "accountNotFound");
  }
  // Static, so that all requests count in one Live; one made per request would start empty and
  // never reach the cap.
  static const auto unconfigured = std::make_shared<const EventSourceRuntime>();
  const EventSourceRuntime& runtime = state.eventsource ? *state.eventsource : *unconfigured;
  // The zero byte keeps the parts apart: without it tenant "ab" with account "c" and tenant "a"
  // with account "bc" would share one cap.
  std::string key = identity->tenant;
  key.push_back('\0');
  key += identity->account;
  auto slot = Live::acquire(runtime.live, std::move(key), runtime.max_per_account, 0);
  if (!slot) {
    // One note serves the refusals of all accounts; a line is logged only when it gives a number,
    // but each refusal gets its 503.
    static core::RefusalNote note(&core::metrics::JMAP_EVENTSOURCE_REFUSED);
    if (auto refused = note.note())
      MIRVAK_INFO(kPushLog, "jmap eventsource refused: too many open streams", {"account", identity->account_id},
                  {"refused", *refused});
    co_return http::Response::text(503, "too many open JMAP event streams");
  }
  http::SseOptions options{.keep_alive = std::chrono::seconds(15)};
  // The interval is already cut, so ping=7200 gives a ping every 3600 seconds whose data is
  // {"interval":3600}.
  if (*ping) {
    options.keep_alive = std::chrono::seconds(**ping);
    http::SseEvent event;
    event.event = "ping";
    event.data = "{\"interval\":" + std::to_string(**ping) + "}";
    options.keep_alive_event = std::move(event);
  }
  // Read now, because the identity is moved into the stream before this is needed.
  const bool empty_tenant = identity->tenant.empty();
  auto standing = co_await request_standing(state, request, *identity);
  auto stream = std::make_shared<StateStream>(state.store, state.registry, std::move(*identity),
                                              eventsource_types(params->types),
                                              std::move(*slot), std::move(standing));
  if (params->closeafter == "state" && !empty_tenant) co_await stream->close_after_state();
  co_return http::sse(std::move(stream), std::move(options));
}

// ---- PushTask ----------------------------------------------------------------------

struct PushTask::Control {
  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // emitted on `executor` only
  // Cancelling reaches the task only through its wait; the flag also stops one whose wait has just
  // completed. Atomic, as stop() may run on another thread.
  std::atomic<bool> stopped{false};
};

namespace {

// The parameters are taken by value because the coroutine outlives the call of start().
awaitable<void> watch(std::shared_ptr<PushTask::Control> control, store::Store store, std::string tenant,
                      std::string account, PushTask::Wake wake) {
  auto sub = co_await store.subscribe_push(std::move(tenant), std::move(account));
  while (!control->stopped.load()) {
    co_await sub.changed();
    // Tested again after the wait and before wake, so a stop() during the wait keeps wake from
    // being called.
    if (control->stopped.load() || !wake()) co_return;
  }
}

}  // namespace

PushTask PushTask::start(const asio::any_io_executor& executor, store::Store store, std::string tenant,
                         std::string account, Wake wake) {
  auto control = std::make_shared<Control>();
  control->executor = executor;
  asio::co_spawn(executor, watch(control, std::move(store), std::move(tenant), std::move(account), std::move(wake)),
                 asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {}));
  return PushTask(std::move(control));
}

// Does nothing on a handle already stopped or moved from, as control_ is then null.
void PushTask::stop() {
  if (!control_) return;
  auto control = std::move(control_);
  control->stopped.store(true);
  // The signal is not thread-safe, hence the dispatch to the task's executor; the lambda keeps
  // control alive until then. Terminal is the kind a spawned coroutine accepts by default.
  asio::dispatch(control->executor,
                 [control] { control->signal.emit(asio::cancellation_type::terminal); });
}

PushTask& PushTask::operator=(PushTask&& other) noexcept {
  if (this != &other) {
    // The old task holds its own reference to its Control, so replacing the pointer without stop()
    // would leave it running.
    stop();
    control_ = std::move(other.control_);
  }
  return *this;
}

PushTask::~PushTask() { stop(); }

}  // namespace mirvak::jmap
