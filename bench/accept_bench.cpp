// mirvak_bench_accept: messages per second from SMTP to a durable mailbox:
// 64 connections send distinct 2 KB messages, each to one of 100 accounts,
// to our inbound server, whose acceptance stores every message through the
// delivery batcher into the embedded store with synced commits (the
// daemon's defaults). Screening is left out (mail authentication would
// measure DNS), and recipients are taken as resolved without a directory
// read. Beside it, in the same run, the write path's own figure: the
// delivery benchmark (mirvak_bench_deliver) at 100 accounts with group
// commit and 64 delivering tasks.
//
// Usage: mirvak_bench_accept [seconds per run (default 3)]
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "core/env.hpp"
#include "core/log.hpp"
#include "kv/database.hpp"
#include "net/runtime.hpp"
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
constexpr int kConnections = 64;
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

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("mirvak-bench-accept-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  core::log::install(core::env::Source(core::env::Source::Map{{"MIRVAK_LOG", "error"}}));

  double smtp_per_sec = 0;
  unsigned long long errors = 0;
  {
    net::Runtime rt(4);
    auto db = kv::Database::open((dir / "kv").string());
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
      return 1;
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
    auto acceptance = std::make_shared<Resolved>(std::make_shared<smtp::MessageAcceptance>(acfg, services));

    smtp::SmtpConfig cfg;
    cfg.hostname = "bench.test";
    cfg.max_connections_per_ip = 0;
    auto listener = smtp::Listener::start(rt.executor(), smtp::SmtpServer(cfg).with_acceptance(acceptance),
                                          "127.0.0.1", 0);
    if (!listener) {
      std::fprintf(stderr, "%s\n", listener.error().c_str());
      return 1;
    }
    auto r = run_load((*listener)->port(), kConnections,
                      std::chrono::milliseconds(static_cast<long>(seconds * 1000)), [](int c, std::uint64_t n) {
                        std::string body = "From: load@load.test\r\nSubject: load\r\nMessage-ID: <" +
                                           std::to_string(c) + "." + std::to_string(n) + "@load.test>\r\n\r\n";
                        while (body.size() < 2048)
                          body += "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 01234\r\n";
                        body += ".\r\n";
                        const std::string rcpt = "user" + std::to_string((c * 7919 + n) % kAccounts) + "@bench.test";
                        return std::pair{rcpt, body};
                      });
    smtp_per_sec = static_cast<double>(r.transactions) / r.seconds;
    errors = r.errors;
    (*listener)->stop();
    services->batcher->detach();
    services.reset();
    rt.stop();
  }
  std::filesystem::remove_all(dir);

  std::printf("%-40s %14s %8s\n", "path (2 KB, 100 accounts, 64 at once)", "messages/s", "errors");
  std::printf("%-40s %14.0f %8llu\n", "SMTP to durable mailbox", smtp_per_sec, errors);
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
