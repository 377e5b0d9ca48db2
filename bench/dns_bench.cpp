// DnsServer::respond on one signed default zone among 10,000 cached ones:
// positive answers, absent names and types, with and without DNSSEC records.
// The network side is measured by scripts/bench-dns beside nsd.
#include <benchmark/benchmark.h>

#include "dns/dnssec.hpp"
#include "dns/generate.hpp"
#include "dns/server.hpp"

using namespace mirvak::dns;

namespace {

// Encodes a query packet by hand and times respond() on it in-process, with no socket involved.
// Each benchmark passes a name, type and DNSSEC flag to run(), which builds the packet before the
// loop, so iterations repeat the same bytes against one const server shared by all benchmarks.
std::string query(std::string_view name, std::uint16_t type, bool do_bit) {
  // One question and one additional record; the explicit length keeps the zero bytes.
  std::string m("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x01", 12);
  std::size_t start = 0;
  // "d7.bench.test" becomes 2 d7 5 bench 4 test. The name must have no trailing dot, which would
  // add a second zero byte.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    m += static_cast<char>(dot - start);
    m.append(name.substr(start, dot - start));
    start = dot + 1;
  }
  m += '\0';
  m += static_cast<char>(type >> 8);
  m += static_cast<char>(type & 0xFF);
  // Class IN, then an OPT record at the root name offering a 1232-byte UDP payload.
  m += std::string("\x00\x01\x00\x00\x29\x04\xd0\x00\x00", 9);
  // DO is the top bit of the OPT flags.
  m += do_bit ? std::string("\x80\x00", 2) : std::string("\x00\x00", 2);
  m += std::string("\x00\x00", 2);
  return m;
}

const DnsServer& server() {
  static const DnsServer s = [] {
    ZoneCache cache;
    auto key = RingSigner::generate();
    for (int i = 0; i < 10000; ++i) {
      Zone z = dnsplane::managed_zone("d" + std::to_string(i) + ".bench.test");
      // Only d7 is signed, so the DNSSEC queries below must stay under it.
      if (i == 7) z = *sign_zone_with(z, *key->signer, *key->signer, {}, 1, 2);
      cache.put(std::move(z));
    }
    return DnsServer::unlimited(cache);
  }();
  return s;
}

void run(benchmark::State& state, std::string_view name, std::uint16_t type, bool do_bit) {
  const DnsServer& s = server();
  const std::string q = query(name, type, do_bit);
  // The loopback address as four raw bytes.
  const std::string peer("\x7f\0\0\x01", 4);
  for (auto _ : state) benchmark::DoNotOptimize(s.respond(q, peer, true));
}

void BM_Mx(benchmark::State& st) { run(st, "d7.bench.test", 15, false); }
void BM_MxDo(benchmark::State& st) { run(st, "d7.bench.test", 15, true); }
void BM_Absent(benchmark::State& st) { run(st, "nope.d7.bench.test", 1, false); }
void BM_AbsentDo(benchmark::State& st) { run(st, "nope.d7.bench.test", 1, true); }
void BM_NoDataDo(benchmark::State& st) { run(st, "mail.d7.bench.test", 28, true); }
// Lies under none of the cached zones.
void BM_Refused(benchmark::State& st) { run(st, "elsewhere.org", 1, false); }
BENCHMARK(BM_Mx);
BENCHMARK(BM_MxDo);
BENCHMARK(BM_Absent);
BENCHMARK(BM_AbsentDo);
BENCHMARK(BM_NoDataDo);
BENCHMARK(BM_Refused);

}  // namespace

BENCHMARK_MAIN();
