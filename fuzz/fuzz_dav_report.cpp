// REPORT query bodies through the filter builder (dav/filter.hpp) and the
// filter evaluated over a calendar or card (davd/filter.hpp).
//
// The input is a request body, optionally followed by a line
// "--OBJECT--" and the object text to evaluate the filter against.
//
// Properties: the filter is built deterministically and keeps its limits
// (16 levels, 128 elements, 1024 bytes of match text); a filter that does
// not narrow admits every object; evaluation is deterministic, and text
// that does not parse always matches.
#include <string>

#include "dav/filter.hpp"
#include "davd/filter.hpp"
#include "fuzz_check.hpp"
#include "ical/content.hpp"
#include "ical/tz.hpp"

using namespace mirvak;
using namespace mirvak::dav;

namespace {

constexpr std::string_view kSeparator = "\n--OBJECT--\n";

std::size_t check_comp(const CompFilter& c, std::size_t depth);

std::size_t check_prop(const PropFilter& p, std::size_t depth) {
  FUZZ_CHECK(depth <= kMaxFilterDepth);
  std::size_t n = 1 + p.text_matches.size() + p.params.size();
  for (const auto& t : p.text_matches) FUZZ_CHECK(t.text.size() <= kMaxTextMatchBytes);
  for (const auto& q : p.params)
    if (q.text_match) FUZZ_CHECK(q.text_match->text.size() <= kMaxTextMatchBytes);
  return n;
}

std::size_t check_comp(const CompFilter& c, std::size_t depth) {
  FUZZ_CHECK(depth <= kMaxFilterDepth);
  std::size_t n = 1;
  for (const auto& p : c.props) n += check_prop(p, depth + 1);
  for (const auto& k : c.comps) n += check_comp(k, depth + 1);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  std::string_view object;
  if (auto at = input.find(kSeparator); at != std::string_view::npos) {
    object = input.substr(at + kSeparator.size());
    input = input.substr(0, at);
  }
  auto parsed = parse_request(input);
  auto* req = std::get_if<DavRequest>(&parsed);
  if (!req) return 0;
  auto* query = std::get_if<Query>(req);
  if (!query) return 0;

  auto filter = build_filter(query->filter);
  auto again = build_filter(query->filter);
  FUZZ_CHECK(filter.has_value() == again.has_value());
  if (!filter) {
    FUZZ_CHECK(again.error().message == filter.error().message);
    FUZZ_CHECK(filter.error().kind == DavXmlError::Kind::UnsupportedFilterElement ||
               filter.error().kind == DavXmlError::Kind::UnsupportedCollation ||
               filter.error().kind == DavXmlError::Kind::FilterLimit);
    return 0;
  }
  FUZZ_CHECK(*filter == *again);
  if (query->filter.address_book) FUZZ_CHECK(filter->carddav);
  std::size_t elements = 0;
  for (const auto& c : filter->comps) elements += check_comp(c, 1);
  for (const auto& p : filter->props) elements += check_prop(p, 1);
  FUZZ_CHECK(elements <= kMaxFilterElements);

  std::optional<ical::tz::VTimezone> zone;
  if (query->timezone) zone = ical::tz::sole_zone(*query->timezone);
  const ical::tz::VTimezone* fallback = zone ? &*zone : nullptr;
  const bool hit = davd::filter::matches_in(object, *filter, fallback);
  FUZZ_CHECK(hit == davd::filter::matches_in(object, *filter, fallback));
  if (!filter->is_narrowing()) FUZZ_CHECK(hit);
  if (!ical::parse(object)) FUZZ_CHECK(hit);
  return 0;
}
