// Preflight over every host of a multi-host plan, through each host's SSH
// runner: the ports, disk path and mail checks each host's roles call for,
// grouped per host, with one verdict for the fleet.
#pragma once

#include "quorvel/plan.hpp"
#include "quorvel/preflight.hpp"
#include "quorvel/report.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace mirvak::quorvel::fleet {

struct HostReport {
  std::string host;
  std::string address;
  report::Report report;
};

struct FleetReport {
  std::vector<HostReport> hosts;

  bool refused() const;
  // False when a write failed (nothing is written after it).
  bool render_text(std::ostream& out) const;
  bool render_json(std::ostream& out) const;
};

// The ports a host of this preset and these roles will listen on.
std::vector<std::uint16_t> ports_for(plan::Preset preset, const std::vector<plan::Role>& roles);
preflight::CheckScope scope_for(const plan::Plan& p, const plan::HostSpec& h);
FleetReport run_fleet_preflight(const plan::Plan& p, const std::string& control_dir);

}  // namespace mirvak::quorvel::fleet
