// The upgrade's last three steps (the Sieve gate, the package-set install,
// the restart and its health proof) and the command that runs all four on
// this machine or on a plan's hosts, one at a time.
#include "quorvel/doctor.hpp"
#include "quorvel/plan.hpp"
#include "quorvel/text.hpp"
#include "quorvel/upgrade.hpp"
#include "quorvel/util.hpp"

#include <algorithm>
#include <sstream>

namespace mirvak::quorvel::upgrade {

namespace {

using runner::shell_quote;

std::string trimmed_output(const std::string& s) { return std::string(trim(s)); }

// Skips leading whitespace and returns the first run of non-blank characters, or an empty string
// when there is none. The health step relies on this to read a unit state off the front of output
// that carries more after it.
std::string first_word(const std::string& s) {
  std::istringstream in(s);
  std::string w;
  in >> w;
  return w;
}

// Joins the set as arguments relative to the working directory, so the command that uses it must
// cd there first. The "./" makes apt-get read each name as a local package file instead of a
// package to look up in its repositories. The names go in unquoted and must therefore hold no
// spaces or shell characters.
std::string joined_set(const UpgradeWorld& w) {
  std::string s;
  for (const std::string& f : deb_set(w)) {
    if (!s.empty()) s += ' ';
    s += "./" + f;
  }
  return s;
}

// Puts stdout first and stderr after it on a new line. The emptiness test comes after the join, so
// a scan that wrote only to stderr is still quoted, and one that wrote nothing gets a sentence
// instead of a blank.
std::string scan_output(const util::CmdOutput& r) {
  std::string o = trimmed_output(r.stdout_text);
  const std::string e = trimmed_output(r.stderr_text);
  if (!e.empty()) o += "\n" + e;
  if (trimmed_output(o).empty()) return "(the scan printed nothing)";
  return o;
}

// Prints key=value lines that the restart step searches. An inactive unit gives its state and an
// enabled= line, then stops; an active one gives state=active and an exe= line. On Linux the /proc
// exe link reads "... (deleted)" once the file the process started from has been replaced, so
// exe=stale means an active server still running the old binary.
const char* const kProbe =
    "a=$(systemctl is-active mirvakd 2>/dev/null); if [ \"$a\" != active ]; then echo \"state=$a\"; "
    "echo \"enabled=$(systemctl is-enabled mirvakd 2>/dev/null)\"; exit 0; fi; "
    "pid=$(systemctl show mirvakd -p MainPID --value 2>/dev/null); exe=$(readlink /proc/$pid/exe 2>/dev/null); "
    "echo state=active; case \"$exe\" in *'(deleted)'*) echo exe=stale;; *) echo exe=current;; esac";

}  // namespace

// The braces fill the step in order: its name, its reason, the check that returns a text when
// nothing is left to do, the act, and the lines that say what the act would do. The name is also
// matched in upgrade_one by its "sieve-scan" prefix, so renaming this step would lose the message
// printed there.
engine::Step<UpgradeWorld> step_sieve_gate() {
  return {"sieve-scan gate (the candidate parser re-reads every stored filter)",
          "The documented deploy hazard: a parser change can make a STORED Sieve filter stop parsing, and a filter "
          "that stops parsing means the implicit keep — that account's mail lands in INBOX instead of the folders "
          "its rules name, silently. The gate extracts mirvak-sieve-scan from the FETCHED quorvel-tools .deb and runs "
          "THAT, because the question is about the NEW parser; the installed scan would answer it with the old one.",
          [](const UpgradeWorld& w) -> std::optional<std::string> {
            // The flag is tested before anything else, so a skipped gate is reported as skipped
            // even when a stamp exists.
            if (w.skip_sieve_scan)
              return "SKIPPED by --skip-sieve-scan — the check that every stored filter still parses under the new "
                     "binary did NOT run. If any stops parsing after this upgrade, that account's mail falls to INBOX "
                     "instead of its folders, and the only sign is a log line.";
            // Without a working directory there can be no stamp from this run. Going on would test
            // "/.sieve-scan-ok" at the root of the host's file system, where a file would say
            // nothing about the fetched packages.
            if (w.workdir.empty()) return std::nullopt;
            auto r = w.sh("test -f " + shell_quote(w.workdir + "/.sieve-scan-ok"));
            if (r && r->code == 0)
              return "the candidate parser re-parsed every stored script cleanly (this run's stamp over the artifacts "
                     "it verified)";
            return std::nullopt;
          },
          [](UpgradeWorld& w) -> std::expected<engine::Lines, std::string> {
            if (w.workdir.empty()) return std::unexpected(std::string("nothing was fetched and verified by this run"));
            const std::string d = shell_quote(w.workdir);
            const std::string tools = shell_quote(w.workdir + "/quorvel-tools_" + w.target + "_amd64.deb");
            // Unpacks just the one program into the candidate directory inside the working
            // directory, so the new parser can run while the installed packages stay as they are.
            // The leading "./" belongs to the member name, since tar matches the name as it is
            // stored in the package.
            auto r = w.sh("mkdir -p " + d + "/candidate && dpkg-deb --fsys-tarfile " + tools + " | tar -x -C " + d +
                          "/candidate ./usr/bin/mirvak-sieve-scan");
            if (!r) return std::unexpected(r.error());
            if (r->code != 0)
              return std::unexpected("could not extract mirvak-sieve-scan from the fetched tools package: " +
                                     trimmed_output(r->stderr_text));
            // The exit status decides what follows: 0 is a pass, 1 is the scan's finding that
            // filters would stop parsing, and 124 is what timeout itself returns when the 120
            // seconds run out. Any other status is treated as no verdict, and it stops the upgrade
            // too.
            r = w.sh("timeout 120 " + d + "/candidate/usr/bin/mirvak-sieve-scan");
            if (!r) return std::unexpected(r.error());
            if (r->code == 1)
              return std::unexpected(
                  "REFUSING the upgrade: the candidate parser reports stored filters that would stop parsing. A "
                  "stored filter that stops parsing means the implicit keep — mail would fall to INBOX instead of the "
                  "user's folders, with nothing telling anyone. The scan's own output:\n" +
                  scan_output(*r) +
                  "\nFix or remove those scripts (the addresses are named above), then re-run. --skip-sieve-scan "
                  "exists and is named for what it skips; on a host holding real filters it is how this hazard "
                  "ships.");
            if (r->code == 124)
              return std::unexpected(std::string(
                  "the sieve scan could not run: it needs this host's FoundationDB and the cluster did not answer "
                  "within its timeout. Two situations look like this: (a) this host genuinely runs no cluster (a "
                  "web/tools-only box) — that is the case --skip-sieve-scan exists for; (b) this is a mail host whose "
                  "database is down — which is a refusal in its own right, and skipping past it would upgrade a "
                  "broken host. Decide which this is before reaching for the flag."));
            if (r->code != 0)
              return std::unexpected("mirvak-sieve-scan exited " + std::to_string(r->code) +
                                     " — not a parse verdict, so nothing can be concluded from it. Its output:\n" +
                                     scan_output(*r));
            // Kept now because the next command overwrites r, and with it the scan's output.
            const std::string verdict = trimmed_output(r->stdout_text);
            // Written only after exit 0, this is the file the step's check looks for. It sits in
            // the working directory, which upgrade_one removes at the end, so a later run has to
            // scan again.
            r = w.sh("touch " + d + "/.sieve-scan-ok");
            if (!r) return std::unexpected(r.error());
            if (r->code != 0) return std::unexpected("stamping the scan result: " + trimmed_output(r->stderr_text));
            engine::Lines lines{"every stored Sieve script parses under the candidate binary"};
            // The scanner's own count, so the report says how much it read.
            const std::string last = verdict.substr(verdict.rfind('\n') + 1);
            // The last line of the verdict is taken with rfind + 1. For "read 12\nall parse" that
            // gives "all parse"; with no newline rfind returns npos, npos + 1 wraps to 0, and the
            // whole text is used. A silent scan adds no line.
            if (!last.empty()) lines.push_back("the scan: " + last);
            return lines;
          },
          [](const UpgradeWorld& w) {
            if (w.skip_sieve_scan) return engine::Lines{};
            // In a dry run no directory has been made yet, so the text shows the prefix with the
            // pattern mktemp would fill in.
            const std::string dir = w.workdir.empty() ? w.workdir_prefix + ".XXXXXXXX" : w.workdir;
            return engine::Lines{"extract ./usr/bin/mirvak-sieve-scan from " + dir + "/quorvel-tools_" +
                                     w.target + "_amd64.deb",
                                 "run it (under timeout) against this host's cluster; exit 1 REFUSES the upgrade "
                                 "quoting the scan's own findings"};
          }};
}

engine::Step<UpgradeWorld> step_install() {
  return {"install the package set (one apt transaction)",
          "One transaction so apt orders the pinned `=` dependencies itself and the set moves level — version skew "
          "across the set is a documented hazard here. quorvel-dns rides along only where it is already installed.",
          [](const UpgradeWorld& w) -> std::optional<std::string> {
            // The single quotes keep the shell from expanding ${Version} as a variable of its own;
            // dpkg-query has to receive it literally.
            auto r = w.sh("dpkg-query -W -f='${Version}' quorvel 2>/dev/null");
            // A query that fails counts as "not at the target", so doubt leads to the install and
            // not to a skip. The nameserver package is held to the same rule where the host has
            // it: with target 1.4.0, quorvel at 1.4.0 and quorvel-dns at 1.3.0, the step still
            // runs.
            if (!r || r->code != 0 || trimmed_output(r->stdout_text) != w.target) return std::nullopt;
            if (w.dns) {
              auto d = w.sh("dpkg-query -W -f='${Version}' quorvel-dns 2>/dev/null");
              if (!d || d->code != 0 || trimmed_output(d->stdout_text) != w.target) return std::nullopt;
            }
            return "the set is already at " + w.target;
          },
          [](UpgradeWorld& w) -> std::expected<engine::Lines, std::string> {
            if (w.workdir.empty()) return std::unexpected(std::string("nothing was fetched and verified by this run"));
            const std::string d = shell_quote(w.workdir);
            const std::string fdb(kFdbDeb);
            engine::Lines lines;
            // The FoundationDB client package is optional here: its presence in the working
            // directory decides whether it is installed. It goes in by a call of its own ahead of
            // the set, and a failure there ends the step before the set is touched.
            auto r = w.sh("test -f " + shell_quote(w.workdir + "/" + fdb));
            if (!r) return std::unexpected(r.error());
            if (r->code == 0) {
              r = w.sh("cd " + d + " && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./" + fdb);
              if (!r) return std::unexpected(r.error());
              if (r->code != 0)
                return std::unexpected("apt-get could not install " + fdb + ": " + trimmed_output(r->stdout_text) +
                                       " " + trimmed_output(r->stderr_text));
              lines.push_back("installed " + fdb);
            }
            // Every file of the set is looked for before apt-get starts on it, so a missing one
            // ends the step with a message naming the file, and none of the set's packages has
            // changed.
            for (const std::string& f : deb_set(w)) {
              r = w.sh("test -f " + shell_quote(w.workdir + "/" + f));
              if (!r) return std::unexpected(r.error());
              if (r->code != 0)
                return std::unexpected("expected artifact missing after verification: " + f +
                                       " — the SHA256SUMS listing and this tool's package set disagree, which is a "
                                       "publishing fault, not a host fault.");
            }
            r = w.sh("cd " + d + " && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends " +
                     joined_set(w));
            if (!r) return std::unexpected(r.error());
            if (r->code != 0)
              return std::unexpected("apt-get failed installing the set — its own output says which package and why:\n" +
                                     trimmed_output(r->stdout_text) + "\n" + trimmed_output(r->stderr_text));
            // Set only after apt-get succeeded. It makes the check of the restart step answer "not
            // done", so the restart follows even if the probe would already find the new binary
            // running.
            w.set_installed = true;
            lines.push_back("installed " + std::to_string(deb_set(w).size()) + " package(s) at " + w.target + " (was " +
                            w.installed + ")");
            return lines;
          },
          [](const UpgradeWorld& w) {
            const std::string dir = w.workdir.empty() ? w.workdir_prefix + ".XXXXXXXX" : w.workdir;
            return engine::Lines{"IF " + dir + "/" + std::string(kFdbDeb) + " was fetched: apt-get install -y ./" +
                                     std::string(kFdbDeb) + " first",
                                 "apt-get install -y --no-install-recommends " + joined_set(w)};
          }};
}

// Guards text that health_failure places in a command to be pasted into a shell. "1.4.0~rc1-2"
// passes; "v1.4.0" fails on its first character and "1.4.0;ls" on the semicolon. Spaces, quotes
// and underscores fail as well, as does an empty string or one longer than 128 characters.
bool debian_version_ok(std::string_view v) {
  if (v.empty() || v.size() > 128 || v.front() < '0' || v.front() > '9') return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '~' || c == ':' || c == '-';
  });
}

// Builds the whole message for a failed proof; it runs nothing. w.installed was read before the
// steps began and is not updated by the install, so it still names the version to go back to.
std::string health_failure(const UpgradeWorld& w, const std::string& detail) {
  const std::string& v = w.installed;
  // The previous version is the host's own answer: it becomes part of a
  // command the operator is told to paste only when it is a version.
  if (!debian_version_ok(v))
    return "HEALTH CHECK FAILED after the upgrade: " + detail +
           "\n\nNOT rolling back automatically. Diagnose first:\n\njournalctl -u mirvakd -n 50\n\nThe host named its "
           "previous version " +
           quorvel::quoted(v) +
           ", which is not a package version, so no downgrade command is given: `apt-cache policy quorvel` on the "
           "host lists the versions apt knows.";
  // Every package in the command gets the same version, as the set's exact dependencies on one
  // another require, and quorvel-dns is named only where the host has it. With v at 1.3.0 the
  // command asks for quorvel=1.3.0, quorvel-core=1.3.0 and so on.
  return "HEALTH CHECK FAILED after the upgrade: " + detail +
         "\n\nNOT rolling back automatically, on purpose: an automatic rollback restarts the service AGAIN — doubling "
         "the outage — and can mask a configuration cause that would fail the old build just as hard. Diagnose "
         "first:\n\njournalctl -u mirvakd -n 50\n\nIf the new build itself is the problem, the old packages are one "
         "command away (apt keeps the history — `apt-cache policy quorvel`):\n\nsudo apt-get install -y "
         "--allow-downgrades quorvel=" +
         v + " \\\nquorvel-core=" + v + " quorvel-tools=" + v + " quorvel-installer=" + v +
         (w.dns ? " quorvel-dns=" + v : std::string()) + "\nsudo systemctl restart mirvakd\n\n(if the old .debs are no longer in apt's cache they are published at " +
         w.origin + "/dl/" + v + "/)";
}

engine::Step<UpgradeWorld> step_restart_health() {
  engine::Step<UpgradeWorld> step{"restart and prove health",
          "Restart mirvakd (and mirvak-dnsd where installed and active), then verify the EFFECT: unit active, the "
          "process running the new binary, every configured listener bound, parser panics still zero where metrics "
          "answer. A failure here is loud and carries the way back; it is never rolled back automatically.",
          [](const UpgradeWorld& w) -> std::optional<std::string> {
            // Installed by this run: restarted and proven whatever a
            // maintainer script did.
            if (w.set_installed) return std::nullopt;
            // Reached when this run has installed nothing, which includes a dry run. The probe
            // then tells three cases apart: active on the current binary, in need of a restart, or
            // not meant to run here at all.
            auto r = w.sh(kProbe);
            if (!r || r->code != 0) return std::nullopt;
            const std::string& o = r->stdout_text;
            if (o.find("state=active") != std::string::npos && o.find("exe=current") != std::string::npos)
              return "mirvakd is active and running the installed binary";
            // Two cases still need the restart: an active unit whose binary was replaced, and an
            // enabled one that is not running. What remains is a unit neither active nor enabled,
            // which is left stopped.
            if (o.find("state=active") != std::string::npos || o.find("enabled=enabled") != std::string::npos)
              return std::nullopt;
            return "mirvakd is not enabled on this host — nothing to restart (the packages are upgraded; a host that "
                   "runs no mirvakd keeps not running one)";
          },
          [](UpgradeWorld& w) -> std::expected<engine::Lines, std::string> {
            // Used for verdicts about the service, so those carry the diagnosis and the way back.
            // An error from w.sh itself is returned as it is, because a command that could not be
            // run says nothing about the server's health.
            const auto fail = [&](const std::string& detail) { return std::unexpected(health_failure(w, detail)); };
            engine::Lines lines;
            // Both flags are cleared before the restart. From here the check depends on the probe
            // again, and restart_proven can become true only at the very end of this act, so each
            // early return leaves the postcondition unmet.
            w.set_installed = false;
            w.restart_proven = false;
            auto r = w.sh("systemctl restart mirvakd");
            if (!r) return std::unexpected(r.error());
            if (r->code != 0)
              return fail("`systemctl restart mirvakd` itself failed: " + trimmed_output(r->stderr_text));
            lines.push_back("restarted mirvakd");
            bool active = false;
            // Up to 15 polls with a sleep of 2 seconds in each, which gives the 30 seconds of the
            // message. The sleep is the script's last command, so the exit code is its own and the
            // state has to be read from the text. "failed" ends the wait at once; a state such as
            // "activating" is polled again.
            for (int i = 0; i < 15 && !active; ++i) {
              r = w.sh("systemctl is-active mirvakd 2>/dev/null || true; sleep 2");
              if (!r) return std::unexpected(r.error());
              const std::string state = first_word(r->stdout_text);
              if (state == "active" && r->code == 0) active = true;
              else if (state == "failed") return fail("mirvakd entered the failed state after restart");
            }
            if (!active) return fail("mirvakd did not reach `active` within 30s of the restart");
            // The service manager's word, read at once: a server that refuses its configuration ends moments
            // later, so the proofs below read the unit again.
            lines.push_back("the service manager reports mirvakd active");
            // The file is read on the host through the same path as the other commands, with sudo
            // when it is set. An unreadable file and an empty one are handled alike: the listener
            // and metrics proofs are left out, and the report says so.
            r = w.sh("cat " + shell_quote(w.env_file) + " 2>/dev/null");
            if (!r) return std::unexpected(r.error());
            if (r->code != 0 || trimmed_output(r->stdout_text).empty()) {
              lines.push_back(w.env_file +
                              " unreadable from here — listener and panic checks limited to `unit active` (run as "
                              "root for the full health check)");
              // What stands for the listeners here: the unit still active a poll later.
              r = w.sh("sleep 2");
              if (!r) return std::unexpected(r.error());
            } else {
              const doctor::EnvMap env = doctor::parse_env_file(r->stdout_text);
              std::vector<std::string> ports;
              for (const auto& [name, addr] : doctor::configured_listeners(env)) {
                const std::string port = addr.substr(addr.rfind(':') + 1);
                if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
              }
              // Starting with every port missing makes the loop poll at least once when there are
              // ports. Each poll rebuilds the list from a fresh ss listing, so all ports must be
              // bound in the same poll. Ten polls of 2 seconds give the 20 seconds in the
              // messages.
              std::vector<std::string> missing = ports;
              std::string state;
              for (int i = 0; i < 10 && !missing.empty(); ++i) {
                // The unit's state first: a server that ended is not waited for.
                r = w.sh("systemctl is-active mirvakd 2>/dev/null; ss -H -ltn 2>/dev/null; sleep 2");
                if (!r) return std::unexpected(r.error());
                state = first_word(r->stdout_text);
                if (state == "failed") return fail("mirvakd entered the failed state after restart");
                missing.clear();
                for (const std::string& p : ports)
                  if (r->stdout_text.find(":" + p + " ") == std::string::npos) missing.push_back(p);
              }
              if (!missing.empty()) {
                std::string list;
                for (const std::string& p : missing) list += (list.empty() ? "" : ", ") + p;
                // The same missing ports call for different advice. If the last poll saw the unit
                // not active, the server itself is the problem; if it was active, it runs but some
                // of its binds failed.
                if (state != "active")
                  return fail("configured listener port(s) not bound 20s after restart: " + list +
                              " — the service manager reports mirvakd " + (state.empty() ? "in no state" : state) +
                              ", not active (journalctl says why)");
                return fail("configured listener port(s) not bound 20s after restart: " + list +
                            " — mirvakd is up but not serving everything its env file names (journalctl says which "
                            "bind failed)");
              }
              lines.push_back("all " + std::to_string(ports.size()) + " configured listeners bound");
              const auto it = env.find("MIRVAK_METRICS_ADDR");
              // The address comes from the environment file when it names one, otherwise the
              // default is tried. The request is made from the host itself, so a loopback address
              // can answer.
              const std::string addr = doctor::dialable(it != env.end() ? it->second : "127.0.0.1:9464");
              const std::string url = shell_quote("http://" + addr + "/metrics");
              // wget is tried when curl is absent or fails, each with a limit of 3 seconds. Four
              // results follow: no answer and an answer without the counter are both reported as
              // gaps and do not fail the step, zero passes, and any other value fails it.
              r = w.sh("curl -fsS --max-time 3 " + url + " 2>/dev/null || wget -q -T 3 -O - " + url + " 2>/dev/null");
              if (!r) return std::unexpected(r.error());
              if (r->code != 0) {
                lines.push_back("metrics at " + addr +
                                " not reachable from here — the parser-panic check did not run (a loopback metrics "
                                "bind is normal; this is a stated gap, not a pass)");
              } else if (auto v = doctor::parse_metric(r->stdout_text, "mirvak_parser_panics_total"); !v) {
                lines.push_back(
                    "metrics answered but carry no mirvak_parser_panics_total — panic check inconclusive, said rather "
                    "than skipped");
              } else if (*v == 0) {
                lines.push_back("mirvak_parser_panics_total = 0");
              } else {
                return fail("mirvak_parser_panics_total is " + std::to_string(*v) +
                            " — hostile input is exercising a live parser bug in this build; that counter's own "
                            "contract is ALERT ON ANY NON-ZERO");
              }
            }
            if (w.dns) {
              r = w.sh("systemctl is-active mirvak-dnsd 2>/dev/null");
              if (!r) return std::unexpected(r.error());
              // Only a nameserver that is active now is restarted. One that is installed but
              // stopped stays stopped, and this does not count against the host.
              if (r->code == 0 && trimmed_output(r->stdout_text) == "active") {
                r = w.sh("systemctl restart mirvak-dnsd");
                if (!r) return std::unexpected(r.error());
                if (r->code != 0) return fail("restarting mirvak-dnsd failed: " + trimmed_output(r->stderr_text));
                bool back = false;
                // Ten polls of 2 seconds, so at most about 20 seconds. Unlike the wait for
                // mirvakd, this loop does not stop early on "failed"; it uses up its polls before
                // the step fails.
                for (int i = 0; i < 10 && !back; ++i) {
                  r = w.sh("systemctl is-active mirvak-dnsd 2>/dev/null || true; sleep 2");
                  if (!r) return std::unexpected(r.error());
                  back = first_word(r->stdout_text) == "active" && r->code == 0;
                }
                if (!back)
                  return fail(
                      "mirvak-dnsd did not return to `active` after its restart — the nameserver keeps serving its "
                      "last zones only while it RUNS; a down nameserver is half this domain's DNS");
                lines.push_back("restarted mirvak-dnsd (it was active)");
              }
            }
            // The proofs held for the process that now runs: still active, the installed binary.
            r = w.sh(kProbe);
            if (!r) return std::unexpected(r.error());
            const std::string& o = r->stdout_text;
            if (o.find("state=active") == std::string::npos) {
              // The 6 is the length of "state=". From "state=failed\nenabled=enabled" the text
              // after it begins with "failed", and first_word cuts it off there. If the probe
              // printed no state at all, the name stays empty and the message says "in no state".
              const std::size_t at = o.find("state=");
              const std::string now = at == std::string::npos ? std::string() : first_word(o.substr(at + 6));
              if (now == "failed") return fail("mirvakd entered the failed state after restart");
              return fail("mirvakd is no longer active after the restart (the service manager reports it " +
                          (now.empty() ? std::string("in no state") : now) + ")");
            }
            if (o.find("exe=current") == std::string::npos)
              return fail("the restarted mirvakd still runs the binary the install replaced");
            w.restart_proven = true;
            return lines;
          },
          [](const UpgradeWorld& w) {
            engine::Lines l = {"systemctl restart mirvakd; wait (bounded) for active",
                               "verify every listener the env file configures is bound (ss -ltn)",
                               "read mirvak_parser_panics_total from the metrics listener; non-zero fails the health "
                               "check"};
            if (w.dns) l.push_back("mirvak-dnsd: if active, restart it and wait for active");
            return l;
          }};
  // The act proves the restart itself, its last proof the process that now
  // runs; a check read again after it would race that process's end.
  step.postcondition = [](const UpgradeWorld& w) -> std::optional<std::string> {
    if (w.restart_proven) return std::string("the restarted mirvakd passed the proofs above");
    return std::nullopt;
  };
  return step;
}

// Takes one host from first contact to its outcome. It finds out whether sudo is needed, what is
// installed and whether the nameserver package is there, fills the world with the answers, and
// hands it to the four steps. Hosts that are at the target or cannot be upgraded return before any
// step runs.
HostOutcome upgrade_one(std::shared_ptr<const runner::Runner> r, const Settings& s, const std::string& target,
                        bool skip_sieve_scan, bool dry_run, std::ostream& out) {
  const std::string place = r->place();
  // Prints the reason at once, because run_upgrade does not print the text of a Failed outcome.
  const auto unresolved = [&](const std::string& why) {
    out << "  ! could not resolve " << place << ": " << why << "\n";
    return HostOutcome{Outcome::Failed, why};
  };
  UpgradeWorld w;
  w.runner = r;
  w.origin = s.origin;
  w.target = target;
  w.workdir_prefix = workdir_for_target(target);
  w.keyring = s.keyring;
  w.fdb_sha256 = s.fdb_sha256;
  w.env_file = s.env_file;
  w.skip_sieve_scan = skip_sieve_scan;
  auto id = r->run("id", {"-u"});
  if (!id) return unresolved(id.error());
  if (id->code != 0) return unresolved("could not even run `id -u` — the host is not usable over this transport");
  if (trimmed_output(id->stdout_text) != "0") {
    // With -n sudo fails instead of asking for a password, which nobody would be there to type.
    // Success here is what turns on sudo for every later w.sh.
    auto su = r->run("sudo", {"-n", "true"});
    if (!su) return unresolved(su.error());
    if (su->code != 0)
      return {Outcome::Skipped,
              "not root and `sudo -n true` fails — upgrading installs packages, which needs root. Run as root, or give "
              "this user passwordless sudo (the same requirement the install had)."};
    w.sudo = true;
  }
  auto q = r->run("dpkg-query", {"-W", "-f=${Version}", "quorvel"});
  if (!q) return unresolved(q.error());
  // A zero exit with an empty version counts as not packaged too. The test for
  // /usr/local/bin/mirvakd then only chooses which explanation is given; both ways end in Skipped.
  if (q->code != 0 || trimmed_output(q->stdout_text).empty()) {
    auto local = r->run("test", {"-x", "/usr/local/bin/mirvakd"});
    if (!local) return unresolved(local.error());
    if (local->code == 0)
      return {Outcome::Skipped,
              "this host runs mirvakd from /usr/local/bin, not from packages — upgrading /usr/local/bin deployments is "
              "the fleet's scp flow (build on the build host, ship the binary, restart), not this command. Upgrading "
              "packages UNDER that would leave two mirvakds on PATH disagreeing about which one systemd runs."};
    return {Outcome::Skipped, "this host does not run Quorvel from packages (dpkg knows no `quorvel`) — there is "
                              "nothing here for `quorvel upgrade` to upgrade. `curl -fsSL " +
                                  std::string(kDefaultOrigin) + "/install.sh | sh` is the packaged install."};
  }
  w.installed = trimmed_output(q->stdout_text);
  // An exact text comparison, made before the steps, so such a host has nothing fetched, installed
  // or restarted.
  if (w.installed == target) return {Outcome::AlreadyAt, {}};
  auto dns = r->run("dpkg-query", {"-W", "-f=${Version}", "quorvel-dns"});
  if (!dns) return unresolved(dns.error());
  w.dns = dns->code == 0 && !trimmed_output(dns->stdout_text).empty();
  out << "  installed: " << w.installed << "  ->  target: " << target << "\n\n";
  // The order matters: the fetch makes the working directory that the gate and the install refuse
  // to act without, the gate must pass before packages change, and the restart reads the flag the
  // install sets.
  const std::vector<engine::Step<UpgradeWorld>> steps = {step_fetch_verify(), step_sieve_gate(), step_install(),
                                                         step_restart_health()};
  auto summary = engine::run_steps(steps, w, dry_run, out, "quorvel upgrade");
  // What this run fetched is of no use to another: a later run fetches and
  // verifies again in a directory of its own.
  remove_workdir(w);
  if (!summary) return {Outcome::Io, "writing the report failed"};
  if (summary->ok) return {Outcome::Done, {}};
  for (const engine::StepReport& rep : summary->reports)
    if (rep.name.starts_with("sieve-scan") && std::holds_alternative<engine::Failed>(rep.result))
      out << "  nothing was installed on this host — the refusal above came before the apt transaction.\n";
  return {Outcome::Failed, {}};
}

namespace {

// Lower ranks go first. Edge is tested before Cell, so a host holding both roles gets 2 and waits
// with the edges; a cell that is no edge gets 0, and a host with neither role gets 1.
int rank(const plan::HostSpec& h) {
  const auto has = [&](plan::Role r) { return std::find(h.roles.begin(), h.roles.end(), r) != h.roles.end(); };
  if (has(plan::Role::Edge)) return 2;
  if (has(plan::Role::Cell)) return 0;
  return 1;
}

}  // namespace

// Settles everything that can be refused before a host is contacted: the settings, the target
// version, the plan and the confirmation. After that it upgrades either this machine or the plan's
// hosts in turn. It returns 0 or 1.
int run_upgrade(const UpgradeArgs& a, std::istream& in, bool stdin_is_terminal, std::ostream& out, std::ostream& err) {
  auto settings = settings_from_env();
  if (!settings) {
    err << settings.error() << "\n";
    return 1;
  }
  std::string target;
  if (a.version) {
    if (auto ok = version_ok(*a.version); !ok) {
      err << "--version " << quorvel::quoted(*a.version) << ": " << ok.error() << "\n";
      return 1;
    }
    target = *a.version;
  } else {
    // Without --version the target is read from the origin, by a command run on this machine. The
    // fallback mirrors the metrics request: curl, then wget, then exit 9 with a message on stderr
    // that the error below quotes.
    const std::string url = settings->origin + "/dl/latest.txt";
    const std::string u = shell_quote(url);
    auto r = util::run("sh", {"-c", "curl -fsSL --max-time 30 " + u + " 2>/dev/null || wget -q -T 30 -O - " + u +
                                        " 2>/dev/null || { echo 'neither curl nor wget could fetch it' >&2; exit 9; }"});
    if (!r) {
      err << r.error() << "\n";
      return 1;
    }
    if (r->code != 0) {
      err << "could not read " << url << " — the channel pointer that names the current version ("
          << trimmed_output(r->stderr_text) << "). Offline, or the origin unreachable? Pass --version explicitly.\n";
      return 1;
    }
    target = trimmed_output(r->stdout_text);
    // The answer passes the same check as a version typed by the operator, because it goes on into
    // paths and commands on every host. Trimming comes first, so "1.4.0\n" is accepted as "1.4.0".
    if (auto ok = version_ok(target); !ok) {
      err << url << " answered " << quorvel::quoted(target) << ", which is not a version (" << ok.error()
          << ") — a publishing fault on the origin, not on this machine\n";
      return 1;
    }
  }
  // Left empty, this list means "upgrade this machine"; that is so without --plan and for a solo
  // plan.
  std::vector<plan::HostSpec> hosts;
  if (a.plan) {
    auto text = util::read_small_file(*a.plan);
    if (!text) {
      err << "cannot read plan " << *a.plan << ": " << text.error() << "\n";
      return 1;
    }
    auto p = plan::Plan::from_json(*text);
    if (!p) {
      err << p.error() << "\n";
      return 1;
    }
    if (auto problems = p->validate(); !problems.empty()) {
      err << "the plan at " << *a.plan << " is not usable:\n";
      for (const std::string& pr : problems) err << "  - " << pr << "\n";
      return 1;
    }
    if (p->preset == plan::Preset::Solo) {
      out << "(a solo plan has no hosts — upgrading THIS machine, exactly as `quorvel upgrade` without --plan "
             "would)\n\n";
    } else {
      hosts = p->hosts;
      // The stable sort keeps the plan's own order among hosts of equal rank. A plan listing
      // edge1, cell1, aux1, cell2, where aux1 is neither cell nor edge, is visited as cell1,
      // cell2, aux1, edge1.
      std::stable_sort(hosts.begin(), hosts.end(),
                       [](const plan::HostSpec& x, const plan::HostSpec& y) { return rank(x) < rank(y); });
    }
  }
  out << "target version: " << target << "  (from " << settings->origin << ")\n";
  if (a.dry_run) out << "DRY RUN — every step prints its would-do; nothing changes anywhere.\n";
  out << "\n";
  if (!hosts.empty()) {
    out << "rollout order (" << hosts.size()
        << " host(s); non-edge cells first, edges LAST — the user-facing surface moves only after the quiet hosts "
           "prove the build):\n";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      std::string roles;
      for (plan::Role r : hosts[i].roles) roles += (roles.empty() ? "" : "+") + std::string(plan::role_name(r));
      out << "  " << (i + 1) << ". " << hosts[i].name << " (" << hosts[i].address << ") [" << roles << "]\n";
    }
    out << "\n";
  }
  if (!a.dry_run && !a.yes) {
    if (!stdin_is_terminal) {
      err << "refusing to upgrade non-interactively without --yes (a script that moves a mail platform between "
             "versions should have to say so).\n";
      return 1;
    }
    out << "About to upgrade "
        << (hosts.empty() ? std::string("THIS machine") : std::to_string(hosts.size()) + " host(s), one at a time")
        << " to " << target << ".\nType the target version to confirm: ";
    out.flush();
    std::string line;
    // The version itself must be typed, so "y" or an empty line does not confirm, while blanks
    // around it are ignored. End of input counts as no confirmation. A dry run and --yes never
    // reach this prompt.
    if (!std::getline(in, line) || trim(line) != target) {
      err << "confirmation did not match " << quorvel::quoted(target)
          << " — nothing was changed. (--dry-run shows the full would-do; --yes skips this prompt.)\n";
      return 1;
    }
    out << "\n";
  }
  if (hosts.empty()) {
    const HostOutcome o = upgrade_one(std::make_shared<runner::Local>(), *settings, target, a.skip_sieve_scan,
                                      a.dry_run, out);
    switch (o.outcome) {
      case Outcome::AlreadyAt: out << "quorvel " << target << " is already installed; nothing to do.\n"; return 0;
      // On a single machine a skip is an error with status 1, since nothing the operator asked for
      // was done. In a rollout below, a skipped host is reported and the next one follows, with
      // the status unchanged.
      case Outcome::Skipped: err << "REFUSE: " << o.text << "\n"; return 1;
      case Outcome::Done:
        out << (a.dry_run ? "dry run complete — nothing was changed." : "upgraded and healthy. `quorvel doctor` is the fuller check.") << "\n";
        return 0;
      case Outcome::Failed: return 1;
      case Outcome::Io: err << "io error: " << o.text << "\n"; return 1;
    }
    return 1;
  }
  // One control directory serves the SSH runners of all hosts, so it is made once before the loop
  // and closed once after it.
  auto dir = runner::make_control_dir();
  if (!dir) {
    err << dir.error() << "\n";
    return 1;
  }
  int status = 0;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const plan::HostSpec& h = hosts[i];
    out << "== [" << (i + 1) << "/" << hosts.size() << "] " << h.name << " (" << h.address << ") ==\n";
    auto ssh = std::make_shared<runner::Ssh>(runner::Ssh::for_host(h, *dir));
    const HostOutcome o = upgrade_one(ssh, *settings, target, a.skip_sieve_scan, a.dry_run, out);
    if (o.outcome == Outcome::AlreadyAt) out << "  already at " << target << " — nothing to do.\n\n";
    else if (o.outcome == Outcome::Skipped) out << "  SKIPPED — " << o.text << "\n\n";
    else if (o.outcome == Outcome::Done)
      out << "  " << h.name << " " << (a.dry_run ? "reviewed (dry run)." : "upgraded and healthy.") << "\n\n";
    else {
      if (o.outcome == Outcome::Io) err << "io error on " << h.name << ": " << o.text << "\n";
      std::string rest;
      // Names the hosts after the failed one. If the second of a, b, c fails, this gives "c", and
      // a keeps the version it was moved to.
      for (std::size_t k = i + 1; k < hosts.size(); ++k) rest += (rest.empty() ? "" : ", ") + hosts[k].name;
      out << "\nstopping the rollout: " << h.name << " failed. NOT attempted: "
          << (rest.empty() ? std::string("none (it was the last host)") : rest) << ".\n"
          << "The fleet is now split across versions — the failure above says what to fix on " << h.name
          << "; re-running `quorvel upgrade --plan …` resumes there (hosts already upgraded answer \"nothing to do\", "
             "completed steps skip themselves).\n";
      // Leaves by break and not by return, so the control directory is still closed; the status
      // then holds back the closing line about a complete rollout.
      status = 1;
      break;
    }
  }
  runner::close_control_dir(*dir);
  if (status == 0)
    out << (a.dry_run ? "dry run complete — the rollout above is what a real run would do."
                      : "rollout complete: every visited host is at the target and healthy.")
        << "\n";
  return status;
}

}  // namespace mirvak::quorvel::upgrade
