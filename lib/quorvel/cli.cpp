#include "quorvel/cli.hpp"

#include "quorvel/addcell.hpp"
#include "quorvel/deploy.hpp"
#include "quorvel/dnscheck.hpp"
#include "quorvel/doctor.hpp"
#include "quorvel/fleet.hpp"
#include "quorvel/install.hpp"
#include "quorvel/interview.hpp"
#include "quorvel/preflight.hpp"
#include "quorvel/runner.hpp"
#include "quorvel/text.hpp"
#include "quorvel/upgrade.hpp"
#include "quorvel/util.hpp"

#include "core/version.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mirvak::quorvel::cli {

namespace {

enum class Kind { Text, Switch };

struct OptionSlot {
  std::string_view name;
  Kind kind;
  std::optional<std::string> Flags::*text = nullptr;
  bool Flags::*flag = nullptr;
};

const std::vector<OptionSlot>& option_table() {
  static const std::vector<OptionSlot> table = {
      {"--plan", Kind::Text, &Flags::plan},
      {"--out", Kind::Text, &Flags::out},
      {"--env", Kind::Text, &Flags::env},
      {"--payload", Kind::Text, &Flags::payload},
      {"--domain", Kind::Text, &Flags::domain},
      {"--addr", Kind::Text, &Flags::addr},
      {"--timeout", Kind::Text, &Flags::timeout},
      {"--version", Kind::Text, &Flags::version},
      {"--cell-id", Kind::Text, &Flags::cell_id},
      {"--host", Kind::Text, &Flags::host},
      {"--address", Kind::Text, &Flags::address},
      {"--ssh-user", Kind::Text, &Flags::ssh_user},
      {"--ssh-key", Kind::Text, &Flags::ssh_key},
      {"--public-hostname", Kind::Text, &Flags::public_hostname},
      {"--ca-dir", Kind::Text, &Flags::ca_dir},
      {"--mx-pref", Kind::Text, &Flags::mx_pref},
      {"--json", Kind::Switch, nullptr, &Flags::json},
      {"--dry-run", Kind::Switch, nullptr, &Flags::dry_run},
      {"--yes", Kind::Switch, nullptr, &Flags::yes},
      {"--wait", Kind::Switch, nullptr, &Flags::wait},
      {"--skip-sieve-scan", Kind::Switch, nullptr, &Flags::skip_sieve_scan},
      {"--init-ca", Kind::Switch, nullptr, &Flags::init_ca},
      {"--apply", Kind::Switch, nullptr, &Flags::apply},
  };
  return table;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}


int not_in_this_build(std::string_view command, Io& io) {
  io.err << "quorvel " << command
         << ": not available in this build yet — plan, preflight, dns-check, doctor, help and version are. Nothing was "
            "changed.\n";
  return 1;
}

const std::vector<std::string_view> kDoctorFlags = {"--env", "--json"};
const std::vector<std::string_view> kPreflightFlags = {"--plan", "--json"};
const std::vector<std::string_view> kInstallFlags = {"--plan", "--dry-run", "--yes", "--payload"};
const std::vector<std::string_view> kAddCellFlags = {"--plan",     "--cell-id", "--host",    "--address",
                                                     "--ssh-user", "--ssh-key", "--public-hostname",
                                                     "--ca-dir",   "--init-ca", "--mx-pref", "--apply",
                                                     "--dry-run"};
const std::vector<std::string_view> kUpgradeFlags = {"--version", "--plan", "--dry-run", "--yes", "--skip-sieve-scan"};

}  // namespace

std::expected<void, std::string> write_plan_file(const std::string& path, const plan::Plan& p) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  f << p.to_json() << "\n";
  f.close();
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::string help_text() {
  std::string t = R"(quorvel — install and look after a Quorvel mail platform

USAGE
  quorvel install [--plan FILE] [--dry-run] [--yes] [--payload DIR]
      Interview (unless a plan exists or --plan names one), write the plan,
      run preflight, then install. Solo installs onto THIS machine; the
      small/standard presets drive the plan's hosts over SSH (keys only,
      never passwords) and run the embedded Ansible payload with a
      GENERATED inventory + variables. --dry-run prints every step's exact
      would-do — commands, generated files, all of it — and touches
      nothing; run it first, it is the review. --payload points at a repo
      checkout's deploy/cell for development (default: the installed
      payload under /usr/share/quorvel/ansible).

  quorvel plan new [--out FILE]      interview only; write the plan file
  quorvel plan show --plan FILE      render a plan (+ topology table)
  quorvel plan validate --plan FILE  parse + check; unknown fields refuse

  quorvel preflight [--plan FILE] [--json]
      The host checks alone. Solo (or no plan): THIS machine. A multi-host
      plan: every host over SSH, grouped per host — reachability + key
      auth, passwordless sudo, OS, systemd, memory, disk, port collisions
      for that host's ROLES, an existing MTA, outbound port 25 and the PTR
      on edge hosts, the clock. Every refusal names its fix; a refusal on
      ANY host stops the install.

  quorvel dns-check --domain DOMAIN [--wait] [--timeout MINS] [--env FILE]
                     [--addr HOST:PORT] [--json]
      The publish-and-verify loop: asks the PLATFORM which DNS records it
      expects for the domain, prints them as a copy-paste table with a
      live verified/not-seen/not-probed status per record, and exits 0
      once every probed record is live in public DNS. --wait polls every
      30s (asking the server to re-verify) up to --timeout (default 30
      minutes). Run it ON the mail host — it reads the admin credential
      the install minted there.

  quorvel doctor [--env FILE] [--json]
      Prove a deployment is healthy — read-only, safe anywhere, and the
      support command: run it and send the output. Exit 1 on any FAIL.

  quorvel upgrade [--version X] [--plan FILE] [--dry-run] [--yes]
                   [--skip-sieve-scan]
      Move a packaged deployment to a newer release. Resolves the channel
      pointer (or --version), fetches + verifies the artifacts, runs the
      SIEVE-SCAN GATE (the candidate parser re-reads every stored filter —
      one that stops parsing means mail falls to INBOX instead of its
      folders), installs the set in one apt transaction, restarts mirvakd
      and PROVES health (listeners bound, parser panics zero). Without
      --plan: this machine. With --plan: the plan's hosts one at a time in
      a safe order — non-edge cells first, edges LAST — stopping at the
      first failure. A health failure is loud and names the exact rollback
      command; it is never rolled back automatically. QUORVEL_BASE
      overrides the artifact origin.

  quorvel add-cell --plan FILE --cell-id ID --host NAME --address ADDR
                    --ssh-user USER --public-hostname FQDN
                    [--ssh-key FILE] [--ca-dir DIR] [--init-ca]
                    [--mx-pref N] [--apply]
      Join a NEW cell to the platform the plan describes. DRY-RUN BY
      DEFAULT: prints every step — the feed certificate's exact subject/
      SAN/EKU, the env lines for the new cell AND for every existing cell
      (the peer mesh is PULL-ONLY, so every existing cell's peer list must
      gain the new one), the registration command, the optional MX record
      (printed, NEVER published). --apply executes the steps over SSH,
      each postcondition-checked. The CA lives in the plan's workdir (or
      --ca-dir); --init-ca creates one.

FILES
  )";
  t += kDefaultPlan;
  t += R"(   the plan (JSON, versioned, reviewable — never holds a secret)
  <plan-stem>.deploy/      multi-host workdir: payload copy, generated
                           inventory/variables, minted secrets, stamps
  /etc/quorvel/           configuration + keys, minted at install

)";
  return t;
}

std::expected<Flags, std::string> parse_flags(const std::vector<std::string>& words,
                                              const std::vector<std::string_view>& allowed) {
  Flags f;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (std::find(allowed.begin(), allowed.end(), w) == allowed.end()) {
      std::string names;
      for (std::size_t k = 0; k < allowed.size(); ++k) {
        if (k > 0) names += ' ';
        names += allowed[k];
      }
      return std::unexpected("unknown argument " + quorvel::quoted(w) + " here (this command takes: " + names + ")");
    }
    const auto& table = option_table();
    const auto slot = std::find_if(table.begin(), table.end(), [&](const OptionSlot& s) { return s.name == w; });
    if (slot == table.end()) {
      // A name in an accepted list that no option carries is a fault of this program.
      std::fputs("internal error: entered unreachable code: allowed list and match arms disagree\n", stderr);
      std::abort();
    }
    if (slot->kind == Kind::Switch) {
      f.*(slot->flag) = true;
    } else {
      if (i + 1 >= words.size()) return std::unexpected(w + " needs a value");
      f.*(slot->text) = words[++i];
    }
  }
  return f;
}

void usage_err(std::string_view message, Io& io) {
  io.err << message << "\n\n";
  io.err.flush();
  io.out << help_text();
  io.out.flush();
}

std::expected<plan::Plan, int> load_plan(const std::string& path, Io& io) {
  auto text = util::read_small_file(path);
  if (!text) {
    io.err << "cannot read plan " << path << ": " << text.error() << "\n";
    return std::unexpected(1);
  }
  auto p = plan::Plan::from_json(*text);
  if (!p) {
    io.err << p.error() << "\n";
    return std::unexpected(1);
  }
  const std::vector<std::string> problems = p->validate();
  if (!problems.empty()) {
    io.out << "the plan at " << path << " is not installable:\n";
    for (const std::string& problem : problems) io.out << "  - " << problem << "\n";
    io.out.flush();
    return std::unexpected(1);
  }
  return std::move(*p);
}

int cmd_plan(const std::vector<std::string>& words, Io& io) {
  if (words.empty() || (words[0] != "new" && words[0] != "show" && words[0] != "validate")) {
    usage_err("plan takes one of: new, show, validate", io);
    return 2;
  }
  const std::string sub = words[0];
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  auto flags = parse_flags(rest, sub == "new" ? std::vector<std::string_view>{"--out"}
                                              : std::vector<std::string_view>{"--plan"});
  if (!flags) {
    usage_err(flags.error(), io);
    return 2;
  }
  if (sub == "show" || sub == "validate") {
    if (!flags->plan) {
      usage_err("plan " + sub + " needs --plan FILE", io);
      return 2;
    }
    auto p = load_plan(*flags->plan, io);
    if (!p) return p.error();
    if (sub == "show") {
      p->render(io.out);
      return 0;
    }
    io.out << *flags->plan << ": valid (plan_version " << plan::kCurrentPlanVersion << ")\n";
    io.out.flush();
    return 0;
  }
  const std::string path = flags->out.value_or(std::string(kDefaultPlan));
  if (exists(path)) {
    io.err << path
           << " already exists — refusing to overwrite a plan someone may have reviewed. Delete it, or pass --out "
              "elsewhere.\n";
    return 1;
  }
  auto p = interview::run_interview(io.in, io.out);
  if (!p) {
    io.err << p.error() << "\n";
    return 1;
  }
  if (auto w = write_plan_file(path, *p); !w) {
    io.err << "writing " << path << ": " << w.error() << "\n";
    return 1;
  }
  io.out << "\nwrote " << path << "\n"
         << "review it:   quorvel plan show --plan " << path << "\n"
         << "then:        quorvel install --plan " << path << " --dry-run\n";
  io.out.flush();
  return 0;
}

int cmd_doctor(const Flags& f, Io& io) {
  const report::Report rep = doctor::run_doctor(f.env.value_or(std::string(kDefaultEnv)));
  // A failure to write the report does not change the verdict.
  if (f.json) (void)rep.render_json(io.out);
  else (void)rep.render_text(io.out);
  return rep.any_fail() ? 1 : 0;
}

int cmd_preflight(const Flags& f, Io& io) {
  if (!f.plan) {
    if (!f.json)
      io.out << "(no --plan given — checks that compare against a plan, like the PTR matching your mail hostname, "
                "report what they found instead)\n\n";
    const report::Report rep = preflight::run_preflight(std::nullopt);
    if (f.json) (void)rep.render_json(io.out);
    else (void)rep.render_text(io.out);
    return rep.any_fail() ? 1 : 0;
  }
  auto p = load_plan(*f.plan, io);
  if (!p) return p.error();
  if (p->preset == plan::Preset::Solo) {
    const report::Report rep = preflight::run_preflight(*p);
    if (f.json) (void)rep.render_json(io.out);
    else (void)rep.render_text(io.out);
    return rep.any_fail() ? 1 : 0;
  }
  auto dir = runner::make_control_dir();
  if (!dir) {
    io.err << dir.error() << "\n";
    return 1;
  }
  const fleet::FleetReport rep = fleet::run_fleet_preflight(*p, *dir);
  runner::close_control_dir(*dir);
  if (f.json) (void)rep.render_json(io.out);
  else (void)rep.render_text(io.out);
  return rep.refused() ? 1 : 0;
}

int real_main(const std::vector<std::string>& args, Io& io) {
  if (args.empty()) {
    io.out << help_text();
    io.out.flush();
    return 2;
  }
  const std::string& cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    io.out << help_text();
    io.out.flush();
    return 0;
  }
  if (cmd == "version" || cmd == "-V" || cmd == "--version") {
    io.out << "quorvel " << core::version() << " (plan_version " << plan::kCurrentPlanVersion << ")\n";
    io.out.flush();
    return 0;
  }
  if (cmd == "plan") return cmd_plan(rest, io);
  if (cmd == "dns-check") return dnscheck::cmd_dns_check(rest, io);

  const std::vector<std::string_view>* allowed = nullptr;
  if (cmd == "doctor") allowed = &kDoctorFlags;
  else if (cmd == "preflight") allowed = &kPreflightFlags;
  else if (cmd == "install") allowed = &kInstallFlags;
  else if (cmd == "add-cell") allowed = &kAddCellFlags;
  else if (cmd == "upgrade") allowed = &kUpgradeFlags;
  if (allowed == nullptr) {
    usage_err("unknown command " + quorvel::quoted(cmd), io);
    return 2;
  }
  auto flags = parse_flags(rest, *allowed);
  if (!flags) {
    usage_err(flags.error(), io);
    return 2;
  }
  if (cmd == "doctor") return cmd_doctor(*flags, io);
  if (cmd == "preflight") return cmd_preflight(*flags, io);
  if (cmd == "upgrade") {
    const upgrade::UpgradeArgs a{flags->version, flags->plan, flags->dry_run, flags->yes, flags->skip_sieve_scan};
    return upgrade::run_upgrade(a, io.in, io.stdin_is_terminal, io.out, io.err);
  }
  if (cmd == "install") return install::cmd_install(*flags, io);
  if (cmd == "add-cell") {
    const Flags& f = *flags;
    const char* missing = nullptr;
    if (f.apply && f.dry_run)
      missing =
          "--apply and --dry-run together contradict each other; dry-run is the DEFAULT, so drop both to review "
          "and pass --apply alone to execute";
    else if (!f.plan) missing = "add-cell needs --plan FILE (the existing platform's plan)";
    else if (!f.cell_id) missing = "add-cell needs --cell-id ID (the new cell's identity, e.g. cell-b)";
    else if (!f.host) missing = "add-cell needs --host NAME (a short inventory-style name for the new host)";
    else if (!f.address) missing = "add-cell needs --address ADDR (what SSH dials on the new host)";
    else if (!f.ssh_user) missing = "add-cell needs --ssh-user USER";
    else if (!f.public_hostname)
      missing =
          "add-cell needs --public-hostname FQDN — the name the new cell's TLS endpoints carry (cell-b.example.net). "
          "The routing map refuses IP-literal endpoints: the proxies verify the certificate NAME, and an IP is a "
          "thing anyone can take over";
    if (missing != nullptr) {
      usage_err(missing, io);
      return 2;
    }
    if (f.mx_pref && !util::parse_unsigned(*f.mx_pref, 65535)) {
      usage_err("--mx-pref takes a number (an MX preference), not " + quorvel::quoted(*f.mx_pref), io);
      return 2;
    }
    auto p = load_plan(*f.plan, io);
    if (!p) return p.error();
    return addcell::run_add_cell(f, *p, io.out, io.err);
  }
  return not_in_this_build(cmd, io);
}

}  // namespace mirvak::quorvel::cli
