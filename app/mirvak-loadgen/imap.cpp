// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "imap.hpp"

#include "core/awaitable_ops.hpp"
#include "replies.hpp"

#include <variant>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirvak::loadgen::imap {

namespace asio = boost::asio;
using namespace mirvak::core::awaitable_ops;

namespace {

// Awaits one operation that yields an expected value and, when it fails, returns its error from
// the enclosing coroutine, so it fits only in coroutines whose own result can hold that error. The
// do/while makes it a single statement.
#define STEP(awaited)                                              \
  do {                                                             \
    auto step_result_ = co_await awaited;                          \
    if (!step_result_) co_return std::unexpected(step_result_.error()); \
  } while (0)

// Decides whether a byte may stand in an unquoted argument. The parameter is unsigned, so bytes
// from 0x80 up fail the range test and force quoting.
bool atom_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
      return false;
    default:
      return true;
  }
}

// Keeps the idle gauge right however the session ends (cancellation at the
// end of the run included).
class Idling {
 public:
  explicit Idling(Metrics& m) : m_(m) { m_.idle_entered(); }
  // Paired with the constructor's increment; copying is deleted because a second destructor would
  // lower the gauge twice.
  ~Idling() { m_.idle_left(); }
  Idling(const Idling&) = delete;
  Idling& operator=(const Idling&) = delete;

 private:
  Metrics& m_;
};

// Counts a line only when it reports EXISTS. The count rises with or without push tracking; a
// latency is recorded only when the tracker returns a duration for this arrival.
void heard(Metrics& metrics, std::uint64_t account, std::string_view line) {
  if (!replies::imap_exists(line)) return;
  metrics.imap_idle_exists.fetch_add(1);
  if (!metrics.push) return;
  if (auto d = metrics.push->arrived(account, Clock::now())) metrics.push_latency.record(*d);
}

}  // namespace

std::optional<std::string> astring(std::string_view text) {
  // Empty text is never an atom, so it goes out as a pair of quotes instead of leaving the
  // argument missing.
  bool atom = !text.empty();
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == 0) return std::nullopt;
    // The scan goes on after the first non-atom byte, since a later CR, LF or NUL must still
    // reject the whole text.
    if (!atom_char(c)) atom = false;
  }
  if (atom) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

asio::awaitable<std::expected<void, Error>> line_starting(util::LineReader& reader, std::string_view prefix) {
  for (;;) {
    auto line = co_await reader.read_line();
    if (!line) co_return std::unexpected(line.error());
    if (line->starts_with(prefix)) co_return std::expected<void, Error>{};
  }
}

asio::awaitable<std::expected<void, Error>> tagged_ok(util::LineReader& reader, std::string_view tag) {
  for (;;) {
    auto line = co_await reader.read_line();
    if (!line) co_return std::unexpected(line.error());
    switch (replies::imap_tagged(*line, tag)) {
      case replies::Tagged::Ok: co_return std::expected<void, Error>{};
      case replies::Tagged::Refused: co_return std::unexpected(fmt::format("imap {}: {}", tag, replies::trim(*line)));
      // This break leaves only the switch; the loop then reads the next line.
      case replies::Tagged::Other: break;
    }
  }
}

// Ends only with an error or by cancellation, never with success, because the IDLE loop has no
// normal exit. The references must stay valid throughout; session keeps their owners in its own
// frame.
asio::awaitable<std::expected<void, Error>> hold(const Cfg& cfg, Metrics& metrics, std::optional<Address> source,
                                                 std::uint64_t account) {
  metrics.imap_attempts.fetch_add(1);
  auto socket = co_await util::connect(cfg.addr, source);
  if (!socket) {
    metrics.connect_failed(socket.error());
    co_return std::unexpected(socket.error());
  }
  metrics.imap_connected.fetch_add(1);
  util::LineReader reader(*socket);
  // The server speaks first, so its greeting is consumed before LOGIN is sent.
  STEP(line_starting(reader, "*"));
  const auto user = astring(fmt::format("user{}@{}", account, cfg.domain));
  const auto password = astring(cfg.password);
  if (!user || !password) co_return std::unexpected(Error("login name or password cannot be sent"));
  STEP(util::write_all(*socket, fmt::format("a LOGIN {} {}\r\n", *user, *password)));
  STEP(tagged_ok(reader, "a"));
  STEP(util::write_all(*socket, "b SELECT INBOX\r\n"));
  STEP(tagged_ok(reader, "b"));
  STEP(util::write_all(*socket, "c IDLE\r\n"));
  STEP(line_starting(reader, "+"));

  // Created only after the server's "+", so sessions still connecting or logging in do not count
  // as idle.
  Idling idling(metrics);
  if (metrics.push) metrics.push->reset(account);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The deadline is absolute. With a period of 1200 s, a line heard after 1190 s leaves 10 s, so a
  // busy mailbox cannot postpone the renewal.
  auto next_tick = Clock::now() + cfg.reidle;
  for (;;) {
    timer.expires_at(next_tick);
    auto first = co_await (reader.read_line() || timer.async_wait(asio::use_awaitable));
    // Index 0 means a line, or a read error, came before the timer; the deadline stays as it was.
    if (first.index() == 0) {
      auto& line = std::get<0>(first);
      if (!line) co_return std::unexpected(line.error());
      heard(metrics, account, *line);
      continue;
    }
    // The period is over: end this IDLE and begin the next under the same tag.
    next_tick += cfg.reidle;
    STEP(util::write_all(*socket, "DONE\r\n"));
    // The old IDLE's completion must be consumed before the tag is used again, or it could be
    // taken for the completion of the next one.
    for (;;) {
      // Updates that arrive before the completion count as heard.
      auto line = co_await reader.read_line();
      if (!line) co_return std::unexpected(line.error());
      const auto status = replies::imap_tagged(*line, "c");
      if (status == replies::Tagged::Ok) break;
      if (status == replies::Tagged::Refused) co_return std::unexpected(fmt::format("imap c: {}", replies::trim(*line)));
      heard(metrics, account, *line);
    }
    STEP(util::write_all(*socket, "c IDLE\r\n"));
    STEP(line_starting(reader, "+"));
  }
}

namespace {

asio::awaitable<void> session(std::shared_ptr<const Cfg> cfg, std::shared_ptr<Metrics> metrics,
                              std::shared_ptr<Bound> bound, std::uint64_t c) {
  // Sessions beyond the number of mailboxes share accounts: with 5 mailboxes, sessions 2 and 7
  // both use account 2. Zero mailboxes counts as one, which avoids a division by zero.
  const std::uint64_t account = c % (cfg->mailboxes == 0 ? 1 : cfg->mailboxes);
  const auto source = util::source_for(cfg->source_ips, c);
  while (!bound->over()) {
    auto r = co_await hold(*cfg, *metrics, source, account);
    // A session that fails once the run is over is not counted as an error.
    if (bound->over()) break;
    (void)r;
    metrics->imap_idle_errors.fetch_add(1);
    // The pause keeps a server that refuses at once from being hit by a tight reconnect loop.
    co_await util::sleep_for(std::chrono::seconds(2));
  }
}

}  // namespace

asio::awaitable<void> run(std::shared_ptr<const Cfg> cfg, std::shared_ptr<Metrics> metrics,
                          std::shared_ptr<Bound> bound) {
  const auto executor = co_await asio::this_coro::executor;
  util::TaskGroup tasks(executor);
  // The step pauses end with the run too.
  auto start_all = [](std::shared_ptr<const Cfg> cfg, std::shared_ptr<Metrics> metrics,
                      std::shared_ptr<Bound> bound, util::TaskGroup& tasks) -> asio::awaitable<void> {
    for (std::uint64_t c = 0; c < cfg->idle && !bound->over(); ++c) {
      // With ramp 100 and idle 250, the pauses fall before sessions 100 and 200. Testing ramp
      // first keeps the remainder from dividing by zero.
      if (c > 0 && cfg->ramp > 0 && c % cfg->ramp == 0) co_await util::sleep_for(std::chrono::seconds(1));
      // Bounding each session by the end of the run stops those blocked in a read, which would not
      // get to check the bound themselves.
      tasks.spawn(util::until(bound->end, session(cfg, metrics, bound, c)));
    }
  };
  co_await util::until(bound->end, start_all(cfg, metrics, bound, tasks));
  // The tasks started so far are awaited even when the end of the run cut the starting short.
  co_await tasks.wait();
}

}  // namespace mirvak::loadgen::imap
