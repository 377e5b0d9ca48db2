// Calendar data: recurrence expansion and parsing by lib/ical, side by side
// in the same run with libical (its parser and its icalrecur iterator), the
// anchor. Rows:
//   expand/*  1,000 recurring events in a zone with daylight saving time
//             (a third daily, a third weekly on MO,WE,FR, a third monthly on
//             the last weekday, BYSETPOS=-1), each with 10 RECURRENCE-ID
//             overrides, expanded over one year to UTC instances with the
//             overrides applied. The calendar is parsed once beforehand.
//   parse/*   a 10 MB calendar of Outlook-like events (folded UTF-8
//             descriptions, quoted parameters, alarms) read into a tree.
// Items are instances (expand) and bytes (parse), so the rates compare
// directly.
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ical/imip.hpp"
#include "ical/recur.hpp"

namespace {

using namespace mirvak;

constexpr const char* kZone =
    "BEGIN:VTIMEZONE\r\nTZID:Bench/Berlin\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

constexpr std::int64_t kFrom = 1735689600;  // 2025-01-01T00:00:00Z
constexpr std::int64_t kTo = 1767225600;    // 2026-01-01T00:00:00Z

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

const std::string& recurring_calendar() {
  static const std::string text = [] {
    std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n" + std::string(kZone);
    for (int i = 0; i < 1000; ++i) {
      const std::string uid = "ev-" + std::to_string(i) + "@bench";
      const int hour = 7 + i % 10;
      const char* rule = i % 3 == 0   ? "FREQ=DAILY"
                         : i % 3 == 1 ? "FREQ=WEEKLY;BYDAY=MO,WE,FR"
                                      : "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1";
      // Masters start in 2024 (so the iterators walk into the window); the
      // overrides move occurrences of 2025 by one hour.
      const std::string start = i % 3 == 2 ? "20240131" : "20240102";
      s += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART;TZID=Bench/Berlin:" + start + "T" +
           two(hour) + "0000\r\nDURATION:PT1H\r\nRRULE:" + rule + "\r\nSUMMARY:Event " + std::to_string(i) +
           "\r\nEND:VEVENT\r\n";
      // Ten overrides on occurrences of 2025 (first weekday-matching dates).
      int added = 0;
      for (int month = 1; month <= 12 && added < 10; ++month) {
        for (int day = 1; day <= 28 && added < 10; ++day) {
          const std::int64_t days = ical::time::days_from_civil(2025, static_cast<unsigned>(month), static_cast<unsigned>(day));
          const unsigned w = ical::time::weekday_of(days);
          bool occurs = i % 3 == 0 || (i % 3 == 1 && (w == 1 || w == 3 || w == 5));
          if (i % 3 == 2) {
            // The last weekday of the month.
            const unsigned dim = ical::tz::days_in_month(2025, static_cast<unsigned>(month));
            unsigned last = dim;
            while (ical::time::weekday_of(ical::time::days_from_civil(2025, month, last)) % 6 == 0) --last;
            if (day != 1) continue;
            const std::string rid = "2025" + two(month) + two(static_cast<int>(last)) + "T" + two(hour) + "0000";
            s += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\nRECURRENCE-ID;TZID=Bench/Berlin:" +
                 rid + "\r\nDTSTART;TZID=Bench/Berlin:" + rid.substr(0, 9) + two(hour + 1) +
                 "0000\r\nDURATION:PT1H\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n";
            ++added;
            continue;
          }
          if (!occurs || day % 3 != 0) continue;
          const std::string rid = "2025" + two(month) + two(day) + "T" + two(hour) + "0000";
          s += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\nRECURRENCE-ID;TZID=Bench/Berlin:" + rid +
               "\r\nDTSTART;TZID=Bench/Berlin:" + rid.substr(0, 9) + two(hour + 1) +
               "0000\r\nDURATION:PT1H\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n";
          ++added;
        }
      }
    }
    return s + "END:VCALENDAR\r\n";
  }();
  return text;
}

const std::string& large_calendar() {
  static const std::string text = [] {
    std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:Microsoft Exchange Server 2010\r\nMETHOD:PUBLISH\r\n" +
                    std::string(kZone);
    std::string desc;
    for (int i = 0; i < 6; ++i)
      desc += "Grüße aus Köln\\, bitte die Agenda beachten: Budget\\; Personal\\; Sonstiges. Zeile " +
              std::to_string(i) + "\\n";
    int n = 0;
    while (s.size() < 10 * 1024 * 1024) {
      std::string ev = "BEGIN:VEVENT\r\nUID:040000008200E00074C5B7101A82E008000000000" + std::to_string(n) +
                       "\r\nDTSTAMP:20250620T081522Z\r\nDTSTART;TZID=Bench/Berlin:20250707T100000\r\n"
                       "DTEND;TZID=Bench/Berlin:20250707T113000\r\nSUMMARY;LANGUAGE=de-DE:Quartalsplanung " +
                       std::to_string(n) + "\\, Team Süd\r\nDESCRIPTION;LANGUAGE=de-DE:" + desc +
                       "\r\nORGANIZER;CN=\"Müller, Jürgen\":mailto:juergen.mueller@example.com\r\n"
                       "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=\"Dupont; Marie\":mailto:"
                       "marie.dupont@example.org\r\nATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=ACCEPTED;CN=Room:mailto:"
                       "room@example.com\r\nLOCATION:Raum 4.12 (Gebäude B)\r\nX-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\n"
                       "BEGIN:VALARM\r\nTRIGGER;RELATED=START:-PT15M\r\nACTION:DISPLAY\r\nDESCRIPTION:REMINDER\r\n"
                       "END:VALARM\r\nEND:VEVENT\r\n";
      s += ical::imip::fold(ev);
      ++n;
    }
    return s + "END:VCALENDAR\r\n";
  }();
  return text;
}

// ---- ours ----------------------------------------------------------------------

void BM_ExpandOurs(benchmark::State& state) {
  auto roots = ical::parse(recurring_calendar());
  if (!roots) {
    state.SkipWithError("parse failed");
    return;
  }
  const ical::Component& cal = roots->front();
  const ical::tz::TzIndex zones(cal);
  std::size_t instances = 0;
  for (auto _ : state) {
    std::uint64_t budget = 100'000'000;
    auto series = ical::recur::expand_calendar(zones, cal, kFrom, kTo, budget);
    std::size_t n = 0;
    for (const auto& s : series)
      if (s.instances) n += s.instances->size();
    benchmark::DoNotOptimize(n);
    instances = n;
  }
  state.counters["instances"] = static_cast<double>(instances);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * instances));
}

void BM_ParseOurs(benchmark::State& state) {
  const std::string& text = large_calendar();
  for (auto _ : state) {
    auto roots = ical::parse(text);
    benchmark::DoNotOptimize(roots);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// ---- libical ----------------------------------------------------------------------

void BM_ExpandLibical(benchmark::State& state) {
  icalcomponent* cal = icalparser_parse_string(recurring_calendar().c_str());
  if (!cal) {
    state.SkipWithError("libical parse failed");
    return;
  }
  std::size_t instances = 0;
  for (auto _ : state) {
    // Overrides by UID and RECURRENCE-ID (UTC), then every master's rule
    // from a day before the window (icalrecur_iterator_set_start) to its end, each start to UTC through the
    // calendar's own zone, overridden starts replaced by the override.
    std::unordered_map<std::string, std::unordered_set<std::int64_t>> overridden;
    std::vector<icalcomponent*> masters;
    std::size_t n = 0;
    for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
      if (icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY)) {
        // (icalcomponent_get_recurrenceid leaves the zone unset: the
        // override's DTSTART names the same zone.)
        const icaltimetype s = icalcomponent_get_dtstart(ev);
        const icaltimetype rid = icalcomponent_get_recurrenceid(ev);
        overridden[icalcomponent_get_uid(ev)].insert(icaltime_as_timet_with_zone(rid, rid.zone ? rid.zone : s.zone));
        const std::int64_t t = icaltime_as_timet_with_zone(s, s.zone);
        if (t < kTo && t + 3600 > kFrom) ++n;
      } else {
        masters.push_back(ev);
      }
    }
    for (icalcomponent* ev : masters) {
      icalproperty* rp = icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY);
      const icaltimetype start = icalcomponent_get_dtstart(ev);
      const icaltimezone* zone = start.zone;
      const auto& skip = overridden[icalcomponent_get_uid(ev)];
      const icalrecurrencetype rule = icalproperty_get_rrule(rp);
      icalrecur_iterator* it = icalrecur_iterator_new(rule, start);
      // Like our skip-ahead: start near the window (rules without COUNT).
      if (rule.count == 0) {
        icaltimetype from = icaltime_from_timet_with_zone(kFrom - 86400, 0, zone);
        icalrecur_iterator_set_start(it, from);
      }
      for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
        const std::int64_t utc = icaltime_as_timet_with_zone(t, zone);
        if (utc >= kTo) break;
        if (utc + 3600 <= kFrom || skip.count(utc)) continue;
        ++n;
      }
      icalrecur_iterator_free(it);
    }
    benchmark::DoNotOptimize(n);
    instances = n;
  }
  icalcomponent_free(cal);
  state.counters["instances"] = static_cast<double>(instances);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * instances));
}

void BM_ParseLibical(benchmark::State& state) {
  const std::string& text = large_calendar();
  for (auto _ : state) {
    icalcomponent* c = icalparser_parse_string(text.c_str());
    benchmark::DoNotOptimize(c);
    icalcomponent_free(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ExpandOurs)->Name("expand/mirvak")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandLibical)->Name("expand/libical")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOurs)->Name("parse/mirvak")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLibical)->Name("parse/libical")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
