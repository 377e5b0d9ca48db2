/*
 * Tests hex parsing, loading from a file, and sealing and opening through the public functions of
 * MasterKey. Refusals are listed in tables, and one loop per table compares the error kind and the
 * full message. The messages are spelled out here, so a change of wording in the implementation
 * fails these tests.
 */
#include "admin/dkimkeys/master_key.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kv/testing/kv_testing.hpp"

namespace mirvak::admin {
namespace {

const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Throws because gtest's ASSERT macros work only in functions returning void; gtest reports the
// exception as a failure of the running test.
MasterKey key(const std::string& hex = kHex) {
  auto k = MasterKey::from_hex(hex);
  if (!k) throw std::runtime_error(k.error().to_string());
  return *k;
}

TEST(MasterKey, HexFormsAndTheirRefusals) {
  std::string upper = kHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(MasterKey::from_hex(kHex + "\n"));
  EXPECT_TRUE(MasterKey::from_hex("  " + upper + " \t"));
  struct Case {
    std::string text;
    std::string error;
  };
  // 66 digits decode to 33 bytes. In "0x..." the 0 is a valid digit, so the x at position 1 is the
  // one refused. The last text has 4 + 1 + 59 = 64 characters, so it passes the length check and
  // fails on the inner space, which trimming does not reach.
  const Case cases[] = {
      {kHex.substr(0, 63), "master key unavailable: not hex: Odd number of digits"},
      {kHex + "ab", "master key unavailable: need 32 bytes (64 hex chars), got 33"},
      {"0x" + kHex.substr(0, 62), "master key unavailable: not hex: Invalid character 'x' at position 1"},
      {kHex.substr(0, 4) + " " + kHex.substr(4, 59), "master key unavailable: not hex: Invalid character ' ' at position 4"},
  };
  for (const auto& c : cases) {
    auto k = MasterKey::from_hex(c.text);
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error().kind(), KeyError::Kind::MasterUnavailable);
    EXPECT_EQ(k.error().to_string(), c.error);
  }
}

TEST(MasterKey, FromFile) {
  kv::testing::TempDir dir;
  const std::string path = dir.sub("master.key");
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before from_file reads it.
  std::ofstream(path) << kHex << "\n";
  auto k = MasterKey::from_file(path);
  ASSERT_TRUE(k);
  // The file's key opens what the same hex key sealed.
  auto sealed = key().seal("aad", "secret");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(k->open("aad", *sealed).value(), "secret");

  auto missing = MasterKey::from_file(dir.sub("absent"));
  ASSERT_FALSE(missing);
  // Only the beginning is compared, as the rest is the system's own error text.
  EXPECT_TRUE(missing.error().to_string().starts_with("master key unavailable: " + dir.sub("absent") + ": "))
      << missing.error().to_string();
}

TEST(MasterKey, SealOpenRoundTripAndTampering) {
  const MasterKey k = key();
  auto empty = k.seal("a", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(k.open("a", *empty).value(), "");

  auto one = k.seal("a", "plain text");
  auto two = k.seal("a", "plain text");
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);  // fresh nonces
  EXPECT_EQ(one->size(), 10u + 28u);
  EXPECT_EQ(k.open("a", *one).value(), "plain text");
  EXPECT_EQ(k.open("a", *two).value(), "plain text");

  const std::string failed =
      "stored zone key did not decrypt (AEAD open failed (wrong master key, or a ciphertext moved between slots)); "
      "REFUSING to regenerate \u2014 check MIRVAK_DNS_MASTER_KEY_FILE before anything else";
  std::string flipped = *one;
  // Bytes 0 to 11 are the nonce, so index 15 is the fourth byte of ciphertext.
  flipped[15] ^= 0x01;
  std::string other_key_hex = kHex;
  other_key_hex[0] = '1';
  struct Case {
    std::string name;
    MasterKey key;
    std::string aad;
    std::string sealed;
    std::string error;
  };
  // 11 bytes cannot hold a nonce and get their own text; 20 bytes hold a nonce but not a tag as
  // well. The cut value has 37 bytes, so open takes 9 as ciphertext and reads the tag one byte too
  // early.
  const Case cases[] = {
      {"11 bytes", k, "a", one->substr(0, 11),
       "stored zone key did not decrypt (too short); REFUSING to regenerate \u2014 check "
       "MIRVAK_DNS_MASTER_KEY_FILE before anything else"},
      {"20 bytes", k, "a", one->substr(0, 20), failed},
      {"flipped byte", k, "a", flipped, failed},
      {"other aad", k, "b", *one, failed},
      {"other key", key(other_key_hex), "a", *one, failed},
      {"cut tag", k, "a", one->substr(0, one->size() - 1), failed},
  };
  for (const auto& c : cases) {
    auto r = c.key.open(c.aad, c.sealed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), KeyError::Kind::DecryptFailed) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace mirvak::admin
