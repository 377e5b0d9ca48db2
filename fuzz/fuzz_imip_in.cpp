// Inbound iMIP extraction (smtp/imip_in.hpp) over raw messages.
//
// Properties: extraction is deterministic; a scheduling message carries the
// method of its part, equal to its view's method, a calendar text of at most
// 1 MiB that parses, and a non-empty UID; a refusal has a debug form.
#include "fuzz_check.hpp"
#include "smtp/imip_in.hpp"

using namespace mirvak;
using namespace mirvak::smtp::imip_in;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message = fuzz::as_text(data, size);
  const auto first = extract(message);
  const auto again = extract(message);
  FUZZ_CHECK(first.index() == again.index());
  if (const auto* ok = std::get_if<InboundScheduling>(&first)) {
    FUZZ_CHECK(ok->method == ok->scheduling.method);
    FUZZ_CHECK(ok->calendar.size() <= kMaxCalendarBytes);
    FUZZ_CHECK(!ok->scheduling.uid.empty());
    FUZZ_CHECK(ical::parse(ok->calendar).has_value());
    FUZZ_CHECK(std::get<InboundScheduling>(again).calendar == ok->calendar);
  } else {
    const auto& no = std::get<NotScheduling>(first);
    FUZZ_CHECK(!no.debug().empty());
    FUZZ_CHECK(no.debug() == std::get<NotScheduling>(again).debug());
  }
  return 0;
}
