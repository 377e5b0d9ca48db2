// Runs one command through quorvel's runners and prints the outcome as JSON,
// so the black-box tests can drive the SSH runner against a real sshd:
//
//   quorvel-test-run local -- PROGRAM ARGS...
//   quorvel-test-run ssh NAME ADDRESS USER PORT KEY|"" -- PROGRAM ARGS...
//   quorvel-test-run provision ADDR CLIENT_ID SECRET TENANT DOMAIN LOCAL DISPLAY [PASSWORD]
//   quorvel-test-run feed-ca CA_DIR CELL_ID init|no-init apply|dry
//   quorvel-test-run fetch-verify TARGET WORKDIR_PREFIX apply|dry
//   quorvel-test-run generate PLAN_FILE OUT_DIR
//
// Prints {"code":..,"controlDir":..,"place":..,"stderr":..,"stdout":..}; exit 3 with the
// error text on standard error when the program (or ssh) could not start.
// feed-ca runs the cell-feed CA and certificate steps through the step
// engine; fetch-verify runs the upgrade's fetch-and-verify step on this
// machine with the upgrade's settings from the environment (the directory it
// makes, WORKDIR_PREFIX.XXXXXXXX, is left for the test to look into). Both print the
// engine's report and exit 0 when every step passed, else 1.
// generate writes the deployment files generated from a plan (read, not
// validated, so the generator's own refusals show) into OUT_DIR; exit 1
// with the refusal on standard error.
// provision finds or creates the tenant, the domain and the account through
// the admin API client and prints what it had to create.
#include "core/json.hpp"
#include "quorvel/adminapi.hpp"
#include "quorvel/feedca.hpp"
#include "quorvel/generate.hpp"
#include "quorvel/runner.hpp"
#include "quorvel/upgrade.hpp"
#include "quorvel/util.hpp"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace mirvak::quorvel;

namespace {

int fail(const std::string& message) {
  std::cerr << message << "\n";
  return 3;
}

int provision(const std::vector<std::string>& a) {
  adminapi::AdminApi api(a[1]);
  if (auto t = api.obtain_token(a[2], a[3]); !t) return fail(t.error());
  const std::string &tenant = a[4], &domain = a[5], &local = a[6], &display = a[7];
  const std::optional<std::string> password = a.size() > 8 ? std::optional<std::string>(a[8]) : std::nullopt;
  mirvak::core::JsonWriter w;
  w.begin_object();
  auto found = api.find_tenant(tenant);
  if (!found) return fail(found.error());
  std::string tenant_id;
  if (*found) {
    tenant_id = **found;
  } else {
    auto created = api.create_tenant(tenant);
    if (!created) return fail(created.error());
    tenant_id = *created;
  }
  w.member("tenantId", tenant_id).member("tenantCreated", !*found);
  auto domain_id = api.find_domain(domain);
  if (!domain_id) return fail(domain_id.error());
  if (!*domain_id) {
    auto added = api.add_domain(domain, tenant_id);
    if (!added) return fail(added.error());
    w.member("domainId", *added).member("domainCreated", true);
  } else {
    w.member("domainId", **domain_id).member("domainCreated", false);
  }
  const std::string address = local + "@" + domain;
  auto exists = api.account_exists(tenant_id, address);
  if (!exists) return fail(exists.error());
  if (!*exists) {
    if (auto c = api.create_account(tenant_id, local, domain, display, password); !c) return fail(c.error());
  }
  w.member("accountCreated", !*exists);
  w.end_object();
  std::cout << w.view() << "\n";
  return 0;
}

}  // namespace

int feed_ca(const std::vector<std::string>& a) {
  feedca::FeedCa w = feedca::FeedCa::make(a[1], a[2], a[3] == "init");
  const std::vector<engine::Step<feedca::FeedCa>> steps = {feedca::step_ca_present(), feedca::step_issue(w)};
  auto summary = engine::run_steps(steps, w, a[4] != "apply", std::cout);
  return summary && summary->ok ? 0 : 1;
}

int fetch_verify(const std::vector<std::string>& a) {
  auto settings = upgrade::settings_from_env();
  if (!settings) return fail(settings.error());
  if (auto v = upgrade::version_ok(a[1]); !v) return fail(v.error());
  upgrade::UpgradeWorld w;
  w.runner = std::make_shared<runner::Local>();
  w.origin = settings->origin;
  w.target = a[1];
  w.workdir_prefix = a[2];
  w.keyring = settings->keyring;
  w.fdb_sha256 = settings->fdb_sha256;
  const std::vector<engine::Step<upgrade::UpgradeWorld>> steps = {upgrade::step_fetch_verify()};
  auto summary = engine::run_steps(steps, w, a[3] != "apply", std::cout);
  return summary && summary->ok ? 0 : 1;
}

int generate_files(const std::vector<std::string>& a) {
  auto text = util::read_small_file(a[1]);
  if (!text) return fail(text.error());
  auto p = plan::Plan::from_json(*text);
  if (!p) return fail(p.error());
  auto g = generate::generate(*p);
  if (!g) {
    std::cerr << g.error() << "\n";
    return 1;
  }
  for (const auto& [name, content] : g->files)
    if (auto w = util::write_file_mode(a[2] + "/" + name, content, 0600); !w) return fail(w.error());
  return 0;
}

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "feed-ca") return feed_ca(a);
  if (a.size() == 4 && a[0] == "fetch-verify") return fetch_verify(a);
  if (a.size() == 3 && a[0] == "generate") return generate_files(a);
  if (a.size() >= 8 && a[0] == "provision") return provision(a);
  std::unique_ptr<runner::Runner> r;
  std::string control_dir;
  std::size_t at = 0;
  if (a.size() >= 2 && a[0] == "local") {
    r = std::make_unique<runner::Local>();
    at = 1;
  } else if (a.size() >= 7 && a[0] == "ssh") {
    auto dir = runner::make_control_dir();
    if (!dir) {
      std::cerr << dir.error() << "\n";
      return 3;
    }
    control_dir = *dir;
    plan::HostSpec h;
    h.name = a[1];
    h.address = a[2];
    h.ssh_user = a[3];
    if (a[4] != "22") h.ssh_port = static_cast<std::uint16_t>(std::stoul(a[4]));
    if (!a[5].empty()) h.ssh_key_file = a[5];
    r = std::make_unique<runner::Ssh>(runner::Ssh::for_host(h, *dir));
    at = 6;
  }
  if (!r || at >= a.size() || a[at] != "--" || at + 1 >= a.size()) {
    std::cerr << "usage: quorvel-test-run local|ssh NAME ADDRESS USER PORT KEY -- PROGRAM ARGS...\n";
    return 2;
  }
  const std::string program = a[at + 1];
  const util::Args args(a.begin() + static_cast<std::ptrdiff_t>(at + 2), a.end());
  auto out = r->run(program, args);
  if (!out) {
    std::cerr << out.error() << "\n";
    return 3;
  }
  mirvak::core::JsonWriter w;
  w.begin_object();
  w.member("code", out->code);
  if (!control_dir.empty()) w.member("controlDir", control_dir);
  w.member("place", r->place());
  w.member("stderr", out->stderr_text);
  w.member("stdout", out->stdout_text);
  w.end_object();
  std::cout << w.view() << "\n";
  return 0;
}
