// One thread's analysis of a delivered message for its index entry, the
// daemon's analyser (app/mirvakd/message_terms.cpp), and the steps it takes
// one by one: the MIME parse, the texts IMAP SEARCH reads (header lines and
// body pieces) and the text Email/query reads. Messages: 2 KB of English
// prose from the licence texts in /usr/share/common-licenses, folded to 72
// columns, with the header fields a delivered message carries, as
// bench/prose_ingest.py sends them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "imap/search_program.hpp"
#include "jmap/query/email_text.hpp"
#include "message_terms.hpp"
#include "mime/message.hpp"
#include "store/fts/analyse.hpp"

namespace {

using namespace mirvak;
namespace fs = std::filesystem;

// Times the analysis that makes a message's index entry, first whole and then step by step, over
// one set of 256 generated messages. The licence texts are cut into words, the set is built from
// them on first use, and the benchmarks only read it. Those for the whole analysis and the parse
// take raw messages and report a byte rate; the later ones prepare their input before the timed
// loop, so they time a single step and report no byte rate.
std::vector<std::string> licence_words() {
  std::vector<fs::path> files;
  std::error_code ec;
  // With ec, a directory that can't be opened gives an empty range instead of an exception, and
  // the word count check in messages() then ends the run. Symlinks are skipped so that a text with
  // several names isn't read twice.
  for (const auto& e : fs::directory_iterator("/usr/share/common-licenses", ec))
    if (!e.is_symlink() && e.is_regular_file()) files.push_back(e.path());
  // Directory order is unspecified; sorting makes the same files give the same words in the same
  // order, and so the same messages, on each run.
  std::sort(files.begin(), files.end());
  std::vector<std::string> words;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string w;
    while (in >> w)
      if (w.find("---") == std::string::npos && w.find("===") == std::string::npos &&
          w.find("***") == std::string::npos)
        words.push_back(w);
  }
  return words;
}

const std::vector<std::string>& messages() {
  // Built once, on the first call. The benchmarks call messages() before their timed loops, so
  // generation is not in the figures.
  static const std::vector<std::string> out = [] {
    const std::vector<std::string> words = licence_words();
    // This floor also keeps the unsigned subtractions below from wrapping, and leaves a body
    // enough words after its starting point.
    if (words.size() < 4000) {
      std::fprintf(stderr, "too few words in /usr/share/common-licenses for 2 KB messages\n");
      std::exit(2);
    }
    // A fixed seed, with plain remainders instead of a library distribution, makes the picks
    // repeatable.
    std::mt19937 rng(7);
    std::vector<std::string> list;
    for (int n = 0; n < 256; ++n) {
      std::string subject;
      std::size_t s = rng() % (words.size() - 8);
      for (int k = 0; k < 6; ++k) subject += (k ? " " : "") + words[s + k];
      std::string m =
          "Received: from client.outside.example (client.outside.example [192.0.2.7])\r\n"
          "\tby mx.example.test with ESMTP id 9F2C" + std::to_string(n) +
          "\r\n\tfor <user7@example.test>; Mon, 28 Dec 2026 09:12:40 +0000\r\n"
          "Authentication-Results: mx.example.test; spf=none smtp.mailfrom=outside.example; dkim=none\r\n"
          "From: Outside Sender <sender@outside.example>\r\nTo: <user7@example.test>\r\nSubject: " + subject +
          "\r\nDate: Mon, 28 Dec 2026 09:12:40 +0000\r\nMessage-ID: <7." + std::to_string(n) +
          ".MSGID@outside.example>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Content-Transfer-Encoding: 7bit\r\n\r\n";
      // At least 2001 words follow the start. Each word after the first adds two bytes or more
      // with its separator, so 2048 bytes need at most 1025 words and i stays in range.
      std::size_t i = rng() % (words.size() - 2000), line = 0, lines = 0;
      const std::size_t head = m.size();
      while (m.size() - head < 2048) {
        const std::string& w = words[i++];
        // At column 68 a 3-letter word still fits (68 + 1 + 3 = 72), while a 4-letter one starts a
        // new line. The test of line keeps a break from coming before the first word.
        if (line && line + 1 + w.size() > 72) {
          m += (++lines % 8 == 0) ? "\r\n\r\n" : "\r\n";
          line = 0;
        } else if (line) {
          m += ' ';
          ++line;
        }
        m += w;
        line += w.size();
      }
      m += "\r\n\r\nFiled under ingestmarker, reference REFNO.\r\n";
      list.push_back(std::move(m));
    }
    return list;
  }();
  return out;
}

template <class F>
void each_message(benchmark::State& state, F f) {
  const auto& ms = messages();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& m = ms[i++ % ms.size()];
    f(m);
    bytes += m.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_IndexTerms(benchmark::State& state) {
  each_message(state, [](const std::string& m) { benchmark::DoNotOptimize(daemon::message_index_terms(m)); });
}
BENCHMARK(BM_IndexTerms);

// The same with the caches overwritten before each message (outside the
// timing), as the rest of a delivery leaves them in the daemon: the tables
// the analysis keeps per thread are then read from memory.
void BM_IndexTermsColdCache(benchmark::State& state) {
  // Filling with 1 touches the whole 8 MiB here, before the timed loop.
  std::vector<char> sweep(8u << 20, 1);
  const auto& ms = messages();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A stride of 64 bytes gives 131,072 writes per sweep, enough to displace what a smaller cache
    // held.
    for (std::size_t k = 0; k < sweep.size(); k += 64) sweep[k] = static_cast<char>(sweep[k] + 1);
    benchmark::ClobberMemory();
    state.ResumeTiming();
    const std::string& m = ms[i++ % ms.size()];
    benchmark::DoNotOptimize(daemon::message_index_terms(m));
    bytes += m.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_IndexTermsColdCache);

void BM_Parse(benchmark::State& state) {
  each_message(state, [](const std::string& m) { benchmark::DoNotOptimize(mime::parse(m)); });
}
BENCHMARK(BM_Parse);

void BM_ImapTextPieces(benchmark::State& state) {
  std::vector<mime::Message> parsed;
  for (const auto& m : messages()) parsed.push_back(mime::parse(m));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(imap::search_text_pieces(parsed[i++ % parsed.size()]));
}
BENCHMARK(BM_ImapTextPieces);

void BM_JmapQueryText(benchmark::State& state) {
  std::vector<mime::Message> parsed;
  for (const auto& m : messages()) parsed.push_back(mime::parse(m));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(jmap::email_query_text(parsed[i++ % parsed.size()], false));
}
BENCHMARK(BM_JmapQueryText);

void BM_TermsOfText(benchmark::State& state) {
  std::vector<std::vector<std::string>> pieces;
  for (const auto& m : messages()) pieces.push_back(imap::search_text_pieces(mime::parse(m)));
  std::size_t i = 0;
  for (auto _ : state) {
    // A fresh object for each message keeps terms from piling up across iterations; making and
    // destroying it is part of the time.
    store::fts::IndexTerms terms;
    terms.add(pieces[i++ % pieces.size()]);
    benchmark::DoNotOptimize(terms.take_posted());
  }
}
BENCHMARK(BM_TermsOfText);

}  // namespace

BENCHMARK_MAIN();
