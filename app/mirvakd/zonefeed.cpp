// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "zonefeed.hpp"
#include "listening.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "admin/zonebuild/zonebuild.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/unicode.hpp"
#include "dns/feed.hpp"
#include "dns/generate.hpp"
#include "dns/json_form.hpp"
#include "http/tls.hpp"

namespace mirvak::daemon {

namespace asio = boost::asio;
namespace env = core::env;

namespace {
constexpr std::string_view kZonefeedLog = "mirvakd";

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

// One zone's digest in the index: of its JSON form as a page carries it.
std::string zone_digest(const dns::Zone& zone) {
  core::JsonWriter w;
  dns::write_json(w, zone);
  return core::hex_encode(core::sha256(w.take())).substr(0, 32);
}

// The zones of the last index, each with its digest: pages are cut from it,
// never from a whole document.
struct Published {
  std::vector<std::shared_ptr<const dns::Zone>> zones;
  std::vector<std::string> digests;
  std::vector<std::string> held;
  std::unordered_map<std::string_view, std::size_t> by_origin;
};
struct Snapshot {
  std::mutex mu;
  std::shared_ptr<const Published> last;
};

// The zones of one build, and the origins to hold (no copy of them here).
asio::awaitable<dns::FeedDocument> build_feed(const FeedState& state) {
  dns::BuiltZones built =
      co_await admin::zonebuild::build_zones_checked(state.registry, *state.also_serve, state.master, state.policy);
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
    if (auto last = state.policy.cache ? state.policy.cache->last(origin) : std::nullopt)
      doc.zones.push_back(std::move(*last));
    else
      doc.held.push_back(origin);
  }
  co_return doc;
}

// A build made into the published zones: a zone equal to the one published
// before keeps that copy and its digest, one equal to the signed-zone
// cache's shares that copy; the others are digested on `pool`
// (the digests of a first index at 100,000 signed zones take seconds).
asio::awaitable<std::shared_ptr<const Published>> publish(dns::FeedDocument doc,
                                                          std::shared_ptr<const Published> before,
                                                          asio::thread_pool& pool, std::size_t threads,
                                                          const admin::zonebuild::SignCache* signed_zones) {
  auto out = std::make_shared<Published>();
  out->held = std::move(doc.held);
  out->zones.reserve(doc.zones.size());
  out->digests.resize(doc.zones.size());
  std::vector<std::size_t> fresh;
  for (auto& z : doc.zones) {
    const std::size_t i = out->zones.size();
    if (before) {
      if (auto it = before->by_origin.find(z.origin.text);
          it != before->by_origin.end() && *before->zones[it->second] == z) {
        out->zones.push_back(before->zones[it->second]);
        out->digests[i] = before->digests[it->second];
        continue;
      }
    }
    // A signed zone as the signed-zone cache holds it: that copy, shared.
    std::shared_ptr<const dns::Zone> held = signed_zones ? signed_zones->shared(z.origin.text) : nullptr;
    out->zones.push_back(held && *held == z ? std::move(held) : std::make_shared<const dns::Zone>(std::move(z)));
    fresh.push_back(i);
  }
  doc.zones.clear();
  if (!fresh.empty()) {
    const auto home = co_await asio::this_coro::executor;
    co_await asio::post(pool.get_executor(), asio::use_awaitable);
    const std::size_t n = std::max<std::size_t>(1, std::min(threads, fresh.size() / 64 + 1));
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t k = next++; k < fresh.size(); k = next++)
        out->digests[fresh[k]] = zone_digest(*out->zones[fresh[k]]);
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < n; ++t) helpers.emplace_back(work);
    work();
    for (auto& t : helpers) t.join();
    co_await asio::post(home, asio::use_awaitable);
  }
  for (std::size_t i = 0; i < out->zones.size(); ++i) out->by_origin.emplace(out->zones[i]->origin.text, i);
  co_return out;
}

// The index document: every zone's origin and digest, the origins to hold.
std::string write_index(const Published& p, std::int64_t generated_at) {
  core::JsonWriter w;
  w.begin_object().member("version", std::uint32_t{1}).member("generated_at", generated_at);
  if (!p.held.empty()) w.member("held", p.held);
  w.key("index").begin_array();
  for (std::size_t i = 0; i < p.zones.size(); ++i)
    w.begin_object().member("origin", p.zones[i]->origin.text).member("digest", p.digests[i]).end_object();
  w.end_array().end_object();
  return w.take();
}

// The names of a page request: "names=" and names separated by commas,
// each percent-encoded where it is not a letter, digit, '-', '.' or '_'.
std::expected<std::vector<std::string>, std::string> page_names(std::string_view query) {
  std::vector<std::string> out;
  std::string_view list;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view one = query.substr(0, amp);
    if (one.starts_with("names=")) list = one.substr(6);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string name;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ',') {
      if (!name.empty()) out.push_back(std::move(name));
      name.clear();
      continue;
    }
    if (list[i] == '%') {
      const int hi = i + 1 < list.size() ? hex(list[i + 1]) : -1, lo = i + 2 < list.size() ? hex(list[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected(std::string("bad escape in names"));
      name.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    name.push_back(list[i]);
  }
  if (out.size() > dns::dnsfeed::kMostNamesPerPage)
    return std::unexpected("at most " + std::to_string(dns::dnsfeed::kMostNamesPerPage) + " names a page");
  return out;
}

// The body compressed for a client that accepts gzip, on the pool.
asio::awaitable<std::string> gzip_on(asio::thread_pool& pool, std::string_view body) {
  const auto home = co_await asio::this_coro::executor;
  co_await asio::post(pool.get_executor(), asio::use_awaitable);
  std::string gz = dns::dnsfeed::gzip(body);
  co_await asio::post(home, asio::use_awaitable);
  co_return gz;
}

// A 200 of the index or a page: compressed when the client accepts gzip,
// with its ETag when it has one.
asio::awaitable<http::Response> json_reply(asio::thread_pool& pool, std::string body, bool gzip_ok, std::string tag) {
  // (Not a conditional expression around co_await: GCC 12 miscompiles it.)
  if (gzip_ok) {
    std::string gz = co_await gzip_on(pool, body);
    body = std::move(gz);
  }
  http::Response out = http::Response::json(200, std::move(body));
  if (gzip_ok) out.headers.set("Content-Encoding", "gzip");
  if (!tag.empty()) out.headers.set("ETag", tag);
  out.headers.set("Vary", "Accept-Encoding");
  co_return out;
}
}  // namespace

http::Router zone_feed_router(FeedState state) {
  http::Router r;
  auto shared = std::make_shared<const FeedState>(std::move(state));
  auto compressed = std::make_shared<Compressed>();
  auto snapshot = std::make_shared<Snapshot>();
  r.get("/zones", [shared, compressed, snapshot](http::Request& request) -> asio::awaitable<http::Response> {
    const std::string_view query = request.query();
    const auto accepted = request.headers.get("Accept-Encoding");
    const bool gzip_ok = accepted && accepts_gzip(*accepted);
    const auto current = [&] {
      std::lock_guard lock(snapshot->mu);
      return snapshot->last;
    };
    const auto rebuild = [&]() -> asio::awaitable<std::pair<std::shared_ptr<const Published>, std::int64_t>> {
      dns::FeedDocument doc = co_await build_feed(*shared);
      const std::int64_t at = doc.generated_at;
      auto made = co_await publish(std::move(doc), current(), compressed->worker,
                                   std::max<std::size_t>(1, shared->policy.threads), shared->policy.cache.get());
      std::lock_guard lock(snapshot->mu);
      snapshot->last = made;
      co_return std::pair{made, at};
    };
    // The index: a build, and each zone's origin and digest.
    if (query == "index" || query.starts_with("index=") || query.starts_with("index&")) {
      auto [made, at] = co_await rebuild();
      std::string body = write_index(*made, at);
      const std::string tag = dns::dnsfeed::feed_tag(body);
      if (const auto wanted = request.headers.get("If-None-Match"); wanted && names_tag(*wanted, tag)) {
        http::Response same = http::Response::empty(304);
        same.headers.set("ETag", tag);
        co_return same;
      }
      // (The call is its own statement: GCC 12 frees a temporary argument
      // under co_await twice.)
      auto reply = json_reply(compressed->worker, std::move(body), gzip_ok, tag);
      co_return co_await std::move(reply);
    }
    // A page: the named zones of the last index, in the order named, up to
    // the page budget (at least one); a name not in it is left out.
    if (query.starts_with("names=") || query.find("&names=") != std::string_view::npos) {
      auto names = page_names(query);
      if (!names) co_return http::Response::text(400, names.error() + "\n");
      auto made = current();
      if (!made) {
        auto rebuilt = co_await rebuild();
        made = std::move(rebuilt.first);
      }
      std::int64_t at = 0;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
      at = secs < 0 ? 0 : secs;
      std::string zones, digests;
      std::size_t taken = 0;
      for (const auto& name : *names) {
        auto it = made->by_origin.find(name);
        if (it == made->by_origin.end()) continue;
        if (taken > 0 && zones.size() >= shared->page_bytes) break;
        core::JsonWriter w;
        dns::write_json(w, *made->zones[it->second]);
        if (taken > 0) {
          zones.push_back(',');
          digests.push_back(',');
        }
        zones += w.take();
        digests += "\"" + made->digests[it->second] + "\"";
        ++taken;
      }
      std::string body = "{\"version\":1,\"generated_at\":" + std::to_string(at) + ",\"digests\":[" + digests +
                         "],\"zones\":[" + zones + "]}";
      zones.clear();
      zones.shrink_to_fit();
      // (The call is its own statement: GCC 12 frees a temporary argument
      // under co_await twice.)
      auto reply = json_reply(compressed->worker, std::move(body), gzip_ok, std::string());
      co_return co_await std::move(reply);
    }
    dns::FeedDocument doc = co_await build_feed(*shared);
    std::string body = dns::dnsfeed::write_feed(doc);
    doc = {};
    // A DNS server that names the document it holds is told when it is
    // still the same; one that names none gets the document.
    const std::string tag = dns::dnsfeed::feed_tag(body);
    if (const auto wanted = request.headers.get("If-None-Match"); wanted && names_tag(*wanted, tag)) {
      http::Response same = http::Response::empty(304);
      same.headers.set("ETag", tag);
      co_return same;
    }
    if (gzip_ok) {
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
  if (!master)
    for (const auto& w :
         admin::zonebuild::unsigned_ds_warnings(co_await admin::zonebuild::published_ds_zones(admin::DomainRegistry(db))))
      MIRVAK_WARN(kZonefeedLog, "zone feed: " + w);
  FeedState state{admin::DomainRegistry(std::move(db)),
                  std::make_shared<const std::vector<std::string>>(also_serve_names(src)), std::move(master),
                  admin::zonebuild::policy_from_env()};
  state.policy.cache = std::make_shared<admin::zonebuild::SignCache>();
  if (const std::string page = nonempty("MIRVAK_ZONE_FEED_PAGE_MIB"); !page.empty()) {
    const auto mib = core::env::parse_u64(page);
    if (!mib || *mib < 1 || *mib > 1024)
      co_return std::unexpected("MIRVAK_ZONE_FEED_PAGE_MIB must be a number of MiB from 1 to 1024, got " +
                                core::env::debug_quote(page));
    state.page_bytes = static_cast<std::size_t>(*mib) << 20;
  }
  server = std::make_unique<http::Server>(co_await asio::this_coro::executor, zone_feed_router(std::move(state)));
  auto bound = server->listen_tls(addr, *tls);
  if (!bound) co_return std::unexpected(listen_error("MIRVAK_ZONE_FEED_ADDR", addr, bound.error()));
  announce_listening(kZonefeedLog, "zone feed listening (mTLS, client certificate required)",
                     {{"bound", bound->to_string()}});
  for (const auto& w : dns::dnsplane::publication_warnings()) MIRVAK_WARN(kZonefeedLog, "zone feed: " + w);
  co_return std::move(server);
}

}  // namespace mirvak::daemon
