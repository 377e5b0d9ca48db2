// The command line of quorvel: the option parser shared by every command,
// the help text, plan loading and the dispatch to the commands, each ending
// in the exit status (0 success, 1 ran and failed or refused, 2 the command
// line is wrong, with the help text after the message).
#pragma once

#include "quorvel/plan.hpp"

#include <expected>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::quorvel::cli {

inline constexpr std::string_view kDefaultPlan = "quorvel.plan.json";
inline constexpr std::string_view kDefaultEnv = "/etc/quorvel/mirvakd.env";

struct Flags {
  std::optional<std::string> plan, out, env, payload, domain, addr, timeout, version, cell_id, host, address, ssh_user,
      ssh_key, public_hostname, ca_dir, mx_pref;
  bool json = false, dry_run = false, yes = false, wait = false, skip_sieve_scan = false, init_ca = false,
       apply = false;
};

// The process's standard streams, and whether standard input is a terminal.
struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool stdin_is_terminal = false;
};

std::string help_text();
std::expected<Flags, std::string> parse_flags(const std::vector<std::string>& words,
                                              const std::vector<std::string_view>& allowed);
// Message and two line feeds on standard error, the help text on standard output.
void usage_err(std::string_view message, Io& io);
// Read, parse and validate; the exit status (1) when the plan is not usable.
std::expected<plan::Plan, int> load_plan(const std::string& path, Io& io);

// Writes the plan's JSON and one line feed to path (created or truncated).
std::expected<void, std::string> write_plan_file(const std::string& path, const plan::Plan& p);

int cmd_plan(const std::vector<std::string>& words, Io& io);
// args: the words after the program name.
int real_main(const std::vector<std::string>& args, Io& io);

}  // namespace mirvak::quorvel::cli
