// GET /jmap/download/{accountId}/{blobId}/{name}: the octets of a stored
// message (its Email id) or of one of its MIME parts (Email id "#" part
// number), for the authenticated account only. The query is ignored.
#pragma once

#include "http/message.hpp"
#include "jmap/jmap.hpp"

#include <boost/asio/awaitable.hpp>

namespace mirvak::jmap {

boost::asio::awaitable<http::Response> download(const JmapState& state, http::Request& request);

}  // namespace mirvak::jmap
