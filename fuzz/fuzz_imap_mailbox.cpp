// Mailbox names and mailbox-command arguments (imap/mailbox_name.hpp,
// imap/mailbox_args.hpp) on client text.
//
// Properties: a decoded modified UTF-7 name is valid UTF-8 without NUL and
// encodes to a form that decodes back to it; the encoding of any UTF-8
// text without NUL is printable ASCII and decodes back to the text; the
// LIST matcher agrees with a plain table-driven matcher whenever it stays
// under its step cap (checked on short inputs), and always ends; the LIST,
// STATUS and CREATE argument parsers end with a request or an error text.
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "imap/mailbox_args.hpp"
#include "imap/mailbox_name.hpp"

#include <string>
#include <vector>

using namespace mirvak;

namespace {

// Whole-string wildcard match by dynamic programming over (pattern, name)
// positions: the reference the backtracking matcher must agree with.
bool reference_match(std::string_view p, std::string_view n) {
  std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(n.size() + 1, 0));
  m[p.size()][n.size()] = 1;
  for (std::size_t i = p.size(); i-- > 0;) {
    for (std::size_t j = n.size() + 1; j-- > 0;) {
      if (p[i] == '*') {
        m[i][j] = m[i + 1][j] || (j < n.size() && m[i][j + 1]);
      } else if (p[i] == '%') {
        m[i][j] = m[i + 1][j] || (j < n.size() && n[j] != '/' && m[i][j + 1]);
      } else {
        m[i][j] = j < n.size() && p[i] == n[j] && m[i + 1][j + 1];
      }
    }
  }
  return m[0][0] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto decoded = imap::decode_mailbox_utf7(text)) {
    FUZZ_CHECK(core::is_valid_utf8(*decoded));
    FUZZ_CHECK(decoded->find('\0') == std::string::npos);
    auto again = imap::decode_mailbox_utf7(imap::encode_mailbox_utf7(*decoded));
    FUZZ_CHECK(again && *again == *decoded);
  }
  if (core::is_valid_utf8(text) && text.find('\0') == std::string_view::npos) {
    auto wire = imap::encode_mailbox_utf7(text);
    for (unsigned char c : wire) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
    auto back = imap::decode_mailbox_utf7(wire);
    FUZZ_CHECK(back && *back == text);
  }

  // Pattern and name: the text split at its first newline.
  auto nl = text.find('\n');
  std::string_view pattern = text.substr(0, nl);
  std::string_view name = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  bool got = imap::list_matches(pattern, name);
  if (pattern.size() <= 12 && name.size() <= 24) FUZZ_CHECK(got == reference_match(pattern, name));
  if (got && pattern.size() * name.size() <= 65536) FUZZ_CHECK(reference_match(pattern, name));
  (void)imap::list_name_matches(pattern, name);

  auto list = imap::parse_list_command(text);
  if (list.index() == 0) FUZZ_CHECK(!std::get<0>(list).patterns.empty());
  auto status = imap::parse_status_request(text);
  if (status.index() == 0) FUZZ_CHECK(!std::get<0>(status).items.empty() && !std::get<0>(status).mailbox.empty());
  auto create = imap::parse_create_args(text);
  if (create.index() == 0) (void)imap::role_for_use_attribute(std::get<0>(create).uses.empty() ? "" : std::get<0>(create).uses[0]);
  return 0;
}
