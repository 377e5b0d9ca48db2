// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "msa/hooks.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "msa/unfolded.hpp"
#include "net/spawn.hpp"

#include <boost/asio/strand.hpp>

namespace mirvak::msa {

namespace asio = boost::asio;

// ---- HookPool ------------------------------------------------------------------

std::shared_ptr<HookPool> HookPool::create(asio::any_io_executor executor, std::size_t max_running,
                                           std::size_t max_queued) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
  // because start() calls shared_from_this().
  return std::shared_ptr<HookPool>(new HookPool(std::move(executor), max_running, max_queued));
}

// Waiting work is started only by a task that finishes, so with no slot at all nothing would ever
// run; a limit of zero becomes one. A queue limit of zero is kept and means that work is dropped
// whenever the slots are taken.
HookPool::HookPool(asio::any_io_executor executor, std::size_t max_running, std::size_t max_queued)
    : executor_(std::move(executor)), max_running_(max_running == 0 ? 1 : max_running), max_queued_(max_queued) {}

// The slot is counted under the lock, before the task starts, so concurrent offers cannot exceed
// the limit together. With limits 2 and 3, eight offers in a row start two, queue three and drop
// three. start() is called after the lock is released, as finished() takes the same non-recursive
// mutex.
bool HookPool::offer(std::string name, Task task) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= max_running_) {
      if (queue_.size() >= max_queued_) {
        ++dropped_;
        MIRVAK_WARN("mirvakd::hooks", "background hook queue full; work dropped", {"hook", name},
                    {"queued", queue_.size()});
        return false;
      }
      queue_.emplace_back(std::move(name), std::move(task));
      return true;
    }
    ++running_;
  }
  start(std::move(name), std::move(task));
  return true;
}

// The caller must already have a slot counted in running_; this does not count one.
void HookPool::start(std::string name, Task task) {
  auto self = shared_from_this();
  // The lambda captures nothing and takes its state as parameters, which are kept in the coroutine
  // frame. Captures would be lost with this local closure while the coroutine is still suspended.
  auto run = [](std::shared_ptr<HookPool> pool, Task task) -> asio::awaitable<void> {
    // Gives the slot back when the coroutine ends, also when the task throws; otherwise that slot
    // would stay taken. It also keeps the pool alive until then.
    struct Done {
      std::shared_ptr<HookPool> pool;
      ~Done() { pool->finished(); }
    } done{pool};
    co_await task();
  };
  // Each task on a strand of its own: a task may race waits that end on
  // different threads of the runtime (an inference against its budget's
  // timer), and Asio cancels the loser from the thread the winner finished
  // on, which is unsafe while the loser is woken on another.
  net::spawn(asio::make_strand(executor_), run(std::move(self), std::move(task)), name);
}

// A finishing task hands its slot straight to the oldest waiting one, so running_ goes down only
// when the queue is empty. Work therefore waits only while all slots are taken.
void HookPool::finished() {
  std::pair<std::string, Task> next;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      --running_;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  start(std::move(next.first), std::move(next.second));
}

// A snapshot: by the time a caller also asks queued(), the numbers may have moved.
std::size_t HookPool::running() const {
  std::lock_guard lock(mu_);
  return running_;
}
std::size_t HookPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}
std::uint64_t HookPool::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// ---- Full-text -----------------------------------------------------------------

namespace {

// SP, HT and CR: a line's blanks and the CR of its CRLF.
std::string_view trim_header(std::string_view s) { return core::trim(s, " \t\r"); }
}  // namespace

std::string searchable_text(std::string_view message) {
  const UnfoldedMessage unfolded = unfold_message(message);
  const std::string& h = unfolded.header;
  const std::string_view body = unfolded.body;
  std::string out;
  std::string_view rest(h);
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto colon = line.find(':');
    // Such a line has no value to index. A continuation after a bare LF ends up here: "Subject:
    // a", LF, " continued" contributes only "a".
    if (colon == std::string_view::npos) continue;
    std::string name(trim_header(line.substr(0, colon)));
    if (name.empty()) continue;
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name == "to" || name == "cc" || name == "from" || name == "sender" || name == "subject" ||
        name == "reply-to") {
      out.append(trim_header(line.substr(colon + 1)));
      out.push_back(' ');
    }
  }
  // The limit counts raw bytes before decoding, so a character split by it turns into a
  // replacement character.
  out += core::decode_utf8_lossy(body.substr(0, 65536));
  return out;
}

void FtsHook::index(std::string tenant, std::string account, std::string mailbox, std::uint64_t uid,
                    std::shared_ptr<const std::string> message) {
  // The closure owns its values and does not use this, so the hook may be gone when the work runs.
  // They are read after suspensions too, which holds because the pool keeps the task in its
  // coroutine frame. message must not be null.
  auto work = [store = store_, analyse = analyse_, tenant = std::move(tenant), account = std::move(account),
               mailbox = std::move(mailbox), uid, message = std::move(message)]() -> asio::awaitable<void> {
    // Asked when the task runs, not when it was offered, and before the costly analysis.
    if (!co_await store.body_searchable(tenant, account)) co_return;
    std::set<std::string> terms = analyse(searchable_text(*message));
    if (terms.empty()) co_return;
    auto done = co_await store.fts_index(tenant, account, mailbox, uid, std::move(terms));
    if (!done)
      MIRVAK_WARN("mirvakd::fts", "fts index failed; message not searchable by body", {"account", account},
                  {"uid", uid}, {"error", done.error().to_string()});
  };
  // The result is ignored: on a full queue the pool has already logged the drop, and this copy
  // stays unindexed.
  pool_->offer("fts index", std::move(work));
}

// ---- At-rest adapters ----------------------------------------------------------

asio::awaitable<std::expected<void, smtp::AtRestRefusal>> P11RcptGate::check(std::string tenant,
                                                                            std::string account) {
  auto r = co_await policy_->resolve(std::move(tenant), std::move(account));
  // Without an answer it is unknown whether the mail must be encrypted, so the recipient is
  // refused for now rather than let through.
  if (!r) {
    MIRVAK_WARN("mirvakd", "p11 rcpt gate: policy lookup failed; tempfailing the recipient", {"error", r.error()});
    co_return std::unexpected(smtp::AtRestRefusal::Unavailable);
  }
  // A key matters only when the mode asks for encryption: mode 0 passes with or without one.
  if (r->mode != 0 && !r->has_active_key) co_return std::unexpected(smtp::AtRestRefusal::NoKey);
  co_return std::expected<void, smtp::AtRestRefusal>{};
}

asio::awaitable<bool> P11AtRestStatus::encrypted(std::string tenant, std::string account) {
  auto r = co_await policy_->resolve(std::move(tenant), std::move(account));
  if (!r) {
    MIRVAK_WARN("mirvakd", "p11 at-rest status: policy lookup failed; treating the mailbox as encrypted",
                {"error", r.error()});
    co_return true;
  }
  // Looks at the mode alone, so a mailbox in mode 2 without an active key counts as encrypted here
  // although the gate refuses its mail.
  co_return r->mode != 0;
}

}  // namespace mirvak::msa
