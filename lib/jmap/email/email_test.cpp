/*
 * Pins the exact output of the email code with fixed inputs: ids, UTC dates, property names, the
 * JSON projection of a message and the building of a message from a JSON object. The projection
 * tests parse a raw message, resolve the wanted properties and hand both to email::build with a
 * nearly empty row, so that what is expected follows from the raw text. The builder tests go the
 * other way and mostly parse what build_message wrote, comparing fields and decoded bodies. The
 * tests share no mutable state and can run in any order. Refusals are compared by property and
 * wording, so a reworded message fails here.
 */
#include "jmap/email/build.hpp"
#include "jmap/email/ids.hpp"
#include "jmap/email/project.hpp"

#include "core/json.hpp"
#include "jmap/envelope.hpp"
#include "mime/message.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace mirvak::jmap {
namespace {

namespace json = boost::json;

// Malformed text makes json::parse throw, so a typing slip in an expected value fails the test
// instead of comparing as some other value.
json::value J(std::string_view text) { return json::parse(text); }

TEST(EmailIds, TextsAreIdsAndReadBack) {
  // The length is given because the first byte is NUL: built from the literal alone, the string
  // would be empty. The bytes 0xfe and 0xff show that raw ids are octets, not text.
  const std::string raw("\x00\x01\xfe\xff\x10\x20\x30\x40\x50\x60\x70\x80", 12);
  const std::string id = email_id(raw);
  // The letter E and two lower-case hex digits for each of the 12 bytes, 25 characters in all.
  EXPECT_EQ(id, "E0001feff1020304050607080");
  EXPECT_TRUE(is_id(id));
  EXPECT_EQ(parse_email_id(id), raw);
  // A mailbox id is made of 8 raw bytes and so has 17 characters. The differing letter and length
  // keep the two kinds apart, which the refusal of the Email id by parse_mailbox_id below relies
  // on.
  const std::string box = mailbox_id(raw.substr(0, 8));
  EXPECT_EQ(box, "M0001feff10203040");
  EXPECT_EQ(parse_mailbox_id(box), raw.substr(0, 8));
  // One spelling per id: no other prefix, length, case or character.
  for (std::string_view bad : {"", "E", "e0001feff1020304050607080", "E0001FEFF1020304050607080",
                               "E0001feff102030405060708", "E0001feff10203040506070800", "M0001feff1020304050607080",
                               "E0001feff10203040506070g0", "INBOX:7"})
    EXPECT_FALSE(parse_email_id(bad)) << bad;
  EXPECT_FALSE(parse_mailbox_id(id));
  // The comparison without texts agrees with parsing, for the id, every
  // spelling refused, and raw ids of another length or byte.
  for (std::string_view text : std::initializer_list<std::string_view>{id, "", "E", "e0001feff1020304050607080", "E0001FEFF1020304050607080",
                                "E0001feff102030405060708", "E0001feff10203040506070800", "M0001feff1020304050607080",
                                "E0001feff10203040506070g0", "E0001feff1020304050607081"})
    for (const std::string& stored : {raw, raw.substr(0, 11), raw + "x", std::string(12, '\0')})
      EXPECT_EQ(is_email_id_of(text, stored), parse_email_id(text) == stored) << text;
  // Thread ids: of a stored thread name (whatever its bytes), else "T" and
  // the Email id.
  const std::string thread = thread_id("TArchive:2024:42");
  // The stored name is 16 bytes long and holds colons, which is_id refuses. It can't be passed
  // through, and plain hex would need 32 digits, so 25 characters show that the id has a fixed
  // form of its own.
  EXPECT_TRUE(is_id(thread) && thread.size() == 25 && thread.front() == 'T') << thread;
  EXPECT_EQ(thread_id_or_own(std::string("TArchive:2024:42"), id), thread);
  // A message without a stored thread is a thread by itself. An empty name counts as no name, as
  // the next check shows; otherwise all messages with an empty name would share one thread id.
  EXPECT_EQ(thread_id_or_own(std::nullopt, id), "T" + id);
  EXPECT_EQ(thread_id_or_own(std::string(), id), "T" + id);
  EXPECT_TRUE(parse_thread_id(thread));
  // The own form is 26 characters long ("TE" and 24 digits) and is refused by parse_thread_id, so
  // a caller has to handle it apart from the ids of stored threads.
  EXPECT_FALSE(parse_thread_id("T" + id));
  // Part blob ids.
  EXPECT_EQ(part_blob_id(id, 3), id + "-3");
  EXPECT_TRUE(is_id(part_blob_id(id, 3)));
  // The pair holds the Email id and the part number, which are what part_blob_id joined: id and 3
  // give the text ending in "-3", and that gives id and 3 again.
  EXPECT_EQ(split_part_blob_id(id + "-3"), std::optional(std::pair{id, std::size_t{3}}));
  // Part 0 is a valid number, although a leading zero as in "-03" is refused below: each number
  // has one spelling.
  EXPECT_EQ(split_part_blob_id(id + "-0"), std::optional(std::pair{id, std::size_t{0}}));
  // Besides missing and non-digit numbers, this covers a second dash, a prefix that is no Email
  // id, and a number of ten digits, which is refused for its length or size rather than wrapped.
  for (const std::string& bad : {id, id + "-", id + "-03", id + "-x", id + "-1-2", std::string("Enope-1"),
                                 id + "-1234567890"})
    EXPECT_FALSE(split_part_blob_id(bad)) << bad;
  // The alphabet and length of RFC 8620 Ids.
  EXPECT_TRUE(is_id("a-Z_9"));
  for (std::string_view bad : {"", "INBOX:7", "a#1", "a/b", "a b", "\xc3\xa9"}) EXPECT_FALSE(is_id(bad)) << bad;
  // 255 characters is the longest Id allowed; one more is refused on the next line.
  EXPECT_TRUE(is_id(std::string(255, 'a')));
  EXPECT_FALSE(is_id(std::string(256, 'a')));
}

TEST(EmailIds, SingleMailbox) {
  const std::vector<std::string> boxes = {"INBOX", "Junk"};
  auto pick = [&](std::string_view text) {
    json::value v = J(text);
    return single_mailbox(&v, boxes);
  };
  // A false entry doesn't count as naming a mailbox, so one mailbox is left although two keys are
  // present.
  EXPECT_EQ(pick(R"({"INBOX":true,"Junk":false})").value(), "INBOX");
  auto description = [](const auto& r) { return std::string(r.error().at("description").as_string()); };
  EXPECT_EQ(description(pick(R"({"INBOX":false})")), "mailboxIds is required and must name at least one Mailbox");
  // The number of mailboxes is checked before their existence: "Nope" doesn't exist, yet the
  // answer is about naming several. Swapping the two checks would change the error a client sees.
  EXPECT_EQ(description(pick(R"({"Nope":true,"INBOX":true})")),
            "this server files a message in exactly one Mailbox; naming several is not supported");
  // Names are matched by exact case here, even for INBOX.
  EXPECT_EQ(description(pick(R"({"inbox":true})")), "mailboxIds references a Mailbox that does not exist");
  EXPECT_EQ(description(pick(R"(["INBOX"])")), "mailboxIds is required and must name at least one Mailbox");
  // A null pointer stands for an absent property. It is reported as an error naming mailboxIds,
  // just as an object naming no mailbox is.
  EXPECT_EQ(single_mailbox(nullptr, boxes).error().at("properties"), J(R"(["mailboxIds"])"));
}

TEST(EmailIds, KeywordsAndFlags) {
  json::value k = J(R"({"$seen":true,"$flagged":false,"$junk":true,"x":1})");
  // Entries count when their value is true: false and the number 1 are both dropped. The flags
  // come out in byte order, '$' (0x24) before '\' (0x5c), and not in the order of the object.
  EXPECT_EQ(keywords_to_flags(&k), (std::vector<std::string>{"$junk", "\\Seen"}));
  json::value null = nullptr;
  // A JSON null means no keywords and is not an error.
  EXPECT_TRUE(keywords_to_flags(&null).empty());
  // The mapping between flags and keywords is by exact case. A flag or keyword spelled otherwise
  // passes through unchanged, as "$Seen" does on the next line.
  EXPECT_EQ(flag_to_keyword("\\seen"), "\\seen");
  EXPECT_EQ(keyword_to_flag("$Seen"), "$Seen");
  EXPECT_EQ(keyword_to_flag("$answered"), "\\Answered");
  // \Deleted has no keyword counterpart and keeps its own spelling, so no flag is silently lost in
  // the conversion.
  EXPECT_EQ(flags_to_keywords({"\\Seen", "\\Deleted"}), J(R"({"$seen":true,"\\Deleted":true})"));
}

TEST(EmailDates, FormatAndParse) {
  EXPECT_EQ(date::format_utc(0), "1970-01-01T00:00:00Z");
  // Moments before 1970 need division that rounds down: truncating -1 / 86400 to 0 would give the
  // wrong day and a negative time of day.
  EXPECT_EQ(date::format_utc(-1), "1969-12-31T23:59:59Z");
  // 2000 is divisible by 400 and so is a leap year, although other century years such as 1900 are
  // not.
  EXPECT_EQ(date::format_utc(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(date::rfc5322(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  // Day -1 must still give a weekday. The remainder of a negative number is negative in C++, so
  // the weekday index has to be brought back into range.
  EXPECT_TRUE(date::rfc5322(-86400).starts_with("Wed, 31 Dec 1969"));
  const auto t = date::parse_utc("2024-03-05T07:08:09Z");
  ASSERT_TRUE(t);
  // A lower-case z is accepted, while a lower-case t is refused in the table below.
  EXPECT_EQ(date::parse_utc("2024-03-05T07:08:09z"), t);
  // Fractions are cut, not rounded: .999 stays in second 9.
  EXPECT_EQ(date::parse_utc("2024-03-05T07:08:09.999Z"), t);
  // Even an offset of +00:00 is refused, since the form asks for Z. A dot needs digits after it,
  // and nothing may follow the Z.
  for (const char* bad : {"2024-03-05T07:08:09+00:00", "2024-03-05 07:08:09Z", "2024-03-05t07:08:09Z",
                          "2024-03-05T07:08:09.Z", "2024-03-05T07:08:09", "2024-13-05T07:08:09Z",
                          "2024-03-05T24:08:09Z", "2024-03-05T07:60:09Z", "2024-03-05T07:08:09Zx"})
    EXPECT_FALSE(date::parse_utc(bad)) << bad;
  // The day isn't checked against the length of its month; it rolls over. February 2023 has 28
  // days, so day 30 is 2 March.
  EXPECT_EQ(date::parse_utc("2023-02-30T00:00:00Z"), date::parse_utc("2023-03-02T00:00:00Z"));
  // Second 60 is accepted for leap seconds and counts as the first second of the next minute, here
  // of the next year.
  EXPECT_EQ(date::parse_utc("2024-12-31T23:59:60Z"), date::parse_utc("2025-01-01T00:00:00Z"));
  // Round trip from year 0 to 9999, one moment every ~11 days plus odd seconds.
  const std::int64_t first = date::days_from_civil(0, 1, 1) * 86400;
  // The last second of the year 9999: the start of its last day plus 86399.
  const std::int64_t last = date::days_from_civil(9999, 12, 31) * 86400 + 86399;
  // The step is 11 days and 37254 seconds, so the time of day moves as well as the date. That
  // makes about 320,000 round trips.
  for (std::int64_t s = first; s <= last; s += 987654) EXPECT_EQ(date::parse_utc(date::format_utc(s)), s) << s;
  // The loop can't land on the last second, as its distance from the first is odd and the step is
  // even, so it is checked by itself.
  EXPECT_EQ(date::parse_utc(date::format_utc(last)), last);
}

TEST(EmailProperties, Resolution) {
  auto names = [](const std::vector<email::Property>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.text);
    return out;
  };
  // The id is part of every answer, even when nothing was asked for. When it is asked for, it
  // moves to the front and isn't doubled, as the next check shows.
  EXPECT_EQ(names(*email::resolve_properties(std::vector<std::string>{})), std::vector<std::string>{"id"});
  EXPECT_EQ(names(*email::resolve_properties(std::vector<std::string>{"subject", "id"})),
            (std::vector<std::string>{"id", "subject"}));
  // The form and ":all" may come in either order, but each at most once; the refusals below repeat
  // them. Names of forms and properties are matched by exact case.
  for (const char* ok : {"header:Subject:asText:all", "header:Subject:all:asText", "header:subject", "bodyStructure",
                         "headers", "raw", "header:X-A:asURLs"})
    EXPECT_TRUE(email::resolve_properties(std::vector<std::string>{ok})) << ok;
  for (const char* bad : {"header:Subject:asText:asRaw", "header:Subject:", "header::asText", "header:My Field",
                          "header:Subject:astext", "header:Subject:all:all", "Subject"})
    EXPECT_EQ(email::resolve_properties(std::vector<std::string>{bad}).error(), bad);
  // These seven can be answered from the stored row. If one of them began to need the body,
  // listing messages would read each body from storage, so this guards the cheap path.
  EXPECT_FALSE(email::needs_body(*email::resolve_properties(
      std::vector<std::string>{"id", "blobId", "threadId", "mailboxIds", "keywords", "size", "receivedAt"})));
  EXPECT_TRUE(email::needs_body(*email::resolve_properties(std::vector<std::string>{"header:X"})));
  // Header properties are resolved for the message but refused for its body parts, and the error
  // is the refused name itself.
  EXPECT_EQ(email::resolve_body_properties(std::vector<std::string>{"header:X"}).error(), "header:X");
}

TEST(EmailProjection, BodyValuesPreviewAndParts) {
  const std::string raw =
      "From: Ann <ann@example.com>\r\nSubject: hi\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nh\xc3\xa9llo   world\r\n"
      "--b\r\nContent-Type: text/html\r\n\r\n<p>h\xc3\xa9llo</p>\r\n--b--\r\n";
  auto parsed = email::parse_contained(raw);
  ASSERT_TRUE(parsed);
  store::MessageRow row;
  // The row gets just its size here; it has no thread name, which is why threadId below falls back
  // to "T" and the id.
  row.meta.size = raw.size();
  auto props = *email::resolve_properties(
      std::vector<std::string>{"preview", "bodyValues", "textBody", "threadId", "hasAttachment", "from"});
  email::FetchOptions opt;
  opt.all_values = true;
  // Two bytes end in the middle of the two-byte é that follows the h, so the value is cut back to
  // "h" and stays valid UTF-8.
  opt.max_value_bytes = 2;
  auto body_props = *email::resolve_body_properties(std::vector<std::string>{"partId", "blobId", "type", "size"});
  const std::string id = "E00000000000000000000000a";
  json::value e = email::build(row, id, "M0000000000000001", raw, &*parsed, props, opt, body_props);
  // The preview isn't bound by max_value_bytes, and its run of three spaces is folded into one.
  EXPECT_EQ(e.at("preview"), "h\xc3\xa9llo world");
  EXPECT_EQ(e.at("threadId"), json::value("T" + id));
  EXPECT_EQ(e.at("hasAttachment"), false);
  EXPECT_EQ(e.at("from"), J(R"([{"name":"Ann","email":"ann@example.com"}])"));
  const auto& values = e.at("bodyValues").as_object();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values.at("1"), J(R"({"value":"h","isEncodingProblem":false,"isTruncated":true})"));
  // The size is that of the decoded part, not of the truncated value: 6 bytes for the word with é,
  // 3 spaces and 5 letters make 14. The line end before the boundary belongs to the boundary and
  // isn't counted.
  EXPECT_EQ(e.at("textBody"),
            J(R"([{"partId":"1","blobId":"E00000000000000000000000a-1","type":"text/plain","size":14}])"));
  // Without the parsed message: the row's values and the unparsed defaults.
  json::value bare = email::build(row, id, "M0000000000000001", std::nullopt, nullptr,
                                  *email::resolve_properties(std::vector<std::string>{"subject", "preview",
                                                                                      "bodyValues", "hasAttachment"}),
                                  opt, body_props);
  EXPECT_EQ(bare, J(R"({"id":"E00000000000000000000000a","subject":null,"preview":"","bodyValues":{},)"
                    R"("hasAttachment":false})"));
}

// The body values written straight out are the text of build's value:
// parts past 9 (whose keys sort before "2"), a cut inside a character, an
// ill-formed part and a message not parsed.
TEST(EmailProjection, BodyValuesWrittenAsBuilt) {
  std::string raw = "Subject: many\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  // Twelve parts make keys of two digits, where text order and number order differ: "10" comes
  // before "2". Part 3 of the loop holds a byte that is not valid UTF-8, and the quotes and tabs
  // need JSON escapes.
  for (int k = 0; k < 12; ++k)
    raw += "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nvalue " + std::to_string(k) +
           (k == 3 ? " \xff bad" : " h\xc3\xa9llo \"q\"\t") + "\r\n";
  raw += "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\nh\xe9\r\n"
         "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "h=C3=A9llo=\r\n there\r\n"
         "--b\r\nContent-Type: text/html\r\n\r\n<meta charset=\"iso-8859-1\"><p>\xe9</p>\r\n"
         "--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--b--\r\n";
  auto parsed = email::parse_contained(raw);
  ASSERT_TRUE(parsed);
  store::MessageRow row;
  const auto props = *email::resolve_properties(std::vector<std::string>{"bodyValues"});
  const auto body_props = *email::resolve_body_properties(std::nullopt);
  // Each row sets the text, html and all switches and the byte limit. With a limit of 9, "value 0
  // h" fits exactly and the two-byte é after it doesn't; with parts of two digits the cut falls
  // one character earlier.
  for (const auto& [text, html, all, limit] : {std::tuple{false, false, true, std::size_t{1048576}},
                                               std::tuple{true, false, false, std::size_t{9}},
                                               std::tuple{false, true, false, std::size_t{0}},
                                               std::tuple{true, true, true, std::size_t{8}}}) {
    email::FetchOptions opt;
    opt.text_values = text;
    opt.html_values = html;
    opt.all_values = all;
    opt.max_value_bytes = limit;
    const json::value built = email::build(row, "E1", "", raw, &*parsed, props, opt, body_props);
    core::JsonWriter w;
    email::write_body_values(w, &*parsed, opt);
    // A Boost.JSON object keeps the order of insertion, while the writer puts out its keys sorted,
    // so build's value is sorted before the texts are compared.
    EXPECT_EQ(w.view(), sorted_json(built.at("bodyValues"))) << text << html << all << limit;
    // Without this, two empty objects would agree and the comparison would prove nothing.
    EXPECT_GE(built.at("bodyValues").as_object().size(), 1u);
  }
  core::JsonWriter none;
  email::write_body_values(none, nullptr, email::FetchOptions{});
  EXPECT_EQ(none.view(), "{}");
}

TEST(EmailProjection, NestingAndPartBudgets) {
  std::string raw = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
  std::string tail;
  // The root and the 39 containers opened here make 40 nested multiparts, from b0 to b39, with the
  // leaf below them.
  for (int i = 1; i < 40; ++i) {
    raw += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
           "\r\n\r\n";
    // Each closing line goes in front of the earlier ones, since the innermost container must
    // close first.
    tail = "--b" + std::to_string(i - 1) + "--\r\n" + tail;
  }
  raw += "--b39\r\n\r\nleaf\r\n--b39--\r\n" + tail;
  auto parsed = email::parse_contained(raw);
  ASSERT_TRUE(parsed);
  store::MessageRow row;
  json::value e = email::build(row, "INBOX:1", "INBOX", raw, &*parsed,
                               *email::resolve_properties(std::vector<std::string>{"bodyStructure"}), {},
                               {"type", "subParts"});
  int depth = 0;
  const json::value* p = &e.at("bodyStructure");
  while (!p->at("subParts").as_array().empty()) {
    p = &p->at("subParts").as_array().front();
    ++depth;
  }
  // The message nests 40 levels below its root, but the walk ends after 32: the structure is cut
  // off there instead of growing with the input, which bounds recursion over it.
  EXPECT_EQ(depth, 32);
}

TEST(EmailHeaderForms, AddressesGroupsAndText) {
  const std::string value = " Team: a@x.example, \"B\" <b@x.example>;";
  // The plain form drops the group and lists its members. The grouped form below keeps the name,
  // and puts an address outside a group into one whose name is null.
  EXPECT_EQ(email::one_header(value, email::Form::Addresses),
            J(R"([{"name":null,"email":"a@x.example"},{"name":"B","email":"b@x.example"}])"));
  EXPECT_EQ(email::one_header(value, email::Form::GroupedAddresses).as_array().size(), 1u);
  EXPECT_EQ(email::one_header(value, email::Form::GroupedAddresses).at(0).at("name"), "Team");
  EXPECT_EQ(email::one_header(" plain@x.example", email::Form::GroupedAddresses),
            J(R"([{"name":null,"addresses":[{"name":null,"email":"plain@x.example"}]}])"));
  // The encoded word is decoded, and the fold after it (a line break and two spaces) becomes one
  // space.
  EXPECT_EQ(email::one_header(" =?UTF-8?B?Wm/Dqw==?=\r\n  again", email::Form::Text), "Zo\xc3\xab again");
  // The raw form keeps the leading space and the inner fold; just the line end that closes the
  // field is dropped.
  EXPECT_EQ(email::one_header(" x\r\n y\r\n", email::Form::Raw), " x\r\n y");
  EXPECT_EQ(email::one_header(" Thu, 01 Jan 1970 01:00:00 +0100", email::Form::Date), "1970-01-01T00:00:00Z");
  EXPECT_EQ(email::one_header(" nonsense", email::Form::Date), nullptr);
  // White space here includes the no-break space (C2 A0) and the ideographic space (E3 80 80),
  // which are folded and trimmed like blanks.
  EXPECT_EQ(email::unfold(" a\t\xc2\xa0 b \xe3\x80\x80"), "a b");
}

std::string build_ok(std::string_view object, const std::vector<build::Attachment>& a = {}) {
  auto r = build::build_message(J(object), 0, "mx.example", a);
  // EXPECT lets the test go on after a refusal, so the caller then gets an empty string; the
  // object and the refused property are printed to explain the failures that follow.
  EXPECT_TRUE(r) << object << ": " << (r ? "" : r.error().property);
  return r ? *r : std::string();
}

TEST(EmailBuilder, RefusalsTable) {
  struct Case {
    const char* object;
    const char* property;
    // Empty where the refusal must carry no description; it is compared as well, so an added text
    // would fail.
    std::optional<std::string> description;
  };
  const std::vector<Case> cases = {
      {R"({"sentAt":"x"})", "sentAt", "sentAt must be a Date"},
      {R"({"sentAt":"2024-01-01T00:00:00+24:00"})", "sentAt", "sentAt must be a Date"},
      {R"({"id":"x"})", "unknown", std::nullopt},
      {R"({"references":["a b"]})", "references",
       "must be an array of message ids without angle brackets, white space or controls"},
      {R"({"references":"a@b"})", "references",
       "must be an array of message ids without angle brackets, white space or controls"},
      {R"({"messageId":["<a@b>"]})", "messageId",
       "must be an array of message ids without angle brackets, white space or controls"},
      {R"({"messageId":["a@b","c@d"]})", "messageId", "messageId must hold exactly one message id"},
      {R"({"inReplyTo":["a@b\r\nBcc: x@y"]})", "inReplyTo",
       "must be an array of message ids without angle brackets, white space or controls"},
      // Header values never carry line breaks or NULs into the header section.
      {R"({"header:X-A":"v\r\nBcc: x@y"})", "header:X-A", "a header value must not hold CR, LF, NUL or other controls"},
      {R"({"header:X-A:asText":"v\u0000"})", "header:X-A:asText",
       "a header value must not hold CR, LF, NUL or other controls"},
      {R"({"subject":"a\u0000b"})", "subject", "subject holds a control character"},
      {R"({"to":[{"email":"a\u0007@b"}]})", "to", "bad address: a\a@b"},
      {R"({"header:X-A:asURLs":["http://a b"]})", "header:X-A:asURLs", "must be an array of URLs"},
      {R"({"header:X-A:asDate":"tomorrow"})", "header:X-A:asDate", "must be a Date"},
      {R"({"header:X-A:all":"v"})", "header:X-A:all", "must be an array of values (:all)"},
      {R"({"header:X-A:asGroupedAddresses":[{"name":"g"}]})", "header:X-A:asGroupedAddresses",
       "must be an array of EmailAddressGroup objects"},
      // One source per field; fields the body writes are not settable.
      {R"({"from":[{"email":"a@b"}],"header:FROM:asAddresses":[{"email":"c@d"}]})", "header:FROM:asAddresses",
       "FROM is also given as `from`"},
      {R"({"header:X-A":"1","header:x-a:asText":"2"})", "header:x-a:asText", "x-a is given twice"},
      {R"({"header:Subject:asAddresses":[]})", "header:Subject:asAddresses",
       "asAddresses is not a form of the Subject field"},
      {R"({"header:Content-Type":"text/html"})", "header:Content-Type",
       "the Content-Type field is written by the server from the body"},
      {R"({"header:MIME-Version":"2.0"})", "header:MIME-Version",
       "the MIME-Version field is written by the server from the body"},
      {R"({"header:X-A:asBogus":"v"})", "header:X-A:asBogus", "not a header property this server can write"},
      {R"({"header::asText":"v"})", "header::asText", "not a header property this server can write"},
      {R"({"headers":[],"sentAt":1})", "headers", std::nullopt},
      {R"({"bodyStructure":{}})", "bodyStructure", std::nullopt},
      {R"({"to":"a@b"})", "to", "must be an array of EmailAddress objects"},
      {R"({"from":[{"name":"x"}]})", "from", "each EmailAddress needs an `email`"},
      {R"({"cc":[{"email":"a,b@c"}]})", "cc", "bad address: a,b@c"},
      {R"({"bcc":[{"email":"   "}]})", "bcc", "bad address:    "},
      {R"({"replyTo":[{"email":"<a@b>"}]})", "replyTo", "bad address: <a@b>"},
  };
  for (const auto& c : cases) {
    auto r = build::build_message(J(c.object), 0, "h", {});
    // ASSERT and not EXPECT, because error() may not be read from a message that was built.
    ASSERT_FALSE(r) << c.object;
    EXPECT_EQ(r.error().property, c.property) << c.object;
    EXPECT_EQ(r.error().description, c.description) << c.object;
  }
  EXPECT_EQ(build::build_message(J("[]"), 0, "h", {}).error().property, "create");
  // One character over the limit of 8192; the build_ok below shows that the limit itself still
  // passes.
  const std::string long_subject = R"({"subject":")" + std::string(8193, 'a') + "\"}";
  EXPECT_EQ(build::build_message(J(long_subject), 0, "h", {}).error().description, "Subject is too long");
  build_ok(R"({"subject":")" + std::string(8192, 'a') + "\"}");
}

TEST(EmailBuilder, FieldsAndBodies) {
  // Leniency is pinned here too: the address is trimmed, the number in inReplyTo is skipped, an
  // empty "to" writes no field, and mailboxIds is accepted without becoming a header.
  const std::string m = build_ok(
      R"({"mailboxIds":{"INBOX":true},"from":[{"name":"Ann","email":" ann@x.example "}],)"
      R"("to":[],"inReplyTo":["a1",3,"b2"],"subject":"hi",)"
      R"("textBody":[{"partId":"1"}],"bodyValues":{"1":{"value":"one\ntwo"}}})");
  EXPECT_TRUE(m.starts_with("Date: Thu, 01 Jan 1970 00:00:00 +0000\r\nFrom: Ann <ann@x.example>\r\n")) << m;
  EXPECT_NE(m.find("\r\nIn-Reply-To: <a1> <b2>\r\n"), std::string::npos);
  EXPECT_NE(m.find("\r\nMessage-ID: <0."), std::string::npos);
  EXPECT_EQ(m.find("\r\nTo:"), std::string::npos);
  // Bare line feeds of a body value become CRLF, the line end of the message format.
  EXPECT_NE(m.find("\r\n\r\none\r\ntwo\r\n"), std::string::npos) << m;
  const std::string bare = build_ok(R"({"mailboxIds":{"INBOX":true}})");
  EXPECT_NE(bare.find("Content-Type: text/plain; charset=\"utf-8\"\r\n"), std::string::npos) << bare;
  // Two messages built at once differ in their Message-ID.
  auto mid = [](const std::string& s) { return s.substr(s.find("Message-ID:"), 60); };
  // Both are built from the same object at the same time 0, so neither the input nor the clock can
  // make the difference.
  EXPECT_NE(mid(bare), mid(build_ok(R"({"mailboxIds":{"INBOX":true}})")));
  const std::string both = build_ok(
      R"({"textBody":[{"partId":"t"}],"htmlBody":[{"partId":"h"}],"bodyValues":{"t":{"value":"x"},"h":{"value":"<b>x</b>"}}})");
  auto parsed = mime::parse(both);
  EXPECT_EQ(parsed.root().media_type(), "multipart/alternative");
  build::Attachment a{"../../etc/passwd", "Text/Plain; charset=x", "hello", "<cid1>", false};
  const std::string with = build_ok(R"({"subject":"s"})", {a});
  auto p = mime::parse(with);
  EXPECT_EQ(p.root().media_type(), "multipart/mixed");
  const auto lists = mime::body_lists(p);
  ASSERT_EQ(lists.attachments.size(), 1u);
  const auto& att = p.part(lists.attachments[0]);
  // The slashes are dropped first, which leaves "....etcpasswd", and then the leading dots. The
  // angle brackets of the content id and the parameters of the type are likewise not passed on as
  // given.
  EXPECT_EQ(att.file_name(), "etcpasswd");
  EXPECT_EQ(att.media_type(), "text/plain");
  EXPECT_EQ(att.content_id(), "cid1");
  EXPECT_EQ(p.body_bytes(lists.attachments[0]).data, "hello");
}

TEST(EmailBuilder, ReplyFieldsAndHeaderForms) {
  const std::string m = build_ok(
      R"({"subject":"Re: plan","sentAt":"2024-03-05T09:08:09+02:00","messageId":["reply.1@x.example"],)"
      R"("inReplyTo":["parent@x.example"],"references":["root@x.example","parent@x.example"],)"
      R"("header:X-Mood:asText":"Grüße","header:List-Post:asURLs":["mailto:l@x.example"],)"
      R"("header:X-Tag:all":["one","two"],"header:X-Empty":null,)"
      R"("header:Resent-To:asGroupedAddresses":[{"name":"Team","addresses":[{"email":"a@x.example"}]},)"
      R"({"name":null,"addresses":[{"name":"B","email":"b@x.example"}]}],)"
      R"("header:X-Raw":" kept as written"})");
  auto p = mime::parse(m);
  const auto field = [&](std::string_view name) -> std::vector<std::string> {
    std::vector<std::string> out;
    // Names are compared by exact case, so a field written in another case than the client gave
    // would be missing from the result. Repeated fields are collected in their order.
    for (const auto& h : p.root().headers)
      if (h.name == name) out.push_back(email::unfold(email::raw_header_value(h.value)));
    return out;
  };
  using V = std::vector<std::string>;
  // The offset given by the client is kept: the time stays 09:08:09 +0200 and isn't converted to
  // UTC.
  EXPECT_EQ(field("Date"), V{"Tue, 05 Mar 2024 09:08:09 +0200"}) << m;
  EXPECT_EQ(field("Message-ID"), V{"<reply.1@x.example>"});
  EXPECT_EQ(field("In-Reply-To"), V{"<parent@x.example>"});
  EXPECT_EQ(field("References"), V{"<root@x.example> <parent@x.example>"});
  EXPECT_EQ(field("List-Post"), V{"<mailto:l@x.example>"});
  // With ":all", each value becomes a field of its own, while a null value, as for X-Empty, writes
  // none.
  EXPECT_EQ(field("X-Tag"), (V{"one", "two"}));
  EXPECT_EQ(field("X-Empty"), V{});
  EXPECT_EQ(field("X-Raw"), V{"kept as written"});
  // A group without a name has no syntax of its own, so its members are written bare after the
  // named group.
  EXPECT_EQ(field("Resent-To"), V{"Team: a@x.example;, B <b@x.example>"});
  ASSERT_EQ(field("X-Mood").size(), 1u);
  EXPECT_EQ(email::one_header(field("X-Mood")[0], email::Form::Text), "Grüße");
  // Text outside ASCII must be encoded in the header; the check before this shows that it decodes
  // to the same words.
  EXPECT_EQ(m.find("\r\nX-Mood: Grüße"), std::string::npos);
  // The header section is folded whatever the client wrote.
  std::string many = R"({"references":[)";
  for (int i = 0; i < 60; ++i) many += (i ? "," : "") + std::string("\"id") + std::to_string(i) + "@x.example\"";
  const std::string folded = build_ok(many + "]}");
  const std::string head = folded.substr(0, folded.find("\r\n\r\n"));
  std::size_t at = 0, longest = 0;
  // The last line has no line end within head: find then gives npos, min makes it the size, and
  // adding 2 moves past the end and stops the loop.
  while (at <= head.size()) {
    const auto end = std::min(head.find("\r\n", at), head.size());
    longest = std::max(longest, end - at);
    at = end + 2;
  }
  EXPECT_LE(longest, 79u) << head;
  // Sixty ids add exactly one field to those of an empty message, so the folded lines are read as
  // continuations and not as new fields.
  EXPECT_EQ(mime::parse(folded).root().headers.size(), mime::parse(build_ok("{}")).root().headers.size() + 1);
}

TEST(EmailBuilder, TextAttachmentsKeepTheirBytes) {
  struct Case {
    std::string content;
    const char* encoding;  // expected Content-Transfer-Encoding, "" for none
  };
  const std::vector<Case> cases = {
      {"a\nb\n", "base64"},                 // bare line feeds stay line feeds
      {"a\r\nb\r\n", ""},                   // already in the message format's form
      {"caf\xe9 latin-1\r\n", "base64"},    // not UTF-8: not rewritten
      {"no final line end", ""},
  };
  for (const auto& c : cases) {
    build::Attachment a{"notes.txt", "text/plain", c.content, std::nullopt, false};
    const std::string m = build_ok(R"({"subject":"s"})", {a});
    auto p = mime::parse(m);
    const auto lists = mime::body_lists(p);
    ASSERT_EQ(lists.attachments.size(), 1u) << m;
    const auto n = lists.attachments[0];
    // The decoded bytes must equal the content exactly. Line ends are what transport would
    // rewrite, so bare line feeds force base64, while CRLF text can go as it is.
    EXPECT_EQ(p.body_bytes(n).data, c.content) << m;
    const auto* type = p.part(n).header("Content-Type");
    ASSERT_TRUE(type);
    // The encoding of an attached text isn't known, so none is claimed in its type.
    EXPECT_EQ(std::string(type->value).find("charset"), std::string::npos) << m;
    const auto* cte = p.part(n).header("Content-Transfer-Encoding");
    EXPECT_EQ(cte ? email::unfold(cte->value) : std::string(), c.encoding) << m;
  }
}

TEST(EmailBuilder, CleaningTable) {
  // Nothing is left once the dots are stripped, so a default name stands in; it differs from the
  // "download" that safe_download_name gives.
  EXPECT_EQ(build::clean_file_name("..."), "attachment.bin");
  // The control character and the slash vanish from the middle, then the outer blanks and the
  // final dot are trimmed.
  EXPECT_EQ(build::clean_file_name(" a\x01/b.txt. "), "ab.txt");
  EXPECT_EQ(build::clean_media_type("image"), "application/octet-stream");
  EXPECT_EQ(build::clean_media_type("a/b/c"), "application/octet-stream");
  EXPECT_EQ(build::clean_media_type("text/pl ain"), "application/octet-stream");
  // Parameters are cut and the type is kept in lower case, unlike safe_download_type, which turns
  // a type with a semicolon into application/octet-stream.
  EXPECT_EQ(build::clean_media_type("Text/Plain; charset=x"), "text/plain");
}

}  // namespace
}  // namespace mirvak::jmap
