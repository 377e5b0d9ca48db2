// The JMAP API frame served on the daemon's HTTP listener: the shared state
// every route receives, request authentication, the session resource and
// the API endpoint.
//
//   POST /jmap                 the API (a JSON Request, at most 10,000,000 bytes)
//   GET  /.well-known/jmap     the session resource
//   GET  /jmap/session         the same
//   GET  /jmap/eventsource     state changes as server-sent events (push.hpp)
//   /jmap/ws, /jmap/ws/ticket  JMAP over WebSocket, when switched on (websocket.hpp)
//   GET  /jmap/download/{accountId}/{blobId}/{name}
//                              an upload, a stored message or one of its parts
//   POST /jmap/upload/{accountId}[/]
//                              stages an upload (blob/upload.hpp)
//
// Faults of the request itself are answered with an RFC 8620 problem
// document (envelope.hpp); faults of one method call are method errors
// inside a 200 (dispatch.hpp).
//
// lib/jmap: the JMAP API and its push channels. It may include core/, net/,
// http/, mime/, store/, hygiene/ and admin/, auth/ and cells/ (the directory
// model, the credential checks, the cell map), never adminapi/.
#pragma once

#include "admin/registry/registry.hpp"
#include "auth/standing.hpp"
#include "auth/verify.hpp"
#include "cells/registry.hpp"
#include "core/admission.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "jmap/envelope.hpp"
#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::hygiene {
class ConnLimiter;
}

namespace mirvak::net {
class BlockingPool;
}

namespace mirvak::jmap {

struct WsRuntime;      // websocket.hpp
struct EventSourceRuntime;  // push.hpp
class JmapSubmitSink;  // submission/sink.hpp
namespace query {
class QueryCache;  // query/query_cache.hpp
}  // namespace query
namespace groupware {
class ProjectionCache;  // groupware/projection_cache.hpp
}  // namespace groupware

// The state handed to every JMAP route; cheap to copy, never changed after
// the router is built.
struct JmapState {
  store::Store store;
  // The credential checks; without them nobody authenticates.
  std::optional<auth::Credentials> credentials;
  // The public base URL, used verbatim as the prefix of the session's URLs.
  std::string base_url;
  // The per-address failed-login throttle shared with the other front ends.
  std::shared_ptr<const hygiene::ConnLimiter> limiter;
  // The cell map: a session asked for with Basic credentials of a domain
  // another cell serves is answered with that cell's URLs, unchecked here.
  std::optional<cells::CellRegistry> cells;
  // JMAP over WebSocket (websocket.hpp); none when it is switched off.
  std::shared_ptr<const WsRuntime> ws{};
  // The submission pipeline EmailSubmission/set hands messages to; none:
  // submission is not configured.
  std::shared_ptr<JmapSubmitSink> submit{};
  // The account records Identity/get and EmailSubmission/set read aliases
  // from; none: an account owns its own address only.
  std::optional<admin::ProvisionRegistry> registry{};
  // The per-account cap of open event streams (push.hpp); none: the
  // default cap, counted across every state without one.
  std::shared_ptr<const EventSourceRuntime> eventsource{};
  // The kept results of Email/query (query/query_cache.hpp); none: every
  // query is worked out anew.
  std::shared_ptr<query::QueryCache> query_cache{};
  // The kept projections of stored events and cards
  // (groupware/projection_cache.hpp); none: every read projects anew.
  std::shared_ptr<groupware::ProjectionCache> projection_cache{};
  // The threads that parse and project the stored events and cards a read
  // has not found kept, a page at a time while the next page is read
  // (MIRVAK_JMAP_PROJECTION_WORKERS); none: each request projects on its
  // own thread. Declared after the cache: the jobs end before it goes.
  std::shared_ptr<net::BlockingPool> projection_workers{};
  // Bodies in memory (core/admission.hpp): the server's budget and each
  // account's share of it, which a part download takes while the part is
  // found in its message (and, for one cut out of it in memory, while it
  // is sent); none: no bound.
  std::shared_ptr<core::ByteBudget> body_budget{};
  std::shared_ptr<core::AccountByteShares> body_shares{};
  // Such a download must be taken within 30 s and a second more for every
  // body_min_rate octets it holds (MIRVAK_BODY_MEMORY_MIN_RATE; 0: no
  // deadline); a client slower is cut off and the room given back.
  std::uint64_t body_min_rate = 65536;
};

// The principal of an authenticated request.
struct Identity {
  std::string account_id;  // the JMAP account id: the account's address
  std::string tenant;
  std::string account;     // the stored-account text: the address again
  bool operator==(const Identity&) const = default;
};

// The Authorization header's principal, or the finished refusal: 401 with
// the Basic challenge, 429 while the client's address is throttled after
// failed logins, 503 "directory unavailable".
boost::asio::awaitable<std::expected<Identity, http::Response>> authenticate(const JmapState& state,
                                                                            const http::Request& request);

// The standing (auth/standing.hpp) of what an authenticated request opens
// for long (an event stream): the credential of its Authorization header,
// of the account `identity` names. None without credential checks.
boost::asio::awaitable<std::optional<auth::SessionStanding>> request_standing(const JmapState& state,
                                                                             const http::Request& request,
                                                                             const Identity& identity);

// Whether a Host value is host[:port]: a DNS name or IPv4 address (labels
// of letters, digits and "-"), or an IPv6 address in brackets, and an
// optional port 1 to 65535.
bool valid_host(std::string_view host);
// The base URL of the session's URLs: MIRVAK_JMAP_BASE_URL when set, else
// http(s):// (as the request came in) and the request's Host when it is
// valid (lower-cased), else the local address and port the request came in
// on; empty (relative URLs) only without any of them.
std::string session_base_url(std::string_view configured, const http::Request& request);
// The WebSocket URL next to a base URL: wss:// for https://, ws:// for
// http://, and "/jmap/ws"; none for a base of another form.
std::optional<std::string> websocket_url_of(std::string_view base);
// The WWW-Authenticate values of a refused session: Basic, and Bearer when
// bearer tokens are accepted.
std::vector<std::string> session_challenges(bool bearer);

// The lower-cased domain of the address in the request's Basic credentials.
std::optional<std::string> claimed_domain(const http::Request& request);
// The login name of the request's Basic credentials, as sent.
std::optional<std::string> claimed_account(const http::Request& request);

// The 401 challenge.
http::Response challenge();

// The JMAP routes with their state bound.
http::Router router(JmapState state);

}  // namespace mirvak::jmap
