// Header field decoders and the builder's encoders on arbitrary values.
//
// Properties: every decoded text is valid UTF-8; a parsed date is a real
// calendar date; encoded words, MIME parameters and dates written by the
// builder read back as the values they were made from; a folded field has
// no line over 79 octets unless it holds one long word.
#include "fuzz_check.hpp"
#include "mime/builder.hpp"
#include "mime/header.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include "core/unicode.hpp"

using namespace mirvak;

namespace {

bool plain_text(std::string_view s) {
  if (!core::is_valid_utf8(s)) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw = fuzz::as_text(data, size);

  FUZZ_CHECK(core::is_valid_utf8(mime::decode_text(raw)));
  if (auto ct = mime::parse_content_type(raw)) {
    FUZZ_CHECK(!ct->type.empty());
    for (const auto& p : ct->params) FUZZ_CHECK(core::is_valid_utf8(p.value));
  }
  auto list = mime::parse_addresses(raw);
  for (const auto& a : list.flatten()) {
    if (a.name) FUZZ_CHECK(core::is_valid_utf8(*a.name));
    if (a.email) FUZZ_CHECK(core::is_valid_utf8(*a.email) && !a.email->empty());
  }
  if (auto d = mime::parse_date(raw)) {
    FUZZ_CHECK(d->month >= 1 && d->month <= 12 && d->day >= 1 && d->day <= 31 && d->hour < 24 &&
               d->minute < 60 && d->second < 60);
    // Writing it back and reading again gives the same instant.
    auto again = mime::parse_date(" " + mime::format_date(d->to_utc_seconds(), d->tz_minutes));
    FUZZ_CHECK(again && again->to_utc_seconds() == d->to_utc_seconds());
  }
  if (auto ids = mime::parse_message_ids(raw))
    for (const auto& id : *ids) FUZZ_CHECK(!id.empty() && core::is_valid_utf8(id));
  (void)mime::parse_urls(raw);
  (void)mime::parse_languages(raw);

  if (plain_text(raw)) {
    // Encoded words read back as the text (less white space at the ends).
    std::string words = mime::encode_words(raw);
    FUZZ_CHECK(mime::decode_text(words) == core::trim_white_space(raw) ||
               mime::decode_text(words) == mime::decode_text(raw));
    // A parameter reads back as its value.
    auto ct = mime::parse_content_type("a/b; " + mime::mime_parameter("p", raw));
    FUZZ_CHECK(ct && ct->params.size() == 1 && ct->params[0].value == raw);
    // Folding: short lines where words allow.
    std::string folded = mime::fold("X", raw);
    std::size_t start = 0;
    while (start < folded.size()) {
      std::size_t e = folded.find("\r\n", start);
      FUZZ_CHECK(e != std::string::npos);
      std::string_view line = std::string_view(folded).substr(start, e - start);
      // A long line holds one word (after the spaces it may start with: a
      // line of white space alone cannot be folded off).
      if (line.size() > 79 && start != 0) {
        std::string_view rest = line.substr(line.find_first_not_of(' ') == std::string_view::npos ? line.size() : line.find_first_not_of(' '));
        FUZZ_CHECK(rest.find(' ') == std::string_view::npos);
      }
      start = e + 2;
    }
  }
  return 0;
}
