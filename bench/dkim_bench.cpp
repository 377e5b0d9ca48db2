// DKIM verifications per second (RSA-2048 and Ed25519) with the key records
// already in the resolver's cache. Keys are made with the openssl command and
// served by the loopback test DNS server.
#include "mailauth/dkim.hpp"
#include "net/resolver.hpp"
#include "net/testing/dns_zone_server.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace mirvak;

// Signs one message per key type up front, then times verify_dkim on the signed text. Both
// benchmarks share one Setup, built on the first call of setup() and so before a timed loop
// starts. verify() drives one coroutine to completion per iteration and stops at the first result
// that is not a pass.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // Waits for the command to exit, so files it writes are complete before the next command reads
  // them.
  pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Setup {
  std::string dir = sh("mktemp -d");
  std::string rsa_pem, ed_pem;
  // Declared before the resolver, so it is destroyed after it.
  std::unique_ptr<net::testing::DnsZoneServer> server;
  std::shared_ptr<net::Resolver> resolver;
  std::string rsa_msg, ed_msg;
  Setup() {
    sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir + "/rsa.pem 2>/dev/null");
    sh("openssl genpkey -algorithm ed25519 -out " + dir + "/ed.pem");
    rsa_pem = sh("cat " + dir + "/rsa.pem");
    ed_pem = sh("cat " + dir + "/ed.pem");
    std::string rsa_p = sh("openssl pkey -in " + dir + "/rsa.pem -pubout -outform DER | base64 -w0");
    // The DER form ends with the raw 32-byte key, which is what an Ed25519 record carries; the RSA
    // record takes the whole DER structure.
    std::string ed_p = sh("openssl pkey -in " + dir + "/ed.pem -pubout -outform DER | tail -c 32 | base64 -w0");
    auto record = [](const std::string& name, const std::string& text) {
      std::string out = name + " 3600 IN TXT";
      // One TXT string holds at most 255 bytes. The RSA text is 11 + 392 = 403 characters, so it
      // becomes strings of 200, 200 and 3.
      for (std::size_t i = 0; i < text.size(); i += 200) out += " \"" + text.substr(i, 200) + "\"";
      return out + "\n";
    };
    server = std::make_unique<net::testing::DnsZoneServer>(
        record("rsa._domainkey.example.net.", "v=DKIM1; p=" + rsa_p) +
        record("ed._domainkey.example.net.", "v=DKIM1; k=ed25519; p=" + ed_p));
    net::ResolverConfig config;
    config.upstreams = {server->upstream()};
    resolver = *net::Resolver::create(config);
    std::string body;
    for (int i = 0; i < 100; ++i) body += "A line of body text in a message of about ten kilobytes, number " + std::to_string(i) + ".\r\n";
    std::string msg = "From: a@example.net\r\nTo: b@example.org\r\nSubject: bench\r\nDate: Thu, 17 Dec 2026 05:00:00 +0000\r\n"
                      "Message-ID: <b@example.net>\r\n\r\n" + body;
    // Domain and selector must match the record name served above, here
    // rsa._domainkey.example.net.
    rsa_msg = *mailauth::DkimSigner::from_pem(rsa_pem, "example.net", "rsa")->sign(msg);
    ed_msg = *mailauth::DkimSigner::from_pem(ed_pem, "example.net", "ed")->sign(msg);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void verify(benchmark::State& state, const std::string& msg) {
  auto& s = setup();
  boost::asio::io_context ioc;
  for (auto _ : state) {
    bool pass = false;
    boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
      auto out = co_await mailauth::verify_dkim(msg, *s.resolver);
      pass = out.size() == 1 && out[0].result == mailauth::DkimResult::Pass;
    }, boost::asio::detached);
    ioc.run();
    // run() leaves the context stopped once it is out of work; without this the next run() would
    // return at once and pass would stay false.
    ioc.restart();
    // Also reached when the coroutine throws, since detached drops the exception.
    if (!pass) {
      state.SkipWithError("verification failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DkimVerifyRsa2048(benchmark::State& state) { verify(state, setup().rsa_msg); }
void BM_DkimVerifyEd25519(benchmark::State& state) { verify(state, setup().ed_msg); }
BENCHMARK(BM_DkimVerifyRsa2048);
BENCHMARK(BM_DkimVerifyEd25519);

}  // namespace

BENCHMARK_MAIN();
