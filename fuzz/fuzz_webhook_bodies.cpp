// The webhook admin routes' inputs read before any store or network work:
// the body of POST /webhooks, its subject and event names, the URL's shape
// check and the deliveries' history limit.
//
// Input: one byte choosing the reader, then its text.
//
// Properties: nothing throws; a refused body says why; a body that reads,
// written out again, reads back to the same members; a subject that reads
// prints back as text that reads to the same subject; an event name that
// reads is its kind's wire name; a URL the shape check takes is at most
// 2000 bytes of printable ASCII (nothing a request line or Host header could
// be split by), starts "https://", has no user information, and the HTTP
// client's URL parser reads it as it is sent (without its fragment, its
// port aside) with the same host; a
// history limit is within 1..200.
#include "admin/webhooks/records.hpp"
#include "admin/webhooks/rules.hpp"
#include "adminapi/webhook_routes.hpp"
#include "core/json.hpp"
#include "fuzz_check.hpp"

#include <boost/url/parse.hpp>

#include <string>

using namespace mirvak;
using namespace mirvak::adminapi;

namespace {

void body(std::string_view text) {
  auto b = core::from_json<webhooks_api::CreateEndpointBody>(text);
  if (!b) {
    FUZZ_CHECK(!b.error().to_string().empty());
    return;
  }
  core::JsonWriter w;
  w.begin_object();
  w.member("url", b->url);
  w.member("subject", b->subject);
  w.key("events").begin_array();
  for (const auto& e : b->events) w.string(e);
  w.end_array();
  w.end_object();
  auto back = core::from_json<webhooks_api::CreateEndpointBody>(w.view());
  FUZZ_CHECK(back && back->url == b->url && back->subject == b->subject && back->events == b->events);
  for (const auto& e : b->events)
    if (auto k = admin::webhooks::parse_event(e)) FUZZ_CHECK(admin::webhooks::wire_name(*k) == e);
}

void subject(std::string_view text) {
  auto s = webhooks_api::parse_subject(text);
  if (!s) return;
  auto again = webhooks_api::parse_subject(s->to_string());
  FUZZ_CHECK(again && *again == *s);
}

void url(std::string_view text) {
  auto host = admin::webhooks::check_url_shape(text);
  if (!host) {
    FUZZ_CHECK(!host.error().message().empty());
    return;
  }
  FUZZ_CHECK(text.size() <= admin::webhooks::kMaxUrlBytes && text.starts_with("https://") && !host->empty());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u > 0x20 && u < 0x7f);
  }
  // The port is the exchange's to refuse; without it the client's parser
  // must read the same host.
  const std::string_view rest = text.substr(8);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  FUZZ_CHECK(authority.find('@') == std::string_view::npos);
  std::string_view written_host = authority;
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close))
    written_host = authority.substr(0, colon);
  const std::string_view sent = admin::webhooks::without_fragment(text);
  FUZZ_CHECK(sent.size() >= 8 + authority.size() && text.starts_with(sent));
  const std::string probe = "https://" + std::string(written_host) + std::string(sent.substr(8 + authority.size()));
  auto parsed = boost::urls::parse_absolute_uri(probe);
  FUZZ_CHECK(parsed && !parsed->has_userinfo() && parsed->host_address() == *host);
  // With a port of digits, the URL as written reads the same.
  const std::string_view port = colon != std::string_view::npos && written_host.size() < authority.size()
                                    ? authority.substr(written_host.size() + 1)
                                    : std::string_view();
  if (port.find_first_not_of("0123456789") == std::string_view::npos) {
    auto whole = boost::urls::parse_absolute_uri(sent);
    FUZZ_CHECK(whole && whole->host_address() == *host);
  }
}

void limit(std::string_view text) {
  const auto n = webhooks_api::history_limit(text);
  FUZZ_CHECK(n >= 1 && n <= 200);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: body(text); break;
    case 1: subject(text); break;
    case 2: url(text); break;
    default: limit(text); break;
  }
  return 0;
}
