// Summary records: what they hold is what the message gives, they survive
// their encoding, a damaged or foreign record is refused, a key is answered
// from them only when they hold what it reads, and evaluation on them agrees
// with evaluation on the message.

#include <gtest/gtest.h>

#include <algorithm>

#include "imap/bodystructure.hpp"
#include "imap/search_program.hpp"
#include "imap/summary.hpp"

namespace mirvak::imap {
namespace {

const std::string kMime =
    "From: =?UTF-8?B?SsO8cmdlbg==?= <j@example.org>\r\n"
    "To: a@example.org, Team: b@example.org;\r\n"
    "Subject: =?ISO-8859-1?Q?Re:_caf=E9?= [x]\r\n"
    "Date: Thu, 8 Jan 2026 23:30:00 -0500\r\n"
    "Message-ID: <m@example.org>\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b\r\n"
    "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nx\r\n--b--\r\n";

TEST(Summary, HoldsWhatTheMessageGivesAndSurvivesEncoding) {
  const std::string long_field = "X-Long: " + std::string(9000, 'w') + "\r\n";
  for (const std::string& raw : {kMime, std::string("Subject: no body\r\n"), long_field + kMime, std::string()}) {
    const auto s = MessageSummary::of(raw);
    const auto structure = Structure::parse(raw);
    EXPECT_EQ(s.structured, structure.has_value());
    if (structure) {
      EXPECT_EQ(s.envelope, structure->envelope());
      EXPECT_EQ(s.body, structure->body(false));
      EXPECT_EQ(s.bodystructure, structure->body(true));
    }
    EXPECT_EQ(s.keys, sort::header_keys(raw));
    EXPECT_EQ(s.sent_day, SearchMsg::sent_day(raw));
    const auto lines = search_header_lines(raw);
    if (s.all_headers) {
      EXPECT_EQ(s.lines, lines);
    } else {
      // Only the kept fields, in order.
      EXPECT_LT(s.lines.size(), lines.size());
      EXPECT_FALSE(s.holds_field("x-long"));
      EXPECT_TRUE(s.holds_field("subject"));
    }
    const auto back = MessageSummary::decode(s.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    // Partial decodes leave out only what was not asked for.
    const auto no_structure = MessageSummary::decode(s.encode(), false, true);
    ASSERT_TRUE(no_structure);
    EXPECT_EQ(no_structure->lines, s.lines);
    EXPECT_TRUE(no_structure->envelope.empty());
    const auto no_lines = MessageSummary::decode(s.encode(), true, false);
    ASSERT_TRUE(no_lines);
    EXPECT_EQ(no_lines->bodystructure, s.bodystructure);
    EXPECT_TRUE(no_lines->lines.empty());
    EXPECT_EQ(no_lines->keys, s.keys);
    // The FETCH texts read in place are those of the whole decode.
    const std::string record = s.encode();
    const auto texts = summary_texts(record);
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->structured, s.structured);
    EXPECT_EQ(texts->envelope, s.envelope);
    EXPECT_EQ(texts->body, s.body);
    EXPECT_EQ(texts->bodystructure, s.bodystructure);
  }
  EXPECT_TRUE(MessageSummary::of(kMime).all_headers);
  EXPECT_FALSE(MessageSummary::of(long_field + kMime).all_headers);
}

TEST(Summary, RefusesDamagedAndForeignRecords) {
  const std::string good = MessageSummary::of(kMime).encode();
  EXPECT_FALSE(MessageSummary::decode(""));
  EXPECT_FALSE(MessageSummary::decode(std::string(1, '\x04') + good.substr(1)));
  // The earlier versions have the same layout and are read the same.
  EXPECT_EQ(MessageSummary::decode(std::string(1, '\x01') + good.substr(1)), MessageSummary::decode(good));
  EXPECT_EQ(MessageSummary::decode(std::string(1, '\x02') + good.substr(1)), MessageSummary::decode(good));
  for (std::size_t cut : {std::size_t{1}, std::size_t{10}, good.size() / 2, good.size() - 1})
    EXPECT_FALSE(MessageSummary::decode(good.substr(0, cut))) << cut;
  EXPECT_FALSE(MessageSummary::decode(good + "x"));
  // A line count far beyond the bytes left.
  MessageSummary none;
  std::string lying = none.encode();
  ASSERT_TRUE(MessageSummary::decode(lying));
  lying.replace(lying.size() - 4, 4, std::string(4, '\xff'));
  EXPECT_FALSE(MessageSummary::decode(lying));
  // The in-place reader of the FETCH texts refuses exactly what decode
  // refuses: every cut, a wrong version, trailing bytes, a lying count.
  std::vector<std::string> records{"", std::string(1, '\x04') + good.substr(1),
                                   std::string(1, '\x01') + good.substr(1), good + "x", lying, none.encode(), good};
  for (std::size_t cut = 0; cut < good.size(); ++cut) records.push_back(good.substr(0, cut));
  for (const auto& r : records)
    EXPECT_EQ(summary_texts(r).has_value(), MessageSummary::decode(r).has_value()) << r.size();
}

TEST(Summary, TheSummarizerLeavesOutOversizedRecords) {
  ImapSummarizer summarizer;
  EXPECT_EQ(summarizer.version(), kSummaryVersion);
  EXPECT_EQ(summarizer.summarize(kMime), MessageSummary::of(kMime).encode());
  std::string to = "To: ";
  for (int i = 0; i < 6000; ++i) to += "person" + std::to_string(i) + "@example.org, ";
  to += "last@example.org\r\n";
  EXPECT_TRUE(summarizer.summarize(to + "Subject: many\r\n\r\nx").empty());
}

SKey parsed_key(const std::string& program) {
  auto p = parse_search_program(program, 100, 100);
  if (!p.key) throw std::runtime_error(p.error);
  return *p.key;
}

TEST(Summary, AnswersOnlyKeysItHolds) {
  const auto full = MessageSummary::of(kMime);
  const auto partial = MessageSummary::of("X-Long: " + std::string(9000, 'w') + "\r\n" + kMime);
  const auto compact = full.compacted();
  struct Case {
    std::string program;
    bool full, partial, compact;
  } cases[] = {
      {"SUBJECT cafe", true, true, true},
      {"FROM j OR TO a CC b", true, true, true},
      {"BCC x HEADER Subject y", true, true, true},
      {"HEADER X-Long w", true, false, false},
      {"HEADER Content-Type mixed", true, false, false},
      {"NOT HEADER Message-ID x", true, true, false},
      {"SENTSINCE 1-Jan-2026 SEEN", true, true, true},
      {"BODY hello", false, false, false},
      {"OR SUBJECT a TEXT hello", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary_answers(parsed_key(c.program), full), c.full) << c.program;
    EXPECT_EQ(summary_answers(parsed_key(c.program), partial), c.partial) << c.program;
    EXPECT_EQ(summary_answers(parsed_key(c.program), compact), c.compact) << c.program;
    EXPECT_EQ(compact_answers(parsed_key(c.program)), c.compact) << c.program;
    // Only body text rules every summary out.
    EXPECT_EQ(summary_may_answer(parsed_key(c.program)), c.full) << c.program;
  }
}

// Every header and date key gives the same answer on the summary as on the
// message.
TEST(Summary, EvaluationAgreesWithTheMessage) {
  const auto summary = MessageSummary::of(kMime);
  const auto compact = summary.compacted();
  for (const std::string program :
       {"SUBJECT caf\xc3\xa9", "SUBJECT re", "SUBJECT inner", "FROM j\xc3\xbcrgen", "FROM example.org", "TO team",
        "TO b@example.org", "CC a", "HEADER Message-ID <m@", "HEADER Content-Type boundary", "HEADER X-None \"\"",
        "SENTON 8-Jan-2026", "SENTON 9-Jan-2026", "SENTBEFORE 8-Jan-2026", "SENTSINCE 8-Jan-2026",
        "NOT SUBJECT caf\xc3\xa9", "OR FROM nobody SUBJECT x"}) {
    SearchMsg on_bytes, on_summary, on_compact;
    on_bytes.raw = kMime;
    on_summary.summary = &summary;
    on_compact.summary = &compact;
    const SKey key = parsed_key(program);
    EXPECT_EQ(eval_search(key, on_summary), eval_search(key, on_bytes)) << program;
    if (summary_answers(key, compact)) {
      EXPECT_EQ(eval_search(key, on_compact), eval_search(key, on_bytes)) << program;
    }
  }
}

// The compact record is the summary without the FETCH texts and with the
// sort keys, sent day and compact fields' lines only; it is never read as a
// whole summary, and only a whole summary has one.
TEST(Summary, TheCompactRecordKeepsWhatSortAndHeaderSearchRead) {
  ImapSummarizer summarizer;
  const std::string long_field = "X-Long: " + std::string(9000, 'w') + "\r\n";
  for (const std::string& raw : {kMime, long_field + kMime, std::string("Subject: only\r\n"), std::string()}) {
    const std::string whole = summarizer.summarize(raw);
    ASSERT_FALSE(whole.empty());
    const std::string record = summarizer.compact(whole);
    ASSERT_FALSE(record.empty());
    EXPECT_LE(record.size(), whole.size());
    EXPECT_EQ(static_cast<std::uint8_t>(record[0]), summarizer.version());
    const auto s = MessageSummary::of(raw);
    const auto back = MessageSummary::decode(record, false);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s.compacted());
    EXPECT_TRUE(back->compact);
    EXPECT_EQ(back->keys, s.keys);
    EXPECT_EQ(back->sent_day, s.sent_day);
    EXPECT_TRUE(back->envelope.empty() && back->bodystructure.empty());
    for (const auto& line : back->lines) {
      const auto name = line.substr(0, line.find(':'));
      EXPECT_NE(std::find(kCompactFields.begin(), kCompactFields.end(), name), kCompactFields.end()) << line;
    }
    std::size_t kept = 0;
    for (const auto& line : s.lines)
      for (auto f : kCompactFields)
        if (line.starts_with(std::string(f) + ":")) ++kept;
    EXPECT_EQ(back->lines.size(), kept);
    // A reader of FETCH texts never takes it for a summary.
    EXPECT_FALSE(MessageSummary::decode(record));
    EXPECT_FALSE(summary_texts(record));
    EXPECT_TRUE(summarizer.compact(record).empty());
  }
  EXPECT_TRUE(summarizer.compact("").empty());
  EXPECT_TRUE(summarizer.compact("\x02garbage").empty());
}

// Messages whose FETCH texts the texts record must carry exactly: MIME
// oddities, encoded words, missing and repeated fields, non-ASCII bytes,
// quoting, and bytes that are no message at all.
const std::vector<std::pair<std::string, std::string>>& odd_messages() {
  static const std::vector<std::pair<std::string, std::string>> cases = {
      {"mime", kMime},
      {"empty", ""},
      {"no header", "\r\njust a body\r\n"},
      {"header only", "Subject: no body\r\n"},
      {"bare LF", "From: a@example.org\nSubject: lf only\n\nbody\n"},
      {"no date, no from", "To: x@example.org\r\nSubject: lonely\r\n\r\nx\r\n"},
      {"repeated fields", "Subject: one\r\nSubject: two\r\nFrom: a@x.org\r\nFrom: b@y.org\r\n\r\nx\r\n"},
      {"encoded words",
       "From: =?utf-8?q?Andr=C3=A9?= <andre@example.org>\r\n"
       "Subject: =?UTF-8?B?w6nDqcOp?= =?UTF-8?Q?_and_more?=\r\n"
       "To: =?x-unknown?Q?who?= <w@example.org>\r\n\r\nx\r\n"},
      {"raw non-ASCII", "From: J\xc3\xbcrgen <j@example.org>\r\nSubject: caf\xc3\xa9 \xff\xfe\r\n\r\nb\xc3\xa4r\r\n"},
      {"quotes and backslashes",
       "From: \"Doe, \\\"J\\\"\" <j\\\\d@example.org>\r\nSubject: a \"quoted\" \\ subject\r\n"
       "In-Reply-To: <a@b>\r\nMessage-ID: <c@d>\r\n\r\nx\r\n"},
      {"groups and route",
       "From: <@route.example:a@example.org>\r\nTo: Team: b@example.org, c@example.org;, d@example.org\r\n"
       "Cc: Empty:;\r\nBcc: undisclosed-recipients:;\r\nReply-To: r@example.org\r\nSender: s@example.org\r\n"
       "\r\nx\r\n"},
      {"folded header", "Subject: folded\r\n across\r\n\tlines\r\nFrom: a@example.org\r\n\r\nx\r\n"},
      {"alternative with attachment",
       "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\n"
       "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9\r\n--i\r\nContent-Type: text/html\r\n\r\n"
       "<p>x</p>\r\n--i--\r\n--o\r\nContent-Type: application/pdf; name=\"a b.pdf\"\r\n"
       "Content-Disposition: attachment; filename*=UTF-8''%C3%A9.pdf\r\nContent-Transfer-Encoding: base64\r\n"
       "Content-Language: en, de\r\nContent-Location: http://example.org/x\r\n\r\nJVBERi0=\r\n--o--\r\n"},
      {"unterminated multipart", "Content-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\nContent-Type: text/plain\r\n\r\nx"},
      {"multipart without boundary", "Content-Type: multipart/mixed\r\n\r\nno parts\r\n"},
      {"bad content type", "Content-Type: ;;;\r\nContent-Transfer-Encoding: 9bit\r\n\r\nx\r\n"},
      {"nested message", "Content-Type: message/rfc822\r\n\r\nFrom: inner@example.org\r\nSubject: inner\r\n"
                         "Content-Type: text/plain; charset=us-ascii\r\n\r\ninner body\r\n"},
      {"NUL and long line", std::string("Subject: nul \0 here\r\n\r\n", 23) + std::string(5000, 'y') + "\r\n"},
  };
  return cases;
}

// The texts record answers ENVELOPE, BODY and BODYSTRUCTURE byte for byte
// as the message does, is no whole or compact record, and refuses damage.
TEST(Summary, TheTextsRecordAnswersAsTheMessageDoes) {
  ImapSummarizer summarizer;
  for (const auto& [name, raw] : odd_messages()) {
    const std::string whole = summarizer.summarize(raw);
    ASSERT_FALSE(whole.empty()) << name;
    const std::string record = summarizer.texts(whole);
    ASSERT_FALSE(record.empty()) << name;
    EXPECT_EQ(static_cast<std::uint8_t>(record[0]), summarizer.version()) << name;
    const auto texts = summary_texts(record);
    ASSERT_TRUE(texts) << name;
    const auto structure = Structure::parse(raw);
    EXPECT_EQ(texts->structured, structure.has_value()) << name;
    if (structure) {
      EXPECT_EQ(texts->envelope, structure->envelope()) << name;
      EXPECT_EQ(texts->body, structure->body(false)) << name;
      EXPECT_EQ(texts->bodystructure, structure->body(true)) << name;
    }
    // It holds nothing else: smaller than the whole record whenever that
    // one has header lines to carry.
    EXPECT_LE(record.size(), whole.size()) << name;
    EXPECT_FALSE(MessageSummary::decode(record)) << name;
    EXPECT_FALSE(MessageSummary::decode(record, false, true)) << name;
    EXPECT_TRUE(summarizer.compact(record).empty()) << name;
    EXPECT_TRUE(summarizer.texts(record).empty()) << name;
    EXPECT_TRUE(summarizer.upgrade(record).empty()) << name;
    // Every cut, trailing bytes, another version and unknown flags are refused.
    for (std::size_t cut = 0; cut < record.size(); ++cut)
      EXPECT_FALSE(summary_texts(record.substr(0, cut))) << name << " cut " << cut;
    EXPECT_FALSE(summary_texts(record + "x")) << name;
    for (char version : {'\x01', '\x02', '\x04'}) {
      std::string other = record;
      other[0] = version;
      EXPECT_FALSE(summary_texts(other)) << name << " version " << int(version);
    }
    std::string flagged = record;
    flagged[1] = static_cast<char>(flagged[1] | 16);
    EXPECT_FALSE(summary_texts(flagged)) << name;
  }
  // Nothing from nothing, from a compact record or from a damaged one.
  EXPECT_TRUE(summarizer.texts("").empty());
  EXPECT_TRUE(summarizer.texts(summarizer.compact(summarizer.summarize(kMime))).empty());
  const std::string whole = summarizer.summarize(kMime);
  EXPECT_TRUE(summarizer.texts(whole.substr(0, whole.size() - 1)).empty());
}

// Records of the earlier versions are brought forward as they are (their
// texts records then answer as the message does); the current version,
// others, compact records and damaged ones are not.
TEST(Summary, EarlierRecordsAreBroughtForwardWithoutTheMessage) {
  ImapSummarizer summarizer;
  for (const auto& [name, raw] : odd_messages()) {
    const std::string current = summarizer.summarize(raw);
    ASSERT_FALSE(current.empty()) << name;
    EXPECT_TRUE(summarizer.upgrade(current).empty()) << name;
    for (char version : {'\x01', '\x02'}) {
      std::string earlier = current;
      earlier[0] = version;
      // The texts of an earlier record are not stamped current.
      EXPECT_TRUE(summarizer.texts(earlier).empty()) << name;
      EXPECT_EQ(summarizer.upgrade(earlier), current) << name;
      std::string earlier_compact = summarizer.compact(current);
      earlier_compact[0] = version;
      EXPECT_TRUE(summarizer.upgrade(earlier_compact).empty()) << name;
      EXPECT_TRUE(summarizer.upgrade(earlier.substr(0, earlier.size() - 1)).empty()) << name;
      EXPECT_TRUE(summarizer.upgrade(earlier + "x").empty()) << name;
    }
    std::string other = current;
    other[0] = '\x04';
    EXPECT_TRUE(summarizer.upgrade(other).empty()) << name;
  }
  EXPECT_TRUE(summarizer.upgrade("").empty());
  EXPECT_TRUE(summarizer.upgrade("\x02").empty());
}

}  // namespace
}  // namespace mirvak::imap
