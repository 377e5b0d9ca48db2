// UTF-8 decoding (core/unicode.hpp): lossy decoding, validation, one-step
// decoding, white space trimming and splitting, lower-casing.
//
// Properties: lossy output is always valid UTF-8 and valid input comes back
// unchanged (so lossy decoding is idempotent); stepping with decode_utf8_one
// covers the text exactly, finds an invalid step exactly when the text is not
// valid, and spells the same text as the lossy decoder; trimming and
// splitting return pieces of the text without white space at their ends.
#include "core/unicode.hpp"
#include "fuzz_check.hpp"

#include <string>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool valid = core::is_valid_utf8(text);

  const std::string lossy = core::decode_utf8_lossy(text);
  FUZZ_CHECK(core::is_valid_utf8(lossy));
  if (valid) FUZZ_CHECK(lossy == text);
  FUZZ_CHECK(core::decode_utf8_lossy(lossy) == lossy);

  std::string stepped;
  bool any_invalid = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    core::Utf8Decoded d = core::decode_utf8_one(rest);
    FUZZ_CHECK(d.length >= 1 && d.length <= 4 && d.length <= rest.size());
    if (d.valid) {
      FUZZ_CHECK(core::is_valid_utf8(rest.substr(0, d.length)));
      FUZZ_CHECK(d.code_point <= 0x10FFFF && (d.code_point < 0xD800 || d.code_point > 0xDFFF));
    } else {
      FUZZ_CHECK(d.code_point == 0xFFFD);
      any_invalid = true;
    }
    core::append_utf8(stepped, d.code_point);
    rest.remove_prefix(d.length);
  }
  FUZZ_CHECK(any_invalid == !valid);
  FUZZ_CHECK(stepped == lossy);

  const std::string_view trimmed = core::trim_white_space(text);
  FUZZ_CHECK(trimmed.empty() || (trimmed.data() >= text.data() &&
                                 trimmed.data() + trimmed.size() <= text.data() + text.size()));
  if (!trimmed.empty()) {
    FUZZ_CHECK(!core::is_white_space(core::decode_utf8_one(trimmed).code_point));
  }
  for (std::string_view piece : core::split_white_space(text)) {
    FUZZ_CHECK(!piece.empty());
    FUZZ_CHECK(core::trim_white_space(piece).size() == piece.size());
  }

  const std::string lower = core::to_lower_full(text);
  if (valid) FUZZ_CHECK(core::is_valid_utf8(lower));
  return 0;
}
