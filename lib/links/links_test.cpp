/*
 * Pins down the text forms and the pure rules of links without opening a database: tokens, record
 * JSON, piece digests, link states, times and hex. Most cases go through a pair of functions that
 * undo each other, such as `to_json` and `parse_record`, or `link_pieces` and `blob_pieces`, and
 * compare the result with the start. Tables of accepted and refused input then fix the edges of
 * each reader. The exact strings and numbers matter, because stored records and links already
 * handed out depend on them. The tests share no state and can run in any order.
 */
#include "links/links.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/bytes.hpp"
#include "core/crypto.hpp"

namespace mirvak::links {
namespace {

TEST(Token, GenerationAndParsing) {
  std::array<std::uint8_t, 16> zero{};
  // The value zero still gives all 26 characters: every digit is 0, which is written as 'a', and
  // leading zeros are not dropped.
  EXPECT_EQ(Token::from_bytes(zero).text(), std::string(26, 'a'));
  std::array<std::uint8_t, 16> ones;
  // The largest value, 2^128 - 1, needs all 26 base 31 digits, since 31^25 is below 2^128 and
  // 31^26 is above it.
  ones.fill(0xff);
  const std::string max = Token::from_bytes(ones).text();
  EXPECT_EQ(max.size(), 26u);
  EXPECT_NE(max.back(), 'a');  // 31^25 < 2^128: the last digit is not padding

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const Token t = Token::generate();
    ASSERT_EQ(t.text().size(), 26u);
    for (char c : t.text()) ASSERT_NE(Token::kAlphabet.find(c), std::string_view::npos) << t.text();
    // A generated token must come through the parser unchanged, or the digest taken from a visited
    // address would differ from the stored link id.
    auto back = Token::parse(t.text());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text(), t.text());
    seen.insert(t.text());
  }
  EXPECT_EQ(seen.size(), 200u);

  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Each text is reduced to its ASCII letters and digits before its length is judged. The two
  // bytes of the accented letter do not count, so that text stays at 15 and is refused, while 70
  // letters are cut to 64 and accepted.
  const Case cases[] = {
      {"ABCDEFGHJKMNPQRS", "abcdefghjkmnpqrs"},
      {"abcd-efgh jkmn.pqrs", "abcdefghjkmnpqrs"},
      {"abcdefghjkmnpqr", std::nullopt},  // 15 letters
      {"abcdefghjkmnpqr\xc3\xa9", std::nullopt},
      {"iiiiiiiiiiiiiiii", "iiiiiiiiiiiiiiii"},  // outside the alphabet: kept, matches nothing
      {std::string(70, 'b'), std::string(64, 'b')},
      {"..", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Token::parse(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->text(), *c.want);
    }
  }
  // The link id is the digest of the label and the characters.
  auto t = Token::parse("abcdefghjkmnpqrs").value();
  const std::string digest = core::sha256(std::string(kTokenLabel) + "abcdefghjkmnpqrs");
  EXPECT_EQ(hex(t.hash()), core::hex_encode(digest));
  // Case and separators fall away before hashing, so a token retyped in capitals with dashes still
  // finds the same link.
  EXPECT_EQ(Token::parse("ABCD-EFGH-JKMN-PQRS")->hash(), t.hash());
  EXPECT_EQ(kTokenLabel.size(), 14u);
}

TEST(LinkRecord, JsonFormAndStrictReading) {
  LinkRecord r = new_record("t1", "a@x.test", std::string(64, 'c'), "f.pdf", "application/pdf", 7, 0);
  // A lifetime of 0 seconds is raised to the minimum of 60, which is 60000 ms.
  EXPECT_EQ(r.expires_ms - r.created_ms, 60000);
  EXPECT_EQ(new_record("t", "o", "", "", "", 0, -5).expires_ms - new_record("t", "o", "", "", "", 0, -5).created_ms,
            60000);
  // 400 days are cut to 365: 365 * 86400 * 1000 = 31536000000 ms.
  LinkRecord long_lived = new_record("t", "o", "", "", "", 0, 400LL * 86400);
  EXPECT_EQ(long_lived.expires_ms - long_lived.created_ms, 31536000000LL);

  // Fixed times replace the clock's, so that the whole JSON text can be compared.
  r.created_ms = 1;
  r.expires_ms = 2;
  EXPECT_EQ(to_json(r),
            "{\"tenant\":\"t1\",\"owner\":\"a@x.test\",\"blob_sha_hex\":\"" + std::string(64, 'c') +
                "\",\"filename\":\"f.pdf\",\"content_type\":\"application/pdf\",\"size\":7,\"created_ms\":1,"
                "\"expires_ms\":2,\"revoked\":false,\"revoked_ms\":null,\"reclaimed_ms\":null,"
                "\"expiry_notified\":false,\"downloads\":0,\"max_downloads\":null,\"av\":null,\"password_phc\":null,"
                "\"pieces\":null}");
  r.with_av(AvVerdict::clean("ClamAV 1.0", 27000, 5));
  r.max_downloads = 3;
  auto back = parse_record(to_json(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  // The members a record cannot do without, except "size", which each case adds in its own form.
  const std::string base =
      "\"tenant\":\"t\",\"owner\":\"o\",\"blob_sha_hex\":\"h\",\"filename\":\"f\",\"content_type\":\"c\","
      "\"created_ms\":1,\"expires_ms\":2,\"revoked\":false,\"expiry_notified\":false,\"downloads\":0";
  struct Case {
    std::string text;
    bool reads;
  };
  // The object cases cover unknown, repeated, missing and wrongly typed members and trailing text.
  // The array cases fix the accepted lengths: 14 values end at the download cap, 16 add the
  // verdict and password, 17 add the pieces. 13 values are too few and 18 too many.
  const Case cases[] = {
      {"{" + base + ",\"size\":1}", true},
      {"{" + base + ",\"size\":1,\"extra\":[1,2]}", true},
      {" {" + base + ",\"size\":1}\n", true},
      {"{" + base + ",\"size\":1,\"size\":2}", false},
      {"{" + base + ",\"size\":-1}", false},
      {"{" + base + ",\"size\":1.5}", false},
      {"{" + base + "}", false},  // size missing
      {"{" + base + ",\"size\":1} x", false},
      {"[\"t\",\"o\",\"h\",\"f\",\"c\",1,1,2,false,null,null,false,0,null]", true},
      {"[\"t\",\"o\",\"h\",\"f\",\"c\",1,1,2,false,null,null,false,0,null,null,\"$argon2id$x\"]", true},
      {"[\"t\",\"o\",\"h\",\"f\",\"c\",1,1,2,false,null,null,false,0,null,null,null,{\"size\":1,\"sha256\":[]}]",
       true},
      {"[\"t\",\"o\",\"h\",\"f\",\"c\",1,1,2,false,null,null,false,0,null,null,null,null,null]", false},
      {"{" + base + ",\"size\":1,\"pieces\":{\"size\":1}}", false},  // no digests
      {"[\"t\",\"o\",\"h\",\"f\",\"c\",1,1,2,false,null,null,false,0]", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_record(c.text).has_value(), c.reads) << c.text;
  // A record without "expiry_notified" is refused; one without the
  // optional members reads with none for each.
  std::string no_notified = "{" + base + ",\"size\":1}";
  // 24 is the length of the member with its quotes, colon, value and comma, so what remains is
  // still valid JSON and the refusal comes from the missing member alone.
  no_notified.replace(no_notified.find("\"expiry_notified\":false,"), 24, "");
  EXPECT_FALSE(parse_record(no_notified));
  auto minimal = parse_record("{" + base + ",\"size\":1}");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->av || minimal->max_downloads || minimal->password_phc || minimal->revoked_ms ||
               minimal->pieces);
}

// The piece digests a record keeps: written and read back, turned into the
// blob store's table of the record's size; a record without them (stored
// before they existed) or with a table that does not fit its size gives
// none, so that its file is checked whole.
TEST(LinkRecord, PieceDigests) {
  // 5242883 bytes make 20 full pieces of 262144 and a last one of 3 bytes, hence the 21 digests
  // expected below.
  const std::string body(5 * 1048576 + 3, 'p');
  const store::BlobPieces pieces = store::pieces_of(body);
  LinkRecord r = new_record("t1", "a@x.test", store::BlobId::for_bytes(body).hex(), "f.bin", "application/x", body.size(),
                            3600);
  EXPECT_FALSE(blob_pieces(r));
  r.pieces = link_pieces(pieces);
  ASSERT_EQ(r.pieces->sha256.size(), 21u);
  EXPECT_EQ(r.pieces->size, 262144u);
  EXPECT_EQ(r.pieces->sha256[0], store::BlobId::for_bytes(body.substr(0, 262144)).hex());
  auto back = parse_record(to_json(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  EXPECT_EQ(blob_pieces(*back), pieces);

  // A record as an earlier version wrote it: no "pieces" member.
  std::string old = to_json(r);
  // "pieces" is the last member written, so cutting from its comma to the end and closing the
  // brace leaves a complete object.
  old.replace(old.find(",\"pieces\":"), std::string::npos, "}");
  auto earlier = parse_record(old);
  ASSERT_TRUE(earlier);
  EXPECT_FALSE(earlier->pieces);
  EXPECT_FALSE(blob_pieces(*earlier));

  struct Case {
    const char* name;
    std::function<void(LinkRecord&)> change;
  };
  // Each change breaks one condition for a usable table. Adding 1048576 to the size, for example,
  // calls for 25 pieces where the record still has 21 digests.
  const Case unfit[] = {
      {"a digest missing", [](LinkRecord& x) { x.pieces->sha256.pop_back(); }},
      {"a digest too many", [](LinkRecord& x) { x.pieces->sha256.push_back(std::string(64, 'a')); }},
      {"another size", [](LinkRecord& x) { x.size += 1048576; }},
      {"no piece size", [](LinkRecord& x) { x.pieces->size = 0; }},
      {"not hex", [](LinkRecord& x) { x.pieces->sha256[2] = std::string(64, 'g'); }},
      {"short digest", [](LinkRecord& x) { x.pieces->sha256[2].pop_back(); }},
  };
  for (const auto& c : unfit) {
    // A fresh copy for each case keeps one change from hiding the effect of the next.
    LinkRecord x = r;
    c.change(x);
    EXPECT_FALSE(blob_pieces(x)) << c.name;
  }
}

// The conditions pile up on one record and are never taken back, so each new answer shows which
// state wins over those already true.
TEST(LinkRecord, StateOrder) {
  LinkRecord r;
  r.expires_ms = 1000;
  EXPECT_EQ(state_at(r, 999), LinkState::Live);
  // The expiry time itself already counts as expired; the last live millisecond is 999.
  EXPECT_EQ(state_at(r, 1000), LinkState::Expired);
  r.reclaimed_ms = 5;
  EXPECT_EQ(state_at(r, 999), LinkState::Reclaimed);
  r.max_downloads = 1;
  r.downloads = 1;
  // At 2000 the record is expired, reclaimed and used up (1 of 1) at once, and exhausted is
  // reported ahead of the other two.
  EXPECT_EQ(state_at(r, 2000), LinkState::Exhausted);
  r.revoked = true;
  EXPECT_EQ(state_at(r, 2000), LinkState::Revoked);
  EXPECT_EQ(state_name(LinkState::Revoked), "revoked");
}

TEST(LinkText, TimesHexAndErrors) {
  EXPECT_EQ(iso8601(0), "1970-01-01T00:00:00Z");
  // Times before the epoch round down, not towards zero: -1 ms belongs to the last second of 1969.
  EXPECT_EQ(iso8601(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(iso8601(86399999), "1970-01-01T23:59:59Z");
  EXPECT_EQ(iso8601(1803859200000), "2027-03-01T00:00:00Z");
  EXPECT_EQ(iso8601(951782400000), "2000-02-29T00:00:00Z");
  EXPECT_TRUE(hex32(std::string(64, 'A')));
  EXPECT_FALSE(hex32(std::string(63, 'a')));
  EXPECT_FALSE(hex32(std::string(65, 'a')));
  EXPECT_FALSE(hex32(std::string(63, 'a') + "g"));
  // Either case is read but lower case is written, so an id has one text form.
  EXPECT_EQ(hex(*hex32(std::string(64, 'F'))), std::string(64, 'f'));
  EXPECT_EQ(LinkError::not_found().to_string(), "no such link");
  EXPECT_EQ(LinkError::malformed().to_string(), "malformed link record");
  EXPECT_EQ(LinkError::store(store::StoreError::fdb("x")).to_string(), "store: fdb: x");
}

}  // namespace
}  // namespace mirvak::links
