// The deployment generator: a multi-host plan becomes the Ansible inventory,
// the deployment variables, the Ansible configuration, the ordered playbook
// runs and the operator's notes. A pure function of the plan, and it checks
// its own output (every group the playbooks target, the firewall's public
// ports against what the server binds) before giving it.
#pragma once

#include "quorvel/plan.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::quorvel::generate {

struct PlaybookRun {
  std::string playbook;
  std::vector<std::string> args;
  std::string description;
};

struct Generated {
  // Always three: inventory.ini, extra_vars.yml, ansible.cfg.
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<PlaybookRun> runs;
  std::vector<std::string> notes;
};

std::expected<Generated, std::string> generate(const plan::Plan& p);

// One inventory host line, without its line end; refused when a value of the
// plan cannot be carried as one inventory value.
std::expected<std::string, std::string> host_line(const plan::Plan& p, const plan::HostSpec& h);
// "cell-" and the mail domain with every character but ASCII letters and digits as "-".
std::string cell_id_for(const plan::Plan& p);
std::expected<std::string, std::string> obs_and_backup_sections(plan::Preset preset,
                                                                const std::vector<const plan::HostSpec*>& obs,
                                                                const std::vector<const plan::HostSpec*>& backup);
std::string ports_yaml();
// Where ansible.cfg puts the playbooks' ssh sockets when run by hand; the
// installer's own runs use a private directory made for each run.
inline constexpr std::string_view kAnsibleControlDirDefault = "~/.ansible/qvl-cp";
std::string ansible_cfg();
// The problems of an inventory text against the groups a preset's playbooks target.
std::vector<std::string> group_problems(plan::Preset preset, bool has_obs, const std::string& inventory);

}  // namespace mirvak::quorvel::generate
