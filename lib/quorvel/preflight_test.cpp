/*
 * Exercises the host checks and the fleet rendering without touching a real machine. A scripted
 * runner stands in for the host: a test registers command lines with the answers they give, hands
 * the runner to a check, and compares the row's level and the wording of its detail. Because the
 * answers are keyed by the exact command line, the tests also pin the commands the checks send,
 * and the runner's log shows which ones were tried. The fleet tests at the end need no runner;
 * they work on plan and report values directly.
 */
#include "quorvel/preflight.hpp"
#include "quorvel/built_for.hpp"

#include "quorvel/fleet.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

namespace mirvak::quorvel::preflight {
namespace {

using report::Level;

// A runner that answers from a script keyed by the whole command line; an
// unscripted command cannot start.
class Scripted final : public runner::Runner {
 public:
  // The key is the program and its arguments joined by single spaces, with no quoting. A changed
  // option, order or space in a check's command therefore misses its entry and looks like a
  // program that cannot start.
  std::map<std::string, std::expected<util::CmdOutput, std::string>> answers;
  // Mutable because run() is const in the runner interface but still has to log the call.
  mutable std::vector<std::string> ran;

  // Replaces an earlier answer for the same line, so one runner can play a host whose state
  // changes between two calls of a check.
  void on(const std::string& line, int code, std::string out = {}, std::string err = {}) {
    answers.insert_or_assign(line, util::CmdOutput{code, std::move(out), std::move(err)});
  }
  std::expected<util::CmdOutput, std::string> run(const std::string& program, const util::Args& args) const override {
    std::string line = program;
    for (const std::string& a : args) line += " " + a;
    // Logged before the look-up, so commands without a script are recorded too; did() and the
    // quoting test of check_disk depend on that.
    ran.push_back(line);
    const auto it = answers.find(line);
    // This is the error arm, not an exit code: a program that cannot start is told apart from one
    // that ran and failed. Tests use it for a missing tool simply by not scripting it.
    if (it == answers.end()) return std::unexpected("could not run `" + program + "`: not found");
    return it->second;
  }
  std::string place() const override { return "on test (192.0.2.9)"; }
  // Matches the start of the line, so did("getent") finds any getent call whatever its arguments.
  bool did(const std::string& prefix) const {
    for (const std::string& l : ran)
      if (l.starts_with(prefix)) return true;
    return false;
  }
};

// Scripting this with exit 0 makes `ss` present on the host. Left unscripted, the probe cannot
// start and the check behaves as if the tool were missing.
constexpr const char* kHaveSs = "sh -c command -v ss >/dev/null 2>&1";
constexpr const char* kHaveDig = "sh -c command -v dig >/dev/null 2>&1";
// check_ptr takes the address after `src` in this command's output as the host's own address.
constexpr const char* kRoute = "sh -c ip -4 route get 1.1.1.1 2>/dev/null";

TEST(Preflight, OsRelease) {
  struct Case {
    std::string text;
    Level level;
    // Compared as a prefix of the row's detail, so the advice that follows can be reworded without
    // breaking the case.
    std::string starts;
  };
  // Values may be in double, single or no quotes, and the ID's case does not matter, but the key's
  // does: `id=` counts as absent. The version is matched as text: 22.045 begins with 22.04 and
  // passes, while 22.4 is refused.
  const Case cases[] = {
      {"ID=\"ubuntu\"\nVERSION_ID='24.04'\n", Level::Pass, "Ubuntu 24.04 — the tested platform."},
      {"ID=Ubuntu\nVERSION_ID=22.045\n", Level::Pass, "Ubuntu 22.045"},
      {"ID=ubuntu\nVERSION_ID=22.4\n", Level::Fail, "this is ubuntu 22.4; only"},
      {"ID=fedora\nVERSION_ID=\"40\"\n", Level::Fail, "this is fedora 40; only Ubuntu 22.04/24.04"},
      {"ID=ubuntu\n", Level::Fail, "/etc/os-release exists but carries no ID/VERSION_ID"},
      {"id=ubuntu\nVERSION_ID=24.04\n", Level::Fail, "/etc/os-release exists but carries no ID/VERSION_ID"},
  };
  for (const Case& c : cases) {
    Scripted r;
    r.on("cat /etc/os-release", 0, c.text);
    const auto row = check_os(r);
    EXPECT_EQ(row.level, c.level) << c.text;
    EXPECT_TRUE(row.detail.starts_with(c.starts)) << row.detail;
  }
  // The release the packages are built for passes, under its own name.
  if (*kBuiltForId != '\0' && *kBuiltForVersion != '\0') {
    // Reached only when the build names both an ID and a version, since the script below is made
    // from the two.
    Scripted built;
    built.on("cat /etc/os-release", 0, std::string("ID=") + kBuiltForId + "\nVERSION_ID=\"" + kBuiltForVersion + "\"\n");
    const auto row = check_os(built);
    EXPECT_EQ(row.level, Level::Pass);
    // Ubuntu is left out because a supported Ubuntu release can get the "tested platform" wording
    // of the first case instead.
    if (std::string_view(kBuiltForId) != "ubuntu") {
      EXPECT_EQ(row.detail, std::string(kBuiltForId) + " " + kBuiltForVersion +
                                " — the release these packages are built and tested on.");
    }
    // The right distribution with a wrong version must still be refused, and the refusal has to
    // name the release that would be accepted.
    Scripted other;
    other.on("cat /etc/os-release", 0, std::string("ID=") + kBuiltForId + "\nVERSION_ID=0.1\n");
    EXPECT_EQ(check_os(other).level, Level::Fail);
    EXPECT_NE(check_os(other).detail.find(std::string(kBuiltForId) + " " + kBuiltForVersion +
                                          " (the release these packages are built for)"),
              std::string::npos);
  }
  Scripted missing;
  // The detail carries the command, its exit code and its stderr. The final newline of stderr is
  // cut, or the closing bracket would land on a line of its own.
  missing.on("cat /etc/os-release", 1, "", "cat: /etc/os-release: No such file or directory\n");
  EXPECT_TRUE(check_os(missing).detail.starts_with(
      "cannot read /etc/os-release (`cat /etc/os-release` exited 1: cat: /etc/os-release: No such file or directory)."));
}

TEST(Preflight, MemoryAndDiskBands) {
  struct Mem {
    std::string kb;
    Level level;
    std::string starts;
  };
  // The bands compare the raw figure, not the printed one. 2097151 kB is one kB short of 2 GiB
  // (2097152), so it prints as 2.0 yet fails; 4194304 kB is exactly 4 GiB and passes, so that
  // bound is inclusive. A value that is no number gives a warning, not a refusal.
  for (const Mem& c : {Mem{"2097151 kB", Level::Fail, "2.0 GiB RAM — below"},
                       Mem{"3000000 kB", Level::Warn, "2.9 GiB RAM — it will run"},
                       Mem{"4194304 kB", Level::Pass, "4.0 GiB RAM."}, Mem{"lots", Level::Warn, "could not read"}}) {
    Scripted r;
    r.on("cat /proc/meminfo", 0, "MemTotal:       " + c.kb + "\nMemFree: 1 kB\n");
    const auto row = check_memory(r);
    EXPECT_EQ(row.level, c.level) << c.kb;
    EXPECT_TRUE(row.detail.starts_with(c.starts)) << row.detail;
  }
  struct Disk {
    std::string bytes;
    Level level;
    std::string starts;
  };
  // The data path may not exist before an install, so the script climbs to the nearest existing
  // parent and asks df about that. The PROBE line tells the check which directory was measured,
  // here /var/lib for /var/lib/mail. This text must equal the check's script character for
  // character.
  const std::string script =
      "sh -c p=/var/lib/mail; while [ ! -e \"$p\" ] && [ \"$p\" != / ]; do p=$(dirname \"$p\"); done; df -B1 "
      "--output=avail \"$p\" && printf 'PROBE:%s\\n' \"$p\"";
  // 26843545600 bytes is 25 times 1024^3 and passes. 21431341957 is about 19.96 GiB: it prints as
  // 20.0 but still warns, so rounding does not lift a host into the next band.
  for (const Disk& c : {Disk{"26843545600", Level::Pass, "25 GiB free under /var/lib."},
                        Disk{"21431341957", Level::Warn, "20.0 GiB free under /var/lib. Enough"},
                        Disk{"1073741824", Level::Fail, "1.0 GiB free under /var/lib — below the 5 GiB floor"},
                        Disk{"n/a", Level::Warn, "could not parse free space under /var/lib from df."}}) {
    Scripted r;
    r.on(script, 0, "Avail\n" + c.bytes + "\nPROBE:/var/lib\n");
    const auto row = check_disk(r, "/var/lib/mail");
    EXPECT_EQ(row.level, c.level) << c.bytes;
    EXPECT_TRUE(row.detail.starts_with(c.starts)) << row.detail;
  }
  // A path with quotes and a command substitution stays one word of the script.
  Scripted odd;
  (void)check_disk(odd, "/srv/it's $(id)");
  ASSERT_EQ(odd.ran.size(), 1u);
  // Inside single quotes the shell expands nothing. The quote in the path is written as close,
  // escaped quote, reopen ('\''), which keeps $(id) literal text.
  EXPECT_NE(odd.ran[0].find("p='/srv/it'\\''s $(id)';"), std::string::npos) << odd.ran[0];
}

TEST(Preflight, SsListingIsParsed) {
  // The port is what follows the last colon of the local address, so [::]:993 gives 993. A socket
  // without a users column keeps an empty process, and lines without a numeric port are skipped
  // without an error.
  const auto ports = parse_ss_listeners(
      "LISTEN 0 100 0.0.0.0:25 0.0.0.0:* users:((\"master\",pid=1,fd=13))\n"
      "LISTEN 0 4096 [::]:993 [::]:*\n"
      "LISTEN 0 5 *:4190 *:* users:((\"mirvakd\",pid=9,fd=3))\n"
      "garbage line\n"
      "LISTEN 0 5 127.0.0.1:notaport x\n");
  EXPECT_EQ(ports, (std::vector<ListeningPort>{{25, "master"}, {993, std::nullopt}, {4190, "mirvakd"}}));
}

TEST(Preflight, PortCollisions) {
  struct Case {
    std::string what;
    // Fills a fresh runner for each case, so answers do not leak from one case to the next.
    std::function<void(Scripted&)> script;
    std::vector<std::uint16_t> ports;
    Level level;
    std::string detail;
  };
  const Case cases[] = {
      {"foreign holder wins over own on the same port",
       [](Scripted& r) {
         r.on(kHaveSs, 0);
         // One port can have several listeners. Here 25 is held by the server on IPv4 and by
         // master on IPv6; reporting only the first would hide the collision. Port 143 is wanted
         // but free, so it is not listed.
         r.on("ss -H -l -t -n -p", 0,
              "LISTEN 0 5 0.0.0.0:25 0.0.0.0:* users:((\"mirvakd\",pid=1,fd=3))\n"
              "LISTEN 0 5 [::]:25 [::]:* users:((\"master\",pid=2,fd=3))\n");
       },
       {25, 143}, Level::Fail, "ports a Solo install needs are already taken:\n  port 25 is held by master\nStop"},
      {"the service manager's sockets of the server's socket units are the server's own, its others are not",
       [](Scripted& r) {
         r.on(kHaveSs, 0);
         // A socket-activated port is held by systemd itself, so the process name cannot tell
         // whose it is. On port 25 the server and systemd share the socket, and neither may count
         // as foreign.
         r.on("ss -H -l -t -n -p", 0,
              "LISTEN 0 4096 127.0.0.1:9464 0.0.0.0:* users:((\"systemd\",pid=1,fd=30))\n"
              "LISTEN 0 4096 0.0.0.0:25 0.0.0.0:* users:((\"mirvakd\",pid=9,fd=3),(\"systemd\",pid=1,fd=26))\n"
              "LISTEN 0 4096 127.0.0.1:8080 0.0.0.0:* users:((\"systemd\",pid=1,fd=31))\n");
         // Ties each address to its socket unit. 9464 belongs to mirvakd-metrics.socket and counts
         // as the server's own; 8080 belongs to other.socket, so it alone is reported as taken.
         r.on("systemctl list-sockets --plain --no-legend --full", 0,
              "0.0.0.0:25 mirvakd-smtp.socket mirvakd-sockets.service\n"
              "127.0.0.1:9464 mirvakd-metrics.socket mirvakd-sockets.service\n"
              "127.0.0.1:8080 other.socket other.service\n");
       },
       {25, 8080, 9464}, Level::Fail,
       "ports a Solo install needs are already taken:\n  port 8080 is held by systemd\nStop"},
      {"a re-run over the server's held sockets",
       [](Scripted& r) {
         r.on(kHaveSs, 0);
         // Ports held by the product's own processes or sockets give a warning rather than a
         // refusal, so a second install run is not stopped by the first one's services.
         r.on("ss -H -l -t -n -p", 0,
              "LISTEN 0 4096 127.0.0.1:9464 0.0.0.0:* users:((\"systemd\",pid=1,fd=30))\n"
              "LISTEN 0 4096 127.0.0.1:9000 0.0.0.0:* users:((\"quorvel-minio\",pid=7,fd=8))\n");
         r.on("systemctl list-sockets --plain --no-legend --full", 0,
              "127.0.0.1:9464 mirvakd-metrics.socket mirvakd-sockets.service\n");
       },
       {25, 9000, 9464}, Level::Warn,
       "held by what looks like Quorvel itself: 9000 (quorvel-minio), 9464 (systemd, for mirvakd-metrics.socket)."},
      {"ss without -p: holders unknown",
       [](Scripted& r) {
         r.on(kHaveSs, 0);
         // When the listing with process names fails, the check asks again without -p. The ports
         // are then known but not their holders, and an unknown holder is treated as foreign: the
         // row refuses.
         r.on("ss -H -l -t -n -p", 1, "", "no permission");
         r.on("ss -H -l -t -n", 0, "LISTEN 0 5 0.0.0.0:143 0.0.0.0:*\n");
       },
       {25, 143}, Level::Fail, "ports a Solo install needs are already taken:\n  port 143 is held by unknown process"},
      {"own holders follow the wanted order",
       [](Scripted& r) {
         r.on(kHaveSs, 0);
         // The listing gives 9000 before 4500, but the detail follows the order of the wanted
         // ports, so its text does not depend on how ss sorts.
         r.on("ss -H -l -t -n -p", 0,
              "LISTEN 0 5 *:9000 *:* users:((\"minio\",pid=1,fd=3))\n"
              "LISTEN 0 5 *:4500 *:* users:((\"fdbserver\",pid=2,fd=3))\n");
       },
       {4500, 9000}, Level::Warn, "held by what looks like Quorvel itself: 4500 (fdbserver), 9000 (minio)."},
      {"kernel tables without ss",
       [](Scripted& r) {
         // The kernel prints ports in hex and the state in the `st` column. 0019 is 25 with state
         // 0A (listening), so it is taken; 008F is 143 with state 01 (established), which is a
         // connection and not a listener, so it is ignored.
         r.on("sh -c cat /proc/net/tcp /proc/net/tcp6 2>/dev/null", 0,
              "  sl  local_address rem_address   st\n"
              "   0: 0100007F:0019 00000000:0000 0A 00000000:00000000\n"
              "   1: 0100007F:008F 00000000:0000 01 00000000:00000000\n");
       },
       {25, 143}, Level::Fail, "ports a Solo install needs are already taken:\n  port 25 is held by unknown process"},
      {"no ss and tcp6 missing",
       [](Scripted& r) { r.on("sh -c cat /proc/net/tcp /proc/net/tcp6 2>/dev/null", 1, "0: x\n"); },
       {25, 143}, Level::Warn,
       "could not enumerate listening sockets (no `ss` and /proc/net/tcp unreadable) — port collisions on [25, 143]"},
      {"nothing wanted is taken",
       [](Scripted& r) {
         r.on(kHaveSs, 0);
         r.on("ss -H -l -t -n -p", 0, "LISTEN 0 5 *:22 *:* users:((\"sshd\",pid=1,fd=3))\n");
       },
       {}, Level::Pass, "none of [] is taken."},
  };
  for (const Case& c : cases) {
    Scripted r;
    c.script(r);
    // The last argument is only wording: it becomes the subject of "ports a Solo install needs".
    const auto row = check_ports(r, c.ports, "a Solo install");
    EXPECT_EQ(row.level, c.level) << c.what;
    EXPECT_TRUE(row.detail.starts_with(c.detail)) << c.what << ": " << row.detail;
  }
}

TEST(Preflight, ExistingMta) {
  const std::string list = "systemctl list-unit-files --type=service --no-legend --no-pager";
  Scripted live;
  // The template unit postfix@.service must not show up as a second mail server, and ssh.service
  // is not one at all; the detail below names postfix alone.
  live.on(list, 0, "postfix.service disabled enabled\npostfix@.service static -\nssh.service enabled enabled\n");
  live.on("systemctl is-active --quiet postfix.service", 0);
  // Active but not enabled: one of the two is enough to refuse, because a running server already
  // competes for the mail ports.
  live.on("systemctl is-enabled --quiet postfix.service", 1);
  auto row = check_existing_mta(live);
  EXPECT_EQ(row.level, Level::Fail);
  EXPECT_TRUE(row.detail.starts_with("another mail server is installed and active/enabled: postfix.\n")) << row.detail;
  EXPECT_NE(row.detail.find("\n  systemctl disable --now postfix\nand re-run."), std::string::npos);

  Scripted dormant;
  dormant.on(list, 0, "exim4.service disabled enabled\n");
  // systemctl is-active exits 3 for a stopped unit. Neither active nor enabled means installed but
  // dormant, which only warns.
  dormant.on("systemctl is-active --quiet exim4.service", 3);
  dormant.on("systemctl is-enabled --quiet exim4.service", 1);
  row = check_existing_mta(dormant);
  EXPECT_EQ(row.level, Level::Warn);
  EXPECT_TRUE(row.detail.starts_with("exim4 installed but inactive and disabled.")) << row.detail;

  Scripted none;
  // A failing listing is reported as such, so the reader is not told that no other mail server
  // exists.
  none.on(list, 1);
  EXPECT_EQ(check_existing_mta(none).detail, "`systemctl list-unit-files` failed.");
}

TEST(Preflight, Outbound25TriesTargetsInOrder) {
  const std::vector<ProbeTarget> targets = {{"a.example", 25}, {"b.example", 2525}, {"c.example", 25}};
  Scripted r;
  // /dev/tcp is a bash feature, hence bash and not sh. `timeout` exits 124 when the time runs out,
  // and qvl-open is printed only once the connection is open.
  r.on("timeout 6 bash -c exec 3<>/dev/tcp/a.example/25 && echo qvl-open", 124);
  r.on("timeout 6 bash -c exec 3<>/dev/tcp/b.example/2525 && echo qvl-open", 0, "qvl-open\n");
  auto row = check_outbound_25(r, targets);
  EXPECT_EQ(row.level, Level::Pass);
  EXPECT_EQ(row.detail, "outbound port 25 is open (connected to b.example:2525). This host can hand mail to the world's MXes.");
  // The first target that answers settles the check, so the third one is not dialled.
  EXPECT_FALSE(r.did("timeout 6 bash -c exec 3<>/dev/tcp/c.example"));

  Scripted blocked;
  blocked.on("timeout 6 bash -c exec 3<>/dev/tcp/a.example/25 && echo qvl-open", 124);
  // Exit 124 becomes "timed out (6s)"; exit 1 reads "refused", with or without stderr. The second
  // stderr line must not reach the detail, where each target has one line.
  blocked.on("timeout 6 bash -c exec 3<>/dev/tcp/b.example/2525 && echo qvl-open", 1, "", "bash: connect: refused\nmore\n");
  blocked.on("timeout 6 bash -c exec 3<>/dev/tcp/c.example/25 && echo qvl-open", 1);
  row = check_outbound_25(blocked, targets);
  EXPECT_EQ(row.level, Level::Warn);
  EXPECT_TRUE(row.detail.starts_with("outbound port 25 looks BLOCKED — could not reach any well-known MX:\n"
                                     "  a.example: timed out (6s)\n  b.example: refused\n"
                                     "  c.example: refused\nThis is usually the provider"))
      << row.detail;
}

TEST(Preflight, ProbeTargetSettingIsCheckedAgainstTheHostGrammar) {
  // Blanks around entries are dropped, and brackets are needed only to attach a port to an IPv6
  // address. A bare ::1 is a whole address with the default port 25, not a host followed by port
  // 1.
  auto ok = parse_probe_targets(" mx.example.net , 127.0.0.1:2525,[::1]:25, ::1 ");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 4u);
  EXPECT_EQ((*ok)[0].host, "mx.example.net");
  EXPECT_EQ((*ok)[0].port, 25);
  EXPECT_EQ((*ok)[1].port, 2525);
  EXPECT_EQ((*ok)[2].host, "::1");
  EXPECT_EQ((*ok)[3].host, "::1");
  // A target's host and port become part of a bash command line, so shell characters, blanks and a
  // leading dash are refused here, before any check sees them. Ports must lie in 1 to 65535, which
  // rules out 0 and 99999.
  for (const char* bad : {"a.example/25;id", "$(id)", "-x", "mx:0", "mx:99999", "mx example", "", "[::1", "a b:25"})
    EXPECT_FALSE(parse_probe_targets(bad)) << bad;
}

TEST(Preflight, ReverseDns) {
  struct Case {
    std::string what, route;
    std::optional<std::string> host;
    std::function<void(Scripted&)> script;
    Level level;
    std::string detail;
  };
  // The address comes from the route answers below; one try of three seconds keeps a dead name
  // server from stalling the run.
  const std::string dig = "dig +short +time=3 +tries=1 -x 203.0.113.7";
  const Case cases[] = {
      {"matching name with a final dot", "1.1.1.1 via 203.0.113.1 dev eth0 src 203.0.113.7 uid 0", "mail.example.com",
       [&](Scripted& r) {
         r.on(kHaveDig, 0);
         // dig prints the name fully qualified with a final dot, which is removed before the
         // comparison with the mail hostname.
         r.on(dig, 0, "mail.example.com.\n");
       },
       Level::Pass, "PTR of 203.0.113.7 is mail.example.com — matches the mail hostname."},
      {"case differs", "src 203.0.113.7", "mail.example.com",
       [&](Scripted& r) {
         r.on(kHaveDig, 0);
         r.on(dig, 0, "Mail.Example.com.\n");
       },
       Level::Warn, "PTR of 203.0.113.7 is \"Mail.Example.com\", but mail will announce \"mail.example.com\".\n"},
      {"generic name", "src 203.0.113.7", "mail.example.com",
       [&](Scripted& r) {
         r.on(kHaveDig, 0);
         r.on(dig, 0, "ip-203-0-113-7.eu.provider.net.\n");
       },
       Level::Warn, "PTR of 203.0.113.7 is \"ip-203-0-113-7.eu.provider.net\", but mail will announce "
                    "\"mail.example.com\". That looks like a provider-generic name.\n"},
      {"dig answers nothing: no getent", "src 203.0.113.7", std::nullopt,
       [&](Scripted& r) {
         r.on(kHaveDig, 0);
         r.on(dig, 0, "");
         // An empty reply from dig is an answer: there is no PTR record. getent can also read
         // /etc/hosts, so asking it next could turn a missing record into a name; this script
         // would expose that.
         r.on("getent hosts 203.0.113.7", 0, "203.0.113.7 wrong.example\n");
       },
       Level::Warn, "203.0.113.7 has NO PTR record."},
      {"getent without dig", "src 203.0.113.7", std::nullopt,
       [&](Scripted& r) { r.on("getent hosts 203.0.113.7", 0, "203.0.113.7 host.example\n"); }, Level::Pass,
       "PTR of 203.0.113.7 is host.example."},
      {"carrier-grade NAT", "src 100.100.1.1", std::nullopt, [](Scripted&) {}, Level::Warn,
       "this host's route source is 100.100.1.1, a private address (NAT)."},
      {"no route", "", std::nullopt, [](Scripted&) {}, Level::Warn,
       "could not determine this host's default-route source address"},
      {"a source that is not an address", "src -oProxyCommand=x", std::nullopt, [](Scripted&) {}, Level::Warn,
       "could not determine this host's default-route source address"},
  };
  for (const Case& c : cases) {
    Scripted r;
    // A case without a route leaves the command unscripted, so the check sees a command that
    // cannot start rather than one with empty output.
    if (!c.route.empty()) r.on(kRoute, 0, c.route + "\n");
    c.script(r);
    const auto row = check_ptr(r, c.host, std::nullopt);
    EXPECT_EQ(row.level, c.level) << c.what;
    EXPECT_TRUE(row.detail.starts_with(c.detail)) << c.what << ": " << row.detail;
    if (c.what == "dig answers nothing: no getent") {
      EXPECT_FALSE(r.did("getent"));
    }
  }
  // 100.200.1.1 is outside 100.64.0.0/10 and is looked up; a named server is
  // the only one asked.
  Scripted named;
  named.on(kRoute, 0, "src 100.200.1.1\n");
  named.on("dig +short +time=3 +tries=1 @127.0.0.1 -p 5353 -x 100.200.1.1", 9);
  const auto row = check_ptr(named, std::nullopt, std::string("127.0.0.1:5353"));
  EXPECT_TRUE(row.detail.starts_with("could not ask 127.0.0.1:5353 for the PTR of 100.200.1.1 (`dig +short")) << row.detail;
  EXPECT_FALSE(named.did("getent"));
  // The same question now succeeds with a blank line. That means no record, unlike the failed call
  // above, which only means the server could not be asked.
  named.on("dig +short +time=3 +tries=1 @127.0.0.1 -p 5353 -x 100.200.1.1", 0, "\n");
  EXPECT_TRUE(check_ptr(named, std::nullopt, std::string("127.0.0.1:5353")).detail.starts_with("100.200.1.1 has NO PTR record."));
  EXPECT_FALSE(named.did("getent"));
}

TEST(Preflight, ReachSudoAndClock) {
  Scripted r;
  // Exit 0 is not enough for check_reach. An SSH account with a forced command runs that instead
  // and still exits 0, so the marker text has to come back.
  r.on("echo quorvel-reach-ok", 0, "forced command\n");
  r.on("sudo -n true", 1, "", "sudo: a password is required\n");
  // A blank answer is neither yes nor no, so the row says it cannot tell instead of calling the
  // clock unsynchronised.
  r.on("timedatectl show --property=NTPSynchronized --value", 0, "\n");
  auto reach = check_reach(r);
  EXPECT_EQ(reach.level, Level::Fail);
  EXPECT_TRUE(reach.detail.starts_with("SSH reached something but the probe failed (exit 0): forced command\n"));
  EXPECT_TRUE(check_sudo(r).detail.starts_with("`sudo -n true` failed: sudo: a password is required\n"));
  EXPECT_EQ(check_clock(r).detail, "timedatectl answered \"\" — cannot tell.");
  r.on("timedatectl show --property=NTPSynchronized --value", 0, "no\n");
  EXPECT_TRUE(check_clock(r).detail.ends_with("`timedatectl set-ntp true` (it needs an NTP client: `apt install "
                                              "systemd-timesyncd`, or chrony; without one timedatectl answers \"NTP "
                                              "not supported\")."));
  r.on("echo quorvel-reach-ok", 0, "quorvel-reach-ok\n");
  // The host part of this sentence is the runner's place().
  EXPECT_EQ(check_reach(r).detail, "SSH answers on test (192.0.2.9) (key auth, no prompts).");
}

TEST(Preflight, Resolver) {
  Scripted r;
  r.on("cat /etc/resolv.conf", 1, "", "cat: /etc/resolv.conf: No such file or directory\n");
  auto row = check_resolver(r);
  EXPECT_EQ(row.level, Level::Fail);
  EXPECT_TRUE(row.detail.starts_with("/etc/resolv.conf cannot be read (cat: /etc/resolv.conf: No such file or "
                                     "directory). mirvakd looks names up through it"))
      << row.detail;
  // None of these lines counts: a comment, a search list, and a keyword that merely begins with
  // nameserver. The file is readable, so the row warns rather than refuses.
  r.on("cat /etc/resolv.conf", 0, "# nothing here\nsearch example.org\nnameserverx 1.2.3.4\n");
  EXPECT_EQ(check_resolver(r).level, Level::Warn);
  // Leading blanks and a tab after the keyword are both accepted, which gives the count of two.
  r.on("cat /etc/resolv.conf", 0, "search example.org\n  nameserver 127.0.0.53\nnameserver\t192.0.2.53\n");
  row = check_resolver(r);
  EXPECT_EQ(row.level, Level::Pass);
  EXPECT_EQ(row.detail, "/etc/resolv.conf names 2 name server(s) for mirvakd's look-ups.");
}

TEST(Fleet, PortsAndScopePerRole) {
  using plan::Preset;
  using plan::Role;
  // The ports of a host's roles are merged into one ascending list.
  EXPECT_EQ(fleet::ports_for(Preset::Standard, {Role::Edge, Role::Cell}),
            (std::vector<std::uint16_t>{25, 80, 110, 143, 443, 465, 587, 993, 995, 4190, 4222, 6379, 8080, 9464}));
  EXPECT_EQ(fleet::ports_for(Preset::Standard, {Role::Fdb, Role::Blob}), (std::vector<std::uint16_t>{4500, 9000, 9001}));
  // A role without listening ports gives an empty list, which check_ports accepts and passes.
  EXPECT_EQ(fleet::ports_for(Preset::Small, {Role::Backup}), (std::vector<std::uint16_t>{}));
  plan::Plan p;
  p.preset = Preset::Small;
  p.mail_hostname = "mail.example.com";
  p.data_root = "/var/lib/quorvel";
  plan::HostSpec cell{"m1", "192.0.2.1", "ubuntu", std::nullopt, std::nullopt, {Role::Cell}, 1};
  auto s = fleet::scope_for(p, cell);
  EXPECT_TRUE(s.mta_check);
  EXPECT_FALSE(s.edge_checks);
  // The plan's data_root is /var/lib/quorvel, yet the disk check of this cell host is pointed at
  // /data.
  EXPECT_EQ(s.data_path, "/data");
  EXPECT_EQ(s.needed_by, "the cell role(s)");
  p.preset = Preset::Standard;
  // Preset and roles change together here, and the edge role brings the edge checks in. Role names
  // are joined with + in the order given.
  cell.roles = {Role::Edge, Role::Cell};
  s = fleet::scope_for(p, cell);
  EXPECT_TRUE(s.mta_check && s.edge_checks);
  EXPECT_EQ(s.needed_by, "the edge+cell role(s)");
}

TEST(Fleet, RenderedVerdicts) {
  fleet::FleetReport empty;
  std::ostringstream text, json;
  ASSERT_TRUE(empty.render_text(text));
  // A fleet without hosts counts as ok, in the text and in the JSON alike.
  EXPECT_EQ(text.str(), "fleet verdict: ok (0 host(s))\n");
  ASSERT_TRUE(empty.render_json(json));
  EXPECT_EQ(json.str(), "{\n  \"hosts\": [],\n  \"ok\": true\n}\n");
  fleet::FleetReport two;
  for (const char* name : {"a", "b", "c"}) {
    fleet::HostReport h{name, "192.0.2.1", {}};
    // The label is set on each report by hand because the rendered row prints it in place of the
    // level, as in "[REFUSE] reach".
    h.report.fail_label = "REFUSE";
    // The name is turned into a string first, since == on two char pointers would compare
    // addresses. Hosts a and c fail and b passes, so the verdict must read 2 of 3 and list a and c
    // in host order.
    h.report.checks.push_back({"reach", std::string(name) == "b" ? Level::Pass : Level::Fail, "x"});
    two.hosts.push_back(h);
  }
  std::ostringstream t2;
  ASSERT_TRUE(two.render_text(t2));
  EXPECT_TRUE(t2.str().starts_with("==== a (192.0.2.1) ====\n\n[REFUSE] reach\n"));
  EXPECT_TRUE(t2.str().ends_with("fleet verdict: refuse — 2 of 3 host(s) refused (a, c); every refusal names its fix "
                                 "beside it, and the install stops on any one of them.\n"));
}

}  // namespace
}  // namespace mirvak::quorvel::preflight
