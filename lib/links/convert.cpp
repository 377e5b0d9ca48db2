/*
 * Walks the top level of a raw multipart message by searching for its delimiter string, and
 * reports the parts that should leave it as byte offsets. Selection runs in two phases: the first
 * pass records each part with its name, encoding and extent, and refuses the message at once if
 * protected content turns up; the second picks among the records by size. Header data is read in
 * two steps, the unfolded field first and then a parameter out of its value. The remaining
 * functions decode a chosen body and build the text that replaces it. No state is kept between
 * calls.
 */
#include "links/convert.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/bytes.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

namespace mirvak::links::convert {

namespace {

// Each pass handles one delimiter and the closing one takes a pass too, so 1023 parts plus the
// closing delimiter is the most that gets through.
constexpr std::size_t kMaxPasses = 1024;
// Applies only to the second selection round; a part that reaches the caller's threshold is taken
// even when smaller than this.
constexpr std::uint64_t kMinEstimated = 65536;

// Changes ASCII letters only, so the bytes of UTF-8 sequences pass through and the result does not
// depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Returns a view into the argument, so the text behind it must outlive the result.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// End of a header block starting at `from`: the offset just after the
// first LF LF or CR LF CR LF (or after the blank line the block starts
// with); none without one.
std::optional<std::size_t> header_end(std::string_view m, std::size_t from) {
  // No header lines: the block is its blank line alone.
  if (m.substr(from).starts_with("\r\n")) return from + 2;
  if (m.substr(from).starts_with("\n")) return from + 1;
  const std::size_t a = m.find("\n\n", from);
  const std::size_t b = m.find("\r\n\r\n", from);
  if (a == std::string_view::npos && b == std::string_view::npos) return std::nullopt;
  // Both line-ending styles may occur in one message, so the earlier blank line wins. For "A:
  // 1\r\n\r\nbody" the match is at 4 and the body starts at 8.
  if (b != std::string_view::npos && (a == std::string_view::npos || b < a)) return b + 4;
  return a + 2;
}

bool hexdig(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that hexdig accepted; anything outside the first two ranges is treated as an
// upper-case letter.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool param_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value of the parameter `name` (lower case) of a header value
// ("type; a=b; c=\"d\""): parameters are read one by one after the first
// semicolon, so a name is matched whole (not inside another one, such as
// "name" in "filename", nor inside a quoted value). A quoted value has its
// backslash escapes undone.
std::optional<std::string> parameter(std::string_view value, std::string_view name) {
  std::size_t i = 0;
  // Expects i on the opening quote and leaves it after the closing one. With an unclosed quote or
  // a trailing backslash i can end at or beyond the size, so the loops here compare with < and not
  // with !=.
  auto skip_quoted = [&] {
    for (++i; i < value.size() && value[i] != '"'; ++i)
      if (value[i] == '\\') ++i;
    if (i < value.size()) ++i;
  };
  while (i < value.size() && value[i] != ';') {
    if (value[i] == '"')
      skip_quoted();
    else
      ++i;
  }
  while (i < value.size()) {
    // On each entry to this loop i stands on a semicolon, because the skipping loops stop only
    // there or at the end.
    ++i;  // the semicolon
    while (i < value.size() && param_blank(value[i])) ++i;
    const std::size_t name_at = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';' && !param_blank(value[i])) ++i;
    const std::string attribute = lower(value.substr(name_at, i - name_at));
    while (i < value.size() && param_blank(value[i])) ++i;
    // An attribute without "=" carries no value; it is passed over and reading resumes at the next
    // semicolon.
    if (i >= value.size() || value[i] != '=') {
      while (i < value.size() && value[i] != ';') ++i;
      continue;
    }
    ++i;
    while (i < value.size() && param_blank(value[i])) ++i;
    // Stays empty when a quoted value never closes, which makes a matching parameter count as
    // unreadable and not as cut short.
    std::optional<std::string> got;
    if (i < value.size() && value[i] == '"') {
      std::string text;
      bool closed = false;
      for (++i; i < value.size(); ++i) {
        if (value[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        // Drops the backslash and keeps the next character as it is, so an escaped quote does not
        // end the value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text.push_back(value[i]);
      }
      if (closed) got = std::move(text);
    } else {
      const std::size_t at = i;
      while (i < value.size() && value[i] != ';' && !param_blank(value[i])) ++i;
      // An unquoted value may be empty: "name=" gives an empty string, not none, and callers must
      // tell the two apart.
      got = std::string(value.substr(at, i - at));
    }
    // The first parameter of that name decides, even if its value is unreadable; later duplicates
    // are not tried.
    if (attribute == name) return got;
    while (i < value.size() && value[i] != ';') {
      if (value[i] == '"')
        skip_quoted();
      else
        ++i;
    }
  }
  return std::nullopt;
}

// A top-level part as the scan found it. The oversized flag selects it outright, while the
// attachment flag only makes it eligible for the second round.
struct Candidate {
  Oversized part;
  bool oversized = false;
  bool attachment = false;
};

}  // namespace

std::string explain(Refusal kind, std::uint64_t cap) {
  // Whole mebibytes, rounded down: a cap of 1572864 is shown as 1 MB.
  const std::uint64_t mb = cap / 1048576;
  switch (kind) {
    case Refusal::Signed:
      return fmt::format(
          "The message is over the {} MB attachment limit and is digitally signed. Large attachments are normally "
          "replaced with a download link, but doing that to a signed message would break the signature, so it was "
          "not sent. Send the file as a link yourself, or send it unsigned.",
          mb);
    case Refusal::Encrypted:
      return fmt::format(
          "The message is over the {} MB attachment limit and is encrypted. Large attachments are normally replaced "
          "with a download link, but the contents of an encrypted message cannot be read or rewritten by the "
          "server, so it was not sent. Send the file as a link yourself.",
          mb);
    default: return fmt::format("The message is over the {} MB attachment limit.", mb);
  }
}

// Compares prefixes of the lower-cased value, so parameters after the type do not matter. For PKCS
// #7 types the smime-type parameter decides, and a missing or different one counts as signed.
std::optional<Refusal> is_protected(std::string_view content_type) {
  const std::string v = lower(trim_ws(content_type));
  if (v.starts_with("multipart/signed")) return Refusal::Signed;
  if (v.starts_with("multipart/encrypted")) return Refusal::Encrypted;
  if (v.starts_with("application/pkcs7-mime") || v.starts_with("application/x-pkcs7-mime")) {
    auto t = param(content_type, "smime-type");
    if (t) {
      const std::string w = lower(*t);
      if (w == "enveloped-data" || w == "authenveloped-data") return Refusal::Encrypted;
    }
    return Refusal::Signed;
  }
  if (v.starts_with("application/pgp-encrypted")) return Refusal::Encrypted;
  return std::nullopt;
}

std::optional<std::string> header_value(std::string_view block, std::string_view name) {
  std::string unfolded;
  unfolded.reserve(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) {
    // Replaces CR LF and the blank after it with one space: i moves by two here and by one more in
    // the loop. The size test comes first so that the look-ahead stays inside the block.
    if (block[i] == '\r' && i + 2 < block.size() && block[i + 1] == '\n' &&
        (block[i + 2] == ' ' || block[i + 2] == '\t')) {
      unfolded.push_back(' ');
      i += 2;
      continue;
    }
    unfolded.push_back(block[i]);
  }
  std::string_view rest = unfolded;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // Without a further LF the line is the whole remainder, and the rest is emptied to end the
    // loop.
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Trimming also removes the CR left at the end of the line. A field with nothing after its
    // colon gives an empty string.
    if (core::iequals(trim_ws(line.substr(0, colon)), name)) return std::string(trim_ws(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> param(std::string_view value, std::string_view name) {
  return parameter(value, lower(name));
}

std::optional<std::string> param_ext(std::string_view value, std::string_view name) {
  // The star is part of the name looked up, so "filename*" is found and plain "filename" or a
  // numbered section such as "filename*0*" is not.
  const auto found = parameter(value, lower(name) + "*");
  if (!found) return std::nullopt;
  const std::string_view raw = *found;
  const std::size_t q1 = raw.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const std::size_t q2 = raw.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = lower(raw.substr(0, q1));
  // An empty charset is accepted as well; for the others no conversion is attempted and the caller
  // falls back to another name source.
  if (!(charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii")) return std::nullopt;
  std::string_view enc = raw.substr(q2 + 1);
  std::string out;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%') {
      // A percent sign needs two digits after it; a truncated escape rejects the whole value.
      if (i + 2 >= enc.size()) return std::nullopt;
      if (!hexdig(enc[i + 1]) || !hexdig(enc[i + 2])) return std::nullopt;
      // Rebuilds one byte, not one character: "%C3" is 12 * 16 + 3 = 195, the first byte of a
      // two-byte sequence. That is why UTF-8 validity is tested only after the loop.
      out.push_back(static_cast<char>(hexval(enc[i + 1]) * 16 + hexval(enc[i + 2])));
      i += 2;
    } else {
      out.push_back(enc[i]);
    }
  }
  if (out.empty() || !core::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string sanitise_filename(std::string_view name) {
  // Characters, not bytes: walk UTF-8 sequences (invalid bytes dropped).
  std::u32string kept;
  std::u32string chars;
  for (std::string_view rest = name; !rest.empty();) {
    auto one = core::decode_utf8_one(rest);
    chars.push_back(one.code_point);
    rest.remove_prefix(one.length);
  }
  for (char32_t c : chars) {
    // The limit counts characters that were kept, not those read, and applies before trimming, so
    // the final name can be shorter.
    if (kept.size() >= 128) break;
    // Dropping U+FFFD also removes a replacement character that was really in the name.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == '"' || c == '/' || c == '\\' || c == 0xFFFD) continue;
    kept.push_back(c);
  }
  auto blank = [](char32_t c) { return core::is_white_space(c); };
  // Works on indexes, blanks first and dots second, one run at each end. "../../etc/passwd"
  // arrives as "....etcpasswd" and leaves as "etcpasswd".
  std::size_t b = 0, e = kept.size();
  while (b < e && blank(kept[b])) ++b;
  while (e > b && blank(kept[e - 1])) --e;
  while (b < e && kept[b] == '.') ++b;
  while (e > b && kept[e - 1] == '.') --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) core::append_utf8(out, kept[i]);
  return out.empty() ? std::string("attachment.bin") : out;
}

std::variant<std::vector<Oversized>, Refusal> convert_oversized(std::string_view m, std::uint64_t threshold,
                                                               std::uint64_t max_outbound) {
  if (m.size() < 2) return Refusal::Unparseable;
  auto top_end = header_end(m, 0);
  if (!top_end) return Refusal::Unparseable;
  // The decoded copy serves only for reading fields. Lossy decoding can change lengths, so offsets
  // are always taken from m.
  const std::string top = core::decode_utf8_lossy(m.substr(0, *top_end));
  const std::string ctype = header_value(top, "content-type").value_or("");
  // Comes before the multipart test so that a message that is one encrypted body is reported as
  // encrypted and not as lacking parts.
  if (auto p = is_protected(ctype)) return *p;
  if (!lower(ctype).starts_with("multipart/")) return Refusal::NotMultipart;
  auto boundary = param(ctype, "boundary");
  if (!boundary || boundary->empty()) return Refusal::Unparseable;
  const std::string delim = "--" + *boundary;

  std::vector<Candidate> found;
  std::size_t pos = *top_end;
  std::size_t passes = 0;
  for (;;) {
    if (++passes > kMaxPasses) return Refusal::Unparseable;
    const std::size_t d = m.find(delim, pos);
    if (d == std::string_view::npos) break;
    // The closing delimiter carries two more dashes; what follows it is not scanned.
    if (m.substr(d + delim.size(), 2) == "--") break;
    const std::size_t lf = m.find('\n', d + delim.size());
    if (lf == std::string_view::npos) break;
    const std::size_t part_start = lf + 1;
    auto hend = header_end(m, part_start);
    // A part whose header block never ends stops the scan, but the parts recorded so far still go
    // on to selection.
    if (!hend) break;
    const std::size_t body_start = *hend;
    const std::size_t next = m.find(delim, body_start);
    // Without a later delimiter the body runs to the end of the message. Trailing CR and LF bytes
    // are then left out, so the line break before the delimiter stays in the message.
    std::size_t body_end = next == std::string_view::npos ? m.size() : next;
    while (body_end > body_start && (m[body_end - 1] == '\r' || m[body_end - 1] == '\n')) --body_end;
    const std::string block = core::decode_utf8_lossy(m.substr(part_start, body_start - part_start));
    const std::string pct = header_value(block, "content-type").value_or("");
    // One protected part refuses the whole message, whatever its size and whatever was recorded
    // before it.
    if (auto p = is_protected(pct)) return *p;
    const std::string disp = header_value(block, "content-disposition").value_or("");
    std::optional<std::string> name;
    // Keeps the first usable name, so the order of the calls below is the order of preference. A
    // blank plain name is passed over to give the later sources a chance.
    auto take = [&](std::optional<std::string> v, bool plain) {
      if (name || !v) return;
      if (plain && trim_ws(*v).empty()) return;
      name = std::move(v);
    };
    take(param(disp, "filename"), true);
    take(param_ext(disp, "filename"), false);
    take(param(pct, "name"), true);
    take(param_ext(pct, "name"), false);
    Candidate c;
    // A name from any source is enough, so an inline part with a name also counts.
    c.attachment = name.has_value() || lower(trim_ws(disp)).starts_with("attachment");
    c.part.filename = sanitise_filename(name.value_or("attachment.bin"));
    c.part.content_type = std::string(trim_ws(std::string_view(pct).substr(0, pct.find(';'))));
    auto cte = header_value(block, "content-transfer-encoding");
    c.part.encoding = cte ? lower(*cte) : std::string("7bit");
    c.part.part_start = part_start;
    c.part.body_start = body_start;
    c.part.body_end = body_end;
    // The size as it stands in the message, still in its transfer encoding; a base64 body counts
    // with its full encoded length.
    c.part.size = body_end - body_start;
    c.oversized = c.part.size >= threshold;
    found.push_back(std::move(c));
    if (next == std::string_view::npos) break;
    // Continues at the next delimiter itself, not after it, since the following pass must find it
    // again to open the next part.
    pos = next;
  }

  std::vector<bool> chosen(found.size(), false);
  std::uint64_t saved = 0;
  // The expected message length once the chosen parts are gone, held at zero because the
  // subtraction is unsigned.
  auto estimate = [&] {
    const std::uint64_t len = m.size();
    return saved >= len ? 0 : len - saved;
  };
  for (std::size_t i = 0; i < found.size(); ++i)
    if (found[i].oversized) {
      chosen[i] = true;
      // Counts 512 bytes per chosen part as staying in the message; a part no larger than that
      // saves nothing.
      if (found[i].part.size > 512) saved += found[i].part.size - 512;
    }
  while (estimate() > max_outbound) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (chosen[i] || !found[i].attachment || found[i].part.size < kMinEstimated) continue;
      // With >= the later of two equal parts wins. Three 9 MiB attachments against 25 MiB lose
      // only the third, since about 18 MiB then remain.
      if (!best || found[i].part.size >= found[*best].part.size) best = i;
    }
    // Nothing eligible is left, so the result may still exceed max_outbound; callers cannot infer
    // from a list that the message now fits.
    if (!best) break;
    chosen[*best] = true;
    if (found[*best].part.size > 512) saved += found[*best].part.size - 512;
  }
  std::vector<Oversized> out;
  for (std::size_t i = 0; i < found.size(); ++i)
    if (chosen[i]) out.push_back(found[i].part);
  if (out.empty()) return Refusal::NothingToConvert;
  return out;
}

std::optional<std::string> decode_part(std::string_view body, std::string_view encoding) {
  const std::string enc = lower(trim_ws(encoding));
  if (enc.empty() || enc == "7bit" || enc == "8bit" || enc == "binary") return std::string(body);
  // None tells the caller that the bytes cannot be recovered, as opposed to an empty body, which
  // gives an empty string.
  if (enc != "base64") return std::nullopt;
  std::string compact;
  compact.reserve(body.size());
  for (char c : body)
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') compact.push_back(c);
  return core::base64_decode(compact);
}

std::string human_date(std::int64_t ms) {
  static constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};
  std::int64_t days = ms / 86400000;
  // Division truncates towards zero, so times before 1970 need one day less: -1 ms gives day 0
  // with remainder -1, and then day -1, 31 December 1969.
  if (ms % 86400000 < 0) --days;
  const core::CivilDate c = core::civil_from_days(days);
  return fmt::format("{} {} {} (UTC)", c.day, kMonths[c.month - 1], c.year);
}

std::string replacement_part(std::string_view filename, std::uint64_t size, std::string_view url,
                             std::string_view date) {
  // One decimal, from integer arithmetic: tenths of a mebibyte, rounded.
  const std::uint64_t tenths = (size * 10 + 524288) / 1048576;
  // Brings its own header block and has no final line break, which is the same extent that
  // part_start and body_end mark for the original part.
  return fmt::format(
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "Content-Disposition: inline\r\n"
      "\r\n"
      "The attachment \"{}\" ({}.{} MB) was too large to send by mail,\r\n"
      "so it is available as a download link instead:\r\n"
      "\r\n"
      "{}\r\n"
      "\r\n"
      "This link expires on {}.",
      filename, tenths / 10, tenths % 10, url, date);
}

}  // namespace mirvak::links::convert
