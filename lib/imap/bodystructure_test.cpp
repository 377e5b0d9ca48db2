/*
 * Parses small hand-written messages and compares the printed BODY, BODYSTRUCTURE and ENVELOPE
 * values and the bytes of numbered sections with exact strings. Most tests walk a local table and
 * pass the input to the failed expectation, so a mismatch names its case. Another builds oversized
 * messages in loops to reach the depth and part limits. The final test needs python3 and a corpus
 * directory: it writes hex dumps to a temporary file and lets a script's exit status decide.
 */
#include "imap/bodystructure.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "core/bytes.hpp"

namespace mirvak::imap {
namespace {

// An absent parse becomes the text NIL, which matches none of the expected values, so a failed
// parse shows up as an ordinary mismatch instead of a read through an empty optional.
std::string body_of(const std::string& raw, bool extended) {
  auto s = Structure::parse(raw);
  return s ? s->body(extended) : "NIL";
}

// For text the last two numbers are the body's bytes and its line ends: a, CRLF, b, CRLF gives 6
// and 2, while a lone x gives 1 and 0. A bare LF counts as a line end too, and non-text parts
// print the size only. The decoded file name goes out as a literal because it is not ASCII, and
// its {9} counts bytes: two for each accented letter plus five others.
TEST(BodyStructure, SinglePartDescriptions) {
  struct Case {
    std::string raw;
    std::string body, bodystructure;
  } cases[] = {
      {"Subject: x\r\n\r\na\r\nb\r\n", R"(("TEXT" "PLAIN" ("CHARSET" "us-ascii") NIL NIL "7BIT" 6 2))",
       R"(("TEXT" "PLAIN" ("CHARSET" "us-ascii") NIL NIL "7BIT" 6 2 NIL NIL NIL NIL))"},
      {"Content-Type: text/html\r\n\r\n<p>\r\n", R"(("TEXT" "HTML" ("CHARSET" "us-ascii") NIL NIL "7BIT" 5 1))", ""},
      {"Content-Type: text/plain; charset=UTF-8; format=flowed\r\n\r\nx",
       R"(("TEXT" "PLAIN" ("CHARSET" "UTF-8" "FORMAT" "flowed") NIL NIL "7BIT" 1 0))", ""},
      {"Content-Type: image\r\nContent-Transfer-Encoding:  base64 \r\n\r\nAAAA\r\n",
       R"(("IMAGE" "UNKNOWN" NIL NIL NIL "BASE64" 6))", ""},
      {"Content-Type: TEXT\r\nContent-Transfer-Encoding: \r\n\r\nx\n",
       R"(("TEXT" "PLAIN" ("CHARSET" "us-ascii") NIL NIL "7BIT" 2 1))", ""},
      {"Content-Type: application/pdf; name=\"a \\\"b\\\".pdf\"\r\nContent-ID: abc@x\r\n"
       "Content-Description: the file\r\nContent-Disposition: ATTACHMENT; filename=r.pdf\r\n"
       "Content-MD5: Q2hlY2s=\r\nContent-Language: en, de\r\nContent-Location: http://x/r.pdf\r\n\r\n%PDF",
       R"(("APPLICATION" "PDF" ("NAME" "a \"b\".pdf") "<abc@x>" "the file" "7BIT" 4))",
       R"(("APPLICATION" "PDF" ("NAME" "a \"b\".pdf") "<abc@x>" "the file" "7BIT" 4 "Q2hlY2s=" ("attachment" ("FILENAME" "r.pdf")) ("en" "de") "http://x/r.pdf"))"},
      {"Content-Type: application/octet-stream; name*=UTF-8''%C3%A9t%C3%A9.bin\r\n\r\nzz",
       "(\"APPLICATION\" \"OCTET-STREAM\" (\"NAME\" {9}\r\n\xc3\xa9t\xc3\xa9.bin) NIL NIL \"7BIT\" 2)", ""},
      {"Content-Type: application/x; p=\"" + std::string(1025, 'a') + "\"\r\n\r\n",
       "(\"APPLICATION\" \"X\" (\"P\" {1025}\r\n" + std::string(1025, 'a') + ") NIL NIL \"7BIT\" 0)", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body_of(c.raw, false), c.body) << c.raw;
    // An empty bodystructure column means the extended form is not checked for that case, not that
    // it should be empty.
    if (!c.bodystructure.empty()) {
      EXPECT_EQ(body_of(c.raw, true), c.bodystructure) << c.raw;
    }
  }
}

// The CRLF before each delimiter line belongs to the delimiter, so the first part is the 5 bytes
// of hello with no line end. The attached message is 41 bytes of header, blank line included, and
// 20 bytes of body: the 61 expected below.
const std::string kMixed =
    "From: a@x\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n"
    "--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
    "--b1\r\nContent-Type: image/png\r\nContent-Disposition: attachment; filename=p.png\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\niVBO\r\n"
    "--b1\r\nContent-Type: message/rfc822\r\n\r\n"
    "Subject: inner\r\nFrom: \"In Ner\" <in@y>\r\n\r\ninner body\r\nline two\r\n"
    "--b1--\r\n";

// The attached message is described twice over: its own size and lines (61 and 4), and between
// them its envelope and the description of its body (20 and 1). Sender and Reply-To are missing
// from the inner header, so both repeat the From address.
TEST(BodyStructure, MultipartAndAttachedMessage) {
  EXPECT_EQ(body_of(kMixed, false),
            R"((("TEXT" "PLAIN" ("CHARSET" "us-ascii") NIL NIL "7BIT" 5 0))"
            R"(("IMAGE" "PNG" NIL NIL NIL "BASE64" 4))"
            R"(("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 61 (NIL "inner" (("In Ner" NIL "in" "y")) (("In Ner" NIL "in" "y")) (("In Ner" NIL "in" "y")) NIL NIL NIL NIL NIL))"
            R"( ("TEXT" "PLAIN" ("CHARSET" "us-ascii") NIL NIL "7BIT" 20 1) 4) "MIXED"))");
  // The extended form adds the trailing fields to each part, and only here do the multipart's own
  // parameters, such as the boundary, appear.
  EXPECT_EQ(body_of(kMixed, true),
            R"((("TEXT" "PLAIN" ("CHARSET" "us-ascii") NIL NIL "7BIT" 5 0 NIL NIL NIL NIL))"
            R"(("IMAGE" "PNG" NIL NIL NIL "BASE64" 4 NIL ("attachment" ("FILENAME" "p.png")) NIL NIL))"
            R"(("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 61 (NIL "inner" (("In Ner" NIL "in" "y")) (("In Ner" NIL "in" "y")) (("In Ner" NIL "in" "y")) NIL NIL NIL NIL NIL))"
            R"( ("TEXT" "PLAIN" ("CHARSET" "us-ascii") NIL NIL "7BIT" 20 1 NIL NIL NIL NIL) 4 NIL NIL NIL NIL))"
            R"( "MIXED" ("BOUNDARY" "b1") NIL NIL NIL))");
}

// Part numbers start at 1, so a 0 or an empty path names nothing. HEADER and TEXT work on part 3
// because it is an attached message, while HEADER of the image gives none. Path 3.1 steps into
// that message's body, which is not a multipart and therefore counts as its part 1.
TEST(BodyStructure, NumberedSections) {
  auto s = Structure::parse(kMixed);
  ASSERT_TRUE(s);
  using V = std::vector<std::uint32_t>;
  struct Case {
    V path;
    PartSpec spec;
    std::optional<std::string> want;
  } cases[] = {
      {{1}, part_spec::Whole{}, "hello"},
      {{1}, part_spec::Mime{}, "Content-Type: text/plain\r\n\r\n"},
      {{2}, part_spec::Whole{}, "iVBO"},
      {{2}, part_spec::Header{}, std::nullopt},
      {{3}, part_spec::Header{}, "Subject: inner\r\nFrom: \"In Ner\" <in@y>\r\n\r\n"},
      {{3}, part_spec::Text{}, "inner body\r\nline two"},
      {{3, 1}, part_spec::Whole{}, "inner body\r\nline two"},
      {{3, 2}, part_spec::Whole{}, std::nullopt},
      {{3}, HeaderFieldsSpec{{"subject"}, false}, "Subject: inner\r\n\r\n"},
      {{4}, part_spec::Whole{}, std::nullopt},
      {{0}, part_spec::Whole{}, std::nullopt},
      {{1, 1}, part_spec::Whole{}, std::nullopt},
      {{}, part_spec::Whole{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(s->section(kMixed, c.path, c.spec), c.want) << c.path.size();

  // A message that is not a multipart acts as its own part 1, whose MIME header is the message
  // header. There is no part 2 and nothing below part 1.
  const std::string single = "Subject: s\r\n\r\nbody\r\n";
  auto one = Structure::parse(single);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->section(single, {1}, part_spec::Whole{}), "body\r\n");
  EXPECT_EQ(one->section(single, {1}, part_spec::Mime{}), "Subject: s\r\n\r\n");
  EXPECT_EQ(one->section(single, {2}, part_spec::Whole{}), std::nullopt);
  EXPECT_EQ(one->section(single, {1, 1}, part_spec::Whole{}), std::nullopt);

  // An attached message sent base64-encoded is described from its decoded
  // bytes, and its sections come from those bytes.
  const std::string inner = "Subject: enc\r\n\r\nsecret text\r\n";
  // The caller still passes the encoded bytes to section(), yet the expected results are plain
  // text that occurs nowhere in them.
  const std::string encoded = "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\nContent-Type: text/plain\r\n\r\nx\r\n"
                              "--q\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                              core::base64_encode(inner) + "\r\n--q--\r\n";
  auto e = Structure::parse(encoded);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->section(encoded, {2, 1}, part_spec::Whole{}), "secret text\r\n");
  EXPECT_EQ(e->section(encoded, {2}, part_spec::Header{}), "Subject: enc\r\n\r\n");
  // Without a From field there is nothing for Sender and Reply-To to repeat, so all fields but the
  // subject are NIL.
  EXPECT_NE(e->body(false).find("(NIL \"enc\" NIL NIL NIL NIL NIL NIL NIL NIL)"), std::string::npos) << e->body(false);
}

TEST(BodyStructure, HostileShapesAreCut) {
  // 2000 leaves: the root spends one unit of the budget, 1023 children stay.
  std::string wide = "Content-Type: multipart/mixed; boundary=w\r\n\r\n";
  for (int i = 0; i < 2000; ++i) wide += "--w\r\n\r\nx\r\n";
  wide += "--w--\r\n";
  auto w = Structure::parse(wide);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->root().parts.size(), 1023u);

  // 25 nested multiparts: described down to depth 20.
  std::string deep;
  // Each round opens a multipart whose first part is the next round's multipart, so the header of
  // level i+1 sits in the body of level i. The closing delimiters must then run from 24 down to 0.
  for (int i = 0; i < 25; ++i) deep += "Content-Type: multipart/mixed; boundary=d" + std::to_string(i) + "\r\n\r\n--d" + std::to_string(i) + "\r\n";
  deep += "Content-Type: text/plain\r\n\r\nleaf\r\n";
  for (int i = 24; i >= 0; --i) deep += "--d" + std::to_string(i) + "--\r\n";
  auto d = Structure::parse(deep);
  ASSERT_TRUE(d);
  const Node* n = &d->root();
  int depth = 0;
  // Follows the first child from the root, which is depth 0, so depth ends as the level of the
  // last node kept.
  while (!n->parts.empty()) {
    n = &n->parts[0];
    ++depth;
  }
  EXPECT_EQ(depth, 20);
  EXPECT_EQ(n->kind, Node::Kind::Multipart);  // its children at depth 21 are left out
  // A multipart whose children were all left out is still printed with one child, an empty text
  // part of 0 bytes and 0 lines.
  EXPECT_NE(d->body(false).find(R"(("TEXT" "PLAIN" ("CHARSET" "us-ascii") NIL NIL "7BIT" 0 0) "MIXED")"),
            std::string::npos);
}

// The table fixes these rules: a folded subject is joined with one space; a group prints as an
// entry holding its name in the mailbox place, then an all-NIL entry; an address splits at its
// last @, so a@b@c gives a@b and c. The NUL case passes a length of 14 because a plain C string
// would end at the NUL, and its expected text is split after \x80 so that the b is not read as
// another hex digit.
TEST(BodyStructure, Envelopes) {
  struct Case {
    std::string header;
    std::string want;
  } cases[] = {
      {"Date: Thu, 17 Dec 2026 07:00:00 +0000\r\nSubject: two\r\n  lines\r\nFrom: Ann <ann@x.org>\r\n"
       "To: b@y, \"C, D\" <c@z>\r\nCc: undisclosed:;\r\nIn-Reply-To: <p@x>\r\nMessage-ID: <m@x>\r\n",
       R"(("Thu, 17 Dec 2026 07:00:00 +0000" "two lines" (("Ann" NIL "ann" "x.org")) (("Ann" NIL "ann" "x.org")))"
       R"( (("Ann" NIL "ann" "x.org")) ((NIL NIL "b" "y")("C, D" NIL "c" "z")) ((NIL NIL "undisclosed" NIL)(NIL NIL NIL NIL)))"
       R"( NIL "<p@x>" "<m@x>"))"},
      {"From: =?UTF-8?Q?J=C3=B6rg?= <a@b@c>\r\nSender: s@x\r\nReply-To: r\r\nSubject: =?UTF-8?Q?h=C3=A9?=\r\n",
       R"((NIL "=?UTF-8?Q?h=C3=A9?=" (("=?UTF-8?B?SsO2cmc=?=" NIL "a@b" "c")) ((NIL NIL "s" "x")) ((NIL NIL "r" NIL)))"
       R"( NIL NIL NIL NIL NIL))"},
      {"X-Other: 1\r\n", "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)"},
      // A literal never carries NUL: it is sent as 0x80, the count unchanged.
      {std::string("Subject: a\0b\r\n", 14), "(NIL {3}\r\na\x80" "b NIL NIL NIL NIL NIL NIL NIL NIL)"},
  };
  for (const auto& c : cases) {
    // Each header in the table ends with its own CRLF, so the CRLF added here forms the blank line
    // before the body.
    auto s = Structure::parse(c.header + "\r\nbody\r\n");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->envelope(), c.want) << c.header;
  }
}

// The MIME corpus, described by us and read by Python's email package.
TEST(BodyStructure, AgreesWithEmailPackageOnCorpus) {
  namespace fs = std::filesystem;
  const fs::path corpus = fs::path(MIRVAK_SOURCE_DIR) / "lib/mime/testdata";
  // The process id in the name keeps test processes running at the same time from writing to one
  // file.
  const fs::path dump = fs::temp_directory_path() / ("bodystructure-" + std::to_string(::getpid()) + ".dump");
  std::ofstream out(dump, std::ios::binary);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (entry.path().extension() != ".eml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    // The temporary string may go away after this call, since a Structure holds offsets and its
    // own strings, not views.
    auto s = Structure::parse(raw.str());
    ASSERT_TRUE(s) << entry.path();
    // Hex keeps each value on one line, although literals put CRLF and raw bytes into it.
    out << "FILE " << entry.path().string() << "\nBODYSTRUCTURE " << core::hex_encode(s->body(true))
        << "\nENVELOPE " << core::hex_encode(s->envelope()) << "\n";
    ++files;
  }
  // Closing flushes the stream; the script opens the file by name and would otherwise see it cut
  // short.
  out.close();
  // Without this check an empty corpus would pass with nothing compared.
  ASSERT_GT(files, 0);
  std::string cmd = "python3 " + (fs::path(MIRVAK_SOURCE_DIR) / "lib/imap/testing/structure_oracle.py").string() +
                    " " + dump.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string report;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) report.append(buf, n);
  // The pipe has been read to its end by now, so the script cannot be stuck writing. A nonzero
  // status fails the test and shows its output, with stderr folded in by the command.
  int rc = ::pclose(p);
  fs::remove(dump);
  EXPECT_EQ(rc, 0) << report;
}

}  // namespace
}  // namespace mirvak::imap
