// The DAV server: the routes under "/dav" and the two well-known discovery
// paths, HTTP Basic authentication against the account registry, the
// confinement of every path to the caller's own account, and the method
// dispatch (OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, MKCALENDAR, PROPFIND,
// PROPPATCH, REPORT, and POST to the schedule outbox).
//
// Trusts: nothing of the request. Every store call addresses the account
// the credentials proved (its tenant and address), never the account a path
// names; a path naming another account is refused before any store read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/verify.hpp"
#include "dav/path.hpp"
#include "davd/answer_gate.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "store/store.hpp"

namespace mirvak::davd {

// The most request body bytes a DAV request may carry (413 beyond, before
// authentication).
inline constexpr std::size_t kRequestBodyCap = 5242880;

inline constexpr std::string_view kDavCompliance = "1, 3, access-control, calendar-access, addressbook, calendar-auto-schedule";
inline constexpr std::string_view kDavAllow =
    "OPTIONS, GET, HEAD, POST, PUT, DELETE, PROPFIND, PROPPATCH, REPORT, MKCALENDAR, MKCOL";

// The outbound path of scheduling mail: one complete iMIP message sent as
// `from` to the recipients. Implemented by the daemon; called from request
// tasks, any thread.
class ScheduleSender {
 public:
  virtual ~ScheduleSender() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(std::string from,
                                                                        std::vector<std::string> recipients,
                                                                        std::string message) = 0;
};

// The router's shared state; every member is a cheap shared handle.
struct DavState {
  store::Store store;
  auth::Credentials registry;
  std::shared_ptr<ScheduleSender> schedule_sender;  // none: no scheduling mail
  bool strict_propfind = false;
  // The places for large answers, per account.
  std::shared_ptr<const AnswerGate> gate = std::make_shared<const AnswerGate>();
};

// The authenticated caller.
struct Principal {
  std::string address;
  std::string tenant;
};

// What the DAV paths answer on a server that does not serve them: 404 with
// kDisabledText, so a client (or its operator) learns why.
inline constexpr std::string_view kDisabledText =
    "CalDAV/CardDAV are not enabled on this server (MIRVAK_DAV is off).\n";
http::Router disabled_router();

// "/dav", "/dav/", "/dav/{*rest}" (any method, bodies up to
// kRequestBodyCap) and the four well-known paths (301 to "/dav/").
http::Router router_with_options(store::Store store, auth::Credentials registry,
                                 std::shared_ptr<ScheduleSender> schedule_sender, bool strict_propfind);

// One DAV request whose body has been read in full. `source` is the
// client's IP address (for the registry's failure counting), empty when
// unknown; `connection` the principal of the connection it came on, told
// whom good credentials name (none: no connection to tell).
boost::asio::awaitable<http::Response> dispatch(const DavState& state, std::string method, std::string uri,
                                                http::Headers headers, std::string body,
                                                std::string source = {},
                                                std::shared_ptr<http::ConnectionPrincipal> connection = {});

// The Principal of the request's Basic credentials confined to `url`, or the
// finished refusal (401, 403 or 503; 503 too when the connection's tenant
// holds its share of the connections).
boost::asio::awaitable<std::variant<Principal, http::Response>> authorize(
    const DavState& state, const dav::DavUrl& url, const http::Headers& headers, std::string source,
    std::shared_ptr<http::ConnectionPrincipal> connection = {});

}  // namespace mirvak::davd
