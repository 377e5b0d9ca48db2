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
// The "Q" encoding of RFC 2047 words: "_" is a space, "=XX" a byte.
std::string decode_q_word(std::string_view text, bool* problem);

// Base64 with CRLF after every 76 characters (and at the end when non-empty).
std::string encode_base64_lines(std::string_view bytes);
// Quoted-printable (RFC 2045): lines of at most 76 characters, soft breaks,
// CRLF line breaks of the input kept as hard breaks (a bare LF becomes CRLF),
// white space before a line break and "=" encoded.
std::string encode_quoted_printable(std::string_view bytes);

}  // namespace mirvak::mime
