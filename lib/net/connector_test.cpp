/*
 * Runs split_host_port over a table of accepted and rejected texts, covering brackets, the limits
 * of the port range and stray characters around the number.
 */
#include "net/connector.hpp"

#include <gtest/gtest.h>

namespace mirvak::net {
namespace {

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  // Rejected rows carry an empty host and port 0 as fillers, which are not compared.
  const Case cases[] = {
      {"127.0.0.1:3310", true, "127.0.0.1", 3310},
      {"clamd.internal:8891", true, "clamd.internal", 8891},
      {"[::1]:25", true, "::1", 25},
      {"host:0", true, "host", 0},
      {"host:65535", true, "host", 65535},
      {"host:65536", false, "", 0},
      {"host:", false, "", 0},
      {":25", false, "", 0},
      {"host", false, "", 0},
      {"host:+25", false, "", 0},
      {"host:25x", false, "", 0},
      {"[::1]25", false, "", 0},
      {"[::1", false, "", 0},
      {"[]:25", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = split_host_port(c.text);
    // Ends the test at the first wrong verdict.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->first, c.host);
    EXPECT_EQ(got->second, c.port);
  }
}

}  // namespace
}  // namespace mirvak::net
