// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The full-text backfill: walks every message record in key order
// (records/message_walk.hpp), a bounded step at a time, and indexes the
// messages that have no forward entry, as their own write would have done
// with the index on. Its position is kept in one record, written with the
// step's last postings, so a restart continues where the last committed step
// stopped; a message indexed before a crash has its forward entry and is not
// indexed again.
//
// The position also tells searches which accounts are covered: an account
// whose keys all lie before it has every message indexed (a message stored
// after the walk passed was indexed by its own write). A process started with
// the index off sends the position back to the start, so the mail it stores
// unindexed is walked again before a search trusts the index.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"
#include "store/records/message_walk.hpp"
#include "store/store.hpp"
#include "store/write/write_internal.hpp"

namespace mirvak::store {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBackfillLog = "store.fts";
// Range reads per step, however few message records they met.
constexpr std::size_t kReadsPerStep = 64;
// Message bodies read together.
constexpr std::size_t kBodyChunk = 64;
// Posting keys set or cleared per write transaction (one message may go over).
constexpr std::size_t kKeysPerTxn = 4096;

constexpr char kMissingOnly = 'm';
constexpr char kEveryMessage = 'a';

// The kept position record, read.
struct Position {
  bool present = false;
  std::uint8_t version = fts::kAnalysisVersion;
  char mode = kMissingOnly;
  std::string next = detail::message_walk_begin();
};

Position parse_position(const std::optional<std::string>& value) {
  Position p;
  if (!value || value->size() < 2) return p;
  p.present = true;
  p.version = static_cast<std::uint8_t>((*value)[0]);
  p.mode = (*value)[1] == kEveryMessage ? kEveryMessage : kMissingOnly;
  p.next = std::max(detail::message_walk_begin(), value->substr(2));
  return p;
}

std::string encode_position(std::uint8_t version, char mode, std::string_view next) {
  std::string out;
  out.push_back(static_cast<char>(version));
  out.push_back(mode);
  out += next;
  return out;
}

// One message the step indexes: where it is and its new terms (empty: none).
struct Indexing {
  const detail::WalkedMessage* at = nullptr;
  std::vector<std::string> terms;
  std::size_t old_terms = 0;  // estimated from the walk's read
};

}  // namespace

asio::awaitable<std::expected<FtsBackfillStep, StoreError>> Store::fts_backfill_step(
    std::size_t max_messages) const {
  FtsBackfillStep step;
  const fts::Analyser* analyse = fts_analyser();
  if (fts() == FtsMode::Off || analyse == nullptr || !*analyse) {
    step.done = true;
    co_return step;
  }
  const std::string position_key = Keyspace::fts_backfill();
  max_messages = std::max<std::size_t>(max_messages, 1);

  // The walk from the kept position: a position of another analysis version
  // starts over, indexing every message.
  Position at;
  detail::WalkPiece piece;
  auto walked = co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
    auto kept = co_await tr.get(position_key, /*snapshot=*/true);
    at = parse_position(MIRVAK_CO_TRY(std::move(kept)));
    if (at.version != fts::kAnalysisVersion) {
      at.version = fts::kAnalysisVersion;
      at.mode = kEveryMessage;
      at.next = detail::message_walk_begin();
    }
    auto got = co_await detail::walk_messages(tr, at.next, max_messages, kReadsPerStep);
    piece = MIRVAK_CO_TRY(std::move(got));
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(walked));
  const std::vector<detail::WalkedMessage>& found = piece.found;
  step.messages = found.size();

  // Which of them to index: those without a forward entry and not owed to
  // the indexer (every one when the walk re-indexes), in accounts whose
  // mail can be read.
  std::vector<std::string> forward_keys;
  forward_keys.reserve(2 * found.size());
  for (const auto& m : found) {
    forward_keys.push_back(Keyspace::fts_forward(m.tenant, m.account, m.mailbox, m.uid));
    forward_keys.push_back(Keyspace::fts_pending(m.tenant, m.account, m.mailbox, m.uid));
  }
  std::vector<std::optional<std::string>> forwards, owed;
  if (!found.empty()) {
    auto present = co_await db().run(
        [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> {
          auto got = co_await tr.get_many(forward_keys, /*snapshot=*/true);
          if (!got) co_return std::unexpected(StoreError(got.error()));
          co_return std::move(*got);
        });
    auto both = MIRVAK_CO_TRY(std::move(present));
    for (std::size_t i = 0; i < found.size(); ++i) {
      forwards.push_back(std::move(both[2 * i]));
      owed.push_back(std::move(both[2 * i + 1]));
    }
  }
  std::map<std::pair<std::string, std::string>, bool> readable;
  std::vector<std::size_t> wanted;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (at.mode == kMissingOnly && (forwards[i] || owed[i])) continue;
    const auto account = std::make_pair(found[i].tenant, found[i].account);
    auto known = readable.find(account);
    if (known == readable.end()) {
      const bool can = co_await body_searchable(found[i].tenant, found[i].account);
      known = readable.emplace(account, can).first;
    }
    if (known->second) wanted.push_back(i);
  }

  // Their bytes, a chunk of one mailbox at a time, and their terms.
  std::vector<Indexing> plan;
  for (std::size_t k = 0; k < wanted.size();) {
    const detail::WalkedMessage& first = found[wanted[k]];
    std::size_t end = k;
    std::vector<std::uint64_t> uids;
    while (end < wanted.size() && uids.size() < kBodyChunk) {
      const detail::WalkedMessage& m = found[wanted[end]];
      if (m.tenant != first.tenant || m.account != first.account || m.mailbox != first.mailbox) break;
      uids.push_back(m.uid);
      ++end;
    }
    auto bodies = co_await fetch_many(first.tenant, first.account, first.mailbox, uids);
    auto got = MIRVAK_CO_TRY(std::move(bodies));
    for (std::size_t j = 0; j < got.size(); ++j) {
      const std::size_t i = wanted[k + j];
      if (!got[j]) {
        // One unreadable message does not stop the others; it stays
        // unindexed, and its account is searched by reading every message
        // until a later walk indexes it.
        MIRVAK_WARN(kBackfillLog, "full-text backfill could not read a message", {"error", got[j].error().to_string()},
                    {"account", found[i].account}, {"uid", std::to_string(found[i].uid)});
        continue;
      }
      if (!*got[j]) continue;  // removed meanwhile
      Indexing one;
      one.at = &found[i];
      one.terms = detail::fts_entry_terms(
          (*analyse)(**got[j]), found[i].tenant.size() + found[i].account.size() + found[i].mailbox.size());
      if (forwards[i]) one.old_terms = static_cast<std::size_t>(std::count(forwards[i]->begin(), forwards[i]->end(), '\0')) + 1;
      // Nothing to write for a message without terms and without an entry.
      if (one.terms.empty() && !forwards[i]) continue;
      plan.push_back(std::move(one));
    }
    k = end;
  }

  // The postings, a bounded number of keys per transaction; the last one
  // carries the new position.
  const std::string position = encode_position(at.version, piece.exhausted ? kMissingOnly : at.mode, piece.next);
  std::uint64_t written = 0;
  std::size_t from = 0;
  do {
    std::size_t to = from, keys = 0;
    while (to < plan.size() && (to == from || keys + plan[to].terms.size() + plan[to].old_terms <= kKeysPerTxn)) {
      keys += plan[to].terms.size() + plan[to].old_terms;
      ++to;
    }
    const bool last = to >= plan.size();
    std::uint64_t wrote = 0;
    auto done = co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
      wrote = 0;
      if (to > from) {
        std::vector<std::string> keys_read;
        keys_read.reserve(2 * (to - from));
        for (std::size_t i = from; i < to; ++i) {
          const auto& m = *plan[i].at;
          keys_read.push_back(Keyspace::message(m.tenant, m.account, m.mailbox, m.uid));
          keys_read.push_back(Keyspace::fts_forward(m.tenant, m.account, m.mailbox, m.uid));
        }
        auto got = co_await tr.get_many(std::move(keys_read));
        auto values = MIRVAK_CO_TRY(std::move(got));
        for (std::size_t i = from; i < to; ++i) {
          const auto& m = *plan[i].at;
          const auto& message = values[2 * (i - from)];
          const auto& forward = values[2 * (i - from) + 1];
          if (!message) continue;                              // removed meanwhile
          if (at.mode == kMissingOnly && forward) continue;    // indexed by its own write meanwhile
          const std::vector<std::string>& terms = plan[i].terms;
          if (forward) {
            for (const std::string& old : detail::fts_split_forward(*forward))
              if (!std::binary_search(terms.begin(), terms.end(), old))
                tr.clear(Keyspace::fts_posting(m.tenant, m.account, old, m.mailbox, m.uid));
          }
          if (terms.empty()) {
            tr.clear(Keyspace::fts_forward(m.tenant, m.account, m.mailbox, m.uid));
          } else {
            detail::fts_write_postings_in_txn(tr, m.tenant, m.account, m.mailbox, m.uid, terms);
            ++wrote;
          }
        }
      }
      if (last) tr.set(position_key, position);
      co_return std::expected<void, StoreError>{};
    });
    MIRVAK_CO_TRY(std::move(done));
    written += wrote;
    from = to;
  } while (from < plan.size());
  step.written = written;
  step.done = piece.exhausted;
  co_return step;
}

asio::awaitable<std::expected<void, StoreError>> Store::fts_backfill_restart() const {
  const std::string position_key = Keyspace::fts_backfill();
  co_return co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
    auto kept = co_await tr.get(position_key);
    const Position at = parse_position(MIRVAK_CO_TRY(std::move(kept)));
    if (!at.present || at.next == detail::message_walk_begin()) co_return std::expected<void, StoreError>{};
    tr.set(position_key, encode_position(at.version, at.mode, detail::message_walk_begin()));
    co_return std::expected<void, StoreError>{};
  });
}

asio::awaitable<std::expected<bool, StoreError>> Store::fts_covers(std::string tenant, std::string account) const {
  const std::string position_key = Keyspace::fts_backfill();
  auto kept = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::optional<std::string>, StoreError>> {
        auto got = co_await tr.get(position_key, /*snapshot=*/true);
        co_return MIRVAK_CO_TRY(std::move(got));
      });
  const Position at = parse_position(MIRVAK_CO_TRY(std::move(kept)));
  if (!at.present || at.version != fts::kAnalysisVersion) co_return false;
  co_return at.next >= Keyspace::prefix_end(Keyspace::account(tenant, account) + '\0');
}

asio::awaitable<void> run_fts_backfill(Store st, std::size_t batch, std::chrono::milliseconds pause) {
  if (st.fts() == FtsMode::Off || st.fts_analyser() == nullptr) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t messages = 0, written = 0;
  for (;;) {
    auto step = co_await st.fts_backfill_step(batch);
    if (!step) {
      MIRVAK_WARN(kBackfillLog, "full-text backfill step failed; trying again", {"error", step.error().to_string()});
      timer.expires_after(std::chrono::seconds(30));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    messages += step->messages;
    written += step->written;
    MIRVAK_DEBUG(kBackfillLog, "full-text backfill step", {"messages", std::to_string(step->messages)},
                 {"written", std::to_string(step->written)});
    if (step->done) break;
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  MIRVAK_INFO(kBackfillLog, "full-text backfill done", {"messages", std::to_string(messages)},
              {"written", std::to_string(written)});
}

}  // namespace mirvak::store
