// The jmap mode: request loops, each posting one authenticated JMAP request
// per iteration (Email/query of a random test account's newest mail, at
// most 20 ids, as that account; a seeded account's mail is in its INBOX,
// whose Mailbox id a single request cannot know),
// with Basic credentials) to the server's API over a fresh HTTP/1.1
// connection, paced by one shared rate limiter. A request counts as
// answered when the status is 200 and its method response is not "error";
// everything else counts as an error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "metrics.hpp"
#include "util.hpp"

namespace mirvak::loadgen::jmap {

struct Cfg {
  std::string url;       // the JMAP origin, "http://host:port"
  std::string domain;
  std::string password;  // never printed
  std::uint64_t mailboxes = 0;
  std::uint64_t rate = 0;
  std::uint64_t conns = 0;
};

// "host:port" of the origin: "http://" and "https://" dropped from the
// front, "/" from the end (plain HTTP is spoken either way).
std::string server_host(std::string_view url);

// The request of account n.
std::string request_body(std::uint64_t n, std::string_view domain);

// The status code of a response's status line; 0 when there is none.
unsigned status_of(std::string_view response);
// Whether a 200 answer's first method response is a method error.
bool method_failed(std::string_view response);

boost::asio::awaitable<void> run(std::shared_ptr<const Cfg> cfg, std::shared_ptr<Metrics> metrics,
                                 std::shared_ptr<Bound> bound);

}  // namespace mirvak::loadgen::jmap
