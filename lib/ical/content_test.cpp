/*
 * Checks the parser, the accessors and the text helpers through their public functions. The first
 * group of tests feeds small texts, texts exactly at and just past each limit, and very large
 * ones, and compares results or whole error messages. The last test needs no expected output of
 * its own: it reads each text twice, once with VTIMEZONE skipped and once in full with those
 * components removed afterwards, and requires the same dump or the same error.
 */
#include "ical/content.hpp"
#include "ical/skim.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace mirvak::ical {
namespace {

// Folds success and failure into one string, so a single comparison covers both and a mismatch
// prints the actual message.
std::string error_of(std::string_view text) {
  auto r = parse(text);
  return r ? std::string("ok") : r.error().message();
}

TEST(IcalParse, LineEndsBomAndUnfolding) {
  // The four texts differ only in line ends, fold character, byte order mark and final line end,
  // and each has to unfold to X:12. The first literal is split after \xBF because the B and E of
  // BEGIN are hex digits and would be taken into the escape.
  for (std::string_view text : {"\xEF\xBB\xBF" "BEGIN:A\r\nX:1\r\n 2\r\nEND:A\r\n", "BEGIN:A\nX:1\n\t2\nEND:A",
                                "BEGIN:A\rX:1\r 2\rEND:A\r", "BEGIN:A\r\nX:1\n 2\rEND:A"}) {
    auto r = parse(text);
    // ASSERT leaves the test here on an error, before *r is dereferenced.
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].name, "A");
    ASSERT_EQ((*r)[0].properties.size(), 1u);
    EXPECT_EQ((*r)[0].properties[0].value, "12");
  }
  // Only the one leading blank goes.
  auto r = parse("BEGIN:A\r\nDESCRIPTION:a\r\n  b\r\nEND:A\r\n");
  ASSERT_TRUE(r);
  // Also looks the property up in lower case, which must not matter.
  EXPECT_EQ(*(*r)[0].value("description"), "a b");
  // An empty line ends the line; the indented text stands alone.
  EXPECT_EQ(error_of("BEGIN:A\r\nX:1\r\n\r\n b\r\nEND:A\r\n"), "line has no ':' separator: b");
}

TEST(IcalParse, ParametersGroupsAndValues) {
  auto r = parse(
      "BEGIN:VEVENT\r\n"
      "ATTENDEE;CN=\"Doe; John: Sales\";PARTSTAT=ACCEPTED:mailto:jdoe\r\n"
      "X-A;P=a,\"b,c\", d:v\r\n"
      "TEL;PREF:1\r\n"
      "A;;B=1:x\r\n"
      "item1.TEL:123\r\n"
      ".TEL:1\r\n"
      "SUMMARY: a\\, b \r\n"
      "END:vevent\r\n");
  ASSERT_TRUE(r) << r.error().message();
  const Component& c = (*r)[0];
  const auto& p = c.properties;
  // One property for each line between BEGIN and END; the odd spellings are accepted, not dropped.
  ASSERT_EQ(p.size(), 7u);
  ASSERT_EQ(p[0].params.size(), 2u);
  // The semicolon and the colon inside the quotes split neither the parameter nor the line.
  EXPECT_EQ(p[0].params[0].values, std::vector<std::string>{"Doe; John: Sales"});
  EXPECT_EQ(*p[0].param("partstat"), "ACCEPTED");
  EXPECT_EQ(p[0].value, "mailto:jdoe");
  EXPECT_EQ(p[1].params[0].values, (std::vector<std::string>{"a", "b,c", "d"}));
  EXPECT_EQ(p[2].params[0].name, "PREF");
  EXPECT_EQ(p[2].params[0].values, std::vector<std::string>{""});
  // The empty piece between the two semicolons gives no parameter.
  ASSERT_EQ(p[3].params.size(), 1u);
  EXPECT_EQ(p[3].params[0].name, "B");
  EXPECT_EQ(p[4].group, "item1");
  EXPECT_EQ(p[4].name, "TEL");
  EXPECT_FALSE(p[5].group);
  EXPECT_EQ(p[5].name, ".TEL");
  // Blanks at both ends and the escape stay in the raw value; unescaping is left to unescape_text.
  EXPECT_EQ(p[6].value, " a\\, b ");
}

TEST(IcalParse, StructureErrors) {
  struct Case {
    std::string text, error;
  };
  // The offset in the last case counts from zero: BEGIN:A with its line end takes bytes 0 to 8,
  // "X:" takes 9 and 10, so the \xC3 without its second byte is at 11. The line of 200 characters
  // is shown as 120 and an ellipsis.
  const Case cases[] = {
      {"BEGIN:VEVENT\r\nEND:VTODO\r\n", "END:VTODO while VEVENT was open"},
      {"END:VEVENT\r\n", "END:VEVENT with no open component"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n", "component VEVENT was never closed"},
      {"VERSION:2.0\r\nBEGIN:A\r\nEND:A\r\n", "property VERSION appeared outside any component"},
      {"", "no content"},
      {"\r\n  \r\n\r\n", "no content"},
      {"BEGIN:A\r\n" + std::string(200, 'x') + "\r\nEND:A\r\n",
       "line has no ':' separator: " + std::string(120, 'x') + "\xE2\x80\xA6"},
      {"BEGIN:A\r\nX;P=\"a:b\"\r\nEND:A\r\n", "line has no ':' separator: X;P=\"a:b\""},
      {"BEGIN:A\r\nX:\xC3\r\nEND:A\r\n", "input is not valid UTF-8 (byte 11)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(IcalParse, Limits) {
  // A property with n distinct parameters; 256 is the last count accepted.
  auto params = [](int n) {
    std::string s = "BEGIN:A\r\nX";
    for (int i = 0; i < n; ++i) s += ";P" + std::to_string(i) + "=v";
    return s + ":x\r\nEND:A\r\n";
  };
  EXPECT_EQ(error_of(params(256)), "ok");
  EXPECT_EQ(error_of(params(257)), "input exceeds the parameter count limit");
  auto nested = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "BEGIN:A\r\n";
    for (int i = 0; i < n; ++i) s += "END:A\r\n";
    return s;
  };
  EXPECT_EQ(error_of(nested(32)), "ok");
  EXPECT_EQ(error_of(nested(33)), "input exceeds the nesting depth limit");
  // "X:" takes two bytes, so this line is exactly kMaxLineLength long and the one below is a byte
  // longer.
  std::string line = "BEGIN:A\r\nX:" + std::string(kMaxLineLength - 2, 'y') + "\r\nEND:A\r\n";
  EXPECT_EQ(error_of(line), "ok");
  line = "BEGIN:A\r\nX:" + std::string(kMaxLineLength - 1, 'y') + "\r\nEND:A\r\n";
  EXPECT_EQ(error_of(line), "input exceeds the line length limit");
  // A continuation that would pass the limit is dropped.
  auto r = parse("BEGIN:A\r\nX:" + std::string(kMaxLineLength - 3, 'y') + "\r\n ab\r\n c\r\nEND:A\r\n");
  ASSERT_TRUE(r);
  // The first piece is kMaxLineLength - 1 bytes with its "X:". Adding "ab" would pass the limit by
  // one, so it is dropped; "c" still fits and fills the line, leaving a value of kMaxLineLength -
  // 2.
  EXPECT_EQ((*r)[0].properties[0].value.size(), kMaxLineLength - 2);
  std::string props = "BEGIN:A\r\n";
  // The <= adds one property more than allowed.
  for (std::size_t i = 0; i <= kMaxProperties; ++i) props += "X:1\r\n";
  EXPECT_EQ(error_of(props + "END:A\r\n"), "input exceeds the property count limit");
  std::string comps;
  // Each component is closed at once, so the depth stays at 1 and only the count of BEGIN lines
  // can fail.
  for (std::size_t i = 0; i <= kMaxComponents; ++i) comps += "BEGIN:A\r\nEND:A\r\n";
  EXPECT_EQ(error_of(comps), "input exceeds the component count limit");
}

// What hostile text gets: a clear error, after work bounded by the limits.
TEST(IcalParse, HostileInputs) {
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  // About 600,000 bytes, which is under the line limit, so the parameter count is what fails. The
  // next text, at four bytes a parameter, passes the line limit before its parameters are read.
  std::string params = "BEGIN:A\r\nX";
  for (int i = 0; i < 300000; ++i) params += ";P";
  std::string million = "BEGIN:A\r\nX";
  for (int i = 0; i < 1000000; ++i) million += ";P=v";
  // Unfolds to 1,000,002 bytes, still under the limit; the error comes from the missing END.
  std::string folds = "BEGIN:A\r\nX:";
  for (int i = 0; i < 1000000; ++i) folds += "\r\n y";
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "BEGIN:A\r\n";
  // In the folded case 1,047 continuations fit, giving 1,048,002 bytes, and the others are
  // dropped, so the read succeeds. The NUL case passes its length, 21, because a string built from
  // the bare literal would stop at the NUL; it ends right after END:A.
  const Case cases[] = {
      {"a 100 MB property", "BEGIN:A\r\nX:" + std::string(100 << 20, 'x') + "\r\nEND:A\r\n",
       "input exceeds the line length limit"},
      {"a 100 MB property folded", "BEGIN:A\r\nX:" + std::string(1000, 'x') + [] {
         std::string f;
         for (int i = 0; i < 100000; ++i) f += "\r\n " + std::string(1000, 'y');
         return f;
       }() + "\r\nEND:A\r\n", "ok"},
      {"300,000 parameters in a line", params + ":v\r\nEND:A\r\n", "input exceeds the parameter count limit"},
      {"10^6 parameters", million + ":v\r\nEND:A\r\n", "input exceeds the line length limit"},
      {"folded lines without end", folds, "component A was never closed"},
      {"deep nesting", deep, "input exceeds the nesting depth limit"},
      {"invalid UTF-8", "BEGIN:A\r\nSUMMARY:caf\xE9\r\nEND:A\r\n", "input is not valid UTF-8 (byte 20)"},
      {"a NUL byte", std::string("BEGIN:A\r\nX:a\0b\r\nEND:A\r\n", 21), "ok"},
  };
  // Prints the short label, since some of the texts are 100 MB long.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.what;
}

TEST(IcalParse, RootsAndAccessors) {
  auto v = parse_icalendar("BEGIN:VCARD\r\nFN:x\r\nEND:VCARD\r\n");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "expected top-level VCALENDAR, found VCARD");
  // Several roots are allowed, and the lower-case BEGIN matches its upper-case END.
  auto two = parse_icalendar("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\nBEGIN:vcalendar\r\nEND:VCALENDAR\r\n");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  EXPECT_FALSE(parse_vcard("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"));
  auto cal = parse("BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nuid:u1\r\n"
                   "Uid:u2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  ASSERT_TRUE(cal);
  // The calendar has no UID of its own and the time zone has none, so the search goes on to the
  // event and takes the first of its two.
  EXPECT_EQ(*(*cal)[0].uid(), "u1");
  EXPECT_EQ((*cal)[0].children_named("vevent").size(), 1u);
  EXPECT_EQ((*cal)[0].children[1].all("UID").size(), 2u);
  // Unlike uid(), get looks only at the component's own properties.
  EXPECT_FALSE((*cal)[0].get("UID"));
}

TEST(IcalText, EscapeAndUnescape) {
  // The CR is not written, so the text read back on the next line ends in a line feed alone.
  EXPECT_EQ(escape_text("a,b;c\\d\n\r"), "a\\,b\\;c\\\\d\\n");
  EXPECT_EQ(unescape_text("a\\,b\\;c\\\\d\\n"), "a,b;c\\d\n");
  EXPECT_EQ(unescape_text("\\x\\N\\"), "\\x\n\\");
  EXPECT_EQ(split_unquoted("", ';').size(), 1u);
  EXPECT_EQ(split_unquoted("a;\"b;c\";;d", ';'), (std::vector<std::string_view>{"a", "\"b;c\"", "", "d"}));
}

}  // namespace
}  // namespace mirvak::ical

namespace mirvak::ical {
namespace {

// A component tree as text, for comparing two reads.
void dump(const Component& c, std::string& out) {
  // Writes names, groups, parameters, values and children in order, so two trees that differ in
  // any of these normally give different text.
  out += "BEGIN " + c.name + "\n";
  for (const auto& p : c.properties) {
    out += p.name + (p.group ? "@" + *p.group : "");
    for (const auto& prm : p.params) {
      out += ";" + prm.name + "=";
      // The comma after each value keeps one empty value apart from an empty list.
      for (const auto& v : prm.values) out += v + ",";
    }
    out += ":" + p.value + "\n";
  }
  for (const auto& k : c.children) dump(k, out);
  out += "END " + c.name + "\n";
}

std::string read(std::expected<std::vector<Component>, IcalError> r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& c : *r) dump(c, out);
  return out;
}

// The full read with every VTIMEZONE below a root taken out.
std::string read_without_zones(std::string_view text) {
  auto r = parse_icalendar(text);
  // A text that does not parse has nothing to strip; its error becomes the expected result.
  if (!r) return read(std::move(r));
  // A std::function, so that the lambda can call itself by name. Matches are erased before the
  // recursion, so only the remaining children are walked.
  std::function<void(Component&)> strip = [&](Component& c) {
    std::erase_if(c.children, [](const Component& k) { return k.name == "VTIMEZONE"; });
    for (auto& k : c.children) strip(k);
  };
  for (auto& c : *r) strip(c);
  return read(std::move(r));
}

TEST(IcalSkim, SkippedComponentsAreCheckedAsAFullReadChecksThem) {
  const std::string zone =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const std::string event =
      "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Europe/Berlin:20240301T100000\r\nBEGIN:VALARM\r\nTRIGGER:-PT5M\r\n"
      "END:VALARM\r\nEND:VEVENT\r\n";
  // Wraps a body in one VCALENDAR; joining two results gives a text with two roots.
  auto cal = [](const std::string& body) { return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + body + "END:VCALENDAR\r\n"; };
  std::string many_params = "BEGIN:VTIMEZONE\r\nTZID";
  // 300 parameters exceed the limit of 256 on a property that is itself skipped, so the limit has
  // to hold there too.
  for (int i = 0; i < 300; ++i) many_params += ";X" + std::to_string(i) + "=1";
  many_params += ":x\r\nEND:VTIMEZONE\r\n";
  // Covers zones before and after the event, repeated zones, two roots, lower-case names and a
  // nested component, then errors within the skipped part: a mismatched END, a line without a
  // colon, and components left open at one and two levels.
  const std::string cases[] = {
      cal(zone + event),
      cal(event + zone + zone),
      cal(zone) + cal(event),
      cal("begin:vtimezone\r\nTZID;X=\"a;b\":z\r\nBEGIN:X-INNER\r\nA:b\r\nEND:X-INNER\r\nend:VTIMEZONE\r\n" + event),
      // Errors inside a skipped component are the full read's errors.
      cal("BEGIN:VTIMEZONE\r\nTZID:z\r\nBEGIN:STANDARD\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n" + event),
      cal("BEGIN:VTIMEZONE\r\nno separator\r\nEND:VTIMEZONE\r\n"),
      "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:z\r\n",
      "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nBEGIN:STANDARD\r\n",
      cal(many_params),
      // A root VTIMEZONE is not skipped: it is the wrong root.
      zone,
  };
  for (const auto& text : cases)
    EXPECT_EQ(read(parse_icalendar_skipping(text, "VTIMEZONE")), read_without_zones(text)) << text;
  // With an empty name the zone has to stay in the result.
  EXPECT_EQ(read(parse_icalendar_skipping(cases[0], "")), read(parse_icalendar(cases[0])));
}

}  // namespace
}  // namespace mirvak::ical
