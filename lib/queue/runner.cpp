#include "queue/runner.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <random>

#include "core/log.hpp"
#include "net/channel.hpp"
#include <boost/asio/strand.hpp>
#include "net/spawn.hpp"
#include "store/keys/values.hpp"

// GCC 12 takes Asio's coroutine frames (allocated and freed by Asio's own
// operator new/delete pair) for a mismatched pair: a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::queue {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
constexpr std::string_view kRunnerLog = "queue";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One running delivery: the transport's task and the lease keeper share
// it, both on one strand.
struct Running {
  explicit Running(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool done = false;
  DeliveryOutcome outcome;
};

}  // namespace

std::string runner_name(std::string_view host) {
  std::random_device rd;
  const std::uint32_t r = rd();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (int i = 7; i >= 0; --i) suffix.push_back(kHex[(r >> (4 * i)) & 0xF]);
  return "mirvakd-" + std::string(host) + "-" + std::to_string(::getpid()) + "-" + suffix;
}

awaitable<Result<void>> OutboundQueue::deliver_one(std::shared_ptr<Transport> transport,
                                                   QueueEntry entry, std::string worker,
                                                   PassOptions options,
                                                   std::optional<std::uint64_t> settle_at) const {
  // The delivery and its lease keeper run on a strand of their own, so the
  // delivery's end can cut the keeper's wait short without a race.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand,
      [](OutboundQueue q, std::shared_ptr<Transport> t, QueueEntry held, std::string worker,
         PassOptions options, std::optional<std::uint64_t> settle_at) -> awaitable<Result<void>> {
        auto ex = co_await asio::this_coro::executor;
        std::function<std::uint64_t()> clock = options.clock;
        if (!clock) clock = [] { return store::now_secs(); };
        auto run = std::make_shared<Running>(ex);
        asio::co_spawn(
            ex,
            [](std::shared_ptr<Running> r, std::shared_ptr<Transport> t, QueueEntry e) -> awaitable<void> {
              try {
                r->outcome = co_await t->deliver(e);
              } catch (const std::exception& x) {
                r->outcome = DeliveryOutcome{OutcomeKind::Deferred, "",
                                             std::string("local: delivery failed: ") + x.what()};
              }
              r->done = true;
              r->timer.cancel();
            }(run, t, held),
            asio::detached);
        // Keep the lease ahead of the clock while the delivery runs.
        bool lost = false;
        while (!run->done) {
          run->timer.expires_after(options.renew_every);
          co_await run->timer.async_wait(kTuple);
          if (run->done || lost) continue;
          auto renewed = co_await q.renew_lease(held, clock() + kLeaseSecs);
          if (!renewed) {
            core::log::emit(core::log::Level::warn, kRunnerLog, "lease renewal failed; retrying",
                            {{"qid", held.id}, {"error", renewed.error().to_string()}});
          } else if (!*renewed) {
            core::log::emit(core::log::Level::warn, kRunnerLog, "lease lost while delivering",
                            {{"qid", held.id}, {"worker", worker}});
            lost = true;
          } else {
            held = std::move(**renewed);
          }
        }
        core::log::emit(core::log::Level::info, kRunnerLog, "delivery attempt",
                        {{"qid", held.id},
                         {"attempt", outcome_name(run->outcome.kind)},
                         {"remote", run->outcome.remote},
                         {"worker", worker}});
        const std::uint64_t at = settle_at ? *settle_at : clock();
        co_return co_await q.settle(std::move(held), std::move(run->outcome), at);
      }(*this, std::move(transport), std::move(entry), std::move(worker), std::move(options), settle_at),
      asio::use_awaitable);
}

awaitable<Result<std::uint64_t>> OutboundQueue::run_once(const store::Store& store,
                                                         std::shared_ptr<Transport> transport,
                                                         std::string worker, std::uint64_t now,
                                                         std::size_t limit, PassOptions options) const {
  auto reaped = co_await reap_expired(now);
  MIRVAK_CO_TRY(std::move(reaped));
  auto pause = co_await paused();
  const bool is_paused = pause && pause->has_value();
  std::vector<QueueEntry> claimed;
  std::size_t claimed_count = 0;
  if (!is_paused) {
    auto c = co_await claim_due(worker, now, limit);
    claimed = MIRVAK_CO_TRY(std::move(c));
  }
  if (!claimed.empty()) {
    struct Shared {
      std::atomic<std::size_t> next{0};
      std::mutex mutex;
      std::optional<StoreError> error;
    };
    auto shared = std::make_shared<Shared>();
    auto ex = co_await asio::this_coro::executor;
    const std::size_t workers = std::clamp<std::size_t>(options.concurrency, 1, claimed.size());
    auto done = std::make_shared<net::Channel<bool>>(ex, workers);
    auto entries = std::make_shared<std::vector<QueueEntry>>(std::move(claimed));
    for (std::size_t w = 0; w < workers; ++w) {
      asio::co_spawn(
          ex,
          [](OutboundQueue q, std::shared_ptr<Transport> t, std::shared_ptr<std::vector<QueueEntry>> list,
             std::shared_ptr<Shared> sh, std::shared_ptr<net::Channel<bool>> fin, std::string who,
             PassOptions opts, std::uint64_t pass_now) -> awaitable<void> {
            for (;;) {
              {
                std::lock_guard lock(sh->mutex);
                if (sh->error) break;
              }
              const std::size_t i = sh->next.fetch_add(1);
              if (i >= list->size()) break;
              Result<void> r;
              try {
                // Without a clock of its own the pass settles at its start.
                std::optional<std::uint64_t> at;
                if (!opts.clock) at = pass_now;
                r = co_await q.deliver_one(t, (*list)[i], who, opts, at);
              } catch (const std::exception& e) {
                r = std::unexpected(StoreError::fdb(e.what()));
              }
              if (!r) {
                std::lock_guard lock(sh->mutex);
                if (!sh->error) sh->error = r.error();
              }
            }
            fin->try_send(boost::system::error_code{}, true);
          }(*this, transport, entries, shared, done, worker, options, now),
          asio::detached);
    }
    for (std::size_t w = 0; w < workers; ++w) co_await done->async_receive(kTuple);
    if (shared->error) co_return std::unexpected(*shared->error);
    claimed_count = entries->size();
  }
  auto dsn = co_await process_dsn_due(store, now, limit);
  auto handled = MIRVAK_CO_TRY(std::move(dsn));
  co_return static_cast<std::uint64_t>(claimed_count) + handled;
}

// ---- QueueRunner ----------------------------------------------------------------

struct QueueRunner::State {
  OutboundQueue queue;
  store::Store store;
  std::shared_ptr<Transport> transport;
  RunnerOptions options;
  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> active{0};
  // Set when a delivery ends, so that a waiting loop claims again.
  std::atomic<bool> freed{false};

  State(OutboundQueue q, store::Store s, std::shared_ptr<Transport> t, RunnerOptions o)
      : queue(std::move(q)), store(std::move(s)), transport(std::move(t)), options(std::move(o)) {}
};

QueueRunner::QueueRunner(OutboundQueue queue, store::Store store, std::shared_ptr<Transport> transport,
                         RunnerOptions options)
    : s_(std::make_shared<State>(std::move(queue), std::move(store), std::move(transport),
                                 std::move(options))) {
  if (s_->options.concurrency == 0) s_->options.concurrency = 1;
  if (s_->options.batch == 0) s_->options.batch = 1;
}

QueueRunner::~QueueRunner() { stop(); }

void QueueRunner::stop() {
  s_->stopped = true;
}

std::size_t QueueRunner::active() const { return s_->active.load(); }

awaitable<void> QueueRunner::run() {
  auto st = s_;
  auto ex = co_await asio::this_coro::executor;
  std::function<std::uint64_t()> clock = st->options.pass.clock;
  if (!clock) clock = [] { return store::now_secs(); };
  asio::steady_timer timer(ex);
  while (!st->stopped) {
    const std::uint64_t now = clock();
    bool progressed = false;
    auto reaped = co_await st->queue.reap_expired(now);
    if (reaped) {
      auto pause = co_await st->queue.paused();
      const bool is_paused = pause && pause->has_value();
      const std::size_t busy = st->active.load();
      const std::size_t free = busy < st->options.concurrency ? st->options.concurrency - busy : 0;
      if (!is_paused && free > 0) {
        auto claimed = co_await st->queue.claim_due(st->options.worker, now,
                                                    std::min(free, st->options.batch));
        if (claimed) {
          progressed = !claimed->empty();
          for (auto& entry : *claimed) {
            ++st->active;
            asio::co_spawn(
                ex,
                [](std::shared_ptr<State> s, QueueEntry e) -> awaitable<void> {
                  try {
                    auto r = co_await s->queue.deliver_one(s->transport, std::move(e), s->options.worker,
                                                           s->options.pass);
                    if (!r)
                      core::log::emit(core::log::Level::warn, kRunnerLog, "settling failed; the lease will return the entry",
                                      {{"error", r.error().to_string()}});
                  } catch (const std::exception& ex) {
                    core::log::emit(core::log::Level::warn, kRunnerLog, "delivery task failed",
                                    {{"error", ex.what()}});
                  }
                  --s->active;
                  s->freed = true;
                }(st, std::move(entry)),
                asio::detached);
          }
        }
      }
      auto dsn = co_await st->queue.process_dsn_due(st->store, now, st->options.batch);
      if (dsn && *dsn > 0) progressed = true;
    }
    if (st->stopped) break;
    if (progressed && st->active.load() < st->options.concurrency) continue;
    // Nothing to do, or every slot busy: wait for a freed slot, a stop or
    // the idle period, looking in short slices.
    const auto slice = std::min<std::chrono::milliseconds>(st->options.idle, std::chrono::milliseconds(25));
    for (auto waited = std::chrono::milliseconds(0); waited < st->options.idle && !st->stopped;
         waited += slice) {
      if (st->freed.exchange(false)) break;
      timer.expires_after(slice);
      co_await timer.async_wait(kTuple);
    }
  }
}

}  // namespace mirvak::queue
