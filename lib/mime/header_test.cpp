/*
 * Feeds raw header values and encoded bodies to the parsers and codecs and compares what comes
 * back with literals. Many cases sit in tables whose rows pair a raw value with its expected
 * result, and the loops stream the raw text into the assertion so that a failing row names itself.
 * Raw values usually begin with a space because a field's value starts right after the colon. The
 * tests share no state and can run in any order.
 */
#include "mime/header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mime/transfer.hpp"

namespace mirvak::mime {
namespace {

// The leading space of a raw value and any trailing one are trimmed, while the two spaces inside
// "plain  text" survive. Expected texts are UTF-8: the Latin-1 byte E9 in the base64 row must come
// out as C3 A9.
TEST(MimeHeader, DecodeTextTable) {
  struct Case {
    const char* raw;
    const char* text;
  } cases[] = {
      {" plain  text ", "plain  text"},
      {" =?utf-8?q?caf=C3=A9?=", "caf\xC3\xA9"},
      {" =?ISO-8859-1?B?Y2Fm6Q==?= x", "caf\xC3\xA9 x"},
      // White space between adjacent words goes; around plain text it stays.
      {" =?utf-8?q?a?= =?utf-8?q?b?=\r\n =?utf-8?q?_c?=", "ab c"},
      {" x =?utf-8?q?a?= y", "x a y"},
      // A character split over two words comes out whole.
      {" =?utf-8?B?4oI=?= =?utf-8?B?rA==?=", "\xE2\x82\xAC"},
      // Language suffix, upper-case encoding letter.
      {" =?UTF-8*en?Q?hi?=", "hi"},
      // Not words: kept as written.
      {" =?utf-8?x?abc?= =?bad", "=?utf-8?x?abc?= =?bad"},
      {" =?utf-8?q?with space?=", "=?utf-8?q?with space?="},
      // Folding removed.
      {" one\r\n two\n\tthree", "one two\tthree"},
      // Unknown charset: bytes read as Latin-1.
      {" =?x-nope?q?caf=E9?=", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.raw), c.text) << c.raw;
}

// Unfolding drops every LF and a CR just before one, nothing else; into a
// string it appends.
TEST(MimeHeader, UnfoldTable) {
  // Views rather than C strings, because one row has a NUL byte inside and needs its length given:
  // 8 bytes go in, and dropping CR LF leaves 6.
  struct Case {
    std::string_view raw;
    std::string_view unfolded;
  } cases[] = {
      {"", ""},
      {" no break", " no break"},
      {" one\r\n two\r\n\tthree", " one two\tthree"},
      {" lf\n only\n", " lf only"},
      {"\r\n lead", " lead"},
      {"\n", ""},
      {"cr\r kept", "cr\r kept"},
      {"trailing cr\r", "trailing cr\r"},
      {"two\r\r\n cr", "two\r cr"},
      {"\r\r\n\n\r\n", "\r"},
      {std::string_view("nul\0\r\n x", 8), std::string_view("nul\0 x", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unfold(c.raw), c.unfolded) << c.raw;
    std::string out = "kept:";
    unfold_into(c.raw, out);
    EXPECT_EQ(out, "kept:" + std::string(c.unfolded)) << c.raw;
  }
}

// Type, subtype and parameter names are expected in lower case, values as written. In the title
// row the sections arrive as 1, 0, 2 and are joined by number: "a", then the percent-decoded "
// b\xC3\xA9", then the quoted " c".
TEST(MimeHeader, ContentTypeParameters) {
  struct Case {
    const char* raw;
    const char* type;
    const char* subtype;
    std::vector<std::pair<std::string, std::string>> params;
  } cases[] = {
      {" text/plain; charset=us-ascii", "text", "plain", {{"charset", "us-ascii"}}},
      {" TEXT/Plain ; Charset = \"UTF-8\" (comment); format=flowed", "text", "plain",
       {{"charset", "UTF-8"}, {"format", "flowed"}}},
      {" multipart/mixed;\r\n\tboundary=\"==a;b \\\"q\\\"==\"", "multipart", "mixed",
       {{"boundary", "==a;b \"q\"=="}}},
      // RFC 2231: continuations in any order, percent-encoding, charset.
      {" application/x; title*1*=%20b%C3%A9; title*0*=utf-8'en'a; title*2=\" c\"", "application", "x",
       {{"title", "a b\xC3\xA9 c"}}},
      {" application/x; name*=iso-8859-1''caf%E9.txt", "application", "x", {{"name", "caf\xC3\xA9.txt"}}},
      // Encoded words in a quoted value, as some clients write file names.
      {" application/pdf; name=\"=?UTF-8?B?w6kucGRm?=\"", "application", "pdf", {{"name", "\xC3\xA9.pdf"}}},
      // The first of a repeated parameter wins; a parameter without "=" is skipped.
      {" text/plain; a=1; junk; a=2", "text", "plain", {{"a", "1"}}},
      {" text", "text", "", {}},
      {" attachment; filename=a.pdf", "attachment", "", {{"filename", "a.pdf"}}},
  };
  for (const auto& c : cases) {
    auto ct = parse_content_type(c.raw);
    // A fatal assertion, since the lines below dereference ct.
    ASSERT_TRUE(ct) << c.raw;
    EXPECT_EQ(ct->type, c.type) << c.raw;
    EXPECT_EQ(ct->subtype, c.subtype) << c.raw;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : ct->params) got.emplace_back(p.name, p.value);
    EXPECT_EQ(got, c.params) << c.raw;
  }
  EXPECT_FALSE(parse_content_type("  "));
  EXPECT_FALSE(parse_content_type(" ; charset=x"));
}

// Writes an address list as one line, so that a row can state grouping, names and addresses
// together. A group becomes "[name: (name|email)]", and an absent name or email shows as "-",
// which keeps it apart from an empty string.
std::string render(const AddressList& l) {
  std::string out;
  for (const auto& g : l.groups) {
    out += "[" + g.name.value_or("-") + ":";
    for (const auto& a : g.addresses) out += " (" + a.name.value_or("-") + "|" + a.email.value_or("-") + ")";
    out += "]";
  }
  return out;
}

// Addresses outside a named group land in a group without a name, so "Team: ...; c@x" gives two
// groups. A trailing comment serves as the name, a source route is dropped, and empty list entries
// add nothing.
TEST(MimeHeader, AddressListTable) {
  struct Case {
    const char* raw;
    const char* groups;
  } cases[] = {
      {" a@example.com", "[-: (-|a@example.com)]"},
      {" \"Doe, John\" <john@example.com>, b@x.org", "[-: (Doe, John|john@example.com) (-|b@x.org)]"},
      {" =?utf-8?q?J=C3=B6rg?= <j@x>", "[-: (J\xC3\xB6rg|j@x)]"},
      {" j@x (Jane Doe)", "[-: (Jane Doe|j@x)]"},
      {" Team: a@x, \"B\" <b@x>; c@x", "[Team: (-|a@x) (B|b@x)][-: (-|c@x)]"},
      {" undisclosed-recipients:;", "[undisclosed-recipients:]"},
      {" <@route,@r2:user@host>", "[-: (-|user@host)]"},
      {" \"quoted local\"@x", "[-: (-|\"quoted local\"@x)]"},
      {" john . doe @ example . com", "[-: (-|john.doe@example.com)]"},
      {" First Last <f@x>,, ,", "[-: (First Last|f@x)]"},
      {" Name Only", "[-: (Name Only|-)]"},
      {" <broken@x", "[-: (-|broken@x)]"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(parse_addresses(c.raw)), c.groups) << c.raw;
  EXPECT_TRUE(parse_addresses(" T: a@x;").has_groups);
  EXPECT_FALSE(parse_addresses(" a@x").has_groups);
  EXPECT_EQ(parse_addresses(" T: a@x, b@x; c@x").flatten().size(), 3u);
}

// Offsets come out as in RFC 3339, with zero written "Z"; missing seconds read as 00 and the year
// 97 as 1997. Days the month does not have, such as 31 June or 29 February 2023, give no date.
TEST(MimeHeader, DatesMessageIdsUrls) {
  struct Case {
    const char* raw;
    std::optional<std::string> rfc3339;
  } cases[] = {
      {" Thu, 13 Feb 1969 23:32:54 -0330", "1969-02-13T23:32:54-03:30"},
      {" 1 Jan 2024 00:00 +0000", "2024-01-01T00:00:00Z"},
      {" Fri, 21 Nov 97 09:55:06 GMT", "1997-11-21T09:55:06Z"},
      {" Mon, 3 Jun 2024 10:00:00 EDT (comment)", "2024-06-03T10:00:00-04:00"},
      {" Wed, 31 Jun 2024 10:00:00 +0000", std::nullopt},
      {" yesterday", std::nullopt},
      {" 29 Feb 2023 10:00:00 +0000", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = parse_date(c.raw);
    EXPECT_EQ(d ? std::optional<std::string>(d->to_rfc3339()) : std::nullopt, c.rfc3339) << c.raw;
  }
  // 01:00 at an offset of +0100 is midnight UTC, the epoch itself.
  EXPECT_EQ(parse_date(" Thu, 1 Jan 1970 01:00:00 +0100")->to_utc_seconds(), 0);

  EXPECT_EQ(parse_message_ids(" <a@b> <c@d>\r\n <e@f>"), (std::vector<std::string>{"a@b", "c@d", "e@f"}));
  EXPECT_EQ(parse_message_ids(" \"phrase\" <a@b>"), (std::vector<std::string>{"a@b"}));
  // No id gives nullopt, not an empty vector; Message::message_id counts on this when it takes the
  // front element.
  EXPECT_EQ(parse_message_ids(" no ids"), std::nullopt);
  EXPECT_EQ(parse_urls(" <mailto:l@x>, (c) <https://x/u>"),
            (std::vector<std::string>{"mailto:l@x", "https://x/u"}));
  EXPECT_EQ(parse_urls(" none"), std::nullopt);
}

TEST(MimeTransfer, RoundTripsAndLenientDecoding) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (const std::string& s : {std::string(), std::string("a"), all, std::string(1000, 'x') + "\n end \n"}) {
    bool problem = false;
    EXPECT_EQ(decode_base64(encode_base64_lines(s), &problem), s);
    EXPECT_FALSE(problem);
    std::string qp = encode_quoted_printable(s);
    for (std::size_t i = 0, col = 0; i < qp.size(); ++i) {
      // The CR of a CRLF is counted and the LF resets the column, so 77 stands for 76 characters
      // plus CR.
      col = qp[i] == '\n' ? 0 : col + 1;
      EXPECT_LE(col, 77u);
    }
    std::string expect;  // line breaks come back as CRLF
    // For the string of 256 bytes this gives 257: the LF at 10 follows byte 9, not a CR, and gains
    // one.
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) expect += "\r\n";
      else expect.push_back(s[i]);
    }
    EXPECT_EQ(decode_quoted_printable(qp, &problem), expect);
    EXPECT_FALSE(problem);
  }
  bool problem = false;
  // Soft breaks vanish with either line ending, blanks before a hard break are dropped and
  // lower-case hex is accepted, none of it reported as a problem.
  EXPECT_EQ(decode_quoted_printable("a=\r\nb  \r\nc=3d=3D=\n", &problem), "ab\r\nc==");
  EXPECT_FALSE(problem);
  bool truncated = false;
  EXPECT_EQ(decode_base64("aGVsbG8=", &problem, 2, &truncated), "he");
  EXPECT_TRUE(truncated);
}

}  // namespace
}  // namespace mirvak::mime

namespace mirvak::mime {
namespace {

// Reads one address value both flattened and grouped, then other values in the remaining forms.
// std::get throws when the variant holds another alternative, so a wrong result type fails the
// test.
TEST(MimeHeader, TypedForms) {
  std::string_view raw = " Team: =?utf-8?q?A=C3=A9?= <a@x>, b@x;, c@x";
  auto flat = std::get<std::vector<Address>>(header_value(raw, HeaderForm::Addresses));
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[0].name, "A\xC3\xA9");
  auto grouped = std::get<std::vector<AddressGroup>>(header_value(raw, HeaderForm::GroupedAddresses));
  ASSERT_EQ(grouped.size(), 2u);
  EXPECT_EQ(grouped[0].name, "Team");
  EXPECT_EQ(grouped[1].name, std::nullopt);
  EXPECT_EQ(std::get<std::string>(header_value(" a\r\n b ", HeaderForm::Raw)), " a\r\n b ");
  EXPECT_EQ(std::get<std::string>(header_value(" a\r\n b ", HeaderForm::Text)), "a b");
  // A value that cannot be read in the requested form gives monostate, not an empty list or a
  // default date.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(header_value(" x", HeaderForm::Date)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(header_value(" x", HeaderForm::MessageIds)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(header_value(" x", HeaderForm::URLs)));
  EXPECT_EQ(header_form_from_name("asURLs"), HeaderForm::URLs);
  EXPECT_EQ(header_form_from_name("astext"), std::nullopt);
}

}  // namespace
}  // namespace mirvak::mime
