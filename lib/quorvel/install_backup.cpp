// The backup step: FoundationDB's backup agent as a service, a continuous
// backup into the data root, and a daily retention pass.
#include "quorvel/doctor.hpp"
#include "quorvel/install.hpp"
#include "quorvel/text.hpp"
#include "quorvel/util.hpp"

namespace mirvak::quorvel::install {

namespace {

constexpr const char* kAgent = "/usr/lib/foundationdb/backup_agent/backup_agent";

// The destination goes into a shell line inside a unit: only characters that
// neither the shell nor systemd's expansion treat specially.
std::optional<std::string> unit_word_safe(const std::string& dest) {
  for (char c : dest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("/._-+:,=@").find(c) != std::string_view::npos;
    if (!ok)
      return "the backup destination " + quorvel::quoted(dest) +
             " holds characters a unit's shell line cannot carry safely (letters, digits and / . _ - + : , = @ only) "
             "— choose a plain data_root";
  }
  return std::nullopt;
}

// Tells "could not ask" (an error) from "not running" (false). The step's check reads both as not
// done, while its action stops on the error. The 20-second limit keeps a status command that does
// not answer from holding up the install.
std::expected<bool, std::string> backup_active() {
  auto r = util::run_timeout(20, "fdbbackup", {"status"});
  if (!r) return std::unexpected(r.error());
  return r->code == 0 && doctor::summarize_backup_status(r->stdout_text).running;
}

// The agent's unit holds what this install writes and is enabled.
bool agent_unit_written() {
  auto agent = util::find_binary("backup_agent", {kAgent});
  auto got = util::read_small_file(kBackupAgentUnit);
  // Compares the whole file text, so a unit edited by hand or written with another agent path does
  // not count as written.
  return agent && got && *got == backup_agent_unit_text(*agent) && unit_enabled("quorvel-backup-agent");
}

InstallStep backup() {
  // The fields are the name, the reason shown to the operator, the check for work already done,
  // the action, and the lines a dry run prints. step_table matches the name "backup" to skip this
  // step for an embedded store.
  InstallStep s{
      "backup",
      "Backups ON by default: a mail platform without a proven restore is not ready to be managed. Continuous "
      "fdbbackup (12h snapshots) plus a daily retention pass. WHAT THIS DOES AND DOES NOT COVER, plainly: it protects "
      "against operator error, bad migrations and corruption — the classes replication cannot help with. It does NOT "
      "protect against losing this machine, because Solo backs up to the machine's own disk; copy the backup "
      "directory somewhere else on a schedule you trust. Message bodies above 64KiB live in MinIO and are NOT in the "
      "FDB backup — most mail (bodies <=64KiB ride the database) is covered; large attachments want that same "
      "off-machine copy.",
      [](const World&) -> std::optional<std::string> {
        // A running backup is not enough, since it can report so with no agent attached; the agent
        // has to be active and the timer present too. A failed status query means not done, so the
        // action runs and reports the error.
        auto active = backup_active();
        if (active && *active && exists(kRetentionTimer) && unit_active("quorvel-backup-agent"))
          return std::string("continuous backup running, retention timer installed");
        return std::nullopt;
      },
      [](World& w) -> std::expected<engine::Lines, std::string> {
        engine::Lines lines;
        auto agent = util::find_binary("backup_agent", {kAgent});
        if (!agent)
          return std::unexpected(std::string(
              "FoundationDB's backup_agent is not on this host — it ships in foundationdb-server's package under "
              "/usr/lib/foundationdb/backup_agent/. Without an agent a started backup reports 'running' and moves "
              "nothing (recorded trap #8)."));
        // Both checks come before the first write, so a refused value leaves no unit behind. The
        // agent path ends up in ExecStart, the destination in the retention service's shell line.
        if (auto bad = line_safe("the backup_agent path", *agent)) return std::unexpected(*bad);
        if (auto bad = unit_word_safe(backup_destination(w.plan))) return std::unexpected(*bad);
        if (auto wr = util::write_file_mode(kBackupAgentUnit, backup_agent_unit_text(*agent), 0644); !wr)
          return std::unexpected("writing backup-agent unit: " + wr.error());
        if (auto e = systemd_reload_enable_now("quorvel-backup-agent"); !e) return std::unexpected(e.error());
        // What the service manager reports of the agent; the backup's own status is read below.
        const std::string state = unit_state("quorvel-backup-agent");
        // Only a failed unit stops the step. One that is not active yet may still be starting, so
        // the step goes on and its state is shown in the line below.
        if (state == "failed")
          return std::unexpected(
              "quorvel-backup-agent did not start: the service manager reports its unit failed, and a backup without "
              "its agent moves nothing. Its last journal lines (`journalctl -u quorvel-backup-agent -n 50` has "
              "more):\n" +
              journal_tail("quorvel-backup-agent") + "\n    Mend what they name, then re-run — this step will resume here.");
        lines.push_back(state == "active" ? std::string("backup agent unit running")
                                          : "backup agent unit written and enabled, its start requested (the service "
                                            "manager reports it " + state + ")");
        const std::string dest = backup_destination(w.plan);
        auto active = backup_active();
        if (!active) return std::unexpected(active.error());
        // Lets a re-run after a later failure, say in writing the timer, pass this point without
        // asking for a second backup.
        if (*active) {
          lines.push_back("a continuous backup is already running — not starting a second");
        } else {
          // -s takes seconds: 43200 / 3600 is the 12 hours named in the message. -z keeps the
          // backup going once it is restorable, which makes it continuous.
          if (auto r = util::run_ok("fdbbackup", {"start", "-z", "-s", "43200", "-d", dest}); !r)
            return std::unexpected(r.error());
          lines.push_back("started continuous backup to " + dest + " (12h snapshots)");
        }
        if (auto wr = util::write_file_mode(kRetentionService, retention_service_text(dest), 0644); !wr)
          return std::unexpected("writing retention service: " + wr.error());
        if (auto wr = util::write_file_mode(kRetentionTimer, retention_timer_text(), 0644); !wr)
          return std::unexpected("writing retention timer: " + wr.error());
        // A second reload, since the retention units were written after the first. Only the timer
        // is enabled; it starts the service when it is due.
        if (auto r = util::run_ok("systemctl", {"daemon-reload"}); !r) return std::unexpected(r.error());
        if (auto r = util::run_ok("systemctl", {"enable", "--now", "quorvel-backup-retention.timer"}); !r)
          return std::unexpected(r.error());
        lines.push_back("retention timer enabled (daily, keep 7 restorable days)");
        return lines;
      },
      [](const World& w) {
        // A dry run prints these lines in place of acting, and the destination is spelled out here
        // by hand. A change to backup_destination or to the flags above has to be repeated here.
        return engine::Lines{
            "write + start quorvel-backup-agent.service (fdb backup_agent)",
            "fdbbackup start -z -s 43200 -d file://" + w.plan.data_root + "/backup/fdb (unless one is already running)",
            "write quorvel-backup-retention.{service,timer} (daily `fdbbackup expire --min-restorable-days 7`; on a "
            "young backup that correctly refuses, which the script treats as a pass)"};
      },
  };
  // The act is proved by the backup running and what it wrote: the agent's
  // unit written and enabled (whether its program still runs a moment
  // later races it), the retention timer in place.
  s.postcondition = [](const World&) -> std::optional<std::string> {
    // A status query that fails leaves the step unproved, the same as a backup that is not
    // running.
    auto active = backup_active();
    if (active && *active && exists(kRetentionTimer) && agent_unit_written())
      return std::string("continuous backup running, agent unit enabled, retention timer installed");
    return std::nullopt;
  };
  return s;
}

}  // namespace

std::string backup_destination(const plan::Plan& p) { return "file://" + p.data_root + "/backup/fdb"; }

// agent_unit_written compares the file on disk with this text, so it must depend on agent_path
// alone and come out the same at each call. After= only orders the start behind the database and
// does not pull it in.
std::string backup_agent_unit_text(const std::string& agent_path) {
  return "# Written by `quorvel install`. A backup without an agent attached to\n"
         "# the DESTINATION cluster reports running and moves nothing.\n"
         "[Unit]\n"
         "Description=FoundationDB backup agent (Quorvel Solo)\n"
         "After=foundationdb.service\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         // The backup is written into the data root, the service's: by the service's user, so that no link
         // planted there leads a write of root's elsewhere.
         "User=mirvak\n"
         "Group=mirvak\n"
         // The backup holds every account's mail: its files 0600, its directories 0700.
         "UMask=0077\n"
         "ExecStart=" +
         agent_path +
         " -C /etc/foundationdb/fdb.cluster\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// systemd turns $$ into $, so bash sees $out and $rc. Exit code 0 passes through; a failure whose
// output holds "Cannot expire" becomes 0; any other failure keeps its code and fails the unit.
// 2>&1 is needed for grep to see the error text. The destination stands inside the single-quoted
// script, where a quote would end it, so unit_word_safe has to pass first.
std::string retention_service_text(const std::string& destination) {
  return "# Written by `quorvel install`.\n"
         "[Unit]\n"
         "Description=Quorvel backup retention (expire >7d)\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "# Removes files under the data root, the service's: as its user.\n"
         "User=mirvak\n"
         "Group=mirvak\n"
         "# A young backup refuses to expire anything without violating\n"
         "# restorability — that refusal IS a pass, hence the message match.\n"
         "ExecStart=/bin/bash -c 'out=$(fdbbackup expire -d " +
         destination +
         " --min-restorable-days 7 --force 2>&1); rc=$?; echo \"$$out\"; if [ $$rc -ne 0 ] && echo \"$$out\" | grep -q "
         "\"Cannot expire\"; then echo \"young backup — nothing old enough to expire (pass)\"; exit 0; fi; exit "
         "$$rc'\n";
}

// Persistent=true makes up for a run missed while the machine was off. No Unit= is given, so
// systemd starts the service with the timer's own base name, and the two file names have to match.
std::string retention_timer_text() {
  return "# Written by `quorvel install`.\n"
         "[Unit]\n"
         "Description=Daily Quorvel backup retention\n"
         "\n"
         "[Timer]\n"
         "OnCalendar=daily\n"
         "Persistent=true\n"
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

// step_table puts this group last, so backups are set up once provisioning is through.
std::vector<InstallStep> backup_steps() { return {backup()}; }

}  // namespace mirvak::quorvel::install
