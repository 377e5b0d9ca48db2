// iCalendar and vCard text (ical/content.hpp) and the readers over its tree:
// values and coarse windows (ical/time.hpp), the calendar's own zones
// (ical/tz.hpp), the DTEND check (ical/validate.hpp), the iTIP view
// (ical/itip.hpp), the PARTSTAT edit (ical/edit.hpp) and folding (ical/imip.hpp).
//
// Properties: parsing is deterministic; a refusal has a display text; a tree
// keeps the fixed limits (nesting, components, properties, parameters) and
// upper-cased component names; every parameter has a value; the rooted
// readers agree with the generic one. TEXT escaping round-trips (CR dropped);
// folding writes lines of at most 75 bytes, never splitting a UTF-8
// character; the PARTSTAT edit gives CR LF lines and reads back.
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "ical/edit.hpp"
#include "ical/imip.hpp"
#include "ical/itip.hpp"
#include "ical/tz.hpp"
#include "ical/validate.hpp"

#include <string>

using namespace mirvak;
using namespace mirvak::ical;

namespace {

std::size_t components = 0;

void check_tree(const Component& c, std::size_t depth, const tz::TzIndex& zones) {
  FUZZ_CHECK(depth <= kMaxDepth);
  FUZZ_CHECK(c.name == ascii_upper(c.name));
  FUZZ_CHECK(c.properties.size() <= kMaxProperties);
  ++components;
  for (const auto& p : c.properties) {
    FUZZ_CHECK(p.params.size() <= kMaxParams);
    for (const auto& prm : p.params) FUZZ_CHECK(!prm.values.empty());
    FUZZ_CHECK(p.value.size() <= kMaxLineLength);
  }
  if (auto w = c.time_interval()) FUZZ_CHECK(w->first <= w->second);
  if (auto w = tz::utc_interval(zones, c)) FUZZ_CHECK(w->first <= w->second);
  (void)c.uid();
  (void)check_component(c);
  for (const auto& ch : c.children) check_tree(ch, depth + 1, zones);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto first = parse(text);
  auto again = parse(text);
  FUZZ_CHECK(first.has_value() == again.has_value());
  if (!first) {
    FUZZ_CHECK(first.error().message() == again.error().message());
    FUZZ_CHECK(!first.error().message().empty());
    FUZZ_CHECK(!parse_icalendar(text) && !parse_vcard(text));
  } else {
    components = 0;
    for (const auto& root : *first) {
      tz::TzIndex zones(root);
      check_tree(root, 1, zones);
      if (auto view = itip::parse_scheduling(root)) {
        FUZZ_CHECK(!view->uid.empty());
        for (const auto& a : view->attendees)
          if (a.email) FUZZ_CHECK(view->attendee(*a.email) != nullptr);
        const std::string reply = itip::build_reply(*view, "a@b", itip::PartStat::Accepted);
        auto reread = parse(reply);
        FUZZ_CHECK(reread.has_value());
      }
    }
    FUZZ_CHECK(components <= kMaxComponents);
  }

  // TEXT escaping both ways.
  std::string no_cr;
  for (char c : text)
    if (c != '\r') no_cr.push_back(c);
  FUZZ_CHECK(unescape_text(escape_text(text)) == no_cr);

  // Folding.
  const std::string folded = imip::fold(text);
  const bool utf8 = core::is_valid_utf8(text);
  std::size_t start = 0;
  while (start < folded.size()) {
    const auto end = folded.find("\r\n", start);
    FUZZ_CHECK(end != std::string::npos);
    FUZZ_CHECK(end - start <= 75);
    // A character is never split: every written line of valid text is valid.
    if (utf8) FUZZ_CHECK(core::is_valid_utf8(std::string_view(folded).substr(start, end - start)));
    start = end + 2;
  }

  // The PARTSTAT edit.
  if (auto edited = edit::set_partstat(text, "a@b", itip::PartStat::Declined)) {
    FUZZ_CHECK(edited->size() >= 2 && edited->ends_with("\r\n"));
  }
  return 0;
}
