/*
 * Checks time parsing and formatting, coarse windows, zone resolution and the DTSTART and DTEND
 * validation against fixed values. Most calendar cases build a component from inline text through
 * one, then compare results with wall-clock times turned into seconds by local. The zone cases
 * cover definitions carried in the calendar, the fallback to the system's database and the helpers
 * beneath both. They need a time-zone database installed on the machine.
 */
#include "ical/time.hpp"

#include <gtest/gtest.h>

#include "ical/content.hpp"
#include "ical/tz.hpp"
#include "ical/validate.hpp"

namespace mirvak::ical {
namespace {

// Returns the first root. A parse failure is recorded but does not stop the test, which goes on
// with an empty component.
Component one(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? (*r)[0] : Component{};
}

TEST(IcalTime, ParseAndFormat) {
  auto d = time::parse_time("20240301");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_date());
  EXPECT_EQ(d->secs, 1709251200);
  auto z = time::parse_time(" 20240301T120000Z ");
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->utc);
  EXPECT_EQ(z->secs, 1709294400);
  auto f = time::parse_time("20240301T120000");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->utc);
  EXPECT_EQ(f->secs, 1709294400);
  // One "Z" is removed before the length check, so "ZZ" leaves 16 characters where 15 are
  // required; the others fail on length, month 13, day 32 or a letter among the digits.
  for (auto bad : {"2024-03-01", "20240301T1200", "20240301T120000ZZ", "20241301", "", "20240132", "2024030aT000000"})
    EXPECT_FALSE(time::parse_time(bad)) << bad;
  // 1 February plus 30 days is 2 March in the leap year 2024.
  EXPECT_EQ(time::parse_time("20240231")->secs, time::parse_time("20240302")->secs);
  EXPECT_EQ(time::parse_time("20240101T235960")->secs, time::parse_time("20240102T000000")->secs);
  EXPECT_EQ(time::format_utc(0), "19700101T000000Z");
  EXPECT_EQ(time::format_utc(-1), "19691231T235959Z");
  EXPECT_EQ(time::format_utc(1709294400), "20240301T120000Z");
  // The round trip covers 0000-03-01, where the shifted day count is zero, then the day before
  // 1970, 1970-01-01, the leap day 2000-02-29 and 9999-12-31.
  for (std::int64_t day : {-719468LL, -1LL, 0LL, 11016LL, 2932896LL}) {
    auto c = time::civil_from_days(day);
    EXPECT_EQ(time::days_from_civil(c.year, c.month, c.day), day);
  }
}

TEST(IcalTime, Durations) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> secs;
  };
  // P1DT shows that a trailing "T" is allowed once a unit was read, while PT has no unit. The last
  // two cases overflow in different places: twenty nines exceed the digit accumulator, and
  // 15250284452472 weeks fit it but not the product in seconds.
  const Case cases[] = {{"PT15M", 900},  {"-PT1H", -3600},     {"+P1D", 86400},      {"P1W2D", 777600},
                        {"P1DT", 86400}, {"P1DT2H3M4S", 93784}, {"P", std::nullopt}, {"PT", std::nullopt},
                        {"P1", std::nullopt}, {"P1H", std::nullopt}, {"PT1D", std::nullopt}, {"p1d", std::nullopt},
                        {"", std::nullopt}, {"P99999999999999999999D", std::nullopt},
                        {"P15250284452472W", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(time::parse_duration(c.text), c.secs) << c.text;
}

TEST(IcalTime, CoarseWindowAndOverlap) {
  auto date = one("BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20240301\r\nEND:VEVENT\r\n");
  // The date covers one day, 1709251200 to 1709337600, widened by 14 hours on both sides because
  // it has no "Z".
  EXPECT_EQ(date.time_interval(), (std::pair<std::int64_t, std::int64_t>{1709251200 - 50400, 1709337600 + 50400}));
  auto rr = one("BEGIN:VEVENT\r\nDTSTART:20240301T120000Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n");
  EXPECT_EQ(rr.time_interval(), (std::pair<std::int64_t, std::int64_t>{1709294400, kNoEnd}));
  auto back = one("BEGIN:VEVENT\r\nDTSTART:20240301T120000Z\r\nDTEND:20240301T110000Z\r\nEND:VEVENT\r\n");
  // DTEND lies an hour before DTSTART, so the window shrinks to a single instant.
  EXPECT_EQ(back.time_interval(), (std::pair<std::int64_t, std::int64_t>{1709294400, 1709294400}));
  auto dur = one("BEGIN:VEVENT\r\nDTSTART:20240301T120000Z\r\nDURATION:PT1H\r\nEND:VEVENT\r\n");
  EXPECT_EQ(dur.time_interval()->second, 1709294400 + 3600);
  auto none = one("BEGIN:VEVENT\r\nSUMMARY:x\r\nEND:VEVENT\r\n");
  EXPECT_TRUE(none.overlaps_range(0, 1));
  // An instant on the first second of the range counts as inside it.
  EXPECT_TRUE(back.overlaps_range(1709294400, 1709294400 + 10));
  // The range begins exactly where the event ends, which is no overlap, yet the zero-length range
  // at that same second is one.
  EXPECT_FALSE(dur.overlaps_range(1709294400 + 3600, 1709294400 + 7200));
  EXPECT_TRUE(dur.overlaps_range(1709294400 + 3600, 1709294400 + 3600));
}

// Both switches happen at 01:00 UTC: 03:00 at +0200 in October and 02:00 at +0100 in March. The
// zone is child 0 of the calendar and the event child 1, an order the tests index by.
constexpr const char* kBerlin =
    "BEGIN:VCALENDAR\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "END:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:e\r\nDTSTART;TZID=Europe/Berlin:20240701T120000\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// Wall-clock seconds taken as if UTC. The result is dereferenced unchecked, so the literal must
// parse.
std::int64_t local(const char* s) { return time::parse_time(s)->secs; }

TEST(IcalTz, ResolvesThroughTheCalendarsOwnZone) {
  auto cal = one(kBerlin);
  tz::TzIndex idx(cal);
  // The name differs in case from the TZID in the text, so it is found by the second,
  // case-insensitive pass of the lookup.
  const tz::VTimezone* z = idx.get("europe/berlin");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->resolve(local("20240701T120000")), local("20240701T100000"));
  EXPECT_EQ(z->resolve(local("20240115T120000")), local("20240115T110000"));
  // 02:30 does not exist that day. The new offset gives 00:30 UTC, before the onset at 01:00, so
  // the old +0100 applies and gives 01:30.
  EXPECT_EQ(z->resolve(local("20240331T023000")), local("20240331T013000"));  // in the gap
  EXPECT_EQ(z->resolve(local("20241027T023000")), local("20241027T003000"));  // ambiguous: the earlier
  // The day before the switch: looking two days ahead already finds the onset of 31 March, and the
  // old offset must still be chosen.
  EXPECT_EQ(z->resolve(local("20240330T120000")), local("20240330T110000"));
  auto iv = tz::utc_interval(idx, cal.children[1]);
  ASSERT_TRUE(iv);
  EXPECT_EQ(iv->first, local("20240701T100000"));
}

TEST(IcalTz, UnreadableZones) {
  const std::string base(kBerlin);
  // Replaces the first occurrence only. The searched text must be present in kBerlin, otherwise
  // replace throws on the npos position.
  auto variant = [&](std::string from, std::string to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each variant has one feature that the zone reader refuses: a weekday without an ordinal, an
  // unsupported rule part, an EXDATE, a start that is in UTC or a bare date, or an unknown child
  // component.
  for (const auto& text : {variant("BYMONTH=3;BYDAY=-1SU", "BYMONTH=3;BYDAY=SU"),
                           variant("BYMONTH=3;BYDAY=-1SU", "BYMONTH=3;BYDAY=-1SU;COUNT=3"),
                           variant("BYMONTH=3;BYDAY=-1SU", "BYMONTH=3;BYMONTHDAY=25"),
                           variant("BYMONTH=3;BYDAY=-1SU", "BYMONTH=3;BYDAY=-1SU;INTERVAL=2"),
                           variant("DTSTART:19700329T020000", "DTSTART:19700329T020000\r\nEXDATE:19710328T020000"),
                           variant("DTSTART:19700329T020000", "DTSTART:19700329T020000Z"),
                           variant("DTSTART:19700329T020000", "DTSTART:19700329"),
                           variant("BEGIN:DAYLIGHT", "BEGIN:X-OTHER\r\nEND:X-OTHER\r\nBEGIN:DAYLIGHT")}) {
    // Under a name the system's database does not know, nothing resolves.
    std::string renamed = text;
    // 13 is the length of "Europe/Berlin". The event's TZID is renamed along with the zone's, and
    // the loop ends because the replacement does not contain the searched name.
    for (std::size_t at; (at = renamed.find("Europe/Berlin")) != std::string::npos;)
      renamed.replace(at, 13, "Private/Zone");
    auto cal = one(renamed);
    tz::TzIndex idx(cal);
    EXPECT_FALSE(idx.get("Private/Zone")) << text;
    EXPECT_FALSE(tz::utc_interval(idx, cal.children[1])) << text;
    // Under an IANA name the database's zone stands in.
    auto named = one(text);
    // The index still holds the unreadable entry; the lookup passes over it and asks the database.
    tz::TzIndex by_name(named);
    ASSERT_TRUE(by_name.get("Europe/Berlin")) << text;
    EXPECT_EQ(tz::utc_interval(by_name, named.children[1])->first, local("20240701T100000"));
  }
}

// A TZID without a VTIMEZONE resolves through the system's database:
// summer and winter time, the switch days of both ends, zones south of the
// equator and without daylight time, years past the file's listed
// transitions (its closing rule), and names that are no zone.
TEST(IcalTz, SystemDatabaseZones) {
  // An index without entries sends each lookup straight to the system's database.
  tz::TzIndex none;
  struct Case {
    const char* zone;
    const char* wall;
    const char* utc;
  } cases[] = {
      {"Europe/Berlin", "20270104T203000", "20270104T193000"},
      {"Europe/Berlin", "20270705T100000", "20270705T080000"},
      {"Europe/Berlin", "20270328T013000", "20270328T003000"},  // before the spring switch
      {"Europe/Berlin", "20270328T033000", "20270328T013000"},  // after it
      {"Europe/Berlin", "20271031T023000", "20271031T003000"},  // ambiguous: the earlier
      {"Europe/Berlin", "20950701T120000", "20950701T100000"},  // from the closing rule
      {"Europe/Berlin", "20951201T120000", "20951201T110000"},
      {"America/New_York", "20270310T000000", "20270310T050000"},
      {"America/New_York", "20270315T120000", "20270315T160000"},
      {"Australia/Sydney", "20270115T090000", "20270114T220000"},
      {"Australia/Sydney", "20270715T090000", "20270714T230000"},
      {"Asia/Tokyo", "20270715T090000", "20270715T000000"},
      {"Asia/Kolkata", "20270715T090000", "20270715T033000"},
      {"UTC", "20270715T090000", "20270715T090000"},
      {"Etc/GMT+5", "20270715T090000", "20270715T140000"},
      {"Europe/Berlin", "18900101T120000", "18900101T110632"},  // local mean time
      {"Europe/Berlin", "19000101T120000", "19000101T110000"},
  };
  for (const auto& c : cases) {
    const tz::VTimezone* z = none.get(c.zone);
    ASSERT_TRUE(z) << c.zone;
    EXPECT_EQ(time::format_utc(z->resolve(local(c.wall))), std::string(c.utc) + "Z") << c.zone << " " << c.wall;
  }
  EXPECT_EQ(none.get("Europe/Berlin"), tz::system_zone("Europe/Berlin"));  // read once, kept
  // No zone comes from absolute paths, steps to a parent directory, empty path parts, a directory,
  // or a file that holds no zone.
  for (const char* name : {"Nowhere", "Europe/Nowhere", "../../etc/passwd", "/etc/localtime", "Europe//Berlin",
                           "Europe/Berlin/", "zone.tab", "Europe", "", "posix/../Europe/Berlin", "right/Europe/Berlin"})
    EXPECT_FALSE(tz::system_zone(name)) << name;
  // Starting with the right four letters is not enough; the rest must read as zone data too.
  EXPECT_FALSE(tz::zone_of_tzif("TZif2 not really"));
  EXPECT_FALSE(tz::zone_of_tzif(""));
}

TEST(IcalTz, OnsetLimitAndHelpers) {
  auto zone = [](int rdates) {
    std::string s = "BEGIN:VTIMEZONE\r\nTZID:X\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\n"
                    "DTSTART:19700101T000000\r\nRDATE:";
    // Cutting at 15 characters drops the "Z", since an RDATE in UTC would make the observance
    // unreadable and hide the limit under test.
    for (int i = 0; i < rdates; ++i) s += (i ? "," : "") + time::format_utc(86400LL * (i + 1)).substr(0, 15);
    return s + "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  };
  // DTSTART is an onset as well, so 9999 dates make exactly 10000, the most accepted, and one more
  // is refused.
  EXPECT_TRUE(tz::VTimezone::from_component(one(zone(9999))));
  EXPECT_FALSE(tz::VTimezone::from_component(one(zone(10000))));
  EXPECT_EQ(tz::parse_utc_offset("+0530"), 19800);
  EXPECT_EQ(tz::parse_utc_offset("-083000"), -30600);
  EXPECT_EQ(tz::parse_utc_offset(" +0100 "), 3600);
  EXPECT_EQ(tz::parse_utc_offset("-0000"), 0);
  for (auto bad : {"0100", "+100", "+2400", "+0160"}) EXPECT_FALSE(tz::parse_utc_offset(bad)) << bad;
  EXPECT_EQ(tz::nth_weekday_of_month(2024, 3, -1, 0), 31u);
  // 1 February 2024 is a Thursday, so the fifth one falls on 1 + 28 = 29. In 2023 the fifth would
  // be day 30 of a 28-day month, hence none.
  EXPECT_EQ(tz::nth_weekday_of_month(2024, 2, 5, 4), 29u);
  EXPECT_FALSE(tz::nth_weekday_of_month(2023, 2, 5, 4));
  EXPECT_EQ(tz::days_in_month(2024, 2), 29u);
  EXPECT_EQ(tz::days_in_month(1900, 2), 28u);
}

// The two zones share the TZID A at +0100 and +0500, and they are children 0 and 1, so the events
// start at index 2.
TEST(IcalTz, IntervalsAndSoleZone) {
  auto cal = one(
      "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:A\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\n"
      "DTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:A\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0500\r\nTZOFFSETTO:+0500\r\n"
      "DTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nDTSTART;TZID=Nowhere:20240101T000000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nDTSTART:20240101T000000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20240101\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nDTSTART:20240101T000000Z\r\nDTEND:bad\r\nDURATION:PT1H\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nDTSTART;TZID=A:20240101T000000\r\nDURATION:PT1H\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n");
  tz::TzIndex idx(cal);
  // The second A is dropped; the expected times below all use +0100.
  EXPECT_EQ(idx.entries().size(), 1u);
  const auto jan1 = local("20240101T000000");
  EXPECT_FALSE(tz::utc_interval(idx, cal.children[2]));
  // A floating start without an end is read as UTC and gives a zero-length interval.
  EXPECT_EQ(tz::utc_interval(idx, cal.children[3]), (std::pair{jan1, jan1}));
  EXPECT_EQ(tz::utc_interval(idx, cal.children[4]), (std::pair{jan1, jan1 + 86400}));
  // With a zone supplied for floating values, midnight at +0100 moves both ends of the day one
  // hour earlier.
  auto fl = tz::utc_interval_in(idx, cal.children[4], idx.get("A"));
  EXPECT_EQ(fl, (std::pair{jan1 - 3600, jan1 + 86400 - 3600}));
  // An unreadable DTEND yields no interval even though a valid DURATION follows, unlike the coarse
  // window, which falls back to it.
  EXPECT_FALSE(tz::utc_interval(idx, cal.children[5]));
  EXPECT_EQ(tz::utc_interval(idx, cal.children[6]), (std::pair{jan1 - 3600, jan1}));
  auto sole = tz::sole_zone(kBerlin);
  ASSERT_TRUE(sole);
  EXPECT_EQ(sole->resolve(local("20240701T120000")), local("20240701T100000"));
  EXPECT_FALSE(tz::sole_zone("BEGIN:VCALENDAR\r\n"));
}

TEST(IcalValidate, DtendMatchesDtstart) {
  struct Case {
    const char* start;
    const char* end;
    const char* error;
  };
  // A null error means the pair is accepted. The message literals are split after \xA7 because a
  // hex escape would otherwise swallow the digit 3 that follows.
  const Case cases[] = {
      {"DTSTART;VALUE=DATE:20240301", "DTEND:20240302T100000Z",
       "VEVENT: DTEND must have the same value type as DTSTART (RFC 5545 \xC2\xA7" "3.8.2.2)"},
      {"DTSTART:20240301T100000", "DTEND:20240301T110000Z",
       "VEVENT: DTEND must be a floating time if and only if DTSTART is (RFC 5545 \xC2\xA7" "3.8.2.2)"},
      {"DTSTART;TZID=Europe/Berlin:20240301T100000", "DTEND:20240301T110000Z", nullptr},
      {"DTSTART:20240301", "DTEND:20240302", nullptr},
      {"DTSTART;VALUE=DATE-TIME:20240301", "DTEND:20240302", nullptr},
      {"DTSTART:20240301T100000z", "DTEND;TZID=X:20240301T110000", nullptr},
  };
  for (const auto& c : cases) {
    // The event sits inside an extra component X, so the check has to reach below the calendar's
    // direct children.
    auto roots = parse(std::string("BEGIN:VCALENDAR\r\nBEGIN:X\r\nBEGIN:VEVENT\r\n") + c.start + "\r\n" + c.end +
                       "\r\nEND:VEVENT\r\nEND:X\r\nEND:VCALENDAR\r\n");
    ASSERT_TRUE(roots);
    auto f = validate_calendar_object(*roots);
    if (c.error) {
      ASSERT_TRUE(f) << c.start;
      EXPECT_EQ(f->message(), c.error);
    } else {
      EXPECT_FALSE(f) << c.start;
    }
  }
}

}  // namespace
}  // namespace mirvak::ical
