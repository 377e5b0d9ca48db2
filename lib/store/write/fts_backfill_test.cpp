// The full-text backfill: mail stored with the index off gets its postings,
// a step at a time, resumed by another handle; mail owed to the indexer by
// its own write is left to it; searches trust the index for an account only once
// the walk passed it, and no longer after a start with the index off; a new
// analysis version re-indexes everything, clearing stale postings.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "kv/transaction.hpp"
#include "net/runtime.hpp"
#include "store/fts/indexing.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"
#include "store/testing/print_error.hpp"
#include "store/testing/scratch_db.hpp"
#include "store/testing/store_fixture.hpp"
#include "store/write/fts_indexer.hpp"

namespace mirvak::store {

namespace {

namespace asio = boost::asio;
using testing::ok;

const std::string kBackfillTenant = "t1";

net::Runtime& backfill_runtime() {
  static net::Runtime rt(2, 2);
  return rt;
}

template <class V>
V run_backfill(asio::awaitable<V> task) {
  return backfill_runtime().block_on(std::move(task));
}

// The lower-cased words of the body (after the first empty line).
std::set<std::string> words(std::string_view raw) {
  std::set<std::string> out;
  const auto gap = raw.find("\r\n\r\n");
  raw = gap == std::string_view::npos ? std::string_view() : raw.substr(gap + 4);
  std::string word;
  for (char c : std::string(raw) + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      out.insert(word);
      word.clear();
    }
  }
  return out;
}

// A set's strings as an analyser lists them.
std::vector<std::string> listed(const std::set<std::string>& terms) {
  return std::vector<std::string>(terms.begin(), terms.end());
}

std::string join(const std::set<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out.push_back('\0');
    out += t;
  }
  return out;
}

class FtsBackfill : public ::testing::Test {
 protected:
  FtsBackfill()
      : db_(testing::open_scratch_database(dir_)),
        blobs_(BlobStore::open_files(dir_.sub("objects"), backfill_runtime().blocking_pool())),
        off_(db_, blobs_),
        on_(make_on()) {
    EXPECT_TRUE(run_backfill(blobs_->ensure_bucket()));
  }

  Store make_on() {
    Store st(db_, blobs_);
    st.with_inline_max(100).set_fts(FtsMode::On).with_fts_analyser(counting());
    return st;
  }
  std::shared_ptr<const fts::Analyser> counting() {
    return std::make_shared<const fts::Analyser>([this](std::string_view raw) {
      ++calls_;
      return listed(words(raw));
    });
  }

  std::uint64_t append(const Store& st, const std::string& account, const std::string& mailbox,
                       const std::string& body) {
    const std::string raw = "Subject: s\r\n\r\n" + body + "\r\n";
    auto r = run_backfill(
        st.append_message(kBackfillTenant, account, mailbox, raw, 1700000000, {}, std::nullopt, std::nullopt));
    const std::uint64_t uid = ok(std::move(r)).appended()->uid;
    stored_.emplace_back(account, mailbox, uid, body);
    if (&st == &on_) stored_on_.emplace(account, mailbox, uid);
    // The analysis ahead of the indexer's batch done, so that what the
    // analyser is asked afterwards is the walk's and the batch's alone.
    for (int tries = 0; st.fts_ahead().sizes().second != 0; ++tries) {
      if (tries == 5000) throw std::runtime_error("the analysis ahead never ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return uid;
  }
  std::optional<std::string> get(const std::string& key) {
    auto r = run_backfill(testing::read_key(db_, key));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
  bool covers(const Store& st, const std::string& account) {
    return ok(run_backfill(st.fts_covers(kBackfillTenant, account)));
  }
  // Steps until done; the number of steps.
  int finish(const Store& st, std::size_t batch) {
    for (int steps = 1; steps < 1000; ++steps)
      if (ok(run_backfill(st.fts_backfill_step(batch))).done) return steps;
    throw std::runtime_error("backfill never finished");
  }
  // Every stored message holds a posting of each of its terms (single keys
  // from the backfill, blocks from the indexer for mail stored with the
  // index on, once it wrote what it owes).
  void expect_all_indexed() {
    ASSERT_TRUE(run_backfill(fts_index_all_pending(on_)));
    for (const auto& [account, mailbox, uid, body] : stored_) {
      const auto terms = words("\r\n\r\n" + body);
      const auto forward = get(Keyspace::fts_forward(kBackfillTenant, account, mailbox, uid));
      if (terms.empty()) {
        EXPECT_FALSE(forward) << account << " " << mailbox << " " << uid;
        continue;
      }
      // The indexer leaves an empty entry as its mark of a message it
      // analysed; the walk writes the terms.
      if (!stored_on_.contains({account, mailbox, uid}) || forward != std::string()) {
        EXPECT_EQ(forward, join(terms)) << account << " " << mailbox << " " << uid;
      }
      for (const auto& t : terms) EXPECT_TRUE(hits(account, t).contains({mailbox, uid})) << t << " " << uid;
    }
  }
  std::set<std::pair<std::string, std::uint64_t>> hits(const std::string& account, const std::string& term) {
    return ok(run_backfill(on_.fts_narrow(kBackfillTenant, account, {term}))).hits;
  }

  kv::testing::TempDir dir_;
  kv::Database db_;
  std::shared_ptr<BlobStore> blobs_;
  Store off_;  // the index off: messages stored without postings
  std::atomic<int> calls_{0};
  Store on_;
  std::vector<std::tuple<std::string, std::string, std::uint64_t, std::string>> stored_;
  std::set<std::tuple<std::string, std::string, std::uint64_t>> stored_on_;  // by the store with the index on
};

TEST_F(FtsBackfill, IndexesMailStoredWithTheIndexOffOnceAndResumes) {
  for (const std::string account : {"a1", "b2"})
    for (const std::string mailbox : {"Archive", "INBOX"})
      for (int i = 0; i < 4; ++i)
        append(off_, account, mailbox, "okapi " + account + " word" + std::to_string(stored_.size()));
  append(off_, "a1", "INBOX", "");  // no terms at all
  // Stored with the index on: owed to the indexer by its own write (and
  // analysed ahead of its batch), which the walk leaves to it.
  append(on_, "b2", "INBOX", "okapi zebra");
  EXPECT_EQ(on_.fts_ahead().sizes(), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_FALSE(covers(on_, "a1"));
  EXPECT_FALSE(covers(on_, "b2"));

  auto first = ok(run_backfill(on_.fts_backfill_step(3)));
  EXPECT_FALSE(first.done);
  EXPECT_EQ(first.messages, 3u);
  EXPECT_EQ(first.written, 3u);
  EXPECT_EQ(calls_.load(), 4);

  // Another handle (a restarted process) continues where the first stopped;
  // "a1" is trusted before "b2" is done.
  Store resumed(db_, blobs_);
  std::atomic<int> later{0};
  resumed.with_inline_max(100).set_fts(FtsMode::On).with_fts_analyser(
      std::make_shared<const fts::Analyser>([&later](std::string_view raw) {
        ++later;
        return listed(words(raw));
      }));
  bool a1_before_b2 = false;
  std::uint64_t written = first.written;
  for (int steps = 0;; ++steps) {
    ASSERT_LT(steps, 100);
    auto step = ok(run_backfill(resumed.fts_backfill_step(3)));
    written += step.written;
    if (covers(on_, "a1") && !covers(on_, "b2")) a1_before_b2 = true;
    if (step.done) break;
  }
  EXPECT_TRUE(a1_before_b2);
  // Every message without postings was analysed once: 16 with words, the
  // empty one; the one delivered with the index on was not.
  EXPECT_EQ(later.load(), 17 - 3);
  EXPECT_EQ(written, 16u);
  expect_all_indexed();
  EXPECT_TRUE(covers(on_, "a1"));
  EXPECT_TRUE(covers(on_, "b2"));
  EXPECT_TRUE(covers(on_, "c3"));  // an account created later: its mail is indexed as it is stored
  EXPECT_EQ(hits("b2", "okapi").size(), 9u);

  // Done stays done, reading nothing more.
  auto again = ok(run_backfill(resumed.fts_backfill_step(3)));
  EXPECT_TRUE(again.done);
  EXPECT_EQ(again.messages, 0u);
  EXPECT_EQ(later.load(), 14);
}

TEST_F(FtsBackfill, AStartWithTheIndexOffMakesSearchesReadEverythingUntilWalkedAgain) {
  append(off_, "a1", "INBOX", "okapi one");
  append(on_, "a1", "INBOX", "okapi two");
  finish(on_, 10);
  ASSERT_TRUE(covers(on_, "a1"));
  const int before = calls_.load();

  // A process with the index off stores unindexed mail.
  ASSERT_TRUE(run_backfill(off_.fts_backfill_restart()));
  EXPECT_FALSE(covers(on_, "a1"));
  const auto late = append(off_, "a1", "INBOX", "okapi three");
  EXPECT_EQ(hits("a1", "okapi").size(), 2u);

  finish(on_, 10);
  EXPECT_TRUE(covers(on_, "a1"));
  EXPECT_EQ(calls_.load(), before + 1);  // only the new one
  EXPECT_EQ(hits("a1", "okapi").size(), 3u);
  EXPECT_TRUE(hits("a1", "three").contains({"INBOX", late}));
  // Restarting an untouched walk keeps it at the start.
  ASSERT_TRUE(run_backfill(off_.fts_backfill_restart()));
  ASSERT_TRUE(run_backfill(off_.fts_backfill_restart()));
  EXPECT_FALSE(covers(on_, "a1"));
}

TEST_F(FtsBackfill, ANewAnalysisVersionReindexesEveryMessage) {
  const auto uid = append(on_, "a1", "INBOX", "okapi current");
  append(off_, "a1", "INBOX", "okapi older");
  finish(on_, 10);
  // Postings of an older analysis: a term the message no longer yields, and
  // a position record of another version.
  ASSERT_TRUE(run_backfill(testing::write_rows(
      db_, {{Keyspace::fts_forward(kBackfillTenant, "a1", "INBOX", uid), std::string("current\0okapi\0stale", 19)},
            {Keyspace::fts_posting(kBackfillTenant, "a1", "stale", "INBOX", uid), ""},
            {Keyspace::fts_backfill(), std::string(1, static_cast<char>(fts::kAnalysisVersion + 1)) + "m" +
                                           std::string("t\x01", 2)}})));
  EXPECT_FALSE(covers(on_, "a1"));
  const int before = calls_.load();
  finish(on_, 1);
  EXPECT_EQ(calls_.load(), before + 2);  // both again
  expect_all_indexed();
  EXPECT_TRUE(hits("a1", "stale").empty());
  EXPECT_TRUE(covers(on_, "a1"));
  // The next walk indexes only what lacks postings again.
  ASSERT_TRUE(run_backfill(off_.fts_backfill_restart()));
  finish(on_, 1);
  EXPECT_EQ(calls_.load(), before + 2);
}

TEST_F(FtsBackfill, DoesNothingWithTheIndexOffOrWithoutAnAnalyser) {
  append(off_, "a1", "INBOX", "okapi");
  Store bare(db_, blobs_);
  bare.set_fts(FtsMode::On);
  for (const Store* st : {&off_, &bare}) {
    auto step = ok(run_backfill(st->fts_backfill_step(10)));
    EXPECT_TRUE(step.done);
    EXPECT_EQ(step.messages, 0u);
  }
  EXPECT_FALSE(get(Keyspace::fts_backfill()));
  EXPECT_FALSE(covers(on_, "a1"));
}


// A message brought back from a recoverable deletion gets its entry and
// pending marker in the transaction that restores it, so an account the
// index covers stays covered; the bytes come from the object store when the
// body is not inline.
TEST_F(FtsBackfill, RestoredMessagesAreIndexedWhenTheyComeBack) {
  on_.set_undelete_retention_secs(3600);
  const std::uint64_t small = append(on_, "a1", "INBOX", "walrus tusk");
  const std::uint64_t large = append(on_, "a1", "INBOX", "narwhal " + std::string(200, 'x') + " horn");
  for (std::uint64_t uid : {small, large})
    ASSERT_TRUE(ok(run_backfill(on_.purge(kBackfillTenant, "a1", "INBOX", uid))));
  EXPECT_TRUE(ok(run_backfill(on_.fts_search(kBackfillTenant, "a1", "INBOX", {"walrus"}))).empty());

  const auto deleted = ok(run_backfill(on_.list_deleted(kBackfillTenant, "a1", 0)));
  ASSERT_EQ(deleted.size(), 2u);
  std::map<std::string, std::uint64_t> restored;
  for (const auto& d : deleted) {
    const auto back = ok(run_backfill(on_.undelete(kBackfillTenant, "a1", d.deleted_at, d.uid)));
    ASSERT_TRUE(back);
    restored[d.uid == small ? "small" : "large"] = back->second;
  }
  for (const auto& [name, uid] : restored)
    EXPECT_TRUE(get(Keyspace::fts_pending(kBackfillTenant, "a1", "INBOX", uid))) << name;
  ASSERT_TRUE(run_backfill(fts_index_all_pending(on_)));
  EXPECT_EQ(ok(run_backfill(on_.fts_search(kBackfillTenant, "a1", "INBOX", {"walrus", "tusk"}))),
            (std::unordered_set<std::uint64_t>{restored["small"]}));
  EXPECT_EQ(ok(run_backfill(on_.fts_search(kBackfillTenant, "a1", "INBOX", {"narwhal", "horn"}))),
            (std::unordered_set<std::uint64_t>{restored["large"]}));
}

}  // namespace
}  // namespace mirvak::store
