// A listening socket for an address: the one the service manager holds for
// it (net/inherited.hpp), else one bound and listening here.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace mirvak::net {

// Opens `acceptor` (not yet open) on `endpoint`; the error, if any.
boost::system::error_code open_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace mirvak::net
