/*
 * Checks the message view and the two address helpers with tables of inputs and expected results.
 * The first test builds a view from each raw message and compares headers, body, size and
 * envelope, then covers bytes that are not UTF-8 and lookups of repeated names. The second runs
 * the splitter and the extractor apart, then chained on a group list as a caller would use them.
 */
#include "sieve/message.hpp"

#include <gtest/gtest.h>

namespace mirvak::sieve {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(SieveMessage, HeaderSectionAndBody) {
  struct Case {
    std::string raw;
    Headers headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Subject: hi\r\nFrom: a@b\r\n\r\nbody\r\n", {{"Subject", "hi"}, {"From", "a@b"}}, "body\r\n"},
      {"Subject: hi\nFrom: a@b\n\nbody\n", {{"Subject", "hi"}, {"From", "a@b"}}, "body\n"},
      // A bare-LF message whose body holds CR LF CR LF: the first empty line
      // ends the header section, so no body line is read as a header.
      {"Subject: hi\n\nX-Evil: body\r\n\r\nmore", {{"Subject", "hi"}}, "X-Evil: body\r\n\r\nmore"},
      {"A: 1\nB: 2", {{"A", "1"}, {"B", "2"}}, ""},
      {"A: a\r\n   b\r\n\r\n", {{"A", "a b"}}, ""},
      {"A:\r\n b\r\n\r\n", {{"A", " b"}}, ""},
      {"  lead\r\nno colon\r\nKey :  v  \r\n\r\n", {{"Key", "v"}}, ""},
      {"\r\nbody only", {}, "body only"},
      {"X-Case: 1\r\n\r\n", {{"X-Case", "1"}}, ""},
  };
  for (const auto& c : cases) {
    // The view borrows its body from c.raw, which stays alive in the table while the checks run.
    const MessageCtx m = MessageCtx::from_raw(c.raw, "s@x");
    EXPECT_EQ(m.headers, c.headers) << c.raw;
    EXPECT_EQ(m.body, c.body) << c.raw;
    EXPECT_EQ(m.size, c.raw.size());
    EXPECT_EQ(m.envelope_sender, "s@x");
    EXPECT_TRUE(m.envelope_recipient.empty());
    EXPECT_FALSE(m.text.has_value());
    // The time comes from the system clock, so only a lower bound can be checked.
    EXPECT_GT(m.now, 1700000000);
  }
  // The body stops before the byte 0xff, yet size still counts the whole raw message, the cut part
  // included.
  const std::string bad = "A: 1\r\n\r\n0123456789\xff rest";
  const MessageCtx m = MessageCtx::from_raw(bad, "");
  EXPECT_EQ(m.body, "0123456789");
  EXPECT_EQ(m.size, bad.size());
  const MessageCtx lossy = MessageCtx::from_raw("Subject: caf\xe9\r\n\r\n", "");
  // The lone byte 0xe9 is replaced by U+FFFD, whose UTF-8 form is the three bytes ef bf bd.
  EXPECT_EQ(lossy.headers[0].second, "caf\xef\xbf\xbd");

  const MessageCtx multi = MessageCtx::from_raw("X-Case: 1\r\nx-case: 2\r\nOther: 3\r\n\r\n", "");
  EXPECT_EQ(multi.header_values("X-CASE"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(multi.first_header("x-Case"), "1");
  EXPECT_FALSE(multi.has_header("missing"));
}

TEST(SieveMessage, AddressItems) {
  struct Case {
    std::string value;
    std::vector<std::string_view> items;
  };
  const std::vector<Case> cases = {
      {"\"Doe, John\" <j@x>", {"\"Doe, John\" <j@x>"}},
      {"<a,b@x>", {"<a,b@x>"}},
      {"a@x (c, d)", {"a@x (c, d)"}},
      {"a@x, b@y,", {"a@x", " b@y"}},
      {"a@x,, ,b@y", {"a@x", "b@y"}},
      {"\"q\\\",\" <a@x>, b@y", {"\"q\\\",\" <a@x>", " b@y"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_addresses(c.value), c.items) << c.value;

  struct Extract {
    std::string item, address;
  };
  for (const auto& c : std::vector<Extract>{{"John <j@x>", "j@x"},
                                             {"friends: a@x", "a@x"},
                                             {" b@y;", "b@y"},
                                             {"a@x (comment)", "a@x"},
                                             {"  plain@x  ", "plain@x"},
                                             {"a@x: weird", "a@x: weird"},
                                             {"<>", ""}})
    EXPECT_EQ(extract_address(c.item), c.address) << c.item;
  // The group name stays on the first item and the semicolon on the last, and extract_address
  // removes both.
  const auto group = split_addresses("friends: a@x, b@y;");
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(extract_address(group[0]), "a@x");
  EXPECT_EQ(extract_address(group[1]), "b@y");
}

}  // namespace
}  // namespace mirvak::sieve
