// CalDAV/CardDAV REPORT bodies as a request is read from them (which
// report, its hrefs, sync token, time range) and the client's sync token.
// Properties: nothing throws; a refusal is a 400 or 403 answer; a multiget
// keeps at most 50,000 hrefs; a token written for any counter reads back as
// it, and a token's counter is the digits after its last "/".
#include "davd/report.hpp"
#include "fuzz_check.hpp"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvak;
  if (size < 1) return 0;
  const std::string_view body = fuzz::as_text(data + 1, size - 1);
  const auto kind = (data[0] & 1) ? davd::report::DavKind::AddressBook : davd::report::DavKind::Calendar;
  auto got = davd::report::parse_report(kind, body);
  if (auto* refusal = std::get_if<http::Response>(&got)) {
    FUZZ_CHECK(refusal->status == 400 || refusal->status == 403);
  } else if (auto* multiget = std::get_if<davd::report::MultigetReport>(&std::get<davd::report::ReportRequest>(got))) {
    FUZZ_CHECK(multiget->hrefs.size() <= 50000);
  }
  if (auto counter = davd::report::parse_sync_token(body)) {
    const std::size_t slash = body.rfind('/');
    std::string_view digits = slash == std::string_view::npos ? body : body.substr(slash + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    FUZZ_CHECK(std::to_string(*counter) == digits);
  }
  if (size >= 8) {
    std::uint64_t n;
    std::memcpy(&n, data, 8);
    FUZZ_CHECK(davd::report::parse_sync_token("http://mirvak.test/ns/sync/x/" + std::to_string(n)) == n);
  }
  return 0;
}
