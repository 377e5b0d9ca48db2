// The oversized-attachment walker of submitted messages and the link
// service's multipart/form-data reader: their own header, parameter and
// multipart readers over outside bytes.
// Properties: nothing throws; every chosen part lies inside the message, in
// order, its body after its header block and inside the part; file names are
// valid UTF-8 without control characters, quotes or slashes, 1..128
// characters; a quoted parameter written for any text reads back as that
// text, and a parameter is never found inside another one's name or quoted
// value; form parts' bodies are pieces of the body.
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "links/convert.hpp"
#include "links/create.hpp"

#include <string>

namespace {

using namespace mirvak;

void check_filename(const std::string& name) {
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(core::is_valid_utf8(name));
  std::size_t chars = 0;
  for (unsigned char c : name) {
    if ((c & 0xC0) != 0x80) ++chars;
    FUZZ_CHECK(c >= 0x20 && c != 0x7f && c != '"' && c != '/' && c != '\\');
  }
  FUZZ_CHECK(chars <= 128);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t option = data[0];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);

  if (option & 1) {
    // A message: small thresholds so that small inputs choose parts.
    const std::uint64_t threshold = 1 + (option >> 1) * 7;
    auto got = links::convert::convert_oversized(text, threshold, (option & 0x80) ? 1 : 1u << 30);
    if (const auto* parts = std::get_if<std::vector<links::convert::Oversized>>(&got)) {
      FUZZ_CHECK(!parts->empty());
      std::size_t last_end = 0;
      for (const auto& p : *parts) {
        FUZZ_CHECK(p.part_start >= last_end);
        FUZZ_CHECK(p.part_start <= p.body_start && p.body_start <= p.body_end && p.body_end <= text.size());
        FUZZ_CHECK(p.size == p.body_end - p.body_start);
        check_filename(p.filename);
        last_end = p.body_end;
        (void)links::convert::decode_part(text.substr(p.body_start, p.size), p.encoding);
      }
    }
    // Header values and their parameters.
    if (auto v = links::convert::header_value(text, "content-disposition")) {
      (void)links::convert::param(*v, "filename");
      (void)links::convert::param_ext(*v, "filename");
    }
    check_filename(links::convert::sanitise_filename(text));
  } else if (option & 2) {
    // A parameter value written for the text reads back whole, and decoys in
    // other names or inside quotes are not taken for it.
    const std::string value = "attachment; xname=\"decoy\"; other=" + quoted("; name=decoy") +
                              "; name=" + quoted(text) + "; filename=\"decoy\"";
    auto got = links::convert::param(value, "name");
    FUZZ_CHECK(got && *got == text);
    auto first = links::convert::param(value, "xname");
    FUZZ_CHECK(first && *first == "decoy");
    (void)links::convert::param(text, "name");
    (void)links::convert::param_ext(text, "name");
  } else {
    // A form upload: the boundary from the first line, the rest the body.
    const std::size_t lf = text.find('\n');
    const std::string_view ctype = text.substr(0, lf);
    const std::string_view body = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (auto boundary = links::form_boundary(ctype)) {
      FUZZ_CHECK(!boundary->empty());
      auto parts = links::read_multipart(body, *boundary);
      if (parts)
        for (const auto& p : *parts) FUZZ_CHECK(p.body.size() <= body.size());
    }
  }
  return 0;
}
