/*
 * Installs a multi-host plan by filling a work directory beside the plan file and running Ansible
 * playbooks from it. run_deploy builds a DeployWorld and hands the steps of deploy_steps to the
 * engine; a step has a name, a reason, a check that answers with text when nothing is left to do,
 * an action, and a description for a dry run. Steps share only the DeployWorld and the files in
 * the work directory, so their order counts: the payload copy comes before the binaries staged
 * inside it, and secrets and generated files before the commands that name them. Stamps holding a
 * fingerprint of the inputs let the syntax check and the apply be skipped on a later run. The ssh
 * connections Ansible leaves open are closed before run_deploy returns.
 */
#include "quorvel/deploy.hpp"

#include "quorvel/text.hpp"
#include "quorvel/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

// POSIX leaves this declaration to the program. run_with_env reads it to build the child's
// environment.
extern char** environ;

namespace mirvak::quorvel::deploy {

namespace fs = std::filesystem;

namespace {

using plan::Preset;
using plan::Role;

// The error_code form turns a missing or unreachable path into false instead of an exception; the
// step checks depend on that, since on a first run nothing exists yet.
bool is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Follows symbolic links, so a link to a regular file counts as one.
bool is_regular(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool has_role(const plan::HostSpec& h, Role r) {
  return std::find(h.roles.begin(), h.roles.end(), r) != h.roles.end();
}

// Nothing is quoted, so the result is for messages and for the fingerprint. The commands
// themselves run from the vector, where a space inside a word does no harm.
std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += sep;
    s += v[i];
  }
  return s;
}

// Lines come without their line feed or a carriage return before it. Empty lines are kept, but a
// final line feed adds no empty line: "a\r\n\nb\n" gives "a", "", "b". Texts that differ only in
// those endings therefore split into the same lines.
std::vector<std::string> split_lines_keep(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The step that mints the file and the commands that pass it to Ansible both take the path from
// here, so they cannot drift apart.
std::string secrets_path(const DeployWorld& w) { return w.workdir + "/secrets/standard-secrets.yml"; }

// Appends the regular files under root/rel to out, as paths relative to root, depth first. The
// first directory that cannot be read ends the walk with false and the reason in ec; out then
// holds only part of the tree. Empty directories leave no trace.
bool walk_into(const fs::path& root, const fs::path& rel, std::vector<fs::path>& out, std::error_code& ec) {
  fs::directory_iterator it(root / rel, ec);
  if (ec) return false;
  // Directory order is unspecified, so the names are gathered and sorted before any of them is
  // visited.
  std::vector<fs::path> names;
  for (const fs::directory_entry& e : it) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  for (const fs::path& name : names) {
    const fs::path child = rel.empty() ? name : rel / name;
    std::error_code sec;
    // status follows links, so a link to a directory is walked like a directory. The separate
    // error code keeps an entry that cannot be examined, such as a dangling link, from failing the
    // walk: it matches neither branch and is passed over.
    const fs::file_status st = fs::status(root / child, sec);
    if (fs::is_directory(st)) {
      if (!walk_into(root, child, out, ec)) return false;
    } else if (fs::is_regular_file(st)) {
      out.push_back(child);
    }
  }
  return true;
}

// Step "workdir".
engine::Step<DeployWorld> step_workdir() {
  return {"workdir",
          "The deployment directory beside the plan: payload copy, generated inventory and variables, minted secrets, "
          "step stamps. Everything the apply will use sits here, readable, before it runs.",
          [](const DeployWorld& w) -> std::optional<std::string> {
            // Both directories have to be there: a run cut short before secrets/ was made must
            // come back to this step.
            if (is_dir(w.workdir) && is_dir(w.workdir + "/secrets")) return w.workdir + " exists";
            return std::nullopt;
          },
          [](DeployWorld& w) -> std::expected<engine::Lines, std::string> {
            std::error_code ec;
            // Creates the parents as well and accepts directories that already exist, so a
            // half-made work directory is completed.
            fs::create_directories(w.workdir + "/secrets", ec);
            if (ec) return std::unexpected("mkdir " + w.workdir + "/secrets: " + ec.message());
            // create_directories leaves the mode to the umask, so it is set here, before a later
            // step writes credentials into the directory.
            fs::permissions(w.workdir + "/secrets", fs::perms(0700), ec);
            if (ec) return std::unexpected("chmod 700 " + w.workdir + "/secrets: " + ec.message());
            return engine::Lines{"created " + w.workdir};
          },
          [](const DeployWorld& w) { return engine::Lines{"mkdir -p " + w.workdir + "/secrets (secrets dir 0700)"}; }};
}

engine::Step<DeployWorld> step_payload() {
  return {"payload",
          "Copy the Ansible payload into the workdir. The copy is compared byte-for-byte against the source on every "
          "run, so a package upgrade (new payload) shows up as this step re-running rather than as an install that "
          "silently mixes two versions.",
          [](const DeployWorld& w) -> std::optional<std::string> {
            // An error, such as a source that cannot be walked, counts as not done. The action
            // then runs and reports the cause, which a check has no way to do.
            auto d = payload_diff(w.payload, w.workdir + "/payload");
            if (d && d->empty()) return "payload copy matches the source byte-for-byte";
            return std::nullopt;
          },
          [](DeployWorld& w) -> std::expected<engine::Lines, std::string> {
            // edge.yml serves as the mark of a real payload. Without this test a wrong --payload
            // would copy some unrelated tree and fail only later, at the playbooks.
            if (!is_regular(w.payload + "/edge.yml"))
              return std::unexpected(w.payload + " does not look like the Quorvel Ansible payload (no edge.yml). "
                                     "Install the quorvel-installer package (payload at " +
                                     std::string(kDefaultPayload) +
                                     "), or point --payload at a repo checkout's deploy/cell.");
            const std::string dst = w.workdir + "/payload";
            const bool existed = is_dir(dst);
            auto files = walk_files(w.payload);
            if (!files) return std::unexpected("walking " + w.payload + ": " + files.error());
            std::vector<std::string> changed;
            // Has to be worked out before the copying starts, because afterwards there is no
            // difference left to name. An error here only costs the list of names, not the step.
            if (existed) changed = payload_diff(w.payload, dst).value_or(std::vector<std::string>{});
            // Every file is copied, not just the changed ones. Nothing is deleted in the
            // destination, which matters because the artifacts/ directory staged by the next step
            // lives inside it.
            for (const std::string& rel : *files) {
              const fs::path to = fs::path(dst) / rel;
              std::error_code ec;
              fs::create_directories(to.parent_path(), ec);
              if (ec) return std::unexpected("mkdir " + to.parent_path().string() + ": " + ec.message());
              const fs::path from = fs::path(w.payload) / rel;
              // Without overwrite_existing a second run would stop at the first file already
              // there.
              fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
              if (ec) return std::unexpected("copy " + from.string() + " -> " + to.string() + ": " + ec.message());
            }
            engine::Lines lines{"copied " + std::to_string(files->size()) + " file(s) into payload/"};
            // The names are listed only up to 20; from 21 on, the count in the line above has to
            // do.
            if (!changed.empty() && changed.size() <= 20) lines.push_back("changed since last copy: " + join(changed, ", "));
            return lines;
          },
          [](const DeployWorld& w) {
            // A dry run must not fail on a payload that cannot be read, so that case is shown as 0
            // files.
            const std::size_t n = walk_files(w.payload).value_or(std::vector<std::string>{}).size();
            return engine::Lines{"copy " + std::to_string(n) + " file(s) from " + w.payload + " to " + w.workdir +
                                 "/payload"};
          }};
}

engine::Step<DeployWorld> step_artifacts() {
  return {"artifacts",
          "Stage the binaries the plays push to the hosts (they copy from `artifacts/` beside the playbooks — the "
          "targets never build anything). Sources are the packaged binaries on THIS machine, compared byte-for-byte "
          "so a package upgrade re-stages.",
          [](const DeployWorld& w) -> std::optional<std::string> {
            // A missing required binary makes the step run, so that its action can explain what to
            // install. A missing optional one is passed over, since waiting for it would make this
            // step run each time.
            for (const Artifact& a : artifact_names(w.plan.preset)) {
              auto src = locate_artifact(a.name);
              if (!src) {
                if (a.required) return std::nullopt;
                continue;
              }
              const std::string staged = w.workdir + "/payload/artifacts/" + std::string(a.name);
              if (!is_regular(staged)) return std::nullopt;
              auto eq = files_equal(*src, staged);
              // A comparison that failed is treated like a difference: copying again is the answer
              // to both.
              if (!eq || !*eq) return std::nullopt;
            }
            return "staged binaries match the installed packages";
          },
          [](DeployWorld& w) -> std::expected<engine::Lines, std::string> {
            const std::string dir = w.workdir + "/payload/artifacts";
            std::error_code ec;
            // The target lies inside the payload copy, so this step has to come after that one.
            // The copy does not clear the directory on a re-run, and the binaries survive a new
            // payload.
            fs::create_directories(dir, ec);
            if (ec) return std::unexpected("mkdir " + dir + ": " + ec.message());
            engine::Lines lines;
            for (const Artifact& a : artifact_names(w.plan.preset)) {
              const std::string name(a.name);
              auto src = locate_artifact(a.name);
              // Only a required binary stops the step. The ones staged before it stay in place,
              // and the next run goes through the whole list again.
              if (!src) {
                if (a.required)
                  return std::unexpected("the plays push `" + name +
                                         "` to the hosts and it is not on this machine. Install the quorvel-core "
                                         "package (mirvakd) and quorvel-tools (the ops binaries), or place a built " +
                                         name + " at /usr/local/bin/" + name +
                                         ", then re-run — this step resumes here.");
                lines.push_back(name + " not installed here — skipped (the play skips it too)");
                continue;
              }
              fs::copy_file(*src, dir + "/" + name, fs::copy_options::overwrite_existing, ec);
              if (ec) return std::unexpected("staging " + name + " from " + *src + ": " + ec.message());
              lines.push_back("staged " + name + " (from " + *src + ")");
            }
            return lines;
          },
          [](const DeployWorld& w) {
            engine::Lines lines;
            for (const Artifact& a : artifact_names(w.plan.preset))
              lines.push_back("stage " + std::string(a.name) + " into payload/artifacts/ (" +
                              (a.required ? "required" : "if installed") +
                              "; source: the packaged binary on this machine)");
            return lines;
          }};
}

engine::Step<DeployWorld> step_secrets() {
  return {"secrets",
          "Mint the standard preset's credentials (MinIO secret, admin API client secret) into a 0600 file the apply "
          "passes as extra-vars. The SMALL preset needs no such file — its play mints per-cell credentials ON the "
          "host — but site.yml takes these as variables, and the alternative (the payload's CHANGE-ME defaults) is a "
          "known credential on a production cell. Minted once; a re-run keeps the existing values, because rotating "
          "credentials is an operation someone chooses, not a side effect of re-running an installer.",
          [](const DeployWorld& w) -> std::optional<std::string> {
            // The existence of the file decides; its contents are not looked at. Replacing the
            // credentials therefore takes a deliberate deletion.
            if (is_regular(secrets_path(w))) return secrets_path(w) + " exists (kept; not re-minted)";
            return std::nullopt;
          },
          [](DeployWorld& w) -> std::expected<engine::Lines, std::string> {
            // Both values are drawn before anything is written. If the second draw fails there is
            // no file with half the credentials, which the check would otherwise accept as done
            // from then on.
            auto s3 = util::random_hex(32);
            if (!s3) return std::unexpected(s3.error());
            auto admin = util::random_hex(24);
            if (!admin) return std::unexpected(admin.error());
            // The values are plain hex digits, so single quotes are enough to make them YAML
            // strings, and one made up of decimal digits alone is not read as a number.
            const std::string text =
                "# MINTED by `quorvel install` — the standard preset's credentials.\n"
                "# Passed to ansible-playbook as `-e @…` beside extra_vars.yml; the\n"
                "# plays render them into the hosts' config (0640 there). Keep this\n"
                "# file with the workdir; deleting it and re-running MINTS NEW ONES,\n"
                "# which is a credential rotation with a service restart behind it.\n"
                "s3_secret_key: '" +
                *s3 +
                "'\n"
                "admin_client_id: 'mirvak-ops'\n"
                "admin_client_secret: '" +
                *admin + "'\n";
            // Restricts the file to its owner, on top of the 0700 directory around it.
            if (auto wr = util::write_file_mode(secrets_path(w), text, 0600); !wr) return std::unexpected(wr.error());
            return engine::Lines{"minted " + secrets_path(w) + " (0600)"};
          },
          [](const DeployWorld& w) {
            return engine::Lines{"mint s3_secret_key (64 hex) + admin_client_secret (48 hex) into " + secrets_path(w) +
                                 " (0600; values never printed)"};
          }};
}

engine::Step<DeployWorld> step_generate() {
  return {"generate",
          "Render the inventory, the deployment variables and the ansible.cfg from the plan. Pure functions of the "
          "plan, so a re-run over an unchanged plan writes nothing and an edited plan shows up as a DIFF here rather "
          "than as mystery drift at apply time. Generation asserts its own output carries every group the playbooks "
          "target (nothing downstream checks that — a play whose pattern matches nothing SKIPS, silently).",
          [](const DeployWorld& w) -> std::optional<std::string> {
            auto g = generate::generate(w.plan);
            if (!g) return std::nullopt;
            // Compares contents rather than times. A file edited by hand in the work directory no
            // longer matches either, so the step runs and puts the plan's version back.
            for (const auto& [name, content] : g->files) {
              auto have = util::read_file(w.workdir + "/" + name);
              if (!have || *have != content) return std::nullopt;
            }
            return "generated files match the plan";
          },
          [](DeployWorld& w) -> std::expected<engine::Lines, std::string> {
            auto g = generate::generate(w.plan);
            if (!g) return std::unexpected(g.error());
            engine::Lines lines;
            for (const std::string& n : g->notes) lines.push_back("NOTE: " + n);
            for (const auto& [name, content] : g->files) {
              const std::string path = w.workdir + "/" + name;
              // An error from reading is taken to mean that the file is not there yet, and is
              // reported as "wrote" below.
              auto have = util::read_file(path);
              if (have && *have == content) {
                lines.push_back(name + " unchanged");
                continue;
              }
              if (!have) lines.push_back("wrote " + name);
              else {
                lines.push_back(name + " CHANGED:");
                // The difference is taken while the old text is still at hand; the write below
                // replaces it.
                for (const std::string& d : line_diff(*have, content)) lines.push_back("  " + d);
              }
              if (auto wr = util::write_file_mode(path, content, 0644); !wr)
                return std::unexpected("writing " + path + ": " + wr.error());
            }
            return lines;
          },
          [](const DeployWorld& w) {
            auto g = generate::generate(w.plan);
            // A dry run has no way to fail here, so the reason becomes the line shown.
            if (!g) return engine::Lines{"generation would fail: " + g.error()};
            engine::Lines lines;
            for (const std::string& n : g->notes) lines.push_back("NOTE: " + n);
            for (const auto& [name, content] : g->files) {
              lines.push_back("write " + name + " with:");
              for (const std::string& l : split_lines_keep(content)) lines.push_back("  | " + l);
            }
            return lines;
          }};
}

// A missing stamp gives an empty string, which cannot equal a fingerprint of 16 digits, so a step
// without a stamp counts as not done. Trimming removes the line feed the stamp is written with.
std::string stamp_of(const std::string& path) {
  auto t = util::read_file(path);
  if (!t) return {};
  return std::string(trim(*t));
}

// Shows the commands the way one would type them in a shell. The real run puts ANSIBLE_CONFIG into
// the child's environment instead, and adds the directory for ssh sockets, which is not shown
// here.
engine::Lines describe_commands(const DeployWorld& w, bool syntax) {
  auto cmds = playbook_commands(w, syntax);
  if (!cmds) return {"cannot build the commands yet: " + cmds.error()};
  engine::Lines lines;
  for (const auto& c : *cmds) lines.push_back("ANSIBLE_CONFIG=" + w.workdir + "/ansible.cfg " + join(c, " "));
  return lines;
}

engine::Step<DeployWorld> step_syntax_check() {
  return {"syntax-check",
          "`ansible-playbook --syntax-check` over every playbook with the generated inventory and variables. Cheap, "
          "and it catches: a payload/generation drift (a playbook the payload no longer carries), unparseable "
          "generated YAML (the -e files are loaded), a broken inventory FILE (the generated cfg sets "
          "unparsed_is_failed, without which ansible warns and 'succeeds' against implicit localhost), and MISSING "
          "COLLECTIONS (community.general etc resolve at parse time — the no-install-recommends trap surfaces here, "
          "not twenty minutes into an apply). What it does NOT catch: a wrong GROUP NAME — a play matching no hosts "
          "skips silently — which is why generation asserts the groups itself.",
          [](const DeployWorld& w) -> std::optional<std::string> {
            // The fingerprint comes from the plan, so this works before the generated files are
            // written. A plan that cannot be generated gives no fingerprint and counts as not
            // checked.
            auto fp = inputs_fingerprint(w);
            if (fp && *fp == stamp_of(w.workdir + "/.qvl-syntax-ok")) return "already checked these exact inputs";
            return std::nullopt;
          },
          [](DeployWorld& w) -> std::expected<engine::Lines, std::string> {
            auto cmds = playbook_commands(w, true);
            if (!cmds) return std::unexpected(cmds.error());
            engine::Lines lines;
            for (const auto& c : *cmds) {
              // Output is captured, not streamed, so that a failure can carry it in its message.
              // The first playbook that fails ends the step.
              auto r = run_with_env(w.workdir, c, false, w.control_dir);
              if (!r) return std::unexpected(r.error());
              if (r->code != 0)
                return std::unexpected("syntax-check failed (exit " + std::to_string(r->code) + ") for `" +
                                       join(c, " ") + "`:\n" + std::string(trim(r->output)));
              lines.push_back("ok: " + join(c, " "));
            }
            // Written only after every playbook has passed. A stamp left from earlier inputs needs
            // no removal: it does not match the new ones, and if the plan is changed back it is
            // true again.
            auto fp = inputs_fingerprint(w);
            if (!fp) return std::unexpected(fp.error());
            if (auto wr = util::write_file_mode(w.workdir + "/.qvl-syntax-ok", *fp + "\n", 0644); !wr)
              return std::unexpected("writing the syntax stamp: " + wr.error());
            return lines;
          },
          [](const DeployWorld& w) { return describe_commands(w, true); }};
}

engine::Step<DeployWorld> step_apply() {
  return {"apply",
          "Run the playbooks, in order, streaming ansible's own output. The postcondition is a stamp over the exact "
          "inputs: a changed plan re-applies; an unchanged one skips (ansible itself is idempotent — re-applying is "
          "safe, just not free). HONESTY: this apply has not been proven end-to-end by this tool against a real "
          "multi-host fleet — that needs the same throwaway hosts as the P1 exit test; the dry-run and the "
          "syntax-check are the real review until then.",
          [](const DeployWorld& w) -> std::optional<std::string> {
            auto fp = inputs_fingerprint(w);
            // Compared with the inputs the present plan gives, so an edited plan makes this step
            // run again even though the old stamp is still there.
            if (fp && *fp == stamp_of(w.workdir + "/.qvl-applied"))
              return "these exact inputs were applied already (delete .qvl-applied in the workdir to force a "
                     "re-apply; ansible is idempotent)";
            return std::nullopt;
          },
          [](DeployWorld& w) -> std::expected<engine::Lines, std::string> {
            auto g = generate::generate(w.plan);
            if (!g) return std::unexpected(g.error());
            auto cmds = playbook_commands(w, false);
            if (!cmds) return std::unexpected(cmds.error());
            engine::Lines lines;
            // The commands are built from the same runs in the same order, so one index serves
            // both lists: g supplies the name and description, cmds the words to execute.
            for (std::size_t i = 0; i < cmds->size() && i < g->runs.size(); ++i) {
              const generate::PlaybookRun& run = g->runs[i];
              lines.push_back("running " + run.playbook + " — " + run.description);
              // The playbook writes straight to the inherited standard output. Anything still held
              // in this process's buffers would otherwise appear after Ansible's own text.
              std::cout.flush();
              std::fflush(stdout);
              auto r = run_with_env(w.workdir, (*cmds)[i], true, w.control_dir);
              if (!r) return std::unexpected(r.error());
              // A playbook ended by a signal lands here too, with -1 as its code.
              if (r->code != 0)
                return std::unexpected("`" + join((*cmds)[i], " ") + "` exited " + std::to_string(r->code) +
                                       ". Completed playbooks stay done (ansible is idempotent); fix what its output "
                                       "names and re-run — the install resumes at this step.");
              lines.push_back(run.playbook + " completed");
            }
            // The stamp covers the whole list. If the second of three playbooks fails, nothing is
            // stamped, and the next run begins again with the first one, which relies on the
            // playbooks being repeatable.
            auto fp = inputs_fingerprint(w);
            if (!fp) return std::unexpected(fp.error());
            if (auto wr = util::write_file_mode(w.workdir + "/.qvl-applied", *fp + "\n", 0644); !wr)
              return std::unexpected("writing the apply stamp: " + wr.error());
            return lines;
          },
          [](const DeployWorld& w) {
            engine::Lines lines = describe_commands(w, false);
            lines.push_back(
                "(streamed live; each play names what it establishes — see the generated inventory's comments for the "
                "group each targets)");
            return lines;
          }};
}

// Only prints: what it says follows from the plan and the preset, and no host is asked. A dry run
// shows the same screen apart from the heading.
void closing_screen(const DeployWorld& w, bool dry_run, std::ostream& out) {
  const plan::Plan& p = w.plan;
  const std::string bar(66, '=');
  out << bar << "\n"
      << (dry_run ? "DRY RUN complete — this is the screen a real install ends with." : "Playbooks complete.") << "\n"
      << bar << "\n\n";
  out << "WHERE THINGS ARE\n";
  if (p.preset == Preset::Small) {
    for (const plan::HostSpec& h : p.hosts) {
      // Only the first host with the cell role is named, as the break below ends the search; hosts
      // without that role are passed over.
      if (!has_role(h, Role::Cell)) continue;
      out << "  the mail host: " << h.name << " (" << h.address << ") — IMAP " << p.mail_hostname
          << ":993, submission :587/:465,\n"
          << "  webmail + JMAP behind Caddy on https://" << p.mail_hostname << "/\n";
      break;
    }
  } else {
    // In this branch each edge is listed, since it is the edges, and not the cell, that the
    // outside world connects to.
    for (const plan::HostSpec& h : p.hosts)
      if (has_role(h, Role::Edge)) out << "  edge: " << h.name << " (" << h.address << ")\n";
    out << "  the edges carry the public mail listeners; the cell's database,\n"
        << "  blob store and any internal frontends stay on the private network.\n";
  }
  out << "\n";
  out << "WHAT IS NOT DONE FOR YOU (each is deliberate):\n"
      << "  * DNS. Nothing is published anywhere. Print + verify the record set:\n"
      << "        quorvel dns-check --domain " << p.mail_domain << " --wait\n"
      << "    (run it ON the mail host — it reads the admin credential minted\n"
      << "    there at /etc/quorvel/admin.env and asks the platform itself\n"
      << "    which records it expects.)\n";
  if (p.preset == Preset::Small)
    // The cell play provisions at first boot, through the admin API on the mail host.
    out << "  * The admin mailbox's password. The cell play created the tenant,\n"
        << "    " << p.mail_domain << ", postmaster@/abuse@ and " << p.admin_address << ", and printed\n"
        << "    that password ONCE (search its output for `admin mailbox`); it is\n"
        << "    stored nowhere — if it is lost, set a new one through the admin\n"
        << "    API on the mail host (its credential: /etc/quorvel/admin.env).\n";
  else
    out << "  * First-boot provisioning (tenant, " << p.mail_domain << ", postmaster@/abuse@, your\n"
        << "    admin mailbox): NOT yet automated over SSH — this phase installs\n"
        << "    the platform; provisioning runs against the admin API on the mail\n"
        << "    host with the credential the play minted (/etc/quorvel/admin.env\n"
        << "    there). The honest gap is recorded in the design doc's P2 status.\n";
  if (p.preset == Preset::Standard) {
    // The path goes into a command meant to be copied. run_deploy has made it absolute, so the
    // command works from whatever directory it is pasted in.
    const std::string& d = w.workdir;
    out << "  * TLS on the mail listeners. It arrives AFTER DNS, not now: the\n"
        << "    edges take their certificate from Caddy, which cannot obtain one\n"
        << "    for " << p.mail_hostname << " until that name resolves to an edge. Until then :25\n"
        << "    accepts mail in the clear and :587 REFUSES AUTH — so nobody can\n"
        << "    send yet. The hourly mirvak-cert-sync timer picks it up on its\n"
        << "    own; `systemctl start mirvak-cert-sync` on an edge does it now.\n"
        << "  * The DKIM record. site.yml printed the exact TXT line to publish\n"
        << "    (search its output for `_domainkey`); the private half was minted\n"
        << "    once and copied to every frontend.\n"
        << "  * The external verification of the edges, deliberately skipped\n"
        << "    (it cannot pass before DNS). Once the records are live:\n"
        << "        ANSIBLE_CONFIG=" << d << "/ansible.cfg \\\n"
        << "        ansible-playbook -i " << d << "/inventory.ini -e @" << d << "/extra_vars.yml \\\n"
        << "          -e verify_from_outside=true --tags verify \\\n"
        << "          " << d << "/payload/edge.yml\n";
  }
  // Depends on the roles and not on the preset, so the note appears once for any plan with a
  // backup host, however many it has.
  if (std::any_of(p.hosts.begin(), p.hosts.end(), [](const plan::HostSpec& h) { return has_role(h, Role::Backup); }))
    out << "  * The backup host is inventoried, not provisioned (no packaged play\n"
        << "    yet) — deploy/backup/ is the manual wiring.\n";
}

}  // namespace

// The process id a shared connection's master gives ("Master running
// (pid=N)"), or 0.
long master_pid(const std::string& socket) {
  // "-O check" only talks to the master behind the socket given with -S; no connection to a host
  // is opened. ssh still demands a host name, and the last word fills that place.
  auto r = util::run("ssh", {"-o", "BatchMode=yes", "-S", socket, "-O", "check", "quorvel-control"});
  if (!r) return 0;
  // ssh prints the answer on standard error, so that is the text searched.
  const std::string& text = r->stderr_text;
  const std::size_t at = text.find("(pid=");
  if (at == std::string::npos) return 0;
  // Skips the five characters of "(pid=" and reads digits up to the bracket: "Master running
  // (pid=4321)" gives 4321. Without digits strtol returns 0, the same as no master.
  return std::strtol(text.c_str() + at + 5, nullptr, 10);
}

// Whether the process still runs (a zombie or a reaped one does not).
bool still_runs(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  // Opening is not enough: a zombie still has this file, but it reads as empty. peek forces that
  // first read. Once the process is reaped the file cannot be opened at all.
  return in && in.peek() != std::ifstream::traits_type::eof();
}

// Asks each ssh master with a socket in the directory to exit, waits for them, then removes the
// directory. Failures on the way are not reported: this is tidying up after a run whose result is
// already settled.
void close_ansible_masters(const std::string& control_dir) {
  // A dry run makes no such directory and leaves the name empty, so there is nothing to close.
  if (control_dir.empty()) return;
  std::error_code ec;
  std::vector<long> masters;
  for (const auto& entry : fs::directory_iterator(control_dir, ec)) {
    // is_socket follows links, so links are ruled out first: only sockets that lie in this
    // directory itself are addressed.
    if (entry.is_symlink(ec) || !entry.is_socket(ec)) continue;
    const std::string socket = entry.path().string();
    // The process id has to be asked for before the exit request, because afterwards the socket
    // that answers is gone.
    if (const long pid = master_pid(socket); pid > 0) masters.push_back(pid);
    (void)util::run("ssh", {"-o", "BatchMode=yes", "-S", socket, "-O", "exit", "quorvel-control"});
  }
  // A master asked to exit removes its socket and ends a moment later: wait
  // for that (5 s at most), so that none outlives the run and nothing is
  // removed under the directory while it is emptied.
  for (int i = 0; i < 50; ++i) {
    // With no ids collected this is true at once, so a run that opened no connections does not
    // wait.
    if (std::none_of(masters.begin(), masters.end(), still_runs)) break;
    ::usleep(100 * 1000);
  }
  // A master may still be dropping its files while the tree is removed, so the removal is tried up
  // to three times, 0.1 s apart. A directory that is already gone ends the loop at once.
  for (int i = 0; i < 3 && fs::exists(control_dir, ec); ++i) {
    fs::remove_all(control_dir, ec);
    if (fs::exists(control_dir, ec)) ::usleep(100 * 1000);
  }
}

// Derives the work directory from the plan's file name and puts it beside the plan:
// "a/prod.plan.json" gives "a/prod.deploy", "x.json" gives "x.deploy", and "plan" gives
// "plan.deploy". The same plan path leads to the same directory each time, which is what lets a
// later run find its earlier work.
std::string workdir_for(const std::string& plan_path) {
  fs::path path(plan_path);
  std::string name = path.filename().string();
  // The path names a directory here, so the default plan name is assumed inside it: "dir/" gives
  // "dir/quorvel.deploy".
  if (name.empty() || name == "." || name == "..") {
    name = "quorvel.plan.json";
    // replace_filename would put the new name in place of the dots themselves. The extra component
    // is there to be replaced instead, so ".." gives "../quorvel.deploy", not "quorvel.deploy".
    if (path.filename() == "." || path.filename() == "..") path /= "x";
  }
  // The longer ending is tried first; otherwise "prod.plan.json" would lose only ".json" and
  // become "prod.plan.deploy".
  if (name.ends_with(".plan.json")) name.resize(name.size() - 10);
  else if (name.ends_with(".json")) name.resize(name.size() - 5);
  name += ".deploy";
  path.replace_filename(name);
  return path.string();
}

// The paths are relative to root, so the same list can be applied to the source and to its copy.
// The fixed order keeps messages the same from one run to the next.
std::expected<std::vector<std::string>, std::string> walk_files(const std::string& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  if (!walk_into(fs::path(root), fs::path(), found, ec)) return std::unexpected(ec.message());
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const fs::path& p : found) out.push_back(p.string());
  return out;
}

// Says whether two regular files have the same bytes. A missing file, or something other than a
// regular file, is a plain false, which is how a copy not yet made is reported; an error is kept
// for files that exist but cannot be measured or read.
std::expected<bool, std::string> files_equal(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (!fs::is_regular_file(a, ec) || !fs::is_regular_file(b, ec)) return false;
  const auto sa = fs::file_size(a, ec);
  if (ec) return std::unexpected(a + ": " + ec.message());
  const auto sb = fs::file_size(b, ec);
  if (ec) return std::unexpected(b + ": " + ec.message());
  // Different sizes settle the question without reading either file. Only files of equal size are
  // loaded, both in full.
  if (sa != sb) return false;
  auto ta = util::read_file(a);
  if (!ta) return std::unexpected(a + ": " + ta.error());
  auto tb = util::read_file(b);
  if (!tb) return std::unexpected(b + ": " + tb.error());
  return *ta == *tb;
}

// Lists the source files that are missing from dst or differ there. It looks in one direction
// only: files that exist just in dst are not reported, and so the binaries staged under
// payload/artifacts do not make the copy look stale.
std::expected<std::vector<std::string>, std::string> payload_diff(const std::string& src, const std::string& dst) {
  auto files = walk_files(src);
  if (!files) return std::unexpected("walking " + src + ": " + files.error());
  // An empty source would yield an empty difference, and the payload step would then report a
  // perfect copy of nothing. Hence the error.
  if (files->empty()) return std::unexpected(src + " has no files");
  std::vector<std::string> diff;
  for (const std::string& rel : *files) {
    auto eq = files_equal(src + "/" + rel, dst + "/" + rel);
    // A file that cannot be compared is listed as different, so the payload step copies it again
    // and meets the real error there.
    if (!eq || !*eq) diff.push_back(rel);
  }
  return diff;
}

// The binaries to stage for a preset. The flag says whether the deployment stops without the
// binary or goes on and notes it as skipped.
std::vector<Artifact> artifact_names(Preset preset) {
  switch (preset) {
    case Preset::Small:
      return {{"mirvakd", true}, {"mirvak-cell-ops", true}, {"mirvak-seed", false}, {"mirvak-backfill-counts", false}};
    case Preset::Standard:
      return {{"mirvakd", true},
              {"mirvak-seed", false},
              {"mirvak-backfill-counts", false},
              {"mirvak-backfill-domainids", false},
              {"mirvak-backfill-threads", false}};
    // Nothing is staged for this preset, so the artifacts check finds no gap and reports the step
    // as done.
    case Preset::Solo: break;
  }
  return {};
}

// Names the two places where a binary is expected on this machine. The second is the one the
// artifacts step suggests for a binary built by hand, so the two must stay in agreement.
std::optional<std::string> locate_artifact(std::string_view name) {
  const std::string n(name);
  return util::find_binary(name, {"/usr/bin/" + n, "/usr/local/bin/" + n});
}

// Cuts off the lines the two texts share at the start and at the end and shows the rest as
// removed, then added. Old a, b, c, d against new a, x, c, d gives "(1 unchanged line(s))", "- b",
// "+ x", "(2 unchanged line(s))". It does not look for matches in the middle, so two distant edits
// show everything between them on both sides.
std::vector<std::string> line_diff(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string> a = split_lines_keep(old_text), b = split_lines_keep(new_text);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  // Limits the common end to lines the common start has not used already. For old "a", "a" against
  // new "a", the start takes one line and leaves no room, so the result shows "- a"; without the
  // limit the same line would be counted twice and the removal would not show.
  const std::size_t room = std::min(a.size(), b.size()) - prefix;
  std::size_t suffix = 0;
  while (suffix < room && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
  std::vector<std::string> out;
  if (prefix != 0) out.push_back("(" + std::to_string(prefix) + " unchanged line(s))");
  for (std::size_t i = prefix; i < a.size() - suffix; ++i) out.push_back("- " + a[i]);
  for (std::size_t i = prefix; i < b.size() - suffix; ++i) out.push_back("+ " + b[i]);
  if (suffix != 0) out.push_back("(" + std::to_string(suffix) + " unchanged line(s))");
  return out;
}

// Builds one argument list per playbook, in the order they have to run. The syntax check gets the
// same words as the real run plus one flag, so what was checked is what is later applied.
std::expected<std::vector<std::vector<std::string>>, std::string> playbook_commands(const DeployWorld& w,
                                                                                    bool syntax_check) {
  auto g = generate::generate(w.plan);
  if (!g) return std::unexpected(g.error());
  std::vector<std::vector<std::string>> out;
  for (const generate::PlaybookRun& run : g->runs) {
    std::vector<std::string> c = {"ansible-playbook", "-i", w.workdir + "/inventory.ini", "-e",
                                  "@" + w.workdir + "/extra_vars.yml"};
    // Only this preset has the step that mints the file; naming it for another would make Ansible
    // fail on a missing file. It follows extra_vars.yml because a later -e wins where both set the
    // same variable.
    if (w.plan.preset == Preset::Standard) c.insert(c.end(), {"-e", "@" + secrets_path(w)});
    c.insert(c.end(), run.args.begin(), run.args.end());
    if (syntax_check) c.push_back("--syntax-check");
    c.push_back(w.workdir + "/payload/" + run.playbook);
    out.push_back(std::move(c));
  }
  return out;
}

// Runs cmd, which must have at least one word, with workdir as its directory. An error means the
// program could not be started; one that ran and failed is a normal result with a nonzero code.
// When streaming, the child keeps this process's standard streams and the returned output is
// empty.
std::expected<RunOutcome, std::string> run_with_env(const std::string& workdir, const std::vector<std::string>& cmd,
                                                    bool stream, const std::string& control_dir) {
  // Captured output goes through two unlinked files, so a chatty child can
  // never block on a full pipe while this process waits for it.
  FILE* out_f = nullptr;
  FILE* err_f = nullptr;
  if (!stream) {
    out_f = std::tmpfile();
    err_f = std::tmpfile();
    if (out_f == nullptr || err_f == nullptr) {
      if (out_f) std::fclose(out_f);
      if (err_f) std::fclose(err_f);
      return std::unexpected("could not run " + cmd[0] + ": " + std::strerror(errno));
    }
  }
  const std::string cfg = "ANSIBLE_CONFIG=" + workdir + "/ansible.cfg";
  std::vector<std::string> env_store;
  // Inherited settings that would compete with the ones added below are left out, since it is not
  // certain which of two equal names a program would read. The second prefix has no equals sign on
  // purpose: it covers ANSIBLE_SSH_CONTROL_PATH and ANSIBLE_SSH_CONTROL_PATH_DIR alike.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "ANSIBLE_CONFIG=", 15) != 0 && std::strncmp(*e, "ANSIBLE_SSH_CONTROL_PATH", 24) != 0)
      env_store.emplace_back(*e);
  env_store.push_back(cfg);
  // Sends Ansible's ssh sockets to the directory that close_ansible_masters empties at the end of
  // the run.
  if (!control_dir.empty()) env_store.push_back("ANSIBLE_SSH_CONTROL_PATH_DIR=" + control_dir);
  std::vector<char*> envp, argv;
  // The pointers are taken only once env_store is complete, because a growing vector moves its
  // strings. Both lists end in a null pointer, as exec requires, and both are ready before the
  // fork, so the child has no memory to allocate.
  for (std::string& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = cmd;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Carries the child's errno back if it cannot start the program. O_CLOEXEC closes the write end
  // when exec succeeds, so the parent then reads the end of the pipe and no data.
  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return std::unexpected("could not run " + cmd[0] + ": " + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because the calls to close may change errno.
    const int e = errno;
    ::close(errpipe[0]);
    ::close(errpipe[1]);
    return std::unexpected("could not run " + cmd[0] + ": " + std::strerror(e));
  }
  if (pid == 0) {
    ::close(errpipe[0]);
    // With captured output nobody sees a prompt, so standard input is /dev/null and a question
    // meets the end of input instead of waiting. A streamed run keeps the terminal, where ssh can
    // still ask for something.
    if (!stream) {
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      ::dup2(::fileno(out_f), 1);
      ::dup2(::fileno(err_f), 2);
    }
    int e = 0;
    // If the directory cannot be entered, exec is not tried: the program would otherwise run in
    // the wrong place.
    if (::chdir(workdir.c_str()) != 0) e = errno;
    else {
      ::execvpe(argv[0], argv.data(), envp.data());
      // Reached only when exec has failed, as on success it does not return.
      e = errno;
    }
    (void)!::write(errpipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(errpipe[1]);
  int child_errno = 0;
  // Waits until exec has either succeeded or failed. A full int means the child could not start,
  // nothing means it did. The parent's own write end has to be closed by now, or this read would
  // not see the end of the pipe.
  const ssize_t got = ::read(errpipe[0], &child_errno, sizeof child_errno);
  ::close(errpipe[0]);
  int status = 0;
  // A signal to this process can interrupt the wait. Trying again keeps the child from being left
  // unreaped and status from being used unset.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The child wrote through the same open file, so the position stands at the end and must be set
  // back before reading. Closing also deletes the temporary file. The null file of a streamed run
  // gives an empty string.
  auto slurp = [](FILE* f) {
    std::string s;
    if (f == nullptr) return s;
    std::rewind(f);
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  };
  std::string captured = slurp(out_f);
  // Standard error follows standard output as a block; the order in which the child mixed the two
  // is not kept.
  captured += slurp(err_f);
  // Tested only now, after the child has been waited for and both temporary files closed, so a
  // failed start leaves neither a zombie nor an open file behind.
  if (got == static_cast<ssize_t>(sizeof child_errno))
    return std::unexpected("could not run " + cmd[0] + ": " + std::strerror(child_errno));
  RunOutcome r;
  // A child ended by a signal has no exit status; -1 stands for that and still reads as a failure
  // to callers that test for 0.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.output = std::move(captured);
  return r;
}

// The 64-bit FNV-1a hash over the bytes of all parts. It serves to notice that inputs changed
// between runs, and its text form is what the stamp files hold.
std::string fnv1a_parts(const std::vector<std::string>& parts) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto eat = [&](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  };
  for (const std::string& p : parts) {
    for (unsigned char c : p) eat(c);
    // Marks the end of a part, so that {"ab", "c"} and {"a", "bc"} do not feed the same bytes.
    eat(0x1F);
  }
  // Sixteen digits and the terminating zero. The padding with zeros keeps the length the same for
  // small values.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Hashes the three generated files and the joined playbook commands. The steps compare the result
// with their stamps and write it into them after a success. A change to what goes in here makes
// existing stamps stop matching, and both steps run again.
std::expected<std::string, std::string> inputs_fingerprint(const DeployWorld& w) {
  // Over what the plan generates, not over the files in the work
  // directory: a dry run after a plan change (which rewrites nothing) sees
  // the inputs a real run would apply, and so that they were not applied.
  auto g = generate::generate(w.plan);
  if (!g) return std::unexpected(g.error());
  std::vector<std::string> parts;
  // The order of the parts follows this list and not the order of g->files, so reordering the
  // generator's output does not look like a change.
  for (const char* name : {"inventory.ini", "extra_vars.yml", "ansible.cfg"})
    for (const auto& [file, content] : g->files)
      if (file == name) parts.push_back(content);
  // Built without the syntax flag whichever step asks, so both stamps hold the same value for the
  // same inputs.
  auto cmds = playbook_commands(w, false);
  if (!cmds) return std::unexpected(cmds.error());
  for (const auto& c : *cmds) parts.push_back(join(c, " "));
  return fnv1a_parts(parts);
}

// The order is a dependency, not a preference: each step reads what earlier ones left in the work
// directory. The secrets step is present only for the preset whose commands pass that file.
std::vector<engine::Step<DeployWorld>> deploy_steps(const DeployWorld& w) {
  std::vector<engine::Step<DeployWorld>> steps = {step_workdir(), step_payload(), step_artifacts()};
  if (w.plan.preset == Preset::Standard) steps.push_back(step_secrets());
  steps.push_back(step_generate());
  steps.push_back(step_syntax_check());
  steps.push_back(step_apply());
  return steps;
}

// Returns nothing only when the output stream has failed. A deployment that failed comes back as a
// summary with ok false, so a caller has to look at both.
std::optional<engine::RunSummary> run_deploy(plan::Plan p, const std::string& plan_path,
                                             const std::optional<std::string>& payload, bool dry_run,
                                             std::ostream& out) {
  // The playbooks run with the work directory as their working directory,
  // so every path handed to them is absolute.
  std::error_code ec;
  std::string workdir = workdir_for(plan_path);
  // Also removes "." and ".." parts from the text. If the current directory cannot be determined,
  // the path stays as it was derived.
  if (const fs::path abs = fs::absolute(workdir, ec); !ec) workdir = abs.lexically_normal().string();
  // control_dir starts out empty and stays so in a dry run, which tells run_with_env and
  // close_ansible_masters that there is none.
  DeployWorld w{std::move(p), std::move(workdir), payload.value_or(std::string(kDefaultPayload)), {}};
  if (dry_run) out << "DRY RUN — printing what each step would do; nothing changes anywhere.\n\n";
  else
    out << "Installing (multi-host). Every step checks whether it is already done, so\nre-running after a failure "
           "resumes rather than repeating.\n\n";
  out << "workdir: " << w.workdir << "\n\n";
  out.flush();
  // Checked after the flush and before the first change: if nobody can read the output any more,
  // nothing is started.
  if (!out) return std::nullopt;
  if (!dry_run) {
    // ssh's shared-connection sockets carry every command and its output to
    // a host: they go in a directory this run makes, that no one else can
    // enter or have made first.
    auto dir = util::make_private_dir("qvl-ansible");
    if (!dir) {
      out << "cannot make a private directory for the playbooks' ssh connections: " << dir.error() << "\n";
      out.flush();
      if (!out) return std::nullopt;
      engine::RunSummary failed;
      // The reason is already printed, so the caller only needs to learn that the run did not
      // succeed. No step has run at this point.
      failed.ok = false;
      return failed;
    }
    w.control_dir = *dir;
  }
  const auto steps = deploy_steps(w);
  // The result is held back and not returned at once, so that the connections are closed after a
  // failed step too.
  auto summary = engine::run_steps(steps, w, dry_run, out);
  // The playbooks' shared SSH connections end with the command, not 60
  // seconds later: no ssh master of this run outlives it.
  close_ansible_masters(w.control_dir);
  // The closing screen is for a complete run only; after a failure the last thing shown is the
  // failing step's own message.
  if (!summary || !summary->ok) return summary;
  closing_screen(w, dry_run, out);
  out.flush();
  if (!out) return std::nullopt;
  return summary;
}

}  // namespace mirvak::quorvel::deploy
