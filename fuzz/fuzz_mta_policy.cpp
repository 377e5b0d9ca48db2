// MTA-STS TXT records and policy files, next-hop texts.
// Properties: a policy that parses has a max age of at most a year, at least
// one MX pattern unless its mode is none, and patterns that are lower-case,
// without a final dot and with "*" only as a leading "*."; each pattern
// matches a host made from it; a record id is 1 to 32 letters or digits; a
// next hop that splits has a port above zero.
#include "fuzz_check.hpp"
#include "mta/policy.hpp"

#include <cctype>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvak::mta;
  const std::string_view text = mirvak::fuzz::as_text(data, size);
  if (auto p = Policy::parse(text)) {
    FUZZ_CHECK(p->max_age <= 31557600);
    FUZZ_CHECK(p->mode == StsMode::None || !p->mx.empty());
    for (const auto& m : p->mx) {
      FUZZ_CHECK(!m.pattern.empty() && m.pattern.back() != '.');
      for (char c : m.pattern) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
      const auto star = m.pattern.find('*');
      FUZZ_CHECK(star == std::string::npos || (star == 0 && m.pattern.size() > 2 && m.pattern[1] == '.' &&
                                               m.pattern.find('*', 1) == std::string::npos));
      const std::string host = star == 0 ? "x" + m.pattern.substr(1) : m.pattern;
      FUZZ_CHECK(m.matches(host) || host.find('.') == 0);
    }
  }
  if (auto id = parse_sts_txt_id(text)) {
    FUZZ_CHECK(!id->empty() && id->size() <= 32);
    for (unsigned char c : *id) FUZZ_CHECK(std::isalnum(c));
  }
  if (auto hp = split_host_port(text)) FUZZ_CHECK(hp->port > 0);
  (void)count_received(text);
  return 0;
}
