#include "core/wakeup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>

#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirvak::core {
namespace {

namespace asio = boost::asio;

// What a waiting coroutine saw, and whether its frame has gone.
struct Outcome {
  std::optional<bool> woken;  // wait()'s answer once it resumed
  bool on_its_strand = false;
  std::atomic<int> frames_gone{0};
};

// Held in the waiting coroutine's frame: counts the frame's end.
struct FrameEnd {
  std::shared_ptr<Outcome> out;
  ~FrameEnd() { ++out->frames_gone; }
};

asio::awaitable<void> waiter(std::shared_ptr<Wakeup> w, std::shared_ptr<Outcome> out) {
  FrameEnd end{out};
  const bool woken = co_await w->wait();
  out->woken = woken;
  const auto ex = co_await asio::this_coro::executor;
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    out->on_its_strand = s->running_in_this_thread();
}

asio::awaitable<void> nothing(std::shared_ptr<Outcome> out) {
  FrameEnd end{out};
  out->woken = true;
  co_return;
}

enum class On { context, strand };

// A coroutine waiting on `wakeup` on a context of its own (or a strand of
// it), cancellable through `cancel` when asked. The signal goes before the
// context (its handler holds the coroutine's executor); a test that leaves
// the coroutine pending when the context goes does not connect it.
struct Waiting {
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
  std::shared_ptr<Outcome> out = std::make_shared<Outcome>();
  std::optional<asio::io_context> io{std::in_place};
  asio::cancellation_signal cancel;

  explicit Waiting(On on, bool cancellable = false) {
    if (cancellable)
      spawn(on, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    else
      spawn(on, asio::detached);
  }

 private:
  template <class Token>
  void spawn(On on, Token token) {
    if (on == On::strand)
      asio::co_spawn(asio::make_strand(io->get_executor()), waiter(wakeup, out), token);
    else
      asio::co_spawn(*io, waiter(wakeup, out), token);
  }
};

const On kBoth[] = {On::context, On::strand};

std::string name(On on) { return on == On::strand ? "on a strand" : "on the context"; }

// A waiter that finds it fired goes on within the handler that runs it: as
// many handlers run as for a coroutine that does not wait at all.
TEST(Wakeup, FiredBeforeTheWaitGoesOnAtOnce) {
  std::size_t plain = 0;
  {
    asio::io_context io;
    auto out = std::make_shared<Outcome>();
    asio::co_spawn(io, nothing(out), asio::detached);
    plain = io.run();
  }
  asio::io_context io;
  auto w = std::make_shared<Wakeup>();
  auto out = std::make_shared<Outcome>();
  EXPECT_FALSE(w->notify());  // no one waits yet
  EXPECT_TRUE(w->notified());
  asio::co_spawn(io, waiter(w, out), asio::detached);
  const std::size_t ran = io.run();
  EXPECT_EQ(out->woken, std::optional<bool>(true));
  EXPECT_EQ(ran, plain);
  EXPECT_FALSE(w->notify());  // once only
}

// Fired while the coroutine waits: notify() never runs it, the context does,
// on the waiter's own executor.
TEST(Wakeup, FiredDuringTheWaitResumesOnTheWaitersExecutor) {
  for (const On on : kBoth) {
    SCOPED_TRACE(name(on));
    Waiting waiting(on);
    waiting.io->poll();
    ASSERT_FALSE(waiting.out->woken);  // suspended in the wait
    EXPECT_TRUE(waiting.wakeup->notify());
    EXPECT_FALSE(waiting.out->woken);  // not run by the notifying thread
    EXPECT_FALSE(waiting.wakeup->notify());
    waiting.io->run();
    EXPECT_EQ(waiting.out->woken, std::optional<bool>(true));
    EXPECT_EQ(waiting.out->on_its_strand, on == On::strand);
  }
}

// Another thread fires at any moment: before the coroutine waits, while it
// begins to, or while it waits. A pending wait is work of its context, so
// run() returns only once the coroutine has resumed, whichever came first.
TEST(Wakeup, FiredFromAnotherThreadInEitherOrder) {
  for (const On on : kBoth) {
    SCOPED_TRACE(name(on));
    for (int round = 0; round < 300; ++round) {
      Waiting waiting(on);
      asio::io_context& io = *waiting.io;
      std::thread firing([w = waiting.wakeup] { w->notify(); });
      std::thread second([&io] { io.run(); });
      io.run();
      firing.join();
      second.join();
      ASSERT_EQ(waiting.out->woken, std::optional<bool>(true)) << "round " << round;
      ASSERT_EQ(waiting.out->frames_gone.load(), 1);
    }
  }
}

// The context stopped (not destroyed) when the wake-up comes: the coroutine
// resumes once the context runs again.
TEST(Wakeup, StoppedContextResumesTheWaiterWhenRunAgain) {
  for (const On on : kBoth) {
    SCOPED_TRACE(name(on));
    Waiting waiting(on);
    asio::io_context& io = *waiting.io;
    io.poll();
    io.stop();
    EXPECT_TRUE(waiting.wakeup->notify());
    io.poll();
    EXPECT_FALSE(waiting.out->woken);
    io.restart();
    io.run();
    EXPECT_EQ(waiting.out->woken, std::optional<bool>(true));
  }
}

// The context destroyed with the wait pending, or with the wake-up handed
// to it and not yet run: the coroutine goes with it, and a wake-up after
// that finds no one and touches nothing (the sanitizer builds check that).
TEST(Wakeup, WaiterGoesWithItsContext) {
  for (const On on : kBoth) {
    for (const bool fired_first : {false, true}) {
      SCOPED_TRACE(name(on) + (fired_first ? ", fired first" : ", never fired"));
      Waiting waiting(on);
      waiting.io->poll();
      if (fired_first) {
        EXPECT_TRUE(waiting.wakeup->notify());
      }
      waiting.io.reset();
      EXPECT_EQ(waiting.out->frames_gone.load(), 1);
      EXPECT_FALSE(waiting.out->woken);
      EXPECT_FALSE(waiting.wakeup->notify());
    }
  }
}

// The context destroyed on one thread while another fires: either the
// wake-up is handed over first (and dropped with the context's queue) or
// the context's end detaches the waiter first; the coroutine goes once.
// (A wake-up that sent into a channel of the waiter's crashed here within a
// few hundred rounds on a strand: the channel's service drops its pending
// receives at shutdown without the channel's own lock.)
TEST(Wakeup, ContextDestroyedWhileAnotherThreadFires) {
  for (const On on : kBoth) {
    SCOPED_TRACE(name(on));
    for (int round = 0; round < 1000; ++round) {
      Waiting waiting(on);
      waiting.io->poll();
      std::thread firing([w = waiting.wakeup] { w->notify(); });
      waiting.io.reset();
      firing.join();
      ASSERT_EQ(waiting.out->frames_gone.load(), 1) << "round " << round;
      ASSERT_FALSE(waiting.out->woken);
    }
  }
}

// A waiter on a strand of a thread pool: the pool may go as soon as the
// waiter has ended, while the firing thread is still returning from
// notify(); nothing of the pool's strands is touched by then (the
// sanitizer builds see it).
TEST(Wakeup, ThreadPoolMayGoAsSoonAsItsWaiterEnds) {
  for (int round = 0; round < 300; ++round) {
    auto wakeup = std::make_shared<Wakeup>();
    std::optional<asio::thread_pool> pool{std::in_place, 1};
    std::atomic<bool> resumed{false};
    asio::co_spawn(
        asio::make_strand(*pool),
        [wakeup, &resumed]() -> asio::awaitable<void> {
          resumed = co_await wakeup->wait();
        },
        asio::detached);
    std::thread firing([wakeup] { wakeup->notify(); });
    pool->join();
    pool.reset();
    firing.join();
    ASSERT_TRUE(resumed.load()) << "round " << round;
  }
}

// A cancelled wait answers false, unless the wake-up came first; a later
// wait on the same wake-up still works.
TEST(Wakeup, CancelledWaitAnswersFalseAndTheNextWaitWorks) {
  for (const On on : kBoth) {
    for (const bool fired_first : {false, true}) {
      SCOPED_TRACE(name(on) + (fired_first ? ", fired before the cancel" : ""));
      Waiting waiting(on, true);
      asio::io_context& io = *waiting.io;
      io.poll();
      if (fired_first) {
        EXPECT_TRUE(waiting.wakeup->notify());
      }
      waiting.cancel.emit(asio::cancellation_type::terminal);
      io.run();
      EXPECT_EQ(waiting.out->woken, std::optional<bool>(fired_first));
      if (fired_first) continue;

      auto again = std::make_shared<Outcome>();
      asio::co_spawn(io, waiter(waiting.wakeup, again), asio::detached);
      io.restart();
      io.poll();
      EXPECT_FALSE(again->woken);
      EXPECT_TRUE(waiting.wakeup->notify());
      io.run();
      EXPECT_EQ(again->woken, std::optional<bool>(true));
    }
  }
}


// The waiter may end the wake-up as soon as it resumes (its frame held the
// last owner): nothing of the Wakeup is touched once the wait is handed
// over, whichever thread fired it and when. Each round's Wakeup lives in a
// slot of its own, which the resumed waiter destroys and fills with zeros;
// a later write into the slot shows there (the thread that began the wait
// unlocking the Wakeup's lock after the hand-over leaves the lock's user
// count at -1: zeros are a plain unlocked lock, so its unlock takes the
// plain path). The firing thread spins on a CPU of its own and fires after
// a delay that varies from round to round, so that some wake-ups land while
// the wait begins; the context's two threads share another CPU. (A store's
// reads on a busy two-core machine crashed on such a write within a few
// thousand waits; this failed within a hundred rounds.)
TEST(Wakeup, ResumedWaiterMayDestroyTheWakeupAtOnce) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::array<cpu_set_t, 2> cpus{};
  CPU_ZERO(&cpus[0]);
  CPU_ZERO(&cpus[1]);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &cpus[taken++]);
  if (CPU_COUNT(&cpus[1]) == 0) cpus[1] = cpus[0];

  struct Slot {
    alignas(Wakeup) std::array<unsigned char, sizeof(Wakeup)> bytes;
  };
  constexpr std::size_t kRounds = 20000;
  std::vector<Slot> slots(kRounds);
  std::atomic<Wakeup*> to_fire{nullptr};
  std::atomic<bool> finished{false};
  std::size_t rounds_run = 0;

  asio::io_context io(2);
  auto rounds = [&]() -> asio::awaitable<void> {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (Slot& slot : slots) {
      auto* w = new (slot.bytes.data()) Wakeup;
      to_fire.store(w, std::memory_order_release);
      const bool woken = co_await w->wait();
      w->~Wakeup();
      std::memset(slot.bytes.data(), 0, slot.bytes.size());
      if (!woken) ADD_FAILURE() << "a wait not woken";
      ++rounds_run;
      if (std::chrono::steady_clock::now() > until) break;
    }
    finished = true;
  };
  // A thread's affinity is set by itself, before it starts work.
  auto pinned = [](const cpu_set_t& on, auto body) {
    return std::thread([&on, body] {
      (void)sched_setaffinity(0, sizeof on, &on);
      body();
    });
  };
  std::thread firing = pinned(cpus[1], [&] {
    unsigned delay = 0;
    while (!finished.load()) {
      Wakeup* w = to_fire.exchange(nullptr, std::memory_order_acq_rel);
      if (w == nullptr) continue;
      delay = (delay + 7) % 512;
      for (unsigned k = 0; k < delay; ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
      w->notify();
    }
  });
  asio::co_spawn(io, rounds(), asio::detached);
  std::thread a = pinned(cpus[0], [&] { io.run(); });
  std::thread b = pinned(cpus[0], [&] { io.run(); });
  a.join();
  b.join();
  finished = true;
  firing.join();

  ASSERT_GT(rounds_run, 0u);
  for (std::size_t i = 0; i < rounds_run; ++i)
    for (const unsigned char c : slots[i].bytes)
      ASSERT_EQ(c, 0) << "the slot of round " << i << " was written after its waiter destroyed the Wakeup";
}

}  // namespace
}  // namespace mirvak::core
