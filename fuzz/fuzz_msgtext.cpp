// The message text helpers of core/msgtext.hpp on arbitrary messages: Bcc
// stripping, the Received count of the hop-count loop guard, multipart
// boundaries and address pseudonyms for logs.
//
// Properties: the header block ends at the first empty line, whichever line
// ending it has (a message without one is all header block); stripping keeps
// every byte from that empty line on, leaves no header line that begins with
// "Bcc" and a colon (white space between them or not), and changes nothing
// when done again; the Received count is the number of
// header lines that begin with "Received:"; a boundary never occurs in its
// content; a pseudonymised address keeps its domain.
#include "core/msgtext.hpp"
#include "fuzz_check.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

using namespace mirvak;

namespace {

bool starts_nocase(std::string_view s, std::string_view lower) {
  if (s.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Offset just past the line ending of the header block's last line: the
// start of the first line (lines end at LF) that is empty or holds only a
// CR, the first line included; npos when there is none.
std::size_t header_end(std::string_view m) {
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] != '\n') continue;
    const std::size_t len = i - line_start;
    if (len == 0 || (len == 1 && m[line_start] == '\r')) return line_start;
    line_start = i + 1;
  }
  return std::string_view::npos;
}

std::uint64_t lines_starting(std::string_view block, std::string_view lower) {
  std::uint64_t n = 0;
  std::size_t pos = 0;
  while (pos < block.size()) {
    if (starts_nocase(block.substr(pos), lower)) ++n;
    std::size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return n;
}

// Header lines that begin with "Bcc", optional spaces or tabs, then ":".
std::uint64_t bcc_lines(std::string_view block) {
  std::uint64_t n = 0;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::string_view line = block.substr(pos);
    if (starts_nocase(line, "bcc")) {
      std::size_t i = 3;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i < line.size() && line[i] == ':') ++n;
    }
    std::size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message = fuzz::as_text(data, size);
  const std::size_t end = header_end(message);

  const std::string stripped = core::mime::strip_bcc(message);
  {
    const std::size_t block_end = end == std::string_view::npos ? message.size() : end;
    const std::string_view rest = message.substr(block_end);
    FUZZ_CHECK(std::string_view(stripped).ends_with(rest));
    const std::string_view header =
        std::string_view(stripped).substr(0, stripped.size() - rest.size());
    FUZZ_CHECK(bcc_lines(header) == 0);
    FUZZ_CHECK(header.size() <= block_end);
  }
  // Stripping again changes nothing: only whole header lines go, none of
  // which is empty, so the header block of the result ends at the same
  // empty line.
  FUZZ_CHECK(core::mime::strip_bcc(stripped) == stripped);

  const std::string_view block = end == std::string_view::npos ? message : message.substr(0, end);
  FUZZ_CHECK(core::received::count(message) == lines_starting(block, "received:"));

  FuzzedDataProvider in(data, size);
  const std::string label = in.ConsumeRandomLengthString(12);
  const std::string content = in.ConsumeRemainingBytesAsString();
  const std::string boundary = core::mime::boundary_for(label, content);
  FUZZ_CHECK(content.find(boundary) == std::string::npos);
  FUZZ_CHECK(boundary.starts_with("=-=mirvak-" + label + "-"));

  const std::string shown = core::logsafe::render(content, true);
  FUZZ_CHECK(core::logsafe::render(content, false) == content);
  const std::size_t at = content.rfind('@');
  if (at != std::string::npos && at != 0 && at + 1 != content.size()) {
    FUZZ_CHECK(shown.size() == 8 + content.size() - at);
    FUZZ_CHECK(std::string_view(shown).ends_with(std::string_view(content).substr(at)));
  } else {
    FUZZ_CHECK(shown.size() == 8);
  }
  return 0;
}
