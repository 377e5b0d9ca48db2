// Hex and base64 decoding (core/bytes.hpp) and the fixed-width readers.
//
// Properties: the decoders are strict, so whatever decodes re-encodes to the
// very text (hex compared in lower case); encoding any bytes decodes back to
// them; the big- and little-endian readers agree with the writers.
#include "core/bytes.hpp"
#include "fuzz_check.hpp"
#include "core/text.hpp"

#include <string>

using namespace mirvak;

namespace {

using core::ascii_lower;
void base64_round_trip(std::string_view text, core::Base64 alphabet, core::Padding padding) {
  if (auto bytes = core::base64_decode(text, alphabet, padding)) {
    FUZZ_CHECK(core::base64_encode(*bytes, alphabet, padding) == text);
  }
  // The input as bytes: encodes, and decodes back.
  auto encoded = core::base64_encode(text, alphabet, padding);
  auto decoded = core::base64_decode(encoded, alphabet, padding);
  FUZZ_CHECK(decoded.has_value() && *decoded == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto bytes = core::hex_decode(text)) {
    FUZZ_CHECK(core::hex_encode(*bytes) == ascii_lower(text));
  }
  auto hex = core::hex_decode(core::hex_encode(text));
  FUZZ_CHECK(hex.has_value() && *hex == text);

  for (auto alphabet : {core::Base64::Standard, core::Base64::Url})
    for (auto padding : {core::Padding::With, core::Padding::Without})
      base64_round_trip(text, alphabet, padding);

  if (auto v = core::get_be64(text)) FUZZ_CHECK(core::be64(*v) == text.substr(0, 8));
  if (auto v = core::get_be32(text)) FUZZ_CHECK(core::be32(*v) == text.substr(0, 4));
  if (auto v = core::get_le64(text)) FUZZ_CHECK(core::le64(*v) == text.substr(0, 8));
  if (auto v = core::get_be16(text)) {
    std::string out;
    core::put_be16(out, *v);
    FUZZ_CHECK(out == text.substr(0, 2));
  }
  if (auto v = core::get_le32(text)) {
    std::string out;
    core::put_le32(out, *v);
    FUZZ_CHECK(out == text.substr(0, 4));
  }
  const std::uint64_t counter = core::le_counter(text);
  if (text.size() >= 8) FUZZ_CHECK(counter == *core::get_le64(text));
  return 0;
}
