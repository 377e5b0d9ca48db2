// mirvak_bench_atrest: local deliveries per second with at-rest encryption,
// OpenPGP and S/MIME, against the same deliveries with it off, in one run,
// and the gpg command run once per message as the anchor.
//
// Workload: `clients` concurrent tasks each delivering a distinct message of
// 2 KB or 100 KB (prose-like text) into INBOX of one of 100 accounts, one
// transaction per delivery (Store::deliver_flagged), on the embedded engine
// with synced commits and bodies inline up to 90000 bytes. "off" is a store
// without the transform; "openpgp" and "smime" stores carry the installed
// transform, every account opted in with one key of that kind (a Curve25519
// OpenPGP key made by gpg, an RSA 2048 certificate made by openssl), so each
// delivery reads the policy and the ring and seals the copy; "ask" is the
// store with the transform delivering to accounts that require nothing (the
// cost of the policy read alone). The anchor is
// `gpg --encrypt --armor -r <key>` run per message on the same bodies, one
// process at a time per client (what a pipe-to-gpg delivery would do).
//
// "off" runs before and after the others; the last lines give encryption on
// as a share of the mean of the two off figures at 2 KB (target
// >= 50 %) and in-process OpenPGP against the gpg command (target >= 10x).
//
// Usage: mirvak_bench_atrest [seconds per run (default 3)] [directory] [clients (default 64)]
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/log.hpp"
#include "kv/database.hpp"
#include "net/runtime.hpp"
#include "p11/delivery.hpp"
#include "p11/keys.hpp"
#include "p11/p11.hpp"
#include "store/store.hpp"

namespace asio = boost::asio;
using namespace mirvak;

namespace {

constexpr int kAccounts = 100;

std::string message(std::size_t size, std::uint64_t seed) {
  static const char* words[] = {"the", "quarterly", "report", "shows", "growth", "in", "every", "region", "and",
                                "our", "team", "will", "meet", "on", "tuesday", "to", "discuss", "plans"};
  std::mt19937_64 rng(seed);
  std::string m = "From: Sender <sender@remote.example>\r\nTo: user@bench.example\r\nSubject: bench " +
                  std::to_string(seed) + "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
  while (m.size() < size) {
    m += words[rng() % (sizeof words / sizeof *words)];
    m += (rng() % 12 == 0) ? "\r\n" : " ";
  }
  return m;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Figures {
  double per_sec = 0;
  std::size_t errors = 0;
};

template <class One>
Figures drive(net::Runtime& rt, int clients, double seconds, One one) {
  std::atomic<std::uint64_t> done{0}, errors{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::future<void>> tasks;
  for (int c = 0; c < clients; ++c)
    tasks.push_back(asio::co_spawn(
        rt.executor(),
        [&, c]() -> asio::awaitable<void> {
          for (std::uint64_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
            if (co_await one(c, i))
              done.fetch_add(1);
            else
              errors.fetch_add(1);
          }
        },
        asio::use_future));
  for (auto& t : tasks) t.get();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {static_cast<double>(done.load()) / secs, static_cast<std::size_t>(errors.load())};
}

std::string account(int i) { return "user" + std::to_string(i) + "@bench.example"; }

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  std::string base = argc > 2 ? argv[2] : "";
  const int clients = argc > 3 ? std::atoi(argv[3]) : 64;
  if (base.empty()) base = (std::filesystem::temp_directory_path() / ("mirvak-atrest-bench-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "/gnupg");
  std::filesystem::permissions(base + "/gnupg", std::filesystem::perms::owner_all);
  core::log::set_filter(core::log::Filter::from_env_value("error"));

  // The keys: gpg and openssl make them, as an account holder would.
  const std::string gpg = "gpg --homedir " + base + "/gnupg --batch --yes --quiet --pinentry-mode loopback --passphrase ''";
  run(gpg + " --quick-generate-key 'Bench <bench@bench.example>' future-default default never 2>/dev/null");
  const std::string armored = run(gpg + " --armor --export bench@bench.example");
  run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + base + "/c.key -out " + base +
      "/c.pem -days 365 -subj /CN=bench -addext keyUsage=keyEncipherment -addext subjectAltName=email:bench@bench.example "
      "2>/dev/null");
  const std::string cert = read_file(base + "/c.pem");
  auto pgp_key = p11::validate(armored);
  auto smime_key = p11::validate(cert);
  if (!pgp_key || !smime_key) {
    std::fprintf(stderr, "keys: %s\n", !pgp_key ? pgp_key.error().to_string().c_str() : smime_key.error().to_string().c_str());
    return 1;
  }

  net::Runtime rt;
  auto opened = kv::Database::open(base + "/db");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto blobs = store::BlobStore::open_files(base + "/objects", rt.blocking_pool());
  store::Store off(*opened, blobs);
  off.with_inline_max(90000);
  store::Store on(*opened, blobs);
  on.with_inline_max(90000);
  if (!on.install_at_rest(std::make_shared<p11::P11AtRest>(on))) return 1;

  // Tenant "pgp" holds OpenPGP rings, "smime" certificates, "plain" none.
  const p11::KeyRing ring(*opened);
  auto setup = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < kAccounts; ++i) {
          for (auto [tenant, key] : {std::pair{"pgp", &*pgp_key}, std::pair{"smime", &*smime_key}}) {
            if (!co_await ring.add(tenant, account(i), *key)) co_return false;
            if (!co_await ring.set_opted_in(tenant, account(i), true)) co_return false;
          }
        }
        co_return true;
      },
      asio::use_future);
  if (!setup.get()) return 1;

  // One thread sealing copies, without the store: the encryption's own cost.
  for (auto [name, key] : {std::pair{"openpgp", &*pgp_key}, std::pair{"smime", &*smime_key}}) {
    const auto r = *p11::Recipients::from_active({*key});
    const std::string body = message(2048, 1);
    const auto t0 = std::chrono::steady_clock::now();
    int n = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds / 2)) {
      if (p11::seal(r, body)) ++n;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("seal only, one thread, %s 2048: %.0f /s (%.0f us each)\n", name, n / secs, 1e6 * secs / n);
  }
  std::printf("%-8s %-8s %14s %8s\n", "mode", "size", "deliveries/s", "errors");
  double off_2k = 0, pgp_2k = 0, smime_2k = 0, gpg_2k = 0;
  for (std::size_t size : {std::size_t{2048}, std::size_t{102400}}) {
    std::vector<std::string> bodies;
    for (int i = 0; i < 256; ++i) bodies.push_back(message(size, size + static_cast<std::uint64_t>(i)));
    // "off" runs first and last; the share uses the mean of the two, so
    // that the store's warming up and what else the machine runs weigh on
    // both sides alike.
    double off_sum = 0;
    for (const char* mode : {"off", "ask", "openpgp", "smime", "off"}) {
      const std::string m = mode;
      const store::Store& st = m == "off" ? off : on;
      const std::string tenant = m == "off" || m == "ask" ? "plain" : m == "openpgp" ? "pgp" : "smime";
      const Figures f = drive(rt, clients, seconds, [&](int c, std::uint64_t i) -> asio::awaitable<bool> {
        const std::string& body = bodies[(static_cast<std::size_t>(c) * 7 + i) % bodies.size()];
        auto r = co_await st.deliver_flagged(tenant, account(static_cast<int>((c + i) % kAccounts)), "INBOX", body,
                                             {}, std::nullopt);
        co_return r.has_value();
      });
      std::printf("%-8s %-8zu %14.0f %8zu\n", mode, size, f.per_sec, f.errors);
      std::fflush(stdout);
      if (m == "off") off_sum += f.per_sec;
      if (size == 2048 && m == "openpgp") pgp_2k = f.per_sec;
      if (size == 2048 && m == "smime") smime_2k = f.per_sec;
      if (size == 2048 && m == "off") off_2k = off_sum / 2;
    }
    // The anchor: the gpg command per message, as many at once as clients
    // allow the machine's cores (each a process of its own).
    const std::string plain_file = base + "/plain-" + std::to_string(size);
    std::ofstream(plain_file, std::ios::binary) << bodies[0];
    const int procs = std::min(clients, static_cast<int>(std::thread::hardware_concurrency()));
    std::atomic<std::uint64_t> done{0};
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> workers;
    for (int p = 0; p < procs; ++p)
      workers.emplace_back([&] {
        while (std::chrono::steady_clock::now() < end) {
          if (std::system((gpg + " --trust-model always --armor --compress-algo none --cipher-algo AES256 -r "
                                 "bench@bench.example --encrypt -o /dev/null " + plain_file)
                              .c_str()) == 0)
            done.fetch_add(1);
        }
      });
    for (auto& w : workers) w.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double per_sec = static_cast<double>(done.load()) / secs;
    std::printf("%-8s %-8zu %14.0f %8s  (encryption only, %d processes)\n", "gpg", size, per_sec, "-", procs);
    if (size == 2048) gpg_2k = per_sec;
  }
  if (off_2k > 0)
    std::printf("2 KB: openpgp %.0f %%, smime %.0f %% of off (target >= 50 %%)\n", 100 * pgp_2k / off_2k,
                100 * smime_2k / off_2k);
  if (gpg_2k > 0) std::printf("2 KB: openpgp deliveries %.1fx the gpg command (target >= 10x)\n", pgp_2k / gpg_2k);
  rt.stop();
  run("gpgconf --homedir " + base + "/gnupg --kill all 2>/dev/null");
  std::filesystem::remove_all(base);
  return 0;
}
