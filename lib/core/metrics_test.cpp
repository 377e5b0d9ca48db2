/*
 * Checks the metrics text exposition on three levels: single counter, gauge and histogram cells,
 * the process gauges read from a status file and an fd directory, and the complete output of
 * metrics::render. Small outputs are compared whole; larger ones go through lines_of, sample and
 * types_of, which cut an exposition into lines, one value or its list of types. Histograms built
 * inside a test start at zero, and FakeProc gives a test its own directory. The metrics:: globals
 * are shared by the whole process, so tests that touch them compare with the current value, a
 * lower bound or a value just set.
 */
#include "core/metrics.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

namespace mirvak::core {
namespace {

// std::getline drops the line feed and yields nothing after a final one, so "a\nb\n" gives two
// lines, not three, and an empty text gives none. A carriage return would stay in the line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value on the line "<sample> <value>" of an exposition.
std::optional<std::string> sample(const std::string& text, std::string_view name) {
  for (const auto& line : lines_of(text)) {
    // The space after the name makes the match exact: "h_sum" does not match a line for
    // "h_summary". The size test comes first so that line[name.size()] is a real character.
    // Comment lines start with "#" and so never match a metric name.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ') {
      return line.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

TEST(MetricsShapes, CounterAndGaugeLines) {
  std::string out;
  // The value is 2^64 - 1, the largest a 64-bit counter can hold, so a detour through a signed or
  // floating-point type would show. All three calls write to the same string, which also proves
  // that they append instead of replacing.
  metrics::render_counter(out, "mirvak_x_total", "Things that happened", 18446744073709551615u);
  metrics::render_gauge(out, "mirvak_y", "A level — with text", 0);
  process_metrics::gauge(out, "process_threads", "Number of OS threads.", 7);
  EXPECT_EQ(out,
            "# HELP mirvak_x_total Things that happened\n"
            "# TYPE mirvak_x_total counter\n"
            "mirvak_x_total 18446744073709551615\n"
            "# HELP mirvak_y A level — with text\n"
            "# TYPE mirvak_y gauge\n"
            "mirvak_y 0\n"
            "# HELP process_threads Number of OS threads.\n"
            "# TYPE process_threads gauge\n"
            "process_threads 7\n");
}

TEST(MetricsHistogram, OneObservationRendersExactly) {
  metrics::Histogram h;
  // 0.003 lies above the 0.0025 bound and within 0.005, so the third bucket is the first to show
  // 1. Rendered buckets are cumulative, hence the 1 on every later line up to +Inf. The expected
  // text starts with the TYPE line: a histogram has no HELP line.
  h.observe(0.003);
  std::string out;
  h.render("mirvak_t_seconds", out);
  EXPECT_EQ(out,
            "# TYPE mirvak_t_seconds histogram\n"
            "mirvak_t_seconds_bucket{le=\"0.001\"} 0\n"
            "mirvak_t_seconds_bucket{le=\"0.0025\"} 0\n"
            "mirvak_t_seconds_bucket{le=\"0.005\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"0.01\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"0.025\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"0.05\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"0.1\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"0.25\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"0.5\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"0.75\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"1\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"1.5\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"2\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"2.5\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"3\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"4\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"5\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"7.5\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"10\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"15\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"20\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"30\"} 1\n"
            "mirvak_t_seconds_bucket{le=\"+Inf\"} 1\n"
            "mirvak_t_seconds_sum 0.003\n"
            "mirvak_t_seconds_count 1\n");
}

// An unused histogram still writes its samples, with the sum as "0" and not "0.0" or an empty
// field.
TEST(MetricsHistogram, EmptyRendersZeros) {
  metrics::Histogram h;
  std::string out;
  h.render("h", out);
  for (const auto& line : lines_of(out)) {
    if (line.starts_with("#")) continue;
    EXPECT_TRUE(line.ends_with(" 0")) << line;
  }
  EXPECT_EQ(sample(out, "h_sum"), "0");
}

TEST(MetricsHistogram, BucketAndSumOfObservations) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::size_t kOverflow = metrics::Histogram::kOverflow;
  struct Case {
    double seconds;
    std::size_t bucket;
    std::uint64_t sum_micros;
  };
  // Bucket indices follow the rendered bounds from 0, so 0.001 is 0, 1 is 10 and 30 is 21; larger
  // values go to kOverflow. The bucket is chosen from the seconds, not from the truncated
  // microseconds: 0.0050001 is 5000.1 microseconds and adds 5000, the same as 0.005, yet falls one
  // bucket higher. NaN is counted in the overflow bucket but adds nothing, while values too large
  // for the sum pin it at kMax.
  const Case cases[] = {
      {0.003, 2, 3000},
      {0.005, 2, 5000},                   // a bound belongs to its own bucket
      {0.0050001, 3, 5000},
      {0.001, 0, 1000},
      {0.0, 0, 0},
      {-1.0, 0, 0},                       // negative: first bucket, nothing summed
      {0.0000005, 0, 0},                  // below a microsecond truncates to 0
      {1.0, 10, 1000000},
      {7.5, 17, 7500000},
      {30.0, 21, 30000000},
      {30.000001, kOverflow, 30000001},
      {45.0, kOverflow, 45000000},
      {std::nan(""), kOverflow, 0},
      {std::numeric_limits<double>::infinity(), kOverflow, kMax},
      {1e300, kOverflow, kMax},
      {-std::numeric_limits<double>::infinity(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    // A new histogram for each case, so that the counts below come from one observation.
    metrics::Histogram h;
    h.observe(c.seconds);
    // bucket(i) is the count of that bucket alone, unlike the cumulative figures that render
    // writes, so exactly one index may hold 1.
    for (std::size_t i = 0; i <= kOverflow; ++i) {
      EXPECT_EQ(h.bucket(i), i == c.bucket ? 1u : 0u) << "bucket " << i;
    }
    EXPECT_EQ(h.sum_micros(), c.sum_micros);
    EXPECT_EQ(h.count(), 1u);
  }
}

TEST(MetricsHistogram, SumSaturatesInsteadOfWrapping) {
  metrics::Histogram h;
  // Infinity fills the sum to its maximum first. Adding the 2000000 microseconds of the next
  // observation would wrap it round to 1999999; it has to stay at the maximum while the count goes
  // on to 2.
  h.observe(std::numeric_limits<double>::infinity());
  h.observe(2.0);
  EXPECT_EQ(h.sum_micros(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(h.count(), 2u);
}

TEST(MetricsHistogram, CumulativeCountsAndSumText) {
  metrics::Histogram h;
  // Running totals: 0.0004 gives 1 at the first bound, the two 0.002 make 3, 0.75 sits on its own
  // bound and makes 4, 12 makes 5 from the 15 bound on, and 45 appears in +Inf alone as the sixth.
  // The sum is 57754400 microseconds, written in seconds without trailing zeros.
  for (double s : {0.0004, 0.002, 0.002, 0.75, 12.0, 45.0}) h.observe(s);
  std::string out;
  h.render("h", out);
  EXPECT_EQ(sample(out, "h_bucket{le=\"0.001\"}"), "1");
  EXPECT_EQ(sample(out, "h_bucket{le=\"0.0025\"}"), "3");
  EXPECT_EQ(sample(out, "h_bucket{le=\"0.5\"}"), "3");
  EXPECT_EQ(sample(out, "h_bucket{le=\"0.75\"}"), "4");
  EXPECT_EQ(sample(out, "h_bucket{le=\"15\"}"), "5");
  EXPECT_EQ(sample(out, "h_bucket{le=\"30\"}"), "5");
  EXPECT_EQ(sample(out, "h_bucket{le=\"+Inf\"}"), "6");
  EXPECT_EQ(sample(out, "h_sum"), "57.7544");
  EXPECT_EQ(sample(out, "h_count"), "6");
}

// Both cells are updated from all threads without a lock around them, so a lost update would leave
// a total below 4 * 20000 = 80000. Each 0.002 falls in bucket 1 (0.001 to 0.0025) and adds 2000
// microseconds, 160000000 in all.
TEST(MetricsConcurrency, UpdatesFromManyThreadsAreAllCounted) {
  metrics::Counter counter;
  metrics::Histogram h;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        counter.inc();
        h.observe(0.002);
      }
    });
  }
  // The totals are read after the joins, when no thread is still writing, which is why exact
  // equality can be expected.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.value(), std::uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(h.count(), std::uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(h.bucket(1), std::uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(h.sum_micros(), std::uint64_t{kThreads} * kPerThread * 2000);
}

TEST(ProcessMetrics, KibField) {
  // kib_field returns the number in the second word as it stands: the unit is neither required
  // (Threads, VmMax) nor used to scale the result. VmBig is 2^64, one more than fits, and VmMax is
  // the largest value that does.
  const std::string status =
      "Name:\tmirvakd\n"
      "VmPeak:\t  20000 kB\n"
      "VmSize:\t  12345 kB\r\n"
      "VmRSS:\t+678 kB\n"
      "VmRSS:\t999 kB\n"
      "Threads:\t9\n"
      "VmLib:\tmany kB\n"
      "VmExe:\n"
      "VmBig:\t18446744073709551616 kB\n"
      "VmNeg:\t-4 kB\n"
      "VmHex:\t0x10 kB\n"
      "VmTwo:\t++4 kB\n"
      "VmMax:\t18446744073709551615";
  struct Case {
    const char* label;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"VmSize:", 12345},  // carriage return before the line feed dropped
      {"VmRSS:", 678},     // first matching line only; leading "+" allowed
      {"Threads:", 9},
      {"VmPeak:", 20000},
      {"VmLib:", std::nullopt},   // not a number
      {"VmExe:", std::nullopt},   // no second word
      {"VmBig:", std::nullopt},   // more than 64 bits
      {"VmNeg:", std::nullopt},
      {"VmHex:", std::nullopt},
      {"VmTwo:", std::nullopt},
      {"VmMax:", 18446744073709551615u},  // last line without a line feed
      {"VmSwap:", std::nullopt},  // absent
      {"Vm", 20000},              // byte prefix: the first line beginning with it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_metrics::kib_field(status, c.label), c.want) << c.label;
  }
  // An empty status text is handled like an absent label.
  EXPECT_EQ(process_metrics::kib_field("", "VmRSS:"), std::nullopt);
}

// Stands in for a /proc/<pid> directory. SetUp leaves it empty, so a test gets a status file or an
// fd directory only by calling write_status or make_fds; leaving one call out is how the failure
// cases are made.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart when several of them run at once
    // in separate processes.
    dir_ = std::filesystem::temp_directory_path() /
           ("mirvak-proc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left; a stale file under fd
    // would change the descriptor count. A path that does not exist is no error here.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // render reads it.
  void write_status(const std::string& text) { std::ofstream(dir_ / "status") << text; }
  void make_fds(int n) {
    std::filesystem::create_directories(dir_ / "fd");
    // Opening the stream creates the file; its content stays empty, because the entries are
    // counted and not read.
    for (int i = 0; i < n; ++i) std::ofstream(dir_ / "fd" / std::to_string(i)) << "";
  }
  std::string render() {
    std::string out;
    process_metrics::render(out, dir_.string());
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(FakeProc, AllFourGauges) {
  // Memory figures are scaled from KiB to bytes (1024 * 1024 = 1048576, 2048 * 1024 = 2097152),
  // whereas the thread count is passed through. VmSize comes first in the input but second in the
  // output: the order of the gauges is fixed and does not follow the file.
  write_status("VmSize:\t  2048 kB\nVmRSS:\t  1024 kB\nThreads:\t3\n");
  make_fds(5);
  EXPECT_EQ(render(),
            "# HELP process_resident_memory_bytes Resident set size in bytes.\n"
            "# TYPE process_resident_memory_bytes gauge\n"
            "process_resident_memory_bytes 1048576\n"
            "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
            "# TYPE process_virtual_memory_bytes gauge\n"
            "process_virtual_memory_bytes 2097152\n"
            "# HELP process_threads Number of OS threads.\n"
            "# TYPE process_threads gauge\n"
            "process_threads 3\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 5\n");
}

// A value that cannot be read must be absent, not 0, since a reader of the metrics would take 0
// for a measurement.
TEST_F(FakeProc, MissingLineLeavesOnlyThatGaugeOut) {
  write_status("VmRSS:\t  1024 kB\nThreads:\t3\n");
  make_fds(2);
  const std::string out = render();
  EXPECT_EQ(sample(out, "process_virtual_memory_bytes"), std::nullopt);
  EXPECT_EQ(sample(out, "process_resident_memory_bytes"), "1048576");
  EXPECT_EQ(sample(out, "process_threads"), "3");
  EXPECT_EQ(sample(out, "process_open_fds"), "2");
}

// Without a status file even the descriptor count is left out, although fd exists and could be
// counted. The reverse case, status without fd, loses one gauge only.
TEST_F(FakeProc, UnreadableStatusWritesNothing) {
  make_fds(2);
  EXPECT_EQ(render(), "");
}

TEST_F(FakeProc, MissingFdDirectoryLeavesOutOnlyTheDescriptorCount) {
  write_status("VmSize:\t2 kB\nVmRSS:\t1 kB\nThreads:\t1\n");
  const std::string out = render();
  EXPECT_EQ(sample(out, "process_open_fds"), std::nullopt);
  EXPECT_EQ(sample(out, "process_threads"), "1");
}

// The "# TYPE" lines of an exposition: (name, type) in order.
std::vector<std::pair<std::string, std::string>> types_of(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> types;
  for (const auto& line : lines_of(text)) {
    if (!line.starts_with("# TYPE ")) continue;
    // Skips the 7 characters of "# TYPE ", leaving for example "mirvak_y gauge", which is split at
    // its first space.
    const auto rest = line.substr(7);
    const auto space = rest.find(' ');
    types.emplace_back(rest.substr(0, space), rest.substr(space + 1));
  }
  return types;
}

// The lookup goes by the address of the cell, not by its value, so a local counter that belongs to
// no list gets an empty name.
TEST(Metrics, ACounterOfTheListsIsKnownByItsExposedName) {
  EXPECT_EQ(metrics::counter_name(&metrics::SMTP_JUNK_CLOSED), "mirvak_smtp_junk_closed_total");
  EXPECT_EQ(metrics::counter_name(&metrics::MESSAGES_ACCEPTED), "mirvak_messages_accepted_total");
  metrics::Counter other;
  EXPECT_EQ(metrics::counter_name(&other), "");
}

TEST(MetricsRender, HoldsEveryMetricInOrder) {
  const std::string out = metrics::render();
  const auto types = types_of(out);
  std::size_t counters = 0, gauges = 0, histograms = 0;
  for (const auto& [name, type] : types) {
    if (type == "counter") {
      ++counters;
      EXPECT_TRUE(name.starts_with("mirvak_") && name.ends_with("_total")) << name;
    } else if (type == "gauge") {
      ++gauges;
    } else if (type == "histogram") {
      ++histograms;
    }
  }
  // Has to be changed together with the counter lists, as the positions below are computed from
  // it. The layout is 151 counters with 2 levels among them, then 23 gauges from index 153, 7
  // histograms from 176 and 4 process gauges from 183, 187 entries in all.
  constexpr std::size_t kCounters = 151;
  EXPECT_EQ(counters, kCounters);
  EXPECT_EQ(gauges, 25u + 4u);  // 23 gauges, 2 levels, 4 process gauges
  EXPECT_EQ(histograms, 7u);
  // ASSERT and not EXPECT: the fixed indices below reach up to 186 and would run past the end of a
  // shorter list.
  ASSERT_EQ(types.size(), kCounters + 25u + 7u + 4u);

  EXPECT_EQ(types.front().first, "mirvak_messages_accepted_total");
  // The two levels keep their place in the first list, in the gauge shape.
  using Type = std::pair<std::string, std::string>;
  // Finds the counter just before the two levels by name and type, so their place is checked
  // relative to a neighbour and not by a fixed index.
  const auto errors = std::find(types.begin(), types.end(),
                                Type("mirvak_spam_model_errors_total", "counter"));
  ASSERT_LT(errors + 3, types.end());
  EXPECT_EQ(errors[1], Type("mirvak_spam_vocabulary", "gauge"));
  EXPECT_EQ(errors[2], Type("mirvak_spam_overlays", "gauge"));
  EXPECT_EQ(errors[3], Type("mirvak_spam_overlays_refused_total", "counter"));
  EXPECT_EQ(types[kCounters + 2].first, "mirvak_batch_active_workers");
  EXPECT_EQ(types[kCounters + 2 + 4].first, "mirvak_fts_pending_messages");
  EXPECT_EQ(types[kCounters + 2 + 13].first, "mirvak_dns_zones_stale");
  EXPECT_EQ(types[kCounters + 2 + 14].first, "mirvak_store_refusing_writes");
  EXPECT_EQ(types[kCounters + 2 + 15].first, "mirvak_store_merge_postponed_bytes");
  EXPECT_EQ(types[kCounters + 2 + 16].first, "mirvak_connections_smtp");
  EXPECT_EQ(types[kCounters + 2 + 21].first, "mirvak_body_memory_bytes");
  EXPECT_EQ(types[kCounters + 2 + 22].first, "mirvak_smtp_spool_bytes");
  const char* histogram_order[] = {
      "mirvak_jmap_request_seconds",     "mirvak_delivery_seconds",
      "mirvak_batch_uid_wave_seconds",   "mirvak_batch_state_wave_seconds",
      "mirvak_batch_thread_wave_seconds", "mirvak_batch_txn_seconds",
      "mirvak_batch_commit_seconds"};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(types[kCounters + 25 + i].first, histogram_order[i]);
  const char* process_order[] = {"process_resident_memory_bytes", "process_virtual_memory_bytes",
                                 "process_threads", "process_open_fds"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(types[kCounters + 32 + i].first, process_order[i]);
  EXPECT_TRUE(out.ends_with("\n"));
  // The sections must join without an empty line between them.
  EXPECT_EQ(out.find("\n\n"), std::string::npos);
}

TEST(MetricsRender, ShowsCurrentCellValues) {
  metrics::PARSER_PANICS.inc();
  // Adds 4 to the 1 from the plain inc. Other tests in the process may have raised this counter as
  // well, so the checks use its current value and a lower bound of 5.
  metrics::PARSER_PANICS.inc(4);
  // set replaces the value instead of adding to it, which is why the exact numbers can be expected
  // below.
  metrics::set(metrics::SPAM_VOCABULARY, 4242);
  metrics::set(metrics::DNS_ZONES_STALE, 3);
  metrics::BATCH_COMMIT.observe(0.25);
  const std::string out = metrics::render();
  EXPECT_EQ(sample(out, "mirvak_parser_panics_total"), std::to_string(metrics::PARSER_PANICS.value()));
  EXPECT_GE(metrics::PARSER_PANICS.value(), 5u);
  EXPECT_EQ(sample(out, "mirvak_spam_vocabulary"), "4242");
  EXPECT_EQ(sample(out, "mirvak_dns_zones_stale"), "3");
  EXPECT_NE(out.find("# HELP mirvak_parser_panics_total Header/MIME parses that panicked and were "
                     "contained\n"),
            std::string::npos);
  EXPECT_EQ(sample(out, "mirvak_batch_commit_seconds_count"),
            std::to_string(metrics::BATCH_COMMIT.count()));
  // This process has at least this test's thread and its standard streams.
  EXPECT_GE(std::stoull(*sample(out, "process_threads")), 1u);
  EXPECT_GE(std::stoull(*sample(out, "process_open_fds")), 3u);
  EXPECT_GT(std::stoull(*sample(out, "process_resident_memory_bytes")), 0u);
}

// promtool parses the exposition and lints it. The only finding allowed is
// the deliberate one: histograms carry no HELP line.
TEST(MetricsRender, PassesPromtool) {
  metrics::JMAP_LATENCY.observe(0.0123);
  metrics::DELIVERY_LATENCY.observe(45);
  metrics::MESSAGES_DELIVERED.inc();
  const auto path = std::filesystem::temp_directory_path() /
                    ("mirvak-metrics-" + std::to_string(::getpid()) + ".prom");
  // The temporary stream is flushed and closed at the end of this statement, before the shell
  // opens the file.
  std::ofstream(path) << metrics::render();
  // "2>&1" brings promtool's error output into the pipe along with its normal output. The echo
  // sends the exit status down the same pipe as a last line, so it can be checked with the text.
  const std::string command = "promtool check metrics < '" + path.string() + "' 2>&1; echo \"exit=$?\"";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  ::pclose(pipe);
  // pclose has waited for the command to finish, so the file is no longer in use. Removing it
  // before the checks means a failed one leaves nothing behind.
  std::filesystem::remove(path);

  std::vector<std::string> findings;
  std::string exit_line;
  for (const auto& line : lines_of(output)) {
    if (line.starts_with("exit=")) {
      exit_line = line;
    } else {
      findings.push_back(line);
    }
  }
  // In sorted order, to match the sort of the findings below; render itself writes the histograms
  // in a different order, starting with mirvak_jmap_request_seconds. A new histogram needs an
  // entry here too.
  const std::vector<std::string> expected = {
      "mirvak_batch_commit_seconds no help text",     "mirvak_batch_state_wave_seconds no help text",
      "mirvak_batch_thread_wave_seconds no help text", "mirvak_batch_txn_seconds no help text",
      "mirvak_batch_uid_wave_seconds no help text",   "mirvak_delivery_seconds no help text",
      "mirvak_jmap_request_seconds no help text"};
  std::sort(findings.begin(), findings.end());
  EXPECT_EQ(findings, expected) << output;
  // 3 is promtool's status for lint findings; a parse error gives 1, a missing promtool 127.
  EXPECT_EQ(exit_line, "exit=3") << output;
}

}  // namespace
}  // namespace mirvak::core
