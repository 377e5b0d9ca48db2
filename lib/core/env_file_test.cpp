/*
 * Checks the environment file parser against a table of texts, then the file reader against real
 * files in a temporary directory. The table compares assignments exactly, in file order and with
 * duplicates, but problems only by line, fatal flag and the start of the message. The second test
 * covers what the parser cannot show: one file overriding another, file names in messages, and
 * paths that cannot be read.
 */
#include "core/env_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace mirvak::core::env {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(EnvFile, ReadsAsTheServiceManagerDoes) {
  struct Case {
    std::string text;
    Pairs assignments;
    std::vector<std::string> problems;  // "LINE:fatal?:start of the message"
  };
  const Case cases[] = {
      // What the install writes: comments, blank lines, NAME=VALUE.
      {"# a comment\n\nMIRVAK_A=1\nMIRVAK_B=\n", {{"MIRVAK_A", "1"}, {"MIRVAK_B", ""}}, {}},
      {"; also a comment\n  MIRVAK_A = two words  \r\n", {{"MIRVAK_A", "two words"}}, {}},
      // "#" inside a value is the value's, not a comment.
      {"MIRVAK_A=x # not a comment\n", {{"MIRVAK_A", "x # not a comment"}}, {}},
      {"MIRVAK_A='single \"kept\" \\n'\nMIRVAK_B=\"dq \\\"esc\\\" \\\\ \\$ \\n\"\n",
       {{"MIRVAK_A", "single \"kept\" \\n"}, {"MIRVAK_B", "dq \"esc\" \\ $ \\n"}}, {}},
      {"MIRVAK_A='a'\"b\" c\nMIRVAK_B=a'b' \"c\"\n", {{"MIRVAK_A", "abc"}, {"MIRVAK_B", "a'b' \"c\""}}, {}},
      {"MIRVAK_A=one\\\ntwo\n# comment \\\nMIRVAK_SWALLOWED=1\nMIRVAK_B=a\\ b\n",
       {{"MIRVAK_A", "onetwo"}, {"MIRVAK_B", "a b"}}, {}},
      {"MIRVAK_A=\"line\none\"\n", {{"MIRVAK_A", "line\none"}}, {}},
      {"MIRVAK_A=1\nMIRVAK_A=2", {{"MIRVAK_A", "1"}, {"MIRVAK_A", "2"}}, {}},
      // What systemd skips, and shell syntax.
      {"MIRVAK_A\nMIRVAK_B=2\nMIRVAK_C", {{"MIRVAK_B", "2"}}, {"1:0:\"MIRVAK_A\" has no", "3:0:\"MIRVAK_C\" has no"}},
      {"9LIVES=1\nMY-NAME=2\n", {}, {"1:0:\"9LIVES\" is not a variable name", "2:0:\"MY-NAME\" is not"}},
      {"export MIRVAK_A=\"x\"\nexport\tMIRVAK_B=y\n", {},
       {"1:0:\"export MIRVAK_A=\" is shell syntax, which systemd does not read: it skips the line",
        "2:0:\"export MIRVAK_B=\" is shell syntax"}},
      {"MIRVAK_A=\xff\xfe\n", {}, {"1:0:the value of MIRVAK_A is not UTF-8"}},
      // A quote left open swallows the lines after it.
      {"MIRVAK_A=\"open\nMIRVAK_B=1\n", {{"MIRVAK_A", "open\nMIRVAK_B=1\n"}},
       {"1:1:the quote that opens the value of MIRVAK_A is not closed"}},
  };
  for (const Case& c : cases) {
    const EnvFile f = parse_env_file(c.text);
    EXPECT_EQ(f.assignments, c.assignments) << c.text;
    // ASSERT rather than EXPECT, because the loop below indexes both lists by the expected size.
    ASSERT_EQ(f.problems.size(), c.problems.size()) << c.text;
    for (std::size_t i = 0; i < c.problems.size(); ++i) {
      const std::string got =
          std::to_string(f.problems[i].line) + ":" + (f.problems[i].fatal ? "1" : "0") + ":" + f.problems[i].message;
      EXPECT_TRUE(got.starts_with(c.problems[i])) << c.text << " gave " << got;
    }
  }
  // The table shows both assignments kept; map() is where the later one replaces the first.
  EXPECT_EQ(parse_env_file("MIRVAK_A=1\nMIRVAK_A=2\n").map().at("MIRVAK_A"), "2");
}

TEST(EnvFile, ReadsFilesInOrderAndNamesOneThatCannotBeRead) {
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("env_file_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string first = (dir / "first.env").string(), second = (dir / "second.env").string();
  // The unnamed stream is destroyed at the end of the statement, so the text is flushed to disk
  // before read_env_files opens the file.
  std::ofstream(first) << "MIRVAK_A=1\nMIRVAK_B=1\nbroken\n";
  std::ofstream(second) << "MIRVAK_B=2\n";
  std::vector<Issue> problems;
  const std::vector<std::string> both{first, second};
  auto src = read_env_files(both, problems);
  ASSERT_TRUE(src) << src.error();
  EXPECT_EQ(get(*src, "MIRVAK_A"), "1");
  EXPECT_EQ(get(*src, "MIRVAK_B"), "2");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].message, first + ":3: \"broken\" has no \"=\"; systemd skips the line");

  // The readable file comes first, so the error must name the second path and the result must be
  // an error although one file was read.
  const std::vector<std::string> missing{first, (dir / "absent.env").string()};
  auto none = read_env_files(missing, problems);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "cannot read " + missing[1] + ": No such file or directory");
  const std::vector<std::string> directory{dir.string()};
  EXPECT_EQ(read_env_files(directory, problems).error(), "cannot read " + dir.string() + ": not a regular file");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirvak::core::env
