// The command grammar over tables of command arguments.
#include <gtest/gtest.h>

#include "smtp/command.hpp"

namespace mirvak::smtp {
namespace {

TEST(SmtpCommand, PathsThatCouldSplitAResultsFieldDoNotParse) {
  struct Case {
    const char* text;
    const char* local;  // nullptr: does not parse
    const char* domain;
  } cases[] = {
      {"<a@b.test>", "a", "b.test"},
      // ";" separates results: refused outside a quoted string.
      {"<a;b@b.test>", nullptr, nullptr},
      {"<a@b.test;dkim=pass>", nullptr, nullptr},
      {"<;@b.test>", nullptr, nullptr},
      {"<\"a;b\"@b.test>", "\"a;b\"", "b.test"},
      {"<\"a\\\";b\"@b.test>", "\"a\\\";b\"", "b.test"},  // the quote is escaped: still inside
      {"<\"a\";b@b.test>", nullptr, nullptr},               // after the closing quote
      {"<\"a\\\\\";b@b.test>", nullptr, nullptr},           // an escaped backslash ends nothing
      // "=" is a local-part character (SRS, BATV, VERP), never a domain one.
      {"<SRS0=HHH=TT=remote.test=a@fwd.test>", "SRS0=HHH=TT=remote.test=a", "fwd.test"},
      {"<prvs=1234abcd=a@b.test>", "prvs=1234abcd=a", "b.test"},
      {"<a@b.test=x>", nullptr, nullptr},
      {"<a@b=c.test>", nullptr, nullptr},
      // A source route names the mailbox after its colon.
      {"<@relay.test:a@b.test>", "a", "b.test"},
      {"<@re;lay.test:a@b.test>", "a", "b.test"},
      {"<@relay.test:a;x@b.test>", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto p = parse_path(c.text);
    if (!c.local) {
      EXPECT_FALSE(p.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(p->local, c.local) << c.text;
    EXPECT_EQ(p->domain, c.domain) << c.text;
  }
}

TEST(SmtpCommand, MailFromRefusesSendersThatDoNotParse) {
  struct Case {
    const char* arg;
    const char* reply;  // nullptr: accepted
  } cases[] = {
      {"FROM:<a;b@b.test>", "501 5.1.7 bad sender address"},
      {"FROM:<a@b.test;x>", "501 5.1.7 bad sender address"},
      {"FROM:a@b.test;spf=pass", "501 5.1.7 bad sender address"},
      {"FROM:<a@b=c.test>", "501 5.1.7 bad sender address"},
      {"FROM:<SRS0=x=y=remote.test=a@b.test> SIZE=10", nullptr},
      {"FROM:<\"a;b\"@b.test>", nullptr},
      {"FROM:<>", nullptr},
  };
  for (const Case& c : cases) {
    auto m = parse_mail_from(c.arg);
    if (c.reply) {
      ASSERT_TRUE(std::holds_alternative<std::string>(m)) << c.arg;
      EXPECT_EQ(std::get<std::string>(m), c.reply) << c.arg;
    } else {
      EXPECT_TRUE(std::holds_alternative<MailFrom>(m)) << c.arg;
    }
  }
}

TEST(SmtpCommand, BdatArgumentsWithOtherWordsKeepTheirSize) {
  struct Case {
    const char* arg;
    bool parses;
    std::uint64_t size;
    bool last;
    bool extra;
  } cases[] = {
      {"10", true, 10, false, false},
      {"+10 last", true, 10, true, false},
      {"0 LAST", true, 0, true, false},
      // The size parses, so the chunk follows; the other words are an error.
      {"10 later", true, 10, false, true},
      {"10 LAST now", true, 10, false, true},
      {"7 LASTX", true, 7, false, true},
      // No size: nothing can be read.
      {"", false, 0, false, false},
      {"x", false, 0, false, false},
      {"-1 LAST", false, 0, false, false},
      {"18446744073709551616", false, 0, false, false},
  };
  for (const Case& c : cases) {
    auto b = parse_bdat(c.arg);
    ASSERT_EQ(b.has_value(), c.parses) << c.arg;
    if (!b) continue;
    EXPECT_EQ(b->size, c.size) << c.arg;
    EXPECT_EQ(b->last, c.last) << c.arg;
    EXPECT_EQ(b->extra, c.extra) << c.arg;
  }
}

TEST(SmtpCommand, HeloNameIsTheFirstWord) {
  const std::pair<const char*, const char*> cases[] = {
      {"client.test", "client.test"},
      {"  client.test  ", "client.test"},
      {"client.test; spf=pass smtp.helo=bank.test", "client.test;"},
      {"client.test\tdkim=pass", "client.test"},
      {"[192.0.2.1] (comment)", "[192.0.2.1]"},
      {"", ""},
  };
  for (const auto& [arg, name] : cases) EXPECT_EQ(helo_name(arg), name) << arg;
}

}  // namespace
}  // namespace mirvak::smtp
