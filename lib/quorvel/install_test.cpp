/*
 * Pins the exact text that the install code renders (environment files, systemd units, the closing
 * summary) by searching the output for fragments, and checks two helpers and the step table. Most
 * cases feed the same plan from solo() to a renderer, so paths such as /srv/mail/minio trace back
 * to its fields. A needle that starts and ends with a line feed pins one whole line, and a needle
 * spanning several lines pins their order too. One case opens a real loopback socket.
 */
#include "quorvel/install.hpp"

#include "quorvel/report.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace mirvak::quorvel::install {
namespace {

// The three mail names differ on purpose: a renderer that put mail_hostname where ehlo_name
// belongs would fail a test. Fields not set here keep Plan's defaults, and a test that needs
// another value sets it on its own copy.
plan::Plan solo() {
  plan::Plan p;
  p.mail_domain = "example.com";
  p.mail_hostname = "mail.example.com";
  p.ehlo_name = "mx-out.example.com";
  p.acme_contact = "postmaster@example.com";
  p.admin_address = "admin@example.com";
  p.data_root = "/srv/mail";
  return p;
}

TEST(InstallFiles, ServerEnvironmentCarriesThePlanAndTheSecretMarker) {
  const std::string t = render_mirvakd_env(solo());
  for (const char* line :
       {"MIRVAK_SMTP_ADDR=0.0.0.0:25\n", "MIRVAK_SUBMISSION_ADDR=0.0.0.0:587\n",
        "MIRVAK_SUBMISSIONS_ADDR=0.0.0.0:465\n", "MIRVAK_IMAP_ADDR=127.0.0.1:143\n", "MIRVAK_IMAPS_ADDR=0.0.0.0:993\n",
        "MIRVAK_POP3_ADDR=127.0.0.1:1110\n", "MIRVAK_POP3S_ADDR=0.0.0.0:995\n",
        "MIRVAK_MANAGESIEVE_ADDR=0.0.0.0:4190\n", "MIRVAK_JMAP_ADDR=127.0.0.1:8080\n",
        "MIRVAK_METRICS_ADDR=127.0.0.1:9464\n", "MIRVAK_HOSTNAME=mail.example.com\n",
        "MIRVAK_HELO=mx-out.example.com\n", "MIRVAK_DKIM_DOMAIN=example.com\n", "MIRVAK_S3_SECRET_KEY=__S3_SECRET__\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line;
  EXPECT_TRUE(t.starts_with("# Written by `quorvel install` from quorvel.plan.json. Edit and `systemctl\n"));
  EXPECT_TRUE(t.ends_with("MIRVAK_LIMIT_RCPT_FAILS=10\n"));
}

TEST(InstallFiles, ServerEnvironmentAndUnitNameTheStore) {
  // On the local cluster: the cluster file, and the unit waits for it.
  const std::string on_cluster = render_mirvakd_env(solo(), ServerStore::Cluster);
  // The leading line feed rules out a commented line such as "# MIRVAK_FDB_CLUSTER_FILE=".
  EXPECT_NE(on_cluster.find("\nMIRVAK_FDB_CLUSTER_FILE=/etc/foundationdb/fdb.cluster\n"), std::string::npos);
  EXPECT_NE(on_cluster.find("\nMIRVAK_DATA_DIR=/var/lib/quorvel/data\n"), std::string::npos);
  // Fixes the default of the second parameter: a call without a store must render the same text as
  // ServerStore::Cluster.
  EXPECT_EQ(render_mirvakd_env(solo()), on_cluster);
  const std::string unit = mirvakd_unit_text("/usr/bin/mirvakd", ServerStore::Cluster, {"mirvakd-smtp.socket"});
  EXPECT_NE(unit.find("\nAssertPathExists=/etc/foundationdb/fdb.cluster\n"), std::string::npos);
  // The cluster directory is writable because the FoundationDB client rewrites the cluster file
  // when the coordinators change.
  EXPECT_NE(unit.find("\nReadWritePaths=/var/lib/quorvel /etc/quorvel/tls /etc/foundationdb\n"), std::string::npos);
  // Without a cluster: the embedded store in the unit's state directory, no cluster named anywhere.
  const std::string embedded = render_mirvakd_env(solo(), ServerStore::Embedded);
  // The needle has no "=" and no value, so even a comment that mentions the variable fails.
  EXPECT_EQ(embedded.find("MIRVAK_FDB_CLUSTER_FILE"), std::string::npos);
  EXPECT_NE(embedded.find("\nMIRVAK_DATA_DIR=/var/lib/quorvel/data\n"), std::string::npos);
  const std::string plain = mirvakd_unit_text("/usr/bin/mirvakd", ServerStore::Embedded, {"mirvakd-smtp.socket"});
  EXPECT_EQ(plain.find("foundationdb"), std::string::npos);
  // The path list must end after the tls directory, and StateDirectory=quorvel must follow. With
  // it systemd creates /var/lib/quorvel before the program starts.
  EXPECT_NE(plain.find("\nReadWritePaths=/var/lib/quorvel /etc/quorvel/tls\nStateDirectory=quorvel\n"),
            std::string::npos);
  EXPECT_NE(plain.find("\nExecStart=/usr/bin/mirvakd\n"), std::string::npos);
}

TEST(InstallFiles, UnitsAreSandboxedAndAConfigurationErrorIsNotRestarted) {
  // The service writes none of /etc/quorvel but its certificate directory; a refused configuration (exit 78)
  // ends in the failed state, other failures are retried with no start limit (one would fail the socket unit and
  // close the ports); a removed program is skipped.
  const std::string unit = mirvakd_unit_text("/usr/bin/mirvakd", ServerStore::Embedded, {"mirvakd-smtp.socket"});
  // An interval of 0 turns start limiting off, so a burst value would have no effect and must not
  // appear.
  EXPECT_EQ(unit.find("StartLimitBurst"), std::string::npos);
  for (const char* line :
       {"\nConditionFileIsExecutable=/usr/bin/mirvakd\n", "\nStartLimitIntervalSec=0\n", "\nRestart=on-failure\n",
        "\nRestartPreventExitStatus=78\n", "\nPrivateTmp=true\n", "\nSystemCallFilter=@system-service\n",
        "\nMemoryDenyWriteExecute=true\n", "\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // Two searches, because a path in a list ends in a space or a line feed. "/etc/quorvel/tls"
  // matches neither, since a slash follows "quorvel".
  EXPECT_EQ(unit.find(" /etc/quorvel "), std::string::npos);
  EXPECT_EQ(unit.find(" /etc/quorvel\n"), std::string::npos);
  const std::string minio = minio_unit_text("/srv/mail");
  // The empty CapabilityBoundingSet= drops every capability; port 9000 is above the privileged
  // range, so MinIO needs none to bind it. $MINIO_VOLUMES stays unexpanded in the unit text, and
  // render_minio_env supplies its value.
  for (const char* line : {"\nReadWritePaths=/srv/mail/minio\n", "\nCapabilityBoundingSet=\n",
                           "\nProtectSystem=strict\n", "\nSystemCallFilter=@system-service\n",
                           "\nExecStart=/usr/local/bin/quorvel-minio server --address 127.0.0.1:9000 $MINIO_VOLUMES\n"})
    EXPECT_NE(minio.find(line), std::string::npos) << line;
  // The certificate the environment names is in the directory the service may write.
  const std::string env = render_mirvakd_env(solo(), ServerStore::Embedded);
  EXPECT_NE(env.find("\nMIRVAK_TLS_CERT=/etc/quorvel/tls/tls.crt\nMIRVAK_TLS_KEY=/etc/quorvel/tls/tls.key\n"),
            std::string::npos);
}

TEST(InstallFiles, EachListenerHasASocketUnitAndTheHolderGoesWithThemAndHasNoStartLimit) {
  // A connection while the server is down starts the holder, which stays active: it stops (or fails) with any of
  // the socket units, so that they can start again, and a start limit of its own cannot fail them. The server
  // requires and takes every socket unit's socket; each unit holds one listener's address.
  const std::vector<std::string> names = {"mirvakd-smtp.socket", "mirvakd-jmap.socket"};
  const std::string holder = mirvakd_socket_holder_text(names);
  // RemainAfterExit=yes keeps the holder active after /bin/true exits. Without it the holder would
  // go inactive at once, and a connection still waiting on a socket would start it again and
  // again.
  for (const char* line : {"\nBindsTo=mirvakd-smtp.socket mirvakd-jmap.socket\nAfter=mirvakd-smtp.socket "
                           "mirvakd-jmap.socket\nStartLimitIntervalSec=0\n",
                           "\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/true\n"})
    EXPECT_NE(holder.find(line), std::string::npos) << line;
  const std::string unit = mirvakd_unit_text("/usr/bin/mirvakd", ServerStore::Embedded, names);
  // The socket units name mirvakd-sockets.service in Service=, so the server does not inherit
  // their descriptors by default. The Sockets= line is what hands them over.
  for (const char* line : {"\nRequires=mirvakd-smtp.socket mirvakd-jmap.socket\nAfter=mirvakd-smtp.socket "
                           "mirvakd-jmap.socket\n",
                           "\nSockets=mirvakd-smtp.socket mirvakd-jmap.socket\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  const std::string sockets =
      mirvakd_socket_text("/usr/bin/mirvakd", {"MIRVAK_JMAP_ADDR", "mirvakd-jmap.socket", "127.0.0.1:8080"});
  // FreeBind lets the socket bind before its address is configured on an interface.
  EXPECT_NE(sockets.find("\n[Socket]\nListenStream=127.0.0.1:8080\nFreeBind=true\nService=mirvakd-sockets.service\n"),
            std::string::npos)
      << sockets;
  // The order counts: the reload reads the edited unit, the restart binds the new address, and the
  // server starts last because it requires the socket.
  EXPECT_NE(sockets.find("systemctl daemon-reload; systemctl restart mirvakd-jmap.socket; systemctl start mirvakd\n"),
            std::string::npos)
      << sockets;
}

TEST(InstallFiles, CredentialFilesEndWithTheirSecretLine) {
  EXPECT_TRUE(
      render_admin_env("ab12").ends_with("\nMIRVAK_ADMIN_CLIENT_ID=mirvak-ops\nMIRVAK_ADMIN_CLIENT_SECRET=ab12\n"));
  // In this file the volume line comes after the password. Its path must equal the one directory
  // that the MinIO unit may write.
  EXPECT_TRUE(
      render_minio_env("cd34", "/srv/mail").ends_with("MINIO_ROOT_PASSWORD=cd34\nMINIO_VOLUMES=/srv/mail/minio\n"));
}

TEST(InstallFiles, DataDirectoriesAndBackupDestinationFollowTheDataRoot) {
  // The vector comparison also fixes the order: each parent stands before its child, so the
  // directories can be created from first to last.
  EXPECT_EQ(data_dirs(solo()),
            (std::vector<std::string>{"/srv/mail", "/srv/mail/minio", "/srv/mail/backup", "/srv/mail/backup/fdb"}));
  EXPECT_EQ(backup_destination(solo()), "file:///srv/mail/backup/fdb");
  const std::string svc = retention_service_text(backup_destination(solo()));
  EXPECT_NE(svc.find("fdbbackup expire -d file:///srv/mail/backup/fdb --min-restorable-days 7 --force"),
            std::string::npos);
}

TEST(InstallFiles, RetentionShellLineEscapesEveryDollarFromSystemd) {
  // systemd expands $NAME in ExecStart; the shell's own variables must reach bash as written.
  const std::string svc = retention_service_text("file:///d");
  // If the unit had no ExecStart=, find would return npos and substr would throw, so the test
  // cannot pass by scanning nothing.
  const std::string exec = svc.substr(svc.find("ExecStart="));
  for (std::size_t at = exec.find('$'); at != std::string::npos;) {
    // For a dollar at the very end this reads the terminating null, which std::string allows, and
    // the check below then fails.
    const char next = exec[at + 1];
    // "$$" is systemd's escape for one dollar. "$(" and "$?" are accepted because neither begins a
    // variable name.
    EXPECT_TRUE(next == '$' || next == '(' || next == '?') << exec.substr(at, 8);
    // An escaped pair is skipped whole: with "$$" at 10 the search goes on at 12. Otherwise the
    // second dollar would be judged by the letter after it and fail.
    at = exec.find('$', at + (next == '$' ? 2 : 1));
  }
}

TEST(InstallHelpers, LineSafeRefusesLineEnds) {
  // The result tests true when the value is refused, so the good value is the EXPECT_FALSE.
  EXPECT_FALSE(line_safe("v", "mail.example.com"));
  EXPECT_TRUE(line_safe("v", "a\nMIRVAK_SIGNUP=on"));
  EXPECT_TRUE(line_safe("v", "a\rb"));
  // The explicit length keeps the null and the "b" in the view; built from the bare literal, it
  // would stop after "a".
  EXPECT_TRUE(line_safe("v", std::string_view("a\0b", 3)));
}

TEST(InstallHelpers, TcpUpAnswersWhetherSomethingListens) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 from the braces above, so the kernel picks a free port, and getsockname
  // reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The socket holds the port, so no other program can start to listen on it between these checks.
  EXPECT_FALSE(tcp_up(addr));  // bound, not listening
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(tcp_up(addr));
  ::close(fd);
  // Names under .invalid are reserved and never resolve.
  EXPECT_FALSE(tcp_up("name-that-does-not-resolve.invalid:25"));
  EXPECT_FALSE(tcp_up("no-port"));
}

std::string summary(const World& w, bool dry_run) {
  std::ostringstream out;
  EXPECT_TRUE(render_summary(w, dry_run, out));
  return out.str();
}

TEST(InstallSummary, PasswordLineTakesOneOfThreeForms) {
  // Filled by position: the plan, the invite codes, the notes, then the admin password.
  World w{solo(), {}, {}, std::nullopt};
  // Without a password the dry_run flag picks between two texts; once admin_password is set, the
  // real run prints it.
  EXPECT_NE(summary(w, true).find("  admin mailbox password: minted at the real run, printed once there.\n"),
            std::string::npos);
  EXPECT_NE(
      summary(w, false).find("  admin mailbox password: not minted this run (the account already \nexisted). If it "
                             "is lost, set a new one for admin@example.com through the admin\n  API (PUT "
                             "/admin/api/accounts/{id}/password with a ticketRef) — nobody can read it back.\n"),
      std::string::npos);
  w.admin_password = "0123456789abcdef01234567";
  const std::string s = summary(w, false);
  EXPECT_NE(s.find("\n  YOUR ADMIN MAILBOX — admin@example.com\n  password (printed ONCE, stored only as a hash):  "
                   "0123456789abcdef01234567\n"),
            std::string::npos);
  EXPECT_TRUE(s.starts_with(std::string(66, '=') + "\nInstall complete.\n" + std::string(66, '=') + "\n\n"));
}

TEST(InstallSummary, InvitesNotesAndHostedModeLines) {
  World w{solo(), {"code-1", "code-2"}, {"first note", "second note"}, std::nullopt};
  std::string s = summary(w, false);
  EXPECT_NE(s.find("\nINVITES (signup is invite-gated; codes print once, store hashed)\n  code-1\n  code-2\n"),
            std::string::npos);
  EXPECT_TRUE(s.ends_with("\nNOTE: first note\n\nNOTE: second note\n"));
  // The default DNS mode must not print the hosted line; the same World is then switched over and
  // rendered again.
  EXPECT_EQ(s.find("DNS: mirvak-hosted mode is recorded"), std::string::npos);
  w.plan.dns_mode = plan::DnsMode::MirvakHosted;
  s = summary(w, false);
  EXPECT_NE(s.find("  mail.example.com.  A  127.0.0.1   <- this machine's PUBLIC address goes here\n"),
            std::string::npos);
  // The hosted text comes after the instruction to publish records, so that mode adds to the
  // summary and does not replace this part.
  EXPECT_NE(s.find("run it once they are published.\nDNS: mirvak-hosted mode is recorded; "
                   "the authoritative nameserver is\n"),
            std::string::npos);
}

TEST(InstallSteps, TableHasTheFourteenStepsInOrder) {
  std::vector<std::string> names;
  // The groups are joined in this order, so the list below guards the order inside a group as well
  // as between groups.
  for (auto group : {host_steps(), identity_steps(), env_steps(), service_steps(), provision_steps(), backup_steps()})
    for (const auto& s : group) names.emplace_back(s.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"system-user", "data-dirs", "foundationdb", "minio-binary", "minio-credentials",
                                      "minio-service", "dkim-key", "tls-cert", "admin-credentials", "mirvakd-env",
                                      "mirvakd-service", "listeners", "first-boot-provisioning", "backup"}));
}

TEST(InstallSteps, ServerEnvironmentDryRunShowsNoBlankLine) {
  World w{solo(), {}, {}, std::nullopt};
  const auto steps = env_steps();
  // Index 1 is the position within env_steps(), not in the full table; reordering that group
  // breaks this test.
  const engine::Lines lines = steps[1].would(w);
  // Stops here on a short result, so that lines[0] is not read from an empty vector.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "write /etc/quorvel/mirvakd.env (0640 root:mirvak) with:");
  // A line of nothing but the indent counts as blank too: find_first_not_of returns npos for ""
  // and for "  ".
  for (const std::string& l : lines) EXPECT_FALSE(l.find_first_not_of(' ') == std::string::npos) << l;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  MIRVAK_S3_SECRET_KEY=__S3_SECRET__"), lines.end());
}

}  // namespace
}  // namespace mirvak::quorvel::install
