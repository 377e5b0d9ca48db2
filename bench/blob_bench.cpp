// Blob store and outbound HTTP: file-system backend puts and gets, request
// signing, and HTTP exchanges on loopback with and without kept connections
// (plain and TLS).
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "net/testing/http_test_server.hpp"
#include "store/blobs/blob.hpp"
#include "store/blobs/sigv4.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

namespace {

using namespace mirvak;
namespace fs = std::filesystem;

// One runtime serves the benchmarks here. It is built on first use and lives until the process
// exits, so starting its threads is not repeated for each run.
net::Runtime& runtime() {
  static net::Runtime rt(2, 4);
  return rt;
}

// The fixed seed gives the same bytes on each call for a given length. The values span the whole
// byte range, so the result is not printable text.
std::string random_text(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void BM_FsPut(benchmark::State& state) {
  fs::path root = net::testing::temp_dir("bench-fs");
  auto store = store::BlobStore::open_files(root, runtime().blocking_pool());
  std::string body = random_text(static_cast<std::size_t>(state.range(0)));
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Stamps the low 16 bits of the counter into the body, so that consecutive puts differ: n =
    // 258 gives bytes 2 and 1. Bodies repeat after 65536 puts. The increment sits in the second
    // line, so both bytes come from the same n.
    body[0] = static_cast<char>(n);
    body[1] = static_cast<char>(n++ >> 8);
    auto r = runtime().block_on(store->put(body));
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  fs::remove_all(root);
}
// Sizes are 4 KiB, 100 KiB and 1 MiB. Wall time is used because the calling thread mostly waits in
// block_on, and its own CPU time would miss work done on the runtime's threads.
BENCHMARK(BM_FsPut)->Arg(4 << 10)->Arg(100 << 10)->Arg(1 << 20)->UseRealTime();

void BM_FsGet(benchmark::State& state) {
  fs::path root = net::testing::temp_dir("bench-fs");
  auto store = store::BlobStore::open_files(root, runtime().blocking_pool());
  // The blob is written before timing starts, and each iteration reads this same one.
  auto id = runtime().block_on(store->put(random_text(static_cast<std::size_t>(state.range(0)))));
  for (auto _ : state) {
    auto r = runtime().block_on(store->get(*id));
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  fs::remove_all(root);
}
BENCHMARK(BM_FsGet)->Arg(4 << 10)->Arg(100 << 10)->Arg(1 << 20)->UseRealTime();

void BM_SigV4(benchmark::State& state) {
  // The payload hash is a ready-made string, so hashing a body is not part of the figure.
  store::SigV4Request r{"PUT", "/mirvak-blobs/blobs/ab/abcdef", "",
                        {{"host", "127.0.0.1:9000"},
                         {"x-amz-content-sha256", std::string(64, 'a')},
                         {"x-amz-date", "20240229T123456Z"}},
                        std::string(64, 'a')};
  store::SigV4Key key{"AKIDEXAMPLE", "secret", "us-east-1"};
  for (auto _ : state) benchmark::DoNotOptimize(store::sigv4_authorization(r, key, "20240229T123456Z"));
}
BENCHMARK(BM_SigV4);

// args: reuse connections (0/1), TLS (0/1)
void BM_HttpExchange(benchmark::State& state) {
  const bool reuse = state.range(0) != 0;
  const bool tls = state.range(1) != 0;
  std::optional<net::testing::TestPki> pki;
  fs::path dir = net::testing::temp_dir("bench-http");
  if (tls) pki = net::testing::make_test_pki(dir, "bench", {"127.0.0.1"});
  std::string body(1024, 'x');
  net::testing::HttpTestServer server(
      [&](const std::string&) {
        // The reply is the same in each case, so reuse varies on the client side alone. The body
        // is captured by reference and is declared before the server, so it outlives it.
        return net::testing::Reply::kept(net::testing::http_response(200, body, {}, true));
      },
      tls ? std::optional(pki->server) : std::nullopt);
  // Stays null for plain HTTP; with TLS it holds the CA that signed the server's certificate.
  std::shared_ptr<const net::TrustStore> trust;
  if (tls) trust = *net::TrustStore::from_pem(pki->ca_pem);
  net::HttpClientOptions opts;
  opts.reuse_connections = reuse;
  net::HttpClient client(opts, nullptr, trust);
  std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) + "/";
  for (auto _ : state) {
    auto r = runtime().block_on(client.send({.url = url}));
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_HttpExchange)->ArgNames({"reuse", "tls"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
