// The ManageSieve command syntax (managesieve/syntax.hpp) on client lines.
//
// Properties: a line tokenize accepts renders back (texts quoted, a literal
// announcement as "{n+}") to a line that tokenizes to the same tokens, and
// only its last token may be a literal announcement; a line without double
// quotes and braces always tokenizes, to its space-separated words; quoted
// texts read back as themselves; an accepted HAVESPACE size prints back as
// its digits; a parser message always makes one NO line whose quoted text
// reads back as the message with its line breaks and NULs made spaces; a
// literal found at the end of a line is the last token of that line; an
// accepted script name fits the name
// rules; is_status accepts only lines that begin (after white space) with
// OK, NO or BYE; nothing crashes on any PLAIN response.
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "managesieve/syntax.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

using namespace mirvak;
using managesieve::Literal;
using managesieve::Tok;

namespace {

std::string render(const std::vector<Tok>& toks) {
  std::string out;
  for (const auto& t : toks) {
    if (!out.empty()) out.push_back(' ');
    if (const auto* text = std::get_if<std::string>(&t))
      out += managesieve::quoted(*text);
    else
      out += "{" + std::to_string(std::get<Literal>(t).size) + "+}";
  }
  return out;
}

void check_tokens(std::string_view line) {
  auto toks = managesieve::tokenize(line);
  if (line.find_first_of("\"{") == std::string_view::npos) {
    FUZZ_CHECK(toks.has_value());
    std::vector<Tok> words;
    std::size_t i = 0;
    while (i < line.size()) {
      if (line[i] == ' ') {
        ++i;
        continue;
      }
      auto end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      words.emplace_back(std::string(line.substr(i, end - i)));
      i = end;
    }
    FUZZ_CHECK(*toks == words);
  }
  if (!toks) return;
  for (std::size_t i = 0; i + 1 < toks->size(); ++i) FUZZ_CHECK(std::holds_alternative<std::string>((*toks)[i]));
  auto again = managesieve::tokenize(render(*toks));
  FUZZ_CHECK(again.has_value() && *again == *toks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  // One command line at a time, as the line reader gives them.
  std::size_t start = 0;
  while (start <= input.size()) {
    auto lf = input.find('\n', start);
    std::string_view line = input.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    check_tokens(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }

  {
    auto back = managesieve::tokenize(managesieve::quoted(input));
    FUZZ_CHECK(back.has_value() && back->size() == 1 && std::get<std::string>(back->front()) == input);
  }

  if (auto n = managesieve::parse_size(input)) {
    std::string_view digits = input.starts_with('+') ? input.substr(1) : input;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    FUZZ_CHECK(std::to_string(*n) == digits);
  }

  {
    const std::string reply = managesieve::parse_error_reply(input, 7);
    FUZZ_CHECK(reply.starts_with("NO \"line 7: ") && reply.ends_with("\"\r\n"));
    const std::string_view text(reply.data() + 3, reply.size() - 5);
    FUZZ_CHECK(text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
    std::string want = "line 7: ";
    for (char c : input) want.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    auto back = managesieve::tokenize(text);
    FUZZ_CHECK(back.has_value() && back->size() == 1 && std::get<std::string>(back->front()) == want);
  }

  if (auto size = managesieve::trailing_literal(input)) {
    const auto open = input.rfind('{');
    FUZZ_CHECK(open != std::string_view::npos && input.ends_with('}'));
    FUZZ_CHECK(open == 0 || input[open - 1] == ' ');
    auto toks = managesieve::tokenize(input.substr(open));
    FUZZ_CHECK(toks && toks->size() == 1 && *toks == std::vector<Tok>{Literal{*size}});
  }

  if (managesieve::valid_name(input)) {
    FUZZ_CHECK(!input.empty() && input.size() <= managesieve::kMaxName);
    FUZZ_CHECK(input.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos);
  }

  if (managesieve::is_status(input)) {
    const std::string up = managesieve::ascii_upper(core::trim_white_space(input));
    FUZZ_CHECK(up.starts_with("OK") || up.starts_with("NO") || up.starts_with("BYE"));
  }

  (void)managesieve::decode_auth_plain(input);
  return 0;
}
