#include "core/msgtext.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <string>

namespace mirvak::core {
namespace {

TEST(Fnv, KnownDigests) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a32_fold(""), 0x4fd0bfc1u);
}

TEST(Boundary, Format) {
  EXPECT_EQ(mime::boundary_for("jmap", "abc"), "=-=mirvak-jmap-e71fa2190541574b-0=-=");
  EXPECT_EQ(mime::boundary_for("x", ""), "=-=mirvak-x-cbf29ce484222325-0=-=");
}

TEST(Boundary, CounterSkipsCandidatesInContent) {
  const std::string stem = "=-=mirvak-jmap-00000000000000ff-";
  std::string content = "text " + stem + "0=-= more";
  EXPECT_EQ(mime::boundary_with_digest("jmap", 0xff, content), stem + "1=-=");
  for (int n = 1; n < 16; ++n) content += stem + fmt::format("{:x}", n) + "=-=\r\n";
  EXPECT_EQ(mime::boundary_with_digest("jmap", 0xff, content), stem + "10=-=");
  // The real digest of that content gives a fresh stem and counter 0.
  std::string b = mime::boundary_for("jmap", content);
  EXPECT_EQ(content.find(b), std::string::npos);
  EXPECT_EQ(b.substr(b.size() - 5), "-0=-=");
}

TEST(StripBcc, RemovesFieldsWithContinuations) {
  const std::string msg =
      "From: a@example.org\r\n"
      "BCC: hidden@example.org,\r\n"
      "\tsecond@example.org\r\n"
      "To: b@example.org\r\n"
      "bcc:\r\n"
      "Subject: hi\r\n"
      "\r\n"
      "Bcc: this line is body text\r\n";
  EXPECT_EQ(mime::strip_bcc(msg),
            "From: a@example.org\r\n"
            "To: b@example.org\r\n"
            "Subject: hi\r\n"
            "\r\n"
            "Bcc: this line is body text\r\n");
}

TEST(StripBcc, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // No blank line: the whole message is header block, so its Bcc
      // fields go too (a header-only message, or one whose last line has no
      // line ending).
      {"Bcc: x\r\nTo: y\r\n", "To: y\r\n"},
      {"To: y\r\nBcc: x,\r\n z\r\nSubject: s\r\n", "To: y\r\nSubject: s\r\n"},
      {"To: y\r\nBcc: x", "To: y\r\n"},
      {"To: y\nSubject: s", "To: y\nSubject: s"},
      // A Bcc field in the last place leaves no extra empty line behind.
      {"To: y\r\nBcc: x\r\n\r\nbody", "To: y\r\n\r\nbody"},
      {"To: y\nBcc: x\n  more\n\nbody\n", "To: y\n\nbody\n"},
      {"Bcc: only\r\n\r\n", "\r\n"},
      // White space before the colon still names a Bcc field; a longer
      // name or a name without a colon does not.
      {"Bcc : x\r\n\r\nb", "\r\nb"},
      {"To: y\r\nbCc \t :x\r\n more\r\n\r\nb", "To: y\r\n\r\nb"},
      {"Bccx: y\r\nBcc-Note: z\r\nBcc\r\n\r\nb", "Bccx: y\r\nBcc-Note: z\r\nBcc\r\n\r\nb"},
      {"Bcc  \r\n\r\nb", "Bcc  \r\n\r\nb"},
      // Bytes that are not UTF-8 pass unchanged.
      {"X-A: \xff\xfe\r\nbcc: \xc3\r\n\r\n\x80\x81", "X-A: \xff\xfe\r\n\r\n\x80\x81"},
      // A continuation after a kept field stays.
      {"Subject: a\r\n b\r\nBcc: c\r\n d\r\nTo: e\r\n\r\n",
       "Subject: a\r\n b\r\nTo: e\r\n\r\n"},
      // The header block ends at the first empty line, whichever line ending
      // it has: a CRLF empty line further on is in the body.
      {"To: y\nBcc: x\n\nBcc: body\r\n\r\nmore", "To: y\n\nBcc: body\r\n\r\nmore"},
      {"To: y\r\nBcc: x\r\n\r\nBcc: body\n\nmore", "To: y\r\n\r\nBcc: body\n\nmore"},
      // An empty first line: no header fields at all (what stripping a
      // header of Bcc fields only leaves), so stripping again keeps the body.
      {"Bcc: x\r\n\r\nBcc: body\r\n\r\n", "\r\nBcc: body\r\n\r\n"},
      {"\r\nBcc: body\r\n\r\n", "\r\nBcc: body\r\n\r\n"},
      {"\nBcc: body\n\n", "\nBcc: body\n\n"},
      // An empty CRLF line after LF lines ends the block too.
      {"To: y\nBcc: x\n\r\nBcc: body\r\n\r\n", "To: y\n\r\nBcc: body\r\n\r\n"},
      {"To: y\r\n\nBcc: body\r\n\r\n", "To: y\r\n\nBcc: body\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime::strip_bcc(c.in), c.out) << c.in;
}

TEST(HeaderBlock, End) {
  struct Case {
    std::string msg;
    std::size_t end;
  } cases[] = {
      {"", std::string::npos},
      {"A: b", std::string::npos},
      {"A: b\r\nC: d\r\n", std::string::npos},
      {"\r\nA: b\r\n\r\n", 0},
      {"\nA: b", 0},
      {"A: b\r\n\r\nbody", 6},
      {"A: b\n\nbody", 5},
      {"A: b\n\r\nbody\n\n", 5},
      {"A: b\r\r\n\r\n", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(mime::header_block_end(c.msg), c.end) << c.msg;
}

TEST(Received, Count) {
  struct Case {
    std::string msg;
    std::uint64_t n;
  } cases[] = {
      {"Received: a\r\nRECEIVED: b\r\nSubject: x\r\nreceived: c\r\n\r\n"
       "Received: quoted in the body\r\n",
       3},
      {"Received: a\nReceived: b", 2},  // no blank line: the whole message
      {"", 0},
      {"Received a\r\nX-Received: b\r\n Received: c\r\n\r\n", 0},
      {"Subject: x\n\nReceived: y\n", 0},
      {"Received: a\n\nReceived: in the body\r\n\r\n", 1},
      {"\r\nReceived: in the body\r\n\r\n", 0},
      {"\nReceived: in the body\n\n", 0},
      {"X: a\n\r\nReceived: in the body\r\n\r\n", 0},
      {"Received: a\r\n\nReceived: in the body\r\n\r\n", 1},
      {"Received: a\r\r\nReceived: b\r\n\r\n", 2},  // "\r\r" is not an empty line
      {"Receive", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(received::count(c.msg), c.n) << c.msg;
}

TEST(LogSafe, ModeAndRendering) {
  EXPECT_TRUE(logsafe::redacted_from("redacted"));
  EXPECT_FALSE(logsafe::redacted_from("Redacted"));
  EXPECT_FALSE(logsafe::redacted_from(" redacted"));
  EXPECT_FALSE(logsafe::redacted_from("plain"));
  EXPECT_FALSE(logsafe::redacted_from(std::nullopt));

  EXPECT_EQ(logsafe::render("abc@example.org", true), "e25ef552@example.org");
  EXPECT_EQ(logsafe::render("abc", true), "e25ef552");
  EXPECT_EQ(logsafe::render("", true), "4fd0bfc1");
  // The last "@" splits; one at either end leaves nothing to split.
  EXPECT_EQ(logsafe::render("\"a@b\"@example.org", true).substr(8), "@example.org");
  EXPECT_EQ(logsafe::render("@example.org", true).size(), 8u);
  EXPECT_EQ(logsafe::render("abc@", true).size(), 8u);
  EXPECT_EQ(logsafe::render("abc@example.org", false), "abc@example.org");

  logsafe::Addr a("x@example.org");
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), fmt::format("{}", a));
  EXPECT_EQ(os.str(), logsafe::render("x@example.org", logsafe::redacted()));
}

}  // namespace
}  // namespace mirvak::core
