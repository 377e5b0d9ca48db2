// Removal of Authentication-Results fields that claim this host
// (smtp/screening.hpp) over arbitrary messages.
//
// Properties: the result is never longer than the message; everything from
// the end of the header section on is kept byte for byte; a second pass
// finds nothing more to remove; a message without that field name is never
// changed.
#include <string>

#include "fuzz_check.hpp"
#include "smtp/screening.hpp"

using namespace mirvak;

namespace {

// Where the body starts: after the first empty line (CR LF or LF), or the end.
std::size_t body_start(std::string_view m) {
  std::size_t pos = 0;
  while (pos < m.size()) {
    std::size_t eol = m.find('\n', pos);
    std::size_t next = eol == std::string_view::npos ? m.size() : eol + 1;
    std::string_view line = m.substr(pos, next - pos);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return pos;
    pos = next;
  }
  return m.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message = fuzz::as_text(data, size);
  const auto out = smtp::strip_own_authentication_results(message, "mx.example");
  if (!out) return 0;
  FUZZ_CHECK(out->size() < message.size());
  FUZZ_CHECK(std::string_view(*out).substr(body_start(*out)) == message.substr(body_start(message)));
  FUZZ_CHECK(!smtp::strip_own_authentication_results(*out, "mx.example"));
  std::string lowered(message);
  for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  FUZZ_CHECK(lowered.find("authentication-results") != std::string::npos);
  return 0;
}
