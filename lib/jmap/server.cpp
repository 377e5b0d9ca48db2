// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/jmap.hpp"

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "hygiene/limits.hpp"
#include "http/extract.hpp"
#include "jmap/answer_stream.hpp"
#include "jmap/dispatch.hpp"
#include "jmap/push.hpp"
#include "jmap/websocket.hpp"
#include "jmap/blob/upload.hpp"
#include "jmap/email/download.hpp"
#include "jmap/email/methods.hpp"
#include "jmap/groupware/calendars.hpp"
#include "jmap/groupware/contacts.hpp"
#include "jmap/mailbox/methods.hpp"
#include "jmap/submission/methods.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

namespace mirvak::jmap {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {
constexpr std::string_view kServerLog = "mirvak_jmap";

http::Response unavailable() { return http::Response::text(503, "directory unavailable"); }
// The hashing pool could not take the password check in time.
http::Response busy() {
  auto r = http::Response::text(503, "server busy, try later");
  r.headers.add("retry-after", "5");
  return r;
}

// Without a connection or a parsable address there is no key, and authenticate then neither asks
// the limiter nor records failures.
std::optional<hygiene::IpKey> peer_key(const http::Request& request) {
  if (!request.connection) return std::nullopt;
  return hygiene::IpKey::parse(request.connection->peer_address);
}

// The Authorization value, or empty when missing or not visible ASCII,
// blanks and tabs.
std::string_view authorization(const http::Request& request) {
  // One byte outside the allowed set voids the whole value, so the request is treated as if it
  // carried no credentials.
  auto v = request.headers.get("authorization");
  if (!v) return {};
  for (unsigned char c : *v)
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e))) return {};
  return *v;
}

// The decoded Basic credentials, when the header carries readable ones.
std::optional<std::string> basic_credentials(const http::Request& request) {
  const std::string_view value = authorization(request);
  // The scheme is compared with its case and one blank; further white space around the encoded
  // part is trimmed.
  if (!value.starts_with("Basic ")) return std::nullopt;
  auto decoded = core::base64_decode(core::trim_white_space(value.substr(6)));
  if (!decoded || !core::is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

}  // namespace

std::optional<std::string> claimed_domain(const http::Request& request) {
  auto creds = basic_credentials(request);
  if (!creds) return std::nullopt;
  // The first colon ends the name; later ones belong to the password.
  const auto colon = creds->find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view name = std::string_view(*creds).substr(0, colon);
  // The last "@" counts, so a local part may itself contain one. Both sides of it must be
  // non-empty.
  const auto at = name.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == name.size()) return std::nullopt;
  std::string domain(name.substr(at + 1));
  // Folds ASCII letters only; the bytes of other UTF-8 characters are left alone.
  for (auto& c : domain)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return domain;
}

// The claimed name as sent, unverified and with its case kept. It needs no "@", so "ann:pw" gives
// "ann" here but no domain above.
std::optional<std::string> claimed_account(const http::Request& request) {
  auto creds = basic_credentials(request);
  if (!creds) return std::nullopt;
  const auto colon = creds->find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return creds->substr(0, colon);
}

// Offers only Basic; session builds its own 401 instead, which can name Bearer as well.
http::Response challenge() {
  http::Response r = http::Response::text(401, "authentication required");
  r.headers.set("www-authenticate", "Basic realm=\"Quorvel JMAP\"");
  return r;
}

// Turns the Authorization header into an Identity or into the response to send. The cheap refusals
// come first: a missing or unknown scheme, then a blocked address, then a missing credential
// store. Only after these is the store asked.
awaitable<std::expected<Identity, http::Response>> authenticate(const JmapState& state,
                                                               const http::Request& request) {
  const std::string_view value = authorization(request);
  const bool bearer = value.starts_with("Bearer ");
  if (!bearer && !value.starts_with("Basic ")) co_return std::unexpected(challenge());
  const auto ip = peer_key(request);
  // Asked before the credentials are looked at, so a blocked address gets 429 even with the right
  // password.
  if (state.limiter && ip && state.limiter->auth_blocked(*ip, std::chrono::steady_clock::now()))
    co_return std::unexpected(http::Response::text(429, "too many failed attempts, try later"));
  if (!state.credentials) co_return std::unexpected(challenge());
  std::expected<auth::AuthOutcome, admin::AdminError> outcome;
  if (bearer) {
    std::string token(core::trim_white_space(value.substr(7)));
    outcome = co_await state.credentials->authenticate_bearer(std::move(token), auth::AuthSurface::Jmap);
  } else {
    auto decoded = core::base64_decode(core::trim_white_space(value.substr(6)));
    // Credentials that cannot be read are answered with the challenge, without asking the store.
    if (!decoded || !core::is_valid_utf8(*decoded)) co_return std::unexpected(challenge());
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) co_return std::unexpected(challenge());
    auth::CheckOptions options{request.connection ? request.connection->peer_address : std::string()};
    outcome = co_await state.credentials->verify_credential(decoded->substr(0, colon), decoded->substr(colon + 1),
                                                            auth::AuthSurface::Jmap, std::move(options));
  }
  // An error here means that the check could not be made, which says nothing about the password.
  // It is answered with 503 rather than 401, so that clients do not discard good credentials, and
  // it is not counted as a failed attempt.
  if (!outcome) {
    if (auth::hash_busy(outcome.error())) co_return std::unexpected(busy());
    MIRVAK_WARN(kServerLog, "jmap auth backend unavailable", {"error", outcome.error().to_string()});
    co_return std::unexpected(unavailable());
  }
  using K = auth::AuthOutcome::Kind;
  // Only BadCredentials counts against the address. Kinds not listed end in the default and are
  // refused, so a new kind grants nothing until it gets a case of its own.
  switch (outcome->kind) {
    case K::Ok: {
      const auto& a = *outcome->account;
      // Valid credentials are not yet enough: admit_principal may still refuse the account or its
      // tenant, and its response is passed on as it is.
      if (auto refused = http::admit_principal(request, a.tenant_id, a.address)) co_return std::unexpected(*refused);
      co_return Identity{a.address, a.tenant_id, a.address};
    }
    case K::DirectoryUnavailable: co_return std::unexpected(unavailable());
    case K::BadCredentials:
      if (state.limiter && ip) state.limiter->record_auth_failure(*ip, std::chrono::steady_clock::now());
      co_return std::unexpected(challenge());
    default: co_return std::unexpected(challenge());
  }
}

// Reads the secret from the header again, since Identity does not carry it. The identity must
// therefore come from this same request. Without a credential store there is no standing to open.
awaitable<std::optional<auth::SessionStanding>> request_standing(const JmapState& state,
                                                                 const http::Request& request,
                                                                 const Identity& identity) {
  if (!state.credentials) co_return std::nullopt;
  const std::string_view value = authorization(request);
  const bool bearer = value.starts_with("Bearer ");
  std::string secret;
  if (bearer) {
    secret = std::string(core::trim_white_space(value.substr(7)));
  } else if (auto decoded = basic_credentials(request)) {
    const auto colon = decoded->find(':');
    if (colon != std::string::npos) secret = decoded->substr(colon + 1);
  }
  co_return co_await auth::SessionStanding::open(*state.credentials, identity.account, std::move(secret), bearer);
}

// Accepts a bracketed address or a DNS-style name, each with an optional port. session_base_url
// puts the Host header into URLs only after this test, which keeps out slashes, blanks, "@" and
// the like.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 262) return false;
  std::string_view name = host;
  if (host.front() == '[') {
    const auto close = host.find(']');
    // The closing bracket at index 3 or later means at least two characters inside, as in "[::]".
    // Only the characters are checked, not the grammar of the address.
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : host.substr(1, close - 1))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
        return false;
    name = {};
    // What follows the bracket must be nothing or a port, so "[::1]x" is refused.
    host.remove_prefix(close + 1);
    if (host.empty()) return true;
    if (host.front() != ':') return false;
  } else {
    // "example.com:8443" splits into the name "example.com" and ":8443". An IPv6 address without
    // brackets fails: "::1" leaves an empty name, and "fe80::1" the port ":1".
    const auto colon = host.find(':');
    name = host.substr(0, colon);
    host = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    // A DNS name or an IPv4 address: labels of letters, digits and "-",
    // neither starting nor ending with "-", at most 63 octets each; one
    // final dot allowed.
    std::string_view labels = name;
    // The size test keeps a lone "." whole, and its empty label is then refused below.
    if (labels.size() > 1 && labels.back() == '.') labels.remove_suffix(1);
    if (labels.empty() || labels.size() > 253) return false;
    // Walks the labels from left to right; an empty one, as in "a..b", ends in refusal.
    while (true) {
      const auto dot = labels.find('.');
      const std::string_view label = labels.substr(0, dot);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
      for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
      if (dot == std::string_view::npos) break;
      labels.remove_prefix(dot + 1);
    }
    if (host.empty()) return true;
  }
  // ":" and a port 1 to 65535.
  const std::string_view port = host.substr(1);
  // At most five digits keep value at or below 99999, so the sum cannot overflow and the range is
  // tested once at the end. A colon without a port is refused.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// The configured URL wins and is returned unchanged. Next comes a valid Host header, then the
// local address of the connection. With none of these the result is empty, and the URLs in the
// session become bare paths such as "/jmap".
std::string session_base_url(std::string_view configured, const http::Request& request) {
  if (!configured.empty()) return std::string(configured);
  const bool tls = request.connection && request.connection->tls;
  const std::string scheme = tls ? "https://" : "http://";
  if (auto host = request.headers.get("host"); host && valid_host(core::trim_white_space(*host))) {
    std::string h(core::trim_white_space(*host));
    for (auto& c : h)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return scheme + h;
  }
  // No usable Host: the address the request came in on.
  if (request.connection && !request.connection->local_address.empty()) {
    const std::string& a = request.connection->local_address;
    const std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
    return scheme + host + ":" + std::to_string(request.connection->local_port);
  }
  return {};
}

std::optional<std::string> websocket_url_of(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"https://", "wss://"}, {"http://", "ws://"}})
    if (base.starts_with(from)) return std::string(to) + std::string(base.substr(from.size())) + "/jmap/ws";
  return std::nullopt;
}

// One entry per scheme, each sent as a header of its own; Bearer is named only when the caller
// says that tokens are accepted.
std::vector<std::string> session_challenges(bool bearer) {
  std::vector<std::string> out{"Basic realm=\"Quorvel JMAP\""};
  if (bearer) out.emplace_back("Bearer realm=\"Quorvel JMAP\"");
  return out;
}

namespace {

// Builds the session object for one account whose id, name and username are the same string. It
// checks nothing: hand_off calls it with a merely claimed name, session with an authenticated one.
json::value build_session(std::string_view base_url, std::string_view account_id, std::string_view state,
                          std::optional<json::object> websocket = std::nullopt) {
  const std::string base(base_url);
  json::object caps;
  // Each capability starts as an empty object, and those with details are overwritten further
  // down. The detailed assignments must therefore stay after this loop.
  for (auto c : capabilities()) caps[c] = json::object();
  if (websocket) caps["urn:ietf:params:jmap:websocket"] = std::move(*websocket);
  json::object core_caps;
  core_caps["maxSizeUpload"] = kMaxSizeUpload;
  core_caps["maxConcurrentUpload"] = 4;
  // The same constant is the body limit of the "/jmap" route, so the advertised and the enforced
  // size change together.
  core_caps["maxSizeRequest"] = kMaxSizeRequest;
  core_caps["maxConcurrentRequests"] = 4;
  core_caps["maxCallsInRequest"] = kMaxCallsInRequest;
  core_caps["maxObjectsInGet"] = 500;
  core_caps["maxObjectsInSet"] = 500;
  core_caps["collationAlgorithms"] = json::array{"i;ascii-casemap", "i;octet"};
  caps["urn:ietf:params:jmap:core"] = std::move(core_caps);
  json::object account;
  account["name"] = account_id;
  account["isPersonal"] = true;
  account["isReadOnly"] = false;
  json::object account_caps;
  // The account's capabilities are filled the same way: empty first, then details for mail,
  // submission, calendars and contacts.
  for (auto c : capabilities()) account_caps[c] = json::object();
  json::object mail_caps;
  mail_caps["maxMailboxesPerEmail"] = 1;
  // Null means no limit on the depth, where 0 would be a limit.
  mail_caps["maxMailboxDepth"] = nullptr;
  mail_caps["maxSizeMailboxName"] = 255;
  mail_caps["maxSizeAttachmentsPerEmail"] = 76578816;
  mail_caps["emailQuerySortOptions"] =
      json::array{"receivedAt", "size", "subject", "from", "to", "sentAt", "hasKeyword", "relevance"};
  mail_caps["mayCreateTopLevelMailbox"] = true;
  account_caps[kMailCapability] = std::move(mail_caps);
  json::object submission_caps;
  // Zero tells clients that delayed sending is not supported.
  submission_caps["maxDelayedSend"] = 0;
  submission_caps["submissionExtensions"] = json::object();
  account_caps[kSubmissionCapability] = std::move(submission_caps);
  account_caps[calendars::kCapability] = calendars::account_capability();
  account_caps[contacts::kCapability] = contacts::account_capability();
  account["accountCapabilities"] = std::move(account_caps);
  json::object accounts;
  accounts[account_id] = std::move(account);
  json::object primary;
  // With a single account, it is the primary one for each capability.
  for (auto c : capabilities()) primary[c] = account_id;
  json::object s;
  s["capabilities"] = std::move(caps);
  s["accounts"] = std::move(accounts);
  s["primaryAccounts"] = std::move(primary);
  s["username"] = account_id;
  s["apiUrl"] = base + "/jmap";
  // The names in braces are template variables for the client to fill in and must reach it
  // literally.
  s["downloadUrl"] = base + "/jmap/download/{accountId}/{blobId}/{name}?accept={type}";
  s["uploadUrl"] = base + "/jmap/upload/{accountId}/";
  s["eventSourceUrl"] = base + "/jmap/eventsource?types={types}&closeafter={closeafter}&ping={ping}";
  s["state"] = state;
  return s;
}

// Where the claimed domain's cell sends the client: none to go on here.
awaitable<std::optional<http::Response>> hand_off(const JmapState& state, const http::Request& request) {
  // Without cell routing each domain is served here.
  if (!state.cells) co_return std::nullopt;
  // A bearer token names no domain, so such a request also goes on to authenticate here.
  auto domain = claimed_domain(request);
  if (!domain) co_return std::nullopt;
  auto route = co_await state.cells->route_for_domain(*domain);
  // A failed lookup is answered with 503 instead of going on, since the domain may belong to
  // another cell.
  if (!route) {
    MIRVAK_WARN(kServerLog, "cell routing unavailable", {"error", route.error().to_string()}, {"domain", *domain});
    co_return http::Response::text(503, "routing unavailable");
  }
  namespace cells = mirvak::cells;
  if (auto* remote = std::get_if<cells::RouteRemote>(&*route)) {
    auto endpoint = remote->cell.endpoint(cells::CellService::Https);
    if (!endpoint) {
      MIRVAK_WARN(kServerLog, "owning cell publishes no https endpoint", {"domain", *domain},
                  {"cell", remote->cell.id});
      co_return http::Response::text(503, "owning cell unreachable");
    }
    // build_session appends paths that begin with "/", so trailing slashes are taken off first.
    std::string base = *endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    MIRVAK_INFO(kServerLog, "jmap session handed to the owning cell", {"domain", *domain}, {"cell", remote->cell.id});
    // The client gets a complete session whose URLs point at the owning cell, so its next calls go
    // there. The account is the claimed one, as authenticate has not run at this point.
    co_return http::Response::json(
        200, sorted_json(build_session(base, claimed_account(request).value_or(""), kSessionState)));
  }
  if (auto* down = std::get_if<cells::RouteOwnerDown>(&*route)) {
    MIRVAK_WARN(kServerLog, "owning cell not serving", {"domain", *domain}, {"cell", down->cell.id});
    co_return http::Response::text(503, "owning cell unavailable");
  }
  // With a map this old the domain's owner may have changed, so this cell refuses instead of
  // serving the account; the 503 lets the client try again.
  if (auto* stale = std::get_if<cells::RouteStale>(&*route)) {
    MIRVAK_WARN(kServerLog, "refusing session: cell map too stale to claim this domain", {"domain", *domain},
                {"age_ms", stale->stale.age_ms ? std::to_string(*stale->stale.age_ms) : std::string("none")},
                {"limit_ms", stale->stale.limit_ms});
    co_return http::Response::text(503, "routing temporarily unavailable");
  }
  co_return std::nullopt;  // this cell's domain, an unbound one, or a paused one
}

awaitable<http::Response> session(const JmapState& state, http::Request& request) {
  // Routing comes before authentication, because an account that belongs to another cell should
  // not be checked against this one.
  if (auto answer = co_await hand_off(state, request)) co_return std::move(*answer);
  auto identity = co_await authenticate(state, request);
  if (!identity) {
    // A throttled client learns it, and so does one whose password could
    // not be checked now (503, try later); every other refusal is a bare
    // 401 with the challenges of the ways this server accepts.
    if (identity.error().status == 429 || identity.error().status == 503) co_return std::move(identity).error();
    http::Response refused = http::Response::empty(401);
    for (auto& c : session_challenges(state.credentials && state.credentials->has_oauth()))
      refused.headers.add("www-authenticate", std::move(c));
    co_return refused;
  }
  // Awaited before the answer is built, on each successful session request and not only the first.
  co_await provision_special_use(state.store, identity->tenant, identity->account);
  const std::string base = session_base_url(state.base_url, request);
  std::optional<json::object> websocket;
  if (state.ws) {
    // The capability given by the WebSocket state comes first. Only without one is the URL derived
    // from base, and when that fails too, no WebSocket object is passed on.
    websocket = capability(state.ws.get());
    if (!websocket) {
      if (auto url = websocket_url_of(base)) {
        websocket.emplace();
        (*websocket)["url"] = *url;
        (*websocket)["supportsPush"] = true;
      }
    }
  }
  co_return http::Response::json(
      200, sorted_json(build_session(base, identity->account_id, kSessionState, std::move(websocket))));
}

// The credentials of an API request, checked before its body is read; the
// identity goes on to the handler.
awaitable<std::optional<http::Response>> api_credentials(const JmapState& state, http::Request& request) {
  auto identity = co_await authenticate(state, request);
  if (!identity) co_return std::move(identity).error();
  // Stored by type in the request, where api finds it again; an empty result lets the request
  // proceed.
  request.insert(std::move(*identity));
  co_return std::nullopt;
}

// Answers kept as text of at least this size are sent as they are, when
// the answers kept as text come to at least kPiecedResponse bytes.
constexpr std::size_t kLargeAnswer = 16 * 1024;
constexpr std::size_t kPiecedResponse = 256 * 1024;

// Whether a Request's Response may go out as it is made: its last call is
// one that may send its answer in pieces, and every call only reads (no
// call that writes is then left running, uncancelled, when the connection
// closes under it).
bool streamable(const JmapRequest& r) {
  // The test for no calls must come first, as back() needs an element. A request with Email/get
  // followed by another call is not streamed.
  if (r.calls.empty() || r.calls.back().name != "Email/get") return false;
  return std::all_of(r.calls.begin(), r.calls.end(), [](const Invocation& c) { return read_only_method(c.name); });
}

// What a streamable Request's dispatch came to, when it did not open the
// stream.
struct Dispatched {
  // Filled by dispatch_streamed with either an answer or a failure. api reads it only when the
  // stream did not open; the outer optional is empty until an answer is there.
  std::optional<std::expected<JmapResponse, Problem>> answer;
  std::exception_ptr failure;
};

// The dispatch of a streamable Request, a task of its own that holds what
// it uses: the route returns once the stream has opened, and the body is
// sent while the last call still runs. Its end finishes the stream (or cuts
// it, when the last call failed after it opened).
awaitable<void> dispatch_streamed(std::shared_ptr<const JmapState> state, Identity identity, JmapRequest request,
                                  std::shared_ptr<AnswerStream> stream, std::shared_ptr<Dispatched> out) {
  // The task is spawned detached, which would drop an exception. It is kept in out instead, and
  // api rethrows it when the stream never opened.
  try {
    auto answer = co_await dispatch(*state, identity, std::move(request), stream.get());
    // Once open, the status 200 is already on its way, so a failed last call can only be shown by
    // cutting the body.
    if (stream->opened()) {
      if (answer && !answer->responses.empty() && answer->responses.back().name != "error") stream->finish();
      else stream->fail();
    }
    out->answer = std::move(answer);
  } catch (...) {
    out->failure = std::current_exception();
  }
  // Comes last, after out is filled: api may be waiting for this and then reads out.
  stream->dispatch_ended();
}

// The body of a streamed Response.
class StreamedAnswer final : public http::BodySource {
 public:
  // Shares the stream with the dispatch task, so it lives until both the sender and the task are
  // done with it.
  explicit StreamedAnswer(std::shared_ptr<AnswerStream> stream) : stream_(std::move(stream)) {}
  awaitable<std::optional<std::string>> next() override { return stream_->next(); }
  bool ended() const override { return stream_->ended(); }

 private:
  std::shared_ptr<AnswerStream> stream_;
};

// Handles one API request: checks the headers, reads and parses the body, dispatches the calls,
// and picks one of three ways to send the answer: streamed, as one text, or in pieces.
awaitable<http::Response> api(std::shared_ptr<const JmapState> shared, http::Request& request) {
  const JmapState& state = *shared;
  const Identity* identity = request.get<Identity>();
  // Put there by api_credentials, so this route depends on the authenticate hook set in router.
  if (!identity) co_return challenge();
  // Checked before the body is read, so a wrong type costs no transfer.
  if (auto v = request.headers.get("content-type"); !v || !http::is_json_content_type(*v))
    co_return http::Response::text(415, "Expected request with `Content-Type: application/json`");
  auto body = co_await request.read_body();
  if (!body) {
    // A body over the limit is reported as a JMAP problem that names the limit; other read errors
    // are sent as they came.
    if (body.error().status == 413)
      co_return problem_response(Problem::limit_exceeded(
          413, "maxSizeRequest", "the request body is larger than " + std::to_string(kMaxSizeRequest) + " bytes"));
    co_return std::move(body).error();
  }
  auto parsed = parse_request(*body);
  if (!parsed) co_return problem_response(parsed.error());
  std::expected<JmapResponse, Problem> answer;
  // (Not to an HTTP/1.0 client, which cannot tell a cut body from a whole one.)
  if (request.version != http::Version::Http10 && streamable(*parsed)) {
    // A Request whose last call sends its answer as it is made goes out as
    // a streamed body once that answer has begun; one that ends without
    // that (an error first, or an answer written whole) is sent as always.
    auto stream = std::make_shared<AnswerStream>(co_await boost::asio::this_coro::executor);
    // Held by both this route and the task, as the task may run on after the route has returned.
    auto dispatched = std::make_shared<Dispatched>();
    // The task gets its own copy of the identity and takes over the parsed request, because
    // request belongs to the route and may be gone while the last call still runs. parsed must not
    // be used after this.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          dispatch_streamed(shared, *identity, std::move(*parsed), stream, dispatched),
                          boost::asio::detached);
    // Returns once the stream has opened or the dispatch has ended without opening it.
    co_await stream->wait_begun();
    if (stream->opened())
      co_return http::Response::streamed(200, "application/json", std::make_shared<StreamedAnswer>(stream));
    if (dispatched->failure) std::rethrow_exception(dispatched->failure);
    // Without a failure the answer is set, as dispatch_streamed fills one of the two before it
    // signals its end.
    answer = std::move(*dispatched->answer);
  } else {
    answer = co_await dispatch(state, *identity, std::move(*parsed));
  }
  if (!answer) co_return problem_response(answer.error());
  if (written_bytes(*answer) < kPiecedResponse)
    co_return http::Response::json(200, response_json(std::move(*answer)));
  // A large Response goes out as its pieces, its answers' texts as they
  // are, in one gathered write: the same bytes, without copying them all
  // into one text first.
  co_return http::Response::json(200, response_pieces(std::move(*answer), kLargeAnswer));
}

}  // namespace

// Moves the state into one shared constant object. Each handler captures the pointer, so the state
// lives as long as any route or running request that holds it.
http::Router router(JmapState state) {
  auto shared = std::make_shared<const JmapState>(std::move(state));
  http::Router r;
  // The WebSocket routes exist only when the state carries a WebSocket part, the same condition
  // under which session advertises one.
  if (shared->ws) r.merge(websocket_routes(shared));
  // The hook runs before the body is read, so a client without valid credentials is refused before
  // its upload is taken in. The handler passes the shared pointer itself, since a streamed
  // dispatch may outlive the call.
  r.post("/jmap", [shared](http::Request& req) { return api(shared, req); },
         http::RouteOptions{.body_limit = kMaxSizeRequest,
                            .authenticate = [shared](http::Request& req) { return api_credentials(*shared, req); }});
  r.get("/jmap/eventsource", [shared](http::Request& req) { return eventsource(*shared, req); });
  r.get("/jmap/download/{accountId}/{blobId}/{name}",
        [shared](http::Request& req) { return download(*shared, req); });
  // The session advertises the form with the final slash; the other is accepted as well.
  for (const char* path : {"/jmap/upload/{accountId}", "/jmap/upload/{accountId}/"})
    r.post(path, [shared](http::Request& req) { return upload(*shared, req); },
           http::RouteOptions{.body_limit = kUploadReadCap});
  // The well-known path is where clients discover the service; both paths give the same session.
  r.get("/.well-known/jmap", [shared](http::Request& req) { return session(*shared, req); });
  r.get("/jmap/session", [shared](http::Request& req) { return session(*shared, req); });
  return r;
}

}  // namespace mirvak::jmap
