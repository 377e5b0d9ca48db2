/*
 * Checks fixed inputs against literal results for the helpers that clean media types and file
 * names, build download headers, derive identity ids and states, and turn a message or a client's
 * JSON into an SMTP envelope. The table tests loop over input and expected pairs and print the
 * input on a mismatch, so one bad row does not hide the rest. The envelope tests go in two steps:
 * envelope_from collects the addresses, and envelope_problem then judges them. No test depends on
 * another.
 */
#include "jmap/blob/upload.hpp"
#include "jmap/email/download.hpp"
#include "jmap/submission/methods.hpp"

#include "mime/message.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirvak::jmap {
namespace {

namespace json = boost::json;

// Parameters and outer blanks go and letters are lower-cased, while an inner blank, a second slash
// or a non-ASCII byte gives the generic type. The limit is 120 characters: "a/" plus 118 letters
// passes, plus 119 does not. An empty subtype, as in "image/", is accepted.
TEST(Upload, SafeMediaTypeTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Text/Plain; charset=UTF-8", "text/plain"},
      {"application/vnd.example-v2.1+json", "application/vnd.example-v2.1+json"},
      {"image/", "image/"},
      {"  image/png  ", "image/png"},
      {"textplain", "application/octet-stream"},
      {"a/b/c", "application/octet-stream"},
      {"text/ plain", "application/octet-stream"},
      {"text/pl\xc3\xa4in", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"a/" + std::string(119, 'b'), "application/octet-stream"},
      {"a/" + std::string(118, 'b'), "a/" + std::string(118, 'b')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_media_type(in), want) << in;
}

// Quotes, slashes, backslashes and control characters are dropped, not replaced, and leading dots
// go too, so "../report.pdf" becomes "report.pdf". When nothing is left the name is "download".
// Letters outside ASCII stay.
TEST(Download, NameTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../report.pdf", "report.pdf"},
      {"  ..  ", "download"},
      {"", "download"},
      {"a\"b\\c/d\x01\x7f", "abcd"},
      {"Gr\xc3\xbc\xc3\x9f" "e.txt", "Gr\xc3\xbc\xc3\x9f" "e.txt"},
      {"x\xc2\x85y", "xy"},  // U+0085 is a control character
      {std::string(200, 'n'), std::string(120, 'n')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_download_name(in), want) << in;
}

// HTML, SVG and JavaScript are served as the generic type whatever their case. A type with
// parameters is not reduced to its bare form here, unlike in safe_media_type, and an empty type
// stays empty.
TEST(Download, TypeTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TEXT/HTML", "application/octet-stream"},   {"image/SVG+xml", "application/octet-stream"},
      {"text/javascript", "application/octet-stream"}, {"text/plain; charset=utf-8", "application/octet-stream"},
      {"IMAGE/PNG", "image/png"},                  {"message/rfc822", "message/rfc822"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_download_type(in), want) << in;
}

TEST(Download, ServeHeaders) {
  // The quoted fallback has one underscore for each non-ASCII character, not for each byte: the
  // two letters after "Gr" take four bytes but give "__". The second form percent-encodes the
  // UTF-8 bytes, and a plain ASCII name gets no second form.
  auto r = serve("abc", "application/pdf", "Gr\xc3\xbc\xc3\x9f" "e K\xc3\xb6ln.pdf");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "abc");
  EXPECT_EQ(*r.headers.get("content-disposition"),
            "attachment; filename=\"Gr__e K_ln.pdf\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe%20K%C3%B6ln.pdf");
  EXPECT_EQ(*r.headers.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(*r.headers.get("cache-control"), "private, max-age=3600");
  EXPECT_EQ(*serve("", "text/plain", "a.txt").headers.get("content-disposition"), "attachment; filename=\"a.txt\"");
}

TEST(Identity, IdAndObject) {
  // The literal ids guard stability: the id is derived from the address alone, so a changed
  // derivation would give existing identities new ids.
  EXPECT_EQ(identity_id(""), "Icbf29ce484222325");
  EXPECT_EQ(identity_id("user0@submit.example"), "Ib6bcf548b0d4f8d2");
  const auto o = identity_object("a@b.example").as_object();
  EXPECT_EQ(o.size(), 8u);
  EXPECT_EQ(o.at("mayDelete"), false);
  EXPECT_EQ(o.at("id"), json::value(identity_id("a@b.example")));
}

TEST(Identity, StateFollowsTheAddresses) {
  const std::vector<std::string> one{"a@b.example"}, two{"a@b.example", "x@b.example"};
  // Equal lists built separately must give equal states, so the state depends on the contents.
  EXPECT_EQ(identity_state(one), identity_state(std::vector<std::string>{"a@b.example"}));
  EXPECT_EQ(identity_state(one).size(), 17u);
  EXPECT_NE(identity_state(one), identity_state(two));
  // The addresses are separated: moving a character across them is a change.
  EXPECT_NE(identity_state(std::vector<std::string>{"ab", "c"}), identity_state(std::vector<std::string>{"a", "bc"}));
}

TEST(Submission, EnvelopeFromHeadersAndExplicit) {
  const std::string raw =
      "From: a@x.example\r\nTo: One <B@Y.example>, c@y.example\r\nCc: Team: b@y.example, d@y.example;\r\n"
      "Bcc: E@y.example\r\n\r\nbody\r\n";
  const auto msg = mime::parse(raw);
  auto env = envelope_from(msg, nullptr);
  EXPECT_EQ(env.from, "");
  EXPECT_EQ(env.rcpts, (std::vector<std::string>{"b@y.example", "c@y.example", "d@y.example", "e@y.example"}));

  const json::value given = json::parse(
      R"({"mailFrom":{"email":"A@X.example"},"rcptTo":[{"email":"Z@y.example"},{"name":"no address"},{"email":"Z@y.example"}]})");
  // An explicit envelope replaces the headers entirely. Its addresses keep their case and
  // duplicates, and an entry without an email is skipped.
  env = envelope_from(msg, &given);
  EXPECT_EQ(env.from, "A@X.example");
  EXPECT_EQ(env.rcpts, (std::vector<std::string>{"Z@y.example", "Z@y.example"}));
  const json::value odd = json::parse(R"("text")");
  // JSON that is not an object yields an empty envelope and does not fall back to the headers.
  env = envelope_from(msg, &odd);
  EXPECT_TRUE(env.from.empty() && env.rcpts.empty());
}

// Recipient positions in the message count from zero, so the second address is rcptTo[1]. A quoted
// local part may hold a space, an unquoted one may not. With check_sender false the sender is not
// examined.
TEST(Submission, EnvelopeProblemNamesTheFirstAddressSmtpCannotCarry) {
  struct Case {
    SubmissionEnvelope env;
    bool check_sender;
    std::optional<std::string> problem;
  } cases[] = {
      {{"a@x.example", {"b@y.example", "\"c d\"@y.example"}}, true, std::nullopt},
      {{"", {"b@y.example"}}, true, std::nullopt},  // the ownership check refuses it
      {{"a@x.example\r\nRSET", {"b@y.example"}}, false, std::nullopt},  // the identity's address is sent
      {{"a@x.example\r\nRSET", {"b@y.example"}}, true,
       "sender (mailFrom) is not a valid address: the address holds a control character"},
      {{"a@x.example", {"b@y.example", "c@y.example>\r\nRCPT TO:<v@z.example"}}, true,
       "recipient (rcptTo[1]) is not a valid address: the address holds a control character"},
      {{"a@x.example", {"b c@y.example"}}, true,
       "recipient (rcptTo[0]) is not a valid address: the local part holds a character that needs quoting"},
  };
  for (const auto& c : cases) EXPECT_EQ(envelope_problem(c.env, c.check_sender), c.problem) << c.env.from;
}

}  // namespace
}  // namespace mirvak::jmap
