// mirvak_bench_accept: messages per second from SMTP to a durable mailbox:
// connections send distinct 2 KB messages, each to one of 100 accounts,
// to our inbound server, whose acceptance stores every message through the
// delivery batcher into the embedded store with synced commits (the
// daemon's defaults); the 250 after DATA comes once the copy is committed.
// Recipients are taken as resolved without a directory read. Runs:
// acceptance alone, and with the daemon's default inbound checks on (the
// hygiene scan and reputation record, and mail authentication against a
// local name server where the sender's domain publishes SPF and DMARC),
// where every message of the run comes from the same sender domain. The
// checked run is repeated with a connection of its own for every message,
// as many MTAs send, at 1, 16 and 64 connections at once; each of these is
// shown beside the ceiling of loopback SMTP on this machine, the same load
// into a sink that stores nothing, measured in the same run. Beside them,
// in the same run, the write path's own figure: the delivery benchmark
// (mirvak_bench_deliver) at 100 accounts with group commit and 64
// delivering tasks.
//
// Usage: mirvak_bench_accept [seconds per run (default 3)]
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <unistd.h>

#include "core/env.hpp"
#include "core/log.hpp"
#include "hygiene/engine.hpp"
#include "kv/database.hpp"
#include "mailauth/verifier.hpp"
#include "net/resolver.hpp"
#include "net/runtime.hpp"
#include "net/testing/dns_zone_server.hpp"
#include "smtp/accept.hpp"
#include "smtp/server.hpp"
#include "smtp_load.hpp"
#include "store/write/batch.hpp"
#include "store/blobs/blob.hpp"
#include "store/store.hpp"

using namespace mirvak;
using namespace mirvak::bench;

namespace {

constexpr int kAccounts = 100;
const std::string kTenant = "bench-tenant";

// The accounts exist; RCPT ran without a directory, so name their mailboxes.
class Resolved : public smtp::Acceptance {
 public:
  explicit Resolved(std::shared_ptr<smtp::MessageAcceptance> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::string> accept(const smtp::TransactionRecord& record, std::string message) override {
    smtp::TransactionRecord r = record;
    for (auto& rcpt : r.rcpts) rcpt.mailbox = std::pair{kTenant, rcpt.address()};
    co_return co_await inner_->accept(r, std::move(message));
  }

 private:
  std::shared_ptr<smtp::MessageAcceptance> inner_;
};

struct Figure {
  double per_sec = 0;
  unsigned long long errors = 0;
};

// The n-th message of connection c: its recipient and DATA bytes.
std::pair<std::string, std::string> message(int c, std::uint64_t n) {
  std::string body = "From: load@load.test\r\nSubject: load\r\nMessage-ID: <" + std::to_string(c) + "." +
                     std::to_string(n) + "@load.test>\r\n\r\n";
  while (body.size() < 2048) body += "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 01234\r\n";
  body += ".\r\n";
  const std::string rcpt = "user" + std::to_string((c * 7919 + n) % kAccounts) + "@bench.test";
  return std::pair{rcpt, body};
}

// One run into a fresh store under `dir`; `dns`: the upstream of the mail
// authentication resolver, with the checks on; empty: acceptance alone.
// `connections` clients at once, each with a connection per message or one
// for all of its messages.
std::optional<Figure> run_accept(const std::filesystem::path& dir, double seconds, const std::string& dns,
                                 int connections, bool connection_per_message) {
  Figure figure;
  net::Runtime rt(4);
  auto db = kv::Database::open((dir / "kv").string());
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    return std::nullopt;
  }
  auto blobs = store::BlobStore::open_files(dir / "blobs", rt.blocking_pool());
  store::Store st(*db, blobs);
  st.with_inline_max(65536);
  auto services = std::make_shared<smtp::DeliveryServices>();
  services->hostname = "bench.test";
  services->store = st;
  services->batcher = std::make_shared<smtp::BatcherSlot>(
      store::batch::DeliveryBatcher::spawn_adaptive(rt.executor(), st, 64, 8, 60));
  smtp::AcceptanceConfig acfg;
  acfg.hostname = "bench.test";
  auto inbound = std::make_shared<smtp::MessageAcceptance>(acfg, services);
  if (!dns.empty()) {
    // The daemon's settings: reputation counted, greylisting off.
    inbound->with_hygiene(std::make_shared<const hygiene::Hygiene>(*db, 60, 5, false));
    net::ResolverConfig rc;
    rc.upstreams = {dns};
    auto resolver = net::Resolver::create(rc);
    if (!resolver) {
      std::fprintf(stderr, "resolver: %s\n", resolver.error().message().c_str());
      return std::nullopt;
    }
    inbound->with_mailauth(
        std::make_shared<const mailauth::Verifier>(mailauth::Verifier::with_resolver(std::move(*resolver))));
  }
  auto acceptance = std::make_shared<Resolved>(inbound);

  smtp::SmtpConfig cfg;
  cfg.hostname = "bench.test";
  cfg.max_connections_per_ip = 0;
  auto listener = smtp::Listener::start(rt.executor(), smtp::SmtpServer(cfg).with_acceptance(acceptance),
                                        "127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return std::nullopt;
  }
  auto r = run_load((*listener)->port(), connections,
                    std::chrono::milliseconds(static_cast<long>(seconds * 1000)), message,
                    connection_per_message);
  figure.per_sec = static_cast<double>(r.transactions) / r.seconds;
  figure.errors = r.errors;
  (*listener)->stop();
  services->batcher->detach();
  services.reset();
  rt.stop();
  return figure;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("mirvak-bench-accept-" + std::to_string(::getpid()));
  core::log::install(core::env::Source(core::env::Source::Map{{"MIRVAK_LOG", "error"}}));

  struct Row {
    const char* name;
    bool checks;
    int connections;
    bool connection_per_message;
    std::optional<Figure> figure;
  };
  Row rows[] = {
      {"SMTP to durable mailbox", false, 64, false, {}},
      {"SMTP to durable mailbox, hygiene + mail-auth on", true, 64, false, {}},
      {"  the same, a connection per message", true, 1, true, {}},
      {"  the same, a connection per message", true, 16, true, {}},
      {"  the same, a connection per message", true, 64, true, {}},
  };
  {
    // The sender's domain publishes SPF (the load comes from 127.0.0.1) and
    // DMARC, with TTLs a resolver keeps them for.
    net::testing::DnsZoneServer zone(R"(
load.test.         300 IN TXT "v=spf1 ip4:127.0.0.1 -all"
_dmarc.load.test.  300 IN TXT "v=DMARC1; p=none"
)");
    int n = 0;
    for (Row& row : rows) {
      const std::filesystem::path sub = dir / std::to_string(n++);
      std::filesystem::create_directories(sub);
      row.figure = run_accept(sub, seconds, row.checks ? zone.upstream() : std::string(), row.connections,
                              row.connection_per_message);
      if (!row.figure) {
        std::filesystem::remove_all(dir);
        return 1;
      }
    }
  }
  std::filesystem::remove_all(dir);

  // The ceiling: the same load, a connection per message, into a sink.
  std::map<int, double> ceiling;
  {
    LoopbackSink sink;
    for (const Row& row : rows) {
      if (!row.connection_per_message || ceiling.contains(row.connections)) continue;
      const auto r = run_load(sink.port(), row.connections,
                              std::chrono::milliseconds(static_cast<long>(seconds * 1000)), message, true);
      ceiling[row.connections] = static_cast<double>(r.transactions) / r.seconds;
    }
  }

  std::printf("%-52s %12s %14s %8s %14s %9s\n", "path (2 KB, 100 accounts)", "connections", "messages/s", "errors",
              "sink ceiling/s", "of sink");
  for (const Row& row : rows) {
    std::printf("%-52s %12d %14.0f %8llu", row.name, row.connections, row.figure->per_sec, row.figure->errors);
    if (auto c = ceiling.find(row.connections); row.connection_per_message && c != ceiling.end() && c->second > 0)
      std::printf(" %14.0f %8.0f%%", c->second, 100.0 * row.figure->per_sec / c->second);
    std::printf("\n");
  }
  std::fflush(stdout);
  // The write path alone, same machine, same run.
  const std::string deliver = std::string(MIRVAK_DELIVER_BENCH_PATH) + " " + std::to_string(seconds) + " " +
                              (std::filesystem::temp_directory_path() / ("mirvak-bench-accept-d-" +
                                                                         std::to_string(::getpid())))
                                  .string() +
                              " 64 100:group";
  std::printf("write path (mirvak_bench_deliver, 64 tasks, 100:group):\n");
  std::fflush(stdout);
  return std::system(deliver.c_str()) == 0 ? 0 : 1;
}
