// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The summary backfill: walks every mailbox's message records in key order,
// a bounded step at a time, and writes the summaries that messages lack.
//
// The walk reads only message records: a key of any other family tells it
// where the next message records can start, and the walk jumps there (past
// a tenant's other records, an account's records outside its mailboxes, a
// mailbox's records other than its messages). Its position is kept in one
// record, written with each step's summaries, so a restart continues where
// the last committed step stopped.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "core/log.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"

namespace mirvak::store {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "store.summary";
// Keys read per range read of the walk.
constexpr std::size_t kScanLimit = 1024;
// Range reads per step, however few message records they met.
constexpr std::size_t kReadsPerStep = 64;
// Message bodies read together.
constexpr std::size_t kBodyChunk = 64;

// Where the walk starts and ends: every tenant-rooted key.
const std::string& walk_begin() {
  static const std::string k("t\0", 2);
  return k;
}
const std::string& walk_end() {
  static const std::string k("t\x01", 2);
  return k;
}

// The next key after `key` in byte order.
std::string after(std::string_view key) {
  std::string out(key);
  out.push_back('\0');
  return out;
}

std::vector<std::string_view> segments(std::string_view key) {
  std::vector<std::string_view> out;
  for (;;) {
    auto zero = key.find('\0');
    if (zero == std::string_view::npos) {
      out.push_back(key);
      return out;
    }
    out.push_back(key.substr(0, zero));
    key.remove_prefix(zero + 1);
  }
}

// What the walk makes of one key: a message record (its mailbox and UID), or
// the next key at which message records may start (always after `key`).
struct Seen {
  bool message = false;
  std::string tenant, account, mailbox;
  std::uint64_t uid = 0;
  std::string jump;
};

Seen classify(std::string_view key) {
  Seen s;
  // t 00 tenant 00 "acct" 00 account 00 "mbox" 00 mailbox 00 "uid" 00 be64.
  const auto segs = segments(key);
  if (segs.size() < 2 || segs[0] != "t") {
    s.jump = walk_end();
    return s;
  }
  const std::string tenant_root = Keyspace::tenant_root(segs[1]);
  const std::string accounts = tenant_root + std::string("\0acct\0", 6);
  if (segs.size() < 4 || segs[2] != "acct") {
    s.jump = key < std::string_view(accounts) ? accounts : Keyspace::prefix_end(tenant_root + '\0');
    return s;
  }
  const std::string account_root = Keyspace::account(segs[1], segs[3]);
  const std::string mailboxes = Keyspace::account_mbox_prefix(segs[1], segs[3]);
  if (segs.size() < 6 || segs[4] != "mbox") {
    s.jump = key < std::string_view(mailboxes) ? mailboxes : Keyspace::prefix_end(account_root + '\0');
    if (s.jump <= key) s.jump = after(key);
    return s;
  }
  const std::string uids = Keyspace::message_uid_prefix(segs[1], segs[3], segs[5]);
  // The UID's 8 bytes may hold zero bytes: the key is matched whole.
  if (key.size() == uids.size() + 8 && key.starts_with(uids)) {
    s.message = true;
    s.tenant = segs[1];
    s.account = segs[3];
    s.mailbox = segs[5];
    s.uid = core::get_be64(key.substr(key.size() - 8)).value_or(0);
    s.jump = after(key);
    return s;
  }
  s.jump = key < std::string_view(uids) ? uids : Keyspace::mailbox_scan_skip(segs[1], segs[3], segs[5]);
  if (s.jump <= key) s.jump = after(key);
  return s;
}

}  // namespace

asio::awaitable<std::expected<SummaryBackfillStep, StoreError>> Store::summary_backfill_step(
    std::size_t max_messages) const {
  SummaryBackfillStep step;
  const Summarizer* summarizer = this->summarizer();
  if (summarizer == nullptr) {
    step.done = true;
    co_return step;
  }
  const std::uint8_t version = summarizer->version();
  const std::string position_key = Keyspace::summary_backfill();
  max_messages = std::max<std::size_t>(max_messages, 1);

  // The walk: message records from the kept position on, read with
  // snapshot reads (the write below checks each message again).
  std::string from = walk_begin();
  std::vector<Seen> found;
  bool exhausted = false;
  auto walked = co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
    found.clear();
    exhausted = false;
    from = walk_begin();
    auto kept = co_await tr.get(position_key, /*snapshot=*/true);
    auto kept_value = MIRVAK_CO_TRY(std::move(kept));
    if (kept_value && !kept_value->empty() && static_cast<std::uint8_t>((*kept_value)[0]) == version)
      from = std::max(walk_begin(), kept_value->substr(1));
    for (std::size_t reads = 0; reads < kReadsPerStep && found.size() < max_messages; ++reads) {
      if (from >= walk_end()) {
        exhausted = true;
        break;
      }
      auto got = co_await tr.get_range(from, walk_end(), kScanLimit, false, /*snapshot=*/true);
      if (!got) co_return std::unexpected(StoreError(got.error()));
      if (got->rows.empty()) {
        from = walk_end();
        exhausted = true;
        break;
      }
      bool jumped = false;
      for (const auto& row : got->rows) {
        Seen s = classify(row.key);
        from = s.jump;
        if (!s.message) {
          jumped = true;
          break;
        }
        found.push_back(std::move(s));
        if (found.size() >= max_messages) break;
      }
      if (!jumped && !got->more && found.size() < max_messages) {
        from = walk_end();
        exhausted = true;
        break;
      }
    }
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(walked));
  step.messages = found.size();

  // Which of them lack a current summary.
  std::vector<std::string> summary_keys;
  summary_keys.reserve(found.size());
  for (const auto& s : found) summary_keys.push_back(Keyspace::message_summary(s.tenant, s.account, s.mailbox, s.uid));
  std::vector<std::size_t> missing;
  if (!found.empty()) {
    auto present = co_await db().run(
        [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> {
          auto got = co_await tr.get_many(summary_keys, /*snapshot=*/true);
          if (!got) co_return std::unexpected(StoreError(got.error()));
          co_return std::move(*got);
        });
    auto values = MIRVAK_CO_TRY(std::move(present));
    for (std::size_t i = 0; i < found.size(); ++i)
      if (!values[i] || values[i]->empty() || static_cast<std::uint8_t>((*values[i])[0]) != version)
        missing.push_back(i);
  }

  // Their bytes, a chunk of one mailbox at a time, and their summaries.
  std::vector<std::pair<std::size_t, std::string>> summaries;
  for (std::size_t at = 0; at < missing.size();) {
    const Seen& first = found[missing[at]];
    std::size_t end = at;
    std::vector<std::uint64_t> uids;
    while (end < missing.size() && uids.size() < kBodyChunk) {
      const Seen& s = found[missing[end]];
      if (s.tenant != first.tenant || s.account != first.account || s.mailbox != first.mailbox) break;
      uids.push_back(s.uid);
      ++end;
    }
    auto bodies = co_await fetch_many(first.tenant, first.account, first.mailbox, uids);
    auto got = MIRVAK_CO_TRY(std::move(bodies));
    for (std::size_t k = 0; k < got.size(); ++k) {
      if (!got[k]) {
        // One unreadable message does not stop the others; it stays without
        // a summary and is answered from its bytes.
        MIRVAK_WARN(kLog, "summary backfill could not read a message", {"error", got[k].error().to_string()},
                    {"uid", std::to_string(uids[k])});
        continue;
      }
      if (!*got[k]) continue;  // removed meanwhile
      std::string summary = summarizer->summarize(**got[k]);
      if (!summary.empty()) summaries.emplace_back(missing[at + k], std::move(summary));
    }
    at = end;
  }

  // The summaries of the messages still there, and the new position.
  std::string position;
  position.push_back(static_cast<char>(version));
  position += exhausted ? walk_end() : from;
  std::uint64_t written = 0;
  auto wrote = co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
    written = 0;
    if (!summaries.empty()) {
      std::vector<std::string> message_keys;
      message_keys.reserve(summaries.size());
      for (const auto& [i, summary] : summaries)
        message_keys.push_back(Keyspace::message(found[i].tenant, found[i].account, found[i].mailbox, found[i].uid));
      auto got = co_await tr.get_many(std::move(message_keys));
      auto present = MIRVAK_CO_TRY(std::move(got));
      for (std::size_t k = 0; k < summaries.size(); ++k) {
        if (!present[k]) continue;
        tr.set(summary_keys[summaries[k].first], summaries[k].second);
        ++written;
      }
    }
    tr.set(position_key, position);
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(wrote));
  step.written = written;
  step.done = exhausted;
  co_return step;
}

asio::awaitable<void> run_summary_backfill(Store st, std::size_t batch, std::chrono::milliseconds pause) {
  if (st.summarizer() == nullptr) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t messages = 0, written = 0;
  for (;;) {
    auto step = co_await st.summary_backfill_step(batch);
    if (!step) {
      MIRVAK_WARN(kLog, "summary backfill step failed; trying again", {"error", step.error().to_string()});
      timer.expires_after(std::chrono::seconds(30));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    messages += step->messages;
    written += step->written;
    if (step->done) break;
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  MIRVAK_INFO(kLog, "summary backfill done", {"messages", std::to_string(messages)},
              {"written", std::to_string(written)});
}

}  // namespace mirvak::store
