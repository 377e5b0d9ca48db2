/*
 * Joins a new cell to a running platform through a list of steps that run shell scripts on the
 * hosts over SSH. run_add_cell checks the environment settings and flags, fills a JoinCtx from the
 * plan, makes a runner for each host and hands the list from build_steps to the step engine, as a
 * dry run unless --apply was given. The steps share one JoinWorld, which carries the context, the
 * feed CA and the runners. Their order matters: feed material and identity come before
 * registration, registration before peers, and on an existing host the certificate step before the
 * peer step.
 */
#include "quorvel/addcell.hpp"

#include "quorvel/deploy.hpp"
#include "quorvel/generate.hpp"
#include "quorvel/report.hpp"
#include "quorvel/text.hpp"
#include "quorvel/util.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <sstream>

namespace mirvak::quorvel::addcell {

namespace {

using runner::shell_quote;

// Takes the line ending off remote output and returns an owned string, so the result does not
// depend on the lifetime of the argument.
std::string t(const std::string& s) { return std::string(trim(s)); }

// The environment file as a word of a remote command.
std::string envq(const JoinWorld& w) { return shell_quote(w.ctx.settings.env_file); }

// Every remote command of the join: "sh -c SCRIPT" behind the privilege
// wrapper ("sudo -n" by default).
std::expected<util::CmdOutput, std::string> sh(const JoinWorld& w, const runner::Ssh& r, const std::string& script) {
  // An unexpected result means that the command could not be run; a script that ran and failed
  // comes back as a value with a nonzero code. Callers therefore test both, first the result and
  // then the code.
  auto [program, args] = remote_shell(w.ctx.settings, script);
  return r.run(program, args);
}

// The same, with input on the remote command's standard input (file bytes
// never travel on a command line, where any local user could read them).
std::expected<util::CmdOutput, std::string> sh_with_input(const JoinWorld& w, const runner::Ssh& r,
                                                          const std::string& script, const std::string& input) {
  // Builds the ssh command line itself rather than calling r.run, because it has to hold the write
  // end of the child's standard input. ssh_args supplies the same runner's connection arguments.
  auto [program, words] = remote_shell(w.ctx.settings, script);
  const std::vector<std::string> args = r.ssh_args(program, words);
  std::vector<std::string> store = {"ssh"};
  store.insert(store.end(), args.begin(), args.end());
  // argv points into the strings of store, so store must not be changed or destroyed before the
  // exec. The vector is filled before fork, which leaves the child with no allocation to do.
  std::vector<char*> argv;
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Both pipes are close-on-exec, so the ssh process does not inherit the extra ends. The copies
  // that dup2 puts on descriptors 0 and 2 do not carry that flag and stay open across the exec.
  int in[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected("could not run `ssh`: " + std::string(std::strerror(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected("could not run `ssh`: " + std::string(std::strerror(errno)));
  }
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("could not run `ssh`: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    ::dup2(in[0], 0);
    // The remote standard output is thrown away, so stdout_text of the result stays empty here;
    // callers have the exit code and the standard error text to go by. If the exec fails, the
    // child ends with 127, which reaches the caller as an ordinary exit code.
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 1);
    ::dup2(err[1], 2);
    ::execvp("ssh", argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  // The input is small (a certificate or a key); a closed pipe ends the write.
  struct sigaction ignore {}, old {};
  // Without this, an ssh that exits early would kill the whole tool with SIGPIPE during the write.
  // Ignored, the signal turns into a failed write that ends the loop below. The disposition
  // belongs to the whole process, so the old one is put back as soon as the input pipe is closed.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // A write may take fewer bytes than offered, so done counts what has gone out and the next write
  // starts there. An interrupted write is repeated; any other failure stops the sending and leaves
  // the verdict to the exit code. Closing the pipe afterwards gives the remote cat its end of
  // file.
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  util::CmdOutput out;
  char buf[4096];
  ssize_t n;
  // Reads until end of file, which arrives once the writers of the pipe have closed it. The parent
  // closed its own copy of err[1] above; with that still open, this loop would wait forever.
  while ((n = ::read(err[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.stderr_text.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  // Collects the child so that it does not stay behind as a zombie, and repeats the wait when a
  // signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and is reported as -1, which the callers' test
  // for a nonzero code treats as a failure.
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}



// Builds a script that lets one address reach the feed port. A host without ufw is not an error:
// the script prints NO_UFW and succeeds, so a caller that wants to mention it must look at the
// output, not at the exit code. Address and comment are shell-quoted because they become words of
// the script.
std::string firewall_command(const JoinWorld& w, const std::string& address, const std::string& cell_id) {
  return "if command -v ufw >/dev/null 2>&1; then ufw allow from " + shell_quote(address) + " to any port " +
         std::to_string(w.ctx.settings.feed_port) + " proto tcp comment " + shell_quote("cell feed " + cell_id) +
         "; else echo NO_UFW; fi";
}

// Reads the peer list from a host's environment file. nullopt means that the list could not be
// read, and an empty string means that there is no list or an empty one. The distinction matters
// to the checks, which must not take a failed read for an answer.
std::optional<std::string> current_peers(const JoinWorld& w, const runner::Ssh& r) {
  auto out = sh(w, r, "grep '^MIRVAK_CELL_PEERS=' " + envq(w) + " 2>/dev/null");
  if (!out) return std::nullopt;
  // grep exits 1 when there is no line: an empty list.
  if (out->code > 1) return std::nullopt;
  const std::string line = t(out->stdout_text);
  // The prefix "MIRVAK_CELL_PEERS=" is 18 characters long, so a line of more than 17 holds all of
  // it and the value starts at index 18. A line that is just the prefix gives an empty value,
  // since substr at the end of a string is allowed.
  if (line.size() > 17 && line.starts_with("MIRVAK_CELL_PEERS=")) return line.substr(18);
  return std::string();
}

// Turns a step written for the feed CA alone into one for the whole join by handing w.ca to its
// functions. The functions are copied into the new lambdas, so they outlive the step passed in,
// and the CA is looked up in the world at each call.
engine::Step<JoinWorld> lift(engine::Step<feedca::FeedCa> s) {
  return {s.name, s.explanation, [c = s.check](const JoinWorld& w) { return c(w.ca); },
          [a = s.act](JoinWorld& w) { return a(w.ca); }, [d = s.would](const JoinWorld& w) { return d(w.ca); }};
}

// Takes the digest from a line of sha256sum, which prints the digest followed by the file name.
// The names differ between the two machines, so whole lines would not compare equal. Empty output
// gives an empty word.
std::string first_word(const std::string& s) {
  std::istringstream in(s);
  std::string w;
  in >> w;
  return w;
}

// The feed material of cell id on a host: (local source, remote path, mode).
std::vector<std::tuple<std::string, std::string, std::string>> material(const JoinWorld& w, const std::string& id) {
  const std::string& d = w.ctx.ca_dir;
  const std::string f(kFeedDir);
  // This table is shared by the comparison and the installation, so both look at the same three
  // files. The local certificate and key come from the CA's issued directory; on the host they lie
  // beside ca.crt under the cell's id. The key gets 640, which leaves it readable to the group but
  // not to others.
  return {{d + "/ca.crt", f + "/ca.crt", "644"},
          {d + "/issued/" + id + ".crt", f + "/" + id + ".crt", "644"},
          {d + "/issued/" + id + ".key", f + "/" + id + ".key", "640"}};
}

// Whether the host holds the issued bytes of cell id's feed material.
bool material_matches(const JoinWorld& w, const runner::Ssh& r, const std::string& id) {
  // Compares digests file by file and stops at the first difference. A missing file on either
  // side, a failed command or an unreachable host also counts as no match, so the answer is true
  // just when all three were read and agree. Modes and owners are not compared.
  for (const auto& [local, remote, mode] : material(w, id)) {
    auto l = util::run("sha256sum", {local});
    if (!l || l->code != 0) return false;
    auto got = sh(w, r, "sha256sum " + shell_quote(remote) + " 2>/dev/null");
    if (!got || got->code != 0 || first_word(got->stdout_text) != first_word(l->stdout_text)) return false;
  }
  return true;
}

// Prepares the directory first and then sends the files one after another. An error ends the work
// at once and leaves the files already placed where they are; running it again simply replaces
// them.
std::expected<engine::Lines, std::string> install_material(const JoinWorld& w, const runner::Ssh& r,
                                                           const std::string& id) {
  const std::string dir(kFeedDir);
  // Where /etc/quorvel is still an earlier layout's (writable by the service's group), a link the service put
  // in place of the directory is refused, never followed by the chmod and chown.
  auto made = sh(w, r, "if [ -L " + dir + " ] || { [ -e " + dir + " ] && [ ! -d " + dir + " ]; }; then echo " + dir +
                           " is a symbolic link or not a directory: root does not follow it — move it away and "
                           "re-run >&2; exit 1; fi; mkdir -p " +
                           dir + " && chown -h root:mirvak " + dir + " && chmod 750 " + dir);
  if (!made) return std::unexpected(made.error());
  if (made->code != 0) return std::unexpected("preparing " + dir + ": " + t(made->stderr_text));
  engine::Lines lines;
  for (const auto& [local, remote, mode] : material(w, id)) {
    // The bytes are read on this machine and sent through standard input by sh_with_input, so the
    // key does not appear in the arguments of a process on either side.
    auto bytes = util::read_file(local);
    if (!bytes) return std::unexpected("reading " + local + ": " + bytes.error());
    // The quoted path followed by .tmp is one shell word, for example '/dir/ca.crt'.tmp. A new
    // temporary file starts out accessible to its owner alone because of the umask. Mode and group
    // are set before mv renames it within the same directory, so a reader of the final path sees
    // the old file or the complete new one.
    const std::string q = shell_quote(remote);
    // The file is created with its final mode before a byte is written.
    auto wr = sh_with_input(w, r,
                            "umask 077 && cat > " + q + ".tmp && chmod " + mode + " " + q +
                                ".tmp && chown root:mirvak " + q + ".tmp && mv -f " + q + ".tmp " + q,
                            *bytes);
    if (!wr) return std::unexpected(wr.error());
    if (wr->code != 0) return std::unexpected("writing " + remote + ": " + t(wr->stderr_text));
    lines.push_back("installed " + remote + " (" + mode + ")");
  }
  return lines;
}

// The test that a cell's environment names its feed listen address, CA,
// certificate and key, each with a value.
std::string feed_lines_present(const JoinWorld& w) {
  // Joins four grep tests with &&, so the script succeeds just when all the names are there. The
  // dot after "=" asks for at least one character: a line such as MIRVAK_CELL_FEED_CA= with
  // nothing behind it counts as absent.
  std::string cmd;
  for (const char* key : {"MIRVAK_CELL_FEED_ADDR", "MIRVAK_CELL_FEED_CA", "MIRVAK_CELL_FEED_CERT", "MIRVAK_CELL_FEED_KEY"})
    cmd += std::string(cmd.empty() ? "" : " && ") + "grep -q '^" + key + "=.' " + envq(w);
  return cmd;
}

// Within 1 to max, decimal digits only.
std::optional<unsigned> bounded(std::string_view text, unsigned max) {
  // Five digits are enough for 65535 and keep the sum at 99999 or less, so the unsigned value
  // cannot overflow. Signs and spaces are refused by the digit test. Leading zeros pass: "00080"
  // gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  if (v < 1 || v > max) return std::nullopt;
  return v;
}

bool ipv4_literal(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A leading zero is refused because some parsers read such a number as octal, which would make
    // "010" mean 8 there. A single "0" is still allowed. The limit of three digits also keeps v
    // below 1000.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    unsigned v = 0;
    for (char ch : part) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    if (v > 255) return false;
    ++parts;
    // The last part has no dot after it, so the loop ends here after counting it. The count is
    // compared with four after the loop, which is also what refuses a fifth part.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

// The restart is proven by the server listening, not by the unit reading
// `active`: a simple service reads active from its first moment, and a
// server that refuses its configuration ends a moment later.
const char* const kRestartWait =
    "systemctl restart mirvakd && i=0; while [ $i -lt 15 ]; do s=$(systemctl is-active mirvakd 2>/dev/null); "
    "[ \"$s\" = failed ] && { echo 'mirvakd FAILED after restart' >&2; exit 7; }; "
    "if [ \"$s\" = active ]; then p=$(systemctl show mirvakd -p MainPID --value 2>/dev/null); "
    "ss -H -ltnp 2>/dev/null | grep -q \"pid=$p,\" && exit 0; fi; "
    "sleep 2; i=$((i+1)); done; "
    "echo \"mirvakd was not active and listening within 30s of the restart (the service manager reports it "
    "${s:-in no state})\" >&2; exit 8";

// Reads the overrides through a lookup function, so the caller decides where the values come from.
// An unset variable keeps the default in Settings, and the first bad value ends the call with a
// message that names the variable. Except for the privilege wrapper, an empty value counts as
// unset.
std::expected<Settings, std::string> settings_from(EnvLookup get) {
  Settings s;
  if (const char* v = get("QUORVEL_SERVER_ENV"); v != nullptr && *v != '\0') {
    const std::string_view path(v);
    bool ok = path.starts_with('/');
    // Control characters are refused because the path goes into remote scripts and into printed
    // messages. The cast to unsigned char keeps bytes above 0x7f from turning negative and failing
    // the comparison, so they are accepted.
    for (char ch : path) ok = ok && static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f;
    if (!ok)
      return std::unexpected("QUORVEL_SERVER_ENV must be an absolute path without control characters (got " +
                             quorvel::quoted(std::string(path)) + ")");
    s.env_file = path;
  }
  if (const char* v = get("QUORVEL_CELL_FEED_PORT"); v != nullptr && *v != '\0') {
    auto port = bounded(v, 65535);
    if (!port)
      return std::unexpected("QUORVEL_CELL_FEED_PORT must be a port from 1 to 65535 (got " +
                             quorvel::quoted(std::string(v)) + ")");
    s.feed_port = static_cast<int>(*port);
  }
  if (const char* v = get("QUORVEL_CELL_FEED_LISTEN"); v != nullptr && *v != '\0') {
    // Besides an address, one keyword is accepted. It is stored as it stands, and identity_lines
    // later replaces it with the address of the cell the lines are made for.
    if (!ipv4_literal(v) && std::string_view(v) != kListenOnAddress)
      return std::unexpected("QUORVEL_CELL_FEED_LISTEN must be an IPv4 address such as 0.0.0.0, or \"address\" (got " +
                             quorvel::quoted(std::string(v)) + ")");
    s.feed_listen = v;
  }
  // Set and empty means no wrapper at all; unset keeps "sudo -n".
  if (const char* v = get("QUORVEL_REMOTE_PRIVILEGE"); v != nullptr) {
    const std::string_view word(v);
    bool ok = !word.starts_with('-');
    for (char ch : word)
      ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                  std::string_view("+-./_").find(ch) != std::string_view::npos);
    if (!ok)
      return std::unexpected("QUORVEL_REMOTE_PRIVILEGE must be empty or one program (a name or a path of letters, "
                             "digits and +-./_, no arguments) (got " + quorvel::quoted(std::string(word)) + ")");
    // The value becomes a single word, without further arguments. For example, "doas" makes the
    // remote command "doas sh -c SCRIPT", and an empty value gives an empty list, which leaves "sh
    // -c SCRIPT".
    s.privilege = word.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(word)};
  }
  if (const char* v = get("QUORVEL_ADD_CELL_POLL_SECS"); v != nullptr && *v != '\0') {
    auto secs = bounded(v, 60);
    if (!secs)
      return std::unexpected("QUORVEL_ADD_CELL_POLL_SECS must be a number of seconds from 1 to 60 (got " +
                             quorvel::quoted(std::string(v)) + ")");
    s.poll_secs = *secs;
  }
  return s;
}

// Puts the wrapper in front of the shell and splits off the first word as the program. With the
// wrapper "sudo -n" the program is sudo and the arguments are -n, sh, -c and the script; with no
// wrapper the program is sh. The list cannot be empty at front(), because the three shell words
// have just been added.
std::pair<std::string, std::vector<std::string>> remote_shell(const Settings& s, const std::string& script) {
  std::vector<std::string> words = s.privilege;
  words.insert(words.end(), {"sh", "-c", script});
  std::string program = words.front();
  words.erase(words.begin());
  return {std::move(program), std::move(words)};
}

// args is placed in the script as it is, so a caller must quote any word in it that needs quoting.
// The environment file is quoted here.
std::string cell_ops_command(const std::string& args, const Settings& s) {
  return "mirvak-cell-ops --env-file " + shell_quote(s.env_file) + " " + args;
}

// Sorts a host by which feed lines it already has. All three of CA, certificate and key give None
// with a listen address and ListenOnly without one; none of the three gives Full, even if an
// address is present; one or two give Partial. Names are counted as they come, so the caller must
// list each name once.
FeedChange feed_change(const std::vector<std::string>& present) {
  int material = 0;
  for (const std::string& key : present)
    if (key == "MIRVAK_CELL_FEED_CA" || key == "MIRVAK_CELL_FEED_CERT" || key == "MIRVAK_CELL_FEED_KEY") ++material;
  const bool addr = std::find(present.begin(), present.end(), "MIRVAK_CELL_FEED_ADDR") != present.end();
  if (material == 3) return addr ? FeedChange::None : FeedChange::ListenOnly;
  return material == 0 ? FeedChange::Full : FeedChange::Partial;
}

std::vector<std::string> identity_lines(const std::string& c, const Settings& s, const std::string& address) {
  const std::string d(kFeedDir);
  const std::string listen = s.feed_listen == kListenOnAddress ? address : s.feed_listen;
  return {"MIRVAK_CELL_ID=" + c, "MIRVAK_CELL_FEED_ADDR=" + listen + ":" + std::to_string(s.feed_port),
          "MIRVAK_CELL_FEED_CA=" + d + "/ca.crt", "MIRVAK_CELL_FEED_CERT=" + d + "/" + c + ".crt",
          "MIRVAK_CELL_FEED_KEY=" + d + "/" + c + ".key"};
}

// Returns the reason for a refusal, or nullopt when the value may be used. setter_command puts the
// value unescaped between single quotes and into a sed replacement, so a quote, the delimiter |,
// an & or a backslash would change the meaning of the command. A character added to this list has
// to be harmless in both places. An empty value passes.
std::optional<std::string> setter_refusal(const std::string& value) {
  for (char ch : value) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    std::string_view(",-./:=_").find(ch) != std::string_view::npos;
    if (!ok)
      return "value " + mirvak::quorvel::quoted(value) +
             " carries characters this tool refuses to interpolate into a remote sed program";
  }
  return std::nullopt;
}

// Replaces the line if the key is there and appends it if not, so repeating the command leaves the
// same content. The | delimiter lets values contain the slashes of a path. Neither key nor value
// is escaped here: the keys are fixed names, and the callers pass the value to setter_refusal
// first.
std::string setter_command(const std::string& k, const std::string& v, const Settings& s) {
  const std::string f = shell_quote(s.env_file);
  return "if grep -q '^" + k + "=' " + f + "; then sed -i 's|^" + k + "=.*|" + k + "=" + v + "|' " + f +
         "; else printf '%s\\n' '" + k + "=" + v + "' >> " + f + "; fi";
}

// Has the form address:port:name, where the address is what a peer dials and the name is the
// cell's feed name. The same string is used to look for the entry and to add it, so the check
// recognizes what the act wrote.
std::string new_peer_entry(const JoinCtx& c) {
  return c.address + ":" + std::to_string(c.settings.feed_port) + ":" + feedca::feed_name(c.cell_id);
}

// Joins one entry per existing host with commas, in plan order. The comma is put in front of each
// entry but the first, so there is no trailing one; with no existing cells the result is empty.
std::string peers_for_new(const JoinCtx& c) {
  std::string s;
  for (const ExistingCell& e : c.existing) {
    if (!s.empty()) s += ",";
    s += e.address + ":" + std::to_string(c.settings.feed_port) + ":" + feedca::feed_name(e.cell_id);
  }
  return s;
}

bool peers_contain(const std::string& list, const std::string& entry) {
  std::size_t start = 0;
  // The last entry has no comma, so end becomes the length of the list and start then moves one
  // past it, which ends the loop. The comparison is <= so that an empty list is still examined
  // once, as one empty entry.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, entry) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Adds the entry at the end and keeps what is there, including peers that this tool did not write.
// Merging the same entry twice changes nothing: "a" with "b" gives "a,b", and "a,b" with "b" stays
// "a,b".
std::string merge_peers(const std::string& current, const std::string& entry) {
  if (current.empty()) return entry;
  if (peers_contain(current, entry)) return current;
  return current + "," + entry;
}

// Builds the step list but runs nothing. A step has a name, an explanation, a check that returns
// why nothing is left to do or nullopt, an act that makes the change, and a function that
// describes the act for the dry run. w.ctx.existing must not be empty, since the last step uses
// its front, and existing_runners must be in the same order.
std::vector<engine::Step<JoinWorld>> build_steps(JoinWorld& w) {
  const JoinCtx& c = w.ctx;
  w.names.clear();
  // There are 6 + 2n names for n existing hosts, so this reservation covers them and the strings
  // do not move while the list grows. The names are complete before the first step is built from
  // them.
  w.names.reserve(8 + 2 * c.existing.size());
  w.names.push_back("prerequisite: " + c.host + " is already a running packaged cell");
  w.names.push_back("install the feed material on " + c.host);
  w.names.push_back("cell identity on " + c.host + " (ID and feed server — no peers yet)");
  w.names.push_back("register " + c.cell_id + " in the routing map");
  w.names.push_back("peers on " + c.host + " (it pulls every existing cell)");
  for (const ExistingCell& e : c.existing) {
    w.names.push_back("feed certificate on " + e.name + " (it serves and pulls the map)");
    w.names.push_back("peer mesh on " + e.name + " (gains the new cell)");
  }
  // This is the last name, which is why the final step takes names.back(). Before it, host i owns
  // the entries 5 + 2i and 6 + 2i: 5 and 6 for the first host, 7 and 8 for the second.
  w.names.push_back("verify the map converged (asked on " + c.existing.front().name + ")");
  std::vector<engine::Step<JoinWorld>> steps;

  steps.push_back(
      {w.names[0],
       "add-cell JOINS a cell; it does not build one. The new host must already run mirvakd from the packages "
       "(storage, FDB, MinIO — the ordinary cell install). This step verifies that and REFUSES with the build command "
       "if not, because a join half-applied to a host that is not a cell yet is exactly the silent state this flow "
       "exists to avoid.",
       [](const JoinWorld& w) -> std::optional<std::string> {
         // Both conditions must hold: the service is active and the package is known to dpkg. An
         // unreachable host also ends in nullopt, so it is not reported as a running cell.
         auto r = sh(w, *w.new_runner, "systemctl is-active mirvakd >/dev/null 2>&1 && dpkg-query -W quorvel >/dev/null 2>&1");
         if (r && r->code == 0) return "mirvakd is active and packaged on " + w.ctx.address;
         return std::nullopt;
       },
       [](JoinWorld& w) -> std::expected<engine::Lines, std::string> {
         // The act changes nothing and fails on purpose. It is meant for the case where the check
         // found no running cell, and its error text tells the operator what to do first.
         return std::unexpected(w.ctx.host +
                                " is not a running packaged cell yet. Build it first — on that host:\n\n    curl "
                                "-fsSL https://get.quorvel.org/install.sh | sh\n\n    sudo quorvel install   (small "
                                "preset; the host is its own cell)\n\nthen re-run add-cell --apply; completed steps "
                                "skip themselves.");
       },
       [](const JoinWorld& w) {
         return engine::Lines{"verify mirvakd is active and installed from packages on " + w.ctx.address +
                              " (REFUSES with the build instructions if not)"};
       }});
  // The two CA steps work on this machine and come before the installation, which needs ca.crt and
  // the issued certificate and key as local files.
  steps.push_back(lift(feedca::step_ca_present()));
  steps.push_back(lift(feedca::step_issue(w.ca)));

  steps.push_back(
      {w.names[1],
       "ca.crt + the leaf + its key land under /etc/quorvel/cellfeed with the fleet's modes (dir 0750 root:mirvak, key "
       "0640). Placed FROM the control machine on purpose: a cell that could mint identities for the others would make "
       "one compromised cell every cell.",
       [](const JoinWorld& w) -> std::optional<std::string> {
         // The check compares contents and not mere presence, so a certificate that was issued
         // again leads to a new installation.
         if (material_matches(w, *w.new_runner, w.ctx.cell_id))
           return "the feed material on the host matches the issued bytes";
         return std::nullopt;
       },
       [](JoinWorld& w) -> std::expected<engine::Lines, std::string> {
         return install_material(w, *w.new_runner, w.ctx.cell_id);
       },
       [](const JoinWorld& w) {
         const std::string& id = w.ctx.cell_id;
         return engine::Lines{"push ca.crt (0644), " + id + ".crt (0644), " + id + ".key (0640) into " +
                              std::string(kFeedDir) + " (0750 root:mirvak) on " + w.ctx.address +
                              "; postcondition: remote sha256 == issued sha256"};
       }});

  steps.push_back(
      {w.names[2],
       "MIRVAK_CELL_ID and the feed-server env land FIRST, peers in a later step, deliberately: the recorded safe order "
       "is identity -> register/bind -> peers, because the moment a cell gains a peer, anything it hosts but has not "
       "bound is refused with a 550. This cell is empty, so the order costs nothing — and stays right the day the flow "
       "is reused for one that is not.",
       [](const JoinWorld& w) -> std::optional<std::string> {
         const std::string f = envq(w);
         // The id is matched up to the end of the line, so a host configured as "cell-b2" does not
         // pass for "cell-b". For the listen address and the certificate it is enough that the
         // lines exist.
         auto r = sh(w, *w.new_runner, "grep -q " + shell_quote("^MIRVAK_CELL_ID=" + w.ctx.cell_id + "$") + " " + f +
                                        " && grep -q '^MIRVAK_CELL_FEED_ADDR=' " + f +
                                        " && grep -q '^MIRVAK_CELL_FEED_CERT=' " + f);
         if (r && r->code == 0) return "the identity lines are already in the env";
         return std::nullopt;
       },
       [](JoinWorld& w) -> std::expected<engine::Lines, std::string> {
         engine::Lines lines;
         for (const std::string& line : identity_lines(w.ctx.cell_id, w.ctx.settings, w.ctx.address)) {
           // Splits at the first "=", so a further one would stay in the value.
           const std::string key = line.substr(0, line.find('=')), value = line.substr(line.find('=') + 1);
           // The check must come before setter_command, which inserts the value without escaping
           // it.
           if (auto bad = setter_refusal(value)) return std::unexpected(*bad);
           auto r = sh(w, *w.new_runner, setter_command(key, value, w.ctx.settings));
           if (!r) return std::unexpected(r.error());
           if (r->code != 0) return std::unexpected("setting " + key + ": " + t(r->stderr_text));
           lines.push_back("set " + key);
         }
         // The existing cells will dial into this host to pull its map, so the feed port is opened
         // to each of their addresses. The opposite direction is handled in the peer step of each
         // existing host.
         for (const ExistingCell& e : w.ctx.existing) {
           auto r = sh(w, *w.new_runner, firewall_command(w, e.address, e.cell_id));
           if (!r) return std::unexpected(r.error());
           if (r->code != 0) return std::unexpected("ufw rule for " + e.address + ": exit " + std::to_string(r->code));
           if (r->stdout_text.find("NO_UFW") != std::string::npos)
             lines.push_back("no ufw on the host — the feed port stays open to whatever the network allows; the "
                             "client-certificate requirement is the real gate, but scope it when a firewall exists "
                             "(peer " + e.address + ")");
           else lines.push_back("ufw: feed port " + std::to_string(w.ctx.settings.feed_port) + " open from " + e.address);
         }
         // The changed environment takes effect with the restart, so it follows the last edit. The
         // script exits 7 if the unit failed and 8 if it was not listening after 15 rounds of 2
         // seconds; both put their reason on standard error, which goes into the message.
         auto r = sh(w, *w.new_runner, kRestartWait);
         if (!r) return std::unexpected(r.error());
         if (r->code != 0) return std::unexpected("restart after the identity change: " + t(r->stderr_text));
         lines.push_back("restarted mirvakd (active and listening)");
         return lines;
       },
       [](const JoinWorld& w) {
         engine::Lines l = {"in " + w.ctx.settings.env_file + " on " + w.ctx.address + ":"};
         for (const std::string& line : identity_lines(w.ctx.cell_id, w.ctx.settings, w.ctx.address))
           l.push_back("  set " + line);
         l.push_back("open the feed port to each existing cell (ufw allow from <peer> to any port " +
                     std::to_string(w.ctx.settings.feed_port) +
                     " proto tcp) — mTLS is the gate, the firewall is the scope");
         l.push_back("systemctl restart mirvakd; wait for it to be active and listening");
         return l;
       }});

  // Shared by the act and the dry run, so the operator is shown the same registration that is
  // carried out. For the public name mx2.example.org it yields --smtp mx2.example.org:25 and
  // --imap mx2.example.org:993. The id and the name go in unquoted; run_add_cell has passed both
  // through the plan's name checks before.
  const auto registration = [](const JoinWorld& w) {
    const std::string& p = w.ctx.public_hostname;
    return "mirvak-cell-ops put --cell " + w.ctx.cell_id + " --smtp " + p + ":25 --https https://" + p + " --imap " +
           p + ":993 --pop3 " + p + ":995 --sieve " + p + ":4190 --yes";
  };
  steps.push_back(
      {w.names[3],
       "mirvak-cell-ops put, ON the new cell, against its own map — the replication spreads the record once the mesh "
       "is up. Every endpoint is a TLS port carrying the PUBLIC NAME, never an IP: the session proxies verify the "
       "certificate name, and an IP-literal endpoint is refused by the dialer. `download` is left unset deliberately "
       "— unset is honestly unroutable, where a guessed endpoint is a 502 wearing a config's clothes.",
       [](const JoinWorld& w) -> std::optional<std::string> {
         // Relies on the exit code of show: zero is taken to mean that the map has a record under
         // this id. The contents of the record are not compared.
         auto r = sh(w, *w.new_runner, cell_ops_command("show --cell " + shell_quote(w.ctx.cell_id), w.ctx.settings));
         if (r && r->code == 0) return w.ctx.cell_id + " is already in the map";
         return std::nullopt;
       },
       [registration](JoinWorld& w) -> std::expected<engine::Lines, std::string> {
         const std::string cmd = registration(w);
         // The readable command starts with the program name, while cell_ops_command adds that
         // name itself together with --env-file. The prefix is therefore cut off before the rest
         // is passed on.
         auto r = sh(w, *w.new_runner, cell_ops_command(cmd.substr(std::string_view("mirvak-cell-ops ").size()),
                                                        w.ctx.settings));
         if (!r) return std::unexpected(r.error());
         if (r->code != 0)
           return std::unexpected("`" + cmd + "` exited " + std::to_string(r->code) + ": " + t(r->stdout_text) + " " +
                                  t(r->stderr_text));
         return engine::Lines{"registered " + w.ctx.cell_id + " (endpoints on " + w.ctx.public_hostname + ")"};
       },
       [registration](const JoinWorld& w) { return engine::Lines{"on " + w.ctx.address + ": " + registration(w)}; }});

  steps.push_back(
      {w.names[4],
       "MIRVAK_CELL_PEERS on the NEW cell names every existing cell's feed. This is one half of the mesh; the other "
       "half — every existing cell learning about this one — is the next step, and forgetting it is the silent "
       "failure the whole flow exists to prevent.",
       [](const JoinWorld& w) -> std::optional<std::string> {
         auto cur = current_peers(w, *w.new_runner);
         if (!cur) return std::nullopt;
         // Each wanted entry must be in the current list; further entries on the host do not
         // matter, and neither does the order. An unreadable list returned above, so it does not
         // count as done.
         const std::string want = peers_for_new(w.ctx);
         std::size_t start = 0;
         while (start <= want.size()) {
           std::size_t end = want.find(',', start);
           if (end == std::string::npos) end = want.size();
           if (!peers_contain(*cur, want.substr(start, end - start))) return std::nullopt;
           start = end + 1;
         }
         return "the new cell already names every existing peer";
       },
       [](JoinWorld& w) -> std::expected<engine::Lines, std::string> {
         // Unlike the step for an existing cell, this one does not merge: the setter puts the list
         // made from the plan in place of the whole line.
         const std::string value = peers_for_new(w.ctx);
         if (auto bad = setter_refusal(value)) return std::unexpected(*bad);
         auto r = sh(w, *w.new_runner, setter_command("MIRVAK_CELL_PEERS", value, w.ctx.settings));
         if (!r) return std::unexpected(r.error());
         if (r->code != 0) return std::unexpected("setting MIRVAK_CELL_PEERS: " + t(r->stderr_text));
         r = sh(w, *w.new_runner, kRestartWait);
         if (!r) return std::unexpected(r.error());
         if (r->code != 0) return std::unexpected("restart after the peers change: " + t(r->stderr_text));
         return engine::Lines{"MIRVAK_CELL_PEERS=" + value, "restarted mirvakd (active and listening)"};
       },
       [](const JoinWorld& w) {
         return engine::Lines{"set MIRVAK_CELL_PEERS=" + peers_for_new(w.ctx) + " in " + w.ctx.settings.env_file + " on " +
                                  w.ctx.address,
                              "systemctl restart mirvakd; wait for it to be active and listening"};
       }});

  // Each existing host gets two steps in a row, so it has its certificate before it gains a peer,
  // and one host is finished before the next begins. The lambdas capture the index by value,
  // because they run after this loop has ended, and use it for both the context and the runners.
  for (std::size_t i = 0; i < c.existing.size(); ++i) {
    steps.push_back(
        {w.names[5 + 2 * i],
         "The new cell pulls this cell's map and this cell pulls the new one's, both over mutual TLS against the CA "
         "on this machine, so this cell needs a leaf of that CA for its own feed name. A cell whose environment "
         "already names its feed CA, certificate, key and listen address keeps them untouched; one without them gets "
         "a leaf issued here and placed like the new cell's — and it must have them BEFORE it gains a peer, since a "
         "server with peers and no feed certificate does not start.",
         [i](const JoinWorld& w) -> std::optional<std::string> {
           auto r = sh(w, *w.existing_runners[i], feed_lines_present(w));
           if (r && r->code == 0) return "the feed lines are already in the env";
           return std::nullopt;
         },
         [i](JoinWorld& w) -> std::expected<engine::Lines, std::string> {
           const runner::Ssh& r = *w.existing_runners[i];
           const ExistingCell& e = w.ctx.existing[i];
           // Prints the name of each feed line that has a value. The final exit 0 is needed
           // because the && list fails when the last key is absent; with it, a nonzero code means
           // that the command itself did not get through.
           auto named = sh(w, r, "for k in MIRVAK_CELL_FEED_ADDR MIRVAK_CELL_FEED_CA MIRVAK_CELL_FEED_CERT "
                                 "MIRVAK_CELL_FEED_KEY; do grep -q \"^$k=.\" " + envq(w) + " && echo \"$k\"; done; exit 0");
           if (!named) return std::unexpected(named.error());
           if (named->code != 0) return std::unexpected("reading the feed lines of " + e.name + ": " + t(named->stderr_text));
           std::vector<std::string> present;
           for (std::string_view line : report::split_lines(named->stdout_text))
             if (!trim(line).empty()) present.emplace_back(trim(line));
           // The decision is made from the lines found just now, in the act, and not from the
           // check, which merely knows whether all four are there.
           const FeedChange change = feed_change(present);
           if (change == FeedChange::Partial)
             return std::unexpected(
                 e.name + " names only some of MIRVAK_CELL_FEED_CA, _CERT and _KEY in " + w.ctx.settings.env_file +
                 "; the join does not replace or complete a feed identity it did not make. Finish those lines (a "
                 "leaf for " + feedca::feed_name(e.cell_id) + " from the CA at " + w.ctx.ca_dir +
                 ") or remove them, then re-run.");
           engine::Lines lines;
           if (change == FeedChange::Full) {
             // A certificate is issued when verify_issued returns something that tests true;
             // otherwise the one in the CA directory is kept. This must precede the comparison
             // below, which reads the issued files.
             if (feedca::verify_issued(w.ctx.ca_dir, e.cell_id)) {
               auto issued = feedca::issue_cell_cert(w.ctx.ca_dir, e.cell_id);
               if (!issued) return std::unexpected(issued.error());
               lines.insert(lines.end(), issued->begin(), issued->end());
             }
             // Files that already match are left alone, so a run that stopped after the copy does
             // not send the key again.
             if (!material_matches(w, r, e.cell_id)) {
               auto placed = install_material(w, r, e.cell_id);
               if (!placed) return std::unexpected(placed.error());
               lines.insert(lines.end(), placed->begin(), placed->end());
             }
           }
           // An operator's listen address stays; the other three lines name the material just placed.
           const bool has_addr =
               std::find(present.begin(), present.end(), "MIRVAK_CELL_FEED_ADDR") != present.end();
           for (const std::string& line : identity_lines(e.cell_id, w.ctx.settings, e.address)) {
             const std::string key = line.substr(0, line.find('=')), value = line.substr(line.find('=') + 1);
             // Picks the lines to write. The cell's id belongs to the host and is skipped. With
             // Full, the CA, certificate and key lines are written, and the listen address too
             // unless the host has one; with ListenOnly, just the listen address is written.
             if (key == "MIRVAK_CELL_ID" || (key == "MIRVAK_CELL_FEED_ADDR" && has_addr) ||
                 (key != "MIRVAK_CELL_FEED_ADDR" && change != FeedChange::Full))
               continue;
             if (auto bad = setter_refusal(value)) return std::unexpected(*bad);
             auto set = sh(w, r, setter_command(key, value, w.ctx.settings));
             if (!set) return std::unexpected(set.error());
             if (set->code != 0) return std::unexpected("setting " + key + ": " + t(set->stderr_text));
             lines.push_back("set " + key);
           }
           auto restarted = sh(w, r, kRestartWait);
           if (!restarted) return std::unexpected(restarted.error());
           if (restarted->code != 0)
             return std::unexpected("restart on " + e.address + ": " + t(restarted->stderr_text));
           lines.push_back("restarted mirvakd (active and listening)");
           return lines;
         },
         [i](const JoinWorld& w) {
           const ExistingCell& e = w.ctx.existing[i];
           engine::Lines l = {"unless " + w.ctx.settings.env_file + " on " + e.name + " (" + e.address +
                              ") already names its feed CA, certificate, key and listen address:"};
           l.push_back("  issue " + w.ctx.ca_dir + "/issued/" + e.cell_id + ".crt (SAN DNS:" +
                       feedca::feed_name(e.cell_id) + ") unless a good one is there");
           l.push_back("  push ca.crt (0644), " + e.cell_id + ".crt (0644), " + e.cell_id + ".key (0640) into " +
                       std::string(kFeedDir) + " (0750 root:mirvak)");
           for (const std::string& line : identity_lines(e.cell_id, w.ctx.settings, e.address))
             if (!line.starts_with("MIRVAK_CELL_ID="))
               l.push_back("  set " + line + (line.starts_with("MIRVAK_CELL_FEED_ADDR=") ? " (when it has none)" : ""));
           l.push_back("  systemctl restart mirvakd; wait for it to be active and listening");
           l.push_back("(one that names its CA, certificate and key gains only the listen address; one that names "
                       "some of them is refused)");
           return l;
         }});
    steps.push_back(
        {w.names[6 + 2 * i],
         "THE PULL-ONLY TRAP: the map feed only PULLS, so every existing cell's MIRVAK_CELL_PEERS must gain the new "
         "cell — a hub shape silently fails to propagate. When this fleet first federated with the edge only pulling, "
         "bindings created there never reached the other cells, which went on refusing mail for the edge's own "
         "domains; each map was internally consistent and simply missing what the others knew. Any future cell joins "
         "EVERY peer list, not just its own.",
         [i](const JoinWorld& w) -> std::optional<std::string> {
           // An unreadable list is not taken for a finished step: cur is tested first, and the act
           // then reports the problem with its own read.
           auto cur = current_peers(w, *w.existing_runners[i]);
           if (cur && peers_contain(*cur, new_peer_entry(w.ctx))) return "this cell's peer list already names the new cell";
           return std::nullopt;
         },
         [i](JoinWorld& w) -> std::expected<engine::Lines, std::string> {
           const runner::Ssh& r = *w.existing_runners[i];
           const ExistingCell& e = w.ctx.existing[i];
           const std::string entry = new_peer_entry(w.ctx);
           if (auto bad = setter_refusal(entry)) return std::unexpected(*bad);
           // grep returns 1 when there is no such line, which is normal for a cell without peers;
           // || true turns that into an empty answer. A nonzero code that still arrives is treated
           // as an error, before anything is written.
           auto got = sh(w, r, "grep '^MIRVAK_CELL_PEERS=' " + envq(w) + " 2>/dev/null || true");
           if (!got) return std::unexpected(got.error());
           if (got->code != 0) return std::unexpected(std::string("could not read the existing peer list"));
           const std::string line = t(got->stdout_text);
           const std::string current = line.size() > 17 && line.starts_with("MIRVAK_CELL_PEERS=") ? line.substr(18) : "";
           // Merging keeps the peers that the cell already has, because the setter replaces the
           // whole line and would otherwise drop them.
           const std::string value = merge_peers(current, entry);
           // The merged list is checked again, since its older part comes from the host's file and
           // not from this tool. If it holds a character that the setter cannot carry, the step
           // stops with the file unchanged.
           if (auto bad = setter_refusal(value)) return std::unexpected(*bad);
           engine::Lines lines;
           auto s = sh(w, r, setter_command("MIRVAK_CELL_PEERS", value, w.ctx.settings));
           if (!s) return std::unexpected(s.error());
           if (s->code != 0) return std::unexpected("setting MIRVAK_CELL_PEERS: " + t(s->stderr_text));
           lines.push_back("MIRVAK_CELL_PEERS=" + value);
           // Opens this host's feed port to the new cell, which pulls the map from here. It is
           // done before the restart, so the rule is in place when the server comes back with its
           // new peer.
           s = sh(w, r, firewall_command(w, w.ctx.address, w.ctx.cell_id));
           if (!s) return std::unexpected(s.error());
           if (s->code != 0) return std::unexpected(std::string("ufw rule for the new cell failed"));
           lines.push_back("feed port open from " + w.ctx.address);
           s = sh(w, r, kRestartWait);
           if (!s) return std::unexpected(s.error());
           if (s->code != 0) return std::unexpected("restart on " + e.address + ": " + t(s->stderr_text));
           lines.push_back("restarted mirvakd (active and listening)");
           return lines;
         },
         [i](const JoinWorld& w) {
           const ExistingCell& e = w.ctx.existing[i];
           return engine::Lines{"in " + w.ctx.settings.env_file + " on " + e.name + " (" + e.address + "): MIRVAK_CELL_PEERS gains " +
                                    new_peer_entry(w.ctx),
                                "ufw allow from " + w.ctx.address + " to any port " + std::to_string(w.ctx.settings.feed_port) +
                                    " proto tcp (the new cell will dial in)",
                                "systemctl restart mirvakd; wait for it to be active and listening"};
         }});
  }

  steps.push_back(
      {w.names.back(),
       "The end-to-end proof the replicator runbook names: the new cell's record, created on the new cell, becomes "
       "visible on an EXISTING cell within a poll interval. Watch the log line `cell map refresh peers_ok=N` on each "
       "cell afterwards — peers_ok must reach the peer count, and refused= should stay 0.",
       [](const JoinWorld& w) -> std::optional<std::string> {
         // Asks the first existing cell and not the new one: the record was written on the new
         // cell, so finding it here shows that the map was pulled across.
         auto r = sh(w, *w.existing_runners.front(), cell_ops_command("list", w.ctx.settings));
         if (r && r->code == 0 && r->stdout_text.find(w.ctx.cell_id) != std::string::npos)
           return w.ctx.existing.front().name + "'s map already lists " + w.ctx.cell_id;
         return std::nullopt;
       },
       [](JoinWorld& w) -> std::expected<engine::Lines, std::string> {
         const std::string& e = w.ctx.existing.front().name;
         // Each of the six rounds sleeps on the remote host first and then asks, so the wait is
         // about 6 times poll_secs: with 10 it is 60 seconds, and with the largest accepted value
         // of 60 it is 360. A list that fails or lacks the id leads to another round, but a
         // command that could not be run ends the step at once.
         for (int attempt = 0; attempt < 6; ++attempt) {
           auto r = sh(w, *w.existing_runners.front(), "sleep " + std::to_string(w.ctx.settings.poll_secs) + "; " +
                                                            cell_ops_command("list", w.ctx.settings));
           if (!r) return std::unexpected(r.error());
           if (r->code == 0 && r->stdout_text.find(w.ctx.cell_id) != std::string::npos)
             return engine::Lines{w.ctx.cell_id + " appeared in " + e + "'s map"};
         }
         return std::unexpected(
             "the new cell's record did not appear in " + e + "'s map within ~" +
             std::to_string(6 * w.ctx.settings.poll_secs) + "s. On each cell: `journalctl -u mirvakd | grep 'cell map refresh'` — peers_ok must "
             "reach the peer count; 0 there means the pull is failing (certificate, address, or the feed port's "
             "firewall), and a nonzero refused= means a peer tried to originate a record that names another cell.");
       },
       [](const JoinWorld& w) {
         return engine::Lines{"poll `mirvak-cell-ops list` on " + w.ctx.existing.front().name + " until it names " +
                              w.ctx.cell_id + " (up to " + std::to_string(6 * w.ctx.settings.poll_secs) +
                              "s — the feed pulls every 60)"};
       }});
  return steps;
}

// Returns 0 when the steps succeeded, in a dry run too, and 1 for refused input or a failed run.
// Refusals go to err and happen before a runner or a control directory is made, so they touch no
// host.
int run_add_cell(const cli::Flags& f, const plan::Plan& p, std::ostream& out, std::ostream& err) {
  // These options are dereferenced without a test, as are plan and ssh_user further down, so the
  // caller must have made sure that they are set.
  const std::string cell_id = *f.cell_id, host = *f.host, address = *f.address, pub = *f.public_hostname;
  auto settings = settings_from([](const char* name) -> const char* { return std::getenv(name); });
  if (!settings) {
    err << settings.error() << "\n";
    return 1;
  }
  if (auto why = plan::host_name_ok(cell_id)) {
    err << "--cell-id " << quorvel::quoted(cell_id) << ": " << *why << "\n";
    return 1;
  }
  if (auto why = plan::host_name_ok(host)) {
    err << "--host " << quorvel::quoted(host) << ": " << *why << "\n";
    return 1;
  }
  if (auto why = plan::ssh_address_ok(address)) {
    err << "--address " << quorvel::quoted(address) << ": " << *why << "\n";
    return 1;
  }
  if (auto why = plan::hostname_ok(pub)) {
    err << "--public-hostname " << quorvel::quoted(pub) << ": " << *why << "\n";
    return 1;
  }
  // A name whose last label is all digits is an IPv4 literal, not a name.
  if (const std::string_view top = std::string_view(pub).substr(pub.rfind('.') + 1);
      top.find_first_not_of("0123456789") == std::string_view::npos) {
    err << "--public-hostname " << quorvel::quoted(pub)
        << " is an IP literal. The routing map refuses IP-literal endpoints: the proxies verify the certificate NAME, "
           "and an IP is a thing anyone can take over. Give the name the new cell's TLS endpoints carry.\n";
    return 1;
  }
  if (p.preset == plan::Preset::Solo) {
    err << "this plan is the solo preset — it records no host addresses, and the join must reach the EXISTING "
           "platform over SSH to update its peer list. Re-describe the platform as a small plan (the solo machine "
           "becomes its [edge, cell] host with its real address) and re-run.\n";
    return 1;
  }
  if (p.preset == plan::Preset::Standard) {
    err << "this plan is the standard preset — its one cell spreads mirvakd over several frontends, and the plan does "
           "not record WHICH frontend serves the cell-map feed on :"
        << settings->feed_port
        << ", so generating peer lists would be guessing which socket peers should dial. The small preset's one-host "
           "cell is unambiguous and fully supported; standard support needs a feed-host field in the plan (a later "
           "increment, said here rather than guessed at).\n";
    return 1;
  }
  // The id is derived from the plan as a whole, so all existing cell hosts below are recorded with
  // this same id and differ in name and address.
  const std::string existing_id = generate::cell_id_for(p);
  if (cell_id == existing_id) {
    err << "--cell-id " << quorvel::quoted(cell_id)
        << " is the EXISTING cell's id (derived from the plan's mail domain). Two cells sharing one id would merge in "
           "every map; pick a new one (cell-b, cell-<site>…).\n";
    return 1;
  }
  for (const plan::HostSpec& h : p.hosts)
    if (h.name == host) {
      err << "--host " << quorvel::quoted(host)
          << " is already a host in the plan — the new cell is a NEW machine; give it a name the plan does not use.\n";
      return 1;
    }
  // The initializers go by position and must follow the order of the fields in JoinCtx. The
  // existing cells, the CA directory and the MX preference start out empty and are filled in
  // below, before the world is built.
  JoinCtx ctx{cell_id, host, address, pub, {}, p.mail_domain, {}, std::nullopt, f.init_ca, *settings};
  std::vector<const plan::HostSpec*> cell_hosts;
  for (const plan::HostSpec& h : p.hosts)
    if (std::find(h.roles.begin(), h.roles.end(), plan::Role::Cell) != h.roles.end()) {
      // Both lists grow together, so index i means the same host in each. build_steps depends on
      // this, because its steps use one index for w.ctx.existing and w.existing_runners.
      cell_hosts.push_back(&h);
      ctx.existing.push_back({h.name, h.address, existing_id});
    }
  if (ctx.existing.empty()) {
    err << "the plan lists no cell host — there is no platform to join.\n";
    return 1;
  }
  if (ctx.settings.feed_listen == kListenOnAddress) {
    // With this setting the address also becomes the listen address in identity_lines, so a host
    // name that SSH could reach is not enough. The new cell and the existing ones are checked,
    // since an existing cell may get a listen address too.
    std::vector<std::string> addresses = {address};
    for (const ExistingCell& e : ctx.existing) addresses.push_back(e.address);
    for (const std::string& a : addresses)
      if (!ipv4_literal(a)) {
        err << "QUORVEL_CELL_FEED_LISTEN=address makes each feed listen on the address its cell is dialled at, so "
               "every address must be an IPv4 address; "
            << quorvel::quoted(a) << " is not.\n";
        return 1;
      }
  }
  // The parsed value is dereferenced directly, so the flag must already have been accepted as a
  // number. The limit of 65535 makes the conversion to 16 bits lossless.
  if (f.mx_pref) ctx.mx_pref = static_cast<std::uint16_t>(*util::parse_unsigned(*f.mx_pref, 65535));
  // Without --ca-dir the CA lives in the plan's working directory. A later run with the same plan
  // therefore finds the same CA, instead of starting with one that the existing cells do not know.
  ctx.ca_dir = f.ca_dir ? *f.ca_dir : deploy::workdir_for(*f.plan) + "/cellfeed-ca";
  const bool apply = f.apply;
  out << (apply ? "Joining a cell. Every step checks whether it is already done, so a re-run after a failure resumes "
                  "rather than repeating.\n"
                : "DRY RUN (the default) — the join below is what --apply would do; nothing changes anywhere, on any "
                  "host.\n")
      << "\n";
  std::string cells;
  for (const ExistingCell& e : ctx.existing)
    cells += (cells.empty() ? "" : ", ") + e.cell_id + " [" + e.name + "] at " + e.address;
  out << "new cell:      " << cell_id << " (" << host << " — dialled at " << address << ", endpoints on " << pub
      << ")\nexisting cell(s): " << cells << "\nfeed CA:       " << ctx.ca_dir << "\n\n";
  out << "(peer entries dial the addresses above on :" << ctx.settings.feed_port
      << " — the address is how a cell is REACHED, the certificate name is how it is VERIFIED; review that those "
         "addresses are reachable between the cells before --apply)\n\n";
  // Made for a dry run as well, because the runners need it in both modes. From here to
  // close_control_dir there is no early return apart from the failure of this call, so the
  // directory is closed on every normal path.
  auto dir = runner::make_control_dir();
  if (!dir) {
    err << dir.error() << "\n";
    return 1;
  }
  // The values that the steps read from the context are complete by now. The runners and the step
  // names start out empty and are filled in before the steps run.
  JoinWorld w{ctx, feedca::FeedCa::make(ctx.ca_dir, cell_id, f.init_ca), {}, {}, {}};
  for (const plan::HostSpec* h : cell_hosts)
    w.existing_runners.push_back(std::make_shared<runner::Ssh>(runner::Ssh::for_host(*h, *dir)));
  // The new host is not in the plan, so a host entry is put together from the flags. It shares the
  // control directory with the existing hosts.
  plan::HostSpec nh;
  nh.name = host;
  nh.address = address;
  nh.ssh_user = *f.ssh_user;
  nh.ssh_key_file = f.ssh_key;
  w.new_runner = std::make_shared<runner::Ssh>(runner::Ssh::for_host(nh, *dir));
  const auto steps = build_steps(w);
  auto summary = engine::run_steps(steps, w, !apply, out, "quorvel add-cell");
  // Comes before the summary is looked at, so the connections are closed after a failed run too.
  runner::close_control_dir(*dir);
  if (!summary) {
    err << "io error: " << std::strerror(errno) << "\n";
    return 1;
  }
  out << "after the join:\n"
      << "  * recipient digests follow AUTOMATICALLY — each cell publishes its digest \n"
         "    on the feed (rebuilt every ~300s), so nothing to do; the metric to watch \n"
         "    is mirvak_relay_rcpt_unverifiable_total: sustained nonzero means a peer's \n"
         "    digest is missing or stale and that cell's inbound mail is being deferred.\n";
  // The preference decides only what is printed here; no step above uses it, and no DNS record is
  // created.
  if (!ctx.mx_pref) {
    out << "  * no MX tier asked for (--mx-pref N prints the record; nothing here \n"
           "    ever publishes an MX automatically — the MX rule).\n";
  } else {
    out << "  * the MX record for the new cell as a queueing secondary — PRINTED, \n"
           "    NEVER published by this tool (the MX rule):\n\n"
        << "        " << ctx.mail_domain << ".  IN  MX  " << *ctx.mx_pref << "  " << pub << ".\n\n"
        << "    publish it yourself, and only once ALL of these hold — a secondary \n"
           "    MX weaker than the primary is a reputation hole, not redundancy:\n"
        << "      - :25 on " << pub << " answers from the internet and relays to the owner\n"
        << "      - content parity: the same AV scanning at DATA as the primary\n"
           "      - PTR/FCrDNS for the new host, SPF covering it (an `mx` mechanism\n"
           "        covers it the moment the record exists)\n"
           "      - the MTA-STS policy lists it BEFORE the mode ever leaves testing\n"
           "        (an enforcing sender FILTERS OUT any MX the policy omits)\n";
  }
  out.flush();
  if (!apply && summary->ok) {
    out << "\nreview done — run again with --apply to execute.\n";
    return 0;
  }
  // The steps may have stopped with an error of their own although the engine returned a summary,
  // so the exit code comes from its ok flag.
  return summary->ok ? 0 : 1;
}

}  // namespace mirvak::quorvel::addcell
