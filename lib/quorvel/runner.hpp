// Where commands run: on this machine (Local) or on a plan host through the
// system OpenSSH client (Ssh). Every word sent to a remote shell passes
// through shell_quote, so no value of a plan can change what runs.
#pragma once

#include "quorvel/plan.hpp"
#include "quorvel/util.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::quorvel::runner {

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs program with args where this runner runs; a non-zero exit status is
  // in code, the error is only for a program (or ssh) that cannot start.
  virtual std::expected<util::CmdOutput, std::string> run(const std::string& program, const util::Args& args) const = 0;
  // "locally", or "on NAME (ADDRESS)".
  virtual std::string place() const = 0;
};

class Local final : public Runner {
 public:
  std::expected<util::CmdOutput, std::string> run(const std::string& program, const util::Args& args) const override;
  std::string place() const override { return "locally"; }
};

class Ssh final : public Runner {
 public:
  std::string host;
  std::string address;
  std::string user;
  std::string control_dir;
  std::optional<std::string> key_file;
  std::uint16_t port = 22;

  static Ssh for_host(const plan::HostSpec& h, const std::string& control_dir);
  // The 16 "-o" words every ssh invocation of this process carries.
  static std::vector<std::string> common_options(const std::string& control_dir);
  // The whole argument list given to ssh for one remote command.
  std::vector<std::string> ssh_args(const std::string& program, const util::Args& args) const;

  std::expected<util::CmdOutput, std::string> run(const std::string& program, const util::Args& args) const override;
  std::string place() const override { return "on " + host + " (" + address + ")"; }
};

// One word quoted for a POSIX shell: safe words unchanged, others in single quotes.
std::string shell_quote(std::string_view word);

// Creates /tmp/qvl-cm-<pid> with mode 0700 for ssh's connection-sharing sockets.
std::expected<std::string, std::string> make_control_dir();

}  // namespace mirvak::quorvel::runner

namespace mirvak::quorvel::runner {

// Ends the shared connections under a control directory ("ssh -O exit" on
// each socket) and removes the directory, so no ssh process of this run
// outlives the command.
void close_control_dir(const std::string& control_dir);

}  // namespace mirvak::quorvel::runner
