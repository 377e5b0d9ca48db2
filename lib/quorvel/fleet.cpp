/*
 * Runs the preflight checks on every host of a plan and gathers them into one fleet report. For
 * each host the plan's preset and the host's roles are turned into a scope, which tells the checks
 * what to look at, and the results are kept in plan order. One failed check on one host is enough
 * to refuse the fleet. The text and JSON renderers read the same finished report and both return
 * false when the stream fails.
 */
#include "quorvel/fleet.hpp"

#include "core/json.hpp"
#include "quorvel/runner.hpp"

#include <algorithm>
#include <initializer_list>

namespace mirvak::quorvel::fleet {

using plan::Preset;
using plan::Role;

namespace {

bool has(const std::vector<Role>& roles, Role r) { return std::find(roles.begin(), roles.end(), r) != roles.end(); }

// Skips ports already listed, so the lists of several roles can overlap without a port being
// checked twice.
void add(std::vector<std::uint16_t>& ports, std::initializer_list<std::uint16_t> more) {
  for (std::uint16_t p : more)
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
}

}  // namespace

// Solo ignores the roles; the other presets merge the lists of the roles a host has. A Standard
// host with Fdb and Blob gets 4500, 9000 and 9001. A host whose roles match no branch gets an
// empty list.
std::vector<std::uint16_t> ports_for(Preset preset, const std::vector<Role>& roles) {
  std::vector<std::uint16_t> ports;
  const bool edge = has(roles, Role::Edge), cell = has(roles, Role::Cell);
  switch (preset) {
    case Preset::Solo:
      add(ports, {25, 143, 465, 587, 993, 995, 1110, 4190, 8080, 8081, 9000, 9464});
      break;
    case Preset::Small:
      // In Small an edge or a cell gets the same list, which includes 4500 and 9000, ports that
      // Standard ties to the Fdb and Blob roles.
      if (edge || cell) add(ports, {25, 80, 443, 465, 587, 993, 995, 4190, 110, 143, 4222, 4500, 8080, 9000, 9464});
      if (has(roles, Role::Obs)) add(ports, {3000, 9090});
      break;
    case Preset::Standard:
      if (edge) add(ports, {25, 80, 443, 465, 587, 993, 995, 4190});
      // An edge host takes this list on top of the one above: 8 + 9 ports with 25, 587 and 4190
      // shared makes 14. A cell alone gets just these nine.
      if (edge || cell) add(ports, {25, 110, 143, 587, 4190, 4222, 6379, 8080, 9464});
      if (has(roles, Role::Fdb)) add(ports, {4500});
      if (has(roles, Role::Blob)) add(ports, {9000, 9001});
      if (has(roles, Role::Obs)) add(ports, {3000, 9090});
      break;
  }
  // The lists are appended role by role and are not all ascending, so the order is settled here.
  if (ports.size() >= 2) std::sort(ports.begin(), ports.end());
  return ports;
}

preflight::CheckScope scope_for(const plan::Plan& p, const plan::HostSpec& h) {
  preflight::CheckScope s;
  s.ports = ports_for(p.preset, h.roles);
  std::string names;
  for (std::size_t i = 0; i < h.roles.size(); ++i) {
    if (i > 0) names += '+';
    names += plan::role_name(h.roles[i]);
  }
  s.needed_by = "the " + names + " role(s)";
  // Only Solo takes the data path from the plan; the other presets use a fixed one.
  s.data_path = p.preset == Preset::Solo ? p.data_root : "/data";
  s.mail_hostname = p.mail_hostname;
  s.edge_checks = has(h.roles, Role::Edge);
  // Wider than edge_checks: in Small a cell host without the edge role is included too.
  s.mta_check = s.edge_checks || (p.preset == Preset::Small && has(h.roles, Role::Cell));
  return s;
}

FleetReport run_fleet_preflight(const plan::Plan& p, const std::string& control_dir) {
  FleetReport fleet;
  for (const plan::HostSpec& h : p.hosts) {
    const runner::Ssh ssh = runner::Ssh::for_host(h, control_dir);
    HostReport hr{h.name, h.address, {}};
    hr.report.fail_label = "REFUSE";
    hr.report.checks.push_back(preflight::check_reach(ssh));
    if (hr.report.checks.back().level == report::Level::Fail) {
      hr.report.checks.push_back(
          {"rest", report::Level::Warn,
           "the remaining checks were not attempted — nothing on an unreachable host is knowable, and eleven 'could "
           "not run' lines would bury the one finding that matters."});
      fleet.hosts.push_back(std::move(hr));
      continue;
    }
    hr.report.checks.push_back(preflight::check_sudo(ssh));
    for (report::Check& c : preflight::checks_for(ssh, scope_for(p, h))) hr.report.checks.push_back(std::move(c));
    fleet.hosts.push_back(std::move(hr));
  }
  return fleet;
}

// A fleet without hosts is not refused, since any_of over nothing is false.
bool FleetReport::refused() const {
  return std::any_of(hosts.begin(), hosts.end(), [](const HostReport& h) { return h.report.any_fail(); });
}

bool FleetReport::render_text(std::ostream& out) const {
  std::vector<std::string> refused_names;
  for (const HostReport& h : hosts) {
    out << "==== " << h.host << " (" << h.address << ") ====\n\n";
    if (!out) return false;
    if (!h.report.render_text(out)) return false;
    out << "\n";
    if (h.report.any_fail()) refused_names.push_back(h.host);
  }
  if (refused_names.empty()) {
    out << "fleet verdict: ok (" << hosts.size() << " host(s))\n";
  } else {
    std::string names;
    // If a and c refuse out of three hosts, the line reads "2 of 3 host(s) refused (a, c)".
    for (std::size_t i = 0; i < refused_names.size(); ++i) names += (i > 0 ? ", " : "") + refused_names[i];
    out << "fleet verdict: refuse — " << refused_names.size() << " of " << hosts.size() << " host(s) refused ("
        << names << "); every refusal names its fix beside it, and the install stops on any one of them.\n";
  }
  out.flush();
  return static_cast<bool>(out);
}

// The document is built in memory and written in one go. Keys are emitted in alphabetical order by
// hand, so a new member has to be placed accordingly to keep that order.
bool FleetReport::render_json(std::ostream& out) const {
  core::JsonWriter w(core::JsonWriter::Style::Pretty);
  w.begin_object();
  w.key("hosts").begin_array();
  for (const HostReport& h : hosts) {
    w.begin_object();
    w.member("address", h.address);
    w.key("checks").begin_array();
    for (const report::Check& c : h.report.checks) {
      w.begin_object();
      w.member("detail", c.detail);
      w.member("name", c.name);
      // The label comes from the host's report, so a failure reads REFUSE here as it does in the
      // text form.
      w.member("status", h.report.label(c.level));
      w.end_object();
    }
    w.end_array();
    w.member("host", h.host);
    w.member("ok", !h.report.any_fail());
    w.end_object();
  }
  w.end_array();
  w.member("ok", !refused());
  w.end_object();
  out << w.view() << "\n";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace mirvak::quorvel::fleet
