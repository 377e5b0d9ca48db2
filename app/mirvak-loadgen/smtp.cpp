// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "smtp.hpp"

#include "core/awaitable_ops.hpp"
#include "replies.hpp"

#include <fmt/format.h>

#include "core/crypto.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace mirvak::loadgen::smtp {

namespace asio = boost::asio;
using namespace mirvak::core::awaitable_ops;

namespace {

bool positive(std::uint16_t code) { return code >= 200 && code <= 299; }

// Awaits one step of a session; its failure ends the session. (A plain
// statement: co_await inside a statement expression trips GCC 12.)
#define STEP(awaited)                                              \
  do {                                                             \
    auto step_result_ = co_await awaited;                          \
    if (!step_result_) co_return std::unexpected(step_result_.error()); \
  } while (0)

}  // namespace

std::uint64_t new_run_number() {
  const std::string bytes = core::random_bytes(8);
  std::uint64_t r = 0;
  for (unsigned char b : bytes) r = (r << 8) | b;
  return r & ~std::uint64_t{1};
}

std::string body(std::uint64_t n, Generator& g, std::uint64_t size, std::uint64_t run) {
  const std::uint64_t r = g.next();
  std::string text = fmt::format(
      "From: {}\r\nTo: user{}@{}\r\nSubject: inject {}\r\nMessage-ID: <{}.{:016x}@lg>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain\r\n\r\n",
      kSender, n, kHeaderDomain, n, r, run);
  if (size > text.size()) text.reserve(static_cast<std::size_t>(size) + 20);
  while (text.size() < size) {
    fmt::format_to(std::back_inserter(text), "{:016x} ", g.next());
    if (text.size() % 72 <= 16) text += "\r\n";
  }
  return text;
}

asio::awaitable<std::expected<std::uint16_t, Error>> read_code(util::LineReader& reader) {
  std::uint16_t code = 0;
  for (;;) {
    auto line = co_await reader.read_line();
    if (!line) co_return std::unexpected(line.error());
    // A line shorter than three bytes ends the reply with the code before it.
    if (line->size() < 3) co_return code;
    code = replies::smtp_code(*line);
    if (replies::smtp_continues(*line)) continue;
    co_return code;
  }
}

asio::awaitable<std::expected<void, Error>> expect(util::LineReader& reader, std::uint16_t wanted) {
  auto code = co_await read_code(reader);
  if (!code) co_return std::unexpected(code.error());
  if (*code != wanted) co_return std::unexpected(fmt::format("smtp: wanted {}, got {}", wanted, *code));
  co_return std::expected<void, Error>{};
}

namespace {

// `op`'s result, or none when `end` comes first (then `op` is cancelled).
template <class T>
asio::awaitable<std::optional<T>> before(Clock::time_point end, asio::awaitable<T> op) {
  // Wrapped, so that a result that cannot be default-constructed (a
  // socket) can stand beside the timer's.
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  }(std::move(op));
  asio::steady_timer timer(co_await asio::this_coro::executor, end);
  auto first = co_await (std::move(wrapped) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// Whether `op` ended before `end` (else it is cancelled).
asio::awaitable<bool> before(Clock::time_point end, asio::awaitable<void> op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, end);
  auto first = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

// The greeting and the EHLO exchange.
asio::awaitable<std::expected<void, Error>> hello(Socket& socket, util::LineReader& reader) {
  STEP(expect(reader, 220));
  STEP(util::write_all(socket, "EHLO loadgen\r\n"));
  STEP(expect(reader, 250));
  co_return std::expected<void, Error>{};
}

// Counts a message as unanswered unless its final reply was read: however
// the session ends (a failure, or its cancellation once kDrain has passed).
class Unanswered {
 public:
  explicit Unanswered(Metrics& m) : m_(m) {}
  ~Unanswered() {
    if (armed_) m_.smtp_unanswered.fetch_add(1);
  }
  Unanswered(const Unanswered&) = delete;
  Unanswered& operator=(const Unanswered&) = delete;
  void arm() { armed_ = true; }
  void answered() { armed_ = false; }

 private:
  Metrics& m_;
  bool armed_ = false;
};

}  // namespace

asio::awaitable<std::expected<void, Error>> session(const Cfg& cfg, Metrics& metrics,
                                                    const std::shared_ptr<util::RateLimiter>& limiter,
                                                    std::optional<Address> source, Generator& g, Bound& bound) {
  const auto ok = std::expected<void, Error>{};
  metrics.smtp_attempts.fetch_add(1);
  auto socket = co_await before(bound.end, util::connect(cfg.addr, source));
  if (!socket) co_return ok;  // the run ended first
  if (!*socket) {
    metrics.connect_failed(socket->error());
    co_return std::unexpected(socket->error());
  }
  metrics.smtp_connected.fetch_add(1);
  util::LineReader reader(**socket);
  auto greeted = co_await before(bound.end, hello(**socket, reader));
  if (!greeted) co_return ok;
  if (!*greeted) co_return std::unexpected(greeted->error());
  const std::string mail_from = fmt::format("MAIL FROM:<{}>\r\n", kSender);
  const std::uint64_t modulus = cfg.mailboxes == 0 ? 1 : cfg.mailboxes;
  while (!bound.over()) {
    if (!bound.take()) co_return ok;
    if (!co_await before(bound.end, util::pace(limiter))) break;
    if (bound.over()) break;
    // From here the message runs to its reply, past the end of the run too.
    const std::uint64_t n = g.next() % modulus;
    STEP(util::write_all(**socket, mail_from));
    STEP(expect(reader, 250));
    STEP(util::write_all(**socket, fmt::format("RCPT TO:<user{}@{}>\r\n", n, cfg.domain)));
    auto rcpt = co_await read_code(reader);
    if (!rcpt) co_return std::unexpected(rcpt.error());
    if (!positive(*rcpt)) {
      metrics.smtp_errors.fetch_add(1);
      STEP(util::write_all(**socket, "RSET\r\n"));
      STEP(expect(reader, 250));
      continue;
    }
    STEP(util::write_all(**socket, "DATA\r\n"));
    STEP(expect(reader, 354));
    STEP(util::write_all(**socket, body(n, g, cfg.body_size, cfg.run)));
    const auto stamp = Clock::now();
    if (metrics.push) metrics.push->sent(n, stamp);
    Unanswered pending(metrics);
    pending.arm();
    STEP(util::write_all(**socket, "\r\n.\r\n"));
    auto done = co_await read_code(reader);
    if (!done) co_return std::unexpected(done.error());
    pending.answered();
    if (positive(*done)) {
      metrics.smtp_injected.fetch_add(1);
      metrics.delivery_latency.record(Clock::now() - stamp);
    } else {
      metrics.smtp_errors.fetch_add(1);
      if (metrics.push) metrics.push->refused(n, stamp);
    }
  }
  co_return ok;
}

namespace {

asio::awaitable<void> connection(std::shared_ptr<const Cfg> cfg, std::shared_ptr<Metrics> metrics,
                                 std::shared_ptr<util::RateLimiter> limiter, std::shared_ptr<Bound> bound,
                                 std::uint64_t j) {
  Generator g = Generator::for_task(j, cfg->run);
  const auto source = util::source_for(cfg->source_ips, j);
  while (!bound->over()) {
    auto r = co_await session(*cfg, *metrics, limiter, source, g, *bound);
    if (r || bound->over()) break;
    metrics->smtp_errors.fetch_add(1);
    if (!co_await before(bound->end, util::sleep_for(std::chrono::milliseconds(200)))) break;
  }
}

}  // namespace

asio::awaitable<void> run(std::shared_ptr<const Cfg> cfg, std::shared_ptr<Metrics> metrics,
                          std::shared_ptr<Bound> bound) {
  const auto executor = co_await asio::this_coro::executor;
  auto limiter = util::rate_limiter(executor, cfg->rate, bound->end);
  util::TaskGroup tasks(executor);
  for (std::uint64_t j = 0; j < cfg->conns; ++j)
    tasks.spawn(util::until(bound->end + cfg->drain, connection(cfg, metrics, limiter, bound, j)));
  co_await tasks.wait();
}

}  // namespace mirvak::loadgen::smtp
