// The load generator's readers of server reply lines on arbitrary bytes.
//
// Properties: an SMTP code is at most 999 and 0 for lines under three
// bytes; a line continues exactly when its fourth byte exists and is not a
// space; an EXISTS size read from a line reads back the same from the
// canonical "* N EXISTS" form; a tagged OK or refusal is only ever found on
// a line that begins with the tag; trimming gives a part of the text with no
// white space at either end.
#include "../app/mirvak-loadgen/replies.hpp"
#include "fuzz_check.hpp"

#include <string>

using namespace mirvak::loadgen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line = mirvak::fuzz::as_text(data, size);
  const auto code = replies::smtp_code(line);
  FUZZ_CHECK(code <= 999);
  if (line.size() < 3) FUZZ_CHECK(code == 0);
  FUZZ_CHECK(replies::smtp_continues(line) == (line.size() > 3 && line[3] != ' '));

  if (auto n = replies::imap_exists(line)) {
    FUZZ_CHECK(line.starts_with("* "));
    const std::string canonical = "* " + std::to_string(*n) + " EXISTS\r\n";
    FUZZ_CHECK(replies::imap_exists(canonical) == n);
  }
  for (std::string_view tag : {"a", "c", "b12"}) {
    if (replies::imap_tagged(line, tag) != replies::Tagged::Other) FUZZ_CHECK(line.starts_with(tag));
  }
  const auto t = replies::trim(line);
  FUZZ_CHECK(t.empty() || (t.front() != ' ' && t.back() != ' ' && t.front() != '\r' && t.back() != '\n'));
  FUZZ_CHECK(t.data() >= line.data() && t.data() + t.size() <= line.data() + line.size());
  return 0;
}
