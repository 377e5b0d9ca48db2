#include "milter/proto.hpp"

#include <gtest/gtest.h>

using namespace mirvak::milter;
using namespace std::string_literals;

TEST(MilterProto, FramesAndStrings) {
  EXPECT_EQ(frame('Q', ""), "\0\0\0\1Q"s);
  EXPECT_EQ(frame('H', "ab"), "\0\0\0\3Hab"s);
  std::string buf;
  push_cstr(buf, "a\0b"s);
  EXPECT_EQ(buf, "ab\0"s);
  EXPECT_EQ(cstr("ab\0cd\0"s, 0), (std::pair{"ab"s, std::size_t{3}}));
  EXPECT_EQ(cstr("ab\0cd\0"s, 3), (std::pair{"cd"s, std::size_t{6}}));
  EXPECT_EQ(cstr("ab\0cd\0"s, 6), std::nullopt);
  EXPECT_EQ(cstr("abc", 0), std::nullopt);
  EXPECT_EQ(cstr("\xff\0"s, 0)->first, "\xEF\xBF\xBD");
  EXPECT_EQ(optneg_payload(6, 0x21, OFFERED_PROTOCOL), "\0\0\0\6\0\0\0\x21\0\x10\x07\x7F"s);
}

TEST(MilterProto, Negotiation) {
  auto ok = decode_optneg("\0\0\0\2\xff\xff\xff\xff\0\0\0\0"s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, 2u);
  EXPECT_EQ(ok->actions, 0x21u);
  EXPECT_EQ(ok->protocol, 0u);

  auto unoffered = decode_optneg("\0\0\0\6\0\0\0\0\0\0\0\x80"s);
  ASSERT_FALSE(unoffered);
  EXPECT_EQ(unoffered.error().kind, ProtoError::Kind::Negotiation);
  EXPECT_EQ(unoffered.error().value, 0x80u);
  EXPECT_TRUE(unoffered.error().message().ends_with("(0x00000080)")) << unoffered.error().message();
  EXPECT_EQ(unoffered.error().kind_word(), "negotiation");

  auto newer = decode_optneg("\0\0\0\7\0\0\0\0\0\0\0\0"s);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message(), "negotiation refused: filter wants a newer version (0x00000007)");
  EXPECT_EQ(decode_optneg("\0\0\0\6"s).error(), ProtoError::malformed("optneg reply shorter than 12 bytes"));
  // Bytes after the twelfth are ignored.
  EXPECT_TRUE(decode_optneg("\0\0\0\6\0\0\0\1\0\0\0\3extra"s));
}

TEST(MilterProto, ResponseDecoding) {
  using namespace response;
  struct Case {
    char code;
    std::string payload;
    std::optional<Response> want;
    std::string error;  // display text when decoding fails
  };
  const Case cases[] = {
      {'c', "junk", Continue{}, ""},
      {'a', "", Accept{}, ""},
      {'y', "550 5.7.1 no\0"s, ReplyCode{"550 5.7.1 no"}, ""},
      {'y', "550 no", std::nullopt, "malformed frame: reply code not terminated"},
      {'h', "X-A\0v\0"s, AddHeader{"X-A", "v"}, ""},
      {'h', "X-A", std::nullopt, "malformed frame: addheader name not terminated"},
      {'h', "X-A\0v"s, std::nullopt, "malformed frame: addheader value not terminated"},
      {'i', "\0\0\0\2X\0v\0"s, InsertHeader{2, "X", "v"}, ""},
      {'i', "\0\0\0"s, std::nullopt, "malformed frame: insheader index truncated"},
      {'i', "\0\0\0\1"s, std::nullopt, "malformed frame: insheader name not terminated"},
      {'i', "\0\0\0\1X\0v"s, std::nullopt, "malformed frame: insheader value not terminated"},
      {'q', "why\0"s, Quarantine{"why"}, ""},
      {'q', "why", Quarantine{""}, ""},
      {'m', "x", Unoffered{'m'}, ""},
      {'-', "", Unoffered{'-'}, ""},
      {'f', "", ConnFail{'f'}, ""},
      {'l', "", std::nullopt, "unknown response byte 0x6c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.code) + " " + c.payload);
    auto got = decode_response(c.code, c.payload);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->index(), c.want->index());
      if (auto* r = std::get_if<ReplyCode>(&*got)) {
        EXPECT_EQ(r->text, std::get<ReplyCode>(*c.want).text);
      }
      if (auto* h = std::get_if<AddHeader>(&*got)) {
        EXPECT_EQ(h->name, std::get<AddHeader>(*c.want).name);
        EXPECT_EQ(h->value, std::get<AddHeader>(*c.want).value);
      }
      if (auto* i = std::get_if<InsertHeader>(&*got)) {
        EXPECT_EQ(i->index, std::get<InsertHeader>(*c.want).index);
        EXPECT_EQ(i->name, std::get<InsertHeader>(*c.want).name);
        EXPECT_EQ(i->value, std::get<InsertHeader>(*c.want).value);
      }
      if (auto* q = std::get_if<Quarantine>(&*got)) {
        EXPECT_EQ(q->reason, std::get<Quarantine>(*c.want).reason);
      }
      if (auto* u = std::get_if<Unoffered>(&*got)) {
        EXPECT_EQ(u->code, std::get<Unoffered>(*c.want).code);
      }
      if (auto* f = std::get_if<ConnFail>(&*got)) {
        EXPECT_EQ(f->code, std::get<ConnFail>(*c.want).code);
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(MilterProto, SplitHeaders) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string message;
    Fields fields;
    std::string body;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"A: 1\r\n\tB\r\n\r\nbody", {{"A", " 1\r\n\tB"}}, "body"},
      {"no colon\r\n\r\nx", {}, "no colon\r\n\r\nx"},
      {"A: 1\r\n", {{"A", " 1"}}, ""},
      {" folded first\r\nA: 1\r\n\r\nx", {}, " folded first\r\nA: 1\r\n\r\nx"},
      {"A:1\nB: 2\n\nbody\n", {{"A", "1"}, {"B", " 2"}}, "body\n"},
      {":empty\r\nA: 1\r\nA: 2\r\n\r\n", {{"", "empty"}, {"A", " 1"}, {"A", " 2"}}, ""},
      {"A: 1\r\nplain line\r\nmore", {{"A", " 1"}}, "plain line\r\nmore"},
      {"A: 1\r\n\r", {{"A", " 1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto split = split_headers(c.message);
    EXPECT_EQ(split.headers, c.fields);
    EXPECT_EQ(split.body, c.body);
  }
}
