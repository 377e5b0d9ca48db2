// Host preflight: the read-only checks run before an install, on this
// machine or on a plan host through a runner. Each check gives exactly one
// report row and never an error; a failing row reads "REFUSE".
#pragma once

#include "quorvel/plan.hpp"
#include "quorvel/report.hpp"
#include "quorvel/runner.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::quorvel::preflight {

// What differs from one checked host to the next.
struct CheckScope {
  std::optional<std::string> mail_hostname;
  std::vector<std::uint16_t> ports;
  std::string needed_by;
  std::string data_path;
  bool edge_checks = false;
  bool mta_check = false;
};

struct ListeningPort {
  std::uint16_t port = 0;
  std::optional<std::string> process;
  bool operator==(const ListeningPort&) const = default;
};

// One place the outbound port 25 check dials.
struct ProbeTarget {
  std::string host;
  std::uint16_t port = 25;
};

// The solo install's ports, in order.
const std::vector<std::uint16_t>& solo_ports();

report::Report run_preflight(const std::optional<plan::Plan>& plan);
std::vector<report::Check> checks_for(const runner::Runner& r, const CheckScope& scope);

report::Check check_os(const runner::Runner& r);
report::Check check_root();
report::Check check_systemd(const runner::Runner& r);
report::Check check_memory(const runner::Runner& r);
report::Check check_disk(const runner::Runner& r, const std::string& path);
report::Check check_clock(const runner::Runner& r);
// /etc/resolv.conf: refuses when it cannot be read (mirvakd does not start
// without a resolver configuration), warns when it names no name server.
report::Check check_resolver(const runner::Runner& r);
// The FoundationDB client library. store: the plan's store, when a plan is
// given (absent: no plan). Refuses only when the plan's store is
// FoundationDB and the library is missing.
report::Check check_fdb_client(std::optional<plan::Store> store = std::nullopt);
report::Check check_reach(const runner::Runner& r);
report::Check check_sudo(const runner::Runner& r);

report::Check check_ports(const runner::Runner& r, const std::vector<std::uint16_t>& ports, std::string_view needed_by);
std::vector<ListeningPort> parse_ss_listeners(std::string_view text);
report::Check check_existing_mta(const runner::Runner& r);
// targets: where to dial; probe_targets() reads them from the settings.
report::Check check_outbound_25(const runner::Runner& r, const std::vector<ProbeTarget>& targets);
// dns_server: "IP" or "IP:port" to ask instead of the host's resolver
// (then only that server is asked).
report::Check check_ptr(const runner::Runner& r, const std::optional<std::string>& mail_hostname,
                        const std::optional<std::string>& dns_server);

// QUORVEL_MX_PROBE_TARGETS (comma-separated HOST or HOST:PORT), else the
// three public mail exchangers; entries that are not a host name, an IP
// address or a port are refused with the reason.
std::expected<std::vector<ProbeTarget>, std::string> probe_targets();
std::expected<std::vector<ProbeTarget>, std::string> parse_probe_targets(std::string_view text);
// QUORVEL_DNS_SERVER when set and valid (an IP address, optionally :PORT).
std::expected<std::optional<std::string>, std::string> dns_server();

std::expected<std::string, std::string> run_ok_r(const runner::Runner& r, const std::string& program,
                                                 const util::Args& args);
bool have_r(const runner::Runner& r, std::string_view program);

}  // namespace mirvak::quorvel::preflight
