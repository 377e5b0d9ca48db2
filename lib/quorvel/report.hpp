// Check reports: the rows that preflight and the doctor fill, rendered as
// text (with the warnings restated and a verdict) or as JSON.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::quorvel::report {

enum class Level { Pass, Warn, Fail };

struct Check {
  std::string_view name;
  Level level = Level::Pass;
  std::string detail;
};

struct Report {
  std::vector<Check> checks;
  std::string_view fail_label = "FAIL";

  std::string_view label(Level l) const;
  bool any_fail() const;
  // False when a write failed (nothing is written after it).
  bool render_text(std::ostream& out) const;
  bool render_json(std::ostream& out) const;
};

// Lines of a text split at line feeds (a CR before LF dropped, no empty last line).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace mirvak::quorvel::report
