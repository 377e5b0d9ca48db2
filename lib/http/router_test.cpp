/*
 * Builds small routers in memory and sends them requests through the harness's call, then compares
 * status, body and headers with exact expected values. Most handlers echo their own name, the
 * matched template and the captured parameters, so one body comparison shows both which route won
 * and what it captured. The layer test works the same way through headers: the request collects
 * marks on the way in and the response on the way out. The last test checks the error document
 * without a router.
 */
#include "http/router.hpp"
#include "http/testing/harness.hpp"

#include <gtest/gtest.h>

namespace mirvak::http {
namespace {

using boost::asio::awaitable;
using testing::call;

// A handler that answers "<name> <matched> <params...>".
Handler echo(std::string name) {
  // The name is captured by value, but a coroutine lambda keeps its captures in the closure, not
  // in the coroutine's frame. The closure therefore has to outlive each call it starts.
  return [name](Request& r) -> awaitable<Response> {
    std::string out = name + " " + r.matched;
    // Parameters come out in the order the container yields them. The account case below expects
    // tenant_id before account_id, which is template order, so a container sorted by key would
    // fail it.
    for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
    co_return Response::text(200, out);
  };
}

TEST(Router, MatchesTemplatesByPriority) {
  Router r;
  // The parameter and wildcard templates are registered before the literals that overlap them
  // (/tenants/search, /files/readme). The literals must still win, so priority cannot depend on
  // registration order.
  r.get("/", echo("root"))
      .get("/tenants", echo("list"))
      .get("/tenants/{tenant_id}", echo("one"))
      .get("/tenants/search", echo("search"))
      .get("/tenants/{tenant_id}/accounts/{account_id}", echo("account"))
      .get("/files/{*rest}", echo("files"))
      .get("/files/readme", echo("readme"))
      .get("/jmap/ws", echo("ws"))
      .get("/jmap/ws/", echo("ws-slash"));
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  // Edge cases held here: the query takes no part in matching; a%20b%2Fc is split before it is
  // decoded, so it stays one segment and yields "a b/c"; a parameter or wildcard needs at least
  // one character, hence 404 for /tenants/ and /files/; a trailing slash makes a different path.
  const std::vector<Case> cases = {
      {"/", 200, "root /"},
      {"/tenants", 200, "list /tenants"},
      {"/tenants?limit=5", 200, "list /tenants"},
      {"/tenants/t1", 200, "one /tenants/{tenant_id} tenant_id=t1"},
      {"/tenants/search", 200, "search /tenants/search"},
      {"/tenants/a%20b%2Fc", 200, "one /tenants/{tenant_id} tenant_id=a b/c"},
      {"/tenants/t1/accounts/a9", 200, "account /tenants/{tenant_id}/accounts/{account_id} tenant_id=t1 account_id=a9"},
      {"/files/a/b/c.txt", 200, "files /files/{*rest} rest=a/b/c.txt"},
      {"/files/readme", 200, "readme /files/readme"},
      {"/files", 404, ""},
      {"/files/", 404, ""},
      {"/jmap/ws", 200, "ws /jmap/ws"},
      {"/jmap/ws/", 200, "ws-slash /jmap/ws/"},
      {"/tenants/", 404, ""},
      {"/nothing", 404, ""},
      {"/tenants/t1/accounts", 404, ""},
  };
  for (const auto& c : cases) {
    auto resp = call(r, "GET", c.target);
    EXPECT_EQ(resp.status, c.status) << c.target;
    EXPECT_EQ(resp.body, c.body) << c.target;
  }
}

TEST(Router, MethodsAnd405) {
  Router r;
  // /anything gets its catch-all before its GET handler, so the checks below also show that a
  // specific method beats any() whichever was added first.
  r.get("/items", echo("get"))
      .post("/items", echo("post"))
      .route("/dav/{*path}", "PROPFIND", echo("propfind"))
      .route("/dav/{*path}", "REPORT", echo("report"))
      .route("/dav/{*path}", "MKCALENDAR", echo("mkcalendar"))
      .any("/anything", echo("any"))
      .get("/anything", echo("any-get"));
  EXPECT_EQ(call(r, "POST", "/items").body, "post /items");
  // The wildcard keeps the trailing slash of the target: path is cal/home/, not cal/home.
  EXPECT_EQ(call(r, "PROPFIND", "/dav/cal/home/").body, "propfind /dav/{*path} path=cal/home/");
  EXPECT_EQ(call(r, "MKCALENDAR", "/dav/x").body, "mkcalendar /dav/{*path} path=x");
  EXPECT_EQ(call(r, "BREW", "/anything").body, "any /anything");
  EXPECT_EQ(call(r, "GET", "/anything").body, "any-get /anything");
  // HEAD is served by the GET route.
  EXPECT_EQ(call(r, "HEAD", "/items").status, 200u);

  auto not_allowed = call(r, "DELETE", "/items");
  EXPECT_EQ(not_allowed.status, 405u);
  EXPECT_EQ(not_allowed.body, "");
  // HEAD is listed although nobody registered it, because the GET route serves it.
  EXPECT_EQ(not_allowed.headers.get("allow").value_or(""), "GET,HEAD,POST");
  auto dav = call(r, "GET", "/dav/x");
  EXPECT_EQ(dav.status, 405u);
  // The methods appear in registration order; sorted by name, MKCALENDAR would come first.
  EXPECT_EQ(dav.headers.get("allow").value_or(""), "PROPFIND,REPORT,MKCALENDAR");
}

TEST(Router, NestedRoutersMergeAndFallbacks) {
  Router admin;
  admin.post("/oauth/token", echo("token")).get("/tenants/{tenant_id}", echo("tenant")).get("/", echo("admin-root"));
  Router inner;
  inner.get("/deep/{x}", echo("deep"));
  // Prefixes add up over two levels: /deep/{x} becomes /v2/deep/{x} here and
  // /admin/api/v2/deep/{x} once admin is nested, and matched reports that full template.
  admin.nest("/v2", std::move(inner));

  Router jmap;
  jmap.get("/jmap/session", echo("session"));
  Router dav;
  dav.route("/jmap/session", "POST", echo("session-post"));  // same path, other method: merged

  Router app;
  app.merge(std::move(jmap)).merge(std::move(dav)).nest("/admin/api", std::move(admin));
  app.fallback([](Request&) -> awaitable<Response> { co_return Response::text(404, "app fallback"); });

  EXPECT_EQ(call(app, "GET", "/admin/api/tenants/t7").body, "tenant /admin/api/tenants/{tenant_id} tenant_id=t7");
  EXPECT_EQ(call(app, "POST", "/admin/api/oauth/token").body, "token /admin/api/oauth/token");
  // The nested router's "/" answers at the bare prefix, without a trailing slash.
  EXPECT_EQ(call(app, "GET", "/admin/api").body, "admin-root /admin/api");
  EXPECT_EQ(call(app, "GET", "/admin/api/v2/deep/9").body, "deep /admin/api/v2/deep/{x} x=9");
  EXPECT_EQ(call(app, "GET", "/jmap/session").body, "session /jmap/session");
  EXPECT_EQ(call(app, "POST", "/jmap/session").body, "session-post /jmap/session");
  // Unknown paths: under the admin prefix the admin router's own fallback
  // (404, empty); elsewhere the app's.
  auto under = call(app, "GET", "/admin/api/nothing");
  EXPECT_EQ(under.status, 404u);
  EXPECT_EQ(under.body, "");
  // A prefix applies to whole segments: apix merely begins with api, so the request belongs to the
  // app's fallback.
  EXPECT_EQ(call(app, "GET", "/admin/apix").body, "app fallback");
  EXPECT_EQ(call(app, "GET", "/elsewhere").body, "app fallback");
  // A known path with the wrong method gives 405 and does not fall through to a fallback.
  EXPECT_EQ(call(app, "GET", "/admin/api/oauth/token").status, 405u);

  Router twice;
  twice.get("/a", echo("a"));
  Router again;
  again.get("/a", echo("b"));
  // Merging one path is fine while the methods differ, as with /jmap/session above; the same path
  // and method twice is a logic_error.
  EXPECT_THROW(twice.merge(std::move(again)), std::logic_error);
}

// Layers record their order in a header and may answer themselves.
Layer mark(std::string name) {
  return [name](Request& r, Next next) -> awaitable<Response> {
    // The old value is copied out first, since set then replaces the field it came from.
    auto seen = std::string(r.headers.get("x-seen").value_or(""));
    r.headers.set("x-seen", seen + name + "(" + r.matched + ")>");
    // Code above this line runs outermost layer first, code below it innermost first. That is why
    // x-seen reads cors, bearer, authz and x-after the reverse.
    auto resp = co_await next(r);
    resp.headers.add("x-after", name);
    co_return resp;
  };
}

TEST(Router, LayersOrderReachAndShortCircuit) {
  Router admin;
  admin.get("/jobs", [](Request& r) -> awaitable<Response> {
    co_return Response::text(200, std::string(r.headers.get("x-seen").value_or("")));
  });
  admin.route_layer(mark("authz"));
  admin.layer(mark("bearer"));
  admin.layer([](Request& r, Next next) -> awaitable<Response> {
    // A missing header becomes an empty string and is refused like a wrong one. Returning without
    // calling next is what stops the request here.
    if (r.headers.get("authorization").value_or("") != "Bearer ok") co_return Response::text(401, "no token");
    co_return co_await next(r);
  });
  Router token;
  token.post("/oauth/token", [](Request& r) -> awaitable<Response> {
    co_return Response::text(200, "token:" + std::string(r.headers.get("x-seen").value_or("")));
  });
  // This must stay after the layer calls: the token request below sends no authorization header
  // and still expects its handler's answer.
  admin.merge(std::move(token));
  Router app;
  // cors is added after the nesting and still wraps all that was nested, the token route included.
  app.nest("/admin/api", std::move(admin)).layer(mark("cors"));

  const std::vector<std::pair<std::string, std::string>> auth = {{"authorization", "Bearer ok"}};
  auto ok = call(app, "GET", "/admin/api/jobs", "", auth);
  EXPECT_EQ(ok.body, "cors(/admin/api/jobs)>bearer(/admin/api/jobs)>authz(/admin/api/jobs)>");
  // These are views into ok's headers, so ok must outlive them.
  std::vector<std::string_view> after = ok.headers.get_all("x-after");
  EXPECT_EQ(after, (std::vector<std::string_view>{"authz", "bearer", "cors"}));

  // The method the path does not serve passes both layers (405 inside them).
  auto put = call(app, "PUT", "/admin/api/jobs", "", auth);
  EXPECT_EQ(put.status, 405u);
  EXPECT_EQ(put.headers.get_all("x-after"), (std::vector<std::string_view>{"authz", "bearer", "cors"}));
  // An unknown path under the prefix passes the outer layers, not the route layer.
  auto unknown = call(app, "GET", "/admin/api/none", "", auth);
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.headers.get_all("x-after"), (std::vector<std::string_view>{"bearer", "cors"}));
  // Short circuit: no token, the handler never runs.
  auto refused = call(app, "GET", "/admin/api/jobs");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, "no token");
  // A route merged in after the layers passes none of them.
  auto tok = call(app, "POST", "/admin/api/oauth/token");
  EXPECT_EQ(tok.body, "token:cors(/admin/api/oauth/token)>");
}

TEST(Router, BodyLimitsPerRoute) {
  Router r;
  auto read = [](Request& req) -> awaitable<Response> {
    auto body = co_await req.read_body();
    // The read error is itself turned into the response, which is where the 413 and its text come
    // from.
    if (!body) co_return std::move(body).error();
    co_return Response::text(200, std::to_string(body->size()));
  };
  r.post("/small", read, {.body_limit = 10}).post("/default", read).post("/upload", read, {.body_limit = kNoBodyLimit});
  Router big;
  // The default is set after the route is added and still covers it, and it survives nesting into
  // a router with another default.
  big.post("/upload", read).default_body_limit(100);
  r.nest("/big", std::move(big));
  // Limits are inclusive: 10 bytes pass a limit of 10, 11 do not.
  EXPECT_EQ(call(r, "POST", "/small", std::string(10, 'x')).body, "10");
  auto over = call(r, "POST", "/small", std::string(11, 'x'));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  // With no limit given, 2u << 20 = 2097152 bytes are accepted and one more is refused.
  EXPECT_EQ(call(r, "POST", "/default", std::string(2u << 20, 'x')).status, 200u);
  EXPECT_EQ(call(r, "POST", "/default", std::string((2u << 20) + 1, 'x')).status, 413u);
  EXPECT_EQ(call(r, "POST", "/upload", std::string(5u << 20, 'x')).body, std::to_string(5u << 20));
  EXPECT_EQ(call(r, "POST", "/big/upload", std::string(100, 'x')).status, 200u);
  EXPECT_EQ(call(r, "POST", "/big/upload", std::string(101, 'x')).status, 413u);
}

TEST(Response, ProblemDocument) {
  auto p = Response::problem(404, "not found", "tenant t1 does not exist");
  EXPECT_EQ(p.status, 404u);
  EXPECT_EQ(p.headers.get("content-type").value_or(""), "application/problem+json");
  // The comparison is on exact text, so the key order (detail, status, title, type) is part of
  // what is checked.
  EXPECT_EQ(p.body, R"({"detail":"tenant t1 does not exist","status":404,"title":"not found","type":"about:blank"})");
  // In the raw literal the backslashes are real characters: the quote and the line break must
  // leave as two-character escapes.
  EXPECT_EQ(problem_json(400, "x\"y", "line\nbreak"),
            R"({"detail":"line\nbreak","status":400,"title":"x\"y","type":"about:blank"})");
}

}  // namespace
}  // namespace mirvak::http
