// The method handlers behind `dispatch`, shared inside the DAV server. Each
// runs after authentication and confinement: the Principal is the caller
// and every URL names the caller's own account.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "davd/server.hpp"

namespace mirvak::davd {

// A plain-text answer ("text/plain; charset=utf-8").
http::Response plain(unsigned status, std::string_view text);

// Whether the body counts as none: empty or only TAB, LF, FF, CR and SPACE.
bool blank_body(std::string_view body);

boost::asio::awaitable<http::Response> put_object(const DavState& state, const Principal& caller,
                                                  const dav::DavUrl& url, const http::Headers& headers,
                                                  std::string body);
boost::asio::awaitable<http::Response> propfind(const DavState& state, const Principal& caller,
                                                const dav::DavUrl& url, const http::Headers& headers,
                                                std::string_view body);
boost::asio::awaitable<http::Response> proppatch(const DavState& state, const Principal& caller,
                                                 const dav::DavUrl& url, std::string_view body);
// REPORT (free/busy aside) from the store; the schedule outbox's POST
// answers 501 until it is served.
boost::asio::awaitable<http::Response> report_request(const DavState& state, const Principal& caller,
                                                      const dav::DavUrl& url, std::string_view body);
boost::asio::awaitable<http::Response> post(const DavState& state, const Principal& caller,
                                            const dav::DavUrl& url, std::string_view body);

}  // namespace mirvak::davd
