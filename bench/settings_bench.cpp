// mirvak_bench_settings: the per-message cost of the settings reads every
// SMTP session and delivery makes: platform switch reads, per-domain switch
// reads through the overlay (exact name, name with capitals, domain without
// a policy), and the layered resolution of one setting.
//
// Usage: mirvak_bench_settings [Google Benchmark flags]
#include "settings/registry.hpp"
#include "settings/switches.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace mirvak::settings;

Switches with_overlay(int domains) {
  Switches sw = Switches::from_fallbacks();
  std::vector<std::pair<std::string, DomainPolicy>> overlay;
  for (int i = 0; i < domains; ++i) {
    overlay.emplace_back("d" + std::to_string(i) + ".example",
                         DomainPolicy{.min_corpus = 50, .bits = 0x0240, .threshold = 80});
  }
  sw.apply_domains(std::move(overlay), 1);
  return sw;
}

void BM_PlatformSwitch(benchmark::State& state) {
  static Switches sw = Switches::from_fallbacks();
  for (auto _ : state) benchmark::DoNotOptimize(sw.get(1));
}
BENCHMARK(BM_PlatformSwitch)->ThreadRange(1, 4);

void BM_DomainSwitchEmptyOverlay(benchmark::State& state) {
  static Switches sw = Switches::from_fallbacks();
  for (auto _ : state) benchmark::DoNotOptimize(sw.get_for(6, "d7.example"));
}
BENCHMARK(BM_DomainSwitchEmptyOverlay)->ThreadRange(1, 4);

void BM_DomainSwitchOverlay(benchmark::State& state) {
  static Switches sw = with_overlay(10000);
  for (auto _ : state) benchmark::DoNotOptimize(sw.get_for(6, "d7.example"));
}
BENCHMARK(BM_DomainSwitchOverlay)->ThreadRange(1, 4);

void BM_DomainSwitchOverlayCapitals(benchmark::State& state) {
  static Switches sw = with_overlay(10000);
  for (auto _ : state) benchmark::DoNotOptimize(sw.get_for(6, "D7.Example"));
}
BENCHMARK(BM_DomainSwitchOverlayCapitals);

void BM_DomainSwitchNoPolicy(benchmark::State& state) {
  static Switches sw = with_overlay(10000);
  for (auto _ : state) benchmark::DoNotOptimize(sw.get_for(6, "other.example"));
}
BENCHMARK(BM_DomainSwitchNoPolicy);

void BM_ResolveOperational(benchmark::State& state) {
  Layer domain{Value::Int(20), true};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        registry::LINKS_TTL_DAYS.resolve(Value::Int(10), domain, Value::Int(5)));
  }
}
BENCHMARK(BM_ResolveOperational);

void BM_ResolveProtective(benchmark::State& state) {
  Layer domain{Value::Bool(false), false};
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry::MAIL_AV_ENABLED.resolve(Value::Bool(true), domain, std::nullopt));
  }
}
BENCHMARK(BM_ResolveProtective);

}  // namespace

BENCHMARK_MAIN();
