/*
 * Drives quorvel's option parser, command dispatch, file readers and interview in process, and
 * compares the exact text and status that come back. Commands go through run, which puts string
 * streams in place of the standard ones; the interview gets its typed answers as one string, a
 * line per question, so the order of the answers must follow the order of the questions. Most
 * refusals are held in tables whose expected text is matched whole, which means that a reworded
 * message has to be changed here too. Some tests also touch the machine: they read fixed paths,
 * write to a scratch directory and set an environment variable.
 */
#include "quorvel/cli.hpp"
#include "quorvel/dnscheck.hpp"
#include "quorvel/doctor.hpp"
#include "quorvel/interview.hpp"

#include "core/json.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace mirvak::quorvel {
namespace {

// The parser is told which options the command at hand takes, so one option can be valid for one
// command and unknown to another. The refusal repeats that list in the order it was given.
TEST(Cli, ParseFlags) {
  const std::vector<std::string_view> install = {"--plan", "--dry-run", "--yes", "--payload"};
  auto f = cli::parse_flags({"--plan", "a.json", "--yes", "--plan", "b.json", "--yes"}, install);
  // ASSERT rather than EXPECT: the lines below read through f, which is undefined when it holds an
  // error.
  ASSERT_TRUE(f);
  // An option given twice is no error: the later value wins, so a.json is replaced by b.json, and
  // a repeated switch simply stays on.
  EXPECT_EQ(f->plan, "b.json");
  EXPECT_TRUE(f->yes);
  EXPECT_FALSE(f->dry_run);
  // An option that needs a value takes the next word whatever it looks like, so here "--yes"
  // becomes the plan's name and not the switch.
  EXPECT_EQ(cli::parse_flags({"--plan", "--yes"}, install)->plan, "--yes");
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // The four ways to be refused: a value missing at the end of the line, the --name=value form
  // (which is not split at the equals sign), a bare word, and an option that Flags has but this
  // command does not take.
  const Case cases[] = {
      {{"--plan"}, "--plan needs a value"},
      {{"--plan=a.json"}, "unknown argument \"--plan=a.json\" here (this command takes: --plan --dry-run --yes --payload)"},
      {{"extra"}, "unknown argument \"extra\" here (this command takes: --plan --dry-run --yes --payload)"},
      {{"--json"}, "unknown argument \"--json\" here (this command takes: --plan --dry-run --yes --payload)"},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::parse_flags(c.words, install).error(), c.error);
  // No words and no allowed options is a success with every default, not an error.
  EXPECT_TRUE(cli::parse_flags({}, {}));
}

// What one command left behind. The two streams are kept apart because the cases check which of
// them a message or the help text went to.
struct CliRun {
  int status;
  std::string out, err;
};

// The default input is empty, so a command that reads standard input meets its end at once instead
// of waiting.
CliRun run(std::vector<std::string> args, std::string input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  // Io holds references, so the streams have to outlive the call; their text is copied out only
  // after real_main has returned.
  cli::Io io{in, out, err, false};
  const int status = cli::real_main(args, io);
  return {status, out.str(), err.str()};
}

TEST(Cli, DispatchAndStatuses) {
  const std::string help = cli::help_text();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // A message followed by two line feeds comes with the help text on standard output; one line
  // feed means the message stands alone, as for a bad --timeout, which still ends in 2. The
  // add-cell rows also fix the order of the checks: --apply with --dry-run is refused before the
  // missing --plan is noticed. An MX preference has 16 bits, so 70000 is over its limit of 65535.
  // The last row holds only on a machine whose /etc/quorvel/admin.env carries no credential.
  const Case cases[] = {
      {{}, 2, help, ""},
      {{"help", "extra"}, 0, help, ""},
      {{"--version"}, 0, "quorvel 0.1.0 (plan_version 2)\n", ""},
      {{"--plan", "x", "install"}, 2, help, "unknown command \"--plan\"\n\n"},
      {{"Help"}, 2, help, "unknown command \"Help\"\n\n"},
      {{"doctor", "--plan", "p.json"}, 2, help, "unknown argument \"--plan\" here (this command takes: --env --json)\n\n"},
      {{"upgrade", "--version"}, 2, help, "--version needs a value\n\n"},
      {{"plan"}, 2, help, "plan takes one of: new, show, validate\n\n"},
      {{"plan", "list"}, 2, help, "plan takes one of: new, show, validate\n\n"},
      {{"plan", "show"}, 2, help, "plan show needs --plan FILE\n\n"},
      {{"plan", "show", "--out", "x"}, 2, help, "unknown argument \"--out\" here (this command takes: --plan)\n\n"},
      {{"add-cell", "--apply", "--dry-run"}, 2, help,
       "--apply and --dry-run together contradict each other; dry-run is the DEFAULT, so drop both to review and "
       "pass --apply alone to execute\n\n"},
      {{"add-cell", "--plan", "p"}, 2, help, "add-cell needs --cell-id ID (the new cell's identity, e.g. cell-b)\n\n"},
      {{"add-cell", "--plan", "p", "--cell-id", "c", "--host", "h", "--address", "a", "--ssh-user", "u",
        "--public-hostname", "x.example.net", "--mx-pref", "70000"},
       2, help, "--mx-pref takes a number (an MX preference), not \"70000\"\n\n"},
      {{"dns-check"}, 2, help, "dns-check needs --domain DOMAIN\n\n"},
      {{"dns-check", "--domain", "Example.com"}, 1, "",
       "--domain \"Example.com\": label \"Example\" has characters outside a-z, 0-9 and hyphen (use lowercase; IDN "
       "goes in as punycode)\n"},
      {{"dns-check", "--domain", "example.com", "--timeout", "0"}, 2, "",
       "--timeout takes minutes (a positive integer), not \"0\"\n"},
      {{"dns-check", "--domain", "example.com", "--timeout", "1.5"}, 2, "",
       "--timeout takes minutes (a positive integer), not \"1.5\"\n"},
      {{"dns-check", "--domain", "example.com", "--timeout", ""}, 2, "",
       "--timeout takes minutes (a positive integer), not \"\"\n"},
      {{"dns-check", "--domain", "example.com", "--env", "/nonexistent/env"}, 1, "",
       "no admin API credential found: neither /nonexistent/env nor /etc/quorvel/admin.env carries "
       "MIRVAK_ADMIN_CLIENT_ID/SECRET. Run this ON the mail host (the install minted the credential there), or pass "
       "--env FILE. Note the files are root-readable (0640) — run with sudo, or a missing-file refusal here may "
       "really be a permissions one.\n"},
  };
  for (const Case& c : cases) {
    const CliRun r = run(c.args);
    // Adds the command and its error text to a failure, to tell the rows apart. The row without
    // arguments has no first word to read, hence the test for empty.
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]) << " " << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}

// Both refusals end in 1 and not 2: the command line is right, it is the plan that cannot be used.
// The system's own reason is passed on, so a directory is named as one and not taken for an empty
// plan.
TEST(Cli, PlanValidateAndLoadRefusals) {
  const CliRun missing = run({"plan", "validate", "--plan", "/nonexistent/p.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "cannot read plan /nonexistent/p.json: No such file or directory\n");
  const CliRun dir = run({"plan", "validate", "--plan", "/"});
  EXPECT_EQ(dir.status, 1);
  EXPECT_EQ(dir.err, "cannot read plan /: Is a directory\n");
}

TEST(Readers, EnvFileAndDialable) {
  // One text holds the awkward cases together: a comment, a blank line, a quoted value before a
  // carriage return, an empty value, and a line without an equals sign, which is dropped. B is set
  // twice, and the later "B = 2 " wins with the spaces around name and value removed.
  const auto env = doctor::parse_env_file(
      "# comment\n\nMIRVAK_SMTP_ADDR=\"0.0.0.0:25\"\r\nexport MIRVAK_POP3_ADDR=x\nMIRVAK_IMAP_ADDR=\nB=1\nB = 2 \n"
      "noequals\nA='x\nQ=\"\n");
  // As the unit gets them: "export" is skipped, a quote left open takes the rest of the file.
  EXPECT_EQ(env, (doctor::EnvMap{{"MIRVAK_SMTP_ADDR", "0.0.0.0:25"}, {"MIRVAK_IMAP_ADDR", ""}, {"B", "2"},
                                 {"A", "x\nQ=\"\n"}}));
  // A listener bound to every address cannot be dialled as written, so the wildcard forms become
  // the IPv4 loopback with the port kept, even for [::]. A specific address or name is returned
  // unchanged, and so is "::", which has no port.
  EXPECT_EQ(doctor::dialable("0.0.0.0:8080"), "127.0.0.1:8080");
  EXPECT_EQ(doctor::dialable("[::]:993"), "127.0.0.1:993");
  EXPECT_EQ(doctor::dialable("*:143"), "127.0.0.1:143");
  EXPECT_EQ(doctor::dialable("[::1]:143"), "[::1]:143");
  EXPECT_EQ(doctor::dialable("mail.example.com:8080"), "mail.example.com:8080");
  EXPECT_EQ(doctor::dialable("::"), "::");
}

TEST(Readers, CredentialFiles) {
  // A private directory of the test's own, removed at its end.
  struct Dir {
    // mkdtemp writes the final name over the X's in the buffer, which is why it gets a mutable
    // string and why path is set only afterwards. If it fails, the constructor throws and the
    // destructor does not run, so nothing is removed under an empty path.
    Dir() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-qv-readers-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      path = tmpl;
    }
    // The error_code form keeps a failed removal from throwing out of a destructor, which would
    // end the whole test program.
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::string path;
  } scratch;
  const std::string& dir = scratch.path;
  const std::string env = dir + "/qv-mirvakd.env", admin = dir + "/qv-admin.env";
  const auto write = [](const std::string& path, const std::string& text) {
    // Opening with "w" truncates, so the second write to env leaves the new id alone in the file,
    // without the address written before.
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  write(admin, "MIRVAK_ADMIN_CLIENT_ID=from-admin\nMIRVAK_ADMIN_CLIENT_SECRET=admin-secret\n");
  write(env, "MIRVAK_JMAP_ADDR=0.0.0.0:8080\n");
  // The server's file has no id here, so the admin file is read as well, and the result carries
  // entries from both.
  auto m = dnscheck::credential_env(env, admin);
  EXPECT_EQ(m.at("MIRVAK_ADMIN_CLIENT_ID"), "from-admin");
  EXPECT_EQ(m.at("MIRVAK_JMAP_ADDR"), "0.0.0.0:8080");
  // With the id in the server's file, the admin file is not consulted at all.
  write(env, "MIRVAK_ADMIN_CLIENT_ID=from-env\n");
  m = dnscheck::credential_env(env, admin);
  EXPECT_EQ(m.at("MIRVAK_ADMIN_CLIENT_ID"), "from-env");
  // The secret must be absent, or the id of one file would be paired with the secret of the other.
  EXPECT_FALSE(m.contains("MIRVAK_ADMIN_CLIENT_SECRET"));
  // Two missing files give an empty map rather than an error; telling the user is left to the
  // caller.
  EXPECT_TRUE(dnscheck::credential_env(dir + "/none", dir + "/none2").empty());
}

TEST(Readers, DnsRecords) {
  auto v = core::parse_json_strict(
      R"([{"recordType":"MX","name":"example.com.","value":"10 mail.example.com.","purpose":"mail","checked":true,"verified":false,"extra":1},
          {"recordType":"SRV","name":"_imaps._tcp.example.com.","value":"0 1 993 mail.example.com.","checked":false}])");
  ASSERT_TRUE(v);
  // The first row carries an unknown member, which is ignored; the second leaves out purpose and
  // verified, which take their defaults.
  auto rows = dnscheck::parse_records(*v);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  // Checked but not verified is what pending means for an ordinary record.
  EXPECT_TRUE((*rows)[0].pending());
  EXPECT_EQ((*rows)[1].purpose, "");
  std::ostringstream out;
  dnscheck::render_rows(*rows, out);
  EXPECT_EQ(out.str(),
            "--- 1 of 2 (mail) ---\n  type:   MX\n  name:   example.com.\n  value:  10 mail.example.com.\n  status: not "
            "seen yet\n\n--- 2 of 2 () ---\n  type:   SRV\n  name:   _imaps._tcp.example.com.\n  value:  0 1 993 "
            "mail.example.com.\n  status: not checked (publish it; the platform does not probe this type)\n\n");
  // A DKIM key of the domain is probed, whatever the server's `checked`
  // says of a look-up that got no answer: it stays to verify, and only its
  // own p= verifies it; the placeholder of a key that cannot be shown is not.
  auto keys = core::parse_json_strict(
      R"([{"recordType":"TXT","name":"qvl1._domainkey.example.com","value":"v=DKIM1; k=rsa; p=AAA","purpose":"dkim","checked":false,"verified":false},
          {"recordType":"TXT","name":"qk2._domainkey.example.com","value":"v=DKIM1; k=rsa; p=BBB","purpose":"dkim","checked":true,"verified":false},
          {"recordType":"TXT","name":"qk3._domainkey.example.com","value":"v=DKIM1; k=rsa; p=CCC","purpose":"dkim","checked":true,"verified":true},
          {"recordType":"TXT","name":"qk1._domainkey.example.com","value":"","purpose":"dkim","checked":false,"verified":false}])");
  ASSERT_TRUE(keys);
  auto dkim = dnscheck::parse_records(*keys);
  ASSERT_TRUE(dkim) << dkim.error();
  EXPECT_TRUE((*dkim)[0].pending());
  EXPECT_TRUE((*dkim)[1].pending());
  EXPECT_FALSE((*dkim)[2].pending());
  // A row with an empty value has nothing to compare with public DNS, so it counts neither as
  // pending nor as probed.
  EXPECT_FALSE((*dkim)[3].pending() || (*dkim)[3].probed());
  std::ostringstream shown;
  dnscheck::render_rows(*dkim, shown);
  EXPECT_NE(shown.str().find("  status: not seen yet: the platform's look-up of it got no answer (it verifies only a "
                             "record whose p= is this key's)\n"),
            std::string::npos);
  EXPECT_NE(shown.str().find("  status: not seen yet: no record there holds this key's p= (a mistyped or another key "
                             "does not verify)\n"),
            std::string::npos);
  EXPECT_NE(shown.str().find("  status: VERIFIED — seen in public DNS with this key's p=\n"), std::string::npos);
  struct Case {
    std::string json, error;
  };
  // A member of the wrong type is refused like an absent one: the number 5 as a value gives
  // "record without value".
  const Case cases[] = {
      {R"({"type":"problem"})", R"(dns-records answered non-array: {"type":"problem"})"},
      {R"([{"name":"a","value":"b"}])", "record without recordType"},
      {R"([{"recordType":"A","value":"b"}])", "record without name"},
      {R"([{"recordType":"A","name":"a","value":5}])", "record without value"},
  };
  for (const Case& c : cases) EXPECT_EQ(dnscheck::parse_records(*core::parse_json_strict(c.json)).error(), c.error);
  // The answer quoted in the message is cut to 200 characters: this object is 508 long (6 before
  // the x's, 500 of them, 2 after).
  auto big = core::parse_json_strict("{\"k\":\"" + std::string(500, 'x') + "\"}");
  EXPECT_EQ(dnscheck::parse_records(*big).error().size(), std::string("dns-records answered non-array: ").size() + 200);
}

TEST(Interview, DefaultsAndRefusals) {
  // Enter on every question with a default; a blank domain is refused first.
  ::setenv("QUORVEL_PUBLIC_IPV4_PROBE", "off", 1);
  std::istringstream in("\n\nexample.com\n\n\n\n\n\n\n\n\n");
  std::ostringstream out;
  auto p = interview::run_interview(in, out);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->preset, plan::Preset::Solo);
  EXPECT_EQ(p->mail_hostname, "mail.example.com");
  EXPECT_EQ(p->ehlo_name, "mail.example.com");
  EXPECT_EQ(p->acme_contact, "postmaster@example.com");
  EXPECT_EQ(p->admin_address, "admin@example.com");
  EXPECT_EQ(p->data_root, "/var/lib/quorvel");
  // The plan carries its derived values along, and they must equal what deriving them afresh
  // gives.
  EXPECT_TRUE(p->derived && *p->derived == p->derive());
  EXPECT_NE(out.str().find("   \"\": empty\n"), std::string::npos);
  // The store's default follows what is installed; either way the bodies go with it.
  ASSERT_TRUE(p->store && p->blobs);
  // Compares two truth values, so it holds when both are true or both false; the test therefore
  // passes whichever store the machine makes the default.
  EXPECT_EQ(*p->store == plan::Store::Embedded, *p->blobs == plan::Blobs::Files);
  EXPECT_FALSE(p->public_ipv4);

  std::istringstream in2("SOLO\n4\n1\nexample.com\n\n\n\n3\n2\npostmaster\nme@other.example\nme\nops\nvar/mail\n/srv/mail\n3\nembedded\n127.0.0.1\n198.51.100.7\n");
  std::ostringstream out2;
  auto q = interview::run_interview(in2, out2);
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->dns_mode, plan::DnsMode::MirvakHosted);
  EXPECT_EQ(q->admin_address, "ops@example.com");
  EXPECT_EQ(q->data_root, "/srv/mail");
  EXPECT_EQ(q->store, plan::Store::Embedded);
  EXPECT_EQ(q->blobs, plan::Blobs::Files);
  EXPECT_EQ(q->public_ipv4, "198.51.100.7");
  EXPECT_NE(out2.str().find("   \"127.0.0.1\": is not an address the world can reach"), std::string::npos);
  const std::string t = out2.str();
  EXPECT_NE(t.find("   \"SOLO\" is not one of the options — enter 1, 2 or 3.\n"), std::string::npos);
  EXPECT_NE(t.find("   Multi-cell arrives with P3"), std::string::npos);
  EXPECT_NE(t.find("   \"3\" is not one of the options — enter 1 or 2.\n"), std::string::npos);
  EXPECT_NE(t.find("   postmaster@ is a role mailbox"), std::string::npos);
  EXPECT_NE(t.find("   me@ is made by the server's first start without a password"), std::string::npos);
  EXPECT_NE(t.find("   \"me@other.example\" is not on example.com"), std::string::npos);
  EXPECT_NE(t.find("   An absolute path, please"), std::string::npos);

  // The end of the input is not the same as Enter: defaults are not filled in for the questions
  // left, the interview stops with an error.
  std::istringstream cut("1\n");
  std::ostringstream out3;
  EXPECT_EQ(interview::run_interview(cut, out3).error(), "input ended mid-interview (EOF) — nothing was written");

  // Role names ignore case and surrounding spaces, and a repeated one is dropped; the order of
  // first mention stays.
  EXPECT_EQ(*interview::parse_roles("Edge, cell, edge"), (std::vector<plan::Role>{plan::Role::Edge, plan::Role::Cell}));
  EXPECT_EQ(*interview::parse_roles("observability"), std::vector<plan::Role>{plan::Role::Obs});
  EXPECT_EQ(interview::parse_roles("db").error(), "\"db\" is not a role (edge, cell, fdb, blob, obs, backup)");
}

TEST(Interview, HostLists) {
  // A small mail host: name, address, user, key, port, roles, data disks; then done.
  std::istringstream in("2\nmail\nops@10.0.0.1\n10.0.0.1\nops\n~/.ssh/k\n0\n2222\ndb\n\n0\n2\n\nexample.com\n\n\n\n\n\n\n");
  std::ostringstream out;
  auto p = interview::run_interview(in, out);
  ASSERT_TRUE(p) << p.error() << out.str();
  ASSERT_EQ(p->hosts.size(), 1u);
  const plan::HostSpec& h = p->hosts[0];
  EXPECT_EQ(h.address, "10.0.0.1");
  EXPECT_EQ(h.ssh_port, 2222);
  // The key's path is kept as typed; the tilde is not expanded in the plan.
  EXPECT_EQ(h.ssh_key_file, "~/.ssh/k");
  EXPECT_EQ(h.data_disks, 2u);
  EXPECT_EQ(h.roles, (std::vector<plan::Role>{plan::Role::Edge, plan::Role::Cell}));
  EXPECT_NE(out.str().find("   a port is 1-65535.\n"), std::string::npos);
  EXPECT_NE(out.str().find("   a count of at least 1.\n"), std::string::npos);

  // Three standard lists with two fdb hosts each: the interview gives up.
  std::string lists = "3\n";
  // Each pass types the hosts e, f1 and f2 with Enter on their other questions, and one more empty
  // line to end the list.
  for (int i = 0; i < 3; ++i) lists += "e\n10.0.0.1\n\n\n\n\nf1\n10.0.0.2\n\n\n\n\nf2\n10.0.0.3\n\n\n\n\n\n";
  std::istringstream in2(lists);
  std::ostringstream out2;
  EXPECT_EQ(interview::run_interview(in2, out2).error(),
            "three host lists in a row did not fit the preset — the refusals above say what each needs. Nothing was "
            "written.");
  // The reasons are printed as a list is refused; the returned error only points back to them.
  EXPECT_NE(out2.str().find("   This host list does not fit the preset:\n     - 2 fdb host(s)"), std::string::npos);
}

}  // namespace
}  // namespace mirvak::quorvel
