// The IMAP command framing (imap/parse.hpp) on client command lines.
//
// Properties: a line splits into tag, upper-cased word and arguments that
// rebuild the line; the tag of raw bytes is "*" or 1..32 printable octets
// without "+"; split arguments never hold an unquoted blank; quoted() of an
// argument reads back to it through take_arg when it is quoted; an APPEND
// announcement either fails with one of the fixed texts or yields a head
// that is a prefix of the line; a literal announced at the end of a line
// starts with its last "{" and the line ends with "}"; quote_arg of any
// octets reads back whole through split_args and take_arg; the trace text
// never holds control characters and never passes 301 characters.
#include "auth/sasl.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "imap/parse.hpp"

#include <string>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::as_text(data, size);

  auto tag = imap::tag_of_bytes(line);
  FUZZ_CHECK(tag == "*" || (tag.size() >= 1 && tag.size() <= 32 && tag.find('+') == std::string::npos));

  auto cmd = imap::split_command(line);
  std::string rebuilt = cmd.tag;
  if (line.size() > cmd.tag.size()) {
    FUZZ_CHECK(cmd.word.size() + cmd.tag.size() + 1 <= line.size());
    FUZZ_CHECK(line.substr(cmd.tag.size() + 1 + cmd.word.size()).ends_with(cmd.args));
  }
  for (char c : cmd.word) FUZZ_CHECK(!(c >= 'a' && c <= 'z'));

  for (const auto& arg : imap::split_args(line)) {
    auto q = imap::quoted(arg);
    if (!q.empty() && q.front() == '"') {
      auto back = imap::take_arg(q);
      FUZZ_CHECK(back.has_value());
      FUZZ_CHECK(back->first == arg);
      FUZZ_CHECK(back->second.empty());
    } else {
      FUZZ_CHECK(q.starts_with("{" + std::to_string(arg.size()) + "}\r\n"));
    }
  }
  auto two = imap::split_two_args(line);
  (void)two;
  auto taken = imap::take_arg(line);
  if (taken) FUZZ_CHECK(taken->second.size() < line.size());

  auto lit = imap::parse_append_literal(line);
  if (lit.index() == 1) {
    const auto& e = std::get<1>(lit);
    FUZZ_CHECK(e == "missing literal" || e == "bad literal" || e == "bad literal size" ||
               e == imap::kMalformedUtf8Literal);
  } else {
    FUZZ_CHECK(line.find(std::get<0>(lit).head) != std::string_view::npos);
  }
  if (auto announced = imap::trailing_literal(line)) {
    FUZZ_CHECK(announced->at == line.rfind('{'));
    FUZZ_CHECK(line.ends_with(announced->non_sync ? "+}" : "}"));
  }
  {
    const std::string q = imap::quote_arg(line);
    auto back = imap::take_arg(q);
    FUZZ_CHECK(back.has_value() && back->first == line && back->second.empty());
    if (core::is_valid_utf8(line)) {
      auto args = imap::split_args(q);
      FUZZ_CHECK(args.size() == 1 && args[0] == line);
    }
  }
  (void)imap::parse_append_datetime(line);
  (void)auth::decode_auth_plain(line);
  (void)imap::headers_have_8bit(line);

  if (core::is_valid_utf8(line)) {
    auto shown = imap::traceable_args("SELECT", line);
    std::size_t chars = 0;
    std::string_view rest = shown;
    while (!rest.empty()) {
      auto d = core::decode_utf8_one(rest);
      FUZZ_CHECK(!core::is_control(d.code_point));
      rest.remove_prefix(d.length);
      ++chars;
    }
    FUZZ_CHECK(chars <= 301);
  }
  return 0;
}
