// mirvak_bench_sieve: the cost of Sieve filtering at delivery. A 20-rule
// script (header, address, envelope, size, body, date, relational and
// variables tests, with fileinto, flags and redirect actions) against a
// 10 KB message: scripts evaluated per second on a view built once, the
// same with the view built from the raw message each time (what delivery
// does), and parsing the script.
//
// Usage: mirvak_bench_sieve [Google Benchmark flags]
#include "sieve/eval.hpp"
#include "sieve/message.hpp"
#include "sieve/script.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

using namespace mirvak::sieve;

// Only the first five rules contain stop, and the message from make_message matches none of them,
// so evaluation goes on through the whole script. Every extension a rule uses must be named in
// require, as Sieve demands. In this raw literal "\\Flagged" reaches the parser with both
// backslashes, and Sieve's quoting reduces them to the flag \Flagged.
const std::string kScript = R"(require ["fileinto", "envelope", "imap4flags", "variables", "body",
         "relational", "comparator-i;ascii-numeric", "subaddress", "date"];
if header :contains "list-id" "<announce.example.org>" { fileinto "Lists/Announce"; stop; }
if header :is "sender" "owner-dev@lists.example.org" { fileinto "Lists/Dev"; stop; }
if address :domain :is "from" ["spam.example", "junk.example"] { fileinto "Junk"; stop; }
if header :matches "subject" "*[SPAM]*" { fileinto "Junk"; stop; }
if header :value "ge" :comparator "i;ascii-numeric" "x-spam-score" "8" { discard; stop; }
if envelope :detail "to" "shop" { fileinto "Shopping"; }
if address :is ["to", "cc"] "boss@example.com" { addflag "\\Flagged"; }
if header :matches "subject" "Invoice *" { set "invoice" "${1}"; fileinto "Invoices"; }
if size :over 5M { fileinto "Large"; }
if exists "x-mailer-bot" { addflag "$Bot"; }
if header :contains "subject" ["urgent", "asap", "important"] { addflag "\\Flagged"; }
if address :localpart :is "from" ["noreply", "no-reply", "donotreply"] { fileinto "Notifications"; }
if header :count "ge" "received" "20" { fileinto "Suspicious"; }
if body :raw :contains "unsubscribe from this newsletter" { fileinto "Newsletters"; }
if date :is "date" "year" "1999" { fileinto "Old"; }
if header :matches "from" "*@partner.example.net*" { fileinto "Partners"; }
if allof (header :contains "subject" "report", not exists "in-reply-to") { fileinto "Reports"; }
if anyof (header :is "precedence" "bulk", header :is "precedence" "list") { addflag "$Bulk"; }
if string :is "${invoice}" "" { addflag "$NoInvoice"; }
if header :contains "x-forward-me" "yes" { redirect "backup@example.net"; }
)";

// The headers are chosen against kScript's rules: a spam score of 2 stays below 8 and two Received
// lines stay below 20, while "report" in the subject without an In-Reply-To header files into
// Reports. Changing a header can change which rules fire, and so the cost measured.
std::string make_message() {
  std::string m =
      "Received: from mx1.example.org by mx2.example.com; Tue, 3 Mar 2026 07:05:00 +0000\r\n"
      "Received: from client.example.org by mx1.example.org; Tue, 3 Mar 2026 07:04:59 +0000\r\n"
      "Date: Tue, 3 Mar 2026 07:04:58 +0100\r\n"
      "From: \"A Sender\" <sender@example.org>\r\n"
      "To: \"Me\" <me+shop@example.com>, other@example.com\r\n"
      "Cc: team@example.com\r\n"
      "Subject: Quarterly report for the team\r\n"
      "Message-ID: <1234@example.org>\r\n"
      "X-Spam-Score: 2\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n";
  // The limit counts the headers too. Whole lines of 81 bytes are added, so the message ends
  // between 10240 and 10320 bytes. The filler lacks the newsletter phrase, so the body rule finds
  // no match.
  while (m.size() < 10 * 1024)
    m += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\r\n";
  return m;
}

// Parses kScript on the first call and returns the same object afterwards, shared by all benchmark
// threads.
const Script& script() {
  static const Script s = [] {
    auto parsed = parse(kScript);
    if (!parsed) {
      std::cerr << "benchmark script does not parse: " << parsed.error() << "\n";
      // There is no Script to return after a parse error, so the process ends here instead of
      // timing anything.
      std::abort();
    }
    return std::move(*parsed);
  }();
  return s;
}

void BM_Evaluate(benchmark::State& state) {
  const std::string raw = make_message();
  MessageCtx view = MessageCtx::from_raw(raw, "sender@example.org");
  view.envelope_recipient = "me+shop@example.com";
  for (auto _ : state) benchmark::DoNotOptimize(eval(script(), view));
  // One item per iteration makes the reported items per second the number of scripts evaluated per
  // second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Evaluate)->ThreadRange(1, 4);

void BM_ViewAndEvaluate(benchmark::State& state) {
  const std::string raw = make_message();
  for (auto _ : state) {
    // The view is built and destroyed inside the loop, so the gap to the single-threaded
    // BM_Evaluate is the cost of building it.
    MessageCtx view = MessageCtx::from_raw(raw, "sender@example.org");
    view.envelope_recipient = "me+shop@example.com";
    benchmark::DoNotOptimize(eval(script(), view));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ViewAndEvaluate);

void BM_Parse(benchmark::State& state) {
  // Parses the text directly rather than through script(), whose stored result would leave nothing
  // to measure.
  for (auto _ : state) benchmark::DoNotOptimize(parse(kScript));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Parse);

}  // namespace

BENCHMARK_MAIN();
