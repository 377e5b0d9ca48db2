// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The DAV routes, request entry and method dispatch, with the handlers of
// GET, HEAD, DELETE, MKCOL and MKCALENDAR.
#include "davd/server.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "dav/xml.hpp"
#include "davd/alarms.hpp"
#include "davd/entry.hpp"
#include "davd/errors.hpp"
#include "davd/handlers_internal.hpp"
#include "davd/outbound.hpp"
#include "davd/scheduling.hpp"

namespace mirvak::davd {

using boost::asio::awaitable;
using dav::DavUrl;
using store::dav::DavKind;

http::Response plain(unsigned status, std::string_view text) {
  return http::Response::text(status, std::string(text));
}

// An empty body counts as blank too, since the loop finds nothing to object to. make_collection
// uses this to tell a bare request from one with XML to parse.
bool blank_body(std::string_view body) {
  for (char c : body)
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return false;
  return true;
}

namespace {

// Returns a view into the caller's string, which must outlive it. "/dav/x?y#z" gives "/dav/x", and
// a target that starts with "?" leaves nothing and becomes "/".
std::string_view path_of(std::string_view uri) {
  if (auto cut = uri.find_first_of("?#"); cut != std::string_view::npos) uri = uri.substr(0, cut);
  return uri.empty() ? std::string_view("/") : uri;
}

// The text goes to the debug log only; the client gets the same 404 for these errors. Unknown
// leaves the switch and shares the final return.
std::string_view path_error_text(const dav::PathError& e) {
  switch (e.kind) {
    case dav::PathError::Kind::NotDav: return "not a DAV path";
    case dav::PathError::Kind::UnsafeSegment: return "unsafe segment";
    case dav::PathError::Kind::TooLong: return "path too long";
    case dav::PathError::Kind::Unknown: break;
  }
  return "unknown location";
}

// Browsers send Sec-Fetch-Mode, and a Basic challenge would make them open their own login prompt.
// With that header present the 401 goes out without a challenge.
http::Response unauthorized(const http::Headers& headers) {
  http::Response r = http::Response::empty(401);
  if (!headers.contains("sec-fetch-mode")) r.headers.set("WWW-Authenticate", std::string(kBasicChallenge));
  return r;
}

// The object-level location a path deeper than an object begins with,
// when its first four segments make one.
std::optional<DavUrl> object_level_prefix(std::string_view path) {
  // at will hold the offset just past the fourth segment. For "/dav/calendars/u/work/a.ics/x" the
  // segments after "/dav" are calendars, u, work, a.ics and x, so at becomes 27 and the prefix
  // ends with "a.ics".
  std::size_t at = 0;
  int segments = 0;
  // The first four characters are skipped unchecked, as parse_path judges the prefix later. A path
  // shorter than that never enters the loop and gives no result.
  std::size_t i = 4;  // after "/dav"
  while (i < path.size() && segments < 5) {
    while (i < path.size() && path[i] == '/') ++i;
    // Trailing slashes add no segment, so "/dav/calendars/u/work/a.ics/" stops at four and yields
    // nothing.
    if (i >= path.size()) break;
    while (i < path.size() && path[i] != '/') ++i;
    if (++segments == 4) at = i;
  }
  // Fewer than five segments means nothing lies below an object. This return also keeps an unset
  // at from being used.
  if (segments < 5) return std::nullopt;
  auto parsed = dav::parse_path(path.substr(0, at));
  auto* url = std::get_if<DavUrl>(&parsed);
  if (!url || url->type != DavUrl::Type::Object) return std::nullopt;
  return *url;
}

std::string_view which_name(ReservedCollection which) { return which == ReservedCollection::Inbox ? "inbox" : "outbox"; }

// The scheduling-collection guard: the refusal, or none.
std::optional<http::Response> scheduling_guard(const DavUrl& url, std::string_view method) {
  // An empty result lets the request go on. Address books have no scheduling collections, so a
  // book named "inbox" is not affected.
  if (url.kind != DavKind::Calendar) return std::nullopt;
  if (url.type != DavUrl::Type::Collection && url.type != DavUrl::Type::Object) return std::nullopt;
  // The match ignores case, so "/INBOX/" is guarded like "/inbox/".
  auto which = scheduling::reserved(url.collection);
  if (!which) return std::nullopt;
  auto in = [&](std::initializer_list<std::string_view> refused) {
    for (auto m : refused)
      if (m == method) return true;
    return false;
  };
  // What is refused depends on the level. The collections themselves cannot be created, deleted or
  // changed. Inside them, DELETE of an object passes for both, while PUT passes for the inbox and
  // is refused for the outbox.
  bool refused = false;
  if (url.type == DavUrl::Type::Collection)
    refused = in({"PUT", "MKCOL", "DELETE", "PROPPATCH", "MKCALENDAR"});
  else if (*which == ReservedCollection::Inbox)
    refused = in({"MKCOL", "MKCALENDAR"});
  else
    refused = in({"MKCALENDAR", "MKCOL", "PUT"});
  if (!refused) return std::nullopt;
  MIRVAK_DEBUG(kLog, "refused a mutation of a scheduling collection", {"method", std::string(method)},
               {"which", std::string(which_name(*which))});
  return plain(403, "scheduling collections are managed by the server");
}

// The store's answer has two layers: the outer one tells whether the read worked, the inner one
// whether the object exists. The outer must be tested first, because the inner is read through it.
awaitable<http::Response> get_object(const DavState& state, const Principal& p, const DavUrl& url) {
  if (url.type != DavUrl::Type::Object) co_return plain(405, "GET targets an object");
  auto got = co_await state.store.dav_get_object(p.tenant, p.address, url.kind, url.collection, url.name);
  if (!got) co_return storage_error(got.error());
  if (!*got) co_return plain(404, "no such object");
  http::Response r(200);
  r.headers.set("Content-Type", url.kind == DavKind::Calendar ? "text/calendar; charset=utf-8"
                                                              : "text/vcard; charset=utf-8");
  // The stored etag has no quotes; they are added for the header, here and in the 412 answer of
  // delete_target.
  r.headers.set("ETag", "\"" + (*got)->etag + "\"");
  // For HEAD the server sends the head only, with this body's length.
  r.body = std::move((*got)->data);
  co_return r;
}

awaitable<http::Response> delete_target(const DavState& state, const Principal& p, const DavUrl& url,
                                        const http::Headers& headers) {
  if (url.type == DavUrl::Type::Object) {
    // Scheduling on delete needs a calendar object, a configured sender and an ordinary
    // collection. Removing an item from the inbox or outbox must not itself send anything.
    const bool schedules = url.kind == DavKind::Calendar && state.schedule_sender &&
                           !scheduling::reserved(url.collection);
    std::optional<store::dav::DavObject> previous;
    // The object has to be read before it is deleted, as schedule_for_delete needs its content. If
    // this read fails or finds nothing, previous stays empty and the deletion goes on without the
    // scheduling step.
    if (schedules) {
      auto current = co_await state.store.dav_get_object(p.tenant, p.address, url.kind, url.collection, url.name);
      if (current && *current) previous = std::move(**current);
    }
    auto gone = co_await alarms::delete_object(state.store, p.tenant, p.address, url.kind, url.collection, url.name,
                                               condition_of(headers));
    if (!gone) co_return storage_error(gone.error());
    if (!*gone) {
      // A condition that failed on an object that is there is a failed
      // precondition, not an absent object.
      const auto condition = condition_of(headers);
      // Without a condition, a false result is answered as an absent object. With one, a second
      // read decides: an object still there gives 412 with its current ETag, and a missing one
      // gives 404.
      if (condition.kind != store::dav::WriteCondition::Kind::None) {
        auto still = co_await state.store.dav_get_object(p.tenant, p.address, url.kind, url.collection, url.name);
        if (!still) co_return storage_error(still.error());
        if (*still) {
          http::Response r = plain(412, "etag mismatch");
          r.headers.set("ETag", "\"" + (*still)->etag + "\"");
          co_return r;
        }
      }
      co_return plain(404, "no such object");
    }
    // Runs only once the deletion has succeeded, so a refused or failed DELETE announces nothing.
    // Its outcome does not alter the 204.
    if (previous) co_await outbound::schedule_for_delete(state, p, *previous);
    co_return http::Response::empty(204);
  }
  if (url.type == DavUrl::Type::Collection) {
    auto gone = co_await state.store.dav_delete_collection(p.tenant, p.address, url.kind, url.collection);
    if (!gone) co_return storage_error(gone.error());
    if (!*gone) co_return plain(404, "no such collection");
    co_return http::Response::empty(204);
  }
  // Reached by the remaining location types, such as a home.
  co_return plain(405, "cannot DELETE that");
}

// A request body whose declared type is not XML is one MKCOL cannot take.
bool xml_typed(const http::Headers& headers) {
  // A missing type counts as XML, so the body goes on to the parser. Otherwise "xml" anywhere in
  // the lowercased value is enough, which takes "text/xml; charset=utf-8" as well as
  // "application/xml".
  auto type = headers.get("Content-Type");
  if (!type) return true;
  std::string t = core::ascii_lower(*type);
  return t.find("xml") != std::string::npos;
}

// Serves MKCOL and MKCALENDAR alike. The checks run from the cheapest to the store: body type,
// location, existence and then body content, so an occupied URL is reported even when the XML is
// malformed.
awaitable<http::Response> make_collection(const DavState& state, const Principal& p, const DavUrl& url,
                                          const http::Headers& headers, std::string_view body) {
  if (!blank_body(body) && !xml_typed(headers)) co_return plain(415, "MKCOL takes no body of that type");
  // A URL at object level, such as "/dav/calendars/u/work/sub", would put a calendar inside
  // another one, which CalDAV answers with a named precondition. For address books the same depth
  // falls through to the 405.
  if (url.type == DavUrl::Type::Object && url.kind == DavKind::Calendar)
    co_return precondition_failed({PreconditionNs::CalDav, "calendar-collection-location-ok"},
                                  "a calendar collection cannot be created inside another collection");
  if (url.type != DavUrl::Type::Collection) co_return plain(405, "MKCALENDAR targets a collection");
  auto exists = co_await state.store.dav_collection_exists(p.tenant, p.address, url.kind, url.collection);
  if (!exists) co_return storage_error(exists.error());
  if (*exists)
    co_return precondition_failed({PreconditionNs::Dav, "resource-must-be-null"}, "a resource already exists at this URL");
  std::vector<std::string> components;
  std::optional<std::string> display_name;
  // A blank body skips parsing and leaves both values unset, to be filled by the defaults below.
  if (!blank_body(body)) {
    auto parsed = dav::parse_request(body);
    auto* request = std::get_if<dav::DavRequest>(&parsed);
    if (!request) co_return plain(400, "MKCALENDAR body is not a mkcalendar request");
    auto* mk = std::get_if<dav::MakeCollection>(request);
    // The body parsed as a DAV request, but of another kind, hence 415; a body that does not parse
    // gets 400 above.
    if (!mk) co_return plain(415, "MKCALENDAR body is not a mkcalendar request");
    components = std::move(mk->components);
    display_name = std::move(mk->display_name);
  }
  // Covers both a request without a body and a body that names no components.
  if (components.empty()) components = store::dav::default_components();
  // Without a display name the collection is shown under its URL segment: "/dav/calendars/u/work/"
  // is called "work".
  auto made = co_await state.store.dav_create_collection_with(p.tenant, p.address, url.kind, url.collection,
                                                              display_name.value_or(url.collection),
                                                              std::move(components));
  if (!made) co_return storage_error(made.error());
  co_return http::Response::empty(201);
}

}  // namespace

// Yields either the principal or a finished refusal that the caller must send as it is.
// Credentials are verified first, then the connection is asked to admit the account, and the
// path's account is compared last, so a caller without a valid login gets 401 and learns nothing
// from a 403.
awaitable<std::variant<Principal, http::Response>> authorize(const DavState& state, const DavUrl& url,
                                                             const http::Headers& headers, std::string source,
                                                             std::shared_ptr<http::ConnectionPrincipal> connection) {
  auto creds = basic_credentials(headers);
  if (!creds) co_return unauthorized(headers);
  // The account password or an application password with the DAV scope;
  // a portal session token is no DAV credential.
  auth::CheckOptions options{.source = std::move(source), .password_only = true};
  // An application password of scope "calendar" opens the calendars only,
  // "contacts" the address books only; discovery takes either.
  auth::AuthSurface surface = auth::AuthSurface::Dav;
  // The kind decides the surface only for these three location types; others keep the general DAV
  // surface set above.
  if (url.type == DavUrl::Type::Home || url.type == DavUrl::Type::Collection || url.type == DavUrl::Type::Object)
    surface = url.kind == store::dav::DavKind::Calendar ? auth::AuthSurface::CalDav : auth::AuthSurface::CardDav;
  // The credentials and options are moved into the call, so they must not be read after it.
  auto outcome = co_await state.registry.verify_credential(std::move(creds->user), std::move(creds->secret), surface,
                                                           std::move(options));
  if (!outcome) {
    // An overloaded password check says nothing about the password. A 401 here could make a client
    // discard good credentials, so it gets 503 and a five second wait.
    if (auth::hash_busy(outcome.error())) {
      auto busy = plain(503, "server busy, try later");
      busy.headers.add("retry-after", "5");
      co_return busy;
    }
    MIRVAK_WARN(kLog, "dav auth backend unavailable", {"error", outcome.error().to_string()});
    co_return plain(503, "directory unavailable");
  }
  // An outage can arrive as an error, handled above, or as an outcome kind. Both must end in 503
  // and not fall into the 401 below.
  if (outcome->kind == auth::AuthOutcome::Kind::DirectoryUnavailable) {
    MIRVAK_WARN(kLog, "dav auth backend unavailable", {"error", std::string("directory unavailable")});
    co_return plain(503, "directory unavailable");
  }
  // An Ok outcome without an account is refused too, which makes the dereference on the next line
  // valid.
  if (outcome->kind != auth::AuthOutcome::Kind::Ok || !outcome->account) co_return unauthorized(headers);
  Principal principal{outcome->account->address, outcome->account->tenant_id};
  // Comes after verification, so the connection is only asked about an account that has proved
  // itself.
  if (auto refused = http::admit_principal(connection.get(), principal.tenant, principal.address))
    co_return std::move(*refused);
  // A valid login opens only its own account's paths. Handlers query the store with the
  // principal's address, so this check keeps the URL and the data served in agreement.
  if (!confined_to(url, principal.address)) {
    MIRVAK_WARN(kLog, "DAV request for another account's path refused", {"authenticated", principal.address},
                {"claimed", url.account});
    co_return plain(403, "not your collection");
  }
  co_return principal;
}

// The request parts are taken by value so that they live in the coroutine frame. The path view and
// the body views given to handlers stay valid across suspension.
awaitable<http::Response> dispatch(const DavState& state, std::string method, std::string uri,
                                   http::Headers headers, std::string body, std::string source,
                                   std::shared_ptr<http::ConnectionPrincipal> connection) {
  const std::string_view path = path_of(uri);
  auto parsed = dav::parse_path(path);
  if (auto* e = std::get_if<dav::PathError>(&parsed)) {
    // A write below an object's place names a parent that is no collection
    // (it does not exist or holds data): a conflict, for the caller whose
    // account the path is in.
    if ((method == "PUT" || method == "MKCOL" || method == "MKCALENDAR") && e->kind == dav::PathError::Kind::Unknown)
      if (auto parent = object_level_prefix(path)) {
        // The parent's URL stands in for the unparsable one, so the account check still applies.
        // Moving source and connection is fine here because both ways out of this block return.
        auto who = co_await authorize(state, *parent, headers, std::move(source), std::move(connection));
        if (auto* refusal = std::get_if<http::Response>(&who)) co_return std::move(*refusal);
        co_return plain(409, "no such parent collection");
      }
    MIRVAK_DEBUG(kLog, "DAV path rejected", {"path", std::string(path)}, {"error", std::string(path_error_text(*e))});
    co_return plain(404, "no such collection");
  }
  const DavUrl url = std::get<DavUrl>(std::move(parsed));
  // Answered before authorization, so a client can discover the DAV features without credentials.
  // The path must still have parsed.
  if (method == "OPTIONS") {
    http::Response r = http::Response::empty(200);
    r.headers.set("DAV", std::string(kDavCompliance));
    r.headers.set("Allow", std::string(kDavAllow));
    co_return r;
  }
  // Everything past this point requires a verified principal.
  auto who = co_await authorize(state, url, headers, std::move(source), std::move(connection));
  if (auto* refusal = std::get_if<http::Response>(&who)) co_return std::move(*refusal);
  const Principal principal = std::get<Principal>(std::move(who));
  // Placed after authorization, so strangers see 401 and not the guard's 403, and before the
  // dispatch, so no handler has to repeat the check.
  if (auto refused = scheduling_guard(url, method)) co_return std::move(*refused);

  if (method == "GET" || method == "HEAD") co_return co_await get_object(state, principal, url);
  // Only this branch gives the body away; it returns at once, so the later branches still find the
  // body intact.
  if (method == "PUT") co_return co_await put_object(state, principal, url, headers, std::move(body));
  if (method == "POST") co_return co_await post(state, principal, url, body);
  if (method == "DELETE") co_return co_await delete_target(state, principal, url, headers);
  if (method == "REPORT") co_return co_await report_request(state, principal, url, body);
  if (method == "PROPFIND") co_return co_await propfind(state, principal, url, headers, body);
  if (method == "PROPPATCH") co_return co_await proppatch(state, principal, url, body);
  if (method == "MKCOL" || method == "MKCALENDAR") co_return co_await make_collection(state, principal, url, headers, body);
  co_return plain(405, "unsupported method");
}

// Builds the one state object that the DAV routes share. It is const, and the handler holds it by
// shared pointer, so it lives as long as a copy of the handler does.
http::Router router_with_options(store::Store store, auth::Credentials registry,
                                 std::shared_ptr<ScheduleSender> schedule_sender, bool strict_propfind) {
  auto state = std::make_shared<const DavState>(
      DavState{std::move(store), std::move(registry), std::move(schedule_sender), strict_propfind});
  // The captures of a coroutine lambda live in the lambda object and not in the coroutine frame,
  // so the stored handler must outlive the requests it is running.
  http::Handler entry = [state](http::Request& request) -> awaitable<http::Response> {
    auto body = co_await request.read_body();
    // The error of a failed body read is already a response and is sent as it stands, before any
    // path or login check.
    if (!body) co_return std::move(body.error());
    // A request without connection data gets an empty source.
    std::string source = request.connection ? request.connection->peer_address : std::string();
    co_return co_await dispatch(*state, request.method, request.target, request.headers, std::move(*body),
                                std::move(source), request.principal);
  };
  // The redirect needs no login, since it only points a client at the DAV root.
  http::Handler well_known = [](http::Request&) -> awaitable<http::Response> {
    http::Response r = http::Response::empty(301);
    r.headers.set("Location", "/dav/");
    co_return r;
  };
  // The body cap applies to the DAV routes; the well-known handler reads no body and is registered
  // without it.
  const http::RouteOptions capped{.body_limit = kRequestBodyCap};
  http::Router router;
  // The bare root, the root with a slash and the deeper paths are three patterns with one handler,
  // so dispatch alone tells them apart.
  router.any("/dav", entry, capped).any("/dav/", entry, capped).any("/dav/{*rest}", entry, capped);
  for (std::string_view p : {"/.well-known/caldav", "/.well-known/carddav", "/.well-known/caldav/",
                             "/.well-known/carddav/"})
    router.any(p, well_known);
  return router;
}

// Registers the same paths as router_with_options, so a client gets the disabled text wherever the
// service would have answered. A route added there needs its counterpart here. No body is read and
// no login is checked.
http::Router disabled_router() {
  http::Handler off = [](http::Request&) -> awaitable<http::Response> {
    co_return http::Response::text(404, std::string(kDisabledText));
  };
  http::Router router;
  router.any("/dav", off).any("/dav/", off).any("/dav/{*rest}", off);
  for (std::string_view p : {"/.well-known/caldav", "/.well-known/carddav", "/.well-known/caldav/",
                             "/.well-known/carddav/"})
    router.any(p, off);
  return router;
}

}  // namespace mirvak::davd
