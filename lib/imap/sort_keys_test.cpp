// Sort criteria, base subjects, address keys, ordering and the two thread
// algorithms on hand-made rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "imap/sort_keys.hpp"

namespace mirvak::imap {
namespace {

// Checks the parser, the key builders, the ordering and the threading by comparing their results
// with literals worked out by hand or with a plain stable sort. Rows mostly come from row(), which
// runs the subject through base_subject as real keys would be, and results are reduced by seqs()
// to sequence numbers so that a failure prints short lists. The two agreement tests take compare()
// as the reference, so they show that the ordering functions match it, not that compare() itself
// is right; the literal expectations in the Order test cover that for a few keys.
TEST(SortKeys, Criteria) {
  using V = std::vector<SortCriterion>;
  EXPECT_EQ(std::get<0>(sort::parse_criteria("(reverse date)")), (V{{true, SortKey::Date}}));
  // A repeated key is kept as a second criterion, not merged, so it counts towards the limit.
  EXPECT_EQ(std::get<0>(sort::parse_criteria("(SUBJECT SUBJECT)")),
            (V{{false, SortKey::Subject}, {false, SortKey::Subject}}));
  // One key more than kMaxSortCriteria, with a blank left before the closing parenthesis.
  std::string seventeen = "(";
  for (int i = 0; i < 17; ++i) seventeen += "SIZE ";
  seventeen += ")";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"(REVERSE)", "REVERSE must be followed by a sort key"},
      {"(REVERSE REVERSE DATE)", "REVERSE must be followed by a sort key"},
      {"(DISPLAYFROM)", "unknown sort key DISPLAYFROM"},
      {"(date Foo)", "unknown sort key Foo"},
      {seventeen, "at most 16 sort criteria"},
      {"()", "SORT needs at least one sort criterion"},
  };
  for (const auto& c : cases) {
    auto r = sort::parse_criteria(c.text);
    // The variant must hold the refusal before std::get<1> below, which would throw on a parsed
    // list. The refusal quotes the word as the client typed it: "Foo", not "FOO".
    ASSERT_EQ(r.index(), 1u) << c.text;
    EXPECT_EQ(std::get<1>(r), c.error) << c.text;
  }
  // Arrival and size are fields of the row itself; a single key from HeaderKeys, as Cc below, is
  // enough to need the headers.
  EXPECT_FALSE(sort::criteria_need_headers({{false, SortKey::Arrival}, {true, SortKey::Size}}));
  EXPECT_TRUE(sort::criteria_need_headers({{false, SortKey::Size}, {false, SortKey::Cc}}));
}

// Prefixes, blobs and the "(fwd)" trailer come off repeatedly, in any mix. A blob stays when
// nothing would be left behind it, so "[list]" keeps its text, while a bare "Re:" does become
// empty. Upper-casing can lengthen the text: "straße" gives "STRASSE".
TEST(SortKeys, BaseSubject) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Re: Fwd: [list] Re: Hello (fwd)", "HELLO"},
      {"[fwd: Re: Hi]", "HI"},
      {"[list] Hello", "HELLO"},
      {"[list]", "[LIST]"},
      {"Re:", ""},
      {"Fw: x", "X"},
      {"Fwx: y", "FWX: Y"},
      {"Re [x]: z", "Z"},
      {"re\t:  a", "A"},
      {"  Hello \t  world  ", "HELLO WORLD"},
      {"RE: re: Fwd: straße", "STRASSE"},
      {"[fwd: [fwd: deep]]", "DEEP"},
  };
  for (const auto& c : cases) EXPECT_EQ(sort::base_subject(c.in), c.out) << c.in;
}

TEST(SortKeys, HeaderKeys) {
  auto k = sort::header_keys(
      "From: \"Jane\" <jane.doe@example.org>, bob@example.org\r\nTo: a@b@example.org\r\nCc: \r\n"
      "Subject: =?UTF-8?B?UmU6IGjDqWxsbw==?=\r\nDate: Tue, 2 Jan 2024 10:00:00 +0100\r\n\r\nbody");
  EXPECT_EQ(k.from, "JANE.DOE");
  // The encoded word is decoded before the base subject is taken.
  EXPECT_EQ(k.subject, "HÉLLO");
  EXPECT_EQ(k.cc, "");
  // Stops the test here if there is no date, since dereferencing an empty optional is undefined.
  ASSERT_TRUE(k.date);
  EXPECT_EQ(*k.date, 1704186000);  // 2024-01-02T09:00:00Z

  EXPECT_EQ(sort::header_keys("To: Team: x@example.org, y@example.org;\r\n\r\n").to, "TEAM");
  // A group without a name gives way to its first member.
  EXPECT_EQ(sort::header_keys("To: : first@example.org;\r\n\r\n").to, "FIRST");
  EXPECT_EQ(sort::header_keys("From: @example.org\r\n\r\n").from, "");
  EXPECT_EQ(sort::header_keys("no header block at all"), HeaderKeys{});

  // Only the first 128 KiB of a header block count.
  std::string big = "X-Pad: " + std::string(kHeaderBlockCap, 'a') + "\r\nSubject: late\r\n\r\n";
  // The name and blank take 7 bytes, the padding 131072 and the CRLF 2, so the Subject line starts
  // at offset 131081, past the cap.
  EXPECT_EQ(sort::header_keys(big).subject, "");
}

// Builds a row whose fields tell the orders apart: the UID is ten times the sequence number, and
// the size falls as the number rises. Keys are always present, so a test of missing ones resets
// them afterwards. Without a date, sent_date() gives the arrival.
SortRow row(std::uint64_t seq, std::int64_t arrival, std::string subject = {},
            std::optional<std::int64_t> date = std::nullopt, std::optional<std::string> thread = std::nullopt) {
  SortRow r;
  r.seq = seq;
  r.uid = seq * 10;
  r.arrival = arrival;
  r.internal_date = arrival;
  r.size = 1000 - seq;
  r.thread = std::move(thread);
  HeaderKeys k;
  k.subject = sort::base_subject(subject);
  k.date = date;
  r.keys = k;
  return r;
}

std::vector<std::uint64_t> seqs(const std::vector<SortRow>& rows) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rows) out.push_back(r.seq);
  return out;
}

TEST(SortKeys, Order) {
  std::vector<SortRow> rows{row(1, 50), row(2, 10), row(3, 50), row(4, 30)};
  rows[3].keys.reset();
  sort::order(rows, {{false, SortKey::Arrival}});
  EXPECT_EQ(seqs(rows), (std::vector<std::uint64_t>{2, 4, 1, 3}));
  // Equal keys stay in ascending sequence order, also reversed.
  sort::order(rows, {{true, SortKey::Arrival}});
  EXPECT_EQ(seqs(rows), (std::vector<std::uint64_t>{1, 3, 4, 2}));
  // DATE falls back to the arrival time without a Date header.
  rows = {row(1, 100, "", 5), row(2, 1), row(3, 100, "", 50)};
  sort::order(rows, {{false, SortKey::Date}});
  EXPECT_EQ(seqs(rows), (std::vector<std::uint64_t>{2, 1, 3}));
  rows = {row(1, 0, "b"), row(2, 0, "a"), row(3, 0, "b")};
  // Both "B" rows come first; their sizes are 999 and 997, so the second criterion puts 3 before
  // 1, where the sequence number alone would not.
  sort::order(rows, {{true, SortKey::Subject}, {false, SortKey::Size}});
  EXPECT_EQ(seqs(rows), (std::vector<std::uint64_t>{3, 1, 2}));
}

// The positions order gives are those of a sort by compare() on the rows,
// ties by sequence number: every key, reversed or not, one or two
// criteria, rows with and without header keys.
TEST(SortKeys, OrderedPositionsAgreeWithCompare) {
  std::vector<SortRow> rows;
  const char* subjects[] = {"b", "Re: a", "", "a", "B", "[x] b"};
  for (std::uint64_t seq = 1; seq <= 18; ++seq)
    rows.push_back(row(seq, (seq * 7) % 5, subjects[seq % 6], (seq % 4) ? std::optional<std::int64_t>((seq * 3) % 7)
                                                                        : std::nullopt));
  rows[4].keys.reset();
  rows[9].keys->from = "ZED";
  rows[10].keys->to = "AL";
  rows[11].keys->cc = "BO";
  // Sizes from row() are all distinct; this gives messages 13 and 14 the same one, so that SIZE
  // has a tie too.
  rows[12].size = rows[13].size;
  // The second list sorts arrival the opposite way, which shows a direction applied to the whole
  // result instead of to its own criterion.
  for (auto key : {SortKey::Arrival, SortKey::Cc, SortKey::Date, SortKey::From, SortKey::Size, SortKey::Subject,
                   SortKey::To})
    for (bool reverse : {false, true})
      for (const std::vector<SortCriterion>& criteria :
           {std::vector<SortCriterion>{{reverse, key}},
            std::vector<SortCriterion>{{reverse, key}, {!reverse, SortKey::Arrival}}}) {
        auto want = rows;
        std::stable_sort(want.begin(), want.end(), [&](const SortRow& a, const SortRow& b) {
          for (const auto& c : criteria)
            if (int r = sort::compare(a, b, c.reverse, c.key); r != 0) return r < 0;
          return a.seq < b.seq;
        });
        std::vector<std::uint64_t> got;
        // The result holds indexes into the unmoved rows, not sequence numbers.
        for (auto i : sort::ordered_positions(rows, criteria)) got.push_back(rows[i].seq);
        EXPECT_EQ(got, seqs(want)) << static_cast<int>(key) << " " << reverse << " " << criteria.size();
        auto moved = rows;
        sort::order(moved, criteria);
        EXPECT_EQ(seqs(moved), seqs(want));
      }
}

// One number column, the extremes, equal keys and equal sequence numbers
// (UID SORT gives 0 to messages the session does not know) among them, in
// both directions: the order of the stable sort on key then sequence number.
TEST(SortKeys, OneNumberColumnOrdersAsTheStableSort) {
  // The extremes matter for the reversed run: negating INT64_MIN, or subtracting keys to compare
  // them, would overflow.
  const std::vector<std::int64_t> numbers = {INT64_MAX, 0, -1, INT64_MIN, 5, 5, -1, INT64_MAX, 0, 7, INT64_MIN, 5};
  const std::vector<std::uint64_t> seq = {3, 0, 9, 1, 0, 4, 0, 2, 0, 8, 6, 0};
  for (bool reverse : {false, true}) {
    std::vector<sort::SortColumn> columns(1);
    columns[0].reverse = reverse;
    columns[0].number = numbers;
    std::vector<std::uint32_t> want(numbers.size());
    // Starting from 0..n-1 lets the stable sort keep full ties in place. The key 5 sits at
    // positions 4, 5 and 11 with numbers 0, 4 and 0, so it comes out as 4, 11, 5 in both
    // directions.
    for (std::uint32_t i = 0; i < want.size(); ++i) want[i] = i;
    std::stable_sort(want.begin(), want.end(), [&](std::uint32_t x, std::uint32_t y) {
      if (numbers[x] != numbers[y]) return reverse ? numbers[x] > numbers[y] : numbers[x] < numbers[y];
      return seq[x] < seq[y];
    });
    EXPECT_EQ(sort::order_columns(columns, seq), want) << reverse;
  }
}

// Texts that agree in their first bytes, differ only past the eighth, or
// only by a trailing zero byte or length, order by their bytes.
TEST(SortKeys, LongAndNearlyEqualKeysOrderByTheirBytes) {
  // The explicit lengths keep the zero bytes, which a plain literal would lose. "A" and "ABCDEFGH"
  // occur twice, as true ties.
  const std::vector<std::string> texts = {
      "", "A", std::string("A\0", 2), "ABCDEFGH", "ABCDEFGHI", std::string("ABCDEFGH\0", 9), "ABCDEFGHA",
      "ABCDEFGG\xff", "\xff", "\xc3\x84PFEL", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOQ", "ABCDEFGH", "A"};
  std::vector<SortRow> rows;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SortRow r;
    // Numbers run against positions, so a tie settled by position shows: the last "A" has number 1
    // and goes before the first, which has 13.
    r.seq = texts.size() - i;
    r.keys.emplace();
    // Set directly, since base_subject could change the bytes under test.
    r.keys->subject = texts[i];
    // 5 and 14 share no factor, so this column holds each text once, in another order.
    r.keys->cc = texts[(i * 5) % texts.size()];
    rows.push_back(r);
  }
  for (bool reverse : {false, true})
    for (const std::vector<SortCriterion>& criteria :
         {std::vector<SortCriterion>{{reverse, SortKey::Subject}},
          std::vector<SortCriterion>{{reverse, SortKey::Cc}, {!reverse, SortKey::Subject}}}) {
      auto want = rows;
      std::stable_sort(want.begin(), want.end(), [&](const SortRow& a, const SortRow& b) {
        for (const auto& c : criteria)
          if (int r = sort::compare(a, b, c.reverse, c.key); r != 0) return r < 0;
        return a.seq < b.seq;
      });
      std::vector<std::uint64_t> got;
      for (auto i : sort::ordered_positions(rows, criteria)) got.push_back(rows[i].seq);
      EXPECT_EQ(got, seqs(want)) << reverse << " " << criteria.size();
    }
}

// RFC 5256 ORDEREDSUBJECT: threads by base subject, each in sent order,
// ordered by their first message's sent date.
TEST(SortKeys, Threads) {
  std::vector<SortRow> rows{row(1, 0, "Hello", 100), row(2, 0, "Re: hello", 200), row(3, 0, "Other", 300),
                            row(4, 0, "Fwd: Hello", 400)};
  auto n = thread::numbers(rows, thread::ordered_subject(rows), false);
  // Messages 1, 2 and 4 share "HELLO", with the earliest as root; the thread starting at 100
  // precedes the one at 300.
  EXPECT_EQ(thread::render(n), "* THREAD (1 (2)(4))(3)\r\n");
  EXPECT_EQ(thread::render(thread::numbers(rows, thread::ordered_subject(rows), true)),
            "* THREAD (10 (20)(40))(30)\r\n");

  // Equal root dates: by sequence number; a missing Date uses the arrival.
  rows = {row(1, 0, "b", 100), row(2, 0, "a", 100), row(3, 50, "a"), row(4, 0, "c", 10)};
  // Message 3 has only its arrival, 50, which makes it the root over message 2 at 100. The roots
  // then stand at 10, 50 and 100.
  EXPECT_EQ(thread::render(thread::numbers(rows, thread::ordered_subject(rows), false)),
            "* THREAD (4)(3 2)(1)\r\n");

  rows = {row(1, 0, "x", 300, "T1"), row(2, 0, "y", 100, "T2"), row(3, 0, "z", 200, "T1"), row(4, 0, "w", 50),
          row(5, 0, "v", 400, "T1")};
  // Grouping follows the thread field, not the subjects, which all differ. Message 4 has none and
  // stands alone. T1 holds dates 300, 200 and 400, so 3 is its root, and the roots run 50, 100,
  // 200.
  EXPECT_EQ(thread::render(thread::numbers(rows, thread::references(rows), false)),
            "* THREAD (4)(2)(3 (1)(5))\r\n");

  EXPECT_EQ(thread::render({}), "* THREAD\r\n");
  // A single reply follows its root without parentheses; two or more each get their own.
  EXPECT_EQ(thread::render({{3}, {1, 4}, {2, 5, 6}}), "* THREAD (3)(1 4)(2 (5)(6))\r\n");
  EXPECT_EQ(thread::parse(" orderedsubject "), ThreadAlg::OrderedSubject);
  EXPECT_EQ(thread::parse("REFS"), std::nullopt);
}

}  // namespace
}  // namespace mirvak::imap
