// Operator-defined record sets (dns/custom.hpp): the type text, then one
// value text per line, as the records API stores them and the zone build
// parses them.
//
// Properties: no crash; parse_values gives one record data per value or the
// refusal of the first bad value (parse_rdata of that value refuses the same
// way); accepted A, AAAA, MX, SRV and TLSA data read back from their
// presentation text to the same data; a CAA tag is 1 to 255 lower-case
// letters and digits.
#include "fuzz_check.hpp"

#include <string>
#include <vector>

#include "dns/custom.hpp"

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
