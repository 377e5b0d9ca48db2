/*
 * Carries the install command from plan to exit code: cmd_install finds or creates the plan, runs
 * the preflight, asks for confirmation, then gives a Solo plan to run_install and other presets to
 * deploy::run_deploy. run_install joins the step groups in a fixed order, runs them over one World
 * and prints the outcome; what the steps learn, such as a minted admin password, reaches the
 * closing screen through that World. The remaining functions are small probes and helpers over
 * systemctl, journalctl, files and TCP, with which steps tell what is already in place.
 */
#include "quorvel/install.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include "quorvel/deploy.hpp"
#include "quorvel/fleet.hpp"
#include "quorvel/interview.hpp"
#include "quorvel/preflight.hpp"
#include "quorvel/runner.hpp"
#include "quorvel/text.hpp"
#include "quorvel/util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace mirvak::quorvel::install {

// Any stat failure reads as absence, including a directory that may not be searched. Links are
// followed, so a dangling link does not exist here.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void sleep_secs(unsigned n) {
  // sleep returns the seconds left when a signal interrupts it, so the loop sleeps on until none
  // remain.
  for (unsigned left = n; left > 0;) left = ::sleep(left);
}

std::string listener(const plan::Plan& p, const std::string& name, const std::string& fallback) {
  // The iterator points into this local map, so d is kept for the whole lookup and the address is
  // copied out on return.
  const plan::Derived d = p.derive();
  const auto it = d.listeners.find(name);
  return it == d.listeners.end() ? fallback : it->second;
}

// The result is the refusal, and nullopt means the value may be written. A value such as "a\nB=1"
// would otherwise become two settings in a KEY=VALUE file.
std::optional<std::string> line_safe(std::string_view what, std::string_view value) {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0')
      return std::string(what) + " " + quorvel::quoted(value) +
             " holds a line break or NUL — refusing to write it into a file";
  return std::nullopt;
}

// False also covers a systemctl that could not be run, so it means "not known to be active"; the
// two probes below work the same way.
bool unit_active(const std::string& unit) {
  auto r = util::run("systemctl", {"is-active", "--quiet", unit});
  return r && r->code == 0;
}

bool unit_failed(const std::string& unit) {
  auto r = util::run("systemctl", {"is-failed", "--quiet", unit});
  return r && r->code == 0;
}

bool unit_enabled(const std::string& unit) {
  auto r = util::run("systemctl", {"is-enabled", "--quiet", unit});
  return r && r->code == 0;
}

// A unit that is still starting is neither active nor failed, and so falls through to the last
// answer.
std::string unit_state(const std::string& unit) {
  if (unit_active(unit)) return "active";
  if (unit_failed(unit)) return "failed";
  return "not active yet";
}

// Returns text in every case, even when journalctl cannot run, so that callers can append it to an
// error message without a check of their own.
std::string journal_tail(const std::string& unit) {
  auto r = util::run("journalctl", {"-u", unit, "-n", "10", "--no-pager", "-o", "cat"});
  if (!r) return "      (its journal cannot be read: " + r.error() + ")";
  if (r->code != 0) return "      (`journalctl -u " + unit + "` exited " + std::to_string(r->code) + ")";
  std::string out;
  std::string_view rest = r->stdout_text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // Without a newline, substr takes the whole rest and the loop breaks below. For "a\nb\n" the
    // rest is empty after b, so the final newline adds no blank line.
    out += (out.empty() ? "      " : "\n      ") + std::string(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out.empty() ? "      (its journal is empty)" : out;
}

std::expected<void, std::string> systemd_reload_enable_now(const std::string& unit) {
  // The reload comes first so that the service manager reads the unit file just written before it
  // enables and starts the unit.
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

bool serves(const std::string& addr, std::string_view hello) {
  auto fd = util::dial_tcp(addr, 2);
  if (!fd) return false;
  // Without these limits a peer that accepts the connection and stays silent would block recv with
  // no end.
  timeval t{2, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the whole install.
  // A partial send counts as failure.
  bool ok = hello.empty() || ::send(*fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
  char byte = 0;
  // recv gives 0 when the peer closes and -1 on a timeout, and both mean that nothing is serving.
  // The descriptor is closed on either path.
  ok = ok && ::recv(*fd, &byte, 1, 0) == 1;
  ::close(*fd);
  return ok;
}

// Parents come before their children, so a caller that creates the directories in this order finds
// each parent in place.
std::vector<std::string> data_dirs(const plan::Plan& p) {
  std::vector<std::string> dirs{p.data_root};
  if (p.blobs_or_default() == plan::Blobs::Minio) dirs.push_back(p.data_root + "/minio");
  if (p.store_or_default() == plan::Store::Foundationdb) {
    dirs.push_back(p.data_root + "/backup");
    dirs.push_back(p.data_root + "/backup/fdb");
  }
  return dirs;
}

std::optional<std::string> unless_cluster(const World& w) {
  if (w.plan.store_or_default() != plan::Store::Embedded) return std::nullopt;
  return std::string("the plan's store is embedded — mirvakd keeps its data under ") + kServerDataDir +
         ", so there is no FoundationDB to set up or back up here (back the data directory up yourself: "
         "docs/operations.md, Backup and restore)";
}

std::optional<std::string> unless_minio(const World& w) {
  if (w.plan.blobs_or_default() != plan::Blobs::Files) return std::nullopt;
  return std::string("the plan keeps message bodies as files — mirvakd writes them under ") + kServerDataDir +
         "/blobs, so no MinIO is installed";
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
  // The order of the groups is the order in which the steps run. Elements of an initializer list
  // are const, so group is a copy and its steps can be moved out.
  for (auto group : {host_steps(), identity_steps(), env_steps(), service_steps(), provision_steps(), backup_steps()})
    for (auto& s : group) steps.push_back(std::move(s));
  for (InstallStep& s : steps) {
    // Skip rules are attached by step name: a renamed step, or a MinIO step without the "minio-"
    // prefix, would lose its rule and run for plans that have no use for it.
    if (s.name == "foundationdb" || s.name == "backup") s.skip = unless_cluster;
    if (s.name.starts_with("minio-")) s.skip = unless_minio;
  }
  return steps;
}

}  // namespace

// There are three outcomes: nullopt when output failed, a summary with ok false when the run was
// refused or a step failed, and a summary with ok true. cmd_install words the first differently,
// though both failures exit with 1.
std::optional<engine::RunSummary> run_install(World world, bool dry_run, std::ostream& out) {
  if (dry_run)
    out << "DRY RUN — printing what each step would do; nothing on this machine changes.\n\n";
  else
    out << "Installing (Solo preset). Every step checks whether it is already done, so\nre-running after a failure "
           "resumes rather than repeating.\n\n";
  // The stream is checked before the steps start, so an install that cannot report what it does
  // changes nothing.
  if (!out) return std::nullopt;
  // A run that would stop at the download for want of a digest stops here,
  // before its first step changes anything; a dry run says so and goes on.
  if (const MinioPin pin = minio_pin(); pin.sha256.empty() && !unless_minio(world)) {
    if (!dry_run) {
      out << "refusing to start: " << minio_pin_missing(pin) << " Nothing was changed.\n";
      out.flush();
      if (!out) return std::nullopt;
      // A refusal is an ordinary failed run with no step reports, kept apart from the nullopt of a
      // write error.
      engine::RunSummary refused;
      refused.ok = false;
      return refused;
    }
    out << "A real run would refuse to start here: " << minio_pin_missing(pin) << "\n\n";
    if (!out) return std::nullopt;
  }
  const std::vector<InstallStep> steps = step_table();
  auto summary = engine::run_steps(steps, world, dry_run, out);
  if (!summary) return std::nullopt;
  if (!summary->ok) {
    // A step after the first boot failed: the password this run minted is
    // shown now, the only time it can be, since a re-run finds the account
    // and mints nothing.
    if (world.admin_password) {
      out << "\nYOUR ADMIN MAILBOX — " << world.plan.admin_address << " (created by this run before the failure)\n"
          << "  password (printed ONCE, stored only as a hash):  " << *world.admin_password << "\n"
          << "  Keep it: a re-run resumes at the failed step and does not mint it again.\n";
      if (!out) return std::nullopt;
    }
    // What is in place so far, and what to publish, as far as it is known.
    std::string_view failed = "?";
    // Picks the name of the failed step for the closing screen; "?" stays if no report carries a
    // failure. The view refers to a name in summary, which outlives the call below.
    for (const engine::StepReport& r : summary->reports)
      if (std::holds_alternative<engine::Failed>(r.result)) failed = r.name;
    out << "\n";
    if (!render_summary(world, dry_run, out, failed)) return std::nullopt;
    out.flush();
    if (!out) return std::nullopt;
    return summary;
  }
  // Sorts the reports into three lists in step order. Applied and WouldRun share one list, as
  // dry_run alone chooses the wording below.
  std::vector<std::string> acted, done, skipped;
  for (const engine::StepReport& r : summary->reports) {
    if (std::holds_alternative<engine::Applied>(r.result) || std::holds_alternative<engine::WouldRun>(r.result))
      acted.push_back(r.name);
    else if (std::holds_alternative<engine::AlreadyDone>(r.result))
      done.push_back(r.name);
    else if (std::holds_alternative<engine::Skipped>(r.result))
      skipped.push_back(r.name);
  }
  // A real run might print "steps: 2 applied (a, b), 11 already done (...), 1 skipped (c); 9
  // action(s) performed". Empty done and skipped lists lose their brackets, and an empty acted
  // list shows "-".
  out << "steps: " << acted.size() << " " << (dry_run ? "would run" : "applied") << " ("
      << (acted.empty() ? std::string("-") : joined(acted)) << "), " << done.size() << " already done"
      << (done.empty() ? std::string() : " (" + joined(done) + ")")
      << (skipped.empty() ? std::string() : ", " + std::to_string(skipped.size()) + " skipped (" + joined(skipped) + ")")
      << "; " << summary->actions << " action(s) performed\n\n";
  if (!out) return std::nullopt;
  if (!render_summary(world, dry_run, out)) return std::nullopt;
  out.flush();
  if (!out) return std::nullopt;
  return summary;
}

namespace {

std::string_view display_name(plan::Preset p) {
  switch (p) {
    case plan::Preset::Solo: return "Solo";
    case plan::Preset::Small: return "Small";
    case plan::Preset::Standard: return "Standard";
  }
  // Reached only by a value outside the enumerators, since the switch covers the three presets.
  return "Solo";
}

// The plan of an install: --plan, the existing default file, or a new one
// from the interview on a terminal.
std::expected<std::pair<plan::Plan, std::string>, int> find_plan(const cli::Flags& f, cli::Io& io) {
  // A plan named on the command line wins, and failing to load it ends the command without trying
  // the default file. The error value is the process exit code, which cmd_install returns as it
  // is.
  if (f.plan) {
    auto p = cli::load_plan(*f.plan, io);
    if (!p) return std::unexpected(p.error());
    return std::pair{std::move(*p), *f.plan};
  }
  const std::string path(cli::kDefaultPlan);
  // An existing file that does not load is an error too; falling through to the interview would
  // overwrite it.
  if (exists(path)) {
    io.out << "using the existing " << path << " (delete it, or pass --plan, for a different one)\n\n";
    auto p = cli::load_plan(path, io);
    if (!p) return std::unexpected(p.error());
    return std::pair{std::move(*p), path};
  }
  if (!io.stdin_is_terminal) {
    io.err << "no plan file and no terminal to interview on. Write one first (quorvel plan new) or pass --plan FILE.\n";
    return std::unexpected(1);
  }
  auto p = interview::run_interview(io.in, io.out);
  if (!p) {
    io.err << p.error() << "\n";
    return std::unexpected(1);
  }
  // The answers are saved before anything is installed, so a later run finds the file above and
  // does not ask again.
  if (auto w = cli::write_plan_file(path, *p); !w) {
    io.err << "writing " << path << ": " << w.error() << "\n";
    return std::unexpected(1);
  }
  io.out << "\nwrote " << path << " — it is the record of these answers.\n\n";
  return std::pair{std::move(*p), path};
}

}  // namespace

int cmd_install(const cli::Flags& f, cli::Io& io) {
  auto found = find_plan(f, io);
  if (!found) return found.error();
  // Both references point into found, which therefore has to live until the end of the command.
  plan::Plan& p = found->first;
  const std::string& path = found->second;
  const bool solo = p.preset == plan::Preset::Solo;

  const char* pf = std::getenv("QUORVEL_INSTALL_PREFLIGHT");
  // Only the exact value "off" skips the checks; an empty value or "OFF" still runs them.
  if (pf != nullptr && std::string_view(pf) == "off") {
    io.out << "preflight skipped (QUORVEL_INSTALL_PREFLIGHT=off)\n";
  } else {
    io.out << "== preflight ==\n\n";
    bool refused = false;
    if (solo) {
      const report::Report rep = preflight::run_preflight(p);
      (void)rep.render_text(io.out);
      refused = rep.any_fail();
    } else {
      // Every host is checked before any is changed: a refusal on one stops
      // the whole install.
      auto dir = runner::make_control_dir();
      if (!dir) {
        io.err << dir.error() << "\n";
        return 1;
      }
      const fleet::FleetReport rep = fleet::run_fleet_preflight(p, *dir);
      // Closed as soon as the checks are over, before the refusal below can return, so that no
      // path leaves the control directory open.
      runner::close_control_dir(*dir);
      (void)rep.render_text(io.out);
      refused = rep.refused();
    }
    if (refused) {
      if (!f.dry_run) {
        io.out << "\npreflight refused — nothing was changed. Fix what it names above and re-run; `quorvel preflight "
                  "--plan …` re-checks without installing.\n";
        io.out.flush();
        return 1;
      }
      io.out << "\npreflight REFUSED — a real install stops right here. Continuing only because this is a --dry-run, "
                "which touches nothing; fix the refusals above before the real thing.\n\n";
    }
  }
  io.out << "\n";
  if (!f.dry_run && !f.yes) {
    io.out.flush();
    // Checked before the prompt, so a script's piped input is never taken as the confirmation.
    if (!io.stdin_is_terminal) {
      io.err << "refusing to install non-interactively without --yes (a script that installs a mail server should "
                "have to say so).\n";
      return 1;
    }
    const std::string target =
        solo ? std::string("onto THIS machine") : "onto " + std::to_string(p.hosts.size()) + " host(s) over SSH";
    io.out << "About to install Quorvel (" << display_name(p.preset) << ") for " << p.mail_domain << " " << target
           << ".\nType the mail domain to confirm: ";
    io.out.flush();
    std::string answer;
    // End of input counts as a refusal. Blanks around the answer are ignored, but it must be the
    // mail domain itself: "yes" does not pass.
    if (!std::getline(io.in, answer) || trim(answer) != p.mail_domain) {
      io.err << "confirmation did not match " << quorvel::quoted(p.mail_domain)
             << " — nothing was changed. (--dry-run shows the full would-do; --yes skips this prompt.)\n";
      return 1;
    }
    io.out << "\n";
  }
  if (!solo) {
    // p is moved away here and must not be read afterwards; path is the other half of the pair and
    // stays valid.
    auto summary = deploy::run_deploy(std::move(p), path, f.payload, f.dry_run, io.out);
    if (!summary) {
      io.err << "io error while installing: cannot write to standard output\n";
      return 1;
    }
    return summary->ok ? 0 : 1;
  }
  if (f.payload)
    io.out << "(--payload is for the multi-host presets; the Solo install runs locally and ignores it)\n\n";
  // The World starts with no invite codes, notes or admin password, and the steps fill them in. p
  // is empty-handed from here on, so later code has to use w.
  World w{std::move(p), {}, {}, std::nullopt};
  auto summary = run_install(std::move(w), f.dry_run, io.out);
  if (!summary) {
    io.err << "io error while installing: cannot write to standard output\n";
    return 1;
  }
  return summary->ok ? 0 : 1;
}

}  // namespace mirvak::quorvel::install
