// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The summary backfill: walks every mailbox's message records in key order
// (records/message_walk.hpp), a bounded step at a time, and writes the
// summaries that messages lack. Its position is kept in one record, written
// with each step's summaries, so a restart continues where the last committed
// step stopped. The compact and texts records of each summary are written
// with it. A summary of an earlier version that the summarizer can bring
// forward is rewritten from itself, without reading the message.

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
#include "store/keys/values.hpp"
#include "store/records/key_column.hpp"
#include "store/records/message_walk.hpp"
#include "store/store.hpp"

namespace mirvak::store {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSummaryLog = "store.summary";
// Range reads per step, however few message records they met.
constexpr std::size_t kReadsPerStep = 64;
// Message bodies read together.
constexpr std::size_t kBodyChunk = 64;

using detail::message_walk_begin;
using Seen = detail::WalkedMessage;

}  // namespace

SummaryKeys summary_keys(std::string_view tenant, std::string_view account, std::string_view mailbox,
                         std::uint64_t uid) {
  return {Keyspace::message_summary(tenant, account, mailbox, uid),
          Keyspace::message_compact(tenant, account, mailbox, uid),
          Keyspace::message_texts(tenant, account, mailbox, uid),
          Keyspace::message_sort_texts(tenant, account, mailbox, uid)};
}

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
  std::string from = message_walk_begin();
  std::vector<Seen> found;
  bool exhausted = false;
  auto walked = co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
    from = message_walk_begin();
    auto kept = co_await tr.get(position_key, /*snapshot=*/true);
    auto kept_value = MIRVAK_CO_TRY(std::move(kept));
    if (kept_value && !kept_value->empty() && static_cast<std::uint8_t>((*kept_value)[0]) == version)
      from = std::max(message_walk_begin(), kept_value->substr(1));
    auto piece = co_await detail::walk_messages(tr, from, max_messages, kReadsPerStep);
    auto got = MIRVAK_CO_TRY(std::move(piece));
    found = std::move(got.found);
    from = std::move(got.next);
    exhausted = got.exhausted;
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(walked));
  step.messages = found.size();

  // Which of them lack a current summary.
  std::vector<std::string> summary_keys;
  summary_keys.reserve(found.size());
  for (const auto& s : found) summary_keys.push_back(Keyspace::message_summary(s.tenant, s.account, s.mailbox, s.uid));
  std::vector<std::size_t> missing;
  // The summaries to write: those of an earlier version the summarizer
  // brings forward as they are, then those made from the messages' bytes.
  std::vector<std::pair<std::size_t, std::string>> summaries;
  if (!found.empty()) {
    auto present = co_await db().run(
        [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> {
          auto got = co_await tr.get_many(summary_keys, /*snapshot=*/true);
          if (!got) co_return std::unexpected(StoreError(got.error()));
          co_return std::move(*got);
        });
    auto values = MIRVAK_CO_TRY(std::move(present));
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (values[i] && !values[i]->empty() && static_cast<std::uint8_t>((*values[i])[0]) == version) continue;
      if (values[i] && !values[i]->empty())
        if (std::string upgraded = summarizer->upgrade(*values[i]); !upgraded.empty()) {
          summaries.emplace_back(i, std::move(upgraded));
          continue;
        }
      missing.push_back(i);
    }
  }
  const std::size_t brought = summaries.size();  // the first ones

  // The bytes of the rest, a chunk of one mailbox at a time, and their
  // summaries.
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
        MIRVAK_WARN(kSummaryLog, "summary backfill could not read a message", {"error", got[k].error().to_string()},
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
  position += from;
  std::uint64_t written = 0, upgraded = 0;
  auto wrote = co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
    written = 0;
    upgraded = 0;
    if (!summaries.empty()) {
      std::vector<std::string> message_keys;
      message_keys.reserve(summaries.size());
      for (const auto& [i, summary] : summaries)
        message_keys.push_back(Keyspace::message(found[i].tenant, found[i].account, found[i].mailbox, found[i].uid));
      auto got = co_await tr.get_many(std::move(message_keys));
      auto present = MIRVAK_CO_TRY(std::move(got));
      for (std::size_t k = 0; k < summaries.size(); ++k) {
        if (!present[k]) continue;
        const Seen& s = found[summaries[k].first];
        detail::set_summary_records(tr, summarizer, store::summary_keys(s.tenant, s.account, s.mailbox, s.uid),
                                    summaries[k].second);
        if (const auto meta = decode_message_meta(*present[k])) {
          auto keyed = co_await detail::key_column_put(tr, summarizer, s.tenant, s.account, s.mailbox, s.uid,
                                                       meta->size, meta->internal_date, &summaries[k].second);
          MIRVAK_CO_TRY(std::move(keyed));
        }
        ++written;
        if (k < brought) ++upgraded;
      }
    }
    tr.set(position_key, position);
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(wrote));
  step.written = written;
  step.upgraded = upgraded;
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
      MIRVAK_WARN(kSummaryLog, "summary backfill step failed; trying again", {"error", step.error().to_string()});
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
  MIRVAK_INFO(kSummaryLog, "summary backfill done", {"messages", std::to_string(messages)},
              {"written", std::to_string(written)});
}

}  // namespace mirvak::store
