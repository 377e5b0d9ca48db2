/*
 * Checks word quoting, the exact argument list handed to ssh and the control directory, without
 * opening an ssh connection. Quoting is tested against fixed strings and then by letting a real sh
 * expand the result. The argument and directory tests change process-wide state, the HOME variable
 * and a path under /tmp built from the process id, and put it back at their end.
 */
#include "quorvel/runner.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace mirvak::quorvel::runner {
namespace {

TEST(Runner, ShellQuote) {
  struct Case {
    std::string word, quoted;
  };
  const Case cases[] = {
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"a b", "'a b'"},
      {"/etc/quorvel/mirvakd.env", "/etc/quorvel/mirvakd.env"},
      {"2222", "2222"},
      {"key=value", "key=value"},
      {"x*", "'x*'"},
      {"$(id)", "'$(id)'"},
      {"`id`", "'`id`'"},
      {"a\nb", "'a\nb'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
}

// What a POSIX shell makes of the quoted words is the words themselves.
TEST(Runner, QuotedWordsSurviveAShell) {
  const std::vector<std::string> words = {"", "it's", "a b", "$(touch /tmp/quorvel-pwned)", "`id`", "x*", "a\nb",
                                          "'\"'\"", "\\", ";|&<>", "--", "-n"};
  // printf repeats its format for each argument, so each word comes back ended by a NUL, a byte no
  // shell word can hold. A word split in two or an empty word dropped would change the NUL count.
  std::string line = "printf '%s\\0'";
  for (const std::string& w : words) line += " " + shell_quote(w);
  auto r = util::run("sh", {"-c", line});
  ASSERT_TRUE(r);
  std::string expected;
  for (const std::string& w : words) expected += w + std::string(1, '\0');
  EXPECT_EQ(r->stdout_text, expected);
}

TEST(Runner, SshArguments) {
  plan::HostSpec h;
  h.name = "edge1";
  h.address = "203.0.113.7";
  h.ssh_user = "ops";
  h.roles = {plan::Role::Edge};
  Ssh plain = Ssh::for_host(h, "/tmp/qvl-cm-1");
  EXPECT_EQ(plain.place(), "on edge1 (203.0.113.7)");
  EXPECT_EQ(Local().place(), "locally");
  const auto common = Ssh::common_options("/tmp/qvl-cm-1");
  ASSERT_EQ(common.size(), 16u);
  // The options come as pairs, so odd index 13 holds the value of the seventh "-o". The % marks
  // stay as they are, for ssh to expand.
  EXPECT_EQ(common[13], "ControlPath=/tmp/qvl-cm-1/cm-%r@%h-%p");
  std::vector<std::string> expected = common;
  expected.insert(expected.end(), {"--", "ops@203.0.113.7", "systemctl is-active mirvakd"});
  EXPECT_EQ(plain.ssh_args("systemctl", {"is-active", "mirvakd"}), expected);

  // An explicit port 22 must add no "-p" words.
  h.ssh_port = 22;
  EXPECT_EQ(Ssh::for_host(h, "/tmp/qvl-cm-1").ssh_args("systemctl", {"is-active", "mirvakd"}), expected);

  h.ssh_port = 2222;
  h.ssh_key_file = "~/.ssh/id_ed25519";
  const char* old_home = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/root", 1);
  expected = common;
  expected.insert(expected.end(), {"-i", "/root/.ssh/id_ed25519", "-o", "IdentitiesOnly=yes", "-p", "2222", "--",
                                   "ops@203.0.113.7", "cat '/etc/a b' '$(reboot)'"});
  EXPECT_EQ(Ssh::for_host(h, "/tmp/qvl-cm-1").ssh_args("cat", {"/etc/a b", "$(reboot)"}), expected);
  ::unsetenv("HOME");
  h.ssh_key_file = "~/k";
  // Index 17 is the key path: 16 common words fill 0 to 15 and "-i" is 16. Without HOME the tilde
  // stays as written.
  EXPECT_EQ(Ssh::for_host(h, "/d").ssh_args("true", {})[17], "~/k");
  h.ssh_key_file = "~";
  EXPECT_EQ(Ssh::for_host(h, "/d").ssh_args("true", {})[17], "~");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

TEST(Runner, ControlDirIsPrivate) {
  auto dir = make_control_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, "/tmp/qvl-cm-" + std::to_string(::getpid()));
  ::chmod(dir->c_str(), 0755);
  // A second call accepts the existing directory and must bring its mode back from 0755 to 0700.
  ASSERT_TRUE(make_control_dir());
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove_all(*dir);
  // A link someone planted under the name is not taken.
  ::symlink("/tmp", dir->c_str());
  EXPECT_FALSE(make_control_dir());
  ::unlink(dir->c_str());
}

}  // namespace
}  // namespace mirvak::quorvel::runner
