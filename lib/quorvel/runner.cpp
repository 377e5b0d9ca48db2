/*
 * Runs a program with its arguments either on this machine or on a host over ssh, with the same
 * result type for both. For ssh, the words are quoted into one command line for the remote shell,
 * and connections are shared through control sockets in a directory of this process.
 * make_control_dir has to come before the first ssh run that uses the directory, and
 * close_control_dir after the last, since it ends the shared connections and deletes their
 * sockets.
 */
#include "quorvel/runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace mirvak::quorvel::runner {

std::expected<util::CmdOutput, std::string> Local::run(const std::string& program, const util::Args& args) const {
  return util::run(program, args);
}

Ssh Ssh::for_host(const plan::HostSpec& h, const std::string& control_dir) {
  Ssh s;
  s.host = h.name;
  s.address = h.address;
  s.user = h.ssh_user;
  s.control_dir = control_dir;
  s.key_file = h.ssh_key_file;
  s.port = h.ssh_port.value_or(22);
  return s;
}

// BatchMode and the two authentication options keep ssh from waiting at a prompt. ControlPath
// gives each user, host and port a socket of its own, and close_control_dir finds these by the
// "cm-" prefix, so the two must change together.
std::vector<std::string> Ssh::common_options(const std::string& control_dir) {
  return {"-o", "BatchMode=yes",
          "-o", "PasswordAuthentication=no",
          "-o", "KbdInteractiveAuthentication=no",
          "-o", "ConnectTimeout=10",
          "-o", "StrictHostKeyChecking=accept-new",
          "-o", "ControlMaster=auto",
          "-o", "ControlPath=" + control_dir + "/cm-%r@%h-%p",
          "-o", "ControlPersist=60s"};
}

std::vector<std::string> Ssh::ssh_args(const std::string& program, const util::Args& args) const {
  // ssh hands the remote shell a single string, so each word is quoted by itself: ls with the
  // argument "a b" becomes ls 'a b' and arrives as one argument.
  std::string remote = shell_quote(program);
  for (const std::string& a : args) {
    remote += ' ';
    remote += shell_quote(a);
  }
  std::vector<std::string> words = common_options(control_dir);
  if (key_file) {
    std::string path = *key_file;
    const char* home = std::getenv("HOME");
    // With HOME=/root, "~/k" becomes "/root/k". Without HOME, or for a form such as "~user/k", the
    // path is passed on as written.
    if (path.starts_with("~/") && home != nullptr) path = std::string(home) + "/" + path.substr(2);
    words.insert(words.end(), {"-i", path, "-o", "IdentitiesOnly=yes"});
  }
  if (port != 22) words.insert(words.end(), {"-p", std::to_string(port)});
  // "--" ends ssh's own options before the destination, so a user or an
  // address that begins with "-" is never read as an option of ssh.
  words.push_back("--");
  words.push_back(user + "@" + address);
  words.push_back(std::move(remote));
  return words;
}

std::expected<util::CmdOutput, std::string> Ssh::run(const std::string& program, const util::Args& args) const {
  return util::run("ssh", ssh_args(program, args));
}

// A word made only of characters the shell leaves alone is returned bare. Others go in single
// quotes, where a quote must close, be escaped and reopen: it's becomes 'it'\''s'. An empty word
// becomes '', or the argument would vanish.
std::string shell_quote(std::string_view word) {
  const auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == ',' ||
           c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '@' || c == '_';
  };
  if (!word.empty() && std::all_of(word.begin(), word.end(), safe)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::expected<std::string, std::string> make_control_dir() {
  const std::string path = "/tmp/qvl-cm-" + std::to_string(::getpid());
  std::error_code ec;
  // This reports no error when the directory already exists, so success does not show who made it;
  // the lstat below settles that.
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected("mkdir " + path + ": " + ec.message());
  // The name is predictable: a directory (or link) someone else made first is
  // not taken over as this process's private socket directory.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected("mkdir " + path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected("mkdir " + path + ": exists and is not a directory of this user");
  // Sets the mode whatever the umask was, also on a directory this user left behind under the same
  // process id.
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected("chmod " + path + ": " + std::strerror(errno));
  return path;
}

}  // namespace mirvak::quorvel::runner

namespace mirvak::quorvel::runner {

// Each master is asked to exit through its socket, so this must happen before the sockets are
// deleted; otherwise it could linger for the 60 seconds of ControlPersist. Failures are ignored,
// and a missing directory gives an empty loop.
void close_control_dir(const std::string& control_dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(control_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("cm-")) continue;
    (void)util::run("ssh", {"-o", "BatchMode=yes", "-S", entry.path().string(), "-O", "exit", "quorvel-control"});
  }
  std::filesystem::remove_all(control_dir, ec);
}

}  // namespace mirvak::quorvel::runner
