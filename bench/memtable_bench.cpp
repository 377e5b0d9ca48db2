// mirvak_bench_memtable: the cost per key of RocksDB's memtable insert for
// full-text posting keys, RocksDB's own skip list against ours
// (kv/embedded/memtable_rep), on one thread.
//
// Workload: posting-like keys (a 2-byte prefix, a term of a Zipf-like
// vocabulary of 50,000 words, a 4-byte mailbox, an 8-byte UID; empty
// values), 300 distinct terms per "delivery" in key order, 30 deliveries
// per WriteBatch, written with the embedded engine's memtable options (16 MB
// write buffers, whole-key memtable filter) and the write-ahead log off. Only
// db->Write is timed; the batches are built before. Flushes run on
// RocksDB's background threads as usual. Then point reads (db->Get) of the
// last batch's keys, in the active memtable.
//
// Usage: mirvak_bench_memtable [rocksdb|ours|both (default both)] [directory] [keys (default 3,000,000)]
//        [rounds (default 3)]
// With "both" the two reps alternate round by round on fresh databases;
// the figure is the median of the rounds.
#include "kv/embedded/memtable_rep.hpp"

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> vocabulary(std::size_t n) {
  std::vector<std::string> words;
  std::mt19937_64 rng(7);
  const char* letters = "abcdefghijklmnopqrstuvwxyz";
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t len = 3 + rng() % 9;
    std::string w;
    for (std::size_t j = 0; j < len; ++j) w += letters[rng() % 26];
    words.push_back(w + std::to_string(i % 97));
  }
  return words;
}

// Batches of postings, built up front.
std::vector<rocksdb::WriteBatch> batches(std::size_t keys) {
  const auto words = vocabulary(50000);
  std::vector<double> cdf(words.size());
  double sum = 0;
  for (std::size_t i = 0; i < words.size(); ++i) cdf[i] = (sum += 1.0 / std::pow(double(i + 1), 1.0));
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0, sum);
  std::vector<std::uint64_t> next_uid(100, 1);
  std::vector<rocksdb::WriteBatch> out;
  std::size_t made = 0;
  while (made < keys) {
    rocksdb::WriteBatch b;
    for (int d = 0; d < 30; ++d) {
      const std::uint32_t mailbox = static_cast<std::uint32_t>(rng() % 100);
      const std::uint64_t uid = next_uid[mailbox]++;
      std::vector<std::size_t> terms;
      while (terms.size() < 300) {
        const std::size_t t = std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin();
        if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(t);
      }
      std::vector<std::string> ks;
      for (std::size_t t : terms) {
        std::string k = "\x15p";
        k += words[std::min(t, words.size() - 1)];
        k.push_back('\0');
        for (int i = 3; i >= 0; --i) k.push_back(static_cast<char>(mailbox >> (8 * i)));
        for (int i = 7; i >= 0; --i) k.push_back(static_cast<char>(uid >> (8 * i)));
        ks.push_back(std::move(k));
      }
      std::sort(ks.begin(), ks.end());
      for (const auto& k : ks) b.Put(k, rocksdb::Slice());
      made += ks.size();
    }
    out.push_back(std::move(b));
  }
  return out;
}

struct Figures {
  double write_us;  // per key written
  double read_us;   // per point read of a key in the memtable
};

// The keys of a batch, in its order.
std::vector<std::string> keys_of(const rocksdb::WriteBatch& b) {
  struct Keys : rocksdb::WriteBatch::Handler {
    std::vector<std::string> out;
    void Put(const rocksdb::Slice& key, const rocksdb::Slice&) override { out.push_back(key.ToString()); }
  } h;
  (void)b.Iterate(&h);
  return h.out;
}

Figures run(bool ours, const std::string& dir, std::vector<rocksdb::WriteBatch>& work, std::size_t keys) {
  std::filesystem::remove_all(dir);
  rocksdb::Options o;
  o.create_if_missing = true;
  o.max_background_jobs = 4;
  o.write_buffer_size = 16u << 20;
  o.max_write_buffer_number = 4;
  o.memtable_whole_key_filtering = true;
  o.memtable_prefix_bloom_size_ratio = 0.02;
  o.level_compaction_dynamic_level_bytes = true;
  o.compression = rocksdb::kNoCompression;
  // One writer, so RocksDB's concurrent memtable insert is never used; off
  // for both (our rep requires it), so that the reps are the difference.
  o.allow_concurrent_memtable_write = false;
  if (ours) o.memtable_factory = mirvak::kv::embedded::skip_list_rep_factory(o.comparator);
  rocksdb::DB* db = nullptr;
  auto s = rocksdb::DB::Open(o, dir, &db);
  if (!s.ok()) {
    std::fprintf(stderr, "open: %s\n", s.ToString().c_str());
    std::exit(1);
  }
  rocksdb::WriteOptions wo;
  wo.disableWAL = true;
  Clock::duration spent{};
  for (auto& b : work) {
    const auto t0 = Clock::now();
    s = db->Write(wo, &b);
    spent += Clock::now() - t0;
    if (!s.ok()) {
      std::fprintf(stderr, "write: %s\n", s.ToString().c_str());
      std::exit(1);
    }
  }
  Figures f{};
  f.write_us = std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(keys);
  // Point reads of the last batch's keys, still in the active memtable.
  const auto recent = keys_of(work.back());
  std::string value;
  const auto t0 = Clock::now();
  for (int pass = 0; pass < 10; ++pass)
    for (const auto& k : recent)
      if (!db->Get(rocksdb::ReadOptions(), k, &value).ok()) std::exit(1);
  f.read_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / (10.0 * recent.size());
  delete db;
  std::filesystem::remove_all(dir);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "both";
  const std::string dir = argc > 2 ? argv[2] : (std::filesystem::temp_directory_path() / "mirvak-bench-memtable").string();
  const std::size_t keys = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 3'000'000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  if (mode != "rocksdb" && mode != "ours" && mode != "both") {
    std::fprintf(stderr, "rep: rocksdb, ours or both\n");
    return 2;
  }
  auto work = batches(keys);
  std::size_t n = 0;
  for (auto& b : work) n += static_cast<std::size_t>(b.Count());
  std::vector<double> theirs, mine, theirs_read, mine_read;
  for (int r = 0; r < rounds; ++r) {
    for (bool ours : {false, true}) {
      if ((ours && mode == "rocksdb") || (!ours && mode == "ours")) continue;
      const Figures f = run(ours, dir, work, n);
      (ours ? mine : theirs).push_back(f.write_us);
      (ours ? mine_read : theirs_read).push_back(f.read_us);
      std::printf("round %d %-8s %.3f us/key written, %.3f us/read\n", r + 1, ours ? "ours" : "rocksdb", f.write_us,
                  f.read_us);
      std::fflush(stdout);
    }
  }
  std::printf("%zu keys in %zu batches; median us/key written: rocksdb %.3f, ours %.3f; us/read: rocksdb %.3f, "
              "ours %.3f\n",
              n, work.size(), median(theirs), median(mine), median(theirs_read), median(mine_read));
  return 0;
}
