// mirvak_bench_settings: the per-message cost of the settings reads every
// SMTP session and delivery makes: platform switch reads, per-domain switch
// reads through the overlay (exact name, name with capitals, domain without
// a policy), the layered resolution of one setting, and the submission
// path's resolution of the two outbound caps for one account from cached
// layers (two cache hits and the resolution of both settings).
//
// Usage: mirvak_bench_settings [Google Benchmark flags]
#include "settings/layer_cache.hpp"
#include "settings/registry.hpp"
#include "settings/resolver.hpp"
#include "settings/switches.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace mirvak::settings;

// Starts from the fallbacks and adds one entry for each name from d0.example to
// d<domains-1>.example, all with the same policy, so lookups differ only by name. With 10000
// domains, "d7.example" has an entry and "other.example" has none.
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
  // Google Benchmark may call this function several times and from several threads. The local
  // static is built once and shared, so the threaded runs measure concurrent reads of one object.
  static Switches sw = Switches::from_fallbacks();
  for (auto _ : state) benchmark::DoNotOptimize(sw.get(1));
}
BENCHMARK(BM_PlatformSwitch)->ThreadRange(1, 4);

// The baseline for BM_DomainSwitchOverlay: same setting and name, but apply_domains was never
// called.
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
  // Differs from the lookup in BM_DomainSwitchOverlay only in letter case, so the gap between the
  // two results is the cost of the capitals.
  for (auto _ : state) benchmark::DoNotOptimize(sw.get_for(6, "D7.Example"));
}
BENCHMARK(BM_DomainSwitchOverlayCapitals);

void BM_DomainSwitchNoPolicy(benchmark::State& state) {
  static Switches sw = with_overlay(10000);
  for (auto _ : state) benchmark::DoNotOptimize(sw.get_for(6, "other.example"));
}
BENCHMARK(BM_DomainSwitchNoPolicy);

void BM_ResolveOperational(benchmark::State& state) {
  // The domain layer is built before the loop, while the two Value::Int arguments are built in
  // every iteration and count towards the time.
  Layer domain{Value::Int(20), true};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        registry::LINKS_TTL_DAYS.resolve(Value::Int(10), domain, Value::Int(5)));
  }
}
BENCHMARK(BM_ResolveOperational);

// The platform value (true) and the domain value (false) disagree, and no third value is given.
void BM_ResolveProtective(benchmark::State& state) {
  Layer domain{Value::Bool(false), false};
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry::MAIL_AV_ENABLED.resolve(Value::Bool(true), domain, std::nullopt));
  }
}
BENCHMARK(BM_ResolveProtective);

void BM_LayerCacheHit(benchmark::State& state) {
  // The initializer runs once, so one thread fills the cache while any others wait for it. user7
  // is among the 10000 accounts put, which makes the lookup below a hit.
  static LayerCache* cache = [] {
    auto* c = new LayerCache(3'600'000, 100'000);
    for (int i = 0; i < 10000; ++i)
      c->put(account_key("user" + std::to_string(i) + "@d.example"), CachedLayer{"d.example", {}, now_ms(), false});
    return c;
  }();
  const std::string key = account_key("user7@d.example");
  // Key and time are fixed before the loop, so only get is timed and entries do not age as it
  // runs.
  const std::uint64_t now = now_ms();
  for (auto _ : state) benchmark::DoNotOptimize(cache->get(key, now));
}
BENCHMARK(BM_LayerCacheHit)->ThreadRange(1, 4);

void BM_OutboundCapsFromCachedLayers(benchmark::State& state) {
  static LayerCache* cache = new LayerCache(3'600'000, 100'000);
  auto domain = std::make_shared<SettingsMap>();
  // Only the hourly message cap is set here; the daily recipient cap is in neither cached layer.
  domain->set(registry::OUTBOUND_MSGS_PER_HOUR, Layer{Value::Int(1), false});
  cache->put(account_key("user7@d.example"), CachedLayer{"d.example", {}, now_ms(), false});
  cache->put(domain_key("d.example"), CachedLayer{"", domain, now_ms(), false});
  // Built on an empty Database and null pointers, because the loop passes the layers to
  // resolve_all itself.
  const SettingsResolver resolver(mirvak::kv::Database{}, nullptr, nullptr, nullptr);
  static constexpr const Setting* kCaps[] = {&registry::OUTBOUND_MSGS_PER_HOUR, &registry::OUTBOUND_RCPTS_PER_DAY};
  const std::string akey = account_key("user7@d.example");
  for (auto _ : state) {
    // The synchronous part of for_account_many on a double hit.
    const std::uint64_t now = now_ms();
    // Neither result is tested before use, so both puts must come before the loop, and the domain
    // name in the account entry must match the one given to domain_key.
    auto account = cache->get(akey, now);
    auto dom = cache->get(domain_key(account->domain_name), now);
    benchmark::DoNotOptimize(resolver.resolve_all(kCaps, account->layer.get(), dom->layer.get()));
  }
}
BENCHMARK(BM_OutboundCapsFromCachedLayers);

}  // namespace

BENCHMARK_MAIN();
