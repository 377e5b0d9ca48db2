/*
 * Builds small deployment plans in memory, passes them to generate and searches the resulting
 * files for exact text. Most Generate tests start from base or standard and change the one value
 * they are about, so those two builders fix the names, addresses and host order that the expected
 * strings rely on. The group checks are also run alone on hand-written inventories. The Deploy
 * tests at the end compare path, diff and hash helpers with fixed results.
 */
#include "quorvel/deploy.hpp"
#include "quorvel/generate.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

namespace mirvak::quorvel::generate {
namespace {

using plan::HostSpec;
using plan::Plan;
using plan::Preset;
using plan::Role;

// Fields not set here, such as ssh_port and data_disks, keep the defaults of HostSpec until a test
// sets them. The user "ops" reappears as ansible_user=ops in the expected inventory lines.
HostSpec host(std::string name, std::string address, std::vector<Role> roles) {
  HostSpec h;
  h.name = std::move(name);
  h.address = std::move(address);
  h.ssh_user = "ops";
  h.roles = std::move(roles);
  return h;
}

// Has no hosts, so a test must add them unless it needs only the plan's own values. The mail
// domain is what yields the id cell-example-com expected further down.
Plan base(Preset preset) {
  Plan p;
  p.preset = preset;
  p.mail_domain = "example.com";
  p.mail_hostname = "mail.example.com";
  p.ehlo_name = "mail.example.com";
  p.acme_contact = "postmaster@example.com";
  p.admin_address = "admin@example.com";
  p.data_root = "/var/lib/quorvel";
  return p;
}

// Tests change these hosts by index: hosts[0] is the edge and hosts[1] is fdb-1, the one host with
// the Blob role. Reordering the list would change what those tests prove.
Plan standard() {
  Plan p = base(Preset::Standard);
  p.hosts = {host("edge1", "203.0.113.7", {Role::Edge}), host("fdb-1", "10.0.0.1", {Role::Fdb, Role::Blob}),
             host("fdb-2", "10.0.0.2", {Role::Fdb}), host("fdb-3", "10.0.0.3", {Role::Fdb}),
             host("app1", "10.0.0.9", {Role::Cell})};
  return p;
}

// Returns a reference into g, so g must outlive the result. A missing name throws, which fails the
// test at once instead of comparing against empty text.
const std::string& file(const Generated& g, const std::string& name) {
  for (const auto& [n, content] : g.files)
    if (n == name) return content;
  throw std::runtime_error("no " + name);
}

TEST(Generate, CellIdKeepsLettersAndDigitsAndDashesTheRest) {
  // The second case shows that letter case is kept. In the third, the literal is split after \xbc
  // because the following "c" is a hex digit and would otherwise be read as part of the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mail.example.co.uk", "cell-mail-example-co-uk"},
      {"Example.COM", "cell-Example-COM"},
      {"b\xc3\xbc" "cher.de", "cell-b-cher-de"},  // one "-" for a two-byte letter
      {"a-b.c", "cell-a-b-c"},
  };
  for (const auto& [domain, id] : cases) {
    Plan p = base(Preset::Small);
    p.mail_domain = domain;
    EXPECT_EQ(cell_id_for(p), id) << domain;
  }
}

// The refusal arrives as an error value, and its text must mark the mistake as the caller's, since
// no change to a Solo plan would make generate accept it.
TEST(Generate, SoloIsACallerBug) {
  auto g = generate(base(Preset::Solo));
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().find("(this is a caller bug)"), std::string::npos);
}

TEST(Generate, StandardInventoryOrdersComputeAndNumbersFdbMachines) {
  auto g = generate(standard());
  ASSERT_TRUE(g) << g.error();
  const std::string& inv = file(*g, "inventory.ini");
  EXPECT_NE(inv.find("[fdb]\nfdb-1 ansible_host=10.0.0.1 ansible_user=ops fdb_machine_id=1\n"
                     "fdb-2 ansible_host=10.0.0.2 ansible_user=ops fdb_machine_id=2\n"),
            std::string::npos);
  // Internal frontends first, then the edges by name.
  const auto compute = inv.find("[compute]\napp1 ansible_host=10.0.0.9 ansible_user=ops cell_id=cell-example-com");
  // The next search starts at this offset, so it must be valid first. Starting there also keeps it
  // from matching edge1 in an earlier group.
  ASSERT_NE(compute, std::string::npos);
  // app1 comes before edge1 although standard lists the edge first. The edge appears as a bare
  // name, without repeating its variables.
  EXPECT_NE(inv.find("public_frontend=false manage_storage=false serve_blackbox=false\nedge1\n", compute),
            std::string::npos);
  // fdb-1 is in two groups, but its line here ends after the user: fdb_machine_id belongs to the
  // [fdb] line only.
  EXPECT_NE(inv.find("[blob]\nfdb-1 ansible_host=10.0.0.1 ansible_user=ops\n"), std::string::npos);
  // Groups without hosts still get their header, so that a play naming them finds a group that
  // exists.
  EXPECT_NE(inv.find("[loadgen]\n\n[observability]\n\n[cell:children]"), std::string::npos);
  const std::string& vars = file(*g, "extra_vars.yml");
  EXPECT_NE(vars.find("fdb_shared_secret: 'qvlexamplecom'\n"), std::string::npos);
  EXPECT_NE(vars.find("extra_peers: []\n"), std::string::npos);
  EXPECT_NE(vars.find("edge_peer_ports: []\n"), std::string::npos);
  // The size is asserted first because the next line indexes runs[1].
  ASSERT_EQ(g->runs.size(), 2u);
  EXPECT_EQ(g->runs[1].playbook, "site.yml");
}

// Adding hosts with the Obs role turns the empty lists of the plain standard plan into quoted
// addresses in plan order, adds port 9464 and fills the [observability] group.
TEST(Generate, ObservabilityHostsBecomePeersOfTheStandardEdges) {
  Plan p = standard();
  p.hosts.push_back(host("obs1", "10.0.0.5", {Role::Obs}));
  p.hosts.push_back(host("obs2", "10.0.0.6", {Role::Obs}));
  auto g = generate(p);
  ASSERT_TRUE(g) << g.error();
  const std::string& vars = file(*g, "extra_vars.yml");
  EXPECT_NE(vars.find("extra_peers: ['10.0.0.5', '10.0.0.6']\n"), std::string::npos);
  EXPECT_NE(vars.find("edge_peer_ports: ['9464']\n"), std::string::npos);
  EXPECT_EQ(file(*g, "inventory.ini").find("[observability]\n\n"), std::string::npos);
  // The note says what the observability play does, and nothing it does not.
  ASSERT_FALSE(g->notes.empty());
  EXPECT_TRUE(g->notes[0].starts_with("the observability play gives the obs host the service user and "
                                      "/etc/quorvel/scrape-targets.yml"))
      << g->notes[0];
  for (const std::string& n : g->notes) EXPECT_EQ(n.find("sync step"), std::string::npos) << n;
}

TEST(Generate, GroupAccountingNamesEveryMissingOrEmptyGroupInOrder) {
  // Each case gives the preset, whether observability hosts exist, the inventory and the problems
  // in order. In the second, [edges] counts as empty because "#" and ";" lines are not members and
  // x=1 belongs to [edges:vars]. In the last, [blob] is reported but the equally empty [loadgen]
  // and [observability] are not, since the flag is false.
  const std::vector<std::tuple<Preset, bool, std::string, std::vector<std::string>>> cases = {
      {Preset::Small, false, "[all_new:children]\nedges\n",
       {"group [edges] is absent — the playbooks target it", "group [fdb] is absent — the playbooks target it",
        "group [compute] is absent — the playbooks target it", "group [blob] is absent — the playbooks target it"}},
      {Preset::Small, false, "[edges]\n# a comment\n; another\n[edges:vars]\nx=1\n[fdb]\na\n[compute]\na\n[blob]\na\n[all_new:children]\nedges\n",
       {"group [edges] is empty — a play targeting it would silently skip"}},
      {Preset::Small, true, "[edges]\na\n[fdb]\na\n[compute]\na\n[blob]\na\n[all_new:children]\nedges\n",
       {"group [observability] is absent — the playbooks target it", "group [loadgen] is absent — the playbooks target it"}},
      {Preset::Standard, false,
       "[edges]\na\n[fdb]\na\n[compute]\na\n[blob]\n[loadgen]\n[observability]\n[cell:children]\nfdb\n"
       "[storage:children]\nfdb\n[all_new:children]\nfdb\n",
       {"group [blob] is empty — a play targeting it would silently skip"}},
  };
  for (const auto& [preset, obs, inventory, problems] : cases) EXPECT_EQ(group_problems(preset, obs, inventory), problems) << inventory;
}

TEST(Generate, AStandardPlanWithoutBlobFailsItsOwnAccounting) {
  Plan p = standard();
  // fdb-1 was the only Blob host, so the [blob] header is now written with nothing under it.
  // generate must notice this in its own output and return an error instead of files.
  p.hosts[1].roles = {Role::Fdb};
  auto g = generate(p);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(),
            "generated inventory failed its own accounting: group [blob] is empty — a play targeting it would "
            "silently skip. This is a bug in the generator, not in your plan — nothing downstream would have caught "
            "it (a play whose pattern matches nothing SKIPS).");
}

TEST(Generate, SmallHostLinesCarryStorageAndTheDiskComment) {
  Plan p = base(Preset::Small);
  p.hosts = {host("mail", "203.0.113.7", {Role::Edge, Role::Cell}), host("bak", "203.0.113.8", {Role::Backup})};
  // Three disks must show up both as expected_data_devs=3 and in the comment under the host line.
  // The port 2222 is set only to prove that it stays out of the [backup] line.
  p.hosts[0].data_disks = 3;
  p.hosts[1].ssh_port = 2222;
  auto g = generate(p);
  ASSERT_TRUE(g) << g.error();
  const std::string& inv = file(*g, "inventory.ini");
  EXPECT_NE(inv.find("public_frontend=true manage_storage=true expected_data_devs=3 serve_blackbox=false\n"
                     "# ^ 3 unpartitioned data disk(s) expected"),
            std::string::npos);
  // A backup host never carries its port or key.
  EXPECT_NE(inv.find("[backup]\nbak ansible_host=203.0.113.8 ansible_user=ops\n"), std::string::npos);
  // The cell play creates the admin mailbox at first boot.
  EXPECT_NE(file(*g, "extra_vars.yml").find("\nadmin_address: '" + p.admin_address + "'\n"), std::string::npos);
  EXPECT_EQ(file(*g, "ansible.cfg"), ansible_cfg());
  // A second run on the same plan must give identical files, so nothing in them may depend on
  // time, chance or earlier calls.
  auto again = generate(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files, g->files);
}

TEST(Generate, APlanValueThatWouldAddAVariableIsRefusedNotWritten) {
  // Each entry spoils one value of a valid plan. A space or line break would begin another
  // variable, "#" can begin a comment, and the byte FF is not valid UTF-8.
  const std::vector<std::function<void(Plan&)>> hostile = {
      [](Plan& p) { p.hosts[0].ssh_key_file = "/keys/k ansible_connection=local"; },
      [](Plan& p) { p.hosts[0].ssh_key_file = "/keys/k\nansible_ssh_common_args=-oProxyCommand=id"; },
      [](Plan& p) { p.hosts[1].address = "10.0.0.1 ansible_connection=local"; },
      [](Plan& p) { p.hosts[1].ssh_user = "ops#"; },
      [](Plan& p) { p.mail_hostname = "mail.example.com edge_fqdn=x"; },
      [](Plan& p) { p.acme_contact = "bad\xFF@example.com"; },
  };
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    Plan p = standard();
    hostile[i](p);
    auto g = generate(p);
    ASSERT_FALSE(g) << i;
    // Only the shared start of the message is compared, because the rest depends on the value
    // refused.
    EXPECT_TRUE(g.error().starts_with("the plan holds a value the generated files cannot carry as one value: "))
        << g.error();
  }
  // The opposite case: an apostrophe, spaces and a colon are accepted here, because a
  // double-quoted YAML string carries them as one value. The !unsafe tag keeps Ansible from
  // treating the text as a template.
  Plan p = standard();
  p.acme_contact = "o'brien x: y@example.com";
  auto g = generate(p);
  ASSERT_TRUE(g) << g.error();
  EXPECT_NE(file(*g, "extra_vars.yml").find("\nacme_email: !unsafe \"o'brien x: y@example.com\"\n"),
            std::string::npos);
}

TEST(Generate, TheConfigurationKeepsSshSocketsOutOfSharedDirectories) {
  const std::string cfg = ansible_cfg();
  EXPECT_EQ(cfg.find("/tmp"), std::string::npos) << cfg;
  // A ControlPath given in the ssh arguments would take the place of control_path, so it must not
  // appear.
  EXPECT_EQ(cfg.find("ControlPath="), std::string::npos) << cfg;
  // Ansible expands percent signs in control_path itself: %(directory)s becomes control_path_dir,
  // and %%C reaches ssh as %C, a hash of the connection.
  EXPECT_NE(cfg.find("\ncontrol_path_dir = ~/.ansible/qvl-cp\ncontrol_path = %(directory)s/%%C\n"), std::string::npos);
  EXPECT_NE(cfg.find("-o ControlMaster=auto -o ControlPersist=60s"), std::string::npos) << cfg;
}

TEST(Deploy, WorkdirSitsBesideThePlan) {
  // The longer ending .plan.json is removed whole, otherwise /srv/prod.plan.json would give
  // /srv/prod.plan.deploy. A path with neither ending just gains .deploy.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/prod.plan.json", "/srv/prod.deploy"}, {"site.json", "site.deploy"}, {"dir/myplan", "dir/myplan.deploy"},
      {"quorvel.plan.json", "quorvel.deploy"}};
  for (const auto& [plan_path, dir] : cases) EXPECT_EQ(deploy::workdir_for(plan_path), dir) << plan_path;
}

TEST(Deploy, LineDiffShowsTheChangedMiddleWithUnchangedCounts) {
  // Here "a" is the common start and "d" the common end. The middle lists all removed lines before
  // the added ones.
  EXPECT_EQ(deploy::line_diff("a\nb\nc\nd\n", "a\nB\nX\nd\n"),
            (std::vector<std::string>{"(1 unchanged line(s))", "- b", "- c", "+ B", "+ X", "(1 unchanged line(s))"}));
  // A carriage return before the line end does not count as a change, and a count of zero
  // unchanged lines is left out.
  EXPECT_EQ(deploy::line_diff("a\r\nb\n", "a\nb\nc\n"), (std::vector<std::string>{"(2 unchanged line(s))", "+ c"}));
  EXPECT_EQ(deploy::line_diff("x\n", "y\n"), (std::vector<std::string>{"- x", "+ y"}));
}

// An empty list must not feed even a separator into the hash, or the result would differ from the
// bare offset basis.
TEST(Deploy, FingerprintSeparatesItsParts) {
  // FNV-1a 64 of the empty input is the offset basis; the separator keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_EQ(deploy::fnv1a_parts({}), "cbf29ce484222325");
  EXPECT_NE(deploy::fnv1a_parts({"ab", "c"}), deploy::fnv1a_parts({"a", "bc"}));
  EXPECT_EQ(deploy::fnv1a_parts({"ab", "c"}), deploy::fnv1a_parts({"ab", "c"}));
}

}  // namespace
}  // namespace mirvak::quorvel::generate
