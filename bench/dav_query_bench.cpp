// CalDAV calendar-query evaluation: one query (VCALENDAR > VEVENT with a
// one-month time range, June 2025) over a collection of 10,000 stored
// events, each its own iCalendar object in a zone with daylight saving
// time; 20 % are recurring (daily, weekly on MO,WE,FR, or monthly, from
// 2024, some with an override), the rest single events spread over 2025.
// Side by side with the anchor: libical parsing each object and walking
// its occurrences in the range (icalcomponent_foreach_recurrence).
// One iteration is one query over the whole collection, so the time per
// iteration is the per-query time; "matches" is the number of objects
// admitted. BM_QueryIndexed judges what a query on the store judges since
// it reads the calendar's time index: only the objects whose span (kept by
// the store, ical::recur::calendar_span; worked out here before timing)
// meets the range widened by a day each side, those whose span lies inside
// the range, or whose cover (ical::recur::calendar_times) the range is sure
// of, admitted unparsed ("judged" counts the others); it checks that it
// admits what the scan does.
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <string>
#include <vector>

#include "dav/filter.hpp"
#include "davd/filter.hpp"
#include "davd/report.hpp"
#include "ical/recur.hpp"

namespace {

using namespace mirvak;

constexpr const char* kZone =
    "BEGIN:VTIMEZONE\r\nTZID:Bench/Berlin\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

constexpr const char* kStart = "20250601T000000Z";
constexpr const char* kEnd = "20250701T000000Z";

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

const std::vector<std::string>& collection() {
  static const std::vector<std::string> objects = [] {
    std::vector<std::string> out;
    out.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
      const std::string uid = "ev-" + std::to_string(i) + "@bench";
      const int hour = 7 + i % 10;
      std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n" + std::string(kZone);
      s += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Event " + std::to_string(i) +
           "\r\nDURATION:PT1H\r\n";
      if (i % 5 == 0) {
        const int kind = (i / 5) % 3;
        const std::string r = kind == 0   ? "FREQ=DAILY;COUNT=200"
                              : kind == 1 ? "FREQ=WEEKLY;BYDAY=MO,WE,FR"
                                          : "FREQ=MONTHLY;BYMONTHDAY=" + std::to_string(1 + i % 28);
        s += "DTSTART;TZID=Bench/Berlin:2024" + two(1 + i % 12) + "01T" + two(hour) + "0000\r\nRRULE:" + r +
             "\r\nEND:VEVENT\r\n";
        if (i % 10 == 0) {
          // One occurrence of the weekly or daily series moved by an hour.
          s += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\nRECURRENCE-ID;TZID=Bench/Berlin:2024" +
               two(1 + i % 12) + "01T" + two(hour) + "0000\r\nDTSTART;TZID=Bench/Berlin:2024" + two(1 + i % 12) +
               "01T" + two(hour + 1) + "0000\r\nDURATION:PT1H\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n";
        }
      } else {
        const int month = 1 + i % 12, day = 1 + i % 28;
        s += "DTSTART;TZID=Bench/Berlin:2025" + two(month) + two(day) + "T" + two(hour) + "0000\r\nEND:VEVENT\r\n";
      }
      out.push_back(s + "END:VCALENDAR\r\n");
    }
    return out;
  }();
  return objects;
}

dav::Filter june() {
  dav::TimeRange range{std::string(kStart), std::string(kEnd)};
  dav::CompFilter ev;
  ev.name = "VEVENT";
  ev.time_range = range;
  dav::CompFilter cal;
  cal.name = "VCALENDAR";
  cal.comps.push_back(ev);
  dav::Filter f;
  f.comps.push_back(cal);
  return f;
}

void BM_QueryOurs(benchmark::State& state) {
  const auto& objects = collection();
  const dav::Filter filter = june();
  std::size_t matches = 0;
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& text : objects) n += davd::filter::matches_in(text, filter, nullptr) ? 1 : 0;
    benchmark::DoNotOptimize(n);
    matches = n;
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * objects.size()));
}

void BM_QueryIndexed(benchmark::State& state) {
  const auto& objects = collection();
  const dav::Filter filter = june();
  const std::int64_t start = davd::filter::bound(std::string(kStart), 0);
  const std::int64_t end = davd::filter::bound(std::string(kEnd), 0);
  std::vector<std::optional<std::pair<std::int64_t, std::int64_t>>> spans;
  std::vector<std::optional<ical::recur::Cover>> covers;
  for (const auto& text : objects) {
    auto roots = ical::parse(text);
    const auto times = roots && !roots->empty() ? ical::recur::calendar_times(roots->front()) : ical::recur::CalendarTimes{};
    spans.push_back(times.span);
    covers.push_back(times.cover);
  }
  std::size_t scanned = 0;
  for (const auto& text : objects) scanned += davd::filter::matches_in(text, filter, nullptr) ? 1 : 0;
  std::size_t matches = 0, candidates = 0, judged = 0;
  for (auto _ : state) {
    std::size_t n = 0, c = 0, j = 0;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const auto& sp = spans[i];
      if (!sp || sp->second <= start - davd::report::kIndexMargin || sp->first >= end + davd::report::kIndexMargin)
        continue;
      ++c;
      if ((sp->first >= start && sp->second <= end) || (covers[i] && ical::recur::covered_by(*covers[i], start, end))) {
        ++n;
      } else {
        ++j;
        n += davd::filter::matches_in(objects[i], filter, nullptr) ? 1 : 0;
      }
    }
    benchmark::DoNotOptimize(n);
    matches = n;
    candidates = c;
    judged = j;
  }
  if (matches != scanned) state.SkipWithError("the indexed judgement admits other objects than the scan");
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["judged"] = static_cast<double>(judged);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * objects.size()));
}

void count_span(icalcomponent*, struct icaltime_span*, void* data) { ++*static_cast<int*>(data); }

void BM_QueryLibical(benchmark::State& state) {
  const auto& objects = collection();
  const icaltimetype start = icaltime_from_string(kStart);
  const icaltimetype end = icaltime_from_string(kEnd);
  std::size_t matches = 0;
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& text : objects) {
      icalcomponent* cal = icalparser_parse_string(text.c_str());
      if (!cal) continue;
      bool hit = false;
      for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev && !hit;
           ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
        int spans = 0;
        icalcomponent_foreach_recurrence(ev, start, end, &count_span, &spans);
        hit = spans > 0;
      }
      n += hit ? 1 : 0;
      icalcomponent_free(cal);
    }
    benchmark::DoNotOptimize(n);
    matches = n;
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * objects.size()));
}

}  // namespace

BENCHMARK(BM_QueryOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryIndexed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryLibical)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
