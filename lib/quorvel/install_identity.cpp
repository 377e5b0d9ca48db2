// The server's identity and service steps: the DKIM key, the self-signed TLS
// certificate, the hardened service unit and the wait for the listeners.
#include "quorvel/doctor.hpp"
#include "quorvel/install.hpp"
#include "quorvel/listener_owner.hpp"
#include "quorvel/report.hpp"
#include "quorvel/text.hpp"
#include "quorvel/util.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace mirvak::quorvel::install {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

// The file at path is exactly text.
bool holds_text(const std::string& path, const std::string& text) {
  auto got = util::read_small_file(path);
  return got && *got == text;
}

InstallStep dkim_key() {
  return {
      "dkim-key",
      "The DKIM signing key (RSA 2048, PEM) — the private half of the DNS record that lets receivers verify mail from "
      "this domain. Minted on the target with openssl; the public half goes into DNS (the closing screen prints the "
      "exact record).",
      [](const World&) -> std::optional<std::string> {
        if (exists(kDkimKey)) return std::string(kDkimKey) + " exists";
        return std::nullopt;
      },
      [](World&) -> std::expected<engine::Lines, std::string> {
        if (auto r = util::run_ok(
                "openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", kDkimKey});
            !r)
          return std::unexpected(r.error());
        if (auto r = util::run_ok("chmod", {"0640", kDkimKey}); !r) return std::unexpected(r.error());
        if (auto r = util::run_ok("chown", {"root:mirvak", kDkimKey}); !r) return std::unexpected(r.error());
        return engine::Lines{std::string("minted DKIM key at ") + kDkimKey};
      },
      [](const World&) {
        return engine::Lines{std::string("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ") +
                             kDkimKey + " (0640 root:mirvak)"};
      },
  };
}

// An environment file an earlier install wrote names the certificate and key
// where that install put them; their lines, as it wrote them, now name
// kTlsDir. Other lines (an operator's own paths among them) stay as they are.
std::expected<bool, std::string> point_env_at_tls_dir() {
  if (!exists(kMirvakdEnv)) return false;
  auto text = util::read_small_file(kMirvakdEnv);
  if (!text) return std::unexpected(std::string("reading ") + kMirvakdEnv + ": " + text.error());
  std::string out;
  bool changed = false;
  for (std::string_view line : report::split_lines(*text)) {
    std::string l(line);
    if (l == std::string("MIRVAK_TLS_CERT=") + kOldTlsCert)
      l = std::string("MIRVAK_TLS_CERT=") + kTlsCert, changed = true;
    if (l == std::string("MIRVAK_TLS_KEY=") + kOldTlsKey) l = std::string("MIRVAK_TLS_KEY=") + kTlsKey, changed = true;
    out += l + "\n";
  }
  if (!changed) return false;
  if (auto wr = util::write_file_owned(kMirvakdEnv, out, 0640, "root", "mirvak"); !wr)
    return std::unexpected(wr.error());
  return true;
}

std::expected<void, std::string> copy_over(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("copy " + from + " to " + to + ": " + ec.message());
  return {};
}

InstallStep tls_cert() {
  return {
      "tls-cert",
      "TLS for every listener. This install generates a SELF-SIGNED certificate: honest about what it is — encryption "
      "without a third-party identity, so mail clients and other servers will warn until a CA-issued certificate "
      "replaces it. In mirvak-hosted DNS mode the built-in ACME takes over after delegation (wired in P2); in external "
      "mode, point MIRVAK_TLS_CERT / MIRVAK_TLS_KEY in /etc/quorvel/mirvakd.env at a real certificate when you have "
      "one and restart mirvakd.",
      [](const World&) -> std::optional<std::string> {
        if (exists(kTlsCert) && exists(kTlsKey)) return std::string(kTlsCert) + " + key exist";
        return std::nullopt;
      },
      [](World& w) -> std::expected<engine::Lines, std::string> {
        const std::string& h = w.plan.mail_hostname;
        engine::Lines lines;
        // Made beside kTlsDir, where only root writes, and renamed into it: a name the service planted there (a
        // link) is replaced, never written through.
        const std::string key = std::string(kConfDir) + "/.tls.key.new", cert = std::string(kConfDir) + "/.tls.crt.new";
        std::error_code ec;
        std::filesystem::remove(key, ec);
        std::filesystem::remove(cert, ec);
        // (Only regular files: a link the service may have planted there while the directory was the group's
        // could name any file root can read.)
        const auto regular = [](const char* path) {
          std::error_code e;
          return std::filesystem::symlink_status(path, e).type() == std::filesystem::file_type::regular;
        };
        if (regular(kOldTlsCert) && regular(kOldTlsKey)) {
          // An earlier install's pair: the same certificate, now where the server may renew it.
          if (auto c = copy_over(kOldTlsKey, key); !c) return std::unexpected(c.error());
          if (auto c = copy_over(kOldTlsCert, cert); !c) return std::unexpected(c.error());
          lines.push_back(std::string("copied ") + kOldTlsCert + " and its key into " + kTlsDir +
                          " (the only place under /etc/quorvel the server writes)");
        } else {
          if (auto bad = plan::hostname_ok(h)) return std::unexpected("mail_hostname: " + *bad);
          if (auto r = util::run_ok(
                  "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-days", "397", "-nodes", "-subj", "/CN=" + h,
                              "-addext", "subjectAltName=DNS:" + h, "-keyout", key, "-out", cert});
              !r)
            return std::unexpected(r.error());
          lines.push_back("generated a self-signed certificate for " + h + " (397 days)");
          lines.push_back(
              "clients WILL warn about it — that is what self-signed means; replace it with a CA-issued certificate "
              "when DNS is live");
        }
        if (auto r = util::run_ok("chmod", {"0640", key}); !r) return std::unexpected(r.error());
        if (auto r = util::run_ok("chown", {"root:mirvak", key}); !r) return std::unexpected(r.error());
        if (auto r = util::run_ok("chmod", {"0644", cert}); !r) return std::unexpected(r.error());
        for (const auto& [from, to] : {std::pair<std::string, const char*>{key, kTlsKey}, {cert, kTlsCert}})
          if (std::rename(from.c_str(), to) != 0)
            return std::unexpected("rename " + from + " " + to + ": " + std::strerror(errno));
        // An earlier layout's pair a service had written is moved aside once copied.
        if (auto m = move_aside_what_root_did_not_write(lines); !m) return std::unexpected(m.error());
        auto moved = point_env_at_tls_dir();
        if (!moved) return std::unexpected(moved.error());
        if (*moved)
          lines.push_back(std::string(kMirvakdEnv) + " now names " + kTlsCert + " and " + kTlsKey +
                          " (restart mirvakd to serve from there)");
        return lines;
      },
      [](const World& w) {
        const std::string& h = w.plan.mail_hostname;
        return engine::Lines{"openssl req -x509 -newkey rsa:2048 -days 397 -nodes -subj /CN=" + h +
                             " -addext subjectAltName=DNS:" + h + " -keyout " + kTlsKey + " -out " + kTlsCert +
                             " (key 0640 root:mirvak)"};
      },
  };
}

std::string unit_path(const std::string& name) { return std::string(kUnitDir) + "/" + name; }

// The units this install writes for the located server, by path.
std::vector<std::pair<std::string, std::string>> wanted_units(const std::string& bin, const World& w) {
  const std::vector<doctor::ListenUnit> units = socket_units(w.plan);
  const std::vector<std::string> names = socket_unit_names(units);
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back(kMirvakdSocketHolder, mirvakd_socket_holder_text(names));
  for (const doctor::ListenUnit& u : units) out.emplace_back(unit_path(u.unit), mirvakd_socket_text(bin, u));
  out.emplace_back(kMirvakdUnit, mirvakd_unit_text(bin, server_store(w.plan), names));
  return out;
}

// The unit files hold what this install writes for the located server, and no other socket unit of the server's
// is left.
bool mirvakd_unit_written(const World& w) {
  auto bin = util::find_binary("mirvakd", {"/usr/local/bin/mirvakd", "/usr/bin/mirvakd"});
  if (!bin) return false;
  for (const auto& [path, text] : wanted_units(*bin, w))
    if (!holds_text(path, text)) return false;
  return doctor::installed_socket_units(kUnitDir).size() == socket_units(w.plan).size();
}

// Who holds each address a socket unit of the server's could not bind, as the kernel's tables tell.
std::string holders_of_unbound(const std::vector<doctor::ListenUnit>& units) {
  std::string out;
  for (const doctor::ListenUnit& u : units) {
    if (unit_active(u.unit)) continue;
    const std::size_t colon = u.address.rfind(':');
    const auto port = util::parse_unsigned(u.address.substr(colon + 1), 65535);
    std::string holders;
    if (port)
      for (const std::string& h : listener_owner::listeners_on(static_cast<unsigned>(*port)))
        holders += (holders.empty() ? "" : "; ") + h;
    out += "\n    " + u.unit + " (" + u.variable + "=" + u.address + ") is not listening" +
           (holders.empty() ? std::string(": `journalctl -u ") + u.unit + "` says why"
                            : ": the port is held by " + holders);
  }
  if (!out.empty())
    out += "\n    A port another local user took is theirs until they close it: find it with `ss -ltnpe`, stop it, "
           "then re-run the install (or `systemctl restart mirvakd`, which starts the socket units that are down).";
  return out;
}

InstallStep mirvakd_service() {
  InstallStep s{
      "mirvakd-service",
      "mirvakd itself: non-root (User=mirvak) with CAP_NET_BIND_SERVICE for the privileged ports, hardened unit, "
      "environment from mirvakd.env + admin.env. The binary is found wherever the package put it. The service "
      "manager holds each listener's socket in a socket unit of its own, so that a changed address restarts that "
      "unit alone and a changed server unit restarts the server alone: every port that stays is held throughout.",
      [](const World& w) -> std::optional<std::string> {
        if (mirvakd_unit_written(w) && unit_active("mirvakd")) return std::string("mirvakd.service active");
        return std::nullopt;
      },
      [](World& w) -> std::expected<engine::Lines, std::string> {
        auto bin = util::find_binary("mirvakd", {"/usr/local/bin/mirvakd", "/usr/bin/mirvakd"});
        if (!bin)
          return std::unexpected(std::string(
              "the mirvakd binary is not on this host. Install the quorvel-core package (or place a built mirvakd at "
              "/usr/local/bin/mirvakd) and re-run — this step will resume here."));
        if (auto bad = line_safe("the mirvakd path", *bin)) return std::unexpected(*bad);
        const std::vector<doctor::ListenUnit> units = socket_units(w.plan);
        for (const doctor::ListenUnit& u : units)
          if (auto bad = line_safe("a listen address", u.address)) return std::unexpected(*bad);
        const std::vector<std::string> names = socket_unit_names(units);
        const auto files = wanted_units(*bin, w);
        const bool active = unit_active("mirvakd");
        const bool service_changed = exists(kMirvakdUnit) && !holds_text(kMirvakdUnit, files.back().second);
        // A socket unit whose address changed is restarted, alone: the others keep their ports.
        std::vector<std::string> changed;
        for (const doctor::ListenUnit& u : units) {
          const std::string path = unit_path(u.unit);
          if (exists(path) && !holds_text(path, mirvakd_socket_text(*bin, u)) && unit_active(u.unit))
            changed.push_back(u.unit);
        }
        // A socket unit no listener wants any more (or the single one of an earlier install) goes. (Its addresses
        // are bound again by the units that want them: moving from the single unit frees every port once.)
        std::vector<std::string> gone;
        for (const auto& [name, text] : doctor::installed_socket_units(kUnitDir))
          if (std::find(names.begin(), names.end(), name) == names.end()) gone.push_back(name);
        engine::Lines lines;
        if (!gone.empty()) {
          std::vector<std::string> stop{"stop", "mirvakd.service"};
          stop.insert(stop.end(), gone.begin(), gone.end());
          stop.push_back("mirvakd-sockets.service");
          if (auto r = util::run_ok("systemctl", stop); !r) return std::unexpected(r.error());
          std::vector<std::string> disable{"disable"};
          disable.insert(disable.end(), gone.begin(), gone.end());
          if (auto r = util::run_ok("systemctl", disable); !r) return std::unexpected(r.error());
          for (const std::string& name : gone) {
            std::error_code ec;
            std::filesystem::remove(unit_path(name), ec);
            if (ec) return std::unexpected("removing " + unit_path(name) + ": " + ec.message());
          }
          lines.push_back("removed the socket unit(s) no listener holds any more: " + joined(gone, ", "));
        }
        for (const auto& [path, text] : files)
          if (auto wr = util::write_file_mode(path, text, 0644); !wr)
            return std::unexpected("writing " + path + ": " + wr.error());
        if (auto r = util::run_ok("systemctl", {"daemon-reload"}); !r) return std::unexpected(r.error());
        // The server lets go of a changed unit's old socket (its copy of it) before that unit binds the new
        // address; the other socket units stay up.
        if (!changed.empty()) {
          if (auto r = util::run_ok("systemctl", {"stop", "mirvakd.service"}); !r) return std::unexpected(r.error());
          std::vector<std::string> restart{"restart"};
          restart.insert(restart.end(), changed.begin(), changed.end());
          if (auto r = util::run_ok("systemctl", restart); !r)
            return std::unexpected(r.error() + holders_of_unbound(units));
          lines.push_back("restarted " + joined(changed, ", ") +
                          " on the new address(es); every other socket unit kept its port");
        }
        // A socket unit does not start while its holder is still active (a connection started it while the
        // sockets were up, and something stopped one of them without it).
        if (unit_active("mirvakd-sockets") &&
            std::any_of(names.begin(), names.end(), [](const std::string& n) { return !unit_active(n); }))
          if (auto r = util::run_ok("systemctl", {"stop", "mirvakd-sockets.service"}); !r)
            return std::unexpected(r.error());
        std::vector<std::string> enable{"enable", "--now"};
        enable.insert(enable.end(), names.begin(), names.end());
        enable.push_back("mirvakd");
        if (auto r = util::run_ok("systemctl", enable); !r) return std::unexpected(r.error() + holders_of_unbound(units));
        // A changed server unit alone: the server restarts on the sockets the service manager kept.
        if (service_changed && active && changed.empty() && gone.empty()) {
          if (auto r = util::run_ok("systemctl", {"restart", "mirvakd.service"}); !r)
            return std::unexpected(r.error() + holders_of_unbound(units));
          lines.push_back("replaced the unit an earlier install wrote and restarted mirvakd on the sockets the "
                          "service manager kept");
        }
        w.mirvakd_started = true;
        // A server that refuses its configuration exits within moments of
        // its start, before or after this read: whether it came up is the
        // listeners step's to say.
        const std::string state = unit_state("mirvakd");
        lines.insert(lines.begin(), "wrote " + std::to_string(names.size()) +
                                        " socket unit(s), one per listener (" + joined(names, ", ") +
                                        "), and their holder mirvakd-sockets.service: the service manager holds the "
                                        "listening sockets across restarts");
        if (state == "active")
          lines.push_back("wrote + started mirvakd.service (ExecStart=" + *bin +
                          "): the service manager reports it active");
        else
          lines.push_back("wrote + enabled mirvakd.service (ExecStart=" + *bin +
                          ") and requested its start: the service manager reports it " + state +
                          " — the next step says whether it came up");
        return lines;
      },
      [](const World&) {
        return engine::Lines{
            "locate the mirvakd binary (PATH, /usr/local/bin, /usr/bin) — refuse naming the quorvel-core package if "
            "absent",
            "write /etc/systemd/system/mirvakd.service (User=mirvak, AmbientCapabilities=CAP_NET_BIND_SERVICE, both "
            "EnvironmentFiles)",
            "write one socket unit per listen address of mirvakd.env (/etc/systemd/system/mirvakd-smtp.socket, ...) "
            "and their holder mirvakd-sockets.service: the service manager holds the sockets across restarts",
            "systemctl daemon-reload; systemctl enable --now <the socket units> mirvakd (a socket unit whose address "
            "changed is restarted alone, the server stopped first; a changed mirvakd.service alone restarts the "
            "server on the held sockets; a socket unit no listener wants is stopped and removed)"};
      },
  };
  // The act is proved by what it did: the units written and enabled, the
  // start asked for (`enable --now` succeeded). Whether the server still
  // runs a moment later races a refusal; the next step waits for it.
  s.postcondition = [](const World& w) -> std::optional<std::string> {
    if (!mirvakd_unit_written(w) || !unit_enabled("mirvakd")) return std::nullopt;
    for (const std::string& name : socket_unit_names(socket_units(w.plan)))
      if (!unit_enabled(name)) return std::nullopt;
    return std::string("mirvakd.service and its socket units written and enabled");
  };
  return s;
}

std::pair<std::string, std::string> probe_addrs(const plan::Plan& p) {
  return {doctor::dialable(listener(p, "smtp", "127.0.0.1:25")),
          doctor::dialable(listener(p, "jmap_http", "127.0.0.1:8080"))};
}

// What the probe of the HTTP listener sends: any reply is an answer.
constexpr std::string_view kHttpProbe = "HEAD / HTTP/1.0\r\n\r\n";

// Waits for the address to answer, giving up early once the server's unit
// has failed.
bool wait_for(const std::string& addr, int attempts, std::string_view hello) {
  for (int i = 0; i < attempts; ++i) {
    if (serves(addr, hello)) return true;
    if (unit_failed("mirvakd")) return false;
    if (i + 1 < attempts) sleep_secs(1);
  }
  return false;
}

std::optional<std::string> answering(const World& w) {
  const auto [s, j] = probe_addrs(w.plan);
  if (serves(s, "") && serves(j, kHttpProbe)) return s + " and " + j + " answer";
  return std::nullopt;
}

InstallStep listeners_step() {
  InstallStep step{
      "listeners",
      "Wait for mirvakd's listeners. The postcondition is an answer on :25 (the greeting) and on the JMAP/admin port "
      "(a reply to a request) — a unit reading `active` is systemd's opinion of the process, and a connect alone "
      "proves nothing where the service manager holds the sockets.",
      [](const World& w) -> std::optional<std::string> {
        // A server this run started is waited for: its answer is this step's doing, not something found.
        if (w.mirvakd_started) return std::nullopt;
        return answering(w);
      },
      [](World& w) -> std::expected<engine::Lines, std::string> {
        const auto [s, j] = probe_addrs(w.plan);
        if (!wait_for(s, 31, "") || !wait_for(j, 11, kHttpProbe)) {
          if (!unit_active("mirvakd"))
            return std::unexpected(
                "mirvakd is not running: the service manager reports its unit " +
                std::string(unit_failed("mirvakd") ? "failed" : "not active") + ", and " + s + " / " + j +
                " did not come up. Its last journal lines (`journalctl -u mirvakd -n 50` has more):\n" +
                journal_tail("mirvakd") +
                "\n    Mend what they name (`mirvakd --check` checks the environment files the same way), then "
                "re-run the install.");
          return std::unexpected("mirvakd is running but " + s + " / " + j +
                                 " did not come up within the budget — `journalctl -u mirvakd -n 50` names the refusal "
                                 "(a bad env value, FDB unreachable, a port squatter).");
        }
        return engine::Lines{s + " and " + j + " answer"};
      },
      [](const World&) { return engine::Lines{"poll :25 and :8080 on loopback for up to 30s"}; },
  };
  step.postcondition = answering;
  return step;
}

}  // namespace

std::string service_sandbox_text() {
  // What the services' work allows (checked with the packaged server under
  // systemd: every listener, the embedded store, blob files and the object
  // store, DNS and outbound connections): no devices, kernel knobs, other
  // namespaces or clock; sockets of the Internet, local and netlink (the
  // resolver's interface list) families; the system calls of an ordinary
  // service, a refused one failing with EPERM instead of ending the process.
  return "UMask=0027\n"
         "PrivateTmp=true\n"
         "PrivateDevices=true\n"
         "ProtectKernelTunables=true\n"
         "ProtectKernelModules=true\n"
         "ProtectKernelLogs=true\n"
         "ProtectControlGroups=true\n"
         "ProtectClock=true\n"
         "ProtectHostname=true\n"
         "ProtectProc=invisible\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "RestrictNamespaces=true\n"
         "RestrictRealtime=true\n"
         "RestrictSUIDSGID=true\n"
         "LockPersonality=true\n"
         "MemoryDenyWriteExecute=true\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallErrorNumber=EPERM\n";
}

std::string mirvakd_unit_text(const std::string& server_path, ServerStore store,
                              const std::vector<std::string>& socket_units) {
  const bool cluster = store == ServerStore::Cluster;
  const std::string sockets = joined(socket_units, " ");
  return std::string(
             "# Written by `quorvel install`.\n"
             "[Unit]\n"
             "Description=Quorvel server (mirvakd) — Solo\n") +
         (cluster ? "After=network-online.target foundationdb.service quorvel-minio.service\n"
                  : "After=network-online.target quorvel-minio.service\n") +
         "Wants=network-online.target\n"
         // The listening sockets, bound by the service manager and kept across restarts (one socket unit per
         // listener).
         "Requires=" + sockets + "\n" + "After=" + sockets + "\n" +
         (cluster ? std::string("AssertPathExists=") + kFdbClusterFile + "\n" : std::string()) +
         // A removed package leaves the unit skipped, not failing to execute.
         "ConditionFileIsExecutable=" + server_path +
         "\n"
         // No start limit: the service manager fails the socket unit, and closes every port, with a service that
         // hits one. A crash is restarted every RestartSec until the server stays up or is stopped; a refused
         // configuration (exit 78) is not.
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "Sockets=" + sockets + "\n"
         "EnvironmentFile=/etc/quorvel/mirvakd.env\n"
         "EnvironmentFile=/etc/quorvel/admin.env\n"
         "ExecStart=" +
         server_path +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=2\n"
         // mirvakd's exit status for a configuration it refuses: not retried.
         "RestartPreventExitStatus=78\n"
         "LimitNOFILE=262144\n"
         "User=mirvak\n"
         "Group=mirvak\n"
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
         "NoNewPrivileges=true\n"
         "ProtectSystem=strict\n"
         "ProtectHome=true\n" +
         // The server writes its state directory and, of /etc/quorvel, only the certificate directory (where ACME,
         // once switched on, renews the certificate and keeps its account key and state).
         (cluster ? std::string("ReadWritePaths=/var/lib/quorvel ") + kTlsDir + " /etc/foundationdb\n"
                  : std::string("ReadWritePaths=/var/lib/quorvel ") + kTlsDir + "\n") +
         "StateDirectory=quorvel\n" + service_sandbox_text() +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::vector<doctor::ListenUnit> socket_units(const plan::Plan& p) {
  // The environment file as written, or else the plan's listeners by their variables.
  if (auto text = util::read_small_file(kMirvakdEnv)) return doctor::listen_units(doctor::parse_env_file(*text));
  static constexpr std::pair<const char*, const char*> kListeners[] = {
      {"MIRVAK_SMTP_ADDR", "smtp"},   {"MIRVAK_SUBMISSION_ADDR", "submission"},
      {"MIRVAK_SUBMISSIONS_ADDR", "submissions"}, {"MIRVAK_IMAP_ADDR", "imap"},
      {"MIRVAK_IMAPS_ADDR", "imaps"}, {"MIRVAK_POP3_ADDR", "pop3"},
      {"MIRVAK_POP3S_ADDR", "pop3s"}, {"MIRVAK_MANAGESIEVE_ADDR", "managesieve"},
      {"MIRVAK_JMAP_ADDR", "jmap_http"}, {"MIRVAK_METRICS_ADDR", "metrics"},
  };
  const plan::Derived d = p.derive();
  doctor::EnvMap env;
  for (const auto& [variable, name] : kListeners)
    if (const auto it = d.listeners.find(name); it != d.listeners.end()) env[variable] = it->second;
  return doctor::listen_units(env);
}

std::vector<std::string> socket_unit_names(const std::vector<doctor::ListenUnit>& units) {
  std::vector<std::string> out;
  for (const doctor::ListenUnit& u : units) out.push_back(u.unit);
  return out;
}

std::string mirvakd_socket_text(const std::string& server_path, const doctor::ListenUnit& unit) {
  std::string t =
      "# Written by `quorvel install` from " + unit.variable + " in /etc/quorvel/mirvakd.env.\n"
      "# The service manager binds this socket and keeps it in every state of\n"
      "# mirvakd.service (running, restarting, crashing in a loop, failed, refused\n"
      "# configuration, stopped), so no other local user can take the port meanwhile.\n"
      "# Only stopping this unit closes it; each listener has a unit of its own, so\n"
      "# the others keep their ports. After changing the address in mirvakd.env,\n"
      "# re-run the install (or edit ListenStream= here), then:\n"
      "#   systemctl daemon-reload; systemctl restart " + unit.unit + "; systemctl start mirvakd\n"
      "# (this port alone is free for a moment; `quorvel doctor` then names anyone\n"
      "# who took it, and says when these units and mirvakd.env differ).\n"
      "[Unit]\n"
      "Description=Quorvel server (mirvakd) — the listening socket of " + unit.variable + "\n"
      "ConditionFileIsExecutable=" + server_path + "\n"
      "\n"
      "[Socket]\n"
      "ListenStream=" + unit.address + "\n";
  // An address not yet on an interface at boot is bound all the same.
  // Traffic while mirvakd is down waits for it: it starts only the holder,
  // which does nothing (mirvakd.service takes the sockets by its Sockets=).
  t += "FreeBind=true\n"
       "Service=mirvakd-sockets.service\n"
       "\n"
       "[Install]\n"
       "WantedBy=sockets.target\n";
  return t;
}

std::string mirvakd_socket_holder_text(const std::vector<std::string>& socket_units) {
  const std::string sockets = joined(socket_units, " ");
  return "# Written by `quorvel install`. What the server's socket units start when a\n"
         "# connection arrives while mirvakd is down: nothing. The connection waits in\n"
         "# the socket's queue for mirvakd, and a start the configuration refuses is\n"
         "# not retried at every connection. It stays active (so the waiting\n"
         "# connection does not start it again and again) until one of the socket\n"
         "# units stops or fails, which stops it too: a socket unit does not start\n"
         "# while its Service= is active.\n"
         "[Unit]\n"
         "Description=Quorvel server (mirvakd) — the holder of its listening sockets\n"
         "BindsTo=" + sockets + "\n" +
         "After=" + sockets + "\n" +
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "RemainAfterExit=yes\n"
         "ExecStart=/bin/true\n";
}

std::expected<std::string, std::string> dkim_txt_value() {
  if (!exists(kDkimKey)) return std::unexpected(std::string(kDkimKey) + " does not exist yet");
  auto out =
      util::run_ok("sh", {"-c", "openssl rsa -in /etc/quorvel/dkim.pem -pubout -outform DER 2>/dev/null | base64 -w0"});
  if (!out) return std::unexpected(out.error());
  const std::string_view t = trim(*out);
  if (t.empty()) return std::unexpected(std::string("openssl produced no public key"));
  return "v=DKIM1; k=rsa; p=" + std::string(t);
}

std::vector<InstallStep> identity_steps() { return {dkim_key(), tls_cert()}; }
std::vector<InstallStep> service_steps() { return {mirvakd_service(), listeners_step()}; }

}  // namespace mirvak::quorvel::install
