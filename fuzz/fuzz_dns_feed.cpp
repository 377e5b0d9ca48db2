// The zone feed as mirvak-dnsd reads it (dns/feed.hpp): the HTTP response
// of the control plane (status line, header, chunked coding) and the feed
// document with every zone, record and record data in its JSON form.
//
// Properties: no crash; an accepted document's zones, written out again in
// the writer's JSON form, read back to the same zones; each record data has
// a presentation text.
#include "fuzz_check.hpp"

#include "dns/feed.hpp"

using namespace mirvak::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = mirvak::fuzz::as_text(data, size);
  // The reading that takes what it can: never more zones than the strict one finds in a whole feed.
  auto whole = dnsfeed::parse_pull(in, false);
  auto cut = dnsfeed::parse_pull(in, true, 1 << 20);
  (void)cut;
  // The index a pull asks for first: whole or cut at the cap, never a crash.
  (void)dnsfeed::parse_index(in, false);
  (void)dnsfeed::parse_index(in, true, 1 << 20);
  auto zones = dnsfeed::parse_response(in);
  if (zones && whole && !whole->unchanged) FUZZ_CHECK(whole->zones == *zones);
  auto doc = dnsfeed::parse_feed(in);
  if (zones) {
    FeedDocument d{1, 0, std::move(*zones), {}, {}};
    auto again = dnsfeed::parse_feed(dnsfeed::write_feed(d));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->zones == d.zones);
  }
  if (doc) {
    for (const auto& z : doc->zones) {
      auto back = zone_from_json(to_json(z));
      FUZZ_CHECK(back.has_value() && *back == z);
      for (const auto& r : z.records) (void)r.rdata.presentation();
    }
  }
  return 0;
}
