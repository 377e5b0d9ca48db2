// The JSCalendar projection of stored events, the work of a JMAP read that
// finds no kept projection, per event on one thread. The events are those
// of scripts/bench-jmap-calendar (a zone with daylight saving time, every
// fifth recurring, half of those with a moved instance). Rows:
//   tree/*   the event's tree (ical_to_jscalendar) and its member texts
//            made from it, as reads made them before
//   texts/*  the member texts written straight from the parsed calendar
//            (ical_to_members), as reads make them now
//   parse/*  the parse alone (the calendar without its VTIMEZONEs), the
//            floor of both
// Items are events. Both projections are checked equal before timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ical/skim.hpp"
#include "jmap/groupware/jscalendar.hpp"
#include "jmap/groupware/text.hpp"

namespace {

using namespace mirvak;

const char* kZone =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
const char* kRules[] = {"FREQ=DAILY;COUNT=20", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=MONTHLY;BYMONTHDAY=15"};

std::string event(int i) {
  const bool recurring = i % 5 == 0;
  char start[32];
  std::snprintf(start, sizeof start, "%d%02d%02dT%02d0000", recurring ? 2024 : 2024 + i % 3, 1 + i % 12, 1 + i % 28,
                8 + i % 10);
  const std::string s = start;
  std::string body = "BEGIN:VEVENT\r\nUID:bench-" + std::to_string(i) +
                     "@bench.example\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;TZID=Europe/Berlin:" + s +
                     "\r\nDURATION:PT1H\r\nSUMMARY:Bench event " + std::to_string(i) + "\r\n";
  if (recurring) body += std::string("RRULE:") + kRules[(i / 5) % 3] + "\r\n";
  body += "END:VEVENT\r\n";
  if (recurring && i % 10 == 0)
    body += "BEGIN:VEVENT\r\nUID:bench-" + std::to_string(i) +
            "@bench.example\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID;TZID=Europe/Berlin:" + s +
            "\r\nDTSTART;TZID=Europe/Berlin:" + s.substr(0, 9) + "200000\r\nDURATION:PT1H\r\nSUMMARY:Moved " +
            std::to_string(i) + "\r\nEND:VEVENT\r\n";
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//mirvak bench//EN\r\n" + std::string(kZone) + body +
         "END:VCALENDAR\r\n";
}

const std::vector<std::string>& events() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 1000; ++i) v.push_back(event(i));
    for (const auto& e : v) {
      auto tree = jmap::jscalendar::ical_to_jscalendar(e);
      auto texts = jmap::jscalendar::ical_to_members(e);
      if (!tree || !texts || *texts != jmap::groupware::member_texts(*tree)) {
        std::fprintf(stderr, "jscalendar_bench: the two projections differ for\n%s", e.c_str());
        std::exit(1);
      }
    }
    return v;
  }();
  return all;
}

void BM_Tree(benchmark::State& state) {
  const auto& all = events();
  for (auto _ : state)
    for (const auto& e : all) {
      auto tree = jmap::jscalendar::ical_to_jscalendar(e);
      auto texts = jmap::groupware::member_texts(*tree);
      benchmark::DoNotOptimize(texts);
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}

void BM_Texts(benchmark::State& state) {
  const auto& all = events();
  for (auto _ : state)
    for (const auto& e : all) {
      auto texts = jmap::jscalendar::ical_to_members(e);
      benchmark::DoNotOptimize(texts);
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}

void BM_Parse(benchmark::State& state) {
  const auto& all = events();
  for (auto _ : state)
    for (const auto& e : all) {
      auto roots = ical::parse_icalendar_skipping(e, "VTIMEZONE");
      benchmark::DoNotOptimize(roots);
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}

BENCHMARK(BM_Tree)->Name("tree/1000 events")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Texts)->Name("texts/1000 events")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Name("parse/1000 events")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
