// The upgrade that WebSocketUpgrade::accept puts on its 101 response, as the
// server's WebSocket session reads it back (websocket.cpp).
#pragma once

#include "http/message.hpp"
#include "http/websocket.hpp"

#include <string>

namespace mirvak::http::detail {

class WsUpgradeAction final : public Upgrade {
 public:
  WsOptions options;
  WsSession session;
  std::string protocol;
};

}  // namespace mirvak::http::detail
