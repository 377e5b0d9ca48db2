/*
 * Builds a table of path templates and runs each request through the best match. The building
 * calls store handlers in one shared Impl, and every layer replaces a stored handler with a new
 * one around it, so at request time the chain is already composed. handle() splits the path, ranks
 * the matching templates, picks a method on the winner, sets the request's route fields and awaits
 * the stored handler. Paths that match nothing go to the fallback of the longest nested prefix,
 * then to the router's own. Since handle() reads Impl without a lock, building has to be finished
 * before requests are served.
 */
#include "http/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace mirvak::http {

namespace {

using HandlerPtr = std::shared_ptr<const Handler>;

HandlerPtr make_handler(Handler h) { return std::make_shared<const Handler>(std::move(h)); }

// The handler behind the route's credentials check, when it has one.
HandlerPtr route_handler(Handler h, Guard authenticate) {
  if (!authenticate) return make_handler(std::move(h));
  return make_handler([h = std::move(h), authenticate = std::move(authenticate)](
                          Request& r) -> boost::asio::awaitable<Response> {
    // The guard runs first, and its answer ends the request before h can touch the body. Layers
    // wrap the combined handler later, so they also see this refusal.
    if (auto refusal = co_await authenticate(r)) co_return std::move(*refusal);
    co_return co_await h(r);
  });
}

// Puts one layer around a handler. The old handler becomes the layer's Next, so wrapping with A
// and then B runs B, A, handler.
HandlerPtr wrap(const Layer& layer, HandlerPtr inner) {
  return make_handler([layer, inner = std::move(inner)](Request& r) -> boost::asio::awaitable<Response> {
    return layer(r, Next(inner));
  });
}

struct Segment {
  enum class Kind { Literal, Param, Wildcard };
  Kind kind;
  std::string text;  // literal text or parameter name
};

// Splits on '/' and keeps empty segments: "/a/b" gives "a","b", "/a/" gives "a","" and "/" gives
// one empty segment. A path without a leading '/' gives none and so matches no template, as a
// template has at least one segment. The views point into the caller's string, which must outlive
// them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Applies the same split as request paths, so a trailing '/' in a template counts as an empty
// literal segment. Braces are special only around a whole segment: "v{n}" is a literal.
std::vector<Segment> parse_template(std::string_view tmpl) {
  if (tmpl.empty() || tmpl[0] != '/')
    throw std::logic_error("route template must begin with '/': " + std::string(tmpl));
  std::vector<Segment> out;
  auto parts = split_path(tmpl);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto p = parts[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      auto name = p.substr(1, p.size() - 2);
      if (!name.empty() && name[0] == '*') {
        if (i + 1 != parts.size())
          throw std::logic_error("a wildcard must be the last segment: " + std::string(tmpl));
        out.push_back({Segment::Kind::Wildcard, std::string(name.substr(1))});
      } else {
        out.push_back({Segment::Kind::Param, std::string(name)});
      }
    } else {
      out.push_back({Segment::Kind::Literal, std::string(p)});
    }
  }
  return out;
}

int path_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once and leaves a malformed or cut-off escape as it stands: "a%20b%zz" becomes "a b%zz".
// A '+' is not turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = path_hex_value(s[i + 1]), lo = path_hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Trailing slashes of the prefix are dropped, and a path of "/" adds nothing: "/api/" with
// "/users" gives "/api/users", and "/api" with "/" gives "/api", so a nested router's root route
// answers without the trailing slash.
std::string join_prefix(std::string_view prefix, std::string_view path) {
  std::string p(prefix);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") p.clear();
  if (path == "/") return p.empty() ? std::string("/") : p;
  return p + std::string(path);
}

}  // namespace

struct Router::Impl {
  struct Method {
    std::string name;
    HandlerPtr handler;
    std::optional<std::size_t> body_limit;
  };
  struct Endpoint {
    std::string tmpl;
    std::vector<Segment> segments;
    std::vector<Method> methods;
    std::optional<Method> any;
    // The 405 answer; reads the method list when it runs, so that methods
    // added after a layer are listed too.
    HandlerPtr not_allowed;
    // Shared with the handler in not_allowed, which captured this pointer. Code that swaps either
    // one must keep both on the same list, or the 405 answer reports stale methods.
    std::shared_ptr<std::vector<std::string>> allow;
  };
  struct Mount {
    std::string prefix;
    HandlerPtr fallback;
  };

  // In order of registration, which decides between templates of equal rank in handle().
  std::vector<Endpoint> endpoints;
  std::vector<Mount> mounts;  // nested routers' fallbacks, longest prefix first
  HandlerPtr fallback;
  // Set by fallback(), or by merge() when it takes over such a fallback; lets merge() tell a
  // chosen fallback from the built-in 404.
  bool custom_fallback = false;
  std::size_t default_limit = 2u << 20;
  bool custom_limit = false;

  // Finds the endpoint by the template's exact text, so "/a/{x}" and "/a/{y}" are separate
  // endpoints. The reference is good only until the next endpoint is added, because push_back may
  // move the vector's elements.
  Endpoint& endpoint(const std::string& tmpl) {
    for (auto& e : endpoints)
      if (e.tmpl == tmpl) return e;
    Endpoint e;
    e.tmpl = tmpl;
    e.segments = parse_template(tmpl);
    e.allow = std::make_shared<std::vector<std::string>>();
    e.not_allowed = make_handler([allow = e.allow](Request&) -> boost::asio::awaitable<Response> {
      Response r(405);
      std::string list;
      for (const auto& m : *allow) {
        if (!list.empty()) list += ",";
        list += m;
      }
      r.headers.add("allow", list);
      co_return r;
    });
    endpoints.push_back(std::move(e));
    return endpoints.back();
  }

  void add_method(Endpoint& e, Method m) {
    for (const auto& existing : e.methods)
      if (existing.name == m.name)
        throw std::logic_error("two routes for " + m.name + " " + e.tmpl);
    e.allow->push_back(m.name);
    // handle() serves HEAD through a GET route, so the allow list names it as well.
    if (m.name == "GET" && std::find(e.allow->begin(), e.allow->end(), "HEAD") == e.allow->end())
      e.allow->push_back("HEAD");
    e.methods.push_back(std::move(m));
  }
};

boost::asio::awaitable<Response> Next::operator()(Request& request) const { return (*inner_)(request); }

Router::Router() : impl_(std::make_shared<Impl>()) {
  impl_->fallback = make_handler([](Request&) -> boost::asio::awaitable<Response> { co_return Response(404); });
}

Router& Router::route(std::string_view path, std::string_view method, Handler handler, RouteOptions options) {
  auto& e = impl_->endpoint(std::string(path));
  impl_->add_method(e, Impl::Method{std::string(method), route_handler(std::move(handler), std::move(options.authenticate)),
                                    options.body_limit});
  return *this;
}

Router& Router::any(std::string_view path, Handler handler, RouteOptions options) {
  auto& e = impl_->endpoint(std::string(path));
  if (e.any) throw std::logic_error("two catch-all routes for " + e.tmpl);
  e.any = Impl::Method{"", route_handler(std::move(handler), std::move(options.authenticate)), options.body_limit};
  return *this;
}

Router& Router::fallback(Handler handler) {
  impl_->fallback = make_handler(std::move(handler));
  impl_->custom_fallback = true;
  return *this;
}

Router& Router::default_body_limit(std::size_t bytes) {
  impl_->default_limit = bytes;
  impl_->custom_limit = true;
  return *this;
}

namespace {
// Gives routes without a limit of their own the limit of the router they
// came from, when that router set one.
void settle_limits(Router::Impl& from) {
  // Without a limit of its own the router leaves these empty, and handle() then applies the
  // default of the router that finally serves the request.
  if (!from.custom_limit) return;
  for (auto& e : from.endpoints) {
    for (auto& m : e.methods)
      if (!m.body_limit) m.body_limit = from.default_limit;
    if (e.any && !e.any->body_limit) e.any->body_limit = from.default_limit;
  }
}
}  // namespace

Router& Router::nest(std::string_view prefix, Router inner) {
  if (prefix.empty() || prefix[0] != '/' || prefix == "/")
    throw std::logic_error("a nested router needs a prefix such as \"/api\"");
  auto& in = *inner.impl_;
  // Has to come before the routes move: afterwards the inner router's default is no longer
  // consulted.
  settle_limits(in);
  for (auto& e : in.endpoints) {
    const std::string tmpl = join_prefix(prefix, e.tmpl);
    auto& target = impl_->endpoint(tmpl);
    for (auto& m : e.methods) impl_->add_method(target, std::move(m));
    if (e.any) {
      if (target.any) throw std::logic_error("two catch-all routes for " + tmpl);
      target.any = std::move(e.any);
    }
    // The inner router's layers wrapped its 405 answer; keep that one.
    target.not_allowed = e.not_allowed;
    *e.allow = *target.allow;
    // The kept 405 handler reads the inner list. That list has just received the full set of
    // methods, so adopting it here lets methods added later show up in the answer too.
    target.allow = e.allow;
  }
  for (auto& m : in.mounts) impl_->mounts.push_back({join_prefix(prefix, m.prefix), m.fallback});
  std::string p = join_prefix(prefix, "/");
  // The inner fallback is mounted even when it is the built-in 404, so unmatched paths under the
  // prefix do not reach the outer fallback.
  impl_->mounts.push_back({p, in.fallback});
  // Longest first, because handle() takes the first prefix that fits: "/api/admin" must be tried
  // before "/api".
  std::stable_sort(impl_->mounts.begin(), impl_->mounts.end(),
                   [](const Impl::Mount& a, const Impl::Mount& b) { return a.prefix.size() > b.prefix.size(); });
  return *this;
}

Router& Router::merge(Router other) {
  auto& in = *other.impl_;
  settle_limits(in);
  for (auto& e : in.endpoints) {
    bool existed = false;
    for (auto& mine : impl_->endpoints) existed = existed || mine.tmpl == e.tmpl;
    if (!existed) {
      // A template new to this router moves over whole, with its layers, its 405 answer and the
      // list that answer reads.
      impl_->endpoints.push_back(std::move(e));
      continue;
    }
    auto& target = impl_->endpoint(e.tmpl);
    for (auto& m : e.methods) impl_->add_method(target, std::move(m));
    if (e.any) {
      if (target.any) throw std::logic_error("two catch-all routes for " + e.tmpl);
      target.any = std::move(e.any);
    }
  }
  for (auto& m : in.mounts) impl_->mounts.push_back(std::move(m));
  std::stable_sort(impl_->mounts.begin(), impl_->mounts.end(),
                   [](const Impl::Mount& a, const Impl::Mount& b) { return a.prefix.size() > b.prefix.size(); });
  if (in.custom_fallback) {
    if (impl_->custom_fallback) throw std::logic_error("both merged routers have a fallback");
    // The fallback brings the other router's layers; layers added here earlier do not wrap it.
    impl_->fallback = in.fallback;
    impl_->custom_fallback = true;
  }
  return *this;
}

Router& Router::route_layer(Layer layer) {
  for (auto& e : impl_->endpoints) {
    // Wraps the handlers present now. A method added to the same endpoint later starts without
    // this layer.
    for (auto& m : e.methods) m.handler = wrap(layer, m.handler);
    if (e.any) e.any->handler = wrap(layer, e.any->handler);
    e.not_allowed = wrap(layer, e.not_allowed);
  }
  return *this;
}

Router& Router::layer(Layer layer) {
  route_layer(layer);
  for (auto& m : impl_->mounts) m.fallback = wrap(layer, m.fallback);
  impl_->fallback = wrap(layer, impl_->fallback);
  return *this;
}

namespace {

// Matches the request's segments against a template; fills params. The
// score ranks matches: one digit per segment, literal 2, parameter 1,
// wildcard 0, compared as text.
bool match(const std::vector<Segment>& tmpl, const std::vector<std::string_view>& path,
           std::vector<std::pair<std::string, std::string>>& params, std::string& score) {
  params.clear();
  score.clear();
  std::size_t i = 0;
  for (; i < tmpl.size(); ++i) {
    const auto& s = tmpl[i];
    if (s.kind == Segment::Kind::Wildcard) {
      // A wildcard needs something to hold: "/files/{*p}" matches neither "/files" nor "/files/".
      if (i >= path.size()) return false;
      std::string rest;
      for (std::size_t k = i; k < path.size(); ++k) {
        if (k > i) rest += '/';
        rest += path[k];
      }
      if (rest.empty()) return false;
      // Joined first and decoded afterwards, so an encoded "%2F" and a real separator both appear
      // as '/' in the value.
      params.emplace_back(s.text, percent_decode(rest));
      score.push_back('0');
      return true;
    }
    if (i >= path.size()) return false;
    if (s.kind == Segment::Kind::Literal) {
      // Compares with the segment as sent, case-sensitive and still percent-encoded.
      if (path[i] != s.text) return false;
      score.push_back('2');
    } else {
      if (path[i].empty()) return false;
      params.emplace_back(s.text, percent_decode(path[i]));
      score.push_back('1');
    }
  }
  // Segments left over mean no match: "/a" does not take "/a/b".
  return i == path.size();
}

// Matches on whole segments: "/api" covers "/api" and "/api/x" but not "/apix".
bool under(std::string_view path, std::string_view prefix) {
  if (path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

boost::asio::awaitable<Response> Router::handle(Request& request) const {
  const auto& impl = *impl_;
  const std::string_view path = request.path();
  const auto segments = split_path(path);
  const Impl::Endpoint* best = nullptr;
  std::string best_score;
  std::vector<std::pair<std::string, std::string>> best_params, params;
  std::string score;
  for (const auto& e : impl.endpoints) {
    if (!match(e.segments, segments, params, score)) continue;
    // For "/a/b", "/a/{x}" scores "21" and "/{y}/b" scores "12", so the earlier literal wins. The
    // strict comparison leaves a tie with the template registered first.
    if (!best || score > best_score) {
      best = &e;
      best_score = score;
      best_params = params;
    }
  }
  if (!best) {
    request.matched.clear();
    request.params.clear();
    // A nested router's fallback also gets this router's default limit, not the one set on the
    // nested router.
    request.body_limit = impl.default_limit;
    for (const auto& m : impl.mounts)
      if (under(path, m.prefix)) co_return co_await (*m.fallback)(request);
    co_return co_await (*impl.fallback)(request);
  }
  request.matched = best->tmpl;
  request.params = std::move(best_params);
  // Only the winning template's methods count; a lower-ranked template that serves the method is
  // not tried. An exact method comes first, then GET for HEAD, then the catch-all, so HEAD prefers
  // a GET route to any().
  const Impl::Method* chosen = nullptr;
  for (const auto& m : best->methods)
    if (m.name == request.method) chosen = &m;
  if (!chosen && request.method == "HEAD")
    for (const auto& m : best->methods)
      if (m.name == "GET") chosen = &m;
  if (!chosen && best->any) chosen = &*best->any;
  if (!chosen) {
    request.body_limit = impl.default_limit;
    co_return co_await (*best->not_allowed)(request);
  }
  // Set before the chain starts, so layers and the guard already see the route's limit.
  request.body_limit = chosen->body_limit.value_or(impl.default_limit);
  co_return co_await (*chosen->handler)(request);
}

}  // namespace mirvak::http
