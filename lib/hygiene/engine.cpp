#include "hygiene/engine.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/expected.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/channel.hpp"
#include "store/keys/keyspace.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace mirvak::hygiene {

namespace {

constexpr std::string_view kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
static_assert(kEicar.size() == 68);

using core::ascii_lower;

std::uint64_t be_prefix(const std::optional<std::string>& v, std::size_t offset) {
  if (!v || v->size() < offset + 8) return 0;
  return core::get_be64(std::string_view(*v).substr(offset, 8)).value_or(0);
}

// Characters of a UTF-8 text (invalid bytes count one each, as replaced).
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

// Reports one transaction stores at most; the rest wait for the next one.
constexpr std::size_t kMaxReportsPerTxn = 512;
// The pause of the writer between two transactions: reports made
// meanwhile gather for the next one, so a steady stream of messages costs
// a few reputation commits a second rather than one per message, each of
// which would share (and lengthen) the log syncs of the deliveries.
constexpr std::chrono::milliseconds kReportPause{50};

// Adds reports to the domains' reputation records in `tr`:
// domain -> (accepted, refused).
boost::asio::awaitable<kv::Result<void>> add_reports_in_txn(
    kv::Transaction& tr, const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>& adds) {
  for (const auto& [name, add] : adds) {
    const std::string key = store::Keyspace::hyg_rep(name);
    auto read = co_await tr.get(key);
    auto v = MIRVAK_CO_TRY(std::move(read));
    std::uint64_t acc = 0, ref = 0;
    if (v && v->size() >= 16) {
      acc = be_prefix(v, 0);
      ref = be_prefix(v, 8);
    }
    tr.set(key, core::be64(acc + add.first) + core::be64(ref + add.second));
  }
  co_return kv::Result<void>{};
}

// The domain whose reputation a sender's reports go to; none for a sender
// that is not tracked (no domain, or one with a 0x00 byte, which would make
// a key that reads differently).
std::optional<std::string> tracked_domain(std::string_view sender) {
  std::string domain = sender_domain(sender);
  if (domain.empty() || domain.find('\0') != std::string::npos) return std::nullopt;
  return domain;
}

}  // namespace

// Outcome reports waiting for their transaction. One writer task at a
// time stores them: it takes what has queued up (at most
// kMaxReportsPerTxn reports), stores it in one transaction, answers the
// reports that wait for it, pauses for kReportPause, and goes on until the
// queue is empty. Reports
// made while a transaction runs are stored together by the next one, so
// the records of busy sender domains are not rewritten once per message by
// competing transactions.
struct Hygiene::Reports {
  struct Report {
    std::string domain;  // empty: a settle request, which counts nothing
    bool accepted = false;
    std::optional<net::ReplySender<bool>> reply;  // none: nobody waits for it
  };

  std::mutex mu;
  bool writing = false;  // a writer task is running
  std::vector<Report> waiting;

  // Queues `report`; true when the caller is to start the writer.
  bool queue(Report report) {
    std::lock_guard lock(mu);
    waiting.push_back(std::move(report));
    if (writing) return false;
    writing = true;
    return true;
  }

  // Moves at most kMaxReportsPerTxn queued reports into `batch`; with none
  // left the writer is done (`writing` is cleared under the same lock).
  void take(std::vector<Report>& batch) {
    std::lock_guard lock(mu);
    const std::size_t n = std::min(waiting.size(), kMaxReportsPerTxn);
    for (std::size_t i = 0; i < n; ++i) batch.push_back(std::move(waiting[i]));
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    if (n == 0) writing = false;
  }
};

namespace {

// The writer task: stores queued reports until none are left.
boost::asio::awaitable<void> write_reports(kv::Database db, std::shared_ptr<Hygiene::Reports> reports) {
  // Torn down mid-transaction (the runtime stopping): the next report
  // starts a new writer; reports taken here are lost, and so are their
  // answers (their waiters are told nothing).
  struct Release {
    Hygiene::Reports& reports;
    bool done = false;
    ~Release() {
      if (done) return;
      std::lock_guard lock(reports.mu);
      reports.writing = false;
    }
  } release{*reports};

  for (;;) {
    std::vector<Hygiene::Reports::Report> batch;
    reports->take(batch);
    if (batch.empty()) {
      release.done = true;
      co_return;
    }
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> adds;  // domain -> (accepted, refused)
    for (const Hygiene::Reports::Report& r : batch) {
      if (r.domain.empty()) continue;
      auto& add = adds[r.domain];
      if (r.accepted) ++add.first;
      else ++add.second;
    }
    if (!adds.empty()) {
      auto r = co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
        co_return co_await add_reports_in_txn(tr, adds);
      });
      if (!r) MIRVAK_WARN("mirvak_hygiene", "reputation update failed", {"error", kv::to_string(r.error())});
    }
    for (Hygiene::Reports::Report& report : batch)
      if (report.reply) report.reply->send(true);
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kReportPause);
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

// Queues one report, starting the writer on `executor` when none runs.
void hand_over(const kv::Database& db, const std::shared_ptr<Hygiene::Reports>& reports,
               const boost::asio::any_io_executor& executor, Hygiene::Reports::Report report) {
  if (reports->queue(std::move(report)))
    boost::asio::co_spawn(executor, write_reports(db, reports), boost::asio::detached);
}

}  // namespace

std::string sender_domain(std::string_view address) {
  auto at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  return ascii_lower(address.substr(at + 1));
}

std::uint64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::optional<std::string> virus_signature(std::string_view raw) {
  if (raw.find(kEicar) != std::string_view::npos) return std::string("virus signature detected (EICAR test)");
  return std::nullopt;
}

std::uint32_t heuristic_score(std::string_view raw, std::string_view sender) {
  if (sender.empty()) return 0;
  std::string_view head = raw;
  if (auto p = raw.find("\r\n\r\n"); p != std::string_view::npos) head = raw.substr(0, p + 2);
  else if (auto q = raw.find("\n\n"); q != std::string_view::npos) head = raw.substr(0, q + 1);
  bool from = false, date = false, msgid = false, shouts = false;
  std::size_t i = 0;
  while (i < head.size()) {
    auto nl = head.find('\n', i);
    std::string_view line = head.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    i = nl == std::string_view::npos ? head.size() : nl + 1;
    if (line.size() < 5) continue;
    std::string l = ascii_lower(line);
    if (l.starts_with("from:")) from = true;
    else if (l.starts_with("date:")) date = true;
    else if (l.size() >= 11 && l.starts_with("message-id:")) msgid = true;
    else if (l.size() >= 8 && l.starts_with("subject:")) {
      std::string_view rest = line.substr(8);
      std::size_t n = chars(rest);
      std::string_view t = core::trim(rest);
      std::size_t u = 0;
      for (char c : t)
        if (c >= 'A' && c <= 'Z') ++u;
      shouts = n >= 8 && 10 * u >= 8 * n && t.find('!') != std::string_view::npos;
    }
  }
  return (from ? 0 : 2) + (date ? 0 : 1) + (msgid ? 0 : 1) + (shouts ? 3 : 0);
}

std::string greylist_key(std::string_view client_ip, std::string_view domain) {
  std::string input(client_ip);
  input += '|';
  input += domain;
  std::string digest = core::sha256(input).substr(0, 16);
  return store::Keyspace::hyg_grey(
      std::span<const std::uint8_t, 16>(reinterpret_cast<const std::uint8_t*>(digest.data()), 16));
}

Hygiene::Hygiene(kv::Database db, std::uint64_t delay, std::uint64_t trusted_after, bool greylist)
    : db_(std::move(db)),
      delay_(delay),
      trusted_after_(trusted_after),
      greylist_(greylist),
      reports_(std::make_shared<Reports>()) {}

std::optional<std::string> Hygiene::scan(std::string_view raw, std::string_view sender) const {
  if (auto v = virus_signature(raw)) return v;
  auto score = heuristic_score(raw, sender);
  if (score >= 5) return "message failed hygiene heuristics (score " + std::to_string(score) + ")";
  return std::nullopt;
}

boost::asio::awaitable<std::expected<void, store::StoreError>> OutcomePart::apply(kv::Transaction& tr) const {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> adds;
  adds[domain_] = accepted_ ? std::pair<std::uint64_t, std::uint64_t>{1, 0} : std::pair<std::uint64_t, std::uint64_t>{0, 1};
  auto r = co_await add_reports_in_txn(tr, adds);
  if (!r) co_return std::unexpected(store::StoreError(r.error()));
  co_return std::expected<void, store::StoreError>{};
}

std::shared_ptr<const OutcomePart> Hygiene::outcome_part(std::string_view sender, bool accepted) const {
  auto domain = tracked_domain(sender);
  if (!domain) return nullptr;
  return std::make_shared<const OutcomePart>(std::move(*domain), accepted);
}

boost::asio::awaitable<void> Hygiene::record_outcome(std::string sender, bool accepted) const {
  auto tracked = tracked_domain(sender);
  if (!tracked) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto [reply, answer] = net::make_reply<bool>(executor);
  hand_over(db_, reports_, executor, Reports::Report{std::move(*tracked), accepted, std::move(reply)});
  // No answer: the writer holding the report is gone.
  (void)co_await answer.receive();
}

void Hygiene::report_outcome(const boost::asio::any_io_executor& executor, std::string_view sender,
                             bool accepted) const {
  auto tracked = tracked_domain(sender);
  if (!tracked) return;
  hand_over(db_, reports_, executor, Reports::Report{std::move(*tracked), accepted, std::nullopt});
}

boost::asio::awaitable<void> Hygiene::settle() const {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto [reply, answer] = net::make_reply<bool>(executor);
  hand_over(db_, reports_, executor, Reports::Report{std::string(), false, std::move(reply)});
  (void)co_await answer.receive();
}

boost::asio::awaitable<kv::Result<Verdict>> Hygiene::check_grey(std::string key, std::uint64_t now,
                                                                std::uint64_t delay) const {
  co_return co_await db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<Verdict>> {
    auto read = co_await tr.get(key);
    auto v = MIRVAK_CO_TRY(std::move(read));
    if (!v || v->size() < 8) {
      tr.set(key, core::be64(now));
      co_return Verdict::Greylist;
    }
    std::uint64_t first = be_prefix(v, 0);
    co_return now < first + delay ? Verdict::Greylist : Verdict::Pass;
  });
}

boost::asio::awaitable<Verdict> Hygiene::connection_check(std::string client_ip, std::string sender) const {
  if (!greylist_) co_return Verdict::Pass;
  std::string domain = sender_domain(sender);
  if (domain.empty() || domain.find('\0') != std::string::npos) co_return Verdict::Pass;
  std::string rep_key = store::Keyspace::hyg_rep(domain);
  auto rep = co_await db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::uint64_t>> {
    auto read = co_await tr.get(rep_key);
    auto v = MIRVAK_CO_TRY(std::move(read));
    co_return be_prefix(v, 0);
  });
  if (!rep) {
    MIRVAK_WARN("mirvak_hygiene", "greylist check unavailable; accepting", {"error", kv::to_string(rep.error())});
    co_return Verdict::Pass;
  }
  if (*rep >= trusted_after_) co_return Verdict::Pass;
  auto grey = co_await check_grey(greylist_key(client_ip, domain), now_secs(), delay_);
  if (!grey) {
    MIRVAK_WARN("mirvak_hygiene", "greylist check unavailable; accepting", {"error", kv::to_string(grey.error())});
    co_return Verdict::Pass;
  }
  co_return *grey;
}

boost::asio::awaitable<kv::Result<std::size_t>> Hygiene::prune_greylist(std::uint64_t now, std::uint64_t max_age,
                                                                        std::size_t batch) const {
  std::string prefix("hyg\0grey\0", 9);
  std::string end = prefix;
  end.back() = '\x01';
  co_return co_await db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::size_t>> {
    auto read = co_await tr.get_range(prefix, end, 10000);
    auto rows = MIRVAK_CO_TRY(std::move(read));
    std::size_t removed = 0;
    for (const auto& row : rows.rows) {
      if (removed >= batch) break;
      std::optional<std::string> v = row.value;
      std::uint64_t first = be_prefix(v, 0);
      if (v->size() < 8 || first + max_age < now) {
        tr.clear(row.key);
        ++removed;
      }
    }
    co_return removed;
  });
}

boost::asio::awaitable<kv::Result<Hygiene::PrunePage>> Hygiene::prune_greylist_page(std::string after,
                                                                                    std::uint64_t now,
                                                                                    std::uint64_t max_age,
                                                                                    std::size_t rows) const {
  const std::string prefix("hyg\0grey\0", 9);
  std::string end = prefix;
  end.back() = '\x01';
  // Just after `after`: the smallest key above it.
  const std::string begin = after.empty() ? prefix : after + std::string(1, '\0');
  const std::size_t limit = std::max<std::size_t>(rows, 1);
  co_return co_await db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<PrunePage>> {
    // A snapshot read: the walk makes no conflict with greylist checks of
    // other pairs; each record it removes is read-conflicted on its own, so
    // a record written anew meanwhile is not removed.
    auto read = co_await tr.get_range(begin, end, limit, false, true);
    auto page = MIRVAK_CO_TRY(std::move(read));
    PrunePage out;
    for (const auto& row : page.rows) {
      ++out.examined;
      std::optional<std::string> v = row.value;
      const std::uint64_t first = be_prefix(v, 0);
      if (row.value.size() < 8 || (now > first && now - first > max_age)) {
        tr.add_read_conflict_key(row.key);
        tr.clear(row.key);
        ++out.removed;
      }
    }
    if (page.rows.size() >= limit) out.next = page.rows.back().key;
    co_return out;
  });
}

boost::asio::awaitable<void> run_greylist_prune(std::shared_ptr<const Hygiene> hygiene, std::chrono::seconds interval,
                                                std::uint64_t max_age_secs) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  for (;;) {
    const std::uint64_t now = now_secs();
    std::size_t examined = 0;
    std::size_t removed = 0;
    std::optional<std::string> failure;
    std::string after;
    for (;;) {
      auto page = co_await hygiene->prune_greylist_page(after, now, max_age_secs);
      if (!page) {
        failure = kv::to_string(page.error());
        break;
      }
      examined += page->examined;
      removed += page->removed;
      if (!page->next) break;
      after = std::move(*page->next);
      // The next page after the other tasks had their turn.
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    if (failure)
      MIRVAK_WARN("mirvak_hygiene", "greylist prune failed; retrying next interval", {"error", *failure},
                  {"removed", static_cast<std::uint64_t>(removed)});
    else if (removed != 0)
      MIRVAK_INFO("mirvak_hygiene", "old greylist records removed", {"removed", static_cast<std::uint64_t>(removed)},
                  {"examined", static_cast<std::uint64_t>(examined)});
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace mirvak::hygiene
