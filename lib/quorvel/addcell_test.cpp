/*
 * Pins the exact text the join sends to a host and the settings it accepts, and runs the restart
 * wait for real against stub programs. The command builders are compared as whole strings, so a
 * change in quoting or spacing shows up here. The restart tests put a fake service manager and
 * socket table in a temporary directory at the front of PATH, and the two stubs share a counter
 * file there. The settings tests pass their variables through one global map, which is set only
 * while the settings are being read.
 */
#include "quorvel/addcell.hpp"
#include "quorvel/util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace mirvak::quorvel::addcell {
namespace {

// An empty list gains no leading comma, a missing entry goes at the end, and an entry already
// listed leaves the text unchanged.
TEST(AddCell, PeerListsMergeWithoutDuplicatesAndKeepTheirOrder) {
  const std::string e = "10.0.0.2:8443:cell-b.cellfeed.internal";
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"", e},
      {"10.0.0.1:8443:cell-a.cellfeed.internal", "10.0.0.1:8443:cell-a.cellfeed.internal," + e},
      {e + ",10.0.0.1:8443:cell-a.cellfeed.internal", e + ",10.0.0.1:8443:cell-a.cellfeed.internal"},
      // A longer entry that merely starts with the new one is another peer.
      {e + "x", e + "x," + e},
  };
  for (const auto& [current, merged] : cases) EXPECT_EQ(merge_peers(current, e), merged) << current;
}

// The restart wait over a service manager whose unit reads the states given
// (one a look; the last repeats) and a socket table that has a listener of
// the main process from the look given on (0: never).
util::CmdOutput restart_wait(const std::string& states, int listening_from) {
  // mkdtemp writes the final name over the X's, so this must be a writable array. A new directory
  // for each call also means the count of looks starts at zero.
  char dir_template[] = "/tmp/addcell-restart-XXXXXX";
  const char* made = ::mkdtemp(dir_template);
  EXPECT_NE(made, nullptr);
  const std::filesystem::path dir(made);
  const auto script = [&](const char* name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the stub is completely written
    // before it is made executable and run.
    std::ofstream(dir / name) << "#!/bin/sh\n" << text;
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  };
  // Each is-active call adds one to the looks file, then shifts through the states until the one
  // for that look is first. With "activating active", look 2 shifts once and reads active; look 3
  // finds one state left and repeats it. The closing test makes the exit status 0 only for active.
  script("systemctl",
         "d=$(dirname \"$0\"); case \"$1\" in\n"
         "  restart) exit 0;;\n"
         "  show) echo 4242;;\n"
         "  is-active) n=$(cat \"$d/looks\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$d/looks\"; "
         "set -- " + states + "; i=1; s=$1; while [ $i -lt $n ] && [ $# -gt 1 ]; do shift; s=$1; i=$((i+1)); done; "
         "echo $s; [ $s = active ];;\n"
         "esac\n");
  // Depends on the looks file, so the unit's state has to be asked before the sockets. The pid
  // matches the 4242 that the systemctl stub shows as the main process.
  script("ss", "d=$(dirname \"$0\"); n=$(cat \"$d/looks\"); [ " + std::to_string(listening_from) +
                   " -gt 0 ] && [ $n -ge " + std::to_string(listening_from) +
                   " ] && echo 'LISTEN 0 128 0.0.0.0:25 0.0.0.0:* users:((\"mirvakd\",pid=4242,fd=7))'; exit 0\n");
  // The stub directory comes first so that its systemctl and ss win; the system directories still
  // supply dirname and cat.
  auto r = util::run("/bin/sh", {"-c", kRestartWait}, {{"PATH", dir.string() + ":/usr/bin:/bin"}});
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(r.has_value());
  return r ? *r : util::CmdOutput{};
}

// A simple service reads active from its first moment: a server that
// refuses its configuration a moment later is a failed restart, not one
// proven by that first look.
TEST(AddCell, ARestartIsProvenByTheServerListeningNotByTheUnitsFirstLook) {
  auto up = restart_wait("active", 1);
  EXPECT_EQ(up.code, 0) << up.stderr_text;
  auto later = restart_wait("activating active", 2);
  EXPECT_EQ(later.code, 0) << later.stderr_text;
  // Look 1 reads active but finds no listener, so the wait goes on; look 2 reads failed and ends
  // it with 7.
  auto refused = restart_wait("active failed", 0);
  EXPECT_EQ(refused.code, 7);
  EXPECT_EQ(refused.stderr_text, "mirvakd FAILED after restart\n");
}

// A value ends up inside a single-quoted sed program delimited by |, so a quote, a | or a newline
// would break the command. The result is a refusal, so false here means accepted.
TEST(AddCell, TheEnvironmentSetterTakesOnlyPlainValues) {
  for (const std::string ok : {"cell-b", "0.0.0.0:8443", "/etc/quorvel/cellfeed/ca.crt", "a:1:x.y,b:2:z.w"})
    EXPECT_FALSE(setter_refusal(ok)) << ok;
  for (const std::string bad : {"a b", "x'y", "x|y", "$(id)", "a\nb", "a;b"}) EXPECT_TRUE(setter_refusal(bad)) << bad;
  // Grep chooses between replacing the line and appending it, so setting a key again does not add
  // a second line. The ^ and = keep a key from matching a longer one.
  EXPECT_EQ(setter_command("MIRVAK_CELL_ID", "cell-b"),
            "if grep -q '^MIRVAK_CELL_ID=' /etc/quorvel/mirvakd.env; then sed -i "
            "'s|^MIRVAK_CELL_ID=.*|MIRVAK_CELL_ID=cell-b|' /etc/quorvel/mirvakd.env; else printf '%s\\n' "
            "'MIRVAK_CELL_ID=cell-b' >> /etc/quorvel/mirvakd.env; fi");
}

TEST(AddCell, AnExistingCellsFeedIsCompletedOnlyWhereTheJoinMadeNoneOfIt) {
  const std::string a = "MIRVAK_CELL_FEED_ADDR", ca = "MIRVAK_CELL_FEED_CA", cert = "MIRVAK_CELL_FEED_CERT",
                    key = "MIRVAK_CELL_FEED_KEY";
  using Keys = std::vector<std::string>;
  // The listen address alone does not count as material: with only that key the change is still
  // Full. Lacking just the CA is already Partial.
  const std::vector<std::pair<Keys, FeedChange>> cases = {
      {Keys{a, ca, cert, key}, FeedChange::None}, {Keys{ca, cert, key}, FeedChange::ListenOnly},
      {Keys{}, FeedChange::Full},                 {Keys{a}, FeedChange::Full},
      {Keys{ca}, FeedChange::Partial},            {Keys{a, cert, key}, FeedChange::Partial},
  };
  for (const auto& [present, change] : cases) EXPECT_EQ(feed_change(present), change) << present.size();
}

// The variables a settings test sees; a missing name is unset.
std::map<std::string, std::string>* g_env = nullptr;
// EnvLookup is a plain function pointer and cannot capture, hence the global map. The pointer
// returned is good only while that map lives.
const char* lookup(const char* name) {
  auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second.c_str();
}

// The by-value map outlives the call that reads it, and the result keeps its own strings, so
// clearing the global afterwards is harmless.
std::expected<Settings, std::string> settings_with(std::map<std::string, std::string> env) {
  g_env = &env;
  auto s = settings_from(lookup);
  g_env = nullptr;
  return s;
}

TEST(AddCell, SettingsKeepAPackagedFleetsDefaultsWhenUnset) {
  // An empty value counts as unset for these two variables, unlike QUORVEL_REMOTE_PRIVILEGE, where
  // empty means no wrapper.
  auto s = settings_with({{"QUORVEL_SERVER_ENV", ""}, {"QUORVEL_CELL_FEED_PORT", ""}});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->env_file, "/etc/quorvel/mirvakd.env");
  EXPECT_EQ(s->feed_port, 8443);
  EXPECT_EQ(s->feed_listen, "0.0.0.0");
  EXPECT_EQ(s->privilege, (std::vector<std::string>{"sudo", "-n"}));
  EXPECT_EQ(s->poll_secs, 15u);
  EXPECT_EQ(identity_lines("cell-b", *s)[1], "MIRVAK_CELL_FEED_ADDR=0.0.0.0:8443");
  // The first privilege word becomes the program and the rest go ahead of sh -c.
  const auto [program, args] = remote_shell(*s, "id");
  EXPECT_EQ(program, "sudo");
  EXPECT_EQ(args, (std::vector<std::string>{"-n", "sh", "-c", "id"}));
}

TEST(AddCell, SettingsTakeOnlyValuesOfTheirKind) {
  auto s = settings_with({{"QUORVEL_SERVER_ENV", "/srv/cell b/it's.env"},
                          {"QUORVEL_CELL_FEED_PORT", "18443"},
                          {"QUORVEL_CELL_FEED_LISTEN", "127.0.0.3"},
                          {"QUORVEL_REMOTE_PRIVILEGE", ""},
                          {"QUORVEL_ADD_CELL_POLL_SECS", "1"}});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(identity_lines("cell-b", *s)[1], "MIRVAK_CELL_FEED_ADDR=127.0.0.3:18443");
  const auto [program, args] = remote_shell(*s, "id");
  EXPECT_EQ(program, "sh");
  EXPECT_EQ(args, (std::vector<std::string>{"-c", "id"}));
  // The path is one quoted word wherever it enters a remote command.
  EXPECT_EQ(setter_command("MIRVAK_CELL_ID", "cell-b", *s),
            "if grep -q '^MIRVAK_CELL_ID=' '/srv/cell b/it'\\''s.env'; then sed -i "
            "'s|^MIRVAK_CELL_ID=.*|MIRVAK_CELL_ID=cell-b|' '/srv/cell b/it'\\''s.env'; else printf '%s\\n' "
            "'MIRVAK_CELL_ID=cell-b' >> '/srv/cell b/it'\\''s.env'; fi");
  EXPECT_EQ(cell_ops_command("list", *s), "mirvak-cell-ops --env-file '/srv/cell b/it'\\''s.env' list");
  // "address": each feed listens where its cell is dialled.
  auto own = settings_with({{"QUORVEL_CELL_FEED_LISTEN", "address"}});
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(identity_lines("cell-b", *own, "10.0.0.2")[1], "MIRVAK_CELL_FEED_ADDR=10.0.0.2:8443");
  auto wrapped = settings_with({{"QUORVEL_REMOTE_PRIVILEGE", "/usr/local/bin/as-root"}});
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ(remote_shell(*wrapped, "id").first, "/usr/local/bin/as-root");
  EXPECT_EQ(remote_shell(*wrapped, "id").second, (std::vector<std::string>{"sh", "-c", "id"}));

  // The third column is a fragment of the expected message. Numbers sit just outside their range,
  // such as 0 and 65536 for the port, and "/etc/x\n.env" is absolute, so only its newline can
  // refuse it.
  const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
      {"QUORVEL_SERVER_ENV", "etc/mirvakd.env", "QUORVEL_SERVER_ENV must be an absolute path"},
      {"QUORVEL_SERVER_ENV", "/etc/x\n.env", "without control characters"},
      {"QUORVEL_SERVER_ENV", std::string("/etc/x\x7f"), "without control characters"},
      {"QUORVEL_CELL_FEED_PORT", "0", "QUORVEL_CELL_FEED_PORT must be a port from 1 to 65535 (got \"0\")"},
      {"QUORVEL_CELL_FEED_PORT", "65536", "from 1 to 65535"},
      {"QUORVEL_CELL_FEED_PORT", "+8443", "from 1 to 65535"},
      {"QUORVEL_CELL_FEED_PORT", "84 43", "from 1 to 65535"},
      {"QUORVEL_CELL_FEED_LISTEN", "localhost", "QUORVEL_CELL_FEED_LISTEN must be an IPv4 address"},
      {"QUORVEL_CELL_FEED_LISTEN", "256.0.0.1", "an IPv4 address"},
      {"QUORVEL_CELL_FEED_LISTEN", "1.2.3", "an IPv4 address"},
      {"QUORVEL_CELL_FEED_LISTEN", "0.0.0.0;id", "an IPv4 address"},
      {"QUORVEL_REMOTE_PRIVILEGE", "sudo -n", "QUORVEL_REMOTE_PRIVILEGE must be empty or one program"},
      {"QUORVEL_REMOTE_PRIVILEGE", "-oProxyCommand=x", "one program"},
      {"QUORVEL_REMOTE_PRIVILEGE", "doas;id", "one program"},
      {"QUORVEL_REMOTE_PRIVILEGE", "$(id)", "one program"},
      {"QUORVEL_ADD_CELL_POLL_SECS", "0", "QUORVEL_ADD_CELL_POLL_SECS must be a number of seconds from 1 to 60"},
      {"QUORVEL_ADD_CELL_POLL_SECS", "61", "from 1 to 60"},
  };
  for (const auto& [name, value, text] : refused) {
    auto r = settings_with({{name, value}});
    // Must stop the test here, since reading error() from a result that holds settings is
    // undefined.
    ASSERT_FALSE(r) << name << "=" << value;
    EXPECT_NE(r.error().find(text), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace mirvak::quorvel::addcell
