// The "mailbox_restore" job: runs the operator's restore program, named by
// MIRVAK_RESTORE_COMMAND, as a child process. The program is started
// directly (no shell, no arguments) in a process group of its own, with an
// environment that holds only the job's values; the daemon relies on its
// exit status alone. While it runs, the job's lease is kept alive with
// heartbeats; when the lease is lost, or the job's task is dropped, the
// program's process group is killed.
#include "jobworker.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/awaitable_ops.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <variant>

namespace mirvak::daemon::jobworker {

namespace asio = boost::asio;
using namespace mirvak::core::awaitable_ops;
using admin::jobs::Job;
using admin::jobs::JobStore;
using admin::jobs::Progress;

namespace {

constexpr std::string_view kRestoreLog = "mirvakd::jobworker";
constexpr std::string_view kFixedPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string os_error(int err) { return std::strerror(err); }

// A string member that is present and not empty.
std::optional<std::string> required(const core::JsonValue& root, std::string_view name) {
  auto v = root.find(name);
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return std::string(v->as_string());
}

// The program to start: the command itself when it names a path, else the
// first executable of that name in the fixed PATH; none with the reason.
std::expected<std::string, int> resolve_program(const std::string& command) {
  if (command.find('/') != std::string::npos) return command;
  if (command.empty()) return std::unexpected(ENOENT);
  int reason = ENOENT;
  std::string_view dirs = kFixedPath;
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    const std::string candidate = std::string(dir) + "/" + command;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (errno == EACCES) reason = EACCES;
  }
  return std::unexpected(reason);
}

// The running restore program. Dropping the handle of a program that has
// not been reaped kills its process group and reaps it.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (pid_ > 0 && !reaped_) {
      (void)::kill(-pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // Starts `program` with argv[0] `command`, no further arguments and
  // exactly `env`; gives the operating system's error number on failure.
  int start(const std::string& program, const std::string& command, const std::vector<std::string>& env) {
    std::vector<char*> argv{const_cast<char*>(command.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The daemon's own descriptors (listeners, the database, keys) stay
    // with the daemon; the program keeps standard input, output and error.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return rc;
    pid_ = pid;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) return 0;  // wait() falls back to polling.
    return 0;
  }

  // Asks the operating system to kill the program's process group.
  void kill() const {
    if (pid_ > 0 && !reaped_) (void)::kill(-pid_, SIGKILL);
  }

  // Waits for the program to end; gives its wait status or an error number.
  asio::awaitable<std::expected<int, int>> wait() {
    const auto ex = co_await asio::this_coro::executor;
    std::optional<asio::posix::stream_descriptor> fd;
    if (pidfd_ >= 0) {
      const int dup = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
      if (dup >= 0) fd.emplace(ex, dup);
    }
    asio::steady_timer poll(ex);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        co_return status;
      }
      if (r < 0 && errno != EINTR) {
        const int err = errno;
        reaped_ = err == ECHILD;
        co_return std::unexpected(err);
      }
      if (fd) {
        co_await fd->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
      } else {
        poll.expires_after(std::chrono::milliseconds(200));
        co_await poll.async_wait(asio::use_awaitable);
      }
    }
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
};

}  // namespace

std::optional<std::string> restore_command() {
  const char* raw = std::getenv("MIRVAK_RESTORE_COMMAND");
  if (!raw) return std::nullopt;
  std::string value(raw);
  if (!core::is_valid_utf8(value)) return std::nullopt;
  if (value.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return std::nullopt;
  return value;
}

asio::awaitable<Outcome> mailbox_restore(const JobStore& jobs, const Job& job) {
  co_return co_await mailbox_restore(jobs, job, kRestoreHeartbeatPeriod);
}

asio::awaitable<Outcome> mailbox_restore(const JobStore& jobs, const Job& job,
                                         std::chrono::steady_clock::duration heartbeat_period) {
  const auto command = restore_command();
  if (!command)
    co_return Outcome::failed(
        "this node has no restore procedure configured (MIRVAK_RESTORE_COMMAND); the job was queued on a node that "
        "did");

  auto doc = core::JsonDocument::parse_borrowed(job.params);
  std::optional<std::string> address, tenant, point_in_time, prefix;
  std::string folders, ticket_ref;
  if (doc && doc->root().is_object()) {
    const core::JsonValue root = doc->root();
    address = required(root, "address");
    tenant = required(root, "tenantId");
    point_in_time = required(root, "pointInTime");
    prefix = required(root, "prefix");
    if (auto f = root.find("folders"); f && f->is_array()) {
      bool first = true;
      for (std::size_t i = 0; i < f->size(); ++i) {
        const core::JsonValue element = (*f)[i];
        if (!element.is_string()) continue;
        if (!first) folders += ",";
        folders += element.as_string();
        first = false;
      }
    }
    if (auto t = root.find("ticketRef"); t && t->is_string()) ticket_ref = t->as_string();
  }
  if (!address || !tenant || !point_in_time || !prefix)
    co_return Outcome::failed("the job is missing address, tenantId, pointInTime or prefix");

  const std::vector<std::string> env{
      "PATH=" + std::string(kFixedPath),
      "MIRVAK_RESTORE_JOB_ID=" + job.id,
      "MIRVAK_RESTORE_ADDRESS=" + *address,
      "MIRVAK_RESTORE_TENANT=" + *tenant,
      "MIRVAK_RESTORE_POINT_IN_TIME=" + *point_in_time,
      "MIRVAK_RESTORE_PREFIX=" + *prefix,
      "MIRVAK_RESTORE_FOLDERS=" + folders,
      "MIRVAK_RESTORE_TICKET_REF=" + ticket_ref,
      "MIRVAK_RESTORE_TARGET=side_by_side",
  };

  Child child;
  auto program = resolve_program(*command);
  const int start_error = program ? child.start(*program, *command, env) : program.error();
  if (start_error != 0)
    co_return Outcome::failed("could not start the restore procedure " + *command + ": " + os_error(start_error));

  const Progress running{1, 0, 0};
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now() + heartbeat_period;
  for (;;) {
    ticker.expires_at(next_tick);
    auto first = co_await (child.wait() || ticker.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
      next_tick += heartbeat_period;
      auto held = co_await jobs.heartbeat(job.id, running);
      if (!held) {
        MIRVAK_WARN(kRestoreLog, "restore heartbeat failed", {"job", job.id}, {"error", held.error().to_string()});
        continue;
      }
      if (*held) continue;
      child.kill();
      co_return Outcome::failed(
          "stopped: this worker no longer holds the job's lease, so another worker is running the restore");
    }
    const auto status = std::get<0>(first);
    if (!status) co_return Outcome::failed("waiting for the restore procedure failed: " + os_error(status.error()));
    if (WIFEXITED(*status)) {
      const int code = WEXITSTATUS(*status);
      if (code == 0) {
        Outcome done;
        done.progress = {1, 1, 0};
        co_return done;
      }
      co_return Outcome::failed("the restore procedure exited " + std::to_string(code) +
                                "; its own output is in this node's journal");
    }
    co_return Outcome::failed("the restore procedure exited on a signal; its own output is in this node's journal");
  }
}

}  // namespace mirvak::daemon::jobworker
