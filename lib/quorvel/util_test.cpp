/*
 * Drives the process, number, file and calendar helpers against the real system, so it needs
 * programs such as sh, printf and id in PATH, a readable /proc and a writable temporary directory.
 * Error texts are compared whole where the wording is fixed; where the tail may vary, only the
 * start is checked.
 */
#include "quorvel/util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace mirvak::quorvel::util {
namespace {

TEST(Util, RunCollectsBothStreamsWithoutAShell) {
  // The shell's printf turns \377 into byte 0xFF, which no UTF-8 text contains, so the captured
  // text must hold U+FFFD (EF BF BD) in its place.
  auto r = run("sh", {"-c", "printf 'out \\377'; printf err >&2; exit 3"});
  // Stops the test on failure, since reading a failed std::expected through -> is undefined.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->stdout_text, "out \xEF\xBF\xBD");
  EXPECT_EQ(r->stderr_text, "err");

  // Arguments reach the program whole; nothing is expanded.
  auto echo = run("printf", {"%s|", "$(id)", "a b", "*"});
  ASSERT_TRUE(echo);
  // printf repeats its format for each argument left over, so three arguments give three pieces
  // ended by "|"; a shell would have replaced $(id) and *.
  EXPECT_EQ(echo->stdout_text, "$(id)|a b|*|");

  // $$ is the shell's own process id, so sh dies by signal 9 and has no exit status to report.
  auto killed = run("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, -1);

  auto missing = run("quorvel-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not run `quorvel-no-such-program`: No such file or directory");
}

TEST(Util, ASecretGoesToTheProgramsEnvironmentNotItsCommandLine) {
  ::setenv("QUORVEL_UTIL_TEST_INHERITED", "from-the-parent", 1);
  ::setenv("QUORVEL_UTIL_TEST_REPLACED", "old", 1);
  // The secret's name stands twice to show that the later pair wins. The second name also exists
  // in the parent, and the inherited one is left out here on purpose.
  const Env env{{"QUORVEL_UTIL_TEST_SECRET", "first"},
                {"QUORVEL_UTIL_TEST_REPLACED", "new"},
                {"QUORVEL_UTIL_TEST_SECRET", "s3cr3t value"}};
  // /proc/PID/cmdline separates arguments with NUL and has no newline, so tr makes it readable and
  // the bare echo ends that first line. The script mentions the secret by name only; grep -c then
  // counts one line for each of the three names.
  auto r = run("sh", {"-c", "tr '\\0' ' ' < /proc/$$/cmdline; echo; echo \"$QUORVEL_UTIL_TEST_SECRET|"
                      "$QUORVEL_UTIL_TEST_REPLACED|$QUORVEL_UTIL_TEST_INHERITED\"; env | grep -c QUORVEL_UTIL_TEST_"},
               env);
  ASSERT_TRUE(r) << r.error();
  // The command line (first line) holds no value; the environment holds the last of each name.
  const std::string cmdline = r->stdout_text.substr(0, r->stdout_text.find('\n'));
  EXPECT_TRUE(cmdline.starts_with("sh -c ")) << cmdline;
  EXPECT_EQ(cmdline.find("s3cr3t"), std::string::npos) << cmdline;
  EXPECT_EQ(r->stdout_text.substr(r->stdout_text.find('\n') + 1), "s3cr3t value|new|from-the-parent\n3\n");
  // In an environment block the first "=" ends the name, so this pair would set A to "B=c"; it has
  // to be refused instead.
  auto bad = run("true", {}, Env{{"A=B", "c"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "could not run `true`: \"A=B\" is not an environment variable's name, or its value holds NUL");
  ::unsetenv("QUORVEL_UTIL_TEST_INHERITED");
  ::unsetenv("QUORVEL_UTIL_TEST_REPLACED");
}

TEST(Util, RunOkNamesTheCommand) {
  struct Case {
    std::string program;
    Args args;
    std::string error;
  };
  // The error text is trimmed and comes from standard error when that has content, else from
  // standard output. With no arguments the space after the program name stays, and with no output
  // nothing follows the colon.
  const Case cases[] = {
      {"sh", {"-c", "echo '  only out  '; exit 1"}, "`sh -c echo '  only out  '; exit 1` exited 1: only out"},
      {"sh", {"-c", "echo out; echo ' err ' >&2; exit 2"}, "`sh -c echo out; echo ' err ' >&2; exit 2` exited 2: err"},
      {"false", {}, "`false ` exited 1: "},
  };
  for (const Case& c : cases) {
    auto r = run_ok(c.program, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Successful output comes back untrimmed, unlike the text in an error.
  EXPECT_EQ(run_ok("printf", {" x \n"}).value(), " x \n");
  EXPECT_EQ(run_timeout(5, "sh", {"-c", "exit 4"})->code, 4);
  EXPECT_TRUE(have("sh"));
  EXPECT_FALSE(have("quorvel-no-such-program"));
  // Candidates are tried in order: the first does not exist, "/" is a directory, so the third is
  // taken.
  EXPECT_EQ(find_binary("anything", {"/nonexistent/sh", "/", "/bin/sh"}).value_or(""), "/bin/sh");
  // With no usable candidate the lookup decides; its directory differs between systems, so only
  // the ending is compared.
  EXPECT_TRUE(find_binary("sh", {"/nonexistent/sh"}).value_or("").ends_with("/sh"));
  EXPECT_FALSE(find_binary("quorvel-no-such-program", {"/"}));
}

TEST(Util, IdsAndNumbers) {
  EXPECT_EQ(id_of("root", "-u").value(), 0u);
  auto bad = id_of("quorvel-no-such-user", "-u");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("`id -u quorvel-no-such-user` exited 1: ")) << bad.error();
  EXPECT_EQ(parse_unsigned("+10", 65535).value(), 10u);
  EXPECT_EQ(parse_unsigned("", 65535).error(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_unsigned("-1", 65535).error(), "invalid digit found in string");
  EXPECT_EQ(parse_unsigned("ten", 65535).error(), "invalid digit found in string");
  EXPECT_EQ(parse_unsigned("70000", 65535).error(), "number too large to fit in target type");
  // The bound is inclusive: 65535 passes where 70000 did not.
  EXPECT_EQ(parse_unsigned("65535", 65535).value(), 65535u);
  // This is 2^64, one above the largest 64-bit value. It would wrap to 0 and pass a plain
  // comparison with max, so overflow must be noticed while reading digits.
  EXPECT_EQ(parse_unsigned("18446744073709551616", UINT64_MAX).error(), "number too large to fit in target type");
}

TEST(Util, RandomHex) {
  auto a = random_hex(24);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 48u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 24 random bytes match with negligible probability, so this does not fail by
  // chance.
  EXPECT_NE(*a, random_hex(24).value());
  EXPECT_EQ(random_hex(0).value(), "");
}

TEST(Util, WriteFileModeSetsTheExactMode) {
  const auto dir = std::filesystem::temp_directory_path() / ("quorvel-util-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "secret.env").string();
  { std::ofstream(path) << "old old old"; }
  ::chmod(path.c_str(), 0644);
  // The file already exists with mode 0644 and longer text. A mode given at creation does not
  // affect an existing file, and without truncation the tail of the old text would remain.
  ASSERT_TRUE(write_file_mode(path, "K=V\n", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
  // would show.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(path).value(), "K=V\n");
  auto bad = write_file_mode((dir / "missing" / "x").string(), "x", 0600);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("opening " + (dir / "missing" / "x").string() + ": "));
  std::filesystem::remove_all(dir);
}

TEST(Util, CalendarBothWays) {
  struct Case {
    std::int64_t y;
    std::uint32_t mo, d, h, mi, s;
    std::int64_t unix;
    std::string text;
  };
  // The second before 1970 needs division that rounds down: -1 is day -1 at 23:59:59, not day 0.
  // Year 2000 is a leap year because 400 divides it, and year 1 shows the padding to four digits.
  const Case cases[] = {
      {1970, 1, 1, 0, 0, 0, 0, "1970-01-01 00:00:00 UTC"},
      {1970, 1, 1, 0, 0, 1, 1, "1970-01-01 00:00:01 UTC"},
      {1969, 12, 31, 23, 59, 59, -1, "1969-12-31 23:59:59 UTC"},
      {2000, 2, 29, 12, 0, 0, 951825600, "2000-02-29 12:00:00 UTC"},
      {1, 1, 1, 0, 0, 0, -62135596800, "0001-01-01 00:00:00 UTC"},
      {2026, 12, 28, 11, 0, 0, 1798455600, "2026-12-28 11:00:00 UTC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(civil_to_unix(c.y, c.mo, c.d, c.h, c.mi, c.s), c.unix) << c.text;
    EXPECT_EQ(unix_to_civil_string(c.unix), c.text);
  }
  // Day 0 is not refused but counts as the day before the first, here 31 December 1969.
  EXPECT_EQ(civil_to_unix(1970, 1, 0, 0, 0, 0), -86400);
}

}  // namespace
}  // namespace mirvak::quorvel::util
