// Copy, move, expunge and mailbox clearing on a real embedded store with the
// file-system object store underneath: the records, counters, quota,
// modification sequences, change and expunge logs, thread keys and body
// references each operation leaves, the write fence, an unknown commit
// result, and a delivery racing a clear.
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

#include "core/bytes.hpp"
#include "core/metrics.hpp"
#include "kv/testing/kv_testing.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"
#include "store/testing/print_error.hpp"
#include "store/write/fts_indexer.hpp"
#include "store/write/threads.hpp"
#include "store/records/undelete.hpp"
#include "store/keys/values.hpp"
#include "store/testing/counting_blobs.hpp"
#include "store/testing/scratch_db.hpp"
#include "store/testing/store_fixture.hpp"
#include "store/writefence.hpp"

namespace mirvak::store {

namespace {

namespace asio = boost::asio;
using testing::CountingBlobs;
using testing::ok;
using testing::RecordingBus;
using testing::TenantFence;
using Uid = std::optional<std::uint64_t>;

// The helpers below fill in this tenant and account themselves, so a test names just mailboxes and
// UIDs. Tests that check isolation spell out another tenant ("t2") or account ("a2") by hand.
const std::string kOpsTenant = "t1";
const std::string kOpsAccount = "a1";

// Built on first use and shared by the tests of this binary. Being static it outlives each
// fixture, which matters because the fixture's blob store is opened on this runtime's blocking
// pool.
net::Runtime& ops_runtime() {
  static net::Runtime rt(2, 2);
  return rt;
}

// Blocks the test thread until the coroutine has finished, so the steps of a test run strictly one
// after another. The racing test needs two operations under way at once and therefore spawns them
// on the executor instead.
template <class V>
V run_ops(asio::awaitable<V> task) {
  return ops_runtime().block_on(std::move(task));
}

struct Message {
  std::string raw;
  std::vector<std::string> flags;
  // Stored as the message's internal date, which is also a part of the thread member key. The
  // thread tests set small values such as 10 and 20 so that they can spell out that key
  // themselves.
  std::uint64_t received = 1700000000;
};

// GoogleTest builds a new fixture for each test, so each starts with an empty database and object
// directory, and UIDs and the state count from 1 again. The helpers read the raw keys next to the
// Store calls, so a test checks what was written and not only what the Store reports.
class MessageOps : public ::testing::Test {
 protected:
  // The database and the object directory both live under dir_, so dir_ has to be constructed
  // before them.
  MessageOps()
      : db_(testing::open_scratch_database(dir_)),
        blobs_(std::make_shared<CountingBlobs>(
            BlobStore::open_files(dir_.sub("objects"), ops_runtime().blocking_pool()))),
        bus_(std::make_shared<RecordingBus>()),
        store_(db_, blobs_) {
    // Bodies above 100 bytes go to the object store, smaller ones into the database. kHello has 20
    // bytes and stays inline; with 200 more bytes appended, as some purge tests do, it becomes an
    // object.
    store_.with_inline_max(100).with_push_bus(bus_);
    // EXPECT and not ASSERT: an ASSERT macro returns from the enclosing function with a value,
    // which a constructor cannot do.
    EXPECT_TRUE(run_ops(blobs_->ensure_bucket()));
  }

  // Appends a message (its received time and flags as given).
  static asio::awaitable<std::expected<std::uint64_t, StoreError>> deliver(Store store,
                                                                           std::string mailbox,
                                                                           Message msg) {
    // The store, mailbox and message are taken by value, so the coroutine frame owns them. The
    // racing test spawns this and goes on, and references to its temporaries would dangle by the
    // time the body runs.
    auto r = co_await store.append_message(kOpsTenant, kOpsAccount, mailbox, msg.raw, msg.received, msg.flags,
                                           std::nullopt, std::nullopt);
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return r->appended()->uid;
  }

  std::uint64_t put(const std::string& mailbox, Message msg) {
    return ok(run_ops(deliver(store_, mailbox, std::move(msg))));
  }

  // Writes the row directly, past the Store: no state is raised, no counter moves and no change is
  // logged. An ASSERT that fails here leaves just this helper; the test is marked failed but runs
  // on.
  void set(const std::string& key, const std::string& value) {
    auto r = run_ops(testing::write_rows(db_, {{key, value}}));
    ASSERT_TRUE(r) << r.error().message();
  }
  // The database and key are passed as parameters, which are kept in the coroutine frame, and not
  // as captures, which would live in the temporary closure. The inner lambda may capture by
  // reference because the outer frame awaits it.
  void clear(const std::string& key) {
    auto r = run_ops([](kv::Database db, std::string k) -> asio::awaitable<kv::Result<void>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
        tr.clear(k);
        co_return kv::Result<void>{};
      });
    }(db_, key));
    ASSERT_TRUE(r) << r.error().message();
  }
  // A failed read throws, so that an empty result means one thing only: the key is absent. Many
  // tests assert absence and would otherwise pass on a broken read.
  std::optional<std::string> get(const std::string& key) {
    auto r = run_ops(testing::read_key(db_, key));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }

  std::vector<kv::KeyValue> range(const std::string& begin, const std::string& end) {
    auto r = run_ops([](kv::Database db, std::string b, std::string e) -> asio::awaitable<kv::Result<kv::RangeResult>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<kv::RangeResult>> {
        co_return co_await tr.get_range(b, e);
      });
    }(db_, begin, end));
    if (!r) throw std::runtime_error(r.error().message());
    return r->rows;
  }
  std::vector<kv::KeyValue> below(const std::string& prefix) {
    return range(prefix, Keyspace::prefix_end(prefix));
  }
  // Every record of the mailbox (mailbox key, 00, ...).
  std::vector<kv::KeyValue> records(const std::string& mailbox) {
    // The 00 byte ends the mailbox name. Without it the prefix of "Work" would also take in
    // "Work/Child" and "Workshop". clear_mailbox bounds its own range the same way.
    return below(Keyspace::mailbox(kOpsTenant, kOpsAccount, mailbox) + std::string(1, '\0'));
  }

  // An absent counter reads as 0, so this cannot tell a missing record from a stored zero; where
  // that matters, as for a reference record, a test uses get. The signed cast shows a counter
  // pushed below zero as negative rather than as a huge number.
  std::int64_t le(const std::string& key) {
    auto v = get(key);
    return v ? static_cast<std::int64_t>(core::le_counter(*v)) : 0;
  }
  // The account's current Email sequence. Right after an operation it is the number that operation
  // was given, and so the key of its change and expunge log entries.
  std::int64_t state() { return le(Keyspace::state(kOpsTenant, kOpsAccount, "Email")); }
  std::int64_t quota() { return le(Keyspace::quota(kOpsTenant, kOpsAccount)); }
  std::int64_t count(const std::string& mailbox) {
    return le(Keyspace::message_count(kOpsTenant, kOpsAccount, mailbox));
  }
  // The blob id is derived from the bytes, so messages with equal content share one body and one
  // counter. This counts references from the whole store, not from one mailbox.
  std::int64_t refs(const std::string& raw) { return le(Keyspace::blob(BlobId::for_bytes(raw).bytes())); }
  // UID counters are big-endian, unlike the counters read by le. This reads the mailbox's live
  // counter alone: after a clear it gives nullopt even though the next UID survives under the
  // retired key, which store_.uidnext does take into account.
  std::optional<std::uint64_t> uidnext(const std::string& mailbox) {
    auto v = get(Keyspace::uid_counter(kOpsTenant, kOpsAccount, mailbox));
    return v ? core::get_be64(*v) : std::nullopt;
  }
  // One sequence can hold two entries. A copy or purge writes sub 0; a move writes the creation at
  // sub 0 and the source's removal at sub 1. An entry that does not decode also gives nullopt.
  std::optional<EmailChange> change(std::int64_t seq, std::uint8_t sub) {
    auto v = get(Keyspace::email_change(kOpsTenant, kOpsAccount, static_cast<std::uint64_t>(seq), sub));
    return v ? decode_email_change(*v) : std::nullopt;
  }

  // The default policy permits all flags and is the one move_message passes. An empty result means
  // the source was not there.
  Uid copy(const std::string& from, const std::string& to, std::uint64_t uid,
           FlagPolicy policy = FlagPolicy{true, true, true}) {
    return ok(run_ops(store_.copy_or_move(kOpsTenant, kOpsAccount, from, to, uid, policy, false)));
  }
  Uid move(const std::string& from, const std::string& to, std::uint64_t uid) {
    return ok(run_ops(store_.move_message(kOpsTenant, kOpsAccount, from, to, uid)));
  }
  bool purge(const std::string& mailbox, std::uint64_t uid) {
    return ok(run_ops(store_.purge(kOpsTenant, kOpsAccount, mailbox, uid)));
  }

  // The order of these members is a rule: db_ and blobs_ are initialised from dir_, and store_
  // from both. Destruction runs the other way, so the directory goes after everything that has
  // files open in it.
  kv::testing::TempDir dir_;
  kv::Database db_;
  std::shared_ptr<CountingBlobs> blobs_;
  std::shared_ptr<RecordingBus> bus_;
  Store store_;
};

// Three flags, so that a filtered copy shows which of them were dropped. They are stored joined by
// single spaces in this order, which the expected strings rely on.
const Message kHello{"Subject: hi\r\n\r\nhello", {"\\Seen", "\\Deleted", "$Work"}};
const std::int64_t kHelloSize = static_cast<std::int64_t>(kHello.raw.size());

// ---- Copy and move ------------------------------------------------------------------

TEST_F(MessageOps, CopyAddsAMessageWithItsOwnSequence) {
  const std::uint64_t src = put("INBOX", kHello);
  // Kept as raw bytes, because a copy must take over the metadata record unchanged; comparing
  // decoded fields could miss a difference.
  const std::string meta = *get(Keyspace::message(kOpsTenant, kOpsAccount, "INBOX", src));
  const std::size_t notices = bus_->count();

  // Only \Seen is permitted: the copy keeps only that flag.
  ASSERT_EQ(copy("INBOX", "Archive", src, FlagPolicy{true, false, false}), Uid(1));
  // The counter holds the next UID, not the last one: the copy took 1 and left 2.
  EXPECT_EQ(uidnext("Archive"), 2u);
  EXPECT_EQ(get(Keyspace::message(kOpsTenant, kOpsAccount, "Archive", 1)), meta);
  EXPECT_EQ(get(Keyspace::message_flags(kOpsTenant, kOpsAccount, "Archive", 1)), "\\Seen");
  const std::int64_t m = state();
  // The delivery took sequence 1 and the copy 2. The copy's modseq record and its change entry
  // must carry this same number, or a client asking for changes since 1 would miss one of them.
  EXPECT_EQ(m, 2);
  EXPECT_EQ(get(Keyspace::message_modseq(kOpsTenant, kOpsAccount, "Archive", 1)), core::le64(2));
  EXPECT_EQ(change(m, 0), (EmailChange{"Archive", kChangeCreated, 1}));
  // Sub 1 is where a move logs its source's removal; a copy removes nothing.
  EXPECT_FALSE(change(m, 1));
  EXPECT_EQ(count("Archive"), 1);
  // Quota charges each copy in full although the body is stored once: 20 bytes for the source and
  // 20 for the copy. The shared body shows in the reference count instead.
  EXPECT_EQ(quota(), 2 * kHelloSize);
  EXPECT_EQ(refs(kHello.raw), 2);
  EXPECT_EQ(bus_->count(), notices + 1);

  // Again: another UID, the size and a reference once more; the source stays.
  ASSERT_EQ(copy("INBOX", "Archive", src), Uid(2));
  EXPECT_EQ(get(Keyspace::message_flags(kOpsTenant, kOpsAccount, "Archive", 2)), "\\Seen \\Deleted $Work");
  EXPECT_EQ(quota(), 3 * kHelloSize);
  EXPECT_EQ(refs(kHello.raw), 3);
  EXPECT_EQ(count("INBOX"), 1);
  EXPECT_TRUE(get(Keyspace::message(kOpsTenant, kOpsAccount, "INBOX", src)));

  // Forbidden flags only: an empty flags record. No flags: no record.
  ASSERT_EQ(copy("INBOX", "Archive", src, FlagPolicy{false, false, false}), Uid(3));
  // Whether a flags record is written depends on the source having one, not on what the policy
  // leaves of it. So a fully filtered list becomes an empty record, and a source without flags
  // gives none.
  EXPECT_EQ(get(Keyspace::message_flags(kOpsTenant, kOpsAccount, "Archive", 3)), "");
  const std::uint64_t bare = put("INBOX", Message{"Subject: bare\r\n\r\nx", {}});
  ASSERT_EQ(copy("INBOX", "Archive", bare), Uid(4));
  EXPECT_FALSE(get(Keyspace::message_flags(kOpsTenant, kOpsAccount, "Archive", 4)));
}

TEST_F(MessageOps, MoveKeepsQuotaAndBodyAndLogsTheRemoval) {
  const std::uint64_t src = put("INBOX", kHello);
  const std::int64_t q = quota();

  ASSERT_EQ(move("INBOX", "Archive", src), Uid(1));
  const std::int64_t m = state();
  // A move takes neither the quota nor the reference branch: the same bytes and the same body stay
  // in use, only under another mailbox and UID.
  EXPECT_EQ(quota(), q);
  EXPECT_EQ(refs(kHello.raw), 1);
  EXPECT_EQ(count("INBOX"), 0);
  EXPECT_EQ(count("Archive"), 1);
  // Every flag survives a move.
  EXPECT_EQ(get(Keyspace::message_flags(kOpsTenant, kOpsAccount, "Archive", 1)), "\\Seen \\Deleted $Work");
  EXPECT_FALSE(get(Keyspace::message(kOpsTenant, kOpsAccount, "INBOX", src)));
  EXPECT_FALSE(get(Keyspace::message_flags(kOpsTenant, kOpsAccount, "INBOX", src)));
  EXPECT_FALSE(get(Keyspace::message_modseq(kOpsTenant, kOpsAccount, "INBOX", src)));
  // The expunge log is keyed by the move's sequence and holds the removed UID, so a client can be
  // told which UIDs vanished after the sequence it knows.
  EXPECT_EQ(get(Keyspace::expunge_log(kOpsTenant, kOpsAccount, "INBOX", static_cast<std::uint64_t>(m))),
            core::be64(src));
  // Both entries sit under one sequence, the creation first. A reader therefore meets the
  // message's new place before the loss of the old one.
  EXPECT_EQ(change(m, 0), (EmailChange{"Archive", kChangeCreated, 1}));
  EXPECT_EQ(change(m, 1), (EmailChange{"INBOX", kChangeDestroyed, src}));

  // Into its own mailbox: a new UID, the old one gone, the count unchanged.
  ASSERT_EQ(move("Archive", "Archive", 1), Uid(2));
  // The count gets +1 and -1 in the same transaction. The new UID comes from the counter, so the
  // records written for 2 cannot collide with those cleared for 1.
  EXPECT_EQ(count("Archive"), 1);
  EXPECT_FALSE(get(Keyspace::message(kOpsTenant, kOpsAccount, "Archive", 1)));
  EXPECT_TRUE(get(Keyspace::message(kOpsTenant, kOpsAccount, "Archive", 2)));
}

TEST_F(MessageOps, ChangeLogReadsEveryWriteAfterANumber) {
  // Four operations give five entries, since the move logs two under sequence 3. The numbers at
  // the line ends are the sequences used in the expected list.
  const std::uint64_t src = put("INBOX", kHello);  // change 1
  ok(run_ops(store_.set_flags(kOpsTenant, kOpsAccount, "INBOX", {"\\Seen"}, src)));  // 2
  ASSERT_EQ(move("INBOX", "Archive", src), Uid(1));   // 3: created, destroyed
  ASSERT_TRUE(purge("Archive", 1));                   // 4
  using L = LoggedEmailChange;
  const std::vector<L> all = {L{1, kChangeCreated, "INBOX", src}, L{2, kChangeUpdated, "INBOX", src},
                              L{3, kChangeCreated, "Archive", 1}, L{3, kChangeDestroyed, "INBOX", src},
                              L{4, kChangeDestroyed, "Archive", 1}};
  EXPECT_EQ(ok(run_ops(store_.email_changes_since(kOpsTenant, kOpsAccount, 0, 100))), all);
  // The starting number is exclusive: after 2, the list begins with the first entry of sequence 3,
  // which is the third element.
  EXPECT_EQ(ok(run_ops(store_.email_changes_since(kOpsTenant, kOpsAccount, 2, 100))),
            std::vector<L>(all.begin() + 2, all.end()));
  // The limit counts entries, not sequences, so a limit of 1 returns the move's creation and
  // leaves its removal out. A caller that resumed from 3 would miss that removal.
  EXPECT_EQ(ok(run_ops(store_.email_changes_since(kOpsTenant, kOpsAccount, 2, 1))),
            std::vector<L>(all.begin() + 2, all.begin() + 3));
  // A limit of 0 still gives one entry.
  EXPECT_EQ(ok(run_ops(store_.email_changes_since(kOpsTenant, kOpsAccount, 0, 0))),
            std::vector<L>(all.begin(), all.begin() + 1));
  EXPECT_TRUE(ok(run_ops(store_.email_changes_since(kOpsTenant, kOpsAccount, 4, 100))).empty());
  // The number after the largest one would wrap to 0 and bring back the whole log; the answer has
  // to be empty.
  EXPECT_TRUE(ok(run_ops(store_.email_changes_since(kOpsTenant, kOpsAccount, UINT64_MAX, 100))).empty());
  // An entry that does not decode is skipped; another account's log is apart.
  set(Keyspace::email_change(kOpsTenant, kOpsAccount, 5, 0), "x");
  // Sequence 5 now holds a value that does not decode. The read after 3 returns the purge at 4 and
  // passes over 5 without an error.
  EXPECT_EQ(ok(run_ops(store_.email_changes_since(kOpsTenant, kOpsAccount, 3, 100))),
            std::vector<L>(all.begin() + 4, all.end()));
  EXPECT_TRUE(ok(run_ops(store_.email_changes_since(kOpsTenant, "a2", 0, 100))).empty());
}

TEST_F(MessageOps, MissingSourceChangesNothing) {
  put("INBOX", kHello);
  const std::int64_t s = state();
  const std::size_t notices = bus_->count();
  // UID 42 was not handed out. The operation returns on the missing metadata, before the target's
  // UID counter is touched, so that not even a counter appears under Archive, as the last check
  // shows.
  EXPECT_EQ(copy("INBOX", "Archive", 42), std::nullopt);
  EXPECT_EQ(move("INBOX", "Archive", 42), std::nullopt);
  EXPECT_FALSE(purge("INBOX", 42));
  EXPECT_EQ(state(), s);
  EXPECT_EQ(bus_->count(), notices);
  EXPECT_TRUE(records("Archive").empty());
}

// A purge that asks for a flag reads it in its own transaction: a message
// whose flag was cleared after the caller looked keeps every record.
TEST_F(MessageOps, PurgeWithARequiredFlagKeepsUnflaggedMessages) {
  const std::uint64_t flagged = put("INBOX", kHello);
  // The flag is spelled in lower case on purpose: the required flag is compared exactly, so
  // "\deleted" does not satisfy a request for "\Deleted". The message after it has no flags record
  // at all, which counts as an empty list.
  const std::uint64_t plain = put("INBOX", Message{"Subject: keep\r\n\r\nx", {"\\deleted", "\\Seen"}});
  const std::uint64_t bare = put("INBOX", Message{"Subject: bare\r\n\r\nx", {}});
  const std::int64_t s = state();
  for (auto uid : {plain, bare})
    EXPECT_FALSE(ok(run_ops(store_.purge(kOpsTenant, kOpsAccount, "INBOX", uid, std::string("\\Deleted"))))) << uid;
  EXPECT_EQ(state(), s);
  EXPECT_EQ(count("INBOX"), 3);
  EXPECT_TRUE(ok(run_ops(store_.purge(kOpsTenant, kOpsAccount, "INBOX", flagged, std::string("\\Deleted")))));
  EXPECT_FALSE(get(Keyspace::message(kOpsTenant, kOpsAccount, "INBOX", flagged)));
  EXPECT_TRUE(get(Keyspace::message(kOpsTenant, kOpsAccount, "INBOX", plain)));
  EXPECT_EQ(count("INBOX"), 2);
}

TEST_F(MessageOps, FencedTenantChangesNothing) {
  const std::uint64_t src = put("INBOX", kHello);
  ASSERT_TRUE(store_.install_write_fence(std::make_shared<TenantFence>(std::vector<std::string>{kOpsTenant})));
  const std::int64_t s = state();
  // Both calls go through copy_or_move, which asks the fence before anything else. The refusal
  // must not be marked permanent, as the message itself is fine and only the moment is wrong.
  for (auto r :
       {run_ops(store_.copy_or_move(kOpsTenant, kOpsAccount, "INBOX", "X", src, FlagPolicy{true, true, true}, false)),
        run_ops(store_.move_message(kOpsTenant, kOpsAccount, "INBOX", "X", src))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), kFencedText);
    EXPECT_FALSE(r.error().permanent());
  }
  auto purged = run_ops(store_.purge(kOpsTenant, kOpsAccount, "INBOX", src));
  ASSERT_FALSE(purged);
  EXPECT_EQ(purged.error().to_string(), kFencedText);
  // Clearing an unknown mailbox normally succeeds and raises the state. With the state unchanged
  // below, the refusal is shown to come before the transaction.
  auto cleared = run_ops(store_.clear_mailbox(kOpsTenant, kOpsAccount, "Other"));
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().to_string(), kFencedText);
  EXPECT_EQ(state(), s);
  EXPECT_TRUE(get(Keyspace::message(kOpsTenant, kOpsAccount, "INBOX", src)));
}

TEST_F(MessageOps, UnknownCommitResultNeverDuplicatesACopy) {
  const std::uint64_t src = put("INBOX", kHello);
  const std::size_t markers = below(Keyspace::append_token(kOpsTenant, kOpsAccount, "")).size();
  // The two faults need opposite answers from the rerun. If the commit was applied, the rerun
  // finds the marker and returns the UID stored in it; if it was not, there is no marker and the
  // copy is made anew. In both cases exactly one copy may result.
  for (auto fault : {kv::CommitFault::unknown_after_apply, kv::CommitFault::unknown_before_apply}) {
    SCOPED_TRACE(static_cast<int>(fault));
    const std::int64_t q = quota();
    const std::int64_t r = refs(kHello.raw);
    // This is 0 in the first round and 1 in the second, so the number of Archive records expected
    // at the end of the loop is 3 * 1 + 3 = 6 and then 3 * 2 + 3 = 9.
    const std::int64_t c = count("Archive");
    // A mailbox without a counter starts at UID 1, hence the default for the first round.
    const std::uint64_t next = uidnext("Archive").value_or(1);
    // Set directly before the copy, so that the fault meets the copy's commit and not one of the
    // preparing steps.
    db_.inject_commit_fault(fault);
    ASSERT_EQ(copy("INBOX", "Archive", src), Uid(next));
    EXPECT_EQ(uidnext("Archive"), next + 1);
    EXPECT_EQ(count("Archive"), c + 1);
    EXPECT_EQ(quota(), q + kHelloSize);
    EXPECT_EQ(refs(kHello.raw), r + 1);
    // Per copy: metadata, flags and modseq; plus the count, the UID counter
    // and the key column's block.
    EXPECT_EQ(records("Archive").size(), 3 * static_cast<std::size_t>(c + 1) + 3);
  }
  // Settled markers do not pile up: the next write clears them, leaving
  // only its own.
  EXPECT_LE(below(Keyspace::append_token(kOpsTenant, kOpsAccount, "")).size(), markers + 2);
  // Settled markers are kept per account and not per kind of operation, so a plain delivery into
  // another mailbox takes the copies' markers along. What remains is its own marker.
  put("Drafts", Message{"Subject: later\r\n\r\nx", {}});
  EXPECT_EQ(below(Keyspace::append_token(kOpsTenant, kOpsAccount, "")).size(), 1u);

  // A move whose commit went through but was reported unknown still gives
  // its new UID, although the rerun finds the source gone.
  db_.inject_commit_fault(kv::CommitFault::unknown_after_apply);
  // The rerun looks for its marker before it reads the source. In the other order it would find
  // the source's metadata gone and report a missing message, although the move had succeeded.
  const Uid moved = move("INBOX", "Sent", src);
  ASSERT_EQ(moved, Uid(1));
  EXPECT_EQ(count("INBOX"), 0);
  EXPECT_EQ(count("Sent"), 1);
  EXPECT_FALSE(get(Keyspace::message(kOpsTenant, kOpsAccount, "INBOX", src)));
}

TEST_F(MessageOps, ThreadRecordsFollowCopiesAndMoves) {
  store_.set_threads(ThreadMode::Index);
  // The received times 10 and 20 are parts of the member keys looked up below; the reply names the
  // root in In-Reply-To and so joins its thread.
  const std::uint64_t root = put("INBOX", Message{"Message-ID: <r@x>\r\n\r\nroot", {}, 10});
  const std::uint64_t reply = put("INBOX", Message{"Message-ID: <s@x>\r\nIn-Reply-To: <r@x>\r\n\r\nre", {}, 20});
  const std::string thread = *get(Keyspace::message_thread(kOpsTenant, kOpsAccount, "INBOX", reply));
  // The thread's id is made from the place of its first message, so the reply's thread key names
  // the root's mailbox and UID even after other members have moved.
  EXPECT_EQ(thread, thread::root_thread_id("INBOX", root));
  const std::string member = *get(Keyspace::thread_member(kOpsTenant, kOpsAccount, thread, 20, reply, "INBOX"));
  EXPECT_EQ(member.size(), 32u);

  ASSERT_EQ(copy("INBOX", "Archive", reply), Uid(1));
  EXPECT_EQ(get(Keyspace::message_thread(kOpsTenant, kOpsAccount, "Archive", 1)), thread);
  // The member value is carried over unchanged; only the UID and mailbox in the key are new.
  // Without it the copy would be in the thread but lack what the reply's entry holds.
  EXPECT_EQ(get(Keyspace::thread_member(kOpsTenant, kOpsAccount, thread, 20, 1, "Archive")), member);
  // The copy adds a member and must leave its source's in place, while the move that follows takes
  // the source's member and thread key away.
  EXPECT_TRUE(get(Keyspace::thread_member(kOpsTenant, kOpsAccount, thread, 20, reply, "INBOX")));

  ASSERT_EQ(move("INBOX", "Sent", reply), Uid(1));
  EXPECT_EQ(get(Keyspace::thread_member(kOpsTenant, kOpsAccount, thread, 20, 1, "Sent")), member);
  EXPECT_FALSE(get(Keyspace::thread_member(kOpsTenant, kOpsAccount, thread, 20, reply, "INBOX")));
  EXPECT_FALSE(get(Keyspace::message_thread(kOpsTenant, kOpsAccount, "INBOX", reply)));

  // Expunge removes the member and the message's thread key; the index stays.
  ASSERT_TRUE(purge("Sent", 1));
  EXPECT_FALSE(get(Keyspace::thread_member(kOpsTenant, kOpsAccount, thread, 20, 1, "Sent")));
  EXPECT_FALSE(get(Keyspace::message_thread(kOpsTenant, kOpsAccount, "Sent", 1)));
  // The Message-ID index names the thread and not a message, so a purge leaves it alone even when
  // the message that carried this id is gone.
  EXPECT_EQ(get(Keyspace::thread_msgid(kOpsTenant, kOpsAccount, thread::msgid_hash("s@x"))), thread);

  // A thread key that is not UTF-8: the copy gets no thread keys, a move
  // leaves the source's where they were.
  set(Keyspace::message_thread(kOpsTenant, kOpsAccount, "INBOX", root), "\xff");
  ASSERT_EQ(copy("INBOX", "Archive", root), Uid(2));
  // The member key is built from the thread id, so an id that is not valid UTF-8 is passed over as
  // a whole. The message itself is still copied or moved.
  EXPECT_FALSE(get(Keyspace::message_thread(kOpsTenant, kOpsAccount, "Archive", 2)));
  ASSERT_EQ(move("INBOX", "Archive", root), Uid(3));
  EXPECT_EQ(get(Keyspace::message_thread(kOpsTenant, kOpsAccount, "INBOX", root)), "\xff");
  EXPECT_TRUE(get(Keyspace::thread_member(kOpsTenant, kOpsAccount, thread, 10, root, "INBOX")));
}

TEST_F(MessageOps, ThreadingOffTouchesNoThreadRecord) {
  const std::uint64_t src = put("INBOX", Message{"Message-ID: <r@x>\r\n\r\nroot", {}, 10});
  set(Keyspace::message_thread(kOpsTenant, kOpsAccount, "INBOX", src), "Tkept:1");
  ASSERT_EQ(move("INBOX", "Archive", src), Uid(1));
  // With threading off, a move neither carries nor clears thread keys, so the hand-written key
  // stays at the old UID and nothing appears at the new one.
  EXPECT_EQ(get(Keyspace::message_thread(kOpsTenant, kOpsAccount, "INBOX", src)), "Tkept:1");
  EXPECT_FALSE(get(Keyspace::message_thread(kOpsTenant, kOpsAccount, "Archive", 1)));
}

TEST_F(MessageOps, SearchPostingsFollowCopyMoveAndExpunge) {
  store_.set_fts(FtsMode::Index);
  const std::uint64_t src = put("INBOX", kHello);
  // Indexing is called by hand with chosen terms, so that the expected postings do not depend on
  // how text is split into words.
  ASSERT_TRUE(run_ops(store_.fts_index(kOpsTenant, kOpsAccount, "INBOX", src, {"hello", "world"})));
  const std::string forward = std::string("hello") + '\0' + "world";
  // The forward entry lists a message's terms, joined by 00 bytes. It is what a later re-index,
  // purge or mailbox clear reads to find the postings that belong to the message.
  EXPECT_EQ(get(Keyspace::fts_forward(kOpsTenant, kOpsAccount, "INBOX", src)), forward);

  // Re-indexing with another set drops the stale posting.
  ASSERT_TRUE(run_ops(store_.fts_index(kOpsTenant, kOpsAccount, "INBOX", src, {"hello", "planet"})));
  EXPECT_FALSE(get(Keyspace::fts_posting(kOpsTenant, kOpsAccount, "world", "INBOX", src)));
  EXPECT_TRUE(get(Keyspace::fts_posting(kOpsTenant, kOpsAccount, "planet", "INBOX", src)));
  ASSERT_TRUE(run_ops(store_.fts_index(kOpsTenant, kOpsAccount, "INBOX", src, {"hello", "world"})));

  // A copy gets the entry and a marker: the background indexer writes its
  // postings; until then it is a candidate of every search.
  ASSERT_EQ(copy("INBOX", "Archive", src), Uid(1));
  EXPECT_EQ(get(Keyspace::fts_forward(kOpsTenant, kOpsAccount, "Archive", 1)), forward);
  EXPECT_TRUE(get(Keyspace::fts_pending(kOpsTenant, kOpsAccount, "Archive", 1)));
  EXPECT_TRUE(get(Keyspace::fts_posting(kOpsTenant, kOpsAccount, "world", "INBOX", src)));
  using Hits = std::set<std::pair<std::string, std::uint64_t>>;
  // No message holds "absent". Archive 1 is returned because its postings are not written yet:
  // leaving it out could hide a match, while a candidate too many can still be ruled out.
  EXPECT_EQ(run_ops(store_.fts_narrow(kOpsTenant, kOpsAccount, {"absent"}))->hits, (Hits{{"Archive", 1}}));

  ASSERT_EQ(move("INBOX", "Sent", src), Uid(1));
  EXPECT_TRUE(get(Keyspace::fts_pending(kOpsTenant, kOpsAccount, "Sent", 1)));
  // The source's entry and postings go with the move itself. Left behind, they would point a
  // search at a UID that no longer exists.
  EXPECT_FALSE(get(Keyspace::fts_forward(kOpsTenant, kOpsAccount, "INBOX", src)));
  EXPECT_FALSE(get(Keyspace::fts_posting(kOpsTenant, kOpsAccount, "hello", "INBOX", src)));
  ASSERT_TRUE(run_ops(fts_index_all_pending(store_)));
  // With the indexer run, both messages are found by their postings. The next search for "absent"
  // must be empty, as nothing is pending any more.
  EXPECT_EQ(run_ops(store_.fts_narrow(kOpsTenant, kOpsAccount, {"world"}))->hits, (Hits{{"Archive", 1}, {"Sent", 1}}));
  EXPECT_EQ(run_ops(store_.fts_narrow(kOpsTenant, kOpsAccount, {"absent"}))->hits, Hits{});

  ASSERT_TRUE(purge("Sent", 1));
  EXPECT_FALSE(get(Keyspace::fts_forward(kOpsTenant, kOpsAccount, "Sent", 1)));
  EXPECT_FALSE(get(Keyspace::fts_posting(kOpsTenant, kOpsAccount, "hello", "Sent", 1)));
  // Unindexing a message without postings is no error.
  EXPECT_TRUE(run_ops(store_.fts_unindex(kOpsTenant, kOpsAccount, "Sent", 1)));
}

// The terms nearly every message holds get no postings, and narrowing
// passes over them: a search narrows by its other terms.
TEST_F(MessageOps, CommonTermsHaveNoPostingsAndNarrowNothing) {
  using Hits = std::set<std::pair<std::string, std::uint64_t>>;
  using Counts = std::map<std::string, std::uint64_t>;
  // fts_index is given UIDs for which no message is stored; the index tests need only the entries.
  // Of the four terms only "zebra" is kept.
  ASSERT_TRUE(run_ops(store_.fts_index(kOpsTenant, kOpsAccount, "INBOX", 1, {"and", "messag", "the", "zebra"})));
  EXPECT_EQ(get(Keyspace::fts_forward(kOpsTenant, kOpsAccount, "INBOX", 1)), "zebra");
  EXPECT_TRUE(get(Keyspace::fts_posting(kOpsTenant, kOpsAccount, "zebra", "INBOX", 1)));
  EXPECT_FALSE(get(Keyspace::fts_posting(kOpsTenant, kOpsAccount, "the", "INBOX", 1)));
  EXPECT_FALSE(get(Keyspace::fts_posting(kOpsTenant, kOpsAccount, "messag", "INBOX", 1)));
  ASSERT_TRUE(run_ops(store_.fts_index(kOpsTenant, kOpsAccount, "INBOX", 2, {"okapi", "the"})));

  // Were "the" looked up like other terms, its missing postings would empty the intersection. It
  // is left out of the narrowing and also out of the counts below.
  auto narrowed = run_ops(store_.fts_narrow(kOpsTenant, kOpsAccount, {"the", "zebra"}));
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->hits, (Hits{{"INBOX", 1}}));
  EXPECT_EQ(narrowed->counts, (Counts{{"zebra", 1}}));
  // A message of such terms alone has no entry, as one without terms.
  ASSERT_TRUE(run_ops(store_.fts_index(kOpsTenant, kOpsAccount, "INBOX", 3, {"of", "the"})));
  EXPECT_FALSE(get(Keyspace::fts_forward(kOpsTenant, kOpsAccount, "INBOX", 3)));
}

TEST_F(MessageOps, NarrowingIntersectsPostingsAndCountsEveryTerm) {
  using Hits = std::set<std::pair<std::string, std::uint64_t>>;
  using Counts = std::map<std::string, std::uint64_t>;
  ASSERT_TRUE(run_ops(store_.fts_index(kOpsTenant, kOpsAccount, "INBOX", 1, {"fast", "run"})));
  ASSERT_TRUE(run_ops(store_.fts_index(kOpsTenant, kOpsAccount, "INBOX", 2, {"run", "running"})));
  ASSERT_TRUE(run_ops(store_.fts_index(kOpsTenant, kOpsAccount, "Archive", 7, {"fast", "run"})));
  // The same account name, mailbox and terms under another tenant must show neither in the hits
  // nor in the counts.
  ASSERT_TRUE(run_ops(store_.fts_index("t2", kOpsAccount, "INBOX", 3, {"fast", "run"})));  // another tenant

  // "run" is given twice and counted once. It is held by three messages and "fast" by two; the two
  // that hold both are INBOX 1 and Archive 7, while INBOX 2 lacks "fast".
  auto both = run_ops(store_.fts_narrow(kOpsTenant, kOpsAccount, {"run", "run", "fast"}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->hits, (Hits{{"Archive", 7}, {"INBOX", 1}}));
  EXPECT_EQ(both->counts, (Counts{{"fast", 2}, {"run", 3}}));

  // "running" has its own postings; "run" never finds them and vice versa.
  auto running = run_ops(store_.fts_narrow(kOpsTenant, kOpsAccount, {"running"}));
  ASSERT_TRUE(running);
  EXPECT_EQ(running->hits, (Hits{{"INBOX", 2}}));

  // A term without postings empties the hits, yet the other term is still counted in full. The
  // counts must not depend on where the intersection ran dry.
  auto none = run_ops(store_.fts_narrow(kOpsTenant, kOpsAccount, {"absent", "run"}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hits.empty());
  EXPECT_EQ(none->counts, (Counts{{"absent", 0}, {"run", 3}}));

  // No terms give no hits, not all messages: an empty answer here says nothing about what the
  // account holds.
  auto empty = run_ops(store_.fts_narrow(kOpsTenant, kOpsAccount, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->hits.empty());
  EXPECT_TRUE(empty->counts.empty());

  auto inbox = run_ops(store_.fts_search(kOpsTenant, kOpsAccount, "INBOX", {"run"}));
  ASSERT_TRUE(inbox);
  EXPECT_EQ(*inbox, (std::unordered_set<std::uint64_t>{1, 2}));
}

TEST_F(MessageOps, AnEntryTooLargeForOneRecordIsMarkedPartialAndAlwaysNarrowedIn) {
  using Hits = std::set<std::pair<std::string, std::uint64_t>>;
  store_.set_fts(FtsMode::Index);
  // More distinct terms than one forward entry holds.
  std::set<std::string> many;
  // Each term has 10 bytes, and 11 with its separator, but is counted as 9, so the terms together
  // exceed the limit well beyond the added 9000. Starting at 100000 keeps the numbers equally
  // long, so that the set's order follows the counter and the last term is the one sure to be
  // dropped.
  for (int i = 0; many.size() * 9 < fts::kMaxForwardBytes + 9000; ++i) many.insert("term" + std::to_string(100000 + i));
  const std::uint64_t big = put("INBOX", kHello);
  const std::uint64_t small = put("INBOX", kHello);
  ASSERT_TRUE(run_ops(store_.fts_index(kOpsTenant, kOpsAccount, "INBOX", big, many)));
  ASSERT_TRUE(run_ops(store_.fts_index(kOpsTenant, kOpsAccount, "INBOX", small, {"okapi"})));
  const auto forward = get(Keyspace::fts_forward(kOpsTenant, kOpsAccount, "INBOX", big));
  ASSERT_TRUE(forward);
  EXPECT_LE(forward->size(), fts::kMaxForwardBytes);
  // The mark leads the entry, so it is there however many terms fit after it.
  EXPECT_TRUE(forward->starts_with(std::string(fts::kPartialTerm) + '\0'));
  EXPECT_TRUE(get(Keyspace::fts_posting(kOpsTenant, kOpsAccount, fts::kPartialTerm, "INBOX", big)));
  // The last terms did not fit, yet the message is a candidate for them and
  // for any other term; the complete entry only for its own.
  const std::string dropped = *many.rbegin();
  EXPECT_FALSE(get(Keyspace::fts_posting(kOpsTenant, kOpsAccount, dropped, "INBOX", big)));
  // Three kinds of term: one the large message had but lost, one that only the small message
  // holds, and one that neither holds. The large message must come back for all three.
  for (const std::string& term : {dropped, std::string("okapi"), std::string("absent")}) {
    auto narrowed = run_ops(store_.fts_narrow(kOpsTenant, kOpsAccount, {term}));
    ASSERT_TRUE(narrowed);
    Hits want{{"INBOX", big}};
    if (term == "okapi") want.insert({"INBOX", small});
    EXPECT_EQ(narrowed->hits, want) << term;
    // The mark is looked up inside the search but is not a term the caller asked for, so it must
    // not show in the counts.
    EXPECT_FALSE(narrowed->counts.contains(std::string(fts::kPartialTerm)));
  }
  // The mark travels with a move (in the moved entry, whose postings the
  // background indexer writes) and goes with the message.
  ASSERT_EQ(move("INBOX", "Archive", big), Uid(1));
  EXPECT_TRUE(get(Keyspace::fts_forward(kOpsTenant, kOpsAccount, "Archive", 1))
                  ->starts_with(std::string(fts::kPartialTerm) + '\0'));
  EXPECT_TRUE(get(Keyspace::fts_pending(kOpsTenant, kOpsAccount, "Archive", 1)));
  EXPECT_FALSE(get(Keyspace::fts_posting(kOpsTenant, kOpsAccount, fts::kPartialTerm, "INBOX", big)));
  ASSERT_TRUE(run_ops(fts_index_all_pending(store_)));
  EXPECT_FALSE(get(Keyspace::fts_pending(kOpsTenant, kOpsAccount, "Archive", 1)));
  // Nothing is pending now, so this hit comes from the mark's posting at the new place and not
  // from the pending marker.
  EXPECT_EQ(run_ops(store_.fts_narrow(kOpsTenant, kOpsAccount, {"absent"}))->hits, (Hits{{"Archive", 1}}));
  ASSERT_TRUE(purge("Archive", 1));
  EXPECT_FALSE(get(Keyspace::fts_posting(kOpsTenant, kOpsAccount, fts::kPartialTerm, "Archive", 1)));
  EXPECT_FALSE(get(Keyspace::fts_forward(kOpsTenant, kOpsAccount, "Archive", 1)));
}

TEST_F(MessageOps, ClearingAMailboxRemovesTheEntriesItsMessagesLeft) {
  // Entries left by expunges that did not remove them (made with the index
  // off, or interrupted), and one of a sibling mailbox that stays.
  const std::uint64_t a = put("Old", kHello);
  const std::uint64_t b = put("Old", kHello);
  ASSERT_TRUE(run_ops(store_.fts_index(kOpsTenant, kOpsAccount, "Old", a, {"hello", "world"})));
  ASSERT_TRUE(run_ops(store_.fts_index(kOpsTenant, kOpsAccount, "Old", b, {"hello", "again"})));
  ASSERT_TRUE(run_ops(store_.fts_index(kOpsTenant, kOpsAccount, "Old/kept", 1, {"hello"})));
  ASSERT_TRUE(purge("Old", a));
  ASSERT_TRUE(purge("Old", b));
  ASSERT_TRUE(
      get(Keyspace::fts_posting(kOpsTenant, kOpsAccount, "hello", "Old", a)));  // the index was off: left behind

  // Two deliveries left the next UID at 3, so the sweep covers UIDs 0 up to but not including 3.
  // The messages themselves are gone; the terms to clear are read from the forward entries that
  // remained.
  ASSERT_TRUE(run_ops(store_.clear_mailbox(kOpsTenant, kOpsAccount, "Old")));
  for (std::uint64_t uid : {a, b}) {
    EXPECT_FALSE(get(Keyspace::fts_forward(kOpsTenant, kOpsAccount, "Old", uid)));
    for (const char* term : {"hello", "world", "again"})
      EXPECT_FALSE(get(Keyspace::fts_posting(kOpsTenant, kOpsAccount, term, "Old", uid))) << term << " " << uid;
  }
  // The sibling's name begins with the cleared one's, so a sweep by a loose prefix would take its
  // entries too.
  EXPECT_TRUE(get(Keyspace::fts_forward(kOpsTenant, kOpsAccount, "Old/kept", 1)));
  EXPECT_TRUE(get(Keyspace::fts_posting(kOpsTenant, kOpsAccount, "hello", "Old/kept", 1)));
}

// ---- Expunge ----------------------------------------------------------------------

struct PurgeCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Above 0, the purge writes a recovery record that keeps the body's reference; at 0 it releases
  // the reference at once.
  std::uint64_t retention;
  // Matters when the last reference to an object goes: at 0 the object is deleted after the
  // commit, above 0 its deletion is queued.
  std::uint64_t grace;
  bool object_body;       // larger than the inline threshold
  std::int64_t refs_before;  // 0: no reference record at all
  std::int64_t refs_after;   // -1: record gone
  bool body_kept;            // inline record or object still there
  int queued;                // collection queue entries written
  int deletes;               // object deletions after the commit
};

// Adds the parameter to the ordinary fixture, so each row of the table below runs on a fresh
// store.
class Purge : public MessageOps, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(Purge, RecordsCountersAndBody) {
  const PurgeCase& c = GetParam();
  store_.set_undelete_retention_secs(c.retention).set_blob_gc_grace_secs(c.grace);
  Message msg = kHello;
  if (c.object_body) msg.raw += std::string(200, 'b');
  const std::int64_t size = static_cast<std::int64_t>(msg.raw.size());
  const BlobId blob = BlobId::for_bytes(msg.raw);
  const std::uint64_t uid = put("INBOX", msg);
  const std::string meta = *get(Keyspace::message(kOpsTenant, kOpsAccount, "INBOX", uid));
  // The delivery has already written a count of 1. It is overwritten or removed here, past the
  // Store, to stand for a body with other holders or one whose record is missing.
  if (c.refs_before == 0)
    clear(Keyspace::blob(blob.bytes()));
  else
    set(Keyspace::blob(blob.bytes()), core::le64(static_cast<std::uint64_t>(c.refs_before)));
  const std::int64_t q = quota();
  const std::size_t notices = bus_->count();
  // The metric belongs to the process and not to the fixture, so only its difference is
  // meaningful.
  const auto deferred = core::metrics::BLOB_GC_DEFERRED.value();
  // Taken before the purge fixes its own time, so that it is a lower bound for the due time in the
  // queue key.
  const std::uint64_t before = now_secs();

  ASSERT_TRUE(purge("INBOX", uid));
  const std::int64_t m = state();
  EXPECT_EQ(quota(), q - size);
  EXPECT_EQ(count("INBOX"), 0);
  EXPECT_FALSE(get(Keyspace::message(kOpsTenant, kOpsAccount, "INBOX", uid)));
  EXPECT_FALSE(get(Keyspace::message_flags(kOpsTenant, kOpsAccount, "INBOX", uid)));
  EXPECT_FALSE(get(Keyspace::message_modseq(kOpsTenant, kOpsAccount, "INBOX", uid)));
  EXPECT_EQ(get(Keyspace::expunge_log(kOpsTenant, kOpsAccount, "INBOX", static_cast<std::uint64_t>(m))),
            core::be64(uid));
  EXPECT_EQ(change(m, 0), (EmailChange{"INBOX", kChangeDestroyed, uid}));
  EXPECT_EQ(bus_->count(), notices + 1);

  // Read with get and not with refs, because a record that is gone and one that holds 0 have to be
  // told apart.
  const auto kept = get(Keyspace::blob(blob.bytes()));
  if (c.refs_after < 0)
    EXPECT_FALSE(kept);
  else
    EXPECT_EQ(kept, core::le64(static_cast<std::uint64_t>(c.refs_after)));
  const bool body = c.object_body ? run_ops(blobs_->get(blob)).has_value()
                                  : get(Keyspace::blob_data(blob.bytes())).has_value();
  EXPECT_EQ(body, c.body_kept);
  const auto queue = below(Keyspace::blob_gc_prefix());
  ASSERT_EQ(queue.size(), static_cast<std::size_t>(c.queued));
  if (c.queued) {
    // The due time leads the key after the prefix, so comparing keys compares times. The exact
    // second is unknown, hence a lower bound: with a grace of 3600 the entry is due at least 3600
    // seconds after the time noted before.
    EXPECT_GE(queue[0].key, Keyspace::blob_gc(before + c.grace, blob.bytes()));
    EXPECT_EQ(core::metrics::BLOB_GC_DEFERRED.value(), deferred + 1);
  }
  EXPECT_EQ(blobs_->deletes.load(), c.deletes);

  const auto undeleted = below(Keyspace::undelete_prefix(kOpsTenant, kOpsAccount));
  if (c.retention == 0) {
    EXPECT_TRUE(undeleted.empty());
  } else {
    ASSERT_EQ(undeleted.size(), 1u);
    // The deletion time and the UID are held in the key and not in the value, so the rest of the
    // key after the prefix is split first and both parts are handed to decode.
    auto when = undelete::split_suffix(
        std::string_view(undeleted[0].key).substr(Keyspace::undelete_prefix(kOpsTenant, kOpsAccount).size()));
    ASSERT_TRUE(when);
    auto record = undelete::decode(when->first, when->second, undeleted[0].value);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->mailbox, "INBOX");
    // The metadata is kept byte for byte, so a restored message can point to the same body. The
    // flags are recorded too, although the purge was not asked for one.
    EXPECT_EQ(record->meta, meta);
    EXPECT_EQ(record->flags, "\\Seen \\Deleted $Work");
    EXPECT_EQ(record->uid, uid);
  }

  // A second purge finds nothing.
  EXPECT_FALSE(purge("INBOX", uid));
  // The repeated purge finds no metadata and returns before the state is raised, so clients see no
  // change that did not happen.
  EXPECT_EQ(state(), m);
}

// With retention the count stays at 1. Three references fall to 2 and the body stays. The last
// reference removes its record, and a missing record counts as the last one. An inline body then
// goes in the same transaction; an object is deleted after the commit, or stays for the time being
// with one queue entry when there is a grace of 3600.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Purge,
    ::testing::Values(
        PurgeCase{"recoverable_keeps_the_reference", 86400, 0, false, 1, 1, true, 0, 0},
        PurgeCase{"shared_body_loses_one_reference", 0, 0, true, 3, 2, true, 0, 0},
        PurgeCase{"last_reference_inline", 0, 0, false, 1, -1, false, 0, 0},
        PurgeCase{"missing_reference_counts_as_last", 0, 0, false, 0, -1, false, 0, 0},
        PurgeCase{"last_reference_object_deleted", 0, 0, true, 1, -1, false, 0, 1},
        PurgeCase{"last_reference_object_queued", 0, 3600, true, 1, -1, true, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageOps, UnknownCommitResultOfAPurgeStillAnswersTrue) {
  Message big = kHello;
  // The body is 220 bytes and so an object, whose deletion after the commit can be counted.
  big.raw += std::string(200, 'b');
  const BlobId blob = BlobId::for_bytes(big.raw);
  const std::uint64_t uid = put("INBOX", big);
  const std::size_t notices = bus_->count();
  db_.inject_commit_fault(kv::CommitFault::unknown_after_apply);
  // The rerun finds the message gone but its own marker present, and returns the outcome kept from
  // the first attempt. That outcome also carries the blob release, without which the object would
  // not be deleted.
  EXPECT_TRUE(purge("INBOX", uid));
  // The follow-up work of the removal ran: notice and object deletion.
  EXPECT_EQ(bus_->count(), notices + 1);
  EXPECT_EQ(blobs_->deletes.load(), 1);
  EXPECT_FALSE(run_ops(blobs_->get(blob)).has_value());
  EXPECT_EQ(count("INBOX"), 0);
  EXPECT_EQ(quota(), 0);
  EXPECT_FALSE(purge("INBOX", uid));

  // A purge that found nothing stays false through an unknown result.
  db_.inject_commit_fault(kv::CommitFault::unknown_after_apply);
  // The first attempt reached no removal, so there is no kept outcome for the rerun to return, and
  // the answer stays false.
  EXPECT_FALSE(purge("INBOX", uid));
}

// ---- Clearing a mailbox -------------------------------------------------------------

TEST_F(MessageOps, ClearRemovesTheMailboxButNotItsUids) {
  for (int i = 0; i < 3; ++i) put("Work", kHello);
  // The child and the mailbox with a longer name both begin with "Work", so the clear's key range
  // is tested on both sides.
  put("Work/Child", kHello);
  put("Workshop", kHello);
  set(Keyspace::mailbox_meta(kOpsTenant, kOpsAccount, "Work"), "{}");
  set(Keyspace::mailbox_acl(kOpsTenant, kOpsAccount, "Work", "bob"), "{}");
  for (std::uint64_t uid = 1; uid <= 3; ++uid) ASSERT_TRUE(purge("Work", uid));
  const std::int64_t s = state();
  const std::size_t notices = bus_->count();

  ASSERT_TRUE(run_ops(store_.clear_mailbox(kOpsTenant, kOpsAccount, "Work")));
  EXPECT_TRUE(records("Work").empty());
  // The purges have raised the state already; the clear adds one of its own, so that clients
  // notice the mailbox itself is gone.
  EXPECT_EQ(state(), s + 1);
  EXPECT_EQ(bus_->count(), notices + 1);
  EXPECT_EQ(records("Work/Child").size(), records("Workshop").size());
  EXPECT_EQ(count("Work/Child"), 1);
  EXPECT_EQ(count("Workshop"), 1);

  // A mailbox of the same name continues after the last UID handed out.
  ASSERT_EQ(copy("Workshop", "Work", 1), Uid(4));
  // The three old messages left a next UID of 4, kept under the retired key. The copy took 4 from
  // there and wrote 5 to the mailbox's own counter; the retired key is then dropped, so that one
  // counter is in charge.
  EXPECT_EQ(uidnext("Work"), 5u);
  EXPECT_FALSE(get(Keyspace::retired_uid_counter(kOpsTenant, kOpsAccount, "Work")));
  ASSERT_TRUE(purge("Work", 4));
  ASSERT_TRUE(run_ops(store_.clear_mailbox(kOpsTenant, kOpsAccount, "Work")));
  // Here the live counter is gone again and the answer comes from the retired one. Reusing a UID
  // would make a client take the new message for one it has cached.
  EXPECT_EQ(ok(run_ops(store_.uidnext(kOpsTenant, kOpsAccount, "Work"))), 5u);
  EXPECT_EQ(put("Work", kHello), 5u);

  // A mailbox that never existed clears all the same.
  const std::int64_t s2 = state();
  // There is no counter to retire and no record to clear, yet the call succeeds and raises the
  // state once more.
  ASSERT_TRUE(run_ops(store_.clear_mailbox(kOpsTenant, kOpsAccount, "Never")));
  EXPECT_EQ(state(), s2 + 1);
}

// A client that cached UIDs of a mailbox that was then deleted and made
// again must learn those UIDs vanished: the history survives the clear,
// a long one too, and a re-created mailbox's own removals follow it.
TEST_F(MessageOps, ExpungeHistorySurvivesDeleteAndRecreate) {
  for (int i = 0; i < 3; ++i) put("Work", kHello);
  // The three deliveries make this 3. The purges below then take 4, 5 and 6, removing UIDs 2, 1
  // and 3 in that order.
  const auto since = static_cast<std::uint64_t>(state());
  for (std::uint64_t uid : {2u, 1u, 3u}) ASSERT_TRUE(purge("Work", uid));
  ASSERT_TRUE(run_ops(store_.clear_mailbox(kOpsTenant, kOpsAccount, "Work")));
  EXPECT_TRUE(records("Work").empty());
  // The retired log and counter lie outside the mailbox's own keys, so they do not make the
  // cleared mailbox appear in the list.
  EXPECT_EQ(ok(run_ops(store_.mailbox_names(kOpsTenant, kOpsAccount, 100))), std::vector<std::string>{});
  // The order is that of removal, not of the UIDs. Two sequences further on, after 5, only the
  // purge at 6 is left, which removed UID 3.
  EXPECT_EQ(ok(run_ops(store_.vanished_since(kOpsTenant, kOpsAccount, "Work", since))),
            (std::vector<std::uint64_t>{2, 1, 3}));
  EXPECT_EQ(ok(run_ops(store_.vanished_since(kOpsTenant, kOpsAccount, "Work", since + 2))),
            (std::vector<std::uint64_t>{3}));

  // Made again: UIDs go on, and its removals come after the old ones.
  const std::uint64_t four = put("Work", kHello);
  ASSERT_EQ(four, 4u);
  ASSERT_TRUE(purge("Work", four));
  // The first three come from the retired log, the fourth from the live log of the new mailbox;
  // the two are read as one history.
  EXPECT_EQ(ok(run_ops(store_.vanished_since(kOpsTenant, kOpsAccount, "Work", since))),
            (std::vector<std::uint64_t>{2, 1, 3, 4}));

  // A history longer than one carrying transaction, deleted again.
  std::vector<std::pair<std::string, std::string>> rows;
  // Above every sequence in use, so the rows written here sort after the real removals and
  // overwrite none of them.
  const auto base = static_cast<std::uint64_t>(state()) + 1;
  // The 4500 rows, plus the one from the purge of UID 4, make 4501. At 2000 a transaction they go
  // over in three: 2000, 2000 and 501, the last of which also clears the mailbox.
  for (std::uint64_t i = 0; i < 4500; ++i)
    rows.emplace_back(Keyspace::expunge_log(kOpsTenant, kOpsAccount, "Work", base + i), core::be64(1000 + i));
  for (const auto& [k, v] : rows) set(k, v);
  ASSERT_TRUE(run_ops(store_.clear_mailbox(kOpsTenant, kOpsAccount, "Work")));
  EXPECT_TRUE(records("Work").empty());
  const auto all = ok(run_ops(store_.vanished_since(kOpsTenant, kOpsAccount, "Work", since)));
  // Three removals from the first life of the mailbox, one from the second and the 4500 rows. A
  // chunk boundary that skipped or repeated a row would show in this number or in the last UID.
  ASSERT_EQ(all.size(), 4u + 4500u);
  EXPECT_EQ(all[3], 4u);
  EXPECT_EQ(all[4], 1000u);
  EXPECT_EQ(all.back(), 1000u + 4499u);
  // Another mailbox's history is its own.
  EXPECT_TRUE(ok(run_ops(store_.vanished_since(kOpsTenant, kOpsAccount, "Workshop", 0))).empty());
}

TEST_F(MessageOps, ClearRefusesWhileAMessageIsThere) {
  const std::uint64_t uid = put("Work", kHello);
  const auto before = records("Work");
  auto r = run_ops(store_.clear_mailbox(kOpsTenant, kOpsAccount, "Work"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kMailboxNotEmptyText);
  EXPECT_FALSE(r.error().permanent());
  // The refusal comes before anything is written, so the mailbox is compared record by record and
  // not just by its message.
  EXPECT_EQ(records("Work"), before);

  // A damaged record that purge leaves alone does not hold the clear up.
  ASSERT_TRUE(purge("Work", uid));
  set(Keyspace::message(kOpsTenant, kOpsAccount, "Work", 99), "short");
  // Only a record that decodes as a message holds up the clear. Purge cannot remove the short one,
  // so counting it would leave the mailbox impossible to clear; the range clear takes it along.
  ASSERT_TRUE(run_ops(store_.clear_mailbox(kOpsTenant, kOpsAccount, "Work")));
  EXPECT_TRUE(records("Work").empty());
}

TEST_F(MessageOps, DeliveryRacingAClearIsNeverLost) {
  std::uint64_t highest = put("Work", kHello);
  // Which side commits first is up to the scheduler, so the race is repeated to meet both orders.
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(purge("Work", highest));
    // Both tasks are started before either is waited for. Going through run_ops would finish the
    // clear before the delivery began.
    auto cleared = asio::co_spawn(ops_runtime().executor(), store_.clear_mailbox(kOpsTenant, kOpsAccount, "Work"),
                                  asio::use_future);
    auto delivered = asio::co_spawn(ops_runtime().executor(), deliver(store_, "Work", kHello), asio::use_future);
    const auto clear_result = cleared.get();
    const std::uint64_t uid = ok(delivered.get());
    // Losing the race is a proper outcome for the clear, but the one error accepted is that the
    // mailbox is not empty.
    if (!clear_result) {
      EXPECT_EQ(clear_result.error().to_string(), kMailboxNotEmptyText);
    }

    // Whichever came first, the delivered message is whole and its UID new.
    EXPECT_GT(uid, highest);
    highest = uid;
    EXPECT_TRUE(get(Keyspace::message(kOpsTenant, kOpsAccount, "Work", uid)));
    EXPECT_EQ(get(Keyspace::message_modseq(kOpsTenant, kOpsAccount, "Work", uid)).has_value(), true);
    // If the clear came first, the delivery started a new count; if the delivery came first, the
    // clear was refused. A count of 0 or a missing modseq would mean that the clear had removed
    // part of a delivered message.
    EXPECT_EQ(count("Work"), 1);
    EXPECT_EQ(uidnext("Work"), uid + 1);
  }
  // Of the 26 messages delivered, 25 were purged. One size and one reference must remain, whatever
  // order each round took.
  EXPECT_EQ(quota(), kHelloSize);
  EXPECT_EQ(refs(kHello.raw), 1);
}

}  // namespace
}  // namespace mirvak::store
