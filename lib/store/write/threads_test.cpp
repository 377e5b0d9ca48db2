// Conversation threading: identifier extraction, digests, and linking and
// merging inside a transaction on a real embedded store.
#include "store/testing/scratch_db.hpp"
#include "store/write/threads.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/metrics.hpp"
#include "core/msgtext.hpp"
#include "kv/testing/kv_testing.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"

namespace mirvak::store::thread {
namespace {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;

// Both ends are inclusive and the identifiers come oldest first with a space after each, so
// repeat_ids("r", 1, 2) gives "<r1@x> <r2@x> ", which can follow a field name directly.
std::string repeat_ids(const std::string& stem, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "<" + stem + std::to_string(i) + "@x> ";
  return out;
}

// Gives the same identifiers as repeat_ids but without brackets, the form extract_ids returns, and
// in the order of `numbers`, so the caller decides whether the expected list runs newest first.
Strings ids_named(const std::string& stem, std::vector<int> numbers) {
  Strings out;
  for (int n : numbers) out.push_back(stem + std::to_string(n) + "@x");
  return out;
}

// ---- Extraction ---------------------------------------------------------------

struct ExtractCase {
  // Becomes the suffix of the test's name through the generator at the end of the suite, so it
  // must be unique there and hold nothing but letters, digits and underscores, as GoogleTest
  // requires.
  const char* name;
  std::string raw;
  // std::nullopt means that no usable identifier was found, which is not the same expectation as
  // an empty string.
  std::optional<std::string> message_id;
  // Compared in order: the In-Reply-To identifier first, then those of References from the last
  // one back to the first.
  Strings parents;
};

class Extract : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(Extract, Ids) {
  const ExtractCase& c = GetParam();
  const MessageIds ids = extract_ids(c.raw);
  EXPECT_EQ(ids.message_id, c.message_id);
  EXPECT_EQ(ids.parents, c.parents);
}

// Counts down with both ends included: rrange(36, 45) is 45, 44, ... 36, ten values. This matches
// the order in which References are taken as parents; from > to gives an empty vector.
std::vector<int> rrange(int from, int to) {
  std::vector<int> v;
  for (int i = to; i >= from; --i) v.push_back(i);
  return v;
}

// Several rows pin rules that are easy to break. Message-ID is accepted without brackets but
// References is not, an unusable identifier is skipped without losing its neighbours, a folded
// line belongs to the field above it, and a bare "\n" ends a line as "\r\n" does. In the row with
// 45 distinct identifiers the ten-parent limit applies as well, so r45 down to r36 remain of the
// kept r6..r45.
INSTANTIATE_TEST_SUITE_P(
    Headers, Extract,
    ::testing::Values(
        ExtractCase{"bracketed", "Message-ID: <id1>\r\n\r\nbody", "id1", {}},
        ExtractCase{"bare_message_id", "Message-ID: a@b.example\r\n\r\n", "a@b.example", {}},
        ExtractCase{"bare_references_ignored", "References: a@b.example\r\n\r\n", std::nullopt, {}},
        ExtractCase{"empty_brackets", "Message-ID: <>\r\n\r\n", std::nullopt, {}},
        ExtractCase{"space_inside", "Message-ID: <a b@c>\r\n\r\n", std::nullopt, {}},
        ExtractCase{"control_inside", "References: <a\x01@c> <ok@c>\r\n\r\n", std::nullopt, {"ok@c"}},
        ExtractCase{"trimmed_inside", "Message-ID: < id@x >\r\n\r\n", "id@x", {}},
        ExtractCase{"parents_order",
                    "In-Reply-To: <p1>\r\nReferences: <r1> <r2> <r3>\r\n\r\n",
                    std::nullopt,
                    {"p1", "r3", "r2", "r1"}},
        ExtractCase{"ten_parents_at_most", "In-Reply-To: <p@x>\nReferences: " + repeat_ids("r", 1, 25) + "\n\n",
                    std::nullopt,
                    [] {
                      // The In-Reply-To parent takes the first of the ten places, which leaves
                      // nine for References: r25 down to r17. The older r16..r1 are dropped.
                      Strings s{"p@x"};
                      for (auto& id : ids_named("r", rrange(17, 25))) s.push_back(id);
                      return s;
                    }()},
        ExtractCase{"last_forty_of_a_value",
                    // 45 distinct, r1 repeated: the value keeps r6..r45.
                    "References: <r1@x> " + repeat_ids("r", 1, 45) + "\n\n",
                    std::nullopt,
                    ids_named("r", rrange(36, 45))},
        ExtractCase{"folded_references", "References: <r1@x>\r\n <r2@x>\r\n\t<r3@x>\r\n\r\n",
                    std::nullopt, ids_named("r", {3, 2, 1})},
        ExtractCase{"first_usable_message_id", "Message-ID: <>\nMessage-ID: <m2>\nMessage-ID: <m3>\n\n",
                    "m2", {}},
        ExtractCase{"name_case", "MESSAGE-ID: <m>\nin-reply-to: <p>\n\n", "m", {"p"}},
        ExtractCase{"body_ignored", "Message-ID: <m>\n\nReferences: <r>\n", "m", {}},
        ExtractCase{"no_colon_line_ignored", "garbage line\nMessage-ID: <m>\n\n", "m", {}},
        ExtractCase{"last_line_without_newline", "Subject: x\nMessage-ID: <m>", "m", {}},
        ExtractCase{"continuation_of_other_field", "Subject: x\n <not@id>\nMessage-ID: <m>\n\n", "m", {}},
        ExtractCase{"duplicate_parent_once", "In-Reply-To: <p@x>\nReferences: <p@x> <q@x>\n\n",
                    std::nullopt, {"p@x", "q@x"}},
        ExtractCase{"bracket_inside_candidate", "References: <a<b@x>\n\n", std::nullopt, {"a<b@x"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the header block ends is one rule for the thread scan, the Received
// count and Bcc removal: a field after the first empty line (whatever its
// line ending, the first line included) is body text for all three.
TEST(HeaderBlockRule, SharedWithTheMessageTextHelpers) {
  // A static_cast-free table of prefixes: the same probe position is tested with three different
  // fields, so a helper that drew the header boundary elsewhere would disagree with the other two
  // on some row.
  struct Case {
    const char* before;  // text before the probe field
    bool in_header;      // the probe field is a header field
  } cases[] = {
      {"", true},
      {"Subject: s\r\n", true},
      {"\r\n", false},
      {"\n", false},
      {"Subject: s\n\r\n", false},
      {"Subject: s\r\n\n", false},
      {"Subject: s\r\n\r\n", false},
      {"Subject: s\r\r\n", true},
  };
  for (const Case& c : cases) {
    // The tail ends the probe's line and then the header block, so the probe is a complete field
    // whenever `before` has not already closed the block.
    const std::string tail = "\r\n\r\nrest\r\n";
    const std::string with_id = std::string(c.before) + "Message-ID: <probe@x>" + tail;
    const std::string with_received = std::string(c.before) + "Received: by probe" + tail;
    const std::string with_bcc = std::string(c.before) + "Bcc: probe@x" + tail;
    EXPECT_EQ(extract_ids(with_id).message_id.has_value(), c.in_header) << c.before;
    EXPECT_EQ(core::received::count(with_received), c.in_header ? 1u : 0u) << c.before;
    // strip_bcc returns the text unchanged when the Bcc line lies in the body, so a difference
    // from the input shows that the line was treated as a header field.
    EXPECT_EQ(core::mime::strip_bcc(with_bcc) != with_bcc, c.in_header) << c.before;
  }
}

TEST(ExtractLimits, IdentifierLengthAndScanWindow) {
  // The two lengths sit on either side of the limit: 512 bytes are accepted whole, while 513 make
  // the identifier unusable rather than cut short.
  const std::string id512(512, 'a');
  const std::string id513(513, 'a');
  EXPECT_EQ(extract_ids("Message-ID: <" + id512 + ">\n\n").message_id, id512);
  EXPECT_EQ(extract_ids("Message-ID: <" + id513 + ">\n\n").message_id, std::nullopt);

  // A field that starts after the first 256 KiB is not read.
  std::string raw = "X-Pad: " + std::string(kScanBytes, 'p') + "\nMessage-ID: <late>\n\n";
  // "X-Pad: ", the padding and the newline take 7 + kScanBytes + 1 bytes, so the Message-ID field
  // starts 8 bytes past the window.
  EXPECT_EQ(extract_ids(raw).message_id, std::nullopt);
}

// A message that names itself as its parent keeps that identifier in `parents`; it is all() that
// puts the own identifier first and drops the repetition.
TEST(MessageIdsAll, OwnIdOnceAndOrder) {
  const MessageIds ids = extract_ids("Message-ID: <m@x>\nIn-Reply-To: <m@x>\nReferences: <r@x>\n\n");
  EXPECT_EQ(ids.parents, (Strings{"m@x", "r@x"}));
  const auto all = ids.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "m@x");
  EXPECT_EQ(all[1], "r@x");
}

TEST(Digests, HashListAndNames) {
  const Digest a = msgid_hash("a@x");
  EXPECT_EQ(a, msgid_hash("a@x"));
  // Identifiers are hashed with their letter case kept, so two that differ in case alone are
  // different messages to the index.
  EXPECT_NE(a, msgid_hash("A@x"));
  // The label is part of the digest: not the plain SHA-256 of the identifier.
  const Digest b = msgid_hash("b@x");
  // Two digests encode to 32 bytes, 16 bytes for one, with no count or separator between them.
  const std::string two = encode_hashes(std::vector<Digest>{a, b});
  EXPECT_EQ(two.size(), 32u);
  // The odd 33rd byte is too short for a digest and is ignored; the two complete ones before it
  // are still returned.
  EXPECT_EQ(decode_hashes(two + "x"), (std::vector<Digest>{a, b}));
  EXPECT_TRUE(decode_hashes("").empty());
  EXPECT_EQ(encode_hashes(std::vector<Digest>{}), "");
  EXPECT_EQ(root_thread_id("INBOX", 7), "TINBOX:7");
}

// ---- Linking --------------------------------------------------------------------

const std::string T = "t1";
const std::string A = "a1";

// Fixture with an embedded database of its own in a temporary directory. Each helper below runs in
// a separate transaction, so a test sees committed state between its calls. The helpers throw on
// failure because the ASSERT macros cannot be used in a constructor or in a function that returns
// a value.
class Linking : public ::testing::Test {
 protected:
  Linking() {
    kv::EmbeddedOptions options;
    options.sync = false;
    auto db = mirvak::store::testing::open_test_database(dir_, options);
    if (!db) throw std::runtime_error(db.error().message());
    db_ = *db;
  }

  // Links the items in one transaction and returns the chosen threads in item order. The outer
  // lambda captures nothing and takes the database and items as parameters, because parameters are
  // copied into the coroutine frame while captures would live in the temporary closure. The inner
  // lambda may then refer to that frame, which stays alive while db.run is awaited.
  Strings link(std::vector<LinkItem> items) {
    auto r = kv::testing::run_sync([](kv::Database db, std::vector<LinkItem> items)
                                       -> asio::awaitable<kv::Result<Strings>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<Strings>> {
        // `items` is passed without being moved from, so it is still intact if db.run has to
        // execute the body again after a conflict.
        co_return co_await link_in_txn(tr, T, A, items);
      });
    }(db_, std::move(items)));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }

  // The time is derived from the UID as 1000 + uid, which lets a test rebuild the member key: UID
  // 50 is stored under 1050. `seq` becomes part of the change keys that a merge writes.
  static LinkItem item(std::string mailbox, std::uint64_t uid, std::optional<std::string> own,
                       Strings parents = {}, std::uint64_t seq = 100) {
    return LinkItem{std::move(mailbox), MessageIds{std::move(own), std::move(parents)}, uid,
                    static_cast<std::int64_t>(1000 + uid), seq};
  }

  // An absent key gives std::nullopt and a key with an empty value gives "", a difference the
  // tests rely on for member entries without digests.
  std::optional<std::string> get(const std::string& key) {
    auto r = kv::testing::run_sync([](kv::Database db, std::string key)
                                       -> asio::awaitable<kv::Result<std::optional<std::string>>> {
      co_return co_await db.run([&](kv::Transaction& tr)
                                    -> asio::awaitable<kv::Result<std::optional<std::string>>> {
        co_return co_await tr.get(key);
      });
    }(db_, key));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }

  // Returns the rows whose keys start with `prefix`, in key order. Both bounds are held in the
  // outer coroutine's frame, so the reference captures stay valid across the awaited read.
  std::vector<kv::KeyValue> below(const std::string& prefix) {
    auto r = kv::testing::run_sync([](kv::Database db, std::string b)
                                       -> asio::awaitable<kv::Result<kv::RangeResult>> {
      std::string e = Keyspace::prefix_end(b);
      co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<kv::RangeResult>> {
        co_return co_await tr.get_range(b, e);
      });
    }(db_, prefix));
    if (!r) throw std::runtime_error(r.error().message());
    return r->rows;
  }

  // Counts the member entries themselves, not the messages that name the thread. A merge has to
  // update both sides, so the tests check the other side through message_thread.
  std::size_t members(const std::string& thread) {
    return below(Keyspace::thread_member_prefix(T, A, thread)).size();
  }

  // A thread with `n` members in mailbox "M" (UIDs from `first_uid`) whose
  // root identifier `root` is indexed, written directly.
  void make_thread(const std::string& thread, const std::string& root, int n, std::uint64_t first_uid) {
    auto r = kv::testing::run_sync([](kv::Database db, std::string thread, std::string root, int n,
                                      std::uint64_t first) -> asio::awaitable<kv::Result<void>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
        const Digest d = msgid_hash(root);
        // Written even when n is 0, which gives a thread that the index can lead to but that has
        // no members.
        tr.set(Keyspace::thread_msgid(T, A, d), thread);
        for (int i = 0; i < n; ++i) {
          // UIDs run on from `first`, so threads built in one test need ranges that do not
          // overlap: all of them share mailbox "M", and an overlap would overwrite message_thread
          // entries.
          const std::uint64_t uid = first + static_cast<std::uint64_t>(i);
          tr.set(Keyspace::message_thread(T, A, "M", uid), thread);
          // Members share the time 5 and differ by UID in the key. The first one carries the
          // digest of the root identifier; the others have an empty value, as a message without
          // identifiers would.
          tr.set(Keyspace::thread_member(T, A, thread, 5, uid, "M"),
                 i == 0 ? encode_hashes(std::vector<Digest>{d}) : std::string());
        }
        co_return kv::Result<void>{};
      });
    }(db_, thread, root, n, first_uid));
    if (!r) throw std::runtime_error(r.error().message());
  }

  // Declared before db_ so that the directory exists when the constructor opens the database in
  // it, and is destroyed after the handle.
  kv::testing::TempDir dir_;
  kv::Database db_;
};

TEST_F(Linking, StartJoinAndIndex) {
  // No identifiers: a thread of its own, an empty member value, no index.
  EXPECT_EQ(link({item("INBOX", 1, std::nullopt)}), Strings{"TINBOX:1"});
  EXPECT_EQ(get(Keyspace::message_thread(T, A, "INBOX", 1)), "TINBOX:1");
  // The expected "" also proves that the entry exists, since a missing key would compare as
  // std::nullopt.
  EXPECT_EQ(get(Keyspace::thread_member(T, A, "TINBOX:1", 1001, 1, "INBOX")), "");
  // The length is given because the text contains zero bytes; built from the bare literal, the
  // string would be empty and the range would cover the whole account.
  EXPECT_TRUE(below(Keyspace::account(T, A) + std::string("\0midx\0", 6)).empty());

  // An original, a reply to it (indexes its own id), a second copy of the
  // reply, and a message that the reply's id was referred by.
  EXPECT_EQ(link({item("INBOX", 2, "m1@x")}), Strings{"TINBOX:2"});
  // Joins through its parent m1@x and indexes its own m2@x under the same thread, which is what
  // lets the next two messages find it.
  EXPECT_EQ(link({item("Sent", 1, "m2@x", {"m1@x"})}), Strings{"TINBOX:2"});
  EXPECT_EQ(get(Keyspace::thread_msgid(T, A, msgid_hash("m2@x"))), "TINBOX:2");
  // This copy has no parents and joins through its own identifier, which the index already holds.
  EXPECT_EQ(link({item("INBOX", 3, "m2@x")}), Strings{"TINBOX:2"});
  EXPECT_EQ(link({item("INBOX", 4, "m3@x", {"m2@x"})}), Strings{"TINBOX:2"});
  EXPECT_EQ(members("TINBOX:2"), 4u);
  // The member value lists the digest of the own identifier first and the parents after it, so the
  // order matters in this comparison.
  EXPECT_EQ(get(Keyspace::thread_member(T, A, "TINBOX:2", 1001, 1, "Sent")),
            encode_hashes(std::vector<Digest>{msgid_hash("m2@x"), msgid_hash("m1@x")}));

  // An empty list reads and writes nothing.
  EXPECT_TRUE(link({}).empty());
}

// The second item can join the first because index entries written earlier in the transaction are
// visible to later reads in it. The third shares no identifier and starts its own thread.
TEST_F(Linking, LaterItemOfOneCallSeesEarlierOne) {
  const Strings threads = link({item("INBOX", 1, "a@x"), item("INBOX", 2, "b@x", {"a@x"}),
                                item("INBOX", 3, "c@x")});
  EXPECT_EQ(threads, (Strings{"TINBOX:1", "TINBOX:1", "TINBOX:3"}));
  EXPECT_EQ(members("TINBOX:1"), 2u);
}

TEST_F(Linking, UnreadableIndexValueIsOverwritten) {
  auto r = kv::testing::run_sync([](kv::Database db) -> asio::awaitable<kv::Result<void>> {
    co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
      // Two bytes that do not form a thread identifier. Linking must treat the entry as absent and
      // start a new thread instead of failing or joining a thread by this name.
      tr.set(Keyspace::thread_msgid(T, A, msgid_hash("a@x")), std::string("\xff\xfe"));
      co_return kv::Result<void>{};
    });
  }(db_));
  ASSERT_TRUE(r);
  EXPECT_EQ(link({item("INBOX", 9, "a@x")}), Strings{"TINBOX:9"});
  EXPECT_EQ(get(Keyspace::thread_msgid(T, A, msgid_hash("a@x"))), "TINBOX:9");
}

// One merge scenario: the threads to create, and what a message that refers to all of their roots
// must do to them. Each thread other than the winner is listed in exactly one of `merged` and
// `declined`, since both the member counts and the metrics are checked from these lists.
struct MergeCase {
  const char* name;
  std::vector<std::pair<std::string, int>> threads;  // identifier, members
  std::string winner;
  Strings merged;    // losers folded into the winner
  Strings declined;  // losers left alone
};

class Merging : public Linking, public ::testing::WithParamInterface<MergeCase> {};

// Builds the threads, links one bridge message naming every root, then checks members, aliases,
// index, metrics, change log and the thread of each message against the case.
TEST_P(Merging, WinnerLosersAndRewrites) {
  const MergeCase& c = GetParam();
  Strings roots;
  std::map<std::string, int> size;
  std::uint64_t uid = 1;
  for (const auto& [thread, n] : c.threads) {
    const std::string root = "root-" + thread + "@x";
    make_thread(thread, root, n, uid);
    // Advances by the thread's size, so the next one starts at an unused UID. With sizes 3 and 5
    // the UIDs are 1..3 and 4..8; an empty thread takes none.
    uid += static_cast<std::uint64_t>(n);
    roots.push_back(root);
    size[thread] = n;
  }
  // The counters belong to the process and other tests merge threads too, so the checks below
  // compare against these starting values.
  const auto merges = core::metrics::THREAD_MERGES.value();
  const auto declined = core::metrics::THREAD_MERGES_DECLINED.value();

  // The bridge has UID 1 in INBOX while the prepared members are in "M", so it collides with none
  // of them. Its seq of 77 is what the change keys are expected to carry.
  const Strings chosen = link({item("INBOX", 1, "bridge@x", roots, /*seq=*/77)});
  ASSERT_EQ(chosen, Strings{c.winner});

  int moved = 0;
  for (const std::string& loser : c.merged) {
    EXPECT_EQ(members(loser), 0u) << loser;
    EXPECT_EQ(get(Keyspace::thread_alias(T, A, loser)), c.winner) << loser;
    // The root's index entry must name the winner even for an empty loser, where no member value
    // holds the digest.
    EXPECT_EQ(get(Keyspace::thread_msgid(T, A, msgid_hash("root-" + loser + "@x"))), c.winner);
    moved += size[loser];
  }
  for (const std::string& kept : c.declined) {
    EXPECT_EQ(members(kept), static_cast<std::size_t>(size[kept])) << kept;
    EXPECT_FALSE(get(Keyspace::thread_alias(T, A, kept))) << kept;
  }
  // The extra one is the bridge itself: for three_into_five this is 5 + 3 + 1 = 9.
  EXPECT_EQ(members(c.winner), static_cast<std::size_t>(size[c.winner] + moved + 1));
  EXPECT_EQ(core::metrics::THREAD_MERGES.value(), merges + c.merged.size());
  EXPECT_EQ(core::metrics::THREAD_MERGES_DECLINED.value(), declined + c.declined.size());

  // One "updated" change per moved member, sub-indexes from 1 (at most 254).
  const auto changes = below(Keyspace::email_change_prefix(T, A));
  // The sub-index is a single byte, hence the bound. The largest move in these cases is 128
  // members, which gives 128 entries. The size is asserted because the loop below depends on it.
  ASSERT_EQ(changes.size(), static_cast<std::size_t>(std::min(moved, 254)));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Rows arrive in key order, so position i must hold sub-index i + 1; a gap or a repeated index
    // would show here.
    EXPECT_EQ(changes[i].key, Keyspace::email_change(T, A, 77, static_cast<std::uint8_t>(i + 1)));
    auto change = decode_email_change(changes[i].value);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->kind, kChangeUpdated);
    // The moved messages come from "M". The bridge in INBOX is newly linked, not moved, and gets
    // no entry here.
    EXPECT_EQ(change->mailbox, "M");
  }
  // Every member of a folded thread now names the winner.
  std::uint64_t first = 1;
  // Walks the threads in creation order and advances by the same sizes, which reproduces the UID
  // ranges assigned above without storing them.
  for (const auto& [thread, n] : c.threads) {
    const bool folded = std::find(c.merged.begin(), c.merged.end(), thread) != c.merged.end();
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(get(Keyspace::message_thread(T, A, "M", first + static_cast<std::uint64_t>(i))),
                folded ? c.winner : thread);
    first += static_cast<std::uint64_t>(n);
  }
}

// The limit applies to members moved, not to the size of the result: 128 into 128 is allowed. With
// 200, 100 and 60 the smallest loser goes first; 60 fits, but 60 + 100 = 160 does not, so TY:1
// stays. With 129 and 130 neither can be moved, and TP:1, the smaller name, is expected to win
// although it has one member fewer.
INSTANTIATE_TEST_SUITE_P(
    ThreadMerge, Merging,
    ::testing::Values(
        MergeCase{"three_into_five", {{"TA:1", 3}, {"TB:1", 5}}, "TB:1", {"TA:1"}, {}},
        MergeCase{"equal_sizes_smallest_name_wins", {{"TB:1", 4}, {"TA:1", 4}}, "TA:1", {"TB:1"}, {}},
        MergeCase{"budget_declines_the_bigger_loser",
                  {{"TX:1", 200}, {"TY:1", 100}, {"TZ:1", 60}},
                  "TX:1",
                  {"TZ:1"},
                  {"TY:1"}},
        MergeCase{"empty_loser_only_aliased", {{"TE:1", 0}, {"TF:1", 2}}, "TF:1", {"TE:1"}, {}},
        MergeCase{"two_big_threads_stay_split", {{"TP:1", 129}, {"TQ:1", 130}}, "TP:1", {}, {"TQ:1"}},
        MergeCase{"whole_budget_used", {{"TG:1", 128}, {"TH:1", 128}}, "TG:1", {"TH:1"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Carries the results out of the coroutine: the threads chosen by the two calls before either
// commit, and whether each commit succeeded. A failed commit is an expected outcome here, so it is
// recorded rather than returned as an error.
struct RaceOutcome {
  Strings linked, merged;
  bool link_ok = false, merge_ok = false;
};

// A link into thread A and a merge of A into B, each in its own
// transaction, both reading before either commits. Whichever commits second
// must conflict (and its rerun then sees the other's commit), so that the
// linked message ends in B's members and names B. The link's parent is an
// identifier whose own message left A before: only the index names A for
// it, and the merge does not rewrite that entry.
TEST_F(Linking, ConcurrentLinkAndMergeStrandNothing) {
  // Each order gets a fresh database, since the first round leaves merged threads and linked
  // messages behind.
  for (const bool link_first : {true, false}) {
    SCOPED_TRACE(link_first ? "link commits first" : "merge commits first");
    kv::testing::TempDir dir;
    kv::EmbeddedOptions options;
    options.sync = false;
    auto opened = kv::Database::open(dir.sub("db"), options);
    ASSERT_TRUE(opened);
    db_ = *opened;
    // TA:1 has 2 members and TB:1 has 5, so the merge must fold TA:1 into TB:1. Their UIDs, 1..2
    // and 10..14, do not overlap.
    make_thread("TA:1", "a-root@x", 2, 1);
    make_thread("TB:1", "b-root@x", 5, 10);
    auto put_index = kv::testing::run_sync([](kv::Database db) -> asio::awaitable<kv::Result<void>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
        // No member of TA:1 carries this digest, so a merge that works from its members' values
        // cannot discover the entry.
        tr.set(Keyspace::thread_msgid(T, A, msgid_hash("gone@x")), "TA:1");
        co_return kv::Result<void>{};
      });
    }(db_));
    ASSERT_TRUE(put_index);

    const LinkItem reply = item("INBOX", 50, "reply@x", {"gone@x"});
    const LinkItem bridge = item("INBOX", 60, "bridge@x", {"a-root@x", "b-root@x"}, 77);
    auto raced = kv::testing::run_sync(
        [](kv::Database db, LinkItem reply, LinkItem bridge, bool link_first)
            -> asio::awaitable<kv::Result<RaceOutcome>> {
          // The transactions are created by hand because db.run would commit and retry on its own,
          // and the test needs both bodies finished before it chooses the commit order.
          kv::Transaction link_tr = db.create_transaction();
          kv::Transaction merge_tr = db.create_transaction();
          RaceOutcome out;
          auto l = co_await link_in_txn(link_tr, T, A, std::vector<LinkItem>(1, reply));
          if (!l) co_return std::unexpected(l.error());
          auto m = co_await link_in_txn(merge_tr, T, A, std::vector<LinkItem>(1, bridge));
          if (!m) co_return std::unexpected(m.error());
          out.linked = *l;
          out.merged = *m;
          // References let the commits run in the chosen order; the results are mapped back to
          // link and merge afterwards.
          kv::Transaction& first = link_first ? link_tr : merge_tr;
          kv::Transaction& second = link_first ? merge_tr : link_tr;
          const bool first_ok = (co_await first.commit()).has_value();
          const bool second_ok = (co_await second.commit()).has_value();
          out.link_ok = link_first ? first_ok : second_ok;
          out.merge_ok = link_first ? second_ok : first_ok;
          co_return out;
        }(db_, reply, bridge, link_first));
    ASSERT_TRUE(raced) << raced.error().message();
    // Both calls worked on the state before any commit: the reply still finds TA:1 through gone@x,
    // and the bridge picks the larger TB:1.
    EXPECT_EQ(raced->linked, Strings{"TA:1"});
    EXPECT_EQ(raced->merged, Strings{"TB:1"});
    // The second to commit read what the first wrote: it must not commit.
    EXPECT_EQ(raced->link_ok, link_first);
    // The opposite result for the merge: exactly one of the two commits must succeed in either
    // order.
    EXPECT_EQ(raced->merge_ok, !link_first);

    // The loser's retry loop runs it again.
    EXPECT_EQ(link({link_first ? bridge : reply}), Strings{"TB:1"});
    // Both orders must end alike. If the link was first, the repeated merge finds the reply among
    // TA:1's members and moves it. If the merge was first, the repeated link follows gone@x to
    // TA:1 and its alias to TB:1.
    EXPECT_EQ(get(Keyspace::message_thread(T, A, "INBOX", 50)), "TB:1");
    EXPECT_TRUE(get(Keyspace::thread_member(T, A, "TB:1", 1050, 50, "INBOX")));
    EXPECT_EQ(members("TA:1"), 0u);
    EXPECT_EQ(members("TB:1"), 9u);  // 5 + 2 moved + the bridge + the reply
    EXPECT_EQ(get(Keyspace::thread_alias(T, A, "TA:1")), "TB:1");
  }
}

// An index entry naming a thread merged away earlier leads to the live
// thread, and the entry is brought up to date; chains of aliases are
// followed and a circular one ends without looping.
TEST_F(Linking, IndexNamingARetiredThreadFollowsItsAliases) {
  // The sizes steer the merges: TB:1 (2) absorbs TA:1 (1) and has 4 members with the linking
  // message, still fewer than the 8 of TC:1, which then absorbs it. That leaves a chain of two
  // aliases.
  make_thread("TA:1", "a-root@x", 1, 1);
  make_thread("TB:1", "b-root@x", 2, 10);
  make_thread("TC:1", "c-root@x", 8, 20);
  auto r = kv::testing::run_sync([](kv::Database db) -> asio::awaitable<kv::Result<void>> {
    co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
      // Stored before the merges and carried by no member, so the entry still names TA:1 when the
      // late message arrives.
      tr.set(Keyspace::thread_msgid(T, A, msgid_hash("gone@x")), "TA:1");
      tr.set(Keyspace::thread_msgid(T, A, msgid_hash("loop@x")), "TX:1");
      // TX:1 and TY:1 point at each other and have no members; just the index entry for loop@x
      // leads to them.
      tr.set(Keyspace::thread_alias(T, A, "TX:1"), "TY:1");
      tr.set(Keyspace::thread_alias(T, A, "TY:1"), "TX:1");
      co_return kv::Result<void>{};
    });
  }(db_));
  ASSERT_TRUE(r);
  EXPECT_EQ(link({item("INBOX", 40, "m1@x", {"a-root@x", "b-root@x"})}), Strings{"TB:1"});
  EXPECT_EQ(link({item("INBOX", 41, "m2@x", {"b-root@x", "c-root@x"})}), Strings{"TC:1"});
  // gone@x -> TA:1 -> TB:1 -> TC:1.
  EXPECT_EQ(link({item("INBOX", 42, "late@x", {"gone@x"})}), Strings{"TC:1"});
  EXPECT_EQ(get(Keyspace::message_thread(T, A, "INBOX", 42)), "TC:1");
  // The entry is rewritten to the end of the chain, so the next message naming gone@x reaches TC:1
  // without following aliases.
  EXPECT_EQ(get(Keyspace::thread_msgid(T, A, msgid_hash("gone@x"))), "TC:1");
  EXPECT_EQ(members("TA:1"), 0u);
  EXPECT_EQ(members("TB:1"), 0u);
  // A circular chain stops where the walk comes back.
  const Strings looped = link({item("INBOX", 43, "l@x", {"loop@x"})});
  // Asserted before looped[0] is read. Either thread of the circle is accepted, because what
  // matters is that the walk ends.
  ASSERT_EQ(looped.size(), 1u);
  EXPECT_TRUE(looped[0] == "TX:1" || looped[0] == "TY:1") << looped[0];
}

TEST_F(Linking, MergeOfThreadsStartedInTheSameCall) {
  // Two unrelated messages, then one naming both, all in one call: the merge
  // counts each member once although the range read also sees them.
  const Strings threads =
      link({item("INBOX", 1, "a@x"), item("INBOX", 2, "b@x"), item("INBOX", 3, "c@x", {"a@x", "b@x"})});
  // The result holds the thread chosen when each item was linked, so the second still reads
  // TINBOX:2 although the third item then merged it away. Both threads had one member, and the tie
  // goes to the smaller name. The stored state is checked separately below.
  EXPECT_EQ(threads, (Strings{"TINBOX:1", "TINBOX:2", "TINBOX:1"}));
  EXPECT_EQ(members("TINBOX:1"), 3u);
  EXPECT_EQ(members("TINBOX:2"), 0u);
  EXPECT_EQ(get(Keyspace::message_thread(T, A, "INBOX", 2)), "TINBOX:1");
  // One moved member, one change entry.
  EXPECT_EQ(below(Keyspace::email_change_prefix(T, A)).size(), 1u);
}

}  // namespace
}  // namespace mirvak::store::thread
