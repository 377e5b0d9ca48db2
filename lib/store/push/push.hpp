// Change notices: the NATS push bus and the per-client subscription.
//
// Every committed mail change of an account is announced, after its commit,
// by `Store::notify_push`: with a bus installed, the account's subject is
// offered to the bus's bounded queue (never waiting; a full or closed queue
// drops the notice and counts it), and the bus's publisher task publishes an
// empty message on that subject. A waiting client (IMAP IDLE, JMAP event
// source, WebSocket push) holds a `PushSub` from `Store::subscribe_push`,
// whose `changed` returns once the account may have changed:
//
//   PushSub sub = co_await store.subscribe_push(tenant, account);
//   for (;;) {
//     co_await sub.changed();    // callers wrap this in their own time limit,
//                                // on one strand (see `changed`)
//     ... re-read the store ...
//   }
//
// Notices are advisory: a lost notice costs a delay, a spurious one a
// needless read; every consumer re-reads the store after a wake-up.
//
// A subscription waits on NATS when the store has a bus and the NATS
// subscription could be made within 5 seconds; otherwise it watches, in the
// kv store, the account's "Email" state counter (bumped by every mail write
// of the account in its own transaction), its "EmailSubmission" counter,
// its provisioning record (whose addresses are its JMAP identities) and its
// "Dav" counter (bumped by every calendar and contact write); when
// watches cannot be had it polls them every 2 seconds. A NATS subscription that the connection later
// ends makes every further `changed` return after 5 seconds (a slow poll).
//
// The NATS client (libnats) runs its own threads: its message callbacks only
// set flags and ring an Asio channel, and its calls that may wait on the
// network (publishing, subscribing with its round trip) run on the client's
// own small thread pool, so no runtime thread ever blocks on NATS.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace mirvak::kv {
class Database;
}

namespace mirvak::store {

namespace detail {
struct NatsClientState;
struct PushQueue;
}  // namespace detail

// How long a NATS subscription may take before the watch form is used, how
// long `changed` sleeps on a NATS subscription that has ended, and how long
// the watch form pauses after a failure before returning or trying again.
inline constexpr std::chrono::milliseconds kPushSubscribeLimit{5000};
inline constexpr std::chrono::milliseconds kPushEndedPoll{5000};
inline constexpr std::chrono::milliseconds kPushWatchRetry{2000};

// A failure of the NATS client: its status text, or that a time limit passed.
struct NatsError {
  std::string text;
  bool timed_out = false;
  const std::string& message() const { return text; }
};

struct NatsOptions {
  // Server URL, "nats://host:port" (user and password may come before the host).
  std::string url;
  // The connection's name as the server shows it.
  std::string name = "mirvakd";
  // Time for the TCP connection and the protocol greeting.
  std::chrono::milliseconds connect_timeout{2000};
  // Reconnection after the connection is lost: attempts (-1: without end)
  // and the wait between two attempts to the same server. Once the attempts
  // are spent the connection is closed for good: publishing fails (notices
  // are dropped) and subscriptions end (their clients fall to a slow poll).
  int max_reconnect = 60;
  std::chrono::milliseconds reconnect_wait{2000};
  // Longest wait for the socket to take data; past it the write fails (and
  // the client reconnects) rather than holding a publisher thread.
  std::chrono::milliseconds write_deadline{2000};
  // Threads for the client calls that may wait on the network.
  std::size_t threads = 4;
};

// A connected NATS client. Cheap to copy: copies share one connection, which
// is closed when the last copy (and the last bus or subscription using it)
// is gone.
class NatsClient {
 public:
  // Connects, blocking the calling thread for at most about
  // `connect_timeout` per server: call it at start-up, or through
  // net::run_blocking from a task.
  static std::expected<NatsClient, NatsError> connect(const NatsOptions& options);

  // Closes the connection now: publishing fails from here on and every
  // subscription made on it ends. Blocks briefly; idempotent.
  void close() const;
  bool closed() const;

 private:
  friend class NatsBus;
  explicit NatsClient(std::shared_ptr<detail::NatsClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::NatsClientState> state_;
};

class PushSub;

// The push bus: the sending side of a bounded queue of subjects, drained in
// order by one publisher task that publishes an empty message per subject.
// The bus is the queue's only sending side: when it is destroyed the
// publisher drains what is queued and ends. Once the client itself is gone
// (the bus and every copy of it) the publisher ends at its next batch and
// what is left is dropped; drop the client before the runtime the bus
// publishes on, so the last batch reports to a runtime that is still there.
class NatsBus final : public PushBus {
 public:
  static constexpr std::size_t kQueueCapacity = 65536;

  // Creates the queue and starts the publisher task on `executor` (the
  // runtime's), detached, with its own handle to the client.
  static std::shared_ptr<NatsBus> from_client(NatsClient client,
                                              const boost::asio::any_io_executor& executor);

  // The account's subject: "mirvak.mbox.v1." and the 64 lower-case hex
  // digits of SHA-256(tenant, one zero byte, account).
  static std::string subject(std::string_view tenant, std::string_view account);

  // Subscribes to the account's subject, the server having confirmed it
  // (one round trip) before this returns. Fails with the client's error, or
  // with `timed_out` set when `limit` passed first (the late subscription is
  // then undone by itself).
  boost::asio::awaitable<std::expected<PushSub, NatsError>> subscribe(
      std::string tenant, std::string account,
      std::chrono::milliseconds limit = kPushSubscribeLimit) const;

  // Offers a subject to the queue without waiting; false when the queue is
  // full or the publisher is gone (the notice is dropped).
  bool offer(std::string subject) noexcept override;

  ~NatsBus() override;
  NatsBus(const NatsBus&) = delete;
  NatsBus& operator=(const NatsBus&) = delete;

 private:
  NatsBus(NatsClient client, std::shared_ptr<detail::PushQueue> queue)
      : client_(std::move(client)), queue_(std::move(queue)) {}
  NatsClient client_;
  std::shared_ptr<detail::PushQueue> queue_;
};

// One waiting client's subscription to one account's change notices. Its
// form is fixed when it is made. Move-only; dropping it ends a NATS
// subscription. Used by one task at a time.
class PushSub {
 public:
  enum class Form { nats, watch };

  // The watch form over `db`: `keys` (one or more) are the records whose
  // changes it reports, the account's "Email" state counter first; `last`
  // their values as last seen (empty: absent or unread; missing ones count
  // as empty).
  static PushSub watching(kv::Database db, std::vector<std::string> keys, std::vector<std::string> last);

  PushSub(PushSub&&) noexcept;
  PushSub& operator=(PushSub&&) noexcept;
  ~PushSub();

  Form form() const;

  // Returns once the account may have changed since the previous return (or
  // since the subscription was made). Never fails; every return adds one to
  // PUSH_WAKEUPS.
  //  - NATS form: waits for a notice, then takes every notice already
  //    waiting, so a burst gives one return; on an ended subscription it
  //    sleeps 5 seconds and returns.
  //  - Watch form: in a fresh transaction each pass, arms a watch on each
  //    watched record and reads them; returns when a value differs from the
  //    one last seen (which it then becomes), else waits for the first watch
  //    to fire and tries again.
  //    When the watch cannot be had (watch limit, read-only store) it waits
  //    2 seconds before the next read: a slow poll, never a busy loop. A
  //    failed read returns after 2 seconds; a failed commit tries again
  //    after 2 seconds.
  // Its wake-ups come from other threads (the kv engine's, the NATS
  // client's). A caller that bounds it with a timer in an `||` runs that
  // race on a strand (a connection's executor is one): Asio cancels the
  // loser from the thread the winner finished on, which is unsafe while the
  // loser is being woken on another thread of a bare io_context.
  boost::asio::awaitable<void> changed();

  // Diagnostics: the "Email" counter value as last seen (watch form), the notices
  // received so far (NATS form), the kv transactions `changed` has made
  // (watch form).
  const std::string& last() const;
  std::uint64_t notices() const;
  std::uint64_t passes() const;

 private:
  friend class NatsBus;
  struct Impl;
  explicit PushSub(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirvak::store
