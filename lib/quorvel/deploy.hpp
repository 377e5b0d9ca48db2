// The multi-host deploy: a work directory beside the plan file is filled
// with the payload copy, the staged binaries, minted credentials (standard
// preset) and the generated inventory, variables and configuration; the
// playbooks are syntax-checked and applied with ansible-playbook. Every step
// recognises itself as done, so a re-run resumes at the first step not done.
#pragma once

#include "quorvel/engine.hpp"
#include "quorvel/generate.hpp"
#include "quorvel/plan.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::quorvel::deploy {

inline constexpr std::string_view kDefaultPayload = "/usr/share/quorvel/ansible";

struct DeployWorld {
  plan::Plan plan;
  std::string workdir;
  std::string payload;
  // The private directory (0700, made by this run) of the playbooks' shared
  // ssh connections; empty in a dry run.
  std::string control_dir;
};

struct Artifact {
  std::string_view name;
  bool required;
};

std::string workdir_for(const std::string& plan_path);
// Regular files under root (symbolic links followed), relative, in path order.
std::expected<std::vector<std::string>, std::string> walk_files(const std::string& root);
std::expected<bool, std::string> files_equal(const std::string& a, const std::string& b);
std::expected<std::vector<std::string>, std::string> payload_diff(const std::string& src, const std::string& dst);
std::vector<Artifact> artifact_names(plan::Preset preset);
std::optional<std::string> locate_artifact(std::string_view name);

// The "-"/"+" line difference of two texts, with the unchanged counts.
std::vector<std::string> line_diff(std::string_view old_text, std::string_view new_text);

std::expected<std::vector<std::vector<std::string>>, std::string> playbook_commands(const DeployWorld& w,
                                                                                    bool syntax_check);
struct RunOutcome {
  int code = 0;  // -1 when ended by a signal
  std::string output;
};
// Runs cmd in workdir with ANSIBLE_CONFIG pointing at its ansible.cfg and,
// when control_dir is given, the ssh sockets in it; streamed (the child
// shares this process's standard streams) or captured.
std::expected<RunOutcome, std::string> run_with_env(const std::string& workdir, const std::vector<std::string>& cmd,
                                                    bool stream, const std::string& control_dir = {});
std::expected<std::string, std::string> inputs_fingerprint(const DeployWorld& w);
std::string fnv1a_parts(const std::vector<std::string>& parts);

// Ends the shared connections the playbooks left in control_dir and removes it.
void close_ansible_masters(const std::string& control_dir);

std::vector<engine::Step<DeployWorld>> deploy_steps(const DeployWorld& w);

// nullopt when writing to out failed.
std::optional<engine::RunSummary> run_deploy(plan::Plan p, const std::string& plan_path,
                                             const std::optional<std::string>& payload, bool dry_run,
                                             std::ostream& out);

}  // namespace mirvak::quorvel::deploy
