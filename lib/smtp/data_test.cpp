/*
 * Feeds DataReader and append_chunk small inputs around their size limits and checks the text they
 * keep. The DATA cases run through one table, each with a fresh reader, and compare where reading
 * stopped, the outcome and the message. The BDAT test instead carries one message and its flag
 * through successive calls.
 */
#include <gtest/gtest.h>

#include "smtp/data.hpp"

#include <vector>

namespace mirvak::smtp {
namespace {

struct DataCase {
  const char* name;
  std::vector<std::string> lines;  // as read, "" marking a line too long (ended by CR LF)
  std::size_t ends_at;             // the index of the end line
  DataReader::Outcome outcome;
  std::string message;
};

TEST(SmtpData, LinesToMessage) {
  using O = DataReader::Outcome;
  const std::vector<DataCase> cases = {
      {"empty message", {".\r\n"}, 0, O::Message, ""},
      {"dot-stuffed lines", {"a\r\n", "..b\r\n", ".\r\n"}, 2, O::Message, "a\r\n.b\r\n"},
      {"a bare LF line end is kept as CR LF", {"a\n", "b\r\n", ".\r\n"}, 2, O::Message, "a\r\nb\r\n"},
      {"a dot after a bare LF does not end", {"a\n", ".\r\n", ".\r\n"}, 2, O::Message, "a\r\n\r\n"},
      {"a dot with a bare LF does not end", {".\n", ".\r\n", ".\r\n"}, 2, O::Message, "\r\n\r\n"},
      {"a bare CR refuses", {"a\rb\r\n", "c\r\n", ".\r\n"}, 2, O::BareCr, ""},
      {"past the size refuses", {"0123456789\r\n", ".\r\n"}, 1, O::TooBig, ""},
      {"a line too long refuses and its CR LF lets the dot end", {"", ".\r\n"}, 1, O::TooBig, ""},
  };
  for (const auto& c : cases) {
    // The limit counts the CR LF stored with each line: "0123456789\r\n" comes to 12 bytes and is
    // refused.
    DataReader r(10);
    // Starts at an index no line has, so a reader that never reports the end fails the ends_at
    // check.
    std::size_t ended = c.lines.size();
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      if (c.lines[i].empty()) {
        r.too_long("\r\n");
        continue;
      }
      if (r.line(c.lines[i])) {
        ended = i;
        break;
      }
    }
    EXPECT_EQ(ended, c.ends_at) << c.name;
    EXPECT_EQ(r.outcome(), c.outcome) << c.name;
    EXPECT_EQ(r.take(), c.message) << c.name;
  }
}

TEST(SmtpData, ChunksUpToTheLimit) {
  std::string msg;
  bool over = false;
  append_chunk(msg, over, "abcd", 6);
  // 4 + 2 = 6 just reaches the limit, which is still allowed.
  append_chunk(msg, over, "ef", 6);
  EXPECT_EQ(msg, "abcdef");
  EXPECT_FALSE(over);
  // 6 + 1 = 7 passes it, and the text already gathered goes too.
  append_chunk(msg, over, "g", 6);
  EXPECT_TRUE(over);
  EXPECT_EQ(msg, "");
  append_chunk(msg, over, "", 6);
  EXPECT_EQ(msg, "");
}

}  // namespace
}  // namespace mirvak::smtp
