// What a CalDAV/CardDAV client sends besides REPORT bodies: the VFREEBUSY
// query POSTed to its schedule outbox, the conditional headers of a write
// (If-Match, If-None-Match) and property names. Properties: nothing throws;
// a query that reads names the asker as organizer, 1..20 recipients and a
// range whose start is before its end; a condition's entity tag is neither
// empty, "*" nor quoted at its ends; a condition written for any entity tag
// of visible characters reads back as that tag; a "{ns}name" key splits
// back into the namespace and name it was made of.
#include "davd/errors.hpp"
#include "davd/freebusy.hpp"
#include "davd/propfind.hpp"
#include "fuzz_check.hpp"
#include "http/message.hpp"
#include "ical/content.hpp"

#include <string>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto roots = ical::parse(text); roots && !roots->empty()) {
    auto got = davd::freebusy::parse_request(roots->front(), " Alice@Example.test ");
    if (auto* q = std::get_if<davd::freebusy::FreeBusyRequest>(&got)) {
      FUZZ_CHECK(!q->recipients.empty() && q->recipients.size() <= davd::freebusy::kMaxRecipients);
      FUZZ_CHECK(q->start < q->end);
      FUZZ_CHECK(q->organizer == "alice@example.test");
    } else {
      FUZZ_CHECK(davd::freebusy::to_string(std::get<davd::freebusy::ParseError>(got)) != nullptr);
    }
  }

  for (const char* name : {"If-Match", "If-None-Match"}) {
    http::Headers h;
    h.set(name, std::string(text));
    const auto c = davd::condition_of(h);
    if (c.kind == store::dav::WriteCondition::Kind::IfMatch) {
      FUZZ_CHECK(!c.etag.empty() && c.etag != "*" && c.etag.front() != '"' && c.etag.back() != '"');
    }
  }
  bool visible = !text.empty();
  for (unsigned char c : text) visible = visible && c > 0x20 && c < 0x7f && c != '"';
  if (visible && text != "*" && !text.starts_with("W/")) {
    http::Headers h;
    h.set("If-Match", "\"" + std::string(text) + "\"");
    const auto c = davd::condition_of(h);
    FUZZ_CHECK(c.kind == store::dav::WriteCondition::Kind::IfMatch && c.etag == text);
  }

  (void)davd::split_prop_key(text);
  const std::size_t brace = text.find('}');
  const std::string ns(text.substr(0, brace));
  const std::string local(brace == std::string_view::npos ? std::string_view() : text.substr(brace + 1));
  auto split = davd::split_prop_key("{" + ns + "}" + local);
  FUZZ_CHECK(split && split->first == ns && split->second == local);
  return 0;
}
