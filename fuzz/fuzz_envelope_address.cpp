// The SMTP mailbox grammar of core/mailbox.hpp on arbitrary text.
//
// Properties: an address the check accepts is 1 to 254 octets of valid
// UTF-8 without any control character (so never CR, LF or NUL), with an
// "@" that is neither first nor last, a local part of at most 64 octets, and
// makes exactly one command line of "RCPT TO:<address>" CR LF; the null
// reverse path is accepted only where allowed, any other reverse path
// exactly as a mailbox; the command-line guard refuses exactly the text
// holding CR, LF or NUL.
#include "core/mailbox.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"

#include <string>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto problem = core::mailbox_problem(text);
  FUZZ_CHECK(core::valid_mailbox(text) == !problem);
  FUZZ_CHECK(!problem || !problem->empty());
  const bool breaks = text.find('\r') != text.npos || text.find('\n') != text.npos || text.find('\0') != text.npos;
  FUZZ_CHECK(core::breaks_command_line(text) == breaks);
  if (!problem) {
    FUZZ_CHECK(!text.empty() && text.size() <= core::kMaxMailbox);
    FUZZ_CHECK(core::is_valid_utf8(text));
    for (unsigned char c : text) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    FUZZ_CHECK(!breaks);
    const auto at = text.rfind('@');
    FUZZ_CHECK(at != text.npos && at > 0 && at + 1 < text.size());
    FUZZ_CHECK(text.find('@') <= core::kMaxLocalPart);
    const std::string line = "RCPT TO:<" + std::string(text) + ">\r\n";
    FUZZ_CHECK(line.find('\n') == line.size() - 1 && line.find('\r') == line.size() - 2);
  }
  FUZZ_CHECK(core::reverse_path_problem(text, true) == (text.empty() ? std::nullopt : problem));
  FUZZ_CHECK(core::reverse_path_problem(text, false) == (text.empty() ? core::mailbox_problem("") : problem));
  return 0;
}
