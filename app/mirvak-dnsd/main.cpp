// mirvak-dnsd: the authoritative DNS server for the zones of the hosted
// domains the platform serves itself (DNS mode internal, plus any named in
// MIRVAK_DNS_ALSO_SERVE).
//
// Started by the service manager with its whole configuration in the
// environment; it reads no file but the ones named there and installs no
// signal handler. Feed mode (MIRVAK_DNS_FEED_HOST set) pulls the zones,
// already built and signed, from the control plane's zone feed over mutual
// TLS and trusts only the configured CA; direct mode builds the zones itself
// with the control plane's zone build over the store, signing them when
// MIRVAK_DNSSEC=sign and a master key file is given.
// It answers UDP and TCP on one address, never recurses, forwards or
// transfers zones, refuses names outside its zones, and drops malformed
// requests without a word. Messages are single lines on standard error
// beginning "dns: "; status 2 for an unknown argument (with the usage text)
// and configuration refusals, 1 for an error returned from the entry or a
// listener that cannot bind. --help and --version answer on standard output.
#include <functional>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>

#include "core/env_check.hpp"
#include "admin/dkimkeys/master_key.hpp"
#include "admin/domains/registry.hpp"
#include "admin/zonebuild/zonebuild.hpp"
#include "core/bytes.hpp"
#include "core/env.hpp"
#include "core/unicode.hpp"
#include "core/version.hpp"
#include "dns/feed.hpp"
#include "dns/generate.hpp"
#include "dns/refresh.hpp"
#include "dns/server.hpp"

using namespace mirvak;
using namespace mirvak::dns;

namespace {

void line(const std::string& s) {
  std::string out = s + "\n";
  [[maybe_unused]] auto n = ::write(2, out.data(), out.size());
}

[[noreturn]] void refuse(const std::string& s) {
  line(s);
  std::exit(2);
}

const char* const kUsage =
    "usage: mirvak-dnsd [--help | --version]\n"
    "\n"
    "Serves authoritative DNS for domains marked INTERNAL, plus any named in\n"
    "MIRVAK_DNS_ALSO_SERVE. Binding a port does not publish a zone: the world\n"
    "reaches this server only if NS records are pointed at it. Configured by\n"
    "the environment alone; see docs/operations.md (DNS) and\n"
    "docs/configuration.md.\n"
    "\n"
    "  MIRVAK_DNS_ADDR          bind address, UDP and TCP (default 127.0.0.1:5353)\n"
    "  MIRVAK_DNS_RRL           off to disable response-rate limiting\n"
    "Feed mode (zones built and signed by the control plane):\n"
    "  MIRVAK_DNS_FEED_HOST     the control plane's zone feed; with it:\n"
    "  MIRVAK_DNS_FEED_PORT, MIRVAK_DNS_FEED_SERVER_NAME, MIRVAK_DNS_FEED_CA,\n"
    "  MIRVAK_DNS_FEED_CERT, MIRVAK_DNS_FEED_KEY, MIRVAK_DNS_FEED_MAX_MIB,\n"
    "  MIRVAK_DNS_FEED_PAGE_ZONES\n"
    "Direct mode (zones built here from the store):\n"
    "  MIRVAK_DATA_DIR          the embedded store (default ./var/data), or\n"
    "  MIRVAK_FDB_CLUSTER_FILE  FoundationDB\n"
    "  MIRVAK_DNS_ALSO_SERVE    comma-separated domains to serve regardless of mode\n"
    "  MIRVAK_DNS_NS            comma-separated authoritative name servers\n"
    "  MIRVAK_DNS_HOSTMASTER    SOA contact mailbox (default hostmaster@<domain>)\n"
    "  MIRVAK_DNS_MAIL_HOST     MX target (default mail.<domain>)\n"
    "  MIRVAK_DNS_MAIL_IPV4     address for the mail host and MTA-STS host\n"
    "  MIRVAK_DNS_DKIM_SELECTOR / MIRVAK_DNS_DKIM_TXT   DKIM record, if any\n"
    "  MIRVAK_DNSSEC            sign to serve SIGNED zones (default off)\n"
    "  MIRVAK_DNS_MASTER_KEY_FILE  file holding 64 hex chars; REQUIRED for sign.\n"
    "                           The zone keys are stored sealed under this key.\n"
    "                           Generate once:\n"
    "                           openssl rand -hex 32 > file && chmod 600 file \u2014\n"
    "                           and BACK IT UP: without it the stored zone keys\n"
    "                           are unreadable and, once a DS is published,\n"
    "                           unrecoverable-without-a-registrar-visit.\n";

// An unknown argument: the usage text on standard error, status 2.
[[noreturn]] void usage() {
  [[maybe_unused]] auto n = ::write(2, kUsage, std::strlen(kUsage));
  std::exit(2);
}

// Unset, empty and non-UTF-8 values count as unset.
std::optional<std::string> var(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !core::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::uint64_t number_or(const char* name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max) {
  auto v = var(name);
  if (!v) return fallback;
  auto n = core::env::parse_u64(*v);
  if (!n || *n < min || *n > max) refuse("dns: " + std::string(name) + " must be a number from " +
                                         std::to_string(min) + " to " + std::to_string(max));
  return *n;
}

// The master key file: 64 hex characters (white space around them allowed).
std::expected<std::string, std::string> load_master_key(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("master key unavailable: " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text(core::trim_white_space(ss.str()));
  if (text.size() % 2) return std::unexpected("master key unavailable: not hex: Odd number of digits");
  std::string key;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto hexval = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int a = hexval(text[i]), b = hexval(text[i + 1]);
    if (a < 0 || b < 0) return std::unexpected("master key unavailable: not hex: Invalid character " +
                                               core::env::debug_quote(std::string(1, a < 0 ? text[i] : text[i + 1])) +
                                               " at position " + std::to_string(a < 0 ? i : i + 1));
    key += static_cast<char>(a * 16 + b);
  }
  if (key.size() != 32)
    return std::unexpected("master key unavailable: need 32 bytes (64 hex chars), got " + std::to_string(key.size()));
  return key;
}

// The refresh task parses and replaces every zone each pass (a feed of
// thousands of signed zones takes seconds of CPU); it runs at a lower
// priority than the listeners so that answers do not wait behind it.
void lower_priority_of_this_thread() {
  [[maybe_unused]] const int r = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

// Both listeners' sockets are bound before the server says it serves (a
// query sent on that line must not find the port closed); then both run
// until the program ends. When either cannot start, the program stops (a DNS
// server without TCP cannot answer what UDP truncates).
int serve(const DnsServer& server, const SocketAddress& addr, const std::function<void()>& ready = {}) {
  const auto fail = [&](const char* proto, const std::string& e) {
    line("dns: cannot serve " + std::string(proto) + " on " + addr.to_string() + " (MIRVAK_DNS_ADDR): " + e);
    line("Error: " + e);
    std::_Exit(1);
  };
  auto udp = server.bind_udp(addr);
  if (!udp) fail("UDP", udp.error());
  auto tcp = server.bind_tcp(addr);
  if (!tcp) fail("TCP", tcp.error());
  if (ready) ready();
  const auto run = [&](const char* proto, auto listen) {
    try {
      listen();
      fail(proto, "listener stopped");
    } catch (const std::exception& e) {
      fail(proto, std::string("listener task failed: ") + e.what());
    }
  };
  std::thread u([&] { run("UDP", [&] { server.serve_udp(*udp); }); });
  std::thread t([&] { run("TCP", [&] { server.serve_tcp(*tcp); }); });
  u.join();
  t.join();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Every argument is read before anything else is done: --help and
  // --version answer on standard output; anything else is refused.
  bool help = false, version = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      help = true;
    } else if (std::strcmp(argv[i], "-V") == 0 || std::strcmp(argv[i], "--version") == 0) {
      version = true;
    } else {
      line("mirvak-dnsd: unknown argument " + core::env::debug_quote(argv[i]));
      usage();
    }
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (version) {
    std::printf("mirvak-dnsd %.*s\n", static_cast<int>(mirvak::core::version().size()),
                mirvak::core::version().data());
    return 0;
  }
  // A setting set to the empty text is unset. Unknown MIRVAK_ names are
  // warned about; a value of this program's own settings that does not
  // parse ends the start.
  core::env::unset_blank_settings();
  for (const auto& issue : core::env::check_environment(core::env::Source::process(), core::env::kDnsd)) {
    if (issue.fatal) refuse("Error: " + issue.message);
    line("WARN " + issue.message);
  }
  const std::string addr_text = var("MIRVAK_DNS_ADDR").value_or("127.0.0.1:5353");
  const auto addr = SocketAddress::parse(addr_text);
  if (!addr) {
    line("Error: invalid socket address syntax: " + addr_text);
    return 1;
  }
  std::vector<std::string> also_serve;
  if (auto v = var("MIRVAK_DNS_ALSO_SERVE")) {
    std::size_t pos = 0;
    while (true) {
      const std::size_t comma = v->find(',', pos);
      std::string piece(core::trim_white_space(
          std::string_view(*v).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
      for (char& c : piece)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!piece.empty()) also_serve.push_back(piece);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  const bool rrl_on = var("MIRVAK_DNS_RRL") != std::optional<std::string>("off");
  std::optional<std::string> master_key;
  if (auto sec = var("MIRVAK_DNSSEC"); sec && *sec != "off") {
    if (*sec != "sign") refuse("dns: MIRVAK_DNSSEC must be `sign` or `off`, got " + core::env::debug_quote(*sec));
    auto path = var("MIRVAK_DNS_MASTER_KEY_FILE");
    if (!path) refuse("dns: MIRVAK_DNSSEC=sign requires MIRVAK_DNS_MASTER_KEY_FILE");
    auto key = load_master_key(*path);
    if (!key) refuse("dns: cannot load master key: " + key.error());
    master_key = std::move(*key);
  }
  ServerLimits limits;
  limits.tcp_timeout = std::chrono::milliseconds(number_or("MIRVAK_DNS_TCP_TIMEOUT_MS", 10000, 1, 600000));
  limits.tcp_max_connections = number_or("MIRVAK_DNS_TCP_MAX_CONNECTIONS", 512, 1, 65536);
  limits.tcp_max_per_client = number_or("MIRVAK_DNS_TCP_MAX_PER_CLIENT", 16, 1, 65536);
  limits.udp_workers = static_cast<unsigned>(number_or("MIRVAK_DNS_UDP_WORKERS", 1, 1, 256));
  const auto refresh_every = std::chrono::seconds(number_or("MIRVAK_DNS_REFRESH_SECS", 60, 1, 3600));
  const auto sig_warn = std::chrono::seconds(number_or("MIRVAK_DNS_SIG_WARN_SECS", 259200, 0, 31536000));

  ZoneCache cache;
  const auto make_server = [&] {
    if (rrl_on) return DnsServer(cache, limits);
    return DnsServer::unlimited(cache, limits);
  };

  if (auto host = var("MIRVAK_DNS_FEED_HOST")) {
    std::uint16_t port = 8443;
    if (auto p = var("MIRVAK_DNS_FEED_PORT")) {
      std::string_view s = *p;
      if (s.starts_with('+')) s.remove_prefix(1);
      unsigned long v = 0;
      bool ok = !s.empty() && s.size() <= 5;
      for (char c : s) ok = ok && c >= '0' && c <= '9', v = v * 10 + static_cast<unsigned long>(c - '0');
      if (!ok || v > 65535) refuse("dns: MIRVAK_DNS_FEED_PORT must be a port number");
      port = static_cast<std::uint16_t>(v);
    }
    const std::string server_name = var("MIRVAK_DNS_FEED_SERVER_NAME").value_or(*host);
    std::string paths[3];
    const char* names[3] = {"MIRVAK_DNS_FEED_CA", "MIRVAK_DNS_FEED_CERT", "MIRVAK_DNS_FEED_KEY"};
    for (int i = 0; i < 3; ++i) {
      auto v = var(names[i]);
      if (!v) refuse("dns: MIRVAK_DNS_FEED_HOST is set, so " + std::string(names[i]) + " is required");
      paths[i] = *v;
    }
    if (master_key)
      refuse("dns: MIRVAK_DNSSEC=sign is meaningless in feed mode (the control plane signs); REMOVE the master key "
             "from this host");
    const std::size_t max_mib = number_or("MIRVAK_DNS_FEED_MAX_MIB", 64, 1, 4096);
    auto client = FeedClient::create(*host, port, server_name, paths[0], paths[1], paths[2], max_mib << 20);
    if (!client) refuse("dns: feed client: " + client.error());
    auto gauges = std::make_shared<ZoneGauges>();
    client->set_page_zones(number_or("MIRVAK_DNS_FEED_PAGE_ZONES", 256, 1, dnsfeed::kMostNamesPerPage));
    FeedRefresh refresh{[c = *client](const std::vector<std::string>& held) { return c.pull_changed(held); }, cache, *host, port, line, sig_warn, {}, gauges.get()};
    (void)refresh.first_load();
    const DnsServer server = make_server();
    // The refresh task owns its copies of the client, the cache handle and the gauges.
    std::thread([refresh, gauges, refresh_every]() mutable {
      lower_priority_of_this_thread();
      while (true) {
        std::this_thread::sleep_for(refresh_every);
        refresh.pass();
      }
    }).detach();
    return serve(server, *addr);
  }

  // Direct mode: the zones are built here, by the control plane's zone build
  // over the store (MIRVAK_FDB_CLUSTER_FILE, else the embedded store under
  // MIRVAK_DATA_DIR, which this program then owns while it runs), signing
  // with the stored zone keys when a master key is loaded.
  std::optional<admin::MasterKey> master;
  if (master_key) {
    auto loaded = admin::MasterKey::from_hex(core::hex_encode(*master_key));
    if (!loaded) refuse("dns: cannot load master key: " + loaded.error().to_string());
    master = std::move(*loaded);
  }
  kv::Result<kv::Database> opened;
  if (auto cluster = var("MIRVAK_FDB_CLUSTER_FILE")) {
    kv::FdbOptions fdb;
    fdb.cluster_file = *cluster;
    fdb.library = var("MIRVAK_FDB_LIBRARY").value_or("");
    opened = kv::Database::open_fdb(fdb);
  } else {
    const std::string data_dir = var("MIRVAK_DATA_DIR").value_or("./var/data");
    opened = kv::Database::open((std::filesystem::path(data_dir) / "kv").string());
  }
  if (!opened) {
    line("Error: " + opened.error().message());
    return 1;
  }
  const admin::DomainRegistry registry(*opened);
  if (master) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, admin::zonebuild::check_master_key(registry, *master), boost::asio::use_future);
    io.run();
    if (auto fits = fut.get(); !fits)
      refuse("dns: MIRVAK_DNS_MASTER_KEY_FILE " + *var("MIRVAK_DNS_MASTER_KEY_FILE") + ": " + fits.error() +
             "; refusing to serve (signed zones would go unsigned or stale)");
  }
  if (!master) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, admin::zonebuild::published_ds_zones(registry), boost::asio::use_future);
    io.run();
    for (const auto& w : admin::zonebuild::unsigned_ds_warnings(fut.get())) line("dns: " + w);
  }
  auto gauges = std::make_shared<ZoneGauges>();
  admin::zonebuild::BuildPolicy policy = admin::zonebuild::policy_from_env();
  policy.cache = std::make_shared<admin::zonebuild::SignCache>();
  const auto build = [registry, also_serve, master, policy] {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(
        io, admin::zonebuild::build_zones_checked(registry, also_serve, master, policy), boost::asio::use_future);
    io.run();
    return fut.get();
  };
  const auto error_line = [](const std::string& s) { line(s); };
  const BuiltZones first = build();
  apply_build(cache, first, *gauges, error_line, error_line);
  if (first.zones.empty()) line("dns: WARNING serving no zones (no INTERNAL domains, none named)");
  for (const auto& w : dnsplane::publication_warnings()) line("dns: " + w);
  const DnsServer server = make_server();
  // The refresh thread owns copies of the registry handle, the names, the
  // key and the cache handle; the store handle outlives it (the process
  // ends with the listeners).
  std::thread([cache, gauges, build, error_line, refresh_every]() mutable {
    lower_priority_of_this_thread();
    while (true) {
      std::this_thread::sleep_for(refresh_every);
      // The reports of a refresh (zones kept or retired) go to standard error too.
      apply_build(cache, build(), *gauges, error_line, error_line);
    }
  }).detach();
  return serve(server, *addr, [&] {
    line("dns: serving " + std::to_string(first.zones.size()) + " zone(s) on " + addr->to_string() + " (rrl " +
         (rrl_on ? "on" : "OFF") + ", dnssec " + (master ? "sign" : "off") + ")");
  });
}
