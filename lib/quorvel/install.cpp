#include "quorvel/install.hpp"

#include "quorvel/preflight.hpp"
#include "quorvel/text.hpp"
#include "quorvel/util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace mirvak::quorvel::install {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void sleep_secs(unsigned n) {
  for (unsigned left = n; left > 0;) left = ::sleep(left);
}

std::string listener(const plan::Plan& p, const std::string& name, const std::string& fallback) {
  const plan::Derived d = p.derive();
  const auto it = d.listeners.find(name);
  return it == d.listeners.end() ? fallback : it->second;
}

std::optional<std::string> line_safe(std::string_view what, std::string_view value) {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0')
      return std::string(what) + " " + quoted(value) + " holds a line break or NUL — refusing to write it into a file";
  return std::nullopt;
}

bool unit_active(const std::string& unit) {
  auto r = util::run("systemctl", {"is-active", "--quiet", unit});
  return r && r->code == 0;
}

std::expected<void, std::string> systemd_reload_enable_now(const std::string& unit) {
  if (auto r = util::run_ok("systemctl", {"daemon-reload"}); !r) return std::unexpected(r.error());
  if (auto r = util::run_ok("systemctl", {"enable", "--now", unit}); !r) return std::unexpected(r.error());
  return {};
}

bool tcp_up(const std::string& addr) {
  auto fd = util::dial_tcp(addr, 2);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

std::vector<std::string> data_dirs(const plan::Plan& p) {
  return {p.data_root, p.data_root + "/minio", p.data_root + "/backup", p.data_root + "/backup/fdb"};
}

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    s += names[i];
  }
  return s;
}

std::vector<InstallStep> step_table() {
  std::vector<InstallStep> steps;
  for (auto group : {host_steps(), identity_steps(), env_steps(), service_steps(), provision_steps(), backup_steps()})
    for (auto& s : group) steps.push_back(std::move(s));
  return steps;
}

}  // namespace

std::optional<engine::RunSummary> run_install(World world, bool dry_run, std::ostream& out) {
  if (dry_run)
    out << "DRY RUN — printing what each step would do; nothing on this machine changes.\n\n";
  else
    out << "Installing (Solo preset). Every step checks whether it is already done, so\nre-running after a failure "
           "resumes rather than repeating.\n\n";
  if (!out) return std::nullopt;
  const std::vector<InstallStep> steps = step_table();
  auto summary = engine::run_steps(steps, world, dry_run, out);
  if (!summary) return std::nullopt;
  if (!summary->ok) return summary;
  std::vector<std::string> acted, done;
  for (const engine::StepReport& r : summary->reports) {
    if (std::holds_alternative<engine::Applied>(r.result) || std::holds_alternative<engine::WouldRun>(r.result))
      acted.push_back(r.name);
    else if (std::holds_alternative<engine::AlreadyDone>(r.result))
      done.push_back(r.name);
  }
  out << "steps: " << acted.size() << " " << (dry_run ? "would run" : "applied") << " ("
      << (acted.empty() ? std::string("-") : joined(acted)) << "), " << done.size() << " already done"
      << (done.empty() ? std::string() : " (" + joined(done) + ")") << "; " << summary->actions
      << " action(s) performed\n\n";
  if (!out) return std::nullopt;
  if (!render_summary(world, dry_run, out)) return std::nullopt;
  out.flush();
  if (!out) return std::nullopt;
  return summary;
}

int cmd_install(const cli::Flags& f, cli::Io& io) {
  const std::string path = f.plan.value_or(std::string(cli::kDefaultPlan));
  if (!f.plan && !exists(path)) {
    io.err << "no plan at " << path
           << " — write one with `quorvel plan new` (the interview), review it, then run install with --plan.\n";
    return 1;
  }
  auto p = cli::load_plan(path, io);
  if (!p) return p.error();
  if (p->preset != plan::Preset::Solo) {
    io.err << "quorvel install: the " << plan::preset_name(p->preset)
           << " preset is a multi-host deploy, which is not available in this build yet. Nothing was changed.\n";
    return 1;
  }
  const char* pf = std::getenv("QUORVEL_INSTALL_PREFLIGHT");
  if (pf != nullptr && std::string_view(pf) == "off") {
    io.out << "preflight skipped (QUORVEL_INSTALL_PREFLIGHT=off)\n\n";
  } else {
    const report::Report rep = preflight::run_preflight(*p);
    (void)rep.render_text(io.out);
    io.out << "\n";
    if (rep.any_fail()) {
      if (!f.dry_run) {
        io.out.flush();
        io.err << "preflight refused this host (the rows above say why and name the fix); nothing was installed.\n";
        return 1;
      }
      io.out << "(preflight refused this host: a real install stops here until the refusals above are fixed)\n\n";
    }
  }
  if (!f.dry_run && !f.yes) {
    io.out << "Install the platform onto THIS machine now? Type yes to go on: ";
    io.out.flush();
    std::string answer;
    if (!std::getline(io.in, answer) || trim(answer) != "yes") {
      io.err << "not confirmed; nothing was installed (pass --yes to skip the question).\n";
      return 1;
    }
  }
  World w{std::move(*p), {}, {}, std::nullopt};
  auto summary = run_install(std::move(w), f.dry_run, io.out);
  if (!summary) {
    io.err << "io error while installing: cannot write to standard output\n";
    return 1;
  }
  return summary->ok ? 0 : 1;
}

}  // namespace mirvak::quorvel::install
