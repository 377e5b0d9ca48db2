/*
 * Examines a mail host and collects the findings as rows of a report. run_doctor calls
 * check_config first, because it fills the environment map from which later checks learn the
 * store, the TLS name and, through configured_listeners, the addresses to probe. When the file
 * cannot be read the map stays empty and built-in default addresses are probed instead. A probe
 * that cannot be carried out becomes a row of its own, so the remaining checks still run. The
 * parsing and address functions outside the unnamed namespace take text or maps and return values,
 * and dnscheck.cpp uses two of them for its credential and API address.
 */
#include "quorvel/doctor.hpp"

#include "core/env_check.hpp"
#include "core/env_file.hpp"
#include "core/unicode.hpp"
#include "quorvel/httpc.hpp"
#include "quorvel/listener_owner.hpp"
#include "quorvel/text.hpp"
#include "quorvel/tlsprobe.hpp"
#include "quorvel/util.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <limits>
#include <vector>

namespace mirvak::quorvel::doctor {

using report::Check;
using report::Level;

namespace {

// The socket unit `quorvel install` writes: the listening sockets the service manager holds for the server.
constexpr const char* kUnitDir = "/etc/systemd/system";

// These listeners have no default here: one is probed only when its variable is set and not empty.
constexpr std::string_view kOptionalListeners[] = {"MIRVAK_SUBMISSION_ADDR", "MIRVAK_SUBMISSIONS_ADDR",
                                                   "MIRVAK_IMAPS_ADDR",      "MIRVAK_POP3_ADDR",
                                                   "MIRVAK_POP3S_ADDR",      "MIRVAK_MANAGESIEVE_ADDR"};

// Only ASCII letters change, whatever the locale, which suits HTTP header names and the fixed
// phrases sought in tool output.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s += sep;
    s += parts[i];
  }
  return s;
}

// The error stream is preferred, and standard output is used when the error stream is blank, so a
// tool that reports failures there still gives a reason.
std::string detail_of(const util::CmdOutput& o) {
  const std::string_view e = trim(o.stderr_text);
  return std::string(e.empty() ? trim(o.stdout_text) : e);
}

// Closes the descriptor at the end of its scope; -1 means there is nothing to close. Do not copy a
// filled one, as both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The first reply line of the greeting, or the reason there is none.
std::expected<std::string, std::string> read_banner(const std::string& addr) {
  auto fd = util::dial_tcp(addr, 5);
  if (!fd) return std::unexpected(fd.error());
  // Ownership passes to the guard at once, so the returns below need no close of their own.
  Fd guard{*fd};
  // The eight seconds apply to a single recv, not to the whole greeting, so a server that keeps
  // sending small pieces can take longer.
  timeval rt{8, 0}, wt{5, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
  ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
  std::string buf;
  char chunk[1024];
  while (true) {
    const ssize_t n = ::recv(*fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before any string is built, because an allocation in between may change it.
      const int err = errno;
      return std::unexpected("reading greeting: " +
                             std::string(err == EAGAIN || err == EWOULDBLOCK ? "timed out (8s)" : std::strerror(err)));
    }
    if (n == 0) return std::unexpected(std::string("connection closed before a greeting"));
    buf.append(chunk, static_cast<std::size_t>(n));
    // The whole buffer is decoded and split again after every read, since one chunk can end in the
    // middle of a character or a line.
    const std::string text = core::decode_utf8_lossy(buf);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
      // Only lines closed by CRLF are considered; an unfinished tail waits for the next read.
      const std::size_t crlf = text.find("\r\n", start);
      if (crlf == std::string::npos) break;
      lines.push_back(std::string_view(text).substr(start, crlf - start));
      start = crlf + 2;
    }
    std::optional<std::string> first;
    for (std::string_view l : lines) {
      // A reply line needs three digits and a fourth character, which is read below. Anything else
      // is passed over.
      if (l.size() < 4 || !std::isdigit(static_cast<unsigned char>(l[0])) ||
          !std::isdigit(static_cast<unsigned char>(l[1])) || !std::isdigit(static_cast<unsigned char>(l[2])))
        continue;
      if (!first) first = std::string(l);
      // A space after the code marks the last line of a reply and a hyphen a continuation. For
      // "220-hello" followed by "220 ready" the loop stops at the second line and returns the
      // first, "220-hello".
      if (l[3] == ' ') {
        std::string banner = *first;
        while (!banner.empty() && std::isspace(static_cast<unsigned char>(banner.back()))) banner.pop_back();
        (void)::send(*fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
        return banner;
      }
    }
    // Bounds the memory a peer can use up by sending text that never completes a greeting.
    if (buf.size() > 8192) return std::unexpected(std::string("greeting exceeded 8KB without terminating"));
  }
}

// The name must be passed in lower case, because only the received header names are lowered before
// the comparison.
bool has_header(const httpc::HttpResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (lower(k) == name) return true;
  return false;
}

Check check_config(const std::string& path, EnvMap& env) {
  // On failure env is left as the caller passed it. run_doctor passes an empty map, which is what
  // makes the later checks fall back to the defaults.
  auto text = util::read_small_file(path);
  if (!text)
    return {"config", Level::Warn,
            "cannot read " + path + " (" + text.error() +
                ") — it is 640 root:mirvak on fleet hosts, so run doctor as root to check the real configuration. "
                "Falling back to mirvakd's compiled-in defaults; every listener check below is about THOSE, not about "
                "what this host actually runs."};
  const core::env::EnvFile file = core::env::parse_env_file(*text);
  env.clear();
  for (auto& [k, v] : file.map()) env[k] = std::move(v);
  // What mirvakd itself would say of these settings at its start: names it
  // does not know (ignored, so their setting stays at its default), numbers
  // outside their range, and a value it refuses to start with; and lines the
  // service manager skips.
  std::vector<std::string> warnings, refusals;
  for (const core::env::EnvFileProblem& p : file.problems) {
    (p.fatal ? refusals : warnings).push_back("line " + std::to_string(p.line) + ": " + p.message);
  }
  // Counts the names mirvakd does not know, so they can be taken out of the number of settings: 12
  // entries with one unknown read as "11 settings, and 1 name mirvakd does not know".
  std::size_t unknown = 0;
  const core::env::Source src(file.map());
  for (const core::env::Issue& issue : core::env::check_environment(src, core::env::kMirvakd)) {
    // Fatal findings decide between Fail and Warn further down, so they are kept apart from the
    // warnings and not counted as unknown names.
    if (issue.fatal) {
      refusals.push_back(issue.message);
      continue;
    }
    std::string line = issue.message;
    // For an unknown name the message is prefixed with the name and its value, so that a
    // misspelling can be recognised in the row.
    if (!core::env::is_known_name(issue.name)) {
      ++unknown;
      line = issue.name + "=" + quorvel::quoted(issue.value) + ": " + issue.message;
    }
    warnings.push_back(std::move(line));
  }
  // What the start checks of the settings read together (the certificate
  // pair, the storage modes, the resolver...): mirvakd's own check, where
  // the program is on this host.
  // As root, on the installed layout, it runs as the server's user, who
  // reads the files the server reads (its certificate directory among them)
  // and nothing of root's.
  if (refusals.empty() && util::have("mirvakd")) {
    // Changing user takes root, the service account and setpriv, and is done only for a file under
    // /etc/quorvel/. If one of these is missing, the check runs as the caller and sees the files
    // the caller can read.
    const bool as_service = ::geteuid() == 0 && path.starts_with("/etc/quorvel/") &&
                            util::id_of(listener_owner::kServiceUser, "-u").has_value() && util::have("setpriv");
    const std::string user = listener_owner::kServiceUser;
    // The user name also serves as the group name, so a group of the same name must exist for
    // setpriv to start the program.
    auto o = as_service ? util::run_timeout(30, "setpriv",
                                            {"--reuid=" + user, "--regid=" + user, "--init-groups", "--", "mirvakd",
                                             "--check", "--env-file", path})
                        : util::run_timeout(30, "mirvakd", {"--check", "--env-file", path});
    // Only exit code 1 is taken as a refusal. A check that could not run, timed out or ended with
    // another code adds nothing to the row.
    if (o && o->code == 1) {
      std::string why(trim(o->stderr_text));
      // The program's wrapping is taken off, so that Error: "bad port" is listed as plain bad
      // port; the prefix is seven characters long.
      if (why.starts_with("Error: ")) why.erase(0, 7);
      if (why.size() >= 2 && why.front() == '"' && why.back() == '"') why = why.substr(1, why.size() - 2);
      if (!why.empty()) refusals.push_back(why);
    }
  }
  const std::string read =
      "read " + path + " (" + std::to_string(env.size() - unknown) + " settings" +
      (unknown ? ", and " + std::to_string(unknown) + " name" + (unknown == 1 ? "" : "s") + " mirvakd does not know" : "") +
      ")";
  // Refusals come before warnings, but both are listed, so a failing row does not hide the smaller
  // findings.
  if (!refusals.empty()) {
    std::string text = read + ", which mirvakd refuses to start with:\n  " + join(refusals, "\n  ");
    if (!warnings.empty()) text += "\nand:\n  " + join(warnings, "\n  ");
    return {"config", Level::Fail, text + "\n`mirvakd --check` says the same before a restart."};
  }
  if (!warnings.empty())
    return {"config", Level::Warn,
            read + ":\n  " + join(warnings, "\n  ") +
                "\nA name mirvakd does not know is ignored, so the setting meant stays at its default: fix the "
                "name and restart mirvakd (`mirvakd --check` first)."};
  return {"config", Level::Pass, read + "."};
}

Check check_unit() {
  auto o = util::run("systemctl", {"is-active", "mirvakd"});
  // Not being able to ask systemd says nothing about the server, which may be run another way, so
  // this is a warning and not a failure.
  if (!o)
    return {"mirvakd-unit", Level::Warn,
            "cannot ask systemd (" + o.error() +
                ") — if mirvakd runs some other way here, the listener checks below are the real signal."};
  // systemctl is-active exits with 0 when the unit is active; otherwise the state it prints, such
  // as "failed" or "inactive", is quoted in the row.
  if (o->code != 0)
    return {"mirvakd-unit", Level::Fail,
            "mirvakd.service is " + quorvel::quoted(trim(o->stdout_text)) +
                ". Look at `journalctl -u mirvakd -n 50` — the last lines usually name the refusal (a missing env "
                "file, a port already taken, FDB unreachable)."};
  return {"mirvakd-unit", Level::Pass, "mirvakd.service is active."};
}

// The store the environment file gives the server: a FoundationDB cluster
// when it names MIRVAK_FDB_CLUSTER_FILE, else the embedded one. None of the
// FoundationDB rows applies to the embedded store.
std::optional<std::string> embedded_store(const EnvMap& env) {
  // An empty value counts as unset. An empty result means a FoundationDB cluster is in use; a
  // filled one is the directory of the embedded store.
  if (const auto c = env.find("MIRVAK_FDB_CLUSTER_FILE"); c != env.end() && !c->second.empty()) return std::nullopt;
  const auto d = env.find("MIRVAK_DATA_DIR");
  return d == env.end() || d->second.empty() ? std::string("./var/data") : d->second;
}

Check check_fdb(const EnvMap& env) {
  // This comes before the look for fdbcli, so a host with the embedded store is not warned about a
  // tool it does not need.
  if (const auto dir = embedded_store(env))
    return {"foundationdb", Level::Pass,
            "not used: the environment file names no MIRVAK_FDB_CLUSTER_FILE, so the server keeps its data in its "
            "embedded store under " +
                *dir + " (no FoundationDB cluster to ask)."};
  if (!util::have("fdbcli"))
    return {"foundationdb", Level::Warn,
            "fdbcli is not installed on this host — cannot ask the cluster directly. On a frontend-only host that is "
            "normal; the listener and metrics checks below still exercise the database indirectly."};
  auto o = util::run_timeout(10, "fdbcli", {"--exec", "status minimal"});
  if (!o) return {"foundationdb", Level::Warn, "could not run fdbcli: " + o.error()};
  // Code 124 is treated as an expired time limit here and in the other checks that use
  // run_timeout, so it is tested before the general failure.
  if (o->code == 124)
    return {"foundationdb", Level::Fail,
            "fdbcli timed out — the cluster is not answering at all. That is what an uncreated database or an "
            "unreachable coordinator looks like; check /etc/foundationdb/fdb.cluster and `systemctl status "
            "foundationdb`."};
  // The second search is needed because "unavailable" contains "available": a message calling the
  // database unavailable would satisfy the first search alone.
  if (o->code == 0 && o->stdout_text.find("available") != std::string::npos &&
      o->stdout_text.find("unavailable") == std::string::npos)
    return {"foundationdb", Level::Pass, "fdbcli: " + std::string(trim(o->stdout_text))};
  return {"foundationdb", Level::Fail,
          "the database is NOT available: " + std::string(trim(o->stdout_text).empty() ? trim(o->stderr_text)
                                                                                        : trim(o->stdout_text)) +
              "\nMail cannot be accepted or read while this holds. `fdbcli --exec status` (without `minimal`) says "
              "why; disk-full is the recorded usual suspect on this platform."};
}

// Connects once to every configured address and sorts the results into answering, not answering
// and held by another user. One connection proves that a socket listens, not that mirvakd is
// behind it.
Check check_listeners(const std::map<std::string, std::string>& listeners) {
  std::vector<std::string> up, down, foreign;
  for (const auto& [name, addr] : listeners) {
    // The dialable form is used for the connection only; the rows show the address as configured,
    // so it can be found in the environment file.
    auto fd = util::dial_tcp(dialable(addr), 3);
    if (fd) {
      // The owner is looked up through the open connection, so the descriptor may be closed only
      // afterwards.
      if (auto owner = listener_owner::foreign_owner(*fd))
        foreign.push_back(name + "=" + addr + " is answered by a socket of " + *owner);
      ::close(*fd);
      up.push_back(name + "=" + addr);
    } else {
      down.push_back(name + "=" + addr + " (" + fd.error() + ")");
    }
  }
  // A port held by someone else is decided first: such a port accepts the connection and is also
  // in the list of answering ones, so the test for down listeners alone would let it pass.
  if (!foreign.empty())
    return {"listeners", Level::Fail,
            "another local user holds the server's port(s):\n  " + join(foreign, "\n  ") +
                "\nneither the server's user " + listener_owner::kServiceUser +
                " nor root's service manager (the server's socket units, mirvakd-*.socket). Whatever answers there is "
                "not mirvakd: find it with `ss -ltnpe`, stop it, then `systemctl restart mirvakd` (which starts the "
                "socket units that are down; those still up keep their ports)."};
  if (down.empty())
    return {"listeners", Level::Pass,
            "all " + std::to_string(up.size()) + " configured listeners answer: " + join(up, ", ") +
                " (a connect is taken by a socket the service manager holds even while mirvakd is down: the "
                "smtp-banner and jmap-auth rows show that the server itself answers)"};
  return {"listeners", Level::Fail,
          "configured listeners NOT answering:\n  " + join(down, "\n  ") + "\nanswering: " +
              (up.empty() ? std::string("none") : join(up, ", ")) +
              "\nA configured listener that is down means mirvakd failed to bind it (journalctl -u mirvakd) or "
              "something between doctor and the socket is filtering loopback, which would be novel."};
}

Check check_banner(const std::map<std::string, std::string>& listeners) {
  // at() throws when the key is missing. It relies on configured_listeners entering this variable
  // whether or not it is configured.
  const std::string addr = dialable(listeners.at("MIRVAK_SMTP_ADDR"));
  auto banner = read_banner(addr);
  if (!banner)
    return {"smtp-banner", Level::Fail,
            "no SMTP banner from " + addr + ": " + banner.error() + ". Inbound mail is down until this answers."};
  // read_banner returns the first line of any complete reply, so a server answering "554 no
  // service" gets this far and is told apart only by its code.
  if (banner->starts_with("220")) return {"smtp-banner", Level::Pass, addr + " greets: " + *banner};
  return {"smtp-banner", Level::Fail,
          addr + " answered " + quorvel::quoted(*banner) +
              " where an SMTP greeting starts \"220\". Something is listening there that is not a healthy MTA."};
}

Check check_jmap(const std::map<std::string, std::string>& listeners) {
  const std::string addr = dialable(listeners.at("MIRVAK_JMAP_ADDR"));
  // The request is well formed but carries no credentials, so a refusal is the healthy answer and
  // a success is the alarm.
  auto r = httpc::request(addr, "POST", "/jmap", {{"Content-Type", "application/json"}},
                          std::string(R"({"methodCalls":[["Core/echo",{},"0"]],"using":["urn:ietf:params:jmap:core"]})"));
  if (!r) return {"jmap-auth", Level::Fail, "JMAP endpoint " + addr + " unreachable: " + r.error()};
  if (r->status == 200)
    return {"jmap-auth", Level::Fail,
            "an UNAUTHENTICATED JMAP request answered 200. That is the shape of the 2026-08-05 cross-tenant breach "
            "(any caller could read any mailbox). Take the JMAP listener off any public path NOW and find out what "
            "build this is — this must not stay up."};
  if (r->status == 401) {
    // A 401 alone shows that authentication is enforced. The header decides only between Pass and
    // Warn, as it tells a client how to log in.
    if (has_header(*r, "www-authenticate"))
      return {"jmap-auth", Level::Pass,
              "an unauthenticated, well-formed JMAP request is refused with 401 and a WWW-Authenticate challenge — "
              "authentication is enforced."};
    return {"jmap-auth", Level::Warn,
            "401 as it should be, but with NO WWW-Authenticate header — auth is enforced, yet a client that wanted to "
            "prompt for credentials has nothing to act on."};
  }
  if (r->status == 422)
    return {"jmap-auth", Level::Warn,
            "the JMAP endpoint answered 422 to a request doctor believes is well-formed. Validation runs before auth "
            "here (recorded finding F4), so this proves the endpoint is reachable but NOT that auth holds — the "
            "request shape doctor sends may have drifted from the server's; worth a look rather than reassurance."};
  return {"jmap-auth", Level::Warn, "JMAP answered " + std::to_string(r->status) + " to the unauth probe — expected 401."};
}

// Adds its rows to the report itself because their number varies: one when the endpoint cannot be
// read, two when it can.
void check_metrics(const std::map<std::string, std::string>& listeners, report::Report& rep) {
  const std::string addr = dialable(listeners.at("MIRVAK_METRICS_ADDR"));
  auto r = httpc::request(addr, "GET", "/metrics", {}, std::nullopt);
  if (!r) {
    rep.checks.push_back({"metrics", Level::Warn,
                          "metrics endpoint " + addr + " unreachable (" + r.error() + ") — cannot read counters."});
    return;
  }
  if (r->status != 200) {
    rep.checks.push_back({"metrics", Level::Warn,
                          "metrics endpoint answered " + std::to_string(r->status) + " — cannot read counters."});
    return;
  }
  const std::string body = core::decode_utf8_lossy(r->body);
  const auto panics = parse_metric(body, "mirvak_parser_panics_total");
  // An absent counter and a counter of zero are kept apart: the first says nothing about panics
  // and only warns, the second passes.
  if (!panics)
    rep.checks.push_back({"parser-panics", Level::Warn,
                          "mirvak_parser_panics_total is absent from /metrics — an old build, or the wrong endpoint."});
  else if (*panics == 0)
    rep.checks.push_back({"parser-panics", Level::Pass, "mirvak_parser_panics_total is 0."});
  else
    rep.checks.push_back(
        {"parser-panics", Level::Fail,
         "mirvak_parser_panics_total is " + std::to_string(*panics) +
             " — hostile mail is exercising a live parser bug RIGHT NOW (the counter only moves when a message panics "
             "a parser and the panic is contained). The standing rule is to alert on any non-zero value; capture the "
             "offending traffic and treat it as an incident, not a statistic."});
  const auto accepted = parse_metric(body, "mirvak_messages_accepted_total");
  const auto delivered = parse_metric(body, "mirvak_messages_delivered_total");
  // Both counters must be present, but they need not agree; unequal numbers still pass, for the
  // reasons given in the row.
  if (accepted && delivered)
    rep.checks.push_back(
        {"counters", Level::Pass,
         "accepted=" + std::to_string(*accepted) + " delivered=" + std::to_string(*delivered) +
             " since this process started." + (*accepted == *delivered ? " (equal in this window)" : "") +
             "\nThey differ without loss: delivered counts one copy per local mailbox, and a submission to remote "
             "recipients only is accepted without one."});
  else
    rep.checks.push_back({"counters", Level::Warn,
                          "accepted/delivered counters absent from /metrics — an old build, or the wrong endpoint."});
}

Check check_tls(const EnvMap& env, const std::map<std::string, std::string>& listeners) {
  const auto it = listeners.find("MIRVAK_IMAPS_ADDR");
  // Only the implicit-TLS IMAP listener is probed. It is in the map only when configured, so its
  // absence here means there is nothing to connect to.
  if (it == listeners.end())
    return {"tls-cert", Level::Warn,
            "no MIRVAK_IMAPS_ADDR configured — no implicit-TLS listener to probe. If this host serves mail clients, "
            "that is itself worth fixing (RFC 8314: clients prefer implicit TLS)."};
  const std::string target = dialable(it->second);
  // MIRVAK_HELO wins over MIRVAK_HOSTNAME, and "localhost" is used when neither is present. The
  // name is given to the probe and quoted in the row when the certificate does not match it.
  std::string name = "localhost";
  if (auto h = env.find("MIRVAK_HELO"); h != env.end()) name = h->second;
  else if (auto n = env.find("MIRVAK_HOSTNAME"); n != env.end()) name = n->second;
  auto v = tlsprobe::probe(target, name);
  if (!v) return {"tls-cert", Level::Fail, "TLS probe of " + target + " failed: " + v.error()};
  const std::int64_t now = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)));
  // Being self-signed does not change the level; the remark is only appended to the rows about
  // expiry, name and remaining time.
  const std::string suffix = v->self_signed ? " The certificate is SELF-SIGNED — fine for a fresh install, but real "
                                              "clients will warn until a CA-issued certificate replaces it."
                                            : "";
  // The order of the tests decides which single finding is reported: not yet valid, then expired,
  // then a wrong name, and the remaining time last.
  if (now < v->not_before)
    return {"tls-cert", Level::Fail,
            "the certificate on " + target + " is NOT YET VALID (notBefore " +
                util::unix_to_civil_string(v->not_before) +
                "). Either the certificate is wrong or THIS HOST'S CLOCK is — check `timedatectl` before blaming the "
                "certificate."};
  const std::int64_t remaining = v->not_after - now;
  const std::string until = util::unix_to_civil_string(v->not_after);
  if (remaining <= 0)
    return {"tls-cert", Level::Fail,
            "the certificate on " + target + " EXPIRED at " + until +
                " — every TLS client is being refused or warned right now." + suffix};
  // The division drops the remainder: 100000 seconds count as 1 day, and anything under 86400 as 0
  // days.
  const std::int64_t days = remaining / 86400;
  // The name is tested before the remaining time, so a certificate for another name fails however
  // long it is valid.
  if (!v->name_matches)
    return {"tls-cert", Level::Fail,
            "the certificate on " + target + " is not issued to " + name +
                " (the name clients ask for) — every client that checks the name refuses it. Install a certificate "
                "for " +
                name + ", or correct MIRVAK_HELO / MIRVAK_HOSTNAME if the name is the wrong one." + suffix};
  // The limit is 14 times 86400 seconds. Exactly 14 days still passes; one second less is shown as
  // 13 days and fails.
  if (remaining >= 1209600)
    return {"tls-cert", Level::Pass,
            "certificate on " + target + " (SNI " + name + ") valid until " + until + " (" + std::to_string(days) +
                " days)." + suffix};
  return {"tls-cert", Level::Fail,
          "the certificate on " + target + " expires in " + std::to_string(days) + " day(s) (" + until +
              "). Inside 14 days means renewal is NOT happening on its own — find out why before it lapses "
              "(MIRVAK_ACME off? a renewal unit failing?)." +
              suffix};
}

Check check_backup(const EnvMap& env) {
  // With the embedded store the FoundationDB tools have nothing to report on, so the row ends here
  // before any of them is looked for.
  if (const auto dir = embedded_store(env))
    return {"backup", Level::Pass,
            "FoundationDB's backup does not apply: the server's store is the embedded one under " + *dir +
                ", which is backed up by copying that directory (docs/operations.md, Backup and restore); this row "
                "cannot see such a copy."};
  if (!util::have("fdbbackup"))
    return {"backup", Level::Warn,
            "no backup tooling on this host (fdbbackup not installed). If backups run from another host, this is "
            "fine; if nothing backs this cluster up, that is the finding."};
  auto o = util::run_timeout(20, "fdbbackup", {"status"});
  if (!o) return {"backup", Level::Warn, "could not run fdbbackup: " + o.error()};
  if (o->code == 124) return {"backup", Level::Warn, "fdbbackup status timed out."};
  if (o->code != 0) return {"backup", Level::Warn, "fdbbackup status failed: " + detail_of(*o)};
  // Exit code 0 only shows that the tool answered. Whether a backup is running is read from its
  // text.
  const BackupSummary s = summarize_backup_status(o->stdout_text);
  if (s.running) return {"backup", Level::Pass, "a continuous backup is running.\n" + s.summary};
  return {"backup", Level::Warn,
          "fdbbackup answered but reports NO running backup.\n" + s.summary +
              "\nA mail platform without a proven restore is not \"ready to be managed\" — `quorvel install` sets one "
              "up; if this host was installed another way, start one."};
}

Check check_domain_refs() {
  if (!util::have("mirvak-domain-reparent"))
    return {"domain-refs", Level::Pass,
            "not checked: mirvak-domain-reparent is not installed on this host. None of this system's packages ships "
            "it (it is a separate tool); where it is on the search path, this row runs its audit, which catches a "
            "domain silently re-keyed under the wrong tenant (no other probe here can see that)."};
  auto o = util::run_timeout(60, "mirvak-domain-reparent", {"audit", "--json"});
  if (!o) return {"domain-refs", Level::Warn, "could not run mirvak-domain-reparent: " + o.error()};
  if (o->code == 124)
    return {"domain-refs", Level::Warn,
            "mirvak-domain-reparent audit timed out after 60s — references were NOT checked. On a large cell run it "
            "by hand with a smaller --max."};
  // Codes 0 and 1 both lead on to the output, where the counts tell whether there are findings.
  // Any other code means the audit itself did not work.
  if (o->code != 0 && o->code != 1)
    return {"domain-refs", Level::Warn,
            "mirvak-domain-reparent audit failed, so references were NOT checked: " +
                first_line(trim(o->stderr_text).empty() ? o->stdout_text : o->stderr_text)};
  const std::string& out = o->stdout_text;
  const auto accounts = parse_audit_json(out, "accountsSeen");
  const auto domains = parse_audit_json(out, "domainsSeen");
  const auto dangling = parse_audit_json(out, "danglingCount");
  const auto cross = parse_audit_json(out, "crossTenantCount");
  // Three states are needed: true, false and not found. Only the first two are an answer; the
  // third makes the output count as unexpected.
  std::optional<bool> truncated;
  if (const std::size_t k = out.find("\"truncated\":"); k != std::string::npos) {
    // The key with its quotes and colon is 12 characters long, so the text starts right behind the
    // colon.
    std::string_view rest = std::string_view(out).substr(k + 12);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r'))
      rest.remove_prefix(1);
    if (rest.starts_with("true")) truncated = true;
    else if (rest.starts_with("false")) truncated = false;
  }
  // A missing count must not be read as zero, or output in another shape would pass as an audit
  // without findings.
  if (!accounts || !domains || !dangling || !cross || !truncated)
    return {"domain-refs", Level::Warn,
            "mirvak-domain-reparent audit did not answer in the expected shape, so account/domain references were "
            "NOT checked. Output: " +
                first_line(trim(out).empty() ? o->stderr_text : out)};
  // This count is left out of the test above: without it the audit is still accepted, and the note
  // is simply not made.
  const auto undecodable = parse_audit_json(out, "undecodable");
  const std::string summary =
      std::to_string(*accounts) + " account(s) across " + std::to_string(*domains) + " domain(s) checked";
  // Notes say how much of the platform the audit covered, problems say what it found. Either list
  // alone is enough for a warning.
  std::vector<std::string> notes, problems;
  if (*truncated)
    notes.push_back(
        "the walk stopped at its bound, so this covers only part of the platform — `mirvak-domain-reparent audit "
        "--max N` raises it");
  if (undecodable && *undecodable > 0)
    notes.push_back(std::to_string(*undecodable) + " stored row(s) did not decode and were not checked");
  if (*dangling > 0) problems.push_back(std::to_string(*dangling) + " account(s) name a domainId that does not exist");
  if (*cross > 0) problems.push_back(std::to_string(*cross) + " account(s) are in a different tenant from their domain");
  if (!problems.empty()) {
    std::string text = summary + ": " + join(problems, ", ") + ".";
    if (!notes.empty()) text += " Also: " + join(notes, "; ") + ".";
    text +=
        "\nMail is UNAFFECTED — delivery is keyed by (tenant, canonical address) and the domain uuid is in no storage "
        "key; what is wrong is every tenant-scoped admin view of these accounts. This is what a domain silently "
        "re-keyed under the wrong tenant leaves behind. Run `mirvak-domain-reparent audit` for the addresses, then "
        "`mirvak-domain-reparent --domain <name> --to-tenant <tenant>` to repair.";
    return {"domain-refs", Level::Warn, text};
  }
  // Finding nothing in a partial walk does not prove the rest, so notes without problems still
  // warn.
  if (!notes.empty())
    return {"domain-refs", Level::Warn, summary + ", and nothing wrong was found — BUT " + join(notes, "; ") + "."};
  return {"domain-refs", Level::Pass, summary + "; every account's domain reference resolves, in its own tenant."};
}

}  // namespace

// Problems met while reading the text are dropped here; check_config calls the core parser
// directly because it reports them.
EnvMap parse_env_file(std::string_view text) {
  EnvMap env;
  for (auto& [k, v] : core::env::parse_env_file(text).map()) env[k] = std::move(v);
  return env;
}

std::string dialable(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(addr);
  const std::string_view host = addr.substr(0, colon);
  if (host == "0.0.0.0" || host == "*" || host == "::" || host == "[::]")
    return "127.0.0.1:" + std::string(addr.substr(colon + 1));
  return std::string(addr);
}

std::map<std::string, std::string> configured_listeners(const EnvMap& env) {
  std::map<std::string, std::string> out;
  // These four keys are in the result whatever the file says, which the checks that read them with
  // at() depend on. An empty value counts as unset and gets the default.
  const std::pair<std::string_view, std::string_view> always[] = {{"MIRVAK_SMTP_ADDR", "127.0.0.1:2525"},
                                                                  {"MIRVAK_IMAP_ADDR", "127.0.0.1:1143"},
                                                                  {"MIRVAK_JMAP_ADDR", "127.0.0.1:8080"},
                                                                  {"MIRVAK_METRICS_ADDR", "127.0.0.1:9464"}};
  for (const auto& [key, def] : always) {
    const auto it = env.find(std::string(key));
    out[std::string(key)] = it != env.end() && !it->second.empty() ? it->second : std::string(def);
  }
  // An optional listener is left out when unset, so the other checks can take its presence in the
  // map as meaning that it was configured.
  for (std::string_view key : kOptionalListeners) {
    const auto it = env.find(std::string(key));
    if (it != env.end() && !it->second.empty()) out[std::string(key)] = it->second;
  }
  return out;
}

std::string socket_unit_name(std::string_view variable) {
  std::string_view v = variable;
  if (v.starts_with("MIRVAK_")) v.remove_prefix(7);
  if (v.ends_with("_ADDR")) v.remove_suffix(5);
  // The rest of the name is lowered and its underscores become hyphens:
  // MIRVAK_MANAGESIEVE_TLS_ADDR gives mirvakd-managesieve-tls.socket.
  std::string name = "mirvakd-";
  for (char c : v) name += c == '_' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name + ".socket";
}

// Lists the listeners that should have a socket unit, in the order of the table. A variable that
// is unset, or whose value is not a literal IP address with a port, gets none.
std::vector<ListenUnit> listen_units(const EnvMap& env) {
  static constexpr const char* kVariables[] = {
      "MIRVAK_SMTP_ADDR",        "MIRVAK_SUBMISSION_ADDR",      "MIRVAK_SUBMISSIONS_ADDR", "MIRVAK_IMAP_ADDR",
      "MIRVAK_IMAPS_ADDR",       "MIRVAK_POP3_ADDR",            "MIRVAK_POP3S_ADDR",       "MIRVAK_MANAGESIEVE_ADDR",
      "MIRVAK_MANAGESIEVE_TLS_ADDR", "MIRVAK_JMAP_ADDR",        "MIRVAK_HTTPS_ADDR",       "MIRVAK_METRICS_ADDR",
      "MIRVAK_LINK_ADDR",        "MIRVAK_LINK_TLS_ADDR",        "MIRVAK_CELL_FEED_ADDR",   "MIRVAK_ZONE_FEED_ADDR",
  };
  const auto numeric = [](const std::string& a) {
    const std::size_t colon = a.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = a.substr(0, colon), port = a.substr(colon + 1);
    const auto n = util::parse_unsigned(port, 65535);
    if (!n || *n == 0) return false;
    // Sixteen bytes hold an IPv6 address, the larger of the two forms. Only the return value of
    // inet_pton is used.
    unsigned char buf[16];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
    return inet_pton(AF_INET, host.c_str(), buf) == 1;
  };
  std::vector<ListenUnit> out;
  // Two variables with the same address text share one socket, so only the first in table order
  // gets a unit; two units could not both bind the port.
  for (const char* variable : kVariables)
    if (const auto it = env.find(variable);
        it != env.end() && numeric(it->second) &&
        std::none_of(out.begin(), out.end(), [&](const ListenUnit& u) { return u.address == it->second; }))
      out.push_back({variable, socket_unit_name(variable), it->second});
  return out;
}

std::vector<std::string> listen_addresses(const EnvMap& env) {
  std::vector<std::string> out;
  for (const ListenUnit& u : listen_units(env)) out.push_back(u.address);
  return out;
}

std::map<std::string, std::string> installed_socket_units(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With the error code forms nothing is thrown: a missing directory gives an empty map, and an
  // error part way ends the walk with the units read so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != "mirvakd.socket" && !(name.starts_with("mirvakd-") && name.ends_with(".socket"))) continue;
    std::error_code e;
    // symlink_status does not follow links, so a unit masked by a link to /dev/null is not taken
    // for an installed one.
    if (it->symlink_status(e).type() != std::filesystem::file_type::regular) continue;
    if (auto text = util::read_small_file(it->path().string())) out.emplace(name, *text);
  }
  return out;
}

std::vector<std::string> socket_unit_addresses(std::string_view unit_text) {
  std::vector<std::string> out;
  for (std::string_view line : report::split_lines(unit_text)) {
    line = trim(line);
    // The key with its equals sign is 13 characters long. Repeated lines give one entry apiece in
    // file order, so a unit holding several addresses is returned in full.
    if (line.starts_with("ListenStream=")) out.emplace_back(trim(line.substr(13)));
  }
  return out;
}

// Compares in both directions, since either side can have what the other lacks: first the
// listeners without a matching unit, then the unit addresses no listener wants.
Check compare_socket_units(const std::map<std::string, std::string>& units, const EnvMap& env) {
  const std::vector<ListenUnit> wanted = listen_units(env);
  // One unit holding every address (an earlier install's, or the cell play's): the same addresses pass.
  if (units.size() == 1 && units.begin()->first == "mirvakd.socket") {
    std::vector<std::string> held = socket_unit_addresses(units.begin()->second), want = listen_addresses(env);
    // Both lists are sorted because the order of lines in the unit need not be that of the
    // variables. If they differ, the comparison per unit below goes on and reports the details.
    std::sort(held.begin(), held.end());
    std::sort(want.begin(), want.end());
    if (held == want)
      return {"socket-unit", Level::Pass,
              "mirvakd.socket holds the " + std::to_string(held.size()) +
                  " listen address(es) of the environment file (one unit for all of them: a re-run of `quorvel "
                  "install` moves each to a unit of its own, freeing every port once)."};
  }
  std::vector<std::string> unheld, unused, restart, stale;
  for (const ListenUnit& w : wanted) {
    const auto it = units.find(w.unit);
    const std::vector<std::string> held = it == units.end() ? std::vector<std::string>{} : socket_unit_addresses(it->second);
    // The unit must hold exactly this one address, compared as text. A missing unit gives an empty
    // list, and a second address beside the right one also counts as a mismatch.
    if (held != std::vector<std::string>{w.address}) {
      unheld.push_back(w.address + " (" + w.variable + ", " + w.unit + ")");
      restart.push_back(w.unit);
    }
  }
  std::size_t held_count = 0;
  for (const auto& [name, text] : units) {
    const auto want = std::find_if(wanted.begin(), wanted.end(), [&](const ListenUnit& w) { return w.unit == name; });
    for (const std::string& a : socket_unit_addresses(text)) {
      ++held_count;
      if (want == wanted.end() || want->address != a) unused.push_back(a + " (" + name + ")");
    }
    // A unit that belongs to no wanted listener would have to be removed, not edited, which rules
    // out the advice on editing by hand below.
    if (want == wanted.end()) stale.push_back(name);
  }
  if (unheld.empty() && unused.empty())
    return {"socket-unit", Level::Pass,
            "the server's socket units hold the " + std::to_string(held_count) +
                " listen address(es) of the environment file, one unit per listener."};
  std::string detail = "the server's socket units and the environment file disagree:";
  if (!unheld.empty())
    detail += "\n  not held by its socket unit (mirvakd binds them itself, and another local user can take such a "
              "port while it restarts): " + join(unheld, ", ");
  if (!unused.empty())
    detail += "\n  held by a socket unit but no listener's (its connections wait for a server that never "
              "answers them): " + join(unused, ", ");
  detail += "\nRe-run `quorvel install --plan <plan> --yes`: it rewrites the socket units from the environment file, "
            "restarts only those whose address changed (every other port stays held) and the server on them";
  // Editing by hand is offered only when units and listeners match one to one by name, so that
  // changing addresses is enough and no unit has to be added or removed.
  if (!restart.empty() && stale.empty() && units.size() == wanted.size())
    detail += " (or edit their ListenStream= lines, then: systemctl daemon-reload; systemctl restart " +
              join(restart, " ") + "; systemctl start mirvakd; only those ports are free for a moment)";
  detail += ". Then run `quorvel doctor` again: its listeners row names anyone who took a freed port.";
  return {"socket-unit", Level::Warn, detail};
}

std::optional<std::uint64_t> parse_metric(std::string_view text, std::string_view name) {
  for (std::string_view line : report::split_lines(text)) {
    // The line must be longer than the name, which guarantees a character to look at below.
    // Comment lines starting with '#' are skipped.
    if (line.empty() || line.front() == '#' || line.size() <= name.size() || !line.starts_with(name)) continue;
    std::string_view rest = line.substr(name.size());
    // Labels are skipped up to the first closing brace. The first usable sample is returned, so
    // several label sets are not added up.
    if (rest.front() == '{') {
      const std::size_t close = rest.find('}');
      if (close == std::string_view::npos) continue;
      rest = rest.substr(close + 1);
    } else if (rest.front() != ' ' && rest.front() != '\t') {
      // Another metric whose name merely begins the same is passed over: for "a_total" the line
      // "a_total_x 5" continues with '_' and does not match.
      continue;
    }
    const std::string v(trim(rest));
    if (v.empty()) continue;
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(v.c_str(), &end);
    // The rest of the line must be one number and nothing else, so a sample followed by a
    // timestamp is skipped.
    if (end != v.c_str() + v.size()) continue;
    // Values that make no sense as a count, negative ones and NaN, become 0. Fractions above 0 are
    // cut by the conversion below, so 2.7 gives 2.
    if (std::isnan(d) || d <= 0) return 0;
    // The constant is 2 to the power 64, the first double too large for the result. Converting it
    // or infinity would be undefined, so the largest value is returned.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

BackupSummary summarize_backup_status(std::string_view text) {
  BackupSummary s;
  const std::string all = lower(text);
  // Any one of the four phrases counts as running, unless the text also says that there were no
  // previous backups.
  s.running = (all.find("is restorable") != std::string::npos || all.find("has been started") != std::string::npos ||
               all.find("is in progress") != std::string::npos || all.find("continuing to") != std::string::npos) &&
              all.find("no previous backups") == std::string::npos;
  std::vector<std::string> picked;
  for (std::string_view raw : report::split_lines(text)) {
    const std::string_view line = trim(raw);
    if (line.empty()) continue;
    const std::string l = lower(line);
    for (std::string_view word : {"backup", "restorable", "snapshot", "error", "last complete log"})
      if (l.find(word) != std::string::npos) {
        picked.emplace_back(line);
        break;
      }
    // The summary is cut at eight lines, so a long status does not fill the report.
    if (picked.size() == 8) break;
  }
  s.summary = join(picked, "\n");
  return s;
}

// Leading blank lines are skipped so that the row quotes something useful; text without any
// visible line gives an empty string.
std::string first_line(std::string_view text) {
  for (std::string_view line : report::split_lines(text))
    if (!trim(line).empty()) return std::string(trim(line));
  return {};
}

std::optional<std::uint64_t> parse_audit_json(std::string_view text, std::string_view key) {
  // This is a plain text search and not a JSON parse. It takes the first occurrence of the key at
  // any depth and expects the digits directly behind the colon: for "domainsSeen":12 it returns
  // 12.
  const std::string needle = "\"" + std::string(key) + "\":";
  const std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + needle.size());
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  // A value that does not start with a digit, such as a string or a negative number, is treated
  // like a missing key.
  if (n == 0) return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(rest.data(), rest.data() + n, v);
  // The range holds nothing but digits, so overflow is the only way to fail. The largest value is
  // returned so that a huge count still reads as above zero.
  if (r.ec != std::errc()) return std::numeric_limits<std::uint64_t>::max();
  return v;
}

// A warning when the plain-HTTP listener is off loopback.
std::optional<Check> check_http_plain(const std::map<std::string, std::string>& listeners) {
  const std::string& addr = listeners.at("MIRVAK_JMAP_ADDR");
  // Without a colon rfind returns npos and the whole text is kept as the host.
  std::string host = addr.substr(0, addr.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.starts_with("127.") || host == "::1" || host == "localhost") return std::nullopt;
  return Check{"http-plain", Level::Warn,
               "MIRVAK_JMAP_ADDR=" + addr +
                   " is off loopback: that listener is plain HTTP, so clients on other hosts would send their "
                   "passwords there in clear text; mirvakd refuses every password, client secret and token sent "
                   "to it from another host. Give them HTTPS (MIRVAK_HTTPS_ADDR), or put the listener back on "
                   "127.0.0.1 behind a TLS proxy on this machine."};
}

report::Report run_doctor(const std::string& env_path) {
  report::Report rep;
  rep.fail_label = "FAIL";
  EnvMap env;
  // This must run before the other checks that take env, since it is what fills the map.
  rep.checks.push_back(check_config(env_path, env));
  rep.checks.push_back(check_unit());
  // With an empty map no listener would be wanted, and the addresses of the installed units would
  // be reported as nobody's. The row is also left out when no socket unit is installed.
  if (!env.empty())
    if (auto units = installed_socket_units(kUnitDir); !units.empty()) rep.checks.push_back(compare_socket_units(units, env));
  rep.checks.push_back(check_fdb(env));
  // The table is built once and shared, so the listener, banner, JMAP, metrics and TLS rows all
  // speak of the same addresses.
  const auto listeners = configured_listeners(env);
  rep.checks.push_back(check_listeners(listeners));
  rep.checks.push_back(check_banner(listeners));
  rep.checks.push_back(check_jmap(listeners));
  if (auto plain = check_http_plain(listeners)) rep.checks.push_back(std::move(*plain));
  check_metrics(listeners, rep);
  rep.checks.push_back(check_tls(env, listeners));
  rep.checks.push_back(check_backup(env));
  rep.checks.push_back(check_domain_refs());
  return rep;
}

}  // namespace mirvak::quorvel::doctor
