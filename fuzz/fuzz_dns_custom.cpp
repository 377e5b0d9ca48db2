// Operator-defined record sets (dns/custom.hpp): the type text, then one
// value text per line, as the records API stores them and the zone build
// parses them.
//
// Properties: no crash; parse_values gives one record data per value or the
// refusal of the first bad value (parse_rdata of that value refuses the same
// way); accepted A, AAAA, MX, SRV and TLSA data read back from their
// presentation text to the same data; a CAA tag is 1 to 255 lower-case
// letters and digits. The same set proposed for a zone: a set validation
// accepts lies inside the zone under a host name, holds no control
// character, and its stored form (the presentation of each record) reads
// back to the same data, as the zone build reloads it.
#include "fuzz_check.hpp"

#include <string>
#include <vector>

#include "dns/custom.hpp"
#include "dns/generate.hpp"

using namespace mirvak::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = mirvak::fuzz::as_text(data, size);
  const auto nl = in.find('\n');
  const std::string type(in.substr(0, nl));
  std::vector<std::string> values;
  if (nl != std::string_view::npos) {
    std::string_view rest = in.substr(nl + 1);
    while (true) {
      const auto e = rest.find('\n');
      values.emplace_back(rest.substr(0, e));
      if (e == std::string_view::npos) break;
      rest = rest.substr(e + 1);
    }
  }
  static const Zone managed = [] {
    MailPlane plane;
    plane.mail_host = Name::make("mail.example.org");
    plane.name_servers = {Name::make("ns1.example.org")};
    plane.hostmaster = "hostmaster@example.org";
    plane.dmarc_rua = "postmaster@example.org";
    return generate::generate_zone("example.org", plane);
  }();
  const Name apex = Name::make("example.org");
  if (auto set = custom::validate(apex, managed, {}, "www.example.org", type, 300, values)) {
    // Each value once: a value repeated (in any spelling) is taken once.
    FUZZ_CHECK(set->rdata.size() <= values.size() && !set->rdata.empty() && set->name.text == "www.example.org");
    for (std::size_t i = 0; i < set->rdata.size(); ++i)
      for (std::size_t j = i + 1; j < set->rdata.size(); ++j) FUZZ_CHECK(!(set->rdata[i] == set->rdata[j]));
    FUZZ_CHECK(custom::wire_bytes(*set) <= custom::kMaxSetWireBytes);
    for (const auto& v : values)
      for (unsigned char c : v) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    std::vector<std::string> stored;
    for (const auto& r : set->rdata) stored.push_back(r.presentation());
    auto reloaded = custom::parse_values(set->rtype, stored);
    FUZZ_CHECK(reloaded.has_value() && *reloaded == set->rdata);
  }
  auto parsed = custom::parse_values(type, values);
  if (!parsed) return 0;
  FUZZ_CHECK(parsed->size() == values.size());
  for (const auto& r : *parsed) {
    const std::string t(r.rtype());
    if (t == "A" || t == "AAAA" || t == "MX" || t == "SRV" || t == "TLSA") {
      auto back = custom::parse_rdata(t, r.presentation());
      FUZZ_CHECK(back.has_value() && *back == r);
    }
    if (const auto* caa = r.get<Rdata::Caa>()) {
      FUZZ_CHECK(!caa->tag.empty() && caa->tag.size() <= 255);
      for (char c : caa->tag) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    }
  }
  return 0;
}
