/*
 * Turns a list of checks into a report for people or for programs. Both renderers take a row's
 * status from the same label function, so a custom fail label shows up in the text and in the JSON
 * alike, while the ok value and the verdict depend on the level alone. Detail text is cut into
 * views by split_lines, then indented in the body or reduced to its first line in the warning
 * summary. Both renderers flush before they report on the stream.
 */
#include "quorvel/report.hpp"

#include "core/json.hpp"

#include <algorithm>
#include <cctype>

namespace mirvak::quorvel::report {

// The views point into text, so its storage must outlive the result. "a\r\n\nb" gives "a", "" and
// "b"; empty text gives no lines. A CR at the very end with no LF after it stays.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::string_view Report::label(Level l) const {
  switch (l) {
    case Level::Pass: return "PASS";
    case Level::Warn: return "WARN";
    case Level::Fail: return fail_label;
  }
  return "";
}

bool Report::any_fail() const {
  return std::any_of(checks.begin(), checks.end(), [](const Check& c) { return c.level == Level::Fail; });
}

bool Report::render_text(std::ostream& out) const {
  for (const Check& c : checks) {
    const std::string_view l = label(c.level);
    std::string field(l);
    // Centres a short label in six columns: "PASS" leaves padding 2, one space on each side, so "[
    // PASS ]". An odd spare space goes to the right, and a longer label is printed whole.
    if (l.size() < 6) {
      const std::size_t padding = 6 - l.size();
      field = std::string(padding / 2, ' ') + std::string(l) + std::string(padding - padding / 2, ' ');
    }
    out << "[" << field << "] " << c.name << "\n";
    // Nine spaces match the width of "[", six columns, "]" and a space, so detail lines start
    // under the name.
    for (std::string_view line : split_lines(c.detail)) out << "         " << line << "\n";
    out << "\n";
    if (!out) return false;
  }
  const auto warns = std::count_if(checks.begin(), checks.end(), [](const Check& c) { return c.level == Level::Warn; });
  const auto fails = std::count_if(checks.begin(), checks.end(), [](const Check& c) { return c.level == Level::Fail; });
  if (warns > 0) {
    out << "-- warnings, restated so they cannot scroll away --\n";
    for (const Check& c : checks) {
      if (c.level != Level::Warn) continue;
      const auto lines = split_lines(c.detail);
      out << "  WARN " << c.name << ": " << (lines.empty() ? std::string_view() : lines.front()) << "\n";
    }
    out << "\n";
  }
  if (fails == 0) {
    out << "verdict: ok (" << checks.size() << " checks, " << warns << " warnings)\n";
  } else {
    std::string lower(fail_label);
    // tolower is undefined for negative values, which a plain char can hold, hence the cast
    // through unsigned char.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out << "verdict: " << lower << " — " << fails << " of " << checks.size() << " checks; each names its fix above\n";
  }
  // Buffered output may fail only when it is flushed, so the stream state is read after this.
  out.flush();
  return static_cast<bool>(out);
}

bool Report::render_json(std::ostream& out) const {
  core::JsonWriter w(core::JsonWriter::Style::Pretty);
  w.begin_object();
  w.key("checks").begin_array();
  for (const Check& c : checks) {
    w.begin_object();
    w.member("detail", c.detail);
    w.member("name", c.name);
    w.member("status", label(c.level));
    w.end_object();
  }
  w.end_array();
  w.member("ok", !any_fail());
  w.end_object();
  out << w.view() << "\n";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace mirvak::quorvel::report
