/*
 * Tests the byte codecs, the hashing and random helpers, the OpenSSL error text and the clocks.
 * Expected values come from published vectors, from OpenSSL's own HMAC, or from encoding and
 * decoding the same data. The tests share no fixture; the error test alone depends on OpenSSL's
 * per-thread error queue, and empties it first.
 */
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/time.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

namespace mirvak::core {
namespace {

using namespace std::string_literals;

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(hex_encode(""), "");
  // The s suffix keeps the length of the literal. As a plain const char* it would end at its first
  // byte, which is zero.
  EXPECT_EQ(hex_encode("\x00\x0f\xab\xff"s), "000fabff");
  EXPECT_EQ(hex_decode("000FabfF").value(), "\x00\x0f\xab\xff"s);
  // "0" and " 00" fail on their odd length, before any character is looked at; the others have an
  // even length and fail on a character that is no hex digit.
  for (const char* bad : {"0", "0g", "zz", " 00", "0x00"}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

// One input with the two text forms it is checked against, each in both directions.
struct B64Case {
  std::string raw;
  std::string std_padded;
  std::string url_unpadded;
};

TEST(Base64, Rfc4648VectorsAndAlphabets) {
  // Lengths 0 to 6 reach each remainder modulo 3 at least twice. The last row splits into the
  // values 62, 63, 62, 63, the only two on which the alphabets differ.
  std::vector<B64Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf"s, "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.std_padded);
    EXPECT_EQ(base64_encode(c.raw, Base64::Url, Padding::Without), c.url_unpadded);
    EXPECT_EQ(base64_decode(c.std_padded).value(), c.raw);
    EXPECT_EQ(base64_decode(c.url_unpadded, Base64::Url, Padding::Without).value(), c.raw);
  }
}

TEST(Base64, RefusesMalformedText) {
  // Alphabet and padding belong to each case because the same text can be valid under another
  // pair: "Zg" is refused here with padding but is good without it.
  struct Bad {
    const char* text;
    Base64 alphabet;
    Padding padding;
  };
  // In "Zh==" the h is 33, binary 100001, whose low four bits are left over and not zero. In
  // "Zm9=" the 9 is 61, binary 111101, which leaves 01. "Zm9v\n" has five characters, so its
  // length refuses it before the newline is looked up.
  for (const auto& b : std::vector<Bad>{
           {"Zg=", Base64::Standard, Padding::With},     // length not a multiple of 4
           {"Zg", Base64::Standard, Padding::With},      // padding missing
           {"Zg==", Base64::Standard, Padding::Without}, // padding where none is allowed
           {"Z===", Base64::Standard, Padding::With},    // too much padding
           {"Zh==", Base64::Standard, Padding::With},    // non-zero trailing bits
           {"Zm9=", Base64::Standard, Padding::With},    // non-zero trailing bits
           {"-_-_", Base64::Standard, Padding::With},    // URL alphabet in standard text
           {"+/+/", Base64::Url, Padding::Without},      // standard alphabet in URL text
           {"Zm9v\n", Base64::Standard, Padding::Without},
           {"Z", Base64::Url, Padding::Without},         // impossible length
       }) {
    EXPECT_FALSE(base64_decode(b.text, b.alphabet, b.padding)) << b.text;
  }
}

TEST(Integers, BigAndLittleEndian) {
  EXPECT_EQ(be64(0x0102030405060708ULL), "\x01\x02\x03\x04\x05\x06\x07\x08"s);
  EXPECT_EQ(le64(0x0102030405060708ULL), "\x08\x07\x06\x05\x04\x03\x02\x01"s);
  EXPECT_EQ(be32(0xA0B0C0D0u), "\xa0\xb0\xc0\xd0"s);
  std::string s;
  put_be16(s, 0x1234);
  put_le32(s, 0x11223344u);
  // Both writers append to the same string: two big-endian bytes, then four little-endian ones.
  EXPECT_EQ(s, "\x12\x34\x44\x33\x22\x11"s);
  EXPECT_EQ(get_be16(s).value(), 0x1234);
  // The reader starts at the front of its view, so the two bytes of the first field are skipped by
  // hand.
  EXPECT_EQ(get_le32(std::string_view(s).substr(2)).value(), 0x11223344u);
  EXPECT_EQ(get_be64(be64(~0ULL)).value(), ~0ULL);
  EXPECT_EQ(get_le64(le64(42)).value(), 42u);
  EXPECT_FALSE(get_be64("\x01\x02"));
  EXPECT_FALSE(get_le32("abc"));
  // Byte order equals numeric order for big-endian keys.
  EXPECT_LT(be64(255), be64(256));
  // These differ only in the last byte, 0 against 1, while 255 and 256 above are decided one byte
  // earlier, where 0 is less than 1.
  EXPECT_LT(be64(1ULL << 40), be64((1ULL << 40) + 1));
}

TEST(Integers, LittleEndianCounterOfAnyWidth) {
  EXPECT_EQ(le_counter(""), 0u);
  EXPECT_EQ(le_counter("\x05"), 5u);
  EXPECT_EQ(le_counter("\x01\x01"), 257u);
  // Ten bytes: the value fills the first eight, and the two 0xFF bytes after them must not count.
  EXPECT_EQ(le_counter(le64(123456789) + "\xff\xff"), 123456789u);
}

TEST(Crypto, KnownDigestsAndMacs) {
  EXPECT_EQ(hex_encode(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_encode(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // The message is 56 bytes; with SHA-1's 0x80 byte and 8-byte length it needs 65, one more than a
  // block holds.
  EXPECT_EQ(hex_encode(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),  // two blocks
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 4231 test cases 1, 6 and 7: a short key, and keys longer than a
  // block (hashed first) with short and long data.
  const std::string long_key(131, '\xaa');
  struct Mac {
    std::string key, data, hex;
  };
  for (const auto& c : std::vector<Mac>{
           {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
           {long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
           {long_key,
            "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
            "be hashed before being used by the HMAC algorithm.",
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"}})
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.hex) << c.data;
  // Keys and data of every size around the block, against OpenSSL's own HMAC.
  for (std::size_t key_size : {0, 1, 31, 32, 63, 64, 65, 128})
    for (std::size_t data_size : {0, 1, 55, 56, 64, 119, 1000}) {
      // Key sizes 64 and 65 sit on either side of the switch from using the key as it is to
      // hashing it. Data sizes 55 and 56 do the same for padding: 55 + 9 fills a 64-byte block
      // exactly, while 56 + 9 needs another.
      std::string key(key_size, '\0'), data(data_size, '\0');
      // The odd multipliers make any 256 neighbouring bytes all different, so a dropped or swapped
      // byte changes the input.
      for (std::size_t i = 0; i < key_size; ++i) key[i] = static_cast<char>(i * 7 + 1);
      for (std::size_t i = 0; i < data_size; ++i) data[i] = static_cast<char>(i * 13 + 5);
      unsigned char want[EVP_MAX_MD_SIZE];
      unsigned int want_size = 0;
      ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), want, &want_size),
                nullptr);
      EXPECT_EQ(hmac_sha256(key, data), std::string(reinterpret_cast<char*>(want), want_size))
          << key_size << " " << data_size;
    }
  // RFC 2202 test case 2.
  EXPECT_EQ(hex_encode(hmac_sha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // The digest depends on the joined bytes, not on where the updates split them.
  Sha256 inc;
  inc.update("a");
  inc.update("bc");
  EXPECT_EQ(inc.finish(), sha256("abc"));
}

TEST(Crypto, RandomAndConstantTimeCompare) {
  auto a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two independent 32-byte draws are equal with a chance of one in 2^256, so this does not fail
  // by luck.
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  // The first pair differs only in its last character, so the whole length must be compared; the
  // second differs in length alone.
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret!"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

// The oldest queued error is the one told, and none is left behind to be
// told for a later failure.
TEST(Crypto, OpenSslErrorTellsTheOldestAndEmptiesTheQueue) {
  // Errors queued earlier on this thread would otherwise be told in place of the fallback.
  ERR_clear_error();
  EXPECT_EQ(openssl_error("nothing queued"), "nothing queued");
  // Raised in this order, "no start line" is the older entry and the one expected back.
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  ERR_raise(ERR_LIB_PEM, PEM_R_BAD_END_LINE);
  const std::string told = openssl_error("nothing queued");
  EXPECT_NE(told.find("no start line"), std::string::npos) << told;
  EXPECT_EQ(told.find("bad end line"), std::string::npos) << told;
  EXPECT_EQ(ERR_peek_error(), 0u);
  // The fallback again shows that the second error was dropped, not kept for the next call.
  EXPECT_EQ(openssl_error("nothing queued"), "nothing queued");
}

TEST(Time, ClocksAgree) {
  auto ms = now_ms(), s = now_secs();
  EXPECT_GT(s, 1'700'000'000);
  // ms is read before s, so the second may turn between the two reads; a difference of 1 is
  // allowed for that.
  EXPECT_LE(s - ms / 1000, 1);
  auto start = mono_now();
  EXPECT_GE(elapsed_ms(start), 0);
  EXPECT_LE(mono_ms() - mono_ms(), 0);
}

}  // namespace
}  // namespace mirvak::core
