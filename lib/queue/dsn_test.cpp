/*
 * Checks the stored record, the text helpers and the finished notification. The helpers are mostly
 * driven by tables of input and expected result, while the message is compared once byte for byte
 * and once through Python's email package, so that a second reader confirms the structure. Host
 * and time are passed in as fixed values, which makes the exact comparison possible.
 */
#include "queue/dsn.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/bytes.hpp"
#include "kv/testing/kv_testing.hpp"
#include "queue/testing/queue_fixture.hpp"

namespace mirvak::queue {
namespace {

using testing::make_entry;

TEST(DsnDueCodec, RoundTripAndMalformed) {
  DsnDue d{make_entry("abc-1"), "5.1.1", "mx.remote.test", "550 5.1.1 no such user"};
  DsnDue blank{make_entry("abc-2"), "", "", ""};
  // The second record has three empty strings, so zero-length fields go through the codec as well.
  for (const DsnDue& x : {d, blank}) {
    const std::string bytes = x.encode();
    EXPECT_EQ(DsnDue::decode(bytes), x);
    // The added bytes begin with "e" and not with the trailer tag 02, so decode stops after the
    // diagnostic and ignores them.
    EXPECT_EQ(DsnDue::decode(bytes + "extra"), x);
  }
  const std::string bytes = d.encode();
  std::string v2 = bytes;
  // The first byte is the layout tag, and decode accepts only 01 there.
  v2[0] = '\x02';
  EXPECT_FALSE(DsnDue::decode(v2));
  // Every shorter prefix must fail, since the diagnostic ends at the very last byte of a record
  // without a trailer. The range starts at 0, so empty input is covered.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(DsnDue::decode(bytes.substr(0, cut))) << cut;
  // An embedded entry that does not decode spoils the record.
  std::string broken = bytes;
  // Offset 5 is the first byte of the embedded entry, after the tag and the four length bytes. The
  // outer lengths still fit, so the refusal has to come from the entry's own decoder.
  broken[5] = '\x07';
  EXPECT_FALSE(DsnDue::decode(broken));
}

TEST(DsnDueCodec, PerRecipientTrailer) {
  DsnDue d{make_entry("abc-3", "s@x.test", {"a@r.test", "b@r.test"}), "5.1.1", "mx1", "550 5.1.1 no a"};
  // The second failure has an empty diagnostic, which puts a zero-length string at the very end of
  // the trailer.
  d.recipients = {{"a@r.test", "5.1.1", "mx1", "550 5.1.1 no a"}, {"b@r.test", "5.2.2", "mx2", ""}};
  const std::string bytes = d.encode();
  EXPECT_EQ(DsnDue::decode(bytes), d);
  // Bytes behind a whole trailer are ignored just like bytes behind a plain record.
  EXPECT_EQ(DsnDue::decode(bytes + "extra"), d);
  // Without recipients the record is the plain layout, byte for byte.
  DsnDue plain = d;
  plain.recipients.clear();
  // The part before the trailer must not change when recipients are added, because decode falls
  // back to exactly that part when the trailer is damaged.
  EXPECT_TRUE(bytes.starts_with(plain.encode()));
  // The trailer tag sits directly behind the plain record. The cuts below start at this offset, so
  // the first one removes the trailer completely.
  EXPECT_EQ(bytes[plain.encode().size()], '\x02');
  // A trailer cut anywhere is ignored; the record stays readable.
  for (std::size_t cut = plain.encode().size(); cut < bytes.size(); ++cut)
    EXPECT_EQ(DsnDue::decode(bytes.substr(0, cut)), plain) << cut;
}

TEST(FailedStatus, AlwaysClassFive) {
  struct Case {
    std::string text;
    bool exhausted;
    std::string want;
  };
  // Temporary codes keep their subject and detail and change only the class. The "250 2.0.0" row
  // shows that a success code is rewritten too, and the timeout rows use the fallbacks, which are
  // of class 5 already.
  const Case cases[] = {
      {"421 4.7.0 Try again later", true, "5.7.0"},
      {"452 4.2.2 mailbox full", true, "5.2.2"},
      {"451 4.3.0 later", false, "5.3.0"},
      {"550 5.1.1 gone", false, "5.1.1"},
      {"250 2.0.0 odd", false, "5.0.0"},
      {"local: connect timeout", true, "5.4.7"},
      {"local: connect timeout", false, "5.0.0"},
      {"", true, "5.4.7"},
  };
  for (const auto& c : cases) EXPECT_EQ(failed_status(c.text, c.exhausted), c.want) << c.text;
}

TEST(EnhancedStatus, FirstCodeOfTheText) {
  struct Case {
    std::string text;
    bool exhausted;
    std::string want;
  };
  // A colon or a parenthesis is no separator, so "5.1.1:" and "(5.1.1)" stay whole tokens and
  // fail, while a comma or semicolon frees the code. The em space is three bytes long and must be
  // skipped as one. Its string literal is split so that the 5 after it is not read as part of the
  // hex escape.
  const Case cases[] = {
      {"550-5.1.1 The email account does not exist", false, "5.1.1"},
      {"421 4.7.0 Try again later", false, "4.7.0"},
      {"connection refused", false, "5.0.0"},
      {"connection refused", true, "5.4.7"},
      {"", true, "5.4.7"},
      {"250 2.0.0 ok", false, "2.0.0"},
      {"550 3.1.1 class three", false, "5.0.0"},
      {"550 5.1 two parts 5.1.1.1", false, "5.0.0"},
      {"550 5.1234.1 5.1.1234", false, "5.0.0"},
      {"550 5.a.1", false, "5.0.0"},
      {"550 5.12.123 ok", false, "5.12.123"},
      {"550 5.1.1: colon", false, "5.0.0"},
      {"550 (5.1.1) paren", false, "5.0.0"},
      {"550 5.1.1, comma", false, "5.1.1"},
      {"550;5.2.2;x", false, "5.2.2"},
      {"550\xe2\x80\x83" "5.7.1 after an em space", false, "5.7.1"},
      {"550 5.7.0 administratively cancelled: spam run", false, "5.7.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(enhanced_status(c.text, c.exhausted), c.want) << c.text;
}

TEST(FlatReply, FoldsLinesAndCaps) {
  // The middle line "550-" has no text after its code but is not blank, so it stays. The final
  // line break adds no empty piece and no trailing "; ".
  EXPECT_EQ(flat_reply("550-First line  \r\n550-\r\n550 Last line\r\n"),
            "550-First line; 550-; 550 Last line");
  // Dropped lines leave no separators behind either.
  EXPECT_EQ(flat_reply("\r\n  \r\n\n"), "");
  EXPECT_EQ(flat_reply("  indented\nnext"), "  indented; next");
  // Byte 500 is a plain letter here, so the cut stays at exactly 500.
  EXPECT_EQ(flat_reply(std::string(600, 'a')).size(), 500u);
  // A multi-byte character across byte 500 is not split.
  const std::string wide = std::string(499, 'a') + "\xc3\xa9" + "tail";
  // The two-byte character fills bytes 499 and 500. The byte at the cut is its second half, so the
  // cut moves back to 499 and the whole character goes.
  const std::string cut = flat_reply(wide);
  EXPECT_LE(cut.size(), 500u);
  EXPECT_EQ(cut, std::string(499, 'a'));
  // A lone carriage return from a remote reply cannot break the line.
  EXPECT_EQ(flat_reply("550 bad\rInjected: yes"), "550 bad Injected: yes");
}

TEST(HeaderBlock, CutsAtTheEndOfTheHeaders) {
  // The body holds another empty line; the block must end at the first one.
  EXPECT_EQ(header_block("A: 1\r\nB: 2\r\n\r\nbody\r\n\r\nmore"), "A: 1\r\nB: 2\r\n");
  EXPECT_EQ(header_block("A: 1\nB: 2\n\nbody"), "A: 1\nB: 2\n");
  EXPECT_EQ(header_block("A: 1\r\nno empty line"), "A: 1\r\nno empty line");
  // The header line alone is 9005 bytes with its line break, so the size limit decides and not the
  // empty line.
  const std::string big = "X: " + std::string(9000, 'x') + "\r\n\r\nbody";
  EXPECT_EQ(header_block(big), big.substr(0, 8192));
}

TEST(DsnDate, CivilCalendar) {
  // Second 0 checks the start of the weekday table and the padding of one-digit values.
  EXPECT_EQ(rfc5322_date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  // The year 2000 is divisible by 400 and so has a leap day, although other full centuries do not.
  EXPECT_EQ(rfc5322_date(951782400), "Tue, 29 Feb 2000 00:00:00 +0000");
  EXPECT_EQ(rfc5322_date(1700000000), "Tue, 14 Nov 2023 22:13:20 +0000");
  // This is the last second of a year, and the value no longer fits a signed 32-bit integer.
  EXPECT_EQ(rfc5322_date(4102444799), "Thu, 31 Dec 2099 23:59:59 +0000");
}

TEST(BuildDsn, ExactLayout) {
  // The id holds "_" and ".", which the Message-ID keeps and the boundary drops, so the expected
  // text below shows "a_b.c-1" in one and "abc-1" in the other.
  DsnDue d{make_entry("a_b.c-1", "alice@example.org", {"bob@remote.test"}), "5.1.1", "mx.remote.test",
           "550 5.1.1 no such user"};
  const std::string m = build_dsn("mx.example.org", d, std::string("Subject: hi\r\n"), 1700000000);
  const std::string want =
      "From: MAILER-DAEMON@mx.example.org\r\n"
      "To: alice@example.org\r\n"
      "Subject: Undelivered Mail Returned to Sender\r\n"
      "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
      "Message-ID: <dsn-a_b.c-1-1700000000@mx.example.org>\r\n"
      "Auto-Submitted: auto-replied\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/report; report-type=delivery-status;\r\n"
      "\tboundary=\"=_qvl_dsn_abc-1\"\r\n"
      "\r\nThis is a MIME-encapsulated message.\r\n\r\n"
      "--=_qvl_dsn_abc-1\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n"
      "This is the mail system at host mx.example.org.\r\n\r\n"
      "I'm sorry to have to inform you that your message could not\r\n"
      "be delivered to one or more recipients.\r\n\r\n"
      "<bob@remote.test>: 550 5.1.1 no such user\r\n"
      "\r\n"
      "--=_qvl_dsn_abc-1\r\n"
      "Content-Type: message/delivery-status\r\n\r\n"
      "Reporting-MTA: dns; mx.example.org\r\n"
      "Arrival-Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\n"
      "Final-Recipient: rfc822; bob@remote.test\r\n"
      "Action: failed\r\n"
      "Status: 5.1.1\r\n"
      "Remote-MTA: dns; mx.remote.test\r\n"
      "Diagnostic-Code: smtp; 550 5.1.1 no such user\r\n"
      "\r\n"
      "--=_qvl_dsn_abc-1\r\n"
      "Content-Type: text/rfc822-headers\r\n\r\n"
      "Subject: hi\r\n"
      "\r\n"
      "--=_qvl_dsn_abc-1--\r\n";
  EXPECT_EQ(m, want);

  // Empty diagnostic and remote, no returned headers.
  DsnDue bare{make_entry("z", "s@x.test", {"r1@y.test", "r2@y.test"}), "5.0.0", "", ""};
  const std::string b = build_dsn("h", bare, std::nullopt, 0);
  // Both recipients stand in one search string, so their order and the absence of anything between
  // them are checked as well.
  EXPECT_NE(b.find("<r1@y.test>: delivery failed\r\n<r2@y.test>: delivery failed\r\n"), std::string::npos);
  EXPECT_EQ(b.find("Remote-MTA"), std::string::npos);
  EXPECT_EQ(b.find("Diagnostic-Code"), std::string::npos);
  // With no returned headers the whole third part is missing, not just its content.
  EXPECT_EQ(b.find("rfc822-headers"), std::string::npos);
  // Returned headers: one CR LF after a line end, two otherwise.
  struct Tail {
    std::string headers;
    std::string want;
  };
  // Each expected tail runs from the start of the part's content to the dashes of the closing
  // boundary. The empty string still gets both line breaks, because it does not end with a line
  // feed.
  const Tail tails[] = {{"A: 1\r\n", "A: 1\r\n\r\n--"},
                        {"A: 1\n", "A: 1\n\r\n--"},
                        {"A: 1", "A: 1\r\n\r\n--"},
                        {"", "\r\n\r\n--"}};
  for (const auto& t : tails) {
    const std::string x = build_dsn("h", bare, t.headers, 0);
    // The part's own Content-Type line is included in the search, so the tail cannot match
    // somewhere else in the message.
    EXPECT_NE(x.find("rfc822-headers\r\n\r\n" + t.want), std::string::npos) << t.headers;
  }
}

// What Python's email package reads in a notification.
std::string python_reading(const std::string& message) {
  kv::testing::TempDir dir;
  const std::string path = dir.sub("dsn.eml");
  // Binary mode keeps the CR LF line ends as built. The stream is a temporary that closes at the
  // end of this statement, so the file is complete before the script opens it.
  std::ofstream(path, std::ios::binary) << message;
  // The environment variable, when set, takes the place of the source path compiled into the test.
  const char* src = std::getenv("MIRVAK_SOURCE_DIR");
  const std::string script = std::string(src ? src : MIRVAK_QUEUE_SOURCE_DIR) + "/lib/queue/testing/dsn_check.py";
  // Error output is joined to normal output, so a Python traceback shows up in the message of the
  // failing check.
  const std::string cmd = "/usr/bin/python3 " + script + " " + path + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // This text holds none of the lines the caller looks for, so a failed start fails the test
  // instead of passing unseen.
  if (!p) return "popen failed";
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(BuildDsn, EachRecipientWithItsOwnFailure) {
  DsnDue d{make_entry("q", "s@x.test", {"a@r.test", "b@r.test", "c@r.test"}), "5.1.1", "mx1", "550 5.1.1 no a"};
  // The failures are listed as b before a, c is left out, and the reply for b has two lines. The
  // message must still name a, b and c in the entry's order, with b's reply folded onto one line.
  d.recipients = {{"b@r.test", "5.2.2", "mx2", "552-5.2.2 b is\r\n552 5.2.2 full\r\n"},
                  {"a@r.test", "5.1.1", "mx1", "550 5.1.1 no a"}};
  const std::string m = build_dsn("h", d, std::nullopt, 0);
  EXPECT_NE(m.find("<a@r.test>: 550 5.1.1 no a\r\n<b@r.test>: 552-5.2.2 b is; 552 5.2.2 full\r\n"
                   "<c@r.test>: 550 5.1.1 no a\r\n"),
            std::string::npos)
      << m;
  // Status, remote server and diagnostic must all come from the failure of b, none of them from
  // the record.
  EXPECT_NE(m.find("Final-Recipient: rfc822; b@r.test\r\nAction: failed\r\nStatus: 5.2.2\r\n"
                   "Remote-MTA: dns; mx2\r\nDiagnostic-Code: smtp; 552-5.2.2 b is; 552 5.2.2 full\r\n\r\n"),
            std::string::npos)
      << m;
  // A recipient the record does not name takes the record's failure.
  EXPECT_NE(m.find("Final-Recipient: rfc822; c@r.test\r\nAction: failed\r\nStatus: 5.1.1\r\n"
                   "Remote-MTA: dns; mx1\r\nDiagnostic-Code: smtp; 550 5.1.1 no a\r\n\r\n"),
            std::string::npos)
      << m;
}

TEST(BuildDsn, PythonReadsAMultipartReport) {
  DsnDue d{make_entry("0f3c9a-2", "alice@example.org", {"bob@remote.test", "carol@remote.test"}), "5.1.1",
           "mx.remote.test", "550-5.1.1 The email account\r\n550 5.1.1 does not exist\r\n"};
  // The original goes through header_block first, as in the notification pass, so its body line
  // does not reach the message.
  const std::string original = "Subject: quarterly report\r\nFrom: alice@example.org\r\n\r\nbody\r\n";
  const std::string m = build_dsn("mx.example.org", d, std::string(header_block(original)), 1700000000);
  const std::string out = python_reading(m);
  // Each expected line ends with a line feed, so a longer value cannot pass as a match. Three
  // status blocks are one for the whole message and one for each of the two recipients.
  for (const char* want : {
           "defects=0\n",
           "content_type=multipart/report\n",
           "report_type=delivery-status\n",
           "to=alice@example.org\n",
           "from=MAILER-DAEMON@mx.example.org\n",
           "date_parsed=True\n",
           "parts=text/plain,message/delivery-status,text/rfc822-headers\n",
           "text_has_sorry=True\n",
           "status_blocks=3\n",
           "reporting_mta=dns; mx.example.org\n",
           "arrival_date=True\n",
           "rcpt0.Final-Recipient=rfc822; bob@remote.test\n",
           "rcpt0.Action=failed\n",
           "rcpt0.Status=5.1.1\n",
           "rcpt0.Remote-MTA=dns; mx.remote.test\n",
           "rcpt0.Diagnostic-Code=smtp; 550-5.1.1 The email account; 550 5.1.1 does not exist\n",
           "rcpt1.Final-Recipient=rfc822; carol@remote.test\n",
           "returned_subject=quarterly report\n",
       })
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n--- python read:\n" << out;
  // The checks above only prove that lines are present; this one proves that no defect was
  // reported for a single part.
  EXPECT_EQ(out.find("part_defect"), std::string::npos) << out;
}

}  // namespace
}  // namespace mirvak::queue
