// The doctor: a read-only health check of the mail server on this host
// (its environment file, the service, the database, every configured
// listener, the SMTP greeting, that JMAP demands authentication, the
// metrics, the TLS certificate, backups and the account/domain reference
// audit), and the readers of the server's files that other commands share.
#pragma once

#include "quorvel/report.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::quorvel::doctor {

using EnvMap = std::map<std::string, std::string>;

// The variables of an environment file as the service manager reads it
// (core/env_file.hpp: comments, quotes and escapes as systemd has them, the
// last duplicate wins); lines it skips ("export NAME=...", a line without
// "=") are left out.
EnvMap parse_env_file(std::string_view text);

// A listen address turned into one to connect to: a wildcard host
// ("0.0.0.0", "*", "::", "[::]") becomes 127.0.0.1 with the same port.
std::string dialable(std::string_view addr);

// The listener variables and their configured addresses: SMTP, IMAP, JMAP
// and metrics always (with the server's defaults), the others when set.
std::map<std::string, std::string> configured_listeners(const EnvMap& env);

// A listener's socket unit: the listener's variable, the unit's name ("mirvakd-smtp.socket" for
// MIRVAK_SMTP_ADDR) and the address it holds.
struct ListenUnit {
  std::string variable;
  std::string unit;
  std::string address;
};

// The name of the socket unit that holds the listener variable's address: "mirvakd-" and the variable's middle in
// lower case with dashes ("mirvakd-managesieve-tls.socket" for MIRVAK_MANAGESIEVE_TLS_ADDR).
std::string socket_unit_name(std::string_view variable);

// The server's listeners in env whose address the service manager holds, one socket unit each, in a fixed order and
// each address once. Numeric "a.b.c.d:port" and "[v6]:port" (port 1 to 65535) only: a name, or port 0, is the
// server's to bind.
std::vector<ListenUnit> listen_units(const EnvMap& env);
// Their addresses, in the same order.
std::vector<std::string> listen_addresses(const EnvMap& env);

// The server's socket units in the unit directory dir, by name: mirvakd-*.socket (and the mirvakd.socket of an
// earlier install, which held every address), regular files only.
std::map<std::string, std::string> installed_socket_units(const std::string& dir);

// The addresses of the ListenStream= lines of a socket unit's text, in their order.
std::vector<std::string> socket_unit_addresses(std::string_view unit_text);

// The socket units' row: a warning naming what differs between the addresses the units (by name) hold and those
// of env (and what to run), a pass when each listener's unit holds its address and nothing else is held.
report::Check compare_socket_units(const std::map<std::string, std::string>& units, const EnvMap& env);

// The value of one metric in a Prometheus text exposition (truncated, saturating).
std::optional<std::uint64_t> parse_metric(std::string_view text, std::string_view name);

struct BackupSummary {
  std::string summary;
  bool running = false;
};
BackupSummary summarize_backup_status(std::string_view text);

// The first non-blank line, trimmed.
std::string first_line(std::string_view text);
// The digits right after "KEY": in a JSON text.
std::optional<std::uint64_t> parse_audit_json(std::string_view text, std::string_view key);

report::Report run_doctor(const std::string& env_path);

}  // namespace mirvak::quorvel::doctor
