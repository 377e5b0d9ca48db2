// The SMTP command grammar (smtp/command.hpp) over arbitrary command lines.
//
// Properties: no path that parses holds a control character (nothing built
// from it can break a header or an envelope line) nor a domain with ";" or
// "="; a MAIL FROM that parses has a path that parses (or is null) and a
// SIZE that prints back to its digits; split_command gives an upper-case
// word and a trimmed argument; decoded PLAIN credentials have a non-empty
// user name.
#include "fuzz_check.hpp"
#include "smtp/command.hpp"

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::string_view line = smtp::strip_crlf(text);
  FUZZ_CHECK(line.size() <= text.size());

  auto [word, arg] = smtp::split_command(line);
  FUZZ_CHECK(word == smtp::ascii_upper(word));
  FUZZ_CHECK(smtp::trim(arg) == arg);

  if (auto p = smtp::parse_path(line)) {
    FUZZ_CHECK(!smtp::has_control_char(p->local) && !smtp::has_control_char(p->domain));
    FUZZ_CHECK(p->null() || (!p->local.empty() && !p->domain.empty()));
    FUZZ_CHECK(p->domain.find_first_of(";=") == std::string::npos);
  }
  auto mail = smtp::parse_mail_from(arg);
  if (auto* m = std::get_if<smtp::MailFrom>(&mail)) {
    FUZZ_CHECK(m->path.empty() || smtp::parse_path(m->path).has_value());
    FUZZ_CHECK(!smtp::has_control_char(m->path));
  } else {
    const auto& reply = std::get<std::string>(mail);
    FUZZ_CHECK(reply.size() > 4 && (reply[0] == '5'));
  }
  if (auto b = smtp::parse_bdat(arg)) {
    FUZZ_CHECK(smtp::parse_u64(std::to_string(b->size)) == b->size);
  }
  if (auto plain = smtp::decode_auth_plain(arg)) FUZZ_CHECK(!plain->first.empty());
  return 0;
}
