// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The sort texts records (Summarizer::sort_texts, Keyspace::
// message_sort_texts): their reader and the backfill that gives the
// messages stored before them (or under another format) theirs. The
// backfill walks every mailbox's message records in key order
// (records/message_walk.hpp), a bounded step at a time, reads the bytes of
// the messages without a current record and writes the records with the
// step's position in one transaction, so a restart continues where the last
// committed step stopped; a new format starts it over.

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
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"
#include "store/records/message_walk.hpp"
#include "store/store.hpp"
#include "store/store_ops_internal.hpp"
#include "store/text_internal.hpp"

namespace mirvak::store {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSortTextsLog = "store.sorttexts";
// Range reads per step, however few message records they met.
constexpr std::size_t kSortTextsReads = 64;
// Message bodies read together.
constexpr std::size_t kSortTextsChunk = 64;

using Walked = detail::WalkedMessage;

}  // namespace

asio::awaitable<std::expected<std::vector<std::pair<std::uint64_t, std::string>>, StoreError>>
Store::message_sort_texts_range(std::string tenant, std::string account, std::string mailbox, std::uint64_t lo,
                                std::uint64_t hi) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  std::vector<std::pair<std::uint64_t, std::string>> out;
  if (lo > hi) co_return out;
  const std::string begin = Keyspace::message_sort_texts(tenant, account, mailbox, lo);
  std::string end = Keyspace::message_sort_texts(tenant, account, mailbox, hi);
  end.push_back('\x00');
  auto rows =
      co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<kv::RangeResult, StoreError>> {
        auto got = co_await tr.get_range(begin, end, 0, false, /*snapshot=*/true);
        if (!got) co_return std::unexpected(StoreError(got.error()));
        co_return std::move(*got);
      });
  auto got = MIRVAK_CO_TRY(std::move(rows));
  out.reserve(got.rows.size());
  for (auto& row : got.rows) {
    if (row.key.size() < 8) continue;
    auto uid = core::get_be64(std::string_view(row.key).substr(row.key.size() - 8));
    if (uid) out.emplace_back(*uid, std::move(row.value));
  }
  co_return out;
}

asio::awaitable<std::expected<SortTextsBackfillStep, StoreError>> Store::sort_texts_backfill_step(
    std::size_t max_messages) const {
  SortTextsBackfillStep step;
  const Summarizer* summarizer = this->summarizer();
  const std::uint8_t format = summarizer ? summarizer->sort_texts_format() : 0;
  if (format == 0) {
    step.done = true;
    co_return step;
  }
  const std::string position_key = Keyspace::sort_texts_backfill();
  max_messages = std::max<std::size_t>(max_messages, 1);

  // The walk: message records from the kept position on, read with
  // snapshot reads (the write below checks each message again).
  std::string from = detail::message_walk_begin();
  std::vector<Walked> found;
  bool exhausted = false;
  auto walked = co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
    from = detail::message_walk_begin();
    auto kept = co_await tr.get(position_key, /*snapshot=*/true);
    auto kept_value = MIRVAK_CO_TRY(std::move(kept));
    if (kept_value && !kept_value->empty() && static_cast<std::uint8_t>((*kept_value)[0]) == format)
      from = std::max(detail::message_walk_begin(), kept_value->substr(1));
    auto piece = co_await detail::walk_messages(tr, from, max_messages, kSortTextsReads);
    auto got = MIRVAK_CO_TRY(std::move(piece));
    found = std::move(got.found);
    from = std::move(got.next);
    exhausted = got.exhausted;
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(walked));
  step.messages = found.size();

  // Which of them lack a current record.
  std::vector<std::size_t> missing;
  if (!found.empty()) {
    std::vector<std::string> keys;
    keys.reserve(found.size());
    for (const auto& s : found) keys.push_back(Keyspace::message_sort_texts(s.tenant, s.account, s.mailbox, s.uid));
    auto present =
        co_await db().run([&](kv::Transaction& tr)
                              -> asio::awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> {
          auto got = co_await tr.get_many(keys, /*snapshot=*/true);
          if (!got) co_return std::unexpected(StoreError(got.error()));
          co_return std::move(*got);
        });
    auto values = MIRVAK_CO_TRY(std::move(present));
    for (std::size_t i = 0; i < found.size(); ++i)
      if (!values[i] || values[i]->empty() || static_cast<std::uint8_t>((*values[i])[0]) != format)
        missing.push_back(i);
  }

  // The bytes of those, a chunk of one mailbox at a time, and their records
  // (with the message record they were made from, checked when written).
  struct Made {
    std::size_t at;
    std::string record;
  };
  std::vector<Made> made;
  for (std::size_t at = 0; at < missing.size();) {
    const Walked& first = found[missing[at]];
    std::size_t end = at;
    std::vector<std::uint64_t> uids;
    while (end < missing.size() && uids.size() < kSortTextsChunk) {
      const Walked& s = found[missing[end]];
      if (s.tenant != first.tenant || s.account != first.account || s.mailbox != first.mailbox) break;
      uids.push_back(s.uid);
      ++end;
    }
    auto bodies = co_await fetch_many(first.tenant, first.account, first.mailbox, uids);
    auto got = MIRVAK_CO_TRY(std::move(bodies));
    for (std::size_t k = 0; k < got.size(); ++k) {
      if (!got[k]) {
        // One unreadable message does not stop the others; it stays without
        // a record and is opened by the sort.
        MIRVAK_WARN(kSortTextsLog, "sort texts backfill could not read a message",
                    {"error", got[k].error().to_string()}, {"uid", std::to_string(uids[k])});
        continue;
      }
      if (!*got[k]) continue;  // removed meanwhile
      std::string record = summarizer->sort_texts(**got[k]);
      if (!record.empty()) made.push_back({missing[at + k], std::move(record)});
    }
    at = end;
  }

  // The records of the messages still there, and the new position.
  std::string position;
  position.push_back(static_cast<char>(format));
  position += from;
  std::uint64_t written = 0;
  auto wrote = co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
    written = 0;
    if (!made.empty()) {
      std::vector<std::string> message_keys;
      message_keys.reserve(made.size());
      for (const auto& m : made)
        message_keys.push_back(
            Keyspace::message(found[m.at].tenant, found[m.at].account, found[m.at].mailbox, found[m.at].uid));
      auto got = co_await tr.get_many(std::move(message_keys));
      auto present = MIRVAK_CO_TRY(std::move(got));
      for (std::size_t k = 0; k < made.size(); ++k) {
        if (!present[k]) continue;
        const Walked& s = found[made[k].at];
        tr.set(Keyspace::message_sort_texts(s.tenant, s.account, s.mailbox, s.uid), made[k].record);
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

asio::awaitable<void> run_sort_texts_backfill(Store st, std::size_t batch, std::chrono::milliseconds pause) {
  if (st.summarizer() == nullptr || st.summarizer()->sort_texts_format() == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t messages = 0, written = 0;
  for (;;) {
    auto step = co_await st.sort_texts_backfill_step(batch);
    if (!step) {
      MIRVAK_WARN(kSortTextsLog, "sort texts backfill step failed; trying again", {"error", step.error().to_string()});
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
  if (written != 0)
    MIRVAK_INFO(kSortTextsLog, "sort texts backfill done", {"messages", std::to_string(messages)},
                {"written", std::to_string(written)});
}

}  // namespace mirvak::store
