#include "config_check.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "stages.hpp"

#include "admin/dkimkeys/master_key.hpp"
#include "core/env_check.hpp"
#include "core/env_file.hpp"
#include "core/log.hpp"
#include "msa/signer_load.hpp"
#include "mta/setup.hpp"
#include "queue/ops.hpp"

namespace mirvak::daemon {

namespace env = core::env;

namespace {

env::Issue refused(std::string message) {
  env::Issue e;
  e.message = std::move(message);
  e.fatal = true;
  return e;
}

bool any_fatal(const std::vector<env::Issue>& issues) {
  for (const env::Issue& i : issues)
    if (i.fatal) return true;
  return false;
}

}  // namespace

std::vector<env::Issue> configuration_issues(const env::Source& src) {
  std::vector<env::Issue> issues = env::check_environment(src, env::kMirvakd);
  if (any_fatal(issues)) return issues;
  // What the start builds from several settings at once, in the order it
  // builds them: the platform DKIM key, the master key of the per-domain
  // keys, outbound delivery.
  const std::string dkim_domain = env::env_or(src, "MIRVAK_DKIM_DOMAIN", kDefaultDkimDomain);
  if (auto named = env::get(src, "MIRVAK_DKIM_KEY"); named && !msa::load_signer(src, dkim_domain)) {
    issues.push_back(refused("MIRVAK_DKIM_KEY=" + *named +
                             ": not a usable private key (an RSA key in PKCS#8 PEM; the log says why)"));
    return issues;
  }
  if (const std::string path = env::env_or(src, "MIRVAK_DNS_MASTER_KEY_FILE", ""); !path.empty()) {
    if (auto master = admin::MasterKey::from_file(path); !master) {
      issues.push_back(refused("MIRVAK_DNS_MASTER_KEY_FILE=" + path + ": " + master.error().to_string()));
      return issues;
    }
  }
  if (auto outbound = mta::outbound_settings_from(src, env::env_or(src, "MIRVAK_HELO", queue::default_helo()));
      !outbound) {
    issues.push_back(refused(outbound.error()));
    return issues;
  }
  return issues;
}

int run_check(std::span<const std::string> env_files) {
  std::vector<std::string> files(env_files.begin(), env_files.end());
  if (files.empty()) files.assign(std::begin(kUnitEnvFiles), std::end(kUnitEnvFiles));
  std::string names;
  for (const std::string& f : files) names += (names.empty() ? "" : ", ") + f;
  std::vector<env::Issue> issues;
  auto src = env::read_env_files(files, issues);
  if (!src) {
    std::fprintf(stderr, "Error: %s\n", src.error().c_str());
    return 1;
  }
  core::log::install(*src);
  for (env::Issue& i : configuration_issues(*src)) issues.push_back(std::move(i));
  std::string out = env::effective_settings(*src, env::kMirvakd);
  std::size_t warnings = 0;
  const env::Issue* first = nullptr;
  for (const env::Issue& i : issues) {
    if (i.fatal) {
      if (!first) first = &i;
      continue;
    }
    ++warnings;
    out += "warning: " + i.message;
    if (!i.value.empty()) out += " value=" + env::debug_quote(i.value);
    out += '\n';
  }
  if (first)
    out += fmt::format("checked {}: the start would be refused\n", names);
  else if (warnings)
    out += fmt::format("checked {}: {} warning{}; the start would go ahead\n", names, warnings,
                       warnings == 1 ? "" : "s");
  else
    out += fmt::format("checked {}: the start would go ahead\n", names);
  core::log::flush();
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  if (first) {
    std::fprintf(stderr, "Error: %s\n", env::debug_quote(first->message).c_str());
    return 1;
  }
  return 0;
}

}  // namespace mirvak::daemon
