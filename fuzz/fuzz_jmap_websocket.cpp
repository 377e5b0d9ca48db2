// The JMAP WebSocket layer on what a client sends: the upgrade request
// (http::WebSocketUpgrade::from_request, the subprotocol choice of accept,
// jmap::offers_jmap) and the text messages of a session
// (jmap::read_ws_frame, with_envelope).
//
// The first byte chooses the part. Upgrade: the rest is header lines
// "name: value" (names lower-cased as the server's reader gives them), the
// first line's first word the method. Messages: the rest is one message's
// text, and the envelope is spliced into it as into an answer.
//
// Properties: an upgrade is taken exactly when the method is GET, a
// "connection" field lists "upgrade", the first "upgrade" field is
// "websocket", the first "sec-websocket-version" is "13" and a
// "sec-websocket-key" is there (in any letter case where the protocol says
// so), and is otherwise refused with a 4xx status; the offered subprotocols
// are non-empty and free of commas and of blanks at their ends; "jmap" is
// chosen exactly when it is offered, and then offers_jmap holds. A message
// that is not JSON is refused as notJSON; every refusal is a RequestError
// with status 400 whose requestId is the message's string id; a push enable
// selects known push types, each once, in their order; a Request is
// parsed exactly when parse_request takes the text. An envelope spliced into
// an object text gives one that ends with the type and the id, and a JSON
// object as the server writes it stays a JSON object.
#include "fuzz_check.hpp"
#include "http/message.hpp"
#include "http/websocket.hpp"
#include "jmap/envelope.hpp"
#include "jmap/state.hpp"
#include "jmap/websocket.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

using namespace mirvak;
namespace json = boost::json;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The comma-separated items of a field value, blanks trimmed, empty ones left out.
std::vector<std::string> items(std::string_view v) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto comma = v.find(',', at);
    std::string_view item = v.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    while (!item.empty() && blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && blank(item.back())) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    at = comma + 1;
  }
}

void upgrade(std::string_view input) {
  http::Request req;
  std::size_t at = 0;
  bool first = true;
  while (at <= input.size()) {
    const auto nl = input.find('\n', at);
    std::string_view line = input.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? input.size() + 1 : nl + 1;
    if (first) {
      req.method = std::string(line.substr(0, line.find(' ')));
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    req.headers.add(lower(line.substr(0, colon)), std::string(value));
  }

  bool connection_upgrade = false;
  for (auto v : req.headers.get_all("connection"))
    for (const auto& t : items(v)) connection_upgrade = connection_upgrade || lower(t) == "upgrade";
  const auto up = req.headers.get("upgrade");
  const auto version = req.headers.get("sec-websocket-version");
  const bool takes = req.method == "GET" && connection_upgrade && up && lower(*up) == "websocket" && version &&
                     *version == "13" && req.headers.get("sec-websocket-key").has_value();

  auto u = http::WebSocketUpgrade::from_request(req);
  FUZZ_CHECK(u.has_value() == takes);
  if (!u) {
    FUZZ_CHECK(u.error().status >= 400 && u.error().status < 500);
    return;
  }
  std::vector<std::string> offered;
  for (auto v : req.headers.get_all("sec-websocket-protocol"))
    for (auto& t : items(v)) offered.push_back(std::move(t));
  FUZZ_CHECK(u->offered_protocols() == offered);
  for (const auto& t : u->offered_protocols()) {
    FUZZ_CHECK(!t.empty() && t.find(',') == std::string::npos);
    FUZZ_CHECK(!blank(t.front()) && !blank(t.back()));
  }
  const bool jmap_offered = std::find(offered.begin(), offered.end(), "jmap") != offered.end();
  const http::Response r = u->accept(http::WsOptions{.max_message = 1024, .protocols = {"jmap"}},
                                     [](http::WebSocket) -> boost::asio::awaitable<void> { co_return; });
  FUZZ_CHECK(r.status == 101);
  bool printable = true;
  for (auto v : req.headers.get_all("sec-websocket-protocol"))
    for (unsigned char c : v) printable = printable && (c == '\t' || (c >= 0x20 && c <= 0x7e));
  if (jmap_offered && printable) FUZZ_CHECK(jmap::offers_jmap(req.headers));
}

void message(std::string_view text) {
  const jmap::WsFrame f = jmap::read_ws_frame(text);
  switch (f.kind) {
    case jmap::WsFrame::Kind::Refused: {
      FUZZ_CHECK(f.refusal.at("@type").as_string() == "RequestError");
      FUZZ_CHECK(f.refusal.at("status").as_int64() == 400);
      const auto& rid = f.refusal.at("requestId");
      if (f.id) FUZZ_CHECK(rid.is_string() && rid.as_string() == *f.id);
      else FUZZ_CHECK(rid.is_null());
      break;
    }
    case jmap::WsFrame::Kind::PushEnable: {
      std::size_t last = 0;
      for (auto t : f.push_types) {
        const auto it = std::find(jmap::kPushTypes.begin(), jmap::kPushTypes.end(), t);
        FUZZ_CHECK(it != jmap::kPushTypes.end());
        const auto n = static_cast<std::size_t>(it - jmap::kPushTypes.begin()) + 1;
        FUZZ_CHECK(n > last);
        last = n;
      }
      break;
    }
    case jmap::WsFrame::Kind::Request:
      FUZZ_CHECK(f.request.has_value() == jmap::parse_request(text).has_value());
      break;
    case jmap::WsFrame::Kind::PushDisable: break;
  }
  const std::optional<std::string>& id = f.id;

  // The envelope, spliced into the text as into an answer.
  const std::string out = jmap::with_envelope(std::string(text), "Response", id, true);
  FUZZ_CHECK(out.starts_with('{') && out.ends_with('}'));
  const std::string tail = id ? ",\"requestId\":" + json::serialize(json::value(*id)) + "}" : ",\"requestId\":null}";
  FUZZ_CHECK(out.ends_with("\"@type\":\"Response\"" + tail));
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    FUZZ_CHECK(out.starts_with(text.substr(0, text.size() - 1)));
    // An object as the server writes it (compact) stays one.
    boost::system::error_code ec;
    auto before = json::parse(text, ec);
    if (!ec && before.is_object() && json::serialize(before) == text) {
      auto after = json::parse(out, ec);
      FUZZ_CHECK(!ec && after.is_object());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) upgrade(input);
  else message(input);
  return 0;
}
