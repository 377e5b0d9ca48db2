// mirvak_bench_fts: the full-text index and the spam classifier.
//
//  - BM_SearchRareWord/index and /scan: one body search for a word only one
//    message of a 50,000-message mailbox holds (MIRVAK_BENCH_FTS_MESSAGES
//    changes the size), through the postings (narrow, then fetch and
//    confirm the hit) and by reading and matching every message (the path
//    without the index). The ratio of the two is the index's gain.
//  - BM_Tokenize64KB: the analyser over 64 KiB of text (a delivery's cost).
//  - BM_SpamScore10KB: features of a 10 KB message and its score under a
//    model of 20,000 tokens with an account overlay (a delivery's cost).
//  - BM_Deliver/plain and /indexed_scored: one local delivery of a 2 KB
//    message (one transaction, unsynced), alone and with what the index and
//    the classifier add to it (features and score, the analyser, the
//    postings written in the delivery's transaction). Their ratio is the
//    throughput kept.
//
// Usage: mirvak_bench_fts [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kv/testing/kv_testing.hpp"
#include "store/fts/analyse.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"
#include "store/spam/model.hpp"
#include "store/store.hpp"

namespace {

namespace asio = boost::asio;
using namespace mirvak;
using kv::testing::run_sync;

std::string describe(const kv::Error& e) { return e.message(); }
template <class E>
std::string describe(const E& e) {
  return e.to_string();
}

template <class T, class E>
T ok(std::expected<T, E> r) {
  if (!r) throw std::runtime_error(describe(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::uint64_t messages() {
  const char* v = std::getenv("MIRVAK_BENCH_FTS_MESSAGES");
  return v ? std::strtoull(v, nullptr, 10) : 50000;
}

std::vector<std::string> vocabulary(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < n; ++i) {
    std::string w;
    const int len = 4 + static_cast<int>(rng() % 6);
    for (int k = 0; k < len; ++k) w += static_cast<char>('a' + rng() % 26);
    words.push_back(w);
  }
  return words;
}

std::string text_of(std::mt19937& rng, const std::vector<std::string>& words, std::size_t bytes) {
  std::string t;
  while (t.size() < bytes) {
    t += words[rng() % words.size()];
    t += (rng() % 12 == 0) ? ".\r\n" : " ";
  }
  return t;
}

// "INBOX" of t/a with messages() messages of about 1 KB, each indexed as the
// delivery hook would; the message in the middle alone holds "zyzzyva".
struct Fixture {
  kv::testing::TempDir dir;
  kv::Database db;
  std::unique_ptr<store::Store> store;
  std::uint64_t count = messages();

  Fixture() {
    kv::EmbeddedOptions options;
    options.sync = false;
    db = ok(kv::Database::open(dir.sub("db"), options));
    store = std::make_unique<store::Store>(db, nullptr);
    store->set_fts(store::FtsMode::On);
    const auto words = vocabulary(5000, 1);
    std::mt19937 rng(2);
    for (std::uint64_t first = 1; first <= count; first += 200) {
      ok(run_sync([](kv::Database db, std::uint64_t first, std::uint64_t last, const std::vector<std::string>* words,
                     std::mt19937* rng, std::uint64_t rare) -> asio::awaitable<kv::Result<void>> {
        std::vector<std::pair<std::uint64_t, std::string>> bodies;
        for (std::uint64_t uid = first; uid <= last; ++uid) {
          std::string body = "From: a@x.example\r\nSubject: note " + std::to_string(uid) + "\r\n\r\n" +
                             text_of(*rng, *words, 1000);
          if (uid == rare) body += " zyzzyva\r\n";
          bodies.emplace_back(uid, std::move(body));
        }
        co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
          for (const auto& [uid, body] : bodies) {
            const auto id = store::BlobId::for_bytes(body);
            tr.set(store::Keyspace::message("t", "a", "INBOX", uid),
                   store::encode_message_meta(id, body.size(), 1700000000));
            tr.set(store::Keyspace::blob_data(std::span<const std::uint8_t, 32>(
                       reinterpret_cast<const std::uint8_t*>(id.raw().data()), 32)),
                   body);
            std::string forward;
            for (const auto& term : store::fts::tokenize(body)) {
              tr.set(store::Keyspace::fts_posting("t", "a", term, "INBOX", uid), "");
              if (!forward.empty()) forward.push_back('\0');
              forward += term;
            }
            tr.set(store::Keyspace::fts_forward("t", "a", "INBOX", uid), forward);
          }
          co_return kv::Result<void>{};
        });
      }(db, first, std::min(count, first + 199), &words, &rng, count / 2)));
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

asio::awaitable<std::size_t> search_index(const store::Store& st, std::string needle) {
  std::set<std::string> terms = store::fts::tokenize(needle);
  auto uids = ok(co_await st.fts_search("t", "a", "INBOX", std::vector<std::string>(terms.begin(), terms.end())));
  std::size_t found = 0;
  for (auto uid : uids) {
    auto raw = ok(co_await st.fetch("t", "a", "INBOX", uid));
    if (raw && store::fts::text_match(*raw, needle)) ++found;
  }
  co_return found;
}

asio::awaitable<std::size_t> search_scan(const store::Store& st, std::string needle) {
  auto uids = ok(co_await st.list_uids("t", "a", "INBOX"));
  std::size_t found = 0;
  for (std::size_t at = 0; at < uids.size(); at += 256) {
    std::vector<std::uint64_t> chunk(uids.begin() + static_cast<std::ptrdiff_t>(at),
                                     uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + 256)));
    auto raws = ok(co_await st.fetch_many("t", "a", "INBOX", chunk));
    for (auto& r : raws)
      if (r && *r && store::fts::text_match(**r, needle)) ++found;
  }
  co_return found;
}

void BM_SearchRareWord_index(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    if (run_sync(search_index(*f.store, "zyzzyva")) != 1) state.SkipWithError("the rare word was not found");
  state.counters["messages"] = static_cast<double>(f.count);
}
BENCHMARK(BM_SearchRareWord_index)->Unit(benchmark::kMillisecond);

void BM_SearchRareWord_scan(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    if (run_sync(search_scan(*f.store, "zyzzyva")) != 1) state.SkipWithError("the rare word was not found");
  state.counters["messages"] = static_cast<double>(f.count);
}
BENCHMARK(BM_SearchRareWord_scan)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Tokenize64KB(benchmark::State& state) {
  std::mt19937 rng(3);
  const std::string text = text_of(rng, vocabulary(5000, 4), 65536);
  for (auto _ : state) benchmark::DoNotOptimize(store::fts::tokenize(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Tokenize64KB);

void BM_SpamScore10KB(benchmark::State& state) {
  const auto words = vocabulary(20000, 5);
  std::mt19937 rng(6);
  store::spam::Model model(5000, 5000, 1);
  store::spam::Model overlay(50, 50, 1);
  for (const auto& w : words) model.insert(w, {rng() % 50, rng() % 50});
  for (std::size_t i = 0; i < 2000; ++i) overlay.insert(words[i], {rng() % 5, rng() % 5});
  model.insert_overlay("a", overlay);
  const std::string message = "From: Shop <deals@shop.example>\r\nSubject: a fine offer for you\r\n"
                              "Content-Type: text/html\r\n\r\n" +
                              text_of(rng, words, 10000);
  for (auto _ : state) {
    const auto features = store::spam::features(message);
    benchmark::DoNotOptimize(model.score(features, model.overlay("a")));
  }
}
BENCHMARK(BM_SpamScore10KB);

// The text work of one delivery with the index and the classifier on: the
// terms of a 2 KB message of prose-like text, and its spam features scored
// under a tenant model with an account overlay.
void BM_DeliveryText2KB(benchmark::State& state) {
  const auto words = vocabulary(20000, 5);
  std::mt19937 rng(8);
  store::spam::Model model(5000, 5000, 1);
  store::spam::Model overlay(50, 50, 1);
  for (const auto& w : words) model.insert(w, {rng() % 50, rng() % 50});
  for (std::size_t i = 0; i < 2000; ++i) overlay.insert(words[i * 7], {rng() % 5, rng() % 5});
  model.insert_overlay("a", overlay);
  const std::vector<std::string> prose(words.begin(), words.begin() + 5000);
  const std::string body = text_of(rng, prose, 1900);
  const std::string message = "From: sender@example.org\r\nTo: rcpt@example.net\r\nSubject: benchmark\r\n"
                              "Message-ID: <0000000000000001@example.org>\r\n\r\n" + body;
  const std::string searchable = "sender@example.org rcpt@example.net benchmark " + body;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::fts::tokenize(searchable));
    const auto features = store::spam::features(message);
    benchmark::DoNotOptimize(model.score(features, model.overlay("a")));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}
BENCHMARK(BM_DeliveryText2KB);

// One delivery; with `extra` also the spam score and the indexing.
void deliver(benchmark::State& state, bool extra) {
  kv::testing::TempDir dir;
  kv::EmbeddedOptions options;
  options.sync = false;
  auto db = ok(kv::Database::open(dir.sub("db"), options));
  store::Store st(db, nullptr);
  st.with_inline_max(90000);  // bodies inline: no object store
  if (extra)
    st.set_fts(store::FtsMode::On)
        .with_fts_analyser(std::make_shared<const store::fts::Analyser>(
            [](std::string_view raw) {
              const std::set<std::string> terms = store::fts::tokenize(raw);
              return std::vector<std::string>(terms.begin(), terms.end());
            }));
  const auto words = vocabulary(5000, 7);
  std::mt19937 rng(8);
  store::spam::Model model(5000, 5000, 1);
  for (const auto& w : words) model.insert(w, {rng() % 50, rng() % 50});
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string raw = "From: a@x.example\r\nTo: b@y.example\r\nSubject: note " + std::to_string(++n) +
                            "\r\n\r\n" + text_of(rng, words, 2000);
    state.ResumeTiming();
    if (extra) benchmark::DoNotOptimize(model.score(store::spam::features(raw)));
    benchmark::DoNotOptimize(ok(run_sync(st.deliver_flagged("t", "a", "INBOX", raw, {}, std::nullopt))));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Deliver_plain(benchmark::State& state) { deliver(state, false); }
BENCHMARK(BM_Deliver_plain)->Unit(benchmark::kMicrosecond);
void BM_Deliver_indexed_scored(benchmark::State& state) { deliver(state, true); }
BENCHMARK(BM_Deliver_indexed_scored)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
