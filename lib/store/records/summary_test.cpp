// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Summary records on a real embedded store with the file-system object store
// underneath: written with the message (append, group-committed delivery),
// carried by copy and move, removed by expunge, read with the message rows,
// and the backfill that gives them to messages stored without them; the
// compact record beside each; the key column written and removed with the
// messages, and its backfill.
#include "store/records/summary.hpp"

#include <algorithm>
#include <tuple>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"
#include "store/records/key_column.hpp"
#include "store/records/sort_text_column.hpp"
#include "store/store.hpp"
#include "store/testing/print_error.hpp"
#include "store/testing/scratch_db.hpp"
#include "store/testing/store_fixture.hpp"
#include "store/write/batch.hpp"

namespace mirvak::store {

namespace {

namespace asio = boost::asio;
using testing::ok;

const std::string kSumTenant = "t1";
const std::string kSumAccount = "a1";

net::Runtime& summary_runtime() {
  static net::Runtime rt(2, 2);
  return rt;
}

template <class V>
V run_summary(asio::awaitable<V> task) {
  return summary_runtime().block_on(std::move(task));
}

// Version byte, then the message's first line; none for a message that
// starts with "X-None".
class LineSummarizer final : public Summarizer {
 public:
  explicit LineSummarizer(std::uint8_t version = 7, bool with_texts = true)
      : version_(version), with_texts_(with_texts) {}
  std::uint8_t version() const override { return version_; }
  std::string summarize(std::string_view stored) const override {
    if (stored.starts_with("X-None")) return {};
    ++calls;
    std::string out(1, static_cast<char>(version_));
    out += stored.substr(0, stored.find('\r'));
    return out;
  }
  // The version byte, "c" and the summary's text.
  std::string compact(std::string_view summary) const override {
    if (summary.empty()) return {};
    return std::string(1, static_cast<char>(version_)) + "c" + std::string(summary.substr(1));
  }
  // The version byte, "t" and the text of a summary of this version.
  std::string texts(std::string_view summary) const override {
    if (!with_texts_ || summary.empty() || static_cast<std::uint8_t>(summary[0]) != version_) return {};
    return std::string(1, static_cast<char>(version_)) + "t" + std::string(summary.substr(1));
  }
  // A summary two versions back is this version's as it is.
  std::string upgrade(std::string_view summary) const override {
    if (summary.empty() || static_cast<std::uint8_t>(summary[0]) + 2 != version_) return {};
    return std::string(1, static_cast<char>(version_)) + std::string(summary.substr(1));
  }
  // "n" and the text of a summary or of its compact record.
  std::string sort_numbers(std::string_view summary) const override {
    if (summary.size() < 2) return {};
    return "n" + std::string(summary.substr(summary[1] == 'c' ? 2 : 1, 40));
  }
  // The format byte, "s" and the message's first line.
  std::string sort_texts(std::string_view stored) const override {
    if (stored.starts_with("X-None")) return {};
    return std::string(1, static_cast<char>(sort_format)) + "s" + std::string(stored.substr(0, stored.find('\r')));
  }
  std::uint8_t sort_texts_format() const override { return sort_format; }
  mutable std::atomic<int> calls{0};
  std::uint8_t sort_format = 5;

 private:
  std::uint8_t version_;
  bool with_texts_;
};

std::string sort_texts_of(std::string_view raw, std::uint8_t format = 5) {
  return std::string(1, static_cast<char>(format)) + "s" + std::string(raw.substr(0, raw.find('\r')));
}

std::string line_of(std::string_view raw, std::uint8_t version = 7) {
  return std::string(1, static_cast<char>(version)) + std::string(raw.substr(0, raw.find('\r')));
}

std::string compact_of(std::string_view raw, std::uint8_t version = 7) {
  return std::string(1, static_cast<char>(version)) + "c" + line_of(raw, version).substr(1);
}

std::string texts_of(std::string_view raw, std::uint8_t version = 7) {
  return std::string(1, static_cast<char>(version)) + "t" + line_of(raw, version).substr(1);
}

std::string msg(int n, std::size_t pad = 0) {
  return "Subject: message " + std::to_string(n) + "\r\n\r\n" + std::string(pad, 'x') + "body\r\n";
}

// A mailbox's sort texts column: (UID, entry) ascending.
std::vector<std::pair<std::uint64_t, std::string>> text_column(const Store& st, const std::string& mailbox,
                                                              std::string_view account = kSumAccount,
                                                              std::uint64_t lo = 0, std::uint64_t hi = UINT64_MAX);

class Summaries : public ::testing::Test {
 protected:
  Summaries()
      : db_(testing::open_scratch_database(dir_)),
        blobs_(BlobStore::open_files(dir_.sub("objects"), summary_runtime().blocking_pool())),
        summarizer_(std::make_shared<LineSummarizer>()),
        plain_(db_, blobs_),
        store_(db_, blobs_) {
    plain_.with_inline_max(100);
    store_.with_inline_max(100).with_summarizer(summarizer_);
    EXPECT_TRUE(run_summary(blobs_->ensure_bucket()));
  }

  std::uint64_t append(const Store& store, const std::string& mailbox, const std::string& raw,
                       const std::string& account = kSumAccount) {
    auto r = run_summary(
        store.append_message(kSumTenant, account, mailbox, raw, 1700000000, {}, std::nullopt, std::nullopt));
    return ok(std::move(r)).appended()->uid;
  }
  std::optional<std::string> summary(const std::string& mailbox, std::uint64_t uid,
                                     const std::string& account = kSumAccount) {
    auto r = run_summary(testing::read_key(db_, Keyspace::message_summary(kSumTenant, account, mailbox, uid)));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
  std::optional<std::string> compact(const std::string& mailbox, std::uint64_t uid,
                                     const std::string& account = kSumAccount) {
    auto r = run_summary(testing::read_key(db_, Keyspace::message_compact(kSumTenant, account, mailbox, uid)));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
  std::optional<std::string> texts(const std::string& mailbox, std::uint64_t uid,
                                   const std::string& account = kSumAccount) {
    auto r = run_summary(testing::read_key(db_, Keyspace::message_texts(kSumTenant, account, mailbox, uid)));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
  // Backfill steps until done; gives how many steps it took.
  int backfill(const Store& store, std::size_t batch) {
    for (int steps = 1; steps < 1000; ++steps)
      if (ok(run_summary(store.summary_backfill_step(batch))).done) return steps;
    throw std::runtime_error("backfill never finished");
  }

  kv::testing::TempDir dir_;
  kv::Database db_;
  std::shared_ptr<BlobStore> blobs_;
  std::shared_ptr<LineSummarizer> summarizer_;
  Store plain_;  // no summarizer: messages as stored before summaries existed
  Store store_;
};

TEST_F(Summaries, WrittenWithTheMessageCarriedByCopyAndMoveRemovedByExpunge) {
  const std::string small = msg(1), large = msg(2, 200);  // inline and object-store bodies
  const auto a = append(store_, "INBOX", small);
  const auto b = append(store_, "INBOX", large);
  const auto none = append(store_, "INBOX", "X-None: 1\r\n\r\nx");
  EXPECT_EQ(summary("INBOX", a), line_of(small));
  EXPECT_EQ(summary("INBOX", b), line_of(large));
  EXPECT_EQ(summary("INBOX", none), std::nullopt);
  // Each summary has its compact record beside it.
  EXPECT_EQ(compact("INBOX", a), compact_of(small));
  EXPECT_EQ(compact("INBOX", b), compact_of(large));
  EXPECT_EQ(compact("INBOX", none), std::nullopt);
  // And its texts record.
  EXPECT_EQ(texts("INBOX", a), texts_of(small));
  EXPECT_EQ(texts("INBOX", b), texts_of(large));
  EXPECT_EQ(texts("INBOX", none), std::nullopt);
  // Delivery takes the same path.
  auto delivered = ok(run_summary(store_.deliver_flagged(kSumTenant, kSumAccount, "INBOX", msg(3), {}, std::nullopt)));
  EXPECT_EQ(summary("INBOX", delivered.uid), line_of(msg(3)));
  EXPECT_EQ(compact("INBOX", delivered.uid), compact_of(msg(3)));
  EXPECT_EQ(texts("INBOX", delivered.uid), texts_of(msg(3)));

  auto copied = ok(run_summary(
      store_.copy_or_move(kSumTenant, kSumAccount, "INBOX", "Archive", a, FlagPolicy{true, true, true}, false)));
  ASSERT_TRUE(copied);
  EXPECT_EQ(summary("Archive", *copied), line_of(small));
  EXPECT_EQ(compact("Archive", *copied), compact_of(small));
  EXPECT_EQ(texts("Archive", *copied), texts_of(small));
  EXPECT_EQ(summary("INBOX", a), line_of(small));
  EXPECT_EQ(texts("INBOX", a), texts_of(small));
  auto moved = ok(run_summary(store_.move_message(kSumTenant, kSumAccount, "INBOX", "Archive", b)));
  ASSERT_TRUE(moved);
  EXPECT_EQ(summary("Archive", *moved), line_of(large));
  EXPECT_EQ(compact("Archive", *moved), compact_of(large));
  EXPECT_EQ(texts("Archive", *moved), texts_of(large));
  EXPECT_EQ(summary("INBOX", b), std::nullopt);
  EXPECT_EQ(compact("INBOX", b), std::nullopt);
  EXPECT_EQ(texts("INBOX", b), std::nullopt);

  EXPECT_TRUE(ok(run_summary(store_.purge(kSumTenant, kSumAccount, "Archive", *copied))));
  EXPECT_EQ(summary("Archive", *copied), std::nullopt);
  EXPECT_EQ(compact("Archive", *copied), std::nullopt);
  EXPECT_EQ(texts("Archive", *copied), std::nullopt);
  // A message kept: clearing the mailbox takes its records too.
  auto kept = ok(run_summary(
      store_.copy_or_move(kSumTenant, kSumAccount, "INBOX", "Archive", a, FlagPolicy{true, true, true}, false)));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(ok(run_summary(store_.purge(kSumTenant, kSumAccount, "Archive", *moved))));
  EXPECT_TRUE(ok(run_summary(store_.purge(kSumTenant, kSumAccount, "Archive", *kept))));
  EXPECT_TRUE(run_summary(store_.clear_mailbox(kSumTenant, kSumAccount, "Archive")));
  EXPECT_EQ(summary("Archive", *moved), std::nullopt);
  EXPECT_EQ(compact("Archive", *kept), std::nullopt);
  EXPECT_EQ(texts("Archive", *kept), std::nullopt);
}

// A copy of a message whose summary is of an earlier version the
// summarizer brings forward carries the current summary and its texts
// record; one it cannot bring forward carries the summary as it is, with
// no texts record (readers fall back on the summary, the backfill renews it).
TEST_F(Summaries, CopiesBringEarlierSummariesForward) {
  const std::string raw = msg(1);
  const auto forward = append(plain_, "INBOX", raw);
  const auto stale = append(plain_, "INBOX", msg(2));
  ASSERT_TRUE(run_summary(testing::write_rows(
      db_, {{Keyspace::message_summary(kSumTenant, kSumAccount, "INBOX", forward), line_of(raw, 5)},
            {Keyspace::message_summary(kSumTenant, kSumAccount, "INBOX", stale), line_of(msg(2), 6)}})));
  auto copied = ok(run_summary(
      store_.copy_or_move(kSumTenant, kSumAccount, "INBOX", "Archive", forward, FlagPolicy{true, true, true}, false)));
  ASSERT_TRUE(copied);
  EXPECT_EQ(summary("Archive", *copied), line_of(raw));
  EXPECT_EQ(texts("Archive", *copied), texts_of(raw));
  auto moved = ok(run_summary(store_.move_message(kSumTenant, kSumAccount, "INBOX", "Archive", stale)));
  ASSERT_TRUE(moved);
  EXPECT_EQ(summary("Archive", *moved), line_of(msg(2), 6));
  EXPECT_EQ(texts("Archive", *moved), std::nullopt);
}

TEST_F(Summaries, GroupCommittedDeliveriesWriteThem) {
  std::vector<std::uint64_t> uids;
  {
    auto batcher = batch::DeliveryBatcher::spawn_adaptive(summary_runtime().executor(), store_, 16, 4, 60);
    for (int i = 0; i < 5; ++i) {
      auto r = run_summary(batcher.deliver_flagged(kSumTenant, kSumAccount, "INBOX", msg(i, i * 60), {}, std::nullopt));
      uids.push_back(ok(std::move(r)).uid);
    }
    summary_runtime().block_on(batcher.shutdown());
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(summary("INBOX", uids[i]), line_of(msg(i, i * 60))) << i;
    EXPECT_EQ(compact("INBOX", uids[i]), compact_of(msg(i, i * 60))) << i;
    EXPECT_EQ(texts("INBOX", uids[i]), texts_of(msg(i, i * 60))) << i;
  }
}

TEST_F(Summaries, FetchRowsGiveThemWhenAsked) {
  std::vector<std::uint64_t> uids;
  for (int i = 0; i < 6; ++i) uids.push_back(append(i % 2 ? plain_ : store_, "INBOX", msg(i)));
  // Close together (range reads) and far apart (point reads).
  for (auto asked : {uids, std::vector<std::uint64_t>{uids[4], uids[0], 1u << 30, uids[1]}}) {
    auto rows = ok(run_summary(store_.message_fetch_rows(kSumTenant, kSumAccount, "INBOX", asked, true, true)));
    ASSERT_EQ(rows.size(), asked.size());
    for (std::size_t k = 0; k < asked.size(); ++k) {
      if (asked[k] == (1u << 30)) {
        EXPECT_FALSE(rows[k]);
        continue;
      }
      ASSERT_TRUE(rows[k]);
      const std::size_t i = asked[k] - uids[0];
      if (i % 2) {
        EXPECT_EQ(rows[k]->summary, std::nullopt) << k;
      } else {
        EXPECT_EQ(rows[k]->summary, line_of(msg(static_cast<int>(i)))) << k;
      }
      EXPECT_NE(rows[k]->modseq, 0u);
    }
    // Without the flags records: the same records, modseqs and summaries.
    auto flagless =
        ok(run_summary(store_.message_fetch_rows(kSumTenant, kSumAccount, "INBOX", asked, true, true, false, false)));
    ASSERT_EQ(flagless.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      ASSERT_EQ(flagless[k].has_value(), rows[k].has_value()) << k;
      if (!rows[k]) continue;
      EXPECT_EQ(flagless[k]->summary, rows[k]->summary) << k;
      EXPECT_EQ(flagless[k]->modseq, rows[k]->modseq) << k;
      EXPECT_EQ(flagless[k]->meta, rows[k]->meta) << k;
    }
    auto without = ok(run_summary(store_.message_fetch_rows(kSumTenant, kSumAccount, "INBOX", asked, false)));
    for (const auto& r : without) {
      if (r) {
        EXPECT_EQ(r->summary, std::nullopt);
      }
    }
  }
}

// Asked for compact records, the rows give each message's compact record,
// its whole summary when it has only that (written before compact records
// were), and nothing without either: by range and by point reads alike.
TEST_F(Summaries, FetchRowsGiveCompactRecordsOrTheWholeSummary) {
  std::vector<std::uint64_t> uids;
  for (int i = 0; i < 6; ++i) uids.push_back(append(i % 3 ? store_ : plain_, "INBOX", msg(i)));
  // uids[3] has a summary only.
  ASSERT_TRUE(run_summary(testing::write_rows(
      db_, {{Keyspace::message_summary(kSumTenant, kSumAccount, "INBOX", uids[3]), line_of(msg(3))}})));
  for (auto asked : {uids, std::vector<std::uint64_t>{uids[5], uids[0], 1u << 30, uids[3]}}) {
    for (bool modseq : {false, true}) {
      auto rows =
          ok(run_summary(store_.message_fetch_rows(kSumTenant, kSumAccount, "INBOX", asked, modseq, true, true)));
      ASSERT_EQ(rows.size(), asked.size());
      for (std::size_t k = 0; k < asked.size(); ++k) {
        if (asked[k] == (1u << 30)) {
          EXPECT_FALSE(rows[k]);
          continue;
        }
        ASSERT_TRUE(rows[k]);
        const auto i = static_cast<int>(asked[k] - uids[0]);
        std::optional<std::string> want;
        if (i == 3) want = line_of(msg(i));
        else if (i % 3) want = compact_of(msg(i));
        EXPECT_EQ(rows[k]->summary, want) << i;
      }
    }
  }
}

// Asked for texts records, the rows give each message's texts record, its
// whole summary when it has only that (written before texts records were),
// and nothing without either. With the message records read too, a texts
// record left by a message that is gone gives no row; asked for the texts
// alone, a texts record stands for its message (the two are written and
// removed in the same transactions, which the next test holds to), and the
// rows of messages with one carry no meta.
TEST_F(Summaries, FetchRowsGiveTextsRecordsOrTheWholeSummary) {
  std::vector<std::uint64_t> uids;
  for (int i = 0; i < 6; ++i) uids.push_back(append(i % 3 ? store_ : plain_, "INBOX", msg(i)));
  // uids[3] has a summary only; uids[4] is gone but for a texts record.
  ASSERT_TRUE(run_summary(testing::write_rows(
      db_, {{Keyspace::message_summary(kSumTenant, kSumAccount, "INBOX", uids[3]), line_of(msg(3))}})));
  ASSERT_TRUE(ok(run_summary(store_.purge(kSumTenant, kSumAccount, "INBOX", uids[4]))));
  ASSERT_TRUE(run_summary(testing::write_rows(
      db_, {{Keyspace::message_texts(kSumTenant, kSumAccount, "INBOX", uids[4]), texts_of(msg(4))}})));
  // Then as in a mailbox the backfill has not reached: most lack theirs.
  for (bool most_lack : {false, true}) {
    if (most_lack) {
      for (int i : {1, 2, 5})
        ASSERT_TRUE(
            run_summary(testing::clear_key(db_, Keyspace::message_texts(kSumTenant, kSumAccount, "INBOX", uids[i]))));
    }
    // Close together in order and out of it (range reads), far apart (point reads).
    for (auto asked : {uids, std::vector<std::uint64_t>{uids[5], uids[0], uids[3], uids[2], uids[1], uids[4]},
                       std::vector<std::uint64_t>{uids[5], uids[0], 1u << 30, uids[3], uids[4]}}) {
      for (auto [modseq, meta] : {std::pair{false, true}, std::pair{true, true}, std::pair{false, false}}) {
        const bool texts_alone = !modseq && !meta;
        auto rows = ok(run_summary(store_.message_fetch_rows(kSumTenant, kSumAccount, "INBOX", asked, modseq, true,
                                                             false, false, true, meta)));
        ASSERT_EQ(rows.size(), asked.size());
        for (std::size_t k = 0; k < asked.size(); ++k) {
          const auto i = static_cast<int>(asked[k] - uids[0]);
          const std::string where = std::to_string(i) + (most_lack ? " most lack" : "") +
                                    (texts_alone ? " texts alone" : "");
          if (asked[k] == (1u << 30) || (i == 4 && !texts_alone)) {
            EXPECT_FALSE(rows[k]) << where;
            continue;
          }
          ASSERT_TRUE(rows[k]) << where;
          std::optional<std::string> want;
          if (i == 4) want = texts_of(msg(i));
          else if (i == 3 || (i % 3 && most_lack)) want = line_of(msg(i));
          else if (i % 3) want = texts_of(msg(i));
          EXPECT_EQ(rows[k]->summary, want) << where;
          EXPECT_TRUE(rows[k]->flags.empty()) << where;
          // The meta is there unless the texts record stood in for it.
          const bool from_texts = texts_alone && (i == 4 || (i % 3 && !most_lack));
          EXPECT_EQ(rows[k]->meta.size == 0, from_texts) << where;
        }
        // Compact records asked for as well: the compact ones win.
        auto compacts = ok(run_summary(
            store_.message_fetch_rows(kSumTenant, kSumAccount, "INBOX", asked, modseq, true, true, true, true)));
        for (std::size_t k = 0; k < asked.size(); ++k) {
          const auto i = static_cast<int>(asked[k] - uids[0]);
          if (!compacts[k]) continue;
          if (i % 3) {
            EXPECT_EQ(compacts[k]->summary, compact_of(msg(i))) << i;
          }
        }
      }
    }
  }
}

// Every way a message goes takes its texts record in the same step, so the
// texts read alone never answer for a message that is gone: expunged,
// moved away, or cleared with its mailbox (a renamed mailbox's messages
// answer under the new name only).
TEST_F(Summaries, TextsReadAloneFollowTheMessages) {
  std::vector<std::uint64_t> uids;
  for (int i = 0; i < 5; ++i) uids.push_back(append(store_, "INBOX", msg(i)));
  const std::vector<std::uint64_t> apart{uids[0], uids[1], uids[2], uids[3], uids[4], 1u << 30};
  auto texts_alone = [&](const std::string& box, const std::vector<std::uint64_t>& asked) {
    return ok(run_summary(
        store_.message_fetch_rows(kSumTenant, kSumAccount, box, asked, false, true, false, false, true, false)));
  };
  ASSERT_TRUE(ok(run_summary(store_.purge(kSumTenant, kSumAccount, "INBOX", uids[1]))));
  auto moved = ok(run_summary(store_.move_message(kSumTenant, kSumAccount, "INBOX", "Archive", uids[3])));
  ASSERT_TRUE(moved);
  // Close together (a range read) and far apart (point reads).
  for (const auto& asked : {uids, apart}) {
    auto rows = texts_alone("INBOX", asked);
    ASSERT_EQ(rows.size(), asked.size());
    for (std::size_t k = 0; k < asked.size(); ++k) {
      const bool kept = k < uids.size() && k != 1 && k != 3;
      ASSERT_EQ(rows[k].has_value(), kept) << k;
      if (kept) { EXPECT_EQ(rows[k]->summary, texts_of(msg(static_cast<int>(k)))) << k; }
    }
  }
  auto archived = texts_alone("Archive", {*moved});
  ASSERT_TRUE(archived[0]);
  EXPECT_EQ(archived[0]->summary, texts_of(msg(3)));
  // The mailbox emptied and cleared, as deleting it does.
  for (std::size_t k : {0u, 2u, 4u})
    ASSERT_TRUE(ok(run_summary(store_.purge(kSumTenant, kSumAccount, "INBOX", uids[k]))));
  ASSERT_TRUE(run_summary(store_.clear_mailbox(kSumTenant, kSumAccount, "INBOX")));
  for (const auto& row : texts_alone("INBOX", uids)) EXPECT_FALSE(row);
}

// Summaries of an earlier version that the summarizer brings forward are
// rewritten by the backfill without reading the messages, and get their
// texts records; those it cannot are made anew from the bytes. The position
// of a finished backfill of the earlier version does not hold it back.
TEST_F(Summaries, BackfillBringsEarlierSummariesForwardWithTheirTextsRecords) {
  std::vector<std::pair<std::uint64_t, std::string>> all;
  for (int i = 0; i < 9; ++i) {
    const std::string raw = msg(i, i % 3 == 0 ? 150 : 0);
    all.emplace_back(append(plain_, "INBOX", raw), raw);
  }
  // An earlier summarizer's finished backfill (one that made no texts
  // records): its records and its position.
  Store earlier(db_, blobs_);
  earlier.with_inline_max(100).with_summarizer(std::make_shared<LineSummarizer>(5, false));
  backfill(earlier, 100);
  const std::uint64_t last_uid = all.back().first;
  ASSERT_TRUE(run_summary(testing::write_rows(
      db_, {{Keyspace::message_summary(kSumTenant, kSumAccount, "INBOX", all[4].first), line_of(all[4].second, 6)}})));
  ASSERT_TRUE(ok(run_summary(store_.purge(kSumTenant, kSumAccount, "INBOX", last_uid))));
  for (const auto& [uid, raw] : all) EXPECT_EQ(texts("INBOX", uid), std::nullopt);

  std::uint64_t upgraded = 0, written = 0;
  for (int steps = 0; steps < 100; ++steps) {
    auto step = ok(run_summary(store_.summary_backfill_step(3)));
    upgraded += step.upgraded;
    written += step.written;
    if (step.done) break;
  }
  // Seven brought forward, the one of version 6 made anew.
  EXPECT_EQ(upgraded, 7u);
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(summarizer_->calls.load(), 1);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    const auto& [uid, raw] = all[i];
    EXPECT_EQ(summary("INBOX", uid), line_of(raw)) << i;
    EXPECT_EQ(compact("INBOX", uid), compact_of(raw)) << i;
    EXPECT_EQ(texts("INBOX", uid), texts_of(raw)) << i;
  }
  EXPECT_EQ(texts("INBOX", last_uid), std::nullopt);
}

// Messages stored without summaries (two accounts, several mailboxes, other
// records around them) get them from the backfill, a bounded step at a time;
// the position survives a new handle (a restart), a record of another
// version is replaced and a current one is left alone.
TEST_F(Summaries, BackfillGivesEveryMessageItsSummaryAndResumes) {
  std::vector<std::tuple<std::string, std::string, std::uint64_t, std::string>> all;
  for (const std::string account : {"a1", "b2"})
    for (const std::string mailbox : {"Archive", "INBOX", "Lists/x"})
      for (int i = 0; i < 4; ++i) {
        const std::string raw = msg(static_cast<int>(all.size()), all.size() % 3 == 0 ? 150 : 0);
        auto uid = append(plain_, mailbox, raw, account);
        ok(run_summary(plain_.set_flags(kSumTenant, account, mailbox, {"\\Seen"}, uid)));
        all.emplace_back(account, mailbox, uid, raw);
      }
  // One stale record and one current one.
  const auto& [sa, sm, su, sraw] = all[5];
  const auto& [ca, cm, cu, craw] = all[6];
  ASSERT_TRUE(
      run_summary(testing::write_rows(db_, {{Keyspace::message_summary(kSumTenant, sa, sm, su), line_of(sraw, 6)},
                                            {Keyspace::message_summary(kSumTenant, ca, cm, cu), line_of(craw)}})));

  // A first step of 5 messages, then the rest from another handle.
  auto first = ok(run_summary(store_.summary_backfill_step(5)));
  EXPECT_FALSE(first.done);
  EXPECT_EQ(first.messages, 5u);
  EXPECT_EQ(first.written, 5u);
  Store restarted(db_, blobs_);
  auto other = std::make_shared<LineSummarizer>();
  restarted.with_inline_max(100).with_summarizer(other);
  const int steps = backfill(restarted, 5);
  EXPECT_GE(steps, 4);
  // Everything after the first five once, the current record not again.
  EXPECT_EQ(other->calls.load(), static_cast<int>(all.size()) - 5 - 1);
  for (const auto& [account, mailbox, uid, raw] : all) {
    EXPECT_EQ(summary(mailbox, uid, account), line_of(raw)) << account << " " << mailbox << " " << uid;
    // Written summaries come with their compact records (the current one
    // was left alone, as it was).
    if (uid != cu || mailbox != cm || account != ca) {
      EXPECT_EQ(compact(mailbox, uid, account), compact_of(raw)) << account << " " << mailbox << " " << uid;
    }
  }

  // Done stays done; a new version starts over and rewrites every record.
  EXPECT_TRUE(ok(run_summary(restarted.summary_backfill_step(5))).done);
  EXPECT_EQ(other->calls.load(), static_cast<int>(all.size()) - 6);
  Store upgraded(db_, blobs_);
  upgraded.with_inline_max(100).with_summarizer(std::make_shared<LineSummarizer>(8));
  backfill(upgraded, 100);
  for (const auto& [account, mailbox, uid, raw] : all) EXPECT_EQ(summary(mailbox, uid, account), line_of(raw, 8));

  // Without a summarizer there is nothing to do.
  auto idle = ok(run_summary(plain_.summary_backfill_step(5)));
  EXPECT_TRUE(idle.done);
  EXPECT_EQ(idle.messages, 0u);
}

// The entry a message's key column holds: its record's size and arrival
// time and the summarizer's numbers of its summary (none without one).
KeyColumnEntry entry_of(const Store& store, const std::string& mailbox, std::uint64_t uid, std::string_view raw,
                        const std::string& account = kSumAccount) {
  auto meta = ok(run_summary(store.message_record(kSumTenant, account, mailbox, uid)));
  if (!meta) throw std::runtime_error("no message");
  const std::string summary = line_of(raw);
  return {uid, meta->size, meta->internal_date, raw.starts_with("X-None") ? "" : "n" + summary.substr(1, 40)};
}

std::vector<KeyColumnEntry> column(const Store& store, const std::string& mailbox,
                                   const std::string& account = kSumAccount) {
  return ok(run_summary(store.message_key_column(kSumTenant, account, mailbox, 0, UINT64_MAX)));
}

TEST_F(Summaries, KeyColumnWrittenWithTheMessageCarriedByCopyAndMoveRemovedByExpunge) {
  const std::string small = msg(1), large = msg(2, 200);
  const auto a = append(store_, "INBOX", small);
  const auto b = append(store_, "INBOX", large);
  const auto none = append(store_, "INBOX", "X-None: 1\r\n\r\nx");
  auto delivered = ok(run_summary(store_.deliver_flagged(kSumTenant, kSumAccount, "INBOX", msg(3), {}, std::nullopt)));
  EXPECT_EQ(column(store_, "INBOX"),
            (std::vector<KeyColumnEntry>{entry_of(store_, "INBOX", a, small), entry_of(store_, "INBOX", b, large),
                                         entry_of(store_, "INBOX", none, "X-None"),
                                         entry_of(store_, "INBOX", delivered.uid, msg(3))}));
  auto copied = ok(run_summary(
      store_.copy_or_move(kSumTenant, kSumAccount, "INBOX", "Archive", a, FlagPolicy{true, true, true}, false)));
  auto moved = ok(run_summary(store_.move_message(kSumTenant, kSumAccount, "INBOX", "Archive", b)));
  ASSERT_TRUE(copied && moved);
  EXPECT_EQ(column(store_, "Archive"), (std::vector<KeyColumnEntry>{entry_of(store_, "Archive", *copied, small),
                                                                    entry_of(store_, "Archive", *moved, large)}));
  EXPECT_EQ(column(store_, "INBOX"),
            (std::vector<KeyColumnEntry>{entry_of(store_, "INBOX", a, small), entry_of(store_, "INBOX", none, "X-None"),
                                         entry_of(store_, "INBOX", delivered.uid, msg(3))}));
  EXPECT_TRUE(ok(run_summary(store_.purge(kSumTenant, kSumAccount, "Archive", *copied))));
  EXPECT_TRUE(ok(run_summary(store_.purge(kSumTenant, kSumAccount, "Archive", *moved))));
  EXPECT_TRUE(column(store_, "Archive").empty());
  // The last entry of a block takes the block with it.
  EXPECT_FALSE(compact("Archive", *moved));
  {
    auto block = run_summary(
        testing::read_key(db_, Keyspace::message_keys(kSumTenant, kSumAccount, "Archive", *moved >> kKeyBlockShift)));
    ASSERT_TRUE(block);
    EXPECT_FALSE(*block);
  }
  // UIDs in several blocks, read by UID range.
  std::vector<std::uint64_t> uids;
  for (int i = 0; i < 300; ++i) uids.push_back(append(store_, "Many", msg(i)));
  auto all = column(store_, "Many");
  ASSERT_EQ(all.size(), 300u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].uid, uids[i]);
  auto some = ok(run_summary(store_.message_key_column(kSumTenant, kSumAccount, "Many", uids[100], uids[200])));
  ASSERT_EQ(some.size(), 101u);
  EXPECT_EQ(some.front().uid, uids[100]);
  EXPECT_EQ(some.back().uid, uids[200]);
}

std::vector<std::pair<std::uint64_t, std::string>> text_column(const Store& st, const std::string& mailbox,
                                                              std::string_view account, std::uint64_t lo,
                                                              std::uint64_t hi) {
  auto got = run_summary(read_sort_text_column(st, kSumTenant, std::string(account), mailbox, lo, hi));
  if (!got) throw std::runtime_error(got.error().to_string());
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& e : got->entries) out.emplace_back(e.uid, std::string(got->record(e)));
  return out;
}

// A message's sort texts record and its sort texts column entry: written
// with it (append, delivery, restore), left alone by flag changes, carried
// by copy and move, removed by expunge; read by UID range. A message whose
// texts give no record has an entry of the format byte alone.
TEST_F(Summaries, SortTextsWrittenWithTheMessageCarriedByCopyAndMoveRemovedByExpunge) {
  const auto sort_texts = [&](const std::string& mailbox, std::uint64_t uid) {
    auto r = run_summary(testing::read_key(db_, Keyspace::message_sort_texts(kSumTenant, kSumAccount, mailbox, uid)));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  };
  const std::string small = msg(1), large = msg(2, 200);
  const auto a = append(store_, "INBOX", small);
  const auto b = append(store_, "INBOX", large);
  const auto none = append(store_, "INBOX", "X-None: 1\r\n\r\nx");
  auto delivered = ok(run_summary(store_.deliver_flagged(kSumTenant, kSumAccount, "INBOX", msg(3), {}, std::nullopt)));
  EXPECT_EQ(sort_texts("INBOX", a), sort_texts_of(small));
  EXPECT_EQ(sort_texts("INBOX", b), sort_texts_of(large));
  EXPECT_EQ(sort_texts("INBOX", none), std::nullopt);
  EXPECT_EQ(sort_texts("INBOX", delivered.uid), sort_texts_of(msg(3)));
  using Column = std::vector<std::pair<std::uint64_t, std::string>>;
  const std::string no_record(1, '\x05');
  EXPECT_EQ(text_column(store_, "INBOX"), (Column{{a, sort_texts_of(small)},
                                                  {b, sort_texts_of(large)},
                                                  {none, no_record},
                                                  {delivered.uid, sort_texts_of(msg(3))}}));
  // Without such a summarizer there are none.
  const auto plain = append(plain_, "INBOX", msg(4));
  EXPECT_EQ(sort_texts("INBOX", plain), std::nullopt);
  ASSERT_TRUE(ok(run_summary(store_.set_flags(kSumTenant, kSumAccount, "INBOX", {"\\Seen"}, a))));
  EXPECT_EQ(sort_texts("INBOX", a), sort_texts_of(small));
  EXPECT_EQ(text_column(store_, "INBOX").size(), 4u);
  EXPECT_EQ(text_column(store_, "INBOX", kSumAccount, b, delivered.uid),
            (Column{{b, sort_texts_of(large)}, {none, no_record}, {delivered.uid, sort_texts_of(msg(3))}}));

  auto copied = ok(run_summary(
      store_.copy_or_move(kSumTenant, kSumAccount, "INBOX", "Archive", a, FlagPolicy{true, true, true}, false)));
  auto moved = ok(run_summary(store_.move_message(kSumTenant, kSumAccount, "INBOX", "Archive", b)));
  ASSERT_TRUE(copied && moved);
  EXPECT_EQ(sort_texts("Archive", *copied), sort_texts_of(small));
  EXPECT_EQ(sort_texts("Archive", *moved), sort_texts_of(large));
  EXPECT_EQ(sort_texts("INBOX", a), sort_texts_of(small));
  EXPECT_EQ(sort_texts("INBOX", b), std::nullopt);
  // The copy of one without a record has an entry of none; the copy of one
  // stored without either (before the column) has neither.
  auto copied_none = ok(run_summary(
      store_.copy_or_move(kSumTenant, kSumAccount, "INBOX", "Archive", none, FlagPolicy{true, true, true}, false)));
  auto copied_plain = ok(run_summary(store_.copy_or_move(kSumTenant, kSumAccount, "INBOX", "Archive", plain, FlagPolicy{true, true, true}, false)));
  ASSERT_TRUE(copied_none && copied_plain);
  EXPECT_EQ(text_column(store_, "Archive"), (Column{{*copied, sort_texts_of(small)},
                                                    {*moved, sort_texts_of(large)},
                                                    {*copied_none, no_record}}));
  EXPECT_EQ(text_column(store_, "INBOX"),
            (Column{{a, sort_texts_of(small)}, {none, no_record}, {delivered.uid, sort_texts_of(msg(3))}}));
  EXPECT_TRUE(ok(run_summary(store_.purge(kSumTenant, kSumAccount, "Archive", *copied_none))));
  EXPECT_TRUE(ok(run_summary(store_.purge(kSumTenant, kSumAccount, "Archive", *copied_plain))));
  const auto range = ok(run_summary(store_.message_sort_texts_range(kSumTenant, kSumAccount, "INBOX", 0, UINT64_MAX)));
  ASSERT_EQ(range.size(), 2u);
  EXPECT_EQ(range[0], std::make_pair(a, sort_texts_of(small)));
  EXPECT_EQ(range[1], std::make_pair(delivered.uid, sort_texts_of(msg(3))));
  EXPECT_EQ(ok(run_summary(store_.message_sort_texts_range(kSumTenant, kSumAccount, "INBOX", a + 1, delivered.uid - 1)))
                .size(),
            0u);
  EXPECT_TRUE(ok(run_summary(store_.purge(kSumTenant, kSumAccount, "Archive", *copied))));
  EXPECT_TRUE(ok(run_summary(store_.purge(kSumTenant, kSumAccount, "Archive", *moved))));
  EXPECT_EQ(sort_texts("Archive", *copied), std::nullopt);
  EXPECT_EQ(sort_texts("Archive", *moved), std::nullopt);
  EXPECT_TRUE(text_column(store_, "Archive").empty());
  {
    // The last entry of a block takes the block with it.
    auto block = run_summary(testing::read_key(
        db_, sort_text_block_key(kSumTenant, kSumAccount, "Archive", *moved >> kSortTextBlockShift)));
    ASSERT_TRUE(block);
    EXPECT_FALSE(*block);
  }

  // A message put back from its recovery record gets its record again.
  Store keeping(db_, blobs_);
  keeping.with_inline_max(100).with_summarizer(summarizer_).set_undelete_retention_secs(3600);
  ASSERT_TRUE(ok(run_summary(keeping.purge(kSumTenant, kSumAccount, "INBOX", delivered.uid))));
  EXPECT_EQ(sort_texts("INBOX", delivered.uid), std::nullopt);
  const auto deleted = ok(run_summary(keeping.list_deleted(kSumTenant, kSumAccount, 0)));
  ASSERT_EQ(deleted.size(), 1u);
  const auto back = ok(run_summary(keeping.undelete(kSumTenant, kSumAccount, deleted[0].deleted_at, deleted[0].uid)));
  ASSERT_TRUE(back);
  EXPECT_EQ(sort_texts("INBOX", back->second), sort_texts_of(msg(3)));
  EXPECT_EQ(text_column(store_, "INBOX", kSumAccount, back->second), (Column{{back->second, sort_texts_of(msg(3))}}));
  EXPECT_EQ(text_column(store_, "INBOX", kSumAccount, delivered.uid, delivered.uid), Column{});

  // UIDs over several blocks, read whole and by UID range.
  std::vector<std::uint64_t> uids;
  for (int i = 0; i < 150; ++i) uids.push_back(append(store_, "Many", i % 9 == 4 ? "X-None: 1\r\n\r\nx" : msg(i)));
  const auto many = text_column(store_, "Many");
  ASSERT_EQ(many.size(), 150u);
  for (std::size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(many[i].first, uids[i]);
    EXPECT_EQ(many[i].second, i % 9 == 4 ? no_record : sort_texts_of(msg(static_cast<int>(i))));
  }
  const auto some = text_column(store_, "Many", kSumAccount, uids[60], uids[130]);
  ASSERT_EQ(some.size(), 71u);
  EXPECT_EQ(some.front().first, uids[60]);
  EXPECT_EQ(some.back().first, uids[130]);
}

// Long texts: a message whose entry would take its block over the largest
// value the store keeps has none (its record is there, and read instead);
// the others of the block keep theirs; its copy into a block with room has
// its entry.
TEST_F(Summaries, SortTextEntriesThatWouldOverfillTheirBlockAreLeftOut) {
  std::vector<std::uint64_t> uids;
  std::vector<std::string> raws;
  for (int i = 0; i < 40; ++i) {
    raws.push_back("Subject: " + std::string(i % 4 != 3 ? 4000 : 20, static_cast<char>('a' + i % 26)) + "\r\n\r\nx");
    uids.push_back(append(store_, "Long", raws.back()));
  }
  ASSERT_EQ(uids.back() >> kSortTextBlockShift, uids.front() >> kSortTextBlockShift);
  const auto column = text_column(store_, "Long");
  std::size_t bytes = 1, long_ones = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    auto record =
        run_summary(testing::read_key(db_, Keyspace::message_sort_texts(kSumTenant, kSumAccount, "Long", uids[i])));
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, sort_texts_of(raws[i])) << i;
    if (at < column.size() && column[at].first == uids[i]) {
      EXPECT_EQ(column[at].second, sort_texts_of(raws[i]));
      bytes += 12 + column[at].second.size();
      if (i % 4 != 3) ++long_ones;
      ++at;
    } else {
      EXPECT_NE(i % 4, 3u) << i;  // only long ones are left out
    }
  }
  EXPECT_EQ(at, column.size());
  EXPECT_LE(bytes, 100'000u);
  EXPECT_GT(long_ones, 20u);
  EXPECT_LT(long_ones, 30u);
  const std::uint64_t left_out = uids[38];
  ASSERT_TRUE(std::none_of(column.begin(), column.end(), [&](const auto& e) { return e.first == left_out; }));
  auto copied = ok(run_summary(
      store_.copy_or_move(kSumTenant, kSumAccount, "Long", "Other", left_out, FlagPolicy{true, true, true}, false)));
  ASSERT_TRUE(copied);
  EXPECT_EQ(text_column(store_, "Other"), (std::vector<std::pair<std::uint64_t, std::string>>{
                                              {*copied, sort_texts_of(raws[38])}}));
  // The backfill leaves them as they are.
  for (int steps = 0;; ++steps) {
    ASSERT_LT(steps, 10);
    if (ok(run_summary(store_.sort_texts_backfill_step(100))).done) break;
  }
  EXPECT_EQ(text_column(store_, "Long"), column);
}

// The sort texts column's block format: entries round-trip; a block of
// another format or a damaged one gives none.
TEST(SortTextColumn, BlocksRoundTripAndDamagedOnesGiveNone) {
  const detail::SortTextEntries entries{{3, "\x05sabc"}, {9, std::string(1, '\x05')}, {70, std::string(300, 'q')}};
  const std::string block = detail::encode_sort_text_block(entries);
  EXPECT_EQ(detail::decode_sort_text_block(block), entries);
  SortTextColumn column;
  ASSERT_TRUE(detail::decode_sort_text_block_into(block, column));
  ASSERT_EQ(column.entries.size(), 3u);
  EXPECT_EQ(column.entries[2].uid, 70u);
  EXPECT_EQ(column.record(column.entries[0]), "\x05sabc");
  EXPECT_EQ(column.record(column.entries[2]), std::string(300, 'q'));
  std::string other = block;
  other[0] = '\x09';
  std::string unordered = detail::encode_sort_text_block({{9, "a"}, {3, "b"}});
  for (const std::string& bad : {std::string(), other, block.substr(0, block.size() - 1), block + "x", unordered}) {
    EXPECT_TRUE(detail::decode_sort_text_block(bad).empty());
    SortTextColumn none;
    EXPECT_FALSE(detail::decode_sort_text_block_into(bad, none));
    EXPECT_TRUE(none.entries.empty() && none.blocks.empty());
  }
}

// Messages stored without sort texts records (or with a record of another
// format) get theirs from the backfill, a bounded step at a time; the
// position survives a new handle; a message removed meanwhile gets none; a
// new format starts the backfill over.
TEST_F(Summaries, SortTextsBackfillGivesOlderMessagesTheirRecordsAndResumes) {
  std::vector<std::tuple<std::string, std::string, std::uint64_t, std::string>> all;
  for (const std::string account : {"a1", "b2"})
    for (const std::string mailbox : {"Archive", "INBOX", "Lists/x"})
      for (int i = 0; i < 4; ++i) {
        const std::string raw = all.size() == 7 ? "X-None: 1\r\n\r\nx" : msg(static_cast<int>(all.size()));
        all.emplace_back(account, mailbox, append(all.size() == 9 ? store_ : plain_, mailbox, raw, account), raw);
      }
  const auto record = [&](std::size_t i) {
    const auto& [account, mailbox, uid, raw] = all[i];
    auto r = run_summary(testing::read_key(db_, Keyspace::message_sort_texts(kSumTenant, account, mailbox, uid)));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  };
  // One with a record of an earlier format.
  {
    const auto& [account, mailbox, uid, raw] = all[3];
    ASSERT_TRUE(run_summary(testing::write_rows(
        db_, {{Keyspace::message_sort_texts(kSumTenant, account, mailbox, uid), sort_texts_of(raw, 4)}})));
  }
  EXPECT_EQ(record(0), std::nullopt);
  EXPECT_EQ(record(9), sort_texts_of(std::get<3>(all[9])));
  auto first = ok(run_summary(store_.sort_texts_backfill_step(5)));
  EXPECT_FALSE(first.done);
  EXPECT_EQ(first.messages, 5u);
  EXPECT_EQ(first.written, 5u);
  // One message not yet reached goes away.
  const auto& [ga, gm, gu, graw] = all[12];
  ASSERT_TRUE(ok(run_summary(store_.purge(kSumTenant, ga, gm, gu))));
  Store restarted(db_, blobs_);
  restarted.with_inline_max(100).with_summarizer(summarizer_);
  std::uint64_t written_after = 0;
  for (int steps = 0;; ++steps) {
    ASSERT_LT(steps, 100);
    auto step = ok(run_summary(restarted.sort_texts_backfill_step(5)));
    written_after += step.written;
    if (step.done) break;
  }
  // 24 messages: 5 written first, one had its record, one gives none, one
  // went away.
  EXPECT_EQ(written_after, 24u - 5 - 1 - 1 - 1);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& raw = std::get<3>(all[i]);
    const std::optional<std::string> want =
        i == 7 || i == 12 ? std::nullopt : std::optional<std::string>(sort_texts_of(raw));
    EXPECT_EQ(record(i), want) << i;
  }
  // Every message has its column entry: its record, or none.
  const auto entry = [&](std::size_t i) -> std::optional<std::string> {
    const auto& [account, mailbox, uid, raw] = all[i];
    for (const auto& [u, e] : text_column(restarted, mailbox, account))
      if (u == uid) return e;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(entry(i), i == 12  ? std::nullopt
                        : i == 7 ? std::optional<std::string>(std::string(1, '\x05'))
                                 : std::optional<std::string>(sort_texts_of(std::get<3>(all[i]))))
        << i;
  EXPECT_TRUE(ok(run_summary(restarted.sort_texts_backfill_step(5))).done);
  EXPECT_EQ(ok(run_summary(restarted.sort_texts_backfill_step(100))).written, 0u);
  // A new format: every record is written again.
  summarizer_->sort_format = 6;
  std::uint64_t rewritten = 0;
  for (int steps = 0;; ++steps) {
    ASSERT_LT(steps, 100);
    auto step = ok(run_summary(restarted.sort_texts_backfill_step(50)));
    rewritten += step.written;
    if (step.done) break;
  }
  EXPECT_EQ(rewritten, 24u - 1 - 1);
  EXPECT_EQ(record(0), sort_texts_of(std::get<3>(all[0]), 6));
  EXPECT_EQ(entry(0), sort_texts_of(std::get<3>(all[0]), 6));
  EXPECT_EQ(entry(7), std::string(1, '\x06'));
  summarizer_->sort_format = 5;
  // Without a summarizer that gives them there is nothing to do.
  EXPECT_TRUE(ok(run_summary(plain_.sort_texts_backfill_step(5))).done);
}

// Mail whose records an earlier backfill wrote, before the column: the
// backfill gives it its entries from the records, without reading the
// messages again, and one without a record from its bytes; a message
// appended meanwhile keeps its entry.
TEST_F(Summaries, SortTextsBackfillFillsTheColumnFromTheRecords) {
  std::vector<std::uint64_t> uids;
  for (int i = 0; i < 6; ++i) uids.push_back(append(plain_, "INBOX", msg(i)));
  // A record of the current format, not the message's own: taken as it is.
  const std::string kept = std::string(1, '\x05') + "kept";
  ASSERT_TRUE(run_summary(
      testing::write_rows(db_, {{Keyspace::message_sort_texts(kSumTenant, kSumAccount, "INBOX", uids[1]), kept},
                                {Keyspace::message_sort_texts(kSumTenant, kSumAccount, "INBOX", uids[4]), kept}})));
  // Where an earlier backfill stopped does not hold this one back.
  ASSERT_TRUE(
      run_summary(testing::write_rows(db_, {{Keyspace::sort_texts_backfill(), std::string(1, '\x05') + "\xff"}})));
  auto first = ok(run_summary(store_.sort_texts_backfill_step(3)));
  EXPECT_FALSE(first.done);
  EXPECT_EQ(first.written, 2u);
  const auto late = append(store_, "INBOX", msg(9));
  std::uint64_t written = 0;
  for (int steps = 0;; ++steps) {
    ASSERT_LT(steps, 10);
    auto step = ok(run_summary(store_.sort_texts_backfill_step(3)));
    written += step.written;
    if (step.done) break;
  }
  EXPECT_EQ(written, 2u);
  using Column = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(text_column(store_, "INBOX"),
            (Column{{uids[0], sort_texts_of(msg(0))},
                    {uids[1], kept},
                    {uids[2], sort_texts_of(msg(2))},
                    {uids[3], sort_texts_of(msg(3))},
                    {uids[4], kept},
                    {uids[5], sort_texts_of(msg(5))},
                    {late, sort_texts_of(msg(9))}}));
}

// The whole column's keys with the mailbox's count read beside them: the
// count only with trusted counters; a message without an entry (stored
// before the column) leaves the column short of the count.
TEST_F(Summaries, KeyColumnReadWithTheMailboxCount) {
  std::vector<std::uint64_t> uids;
  for (int i = 0; i < 200; ++i) uids.push_back(append(store_, "Many", msg(i, i % 7 == 0 ? 200 : 0)));
  ASSERT_TRUE(ok(run_summary(store_.purge(kSumTenant, kSumAccount, "Many", uids[3]))));
  const auto entries = column(store_, "Many");
  ASSERT_EQ(entries.size(), 199u);
  auto untrusted = ok(run_summary(store_.message_key_column_counted(kSumTenant, kSumAccount, "Many")));
  EXPECT_FALSE(untrusted.count);
  ASSERT_EQ(untrusted.entries.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(untrusted.entries[i].uid, entries[i].uid);
    EXPECT_EQ(untrusted.entries[i].size, entries[i].size);
    EXPECT_EQ(untrusted.entries[i].internal_date, entries[i].internal_date.value_or(0));
  }
  Store counted(db_, blobs_);
  counted.with_inline_max(100).with_summarizer(std::make_shared<LineSummarizer>()).set_trust_counts(true);
  auto whole = ok(run_summary(counted.message_key_column_counted(kSumTenant, kSumAccount, "Many")));
  EXPECT_EQ(whole.count, std::optional<std::uint64_t>(199));
  EXPECT_EQ(whole.entries.size(), 199u);
  ASSERT_TRUE(run_summary(
      testing::clear_key(db_, Keyspace::message_keys(kSumTenant, kSumAccount, "Many", uids[150] >> kKeyBlockShift))));
  auto short_of = ok(run_summary(counted.message_key_column_counted(kSumTenant, kSumAccount, "Many")));
  EXPECT_EQ(short_of.count, std::optional<std::uint64_t>(199));
  EXPECT_LT(short_of.entries.size(), 199u);
  auto none = ok(run_summary(counted.message_key_column_counted(kSumTenant, kSumAccount, "Empty")));
  EXPECT_TRUE(none.entries.empty());
}

// A block that does not decode is ignored by readers and rewritten whole by
// the next write into it.
TEST_F(Summaries, KeyColumnBlocksOfAnotherFormatAreIgnored) {
  std::vector<KeyColumnEntry> entries{{1, 10, 5, "n1"}, {2, 20, std::nullopt, ""}, {9, 30, 7, std::string(255, 'x')}};
  EXPECT_EQ(detail::decode_key_block(detail::encode_key_block(entries)), entries);
  std::string damaged = detail::encode_key_block(entries);
  damaged.pop_back();
  EXPECT_TRUE(detail::decode_key_block(damaged).empty());
  EXPECT_TRUE(detail::decode_key_block("\x03" + detail::encode_key_block(entries).substr(1)).empty());
  std::vector<KeyColumnKeys> keys;
  EXPECT_TRUE(detail::decode_key_block_keys(detail::encode_key_block(entries), keys));
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[2].uid, 9u);
  EXPECT_EQ(keys[2].size, 30u);
  EXPECT_EQ(keys[2].internal_date, 7u);
  EXPECT_EQ(keys[1].internal_date, 0u);
  EXPECT_FALSE(detail::decode_key_block_keys(damaged, keys));
  EXPECT_EQ(keys.size(), 3u);
  const auto a = append(store_, "INBOX", msg(1));
  ASSERT_TRUE(run_summary(testing::write_rows(
      db_, {{Keyspace::message_keys(kSumTenant, kSumAccount, "INBOX", a >> kKeyBlockShift), damaged}})));
  EXPECT_TRUE(column(store_, "INBOX").empty());
  const auto b = append(store_, "INBOX", msg(2));
  EXPECT_EQ(column(store_, "INBOX"), (std::vector<KeyColumnEntry>{entry_of(store_, "INBOX", b, msg(2))}));
}

// Messages stored before the column (two accounts, several mailboxes) get
// their entries from the backfill, a bounded step at a time; the position
// survives a new handle (a restart); a message removed meanwhile gets none;
// entries already there are left alone.
TEST_F(Summaries, KeyColumnBackfillGivesOlderMessagesTheirEntriesAndResumes) {
  std::vector<std::tuple<std::string, std::string, std::uint64_t, std::string>> all;
  for (const std::string account : {"a1", "b2"})
    for (const std::string mailbox : {"Archive", "INBOX", "Lists/x"})
      for (int i = 0; i < 4; ++i) {
        const std::string raw = all.size() == 7 ? "X-None: 1\r\n\r\nx" : msg(static_cast<int>(all.size()));
        all.emplace_back(account, mailbox, append(store_, mailbox, raw, account), raw);
      }
  std::vector<std::vector<KeyColumnEntry>> written;
  for (const std::string account : {"a1", "b2"})
    for (const std::string mailbox : {"Archive", "INBOX", "Lists/x"}) {
      written.push_back(column(store_, mailbox, account));
      ASSERT_EQ(written.back().size(), 4u);
      // As stored before the column: no entries, but for one mailbox.
      if (account == "b2" && mailbox == "INBOX") continue;
      for (const auto& e : written.back())
        ASSERT_TRUE(run_summary(
            testing::clear_key(db_, Keyspace::message_keys(kSumTenant, account, mailbox, e.uid >> kKeyBlockShift))));
    }
  EXPECT_TRUE(column(store_, "INBOX", "a1").empty());
  auto first = ok(run_summary(store_.key_column_backfill_step(5)));
  EXPECT_FALSE(first.done);
  EXPECT_EQ(first.messages, 5u);
  EXPECT_EQ(first.written, 5u);
  // One message not yet reached goes away.
  const auto& [ga, gm, gu, graw] = all[10];
  ASSERT_TRUE(ok(run_summary(store_.purge(kSumTenant, ga, gm, gu))));
  Store restarted(db_, blobs_);
  restarted.with_inline_max(100).with_summarizer(std::make_shared<LineSummarizer>());
  std::uint64_t written_after = 0;
  for (int steps = 0;; ++steps) {
    ASSERT_LT(steps, 100);
    auto step = ok(run_summary(restarted.key_column_backfill_step(5)));
    written_after += step.written;
    if (step.done) break;
  }
  // 24 messages, 4 kept their entries, 1 went away.
  EXPECT_EQ(written_after, 24u - 5 - 4 - 1);
  std::size_t k = 0;
  for (const std::string account : {"a1", "b2"})
    for (const std::string mailbox : {"Archive", "INBOX", "Lists/x"}) {
      auto want = written[k++];
      if (account == ga && mailbox == gm)
        want.erase(std::remove_if(want.begin(), want.end(), [&](const KeyColumnEntry& e) { return e.uid == gu; }),
                   want.end());
      EXPECT_EQ(column(store_, mailbox, account), want) << account << " " << mailbox;
    }
  EXPECT_TRUE(ok(run_summary(restarted.key_column_backfill_step(5))).done);
  // Without a summarizer there is nothing to do.
  EXPECT_TRUE(ok(run_summary(plain_.key_column_backfill_step(5))).done);
}

}  // namespace
}  // namespace mirvak::store
