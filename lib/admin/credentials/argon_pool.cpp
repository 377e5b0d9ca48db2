#include "admin/credentials/argon_pool.hpp"

#include "core/cores.hpp"
#include "core/env.hpp"
#include "core/unicode.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace mirvak::admin::argon_pool {

std::expected<void, std::string> Queue::start(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    try {
      std::thread t([this] { worker_loop(); });
      const std::string name = "argon2-" + std::to_string(i);
      ::pthread_setname_np(t.native_handle(), name.c_str());
      t.detach();
    } catch (const std::system_error&) {
      return std::unexpected(std::string("spawn argon2 worker"));
    }
    std::lock_guard lock(mu_);
    ++threads_;
    reserve_ = threads_ >= 4 ? 1 : 0;
  }
  return {};
}

void Queue::push(Job job, std::string lane, bool reserved) {
  {
    std::lock_guard lock(mu_);
    Lanes& kind = reserved ? reserved_ : ordinary_;
    auto& jobs = kind.jobs[lane];
    if (jobs.empty()) kind.turns.push_back(std::move(lane));
    jobs.push_back(std::move(job));
    ++kind.waiting;
  }
  ready_.notify_one();
}

std::size_t Queue::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t Queue::reserve_threads() const {
  std::lock_guard lock(mu_);
  return reserve_;
}

std::size_t Queue::waiting() const {
  std::lock_guard lock(mu_);
  return ordinary_.waiting + reserved_.waiting;
}

namespace {

// Jobs ahead of a new one of `lane` in the turns of `kind`: one job of each
// lane per turn, for as many turns as its own lane holds jobs already, and
// never more than all that wait.
template <class L>
std::size_t ahead_in(const L& kind, std::string_view lane) {
  std::size_t own = 0;
  if (auto it = kind.jobs.find(std::string(lane)); it != kind.jobs.end()) own = it->second.size();
  const std::size_t others = kind.turns.size() - (own != 0 ? 1 : 0);
  return std::min(kind.waiting, own + (own + 1) * others);
}

}  // namespace

std::chrono::nanoseconds Queue::expected_wait(std::string_view lane, bool reserved) const {
  std::lock_guard lock(mu_);
  if (threads_ == 0) return std::chrono::nanoseconds{0};
  std::size_t ahead = 0;
  std::size_t workers = threads_;
  if (reserved) {
    if (running_ + reserved_.waiting < threads_) return std::chrono::nanoseconds{0};
    ahead = ahead_in(reserved_, lane);
  } else {
    workers = ordinary_threads();
    if (running_ + reserved_.waiting + ordinary_.waiting < threads_ &&
        running_ordinary_ + ordinary_.waiting < workers)
      return std::chrono::nanoseconds{0};
    ahead = reserved_.waiting + ahead_in(ordinary_, lane);
  }
  const double ns = static_cast<double>(ahead + 1) * mean_run_ns_ / static_cast<double>(workers);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::size_t Queue::other_lanes(std::string_view lane, bool reserved) const {
  std::lock_guard lock(mu_);
  const Lanes& kind = reserved ? reserved_ : ordinary_;
  const bool own = kind.jobs.contains(std::string(lane));
  return ordinary_.turns.size() + reserved_.turns.size() - (own ? 1 : 0);
}

std::size_t Queue::lane_jobs(std::string_view lane, bool reserved) const {
  std::lock_guard lock(mu_);
  const Lanes& kind = reserved ? reserved_ : ordinary_;
  auto it = kind.jobs.find(std::string(lane));
  return it == kind.jobs.end() ? 0 : it->second.size();
}

std::string Queue::lane_for(std::string_view network, bool reserved) const {
  std::string lane(network);
  // Only a bare IPv4 address is grouped; an IPv6 network is a /64 already.
  if (lane.find_first_of(":/") != std::string::npos) return lane;
  const auto dot = lane.rfind('.');
  if (dot == std::string::npos) return lane;
  {
    std::lock_guard lock(mu_);
    const Lanes& kind = reserved ? reserved_ : ordinary_;
    if (kind.turns.size() <= std::max(kGroupLanesAbove, 2 * threads_)) return lane;
  }
  return lane.substr(0, dot) + ".0/24";
}

bool Queue::can_take() const {
  if (!reserved_.turns.empty()) return true;
  return !ordinary_.turns.empty() && running_ordinary_ < ordinary_threads();
}

void Queue::worker_loop() {
  for (;;) {
    Job job;
    bool ordinary = false;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return can_take(); });
      ordinary = reserved_.turns.empty();
      Lanes& kind = ordinary ? ordinary_ : reserved_;
      std::string lane = std::move(kind.turns.front());
      kind.turns.pop_front();
      auto it = kind.jobs.find(lane);
      job = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) kind.jobs.erase(it);
      else kind.turns.push_back(std::move(lane));
      --kind.waiting;
      ++running_;
      if (ordinary) ++running_ordinary_;
    }
    const auto began = std::chrono::steady_clock::now();
    // A job that throws ends only itself: its caller sees the job vanish and
    // this worker takes the next one, so the pool never shrinks and no
    // login waits on a worker that is gone.
    try {
      job();
    } catch (...) {
    }
    const double took = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count());
    {
      std::lock_guard lock(mu_);
      --running_;
      if (ordinary) --running_ordinary_;
      // Jobs that end at once (refused past their time) say nothing of the
      // cost of a hash.
      if (took >= 100000) mean_run_ns_ = mean_run_ns_ == 0 ? took : mean_run_ns_ * 0.9 + took * 0.1;
    }
    // An ordinary job's end may let a worker held back by the reserve take
    // the next one.
    if (ordinary) ready_.notify_one();
  }
}

std::size_t thread_count(std::optional<std::string_view> value, std::size_t fallback) {
  if (!value) return fallback;
  auto n = core::env::parse_unsigned(core::trim_white_space(*value), 64, true);
  if (!n || *n == 0) return fallback;
  return static_cast<std::size_t>(*n);
}

std::size_t available_parallelism() { return core::usable_cores(); }

Queue& queue() {
  // Initialised once; concurrent first callers wait for this initialisation.
  // The queue is never destroyed: its threads run until the process ends.
  static Queue* const pool = [] {
    auto* q = new Queue();
    // raw() views the snapshot's bytes: the snapshot outlives the reading.
    const auto env = core::env::Source::process();
    const std::size_t n = thread_count(env.raw("MIRVAK_ARGON2_THREADS"), available_parallelism());
    if (auto started = q->start(n); !started) throw std::runtime_error(started.error());
    return q;
  }();
  return *pool;
}

namespace detail {

namespace {

namespace asio = boost::asio;

// The callers of one execution context waiting on a pool. The pool's
// workers outlive every context, so a worker resumes a caller only while
// its context is open; when the context shuts down, the callers still
// waiting are taken back and dropped there, while the context still
// exists, and their jobs' answers go nowhere.
struct Waits {
  std::mutex mu;
  bool open = true;
  std::uint64_t next = 0;
  std::unordered_map<std::uint64_t, std::move_only_function<void()>> resume;
};

class WaitRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WaitRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}
  const std::shared_ptr<Waits> waits = std::make_shared<Waits>();

 private:
  void shutdown() override {
    std::unordered_map<std::uint64_t, std::move_only_function<void()>> left;
    {
      std::lock_guard lock(waits->mu);
      waits->open = false;
      left.swap(waits->resume);
    }
    // Dropped outside the lock: a caller's frame may hold anything.
    left.clear();
  }
};

asio::execution_context::id WaitRegistry::id;

}  // namespace

boost::asio::awaitable<void> suspend_until_run(Queue& q, std::function<void()> job, std::string lane,
                                              bool reserved) {
  // A named initiation holding only references: GCC 12 destroys temporaries
  // inside a co_await expression twice, harmless only for trivial captures.
  auto initiate = [&q, &job, &lane, reserved](auto handler) {
    // The work stays outstanding on the caller's executor until the answer
    // is posted back, so its io_context does not run dry.
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::execution_context& context = asio::query(ex, asio::execution::context);
    std::shared_ptr<Waits> waits = asio::use_service<WaitRegistry>(context).waits;
    std::move_only_function<void()> resume = [handler = std::move(handler), ex = std::move(ex)]() mutable {
      asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    };
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(waits->mu);
      // Nothing runs on a context that has shut down; should a caller ask
      // even so, it is handed back to the context, which drops it.
      if (!waits->open) return resume();
      ticket = waits->next++;
      waits->resume.emplace(ticket, std::move(resume));
    }
    q.push([job = std::move(job), waits = std::move(waits), ticket]() mutable {
      // The caller is resumed whatever the job did, so it never hangs.
      try {
        job();
      } catch (...) {
      }
      std::move_only_function<void()> resume;
      std::lock_guard lock(waits->mu);
      auto it = waits->resume.find(ticket);
      if (it == waits->resume.end()) return;  // its context has gone
      resume = std::move(it->second);
      waits->resume.erase(it);
      // Under the lock: the context is open, so it is still there.
      resume();
      resume = nullptr;
    }, std::move(lane), reserved);
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiate,
                                                                                       boost::asio::use_awaitable);
}

}  // namespace detail

}  // namespace mirvak::admin::argon_pool
