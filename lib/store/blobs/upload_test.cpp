/*
 * Tests the stored form of UploadRecord: the exact text written, what the reader accepts and
 * refuses, and the conversion of the hex digest to a BlobId. The tests start from staged_record or
 * from a shared string of valid members, so each case differs only in the point it checks.
 */
#include "store/blobs/upload.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::store {
namespace {

UploadRecord staged_record() {
  return UploadRecord{"t1", "a1", "up/1:x", BlobId::for_bytes("abc").hex(), 3, "text/plain",
                      1700000000000, 0, std::nullopt, std::nullopt};
}

TEST(UploadRecord, WritesTenMembersInOrderAndReadsBack) {
  UploadRecord r = staged_record();
  std::string text = upload_record_json(r);
  // Compares the whole text, so a change of member order, spacing or the null for an absent time
  // fails here even if the reader would still accept it.
  EXPECT_EQ(text,
            "{\"tenant\":\"t1\",\"account\":\"a1\",\"id\":\"up/1:x\",\"blob_sha_hex\":\"" +
                r.blob_sha_hex +
                "\",\"size\":3,\"content_type\":\"text/plain\",\"created_ms\":1700000000000,"
                "\"refs\":0,\"referenced_ms\":null,\"reclaimed_ms\":null}");
  auto back = parse_upload_record(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);

  // Extremes for the round trip: the largest 64-bit count, times before the epoch, and a quote, a
  // backslash and a newline that must be escaped.
  r.refs = 18446744073709551615u;
  r.referenced_ms = -5;
  r.created_ms = -1;
  r.content_type = "a\"b\\c\n";
  auto again = parse_upload_record(upload_record_json(r));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, r);
}

TEST(UploadRecord, ReaderAcceptsAndRefuses) {
  const std::string sha = BlobId::for_bytes("abc").hex();
  // Leaves out size and refs, so that each case can supply them, omit them, repeat them or give
  // them a bad value.
  const std::string core_members = "\"tenant\":\"t\",\"account\":\"a\",\"id\":\"i\",\"blob_sha_hex\":\"" +
                                   sha + "\",\"content_type\":\"x\",\"created_ms\":5";
  struct Case {
    std::string text;
    bool readable;
  };
  std::vector<Case> cases = {
      {"{" + core_members + ",\"size\":1,\"refs\":0}", true},  // optional members left out
      {"{\"refs\":0,\"size\":1," + core_members + ",\"extra\":{\"any\":[1,2]}} \r\n\t", true},
      {"{" + core_members + ",\"size\":18446744073709551615,\"refs\":2,\"referenced_ms\":-3}", true},
      {"[\"t\",\"a\",\"i\",\"" + sha + "\",1,\"x\",5,0,null,null]", true},
      {"{" + core_members + ",\"size\":1}", false},                        // no refs
      {"{" + core_members + ",\"size\":1,\"size\":1,\"refs\":0}", false},  // twice
      {"{" + core_members + ",\"size\":-1,\"refs\":0}", false},
      {"{" + core_members + ",\"size\":1.5,\"refs\":0}", false},
      {"{" + core_members + ",\"size\":\"1\",\"refs\":0}", false},
      {"{" + core_members + ",\"size\":18446744073709551616,\"refs\":0}", false},
      {"{" + core_members + ",\"size\":1,\"refs\":0} x", false},
      {"[\"t\",\"a\",\"i\",\"" + sha + "\",1,\"x\",5,0,null]", false},  // nine values
      {"\"not a record\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_upload_record(c.text).has_value(), c.readable) << c.text;
  // The first case omits both optional times, which must read as none and not as zero.
  auto r = parse_upload_record(cases[0].text);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->referenced_ms);
  EXPECT_FALSE(r->reclaimed_ms);
}

TEST(UploadRecord, ShaSpellsTheBlobId) {
  UploadRecord r = staged_record();
  EXPECT_EQ(r.sha(), BlobId::for_bytes("abc"));
  for (auto& c : r.blob_sha_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(r.sha(), BlobId::for_bytes("abc"));
  // Wrong lengths on either side of 64, then two strings of exactly 64 bytes that pass the length
  // check and fail on a digit: one ends in "g", the other in a two-byte character (62 + 2).
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                          std::string(62, 'a') + "\xc3\xa9"}) {
    r.blob_sha_hex = bad;
    EXPECT_FALSE(r.sha()) << bad;
  }
}

}  // namespace
}  // namespace mirvak::store
