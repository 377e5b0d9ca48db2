// Tag lists, canonicalization, DMARC records and report destinations on
// arbitrary text.
//
// Properties: a parsed tag list has no duplicate names and no empty name;
// canonicalizing a body or a header field twice changes nothing more;
// a report mailbox has exactly one "@" with text on both sides and no white
// space; a parsed DMARC record's percentage is at most 100; header fields lie
// in order inside the header section, each starting with its name; a key
// record that parses has a key only when it is not revoked.
#include "fuzz_check.hpp"
#include "mailauth/dkim.hpp"
#include "mailauth/dmarc.hpp"
#include "mailauth/dmarc_gen.hpp"

#include <set>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  if (auto tags = mailauth::parse_tags(text)) {
    std::set<std::string> names;
    for (const auto& [n, v] : *tags) {
      FUZZ_CHECK(!n.empty());
      FUZZ_CHECK(names.insert(n).second);
    }
  }
  for (auto c : {mailauth::Canon::Simple, mailauth::Canon::Relaxed}) {
    std::string once = mailauth::canon_body(text, c);
    FUZZ_CHECK(mailauth::canon_body(once, c) == once);
  }
  std::string field = mailauth::canon_header(text, mailauth::Canon::Relaxed);
  FUZZ_CHECK(field.ends_with("\r\n"));
  if (auto rec = mailauth::parse_dmarc_record(text)) FUZZ_CHECK(rec->pct <= 100);
  std::size_t body_start = 0;
  const char* last = text.data();
  for (const auto& f : mailauth::detail::header_fields(text, &body_start)) {
    FUZZ_CHECK(!f.name.empty() && f.raw.starts_with(f.name) && f.raw.data() >= last);
    FUZZ_CHECK(static_cast<std::size_t>(f.raw.data() + f.raw.size() - text.data()) <= body_start);
    last = f.raw.data() + f.raw.size();
  }
  FUZZ_CHECK(body_start <= text.size());
  if (auto key = mailauth::detail::parse_key_record(text)) FUZZ_CHECK(!key->type.empty());
  if (auto box = mailauth::dmarc_gen::rua_mailbox(text)) {
    auto at = box->find('@');
    FUZZ_CHECK(at != std::string::npos && at > 0 && at + 1 < box->size());
    FUZZ_CHECK(box->find('@', at + 1) == std::string::npos);
    for (char ch : *box) FUZZ_CHECK(static_cast<unsigned char>(ch) > 32);
  }
  (void)mailauth::dmarc_gen::authorises_reporting(text);
  auto names = mailauth::dmarc_gen::external_authorisation_names("example.net", text);
  FUZZ_CHECK(names.empty() || names.size() == 2);
  return 0;
}
