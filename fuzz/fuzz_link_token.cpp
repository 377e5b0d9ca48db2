// The download token grammar and what a download request carries: the
// token from the path, the password form body, and the stored link record.
//
// Properties: a parsed token is 16 to 64 lower-case ASCII letters and
// digits, parsing it again gives it back, and its link id is stable; a form
// field's value is valid UTF-8 of at most 256 characters; a record that
// reads writes back to JSON that reads as the same record; the Content-
// Disposition made of any file name is one header value (no CR, LF or
// quote inside the name).
#include "fuzz_check.hpp"
#include "links/links.hpp"
#include "links/serve.hpp"

#include "core/unicode.hpp"

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto token = links::Token::parse(text)) {
    const std::string& t = token->text();
    FUZZ_CHECK(t.size() >= 16 && t.size() <= 64);
    for (char c : t) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    auto again = links::Token::parse(t);
    FUZZ_CHECK(again && again->text() == t && again->hash() == token->hash());
  }
  if (auto value = links::form_field(text, "password")) {
    FUZZ_CHECK(core::is_valid_utf8(*value));
    std::size_t n = 0;
    for (std::string_view rest = *value; !rest.empty(); ++n) rest.remove_prefix(core::decode_utf8_one(rest).length);
    FUZZ_CHECK(n <= 256);
  }
  FUZZ_CHECK(core::is_valid_utf8(links::percent_decode(text)));
  const std::string disp = links::disposition(text);
  FUZZ_CHECK(disp.starts_with("attachment; filename=\"") && disp.ends_with("\""));
  const std::string_view inner = std::string_view(disp).substr(22, disp.size() - 23);
  for (unsigned char c : inner) FUZZ_CHECK(c >= 0x20 && c <= 0x7e && c != '"' && c != '\\');
  if (auto record = links::parse_record(text)) {
    auto back = links::parse_record(links::to_json(*record));
    FUZZ_CHECK(back && *back == *record);
  }
  return 0;
}
