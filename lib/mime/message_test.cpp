/*
 * Checks the parser by feeding it small messages written out in full and comparing the part tree,
 * offsets and decoded text with hand-worked answers. Most tests are tables: a local struct pairs
 * an input with its expected result, and a loop parses each row and labels failures with the row's
 * name or input. A Message views its input rather than copying it, so the raw text has to stay
 * alive, and unchanged, for as long as the Message or a view taken from it is read. Part numbers
 * in the expectations are positions in the flat depth-first list, so adding a part to a sample
 * shifts the numbers after it.
 */
#include "mime/message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mirvak::mime {
namespace {

// Expects bare LF input: a "\r\n" already in the text would come out as "\r\r\n". "a\nb" (3 bytes)
// becomes "a\r\nb" (4 bytes), which is why expected offsets are compared as slices of text and not
// as fixed numbers. The result is a new string that the caller must keep if a Message is to view
// it.
std::string crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  return out;
}

// Slices with the part's own offsets, so the index and the Message must belong together: a part of
// an attached message has to be looked up through that attached Message. The slice runs up to
// body_start and so ends with the blank line.
std::string_view header_of(const Message& m, std::size_t i) {
  const Part& p = m.part(i);
  return m.raw().substr(p.header_start, p.body_start - p.header_start);
}
std::string_view body_of(const Message& m, std::size_t i) { return m.raw_body(i); }

// Replaces "\n" with the line break under test.
std::string with_breaks(std::string_view lf, bool use_crlf) {
  // Both branches give an owned string, so a test can hold either form in the same variable and
  // let the Message view it.
  return use_crlf ? crlf(lf) : std::string(lf);
}

// The flat list for this sample is 0 outer multipart, 1 alternative, 2 plain text, 3 HTML, 4 PDF.
// The preamble and epilogue are there to show that text outside the delimiters makes no part. The
// PDF part carries two different names, b.pdf in Content-Type and a.pdf in Content-Disposition, so
// that the test can tell which one wins.
const char* kMixed =
    "From: a@example.com\n"
    "Subject: =?UTF-8?Q?caf=C3=A9?= ok\n"
    "X-Folded: one\n"
    "  two\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\n"
    "\n"
    "preamble\n"
    "--outer\n"
    "Content-Type: multipart/alternative; boundary=inner\n"
    "\n"
    "--inner\n"
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "caf=E9 =\n"
    "au lait\n"
    "--inner\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n"
    "<p>caf\xC3\xA9</p>\n"
    "--inner--\n"
    "--outer\n"
    "Content-Type: application/pdf; name=\"b.pdf\"\n"
    "Content-Disposition: attachment; filename=a.pdf\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "JVBERi0x\n"
    "LjQK\n"
    "--outer--\n"
    "epilogue\n";

// Runs the same expectations over the LF and the CRLF form of one message. Expected raw slices go
// through with_breaks, because they keep the line breaks of the source; expected decoded data does
// so only where it makes no difference.
TEST(MimeParse, TreeOffsetsAndBodiesWithBothLineBreaks) {
  for (bool use_crlf : {false, true}) {
    SCOPED_TRACE(use_crlf ? "CRLF" : "LF");
    // Declared before the Message in the same iteration, so it is destroyed after it and the views
    // into it stay valid throughout the loop body.
    std::string raw = with_breaks(kMixed, use_crlf);
    std::string nl = use_crlf ? "\r\n" : "\n";
    Message m = parse(raw);
    // A fatal check, since the part numbers below mean nothing if the list has another length, and
    // part(i) throws for an index past the end.
    ASSERT_EQ(m.parts().size(), 5u);
    EXPECT_EQ(m.part(0).kind, PartKind::Multipart);
    // The second child is 4 and not 2: the list is depth first, so the two children of part 1 take
    // places 2 and 3 before the next child of the root.
    EXPECT_EQ(m.part(0).children, (std::vector<std::uint32_t>{1, 4}));
    EXPECT_EQ(m.part(1).kind, PartKind::Multipart);
    EXPECT_EQ(m.part(1).children, (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(m.part(2).kind, PartKind::Text);
    EXPECT_EQ(m.part(3).kind, PartKind::Html);
    EXPECT_EQ(m.part(4).kind, PartKind::Binary);
    EXPECT_EQ(m.part(2).parent, std::optional<std::uint32_t>(1));

    // Offsets slice the raw bytes exactly; the break before a delimiter is the delimiter's.
    EXPECT_EQ(header_of(m, 2), with_breaks("Content-Type: text/plain; charset=iso-8859-1\n"
                                           "Content-Transfer-Encoding: quoted-printable\n\n",
                                           use_crlf));
    // The raw body still has the quoted-printable "=" and the break after it. It has no break at
    // its end, as the one before "--inner" is counted as part of the delimiter.
    EXPECT_EQ(body_of(m, 2), with_breaks("caf=E9 =\nau lait", use_crlf));
    EXPECT_EQ(body_of(m, 3), "<p>caf\xC3\xA9</p>");
    EXPECT_EQ(body_of(m, 4), with_breaks("JVBERi0x\nLjQK", use_crlf));
    // The epilogue after the closing delimiter belongs to no child, yet the root still covers it:
    // its end is the end of the input.
    EXPECT_EQ(m.part(0).end, raw.size());

    // Header lookup: case-insensitive, raw value with folding, decoded text.
    const Header* folded = m.header("x-folded");
    ASSERT_NE(folded, nullptr);
    EXPECT_EQ(folded->name, "X-Folded");
    // The value starts right after the colon, so the space there is kept along with the fold and
    // its two spaces. Trimming and unfolding are left to decode_text.
    EXPECT_EQ(folded->value, " one" + nl + "  two");
    EXPECT_EQ(raw.substr(folded->start, folded->value_end - folded->start),
              "X-Folded: one" + nl + "  two");
    EXPECT_EQ(decode_text(m.header("SUBJECT")->value), "caf\xC3\xA9 ok");
    EXPECT_EQ(m.headers_named("content-type").size(), 1u);
    EXPECT_EQ(m.header("Missing"), nullptr);

    // Decoded bodies.
    Body text = m.body_text(2);
    // The soft line break ("=" at the end of a line) vanishes on decoding, so the text is one line
    // and the expected bytes are the same for LF and CRLF.
    EXPECT_EQ(text.data, with_breaks("caf\xC3\xA9 au lait", use_crlf));
    EXPECT_FALSE(text.encoding_problem);
    EXPECT_EQ(m.body_text(3).data, "<p>caf\xC3\xA9</p>");
    // The final "\n" comes out of the base64 data itself, so it stays a bare LF in the CRLF run
    // too. The line break between the two base64 lines leaves nothing in the output.
    EXPECT_EQ(m.body_bytes(4).data, "%PDF-1.4\n");
    EXPECT_EQ(m.part(4).file_name(), "a.pdf");
    EXPECT_EQ(m.part(4).media_type(), "application/pdf");
    EXPECT_EQ(m.part(2).charset(), "iso-8859-1");

    BodyLists lists = body_lists(m);
    EXPECT_EQ(lists.text_body, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(lists.html_body, (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(lists.attachments, (std::vector<std::uint32_t>{4}));
    EXPECT_EQ(m.plain_text(1000), with_breaks("caf\xC3\xA9 au lait", use_crlf));
  }
}

// The body is 6 bytes, with the two-byte "\xC3\xA9" at positions 1 and 2. A cap of 2 would split
// it, so the cut falls back to "h"; a cap of 3 takes the whole character. A cap equal to the size,
// 6, is not a truncation, while a cap of 0 on a body that is not empty is.
TEST(MimeParse, TextCapCutsOnCharacterBoundary) {
  std::string raw = "Content-Type: text/plain; charset=utf-8\r\n\r\nh\xC3\xA9llo";
  Message m = parse(raw);
  struct Case {
    std::size_t cap;
    std::string text;
    bool truncated;
  } cases[] = {{0, "", true}, {1, "h", true}, {2, "h", true}, {3, "h\xC3\xA9", true}, {6, "h\xC3\xA9llo", false}};
  for (const auto& c : cases) {
    Body b = m.body_text(0, c.cap);
    EXPECT_EQ(b.data, c.text) << c.cap;
    EXPECT_EQ(b.truncated, c.truncated) << c.cap;
  }
  // plain_text returns a bare string, so its cut on a character boundary shows in the data alone,
  // with no truncated flag to read.
  EXPECT_EQ(m.plain_text(2), "h");
}

// Each row gives a whole message, the UTF-8 text expected from it and whether a problem is
// reported. A damaged body still yields text: the stray "*" in the base64 is passed over, the bad
// "=ZZ" escape stays as written, and an unknown charset leaves plain ASCII readable, but all three
// set the flag.
TEST(MimeParse, CharsetsAndEncodingProblems) {
  struct Case {
    const char* raw;
    const char* text;
    bool problem;
  } cases[] = {
      {"Content-Type: text/plain; charset=koi8-r\n\n\xF0\xD2\xC9\xD7\xC5\xD4", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", false},
      {"Content-Type: text/plain; charset=windows-1252\n\n\x93hi\x94", "\xE2\x80\x9Chi\xE2\x80\x9D", false},
      {"Content-Type: text/plain; charset=utf-8\n\nbad \xFF byte", "bad \xEF\xBF\xBD byte", true},
      {"Content-Type: text/plain; charset=x-no-such-charset\n\nplain", "plain", true},
      {"Content-Type: text/plain; charset=\"UTF-16LE\"\nContent-Transfer-Encoding: base64\n\naABpAA==", "hi", false},
      {"Content-Transfer-Encoding: base64\n\naGk*=", "hi", true},
      {"Content-Transfer-Encoding: quoted-printable\n\na=ZZb", "a=ZZb", true},
      // HTML without a charset parameter: the charset its <meta> declares.
      {"Content-Type: text/html\n\n<html><head><META http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\"></head>\xF0",
       "<html><head><META http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\"></head>\xD0\x9F", false},
      {"Content-Type: text/html\n\n<meta charset='iso-8859-1'>caf\xE9", "<meta charset='iso-8859-1'>caf\xC3\xA9", false},
      // No charset and 8-bit bytes that are not UTF-8: read as Latin-1, flagged.
      {"Subject: x\n\ncaf\xE9", "caf\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    Message m = parse(c.raw);
    Body b = m.body_text(0);
    EXPECT_EQ(b.data, c.text) << c.raw;
    EXPECT_EQ(b.encoding_problem, c.problem) << c.raw;
  }
  // One 8-bit byte (or character) at every offset of a long ASCII body (the
  // ASCII test reads eight bytes at a time): converted, flagged and read in
  // place as when it stands alone.
  struct Eight {
    // The last two fields are independent: the ISO-8859-1 row has no problem and still can't be
    // read in place, because its byte has to be converted into two.
    const char* charset;
    std::string byte, text;
    bool problem, in_place;
  } eights[] = {
      {"iso-8859-1", "\xE9", "\xC3\xA9", false, false},
      {"utf-8", "\xC3\xA9", "\xC3\xA9", false, true},
      {"utf-8", "\xFF", "\xEF\xBF\xBD", true, false},
      {"us-ascii", "\x80", "\xE2\x82\xAC", true, false},  // read as Windows-1252
  };
  // The position goes up by 1 as far as 20, then by 37 (57, 94 and so on up to 279). The first
  // steps put the byte at each place within an eight-byte group, and the later ones put it far
  // into the body without testing all 300 positions.
  for (const auto& e : eights)
    for (std::size_t at = 0; at < 300; at += at < 20 ? 1 : 37) {
      const std::string before(at, 'a'), after(40, 'b');
      const std::string raw = std::string("Content-Type: text/plain; charset=") + e.charset + "\n\n" + before + e.byte + after;
      Message m = parse(raw);
      Body b = m.body_text(0);
      EXPECT_EQ(b.data, before + e.text + after) << e.charset << " " << at;
      EXPECT_EQ(b.encoding_problem, e.problem) << e.charset << " " << at;
      EXPECT_EQ(m.body_text_view(0).has_value(), e.in_place) << e.charset << " " << at;
    }
}

// Each block holds one kind of damage and the tree it must still give. The inputs are string
// literals, which live for the whole program, so parsing them directly leaves no dangling views.
TEST(MimeParse, MalformedInputGivesBestEffortTree) {
  // Missing closing delimiter: the last part runs to the end (less its final line break).
  {
    Message m = parse("Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b\n\ntwo\n");
    ASSERT_EQ(m.parts().size(), 3u);
    EXPECT_EQ(m.raw_body(1), "one");
    EXPECT_EQ(m.raw_body(2), "two");
  }
  // No delimiter at all, and no boundary: a single text leaf.
  for (const char* raw : {"Content-Type: multipart/mixed; boundary=b\n\nno parts here\n",
                          "Content-Type: multipart/mixed\n\nno boundary\n"}) {
    Message m = parse(raw);
    ASSERT_EQ(m.parts().size(), 1u) << raw;
    // The header still says multipart, but the kind describes how the part was read. Code that
    // walks the tree must therefore go by kind and not by the Content-Type field.
    EXPECT_EQ(m.part(0).kind, PartKind::Text);
  }
  // A boundary parameter with trailing white space means the boundary without it.
  {
    Message m = parse("Content-Type: multipart/mixed; boundary=\"b  \"\n\n--b\n\none\n--b--\n");
    ASSERT_EQ(m.parts().size(), 2u);
    EXPECT_EQ(m.raw_body(1), "one");
  }
  // A delimiter prefix followed by more text is not a delimiter.
  {
    // The line "--bx" begins with "--b" but continues with "x", so it is body text of the single
    // part. The break after it goes to the real closing delimiter, which leaves exactly "--bx".
    Message m = parse("Content-Type: multipart/mixed; boundary=b\n\n--b\n\n--bx\n--b--\n");
    ASSERT_EQ(m.parts().size(), 2u);
    EXPECT_EQ(m.raw_body(1), "--bx");
  }
  // No blank line: everything is header, the body is empty.
  {
    Message m = parse("Subject: only\nFrom: x@y");
    // body_start lands on the end of the input, so the body is an empty slice at a valid offset.
    EXPECT_EQ(m.part(0).body_start, m.raw().size());
    EXPECT_EQ(m.part(0).headers.size(), 2u);
  }
  // A line that is not a field ends the header section; continuations
  // before any field and nameless fields are skipped.
  {
    // The two kinds of bad line act differently. The stray continuation and the nameless field are
    // passed over and the section goes on, so Subject is still found; "this is body" ends the
    // section and is kept as the first line of the body.
    Message m = parse("  stray\n:nameless\nSubject: s\nthis is body\nmore\n");
    ASSERT_EQ(m.part(0).headers.size(), 1u);
    EXPECT_EQ(m.raw_body(0), "this is body\nmore\n");
  }
  // An mbox "From " line in front is not a field.
  {
    Message m = parse("From someone Thu Jan  1 00:00:00 2024\nSubject: s\n\nbody");
    ASSERT_EQ(m.part(0).headers.size(), 1u);
    EXPECT_EQ(m.raw_body(0), "body");
  }
  // 8-bit header bytes: UTF-8 kept, anything else read as Latin-1.
  {
    Message m = parse("Subject: caf\xC3\xA9\nX-Latin: caf\xE9\n\n");
    EXPECT_EQ(decode_text(m.header("Subject")->value), "caf\xC3\xA9");
    EXPECT_EQ(decode_text(m.header("X-Latin")->value), "caf\xC3\xA9");
  }
  // Empty input.
  {
    Message m = parse("");
    // Even empty input gives a part 0, which is what lets root() take the front of the list
    // without a check.
    ASSERT_EQ(m.parts().size(), 1u);
    EXPECT_EQ(m.part(0).headers.size(), 0u);
  }
}

// Covers both ways an attached message holds its bytes: as a view into the enclosing message, or
// as its own decoded copy. In either case its parts are counted in its own list, so the outer list
// has 2 entries and not 3 or more.
TEST(MimeParse, AttachedMessagesHaveTheirOwnTree) {
  std::string inner =
      "Subject: inner\n"
      "Content-Type: multipart/mixed; boundary=x\n"
      "\n"
      "--x\n"
      "\n"
      "first\n"
      "--x--\n";
  // Not encoded: the attached message views the same bytes (absolute offsets).
  std::string raw = "Content-Type: multipart/mixed; boundary=o\n\n--o\n"
                    "Content-Type: message/rfc822\n\n" + inner + "--o--\n";
  Message m = parse(raw);
  ASSERT_EQ(m.parts().size(), 2u);
  ASSERT_EQ(m.part(1).kind, PartKind::Message);
  const Message& att = *m.part(1).message;
  // The same data pointer proves that nothing was copied, and it is what makes the next check
  // meaningful: the attached root's header_start can be compared directly with an offset of the
  // outer message.
  EXPECT_EQ(att.raw().data(), m.raw().data());
  EXPECT_EQ(att.part(0).header_start, m.part(1).body_start);
  ASSERT_EQ(att.parts().size(), 2u);
  EXPECT_EQ(att.raw_body(1), "first");
  EXPECT_EQ(decode_text(att.header("subject")->value), "inner");
  // bytes() is needed here because raw() would give the whole enclosing message. One byte is
  // missing from the end of inner, since its last line break belongs to the "--o--" delimiter.
  EXPECT_EQ(att.bytes(), std::string_view(inner).substr(0, inner.size() - 1));

  // Base64-encoded: the attached message owns its decoded bytes.
  std::string encoded = "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n"
                        "U3ViamVjdDogZW5jCgpoaQo=\n";
  Message e = parse(encoded);
  ASSERT_EQ(e.part(0).kind, PartKind::Message);
  const Message& dec = *e.part(0).message;
  // Here raw() is the decoded text alone, so offsets in this Message start from 0 in those bytes
  // and can't be used on the encoded input.
  EXPECT_EQ(dec.raw(), "Subject: enc\n\nhi\n");
  EXPECT_EQ(dec.raw_body(0), "hi\n");
  Message copy = e;  // the decoded bytes outlive the original
  // Copying a Message copies the shared pointer in its part, so clearing the first one leaves the
  // attached message and its decoded bytes alive through the copy.
  e = Message();
  EXPECT_EQ(copy.part(0).message->raw_body(0), "hi\n");
}

TEST(MimeParse, LimitsBoundDepthPartsAndHeaders) {
  // 40 levels of nesting with a depth limit of 10: the tree stops there.
  std::string raw;
  // Each round opens one more multipart inside the last and none is ever closed, so the final
  // "leaf" part sits at depth 40. The full tree has 41 parts, depths 0 to 40.
  for (int i = 0; i < 40; ++i) raw += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
  raw += "\nleaf\n";
  ParseOptions opts;
  opts.max_depth = 10;
  Message deep = parse(raw, opts);
  std::size_t max_depth = 0;
  for (const auto& p : deep.parts()) max_depth = std::max(max_depth, p.depth);
  // Depth 10 is itself allowed: the parts at depths 0 to 10 make 11, and the multipart at depth 10
  // is recorded but not opened.
  EXPECT_EQ(max_depth, 10u);
  EXPECT_EQ(deep.parts().size(), 11u);
  // The default depth limit opens all 40.
  EXPECT_EQ(parse(raw).parts().size(), 41u);

  // 5000 parts parse with the defaults; a cap of 100 keeps 100.
  std::string many = "Content-Type: multipart/mixed; boundary=z\n\n";
  for (int i = 0; i < 5000; ++i) many += "--z\n\nx\n";
  many += "--z--\n";
  EXPECT_EQ(parse(many).parts().size(), 5001u);
  // Resets the options before setting the next one, so that the earlier depth limit plays no part
  // and each check exercises a single limit.
  opts = {};
  opts.max_parts = 100;
  Message capped = parse(many, opts);
  EXPECT_EQ(capped.parts().size(), 100u);
  // The root counts toward the cap, which leaves 99 of the 100 places for its children.
  EXPECT_EQ(capped.part(0).children.size(), 99u);

  // The cap counts the parts of attached messages too; one met with no
  // part left stays a leaf.
  std::string chain = "Content-Type: message/rfc822\n\nContent-Type: message/rfc822\n\nSubject: x\n\nbody\n";
  opts = {};
  // The outer root and the root of the first attached message use up both places. The message
  // inside that one can't be opened, so it is read as an ordinary leaf that is not text, hence
  // Binary.
  opts.max_parts = 2;
  Message chained = parse(chain, opts);
  ASSERT_EQ(chained.part(0).kind, PartKind::Message);
  EXPECT_EQ(chained.part(0).message->part(0).kind, PartKind::Binary);
  EXPECT_EQ(parse(chain).part(0).message->part(0).message->raw_body(0), "body\n");

  std::string headers;
  for (int i = 0; i < 50; ++i) headers += "X-H: " + std::to_string(i) + "\n";
  opts = {};
  opts.max_headers = 10;
  EXPECT_EQ(parse(headers + "\nbody", opts).part(0).headers.size(), 10u);
  // Fields past the limit are skipped but still scanned, so the body starts after the blank line
  // and not at the eleventh field. The joined input is a temporary that lives until the comparison
  // is done, just long enough for the view returned here.
  EXPECT_EQ(parse(headers + "\nbody", opts).raw_body(0), "body");
}

// The same part may stand in both body lists: a lone text part serves as text and as HTML body.
// Containers are in none of them. In the alternative sample, 0 is the alternative, 1 the plain
// text, 2 the related container, 3 the HTML and 4 the image, so the lists name 1, 3 and 4.
TEST(MimeParse, BodyListsFollowTheClientReading) {
  struct Case {
    const char* name;
    std::string raw;
    std::vector<std::uint32_t> text, html, attachments;
  } cases[] = {
      {"single text", "Subject: s\n\nhi", {0}, {0}, {}},
      {"text then image inline",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nhi\n--b\nContent-Type: image/png\n\nPNG\n--b--\n",
       {1, 2}, {1, 2}, {}},
      {"alternative with related html",
       "Content-Type: multipart/alternative; boundary=a\n\n--a\n\nplain\n--a\n"
       "Content-Type: multipart/related; boundary=r\n\n--r\nContent-Type: text/html\n\n<b>x</b>\n"
       "--r\nContent-Type: image/gif\nContent-ID: <c1>\n\nGIF\n--r--\n--a--\n",
       {1}, {3}, {4}},
      {"named text is an attachment after the first",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nhi\n--b\nContent-Type: text/plain; name=n.txt\n\nfile\n--b--\n",
       {1}, {1}, {2}},
      {"attachment disposition",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Disposition: attachment\n\nhi\n--b--\n",
       {}, {}, {1}},
  };
  for (const auto& c : cases) {
    Message m = parse(c.raw);
    BodyLists l = body_lists(m);
    EXPECT_EQ(l.text_body, c.text) << c.name;
    EXPECT_EQ(l.html_body, c.html) << c.name;
    EXPECT_EQ(l.attachments, c.attachments) << c.name;
  }
}

// Field names and values are written here in mixed case, with extra blanks and comments, to show
// which accessors normalise them: type, charset and encoding ignore case, and the comments after
// the language and the encoding are dropped.
TEST(MimeParse, PartFieldAccessors) {
  Message m = parse(
      "Content-Type: Text/HTML; Charset=\"UTF-8\"\n"
      "Content-ID:  <abc@x> \n"
      "Content-Description: =?ISO-8859-1?Q?r=E9sum=E9?=\n"
      "Content-Language: en, fr (French)\n"
      "Content-Location: http://x/a\n"
      "Content-Transfer-Encoding: Quoted-Printable (comment)\n"
      "\n<p>");
  const Part& p = m.root();
  EXPECT_EQ(p.kind, PartKind::Html);
  EXPECT_EQ(p.media_type(), "text/html");
  EXPECT_EQ(p.charset(), "utf-8");
  EXPECT_EQ(p.content_id(), "abc@x");
  EXPECT_EQ(p.description(), "r\xC3\xA9sum\xC3\xA9");
  EXPECT_EQ(p.languages(), (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(p.location(), "http://x/a");
  EXPECT_EQ(p.encoding, TransferEncoding::QuotedPrintable);
  // "A: b" is 4 bytes, its CRLF makes 6 and the blank line's CRLF makes 8, the offset of "body".
  EXPECT_EQ(header_end("A: b\r\n\r\nbody"), 8u);
  // The tags "<b>" and "</b>" go as a whole, and the second ">" after "</b>", which closes
  // nothing, is dropped as well.
  EXPECT_EQ(strip_tags("a<b>c</b>>d"), "acd");
}

}  // namespace
}  // namespace mirvak::mime

namespace mirvak::mime {
namespace {

TEST(MimeParse, MessageFieldAccessors) {
  Message m = parse(
      "From: Team: a@x, b@x;\r\nTo: c@x\r\nSubject: =?utf-8?q?hi?= there\r\n"
      "Date: Thu, 13 Feb 1969 23:32:54 -0330\r\nMessage-ID: <id1@x>\r\n"
      "References: <r1@x> <r2@x>\r\nIn-Reply-To: <r2@x>\r\n\r\n");
  // The address group "Team" holds two members; flatten gives those members, and has_groups is
  // what still tells that a group was there.
  EXPECT_EQ(m.from()->flatten().size(), 2u);
  EXPECT_TRUE(m.from()->has_groups);
  EXPECT_EQ(m.to()->flatten()[0].email, "c@x");
  EXPECT_FALSE(m.cc());
  EXPECT_EQ(m.subject(), "hi there");
  // The sign covers hours and minutes together: -0330 is -(3 * 60 + 30) = -210.
  EXPECT_EQ(m.date()->tz_minutes, -210);
  EXPECT_EQ(m.message_id(), "id1@x");
  EXPECT_EQ(m.references(), (std::vector<std::string>{"r1@x", "r2@x"}));
  EXPECT_EQ(m.in_reply_to(), (std::vector<std::string>{"r2@x"}));
}

}  // namespace
}  // namespace mirvak::mime

namespace mirvak::mime {
namespace {

// The outer list is 0 root, 1 text, 2 and 3 attached messages, 4 multipart, 5 its nested text.
// Section numbers count from 1, so 0 names nothing, and neither does a number past the last child.
TEST(MimeParse, ImapPartNumbers) {
  // 1 text, 2 attached message (multipart: 2.1, 2.2), 3 attached message
  // (single part: 3.1 is its body), 4 multipart (4.1).
  std::string raw =
      "Content-Type: multipart/mixed; boundary=o\n\n"
      "--o\n\none\n"
      "--o\nContent-Type: message/rfc822\n\n"
      "Content-Type: multipart/alternative; boundary=i\n\n--i\n\nalt1\n--i\n\nalt2\n--i--\n"
      "--o\nContent-Type: message/rfc822\n\nSubject: s\n\nsingle\n"
      "--o\nContent-Type: multipart/mixed; boundary=n\n\n--n\n\nnested\n--n--\n"
      "--o--\n";
  Message m = parse(raw);
  struct Case {
    std::vector<std::uint32_t> path;
    std::optional<std::string> body;  // raw body of the part named; nullopt: no part
  } cases[] = {
      {{1}, "one"},        {{2, 1}, "alt1"},  {{2, 2}, "alt2"}, {{3, 1}, "single"},
      {{4, 1}, "nested"},  {{2, 3}, std::nullopt}, {{3, 2}, std::nullopt}, {{1, 1}, std::nullopt},
      {{5}, std::nullopt}, {{0}, std::nullopt}, {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto ref = imap_part(m, c.path);
    ASSERT_EQ(ref.has_value(), c.body.has_value()) << ::testing::PrintToString(c.path);
    if (ref) {
      // The body is read through ref->message and not through m: for path 2.1 the index belongs to
      // the attached message's list, and the same index in m would be another part.
      EXPECT_EQ(ref->message->raw_body(ref->index), *c.body);
    }
  }
  // Part 2 itself is the attached message part; 3 likewise.
  EXPECT_EQ(m.part(imap_part(m, {2})->index).kind, PartKind::Message);
  // The path back from an index.
  for (std::size_t i = 1; i < m.parts().size(); ++i) {
    // The loop starts at 1 because the multipart root has an empty path, which imap_part answers
    // with no part. Part 5, for example, goes to the path 4.1 and back to 5.
    auto ref = imap_part(m, imap_path(m, i));
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->index, i);
  }
  EXPECT_TRUE(imap_path(m, 0).empty());
  Message single = parse("Subject: s\n\nbody");
  // For a message that is not multipart, the root is its own body and is numbered 1, so the path
  // {1} leads to index 0.
  EXPECT_EQ(imap_path(single, 0), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(single.raw_body(imap_part(single, {1})->index), "body");
}


// A text leaf read without the parse: found exactly when the parse makes the
// message one text part whose body reads in place, with the same bytes.
TEST(MimeParse, TextLeafAgreesWithTheParse) {
  struct Case {
    const char* what;
    std::string raw;
    std::optional<std::string> text;  // nullopt: not a leaf read in place
    bool html = false;
  } cases[] = {
      {"no Content-Type", "Subject: s\n\nhello\n", "hello\n"},
      {"UTF-8 text", "Content-Type: text/plain; charset=utf-8\n\ncaf\xC3\xA9\n", "caf\xC3\xA9\n"},
      {"CRLF, US-ASCII, 7bit", crlf("Content-Type: text/plain; charset=\"US-ASCII\"\nContent-Transfer-Encoding: 7bit\n\nab\n"),
       "ab\r\n"},
      {"8bit UTF-8", "Content-Transfer-Encoding: 8BIT\nContent-Type: text/plain; charset=UTF-8\n\n\xC3\xA9", "\xC3\xA9"},
      {"folded type", "Content-Type: text/html;\n charset=utf-8\n\n<p>x</p>", "<p>x</p>", true},
      {"upper-case type", "Content-Type: TEXT/HTML; CHARSET=utf-8\n\n<b>", "<b>", true},
      {"HTML without charset", "Content-Type: text/html\n\n<p>x</p>", std::nullopt},
      {"base64", "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\naGk=\n", std::nullopt},
      {"base64 with a comment", "Content-Transfer-Encoding: Base64 (x)\n\naGk=\n", std::nullopt},
      {"quoted-printable", "Content-Transfer-Encoding: quoted-printable\n\na=3Db\n", std::nullopt},
      {"an unknown encoding", "Content-Transfer-Encoding: x-uue\n\nplain\n", "plain\n"},
      {"Latin-1 bytes", "Content-Type: text/plain; charset=iso-8859-1\n\ncaf\xE9\n", std::nullopt},
      {"invalid UTF-8", "Content-Type: text/plain; charset=utf-8\n\n\xC3(\n", std::nullopt},
      {"8-bit bytes without a charset", "Subject: s\n\n\xE9t\xE9\n", std::nullopt},
      {"multipart", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b--\n", std::nullopt},
      {"multipart without its boundary", "Content-Type: multipart/mixed\n\nbody\n", std::nullopt},
      {"attached message", "Content-Type: message/rfc822\n\nSubject: in\n\nx\n", std::nullopt},
      {"another type", "Content-Type: application/octet-stream\n\nx\n", std::nullopt},
      {"a type without a name", "Content-Type: ; charset=utf-8\n\nx\n", "x\n"},
      {"the first of two types", "Content-Type: text/plain\nContent-Type: multipart/mixed; boundary=b\n\nx\n", "x\n"},
      {"the first of two encodings", "Content-Transfer-Encoding: 8bit\nContent-Transfer-Encoding: base64\n\nx\n", "x\n"},
      {"a folded encoding", "Content-Transfer-Encoding:\n base64\n\naGk=\n", std::nullopt},
      {"an mbox line first", "From a@b Mon Jan  1 00:00:00 2024\nContent-Type: text/plain\n\nx\n", "x\n"},
      {"no blank line", "Subject: only a header", ""},
      {"the body after a line that is no field", "Subject: s\nnot a field\nmore\n", "not a field\nmore\n"},
      {"empty", "", ""},
      {"blanks everywhere", "Content-Type:  TEXT / HTML ; CHARSET = utf-8 \n\n<i>", "<i>", true},
      {"a bare semicolon", "Content-Type: text/plain;\n\nx", "x"},
      {"the first charset", "Content-Type: text/plain; charset=utf-8; charset=iso-8859-1\n\n\xC3\xA9", "\xC3\xA9"},
      {"the first charset, Latin-1", "Content-Type: text/plain; charset=iso-8859-1; charset=utf-8\n\n\xC3\xA9",
       std::nullopt},
      {"another parameter first", "Content-Type: text/plain; format=flowed; charset=us-ascii\n\nab", "ab"},
      {"a quoted charset", "Content-Type: text/plain; charset=\"utf-8\"\n\n\xC3\xA9", "\xC3\xA9"},
      {"an encoded charset", "Content-Type: text/plain; charset*=utf-8''x\n\nab", std::nullopt},
      {"an encoded charset, UTF-8", "Content-Type: text/plain; charset*=utf-8''utf-8\n\nab", "ab"},
      {"a comment", "Content-Type: text/plain (note); charset=utf-8\n\n\xC3\xA9", "\xC3\xA9"},
      {"text after the type", "Content-Type: text/plain junk; charset=utf-8\n\n\xC3\xA9", "\xC3\xA9"},
      {"no subtype", "Content-Type: text; charset=utf-8\n\nab", "ab"},
      {"html after a comment", "Content-Type: text/(x)html; charset=utf-8\n\n<p>", "<p>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both calls must read the same buffer, c.raw, since the data pointers of their results are
    // compared further down.
    const auto leaf = text_leaf(c.raw);
    const Message m = parse(c.raw);
    ASSERT_EQ(leaf.has_value(), c.text.has_value());
    if (!leaf) {
      // Nor does the parse make it one text part read in place.
      const auto& ct = m.root().content_type;
      // The type word is tested and not the kind: a multipart without its boundary is parsed as a
      // text leaf, yet text_leaf declines it because its Content-Type is not text. A missing or
      // unparsable type counts as text.
      EXPECT_FALSE((!ct || ct->type == "text") && m.body_text_view(0));
      continue;
    }
    EXPECT_EQ(leaf->text, *c.text);
    EXPECT_EQ(leaf->html, c.html);
    ASSERT_EQ(m.parts().size(), 1u);
    EXPECT_EQ(m.root().kind, c.html ? PartKind::Html : PartKind::Text);
    const auto view = m.body_text_view(0);
    ASSERT_TRUE(view);
    // Comparing pointers as well as sizes shows that both readings give the same place in the
    // input, not just equal bytes. This holds for empty bodies too, which have to point at the
    // same offset.
    EXPECT_EQ(view->data(), leaf->text.data());
    EXPECT_EQ(view->size(), leaf->text.size());
  }
}
}  // namespace
}  // namespace mirvak::mime
