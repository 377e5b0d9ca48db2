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

// The listen addresses of the server's listeners in env, in a fixed order and each once: what mirvakd.socket holds
// for it. Numeric "a.b.c.d:port" and "[v6]:port" (port 1 to 65535) only: a name, or port 0, is the server's to bind.
std::vector<std::string> listen_addresses(const EnvMap& env);

// The addresses of the ListenStream= lines of a socket unit's text, in their order.
std::vector<std::string> socket_unit_addresses(std::string_view unit_text);

// The socket unit's row: a warning naming what differs between the addresses the unit text holds and those of env
// (and what to run), a pass when they are the same.
report::Check compare_socket_unit(std::string_view unit_text, const EnvMap& env);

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
