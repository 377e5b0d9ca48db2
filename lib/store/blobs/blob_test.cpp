/*
 * Pins down the text the blob store shows to the outside without touching any storage: how a
 * digest becomes an object key, how settings are taken from the environment, and how errors print.
 * The configuration test changes the process-wide environment, so it runs in a fixture that clears
 * the variables around it. The other tests share no state.
 */
#include "store/blobs/blob.hpp"
#include "store/error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace mirvak::store {
namespace {

using namespace std::string_literals;

TEST(BlobId, DigestTextFormAndObjectKey) {
  BlobId abc = BlobId::for_bytes("abc");
  EXPECT_EQ(abc.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc.object_key(),
            "blobs/ba/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  BlobId empty = BlobId::for_bytes("");
  EXPECT_EQ(empty.object_key().substr(0, 9), "blobs/e3/");
  // The length is the same for every body: 6 for "blobs/", 2 hex digits, a slash and 64 hex digits
  // make 73.
  EXPECT_EQ(empty.object_key().size(), 73u);
  EXPECT_NE(BlobId::for_bytes("abd"), abc);
  EXPECT_EQ(BlobId::from_raw(abc.raw()), abc);
  EXPECT_EQ(BlobId::from_hex(abc.hex()), abc);
  std::string upper = abc.hex();
  // The cast to unsigned char matters because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(BlobId::from_hex(upper), abc);
  EXPECT_FALSE(BlobId::from_raw("short"));
  // One digit short (63), one too many (65), then the right length with a last character that is
  // not hex.
  EXPECT_FALSE(BlobId::from_hex(abc.hex().substr(1)));
  EXPECT_FALSE(BlobId::from_hex(abc.hex() + "0"));
  EXPECT_FALSE(BlobId::from_hex(std::string(63, 'a') + "g"));
}

// Clearing before each test keeps variables of the calling shell out of the defaults; clearing
// after keeps overrides from reaching later tests.
class BlobConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : {"MIRVAK_S3_ENDPOINT", "MIRVAK_S3_REGION", "MIRVAK_S3_BUCKET",
                          "MIRVAK_S3_ACCESS_KEY", "MIRVAK_S3_SECRET_KEY"})
      ::unsetenv(v);
  }
};

TEST_F(BlobConfigEnv, DefaultsAndOverrides) {
  BlobConfig dev = BlobConfig::dev();
  BlobConfig c = BlobConfig::from_env();
  EXPECT_EQ(c.endpoint, dev.endpoint);
  EXPECT_EQ(c.region, "us-east-1");
  EXPECT_EQ(c.bucket, "mirvak-blobs");

  ::setenv("MIRVAK_S3_BUCKET", "other", 1);
  ::setenv("MIRVAK_S3_REGION", "", 1);                 // empty keeps the default
  ::setenv("MIRVAK_S3_ACCESS_KEY", " key ", 1);        // used with its blanks
  ::setenv("MIRVAK_S3_SECRET_KEY", "bad\xff\xfe", 1);  // not UTF-8: ignored
  // Each variable falls back on its own: the rejected secret key returns to the dev value while
  // the access key beside it is kept.
  c = BlobConfig::from_env();
  EXPECT_EQ(c.bucket, "other");
  EXPECT_EQ(c.region, "us-east-1");
  EXPECT_EQ(c.endpoint, dev.endpoint);
  EXPECT_EQ(c.access_key, " key ");
  EXPECT_EQ(c.secret_key, dev.secret_key);
  ::setenv("MIRVAK_S3_SECRET_KEY", "s\xc3\xa9kr", 1);
  // The octets c3 a9 are one well-formed UTF-8 character, so a value need not be ASCII to be
  // taken.
  EXPECT_EQ(BlobConfig::from_env().secret_key, "s\xc3\xa9kr");
}

TEST(StoreError, DisplayTexts) {
  EXPECT_EQ(StoreError::too_large(70000, 65536).to_string(),
            "object too large: 70000 bytes exceeds the 65536-byte limit");
  // The display text leaves out the permanent flag; only debug() shows it.
  EXPECT_EQ(StoreError::policy(false, "451 4.3.2 x").to_string(), "451 4.3.2 x");
  EXPECT_EQ(StoreError::invalid("a write fence is already installed").to_string(),
            "invalid argument: a write fence is already installed");
  EXPECT_EQ(StoreError::blob("service error").to_string(), "blob: service error");
  EXPECT_EQ(StoreError::corruption("blob sha256 00").to_string(),
            "corruption detected: blob sha256 00");
  EXPECT_EQ(StoreError::fdb("x").to_string(), "fdb: x");
  EXPECT_EQ(StoreError::policy(true, "t").debug(), "Policy { permanent: true, text: \"t\" }");
  EXPECT_EQ(StoreError::too_large(1, 2).debug(), "TooLarge { size: 1, max: 2 }");
}

}  // namespace
}  // namespace mirvak::store
