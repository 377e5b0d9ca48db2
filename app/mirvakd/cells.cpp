// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "cells.hpp"
#include "listening.hpp"

#include "cells/feed.hpp"
#include "admin/domains/record.hpp"
#include "cells/tasks.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "http/tls.hpp"
#include "kv/transaction.hpp"
#include "net/spawn.hpp"
#include "startup.hpp"
#include "store/keys/keyspace.hpp"
#include "store/writefence.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace mirvak::daemon {

namespace asio = boost::asio;
namespace env = core::env;
using store::Keyspace;

namespace {

// A clock reading before the epoch becomes 0, because casting a negative value to unsigned would
// give a time in the far future: -1 would turn into 2^64 - 1.
std::uint64_t wall_ms() {
  auto ms = core::now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// as_tuple hands the wait's error code back as a value, which is dropped here instead of being
// thrown. A timer that ends early therefore just makes the sleep shorter.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The names of every hosted domain, from the name index.
asio::awaitable<std::expected<std::vector<std::string>, admin::AdminError>> hosted_domains(kv::Database db) {
  // The lambda below captures both bounds by reference. They stay valid because this coroutine's
  // frame holds them until run has finished.
  const std::string begin = Keyspace::domain_index_prefix();
  const std::string end = Keyspace::prefix_end(begin);
  auto rows = co_await db.run([&](kv::Transaction& tr)
                                  -> asio::awaitable<std::expected<std::vector<std::string>, kv::Error>> {
    auto r = co_await tr.get_range(begin, end, 0, false, true);
    if (!r) co_return std::unexpected(r.error());
    // The list is local to the lambda, so each call of it starts from an empty one and no names
    // carry over from an earlier call.
    std::vector<std::string> names;
    names.reserve(r->rows.size());
    // Whatever follows the prefix in the row's key is taken as the domain name; the row's value is
    // not looked at here.
    for (const auto& kv : r->rows) names.push_back(kv.key.substr(begin.size()));
    co_return names;
  });
  if (!rows) co_return std::unexpected(admin::AdminError(rows.error()));
  co_return std::move(*rows);
}

// Publishes first and sleeps afterwards, so the first digest goes out as soon as the loop is
// spawned. The period runs from the end of a pass: with 300 seconds and a pass that takes 20,
// passes start 320 seconds apart. The registry is taken by value so that the coroutine's frame
// owns its copy after start_cell_tasks has returned.
asio::awaitable<void> digest_loop(cells::CellRegistry registry, std::chrono::seconds period) {
  for (;;) {
    co_await cells::publish_digest_pass(registry);
    co_await sleep_for(period);
  }
}

// Sleeps before its first pass because start_cell_tasks has already awaited one.
asio::awaitable<void> fencing_loop(cells::CellRegistry registry, std::chrono::seconds interval) {
  // Intervals under five seconds are raised to five: 1 gives 5, 60 stays 60. An interval of 0 does
  // not get this far, since start_cell_tasks then spawns no loop.
  const auto wait = std::max<std::chrono::seconds>(interval, std::chrono::seconds(5));
  for (;;) {
    co_await sleep_for(wait);
    auto names = co_await hosted_domains(registry.database());
    // The result is passed on unopened, so a failed listing reaches the audit as an error and does
    // not end the loop.
    co_await cells::fencing_audit_pass(registry, std::move(names));
  }
}

// Builds a complete new set of tenants and swaps it in at the end, so the fence is not seen half
// filled while the lookups are awaited. Both parameters are references, so the caller has to keep
// them alive until the pass is done.
asio::awaitable<void> fence_refresh_pass(const cells::CellRegistry& registry,
                                         const std::shared_ptr<store::PauseSet>& pauses) {
  auto active = co_await registry.list_pauses(wall_ms());
  if (!active) {
    MIRVAK_WARN(kTarget, "could not refresh the write fence; keeping the previous set",
                {"error", active.error().to_string()});
    // Failing to read the pauses is not the same as having none. Going on to install from here
    // would put an empty set in place of the one in force.
    co_return;
  }
  store::PauseSet::Tenants tenants;
  for (const auto& pause : *active) {
    // Pauses name domains while the fence works on tenants, hence a lookup for each pause. The
    // result has two layers: the outer one says whether the lookup worked, the inner one whether
    // the domain is hosted here.
    auto tenant = co_await hosted_domain_tenant(registry.database(), pause.domain);
    if (!tenant) {
      MIRVAK_WARN(kTarget, "could not resolve a paused domain to its tenant; that tenant is NOT fenced",
                  {"domain", pause.domain}, {"error", tenant.error()});
    } else if (!*tenant) {
      MIRVAK_WARN(kTarget, "a write-pause names a domain this cell does not host; ignoring it",
                  {"domain", pause.domain});
    } else {
      tenants.insert(**tenant);
    }
  }
  // Logged on each pass for as long as a tenant is fenced. The domains figure counts all listed
  // pauses, skipped ones included: three pauses of which one is not hosted here give domains 3 and
  // tenants 2 at most.
  if (!tenants.empty())
    MIRVAK_INFO(kTarget, "write fence active: writes are being refused for a tenant move",
                {"tenants", static_cast<std::uint64_t>(tenants.size())},
                {"domains", static_cast<std::uint64_t>(active->size())});
  // Installed even when empty, since that is how a tenant leaves the fence once its pause is no
  // longer listed. The log call above reads the size first because the set is moved from here.
  pauses->install(std::move(tenants), wall_ms());
}

// The first pass has already run in start_cell_tasks, so the loop begins with the sleep. While
// passes succeed, a new pause is picked up about two seconds after the last pass ended. The shared
// pointer keeps the set alive for the detached loop.
asio::awaitable<void> fence_refresh_loop(cells::CellRegistry registry,
                                         std::shared_ptr<store::PauseSet> pauses) {
  for (;;) {
    co_await sleep_for(std::chrono::seconds(2));
    co_await fence_refresh_pass(registry, pauses);
  }
}

}  // namespace

// All or nothing: one bad item refuses the whole text, and the peers already parsed are dropped.
std::expected<std::vector<CellPeer>, std::string> parse_cell_peers(std::string_view text) {
  std::vector<CellPeer> peers;
  for (const std::string& item : env::parse_list(text)) {
    std::vector<std::string_view> parts;
    std::string_view rest = item;
    // Cuts the item at each colon and keeps empty pieces, so "a:7443:b" gives three parts and
    // "a:7443" two. A host that itself contains colons, such as an IPv6 literal, gives more than
    // three and is refused below.
    for (;;) {
      auto colon = rest.find(':');
      // With no colon left, find returns npos and substr takes the whole remainder, which is the
      // last part. The parts are views into item, so the peer needs its own string copies.
      parts.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (parts.size() != 3)
      return std::unexpected("MIRVAK_CELL_PEERS: " + env::debug_quote(item) + " is not host:port:server_name");
    auto port = env::parse_unsigned(parts[1], 16, true);
    if (!port) return std::unexpected("MIRVAK_CELL_PEERS: " + env::debug_quote(item) + " has a non-numeric port");
    peers.push_back(CellPeer{std::string(parts[0]), static_cast<std::uint16_t>(*port), std::string(parts[2])});
  }
  return peers;
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> hosted_domain_tenant(kv::Database db,
                                                                                            std::string domain) {
  const std::string key = Keyspace::domain_index(domain);
  auto stored = co_await db.run([&](kv::Transaction& tr)
                                    -> asio::awaitable<std::expected<std::optional<std::string>, kv::Error>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(v.error());
    co_return std::move(*v);
  });
  if (!stored) co_return std::unexpected(kv::to_string(stored.error()));
  // No index row means the domain is not hosted here, which is an answer and not an error. A
  // record that does not decode gives the same empty result below.
  if (!*stored) co_return std::nullopt;
  auto rec = admin::DomainRecord::decode(**stored);
  if (!rec) co_return std::nullopt;
  co_return std::move(rec->tenant);
}

// The listener and the puller are configured independently, so either can run without the other,
// but both use the same certificate, key and CA files. If the puller's settings are refused after
// the listener is bound, the local server is destroyed on return and the caller gets only the
// refusal.
asio::awaitable<std::expected<std::unique_ptr<http::Server>, std::string>> start_cell_feeds(
    const env::Source& src, cells::CellRegistry registry) {
  auto ex = co_await asio::this_coro::executor;
  // Treats a variable set to the empty string like an unset one, so a blank line in an environment
  // file turns nothing on.
  const auto nonempty = [&](std::string_view name) {
    auto v = env::get(src, name);
    return v && !v->empty() ? *v : std::string();
  };
  const std::string ca = nonempty("MIRVAK_CELL_FEED_CA");
  const std::string cert = nonempty("MIRVAK_CELL_FEED_CERT");
  const std::string key = nonempty("MIRVAK_CELL_FEED_KEY");
  std::unique_ptr<http::Server> server;

  // The cell-map feed.
  const std::string cell_id = env::env_or(src, "MIRVAK_CELL_ID", "cell-dev-1");
  if (const std::string addr = nonempty("MIRVAK_CELL_FEED_ADDR"); !addr.empty()) {
    if (ca.empty() || cert.empty() || key.empty())
      co_return std::unexpected(std::string(
          "MIRVAK_CELL_FEED_ADDR is set, so MIRVAK_CELL_FEED_{CA,CERT,KEY} are all required: the cell-map feed "
          "authenticates its peers by certificate and there is no unauthenticated mode"));
    auto tls = http::TlsConfig::from_files(cert, key, ca);
    if (!tls) co_return std::unexpected(tls.error());
    server = std::make_unique<http::Server>(
        ex, cells::cellfeed::router(registry.database(), std::make_shared<const std::string>(cell_id)));
    auto bound = server->listen_tls(addr, *tls);
    if (!bound) co_return std::unexpected(listen_error("MIRVAK_CELL_FEED_ADDR", addr, bound.error()));
    announce_listening(kTarget, "cell map feed listening (mTLS, client certificate required)",
                       {{"bound", bound->to_string()}});
  }

  // The map puller.
  if (const std::string peers_text = nonempty("MIRVAK_CELL_PEERS"); !peers_text.empty()) {
    if (ca.empty() || cert.empty() || key.empty())
      co_return std::unexpected(std::string(
          "MIRVAK_CELL_PEERS is set, so MIRVAK_CELL_FEED_{CA,CERT,KEY} are required: the puller authenticates the "
          "peer it pulls from by certificate"));
    auto peers = parse_cell_peers(peers_text);
    if (!peers) co_return std::unexpected(peers.error());
    auto client = cells::cellfeed_client::CellFeedClient::create(ca, cert, key);
    if (!client) co_return std::unexpected(client.error());
    // Text that is not a number falls back to 60. A parsed 0 is raised to 1 where the loop is
    // spawned, so the puller does not spin.
    const std::uint64_t interval = parse_u64(env::env_or(src, "MIRVAK_CELL_PEER_INTERVAL_SECS", "60")).value_or(60);
    // Taken before the list is moved into the puller, as the log line below still needs it.
    const auto count = static_cast<std::uint64_t>(peers->size());
    if (count != 0)
      net::spawn(ex,
                 cells::cellfeed_client::pull_loop(
                     *client, registry, std::move(*peers),
                     std::chrono::seconds(std::max<std::uint64_t>(interval, 1))),
                 "cell map puller");
    MIRVAK_INFO(kTarget, "cell map puller started", {"peers", count},
                {"interval_secs", interval});
  }
  co_return std::move(server);
}

// The order matters for the fence: it is installed in the store, then filled by one awaited pass,
// and only then handed to the loop. When that pass succeeds, the pauses known at start-up are in
// force before this returns.
asio::awaitable<void> start_cell_tasks(const env::Source& src, cells::CellRegistry registry,
                                       store::Store st, std::shared_ptr<store::PauseSet> pauses) {
  auto ex = co_await asio::this_coro::executor;
  // At least a second between two rebuilds: 0 would rebuild without pause.
  const std::uint64_t digest_secs = std::max<std::uint64_t>(
      parse_u64(env::env_or(src, "MIRVAK_RECIPIENT_DIGEST_SECS", "300")).value_or(300), 1);
  net::spawn(ex, digest_loop(registry, std::chrono::seconds(digest_secs)), "recipient digest publisher");

  const std::uint64_t fence_secs =
      parse_u64(env::env_or(src, "MIRVAK_CELL_FENCE_INTERVAL_SECS", "60")).value_or(60);
  {
    // One audit is awaited even when the interval is 0; that setting turns off only the
    // repetition.
    auto names = co_await hosted_domains(registry.database());
    co_await cells::fencing_audit_pass(registry, std::move(names));
  }
  if (fence_secs != 0) net::spawn(ex, fencing_loop(registry, std::chrono::seconds(fence_secs)), "fencing audit");

  // A failed install is logged and start-up goes on. The set is still refreshed, for the other
  // holders of the shared pointer.
  if (auto installed = st.install_write_fence(pauses); !installed)
    MIRVAK_WARN(kTarget, "could not install the write fence", {"error", installed.error().to_string()});
  co_await fence_refresh_pass(registry, pauses);
  net::spawn(ex, fence_refresh_loop(registry, pauses), "write fence refresh");
}

}  // namespace mirvak::daemon
