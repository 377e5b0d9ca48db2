// Content-Transfer-Encoding codecs. Decoders are lenient, as mail readers
// must be: they decode what can be decoded and report damage in *problem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirvak::mime {

// Base64 body text: white space and line breaks skipped; other bytes outside
// the alphabet skipped and reported; decoding stops at the first "=". At most
// cap output bytes (*truncated set when more were there).
std::string decode_base64(std::string_view text, bool* problem, std::size_t cap = SIZE_MAX,
                          bool* truncated = nullptr);
// Quoted-printable body text: "=XX" (either case), soft line breaks ("=" at
// the end of a line, trailing white space allowed after it), trailing white
// space of lines dropped; an "=" that starts neither is kept as written and
// reported. Line breaks are kept as written.
std::string decode_quoted_printable(std::string_view text, bool* problem,
                                    std::size_t cap = SIZE_MAX, bool* truncated = nullptr);
// A body's transfer encoding removed as the body comes in pieces: the
// bytes and the damage decode_base64 and decode_quoted_printable give for
// the whole body, however it is split (or the pieces as they are, for a
// body not so encoded). What it holds between pieces is what a piece left
// undecided: for quoted-printable, the white space (and a "=" with its
// digits) at the end of a line not yet ended, which depends on what
// follows; nothing for the others.
class BodyDecoder {
 public:
  enum class Kind : std::uint8_t { copy, base64, quoted_printable };
  explicit BodyDecoder(Kind kind = Kind::copy) : kind_(kind) {}

  // The next piece of the body; what is decided of it is appended to out.
  void feed(std::string_view in, std::string& out);
  // The end of the body: what was held back, decoded, appended to out.
  void finish(std::string& out);
  // The body was damaged (as the whole-body decoders report it).
  bool problem() const { return problem_; }
  // Octets held back now, and the most held back after any piece.
  std::size_t held() const { return line_.size(); }
  std::size_t held_peak() const { return held_peak_; }
  // The most a decoder of this kind holds back between two pieces of
  // `body`, however the body is split: for quoted-printable, its longest
  // run of spaces, tabs and carriage returns and two (a "=" and a digit).
  static std::size_t most_held(Kind kind, std::string_view body);

 private:
  void feed_base64(std::string_view in, std::string& out);
  // One line of quoted-printable text: its content (trailing white space
  // and all) and its line break.
  void qp_line(std::string_view content, std::string_view brk, std::string& out);
  // What is decided of the line held, decoded; the rest kept.
  void qp_settle(std::string& out);

  Kind kind_;
  bool problem_ = false;
  // base64: bits not yet a byte; the padding seen (the rest is checked
  // for damage only).
  std::uint32_t acc_ = 0;
  int bits_ = 0;
  bool padded_ = false;
  // quoted-printable: the line not yet ended, from the first undecided octet.
  std::string line_;
  std::size_t held_peak_ = 0;
};

// The "Q" encoding of RFC 2047 words: "_" is a space, "=XX" a byte.
std::string decode_q_word(std::string_view text, bool* problem);

// Base64 with CRLF after every 76 characters (and at the end when non-empty).
std::string encode_base64_lines(std::string_view bytes);
// Quoted-printable (RFC 2045): lines of at most 76 characters, soft breaks,
// CRLF line breaks of the input kept as hard breaks (a bare LF becomes CRLF),
// white space before a line break and "=" encoded.
std::string encode_quoted_printable(std::string_view bytes);

}  // namespace mirvak::mime
