// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/push.hpp"

#include "core/log.hpp"
#include "http/extract.hpp"
#include "http/sse.hpp"
#include "jmap/state.hpp"
#include "store/push/push.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>

namespace mirvak::jmap {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;

void form_fields(http::FormFields& f, EventSourceParams& p) {
  f.optional("accountId", p.accountId);
  f.optional("types", p.types);
  f.optional("closeafter", p.closeafter);
  f.optional("ping", p.ping);
}

namespace {

constexpr std::string_view kLog = "mirvak_jmap";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

json::object changed_of(std::string_view account_id, std::string_view state) {
  json::object changed;
  changed[account_id] = type_state(state);
  return changed;
}

// The stream of one GET /jmap/eventsource: one event per step.
class StateStream final : public http::SseSource {
 public:
  StateStream(store::Store store, Identity identity) : store_(std::move(store)), identity_(std::move(identity)) {}

  awaitable<std::optional<http::SseEvent>> next() override {
    if (identity_.tenant.empty()) co_return std::nullopt;
    if (!sub_) sub_.emplace(co_await store_.subscribe_push(identity_.tenant, identity_.account));
    std::string now = co_await state_of(store_, identity_.tenant, identity_.account);
    if (last_ && now == *last_) {
      co_await sub_->changed();
      now = co_await state_of(store_, identity_.tenant, identity_.account);
    }
    last_ = now;
    http::SseEvent event;
    event.event = "state";
    event.data = eventsource_data(identity_.account_id, now);
    co_return event;
  }

 private:
  store::Store store_;
  Identity identity_;
  std::optional<std::string> last_;
  std::optional<store::PushSub> sub_;
};

}  // namespace

std::string eventsource_data(std::string_view account_id, std::string_view state) {
  json::object o;
  o["changed"] = changed_of(account_id, state);
  return json::serialize(o);
}

std::string state_change_json(std::string_view account_id, std::string_view state) {
  json::object o;
  o["@type"] = "StateChange";
  o["changed"] = changed_of(account_id, state);
  return json::serialize(o);
}

awaitable<http::Response> eventsource(const JmapState& state, http::Request& request) {
  auto params = http::query<EventSourceParams>(request);
  if (!params) co_return std::move(params).error();
  auto identity = co_await authenticate(state, request);
  if (!identity) co_return http::Response::empty(401);
  if (params->accountId && !ascii_iequals(*params->accountId, identity->account_id)) {
    MIRVAK_WARN(kLog, "jmap eventsource for another account refused", {"authenticated", identity->account_id},
                {"claimed", *params->accountId});
    co_return http::Response::text(404, "accountNotFound");
  }
  co_return http::sse(std::make_shared<StateStream>(state.store, std::move(*identity)),
                      http::SseOptions{.keep_alive = std::chrono::seconds(15)});
}

// ---- PushTask ----------------------------------------------------------------------

struct PushTask::Control {
  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // emitted on `executor` only
  std::atomic<bool> stopped{false};
};

namespace {

awaitable<void> watch(std::shared_ptr<PushTask::Control> control, store::Store store, std::string tenant,
                      std::string account, PushTask::Wake wake) {
  auto sub = co_await store.subscribe_push(std::move(tenant), std::move(account));
  while (!control->stopped.load()) {
    co_await sub.changed();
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

void PushTask::stop() {
  if (!control_) return;
  auto control = std::move(control_);
  control->stopped.store(true);
  asio::dispatch(control->executor,
                 [control] { control->signal.emit(asio::cancellation_type::terminal); });
}

PushTask& PushTask::operator=(PushTask&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
  }
  return *this;
}

PushTask::~PushTask() { stop(); }

}  // namespace mirvak::jmap
