/*
 * Decodes and encodes base64 and quoted-printable bodies, and decodes Q-encoded words. Damage does
 * not stop a decoder: base64 skips the bad byte, quoted-printable keeps the "=" as written, and
 * both raise a flag that is never cleared here. The whole-body functions can cap their output,
 * while BodyDecoder has no cap and carries unfinished bits or an unfinished line from one feed to
 * the next. Its finish has to come after the last feed, or a held line is lost.
 */
#include "mime/transfer.hpp"

#include <algorithm>
#include <array>

namespace mirvak::mime {
namespace {

// Maps a byte to its 6-bit value, "A" to 0 and "/" to 63. Everything else is -1, "=" and white
// space included, so callers sort those out themselves. The index has to be an unsigned char,
// since a plain char may be negative.
constexpr std::array<std::int8_t, 256> make_b64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kB64 = make_b64_table();

int qp_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The octet the two hex digits at `at` write, or -1.
int qp_octet(std::string_view text, std::size_t at) {
  // There is no range check here: the caller makes sure that at + 1 is inside text. "3D" gives 3 *
  // 16 + 13 = 61.
  const int hi = qp_hex_value(text[at]);
  const int lo = qp_hex_value(text[at + 1]);
  return hi >= 0 && lo >= 0 ? hi * 16 + lo : -1;
}

// A null flag means the caller does not want the report.
void set(bool* flag) {
  if (flag) *flag = true;
}

}  // namespace

// Each character adds six bits and a byte leaves as soon as eight are there. For "TWE=", T and W
// give "M" with 4 bits over, E gives "a" with 2 over, and the "=" ends the decoding with those 2
// bits dropped.
std::string decode_base64(std::string_view text, bool* problem, std::size_t cap, bool* truncated) {
  std::string out;
  out.reserve(std::min(cap, text.size() / 4 * 3 + 3));
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::int8_t v = kB64[c];
    if (v < 0) {
      if (c == '=') break;
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') set(problem);
      continue;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Tested only when another byte is ready, so output of exactly cap bytes does not count as
      // truncated. Returning here also skips the damage checks below.
      if (out.size() >= cap) {
        set(truncated);
        return out;
      }
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits: 0 after a full quantum, 2 or 4 before padding. Six bits
  // alone (one stray character) cannot form a byte.
  if (bits == 6) set(problem);
  // Anything but padding and white space after the first "=" is damage.
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c != '=' && c != '\r' && c != '\n' && c != ' ' && c != '\t') {
      set(problem);
      break;
    }
  }
  return out;
}

std::string decode_quoted_printable(std::string_view text, bool* problem, std::size_t cap,
                                    bool* truncated) {
  std::string out;
  out.reserve(std::min(cap, text.size()));
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // One line: [i, eol) with its break [eol, next).
    std::size_t nl = text.find('\n', i);
    std::size_t eol = nl == std::string_view::npos ? n : nl;
    std::size_t next = nl == std::string_view::npos ? n : nl + 1;
    std::size_t content_end = eol;
    if (content_end > i && text[content_end - 1] == '\r') --content_end;
    // One of "\r\n", "\n", a lone "\r" at the end of the text, or nothing.
    std::string_view brk = text.substr(content_end, next - content_end);
    // Trailing white space is transport padding.
    std::size_t stop = content_end;
    while (stop > i && (text[stop - 1] == ' ' || text[stop - 1] == '\t')) --stop;
    bool soft = false;
    for (std::size_t j = i; j < stop; ++j) {
      char c = text[j];
      if (c == '=') {
        // stop already leaves out trailing white space, so in "a= \r\n" the "=" is the last octet
        // and the next line joins directly to "a".
        if (j + 1 == stop) {
          soft = true;
          break;
        }
        // Both digits must lie before stop. What follows stop is white space or a line break, so
        // no valid digit is missed; "=4" at a line's end is kept and reported.
        if (j + 2 < stop) {
          int hi = qp_hex_value(text[j + 1]);
          int lo = qp_hex_value(text[j + 2]);
          if (hi >= 0 && lo >= 0) {
            if (out.size() >= cap) {
              set(truncated);
              return out;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            j += 2;
            continue;
          }
        }
        set(problem);
      }
      if (out.size() >= cap) {
        set(truncated);
        return out;
      }
      out.push_back(c);
    }
    if (!soft) {
      // A line break is kept whole or not at all: with room for one byte, "\r\n" is dropped and
      // the output ends one short of cap.
      if (out.size() + brk.size() > cap) {
        if (!brk.empty()) set(truncated);
        return out;
      }
      out.append(brk);
    }
    i = next;
  }
  return out;
}

void BodyDecoder::feed(std::string_view in, std::string& out) {
  switch (kind_) {
    case Kind::copy: out.append(in); return;
    case Kind::base64: feed_base64(in, out); return;
    case Kind::quoted_printable: break;
  }
  while (!in.empty()) {
    const std::size_t nl = in.find('\n');
    // Without a line feed the line may go on in the next piece, so only what later input cannot
    // change is decoded.
    if (nl == std::string_view::npos) {
      line_.append(in);
      qp_settle(out);
      break;
    }
    line_.append(in.substr(0, nl + 1));
    in.remove_prefix(nl + 1);
    std::string_view line(line_);
    line.remove_suffix(1);
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    // Both views point into line_, which may therefore be cleared only after this call.
    qp_line(line, std::string_view(line_).substr(line.size()), out);
    line_.clear();
  }
  // Measured after the piece is used up, so a long line that ended within it does not count.
  held_peak_ = std::max(held_peak_, line_.size());
}

// Nothing is reset for base64, and problem_ stays set for every kind, so a decoder serves one
// body.
void BodyDecoder::finish(std::string& out) {
  if (kind_ == Kind::base64) {
    // Six bits alone (one stray character) cannot form a byte.
    if (bits_ == 6) problem_ = true;
    return;
  }
  if (kind_ != Kind::quoted_printable || line_.empty()) return;
  // The last line, without a line feed: a carriage return at its end is
  // still its line break.
  std::string_view line(line_);
  if (line.back() == '\r') line.remove_suffix(1);
  qp_line(line, std::string_view(line_).substr(line.size()), out);
  line_.clear();
}

// Follows from what qp_settle keeps: a run of undecided white space, at most preceded by "=" and
// one octet. For "=4" and three spaces that is 3 + 2 = 5.
std::size_t BodyDecoder::most_held(Kind kind, std::string_view body) {
  if (kind != Kind::quoted_printable) return 0;
  std::size_t longest = 0, run = 0;
  for (const char c : body) {
    run = c == ' ' || c == '\t' || c == '\r' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest + 2;
}

void BodyDecoder::feed_base64(std::string_view in, std::string& out) {
  // At most one octet per 6 bits, and one for the bits carried in.
  const std::size_t start = out.size();
  // Sized for the worst case, so the writes through w need no check, and cut back at the end. Five
  // characters with 6 bits carried in make 36 bits, 4 bytes, and the room is 6.
  out.resize(start + in.size() / 4 * 3 + 3);
  char* w = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    // Four characters of the alphabet on a quantum's boundary: three octets.
    if (bits_ == 0 && !padded_ && i + 4 <= n) {
      // One -1 among the four makes the OR negative. The slower path below then takes a single
      // byte, and this path resumes once bits_ is 0 again.
      const int a = kB64[p[i]], b = kB64[p[i + 1]], c = kB64[p[i + 2]], d = kB64[p[i + 3]];
      if ((a | b | c | d) >= 0) {
        // acc_ can stay as it is, because no bits are pending when bits_ is 0. "TWFu" gives
        // 0x4D616E, the bytes of "Man".
        const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
        *w++ = static_cast<char>(v >> 16);
        *w++ = static_cast<char>((v >> 8) & 0xFF);
        *w++ = static_cast<char>(v & 0xFF);
        i += 4;
        continue;
      }
    }
    const unsigned char ch = p[i++];
    const bool space = ch == '\r' || ch == '\n' || ch == ' ' || ch == '\t';
    if (padded_) {
      // Anything but padding and white space after the first "=" is damage.
      if (ch != '=' && !space) problem_ = true;
      continue;
    }
    const std::int8_t v = kB64[ch];
    if (v < 0) {
      if (ch == '=') padded_ = true;
      else if (!space) problem_ = true;
      continue;
    }
    acc_ = (acc_ << 6) | static_cast<std::uint32_t>(v);
    bits_ += 6;
    if (bits_ >= 8) {
      bits_ -= 8;
      *w++ = static_cast<char>((acc_ >> bits_) & 0xFF);
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
}

// text may start in the middle of a line, as qp_settle has already decoded and removed the part
// before it.
void BodyDecoder::qp_line(std::string_view text, std::string_view brk, std::string& out) {
  // Trailing white space is transport padding.
  std::size_t stop = text.size();
  while (stop > 0 && (text[stop - 1] == ' ' || text[stop - 1] == '\t')) --stop;
  for (std::size_t j = 0; j < stop; ++j) {
    const char c = text[j];
    if (c == '=') {
      if (j + 1 == stop) return;  // a soft line break: the break is not kept
      if (const int octet = j + 2 < stop ? qp_octet(text, j + 1) : -1; octet >= 0) {
        out.push_back(static_cast<char>(octet));
        j += 2;
        continue;
      }
      problem_ = true;
    }
    out.push_back(c);
  }
  out.append(brk);
}

// With "a=3" held, "a" goes out and "=3" stays. When "D b" follows, "=3D" decodes to "=" and " b"
// goes out after it.
void BodyDecoder::qp_settle(std::string& out) {
  // Every octet up to the last that is neither white space nor a carriage
  // return is the line's content whatever follows; a "=" is decided once
  // its two octets after are content too.
  std::size_t last = line_.size();
  while (last > 0) {
    const char c = line_[last - 1];
    // A carriage return is held as well, since a line feed may come next and make it part of the
    // break.
    if (c != ' ' && c != '\t' && c != '\r') break;
    --last;
  }
  if (last == 0) return;
  std::size_t j = 0;
  for (; j < last; ++j) {
    const char c = line_[j];
    if (c == '=') {
      // Unlike in qp_line, a "=" at the end is not yet a soft break here: digits may still arrive.
      if (j + 2 >= last) break;
      if (const int octet = qp_octet(line_, j + 1); octet >= 0) {
        out.push_back(static_cast<char>(octet));
        j += 2;
        continue;
      }
      problem_ = true;
    }
    out.push_back(c);
  }
  // j never passes last, so the trailing white space always stays held.
  line_.erase(0, j);
}

// "a_b=3D" gives "a b=". There are no lines here, so a "=" at the end is damage, not a soft break.
std::string decode_q_word(std::string_view text, bool* problem) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t j = 0; j < text.size(); ++j) {
    char c = text[j];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && j + 2 < text.size() && qp_hex_value(text[j + 1]) >= 0 &&
               qp_hex_value(text[j + 2]) >= 0) {
      out.push_back(static_cast<char>(qp_hex_value(text[j + 1]) * 16 + qp_hex_value(text[j + 2])));
      j += 2;
    } else {
      if (c == '=') set(problem);
      out.push_back(c);
    }
  }
  return out;
}

std::string encode_base64_lines(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(bytes.size() * 4 / 3 + bytes.size() / 57 * 2 + 8);
  std::size_t line = 0;
  // 57 input bytes fill a line of 76 exactly and get their CRLF here, with line back at 0, so the
  // check at the end adds no second one.
  auto put = [&](char c) {
    out.push_back(c);
    if (++line == 76) {
      out += "\r\n";
      line = 0;
    }
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero and "=" fills the group: "M" alone becomes "TQ==".
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  if (line > 0) out += "\r\n";
  return out;
}

std::string encode_quoted_printable(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  std::size_t line = 0;
  auto soft_break = [&] {
    out += "=\r\n";
    line = 0;
  };
  auto emit = [&](std::string_view piece) {
    // Stopping at 75 leaves the 76th column for the "=" of the soft break. Pieces are placed
    // whole, so "=XX" is never split: at column 74 it moves to the next line.
    if (line + piece.size() > 75) soft_break();
    out += piece;
    line += piece.size();
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // A carriage return without a line feed after it is not a break; it falls through and is
    // written as "=0D".
    if (c == '\n' || (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) {
      if (c == '\r') ++i;
      out += "\r\n";
      line = 0;
      continue;
    }
    // The end of the input counts as a line end, so "a " becomes "a=20" and the space is not
    // dropped as padding on decoding.
    bool at_line_end = i + 1 == bytes.size() || bytes[i + 1] == '\n' ||
                       (bytes[i + 1] == '\r' && i + 2 < bytes.size() && bytes[i + 2] == '\n');
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end);
    // A line that starts with "." or "From " is left alone by most transports
    // but not all: encoding its first byte keeps it intact everywhere.
    if (line == 0 && (c == '.' || (c == 'F' && bytes.substr(i, 5) == "From "))) literal = false;
    if (literal) {
      char ch = static_cast<char>(c);
      emit(std::string_view(&ch, 1));
    } else {
      char enc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      emit(std::string_view(enc, 3));
    }
  }
  return out;
}

}  // namespace mirvak::mime
