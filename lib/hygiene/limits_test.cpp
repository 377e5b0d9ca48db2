/*
 * Exercises the limiter with time points offset from a single clock reading, so refills, failure
 * windows and age pruning are checked without sleeping. Whether a test keeps or drops the returned
 * guard matters: a kept one holds its slot, a dropped one leaves the address idle and open to
 * pruning. The last test works on process-wide environment variables and real sockets, reading the
 * options back from the kernel.
 */
#include "hygiene/limits.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mirvak::hygiene {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Dereferences without a check, so it is only for text known to be a valid address.
IpKey ip(const char* text) { return *IpKey::parse(text); }

TEST(ConnLimiter, ConcurrencyCapAndGuards) {
  ConnLimiter limiter(LimitsConfig{.conns_per_ip = 1});
  auto t = Clock::now();
  auto first = limiter.try_connect(ip("192.0.2.1"), t);
  ASSERT_TRUE(std::holds_alternative<ConnGuard>(first));
  auto second = limiter.try_connect(ip("192.0.2.1"), t);
  ASSERT_TRUE(std::holds_alternative<ConnRefusal>(second));
  EXPECT_EQ(to_string(std::get<ConnRefusal>(second)), "TooManyConnections");
  // The same address written as IPv4-mapped IPv6 shares the slot.
  EXPECT_TRUE(std::holds_alternative<ConnRefusal>(limiter.try_connect(ip("::ffff:192.0.2.1"), t)));
  EXPECT_TRUE(std::holds_alternative<ConnGuard>(limiter.try_connect(ip("192.0.2.2"), t)));
  { auto moved = std::move(std::get<ConnGuard>(first)); }
  // The guard moved into the block above died there and gave the slot back; the emptied one still
  // in first releases nothing.
  EXPECT_EQ(limiter.open_connections(ip("192.0.2.1")), 0u);
  auto third = limiter.try_connect(ip("192.0.2.1"), t);
  EXPECT_TRUE(std::holds_alternative<ConnGuard>(third));
}

TEST(ConnLimiter, RateBucket) {
  ConnLimiter limiter(LimitsConfig{.conn_rate = 2});
  auto t = Clock::now();
  // Keeps the guards alive, so the open count below is 2 and shows that the refused attempt was
  // not counted.
  std::vector<std::variant<ConnGuard, ConnRefusal>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(limiter.try_connect(ip("2001:db8::1"), t));
    EXPECT_TRUE(std::holds_alternative<ConnGuard>(held.back()));
  }
  auto refused = limiter.try_connect(ip("2001:db8::1"), t);
  ASSERT_TRUE(std::holds_alternative<ConnRefusal>(refused));
  EXPECT_EQ(std::get<ConnRefusal>(refused), ConnRefusal::ConnectionRate);
  EXPECT_EQ(limiter.open_connections(ip("2001:db8::1")), 2u);
  // 500 ms at 2 per second refills exactly the one token needed.
  EXPECT_TRUE(std::holds_alternative<ConnGuard>(limiter.try_connect(ip("2001:db8::1"), t + 500ms)));
  // A concurrency refusal still spends a token.
  ConnLimiter both(LimitsConfig{.conns_per_ip = 1, .conn_rate = 2});
  auto g = both.try_connect(ip("192.0.2.9"), t);
  EXPECT_EQ(std::get<ConnRefusal>(both.try_connect(ip("192.0.2.9"), t)), ConnRefusal::TooManyConnections);
  // One token went to g and one to the refusal above, so the empty bucket now answers before the
  // connection cap is looked at.
  EXPECT_EQ(std::get<ConnRefusal>(both.try_connect(ip("192.0.2.9"), t)), ConnRefusal::ConnectionRate);
}

TEST(ConnLimiter, FailureWindows) {
  ConnLimiter limiter(LimitsConfig{.auth_fails = 3, .rcpt_fails = 2});
  auto t = Clock::now();
  auto a = ip("198.51.100.4");
  EXPECT_FALSE(limiter.auth_blocked(a, t));
  EXPECT_EQ(limiter.entries(), 0u);  // queries create nothing
  // The first failure opens the window at t; the later two do not extend it.
  for (int i = 0; i < 3; ++i) limiter.record_auth_failure(a, t + std::chrono::seconds(i));
  EXPECT_TRUE(limiter.auth_blocked(a, t + 899s));
  EXPECT_FALSE(limiter.rcpt_blocked(a, t + 10s));
  EXPECT_FALSE(limiter.auth_blocked(a, t + 900s));  // the window ran out and restarts
  // The query before this one moved the window start to t + 900s and cleared the count.
  EXPECT_FALSE(limiter.auth_blocked(a, t + 901s));
  // Going back to t + 10s is fine: the recipient window has its own start, set to t when the first
  // authentication failure created the entry.
  limiter.record_rcpt_failure(a, t + 10s);
  limiter.record_rcpt_failure(a, t + 11s);
  EXPECT_TRUE(limiter.rcpt_blocked(a, t + 12s));
  // A window opened by a connection leaves a later failure only the rest of it.
  auto b = ip("198.51.100.5");
  auto g = limiter.try_connect(b, t);
  for (int i = 0; i < 3; ++i) limiter.record_auth_failure(b, t + 800s);
  EXPECT_TRUE(limiter.auth_blocked(b, t + 850s));
  // Counted from the failures at t + 800s the window would still be running; counted from the
  // connection at t, 901 seconds is past its end.
  EXPECT_FALSE(limiter.auth_blocked(b, t + 901s));
  // Limits at zero: nothing recorded, never blocked.
  ConnLimiter off(LimitsConfig{});
  off.record_auth_failure(a, t);
  off.record_rcpt_failure(a, t);
  EXPECT_EQ(off.entries(), 0u);
  EXPECT_FALSE(off.auth_blocked(a, t));
}

TEST(ConnLimiter, TableIsPrunedByAgeAndSize) {
  ConnLimiter limiter(LimitsConfig{.conns_per_ip = 5, .max_entries = 4096});
  auto t = Clock::now();
  // This guard lives to the end of the test, so its address must survive both kinds of pruning.
  auto held = limiter.try_connect(ip("192.0.2.77"), t);
  char buf[32];
  for (int i = 0; i < 1022; ++i) {
    std::snprintf(buf, sizeof buf, "10.0.%d.%d", i / 250, i % 250);
    // The result is discarded, so each guard dies at once and leaves an idle entry: 1022 of them
    // plus the held one make 1023.
    limiter.try_connect(ip(buf), t);
  }
  EXPECT_EQ(limiter.entries(), 1023u);
  limiter.try_connect(ip("10.9.9.9"), t + 1800s);  // 1024 entries: the idle ones go
  limiter.try_connect(ip("10.9.9.10"), t + 1800s);
  EXPECT_LE(limiter.entries(), 3u);
  EXPECT_EQ(limiter.open_connections(ip("192.0.2.77")), 1u);
  // The size cap holds even when nothing is old enough.
  for (int i = 0; i < 10000; ++i) {
    // Gives 10000 distinct addresses, all seen at the same moment, so age alone would remove none
    // of them.
    std::snprintf(buf, sizeof buf, "10.%d.%d.%d", 100 + i / 62500, (i / 250) % 250, i % 250);
    limiter.try_connect(ip(buf), t + 1801s);
  }
  // On reaching 4096 entries the next attempt drops idle ones down to 3072 before adding its own.
  EXPECT_LE(limiter.entries(), 4096u);
  EXPECT_EQ(limiter.open_connections(ip("192.0.2.77")), 1u);
}

TEST(Limits, ParsingAndKeepalive) {
  // Values too large for 32 bits give 0, not the maximum; only one leading plus is tried as a
  // prefix, and a blank is refused.
  struct Case {
    const char* text;
    std::uint32_t want;
  } cases[] = {{"5", 5}, {"+5", 5}, {" 5", 0}, {"-1", 0}, {"99999999999", 0}, {"", 0}, {"+", 0}, {"4294967295", 4294967295u}};
  for (const auto& c : cases) EXPECT_EQ(parse_limit(c.text), c.want) << c.text;
  setenv("MIRVAK_LIMIT_CONN_RATE", "+7", 1);
  setenv("MIRVAK_LIMIT_AUTH_FAILS", "x", 1);
  auto config = LimitsConfig::from_env();
  EXPECT_EQ(config.conn_rate, 7u);
  EXPECT_EQ(config.auth_fails, 0u);
  EXPECT_EQ(config.window_secs, 900u);
  unsetenv("MIRVAK_LIMIT_CONN_RATE");
  unsetenv("MIRVAK_LIMIT_AUTH_FAILS");

  auto idle_of = [](int fd) {
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
    return v;
  };
  auto enabled = [](int fd) {
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    return v != 0;
  };
  // A null value means the variable is unset, and idle is compared only where on is true. "12ab"
  // checks that bad text keeps the default.
  struct KCase {
    const char* value;
    bool on;
    int idle;
  } kcases[] = {{nullptr, true, 120}, {"off", false, 0}, {"0", false, 0}, {"12ab", true, 120}, {"300", true, 300}};
  for (const auto& c : kcases) {
    if (c.value) setenv("MIRVAK_TCP_KEEPALIVE_SECS", c.value, 1);
    else unsetenv("MIRVAK_TCP_KEEPALIVE_SECS");
    // The socket need not be connected, since these options can be set beforehand.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    set_session_keepalive(fd);
    EXPECT_EQ(enabled(fd), c.on) << (c.value ? c.value : "unset");
    if (c.on) {
      EXPECT_EQ(idle_of(fd), c.idle);
      int iv = 0;
      socklen_t len = sizeof iv;
      getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &iv, &len);
      EXPECT_EQ(iv, 20);
    }
    close(fd);
  }
  // The environment is shared by the whole process, so the last case's value must not reach other
  // tests.
  unsetenv("MIRVAK_TCP_KEEPALIVE_SECS");
}

}  // namespace
}  // namespace mirvak::hygiene
