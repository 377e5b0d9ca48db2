// Environment files as a service manager reads them (systemd's
// EnvironmentFile=): the one reader of such files for every program
// (`mirvakd --check`, quorvel's doctor, dns-check and install steps), so
// that what a check sees is what the unit gets.
//
// The syntax, as systemd reads it:
//   * a line whose first non-blank character is "#" or ";" is a comment
//     (a backslash at its end continues the comment on the next line);
//   * NAME=VALUE, blanks around the name and before the value ignored;
//   * an unquoted value ends at the line end, trailing blanks removed; a
//     backslash takes the next character as it is, and a backslash at the
//     line end joins the next line;
//   * 'single quotes' keep everything up to the next single quote, line
//     ends included; "double quotes" do too, with \" \\ \` and \$ standing
//     for the character and a backslash before a line end joining lines;
//     a closing quote may be followed by more value text ('a'b is "ab");
//   * a later assignment of a name replaces the earlier one.
// What systemd skips is skipped here too and said as a problem: a line
// without "=", a name that is not letters, digits and "_" (not starting
// with a digit), a value that is not UTF-8, and a line "export NAME=VALUE"
// (shell syntax: the name would be "export NAME"). A quote
// still open at the end of the file takes the rest of the file as the
// value (as systemd does), which swallows every later line: a fatal problem.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.hpp"

namespace mirvak::core::env {

struct EnvFileProblem {
  std::size_t line = 0;  // 1-based line of the assignment's start
  std::string message;
  bool fatal = false;
};

struct EnvFile {
  // Each assignment in file order (a name may appear more than once).
  std::vector<std::pair<std::string, std::string>> assignments;
  std::vector<EnvFileProblem> problems;

  // The variables it sets: a later assignment of a name wins.
  Source::Map map() const;
};

EnvFile parse_env_file(std::string_view text);

// The variables of environment files read in order, a later file's
// assignment winning, as a unit with several EnvironmentFile= lines gets
// them. A file that cannot be read (missing, not a regular file, larger
// than 1 MiB) is an error naming it; each file's problems are appended to
// `problems` as issues whose message begins with "FILE:LINE: ".
std::expected<Source, std::string> read_env_files(std::span<const std::string> paths, std::vector<Issue>& problems);

}  // namespace mirvak::core::env
