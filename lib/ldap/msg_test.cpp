/*
 * Checks the BER layer, the message encoders and parser, and the filter language against fixed
 * bytes and exact error texts. Expected bytes are mostly written in hex, while search entries are
 * assembled by a helper on the same Writer that the requests use. No connection is opened, so the
 * cases cover encoding and parsing alone.
 */
#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "ldap/ber.hpp"
#include "ldap/msg.hpp"

namespace mirvak::ldap {
namespace {

std::string hex(std::string_view s) { return core::hex_encode(s); }
// Dereferences the result unchecked, so the argument must be valid hex.
std::string unhex(std::string_view s) { return *core::hex_decode(s); }

TEST(Ber, IntegersAndLengthsUseTheShortestForm) {
  // Integers are two's complement in the fewest bytes. 128 needs a leading 00, since 80 alone
  // means -128, and -129 needs two bytes for the same reason.
  const std::pair<std::int64_t, std::string> ints[] = {
      {0, "00"},       {127, "7f"},  {128, "0080"}, {255, "00ff"},
      {256, "0100"},   {-1, "ff"},   {-128, "80"},  {-129, "ff7f"},
      {INT64_MAX, "7fffffffffffffff"}, {INT64_MIN, "8000000000000000"}};
  for (const auto& [v, want] : ints) {
    EXPECT_EQ(hex(encode_integer(v)), want) << v;
    EXPECT_EQ(*decode_integer(unhex(want)), v) << v;
  }
  EXPECT_EQ(hex(encode_length(127)), "7f");
  // From 128 on, a first byte of 0x80 plus the number of length bytes comes before the length: 300
  // is 0x012c, hence 82 01 2c.
  EXPECT_EQ(hex(encode_length(128)), "8180");
  EXPECT_EQ(hex(encode_length(200)), "81c8");
  EXPECT_EQ(hex(encode_length(300)), "82012c");
  EXPECT_EQ(hex(encode_length(65536)), "83010000");
  // An integer needs at least one byte, and nine do not fit in 64 bits.
  EXPECT_EQ(decode_integer("").error().kind, BerError::Kind::BadInteger);
  EXPECT_EQ(decode_integer(std::string(9, '\x01')).error().kind, BerError::Kind::BadInteger);
}

TEST(Ber, FramingAnswersNeedMoreLengthOrError) {
  // An empty `error` means the call succeeds; `len` is then the size of the whole message with its
  // header, or nullopt while more bytes are needed. 3005 gives 2 + 5 = 7 before any content has
  // arrived, and bytes beyond the message do not change the answer.
  struct Case {
    std::string in;
    std::optional<std::size_t> len;
    std::string error;
  };
  // 3084004000 announces four length bytes but has three, so it is incomplete, not wrong. With the
  // fourth, 0x00400000 is the largest accepted content, and one more byte is an error.
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"30", std::nullopt, ""},
      {"3005", 7, ""},
      {"3005ffffffffffffffff", 7, ""},
      {"3084004000", std::nullopt, ""},
      {"308400400000", 4194304 + 6, ""},
      {"308400400001", std::nullopt, "bad length"},
      {"3080", std::nullopt, "bad length"},
      {"3089", std::nullopt, "bad length"},
      {"0201", std::nullopt, "expected tag 0x30, got 0x02"},
  };
  for (const auto& c : cases) {
    auto got = message_length(unhex(c.in));
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.len) << c.in;
    }
  }
}

TEST(Ber, ReaderRefusesBadElements) {
  // A Reader is a view: the bytes it reads outlive it.
  const std::string truncated = unhex("0401"), minus_one = unhex("0201ff"),
                    not_utf8 = unhex("0403ff0102"), enumerated = unhex("0a0100");
  Reader r(truncated);
  EXPECT_EQ(r.string().error().kind, BerError::Kind::Truncated);
  Reader r2(minus_one);
  EXPECT_EQ(*r2.integer(), -1);
  Reader r3(not_utf8);
  EXPECT_EQ(r3.string().error().message(), "not utf-8");
  Reader r4(enumerated);
  EXPECT_EQ(r4.integer().error().message(), "expected tag 0x02, got 0x0a");
  // A tag mismatch consumes nothing, so the caller could still read the element as another type.
  EXPECT_EQ(r4.position(), 0u);
  // Nesting deeper than the reader allows.
  std::string nested = "";
  // Built from the inside out: each turn wraps the previous bytes in another SEQUENCE, 40 levels
  // in all.
  for (int i = 0; i < 40; ++i) nested = "\x30" + encode_length(nested.size()) + nested;
  Reader deep(nested);
  std::optional<BerError> failure;
  // The exact limit is left open; the test only asks that entering 40 levels fails somewhere with
  // TooDeep.
  for (int i = 0; i < 40 && !failure; ++i) {
    auto next = deep.enter(0x30);
    if (!next) failure = next.error();
    else deep = *next;
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, BerError::Kind::TooDeep);
}

TEST(Messages, RequestsHaveTheirWireForm) {
  EXPECT_EQ(starttls_request(1), unhex("301d02010177188016") + "1.3.6.1.4.1.1466.20037");
  EXPECT_EQ(hex(unbind_request(5)), "30050201054200");
  // The literals are split by field. The bind content is 3 + 6 + 4 = 13 bytes (0d), and the
  // message content is 3 for the id plus 2 + 13, which is 18 (12).
  EXPECT_EQ(hex(bind_request(2, "cn=a", "pw")),
            "30" "12" "020102" "60" "0d" "020103" "0404" + hex("cn=a") + "8002" + hex("pw"));
  auto f = parse_filter("(mail=%u)");
  ASSERT_TRUE(f);
  // The login is made of filter syntax on purpose. It must come out as one 8-byte octet string,
  // which makes the assertion 6 + 10 = 16 bytes (10).
  const std::string search = search_request(3, "dc=x", 2, *f, "a*b)(x=y", {}, 2, 10);
  // The login travels as raw octets in one equality assertion.
  const std::string assertion = "a3" "10" "0404" + hex("mail") + "0408" + hex("a*b)(x=y");
  EXPECT_NE(hex(search).find(assertion), std::string::npos) << hex(search);
  // No attributes were requested, so the message ends in an empty SEQUENCE.
  EXPECT_EQ(hex(search).substr(hex(search).size() - 4), "3000");
  // In order: scope 2, alias handling 0, size limit 2, time limit 10, typesOnly false.
  EXPECT_NE(hex(search).find("0a0102" "0a0100" "020102" "02010a" "010100"), std::string::npos);
}

// Plays the server's part by encoding a search entry. It applies no limits to attributes or
// values, so it can produce entries larger than the parser keeps.
std::string entry_message(std::int64_t id, const std::string& dn,
                          const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs) {
  Writer w;
  w.constructed(0x30, [&](Writer& m) {
    m.integer(id);
    m.constructed(0x64, [&](Writer& op) {
      op.octets(dn);
      op.constructed(0x30, [&](Writer& list) {
        for (const auto& [type, values] : attrs)
          list.constructed(0x30, [&](Writer& a) {
            a.octets(type);
            a.constructed(0x31, [&](Writer& set) {
              for (const auto& v : values) set.octets(v);
            });
          });
      });
    });
  });
  return std::move(w).bytes();
}

TEST(Messages, ResponsesParse) {
  std::vector<std::pair<std::string, std::vector<std::string>>> many;
  // 300 attributes, the first with 300 values, exceed both limits in one message. The parse must
  // succeed and keep 256 of each.
  for (int i = 0; i < 300; ++i) many.push_back({"a" + std::to_string(i), {}});
  std::vector<std::string> values;
  for (int i = 0; i < 300; ++i) values.push_back(std::to_string(i));
  many.front().second = values;
  auto m = parse_response(entry_message(7, "uid=x", many));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 7);
  ASSERT_EQ(m->response.kind, Response::Kind::SearchEntry);
  EXPECT_EQ(m->response.entry.attrs.size(), 256u);
  EXPECT_EQ(m->response.entry.attrs.front().second.size(), 256u);

  // Types are folded when parsed, so "Mail" and "mail" become two attributes of the same name, and
  // the first one wins.
  auto e = parse_response(entry_message(1, "uid=y", {{"Mail", {"X@Y.org", "second"}}, {"mail", {"later"}}}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->response.entry.first("mail"), "X@Y.org");
  EXPECT_EQ(e->response.entry.first("MAIL"), "X@Y.org");
  EXPECT_EQ(e->response.entry.first("cn"), std::nullopt);
  // A first value that is not UTF-8 gives no result; the valid one in the second attribute is not
  // used instead.
  auto bad = parse_response(entry_message(1, "uid=y", {{"mail", {std::string("\xff")}}, {"mail", {"ok@x"}}}));
  EXPECT_EQ(bad->response.entry.first("mail"), std::nullopt);
  EXPECT_EQ(e->response.debug(), "SearchEntry(Entry { dn: \"uid=y\", attrs: [(\"mail\", [[88, 64, 89, 46, 111, "
                                 "114, 103], [115, 101, 99, 111, 110, 100]]), (\"mail\", [[108, 97, 116, 101, 114]])] })");

  // Bind response with code 49, then an IntermediateResponse and a reference.
  auto b = parse_response(unhex("300c02010261070a013104000400"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->response.kind, Response::Kind::Bind);
  EXPECT_EQ(b->response.result.code, 49);
  EXPECT_EQ(b->response.debug(), "Bind(LdapResult { code: 49, matched_dn: \"\", diagnostic: \"\" })");
  // The content ffff is not valid BER, which shows that the parser does not look inside operations
  // of this kind. The same goes for the reference below.
  auto other = parse_response(unhex("30070201037902ffff"));
  EXPECT_EQ(other->response.debug(), "Other(121)");
  auto ref = parse_response(unhex("30070201037302ffff"));
  EXPECT_EQ(ref->response.kind, Response::Kind::SearchReference);

  // Above the element limit although within the framing limit.
  std::string big = unhex("3083100001") + std::string(0x100001, '\0');
  // The content is 1048577 bytes and framing accepts up to 4194304, so the refusal has to come
  // from the parser.
  EXPECT_TRUE(message_length(big).has_value());
  EXPECT_EQ(parse_response(big).error().kind, BerError::Kind::BadLength);
}

TEST(Filters, ParseAndEncode) {
  auto eq = parse_filter("(mail=%u)");
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->kind, Filter::Kind::Equality);
  EXPECT_TRUE(eq->value.placeholder);
  EXPECT_EQ(parse_filter("(mail=*)")->kind, Filter::Kind::Present);
  auto sub = parse_filter("(cn=a*b*c)");
  EXPECT_EQ(sub->initial, Value::lit("a"));
  EXPECT_EQ(sub->any, std::vector<Value>{Value::lit("b")});
  EXPECT_EQ(sub->final_, Value::lit("c"));
  auto ph = parse_filter("(cn=*%u*)");
  EXPECT_FALSE(ph->initial);
  EXPECT_EQ(ph->any, std::vector<Value>{Value::ph()});
  // The empty piece between the two stars is dropped.
  EXPECT_EQ(parse_filter("(cn=a**b)")->any.size(), 0u);
  auto nested = parse_filter("  (&(objectClass=person)(uid=%u))  ");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->members.size(), 2u);
  EXPECT_EQ(nested->members[0].attr, "objectclass");
  // An escaped star is a plain character, so this is an equality and not a presence filter;
  // likewise an escaped percent sign does not make a placeholder.
  EXPECT_EQ(parse_filter("(cn=\\2a)")->value, Value::lit("*"));
  EXPECT_EQ(parse_filter("(cn=\\25u)")->value, Value::lit("%u"));
  EXPECT_FALSE(parse_filter("(a=b)")->has_placeholder());
  EXPECT_TRUE(parse_filter("(!(|(a=b)(c=%u)))")->has_placeholder());

  // Sixteen negations put the comparison at depth 16, the deepest accepted; one more must fail.
  std::string sixteen = "(a=b)";
  for (int i = 0; i < 16; ++i) sixteen = "(!" + sixteen + ")";
  EXPECT_TRUE(parse_filter(sixteen));
  EXPECT_EQ(parse_filter("(!" + sixteen + ")").error().text, "filter nested too deeply");

  // Byte positions count from 0: in the first case the space after (a=b) is byte 7, and in the
  // last the missing ')' is reported at the end of the text, byte 5.
  const std::pair<std::string, std::string> errors[] = {
      {"(&(a=b) (c=d))", "expected ')' at byte 7"},
      {"(&)", "an & or | filter needs at least one member"},
      {"(a=b)x", "trailing text after the filter at byte 5"},
      {"a=b", "expected '(' at byte 0"},
      {"(uid=%u-staff)", "%u must be a whole filter value; write (mail=%u) and put any suffix in the login name"},
      {"(cn=\\2)", "truncated \\XX escape in the filter"},
      {"(cn=\\zz)", "bad \\XX escape"},
      {"(=x)", "not an attribute name: \"\""},
      {"(cn~=x)", "not an attribute name: \"cn~\""},
      {"(cn)", "only equality, presence and substring filters are supported"},
      {"(cn=x", "expected ')' at byte 5"},
  };
  for (const auto& [text, want] : errors) {
    auto got = parse_filter(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text, want) << text;
  }
}

}  // namespace
}  // namespace mirvak::ldap
