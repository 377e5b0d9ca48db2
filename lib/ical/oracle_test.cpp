// Our reading and expansion of real-world calendars and contacts against
// independent implementations from Debian: python3-icalendar and
// python3-vobject for the content lines and the component tree,
// python3-recurring-ical-events (on dateutil) for recurrence, and calendars
// that icalendar itself wrote. testing/ical_oracle.py does the comparing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ical/edit.hpp"
#include "ical/imip.hpp"
#include "ical/recur.hpp"

namespace mirvak::ical {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The environment variable wins over the path compiled in. The test data and the oracle script are
// both looked up beneath the result.
std::string source_dir() {
  const char* s = std::getenv("MIRVAK_SOURCE_DIR");
  return s ? s : MIRVAK_SOURCE_DIR_FALLBACK;
}

// Binary mode keeps CRLF line ends as they are on disk, which matters because the bytes go
// straight to the parser. A path that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Recurses through the children, so one call on a root yields its whole component tree as JSON.
// Each property carries both its raw value and the unescaped text, so a difference can be pinned
// on the parser or on unescape_text.
json::object tree(const Component& c) {
  json::array props;
  for (const auto& p : c.properties) {
    json::array params;
    for (const auto& prm : p.params) {
      json::array values;
      for (const auto& v : prm.values) values.emplace_back(v);
      // A parameter becomes a pair of its name and its list of values, not an object key, so order
      // and repeated names survive into the dump.
      params.emplace_back(json::array{json::value(prm.name), values});
    }
    // A null group means the property had no group prefix, which stays distinct from an empty one.
    props.emplace_back(json::object{{"name", p.name},
                                    {"group", p.group ? json::value(*p.group) : json::value(nullptr)},
                                    {"params", params},
                                    {"value", p.value},
                                    {"text", unescape_text(p.value)}});
  }
  json::array children;
  for (const auto& ch : c.children) children.emplace_back(tree(ch));
  return json::object{{"name", c.name}, {"props", props}, {"children", children}};
}

// The process id keeps parallel runs apart and the counter keeps calls within one run apart. This
// makes only a name: the caller creates what it needs there and removes it.
fs::path temp_path(const char* what) {
  static int n = 0;
  return fs::temp_directory_path() /
         (std::string("ical-oracle-") + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
}

// Returns what the script printed, with stderr folded in so that a Python traceback shows up in
// the assertion message. The mode goes into the shell command unquoted, so it must stay a plain
// word. *status receives the wait status from pclose, which is 0 after a successful exit, or -1
// when the pipe could not be opened.
std::string run_oracle(const std::string& mode, const fs::path& arg, int* status) {
  const std::string script = source_dir() + "/lib/ical/testing/ical_oracle.py";
  const std::string cmd = "/usr/bin/python3 '" + script + "' " + mode + " '" + arg.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = p ? ::pclose(p) : -1;
  return out;
}

// Looks at one directory level only, so the tree test does not pick up the calendars in
// testdata/recur.
std::vector<fs::path> files_in(const fs::path& dir, std::initializer_list<const char*> exts) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    for (const char* x : exts)
      if (e.path().extension() == x) out.push_back(e.path());
  // directory_iterator promises no order; sorting makes dumps and failure output repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Writes one JSON object per line, one line per file. A parse failure is recorded under "error"
// and not asserted here, so the verdict rests with the script. The stream closes on return, so the
// dump is complete before run_oracle starts.
void dump_trees(const std::vector<fs::path>& files, const fs::path& dump) {
  std::ofstream out(dump);
  for (const auto& f : files) {
    auto roots = parse(read_file(f));
    json::object entry{{"file", f.string()}};
    if (!roots) {
      entry["error"] = roots.error().message();
    } else {
      json::array r;
      for (const auto& c : *roots) r.emplace_back(tree(c));
      entry["roots"] = r;
    }
    out << json::serialize(entry) << '\n';
  }
}

TEST(IcalOracle, TreesAgreeWithIcalendarAndVobject) {
  auto files = files_in(fs::path(source_dir()) / "lib/ical/testdata", {".ics", ".vcf"});
  // A minimum count stops the test from passing with little or nothing compared when the data
  // directory is not what it should be.
  ASSERT_GE(files.size(), 4u);
  const fs::path dump = temp_path("parse");
  dump_trees(files, dump);
  int status = 0;
  const std::string out = run_oracle("parse", dump, &status);
  EXPECT_EQ(status, 0) << out;
  fs::remove(dump);
}

TEST(IcalOracle, ReadsWhatIcalendarWrites) {
  const fs::path dir = temp_path("gen");
  fs::create_directories(dir);
  int status = 0;
  // The first run fills dir with calendars, and the second judges our trees of them. The first is
  // asserted, since without its files there is nothing to compare.
  std::string out = run_oracle("generate", dir, &status);
  ASSERT_EQ(status, 0) << out;
  const fs::path dump = temp_path("generated");
  dump_trees(files_in(dir, {".ics"}), dump);
  out = run_oracle("generated", dump, &status);
  EXPECT_EQ(status, 0) << out;
  fs::remove_all(dir);
  fs::remove(dump);
}

// Every file's calendar expanded over the window its X-ORACLE-WINDOW names.
void dump_expansions(const std::vector<fs::path>& files, const fs::path& dump) {
  {
    // ASSERT_TRUE returns from the enclosing function, which is why this helper is void. It ends
    // the helper only, so the calling test still goes on to run the script.
    std::ofstream out(dump);
    for (const auto& f : files) {
      auto roots = parse_icalendar(read_file(f));
      ASSERT_TRUE(roots) << f << ": " << roots.error().message();
      const Component& cal = roots->front();
      const auto window = cal.value("X-ORACLE-WINDOW");
      ASSERT_TRUE(window) << f;
      const auto slash = window->find('/');
      // The window is written as from/to. Without a slash, npos + 1 wraps to 0, so both ends parse
      // the whole value and the window shrinks to one instant.
      const auto from = time::parse_time(window->substr(0, slash)), to = time::parse_time(window->substr(slash + 1));
      ASSERT_TRUE(from && to) << f;
      tz::TzIndex zones(cal);
      // Each file gets a fresh budget that all its series share. A series that runs out is dumped
      // with its error, not failed here.
      std::uint64_t budget = 10'000'000;
      json::array series;
      for (const auto& s : recur::expand_calendar(zones, cal, from->secs, to->secs, budget)) {
        json::object o{{"uid", std::string(s.component->uid().value_or(""))}};
        if (!s.instances) {
          o["error"] = recur::to_string(s.instances.error());
        } else {
          json::array inst;
          for (const auto& i : *s.instances) inst.emplace_back(json::array{i.start, i.end});
          o["instances"] = inst;
        }
        series.emplace_back(o);
      }
      out << json::serialize(json::object{{"file", f.string()}, {"from", from->secs}, {"to", to->secs}, {"series", series}})
          << '\n';
    }
  }
}

TEST(IcalOracle, ExpansionAgreesWithRecurringIcalEvents) {
  auto files = files_in(fs::path(source_dir()) / "lib/ical/testdata/recur", {".ics"});
  ASSERT_GE(files.size(), 3u);
  const fs::path dump = temp_path("expand");
  dump_expansions(files, dump);
  int status = 0;
  const std::string out = run_oracle("expand", dump, &status);
  EXPECT_EQ(status, 0) << out;
  fs::remove(dump);
}

// 400 random rules of the modelled subset (every frequency, INTERVAL, BYDAY
// with and without ordinals, BYMONTHDAY, BYMONTH, BYSETPOS, WKST, COUNT and
// UNTIL) from UTC starts, against dateutil's rrule.
TEST(IcalOracle, RandomRulesAgreeWithDateutil) {
  const fs::path dir = temp_path("rules");
  fs::create_directories(dir);
  int status = 0;
  // The script writes rules.ics, dump_expansions expands it like any other calendar, and a second
  // run checks the result, so the rules differ from the fixed test data only in where they come
  // from.
  std::string out = run_oracle("rules", dir, &status);
  ASSERT_EQ(status, 0) << out;
  const fs::path dump = temp_path("rulecheck");
  dump_expansions({dir / "rules.ics"}, dump);
  out = run_oracle("rulecheck", dump, &status);
  EXPECT_EQ(status, 0) << out;
  fs::remove_all(dir);
  fs::remove(dump);
}

// Writes messages, an edited calendar and a reply into one directory, with expected.json beside
// them saying what a reader should find in each. A single script run then checks them all.
TEST(IcalOracle, EmailAndIcalendarReadWhatWeWrite) {
  const fs::path dir = temp_path("written");
  fs::create_directories(dir);
  json::object expected;
  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary) << data;
  };
  // DESCRIPTION comes to far more than the 75 octets RFC 5545 allows on a line, so it has to be
  // folded, and it holds two-byte characters that a fold must not split.
  const std::string long_desc(200, 'd');
  const std::string cal =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:u-1@example.com\r\n"
      "DTSTAMP:20250101T000000Z\r\nDTSTART:20250102T100000Z\r\nSUMMARY:Caf\xC3\xA9 \xE2\x98\x95 meeting\r\n"
      "DESCRIPTION:" + long_desc + "\xC3\xA9\xC3\xA9\xC3\xA9" + long_desc + "\r\n"
      "ORGANIZER;CN=\"Org, The\":mailto:org@example.com\r\n"
      "ATTENDEE;CN=\"Doe; John: Sales\";PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:Ann@Example.com\r\n"
      "ATTENDEE;CN=Bob:mailto:bob@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  struct Mail {
    const char* file;
    itip::Method method;
    std::string sender;
    std::vector<std::string> to;
    std::string summary, subject;
    bool bad_headers;
  };
  // The second case has a line break in its summary, which the expected subject drops, joining the
  // two halves. The third has a CRLF and a further header line in its sender, and is the one that
  // sets bad_headers.
  const Mail mails[] = {
      {"imip_plain.eml", itip::Method::Request, "org@example.com", {"ann@example.com", "bob@example.com"},
       "Team sync", "Invitation: Team sync", false},
      {"imip_utf8.eml", itip::Method::Cancel, "org@example.com", {"ann@example.com"},
       "Caf\xC3\xA9 <b>&</b> \xE2\x98\x95\nnext line", "Cancelled: Caf\xC3\xA9 <b>&</b> \xE2\x98\x95next line", false},
      {"imip_injected.eml", itip::Method::Reply, "org@example.com\r\nBcc: victim@example.net", {"ann@example.com"},
       "x", "Re: x", true},
  };
  for (const auto& m : mails) {
    auto built = imip::build_message(m.method, cal, m.sender, m.to, m.summary, "example.com", "20250102T030405Z");
    write(m.file, built.data);
    json::array to;
    for (const auto& t : m.to) to.emplace_back(t);
    // Five bytes of the summary are enough to look for in the body. In the second case they end
    // right after the two bytes of the accented letter, so no character is cut.
    expected[m.file] = json::object{{"subject", m.subject},
                                    {"to", to},
                                    {"method", itip::to_string(m.method)},
                                    {"calendar", imip::fold(cal)},
                                    {"summary", m.summary.substr(0, 5)},
                                    {"summary_html", imip::escape_html(m.summary.substr(0, 5))},
                                    {"bad_headers", m.bad_headers}};
  }
  // Both lookups use a different letter case from the calendar's own, so matching has to ignore
  // case. The second edit works on the result of the first, so both answers must be in the final
  // text.
  auto edited = edit::set_partstat(cal, "ann@example.com", itip::PartStat::Accepted);
  ASSERT_TRUE(edited);
  edited = edit::set_partstat(*edited, "BOB@example.com", itip::PartStat::Declined);
  ASSERT_TRUE(edited);
  write("edited.ics", *edited);
  expected["edited.ics"] = json::object{
      {"partstat", json::object{{"ann@example.com", "ACCEPTED"}, {"bob@example.com", "DECLINED"}}},
      {"props", json::object{{"DESCRIPTION", long_desc + "\xC3\xA9\xC3\xA9\xC3\xA9" + long_desc}}}};
  auto roots = parse(cal);
  ASSERT_TRUE(roots);
  auto view = itip::parse_scheduling(roots->front());
  ASSERT_TRUE(view);
  // The comma, semicolon and backslash make build_reply escape the UID; the expected value is the
  // unescaped one. SEQUENCE is expected as 0 because the source event has none.
  view->uid = "odd, uid; with\\ escapes";
  write("reply.ics", itip::build_reply(*view, "Bob@Example.com", itip::PartStat::Tentative));
  expected["reply.ics"] = json::object{{"partstat", json::object{{"bob@example.com", "TENTATIVE"}}},
                                       {"props", json::object{{"UID", view->uid}, {"SEQUENCE", "0"}}}};
  // The temporary stream is destroyed at the end of the statement, so the file is flushed before
  // the script reads it.
  std::ofstream(dir / "expected.json") << json::serialize(expected);
  int status = 0;
  const std::string out = run_oracle("written", dir, &status);
  EXPECT_EQ(status, 0) << out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mirvak::ical
