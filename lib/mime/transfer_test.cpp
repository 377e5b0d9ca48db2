/*
 * Runs the same encoded text through a streaming decoder and through the decoders that take a
 * whole text, and expects equal bytes and an equal damage flag however the text was cut. One
 * helper gives the expected answer; the other feeds the pieces to a new decoder and also reports
 * the most it held back. The tests go from a fixed table of awkward bodies, cut at each offset, to
 * seeded random bodies and then to long inputs that pin down how much may be held.
 */
#include "mime/transfer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mirvak::mime {
namespace {

using Kind = BodyDecoder::Kind;

std::string whole(Kind kind, std::string_view text, bool* problem) {
  // For copy nothing writes to problem, so callers set it to false beforehand.
  switch (kind) {
    case Kind::base64: return decode_base64(text, problem);
    case Kind::quoted_printable: return decode_quoted_printable(text, problem);
    case Kind::copy: break;
  }
  return std::string(text);
}

// The text fed in the pieces that end at `cuts` (ascending offsets).
std::string streamed(Kind kind, std::string_view text, const std::vector<std::size_t>& cuts, bool* problem,
                     std::size_t* peak = nullptr) {
  BodyDecoder d(kind);
  std::string out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    // Offsets must ascend, since cut - at is unsigned and would wrap round. Equal neighbours are
    // fine: {3, 3} feeds an empty second piece.
    d.feed(text.substr(at, cut - at), out);
    at = cut;
  }
  d.feed(text.substr(at), out);
  // Text still held at the end comes out here, so the damage flag and the peak are read after it.
  d.finish(out);
  *problem = d.problem();
  if (peak) *peak = d.held_peak();
  return out;
}

struct Case {
  Kind kind;
  std::string text;
};

// Bodies whose decoding depends on what follows a cut: escapes, soft
// breaks, trailing white space, carriage returns alone, padding and damage.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {Kind::base64, "aGVsbG8gd29ybGQ=\r\n"},
      {Kind::base64, "aGVs\r\nbG8g\r\nd29y\r\nbGQh"},
      {Kind::base64, "aGVsbG8=\r\n=\r\n"},
      {Kind::base64, "aGVsbG8=x"},
      {Kind::base64, "aG V*sbG8\tgd2"},
      {Kind::base64, "QUJD\r\nR"},
      {Kind::base64, ""},
      {Kind::quoted_printable, "a=\r\nb  \r\nc=3d=3D=\n"},
      {Kind::quoted_printable, "caf=C3=A9 \t \r\nnext=\t \r\nlast"},
      {Kind::quoted_printable, "x=4\r\n=4G=\r\n= \r\n=\r \r\n"},
      {Kind::quoted_printable, "line one\r\nline two   "},
      {Kind::quoted_printable, "a\rb \r \r\nc\r"},
      {Kind::quoted_printable, "soft=\nbare LF  \nend=41="},
      {Kind::quoted_printable, "=\r\n=\r\n\r\n"},
      {Kind::quoted_printable, "==41=4=\r\n=4"},
      {Kind::quoted_printable, "trailing \r"},
      {Kind::quoted_printable, "    "},
      {Kind::copy, "as it is=41\r\n  "},
  };
  return all;
}

TEST(BodyDecoder, GivesTheWholeDecodersBytesAndDamageForEveryCut) {
  for (const auto& c : cases()) {
    bool want_problem = false;
    const std::string want = whole(c.kind, c.text, &want_problem);
    const std::size_t most = BodyDecoder::most_held(c.kind, c.text);
    // Running up to and including the size covers an empty first piece and an empty last one.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      bool problem = false;
      std::size_t peak = 0;
      EXPECT_EQ(streamed(c.kind, c.text, {cut}, &problem, &peak), want) << c.text << " cut at " << cut;
      EXPECT_EQ(problem, want_problem) << c.text << " cut at " << cut;
      EXPECT_LE(peak, most) << c.text << " cut at " << cut;
      // Starting at the first cut also tries an empty middle piece.
      for (std::size_t second = cut; second <= c.text.size(); ++second) {
        EXPECT_EQ(streamed(c.kind, c.text, {cut, second}, &problem, &peak), want)
            << c.text << " cut at " << cut << ", " << second;
        EXPECT_EQ(problem, want_problem) << c.text << " cut at " << cut << ", " << second;
        EXPECT_LE(peak, most) << c.text << " cut at " << cut << ", " << second;
      }
    }
    std::vector<std::size_t> every;
    // Three octets give the cuts 1 and 2, hence three pieces of one octet; an empty text gives no
    // cuts.
    for (std::size_t i = 1; i < c.text.size(); ++i) every.push_back(i);
    bool problem = false;
    EXPECT_EQ(streamed(c.kind, c.text, every, &problem), want) << c.text << " an octet at a time";
    EXPECT_EQ(problem, want_problem) << c.text << " an octet at a time";
  }
}

TEST(BodyDecoder, RandomBodiesInRandomPiecesDecodeAsWholeBodies) {
  // The fixed seed makes the bodies and cuts the same on each run, so a failure can be repeated.
  std::mt19937 rng(154);
  const std::string alphabet[] = {"=", "=\r\n", " ", "\t", "\r", "\n", "\r\n", "A", "f", "3", "d", "G", "+", "/", "*"};
  for (Kind kind : {Kind::base64, Kind::quoted_printable}) {
    for (int round = 0; round < 400; ++round) {
      std::string text;
      const int n = static_cast<int>(rng() % 200);
      for (int i = 0; i < n; ++i) text += alphabet[rng() % std::size(alphabet)];
      std::vector<std::size_t> cuts;
      // The first cut is 0, so a non-empty body starts with an empty piece; the later ones are 1
      // to 9 octets long.
      for (std::size_t at = 0; at < text.size(); at += 1 + rng() % 9) cuts.push_back(at);
      bool want_problem = false, problem = false;
      std::size_t peak = 0;
      const std::string want = whole(kind, text, &want_problem);
      EXPECT_EQ(streamed(kind, text, cuts, &problem, &peak), want) << text;
      EXPECT_EQ(problem, want_problem) << text;
      EXPECT_LE(peak, BodyDecoder::most_held(kind, text)) << text;
    }
  }
}

TEST(BodyDecoder, HoldsOnlyTheUndecidedEndOfALine) {
  // A long encoded line with no line break yet is decoded as it comes.
  std::string line;
  // Each "=41b" decodes to "Ab", so this makes 400000 characters without a line break.
  for (int i = 0; i < 100000; ++i) line += "=41b";
  std::string text = encode_quoted_printable(std::string(300000, 'x')) + line + "  \r\n";
  std::vector<std::size_t> cuts;
  for (std::size_t at = 1000; at < text.size(); at += 1000) cuts.push_back(at);
  bool problem = false;
  std::size_t peak = 0;
  bool want_problem = false;
  EXPECT_EQ(streamed(Kind::quoted_printable, text, cuts, &problem, &peak),
            decode_quoted_printable(text, &want_problem));
  EXPECT_FALSE(problem);
  EXPECT_LE(peak, 4u);
  EXPECT_EQ(BodyDecoder::most_held(Kind::quoted_printable, text), 5u);  // "  \r" and "=4"
  // A run of white space is held until what follows it decides it.
  text = "a" + std::string(5000, ' ') + "b\r\n";
  // The spaces fill offsets 1 to 5000. After the piece that ends at 4000, the 3999 spaces at
  // offsets 1 to 3999 are still undecided, hence the lower limit below. The "b" then shows that
  // they are not trailing, so the output equals the input.
  EXPECT_EQ(streamed(Kind::quoted_printable, text, {1, 2000, 4000}, &problem, &peak), text);
  EXPECT_GE(peak, 3999u);
  EXPECT_EQ(BodyDecoder::most_held(Kind::quoted_printable, text), 5002u);
  // Base64 holds nothing but its bits.
  EXPECT_EQ(streamed(Kind::base64, encode_base64_lines(std::string(10000, 'q')), {7, 77, 777}, &problem, &peak),
            std::string(10000, 'q'));
  EXPECT_EQ(peak, 0u);
}

}  // namespace
}  // namespace mirvak::mime
