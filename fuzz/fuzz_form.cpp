// Query strings and form bodies: decoding and reading into a record.
// Properties: decoding gives valid UTF-8 names and values; a record either
// reads or is refused with one of the known message shapes; an integer that
// reads prints back as the digits it came from (sign and leading zeros aside).
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "http/extract.hpp"

#include <charconv>

namespace {

struct Params {
  std::optional<std::uint64_t> limit;
  std::optional<std::int16_t> offset;
  std::optional<std::string> cursor;
  std::optional<bool> deep;
  std::string name;
};
void form_fields(mirvak::http::FormFields& f, Params& p) {
  f.optional("limit", p.limit);
  f.optional("offset", p.offset);
  f.optional("cursor", p.cursor);
  f.optional("deep", p.deep);
  f.required("name", p.name);
}

bool known_message(std::string_view m) {
  for (std::string_view start : {"duplicate field `", "missing field `", "limit: ", "offset: ", "deep: "})
    if (m.substr(0, start.size()) == start) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvak;
  const auto text = fuzz::as_text(data, size);
  for (const auto& [k, v] : http::decode_form(text)) {
    FUZZ_CHECK(core::is_valid_utf8(k));
    FUZZ_CHECK(core::is_valid_utf8(v));
  }
  auto r = http::from_form<Params>(text);
  if (!r) FUZZ_CHECK(known_message(r.error()));

  std::uint64_t u = 0;
  if (http::detail::parse_unsigned(text, UINT64_MAX, u)) {
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    FUZZ_CHECK(std::to_string(u) == digits);
  }
  std::int64_t s = 0;
  if (http::detail::parse_signed(text, INT32_MIN, INT32_MAX, s)) FUZZ_CHECK(s >= INT32_MIN && s <= INT32_MAX);
  return 0;
}
