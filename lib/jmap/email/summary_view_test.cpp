/*
 * Builds summary records from raw messages and checks that an Email projected from the record
 * equals the one projected from the parsed message. In the first test, each message of a table is
 * encoded, its record is read back in several ways that must agree, and email::build then runs
 * with the message and again with only the view. Where the envelope cannot carry a value whole, a
 * refusal is expected. The second test covers which property names are answerable and which
 * records are refused.
 */
#include "jmap/email/summary_view.hpp"

#include "imap/summary.hpp"
#include "jmap/email/project.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

namespace mirvak::jmap {
namespace {

namespace json = boost::json;

// Each message's Email from its summary record, where the record answers,
// is the Email from the parsed message; and the record answers the usual
// headers of real mail.
TEST(EmailSummaryView, AnswersAsTheMessageDoes) {
  struct Case {
    std::string name;
    std::string header;  // the message's header fields, each ended by CRLF
    // False says only that the full property list is refused; a shorter list may still be answered
    // from the same record.
    bool answered;       // the record answers every property
  };
  const std::vector<Case> cases = {
      {"plain", "From: Alice <alice@a.example>\r\nTo: bob@b.example, Carol <c@c.example>\r\nSubject: Hello there\r\n"
                "Date: Tue, 05 Mar 2024 07:08:09 +0100\r\n",
       true},
      {"encoded words", "From: =?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <j@a.example>\r\n"
                        "Subject: =?UTF-8?B?SMOpbGxv?= =?UTF-8?B?IHfDtnJsZA==?=\r\nTo: x@b.example\r\n",
       true},
      {"quoted name with specials", "From: \"Doe, \\\"J\\\"\" <j@a.example>\r\nSubject: s\r\nTo: t@b.example\r\n",
       true},
      {"name in a comment", "From: j@a.example (Jay Doe)\r\nSubject: s\r\nTo: t@b.example\r\n", true},
      {"no Cc, Bcc or Date", "From: a@a.example\r\nTo: b@b.example\r\nSubject: s\r\n", true},
      {"empty Cc and Subject", "From: a@a.example\r\nTo: b@b.example\r\nCc: \r\nSubject: \r\n", true},
      {"no Subject", "From: a@a.example\r\nTo: b@b.example\r\n", true},
      {"folded Subject", "From: a@a.example\r\nTo: b@b.example\r\nSubject: one\r\n two\r\n", true},
      {"folded Date with comment", "From: a@a.example\r\nTo: b@b.example\r\nSubject: s\r\n"
                                   "Date: Tue, 05 Mar 2024\r\n 07:08:09 +0000 (UTC)\r\n",
       true},
      {"two Subjects", "From: a@a.example\r\nTo: b@b.example\r\nSubject: first\r\nSubject: second\r\n", true},
      {"name looking like an encoded word", "From: \"=?UTF-8?B?bad\" <a@a.example>\r\nTo: b@b.example\r\nSubject: s\r\n",
       false},
      {"double space in Subject", "From: a@a.example\r\nTo: b@b.example\r\nSubject: Hello  world\r\n", false},
      {"tab in Subject", "From: a@a.example\r\nTo: b@b.example\r\nSubject: Hello\tworld\r\n", false},
      {"group", "From: a@a.example\r\nTo: Team: b@b.example, c@c.example;\r\nSubject: s\r\n", false},
      {"address without a domain", "From: root\r\nTo: b@b.example\r\nSubject: s\r\n", false},
      {"8-bit Subject", "From: a@a.example\r\nTo: b@b.example\r\nSubject: h\xc3\xa9llo\r\n", false},
      {"long Subject", "From: a@a.example\r\nTo: b@b.example\r\nSubject: " + std::string(1100, 'x') + "\r\n", false},
      {"NUL in a name", std::string("From: \"a\0b\" <a@a.example>\r\nTo: b@b.example\r\nSubject: s\r\n", 57), false},
      {"8-bit name", "From: J\xc3\xb6rg <j@a.example>\r\nTo: b@b.example\r\nSubject: s\r\n", true},
  };
  const auto props = *email::resolve_properties(std::vector<std::string>{
      "id", "threadId", "mailboxIds", "keywords", "size", "receivedAt", "subject", "from", "to", "cc", "bcc", "sentAt"});
  // summary_view looks only at the six header properties and passes over any other name, so this
  // check, not the view, is what keeps an unanswerable property out of the list.
  ASSERT_TRUE(email::summary_answers(props));
  for (const auto& c : cases) {
    const std::string raw = c.header + "\r\nbody\r\n";
    const std::string record = imap::MessageSummary::of(raw).encode();
    // The views of the record are what its decoding gives.
    const auto decoded = imap::MessageSummary::decode(record);
    const auto views = imap::summary_header_view(record);
    ASSERT_TRUE(decoded && views) << c.name;
    EXPECT_EQ(views->envelope, decoded->envelope) << c.name;
    EXPECT_EQ(std::vector<std::string>(views->lines.begin(), views->lines.end()), decoded->lines) << c.name;
    // The first line of each field, as the whole list of lines has it.
    constexpr std::string_view kPrefixes[] = {"subject: ", "from: ", "cc: ", "date: "};
    std::optional<std::string_view> first[std::size(kPrefixes)];
    const auto firsts = imap::summary_first_lines(record, kPrefixes, first);
    ASSERT_TRUE(firsts) << c.name;
    EXPECT_EQ(firsts->envelope, views->envelope) << c.name;
    EXPECT_EQ(firsts->structured, views->structured) << c.name;
    for (std::size_t p = 0; p < std::size(kPrefixes); ++p) {
      std::optional<std::string_view> want_line;
      for (const auto l : views->lines)
        if (l.starts_with(kPrefixes[p])) {
          // Stopping at the first match matters for the message with two Subjects, where the value
          // wanted is "first".
          want_line = l.substr(kPrefixes[p].size());
          break;
        }
      EXPECT_EQ(first[p], want_line) << c.name << ": " << kPrefixes[p];
    }
    auto parsed = email::parse_contained(raw);
    ASSERT_TRUE(parsed) << c.name;
    store::MessageRow row;
    row.meta.size = raw.size();
    row.flags = {"\\Seen"};
    // The reference side has the octets and the parsed message and no view. The row and the ids
    // are the same on both sides, so a difference can only come from the header values.
    const json::value want = email::build(row, "INBOX:3", "INBOX", raw, &*parsed, props, {}, {});
    auto view = email::summary_view(record, props);
    EXPECT_EQ(view.has_value(), c.answered) << c.name << ": " << json::serialize(want);
    if (view) {
      // With no octets and no parsed message, the header values have only the view to come from.
      const json::value got = email::build(row, "INBOX:3", "INBOX", std::nullopt, nullptr, props, {}, {}, &*view);
      EXPECT_EQ(got, want) << c.name;
    }
    // Fewer properties (a list's usual ones; a field alone, early or late
    // in the envelope): where the record answers them, as the message does.
    for (const auto& some : std::vector<std::vector<std::string>>{
             {"id", "subject", "from", "receivedAt", "keywords", "size"}, {"subject"}, {"from"}, {"to", "sentAt"},
             {"bcc"}}) {
      const auto fewer = *email::resolve_properties(some);
      auto part = email::summary_view(record, fewer);
      // Only one direction is checked here. The message with a group, for one, is refused for
      // "to", but its Subject alone is answered because the reader then stops before the address
      // lists.
      if (c.answered) {
        EXPECT_TRUE(part) << c.name << ": " << some.front();
      }
      if (!part) continue;
      EXPECT_EQ(email::build(row, "INBOX:3", "INBOX", std::nullopt, nullptr, fewer, {}, {}, &*part),
                email::build(row, "INBOX:3", "INBOX", raw, &*parsed, fewer, {}, {}))
          << c.name << ": " << some.front();
    }
  }
}

TEST(EmailSummaryView, PropertiesItAnswers) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(email::summary_answers(*email::resolve_properties(V{"subject", "from", "receivedAt", "size"})));
  // Each name is paired with one that is answerable, so a single unanswerable property must refuse
  // the whole list.
  for (const char* other : {"preview", "sender", "replyTo", "messageId", "header:Subject", "bodyValues", "headers",
                            "hasAttachment"})
    EXPECT_FALSE(email::summary_answers(*email::resolve_properties(V{"subject", other}))) << other;
  // A record of another kind, or none at all, answers nothing.
  const auto props = *email::resolve_properties(V{"subject"});
  EXPECT_FALSE(email::summary_view("", props));
  // The length is given because the text holds a NUL, at which a plain C string would end.
  EXPECT_FALSE(email::summary_view(std::string("\x63\x00", 2), props));
  const auto whole = imap::MessageSummary::of("Subject: s\r\n\r\nb\r\n");
  // A compacted record is refused although it comes from the same message whose full record is
  // answered at the end of the test.
  EXPECT_FALSE(email::summary_view(whole.compacted().encode(), props));
  EXPECT_FALSE(imap::summary_header_view(whole.compacted().encode()));
  const std::string record = whole.encode();
  constexpr std::string_view kSubject[] = {"subject: "};
  std::optional<std::string_view> first[1];
  // Every proper prefix is tried, from the empty one to one byte short, so a cut record must be
  // refused even when the Subject line lies within the bytes kept.
  for (std::size_t cut = 0; cut < record.size(); ++cut) {
    EXPECT_FALSE(imap::summary_header_view(record.substr(0, cut)));
    EXPECT_FALSE(imap::summary_first_lines(record.substr(0, cut), kSubject, first));
  }
  EXPECT_FALSE(imap::summary_first_lines(whole.compacted().encode(), kSubject, first));
  EXPECT_TRUE(email::summary_view(whole.encode(), props));
}

}  // namespace
}  // namespace mirvak::jmap
