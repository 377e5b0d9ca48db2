// mirvak-cell-ops: the operator's command for the cell map as this cell
// stores it: cell records (list, show, put), domain bindings (bind, unbind,
// route, audit), write pauses (pauses, pause, resume) and the trail of the
// changes made with it (history).
//
// Run on a host of the cell with the server's environment file, which it
// reads as the server's unit does (it is never sourced by a shell):
//
//   mirvak-cell-ops --env-file /etc/quorvel/mirvakd.env list
//
// (--env-file FILE, repeatable, before the subcommand; the files' settings
// win over the process environment, which it otherwise reads alone).
//
// It carries out one subcommand per run, directly on the cell's store: the
// FoundationDB cluster named by MIRVAK_FDB_CLUSTER_FILE, else the embedded
// store under MIRVAK_DATA_DIR (default ./var/data), which only one process
// may hold: while mirvakd runs on it, the subcommands that write refuse with
// "store in use" and change nothing (stop mirvakd, run the command, start it
// again), and those that only read always use a read-only view of it. Run
// by root, it opens the embedded store as the store's owner. It never
// creates a store.
//
// Trusts: its command line and environment, and the operator who runs it.
// Refuses before the store is opened: an unknown subcommand or option, a
// stray word, malformed numbers, names, endpoints and URLs, a pause over
// 300 seconds or without a reason (status 2), and bind, unbind and pause
// without --yes (status 1, a confirmation request). Results go to standard
// output; refusals, confirmation requests and errors ("Error: " and the
// error's debug form, status 1) to standard error. Every change is written
// with an entry of the operator trail in the same transaction.
#include "core/env_check.hpp"
#include "core/env_file.hpp"
#include "commands.hpp"
#include "frame.hpp"

#include "cells/registry.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "kv/database.hpp"
#include "kv/store_owner.hpp"
#include "net/runtime.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace mirvak;

// The debug form of a registry error: Kind("text").
std::string debug_form(const admin::AdminError& e) {
  const char* kind = "Internal";
  switch (e.kind) {
    case admin::AdminError::Kind::Fdb: kind = "Fdb"; break;
    case admin::AdminError::Kind::Dns: kind = "Dns"; break;
    case admin::AdminError::Kind::Invalid: kind = "Invalid"; break;
    case admin::AdminError::Kind::Conflict:
      return "Conflict { detail: " + core::env::debug_quote(e.text) +
             ", existing_id: " + core::env::debug_quote(e.existing_id) + " }";
    case admin::AdminError::Kind::Internal: kind = "Internal"; break;
  }
  return std::string(kind) + "(" + core::env::debug_quote(e.text) + ")";
}

// Who runs the tool, for the operator trail: the user sudo was run by, else
// the login of the effective user id, else the number.
std::string operator_name(const core::env::Source& env) {
  std::string name;
  if (auto sudo = core::env::get(env, "SUDO_USER"); sudo && !sudo->empty()) {
    name = *sudo;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
    name = pw->pw_name;
  } else {
    name = "uid " + std::to_string(::geteuid());
  }
  std::string clean;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  return clean;
}

// The store the server of this cell uses: opened for writing, or a read-only view.
std::expected<kv::Database, admin::AdminError> open_store(const core::env::Source& env, bool read_only) {
  if (auto cluster = core::env::get(env, "MIRVAK_FDB_CLUSTER_FILE"); cluster && !cluster->empty()) {
    kv::FdbOptions fdb;
    fdb.cluster_file = *cluster;
    fdb.library = core::env::env_or(env, "MIRVAK_FDB_LIBRARY", "");
    auto db = kv::Database::open_fdb(fdb);
    if (!db) return std::unexpected(admin::AdminError::fdb(db.error().message()));
    return std::move(*db);
  }
  std::string data_dir = core::env::env_or(env, "MIRVAK_DATA_DIR", "./var/data");
  if (data_dir.empty()) data_dir = "./var/data";
  const std::string dir = (std::filesystem::path(data_dir) / "kv").string();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec))
    return std::unexpected(admin::AdminError::fdb(
        "no store in " + dir + ": MIRVAK_DATA_DIR must name the data directory of this cell's mirvakd "
        "(or MIRVAK_FDB_CLUSTER_FILE its cluster); nothing was created"));
  // Run by root (the environment file is root's to read), it opens the store as the store's owner: the service
  // user's directory is never opened, created in nor locked by root.
  if (auto became = kv::become_store_owner(dir); !became) return std::unexpected(admin::AdminError::fdb(became.error()));
  // A subcommand that only reads looks at the store through a read-only view, whether or not the server runs on
  // it: it takes no lock and writes nothing there.
  if (read_only) {
    auto view = kv::Database::open_read_only(dir);
    if (!view) return std::unexpected(admin::AdminError::fdb(dir + ": " + view.error().message()));
    return std::move(*view);
  }
  kv::EmbeddedOptions options;
  options.create_if_missing = false;
  auto db = kv::Database::open(dir, options);
  if (!db) {
    if (db.error().code() == kv::Code::store_in_use)
      return std::unexpected(admin::AdminError::fdb(
          "store in use: " + dir + " is held by another process (a running mirvakd?). The embedded store has one "
          "owner at a time: stop mirvakd, run this command, then start mirvakd again"));
    return std::unexpected(admin::AdminError::fdb(db.error().message()));
  }
  return std::move(*db);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The leading --env-file options: the files' settings over the process's.
  std::vector<std::string> env_files;
  while (!args.empty() && (args.front() == "--env-file" || args.front().starts_with("--env-file="))) {
    std::string file;
    if (args.front() == "--env-file") {
      if (args.size() < 2) break;
      file = std::string(args[1]);
      args.erase(args.begin(), args.begin() + 2);
    } else {
      file = std::string(args.front().substr(std::string_view("--env-file=").size()));
      args.erase(args.begin());
    }
    if (file.empty()) {
      std::fputs("mirvak-cell-ops: --env-file needs a file name\n", stderr);
      return 2;
    }
    env_files.push_back(std::move(file));
  }
  if (!args.empty() && args.front() == "--env-file") {
    std::fputs("mirvak-cell-ops: --env-file needs a file name\n", stderr);
    return 2;
  }
  core::env::Source env = core::env::Source::process();
  std::vector<core::env::Issue> file_problems;
  if (!env_files.empty()) {
    auto from_files = core::env::read_env_files(env_files, file_problems);
    if (!from_files) {
      std::fprintf(stderr, "Error: %s\n", from_files.error().c_str());
      return 1;
    }
    core::env::Source::Map merged;
    for (const std::string& name : env.names())
      if (auto raw = env.raw(name)) merged.emplace(name, std::string(*raw));
    for (const std::string& name : from_files->names())
      if (auto raw = from_files->raw(name)) merged[name] = std::string(*raw);
    env = core::env::Source(std::move(merged));
  }
  // A setting set to the empty text is unset.
  core::env::unset_blank_settings();
  env = core::env::without_unset(env);

  // Warnings and errors of the libraries only, on standard output.
  core::log::Options log_options;
  log_options.filter = *core::log::Filter::parse("warn");
  const auto no_colour = core::env::get(env, "NO_COLOR");
  log_options.colour = !(no_colour && !no_colour->empty());
  core::log::install(log_options);
  // Unknown MIRVAK_ names are warned about; a value of this program's own
  // settings that does not parse ends it.
  for (const core::env::Issue& problem : file_problems) {
    if (problem.fatal) {
      std::fprintf(stderr, "Error: %s\n", problem.message.c_str());
      return 1;
    }
    core::env::log_issue(problem, "mirvak_cell_ops");
  }
  if (auto refused = core::env::startup_check(env, core::env::kCellOps, "mirvak_cell_ops")) {
    std::fprintf(stderr, "Error: %s\n", refused->c_str());
    return 1;
  }

  const cellops::Parsed parsed = cellops::parse(args, env);
  if (!parsed.run) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.status;
  }
  const cellops::Invocation& inv = *parsed.run;

  const std::string& s = inv.subcommand;
  const bool writes = s == "put" || s == "bind" || s == "unbind" || s == "pause" || s == "resume";
  auto db = open_store(env, !writes);
  if (!db) {
    std::fprintf(stderr, "Error: %s\n", debug_form(db.error()).c_str());
    return 1;
  }
  cells::CellRegistry registry(*db, inv.local_cell);
  registry.set_serving_staleness_ms(cellops::serving_staleness_ms(env));
  const std::string who = operator_name(env);

  std::string out;
  std::expected<int, admin::AdminError> status = 1;
  try {
    net::Runtime runtime;
    status = runtime.block_on(cellops::run(registry, inv, who, out));
    runtime.stop();
  } catch (const std::exception& e) {
    status = std::unexpected(admin::AdminError::internal(e.what()));
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  core::log::flush();
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", debug_form(status.error()).c_str());
    return 1;
  }
  return *status;
}
