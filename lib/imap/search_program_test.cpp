// Search programs: tokens, keys, dates, RETURN options, charsets, the work
// bounds, and evaluation on hand-made messages.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "imap/parse.hpp"
#include "imap/search_program.hpp"
#include "mime/message.hpp"
#include "core/time.hpp"

namespace mirvak::imap {
namespace {

using K = SKey::Kind;

// Fields other than the kind keep their defaults. SKey equality compares the whole tree, so a
// parsed key equals one built here only if the parser leaves the fields its kind does not use
// empty.
SKey key(K kind) {
  SKey k;
  k.kind = kind;
  return k;
}
// The name is compared exactly, so the expected tree must spell a system flag as the parser does:
// SEEN in any case becomes "\Seen".
SKey flag(std::string name) {
  SKey k = key(K::Flag);
  k.name = std::move(name);
  return k;
}
// Name and value must be given lower-cased. The parser folds both, and nothing folds them here
// before the trees are compared.
SKey header(std::string name, std::string value) {
  SKey k = key(K::Header);
  k.name = std::move(name);
  k.value = std::move(value);
  return k;
}
// The order of `sub` counts: the parts are compared as a vector, so they must follow the order of
// the program text.
SKey with(K kind, std::vector<SKey> sub) {
  SKey k = key(kind);
  k.sub = std::move(sub);
  return k;
}

// A successful parse gives "<parsed>", so that one table can list accepted and refused programs
// side by side. The defaults supply the "*" values for programs that do not care about them.
std::string error_of(std::string_view program, std::uint64_t count = 10, std::uint64_t highest = 20) {
  auto p = parse_search_program(program, count, highest);
  return p.key ? std::string("<parsed>") : p.error;
}

TEST(SearchProgram, Trees) {
  auto a = parse_search_program("unseen from alice", 10, 20);
  ASSERT_TRUE(a.key);
  // UNSEEN has no kind of its own: it becomes NOT over the \Seen flag. The outer And is present
  // even when the program holds a single key.
  EXPECT_EQ(*a.key, with(K::And, {with(K::Not, {flag("\\Seen")}), header("from", "alice")}));
  auto b = parse_search_program("UNSEEN FROM Alice", 10, 20);
  ASSERT_TRUE(b.key);
  // Keywords, header names and values are all folded while parsing, so the case of the program
  // text leaves no trace in the tree.
  EXPECT_EQ(*a.key, *b.key);

  // OR takes exactly the next two keys; the And around it belongs to the program, not to the OR.
  EXPECT_EQ(*parse_search_program("OR SEEN FLAGGED", 1, 1).key,
            with(K::And, {with(K::Or, {flag("\\Seen"), flag("\\Flagged")})}));
  // An empty program is refused, but an empty parenthesised list is a valid key: an And without
  // parts, which matches any message.
  EXPECT_EQ(*parse_search_program("()", 1, 1).key, with(K::And, {with(K::And, {})}));
  EXPECT_EQ(*parse_search_program("HEADER X-Spam-Flag YES", 1, 1).key,
            with(K::And, {header("x-spam-flag", "yes")}));

  // "*" is the message count in a sequence set, the highest UID in a UID set.
  auto seq = parse_search_program("10:*", 12, 40).key->sub[0];
  EXPECT_EQ(seq.kind, K::Seq);
  // With 12 messages, "10:*" ends at 12. A result of 10:40 would mean that the highest UID had
  // been used for sequence numbers.
  EXPECT_EQ(seq.set, (SeqSet{{10, 12}}));
  // `auto` copies the key out of the temporary parse result. A reference into it would dangle once
  // this statement ends.
  auto uid = parse_search_program("UID 10:*", 12, 40).key->sub[0];
  EXPECT_EQ(uid.kind, K::Uid);
  EXPECT_EQ(uid.set, (SeqSet{{10, 40}}));

  // The expected day counts from 1970-01-01, which makes 1 February 2024 day 19754. One or two day
  // digits, any month case and a quoted argument must all give that number.
  auto day = core::days_from_civil(2024, 2, 1);
  for (auto text : {"SINCE 1-Feb-2024", "since 01-feb-2024", "SINCE \"1-Feb-2024\""}) {
    auto p = parse_search_program(text, 1, 1);
    ASSERT_TRUE(p.key) << text;
    EXPECT_EQ(p.key->sub[0].day, day) << text;
  }
  // A leading plus sign is accepted and dropped, while the refusals below show that a minus sign
  // is an error.
  EXPECT_EQ(parse_search_program("LARGER +100", 1, 1).key->sub[0].number, 100u);
}

// Some errors echo the offending token. It is upper-cased first, hence "1:5,X", and a quoted token
// still carries its leading mark, so "ALL" in quotes is reported with an opening quote and no
// closing one. An unclosed quote fails earlier, in the tokeniser, and gives the general
// "malformed" text instead.
TEST(SearchProgram, Refusals) {
  // These two stand on either side of kMaxSearchDepth: 64 NOTs before a key still parse, 65 do
  // not. Changing the constant means changing both loops.
  std::string nots65, nots64;
  for (int i = 0; i < 65; ++i) nots65 += "NOT ";
  for (int i = 0; i < 64; ++i) nots64 += "NOT ";
  // `error` holds "<parsed>" where the program must be accepted.
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {"1:5,x", "unsupported search key 1:5,X"},
      {"$", "unsupported search key $"},
      {"SUBJECT", "missing search argument"},
      {"SINCE 2024-02-01", "bad SINCE date (expected d-Mon-yyyy)"},
      {"SINCE 0-Feb-2024", "bad SINCE date (expected d-Mon-yyyy)"},
      {"SINCE 1-Feb-10000", "bad SINCE date (expected d-Mon-yyyy)"},
      {"LARGER -1", "bad LARGER argument"},
      {"MODSEQ x", "bad MODSEQ argument"},
      {nots65 + "SEEN", "search too deeply nested"},
      {nots64 + "SEEN", "<parsed>"},
      {"(SEEN", "unterminated parenthesis"},
      {"SEEN)", "unsupported search key )"},
      {"SUBJECT \"open", "malformed search criteria"},
      {"\"ALL\"", "unsupported search key \"ALL"},
      {"OLDER 3600", "OLDER not supported (RFC 5032 WITHIN is not implemented; BEFORE/ON/SINCE are)"},
      {"", "at least one search key is required"},
      {"NOT", "missing search key"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.program), c.error) << c.program;
}

// A program too large to be worth evaluating is refused before any
// message is read: many keys, or many keys that read the message text.
TEST(SearchProgram, WorkIsBounded) {
  // Each OR takes the next OR as its second part, so the chain nests to the right. It also holds
  // 1201 keys, but the depth limit is passed near the 65th OR, when only about 130 keys have been
  // counted, so the depth error is the one reported.
  std::string ors;
  for (int i = 0; i < 600; ++i) ors += "OR SEEN ";
  ors += "SEEN";
  EXPECT_EQ(error_of(ors), "search too deeply nested");
  // The loop runs to kMaxSearchKeys inclusive, which makes 1001 keys side by side. Nothing nests,
  // so the key limit alone can refuse this program.
  std::string flat;
  for (std::size_t i = 0; i <= kMaxSearchKeys; ++i) flat += "SEEN ";
  EXPECT_EQ(error_of(flat), "search program too large: at most 1000 search keys");
  // 65 text keys are far below the limit on all keys, so the refusal must come from the tighter
  // limit on keys that read message text.
  std::string texts;
  for (std::size_t i = 0; i <= kMaxTextKeys; ++i) texts += "TEXT x ";
  EXPECT_EQ(error_of(texts), "search program too large: at most 64 keys that read message text");
  // 40 lists of two BODY keys make 80 text keys. The count belongs to the token stream and runs
  // through the whole program, so spreading the keys over lists and ORs does not get round the
  // limit of 64.
  std::string nested = "(";
  for (int i = 0; i < 40; ++i) nested += "(OR BODY a BODY b) ";
  nested += ")";
  EXPECT_EQ(error_of(nested), "search program too large: at most 64 keys that read message text");
}

TEST(SearchProgram, ReturnAndCharset) {
  // A repeated option is kept once, at its first place: MIN COUNT MIN becomes Min, Count. The rest
  // of the text keeps the space after the closing parenthesis.
  auto r = parse_search_return("RETURN (MIN COUNT MIN) ALL");
  ASSERT_TRUE(r.error.empty());
  EXPECT_EQ(*r.options, (std::vector<ReturnOption>{ReturnOption::Min, ReturnOption::Count}));
  EXPECT_EQ(r.rest, " ALL");
  // An empty option list means ALL. That differs from having no RETURN at all, where `options` is
  // absent.
  EXPECT_EQ(*parse_search_return("RETURN () ALL").options, std::vector<ReturnOption>{ReturnOption::All});
  EXPECT_EQ(parse_search_return("RETURN (SAVE) ALL").error,
            "SAVE needs SEARCHRES (RFC 5182), which this server does not implement");
  EXPECT_EQ(parse_search_return("RETURN MIN ALL").error, "RETURN needs a parenthesised option list");
  EXPECT_EQ(parse_search_return("RETURN (FOO) ALL").error, "unknown SEARCH RETURN option FOO");
  // RETURN counts only as a whole word. Otherwise the text is handed back unchanged and without an
  // error, and it is left to the program parser to judge it.
  auto plain = parse_search_return("RETURNALL");
  EXPECT_FALSE(plain.options);
  EXPECT_EQ(plain.rest, "RETURNALL");

  auto s = split_search_charset("UTF-8 ALL");
  EXPECT_EQ(s.charset, "UTF-8");
  EXPECT_EQ(s.program, "ALL");
  // Splitting removes the quotes but keeps the case as written; ignoring case is the work of
  // charset_supported.
  EXPECT_EQ(split_search_charset("\"utf-8\" ALL").charset, "utf-8");
  EXPECT_EQ(split_search_charset("UTF-8").error, "a charset and at least one search key are required");
  // The check also takes a word still in quotes, so it can be called before or after the split.
  EXPECT_TRUE(charset_supported("\"us-ascii\""));
  EXPECT_FALSE(charset_supported("ISO-8859-1"));

  // The parenthesis inside "x(y" must not count. If it did, the depth would still be one at the
  // end and no match would be found. The right answer is index 14, after the inner (b) has opened
  // and closed.
  std::string_view list = R"((a "x(y" (b) c) d)";
  EXPECT_EQ(matching_paren(list, 0), list.find(") d"));
}

TEST(SearchEval, Keys) {
  SearchMsg m;
  // One second before the epoch belongs to 31 December 1969. The division into days must round
  // down: rounding toward zero would give day 0 and put the message on 1 January 1970.
  m.internal_date = -1;
  // The case differs on purpose from that of the keys SEEN and KEYWORD $label, because flags are
  // matched without regard to case.
  m.flags = {"\\SEEN", "$Label"};
  m.seq = 3;
  m.uid = 30;
  m.size = 100;
  // The first Subject is folded and must read as "big news". The line "subject :other" has a space
  // before its colon and does not count as a Subject field. The Date is late in the evening at
  // -0800, already 4 January in UTC, yet SENTON goes by the day as written, the 3rd.
  m.raw =
      "Subject: big\r\n news\r\nFrom: Alice <alice@example.org>\r\nX-Spam: yes\r\nsubject :other\r\n"
      "Date: Fri, 3 Jan 25 23:59 -0800\r\n\r\nHello, wonderful World!\r\n";
  // EXPECT_TRUE reports a failed parse but does not stop the test, so the key is checked again
  // before it is dereferenced.
  auto matches = [&](std::string_view program) {
    auto p = parse_search_program(program, 10, 40);
    EXPECT_TRUE(p.key) << program << ": " << p.error;
    return p.key && eval_search(*p.key, m);
  };
  // LARGER and SMALLER are strict: a size of 100 satisfies neither LARGER 100 nor SMALLER 100. An
  // empty HEADER value asks just whether the field exists, and the name must match in full, so
  // X-Spam does not answer for X-Spam-Flag.
  struct Case {
    const char* program;
    bool hit;
  } cases[] = {
      {"ALL", true}, {"NEW", false}, {"()", true}, {"NOT ()", false},
      {"SEEN", true}, {"KEYWORD $label", true}, {"UNKEYWORD $label", false}, {"FLAGGED", false},
      {"3", true}, {"1:2,4", false}, {"UID 30", true}, {"UID 1:29", false},
      {"LARGER 100", false}, {"SMALLER 100", false}, {"LARGER 99", true}, {"SMALLER 101", true},
      {"BEFORE 1-Jan-1970", true}, {"ON 31-Dec-1969", true}, {"SINCE 1-Jan-1970", false},
      {"SUBJECT \"big news\"", true}, {"SUBJECT other", false}, {"FROM ALICE@EXAMPLE", true},
      {"HEADER X-Spam \"\"", true}, {"HEADER X-Spam-Flag \"\"", false},
      {"BODY wonderful", true}, {"BODY \"wonderful world\"", true}, {"BODY \"world wonderful\"", false},
      // Words meet on their stems: "wonderful" and "wonder" both stem to "wonder".
      {"BODY wonder", true}, {"BODY wonders", true}, {"BODY wond", false}, {"BODY \",\"", true}, {"BODY subject", false}, {"TEXT subject", true},
      {"SENTON 3-Jan-2025", true}, {"SENTBEFORE 3-Jan-2025", false}, {"SENTSINCE 4-Jan-2025", false},
      {"OR FLAGGED SEEN", true}, {"NOT OR FLAGGED SEEN", false}, {"MODSEQ 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.program), c.hit) << c.program;

  // No summary or packed header is set either, so keys on content have nothing to read and are
  // false. NOT simply inverts that, which makes NOT BODY x true for a message without bytes.
  m.raw.reset();
  for (const auto& [program, hit] : std::vector<std::pair<const char*, bool>>{
           {"BODY x", false}, {"NOT BODY x", true}, {"SUBJECT big", false}, {"SENTON 3-Jan-2025", false}})
    EXPECT_EQ(matches(program), hit) << program;

  // Without an empty line the whole message is its header section.
  m.raw = "Subject: hello\r\nno body here";
  for (const auto& [program, hit] :
       std::vector<std::pair<const char*, bool>>{{"SUBJECT hello", true}, {"BODY here", false}, {"BODY \"\"", true}})
    EXPECT_EQ(matches(program), hit) << program;
}

// Header keys read decoded field values; BODY and TEXT read the text parts
// with their transfer encoding and charset undone.
TEST(SearchEval, DecodedHeadersAndBodies) {
  SearchMsg m;
  m.raw =
      "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=\r\n"
      "From: =?ISO-8859-1?Q?J=F6rg?= <joerg@example.org>\r\n"
      "To: =?utf-8?b?w4lyaWM=?= <eric@example.org>\r\n"
      "X-Tag: caf\xC3\xA9\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b1\r\n\r\n"
      "--b1\r\nContent-Type: multipart/alternative; boundary=b2\r\n\r\n"
      "--b2\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "U2Now7ZuZSBHcsO8w59lIHZvbSBSaGVpbg0K\r\n"
      "--b2\r\nContent-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "<p>Caf=E9 <b>cr=E8me</b></p>\r\n"
      "--b2--\r\n"
      "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "c2VjcmV0d29yZCBpbiBhbiBhdHRhY2htZW50\r\n"
      "--b1\r\nContent-Type: message/rfc822\r\n\r\n"
      "Subject: inner topic\r\n\r\nnested needle\r\n"
      "--b1--\r\n";
  // Needles pass through the parser, so their lower-casing is tested as well: the Subject matches
  // a needle with capital umlauts.
  auto matches = [&](std::string_view program) {
    auto p = parse_search_program(program, 10, 40);
    EXPECT_TRUE(p.key) << program << ": " << p.error;
    return p.key && eval_search(*p.key, m);
  };
  // Some literals are split before an "e" because a C++ hex escape swallows every hex digit that
  // follows it; unsplit, the escape would take in the letter.
  struct Case {
    const char* program;
    bool hit;
  } cases[] = {
      {"SUBJECT \"Gr\xC3\xBC\xC3\x9F" "e aus k\xC3\xB6ln\"", true},
      {"SUBJECT GR\xC3\x9C\xC3\x9F" "E", true},
      {"SUBJECT =?utf-8?q?", false},
      {"SUBJECT Gr=C3", false},
      {"FROM J\xC3\xB6rg", true},
      {"FROM joerg@example.org", true},
      {"TO \xC3\x89ric", true},
      {"HEADER X-Tag caf\xC3\xA9", true},
      {"BODY \"sch\xC3\xB6ne gr\xC3\xBC\xC3\x9F" "e\"", true},
      {"BODY U2Now7ZuZSBH", false},
      {"BODY \"caf\xC3\xA9 cr\xC3\xA8me\"", true},
      {"BODY cr=E8me", false},
      {"BODY secretword", false},
      {"BODY \"nested needle\"", true},
      {"BODY \"inner topic\"", true},
      {"BODY k\xC3\xB6ln", false},
      {"TEXT k\xC3\xB6ln", true},
      {"TEXT rhein", true},
  };
  // Encoded forms must not match, neither the marks of an encoded word nor raw base64 or
  // quoted-printable. The octet-stream part gives no text. The header of the attached message
  // counts as body text of the outer one, whereas the outer header is seen by TEXT and not by
  // BODY.
  for (const auto& c : cases) EXPECT_EQ(matches(c.program), c.hit) << c.program;
}

// The decoded header lines, field by field: ASCII fields as they stand
// (unfolded, trimmed, lower-cased), encoded words, 8-bit bytes and what
// only looks like an encoded word; and the header piece of the texts is
// those lines, each ended by a line break, then an empty line.
TEST(SearchEval, HeaderLinesFieldByField) {
  // No `line` means that the field must be missing from the result. Unfolding removes just the
  // line break: the tab or spaces that began the next line stay. An empty value still leaves
  // "name: " with its space, and a byte that is not valid UTF-8, such as E9, is read as Latin-1.
  struct Case {
    std::string field;  // as written, without its final line break
    std::optional<std::string> line;
  } cases[] = {
      {"Subject: Hello World", "subject: hello world"},
      {"MESSAGE-ID: <AbC.12@Example.ORG>", "message-id: <abc.12@example.org>"},
      {"Subject: Folded\r\n\tOnce\r\n  Twice", "subject: folded\tonce  twice"},
      {"X-Padded: \t  inner  space \t ", "x-padded: inner  space"},
      {"X-Empty:", "x-empty: "},
      {"X-Empty-Space:   ", "x-empty-space: "},
      {"Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_AUS?= K\xC3\xB6ln", "subject: gr\xC3\xBC\xC3\x9F" "e aus k\xC3\xB6ln"},
      {"X-Eq: A =? B ?= C", "x-eq: a =? b ?= c"},
      {"X-Tag: CAF\xC3\x89", "x-tag: caf\xC3\xA9"},
      {"X-Latin: Caf\xE9", "x-latin: caf\xC3\xA9"},
      {"X-Ctl: a\x01" "B", "x-ctl: a\x01" "b"},
      {"Subject : spaced name", std::nullopt},
  };
  std::string raw, block;
  std::vector<std::string> expected;
  // All fields go into one message, so the test also checks their order and that the dropped field
  // does not disturb its neighbours.
  for (const auto& c : cases) {
    raw += c.field + "\r\n";
    if (c.line) {
      expected.push_back(*c.line);
      block += *c.line + "\n";
    }
  }
  raw += "\r\nbody\r\n";
  // The piece ends its lines with a bare "\n", although the message itself uses CRLF.
  block += "\n";
  const auto lines = search_header_lines(raw);
  // This must be an ASSERT: the loop below indexes `expected` by the size of `lines`.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
  const auto msg = mime::parse(raw);
  EXPECT_EQ(search_header_piece(msg), block);
  EXPECT_EQ(search_text_pieces(msg).front(), block);
}

// Short years are widened: 25 gives 2025, 49 gives 2049, 99 gives 1999, and the three-digit 100
// gives 1900 + 100 = 2000. A day from 1 to 31 is accepted in any month and runs over, so 31
// February 2026 becomes 3 March, while 0 and 32 are refused. An empty Date field is passed over in
// favour of the next one.
TEST(SearchEval, SentDay) {
  struct Case {
    std::string header;
    std::optional<std::int64_t> day;
  } cases[] = {
      {"Date: Fri, 3 Jan 25 23:59 -0800", core::days_from_civil(2025, 1, 3)},
      {"Date: 1 Jan 99", core::days_from_civil(1999, 1, 1)},
      {"Date: 5 Mar 49", core::days_from_civil(2049, 3, 5)},
      {"Date: 7 Jul 100", core::days_from_civil(2000, 7, 7)},
      {"Date: 31 Feb 2026", core::days_from_civil(2026, 3, 3)},
      {"Date: 32 Jan 2026", std::nullopt},
      {"Date: 0 Jan 2026", std::nullopt},
      {"Date: 1 January 2026", std::nullopt},
      {"Date: Jan 1 2026", std::nullopt},
      {"Date:\r\nDate: 2 Feb 2026", core::days_from_civil(2026, 2, 2)},
      {"To: \xC3\xA9ric@example.org\r\nDate: 2 Feb 2026", core::days_from_civil(2026, 2, 2)},
      // A year past four digits is no date (its day number would not fit).
      {"Date: 1 Jan 9000000000000000000", std::nullopt},
      {"Date: Fri , 3 Jan  2522222225205555555", std::nullopt},
      {"Date: 1 Jan 10000", std::nullopt},
      {"Date: 1 Jan -5", std::nullopt},
      {"Date: 31 Dec 9999", core::days_from_civil(9999, 12, 31)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SearchMsg::sent_day(c.header + "\r\n\r\nbody"), c.day) << c.header;
}

TEST(SearchEval, Esearch) {
  using O = ReturnOption;
  // The items come out in the order of the options, and runs of consecutive numbers are joined: 2,
  // 3, 4, 7 becomes 2:4,7.
  EXPECT_EQ(esearch_response("a1", true, {O::Min, O::Count, O::All}, {2, 3, 4, 7}, false, 0),
            "* ESEARCH (TAG \"a1\") UID MIN 2 COUNT 4 ALL 2:4,7\r\n");
  EXPECT_EQ(esearch_response("t", false, {O::Min, O::Max, O::Count}, {}, false, 0), "* ESEARCH (TAG \"t\") COUNT 0\r\n");
  // Without results both ALL and MODSEQ are left out, even though the program uses MODSEQ. The UID
  // mark stays, since it tells the kind of command and not the outcome.
  EXPECT_EQ(esearch_response("t", true, {O::All}, {}, true, 0), "* ESEARCH (TAG \"t\") UID\r\n");
  EXPECT_EQ(esearch_response("t", false, {O::Max, O::All}, {1, 5, 6}, true, 12),
            "* ESEARCH (TAG \"t\") MAX 6 ALL 1,5:6 MODSEQ 12\r\n");
}

}  // namespace
}  // namespace mirvak::imap

namespace mirvak::imap {
namespace {

// The terms the full-text index must hold for a program to match: AND
// unites, OR keeps what both branches require, NOT and non-text keys
// require nothing, and a needle without terms narrows nothing.
TEST(SearchProgram, RequiredIndexTerms) {
  // Terms are stems: "Running fast" requires run and fast. For the OR of "quick fox" and foxes,
  // the sets {quick, fox} and {fox} share just fox. With OR BODY zebra SEEN, a seen message
  // without the word matches too, so requiring zebra would lose it.
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {"BODY quick", {"quick"}},
      {"BODY a", {}},
      {"BODY zebra TEXT \"Running fast\"", {"fast", "run", "zebra"}},
      {"OR BODY zebra BODY fox", {}},
      {"OR BODY \"quick fox\" TEXT foxes", {"fox"}},
      {"NOT BODY zebra", {}},
      {"OR BODY zebra SEEN", {}},
      {"SEEN (BODY 東京 SUBJECT x)", {"東京"}},
  };
  for (const auto& [text, want] : cases) {
    auto parsed = parse_search_program(text, 10, 10);
    ASSERT_TRUE(parsed.key) << text << ": " << parsed.error;
    // The set must be exact: a term too many would hide matching messages, a term too few would
    // make the index narrow less than it could.
    EXPECT_EQ(fts_required_terms(*parsed.key), want) << text;
  }
}

}  // namespace
}  // namespace mirvak::imap

namespace mirvak::imap {
namespace {

// BODY and TEXT answer as the plain evaluation that makes every term of the
// decoded text, on messages where the text differs from the stored bytes:
// quoted-printable soft breaks inside a word, base64 bodies and text
// attachments, charsets other than UTF-8, markup inside a word, encoded and
// folded header words, attached messages, context-dependent lower-casing,
// text past the term cap, and a message without a body.
TEST(SearchEval, BodyAndTextAgreeWithThePlainEvaluation) {
  const std::string mime = "MIME-Version: 1.0\r\n";
  std::string past_cap = "Subject: long\r\n\r\n";
  // This puts 20001 short words before the rare one, enough to push it past the term cap. Lowering
  // the count could bring it back within reach and break the check on message 8.
  for (int i = 0; i < 20001; ++i) past_cap += i % 2 ? "ab " : "cd\r\n";
  past_cap += "zyxwvutsrare\r\n";
  // The checks at the end pick messages by their index here, so a new message belongs at the end
  // of the list.
  const std::vector<std::string> messages = {
      "Subject: plain\r\n\r\nThe Quick brown fox met ZYXWVUTSRARE at the meeting.\r\n",
      "Subject: qp\r\n" + mime +
          "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
          "a zyxw=\r\nvutsrare b, Stra=C3=9Fe =5Aebra quick=\r\n brown\r\n",
      "Subject: b64\r\n" + mime +
          "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
          "U2Now7ZuZSBHcsO8w59lIHp5eHd2dXRzcmFyZSB2b20gUmhlaW4NCg==\r\n",
      "Subject: latin\r\n" + mime +
          "Content-Type: multipart/alternative; boundary=b\r\n\r\n"
          "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
          "Caf=E9 cr=E8me na=EFve\r\n"
          "--b\r\nContent-Type: text/html; charset=windows-1252\r\n\r\n"
          "<p>zyx<b>wvutsrare</b> &amp; r\x93quote\x94 <i>brown</i>fox</p>\r\n"
          "--b--\r\n",
      "Subject: utf16\r\n" + mime +
          "Content-Type: text/plain; charset=utf-16le\r\nContent-Transfer-Encoding: base64\r\n\r\n"
          "egB5AHgAdwB2AHUAdABzAHIAYQByAGUAIABoAGkAIAANAAoA\r\n",
      "Subject: attachments\r\n" + mime +
          "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
          "--m\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
          "--m\r\nContent-Type: text/csv; name=n.csv\r\nContent-Disposition: attachment\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\nbnVtYmVycyxxdWFydGVybHkNCjEsMg0K\r\n"
          "--m\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
          "enl4d3Z1dHNyYXJlIHNlY3JldA==\r\n"
          "--m\r\nContent-Type: message/rfc822\r\n\r\n"
          "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_zyxwvutsrare?=\r\nFrom: Inner <in@example.org>\r\n\r\n"
          "inner words\r\n"
          "--m--\r\n",
      "Subject: Quick\r\n brown =?ISO-8859-1?Q?K=F6ln?=\r\nFrom: =?utf-8?b?w4lyaWM=?= <e@example.org>\r\n\r\n"
      "nothing here\r\n",
      "Subject: greek\r\n" + mime +
          "Content-Type: text/plain; charset=utf-8\r\n\r\n"
          "\xCE\x9F\xCE\x94\xCE\xA5\xCE\xA3\xCE\xA3\xCE\x95\xCE\xA5\xCE\xA3 \xC4\xB0stanbul \xE6\x9D\xB1\xE4\xBA\xAC\xE5\xA4\xA7\r\n",
      past_cap,
      "Subject: ascii\r\n" + mime +
          "Content-Type: text/plain; charset=\" US-ASCII \"\r\nContent-Transfer-Encoding: 7BIT\r\n\r\n"
          "Mixed CASE Zyxwvutsrare, QUICK Brown\r\n",
      "Subject: utf7\r\n" + mime + "Content-Type: text/plain; charset=utf-7\r\n\r\nHi Mom -+Jjo--! zyxwvutsrare\r\n",
      "Subject: latin1 unlabelled\r\n" + mime +
          "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\nna\xEFve caf\xE9 zyxwvutsrare\r\n",
      "Subject: no body zyxwvutsrare",
      "Subject: empty\r\n\r\n",
  };
  // Every program runs on every message, so most pairs are expected misses. The list includes
  // needles that give no term, the Greek word with both forms of its last sigma, and NOT and OR
  // around text keys.
  const std::vector<std::string> programs = {
      "BODY zyxwvutsrare", "TEXT zyxwvutsrare", "BODY zyxwvut", "BODY ZYXWVUTSRARES", "BODY \"quick brown\"",
      "TEXT \"quick brown\"", "BODY \"brown fox\"", "BODY strasse", "BODY \"stra\xC3\x9f" "e\"", "BODY zebra",
      "BODY cafe", "BODY \"caf\xC3\xA9 cr\xC3\xA8me\"", "BODY rquote", "BODY \"r\xE2\x80\x9cquote\"", "BODY amp",
      "BODY \"zyxwvutsrare hi\"", "BODY quarterly", "BODY numbers", "BODY secret", "BODY inner", "TEXT k\xC3\xB6ln",
      "TEXT \"brown koln\"", "TEXT \xC3\xA9ric", "BODY \xCE\xBF\xCE\xB4\xCF\x85\xCF\x83\xCF\x83\xCE\xB5\xCF\x85\xCF\x82",
      "BODY \xCE\xBF\xCE\xB4\xCF\x85\xCF\x83\xCF\x83\xCE\xB5\xCF\x85\xCF\x83", "BODY istanbul",
      "BODY \xE6\x9D\xB1\xE4\xBA\xAC", "BODY ab", "BODY \"cd ab cd\"", "BODY \",\"", "BODY a", "BODY \"\"",
      "TEXT subject", "OR BODY zebra TEXT zyxwvutsrare", "NOT BODY zyxwvutsrare", "BODY quick BODY brown",
      "TEXT grusse", "BODY brownfox", "BODY naive", "BODY \"mom\"", "BODY \"mom zyxwvutsrare\"", "BODY \"case zyxwvutsrare\"",
  };
  for (const auto& raw : messages) {
    SearchMsg m;
    m.raw = raw;
    for (const auto& program : programs) {
      auto p = parse_search_program(program, 10, 40);
      ASSERT_TRUE(p.key) << program << ": " << p.error;
      // The label is the first line of the message. For the one without a line break, `find`
      // returns npos and substr yields the whole text.
      EXPECT_EQ(eval_search(*p.key, m), eval_search_reference(*p.key, m))
          << program << " on message " << raw.substr(0, raw.find("\r\n"));
    }
  }
  // Some of the answers, so the agreement is not over nothing.
  auto matches = [&](std::size_t message, std::string_view program) {
    SearchMsg m;
    m.raw = messages[message];
    auto p = parse_search_program(program, 10, 40);
    return p.key && eval_search(*p.key, m);
  };
  EXPECT_TRUE(matches(0, "BODY ZYXWVUTSRARES"));
  // The soft line break inside the word vanishes in decoding, so its halves join and "b" follows
  // as the next word of the phrase.
  EXPECT_TRUE(matches(1, "BODY \"zyxwvutsrare b\""));
  // The body writes the Z as =5A, so the stored bytes never contain the word itself.
  EXPECT_TRUE(matches(1, "BODY zebra"));
  EXPECT_TRUE(matches(2, "BODY zyxwvutsrare"));
  EXPECT_TRUE(matches(3, "BODY zyxwvutsrare"));
  EXPECT_TRUE(matches(3, "BODY brownfox"));  // the markup joined them
  // Tags are removed without leaving a space, so "brown" and "fox" are one word here and cannot
  // form a phrase.
  EXPECT_FALSE(matches(3, "BODY \"brown fox\""));
  EXPECT_TRUE(matches(4, "BODY \"zyxwvutsrare hi\""));
  // A text part is read even when it is marked as an attachment; its type decides, not its
  // disposition.
  EXPECT_TRUE(matches(5, "BODY quarterly"));
  EXPECT_FALSE(matches(5, "BODY secret"));
  // With the octet-stream part unread, this hit comes from the encoded Subject of the attached
  // message.
  EXPECT_TRUE(matches(5, "BODY zyxwvutsrare"));
  // The phrase runs across a folded line and into an encoded word, and the plain "koln" finds
  // "köln".
  EXPECT_TRUE(matches(6, "TEXT \"quick brown koln\""));
  EXPECT_FALSE(matches(6, "BODY quick"));
  EXPECT_TRUE(matches(7, "BODY istanbul"));
  EXPECT_FALSE(matches(8, "BODY zyxwvutsrare"));
  // The charset name is quoted and padded with spaces, and the encoding is in capitals; both must
  // still be recognised. The comma between the words does not break the phrase.
  EXPECT_TRUE(matches(9, "BODY \"case zyxwvutsrare quick\""));
  EXPECT_TRUE(matches(10, "BODY mom"));
  // No charset is declared and the bytes are not valid UTF-8, yet the accented words are read and
  // found by their unaccented forms.
  EXPECT_TRUE(matches(11, "BODY \"naive cafe\""));
  EXPECT_FALSE(matches(12, "BODY zyxwvutsrare"));
  // Without an empty line the message is all header, which TEXT reads and BODY does not.
  EXPECT_TRUE(matches(12, "TEXT zyxwvutsrare"));

  // A key made by hand has no prepared needle: it is analysed when used.
  SKey body = key(K::Body);
  // The value is written in lower case, as the parser would leave it.
  body.value = "zyxwvutsrare";
  SearchMsg m;
  m.raw = messages[2];
  EXPECT_TRUE(eval_search(body, m));
}

}  // namespace
}  // namespace mirvak::imap
