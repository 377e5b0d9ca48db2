// Time-range queries over recurring events against an independent
// expander: testing/filter_oracle.py splits the calendar library's
// recurrence test calendars into one object per UID and answers random
// windows with python3-recurring-ical-events; every answer of the filter
// must agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "davd/filter.hpp"
#include "ical/time.hpp"

namespace mirvak::davd::filter {
namespace {

namespace fs = std::filesystem;

// Runs the Python script over the calendars, reads back the windows it wrote, and asks the filter
// the same questions. The script leaves a list of objects in a temporary directory, each with
// windows of a start, an end and the expected answer. Differences are gathered and reported
// together at the end. The environment variable wins over the built-in source path.
std::string source_dir() {
  const char* s = std::getenv("MIRVAK_SOURCE_DIR");
  return s ? s : MIRVAK_SOURCE_DIR_FALLBACK;
}

// A file that cannot be opened reads as empty text; for the JSON file the parser then throws.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The filter is built from the inside out, as each part is moved into its parent: the range sits
// on VEVENT, which sits in VCALENDAR.
dav::Filter event_range(std::int64_t from, std::int64_t to) {
  dav::CompFilter ev;
  ev.name = "VEVENT";
  ev.time_range = dav::TimeRange{ical::time::format_utc(from), ical::time::format_utc(to)};
  dav::CompFilter cal;
  cal.name = "VCALENDAR";
  cal.comps.push_back(std::move(ev));
  dav::Filter f;
  f.comps.push_back(std::move(cal));
  return f;
}

TEST(DavFilterOracle, RecurringTimeRangesAgreeWithRecurringIcalEvents) {
  // The process id keeps test runs at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("dav-filter-oracle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cmd =
      "/usr/bin/python3 '" + source_dir() + "/lib/davd/testing/filter_oracle.py' windows '" + dir.string() + "'";
  for (const auto& e : fs::directory_iterator(fs::path(source_dir()) / "lib/ical/testdata/recur"))
    if (e.path().extension() == ".ics") cmd += " '" + e.path().string() + "'";
  // Error output joins the pipe, so a failing script shows its message in the assertion on its
  // exit status.
  cmd += " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;

  // The array is held by value, because the parsed document is a temporary that ends with this
  // statement.
  const auto entries = boost::json::parse(read_file(dir / "windows.json")).as_array();
  ASSERT_GE(entries.size(), 10u);
  std::size_t compared = 0, hits = 0;
  std::vector<std::string> differ;
  for (const auto& entry : entries) {
    const auto& o = entry.as_object();
    const std::string path(o.at("object").as_string());
    const std::string text = read_file(path);
    for (const auto& w : o.at("windows").as_array()) {
      const auto& t = w.as_array();
      const std::int64_t from = t[0].as_int64(), to = t[1].as_int64();
      const bool expected = t[2].as_bool();
      const bool got = matches_in(text, event_range(from, to), nullptr);
      ++compared;
      // Counts the script's answers, not the filter's.
      hits += expected ? 1 : 0;
      if (got != expected)
        differ.push_back(fs::path(path).filename().string() + " " + ical::time::format_utc(from) + "/" +
                         ical::time::format_utc(to) + ": ours " + (got ? "match" : "no match"));
    }
  }
  EXPECT_GE(compared, 600u);
  EXPECT_GT(hits, 100u);  // both answers occur often enough to mean something
  // With 600 windows, between 101 and 499 of them must be matches.
  EXPECT_LT(hits, compared - 100);
  std::string list;
  // Lists 20 differences at most; the message still gives the full number.
  for (std::size_t i = 0; i < differ.size() && i < 20; ++i) list += differ[i] + "\n";
  EXPECT_TRUE(differ.empty()) << differ.size() << " windows differ:\n" << list;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mirvak::davd::filter
