/*
 * Pins down the credential cache and the failure record through their public calls. The cache's
 * settings are read from made-up environments, and its expiry and generation turnover are driven
 * by explicit instants, so no test sleeps. The record tests compare exact bytes, because stored
 * counters must stay readable.
 */
#include <gtest/gtest.h>

#include "auth/authfail.hpp"
#include "auth/cred_cache.hpp"

namespace mirvak::auth {
namespace {

using core::env::Source;

TEST(CredCache, Settings) {
  struct Case {
    Source::Map vars;
    std::optional<std::int64_t> secs;
    std::size_t per_generation;
  };
  // Blank, malformed and negative numbers fall back to the defaults, and so does a size of 0; a
  // lifetime of 0 gives no cache. The largest size saturates the byte budget at UINT64_MAX.
  const Case cases[] = {
      {{}, 300, 32768},
      {{{"MIRVAK_CRED_CACHE_SECS", ""}}, 300, 32768},
      {{{"MIRVAK_CRED_CACHE_SECS", "abc"}}, 300, 32768},
      {{{"MIRVAK_CRED_CACHE_SECS", "-5"}}, 300, 32768},
      {{{"MIRVAK_CRED_CACHE_SECS", "+"}}, 300, 32768},
      {{{"MIRVAK_CRED_CACHE_SECS", " 60 "}}, 60, 32768},
      {{{"MIRVAK_CRED_CACHE_SECS", "+60"}, {"MIRVAK_CRED_CACHE_MB", "1"}}, 60, 8192},
      {{{"MIRVAK_CRED_CACHE_MB", "0"}}, 300, 32768},
      {{{"MIRVAK_CRED_CACHE_MB", "x"}}, 300, 32768},
      {{{"MIRVAK_CRED_CACHE_MB", "18446744073709551615"}}, 300, static_cast<std::size_t>(UINT64_MAX / 128)},
      {{{"MIRVAK_CRED_CACHE_SECS", "0"}}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto cache = CredCache::from_env(Source(c.vars));
    ASSERT_EQ(cache.has_value(), c.secs.has_value());
    if (!cache) continue;
    EXPECT_EQ((*cache)->ttl().count(), *c.secs);
    EXPECT_EQ((*cache)->per_generation(), c.per_generation);
  }
}

TEST(CredCache, LifetimeAndGenerations) {
  CredCache cache(std::chrono::seconds(300), 2);
  const auto t0 = CredCache::Clock::now();
  cache.insert_at("$argon2id$a", "pw", t0);
  EXPECT_TRUE(cache.check_at("$argon2id$a", "pw", t0 + std::chrono::seconds(299)));
  // The lifetime's end is exclusive: an age of exactly 300 seconds is a miss.
  EXPECT_FALSE(cache.check_at("$argon2id$a", "pw", t0 + std::chrono::seconds(300)));
  EXPECT_FALSE(cache.check_at("$argon2id$b", "pw", t0));  // another stored hash
  EXPECT_FALSE(cache.check_at("$argon2id$a", "pw2", t0));
  EXPECT_NE(cache.token("$argon2id$a", "pw"), cache.token("$argon2id$b", "pw"));
  // Length-prefixed: moving bytes between the two parts changes the token.
  EXPECT_NE(cache.token("ab", "c"), cache.token("a", "bc"));

  cache.insert_at("h2", "pw", t0);  // current now holds 2
  cache.insert_at("h3", "pw", t0);  // retires {a, h2}
  EXPECT_TRUE(cache.check_at("$argon2id$a", "pw", t0));
  cache.insert_at("h4", "pw", t0);
  cache.insert_at("h5", "pw", t0);  // retires {h3, h4}, drops {a, h2}
  EXPECT_FALSE(cache.check_at("$argon2id$a", "pw", t0));
  EXPECT_TRUE(cache.check_at("h3", "pw", t0));
  // Here current holds h5 and previous holds h3 and h4; the bound is two generations of 2.
  EXPECT_LE(cache.size(), 4u);
}

TEST(AuthFail, RecordLayout) {
  EXPECT_EQ(authfail::decode(std::nullopt), authfail::Counter{});
  // One byte short of a record, so the non-zero bytes are ignored.
  EXPECT_EQ(authfail::decode(std::string(11, '\x01')), authfail::Counter{});
  const std::string v = authfail::encode(5, 1000);
  ASSERT_EQ(v.size(), 12u);
  EXPECT_EQ(v, std::string("\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x03\xe8", 12));
  // 13 bytes are too few for a last-failure time, which stays 0.
  EXPECT_EQ(authfail::decode(v + "x"), (authfail::Counter{5, 1000, 0}));
  const authfail::Counter c{3, 0, 77};
  EXPECT_EQ(authfail::decode(authfail::encode(c)), c);

  auto first = authfail::next({}, 100);
  EXPECT_EQ(first, (authfail::Counter{1, 0, 100}));
  auto fifth = authfail::next({4, 0, 0}, 100);
  // The fifth failure at 100 locks until 100 + 900.
  EXPECT_EQ(fifth.locked_until, 1000u);
  // The count saturates; wrapping to 0 would forget the failures.
  EXPECT_EQ(authfail::next({UINT32_MAX, 0, 0}, 1).count, UINT32_MAX);
}

}  // namespace
}  // namespace mirvak::auth
