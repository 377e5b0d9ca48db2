// The key cache: entries made from summary records answer header keys and
// sort as the message bytes and the record rows do; chunks merge without
// gone UIDs; the byte budget drops the mailboxes used longest ago.

#include <gtest/gtest.h>

#include <algorithm>

#include "imap/key_cache.hpp"
#include "imap/search_program.hpp"
#include "imap/summary.hpp"

namespace mirvak::imap {
namespace {

// Later tests pick messages by index, so the order matters. Message 0 is dated 8 January in its
// own zone but is 04:30 on 9 January in UTC: its instant is later than message 1's 01:00 while its
// written day is earlier, which shows up any mix-up of the two. Message 2 has no Date, message 3
// an unreadable one and no From, and messages 1 and 4 share sender and Date so that sorts meet
// ties.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> messages = {
      "From: =?utf-8?q?J=C3=BCrgen?= <juergen@example.org>\r\nTo: Team <team@example.org>, b@example.org\r\n"
      "Cc: Zed <zed@example.net>\r\nSubject: Re: [list] Fwd: Caf\xc3\xa9 plans (fwd)\r\n"
      "Date: Thu, 08 Jan 2026 23:30:00 -0500\r\nBcc: hidden@example.com\r\n\r\nbody\r\n",
      "From: alice@example.com\r\nTo: carol@example.com\r\nSubject: cafe plans\r\n"
      "Date: Fri, 09 Jan 2026 01:00:00 +0000\r\nX-Other: yes\r\n\r\nbody two\r\n",
      "From: Bob <bob@example.com>\r\nSubject: =?utf-8?b?w4RwZmVs?= and pears\r\n\r\nno date\r\n",
      "To: undisclosed-recipients:;\r\nSubject: RE: re: cafe plans\r\nDate: not a date\r\n\r\nx\r\n",
      "Subject: \r\nFrom: alice@example.com\r\nDate: Fri, 09 Jan 2026 01:00:00 +0000\r\n\r\n",
  };
  return messages;
}

// A program that does not parse fails the test but still gives a default key, because the fatal
// ASSERT macros cannot be used in a function that returns a value.
SKey parsed(const std::string& program) {
  auto p = parse_search_program(program, 100, 100);
  EXPECT_TRUE(p.key) << program << ": " << p.error;
  return p.key ? *p.key : SKey{};
}

// A chunk of the corpus: UID i + 1, size and arrival made up per message,
// from each message's compact record or from its whole summary.
KeyChunk chunk_of(bool compact) {
  KeyChunk chunk;
  for (std::size_t i = 0; i < corpus().size(); ++i) {
    const auto summary = MessageSummary::of(corpus()[i]);
    const auto record = compact ? summary.compacted() : summary;
    // The sizes come out as 1000, 990, 980, 1000, 990, so LARGER 990 splits the corpus and sorting
    // by size meets equal values. Message 2 gets no arrival time and has no Date field either,
    // which leaves sent_date() nothing to fall back on but 0.
    EXPECT_TRUE(chunk.add(i + 1, 1000 - 10 * (i % 3), i == 2 ? std::nullopt : std::optional<std::int64_t>(5000 + i),
                          record));
  }
  return chunk;
}

// An entry made from a compact record read in place is the entry of its
// decoded summary; a whole record gives no view.
TEST(KeyCache, CompactRecordsReadInPlaceGiveTheDecodedEntries) {
  const KeyChunk decoded = chunk_of(true);
  KeyChunk viewed;
  for (std::size_t i = 0; i < corpus().size(); ++i) {
    const auto summary = MessageSummary::of(corpus()[i]);
    EXPECT_FALSE(compact_view(summary.encode()));
    // The record needs a name of its own: the view reads these bytes in place, so they must still
    // be there when the entry is added below.
    const std::string record = summary.compacted().encode();
    const auto v = compact_view(record);
    ASSERT_TRUE(v) << i;
    const auto& e = decoded.entries()[i];
    // UID, size and arrival time are copied from the decoded entry, so a difference found below
    // can only come from how the record itself was read.
    viewed.add(e.uid, e.size, e.arrival_time(), *v);
    // A record one byte short must be refused as a whole, not give a view with a clipped last
    // field.
    std::string cut = record;
    cut.pop_back();
    EXPECT_FALSE(compact_view(cut));
  }
  ASSERT_EQ(viewed.entries().size(), decoded.entries().size());
  for (std::size_t i = 0; i < corpus().size(); ++i) {
    const auto& a = decoded.entries()[i];
    const auto& b = viewed.entries()[i];
    // The bits are compared as well as the values, since a sent_day of 0 alone does not tell an
    // unknown day from day 0.
    EXPECT_EQ(a.known, b.known) << i;
    EXPECT_EQ(a.sent_date(), b.sent_date()) << i;
    EXPECT_EQ(a.sent_day, b.sent_day) << i;
    EXPECT_EQ(decoded.lines(a), viewed.lines(b)) << i;
    for (auto key : {SortKey::Subject, SortKey::From, SortKey::To, SortKey::Cc})
      EXPECT_EQ(decoded.key_text(a, key), viewed.key_text(b, key)) << i;
  }
}

// An entry made from the key column's numbers (ImapSummarizer::sort_numbers
// of the stored summary) holds what the summary's entry holds but the texts:
// the date keys, sizes and arrival times answer alike; a reader of texts
// does not take it; a merge keeps the entry with texts of a UID held both
// ways.
TEST(KeyCache, NumbersOnlyEntriesAnswerDatesAndSizesAndGiveWayToTexts) {
  // Held by shared pointer because lookup_keys takes chunks in that form; the reference below
  // reads the same chunk.
  auto w = std::make_shared<const KeyChunk>(chunk_of(true));
  const KeyChunk& whole = *w;
  ImapSummarizer summarizer;
  KeyChunk numbers;
  for (std::size_t i = 0; i < corpus().size(); ++i) {
    const std::string record = MessageSummary::of(corpus()[i]).encode();
    const std::string compact = summarizer.compact(record);
    // The numbers of the whole record and of its compact record are the same.
    ASSERT_EQ(summarizer.sort_numbers(record), summarizer.sort_numbers(compact));
    const auto n = decode_sort_numbers(summarizer.sort_numbers(record));
    ASSERT_TRUE(n);
    const auto& e = whole.entries()[i];
    numbers.add_numbers(e.uid, e.size, e.arrival_time(), n->date, n->sent_day);
  }
  EXPECT_FALSE(decode_sort_numbers(""));
  EXPECT_FALSE(decode_sort_numbers(std::string("\x01\x04") + std::string(12, '\0')));
  // The round trip covers both numbers absent, negative ones, each one absent in turn and the ends
  // of the ranges. In the ordinary pair the two agree: 20454 days of 86400 seconds are 1767225600
  // seconds.
  for (const SortNumbers n : {SortNumbers{}, SortNumbers{-5, -3}, SortNumbers{1767225600, 20454},
                              SortNumbers{std::nullopt, INT32_MIN}, SortNumbers{INT64_MAX, std::nullopt}}) {
    EXPECT_LE(encode_sort_numbers(n).size(), 15u);
    EXPECT_EQ(decode_sort_numbers(encode_sort_numbers(n)), n);
  }
  // A day one past the 32-bit range gives no encoding at all, even though the date of 0 beside it
  // would fit. The cast widens before the addition, which would overflow in 32 bits.
  EXPECT_EQ(encode_sort_numbers(SortNumbers{0, std::int64_t{INT32_MAX} + 1}), "");
  for (std::size_t i = 0; i < corpus().size(); ++i) {
    const auto& a = whole.entries()[i];
    const auto& b = numbers.entries()[i];
    EXPECT_EQ(a.sent_date(), b.sent_date()) << i;
    EXPECT_EQ(a.arrival_time(), b.arrival_time()) << i;
    EXPECT_EQ(a.size, b.size) << i;
    // Masking out kTexts leaves the bits both kinds of entry can have; the numbers-only entry must
    // have exactly those, so it may not claim texts.
    EXPECT_EQ(a.known & ~CachedKeys::kTexts, b.known) << i;
    EXPECT_TRUE(numbers.lines(b).empty());
    // Only keys on dates, sizes and UIDs are asked here, as those need no header text; a SUBJECT
    // key would find the numbers-only entry's lines empty.
    for (const std::string program : {"SENTON 8-Jan-2026", "SENTBEFORE 9-Jan-2026", "SENTSINCE 9-Jan-2026",
                                      "LARGER 990", "SINCE 1-Jan-1970", "UID 2:3"}) {
      const SKey key = parsed(program);
      // The day is passed as absent unless its bit is set. A plain 0 would look like a real day
      // long before 2026, and an undated message could then answer SENTBEFORE.
      PackedHeader pa{whole.lines(a), (a.known & CachedKeys::kSentDay) ? std::optional<std::int64_t>(a.sent_day)
                                                                        : std::nullopt};
      PackedHeader pb{numbers.lines(b), (b.known & CachedKeys::kSentDay) ? std::optional<std::int64_t>(b.sent_day)
                                                                          : std::nullopt};
      SearchMsg ma, mb;
      ma.uid = mb.uid = i + 1;
      ma.size = mb.size = a.size;
      ma.internal_date = a.arrival_time();
      mb.internal_date = b.arrival_time();
      ma.packed = &pa;
      mb.packed = &pb;
      EXPECT_EQ(eval_search(key, ma), eval_search(key, mb)) << program << " on message " << i;
    }
  }
  // The chunk is moved from here on, so `numbers` must not be read again; the entries are reached
  // through `n`.
  auto n = std::make_shared<const KeyChunk>(std::move(numbers));
  std::vector<std::uint64_t> uids;
  for (const auto& e : w->entries()) uids.push_back(e.uid);
  // The same chunk is asked twice: with texts wanted its entries count as missing, so a caller
  // goes on to read the records, and without texts they are all found.
  for (const auto& at : lookup_keys({n}, uids, /*texts=*/true)) EXPECT_EQ(at.keys, nullptr);
  for (const auto& at : lookup_keys({n}, uids, /*texts=*/false)) EXPECT_NE(at.keys, nullptr);
  // The numbers-only chunk comes first in the list, yet the lookup must pass over it to the one
  // with texts, so the order in which chunks were added does not hide them.
  for (const auto& at : lookup_keys({n, w}, uids, /*texts=*/true)) EXPECT_EQ(at.chunk, w.get());
  const KeyChunk merged = KeyChunk::merge({n.get(), w.get()}, uids);
  ASSERT_EQ(merged.entries().size(), uids.size());
  for (std::size_t i = 0; i < uids.size(); ++i) {
    EXPECT_TRUE(merged.entries()[i].known & CachedKeys::kTexts) << i;
    // Text offsets count from the start of a chunk's own arena, so each entry is read through the
    // chunk that holds it; a merged entry read through the old chunk could give other bytes.
    EXPECT_EQ(merged.lines(merged.entries()[i]), w->lines(w->entries()[i])) << i;
  }
}

TEST(KeyCache, HeaderKeysAnswerAsOnTheMessage) {
  // Entries made from whole records must answer like those made from compact ones, so each program
  // runs on both.
  for (bool compact : {true, false}) {
    const KeyChunk chunk = chunk_of(compact);
    ASSERT_EQ(chunk.entries().size(), corpus().size());
    // The programs include keys that hit, keys that miss and combinations with NOT and OR. HEADER
    // From with an empty string asks only whether the field is there, which tells message 3 from
    // the others, and SENTON 8-Jan-2026 goes by message 0's written day, not its UTC one.
    for (const std::string program :
         {"SUBJECT caf\xc3\xa9", "SUBJECT cafe", "SUBJECT \"re: \"", "FROM j\xc3\xbcrgen", "FROM example.org",
          "TO team", "TO b@example.org", "CC zed", "BCC hidden", "HEADER Subject pears", "HEADER From \"\"",
          "SUBJECT \xc3\xa4pfel", "SENTON 8-Jan-2026", "SENTON 9-Jan-2026", "SENTBEFORE 9-Jan-2026",
          "SENTSINCE 9-Jan-2026", "NOT SUBJECT cafe", "OR FROM nobody TO carol", "SUBJECT plans SENTSINCE 1-Jan-2026",
          "UID 2:3 FROM alice", "LARGER 990", "SINCE 1-Jan-1970", "ALL"}) {
      const SKey key = parsed(program);
      // The cached lines hold just the compact record's fields, so a key outside them could not be
      // compared fairly; this makes sure that each program is one the cache may answer.
      ASSERT_TRUE(compact_answers(key)) << program;
      for (std::size_t i = 0; i < corpus().size(); ++i) {
        const auto& e = chunk.entries()[i];
        // This side is given the message bytes and serves as the reference for the expected
        // answer.
        SearchMsg on_bytes;
        on_bytes.raw = corpus()[i];
        on_bytes.uid = i + 1;
        on_bytes.size = e.size;
        on_bytes.internal_date = e.arrival_time();
        PackedHeader packed{chunk.lines(e), (e.known & CachedKeys::kSentDay)
                                                 ? std::optional<std::int64_t>(e.sent_day)
                                                 : std::nullopt};
        // The raw bytes are left unset here, so the header keys have nothing but the packed lines
        // and the sent day to go by.
        SearchMsg on_cache;
        on_cache.uid = i + 1;
        on_cache.size = e.size;
        on_cache.internal_date = e.arrival_time();
        on_cache.packed = &packed;
        EXPECT_EQ(eval_search(key, on_cache), eval_search(key, on_bytes))
            << program << " on message " << i << (compact ? " (compact)" : " (whole)");
      }
    }
  }
}

// Columns of cached keys order as the rows of the record path do, for every
// key both ways and with ties broken by sequence number.
TEST(KeyCache, ColumnsOrderAsTheRows) {
  const KeyChunk chunk = chunk_of(true);
  std::vector<SortRow> rows;
  std::vector<std::uint64_t> seq;
  for (std::size_t i = 0; i < corpus().size(); ++i) {
    const auto& e = chunk.entries()[i];
    SortRow r;
    r.internal_date = e.arrival_time();
    r.arrival = r.internal_date.value_or(0);
    r.keys = MessageSummary::of(corpus()[i]).keys;
    r.uid = e.uid;
    // Message 0 gets number 5 and message 4 number 1. Messages 1 and 4 have the same Date, so on
    // that key message 4 (number 1) comes before message 1 (number 4), against the order of the
    // rows.
    r.seq = corpus().size() - i;  // sequence numbers need not follow the rows
    r.size = e.size;
    rows.push_back(r);
    seq.push_back(r.seq);
  }
  // Two-key cases make the second key decide: messages 1 and 4 share a From key, so reversed
  // arrival puts message 4 (5004) ahead of message 1 (5001).
  const std::vector<std::vector<SortCriterion>> table = {
      {{false, SortKey::Date}},
      {{true, SortKey::Date}},
      {{false, SortKey::Subject}},
      {{true, SortKey::Subject}, {false, SortKey::Size}},
      {{false, SortKey::From}, {true, SortKey::Arrival}},
      {{false, SortKey::To}},
      {{false, SortKey::Cc}},
      {{true, SortKey::Size}},
      {{false, SortKey::Arrival}},
  };
  for (const auto& crit : table) {
    std::vector<sort::SortColumn> columns(crit.size());
    for (std::size_t c = 0; c < crit.size(); ++c) {
      columns[c].reverse = crit[c].reverse;
      // The flag tells which of the column's two lists is filled, `bytes` or `number`, so it has
      // to agree with the branch taken in the switch below.
      columns[c].text = sort::key_is_text(crit[c].key);
      for (const auto& e : chunk.entries()) {
        switch (crit[c].key) {
          case SortKey::Arrival: columns[c].number.push_back(e.arrival_time().value_or(0)); break;
          case SortKey::Date: columns[c].number.push_back(e.sent_date()); break;
          case SortKey::Size: columns[c].number.push_back(sort::size_key(e.size)); break;
          // The column takes the key text as a view into the chunk's arena, so the chunk has to
          // outlive the ordering.
          default: columns[c].bytes.push_back(chunk.key_text(e, crit[c].key)); break;
        }
      }
    }
    EXPECT_EQ(sort::order_columns(columns, seq), sort::ordered_positions(rows, crit));
    // The chunk's ranks in place of the texts order the same.
    for (std::size_t c = 0; c < crit.size(); ++c) {
      if (!columns[c].text) continue;
      // A text column's number list is still empty at this point, so the ranks go in one per entry
      // and line up with `seq`. Clearing the flag makes the ordering use them.
      columns[c].text = false;
      for (auto r : chunk.text_ranks(crit[c].key)) columns[c].number.push_back(r);
    }
    EXPECT_EQ(sort::order_columns(columns, seq), sort::ordered_positions(rows, crit));
  }
}

TEST(KeyCache, ChunksMergeWithoutGoneUidsAndAreFound) {
  auto one = std::make_shared<KeyChunk>();
  auto two = std::make_shared<KeyChunk>();
  const auto s = MessageSummary::of(corpus()[1]).compacted();
  // The two chunks interleave and both hold UID 5. The 0 is a known arrival time of 0, not a
  // missing one.
  for (std::uint64_t uid : {1, 3, 5, 7}) ASSERT_TRUE(one->add(uid, uid, 0, s));
  for (std::uint64_t uid : {2, 5, 8}) ASSERT_TRUE(two->add(uid, uid, 0, s));
  const KeyCache::Chunks held{one, two};
  // UID 4 falls in a gap and 9 lies past the end of both chunks: the two ways a lookup in
  // ascending order can miss.
  const std::vector<std::uint64_t> want{1, 2, 4, 5, 8, 9};
  const auto found = lookup_keys(held, want);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const bool there = want[i] != 4 && want[i] != 9;
    ASSERT_EQ(found[i].keys != nullptr, there) << want[i];
    if (there) {
      EXPECT_EQ(found[i].keys->uid, want[i]);
      EXPECT_EQ(found[i].chunk->key_text(*found[i].keys, SortKey::Subject), "CAFE PLANS");
    }
  }
  // UIDs 1 and 7 are not live and drop out, 5 is held twice but must come out once, and 11 is live
  // but in neither chunk, so it adds nothing.
  const KeyChunk merged = KeyChunk::merge({one.get(), two.get()}, {2, 3, 5, 8, 11});
  std::vector<std::uint64_t> uids;
  for (const auto& e : merged.entries()) {
    uids.push_back(e.uid);
    EXPECT_EQ(merged.key_text(e, SortKey::From), "ALICE");
    EXPECT_EQ(merged.lines(e), one->lines(one->entries()[0]));
  }
  EXPECT_EQ(uids, (std::vector<std::uint64_t>{2, 3, 5, 8}));
}

TEST(KeyCache, TheBudgetDropsTheMailboxesUsedLongestAgo) {
  auto chunk_for = [](std::size_t n) {
    auto c = std::make_shared<KeyChunk>();
    const auto s = MessageSummary::of(corpus()[0]).compacted();
    for (std::uint64_t uid = 1; uid <= n; ++uid) c->add(uid, 1, 0, s);
    return std::shared_ptr<const KeyChunk>(c);
  };
  const auto a = chunk_for(100), b = chunk_for(100), c = chunk_for(100);
  std::vector<std::uint64_t> live(100);
  for (std::size_t i = 0; i < live.size(); ++i) live[i] = i + 1;
  // The three chunks are built alike, so this is room for two and a half: two mailboxes fit and a
  // third pushes one out.
  KeyCache cache(a->bytes() + b->bytes() + a->bytes() / 2);
  cache.add("a", a, live);
  cache.add("b", b, live);
  EXPECT_EQ(cache.mailboxes(), 2u);
  // Reading "a" is what makes "b" the oldest; without this call the next add would drop "a"
  // instead.
  EXPECT_EQ(cache.get("a").size(), 1u);  // "a" is now the one used last
  cache.add("c", c, live);
  EXPECT_EQ(cache.mailboxes(), 2u);
  EXPECT_TRUE(cache.get("b").empty());
  EXPECT_EQ(cache.get("a").front(), a);
  EXPECT_EQ(cache.get("c").front(), c);
  EXPECT_LE(cache.bytes(), cache.max_bytes());
  // A chunk held by a reader outlives its eviction.
  auto held = cache.get("c");
  // The get just before made "c" the latest, so "a" is touched again to leave "c" as the one
  // dropped when "b" comes back.
  cache.get("a");
  cache.add("b", b, live);
  EXPECT_TRUE(cache.get("c").empty());
  EXPECT_EQ(held.front(), c);
  EXPECT_EQ(held.front()->entries().size(), 100u);

  // One mailbox over the budget alone is not held; a budget of 0 holds nothing.
  KeyCache small(a->bytes() / 2);
  small.add("a", a, live);
  EXPECT_EQ(small.mailboxes(), 0u);
  KeyCache off(0);
  off.add("a", a, live);
  EXPECT_EQ(off.mailboxes(), 0u);
  EXPECT_EQ(off.bytes(), 0u);

  // Many small chunks of one mailbox, and entries of expunged UIDs, are
  // merged away.
  KeyCache one(std::size_t{1} << 30);
  // Each round adds a one-entry chunk and lists every UID so far as live. No entry is ever gone,
  // so it is the number of chunks alone that calls for merging.
  for (std::uint64_t uid = 1; uid <= 6; ++uid) {
    auto piece = std::make_shared<KeyChunk>();
    piece->add(uid, 1, 0, MessageSummary::of(corpus()[0]).compacted());
    std::vector<std::uint64_t> now;
    for (std::uint64_t u = 1; u <= uid; ++u) now.push_back(u);
    one.add("m", piece, now);
  }
  const auto chunks = one.get("m");
  EXPECT_LE(chunks.size(), 4u);
  const auto all = lookup_keys(chunks, {1, 2, 3, 4, 5, 6});
  // Merging may not lose entries: all six UIDs must still be found in whatever chunks are left.
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const KeyLookup& l) { return l.keys != nullptr; }));
}

// A kept UID list is given back only under the state it was listed under,
// and counts against the budget.
TEST(KeyCache, AUidListIsKeptForItsState) {
  KeyCache cache(1 << 20);
  auto list = std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{1, 2, 5});
  EXPECT_FALSE(cache.uid_list("m", 7));
  cache.keep_uid_list("m", 7, list);
  ASSERT_TRUE(cache.uid_list("m", 7));
  EXPECT_EQ(*cache.uid_list("m", 7), *list);
  EXPECT_FALSE(cache.uid_list("m", 8));
  EXPECT_FALSE(cache.uid_list("other", 7));
  // The list costs 8 bytes for each UID, so 24 here, with nothing added for the mailbox itself.
  EXPECT_EQ(cache.bytes(), 3 * sizeof(std::uint64_t));
  // A list kept under a new state takes the place of the old one: state 7 no longer answers and
  // the cost falls from 24 bytes to 8.
  cache.keep_uid_list("m", 9, std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{1}));
  EXPECT_FALSE(cache.uid_list("m", 7));
  EXPECT_EQ(cache.bytes(), sizeof(std::uint64_t));
  KeyCache tiny(8);
  // The 24-byte list is over the 8-byte budget by itself, so the mailbox is dropped at once and
  // the list is not given back even for its own state.
  tiny.keep_uid_list("m", 1, list);
  EXPECT_FALSE(tiny.uid_list("m", 1));
}

}  // namespace
}  // namespace mirvak::imap
