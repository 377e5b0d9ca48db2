/*
 * Exercises the plan from single-value checks through validation, JSON, the derived part and the
 * printed review, comparing mostly user-visible text, so a change of wording or order in the
 * library shows up here. Small builders produce plans that validate cleanly; a test copies one,
 * changes a few fields and calls the method under test. Where a test needs the derived part, it
 * sets the answers first and calls derive() last, because the stored result is a snapshot that
 * validate() compares with a fresh one. The only state kept between calls is the address counter
 * in host(). Nothing here touches the disk or the network.
 */
#include "quorvel/plan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace mirvak::quorvel::plan {
namespace {

// The smallest plan that validate() accepts without a problem, and the base of the other builders.
// Keep it that way: the validation cases list only the problems their own change causes, so a
// fault here would add an extra problem to many of them. The store, blobs, public_ipv4 and derived
// fields stay absent.
Plan solo() {
  Plan p;
  p.plan_version = 2;
  p.preset = Preset::Solo;
  p.mail_domain = "example.com";
  p.mail_hostname = "mail.example.com";
  p.ehlo_name = "mail.example.com";
  p.acme_contact = "postmaster@example.com";
  p.dns_mode = DnsMode::External;
  p.admin_address = "admin@example.com";
  p.data_root = "/var/lib/quorvel";
  return p;
}

// Builds one SSH host with only the required fields set, so the key file, port and disk count stay
// absent.
HostSpec host(std::string name, std::vector<Role> roles) {
  // The counter lives as long as the process, so the address a host gets depends on how many were
  // built before it. A test that looks for an address in output has to set it itself.
  static int next = 10;
  HostSpec h;
  h.name = name;
  // Gives final numbers 10 to 99: the first call has next = 10, so 10 % 90 + 10 = 20 and the
  // address is 10.0.0.20. Numbers repeat only after 90 calls. Hosts of one plan must differ here,
  // since validate() reports two entries that dial the same address and port.
  h.address = "10.0.0." + std::to_string(next++ % 90 + 10);
  h.ssh_user = "ops";
  h.roles = std::move(roles);
  return h;
}

// The small preset needs one machine that carries edge and cell together; either role alone is
// refused.
Plan small() {
  Plan p = solo();
  p.preset = Preset::Small;
  p.hosts = {host("mail", {Role::Edge, Role::Cell})};
  return p;
}

// Meets the standard preset's counts exactly: three fdb hosts (3 or 5 are asked for), one blob
// host and an edge host. Adding or removing one host is therefore enough to break a single rule.
Plan standard() {
  Plan p = solo();
  p.preset = Preset::Standard;
  // The order matters to callers: tests change hosts[0] as the edge, hosts[1] and hosts[2] as
  // databases, and remove the blob host with pop_back().
  p.hosts = {host("edge1", {Role::Edge}), host("fdb-1", {Role::Fdb}), host("fdb-2", {Role::Fdb}),
             host("fdb-3", {Role::Fdb}), host("blob", {Role::Blob})};
  return p;
}

// Compares whole refusal texts, not prefixes, and so also fixes which rule speaks first when a
// value breaks several.
TEST(PlanChecks, SingleValues) {
  struct Case {
    std::function<std::optional<std::string>(std::string_view)> check;
    std::string value;
    // Absent means the value is accepted, the same convention as the checks themselves.
    std::optional<std::string> refusal;
  };
  // Rows are built to hit one limit at a time. Five labels of 60 plus ".xyz" make 308 characters,
  // over 253, while no label passes 63; a label of 64 in a short name hits only the label limit.
  // Literals such as "\xA0" "b" are split because b is a hex digit and would otherwise join the
  // escape. The bytes C2 A0 are a no-break space and C2 9B a control character, so these rows
  // prove that the checks look past ASCII.
  const Case cases[] = {
      {hostname_ok, "mail.example.com", std::nullopt},
      {hostname_ok, "", "empty"},
      {hostname_ok, "https://example.com", "looks like a URL — give the bare name (example.com, no scheme)"},
      {hostname_ok, "example.com/x", "looks like a URL — give the bare name (example.com, no scheme)"},
      {hostname_ok, "a@example.com", "looks like a mail address — give the bare domain name"},
      {hostname_ok, "localhost", "has no dot — a public mail domain needs at least two labels"},
      {hostname_ok, "example.com.", "has an empty label (doubled or trailing dot)"},
      {hostname_ok, "a..example", "has an empty label (doubled or trailing dot)"},
      {hostname_ok, "-a.example", "label \"-a\" starts or ends with a hyphen"},
      {hostname_ok, "Mail.example", "label \"Mail\" has characters outside a-z, 0-9 and hyphen (use lowercase; IDN goes in as punycode)"},
      {hostname_ok, "a;b.example", "label \"a;b\" has characters outside a-z, 0-9 and hyphen (use lowercase; IDN goes in as punycode)"},
      {hostname_ok, std::string(64, 'a') + ".example", "label \"" + std::string(64, 'a') + "\" is longer than DNS allows (63)"},
      {hostname_ok, std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." + std::string(60, 'd') + "." + std::string(60, 'e') + ".xyz",
       "longer than DNS allows (253 octets)"},
      {address_ok, "admin", "has no @"},
      {address_ok, "@example.com", "empty local part"},
      {address_ok, "a@b@example.com", "more than one @"},
      {address_ok, "a@localhost", "domain half: has no dot — a public mail domain needs at least two labels"},
      {address_ok, "a b@example.com", std::nullopt},
      {host_name_ok, "fdb-1", std::nullopt},
      {host_name_ok, "fdb_1", "one lowercase label: a-z, 0-9 and hyphen only (fdb-1, edge)"},
      {host_name_ok, "FDB1", "one lowercase label: a-z, 0-9 and hyphen only (fdb-1, edge)"},
      {host_name_ok, "fdb.1", "one lowercase label: a-z, 0-9 and hyphen only (fdb-1, edge)"},
      {host_name_ok, "-x", "starts or ends with a hyphen"},
      {host_name_ok, std::string(64, 'a'), "longer than a DNS label (63)"},
      {ssh_address_ok, "203.0.113.7", std::nullopt},
      {ssh_address_ok, "edge1.example.net", std::nullopt},
      {ssh_address_ok, "2001:db8::1", std::nullopt},
      {ssh_address_ok, "::ffff:192.0.2.1", std::nullopt},
      {ssh_address_ok, "ops@203.0.113.7", "carries a user@ — the user goes in ssh_user"},
      {ssh_address_ok, "203.0.113.7:22", "carries a colon but is not an IPv6 address — the SSH port goes in ssh_port, not in the address"},
      {ssh_address_ok, "[2001:db8::1]", "carries a colon but is not an IPv6 address — the SSH port goes in ssh_port, not in the address"},
      {ssh_address_ok, "fe80::1%eth0", "carries a colon but is not an IPv6 address — the SSH port goes in ssh_port, not in the address"},
      {ssh_address_ok, "ssh://host", "looks like a URL — give the bare address"},
      {ssh_address_ok, "a\xC2\xA0" "b", "contains whitespace"},
      {ssh_address_ok, "", "empty"},
      {ssh_address_ok, "-oProxyCommand=x", "begins with \"-\" or holds a control character — not an address ssh can dial"},
      {ssh_address_ok, "host\x01", "begins with \"-\" or holds a control character — not an address ssh can dial"},
      {ssh_address_ok, "127.0.0.1$(id)", "holds \"$\" — a host name or an IP address is ASCII letters, digits and . - _ (: in IPv6) only"},
      {ssh_address_ok, "a;b", "holds \";\" — a host name or an IP address is ASCII letters, digits and . - _ (: in IPv6) only"},
      {ssh_address_ok, "edge'1", "holds \"'\" — a host name or an IP address is ASCII letters, digits and . - _ (: in IPv6) only"},
      {ssh_address_ok, "edge_1.internal", std::nullopt},
      {address_ok, "o'brien@example.com", std::nullopt},
      {address_ok, "a\x1b[2Jb@example.com", "the local part holds a control character"},
      {address_ok, "a\nserve_dns: true@example.com", "the local part holds a control character"},
      {address_ok, "a\xC2\x9B" "31mb@example.com", "the local part holds a control character"},
      {address_ok, "caf\xC3\xA9@example.com", std::nullopt},
  };
  // EXPECT lets the remaining rows run after a failure, and the printed value tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(c.check(c.value), c.refusal) << c.value;
}

// Fixes both the set of problems and their order: each case starts from a valid solo plan, applies
// its change and lists what validate() must return.
TEST(PlanValidate, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Plan&)> change;
    // Only the beginning is compared, so the advice that follows in a message may be reworded
    // freely. The number of problems must still match exactly.
    std::vector<std::string> problems;  // each problem begins with the text given
  };
  const Case cases[] = {
      {"valid solo", [](Plan&) {}, {}},
      {"valid small", [](Plan& p) { p = small(); }, {}},
      {"valid standard", [](Plan& p) { p = standard(); }, {}},
      {"unknown version stops everything",
       [](Plan& p) {
         p.plan_version = 3;
         // A second fault on purpose: an empty domain would be reported too if validate() went on
         // after an unknown version. Only the version problem may come back.
         p.mail_domain = "";
       },
       {"plan_version is 3 — this build understands plan_version 1 through 2."}},
      {"version 1 with hosts",
       [](Plan& p) {
         p = small();
         // Has to follow the assignment above, which sets the version back to 2. The result breaks
         // two version 1 rules at once, the preset and the host list, and both are reported.
         p.plan_version = 1;
       },
       {"plan_version 1 files are always the solo preset", "plan_version 1 has no `hosts`"}},
      {"names and addresses",
       [](Plan& p) {
         // The capital letter causes two problems: the label itself is refused, and the admin
         // address on "example.com" no longer matches, since the domains are compared with case.
         p.mail_domain = "Example.com";
         p.ehlo_name = "mail";
         p.acme_contact = "nobody";
       },
       {"mail_domain \"Example.com\": label \"Example\" has characters outside",
        "ehlo_name \"mail\": has no dot",
        "acme_contact \"nobody\": has no @",
        "admin_address is on \"example.com\" but the mail domain is \"Example.com\""}},
      {"admin on another domain, role local part",
       [](Plan& p) { p.admin_address = "postmaster@example.org"; },
       {"admin_address is on \"example.org\" but the mail domain is \"example.com\" — the admin mailbox is created "
        "BY this install, so it lives on the domain this install creates. Use postmaster@example.com.",
        "admin_address local part \"postmaster\" is a role mailbox"}},
      {"Postmaster in capitals is personal", [](Plan& p) { p.admin_address = "Postmaster@example.com"; }, {}},
      {"the mailbox the server makes", [](Plan& p) { p.admin_address = "me@example.com"; },
       {"admin_address local part \"me\" is the mailbox mirvakd makes, without a password"}},
      {"relative data root",
       [](Plan& p) { p.data_root = "var/mail"; },
       {"data_root \"var/mail\" is not an absolute path"}},
      {"data root climbing out", [](Plan& p) { p.data_root = "/srv/../etc"; },
       {"data_root \"/srv/../etc\" holds white space, a control character or a \"..\" segment"}},
      {"data root with a line break", [](Plan& p) { p.data_root = "/srv/mail\nExecStart=/bin/sh"; },
       {"data_root \"/srv/mail\\nExecStart=/bin/sh\" holds"}},
      {"dots inside a name are no segment", [](Plan& p) { p.data_root = "/srv/..mail/a.."; }, {}},
      {"login names",
       [](Plan& p) {
         // Also shows that three hosts are still within the small preset, as no problem about the
         // count is expected.
         p = small();
         p.hosts.push_back(host("obs", {Role::Obs}));
         p.hosts.push_back(host("bak", {Role::Backup}));
         p.hosts[0].ssh_user = "ops;id";
         p.hosts[1].ssh_user = "-oProxyCommand=id";
         // Dots, digits and underscores are accepted in a login name, so this host adds no problem
         // to the list.
         p.hosts[2].ssh_user = "deploy.user_1";
       },
       {"host mail: ssh_user \"ops;id\" — a single login name, no spaces.",
        "host obs: ssh_user \"-oProxyCommand=id\" — a single login name, no spaces."}},
      {"solo with hosts",
       [](Plan& p) { p.hosts = {host("mail", {Role::Edge, Role::Cell})}; },
       {"the solo preset installs onto THIS machine and takes no `hosts` (1 listed)."}},
      {"host fields",
       [](Plan& p) {
         // One host with a fault in each field, to show that problems follow a fixed field order
         // and that one bad field does not hide the next.
         p = small();
         HostSpec& h = p.hosts[0];
         h.address = "ops@10.0.0.1";
         h.ssh_user = "a b";
         h.ssh_key_file = "id_ed25519";
         // Zero fits the field's type and from_json() lets it through, so this rule is what stops
         // it.
         h.ssh_port = 0;
         h.data_disks = 0;
         // Edge stands here three times and is reported twice: once for each repeat after the
         // first.
         h.roles = {Role::Edge, Role::Cell, Role::Edge, Role::Edge};
       },
       {"host mail address \"ops@10.0.0.1\": carries a user@",
        "host mail: ssh_user \"a b\" — a single login name, no spaces.",
        "host mail: ssh_key_file \"id_ed25519\" is relative",
        "host mail: ssh_port 0 is not a port.",
        "host mail: data_disks 0",
        "host mail lists role \"edge\" twice.",
        "host mail lists role \"edge\" twice."}},
      {"bare tilde key, duplicate and bad names, no roles",
       [](Plan& p) {
         // Problems are grouped by host: the duplicate name, key file and missing roles of the
         // second host all come before the bad name of the third.
         p = small();
         p.hosts.push_back(host("mail", {}));
         p.hosts.back().ssh_key_file = "~";
         p.hosts.push_back(host("Bad.Name", {Role::Obs}));
       },
       {"two hosts are both named \"mail\"", "host mail: ssh_key_file \"~\" is relative",
        "host mail has no roles", "host name \"Bad.Name\": one lowercase label"}},
      {"small: edge alone only",
       [](Plan& p) {
         p = small();
         p.hosts[0].roles = {Role::Edge};
       },
       {"host(s) mail carry `edge` or `cell` alone."}},
      {"small: nothing", [](Plan& p) { p = small(); p.hosts.clear(); },
       {"the small preset drives machines over SSH and none are listed."}},
      {"small: four hosts and a database host",
       [](Plan& p) {
         // With the mail host this makes four machines. The fdb role and the count are separate
         // rules, so both are reported, the role first.
         p = small();
         p.hosts.push_back(host("obs", {Role::Obs}));
         p.hosts.push_back(host("fdb", {Role::Fdb}));
         p.hosts.push_back(host("bak", {Role::Backup}));
       },
       {"host fdb: roles fdb/blob are the standard preset's split.",
        "4 hosts is past the small preset's shape"}},
      {"small: two cells",
       [](Plan& p) {
         p = small();
         p.hosts.push_back(host("mail2", {Role::Edge, Role::Cell}));
       },
       {"2 hosts carry roles [edge, cell]."}},
      {"standard: counts and a public database",
       [](Plan& p) {
         // Gives 3 + 1 = 4 database hosts and two blob hosts. The second of these is also an edge,
         // which breaks a third rule about putting storage on a public machine.
         p = standard();
         p.hosts.push_back(host("fdb-4", {Role::Fdb}));
         p.hosts.push_back(host("blob2", {Role::Blob, Role::Edge}));
       },
       {"4 fdb host(s) — the standard preset asks for 3 or 5.", "2 blob hosts", "host blob2: `edge` combined with fdb/blob"}},
      {"standard: no edge, no blob",
       [](Plan& p) {
         p = standard();
         // Removes the edge host from the front; the next line removes the blob host from the
         // back. Three fdb hosts remain, a valid count, so only the two missing roles are
         // reported.
         p.hosts.erase(p.hosts.begin());
         p.hosts.pop_back();
       },
       {"no blob host", "no edge host"}},
      {"one machine listed twice",
       [](Plan& p) {
         p = standard();
         // The capitals are deliberate: this host and the next count as one machine, because names
         // are compared without case and an absent port means 22. The message shows the lowercase
         // form.
         p.hosts[0].address = "DB.example.net";
         p.hosts[1].address = "db.example.net";
         p.hosts[2].address = "db.example.net";
         // Same name but another port, so this entry is not a duplicate of the other two.
         p.hosts[2].ssh_port = 2222;
       },
       {"hosts edge1 and fdb-1 both dial \"db.example.net\" on SSH port 22 — two entries for one machine"}},
      {"stale derived",
       [](Plan& p) {
         p.derived = p.derive();
         // The entries are the same and only their order differs, which already makes the stored
         // part stale.
         std::swap(p.derived->units[0], p.derived->units[1]);
       },
       {"the `derived` section no longer matches"}},
      {"fresh derived", [](Plan& p) { p.derived = p.derive(); }, {}},
  };
  for (const Case& c : cases) {
    // A fresh plan for each case, so no change leaks into the next one.
    Plan p = solo();
    c.change(p);
    const std::vector<std::string> got = p.validate();
    // Ends the test on a wrong count, because the loop below uses one index for both lists. Later
    // cases then do not run, and the first problem is printed as a hint.
    ASSERT_EQ(got.size(), c.problems.size()) << c.name << ": " << (got.empty() ? "" : got[0]);
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(got[i].starts_with(c.problems[i])) << c.name << ": " << got[i];
  }
}

TEST(PlanJson, WritesAndReadsBack) {
  Plan p = standard();
  p.hosts[0].ssh_key_file = "~/.ssh/id_ed25519";
  p.hosts[0].ssh_port = 2222;
  p.hosts[1].data_disks = 2;
  // No valid mail domain, but it holds a quote, a backslash, a control character and a tab, which
  // the writer must escape. Reading it back also shows that from_json() checks only the form of
  // the file and leaves the rules to validate().
  p.mail_domain = "quote\"back\\slash\x01\ttab.example";
  // Comes after the other changes so that the derived part reflects them.
  p.derived = p.derive();
  const std::string text = p.to_json();
  // Writing the same plan twice must give the same bytes.
  EXPECT_EQ(text, p.to_json());
  EXPECT_TRUE(text.starts_with("{\n  \"plan_version\": 2,\n  \"preset\": \"standard\",\n"));
  EXPECT_NE(text.find("\"quote\\\"back\\\\slash\\u0001\\ttab.example\""), std::string::npos);
  EXPECT_NE(text.find("\"ssh_port\": 2222"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  auto back = Plan::from_json(text);
  ASSERT_TRUE(back) << back.error();
  // Compares every field, the derived part included, through the defaulted operator==.
  EXPECT_EQ(*back, p);

  // Absent values and an empty host list are left out of the file altogether; they are not written
  // as null or [].
  const std::string bare = solo().to_json();
  EXPECT_EQ(bare.find("hosts"), std::string::npos);
  EXPECT_EQ(bare.find("derived"), std::string::npos);
  EXPECT_EQ(bare.find("null"), std::string::npos);
}

std::string solo_text(std::string extra = "") {
  return "{\"plan_version\": 2, \"preset\": \"solo\", \"mail_domain\": \"example.com\", \"mail_hostname\": "
         "\"mail.example.com\", \"ehlo_name\": \"mail.example.com\", \"acme_contact\": \"postmaster@example.com\", "
         "\"dns_mode\": \"external\", \"admin_address\": \"admin@example.com\", \"data_root\": \"/var/lib/quorvel\"" +
         extra + "}";
}

// Checks that a file with an unknown, repeated, missing or ill-typed field is refused as a whole,
// and that the message names the offending part.
TEST(PlanJson, Refusals) {
  const std::string bad = "this file is not a valid quorvel plan: ";
  // Left without its closing brace so that a row can append a field before closing it. One row
  // cuts off the last character, the bracket of roles, to add another role instead.
  const std::string host = R"({"name": "mail", "address": "10.0.0.1", "ssh_user": "ops", "roles": ["edge", "cell"])";
  struct Case {
    std::string text;
    std::string starts;    // message begins with
    std::string contains;  // and holds
  };
  // The replace() lengths count the text exactly: external is 8 characters, and "solo" is 6
  // because its quotes are replaced too. 70000 is refused for not fitting 16 bits (at most 65535),
  // and -1 for an unsigned version. The multi-cell rows get a message of their own instead of the
  // general one.
  const Case cases[] = {
      {"", bad, ""},
      {"not json", bad, ""},
      {solo_text() + " {}", bad, ""},
      {"\xEF\xBB\xBF" + solo_text(), bad, ""},
      {"[]", bad, "expected struct Plan"},
      {solo_text(", \"colour\": 1"), bad,
       "unknown field `colour`, expected one of `plan_version`, `preset`, `mail_domain`, `mail_hostname`, "
       "`ehlo_name`, `acme_contact`, `dns_mode`, `admin_address`, `data_root`, `store`, `blobs`, `public_ipv4`, `hosts`, `derived` at line 1"},
      {solo_text(", \"hosts\": [" + host + ", \"port\": 22}]"), bad, "unknown field `port`, expected one of `name`"},
      {solo_text(", \"hosts\": null"), bad, "invalid type: null"},
      {solo_text(", \"hosts\": [" + host + ", \"ssh_port\": 70000}]"), bad, "70000"},
      {R"({"plan_version": -1})", bad, "-1"},
      {R"({"plan_version": 2})", bad, "missing field `preset`"},
      {solo_text(", \"preset\": \"solo\""), bad, "duplicate field `preset`"},
      {solo_text().replace(solo_text().find("external"), 8, "dnsmasq"), bad,
       "unknown variant `dnsmasq`, expected `mirvak-hosted` or `external`"},
      {solo_text().replace(solo_text().find("\"solo\""), 6, "\"huge\""), bad,
       "unknown variant `huge`, expected one of `solo`, `small`, `standard`"},
      {solo_text().replace(solo_text().find("\"solo\""), 6, "\"multi-cell\""),
       "this file asks for a multi-cell preset", "(parser: unknown variant `multi-cell`"},
      {solo_text(", \"hosts\": [" + host.substr(0, host.size() - 1) + ", \"multi\"]}]"),
       "this file asks for a multi-cell preset", ""},
      {solo_text(", \"derived\": {\"listeners\": {}, \"units\": [], \"secrets\": [{\"name\": \"a\", \"path\": \"b\", "
                 "\"minted\": \"c\", \"value\": \"s3cret\"}]}"),
       bad, "unknown field `value`"},
      {solo_text(", \"derived\": {\"listeners\": {}, \"units\": [], \"secrets\": [], \"host_layout\": [{\"name\": "
                 "\"a\", \"address\": \"b\", \"roles\": [], \"ansible_groups\": [], \"runs\": \"x\", \"extra\": 1}]}"),
       bad, "unknown field `extra`"},
      {solo_text(", \"derived\": {\"listeners\": {}, \"units\": [], \"secrets\": [], \"more\": 1}"), bad,
       "unknown field `more`"},
      {solo_text(", \"derived\": 5"), bad, "expected struct Derived"},
  };
  for (const Case& c : cases) {
    auto p = Plan::from_json(c.text);
    // Must hold before error() is read below, since an expected that holds a plan has no error.
    ASSERT_FALSE(p) << c.text;
    EXPECT_TRUE(p.error().starts_with(c.starts)) << p.error();
    EXPECT_NE(p.error().find(c.contains), std::string::npos) << p.error();
    // The closing reminder about unknown fields is required only with the general message; the
    // ending of the multi-cell message is not checked.
    if (c.starts == bad) {
      EXPECT_TRUE(p.error().ends_with("\n(unknown fields are refused on purpose — a typo'd key silently ignored is "
                                      "a setting you believe is in force and is not)"));
    }
  }
}

// For optional fields null means the same as leaving them out, unlike hosts, where null is refused
// as a wrong type.
TEST(PlanJson, NullsAndDefaults) {
  const std::string host =
      R"({"name": "mail", "address": "10.0.0.1", "ssh_user": "ops", "roles": ["edge"], "ssh_key_file": null, "ssh_port": null, "data_disks": null})";
  auto p = Plan::from_json(solo_text(", \"hosts\": [" + host + "], \"derived\": null"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->derived);
  ASSERT_EQ(p->hosts.size(), 1u);
  EXPECT_FALSE(p->hosts[0].ssh_key_file || p->hosts[0].ssh_port || p->hosts[0].data_disks);
  // Cuts the host text before its null fields, which also removes the closing brace, then adds a
  // port and closes the object again.
  auto zero = Plan::from_json(solo_text(", \"hosts\": [" + host.substr(0, host.find(", \"ssh_key_file\"")) +
                                        ", \"ssh_port\": 0}]"));
  ASSERT_TRUE(zero) << zero.error();
  // Zero must stay a present value, since only then can validate() refuse it. An absent port would
  // compare unequal to 0 and fail here.
  EXPECT_EQ(zero->hosts[0].ssh_port, 0);
}

TEST(PlanDerive, LayoutsAndAdvisories) {
  const Derived s = solo().derive();
  EXPECT_TRUE(s.host_layout.empty());
  EXPECT_EQ(s.secrets.size(), 5u);
  EXPECT_EQ(s.listeners.at("pop3"), "127.0.0.1:1110");
  // Found by position, so the order of the secret references is fixed as well as their number.
  EXPECT_EQ(s.secrets[1].path, "/etc/quorvel/admin.env");

  // The same two roles mean different things by preset: under standard they give only the frontend
  // groups, under small they also bring in fdb and blob, because one machine runs the whole cell.
  EXPECT_EQ(ansible_groups_for(Preset::Standard, {Role::Edge, Role::Cell}), (std::vector<std::string>{"edges", "compute"}));
  EXPECT_EQ(runs_sentence(Preset::Standard, {Role::Edge, Role::Cell}),
            "public hardening + Caddy + a mirvakd frontend of the cell");
  EXPECT_EQ(ansible_groups_for(Preset::Small, {Role::Edge, Role::Cell, Role::Obs}),
            (std::vector<std::string>{"edges", "fdb", "compute", "blob", "observability"}));
  EXPECT_EQ(runs_sentence(Preset::Small, {Role::Edge, Role::Cell, Role::Obs}),
            "the whole mail cell: FoundationDB, MinIO, NATS, mirvakd, Caddy, ufw/fail2ban hardening; observability "
            "(Prometheus/Grafana — see the payload note)");
  // An empty role list still gives a sentence, so a review can be printed for a plan that does not
  // validate.
  EXPECT_EQ(runs_sentence(Preset::Small, {}), "nothing (no roles?)");

  Plan two_edges = standard();
  // A second edge host brings in the advisory about several edges serving one name; the missing
  // backup host accounts for the first of the four.
  two_edges.hosts.push_back(host("edge2", {Role::Edge}));
  const std::vector<std::string> a = two_edges.advisories();
  // Guards the four indexed reads below.
  ASSERT_EQ(a.size(), 4u);
  EXPECT_TRUE(a[0].starts_with("NO BACKUP HOST."));
  EXPECT_TRUE(a[1].starts_with("site.yml assumes"));
  EXPECT_TRUE(a[2].starts_with("TLS ON THE MAIL LISTENERS"));
  EXPECT_TRUE(a[3].starts_with("2 edge hosts, and every one of them serves the SAME name (mail.example.com)."));
  EXPECT_TRUE(solo().advisories().empty());
}

TEST(PlanSolo, StoreBodiesAndPublicAddress) {
  // Absent: FoundationDB and MinIO, written as before.
  EXPECT_EQ(solo().to_json().find("\"store\""), std::string::npos);
  // With store and blobs absent, the derived part must still name FoundationDB and MinIO, so the
  // defaults are applied when deriving and not written into the plan.
  const Derived full = solo().derive();
  EXPECT_EQ(full.units.front(), "foundationdb.service");
  EXPECT_EQ(full.listeners.count("minio_s3"), 1u);

  Plan p = solo();
  p.store = Store::Embedded;
  p.blobs = Blobs::Files;
  p.public_ipv4 = "203.0.113.25";
  // Taken after store and blobs are set, since those two answers decide which units, listeners and
  // secrets appear.
  p.derived = p.derive();
  // The server's unit, a socket unit per listener and their holder: every unit the install writes for it.
  EXPECT_EQ(p.derived->units,
            (std::vector<std::string>{"mirvakd.service", "mirvakd-smtp.socket", "mirvakd-submission.socket",
                                      "mirvakd-submissions.socket", "mirvakd-imap.socket", "mirvakd-imaps.socket",
                                      "mirvakd-pop3.socket", "mirvakd-pop3s.socket", "mirvakd-managesieve.socket",
                                      "mirvakd-jmap.socket", "mirvakd-metrics.socket", "mirvakd-sockets.service"}));
  // A plan an earlier version wrote, listing only the server's own unit, is still the same plan; another list is not.
  Plan earlier = p;
  // The one exception to an exact match of the derived part: a list with just this unit is
  // accepted, but the same list with one more unit is not.
  earlier.derived->units = {"mirvakd.service"};
  EXPECT_TRUE(earlier.validate().empty());
  earlier.derived->units = {"mirvakd.service", "other.service"};
  EXPECT_FALSE(earlier.validate().empty());
  EXPECT_EQ(p.derived->listeners.count("minio_s3"), 0u);
  // With message bodies in files there is no MinIO, so its credential must vanish along with its
  // listener.
  for (const SecretRef& s : p.derived->secrets) EXPECT_NE(s.name, "MinIO root credential");
  EXPECT_TRUE(p.validate().empty());
  const std::string text = p.to_json();
  // Fixes the place of the three optional keys too: right after data_root, in this order.
  EXPECT_NE(text.find("  \"data_root\": \"/var/lib/quorvel\",\n  \"store\": \"embedded\",\n  \"blobs\": \"files\",\n"
                      "  \"public_ipv4\": \"203.0.113.25\""),
            std::string::npos);
  auto back = Plan::from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
  EXPECT_NE(Plan::from_json(solo_text(", \"store\": \"rocks\"")).error().find(
                "unknown variant `rocks`, expected `foundationdb` or `embedded`"),
            std::string::npos);

  // Addresses the world cannot reach are refused; the shape rules keep the choice to solo.
  for (const char* bad : {"127.0.0.1", "0.0.0.0", "169.254.1.1", "224.0.0.1", "255.255.255.255", "mail.example.com",
                          "2001:db8::1", "203.0.113.256"}) {
    Plan q = solo();
    q.public_ipv4 = bad;
    const auto problems = q.validate();
    ASSERT_EQ(problems.size(), 1u) << bad;
    EXPECT_TRUE(problems[0].starts_with("public_ipv4 \"" + std::string(bad) + "\" is not")) << problems[0];
  }
  // False here means no refusal text, so the address is accepted.
  EXPECT_FALSE(public_ipv4_ok("10.0.0.7"));  // a private host is the operator's to judge
  // This variable holds a standard plan despite its name, and hides the builder small() for the
  // rest of the test.
  Plan small = standard();
  // Setting either choice outside solo is enough for the refusal, which is expected as the last
  // problem.
  small.store = Store::Embedded;
  const auto problems = small.validate();
  ASSERT_FALSE(problems.empty());
  EXPECT_TRUE(problems.back().starts_with("`store` and `blobs` choose the solo install's own layout")) << problems.back();
}

TEST(PlanRender, ReviewText) {
  std::ostringstream solo_out;
  ASSERT_TRUE(solo().render(solo_out));
  const std::string s = solo_out.str();
  EXPECT_TRUE(s.starts_with("Quorvel deployment plan (plan_version 2)\n" + std::string(50, '=') + "\n\npreset: solo\n"));
  // A solo plan has no hosts, so the table section is left out together with its heading.
  EXPECT_EQ(s.find("topology"), std::string::npos);
  EXPECT_NE(s.find("\n  jmap_http              127.0.0.1:8080\n"), std::string::npos);
  EXPECT_NE(s.find("\n  admin API client credential        /etc/quorvel/admin.env\n"), std::string::npos);
  EXPECT_TRUE(s.ends_with("minted at first-boot provisioning\n") == false);
  EXPECT_TRUE(s.ends_with("(printed once at first install; stored only as an argon2id hash)\n"));
  EXPECT_NE(s.find("FoundationDB runs at `single` redundancy"), std::string::npos);

  // An embedded solo plan has no FoundationDB to speak of.
  Plan embedded = solo();
  embedded.store = Store::Embedded;
  std::ostringstream embedded_out;
  ASSERT_TRUE(embedded.render(embedded_out));
  EXPECT_EQ(embedded_out.str().find("FoundationDB runs"), std::string::npos);
  EXPECT_NE(embedded_out.str().find("  store. The machine is the failure domain, which is what Solo\n"),
            std::string::npos);

  Plan p = standard();
  p.hosts.push_back(host("edge2", {Role::Edge}));
  // Overwrites the addresses from the shared counter. The expected rows contain them, and the
  // columns are padded to the longest entry: with five-character names and eight-character
  // addresses the header needs three spaces after both host and address.
  for (std::size_t i = 0; i < p.hosts.size(); ++i) p.hosts[i].address = "10.0.0." + std::to_string(i + 1);
  // An explicit 22 is printed like an absent port, so the row reads "ops (agent)"; the next host,
  // on 2222 and with a key file, reads "ops:2222 (key file)".
  p.hosts[0].ssh_port = 22;
  p.hosts[1].ssh_port = 2222;
  p.hosts[1].ssh_key_file = "/k";
  p.derived = p.derive();
  // With the stored units emptied, the later check for mirvakd.service passes only if render()
  // derives the lists anew.
  p.derived->units.clear();  // the stored derived part is never shown
  std::ostringstream out;
  ASSERT_TRUE(p.render(out));
  const std::string t = out.str();
  // The counts are taken from the hosts: three fdb machines, and two edges after the one added
  // above.
  EXPECT_NE(t.find("  One cell over several machines: 3 fdb node(s) at `double`\n  redundancy, a blob host, 2 public edge(s);"),
            std::string::npos);
  EXPECT_NE(t.find("\ntopology (6 host(s))\n"), std::string::npos);
  EXPECT_NE(t.find("\n  host   address   ssh                 roles\n"), std::string::npos);
  EXPECT_NE(t.find("\n  edge1  10.0.0.1  ops (agent)         edge\n         -> public hardening"), std::string::npos);
  EXPECT_NE(t.find("\n  fdb-1  10.0.0.2  ops:2222 (key file)  fdb\n"), std::string::npos);
  EXPECT_NE(t.find("\n            inventory groups: fdb\n"), std::string::npos);
  EXPECT_NE(t.find("  mirvakd.service (each frontend)\n"), std::string::npos);
  EXPECT_NE(t.find("\nworth knowing before you install:\n\n  * NO BACKUP HOST."), std::string::npos);
}

TEST(PlanRender, WrapAt72Bytes) {
  // Exactly at the limit: 35 + 1 + 36 = 72 bytes, which still fits on one line.
  const std::string seventy_two = std::string(35, 'a') + " " + std::string(36, 'b');
  EXPECT_EQ(wrap(seventy_two), std::vector<std::string>{seventy_two});
  // Adding a space and one letter would make 74 bytes, so the letter moves to a line of its own.
  EXPECT_EQ(wrap(seventy_two + " c"), (std::vector<std::string>{seventy_two, "c"}));
  // Text of white space alone gives no lines at all, not one empty line.
  EXPECT_EQ(wrap(" \t\n"), std::vector<std::string>{});
  // A word longer than the limit is kept whole on its own line. The no-break space (bytes C2 A0)
  // counts as white space, so the line breaks there and both bytes are dropped.
  EXPECT_EQ(wrap(std::string(80, 'x') + "\xC2\xA0y"), (std::vector<std::string>{std::string(80, 'x'), "y"}));
}

}  // namespace
}  // namespace mirvak::quorvel::plan
