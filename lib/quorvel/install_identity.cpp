// The server's identity and service steps: the DKIM key, the self-signed TLS
// certificate, the hardened service unit and the wait for the listeners.
#include "quorvel/doctor.hpp"
#include "quorvel/install.hpp"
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

// The unit file holds what this install writes for the located server.
bool mirvakd_unit_written(const World& w) {
  auto bin = util::find_binary("mirvakd", {"/usr/local/bin/mirvakd", "/usr/bin/mirvakd"});
  return bin && holds_text(kMirvakdUnit, mirvakd_unit_text(*bin, server_store(w.plan))) &&
         holds_text(kMirvakdSocket, mirvakd_socket_text(*bin, socket_addresses(w.plan))) &&
         holds_text(kMirvakdSocketHolder, mirvakd_socket_holder_text());
}

InstallStep mirvakd_service() {
  InstallStep s{
      "mirvakd-service",
      "mirvakd itself: non-root (User=mirvak) with CAP_NET_BIND_SERVICE for the privileged ports, hardened unit, "
      "environment from mirvakd.env + admin.env. The binary is found wherever the package put it.",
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
        const std::string text = mirvakd_unit_text(*bin, server_store(w.plan));
        const std::vector<std::string> addresses = socket_addresses(w.plan);
        for (const std::string& a : addresses)
          if (auto bad = line_safe("a listen address", a)) return std::unexpected(*bad);
        const std::string socket_text = mirvakd_socket_text(*bin, addresses);
        // A unit an earlier version wrote is replaced, and a running server restarted on it.
        const bool active = unit_active("mirvakd");
        const bool replaced = exists(kMirvakdUnit) && !holds_text(kMirvakdUnit, text) && active;
        // A running server holds its sockets (its own, or the service manager's of other addresses): it stops
        // before the service manager binds the new set.
        const bool stop_first =
            replaced || (!holds_text(kMirvakdSocket, socket_text) && (active || unit_active("mirvakd.socket")));
        if (auto wr = util::write_file_mode(kMirvakdSocketHolder, mirvakd_socket_holder_text(), 0644); !wr)
          return std::unexpected("writing mirvakd-sockets unit: " + wr.error());
        if (auto wr = util::write_file_mode(kMirvakdSocket, socket_text, 0644); !wr)
          return std::unexpected("writing mirvakd socket unit: " + wr.error());
        if (auto wr = util::write_file_mode(kMirvakdUnit, text, 0644); !wr)
          return std::unexpected("writing mirvakd unit: " + wr.error());
        // The holder goes with the sockets (the units an earlier version wrote do not stop it with them).
        if (stop_first)
          if (auto r = util::run_ok("systemctl", {"stop", "mirvakd.service", "mirvakd.socket", "mirvakd-sockets.service"});
              !r)
            return std::unexpected(r.error());
        // The sockets first: the service takes them at its start.
        if (auto r = util::run_ok("systemctl", {"daemon-reload"}); !r) return std::unexpected(r.error());
        // A socket unit does not start while its holder is still active (a connection started it while the
        // sockets were up, and something stopped them without it).
        if (!unit_active("mirvakd.socket") && unit_active("mirvakd-sockets"))
          if (auto r = util::run_ok("systemctl", {"stop", "mirvakd-sockets.service"}); !r)
            return std::unexpected(r.error());
        if (auto r = util::run_ok("systemctl", {"enable", "--now", "mirvakd.socket", "mirvakd"}); !r)
          return std::unexpected(r.error());
        w.mirvakd_started = true;
        // A server that refuses its configuration exits within moments of
        // its start, before or after this read: whether it came up is the
        // listeners step's to say.
        const std::string state = unit_state("mirvakd");
        engine::Lines lines{"wrote mirvakd.socket: the service manager holds " + std::to_string(addresses.size()) +
                            " listening socket(s) for it across restarts"};
        if (stop_first)
          lines.push_back(replaced ? "replaced the unit an earlier install wrote and restarted mirvakd on it"
                                   : "restarted mirvakd on the sockets of mirvakd.socket");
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
            "write /etc/systemd/system/mirvakd.socket (the listen addresses of mirvakd.env, held by the service "
            "manager across restarts)",
            "systemctl daemon-reload; systemctl enable --now mirvakd.socket mirvakd (a running server, or one on "
            "other sockets, is stopped first with its sockets and their holder mirvakd-sockets.service)"};
      },
  };
  // The act is proved by what it did: the unit written and enabled, its
  // start asked for (`enable --now` succeeded). Whether the server still
  // runs a moment later races a refusal; the next step waits for it.
  s.postcondition = [](const World& w) -> std::optional<std::string> {
    if (mirvakd_unit_written(w) && unit_enabled("mirvakd") && unit_enabled("mirvakd.socket"))
      return std::string("mirvakd.service and mirvakd.socket written and enabled");
    return std::nullopt;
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

std::string mirvakd_unit_text(const std::string& server_path, ServerStore store) {
  const bool cluster = store == ServerStore::Cluster;
  return std::string(
             "# Written by `quorvel install`.\n"
             "[Unit]\n"
             "Description=Quorvel server (mirvakd) — Solo\n") +
         (cluster ? "After=network-online.target foundationdb.service quorvel-minio.service\n"
                  : "After=network-online.target quorvel-minio.service\n") +
         "Wants=network-online.target\n"
         // The listening sockets, bound by the service manager and kept across restarts (mirvakd.socket).
         "Requires=mirvakd.socket\n"
         "After=mirvakd.socket\n" +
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
         "Sockets=mirvakd.socket\n"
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

std::vector<std::string> socket_addresses(const plan::Plan& p) {
  // The environment file as written, or else the plan's listeners by their variables.
  if (auto text = util::read_small_file(kMirvakdEnv)) return doctor::listen_addresses(doctor::parse_env_file(*text));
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
  return doctor::listen_addresses(env);
}

std::string mirvakd_socket_text(const std::string& server_path, const std::vector<std::string>& addresses) {
  std::string t =
      "# Written by `quorvel install` from the listen addresses of /etc/quorvel/mirvakd.env.\n"
      "# The service manager binds these sockets and keeps them in every state of\n"
      "# mirvakd.service (running, restarting, crashing in a loop, failed, refused\n"
      "# configuration, stopped), so no other local user can take a port meanwhile.\n"
      "# Only stopping this unit closes them. After changing an address there,\n"
      "# re-run the install (or edit this file), then:\n"
      "#   systemctl daemon-reload; systemctl stop mirvakd.service mirvakd.socket; systemctl start mirvakd\n"
      "# (`quorvel doctor` says when this file and mirvakd.env differ.)\n"
      "[Unit]\n"
      "Description=Quorvel server (mirvakd) — its listening sockets\n"
      "ConditionFileIsExecutable=" +
      server_path +
      "\n"
      "\n"
      "[Socket]\n";
  for (const std::string& a : addresses) t += "ListenStream=" + a + "\n";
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

std::string mirvakd_socket_holder_text() {
  return "# Written by `quorvel install`. What mirvakd.socket starts when a connection\n"
         "# arrives while mirvakd is down: nothing. The connection waits in the\n"
         "# socket's queue for mirvakd, and a start the configuration refuses is\n"
         "# not retried at every connection. It stays active (so the waiting\n"
         "# connection does not start it again and again) until mirvakd.socket\n"
         "# stops or fails, which stops it too: a socket unit does not start while\n"
         "# its Service= is active.\n"
         "[Unit]\n"
         "Description=Quorvel server (mirvakd) — the holder of its listening sockets\n"
         "BindsTo=mirvakd.socket\n"
         "After=mirvakd.socket\n"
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
