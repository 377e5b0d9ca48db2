/*
 * Makes one pass over the unfolded header, line by line, to pick out the wanted fields, then
 * converts the start of the body. Header values are limited by characters and the body by bytes.
 */
#include "msa/classify_features.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "msa/unfolded.hpp"

#include <algorithm>

namespace mirvak::msa {

namespace {

constexpr std::size_t kFromChars = 200;
constexpr std::size_t kSubjectChars = 400;
constexpr std::size_t kListValueChars = 120;
constexpr std::size_t kListHeaders = 6;
constexpr std::size_t kBodyBytes = 16384;

// The first n characters of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  // Advances by whole characters, so a two-byte letter counts once and is not split.
  for (std::size_t count = 0; at < s.size() && count < n; ++count) at += core::decode_utf8_one(s.substr(at)).length;
  return std::string(s.substr(0, at));
}

using core::ascii_lower;
}  // namespace

namespace classify {

MailFeatures features(std::string_view message) {
  const UnfoldedMessage unfolded = unfold_message(message);
  const std::string& h = unfolded.header;
  const std::string_view body = unfolded.body;

  MailFeatures out;
  std::string_view rest(h);
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = core::trim_white_space(line.substr(0, colon));
    const std::string_view value = core::trim_white_space(line.substr(colon + 1));
    const std::string lower = ascii_lower(name);
    // Testing for an empty result, not for a first sighting, lets a later From replace an empty
    // one.
    if (lower == "from" && out.from.empty()) {
      out.from = first_chars(value, kFromChars);
    } else if (lower == "subject" && out.subject.empty()) {
      out.subject = first_chars(value, kSubjectChars);
    } else if ((lower == "list-id" || lower == "precedence" || lower == "auto-submitted" ||
                lower == "list-unsubscribe") &&
               out.list_headers.size() < kListHeaders) {
      out.list_headers.emplace_back(std::string(name), first_chars(value, kListValueChars));
    }
  }
  // The cut comes before the decoding: a character split at byte 16384 ends as a replacement
  // character, and since that takes three bytes, the result can be longer than 16384 bytes.
  out.body = core::decode_utf8_lossy(body.substr(0, std::min(body.size(), kBodyBytes)));
  return out;
}

}  // namespace classify

}  // namespace mirvak::msa
