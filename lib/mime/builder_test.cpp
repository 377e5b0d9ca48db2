/*
 * Builds headers and whole messages and checks them in two ways: against exact expected octets,
 * and by reading them back through the parser. The first tests cover the helper functions alone
 * (folding, encoded words, parameters, dates, line ends). The later ones go through
 * MessageBuilder, with sample_messages supplying finished octets that are parsed here and then
 * written to temporary files for run_oracle. The samples are picked out by position, so the order
 * in which they are pushed is part of the contract between the two functions.
 */
#include "mime/builder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/unicode.hpp"
#include "mime/message.hpp"
#include "mime/testing/oracle.hpp"

namespace mirvak::mime {
namespace {

namespace fs = std::filesystem;

// Splits at CRLF only, so a lone CR or LF stays inside its line. A final CRLF adds no empty last
// entry, an unterminated tail is kept, and empty input gives no lines.
std::vector<std::string> lines_of(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto e = s.find("\r\n", start);
    if (e == std::string_view::npos) e = s.size();
    out.emplace_back(s.substr(start, e - start));
    start = e + 2;
  }
  return out;
}

TEST(MimeBuilder, FoldingTable) {
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
  words.pop_back();
  std::string folded = fold("Subject", words);
  auto lines = lines_of(folded);
  ASSERT_GT(lines.size(), 1u);
  EXPECT_LE(lines[0].size(), 78u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i][0], ' ');
    EXPECT_LE(lines[i].size(), 79u);
  }
  // Cuts off "Subject: " (9 octets) and the closing CRLF (2 more, hence 11). This relies on the
  // first word fitting on the first line, as "word0" does.
  EXPECT_EQ(unfold(folded.substr(9, folded.size() - 11)), words);
  // A word longer than the width stays whole; one that does not fit after the name starts line two.
  std::string long_word(100, 'x');
  EXPECT_EQ(fold("Subject", long_word), "Subject:\r\n " + long_word + "\r\n");
  EXPECT_EQ(fold("Subject", "short"), "Subject: short\r\n");
  EXPECT_EQ(fold("X", ""), "X:\r\n");
}

TEST(MimeBuilder, WordsParametersDates) {
  EXPECT_EQ(encode_words("plain ascii"), "plain ascii");
  // CR and LF are replaced one by one, so a CRLF leaves two spaces.
  EXPECT_EQ(encode_words("line\r\nbreak"), "line  break");
  // "=?" is plain ASCII but is encoded all the same, since a reader could take it for the start of
  // an encoded word.
  EXPECT_EQ(encode_words("a =? b"), "a =?UTF-8?B?PT8=?= b");
  EXPECT_EQ(encode_words("caf\xC3\xA9 au  l\xC3\xA6t"), "=?UTF-8?B?Y2Fmw6k=?= au  =?UTF-8?B?bMOmdA==?=");
  // Readers drop white space between adjacent encoded words, so the spaces inside a run of
  // non-ASCII words must be carried within the encoded text to come back.
  EXPECT_EQ(decode_text(encode_words("caf\xC3\xA9 au  l\xC3\xA6t \xC3\xA6 \xC3\xA6")), "caf\xC3\xA9 au  l\xC3\xA6t \xC3\xA6 \xC3\xA6");
  std::string long_text;
  // Each round adds 9 octets with two- and three-octet characters, 270 in all. That is far more
  // than one 75-character word holds, so the text must be cut several times without splitting a
  // character.
  for (int i = 0; i < 30; ++i) long_text += "Zo\xC3\xAB \xE2\x82\xAC ";
  std::string enc = encode_words(long_text);
  std::size_t start = 0;
  while (start < enc.size()) {
    auto sp = enc.find(' ', start);
    if (sp == std::string::npos) sp = enc.size();
    EXPECT_LE(sp - start, 75u);
    start = sp + 1;
  }
  // The trailing space of the input is not expected back, so it is cut from the comparison.
  EXPECT_EQ(decode_text(enc), long_text.substr(0, long_text.size() - 1));

  EXPECT_EQ(mime_parameter("name", "R\xC3\xA9sum\xC3\xA9.pdf"), "name*=UTF-8''R%C3%A9sum%C3%A9.pdf");
  EXPECT_EQ(mime_parameter("name", "a;b.txt"), "name*=UTF-8''a%3Bb.txt");
  EXPECT_EQ(mime_parameter("name", "a \"q\".txt"), "name=\"a \\\"q\\\".txt\"");
  EXPECT_EQ(mime_parameter("name", ""), "name*=UTF-8''");

  EXPECT_EQ(format_date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  // Midnight UTC on a leap day, moved one hour east; 2000 is a leap year because it is divisible
  // by 400.
  EXPECT_EQ(format_date(951782400, 60), "Tue, 29 Feb 2000 01:00:00 +0100");
  // One second before 1970 is 23:59:59 UTC, and 90 minutes west of that is 22:29:59. Negative
  // times must round down to the previous day, and the offset is written as hours and minutes,
  // -0130.
  EXPECT_EQ(format_date(-1, -90), "Wed, 31 Dec 1969 22:29:59 -0130");
  EXPECT_EQ(parse_date(format_date(1700000000, -300))->to_utc_seconds(), 1700000000);
  EXPECT_NE(generate_message_id("mx"), generate_message_id("mx"));
  EXPECT_TRUE(parse_message_ids(generate_message_id("mx\r\n<x>")));

  EXPECT_EQ(normalise_line_ends("a\nb\r\nc\rd"), "a\r\nb\r\nc\r\nd");
}

struct Built {
  std::string name;
  std::string octets;
};

std::vector<Built> sample_messages() {
  std::vector<Built> out;
  std::string binary;
  // 7 shares no factor with 256, so the low byte runs through all 256 values, NUL, CR and LF
  // included.
  for (int i = 0; i < 3000; ++i) binary.push_back(static_cast<char>(i * 7));
  // Longer than the 998 octets a mail line may hold, so the text part using it cannot go out
  // unencoded.
  std::string long_line(1500, 'a');
  {
    MessageBuilder b;
    b.add_address("From", {{"Ann", "ann@example.com"}})
        .add_address("To", {{"Doe, John", "john@example.com"}, {"", "b@example.org"}})
        .add_text("Subject", "Hello")
        .add_raw("Date", format_date(1700000000))
        .set_body(BodyPart::text("plain", "one\ntwo\n"));
    out.push_back({"plain", *b.build()});
  }
  {
    MessageBuilder b;
    b.add_address("From", {{"Zo\xC3\xAB \"Z\" M\xC3\xBCller", "zoe@example.com"}})
        .add_address("Cc", {{"=?not a word?=", "c@example.com"}})
        .add_text("Subject", "Caf\xC3\xA9 \xE2\x98\x95 and a rather long subject line that will need folding somewhere")
        .set_body(BodyPart::multipart(
            "mixed",
            {BodyPart::multipart("alternative",
                                 {BodyPart::text("plain", "Gr\xC3\xBC\xC3\x9F" "e, " + long_line + "\n"),
                                  BodyPart::text("html", "<p>\xE4\xB8\xAD\xE6\x96\x87 \xE4\xB8\xAD\xE6\x96\x87</p>")}),
             BodyPart::attachment("application/pdf", "R\xC3\xA9sum\xC3\xA9 final.pdf", binary),
             BodyPart::attachment("image/PNG", "dot.png", "\x89PNG\r\n", true)}));
    out.push_back({"multipart", *b.build()});
  }
  {
    std::string inner = *MessageBuilder()
                             .add_address("From", {{"", "inner@example.com"}})
                             .add_text("Subject", "inner \xC3\xA9")
                             .set_body(BodyPart::text("plain", "inside\n"))
                             .build();
    BodyPart report = BodyPart::text("plain", "See attached.\n");
    BodyPart att = BodyPart::message(inner);
    // Set on the finished part, because BodyPart::message takes only the octets.
    att.disposition = "attachment";
    MessageBuilder b;
    b.add_address("From", {{"", "mailer-daemon@example.com"}})
        .add_text("Subject", "Returned")
        .set_body(BodyPart::multipart("mixed", {report, att}));
    out.push_back({"attached", *b.build()});
  }
  return out;
}

TEST(MimeBuilder, BuiltMessagesParseBack) {
  auto built = sample_messages();
  // Ours.
  {
    Message m = parse(built[0].octets);
    EXPECT_EQ(m.subject(), "Hello");
    auto to = m.to()->flatten();
    ASSERT_EQ(to.size(), 2u);
    EXPECT_EQ(to[0].name, "Doe, John");
    EXPECT_EQ(to[0].email, "john@example.com");
    EXPECT_EQ(m.body_text(0).data, "one\r\ntwo\r\n");
    EXPECT_EQ(m.part(0).encoding, TransferEncoding::None);
  }
  {
    Message m = parse(built[1].octets);
    EXPECT_EQ(m.subject(), "Caf\xC3\xA9 \xE2\x98\x95 and a rather long subject line that will need folding somewhere");
    EXPECT_EQ(m.from()->flatten()[0].name, "Zo\xC3\xAB \"Z\" M\xC3\xBC" "ller");
    EXPECT_EQ(m.cc()->flatten()[0].name, "=?not a word?=");
    // Parts are numbered depth first: 0 mixed, 1 alternative, 2 plain, 3 html, 4 the PDF, 5 the
    // image.
    ASSERT_EQ(m.parts().size(), 6u);
    EXPECT_EQ(m.part(2).encoding, TransferEncoding::QuotedPrintable);
    EXPECT_EQ(m.body_text(2).data, "Gr\xC3\xBC\xC3\x9F" "e, " + std::string(1500, 'a') + "\r\n");
    // The HTML holds 12 non-ASCII octets against 8 ASCII ones, so it is not mostly ASCII and gets
    // base64.
    EXPECT_EQ(m.part(3).encoding, TransferEncoding::Base64);
    EXPECT_EQ(m.body_text(3).data, "<p>\xE4\xB8\xAD\xE6\x96\x87 \xE4\xB8\xAD\xE6\x96\x87</p>");
    EXPECT_EQ(m.part(4).file_name(), "R\xC3\xA9sum\xC3\xA9 final.pdf");
    EXPECT_EQ(m.body_bytes(4).data.size(), 3000u);
    EXPECT_EQ(m.part(5).kind, PartKind::InlineBinary);
    EXPECT_EQ(m.part(5).media_type(), "image/png");
    // The CRLF at the end belongs to the data and must survive unchanged.
    EXPECT_EQ(m.body_bytes(5).data, "\x89PNG\r\n");
    for (const auto& line : lines_of(built[1].octets)) EXPECT_LE(line.size(), 998u);
  }
  {
    Message m = parse(built[2].octets);
    ASSERT_EQ(m.part(2).kind, PartKind::Message);
    const Message& inner = *m.part(2).message;
    EXPECT_EQ(inner.subject(), "inner \xC3\xA9");
    EXPECT_EQ(inner.body_text(0).data, "inside\r\n");
  }
  // Python's email reads them the same way.
  fs::path dir = fs::temp_directory_path() / ("mime-built-" + std::to_string(::getpid()));
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  fs::create_directories(dir);
  std::vector<fs::path> files;
  for (const auto& b : built) {
    files.push_back(dir / (b.name + ".eml"));
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the oracle reads it. Binary mode keeps the CRLFs as built.
    std::ofstream(files.back(), std::ios::binary) << b.octets;
  }
  auto r = testing::run_oracle(files);
  // Removed before the check, so the files go away on failure too; the oracle's output is already
  // held in r.
  fs::remove_all(dir);
  EXPECT_TRUE(r.passed) << r.output;
}

TEST(MimeBuilder, RefusesWhatWouldBreakTheSyntax) {
  // add_address returns the builder for chaining, so a refusal shows only in the result of build.
  EXPECT_FALSE(MessageBuilder().add_address("To", {{"x", "a<b>@c"}}).build());
  EXPECT_FALSE(MessageBuilder().add_address("To", {{"x", "  "}}).build());
  EXPECT_FALSE(MessageBuilder().add_raw("Bad Name", "x").build());
  // Line breaks in values become spaces: no field can be smuggled in.
  std::string m = *MessageBuilder().add_text("Subject", "a\r\nBcc: evil@x").add_raw("X-A", "b\nc").build();
  Message parsed = parse(m);
  EXPECT_EQ(parsed.header("Bcc"), nullptr);
  EXPECT_EQ(parsed.root().headers.size(), 4u);  // Subject, X-A, MIME-Version, Content-Type
}

}  // namespace
}  // namespace mirvak::mime

namespace mirvak::mime {
namespace {

TEST(MimeBuilder, SpacesBetweenEncodedWordsSurvive) {
  for (std::string text : {"\xC3\xA9  \xC3\xA9", "=?a  =?b x", "\xC3\xA9 a  \xC3\xA9", "  \xC3\xA9   \xC3\xA9  "}) {
    // Outer white space is not expected to survive the round trip, but inner runs of spaces must
    // match exactly.
    std::string trimmed(core::trim_white_space(text));
    EXPECT_EQ(decode_text(encode_words(text)), trimmed) << text;
  }
}

}  // namespace
}  // namespace mirvak::mime
