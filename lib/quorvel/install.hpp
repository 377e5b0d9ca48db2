// The single-machine install: fourteen idempotent steps that turn one host
// into a running platform (system user, data directories, FoundationDB,
// MinIO, keys, the two environment files, the server's unit, first-boot
// provisioning through the admin API, backups), then the closing screen.
// Everything runs as outside programs or admin API requests; the install
// never writes the platform's database itself.
#pragma once

#include "quorvel/cli.hpp"
#include "quorvel/doctor.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/plan.hpp"

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace mirvak::quorvel::install {

struct World {
  plan::Plan plan;
  std::vector<std::string> invite_codes;
  std::vector<std::string> notes;
  std::optional<std::string> admin_password;
  // This run started the server's unit: a start it refused at once is the
  // listeners step's to report, with the unit's journal.
  bool mirvakd_started = false;
};

using InstallStep = engine::Step<World>;

// Fixed paths of the install.
inline constexpr const char* kConfDir = "/etc/quorvel";
inline constexpr const char* kMinioEnv = "/etc/quorvel/minio.env";
inline constexpr const char* kDkimKey = "/etc/quorvel/dkim.pem";
// The one directory under kConfDir a service writes (0750 mirvak:mirvak):
// the certificate and key mirvakd's ACME renews, its account key and state.
// Everything else under kConfDir is root's (0640 root:mirvak in a 0750
// root:mirvak directory), so what root reads or sources there only root
// can have written.
inline constexpr const char* kTlsDir = "/etc/quorvel/tls";
inline constexpr const char* kTlsKey = "/etc/quorvel/tls/tls.key";
inline constexpr const char* kTlsCert = "/etc/quorvel/tls/tls.crt";
// Where an earlier install put them (in kConfDir itself, then writable by
// the service's group); a re-run moves the server over to kTlsDir.
inline constexpr const char* kOldTlsKey = "/etc/quorvel/tls.key";
inline constexpr const char* kOldTlsCert = "/etc/quorvel/tls.crt";
inline constexpr const char* kAdminEnv = "/etc/quorvel/admin.env";
inline constexpr const char* kMirvakdEnv = "/etc/quorvel/mirvakd.env";
inline constexpr const char* kMinioBinary = "/usr/local/bin/quorvel-minio";
inline constexpr const char* kMinioUnit = "/etc/systemd/system/quorvel-minio.service";
inline constexpr const char* kMirvakdUnit = "/etc/systemd/system/mirvakd.service";
// The server's listening sockets: one socket unit per listener in this
// directory (mirvakd-smtp.socket, ...), so that changing one listener's
// address restarts its unit alone and every other port stays held. An
// earlier install wrote one unit for them all, kLegacyMirvakdSocket.
inline constexpr const char* kUnitDir = "/etc/systemd/system";
inline constexpr const char* kLegacyMirvakdSocket = "/etc/systemd/system/mirvakd.socket";
// What the socket units start on traffic while mirvakd is down: nothing (the
// connections wait for the server), so that a start the configuration
// refuses is not retried at every connection.
inline constexpr const char* kMirvakdSocketHolder = "/etc/systemd/system/mirvakd-sockets.service";
inline constexpr const char* kBackupAgentUnit = "/etc/systemd/system/quorvel-backup-agent.service";
inline constexpr const char* kRetentionService = "/etc/systemd/system/quorvel-backup-retention.service";
inline constexpr const char* kRetentionTimer = "/etc/systemd/system/quorvel-backup-retention.timer";
// The cluster file of the local FoundationDB (step 3) and the server's data
// directory (its unit's state directory).
inline constexpr const char* kFdbClusterFile = "/etc/foundationdb/fdb.cluster";
inline constexpr const char* kServerDataDir = "/var/lib/quorvel/data";

// Where the installed server keeps its store: on the local FoundationDB
// cluster, or, on a host without one, in the embedded engine under
// kServerDataDir.
enum class ServerStore { Cluster, Embedded };
// Embedded when the plan's store is embedded; otherwise Cluster when
// kFdbClusterFile exists (a host where step 3 did not set a cluster up runs
// the embedded engine).
ServerStore server_store(const plan::Plan& p);
// Why this plan has no use for the FoundationDB steps (foundationdb,
// backup) or the MinIO steps; nullopt when it uses them.
std::optional<std::string> unless_cluster(const World& w);
std::optional<std::string> unless_minio(const World& w);

// Runs the step table and, after a completed run, the closing screen.
// nullopt when writing to out failed.
std::optional<engine::RunSummary> run_install(World world, bool dry_run, std::ostream& out);

// The install command after the plan was loaded: preflight, confirmation, run.
int cmd_install(const cli::Flags& flags, cli::Io& io);

// `systemctl is-active --quiet UNIT` exited 0.
bool unit_active(const std::string& unit);
// `systemctl is-failed --quiet UNIT` exited 0: the service manager has given
// up on the unit.
bool unit_failed(const std::string& unit);
// `systemctl is-enabled --quiet UNIT` exited 0.
bool unit_enabled(const std::string& unit);
// What the service manager reports of a unit asked to start, in words:
// "active", "failed" or "not active yet". Only a read: a program that ends
// a moment later is not seen, so a caller proves a start by what the
// service does (answers on its port), not by these words.
std::string unit_state(const std::string& unit);
// The unit's last journal lines, indented, or why they cannot be read.
std::string journal_tail(const std::string& unit);
// `systemctl daemon-reload`, then `systemctl enable --now UNIT`.
std::expected<void, std::string> systemd_reload_enable_now(const std::string& unit);
// One TCP connection attempt of at most 2 seconds.
bool tcp_up(const std::string& addr);
// A server process answers at addr: after hello (none: a server that speaks
// first, as SMTP does), a byte arrives within 2 seconds. A connect alone
// proves nothing where the service manager holds the listening socket.
bool serves(const std::string& addr, std::string_view hello);
// data_root, data_root/minio, data_root/backup, data_root/backup/fdb; the
// MinIO directory only when the plan keeps bodies in MinIO, the backup ones
// only when its store is FoundationDB.
std::vector<std::string> data_dirs(const plan::Plan& p);

bool exists(const std::string& path);
// Sleeps whole seconds.
void sleep_secs(unsigned n);
// The listener map entry, or fallback.
std::string listener(const plan::Plan& p, const std::string& name, const std::string& fallback);
// Refuses a value that would end a line of a KEY=VALUE file or a unit.
std::optional<std::string> line_safe(std::string_view what, std::string_view value);

// Moves aside (into /etc/quorvel/moved-aside, naming each in lines) what a
// service left in /etc/quorvel while an earlier layout let it write there;
// links are moved as links, never followed.
std::expected<void, std::string> move_aside_what_root_did_not_write(engine::Lines& lines);

// The steps, each group in table order.
std::vector<InstallStep> host_steps();       // system-user .. minio-service
std::vector<InstallStep> identity_steps();   // dkim-key, tls-cert
std::vector<InstallStep> env_steps();        // admin-credentials, mirvakd-env
std::vector<InstallStep> service_steps();    // mirvakd-service, listeners
std::vector<InstallStep> provision_steps();  // first-boot-provisioning
std::vector<InstallStep> backup_steps();     // backup

// File texts.
std::string render_mirvakd_env(const plan::Plan& p, ServerStore store = ServerStore::Cluster);
std::string render_admin_env(const std::string& secret);
std::string render_minio_env(const std::string& password, const std::string& data_root);
std::string minio_unit_text(const std::string& data_root);
// The server's unit, taking the sockets of the socket units named.
std::string mirvakd_unit_text(const std::string& server_path, ServerStore store,
                              const std::vector<std::string>& socket_units);
// The listeners whose addresses the service manager holds for mirvakd, one
// socket unit each: those of the server's environment file (as written or
// edited), or the plan's before it exists; numeric "host:port" only (a name
// is left to mirvakd to bind).
std::vector<doctor::ListenUnit> socket_units(const plan::Plan& p);
std::vector<std::string> socket_unit_names(const std::vector<doctor::ListenUnit>& units);
std::string mirvakd_socket_text(const std::string& server_path, const doctor::ListenUnit& unit);
std::string mirvakd_socket_holder_text(const std::vector<std::string>& socket_units);
// The sandboxing lines both services' units carry (systemd's [Service] section).
std::string service_sandbox_text();
std::string backup_agent_unit_text(const std::string& agent_path);
std::string retention_service_text(const std::string& destination);
std::string retention_timer_text();
std::string backup_destination(const plan::Plan& p);

// The MinIO pin and where it is downloaded from.
struct MinioPin {
  std::string release;
  std::string build;
  std::string sha256;  // empty when no digest is configured
  std::string url;
};
MinioPin minio_pin();
// Why the install cannot verify MinIO, naming the setting to set.
std::string minio_pin_missing(const MinioPin& pin);

std::expected<std::string, std::string> dkim_txt_value();
// The closing screen: of a dry run, of a completed run, or (stopped_at set)
// of a run that stopped at that step, with what is known so far.
bool render_summary(const World& world, bool dry_run, std::ostream& out,
                    std::optional<std::string_view> stopped_at = std::nullopt);

}  // namespace mirvak::quorvel::install
