/*
 * Checks the record format and the handle text on plain values, with no database. Expected bytes
 * and sizes are written out by hand, so a change to the stored layout fails here even if encode
 * and decode still agree with each other. The refusal cases each spoil one thing in an otherwise
 * good input.
 */
#include "store/records/undelete.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"

namespace mirvak::store::undelete {
namespace {

TEST(Undelete, EncodeLayout) {
  const std::string meta(40, 'm');
  auto v = encode("INBOX", meta, "");
  // 56 = 1 version + 2 name length + 5 "INBOX" + 4 metadata length + 40 metadata + 4 flags length.
  ASSERT_EQ(v.size(), 56u);
  // 00000028 is 40 in hex, the metadata length; the closing zeros are the length of the empty
  // flags.
  EXPECT_EQ(core::hex_encode(v), "010005" + core::hex_encode("INBOX") + "00000028" +
                                     core::hex_encode(meta) + "00000000");
  auto d = decode(5, 42, v);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Deleted{"INBOX", meta, "", 5, 42}));
}

TEST(Undelete, DecodeRefusesMalformedValues) {
  auto v = encode("Work", std::string(48, 'm'), "\\Seen \\Flagged");
  ASSERT_TRUE(decode(1, 1, v));
  // One byte more or one fewer both break the rule that the flags end exactly where the value
  // does.
  EXPECT_FALSE(decode(1, 1, v + "x"));
  EXPECT_FALSE(decode(1, 1, v.substr(0, v.size() - 1)));
  std::string v2 = v;
  v2[0] = 2;
  EXPECT_FALSE(decode(1, 1, v2));
  EXPECT_FALSE(decode(1, 1, v.substr(0, 2)));
  // The byte FF occurs in no valid UTF-8 text, so the mailbox name is refused.
  EXPECT_FALSE(decode(1, 1, encode("\xFF", "", "")));
  // Lengths that point past the end.
  std::string big_meta = encode("A", "", "");
  // With a one-byte name the metadata length sits at bytes 4 to 7, so this makes it 0x007f0000, or
  // 8323072, with only 4 bytes left in the value.
  big_meta[5] = '\x7f';
  EXPECT_FALSE(decode(1, 1, big_meta));
}

TEST(Undelete, LongMailboxNamesAreCut) {
  auto v = encode(std::string(2000, 'n'), "", "");
  // Decoding works because the length field holds the cut size of 1024, not 2000.
  auto d = decode(0, 0, v);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mailbox.size(), 1024u);
}

TEST(Undelete, Handles) {
  Deleted d{"INBOX", "", "", 5, 42};
  EXPECT_EQ(d.handle(), "0000000000000005-000000000000002a");
  auto p = Deleted::parse_handle("0000000000000005-000000000000002a");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::pair<std::uint64_t, std::uint64_t>{5, 42}));
  EXPECT_EQ(Deleted::parse_handle("0000000000000005-000000000000002A"), p);
  EXPECT_EQ(Deleted::parse_handle("FFFFFFFFFFFFFFFF-0000000000000000")->first,
            std::numeric_limits<std::uint64_t>::max());
  // The last two have the right length and a dash at index 16, so only the hex digit check can
  // refuse them.
  for (const char* bad : {"000000000000005-000000000000002a", "00000000000000005-000000000000002a",
                          "0000000000000005-000000000000002a0", "00000000000000050000000000000002a",
                          "000000000000005--000000000000002a", "000000000000000g-000000000000002a",
                          "0000000000000005-00000000000002a-"}) {
    EXPECT_FALSE(Deleted::parse_handle(bad)) << bad;
  }
}

TEST(Undelete, SizeAndSuffix) {
  // The 32 filler bytes put the size at offset 32, where size() reads it; one byte less than 40 in
  // all gives 0.
  std::string meta(32, 'b');
  core::put_be64(meta, 777);
  EXPECT_EQ((Deleted{"", meta, "", 0, 0}).size(), 777u);
  EXPECT_EQ((Deleted{"", meta.substr(0, 39), "", 0, 0}).size(), 0u);
  auto s = split_suffix(core::be64(5) + core::be64(42));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::pair<std::uint64_t, std::uint64_t>{5, 42}));
  EXPECT_FALSE(split_suffix(std::string(15, 'x')));
  EXPECT_FALSE(split_suffix(std::string(17, 'x')));
}

}  // namespace
}  // namespace mirvak::store::undelete
