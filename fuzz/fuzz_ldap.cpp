// LDAP responses and search filters (ldap/ber.hpp, ldap/msg.hpp).
//
// Properties: framing never claims more than the cap allows and agrees with
// the parser on where a message ends; a parsed entry keeps at most the
// attribute and value limits; a filter that parses encodes, and encoding
// with any login value gives one well-framed BER element.
#include "fuzz_check.hpp"
#include "ldap/ber.hpp"
#include "ldap/msg.hpp"

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::as_text(data, size);

  auto len = ldap::message_length(in);
  if (len && len->has_value()) {
    FUZZ_CHECK(**len >= 2 && **len <= ldap::kMaxMessage + 10);
    if (in.size() >= **len) {
      auto m = ldap::parse_response(in.substr(0, **len));
      if (m && m->response.kind == ldap::Response::Kind::SearchEntry) {
        FUZZ_CHECK(m->response.entry.attrs.size() <= ldap::kMaxAttrs);
        for (const auto& [type, values] : m->response.entry.attrs) FUZZ_CHECK(values.size() <= ldap::kMaxValues);
      }
      if (m) (void)m->response.debug();
    }
  }

  if (auto f = ldap::parse_filter(in)) {
    ldap::Writer w;
    f->encode(w, in);
    ldap::Reader r(w.bytes());
    auto element = r.any();
    FUZZ_CHECK(element.has_value() || w.bytes().size() > ldap::kMaxElement);
    if (element) FUZZ_CHECK(r.at_end());
  }
  return 0;
}
