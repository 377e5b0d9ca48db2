// The start's check of its configuration, before anything is opened, and
// `mirvakd --check`, which runs the same check: the table of known settings
// (unknown names are warned about, a value that does not parse ends the
// start), then what the start would refuse of the settings read together:
// the outbound delivery settings (smarthost, DNS server, DANE trust anchor),
// the platform DKIM key and the master key of the per-domain keys.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/env.hpp"

namespace mirvak::daemon {

// Every issue of the configuration: warnings, and errors (fatal) that end
// the start. The later checks run only when the table check refused nothing.
std::vector<core::env::Issue> configuration_issues(const core::env::Source& src);

// The files the installed unit loads (its EnvironmentFile= lines), in order.
inline constexpr const char* kUnitEnvFiles[] = {"/etc/quorvel/mirvakd.env", "/etc/quorvel/admin.env"};

// `mirvakd --check`: reads the environment files (the unit's when none is
// named), checks them as the start would, prints the effective settings and
// a verdict; 0 when the start would go ahead, 1 when it would not or a file
// cannot be read.
int run_check(std::span<const std::string> env_files);

}  // namespace mirvak::daemon
