#include "store/push/push.hpp"

#include <nats/nats.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "kv/database.hpp"
#include "store/dav/dav.hpp"
#include "net/blocking.hpp"
#include "net/channel.hpp"
#include "net/deadline.hpp"
#include "net/spawn.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::store {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view kTarget = "mirvak_store::push";

// At most this many subjects go to the client in one hand-off to its threads.
constexpr std::size_t kPublishBatch = 512;

// The client's text for a status, with the calling thread's detail when the
// library left one.
NatsError nats_error(natsStatus status) {
  NatsError e;
  e.text = natsStatus_GetText(status);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail != nullptr && *detail != '\0' && e.text != detail) e.text += std::string(": ") + detail;
  e.timed_out = status == NATS_TIMEOUT;
  return e;
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

namespace detail {

// The connection itself. Calls that may wait on the network hold a reference
// while they run, so the connection outlives them.
struct NatsConn {
  natsConnection* nc = nullptr;
  NatsConn() = default;
  NatsConn(const NatsConn&) = delete;
  NatsConn& operator=(const NatsConn&) = delete;
  ~NatsConn() {
    if (nc != nullptr) natsConnection_Destroy(nc);
  }
};

// What a NatsClient shares: the connection and the threads that make its
// waiting calls. Jobs on the pool never hold this state, only the connection,
// so the pool is never torn down from one of its own threads.
struct NatsClientState {
  NatsClientState(std::shared_ptr<NatsConn> c, std::size_t threads)
      : conn(std::move(c)), pool(threads) {}
  std::shared_ptr<NatsConn> conn;
  net::BlockingPool pool;
};

// The bus's queue: subjects from `offer` to the publisher task. The bus is
// its only sender; when the bus goes it sets `senders_gone` and rings with an
// empty subject, and the publisher ends once the queue is empty.
struct PushQueue {
  explicit PushQueue(const asio::any_io_executor& ex) : ch(ex, NatsBus::kQueueCapacity) {}
  net::Channel<std::string> ch;
  std::atomic<bool> senders_gone{false};
};

// What the client library's delivery thread shares with the waiting task of
// one NATS subscription: flags, and the task's doorbell. The callbacks never
// wait: they set a flag and ring (a full doorbell is already ringing). The
// library's threads may hold this last (the completion callback deletes its
// reference), so they never own the doorbell: it belongs to the task, which
// detaches it here before it goes.
struct SubSignal {
  std::atomic<bool> pending{false};
  std::atomic<bool> ended{false};
  std::atomic<std::uint64_t> notices{0};

  void attach(net::Channel<char>* doorbell) {
    std::lock_guard lock(mu);
    bell = doorbell;
  }
  void ring() {
    std::lock_guard lock(mu);
    if (bell != nullptr) bell->try_send(boost::system::error_code{}, char{0});
  }

 private:
  std::mutex mu;
  net::Channel<char>* bell = nullptr;
};

// A live subscription of the client library; destroying it removes the
// interest on the server. The library keeps a reference to the signal (the
// callbacks' closure) until its completion callback has run.
struct NatsSubHandle {
  std::shared_ptr<NatsConn> conn;
  natsSubscription* sub = nullptr;
  NatsSubHandle(std::shared_ptr<NatsConn> c, natsSubscription* s) : conn(std::move(c)), sub(s) {}
  NatsSubHandle(const NatsSubHandle&) = delete;
  NatsSubHandle& operator=(const NatsSubHandle&) = delete;
  ~NatsSubHandle() {
    if (sub == nullptr) return;
    natsSubscription_Unsubscribe(sub);  // fails only when already closed
    natsSubscription_Destroy(sub);
  }
};

}  // namespace detail

using detail::NatsClientState;
using detail::NatsConn;
using detail::NatsSubHandle;
using detail::PushQueue;
using detail::SubSignal;

namespace {

// Message callback (library delivery thread): note the notice and ring.
void on_notice(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  natsMsg_Destroy(msg);
  SubSignal& signal = **static_cast<std::shared_ptr<SubSignal>*>(closure);
  signal.notices.fetch_add(1, std::memory_order_relaxed);
  signal.pending.store(true, std::memory_order_release);
  signal.ring();
}

// Completion callback: the subscription is closed (unsubscribed, or ended by
// the connection) and no message callback runs any more.
void on_complete(void* closure) {
  auto* box = static_cast<std::shared_ptr<SubSignal>*>(closure);
  (*box)->ended.store(true, std::memory_order_release);
  (*box)->ring();
  delete box;
}

// Subscribes on a pool thread and waits for the server's confirmation until
// `deadline`.
std::expected<std::unique_ptr<NatsSubHandle>, NatsError> subscribe_blocking(
    const std::shared_ptr<NatsConn>& conn, const std::string& subject,
    const std::shared_ptr<SubSignal>& signal, std::chrono::steady_clock::time_point deadline) {
  auto* box = new std::shared_ptr<SubSignal>(signal);
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_Subscribe(&sub, conn->nc, subject.c_str(), on_notice, box);
  if (s != NATS_OK) {
    delete box;  // no subscription, so no callback has it
    return std::unexpected(nats_error(s));
  }
  s = natsSubscription_SetOnCompleteCB(sub, on_complete, box);
  if (s != NATS_OK) {
    // Already closed by the connection: a last message callback may still
    // hold the closure, so it is left to the process (a few bytes, rarely).
    NatsError e = nats_error(s);
    natsSubscription_Destroy(sub);
    return std::unexpected(std::move(e));
  }
  auto handle = std::make_unique<NatsSubHandle>(conn, sub);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::unexpected(NatsError{"subscription timed out", true});
  s = natsConnection_FlushTimeout(conn->nc, left.count());
  if (s != NATS_OK) return std::unexpected(nats_error(s));
  return handle;
}

// The publisher task: drains the queue in order, hands each batch to the
// client's threads, which publish one empty message per subject. It holds the
// client only while handing a batch over, never while it waits: once the
// client's last owner drops it, its threads are stopped and joined there, so
// no batch finishes after the client is gone, and no finished batch reports
// to a runtime that was torn down after the client. The publisher then ends
// at its next batch (what is left in the queue is dropped, as notices are
// advisory).
awaitable<void> publisher(std::weak_ptr<NatsClientState> weak_client, std::shared_ptr<PushQueue> queue) {
  struct CloseOnExit {
    PushQueue& q;
    ~CloseOnExit() { q.ch.close(); }  // offers fail from here on
  } closer{*queue};

  auto take_waiting = [&](std::vector<std::string>& batch) {
    while (batch.size() < kPublishBatch &&
           queue->ch.try_receive([&](boost::system::error_code ec, std::string subject) {
             if (!ec) batch.push_back(std::move(subject));
           })) {
    }
  };

  const auto executor = co_await asio::this_coro::executor;
  std::vector<std::string> batch;
  for (;;) {
    batch.clear();
    take_waiting(batch);
    if (batch.empty()) {
      if (queue->senders_gone.load(std::memory_order_acquire)) co_return;
      auto [ec, subject] = co_await queue->ch.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      batch.push_back(std::move(subject));
      take_waiting(batch);
    }
    std::erase_if(batch, [](const std::string& s) { return s.empty(); });  // wake-ups
    if (batch.empty()) continue;
    auto [reply, published] = net::make_reply<bool>(executor);
    {
      std::shared_ptr<NatsClientState> client = weak_client.lock();
      if (!client) co_return;
      asio::post(client->pool.executor(),
                 [conn = client->conn, subjects = std::move(batch), reply = std::move(reply)]() mutable {
                   for (const std::string& subject : subjects) {
                     natsStatus s = natsConnection_Publish(conn->nc, subject.c_str(), nullptr, 0);
                     if (s != NATS_OK)
                       MIRVAK_DEBUG(kTarget, "push publish failed (advisory; dropped)",
                                    {"error", nats_error(s).text});
                   }
                   reply.send(true);
                 });
      batch = {};
    }  // a batch the stopped pool never ran drops its reply, which wakes this
    const std::optional<bool> done = co_await published.receive();
    if (!done) co_return;
  }
}

// Waits for the first of `watches` to fire or fail (operation_cancelled when
// this wait is cancelled); the others are cancelled then. Each watch is
// waited for by a task of its own that only reports into a channel, and this
// coroutine waits on that channel alone; the other tasks end because their
// watches are cancelled, never through Asio's cancellation. The engine may
// end several watches at once on its own thread while the runtime runs on
// several: an `||` of the waits would cancel the losers from the thread the
// winner finished on while they are being woken on another, which Asio's
// cancellation does not survive (a use-after-free).
awaitable<kv::Result<void>> first_of(std::vector<kv::Watch> watches) {
  if (watches.empty()) co_return std::unexpected(kv::Error(kv::Code::client_invalid_operation, "no watch"));
  const auto executor = co_await asio::this_coro::executor;
  using Reports = net::Channel<kv::Result<void>>;
  auto reports = std::make_shared<Reports>(executor, watches.size());
  std::vector<std::shared_ptr<kv::Watch>> held;
  held.reserve(watches.size());
  for (auto& w : watches) {
    held.push_back(std::make_shared<kv::Watch>(std::move(w)));
    net::spawn(executor,
               [](std::shared_ptr<kv::Watch> watch, std::shared_ptr<Reports> out) -> awaitable<void> {
                 auto r = co_await watch->wait();
                 out->try_send(boost::system::error_code{}, std::move(r));
               }(held.back(), reports),
               "push watch wait");
  }
  struct CancelAll {
    std::vector<std::shared_ptr<kv::Watch>>& watches;
    ~CancelAll() {
      for (auto& w : watches) w->cancel();
    }
  } cancel_all{held};
  auto [ec, fired] = co_await reports->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(kv::Error(kv::Code::operation_cancelled));
  co_return fired;
}

}  // namespace

// ---- NatsClient --------------------------------------------------------------

std::expected<NatsClient, NatsError> NatsClient::connect(const NatsOptions& options) {
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s != NATS_OK) return std::unexpected(nats_error(s));
  struct OptsGuard {
    natsOptions* o;
    ~OptsGuard() { natsOptions_Destroy(o); }
  } guard{opts};
  if (s == NATS_OK) s = natsOptions_SetURL(opts, options.url.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(opts, options.name.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, options.connect_timeout.count());
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, options.max_reconnect != 0);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, options.max_reconnect);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, options.reconnect_wait.count());
  if (s == NATS_OK) s = natsOptions_SetWriteDeadline(opts, options.write_deadline.count());
  // One library delivery thread for every subscription, not one each.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
  if (s != NATS_OK) return std::unexpected(nats_error(s));

  auto conn = std::make_shared<NatsConn>();
  s = natsConnection_Connect(&conn->nc, opts);
  if (s != NATS_OK) {
    conn->nc = nullptr;
    return std::unexpected(nats_error(s));
  }
  return NatsClient(
      std::make_shared<NatsClientState>(std::move(conn), std::max<std::size_t>(options.threads, 1)));
}

void NatsClient::close() const {
  if (state_ && state_->conn->nc != nullptr) natsConnection_Close(state_->conn->nc);
}

bool NatsClient::closed() const {
  return !state_ || state_->conn->nc == nullptr || natsConnection_IsClosed(state_->conn->nc);
}

// ---- NatsBus -----------------------------------------------------------------

std::shared_ptr<NatsBus> NatsBus::from_client(NatsClient client,
                                              const asio::any_io_executor& executor) {
  auto queue = std::make_shared<PushQueue>(executor);
  net::spawn(executor, publisher(client.state_, queue), "push bus publisher");
  return std::shared_ptr<NatsBus>(new NatsBus(std::move(client), std::move(queue)));
}

std::string NatsBus::subject(std::string_view tenant, std::string_view account) {
  return push_subject(tenant, account);
}

bool NatsBus::offer(std::string subject) noexcept {
  if (subject.empty()) return false;  // the empty text is the queue's wake-up
  try {
    return queue_->ch.try_send(boost::system::error_code{}, std::move(subject));
  } catch (...) {
    return false;  // no memory for the entry: dropped like a full queue
  }
}

NatsBus::~NatsBus() {
  queue_->senders_gone.store(true, std::memory_order_release);
  // Wakes an idle publisher; when the queue is full the publisher is busy
  // and sees the flag once it has drained it.
  try {
    queue_->ch.try_send(boost::system::error_code{}, std::string());
  } catch (...) {
  }
}

// ---- PushSub -------------------------------------------------------------------

struct PushSub::Impl {
  ~Impl() {
    if (signal) signal->attach(nullptr);
  }

  Form form = Form::watch;
  // NATS form.
  std::shared_ptr<SubSignal> signal;
  std::unique_ptr<net::Channel<char>> bell;
  std::unique_ptr<NatsSubHandle> handle;
  // Watch form: the watched keys and their values as last seen (the first
  // key is the "Email" counter, whose value `last()` reports).
  kv::Database db;
  std::vector<std::string> keys;
  std::vector<std::string> last;
  std::uint64_t passes = 0;

  awaitable<void> nats_changed();
  awaitable<void> watch_changed();
};

PushSub::PushSub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PushSub::PushSub(PushSub&&) noexcept = default;
PushSub& PushSub::operator=(PushSub&&) noexcept = default;
PushSub::~PushSub() = default;

PushSub PushSub::watching(kv::Database db, std::vector<std::string> keys, std::vector<std::string> last) {
  auto impl = std::make_unique<Impl>();
  impl->form = Form::watch;
  impl->db = std::move(db);
  last.resize(keys.size());
  impl->keys = std::move(keys);
  impl->last = std::move(last);
  return PushSub(std::move(impl));
}

PushSub::Form PushSub::form() const { return impl_->form; }
const std::string& PushSub::last() const {
  static const std::string kNone;
  return impl_->last.empty() ? kNone : impl_->last.front();
}
std::uint64_t PushSub::notices() const {
  return impl_->signal ? impl_->signal->notices.load(std::memory_order_relaxed) : 0;
}
std::uint64_t PushSub::passes() const { return impl_->passes; }

awaitable<void> PushSub::changed() {
  if (impl_->form == Form::nats) co_await impl_->nats_changed();
  else co_await impl_->watch_changed();
  core::metrics::PUSH_WAKEUPS.inc();
}

awaitable<void> PushSub::Impl::nats_changed() {
  SubSignal& s = *signal;
  for (;;) {
    if (s.pending.exchange(false, std::memory_order_acq_rel)) {
      // Every notice already here counts with this one: silence the bell.
      while (bell->try_receive([](boost::system::error_code, char) {})) {
      }
      co_return;
    }
    if (s.ended.load(std::memory_order_acquire)) {
      co_await sleep_for(kPushEndedPoll);
      co_return;
    }
    co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

awaitable<void> PushSub::Impl::watch_changed() {
  for (;;) {
    if (!db.valid() || keys.empty()) {
      MIRVAK_WARN(kTarget, "push fdb arm failed; slow-poll", {"error", "no database"});
      co_await sleep_for(kPushWatchRetry);
      co_return;
    }
    ++passes;
    kv::Transaction tr = db.create_transaction();
    std::vector<kv::Watch> watches;
    watches.reserve(keys.size());
    for (const auto& key : keys) watches.push_back(tr.watch(key));
    std::vector<std::string> values;
    values.reserve(keys.size());
    bool read_failed = false;
    for (const auto& key : keys) {
      auto read = co_await tr.get(key);
      if (!read) {
        MIRVAK_WARN(kTarget, "push fdb read failed; slow-poll", {"error", read.error().message()});
        read_failed = true;
        break;
      }
      values.push_back(read->value_or(std::string()));
    }
    if (read_failed) {
      tr.cancel();
      co_await sleep_for(kPushWatchRetry);
      co_return;
    }
    auto committed = co_await tr.commit();
    if (values != last) {
      last = std::move(values);
      co_return;
    }
    if (committed) {
      // The first of the watches to fire (or to fail) ends the wait; the
      // others are cancelled with it.
      kv::Result<void> fired = co_await first_of(std::move(watches));
      // A watch that could not be had (the watch limit, a read-only view of
      // the store) fails at once: poll slowly instead of re-arming in a loop.
      if (!fired) {
        if (fired.error() != kv::Code::operation_cancelled)  // not the caller's own time limit
          MIRVAK_DEBUG(kTarget, "push watch failed; polling", {"error", fired.error().message()});
        co_await sleep_for(kPushWatchRetry);
      }
      continue;
    }
    co_await sleep_for(kPushWatchRetry);
  }
}

awaitable<std::expected<PushSub, NatsError>> NatsBus::subscribe(std::string tenant,
                                                                std::string account,
                                                                std::chrono::milliseconds limit) const {
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto signal = std::make_shared<SubSignal>();
  // The subscription waits on the server's confirmation on a client thread;
  // a result that comes after the limit is dropped there, which undoes it.
  using Made = std::expected<std::unique_ptr<NatsSubHandle>, NatsError>;
  auto got = co_await net::wait_until<Made>(deadline, [&](auto done) {
    asio::post(client_.state_->pool.executor(),
               [done, conn = client_.state_->conn, subject = subject(tenant, account), signal,
                deadline]() mutable { done({}, subscribe_blocking(conn, subject, signal, deadline)); });
  });
  if (!got) co_return std::unexpected(NatsError{"subscription timed out", true});
  Made r = std::move(got->second);
  if (!r) co_return std::unexpected(std::move(r).error());
  auto impl = std::make_unique<PushSub::Impl>();
  impl->form = PushSub::Form::nats;
  impl->bell = std::make_unique<net::Channel<char>>(executor, 1);
  impl->signal = std::move(signal);
  impl->signal->attach(impl->bell.get());  // notices before this are in the flags
  impl->handle = std::move(*r);
  co_return PushSub(std::move(impl));
}

// ---- Store -------------------------------------------------------------------

awaitable<PushSub> Store::subscribe_push(std::string tenant, std::string account) const {
  if (auto* bus = dynamic_cast<NatsBus*>(push().get())) {
    auto sub = co_await bus->subscribe(tenant, account, kPushSubscribeLimit);
    if (sub) co_return std::move(*sub);
    if (sub.error().timed_out) MIRVAK_WARN(kTarget, "NATS subscribe timed out; FDB-watch fallback");
    else MIRVAK_WARN(kTarget, "NATS subscribe failed; FDB-watch fallback", {"error", sub.error().text});
  }
  // What a push reports: the mail counter, the submission counter, the
  // account's provisioning record (its addresses make the Identity state)
  // and the counter of its calendar and contact changes.
  std::vector<std::string> keys{Keyspace::state(tenant, account, "Email"),
                                Keyspace::state(tenant, account, "EmailSubmission"),
                                Keyspace::prov_account(tenant, account),
                                Keyspace::state(tenant, account, dav::kDavChangedState)};
  std::vector<std::string> last;
  if (db().valid()) {
    kv::RunOptions options;
    options.timeout = kPushSubscribeLimit;
    auto read = co_await db().run(
        [&](kv::Transaction& tr) -> awaitable<kv::Result<std::vector<std::string>>> {
          std::vector<std::string> values;
          for (const auto& key : keys) {
            auto got = co_await tr.get(key);
            if (!got) co_return std::unexpected(std::move(got).error());
            values.push_back(got->value_or(std::string()));
          }
          co_return values;
        },
        options);
    if (read) last = std::move(*read);
  }
  co_return PushSub::watching(db(), std::move(keys), std::move(last));
}

}  // namespace mirvak::store
