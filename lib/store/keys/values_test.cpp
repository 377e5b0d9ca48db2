/*
 * Pins the byte layouts of the stored values and the edges at which their decoders start to
 * refuse. Expected bytes are written out as hex, so an encoder and decoder that changed together
 * would still fail here. Malformed inputs are mostly made by cutting or altering a good encoding,
 * or by encoding text that the decoder must reject. The token, text reader and clock tests cover
 * the remaining helpers.
 */
#include "store/keys/values.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"

namespace mirvak::store {
namespace {

std::string hex(std::string_view s) { return core::hex_encode(s); }

TEST(MessageMeta, RoundTripsFortyAndFortyEightBytes) {
  const BlobId blob = BlobId::for_bytes("hello");
  auto forty = encode_message_meta(blob, 1234, std::nullopt);
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(forty.substr(0, 32), blob.raw());
  // 1234 is 0x04d2, padded on the left to eight big-endian bytes.
  EXPECT_EQ(hex(forty.substr(32)), "00000000000004d2");
  auto m = decode_message_meta(forty);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (MessageMeta{blob, 1234, std::nullopt}));
  EXPECT_EQ(m->internal_date_or_epoch(), 0u);

  auto dated = encode_message_meta(blob, 1234, 1700000000);
  ASSERT_EQ(dated.size(), 48u);
  EXPECT_EQ(decode_message_meta(dated)->internal_date, 1700000000u);
}

TEST(MessageMeta, DecodeLengths) {
  const std::string dated = encode_message_meta(BlobId::for_bytes("x"), 9, 77);
  // One byte short of the mandatory blob and size.
  EXPECT_FALSE(decode_message_meta(dated.substr(0, 39)));
  // Seven of the eight date bytes: the partial date is dropped, yet the size before it still
  // decodes.
  auto short_date = decode_message_meta(dated.substr(0, 47));
  ASSERT_TRUE(short_date);
  EXPECT_FALSE(short_date->internal_date);
  EXPECT_EQ(short_date->size, 9u);
  // Two bytes past the date are ignored, not refused.
  auto longer = decode_message_meta(dated + "zz");
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->internal_date, 77u);
}

TEST(EmailChange, LayoutAndDecoding) {
  auto v = encode_email_change(kChangeCreated, "INBOX", 7);
  // One kind byte, five mailbox bytes, one separator and eight uid bytes give the 15 checked
  // below.
  EXPECT_EQ(hex(v), "01" + hex("INBOX") + "00" + "0000000000000007");
  EXPECT_EQ(v.size(), 15u);
  EXPECT_EQ(decode_email_change(v), (EmailChange{"INBOX", 1, 7}));
  // Ten bytes with byte 1 zero: an empty mailbox.
  auto empty = decode_email_change(encode_email_change(3, "", 9));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (EmailChange{"", 3, 9}));
  // Malformed: too short, no separator, invalid UTF-8.
  EXPECT_FALSE(decode_email_change(v.substr(0, 9)));
  std::string no_sep = v;
  // Index 15 - 9 = 6 is the separator, so only that byte differs from a valid entry.
  no_sep[v.size() - 9] = 'x';
  EXPECT_FALSE(decode_email_change(no_sep));
  EXPECT_FALSE(decode_email_change(encode_email_change(1, "\xFF", 1)));
}

TEST(AppendTokenValue, LayoutAndDecoding) {
  auto v = encode_append_token_value("Sent", 42);
  EXPECT_EQ(hex(v), hex("Sent") + "00" + "000000000000002a");
  auto d = decode_append_token_value(v);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::pair<std::string, std::uint64_t>{"Sent", 42}));
  EXPECT_EQ(decode_append_token_value(encode_append_token_value("", 1))->first, "");
  // The last eight bytes are the uid alone, with no room for a separator.
  EXPECT_FALSE(decode_append_token_value(v.substr(v.size() - 8)));
  // Nine bytes pass the length test, but the first one, where the separator belongs, is 'x'.
  EXPECT_FALSE(decode_append_token_value("x" + v.substr(v.size() - 8)));
  // 0xC3 opens a two-byte UTF-8 sequence that is never completed. The encoder writes it anyway;
  // the decoder refuses it.
  EXPECT_FALSE(decode_append_token_value(encode_append_token_value("\xC3", 1)));
}

TEST(AuditState, ExactlyNineBytesAndKnownStates) {
  auto v = encode_audit(kAuditBounced, 0x0102030405060708ULL);
  EXPECT_EQ(hex(v), "020102030405060708");
  EXPECT_EQ(decode_audit(v), (AuditState{2, 0x0102030405060708ULL}));
  EXPECT_FALSE(decode_audit(v.substr(0, 8)));
  EXPECT_FALSE(decode_audit(v + "x"));
  // The encoder does not check the state, so it can build the first value outside the known range.
  EXPECT_FALSE(decode_audit(encode_audit(4, 1)));
  EXPECT_EQ(decode_audit(encode_audit(kAuditQuarantined, 0))->state, 3);
}

TEST(ValidateToken, LengthFirstThenCharacters) {
  // '!' is 0x21 and '~' is 0x7E, the two ends of the allowed range; 200 bytes is the longest
  // length.
  EXPECT_TRUE(validate_token("!"));
  EXPECT_TRUE(validate_token("~"));
  EXPECT_TRUE(validate_token(std::string(200, 'a')));
  struct Refusal {
    std::string token;
    const char* text;
  };
  // The 201 spaces break both rules and must report the length, which shows that it is checked
  // first. The token with a zero byte passes its length of 3 explicitly, because a plain literal
  // would end at the zero.
  const Refusal refusals[] = {
      {"", "append token length 0 (allowed 1..=200)"},
      {std::string(201, 'a'), "append token length 201 (allowed 1..=200)"},
      {std::string(201, ' '), "append token length 201 (allowed 1..=200)"},
      {"a b", "append token must be printable ASCII without spaces"},
      {"a\x7F", "append token must be printable ASCII without spaces"},
      {"caf\xC3\xA9", "append token must be printable ASCII without spaces"},
      {std::string("a\0b", 3), "append token must be printable ASCII without spaces"},
  };
  for (const auto& r : refusals) {
    auto e = validate_token(r.token);
    ASSERT_FALSE(e) << r.token;
    EXPECT_EQ(e.error().kind(), StoreError::Kind::Invalid);
    EXPECT_EQ(e.error().text(), r.text);
  }
}

TEST(TakeStr, ReadsAndAdvancesOnlyOnSuccess) {
  // Two fields, "abc" and an empty one, then unrelated bytes. The prefixes are built with an
  // explicit length because they contain zero bytes.
  std::string buf = std::string("\x00\x03", 2) + "abc" + std::string("\x00\x00", 2) + "rest";
  std::string_view cur = buf;
  EXPECT_EQ(take_str(cur), "abc");
  // An empty field is a success holding "", distinct from nullopt, and still consumes its two
  // prefix bytes.
  EXPECT_EQ(take_str(cur), "");
  EXPECT_EQ(cur, "rest");

  // The prefix promises 3 bytes but only 2 follow; the unchanged size below shows that not even
  // the prefix was consumed.
  std::string shortfield = std::string("\x00\x03", 2) + "ab";
  std::string_view c2 = shortfield;
  EXPECT_FALSE(take_str(c2));
  EXPECT_EQ(c2.size(), shortfield.size());
  // Half a length prefix.
  std::string_view one = "\x01";
  EXPECT_FALSE(take_str(one));
  EXPECT_EQ(one.size(), 1u);
  // The length is right here and only the text is bad, so this reaches the UTF-8 check.
  std::string bad = std::string("\x00\x01", 2) + "\xFF";
  std::string_view c3 = bad;
  EXPECT_FALSE(take_str(c3));
  EXPECT_EQ(c3.size(), 3u);
}

TEST(NowSecs, FollowsTheWallClock) {
  auto a = now_secs();
  // Only a lower bound, so the test does not depend on the exact time; it would catch a clock
  // returning 0.
  EXPECT_GT(a, 1'600'000'000u);
}

}  // namespace
}  // namespace mirvak::store
