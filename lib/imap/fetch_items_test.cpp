/*
 * Checks the FETCH and STORE argument helpers against tables of inputs and wanted results. Request
 * text is parsed into items and sections, and further tests cut sections and ranges out of small
 * literal messages or check flags, modifiers and dates. Functions that come in a copying and a
 * viewing or appending form are held to the same bytes. The tests share no state and may run in
 * any order.
 */
#include "imap/fetch_items.hpp"

#include <gtest/gtest.h>

namespace mirvak::imap {
namespace {

using Partial = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// Comparing whole FetchItems values makes an unexpected extra flag or body item fail as well as a
// missing one. Letter case and one or two pairs of outer parentheses make no difference.
TEST(FetchItems, SimpleItemsAndMacros) {
  auto fu = parse_fetch_items("FLAGS UID");
  EXPECT_EQ(fu, parse_fetch_items("(flags uid)"));
  EXPECT_EQ(fu, parse_fetch_items("((FLAGS UID))"));
  EXPECT_TRUE(fu.flags && fu.uid);
  EXPECT_FALSE(fu.envelope || fu.modseq || fu.body);

  // FLAGS must survive neighbours that are dropped for different reasons: an unknown name,
  // BINARY[1], BODY.PEEK without a section, and a section whose bracket is never closed.
  auto foo = parse_fetch_items("(FLAGS FOO BINARY[1] BODY.PEEK BODY[TEXT)");
  FetchItems only_flags;
  only_flags.flags = true;
  EXPECT_EQ(foo, only_flags);
  EXPECT_EQ(parse_fetch_items(""), FetchItems{});

  // A macro adds to the other items in the list instead of replacing them, so uid is set next to
  // the four flags of ALL.
  auto all = parse_fetch_items("ALL UID");
  EXPECT_TRUE(all.flags && all.internaldate && all.rfc822_size && all.envelope && all.uid);
  EXPECT_FALSE(all.body);
  auto full = parse_fetch_items("full");
  EXPECT_TRUE(full.body && full.envelope);
  auto fast = parse_fetch_items("FAST");
  EXPECT_TRUE(fast.flags && fast.internaldate && fast.rfc822_size);
  EXPECT_FALSE(fast.envelope);
  // BODY without brackets sets a flag of its own; only the bracketed form becomes a body item.
  auto more = parse_fetch_items("MODSEQ BODYSTRUCTURE BODY RFC822.SIZE INTERNALDATE ENVELOPE");
  EXPECT_TRUE(more.modseq && more.bodystructure && more.body && more.rfc822_size && more.internaldate &&
              more.envelope);
}

TEST(FetchItems, BodySections) {
  using section::Part;
  // Each text must give exactly one body item, even when its section is Invalid, so that the
  // command still has something to answer for. Contrast the unclosed bracket above, which leaves
  // no item at all.
  struct Case {
    std::string text;
    // The label drops .PEEK and the count of a range, so BODY.PEEK[TEXT]<+0.+4> is answered as
    // BODY[TEXT]<0>. The item name is upper-cased, but the text inside the brackets keeps the
    // client's spelling: body.peek[text] becomes BODY[text].
    std::string label;
    // Part numbers run from 1 to 4294967295, so 0 and 4294967296 are both Invalid. A trailing dot,
    // as in 1., still means the whole part, while MIME needs a part number before it.
    Section section;
    // RFC822.HEADER counts as a peek without saying so; RFC822 and RFC822.TEXT do not.
    bool peek;
    // A range needs both start and count. With <5> or <5.> the range is ignored and leaves no
    // trace in the label, but the item itself stays.
    Partial partial;
  } cases[] = {
      {"BODY.PEEK[HEADER.FIELDS (From Subject)]", "BODY[HEADER.FIELDS (From Subject)]",
       HeaderFieldsSpec{{"from", "subject"}, false}, true, {}},
      {"BODY[HEADER.FIELDS (\"Date\" To)]", "BODY[HEADER.FIELDS (\"Date\" To)]",
       HeaderFieldsSpec{{"date", "to"}, false}, false, {}},
      {"BODY[header.fields.not ()]", "BODY[header.fields.not ()]", HeaderFieldsSpec{{}, true}, false, {}},
      {"BODY[]", "BODY[]", section::Full{}, false, {}},
      {"body.peek[text]", "BODY[text]", section::Text{}, true, {}},
      {"BODY[HEADER]", "BODY[HEADER]", section::Header{}, false, {}},
      {"BODY[1.2.MIME]", "BODY[1.2.MIME]", Part{{1, 2}, part_spec::Mime{}}, false, {}},
      {"BODY[1.]", "BODY[1.]", Part{{1}, part_spec::Whole{}}, false, {}},
      {"BODY[2.HEADER]", "BODY[2.HEADER]", Part{{2}, part_spec::Header{}}, false, {}},
      {"BODY[3.1.TEXT]", "BODY[3.1.TEXT]", Part{{3, 1}, part_spec::Text{}}, false, {}},
      {"BODY[2.HEADER.FIELDS.NOT (X.Y)]", "BODY[2.HEADER.FIELDS.NOT (X.Y)]",
       Part{{2}, HeaderFieldsSpec{{"x.y"}, true}}, false, {}},
      {"BODY[0]", "BODY[0]", section::Invalid{}, false, {}},
      {"BODY[MIME]", "BODY[MIME]", section::Invalid{}, false, {}},
      {"BODY[1.X]", "BODY[1.X]", section::Invalid{}, false, {}},
      {"BODY[1.2a]", "BODY[1.2a]", section::Invalid{}, false, {}},
      {"BODY[4294967296]", "BODY[4294967296]", section::Invalid{}, false, {}},
      {"BODY[]<5.10>", "BODY[]<5>", section::Full{}, false, Partial{{5, 10}}},
      {"BODY.PEEK[TEXT]<+0.+4>", "BODY[TEXT]<0>", section::Text{}, true, Partial{{0, 4}}},
      {"BODY[]<5>", "BODY[]", section::Full{}, false, {}},
      {"BODY[]<5.>", "BODY[]", section::Full{}, false, {}},
      {"RFC822", "RFC822", section::Full{}, false, {}},
      {"rfc822.text", "RFC822.TEXT", section::Text{}, false, {}},
      {"RFC822.HEADER", "RFC822.HEADER", section::Header{}, true, {}},
  };
  for (const auto& c : cases) {
    auto items = parse_fetch_items(c.text);
    // An ASSERT, because the next line indexes the first item.
    ASSERT_EQ(items.body_items.size(), 1u) << c.text;
    const auto& b = items.body_items[0];
    EXPECT_EQ(b.label, c.label) << c.text;
    EXPECT_EQ(b.section, c.section) << c.text;
    EXPECT_EQ(b.peek, c.peek) << c.text;
    EXPECT_EQ(b.partial, c.partial) << c.text;
  }
  // One number plus twenty more makes 21, one above the longest path allowed.
  std::string path21 = "BODY[1";
  for (int i = 0; i < 20; ++i) path21 += ".1";
  EXPECT_EQ(parse_fetch_items(path21 + "]").body_items.at(0).section, Section(section::Invalid{}));
  // A space before the range makes two tokens; the range alone is dropped.
  auto two = parse_fetch_items("BODY[] <0.10>");
  ASSERT_EQ(two.body_items.size(), 1u);
  EXPECT_FALSE(two.body_items[0].partial);
  // Order and duplicates are kept.
  auto dup = parse_fetch_items("(BODY[TEXT] BODY.PEEK[HEADER.FIELDS (A B)]<0.10> BODY[TEXT])");
  ASSERT_EQ(dup.body_items.size(), 3u);
  // The spaces inside the brackets do not split the item, unlike the space before a range above.
  EXPECT_EQ(dup.body_items[1].label, "BODY[HEADER.FIELDS (A B)]<0>");
}

TEST(FetchItems, SeenAndStructureNeeds) {
  struct Case {
    std::string text;
    // The two answers are independent: RFC822 sets \Seen without needing a structure,
    // BODY.PEEK[1.MIME] does the reverse, and BODY[1] does both.
    bool seen, structure;
  } cases[] = {
      {"RFC822", true, false},          {"BODY[TEXT]", true, false},    {"RFC822.HEADER", false, false},
      {"BODY.PEEK[]", false, false},    {"FLAGS ENVELOPE", false, true}, {"BODY[1]", true, true},
      {"BODY.PEEK[1.MIME]", false, true}, {"BODYSTRUCTURE", false, true}, {"BODY", false, true},
  };
  for (const auto& c : cases) {
    auto items = parse_fetch_items(c.text);
    EXPECT_EQ(items.implies_seen(), c.seen) << c.text;
    EXPECT_EQ(items.needs_structure(), c.structure) << c.text;
  }
}

TEST(FetchItems, SectionBytes) {
  const std::string crlf = "From: a@x\r\nSubject: hi\r\n there\r\nTo: b@y\r\n\r\nbody\r\n";
  EXPECT_EQ(extract_section(crlf, section::Full{}), crlf);
  EXPECT_EQ(extract_section(crlf, section::Header{}), "From: a@x\r\nSubject: hi\r\n there\r\nTo: b@y\r\n\r\n");
  EXPECT_EQ(extract_section(crlf, section::Text{}), "body\r\n");
  // No value means the section is not served by this function, which differs from the empty string
  // a message without text gives further down.
  EXPECT_EQ(extract_section(crlf, section::Part{{1}, part_spec::Whole{}}), std::nullopt);
  EXPECT_EQ(extract_section(crlf, section::Invalid{}), std::nullopt);
  // The folded field comes with its continuation; names match in any case.
  EXPECT_EQ(extract_section(crlf, HeaderFieldsSpec{{"subject"}, false}), "Subject: hi\r\n there\r\n\r\n");
  // The output keeps the field name as the message spells it; only the matching ignores case.
  EXPECT_EQ(filter_header_fields("SUBJECT: x\r\n\r\n", {"subject"}, false), "SUBJECT: x\r\n\r\n");
  EXPECT_EQ(filter_header_fields(crlf, {"subject"}, true), "From: a@x\r\nTo: b@y\r\n\r\n");
  // The closing CRLF comes even when no field is selected. An empty name list selects nothing, and
  // negated it selects every field.
  EXPECT_EQ(filter_header_fields(crlf, {"cc"}, false), "\r\n");
  EXPECT_EQ(filter_header_fields(crlf, {}, false), "\r\n");
  EXPECT_EQ(filter_header_fields(crlf, {}, true), "From: a@x\r\nSubject: hi\r\n there\r\nTo: b@y\r\n\r\n");
  // No empty line: all header, no text. LF-only messages split at LF LF.
  EXPECT_EQ(extract_section("From: a\r\nTo: b\r\n", section::Header{}), "From: a\r\nTo: b\r\n");
  EXPECT_EQ(extract_section("From: a\r\nTo: b\r\n", section::Text{}), "");
  // Only the first empty line splits the message; the later one belongs to the text.
  EXPECT_EQ(extract_section("A: 1\nB: 2\n\nbody\n\nmore", section::Text{}), "body\n\nmore");
  // The field keeps its own LF while the added empty line is CRLF, hence the mixed line ends.
  EXPECT_EQ(extract_section("A: 1\nB: 2\n\nbody\n", HeaderFieldsSpec{{"b"}, false}), "B: 2\n\r\n");
}

// The sections written from the bytes in place are those extract_section
// copies; the others are left to it.
TEST(FetchItems, SectionViewsAreTheCopiedSections) {
  // Covers a full message, one without an empty line, LF line ends, no bytes at all, and a message
  // that opens with its empty line, where the header is just those four bytes.
  const std::vector<std::string> raws{"From: a@x\r\nSubject: hi\r\n there\r\n\r\nbody\r\n", "From: a\r\nTo: b\r\n",
                                      "A: 1\nB: 2\n\nbody\n\nmore", "", "\r\n\r\nonly text"};
  const std::vector<Section> copied{section::Full{}, section::Header{}, section::Text{}};
  // HEADER.FIELDS belongs here although extract_section serves it: its result is picked fields
  // plus an added CRLF, which no single view into raw can show.
  const std::vector<Section> built{section::Part{{1}, part_spec::Whole{}}, section::Invalid{},
                                   HeaderFieldsSpec{{"subject"}, false}};
  for (const auto& raw : raws) {
    for (const auto& sec : copied) {
      auto view = section_view(raw, sec);
      ASSERT_TRUE(view) << raw;
      EXPECT_EQ(std::string(*view), extract_section(raw, sec)) << raw;
      // A view into the bytes, not a copy.
      EXPECT_GE(view->data(), raw.data());
      // Equality is allowed, since an empty text section may sit exactly at the end of raw.
      EXPECT_LE(view->data() + view->size(), raw.data() + raw.size());
    }
    for (const auto& sec : built) EXPECT_FALSE(section_view(raw, sec)) << raw;
  }
}

TEST(FetchItems, PartialRanges) {
  const std::string ten = "0123456789";
  struct Case {
    // A start at or past the end gives an empty result, not an error. The huge values guard
    // against overflow: 2 + UINT64_MAX wraps to 1, so the count has to be limited by the 8 bytes
    // left and never added to the start.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> partial;
    std::string want;
  } cases[] = {{Partial{{0, 4}}, "0123"},       {Partial{{8, 100}}, "89"},
               {Partial{{10, 1}}, ""},          {Partial{{11, 1}}, ""},
               {Partial{{3, 0}}, ""},           {Partial{{2, UINT64_MAX}}, "23456789"},
               {Partial{{UINT64_MAX, 2}}, ""},  {std::nullopt, ten}};
  for (const auto& c : cases) {
    EXPECT_EQ(apply_partial(ten, c.partial), c.want);
    EXPECT_EQ(partial_view(ten, c.partial), c.want);
  }
}

TEST(FetchItems, NulBytesBecome0x80WhenAppended) {
  // The lengths are given explicitly because building a string from a bare literal would stop at
  // its first NUL.
  for (std::string data : {std::string("a\0b\0\0c", 6), std::string(), std::string("plain"), std::string(1, '\0')}) {
    std::string out("prefix\0kept", 11);  // what is already there is left alone
    const std::string before = out;
    append_without_nul(out, data);
    EXPECT_EQ(out, before + without_nul(data));
    // The search starts after the prefix, which holds a NUL of its own that must remain.
    EXPECT_EQ(out.find('\0', before.size()), std::string::npos);
    // In place over a range: the same bytes there, those around it left alone.
    std::string framed = std::string("\0<", 2) + data + std::string(">\0", 2);
    // The data starts at offset 2, behind a NUL and a bracket. The outer NULs show that the
    // replacement does not run over the whole string.
    replace_nul(framed, 2, data.size());
    EXPECT_EQ(framed, std::string("\0<", 2) + without_nul(data) + std::string(">\0", 2));
  }
}

TEST(FetchItems, InternalDate) {
  EXPECT_EQ(format_internaldate(0), " 1-Jan-1970 00:00:00 +0000");
  // Times before the epoch must round down to the earlier day; division that truncates toward zero
  // would put -1 on day 0.
  EXPECT_EQ(format_internaldate(-1), "31-Dec-1969 23:59:59 +0000");
  // The first three months take 31 + 28 + 31 = 90 days, leaving 10 and so the eleventh day of the
  // fourth; 3723 seconds are 1 hour, 2 minutes and 3 seconds.
  EXPECT_EQ(format_internaldate(100 * 86400 + 3723), "11-Apr-1970 01:02:03 +0000");
  // A century year divisible by 400 does have a leap day.
  EXPECT_EQ(format_internaldate(951782400), "29-Feb-2000 00:00:00 +0000");
  EXPECT_EQ(format_internaldate(1797465600), "17-Dec-2026 00:00:00 +0000");
}

TEST(FetchItems, Modifiers) {
  // The modifier is taken whole or not at all: when it is not recognised, the text comes back
  // untouched and without a value. VANISHED counts only after the CHANGEDSINCE value, and a
  // missing closing parenthesis is tolerated.
  struct Changed {
    std::string text;
    ChangedSince want;
  } changed[] = {
      {"(FLAGS) (CHANGEDSINCE 123 VANISHED)", {123, "(FLAGS)", true}},
      {"(FLAGS) (changedsince 7)", {7, "(FLAGS)", false}},
      {"FLAGS (CHANGEDSINCE +9", {9, "FLAGS", false}},
      {"(FLAGS) (VANISHED CHANGEDSINCE 7)", {std::nullopt, "(FLAGS) (VANISHED CHANGEDSINCE 7)", false}},
      {"(FLAGS) (CHANGEDSINCE x)", {std::nullopt, "(FLAGS) (CHANGEDSINCE x)", false}},
      {"(FLAGS)", {std::nullopt, "(FLAGS)", false}},
  };
  for (const auto& c : changed) EXPECT_EQ(split_changedsince(c.text), c.want) << c.text;
  using U = std::pair<std::string, std::optional<std::uint64_t>>;
  // In STORE the modifier leads the arguments, where CHANGEDSINCE trails them in FETCH.
  EXPECT_EQ(split_unchangedsince("(UNCHANGEDSINCE 200) +FLAGS (\\Seen)"), (U{"+FLAGS (\\Seen)", 200}));
  // Zero is a real value here and must stay distinct from no modifier.
  EXPECT_EQ(split_unchangedsince(" (unchangedsince 0) FLAGS ()"), (U{"FLAGS ()", 0}));
  EXPECT_EQ(split_unchangedsince("+FLAGS (\\Seen)"), (U{"+FLAGS (\\Seen)", std::nullopt}));
  EXPECT_EQ(split_unchangedsince("(UNCHANGEDSINCE x) +FLAGS"), (U{"(UNCHANGEDSINCE x) +FLAGS", std::nullopt}));
  EXPECT_EQ(split_unchangedsince("(UNCHANGEDSINCE 5 +FLAGS"), (U{"(UNCHANGEDSINCE 5 +FLAGS", std::nullopt}));
}

TEST(FetchItems, CanonicalSystemFlags) {
  // Only known system flags are respelled. An unknown name with a backslash, a keyword, or a
  // system name lacking its backslash passes through as it is.
  struct Case {
    std::string in, out;
  } cases[] = {{"\\deleted", "\\Deleted"}, {"\\SEEN", "\\Seen"},   {"\\Flagged", "\\Flagged"},
               {"\\draft", "\\Draft"},     {"$Junk", "$Junk"},     {"\\Custom", "\\Custom"},
               {"deleted", "deleted"},     {"\\aNsWeReD", "\\Answered"}};
  for (const auto& c : cases) EXPECT_EQ(canonical_flag(c.in), c.out);
}

TEST(FetchItems, FlagNamesAreAtoms) {
  // A backslash is accepted only at the start of a known system flag. An opening square bracket
  // may stand in a keyword but a closing one may not, and control characters, DEL and UTF-8 bytes
  // all fall outside printable ASCII.
  struct Case {
    std::string flag;
    bool atom;
  } cases[] = {
      {"\\Seen", true},     {"\\deleted", true},  {"\\Recent", true},  {"$Forwarded", true},
      {"Junk", true},        {"a.b-c_d:e!#&'+,/;<=>?@[^`|~", true},
      {"\\Custom", false},  {"\\", false},         {"", false},          {"evil)", false},
      {"(x", false},         {"BODY[]", false},      {"{4}", false},       {"a%b", false},
      {"a*b", false},        {"a\"b", false},        {"a\\b", false},      {"a b", false},
      {"a\tb", false},       {"a\x7f", false},       {"a\x01", false},      {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_flag_atom(c.flag), c.atom) << c.flag;

  using V = std::vector<std::string>;
  EXPECT_EQ(flag_list_refusal(V{}), "");
  EXPECT_EQ(flag_list_refusal(V{"\\Seen", "$Label"}), "");
  // One bad name refuses the whole list, and the reply is fixed text that does not repeat what the
  // client sent.
  EXPECT_EQ(flag_list_refusal(V{"evil)", "UID", "999", "BODY[]", "{4}"}), "BAD invalid flag name");
  // \Recent passes is_flag_atom but cannot be set by a client, so it gets a reply of its own, in
  // any case.
  EXPECT_EQ(flag_list_refusal(V{"\\Seen", "\\Recent"}), "BAD the \\Recent flag cannot be set");
  EXPECT_EQ(flag_list_refusal(V{"\\recent"}), "BAD the \\Recent flag cannot be set");
}

TEST(FetchItems, SectionDataWithoutNul) {
  // The expected literal is split because b is a hex digit and would otherwise be read as part of
  // the \x80 escape.
  EXPECT_EQ(without_nul(std::string("a\0b\0", 4)), "a\x80" "b\x80");
  EXPECT_EQ(without_nul("plain"), "plain");
  // The size stays that of the stored bytes, so partial ranges line up.
  EXPECT_EQ(without_nul(std::string(5, '\0')).size(), 5u);
  EXPECT_EQ(without_nul(std::string(5, '\0')), std::string(5, '\x80'));
  EXPECT_EQ(without_nul(std::string("\0\0x\0", 4)), "\x80\x80x\x80");
  EXPECT_EQ(without_nul(""), "");
}

}  // namespace
}  // namespace mirvak::imap
