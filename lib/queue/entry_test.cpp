/*
 * Checks the stored byte layouts and the retry schedule from outside, through the public functions
 * of the queue records. Valid records must survive encoding and decoding unchanged, and damaged
 * ones must give none. Expected bytes are partly written by hand, so a change made to an encoder
 * and its decoder alike can still be caught.
 */
#include "queue/entry.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "queue/testing/queue_fixture.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::queue {
namespace {

using testing::make_entry;

// Compares the records both as values and as bytes, over an entry without next_hop, the same entry
// with one, and one with empty texts and no recipients.
TEST(QueueEntryCodec, RoundTripsEveryShape) {
  QueueEntry plain = make_entry("0123abcd-0", "alice@example.org", {"a@r.test", "b@r.test"});
  plain.attempts = 3;
  plain.lease_until = 0xFFFFFFFFFFull;
  plain.lease_owner = "mirvakd-7";
  QueueEntry hop = plain;
  hop.next_hop = "relay.example.net:2525";
  QueueEntry empty = make_entry("x", "", {}, "");
  empty.ip_pool = "";
  empty.lease_owner = "";
  for (const QueueEntry& e : {plain, hop, empty}) {
    const std::string bytes = e.encode();
    auto back = QueueEntry::decode(bytes);
    ASSERT_TRUE(back) << e.id;
    EXPECT_EQ(*back, e);
    EXPECT_EQ(back->encode(), bytes);
  }
  // The fixed layout: version, then the id's length and bytes.
  EXPECT_EQ(plain.encode().substr(0, 5), std::string("\x01\x00\x00\x00\x0a", 5));
  const std::string with_hop = hop.encode();
  const std::string trailer = std::string("\x02", 1) + core::be32(22) + "relay.example.net:2525";
  EXPECT_TRUE(with_hop.ends_with(trailer));
  // With the trailer cut off, the bytes must equal those of the entry without next_hop: the field
  // only adds to the end and shifts nothing before it.
  EXPECT_EQ(with_hop.substr(0, with_hop.size() - trailer.size()), plain.encode());
}

// Each case damages one place of a record, so that a different check in decode has to refuse it.
TEST(QueueEntryCodec, RefusesMalformedRecords) {
  const std::string good = make_entry("q-1").encode();
  std::string v2 = good;
  v2[0] = '\x02';
  std::string bad_utf8 = make_entry("q-1", "s@x", {std::string("\xff\xfe", 2)}).encode();
  // Version, five empty texts, then a recipient count of 2^32 - 1 and little else.
  std::string huge_count(1, '\x01');
  for (int i = 0; i < 5; ++i) huge_count += core::be32(0);
  // Four bytes remain after the count, room for one recipient at most, so decode refuses
  // 4294967295 before reserving.
  huge_count += core::be32(0xFFFFFFFFu) + "abcd";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"version 2", v2},
      {"length one past the end", good.substr(0, 5) + std::string(9, 'q')},
      {"cut inside the lease owner", good.substr(0, good.size() - 1)},
      {"recipient not UTF-8", bad_utf8},
      {"huge recipient count", huge_count},
      {"trailer byte 0", good + std::string(1, '\0')},
      {"trailer 2 with a cut string", good + std::string("\x02\x00\x00\x00\x09hop", 8)},
  };
  // The case name is printed on failure, since the loop gives every case the same source position.
  for (const auto& c : cases) EXPECT_FALSE(QueueEntry::decode(c.bytes)) << c.name;
  // A complete trailer, then bytes that are ignored.
  auto with_trailer = QueueEntry::decode(good + "\x02" + core::be32(3) + "hop" + "junk");
  ASSERT_TRUE(with_trailer);
  EXPECT_EQ(with_trailer->next_hop, "hop");
}

// Covers the fixed head of a pause record, its tolerance of extra bytes, and its refusal of short
// or differently versioned input.
TEST(PauseCodec, LayoutAndBounds) {
  PauseState p{"admin@example.org", "maintenance", 1700000000};
  const std::string bytes = encode_pause(p);
  EXPECT_EQ(bytes.substr(0, 9), std::string("\x01", 1) + core::be64(1700000000));
  EXPECT_EQ(decode_pause(bytes), p);
  EXPECT_EQ(decode_pause(bytes + "trailing"), p);
  EXPECT_FALSE(decode_pause(bytes.substr(0, 12)));
  EXPECT_FALSE(decode_pause(std::string("\x01", 1) + core::be64(5) + core::be32(0)));  // 13 bytes, no reason
  EXPECT_FALSE(decode_pause(std::string("\x02", 1) + bytes.substr(1)));
  // An empty pause still decodes to a present value, which matters because presence alone means
  // paused.
  EXPECT_EQ(decode_pause(encode_pause(PauseState{"", "", 0})), (PauseState{"", "", 0}));
}

TEST(QueueKeys, DueTimeFromKeyAndRetrySchedule) {
  using store::Keyspace;
  EXPECT_EQ(due_ts_of(Keyspace::queue_entry(1234567, "abc-0")), 1234567u);
  // Eight zero bytes are a valid due time of 0, distinct from none; seven bytes, as in the next
  // check, are too few.
  EXPECT_EQ(due_ts_of(Keyspace::queue_prefix() + std::string(8, '\0')), 0u);
  EXPECT_FALSE(due_ts_of(Keyspace::queue_prefix() + std::string(7, '\x01')));
  EXPECT_FALSE(due_ts_of(Keyspace::queue_inflight("abc-0")));
  const std::uint64_t delays[] = {60, 300, 900, 3600, 10800, 21600, 21600, 21600};
  std::uint64_t window = 0;
  for (std::uint32_t a = 0; a < 8; ++a) {
    EXPECT_EQ(retry_delay(a), delays[a]) << a;
    // Only the first kMaxDeferrals delays are summed: indexes 0 to 6 give 58860. Index 7 is
    // checked as a delay but lies outside the window, so this ties the table, the limit and the
    // constant together.
    if (a < kMaxDeferrals) window += retry_delay(a);
  }
  EXPECT_EQ(window, max_retry_window_secs());
}

}  // namespace
}  // namespace mirvak::queue
