// What a request to switch to WebSocket must hold, and the 101 response that
// takes the switch (the session itself runs in websocket.cpp).
#include "http/websocket.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "http/websocket_internal.hpp"

namespace mirvak::http {

namespace {

// Walks each header line of that name and each comma-separated item in it, so `keep-alive,
// Upgrade` matches the token `upgrade`.
bool has_upgrade_token(const Request& r, std::string_view header, std::string_view token) {
  for (auto v : r.headers.get_all(header))
    for (auto t : core::split_trimmed(v, ',', core::kBlank))
      if (iequals(t, token)) return true;
  return false;
}

}  // namespace

// The first failed check picks the refusal, so the order of the tests decides which status a
// request with several faults gets.
std::expected<WebSocketUpgrade, Response> WebSocketUpgrade::from_request(const Request& request) {
  if (request.method != "GET") return std::unexpected(Response::text(405, "Request method must be `GET`"));
  // Tested before the connection header, which HTTP/2 does not allow; later, such a request would
  // get 400 instead of 426.
  if (request.version == Version::Http2)
    return std::unexpected(Response::text(
        426, "WebSocket request couldn't be upgraded since no upgrade state was present"));
  if (!has_upgrade_token(request, "connection", "upgrade"))
    return std::unexpected(Response::text(400, "Connection header did not include 'upgrade'"));
  auto up = request.headers.get("upgrade");
  // The whole value is compared here, not split into tokens as for the connection header.
  if (!up || !iequals(*up, "websocket"))
    return std::unexpected(Response::text(400, "`Upgrade` header did not include 'websocket'"));
  auto version = request.headers.get("sec-websocket-version");
  if (!version || *version != "13")
    return std::unexpected(Response::text(400, "`Sec-WebSocket-Version` header did not include '13'"));
  if (!request.headers.get("sec-websocket-key"))
    return std::unexpected(Response::text(400, "`Sec-WebSocket-Key` header missing"));
  WebSocketUpgrade u;
  // Repeated header lines add to one list, in order.
  for (auto v : request.headers.get_all("sec-websocket-protocol"))
    for (auto t : core::split_trimmed(v, ',', core::kBlank)) u.offered_.emplace_back(t);
  return u;
}

Response WebSocketUpgrade::accept(WsOptions options, WsSession session) const {
  auto action = std::make_shared<detail::WsUpgradeAction>();
  // The server's order wins: with `{"a", "b"}` here and `b, a` offered, `a` is chosen. Without a
  // match the protocol stays empty and the upgrade still goes ahead.
  for (const auto& mine : options.protocols) {
    bool offered = false;
    for (const auto& t : offered_) offered = offered || t == mine;
    if (offered) {
      action->protocol = mine;
      break;
    }
  }
  // Moved only after the loop, which reads `options.protocols`.
  action->options = std::move(options);
  action->session = std::move(session);
  Response r(101);
  r.upgrade = std::move(action);
  return r;
}

}  // namespace mirvak::http
