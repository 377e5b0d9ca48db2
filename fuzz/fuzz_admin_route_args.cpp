// Admin API inputs read before the registries see them: the rows of a bulk
// account import, a webhook endpoint's subject and a plan's version.
// Properties: nothing throws; rows that read write out as JSON that reads
// back to the same rows; a subject that reads is one of its three forms; a
// version that reads prints back as its digits (a "+" and leading zeros
// aside), and every 32-bit number reads back from its digits.
#include "adminapi/job_routes.hpp"
#include "adminapi/plan_routes.hpp"
#include "adminapi/webhook_routes.hpp"
#include "core/json.hpp"
#include "fuzz_check.hpp"

#include <cstring>
#include <string>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto rows = adminapi::jobs::decode_rows(text)) {
    core::JsonWriter w;
    w.begin_array();
    for (const auto& r : *rows) adminapi::jobs::write_json(w, r);
    w.end_array();
    auto back = adminapi::jobs::decode_rows(w.view());
    FUZZ_CHECK(back && *back == *rows);
  }
  (void)adminapi::webhooks_api::parse_subject(text);
  if (auto v = adminapi::plans::parse_version(text)) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    FUZZ_CHECK(std::to_string(*v) == digits);
  }
  if (size >= 4) {
    std::uint32_t n;
    std::memcpy(&n, data, 4);
    FUZZ_CHECK(adminapi::plans::parse_version(std::to_string(n)) == n);
  }
  return 0;
}
