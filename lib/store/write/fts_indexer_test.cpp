// The background indexer of full-text postings: a stored message is a
// candidate of every search from its commit, and after its batch a hit of
// exactly its terms; what a process left owed is found and written by the
// next; postings of the single-key layout are still read; an expunge, a
// move and a mailbox's removal leave no hit of a live message behind and
// take none from one; two indexers taking the same markers both commit
// correct postings.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
#include "store/write/write_internal.hpp"

namespace mirvak::store {

namespace {

namespace asio = boost::asio;
using testing::ok;
using Hits = std::set<std::pair<std::string, std::uint64_t>>;

const std::string kIndexTenant = "t1";
const std::string kIndexAccount = "a1";

net::Runtime& indexer_runtime() {
  static net::Runtime rt(2, 2);
  return rt;
}

template <class V>
V run_indexer(asio::awaitable<V> task) {
  return indexer_runtime().block_on(std::move(task));
}

// The lower-cased words of the body (after the first empty line).
std::vector<std::string> indexed_words(std::string_view raw) {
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
  return std::vector<std::string>(out.begin(), out.end());
}

class FtsIndexerTest : public ::testing::Test {
 protected:
  FtsIndexerTest()
      : db_(testing::open_scratch_database(dir_)),
        blobs_(BlobStore::open_files(dir_.sub("objects"), indexer_runtime().blocking_pool())),
        store_(make_store()) {
    EXPECT_TRUE(run_indexer(blobs_->ensure_bucket()));
  }

  // Another handle on the same store, as another process would open it.
  Store make_store() {
    Store st(db_, blobs_);
    st.with_inline_max(1000).set_fts(FtsMode::On).with_fts_analyser(
        std::make_shared<const fts::Analyser>([](std::string_view raw) { return indexed_words(raw); }));
    return st;
  }

  std::uint64_t put(const std::string& mailbox, const std::string& body, const std::string& account = kIndexAccount) {
    const std::string raw = "Subject: s\r\n\r\n" + body + "\r\n";
    auto r = run_indexer(
        store_.append_message(kIndexTenant, account, mailbox, raw, 1700000000, {}, std::nullopt, std::nullopt));
    return ok(std::move(r)).appended()->uid;
  }
  std::optional<std::string> get(const std::string& key) {
    auto r = run_indexer(testing::read_key(db_, key));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
  void set(const std::string& key, const std::string& value) {
    auto r = run_indexer(testing::write_rows(db_, {{key, value}}));
    ASSERT_TRUE(r) << r.error().message();
  }
  std::vector<kv::KeyValue> below(const std::string& prefix) {
    auto r = run_indexer([](kv::Database db, std::string b) -> asio::awaitable<kv::Result<kv::RangeResult>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<kv::RangeResult>> {
        co_return co_await tr.get_range(b, Keyspace::prefix_end(b));
      });
    }(db_, prefix));
    if (!r) throw std::runtime_error(r.error().message());
    return r->rows;
  }
  std::size_t pending(const std::string& account = kIndexAccount) {
    return below(Keyspace::fts_pending_prefix(kIndexTenant, account)).size();
  }
  // Every posting row of the account (both layouts).
  std::size_t postings() {
    std::size_t n = 0;
    for (const auto& row : below(Keyspace::account(kIndexTenant, kIndexAccount) + '\0' + "fti" + '\0'))
      n += row.key.empty() ? 0 : 1;
    return n;
  }
  // The indexer's segments of a mailbox (of the account with none named).
  std::vector<kv::KeyValue> segments(const std::string& mailbox = "") {
    return below(mailbox.empty() ? Keyspace::fts_segment_prefix(kIndexTenant, kIndexAccount)
                                 : Keyspace::fts_segment_mailbox_prefix(kIndexTenant, kIndexAccount, mailbox));
  }
  // How many UIDs of `term` the account's blocks and segments list, all told.
  std::size_t listed(const std::string& term) {
    std::size_t n = 0;
    for (const auto& row : below(Keyspace::fts_term_prefix(kIndexTenant, kIndexAccount, term)))
      EXPECT_TRUE(detail::fts_block_decode(row.value, [&](std::uint64_t) { ++n; }));
    for (const auto& row : segments()) {
      if (auto uids = detail::fts_segment_find(row.value, term)) {
        EXPECT_TRUE(detail::fts_block_decode(*uids, [&](std::uint64_t) { ++n; }));
      }
    }
    return n;
  }
  Store::FtsNarrowed narrow(std::vector<std::string> terms, const std::string& account = kIndexAccount) {
    return ok(run_indexer(store_.fts_narrow(kIndexTenant, account, std::move(terms))));
  }
  FtsIndexStep step(const Store& st, std::size_t max = 256) {
    return ok(run_indexer(st.fts_index_pending(kIndexTenant, kIndexAccount, max)));
  }
  std::uint64_t drain(const Store& st) { return ok(run_indexer(fts_index_all_pending(st))); }

  kv::testing::TempDir dir_;
  kv::Database db_;
  std::shared_ptr<BlobStore> blobs_;
  Store store_;
};

TEST_F(FtsIndexerTest, AStoredMessageIsACandidateAtOnceAndAHitOfItsTermsAfterItsBatch) {
  const auto a = put("INBOX", "quick okapi");
  const auto b = put("INBOX", "slow zebra");
  const auto c = put("Archive", "okapi zebra");
  // Delivery wrote forward entries and markers, no postings.
  EXPECT_EQ(pending(), 3u);
  EXPECT_EQ(postings(), 0u);
  EXPECT_TRUE(get(Keyspace::fts_pending_account(kIndexTenant, kIndexAccount)));
  EXPECT_EQ(store_.fts_pending_board().total(), 3u);
  // Every pending message is a candidate, whatever the terms.
  EXPECT_EQ(narrow({"okapi"}).hits, (Hits{{"INBOX", a}, {"INBOX", b}, {"Archive", c}}));
  EXPECT_EQ(narrow({"absent"}).hits, (Hits{{"INBOX", a}, {"INBOX", b}, {"Archive", c}}));
  EXPECT_TRUE(narrow({}).hits.empty());

  EXPECT_EQ(drain(store_), 3u);
  EXPECT_EQ(pending(), 0u);
  EXPECT_FALSE(get(Keyspace::fts_pending_account(kIndexTenant, kIndexAccount)));
  EXPECT_EQ(store_.fts_pending_board().total(), 0u);
  // One segment per mailbox, and no record per term until they are folded.
  EXPECT_EQ(postings(), 0u);
  EXPECT_EQ(segments("INBOX").size(), 1u);
  EXPECT_EQ(segments("Archive").size(), 1u);
  struct Case {
    std::vector<std::string> terms;
    Hits hits;
    std::map<std::string, std::uint64_t> counts;
  } cases[] = {
      {{"okapi"}, {{"INBOX", a}, {"Archive", c}}, {{"okapi", 2}}},
      {{"zebra", "okapi"}, {{"Archive", c}}, {{"okapi", 2}, {"zebra", 2}}},
      {{"slow"}, {{"INBOX", b}}, {{"slow", 1}}},
      {{"absent"}, {}, {{"absent", 0}}},
  };
  for (const Case& k : cases) {
    const auto got = narrow(k.terms);
    EXPECT_EQ(got.hits, k.hits) << k.terms.front();
    EXPECT_EQ(got.counts, k.counts) << k.terms.front();
  }
  EXPECT_EQ(ok(run_indexer(store_.fts_search(kIndexTenant, kIndexAccount, "INBOX", {"okapi"}))),
            (std::unordered_set<std::uint64_t>{a}));
}

TEST_F(FtsIndexerTest, ABatchOfManyTermsHoldsEveryTermsMessagesExactly) {
  // Messages of two mailboxes taken in one batch: a term all hold, one of
  // each message's own, 20 of 50 shared by some and ten more of its own,
  // some 700 distinct terms in the larger (past the first size of the
  // batch's table).
  std::map<std::string, Hits> want;
  std::map<std::string, std::set<std::string>> by_mailbox;
  for (int i = 0; i < 90; ++i) {
    const std::string mailbox = i % 3 == 0 ? "Archive" : "INBOX";
    std::vector<std::string> terms = {"shared", "own" + std::to_string(i)};
    for (int k = 0; k < 20; ++k) terms.push_back("g" + std::to_string((i * 7 + k) % 50));
    for (int k = 0; k < 10; ++k) terms.push_back("u" + std::to_string(i) + "x" + std::to_string(k));
    // Terms whose first eight bytes are one another's (the batch sorts its
    // terms by those first).
    terms.push_back("internationalis" + std::to_string(i % 4));
    if (i % 5 == 0) terms.push_back("internat");
    if (i % 7 == 0) terms.push_back("internationa");
    std::string body;
    for (const auto& t : terms) body += t + " ";
    const std::uint64_t uid = put(mailbox, body);
    for (const auto& t : terms) {
      want[t].insert({mailbox, uid});
      by_mailbox[mailbox].insert(t);
    }
  }
  ASSERT_EQ(drain(store_), 90u);
  EXPECT_EQ(segments().size(), 2u);
  for (const auto& [term, hits] : want) {
    const auto got = narrow({term});
    EXPECT_EQ(got.hits, hits) << term;
    EXPECT_EQ(got.counts.at(term), hits.size()) << term;
  }
}

TEST_F(FtsIndexerTest, BlocksAndSinglePostingsAreReadTogether) {
  // One message indexed the single-key way (as earlier versions and
  // fts_index write), one by the indexer.
  const auto a = put("INBOX", "okapi first");
  ASSERT_EQ(drain(store_), 1u);
  const auto b = put("INBOX", "okapi second");
  ASSERT_TRUE(run_indexer(store_.fts_index(kIndexTenant, kIndexAccount, "INBOX", b, {"okapi", "second"})));
  ASSERT_TRUE(run_indexer(store_.fts_unindex(kIndexTenant, kIndexAccount, "INBOX", 999)));  // nothing there: no harm
  EXPECT_TRUE(get(Keyspace::fts_posting(kIndexTenant, kIndexAccount, "okapi", "INBOX", b)));
  ASSERT_EQ(drain(store_), 1u);
  const auto got = narrow({"okapi"});
  EXPECT_EQ(got.hits, (Hits{{"INBOX", a}, {"INBOX", b}}));
  EXPECT_EQ(got.counts.at("okapi"), 2u);  // b is in both layouts: counted once
  EXPECT_EQ(narrow({"first"}).hits, (Hits{{"INBOX", a}}));
}

TEST_F(FtsIndexerTest, BlockValuesRoundTrip) {
  for (const std::vector<std::uint64_t>& uids : std::vector<std::vector<std::uint64_t>>{
           {}, {0}, {1, 2, 3}, {127, 128, 16383, 16384}, {5, 1ull << 40, ~0ull}}) {
    std::string value;
    detail::fts_block_encode(uids, value);
    std::vector<std::uint64_t> back;
    EXPECT_TRUE(detail::fts_block_decode(value, [&](std::uint64_t u) { back.push_back(u); }));
    EXPECT_EQ(back, uids);
  }
  // A cut varint is reported, and what came before it kept.
  std::vector<std::uint64_t> back;
  EXPECT_FALSE(detail::fts_block_decode(std::string("\x05\x80", 2), [&](std::uint64_t u) { back.push_back(u); }));
  EXPECT_EQ(back, (std::vector<std::uint64_t>{5}));
}

// What an analyser hands the store becomes an entry of the terms a record
// may hold: ascending and distinct, without empty terms, 00 bytes, bad UTF-8
// or the terms nearly every message holds.
TEST(FtsEntryTermsTest, KeepsUsableTermsAscending) {
  const std::vector<std::string> analysed = {"zebra",
                                             "caf\xC3\xA9",
                                             "",
                                             std::string("nul\0inside", 10),
                                             "bad\xFF",
                                             "cut\xC3",
                                             std::string("\xC3\xA9\0", 3),
                                             "the",
                                             "apple",
                                             "zebra"};
  EXPECT_EQ(detail::fts_entry_terms(analysed, 20),
            (std::vector<std::string>{"apple", "caf\xC3\xA9", "zebra"}));
  // An entry read back gives its usable terms only.
  EXPECT_EQ(detail::fts_split_forward(std::string("apple\0\0bad\xFF\0caf\xC3\xA9\0cut\xC3\0zebra", 28)),
            (std::vector<std::string>{"apple", "caf\xC3\xA9", "zebra"}));
}

TEST_F(FtsIndexerTest, SegmentValuesFindTheirTermsAndStopAtACut) {
  std::string value, uids;
  const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> entries = {
      {"apple", {1, 5}}, {"kiwi", {2}}, {std::string(200, 'z'), {3, 300, 70000}}};
  for (const auto& [term, list] : entries) {
    detail::fts_block_encode(list, uids);
    detail::fts_segment_append(value, term, uids);
  }
  for (const auto& [term, list] : entries) {
    const auto found = detail::fts_segment_find(value, term);
    ASSERT_TRUE(found) << term;
    std::vector<std::uint64_t> back;
    EXPECT_TRUE(detail::fts_block_decode(*found, [&](std::uint64_t u) { back.push_back(u); }));
    EXPECT_EQ(back, list);
  }
  for (const char* absent : {"", "aardvark", "banana", "zz", "\xFF"}) EXPECT_FALSE(detail::fts_segment_find(value, absent));
  // Every entry read in turn, and whether the value was whole.
  const auto entries_of = [](std::string_view v, std::size_t& count) {
    std::size_t at = 0;
    std::string_view term, uids;
    count = 0;
    while (at < v.size()) {
      if (!detail::fts_segment_next(v, at, term, uids)) return false;
      ++count;
    }
    return true;
  };
  std::size_t seen = 0;
  EXPECT_TRUE(entries_of(value, seen));
  EXPECT_EQ(seen, 3u);
  // Cut inside its last entry: the entries before it are still found.
  const std::string cut = value.substr(0, value.size() - 2);
  EXPECT_FALSE(entries_of(cut, seen));
  EXPECT_TRUE(detail::fts_segment_find(cut, "kiwi"));
  EXPECT_FALSE(detail::fts_segment_find(cut, entries[2].first));
}

TEST_F(FtsIndexerTest, AMailboxsSegmentsAreFoldedIntoBlocksWithTheSameHits) {
  std::map<std::string, Hits> want;
  std::set<std::string> inbox_terms;
  const auto add = [&](const std::string& mailbox, const std::string& body) {
    const std::uint64_t uid = put(mailbox, body);
    for (const auto& t : indexed_words("\r\n\r\n" + body)) {
      want[t].insert({mailbox, uid});
      if (mailbox == "INBOX") inbox_terms.insert(t);
    }
    return uid;
  };
  const auto same_hits = [&] {
    for (const auto& [term, hits] : want) {
      const auto got = narrow({term});
      EXPECT_EQ(got.hits, hits) << term;
      EXPECT_EQ(got.counts.at(term), hits.size()) << term;
    }
  };
  add("Archive", "shared archived");
  std::uint64_t last = 0;
  // A segment a batch, until the eighth folds the seven before and itself.
  for (int batch = 0; batch < 8; ++batch) {
    for (int i = 0; i < 3; ++i) {
      const int n = batch * 3 + i;
      last = add("INBOX", "shared own" + std::to_string(n) + " group" + std::to_string(n % 5));
    }
    ASSERT_EQ(drain(store_), batch == 0 ? 4u : 3u);
    if (batch < 7) {
      EXPECT_EQ(segments("INBOX").size(), static_cast<std::size_t>(batch + 1));
      EXPECT_EQ(postings(), 0u);
    }
    same_hits();
  }
  // Folded: a record per term of the mailbox, the other mailbox's segment
  // kept; the blocks' ids start with the last UID they hold.
  EXPECT_TRUE(segments("INBOX").empty());
  EXPECT_EQ(segments("Archive").size(), 1u);
  EXPECT_EQ(postings(), inbox_terms.size());
  const auto lists = below(Keyspace::fts_block_terms_prefix(kIndexTenant, kIndexAccount, "INBOX"));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(core::get_be64(std::string_view(lists[0].key).substr(lists[0].key.size() - kFtsBlockIdBytes, 8)), last);
  EXPECT_EQ(listed("shared"), 25u);
  // The next batch is a segment again, read beside the blocks.
  add("INBOX", "shared later");
  ASSERT_EQ(drain(store_), 1u);
  EXPECT_EQ(segments("INBOX").size(), 1u);
  same_hits();
  // Removing the mailbox takes its blocks and segment, and only those.
  for (std::uint64_t uid = 1; uid <= last + 1; ++uid)
    (void)run_indexer(store_.purge(kIndexTenant, kIndexAccount, "INBOX", uid));
  auto cleared = run_indexer(store_.clear_mailbox(kIndexTenant, kIndexAccount, "INBOX"));
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_TRUE(segments("INBOX").empty());
  EXPECT_EQ(postings(), 0u);
  EXPECT_EQ(narrow({"shared"}).hits, (Hits{{"Archive", 1}}));
}

TEST_F(FtsIndexerTest, ABatchTooLargeForASegmentIsWrittenAsBlocks) {
  // Three messages of 2,200 distinct 12-letter words: a segment of them
  // would pass 90,000 bytes.
  std::vector<std::uint64_t> uids;
  for (int m = 0; m < 3; ++m) {
    std::string body;
    for (int w = 0; w < 2200; ++w) {
      char word[16];
      std::snprintf(word, sizeof word, "w%dx%08d", m, w);
      body += word;
      body += (w % 10 == 9) ? "\r\n" : " ";
    }
    uids.push_back(put("INBOX", body + " common"));
  }
  ASSERT_EQ(drain(store_), 3u);
  EXPECT_TRUE(segments().empty());
  EXPECT_EQ(postings(), 3u * 2200 + 1);
  EXPECT_EQ(narrow({"w1x00001234"}).hits, (Hits{{"INBOX", uids[1]}}));
  EXPECT_EQ(listed("common"), 3u);
}

TEST(FtsPendingBoardTest, TheQuietThatMakesAnAccountDueFollowsThePaceOfTheNotes) {
  using Clock = FtsPendingBoard::Clock;
  using std::chrono::milliseconds;
  // Quiet after 8 mean gaps, 50 to 500 ms; due at 256 or 5 s.
  const FtsIndexerPolicy policy = [] {
    FtsIndexerPolicy p;
    p.quiet_min = std::chrono::milliseconds(50);
    return p;
  }();
  struct Case {
    const char* what;
    milliseconds gap;    // between two notes of one message each
    int notes;           // of two accounts, fewer than 256 each and within 5 s
    milliseconds quiet;  // after them, nothing noted for this long makes both due
  };
  const Case cases[] = {
      {"a burst, a note a millisecond: its end is taken at once", milliseconds(1), 100, milliseconds(50)},
      {"a note every 20 ms", milliseconds(20), 100, milliseconds(160)},
      {"a note every 100 ms: a gap of 160 ms is only its pace", milliseconds(100), 40, milliseconds(500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FtsPendingBoard board;
    // A fresh board knows no pace: it waits the longest quiet.
    EXPECT_EQ(board.quiet_after(policy), policy.quiet);
    const Clock::time_point t0 = Clock::now();
    Clock::time_point t = t0;
    for (int i = 0; i < c.notes; ++i) board.note("t", i % 2 ? "a" : "b", 1, t = t0 + i * c.gap);
    const double quiet_ms = std::chrono::duration<double, std::milli>(board.quiet_after(policy)).count();
    EXPECT_NEAR(quiet_ms, c.quiet.count(), c.quiet.count() * 0.1);
    EXPECT_TRUE(board.take_due(t + c.quiet * 85 / 100, policy).empty());
    EXPECT_EQ(board.take_due(t + c.quiet * 115 / 100, policy).size(), 2u);
    const Clock::time_point next = board.next_due(t, policy);
    EXPECT_GT(next, t + c.quiet * 85 / 100);
    EXPECT_LT(next, t + c.quiet * 115 / 100);
  }
}

// A commit that stalls in the middle of a burst (a slow sync of the disk)
// leaves a gap in the notes: while deliveries are under way that gap is not
// a quiet store, and the accounts wait; once the last is answered, the quiet
// after it makes them due as before. The count and the age still do.
TEST(FtsPendingBoardTest, AWriteUnderWayKeepsTheStoreFromLookingQuiet) {
  using Clock = FtsPendingBoard::Clock;
  using std::chrono::milliseconds;
  // A burst's quiet: 50 ms.
  const FtsIndexerPolicy policy = [] {
    FtsIndexerPolicy p;
    p.quiet_min = std::chrono::milliseconds(50);
    return p;
  }();
  FtsPendingBoard board;
  const Clock::time_point t0 = Clock::now();
  Clock::time_point t = t0;
  for (int i = 0; i < 100; ++i) board.note("t", i % 2 ? "a" : "b", 1, t = t0 + milliseconds(i));
  ASSERT_EQ(board.quiet_after(policy), milliseconds(50));
  {
    auto writing = board.writing();
    auto moved = std::move(writing);  // one write, however handed on
    EXPECT_EQ(board.writes_under_way(), 1u);
    // A stall of 300 ms: nothing due, and the next look within a quiet's time.
    EXPECT_TRUE(board.take_due(t + milliseconds(300), policy).empty());
    const Clock::time_point next = board.next_due(t + milliseconds(300), policy);
    EXPECT_GT(next, t + milliseconds(300));
    EXPECT_LE(next, t + milliseconds(350));
    // An account past its age is due all the same.
    EXPECT_EQ(board.take_due(t0 + policy.max_age + milliseconds(1), policy).size(), 2u);
  }
  EXPECT_EQ(board.writes_under_way(), 0u);
  // Answered (its commit noted): the quiet after the last note.
  board.note("t", "a", 1, t += milliseconds(300));
  EXPECT_TRUE(board.take_due(t + milliseconds(20), policy).empty());
  EXPECT_EQ(board.take_due(t + milliseconds(400), policy).size(), 2u);
}

// The indexer that found a write under way is woken when the last one ends,
// once, and not by the end of a write it did not wait for.
TEST(FtsPendingBoardTest, TheEndOfTheLastWriteWakesAnIndexerThatSawItUnderWay) {
  const FtsIndexerPolicy policy;
  FtsPendingBoard board;
  int woken = 0;
  board.on_idle([&] { ++woken; });
  board.note("t", "a", 1);
  { auto unseen = board.writing(); }
  EXPECT_EQ(woken, 0);
  {
    auto one = board.writing();
    auto two = board.writing();
    (void)board.next_due(FtsPendingBoard::Clock::now(), policy);
    { auto gone = std::move(two); }
    EXPECT_EQ(woken, 0);  // one is still under way
  }
  EXPECT_EQ(woken, 1);
  { auto again = board.writing(); }
  EXPECT_EQ(woken, 1);
  board.on_idle(nullptr);
  {
    auto last = board.writing();
    (void)board.next_due(FtsPendingBoard::Clock::now(), policy);
  }
  EXPECT_EQ(woken, 1);
}

TEST_F(FtsIndexerTest, AnotherProcessFindsWhatWasLeftOwedAndWritesIt) {
  // Written by a process that ended before its indexer took them (its
  // board is gone with it).
  const auto a = put("INBOX", "okapi left");
  const auto b = put("INBOX", "zebra left", "a2");
  Store next = make_store();
  EXPECT_EQ(next.fts_pending_board().total(), 0u);
  EXPECT_EQ(ok(run_indexer(next.fts_pending_accounts())),
            (std::vector<std::pair<std::string, std::string>>{{kIndexTenant, kIndexAccount}, {kIndexTenant, "a2"}}));
  // Searches of the next process take them before its indexer ran.
  EXPECT_EQ(ok(run_indexer(next.fts_narrow(kIndexTenant, kIndexAccount, {"zebra"}))).hits, (Hits{{"INBOX", a}}));

  FtsIndexerPolicy fast;
  fast.poll = std::chrono::milliseconds(5);
  auto indexer = FtsIndexer::spawn(indexer_runtime().executor(), next, fast);
  for (int i = 0; i < 400 && (pending() != 0 || pending("a2") != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Delivered while it runs: noted, and written once the store is quiet.
  const auto c = [&] {
    const std::string raw = "Subject: s\r\n\r\nokapi later\r\n";
    return ok(run_indexer(next.append_message(kIndexTenant, kIndexAccount, "INBOX", raw, 1700000000, {}, std::nullopt,
                                              std::nullopt)))
        .appended()
        ->uid;
  }();
  // (Until it is done: on a loaded machine a batch can take seconds.)
  for (int i = 0; i < 3000 && pending() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  run_indexer(indexer.shutdown());
  run_indexer(indexer.shutdown());  // a second stop returns at once
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(pending("a2"), 0u);
  EXPECT_EQ(next.fts_pending_board().total(), 0u);
  EXPECT_EQ(narrow({"okapi"}).hits, (Hits{{"INBOX", a}, {"INBOX", c}}));
  EXPECT_EQ(narrow({"zebra"}, "a2").hits, (Hits{{"INBOX", b}}));
  EXPECT_TRUE(below(Keyspace::fts_pending_account_prefix()).empty());
}

// A write under way when the indexer looked: its end, not the indexer's next
// look a quiet's time later, starts the batch; a shutdown does not wait out
// the sleep.
TEST_F(FtsIndexerTest, TheBatchFollowsTheEndOfTheLastWriteAndAShutdownCutsTheSleepShort) {
  using std::chrono::milliseconds;
  FtsIndexerPolicy slow;
  slow.quiet = milliseconds(4000);  // a fresh board waits this long
  slow.poll = std::chrono::seconds(30);
  slow.rescan = std::chrono::seconds(30);
  std::optional<FtsPendingBoard::Writing> writing(store_.fts_pending_board().writing());
  put("INBOX", "okapi owed");
  ASSERT_EQ(pending(), 1u);
  auto indexer = FtsIndexer::spawn(indexer_runtime().executor(), store_, slow);
  // Past the quiet after the note, the write still under way.
  std::this_thread::sleep_for(milliseconds(4200));
  EXPECT_EQ(pending(), 1u);
  const auto ended = std::chrono::steady_clock::now();
  writing.reset();
  // The indexer looks again a quiet's time after its last look, at 8 s
  // (some 3.8 s from here), unless the end of the write woke it. (The
  // batch itself may take a second or two on a loaded machine: it
  // follows the end when it is done well before that look.)
  while (pending() != 0 && std::chrono::steady_clock::now() - ended < milliseconds(8000))
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(pending(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - ended, milliseconds(3000));
  // Nothing owed: it sleeps for its poll, which a shutdown cuts short.
  std::this_thread::sleep_for(milliseconds(20));
  const auto stopping = std::chrono::steady_clock::now();
  run_indexer(indexer.shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, milliseconds(2000));
}

TEST_F(FtsIndexerTest, ExpungeAndMoveLeaveNoMarkerAndNoHitOfALiveMessageBehind) {
  const auto a = put("INBOX", "okapi expunged while owed");
  const auto b = put("INBOX", "okapi expunged after its batch");
  const auto c = put("INBOX", "okapi moved while owed");
  ASSERT_TRUE(ok(run_indexer(store_.purge(kIndexTenant, kIndexAccount, "INBOX", a))));
  EXPECT_FALSE(get(Keyspace::fts_pending(kIndexTenant, kIndexAccount, "INBOX", a)));
  EXPECT_FALSE(get(Keyspace::fts_forward(kIndexTenant, kIndexAccount, "INBOX", a)));
  const auto moved = ok(run_indexer(store_.move_message(kIndexTenant, kIndexAccount, "INBOX", "Archive", c)));
  ASSERT_TRUE(moved);
  EXPECT_FALSE(get(Keyspace::fts_pending(kIndexTenant, kIndexAccount, "INBOX", c)));
  EXPECT_TRUE(get(Keyspace::fts_pending(kIndexTenant, kIndexAccount, "Archive", *moved)));
  const auto copied = ok(run_indexer(store_.copy_or_move(kIndexTenant, kIndexAccount, "Archive", "Sent", *moved, FlagPolicy{true, true, true}, false)));
  ASSERT_TRUE(copied);
  EXPECT_TRUE(get(Keyspace::fts_pending(kIndexTenant, kIndexAccount, "Sent", *copied)));

  drain(store_);
  EXPECT_EQ(narrow({"okapi"}).hits, (Hits{{"INBOX", b}, {"Archive", *moved}, {"Sent", *copied}}));
  EXPECT_EQ(narrow({"owed"}).hits, (Hits{{"Archive", *moved}, {"Sent", *copied}}));
  // After its batch an expunge takes the entry; the block's UID names no
  // message any more (UIDs are never given twice).
  ASSERT_TRUE(ok(run_indexer(store_.purge(kIndexTenant, kIndexAccount, "INBOX", b))));
  EXPECT_FALSE(get(Keyspace::fts_forward(kIndexTenant, kIndexAccount, "INBOX", b)));
  EXPECT_EQ(pending(), 0u);
}

// A write leaves its message's analysis to the indexer: with nothing
// analysed ahead (another process's batch), the batch reads the stored bytes,
// inline or in the object store, and writes the postings and an empty entry,
// the mark of a message it analysed; a copy made while the source was owed,
// or of a message with the mark, is owed its analysis too, and a move takes
// the mark along.
TEST_F(FtsIndexerTest, AnOwedMessageIsAnalysedFromItsStoredBytesAndSoIsACopyOfIt) {
  const auto small = put("INBOX", "okapi inline");
  const auto large = put("INBOX", "okapi apart " + std::string(1200, 'x'));
  for (auto uid : {small, large}) {
    EXPECT_FALSE(get(Keyspace::fts_forward(kIndexTenant, kIndexAccount, "INBOX", uid)));
    EXPECT_TRUE(get(Keyspace::fts_pending(kIndexTenant, kIndexAccount, "INBOX", uid)));
  }
  const auto copied = ok(run_indexer(
      store_.copy_or_move(kIndexTenant, kIndexAccount, "INBOX", "Archive", small, FlagPolicy{}, false)));
  ASSERT_TRUE(copied);
  EXPECT_TRUE(get(Keyspace::fts_pending(kIndexTenant, kIndexAccount, "Archive", *copied)));
  const Store other = make_store();
  EXPECT_EQ(drain(other), 3u);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(get(Keyspace::fts_forward(kIndexTenant, kIndexAccount, "INBOX", small)), std::string());
  EXPECT_EQ(get(Keyspace::fts_forward(kIndexTenant, kIndexAccount, "Archive", *copied)), std::string());
  EXPECT_EQ(narrow({"okapi"}).hits, (Hits{{"Archive", *copied}, {"INBOX", small}, {"INBOX", large}}));
  EXPECT_EQ(narrow({"apart"}).hits, (Hits{{"INBOX", large}}));

  // A copy and a move of a message the indexer analysed: both owed again
  // (the move's source mark goes), and found once written.
  const auto again = ok(run_indexer(
      store_.copy_or_move(kIndexTenant, kIndexAccount, "INBOX", "Later", large, FlagPolicy{}, false)));
  const auto moved = ok(run_indexer(
      store_.copy_or_move(kIndexTenant, kIndexAccount, "Archive", "Later", *copied, FlagPolicy{}, true)));
  ASSERT_TRUE(again && moved);
  EXPECT_EQ(pending(), 2u);
  EXPECT_FALSE(get(Keyspace::fts_forward(kIndexTenant, kIndexAccount, "Archive", *copied)));
  // Owed: candidates of every search.
  EXPECT_EQ(narrow({"apart"}).hits, (Hits{{"INBOX", large}, {"Later", *again}, {"Later", *moved}}));
  EXPECT_EQ(drain(other), 2u);
  // (The moved message's old UID stays in its blocks, a candidate its
  // record no longer confirms.)
  const Hits both{{"Archive", *copied}, {"INBOX", small}, {"INBOX", large}, {"Later", *again}, {"Later", *moved}};
  EXPECT_EQ(narrow({"okapi"}).hits, both);
  EXPECT_EQ(narrow({"apart"}).hits, (Hits{{"INBOX", large}, {"Later", *again}}));
  EXPECT_EQ(narrow({"inline"}).hits, (Hits{{"Archive", *copied}, {"INBOX", small}, {"Later", *moved}}));
}

// The analysis ahead of the batch: an entry offered is worked out on the
// thread and taken once; one taken while still queued, or while being worked
// out, is dropped (never analysed, or its entry not kept), and the caller
// works it out itself.
TEST(FtsAheadTest, AnEntryReadyIsTakenOnceAndOneTakenBeforeItIsReadyIsDropped) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  auto analyse = std::make_shared<const fts::Analyser>([&](std::string_view raw) {
    ++calls;
    if (raw == "first") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    return std::vector<std::string>{std::string(raw), "okapi"};
  });
  FtsAhead ahead;
  const auto bytes = [](const char* s) { return std::make_shared<const std::string>(s); };
  ahead.offer("k1", bytes("first"), analyse, 4);
  ahead.offer("k2", bytes("second"), analyse, 4);
  ahead.offer("k3", bytes("third"), analyse, 4);
  ahead.offer("k4", bytes("fourth"), analyse, 4);
  while (calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ahead.sizes(), (std::pair<std::size_t, std::size_t>{0, 4}));
  EXPECT_FALSE(ahead.take("k2"));  // queued behind the first: dropped
  EXPECT_FALSE(ahead.take("k1"));  // being worked out: not kept
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int tries = 0; ahead.sizes() != std::pair<std::size_t, std::size_t>{2, 0}; ++tries) {
    ASSERT_LT(tries, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(calls.load(), 3);
  EXPECT_FALSE(ahead.take("k1"));
  EXPECT_EQ(ahead.take("k3"), std::string("okapi\0third", 11));
  EXPECT_EQ(ahead.take("k4"), std::string("fourth\0okapi", 12));
  EXPECT_FALSE(ahead.take("k3"));
  EXPECT_EQ(ahead.sizes(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST_F(FtsIndexerTest, AMarkerLeftOfAMessageGoneIsClearedWithoutPostings) {
  const auto a = put("INBOX", "okapi");
  // An expunge whose entry removal did not run (the index was off then).
  store_.set_fts(FtsMode::Off);
  ASSERT_TRUE(ok(run_indexer(store_.purge(kIndexTenant, kIndexAccount, "INBOX", a))));
  store_.set_fts(FtsMode::On);
  ASSERT_TRUE(get(Keyspace::fts_pending(kIndexTenant, kIndexAccount, "INBOX", a)));
  const FtsIndexStep s = step(store_);
  EXPECT_EQ(s.indexed, 0u);
  EXPECT_EQ(s.cleared, 1u);
  EXPECT_FALSE(s.more);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(postings(), 0u);
}

TEST_F(FtsIndexerTest, BatchesTakeAtMostTheirShareAndTheRestStaysOwed) {
  std::vector<std::uint64_t> uids;
  for (int i = 0; i < 5; ++i) uids.push_back(put("INBOX", "okapi number" + std::to_string(i)));
  FtsIndexStep s = step(store_, 2);
  EXPECT_EQ(s.indexed, 2u);
  EXPECT_TRUE(s.more);
  EXPECT_EQ(pending(), 3u);
  // The owed ones are still candidates of any search, the indexed ones hits.
  EXPECT_EQ(narrow({"number0"}).hits, (Hits{{"INBOX", uids[0]}, {"INBOX", uids[2]}, {"INBOX", uids[3]}, {"INBOX", uids[4]}}));
  s = step(store_, 2);
  s = step(store_, 2);
  EXPECT_FALSE(s.more);
  EXPECT_EQ(pending(), 0u);
  // Three segments (2, 2 and 1 messages) give one hit each.
  EXPECT_EQ(narrow({"okapi"}).counts.at("okapi"), 5u);
  EXPECT_EQ(segments("INBOX").size(), 3u);
}

TEST_F(FtsIndexerTest, RemovingAMailboxClearsItsBlocksAndANewOneOfTheSameNameKeepsItsHits) {
  const auto a = put("Old", "okapi indexed");
  ASSERT_EQ(drain(store_), 1u);
  const auto b = put("Old", "okapi owed");
  ASSERT_TRUE(ok(run_indexer(store_.purge(kIndexTenant, kIndexAccount, "Old", a))));
  // b's expunge leaves its entry and marker behind (the index was off).
  store_.set_fts(FtsMode::Off);
  ASSERT_TRUE(ok(run_indexer(store_.purge(kIndexTenant, kIndexAccount, "Old", b))));
  store_.set_fts(FtsMode::On);
  ASSERT_FALSE(segments("Old").empty());
  ASSERT_TRUE(run_indexer(store_.clear_mailbox(kIndexTenant, kIndexAccount, "Old")));
  EXPECT_TRUE(segments("Old").empty());
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(postings(), 0u);

  // A mailbox of the same name numbers on from the old bound.
  const auto c = put("Old", "okapi new");
  ASSERT_GT(c, b);
  drain(store_);
  // What an interrupted clear might leave: an old message's marker and
  // entry. The next batch takes the new message only (the old one has no
  // record), so no block mixes the two mailboxes' UIDs.
  set(Keyspace::fts_pending(kIndexTenant, kIndexAccount, "Old", b), "");
  set(Keyspace::fts_forward(kIndexTenant, kIndexAccount, "Old", b), "okapi");
  const auto d = put("Old", "okapi newer");
  const FtsIndexStep s = step(store_);
  EXPECT_EQ(s.indexed, 1u);
  EXPECT_EQ(s.cleared, 2u);
  for (const auto& row : segments("Old")) {
    const auto first = core::get_be64(std::string_view(row.key).substr(row.key.size() - kFtsBlockIdBytes, 8));
    ASSERT_TRUE(first);
    EXPECT_GE(*first, c);
  }
  EXPECT_EQ(narrow({"okapi"}).hits, (Hits{{"Old", c}, {"Old", d}}));

  // Removing the new mailbox in turn clears its blocks, and only those.
  put("Other", "okapi elsewhere");
  drain(store_);
  ASSERT_TRUE(ok(run_indexer(store_.purge(kIndexTenant, kIndexAccount, "Old", c))));
  ASSERT_TRUE(ok(run_indexer(store_.purge(kIndexTenant, kIndexAccount, "Old", d))));
  ASSERT_TRUE(run_indexer(store_.clear_mailbox(kIndexTenant, kIndexAccount, "Old")));
  EXPECT_TRUE(segments("Old").empty());
  EXPECT_EQ(narrow({"okapi"}).hits, (Hits{{"Other", 1}}));
}

TEST_F(FtsIndexerTest, TwoIndexersTakingTheSameMarkersBothCommitCorrectPostings) {
  std::set<std::pair<std::string, std::uint64_t>> all;
  for (int i = 0; i < 40; ++i) all.insert({"INBOX", put("INBOX", "okapi word" + std::to_string(i))});
  Store other = make_store();
  // Both read the same markers; the one that commits second conflicts and
  // reruns, finding them gone or fewer.
  auto one = asio::co_spawn(indexer_runtime().executor(), store_.fts_index_pending(kIndexTenant, kIndexAccount, 256),
                            asio::use_future);
  auto two = asio::co_spawn(indexer_runtime().executor(), other.fts_index_pending(kIndexTenant, kIndexAccount, 256),
                            asio::use_future);
  const FtsIndexStep first = ok(one.get());
  const FtsIndexStep second = ok(two.get());
  // Each message went into one block only: the one that read a marker the
  // other had cleared since ran again and left it.
  EXPECT_EQ(first.indexed + second.indexed, 40u);
  EXPECT_EQ(listed("okapi"), 40u);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(narrow({"okapi"}).hits, all);
  EXPECT_EQ(narrow({"word7"}).hits, (Hits{{"INBOX", 8}}));
}

}  // namespace
}  // namespace mirvak::store
