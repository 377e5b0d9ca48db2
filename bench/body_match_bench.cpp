// mirvak_bench_body_match: one message tested against SEARCH BODY, the way
// a search without the full-text index tests every message of a mailbox,
// on one thread: the prepared needle (eval_search) beside the plain
// evaluation that makes every term of the text (eval_search_reference).
//
// Messages of about 12 KB shaped like everyday mail: plain text; text with
// a base64 attachment; text and HTML alternatives; quoted-printable UTF-8
// with accented words. Needles: a word no message holds, a common word
// near the end of the text, and a two-word phrase no message holds. The
// bytes/s figure is message bytes tested per second.
//
// Usage: mirvak_bench_body_match [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "imap/search_program.hpp"

namespace {

using namespace mirvak::imap;

const std::vector<std::string> kWords = {
    "the",    "of",     "and",    "to",     "in",      "is",       "that",   "for",    "it",    "as",
    "with",   "be",     "on",     "not",    "this",    "are",      "from",   "which",  "have",  "they",
    "time",   "people", "report", "review", "schedule", "invoice", "server", "release", "plan", "team",
    "update", "project", "between", "another", "because", "through", "state",  "world",  "great", "little"};

std::string paragraph_text(std::mt19937& rng, std::size_t bytes, const char* last_word) {
  std::string out;
  std::size_t line = 0;
  while (out.size() < bytes) {
    const std::string& w = kWords[rng() % kWords.size()];
    out += w;
    line += w.size() + 1;
    if (line > 70) {
      out += "\r\n";
      line = 0;
    } else {
      out += ' ';
    }
  }
  out += std::string(last_word) + "\r\n";
  return out;
}

std::string base64(std::mt19937& rng, std::size_t bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += kAlphabet[rng() % 64];
    if (i % 76 == 75) out += "\r\n";
  }
  return out + "\r\n";
}

std::string message(int kind) {
  std::mt19937 rng(17 + kind);
  std::string head =
      "From: Anna Smith <anna.smith@example.com>\r\nTo: Bob Weber <bob@example.org>\r\n"
      "Subject: Quarterly budget review\r\nDate: Mon, 6 Mar 2023 10:00:00 +0100\r\n"
      "Message-ID: <bench.1@example.com>\r\nMIME-Version: 1.0\r\n";
  switch (kind) {
    case 0:
      return head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" +
             paragraph_text(rng, 12000, "budget");
    case 1:
      return head + "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
             paragraph_text(rng, 4000, "budget") +
             "--b1\r\nContent-Type: application/pdf; name=report.pdf\r\n"
             "Content-Disposition: attachment; filename=report.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             base64(rng, 8000) + "--b1--\r\n";
    case 2: {
      const std::string text = paragraph_text(rng, 5500, "budget");
      return head + "Content-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n--b2\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
             text + "--b2\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" + text +
             "</p></body></html>\r\n--b2--\r\n";
    }
    default: {
      std::string text = paragraph_text(rng, 12000, "budget");
      std::string qp;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (i % 500 == 0 && text[i] == ' ') qp += " Gr=C3=BC=C3=9Fe caf=C3=A9";
        qp += text[i];
      }
      return head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + qp;
    }
  }
}

const char* kKinds[] = {"plain", "attachment", "alternative", "qp_utf8"};
const char* kNeedles[] = {"BODY zyxwvutsrare", "BODY budget", "BODY \"quarterly report\""};

void run(benchmark::State& state, bool reference) {
  SearchMsg m;
  m.raw = message(static_cast<int>(state.range(0)));
  auto program = parse_search_program(kNeedles[state.range(1)], 1, 1);
  if (!program.key) {
    state.SkipWithError(program.error.c_str());
    return;
  }
  bool hit = false;
  for (auto _ : state) {
    hit = reference ? eval_search_reference(*program.key, m) : eval_search(*program.key, m);
    benchmark::DoNotOptimize(hit);
  }
  state.SetLabel(std::string(kKinds[state.range(0)]) + ", " + kNeedles[state.range(1)] + (hit ? ": hit" : ": no hit"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.raw->size()));
}

void BM_BodyPrepared(benchmark::State& state) { run(state, false); }
void BM_BodyReference(benchmark::State& state) { run(state, true); }

void cases(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 4; ++kind)
    for (int needle = 0; needle < 3; ++needle) b->Args({kind, needle});
}

BENCHMARK(BM_BodyPrepared)->Apply(cases);
BENCHMARK(BM_BodyReference)->Apply(cases);

}  // namespace

BENCHMARK_MAIN();
