// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "zonefeed.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "admin/zonebuild/zonebuild.hpp"
#include "core/text.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/unicode.hpp"
#include "dns/feed.hpp"
#include "dns/generate.hpp"
#include "http/tls.hpp"

namespace mirvak::daemon {

namespace asio = boost::asio;
namespace env = core::env;

namespace {
constexpr std::string_view kTarget = "mirvakd";

// Whether an If-None-Match value names the tag ("*", or the tag in its list, weak or not).
bool names_tag(std::string_view wanted, std::string_view tag) {
  while (!wanted.empty()) {
    const std::size_t comma = wanted.find(',');
    std::string_view one = core::trim_white_space(wanted.substr(0, comma));
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == "*" || one == tag) return true;
    if (comma == std::string_view::npos) break;
    wanted.remove_prefix(comma + 1);
  }
  return false;
}
// Whether an Accept-Encoding value accepts gzip (named, or "*", with a q
// other than 0).
bool accepts_gzip(std::string_view accepted) {
  while (!accepted.empty()) {
    const std::size_t comma = accepted.find(',');
    std::string_view one = core::trim_white_space(accepted.substr(0, comma));
    std::string_view params;
    if (const auto semi = one.find(';'); semi != std::string_view::npos) {
      params = one.substr(semi + 1);
      one = core::trim_white_space(one.substr(0, semi));
    }
    std::string coding(one);
    core::ascii_lower_in_place(coding);
    if (coding == "gzip" || coding == "x-gzip" || coding == "*") {
      std::string p(params);
      std::erase_if(p, [](char c) { return c == ' ' || c == '\t'; });
      core::ascii_lower_in_place(p);
      const bool zero = p.starts_with("q=0") && p.find_first_not_of("q=0.") == std::string::npos;
      return !zero;
    }
    if (comma == std::string_view::npos) break;
    accepted.remove_prefix(comma + 1);
  }
  return false;
}

// The compressed form of the document last sent compressed, by its tag: the
// DNS servers that pull one changed feed share one compression, which runs
// off the listener's threads.
struct Compressed {
  std::mutex mu;
  std::string tag;
  std::shared_ptr<const std::string> body;
  asio::thread_pool worker{1};
};
}  // namespace

http::Router zone_feed_router(FeedState state) {
  http::Router r;
  auto shared = std::make_shared<const FeedState>(std::move(state));
  auto compressed = std::make_shared<Compressed>();
  r.get("/zones", [shared, compressed](http::Request& request) -> asio::awaitable<http::Response> {
    dns::BuiltZones built =
        co_await admin::zonebuild::build_zones_checked(shared->registry, *shared->also_serve, shared->master,
                                                       shared->policy);
    core::metrics::set(core::metrics::DNS_ZONES_SERVED, built.zones.size());
    core::metrics::set(core::metrics::DNS_ZONES_STALE, built.kept.size());
    dns::FeedDocument doc;
    doc.version = 1;
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    doc.generated_at = secs < 0 ? 0 : secs;
    doc.zones = std::move(built.zones);
    // A zone this build could not rebuild goes out as last signed here;
    // without such a copy the DNS servers are told to hold theirs.
    for (const auto& origin : built.kept) {
      if (auto last = shared->policy.cache ? shared->policy.cache->last(origin) : std::nullopt)
        doc.zones.push_back(std::move(*last));
      else
        doc.held.push_back(origin);
    }
    std::string body = dns::dnsfeed::write_feed(doc);
    // A DNS server that names the document it holds is told when it is
    // still the same; one that names none gets the document.
    const std::string tag = dns::dnsfeed::feed_tag(body);
    if (const auto wanted = request.headers.get("If-None-Match"); wanted && names_tag(*wanted, tag)) {
      http::Response same = http::Response::empty(304);
      same.headers.set("ETag", tag);
      co_return same;
    }
    const auto accepted = request.headers.get("Accept-Encoding");
    if (accepted && accepts_gzip(*accepted)) {
      std::shared_ptr<const std::string> gz;
      {
        std::lock_guard lock(compressed->mu);
        if (compressed->tag == tag) gz = compressed->body;
      }
      if (!gz) {
        // This coroutine moves to the compression thread and back, so the
        // document it compresses stays in its own frame throughout.
        const auto home = co_await asio::this_coro::executor;
        co_await asio::post(compressed->worker.get_executor(), asio::use_awaitable);
        gz = std::make_shared<const std::string>(dns::dnsfeed::gzip(body));
        co_await asio::post(home, asio::use_awaitable);
        std::lock_guard lock(compressed->mu);
        compressed->tag = tag;
        compressed->body = gz;
      }
      http::Response small = http::Response::json(200, std::string(*gz));
      small.headers.set("ETag", tag);
      small.headers.set("Content-Encoding", "gzip");
      small.headers.set("Vary", "Accept-Encoding");
      co_return small;
    }
    http::Response full = http::Response::json(200, std::move(body));
    full.headers.set("ETag", tag);
    full.headers.set("Vary", "Accept-Encoding");
    co_return full;
  });
  return r;
}

std::vector<std::string> also_serve_names(const env::Source& src) {
  std::vector<std::string> out;
  const std::string text = env::env_or(src, "MIRVAK_DNS_ALSO_SERVE", "");
  std::string_view v = text;
  while (!v.empty()) {
    const std::size_t comma = v.find(',');
    std::string piece(core::trim_white_space(v.substr(0, comma)));
    core::ascii_lower_in_place(piece);
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

asio::awaitable<std::expected<std::unique_ptr<http::Server>, std::string>> start_zone_feed(const env::Source& src,
                                                                                          kv::Database db) {
  const auto nonempty = [&](std::string_view name) {
    auto v = env::get(src, name);
    return v && !v->empty() ? *v : std::string();
  };
  std::unique_ptr<http::Server> server;
  const std::string addr = nonempty("MIRVAK_ZONE_FEED_ADDR");
  if (addr.empty()) co_return std::move(server);
  const std::string ca = nonempty("MIRVAK_ZONE_FEED_CA");
  const std::string cert = nonempty("MIRVAK_ZONE_FEED_CERT");
  const std::string key = nonempty("MIRVAK_ZONE_FEED_KEY");
  if (ca.empty() || cert.empty() || key.empty())
    co_return std::unexpected(std::string(
        "MIRVAK_ZONE_FEED_ADDR is set, so MIRVAK_ZONE_FEED_{CA,CERT,KEY} are all required: the feed authenticates "
        "its clients by certificate and there is no unauthenticated mode"));
  auto tls = http::TlsConfig::from_files(cert, key, ca);
  if (!tls) co_return std::unexpected(tls.error());
  std::optional<admin::MasterKey> master;
  if (const std::string path = nonempty("MIRVAK_DNS_MASTER_KEY_FILE"); !path.empty()) {
    auto loaded = admin::MasterKey::from_file(path);
    if (!loaded)
      co_return std::unexpected("zone feed: master key unreadable (" + loaded.error().to_string() +
                                "); refusing to serve zones the operator believes are signed");
    master = std::move(*loaded);
    auto fits = co_await admin::zonebuild::check_master_key(admin::DomainRegistry(db), *master);
    if (!fits)
      co_return std::unexpected("zone feed: MIRVAK_DNS_MASTER_KEY_FILE " + path + ": " + fits.error() +
                                "; refusing to build zones with it (signed zones would go unsigned or stale)");
  }
  FeedState state{admin::DomainRegistry(std::move(db)),
                  std::make_shared<const std::vector<std::string>>(also_serve_names(src)), std::move(master),
                  admin::zonebuild::policy_from_env()};
  state.policy.cache = std::make_shared<admin::zonebuild::SignCache>();
  server = std::make_unique<http::Server>(co_await asio::this_coro::executor, zone_feed_router(std::move(state)));
  auto bound = server->listen_tls(addr, *tls);
  if (!bound) co_return std::unexpected("MIRVAK_ZONE_FEED_ADDR=" + addr + ": " + bound.error());
  MIRVAK_INFO(kTarget, "zone feed listening (mTLS, client certificate required)", {"bound", bound->to_string()});
  for (const auto& w : dns::dnsplane::publication_warnings()) MIRVAK_WARN(kTarget, "zone feed: " + w);
  co_return std::move(server);
}

}  // namespace mirvak::daemon
