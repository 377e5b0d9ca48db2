#include "http/server_internal.hpp"

namespace mirvak::http {

boost::asio::awaitable<void> serve_http2(Server::State&, TlsStream& stream, ConnControl&,
                                         std::shared_ptr<const ConnectionInfo>) {
  boost::beast::get_lowest_layer(stream).close();
  co_return;
}

}  // namespace mirvak::http
