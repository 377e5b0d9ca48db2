// The submission path's readers of outside input: the strict From: reader
// on message bytes, and the clamd address and reply parsers.
//
// Properties: a From: address, when one is read, is at most 320 bytes,
// lower-case ASCII letters only, has exactly one "@" with text on both sides,
// and holds no white space or parenthesis; a clamd verdict's signature name
// is non-empty, bounded and free of control characters; a refusal always
// carries a reason.
#include "fuzz_check.hpp"
#include "links/clamd.hpp"
#include "msa/header_from.hpp"

#include <variant>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::as_text(data, size);
  if (auto from = msa::header_from_address(bytes)) {
    FUZZ_CHECK(!from->empty() && from->size() <= 320);
    std::size_t ats = 0;
    for (char c : *from) {
      FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
      FUZZ_CHECK(c != ' ' && c != '\t' && c != '(' && c != ')');
      if (c == '@') ++ats;
    }
    FUZZ_CHECK(ats == 1);
    FUZZ_CHECK(from->front() != '@' && from->back() != '@');
  }
  auto verdict = links::parse_instream_reply(bytes);
  if (verdict) {
    if (const auto* infected = std::get_if<links::Infected>(&*verdict)) {
      FUZZ_CHECK(!infected->signature.empty() && infected->signature.size() <= 256);
      for (unsigned char c : infected->signature) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    }
  } else {
    FUZZ_CHECK(!verdict.error().kind_name().empty());
  }
  if (auto addr = links::ClamdAddr::parse(bytes)) FUZZ_CHECK(!addr->where.empty());
  return 0;
}
