// add-cell: joins a NEW cell (a host already running the packaged server as
// a one-host cell) to the platform a small plan describes — a feed
// certificate from the CA on this machine, the cell identity and feed server
// on the new host, its registration in the routing map, a feed for each
// existing cell that has none, and both halves of the pull-only peer mesh,
// proven by the new record appearing on an existing cell. A dry run by
// default; --apply executes.
#pragma once

#include "quorvel/cli.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/feedca.hpp"
#include "quorvel/plan.hpp"
#include "quorvel/runner.hpp"

#include <cstdint>
#include <expected>
#include <utility>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace mirvak::quorvel::addcell {

inline constexpr int kFeedPort = 8443;
inline constexpr std::string_view kEnvFile = "/etc/quorvel/mirvakd.env";
inline constexpr std::string_view kFeedDir = "/etc/quorvel/cellfeed";

inline constexpr std::string_view kListenOnAddress = "address";

// What the join takes from its environment (QUORVEL_SERVER_ENV,
// QUORVEL_CELL_FEED_PORT, QUORVEL_CELL_FEED_LISTEN, QUORVEL_REMOTE_PRIVILEGE,
// QUORVEL_ADD_CELL_POLL_SECS); the defaults are a packaged fleet's.
struct Settings {
  // The server's environment file on every cell host.
  std::string env_file = std::string(kEnvFile);
  // The port every cell serves its map feed on (the peer entries dial it).
  int feed_port = kFeedPort;
  // The address a feed listens on where the join writes one: an IPv4
  // address, or kListenOnAddress for the address the cell is dialled at.
  std::string feed_listen = "0.0.0.0";
  // The words every remote command runs behind: "sudo -n", a program of
  // the operator's, or nothing (the SSH user is already root).
  std::vector<std::string> privilege = {"sudo", "-n"};
  // Seconds between two looks at the first existing cell's map.
  unsigned poll_secs = 15;
};

// The settings from a lookup of environment variables (nullptr = unset);
// a value that is not of its kind is refused with the variable's name.
using EnvLookup = const char* (*)(const char*);
std::expected<Settings, std::string> settings_from(EnvLookup get);
// The program and arguments that run script in a shell behind the wrapper.
std::pair<std::string, std::vector<std::string>> remote_shell(const Settings& s, const std::string& script);

struct ExistingCell {
  std::string name;
  std::string address;
  std::string cell_id;
};

struct JoinCtx {
  std::string cell_id;
  std::string host;
  std::string address;
  std::string public_hostname;
  std::string ca_dir;
  std::string mail_domain;
  std::vector<ExistingCell> existing;
  std::optional<std::uint16_t> mx_pref;
  bool init_ca = false;
  Settings settings;
};

struct JoinWorld {
  JoinCtx ctx;
  feedca::FeedCa ca;
  std::vector<std::shared_ptr<runner::Ssh>> existing_runners;
  std::shared_ptr<runner::Ssh> new_runner;
  // Step names that carry host names; the steps hold views of them.
  std::vector<std::string> names;
};

// address: where the cell is dialled (its feed listens there with kListenOnAddress).
std::vector<std::string> identity_lines(const std::string& cell_id, const Settings& s = Settings{},
                                        const std::string& address = "");
// nullopt when the value may go into the remote sed program, else the refusal.
std::optional<std::string> setter_refusal(const std::string& value);
std::string setter_command(const std::string& key, const std::string& value, const Settings& s = Settings{});
// The shell text that runs mirvak-cell-ops with the server's environment
// (the cell id and the store), as the tool asks to be run on a cell.
std::string cell_ops_command(const std::string& args, const Settings& s = Settings{});
std::string new_peer_entry(const JoinCtx& c);
std::string peers_for_new(const JoinCtx& c);
// The peer list after adding entry to current (comma-separated).
std::string merge_peers(const std::string& current, const std::string& entry);
bool peers_contain(const std::string& list, const std::string& entry);

// What an existing cell's feed needs, from the MIRVAK_CELL_FEED_* keys its
// environment names with a value: nothing; only a listen address; the whole
// material (it names none of CA, certificate and key); or nothing the join
// may do, since it names some of the three (an identity it did not make).
enum class FeedChange { None, ListenOnly, Full, Partial };
FeedChange feed_change(const std::vector<std::string>& present);

// The shell text of each restart of the join: `systemctl restart mirvakd`,
// then up to 15 looks 2 seconds apart until the unit is active and its main
// process listens (exit 0); a failed unit exits 7, the end of the wait 8,
// each with its reason on standard error.
extern const char* const kRestartWait;

std::vector<engine::Step<JoinWorld>> build_steps(JoinWorld& w);
int run_add_cell(const cli::Flags& f, const plan::Plan& p, std::ostream& out, std::ostream& err);

}  // namespace mirvak::quorvel::addcell
