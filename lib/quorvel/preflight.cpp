/*
 * Judges whether a host can take the mail server install and turns each question into one Check
 * row: a name, a Pass, Warn or Fail level, and a text for the operator. Most checks run a small
 * command through a Runner, so the same code serves a local or a remote host, then pick fields out
 * of the text output with the helpers at the top. check_root and check_fdb_client take no Runner
 * and look at the machine this process runs on. checks_for collects the rows a CheckScope asks
 * for, and run_preflight builds the full local report. A failed check does not stop the later
 * ones.
 */
#include "quorvel/preflight.hpp"

#include "quorvel/built_for.hpp"

#include "quorvel/text.hpp"
#include "quorvel/util.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fmt/format.h>

namespace mirvak::quorvel::preflight {

using report::Check;
using report::Level;

namespace {

constexpr std::string_view kFdbDownloads = "https://github.com/apple/foundationdb/releases";

// The public mail exchangers the outbound port 25 probe dials by default:
// two of one provider, then one of another.
const std::vector<ProbeTarget>& default_targets() {
  // Built on the first call and handed out by reference after that. The order counts:
  // check_outbound_25 dials from the top and stops at the first target that answers.
  static const std::vector<ProbeTarget> t = {
      {"gmail-smtp-in.l.google.com", 25},
      {"alt1.gmail-smtp-in.l.google.com", 25},
      {"mx1.mail.icloud.com", 25},
  };
  return t;
}

// Splits on runs of whitespace, so leading, trailing and repeated blanks give no empty words: "a
// b\n" yields a and b, and blank input yields an empty list. The results are views into s, so the
// text behind s must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    // After trailing blanks the scan ends with start == i, and without this test an empty word
    // would be added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Picks the text to show for a failed command: stderr when it says anything, otherwise stdout,
// since some tools explain themselves there. The copy into a std::string lets the result outlive
// o.
std::string detail_of(const util::CmdOutput& o) {
  const std::string_view e = trim(o.stderr_text);
  return std::string(e.empty() ? trim(o.stdout_text) : e);
}

// Formats ports for messages: {25, 143} becomes "[25, 143]" and an empty list becomes "[]".
std::string bracket_list(const std::vector<std::uint16_t>& ports) {
  std::string s = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(ports[i]);
  }
  return s + "]";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s += sep;
    s += parts[i];
  }
  return s;
}

// Folds ASCII letters by hand, so the result does not depend on the process locale; other bytes
// pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Removes every leading and trailing c, not just one pair, and leaves any inside the text alone.
// Text made only of c ends up empty.
std::string strip_chars(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

std::string gib(double g) { return fmt::format("{:.1f}", g); }

// Admits ASCII letters, digits, '-' and '.' and nothing else. check_outbound_25 pastes the host
// into a bash command line, so adding a character here also widens what can reach that shell. 253
// is the longest DNS name in text form.
bool host_word_ok(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '-' || h.front() == '.') return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Tests the character set and asks for at least one colon, which tells an IPv6 address from a
// plain word such as "cafe". The dot is allowed for forms that end in an IPv4 address, such as
// ::ffff:192.0.2.1.
bool ipv6_ok(std::string_view h) {
  if (h.size() < 2 || h.find(':') == std::string_view::npos) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}

bool ipv4_ok(std::string_view h) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = h.find('.', start);
    const std::string_view p = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    // The test above left one to three digits, so stoi can neither throw nor overflow.
    if (std::stoi(std::string(p)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// HOST, HOST:PORT, a bare IPv6 address, [V6] or [V6]:PORT. ip_only: the host
// must be an IP address.
std::expected<ProbeTarget, std::string> parse_target(std::string_view entry, bool ip_only, std::uint16_t default_port) {
  ProbeTarget t;
  // Stays in force unless the entry carries a port of its own: 25 for probe targets, 53 for the
  // DNS server.
  t.port = default_port;
  std::string_view host = entry, port;
  bool has_port = false;
  bool v6 = false;
  if (entry.starts_with("[")) {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::unexpected(quorvel::quoted(entry) + " has no closing \"]\"");
    // The brackets are dropped here and not stored in t.host. For "[::1]:53" the bracket closes at
    // index 4, so host is "::1" and rest is ":53".
    host = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return std::unexpected(quorvel::quoted(entry) + " has text after \"]\"");
      port = rest.substr(1);
      has_port = true;
    }
    // A bracketed host has to pass the IPv6 test, so "[mx.example.org]" is refused.
    v6 = true;
  } else {
    // The number of colons settles the form of an entry without brackets: none is a bare host, one
    // separates host and port, two or more can only be an IPv6 address. "2001:db8::1" is therefore
    // taken whole and keeps the default port; to give it a port the brackets are needed.
    const std::size_t colons = static_cast<std::size_t>(std::count(entry.begin(), entry.end(), ':'));
    if (colons == 1) {
      const std::size_t colon = entry.find(':');
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
      has_port = true;
    } else if (colons >= 2) {
      v6 = true;
    }
  }
  // v6 is tested first because ip_only accepts both address families; it only narrows the
  // remaining case from host names to IPv4.
  const bool host_ok = v6 ? ipv6_ok(host) : (ip_only ? ipv4_ok(host) : host_word_ok(host));
  if (!host_ok)
    return std::unexpected(quorvel::quoted(entry) +
                           (ip_only ? " is not an IP address" : " is not a host name or IP address"));
  if (has_port) {
    // The 65535 limit makes the narrowing cast below lossless. Port 0 is refused on its own
    // because it cannot be dialled.
    auto p = util::parse_unsigned(port, 65535);
    if (!p || *p == 0) return std::unexpected(quorvel::quoted(entry) + " does not end in a port from 1 to 65535");
    t.port = static_cast<std::uint16_t>(*p);
  }
  t.host = std::string(host);
  return t;
}

bool private_v4(std::string_view s) {
  std::vector<unsigned> oct;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view p = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (auto v = util::parse_unsigned(p, 255)) oct.push_back(static_cast<unsigned>(*v));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (oct.size() != 4) return false;
  return oct[0] == 10 || oct[0] == 127 || (oct[0] == 100 && oct[1] >= 64 && oct[1] <= 127) ||
         (oct[0] == 169 && oct[1] == 254) || (oct[0] == 172 && oct[1] >= 16 && oct[1] <= 31) ||
         (oct[0] == 192 && oct[1] == 168);
}

// Recognises a reverse name a provider derived from the address s, by finding all four octets as
// digit runs in the name p. The order does not matter, since providers also write the octets
// reversed.
bool generic_ptr(std::string_view s, std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return false;
  // Turning every non-digit into a blank lets words() cut out the digit runs:
  // "203-0-113-7.static.example.net" gives 203, 0, 113 and 7, which matches 203.0.113.7. The runs
  // are views into digits, so digits must stay alive and unchanged until the comparison is done.
  std::string digits(p);
  for (char& c : digits)
    if (c < '0' || c > '9') c = ' ';
  const auto runs = words(digits);
  // Most hand-chosen names, such as mail.example.org, stop here because they hold fewer than four
  // numbers.
  if (runs.size() < 4) return false;
  return std::all_of(parts.begin(), parts.end(),
                     [&](std::string_view part) { return std::find(runs.begin(), runs.end(), part) != runs.end(); });
}

// An address that `ip route get` printed: only the characters of an IP address.
bool address_chars_ok(std::string_view s) {
  // check_ptr passes this text on to dig and getent as an argument of its own, so it must not be
  // empty or start with '-', which they would read as an option.
  return !s.empty() && s.front() != '-' && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
  });
}

// Reads the effective uid from the text of /proc/self/status. decided reports whether a usable Uid
// line was found, separately from the result: a line whose number does not parse still sets it,
// and check_root then reports failure and does not ask `id`.
std::optional<std::uint32_t> effective_uid(std::string_view status, bool& decided) {
  decided = false;
  for (std::string_view line : report::split_lines(status)) {
    if (!line.starts_with("Uid:")) continue;
    // The line lists the real, effective, saved and filesystem uid in that order, so index 1 is
    // the effective one. "Uid: 1000 0 0 0" yields 0, which is root for the purpose of the install.
    const auto f = words(line.substr(4));
    if (f.size() < 2) continue;
    decided = true;
    auto v = util::parse_unsigned(f[1], 0xFFFFFFFFu);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  }
  return std::nullopt;
}

}  // namespace

// The ports run_preflight hands to check_ports. A port the installed services open but that is
// absent here is not tested for a collision there. The reference stays valid for the whole run.
const std::vector<std::uint16_t>& solo_ports() {
  static const std::vector<std::uint16_t> p = {25, 143, 465, 587, 993, 995, 1110, 4190, 8080, 8081, 9000, 9464};
  return p;
}

// Returns stdout on exit code 0 and folds the two kinds of failure into one error text: the runner
// could not run the command, or the command ran and exited with another code. Checks that must
// tell these apart, such as check_sudo, call r.run directly.
std::expected<std::string, std::string> run_ok_r(const runner::Runner& r, const std::string& program,
                                                 const util::Args& args) {
  auto o = r.run(program, args);
  if (!o) return std::unexpected(o.error());
  if (o->code == 0) return o->stdout_text;
  // Joined for the message alone; the command above received args as separate items, so the
  // missing quoting here has no effect on what runs.
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  return std::unexpected("`" + program + " " + joined + "` exited " + std::to_string(o->code) + ": " + detail_of(*o));
}

// `command -v` is built into the shell, hence the sh wrapper. program becomes part of the script
// text, so it has to be a plain command name, such as ss and dig here. A runner that fails counts
// as "not there", which sends the caller to its fallback.
bool have_r(const runner::Runner& r, std::string_view program) {
  auto o = r.run("sh", {"-c", "command -v " + std::string(program) + " >/dev/null 2>&1"});
  return o && o->code == 0;
}

namespace {

// "Ubuntu 22.04/24.04", and the release these packages are built for when
// the build knows it and it is not one of those.
std::string supported_text() {
  const std::string id = kBuiltForId, version = kBuiltForVersion;
  if (id.empty() || version.empty() ||
      (id == "ubuntu" && (version.starts_with("22.04") || version.starts_with("24.04"))))
    return "Ubuntu 22.04/24.04";
  return "Ubuntu 22.04/24.04 and " + id + " " + version + " (the release these packages are built for)";
}

}  // namespace

// Passes two Ubuntu releases by version prefix and the build's own release by exact match;
// everything else, including an unreadable or incomplete os-release file, is a Fail and never a
// Warn.
Check check_os(const runner::Runner& r) {
  auto text = run_ok_r(r, "cat", {"/etc/os-release"});
  if (!text)
    return {"os", Level::Fail,
            "cannot read /etc/os-release (" + text.error() + ").\nQuorvel installs onto " + supported_text() +
                ". If this is not a Linux host, point the installer at one that is."};
  std::optional<std::string> id, version;
  for (std::string_view raw : report::split_lines(*text)) {
    const std::string_view line = trim(raw);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    // Values may be bare, double-quoted or single-quoted, so both quote characters are stripped,
    // then the case is folded to compare with "ubuntu". VERSION_ID="24.04" becomes 24.04. If a key
    // appears twice, the later line wins.
    const std::string value = lower(strip_chars(strip_chars(trim(line.substr(eq + 1)), '"'), '\''));
    if (key == "ID") id = value;
    else if (key == "VERSION_ID") version = value;
  }
  if (!id || !version)
    return {"os", Level::Fail,
            "/etc/os-release exists but carries no ID/VERSION_ID — cannot tell what this host runs. Only " +
                supported_text() + " is supported."};
  if (*id == "ubuntu" && (version->starts_with("22.04") || version->starts_with("24.04")))
    return {"os", Level::Pass, "Ubuntu " + *version + " — the tested platform."};
  // The packages name this release's libraries, and it is where they are
  // built and tested.
  if (*kBuiltForId != '\0' && *kBuiltForVersion != '\0' && *id == kBuiltForId && *version == kBuiltForVersion)
    return {"os", Level::Pass, *id + " " + *version + " — the release these packages are built and tested on."};
  return {"os", Level::Fail,
          "this is " + *id + " " + *version + "; only " + supported_text() +
              " is supported.\nThis is a scope decision, not a technical wall: every hour of experience behind this "
              "installer is on those releases, and an installer that has never been run on your distribution would "
              "be guessing with root. Other distributions arrive when they can be tested."};
}

// Trusts /proc/self/status first and asks `id -u` when that file is missing or has no usable Uid
// line. uid stays empty if both give nothing, and that is reported as a failure of its own, not as
// "not root".
Check check_root() {
  std::optional<std::uint32_t> uid;
  bool decided = false;
  if (auto status = util::read_file("/proc/self/status")) uid = effective_uid(*status, decided);
  if (!decided) {
    if (auto out = util::run_ok("id", {"-u"})) {
      if (auto v = util::parse_unsigned(trim(*out), 0xFFFFFFFFu)) uid = static_cast<std::uint32_t>(*v);
    }
  }
  if (!uid)
    return {"root", Level::Fail,
            "could not determine the effective uid (no /proc/self/status and `id -u` unavailable). Re-run as root: "
            "sudo quorvel install ..."};
  if (*uid == 0) return {"root", Level::Pass, "running as root."};
  return {"root", Level::Fail,
          "running as uid " + std::to_string(*uid) +
              ", not root.\nThe install writes /etc, creates a system user and manages systemd units. Re-run with: "
              "sudo quorvel install ..."};
}

// This directory exists when systemd is the running init, so the test also catches a container
// that has the systemd package installed but was started with something else.
Check check_systemd(const runner::Runner& r) {
  auto o = r.run("sh", {"-c", "[ -d /run/systemd/system ]"});
  if (o && o->code == 0) return {"systemd", Level::Pass, "systemd is PID 1 (/run/systemd/system present)."};
  return {"systemd", Level::Fail,
          "no systemd — /run/systemd/system is absent. This looks like a container; Quorvel installs onto a host. "
          "Every service here (FoundationDB, MinIO, mirvakd, the backup agent) is a systemd unit, and a mail server "
          "additionally wants a stable public IP with a PTR record, which containers rarely have. Install on the VM "
          "or bare host itself."};
}

// Reads MemTotal through the runner, so a remote host is measured and not this one. Unknown memory
// is a Warn, because not being able to read it says nothing about how much there is.
Check check_memory(const runner::Runner& r) {
  std::optional<std::uint64_t> kib;
  if (auto text = run_ok_r(r, "cat", {"/proc/meminfo"})) {
    for (std::string_view line : report::split_lines(*text)) {
      if (line.size() <= 8 || !line.starts_with("MemTotal:")) continue;
      // "MemTotal:" is nine characters long. "MemTotal:  4028440 kB" is reduced to 4028440 by
      // cutting the label, the blanks and the unit.
      std::string_view rest = trim(line.substr(9));
      while (rest.ends_with(" kB")) rest.remove_suffix(3);
      if (auto v = util::parse_unsigned(trim(rest), UINT64_MAX)) kib = *v;
      break;
    }
  }
  if (!kib) return {"memory", Level::Warn, "could not read MemTotal from /proc/meminfo."};
  // The kernel's kB here are units of 1024 bytes, so dividing by 1024 * 1024 gives GiB: 4028440
  // comes to about 3.84, which is shown as 3.8 and lands in the Warn range.
  const double g = static_cast<double>(*kib) / 1048576.0;
  const std::string w =
      "FoundationDB keeps its working set in page cache and its processes have their own memory floors; MinIO and "
      "mirvakd sit beside it. The measured finding on this platform: once the dataset outgrows what memory can "
      "cache, storage falls behind and never catches up.";
  // Both limits are exclusive: exactly 2 GiB is no longer a Fail and exactly 4 GiB passes.
  if (g < 2)
    return {"memory", Level::Fail,
            gib(g) + " GiB RAM — below the 2 GiB floor for running FDB + MinIO + mirvakd on one box. " + w};
  if (g < 4)
    return {"memory", Level::Warn,
            gib(g) + " GiB RAM — it will run, but 4+ GiB is the comfortable floor for a mail host. " + w};
  return {"memory", Level::Pass, gib(g) + " GiB RAM."};
}

// Measures the free space that path will have, even before it exists. The directory really
// measured is named in the message, since it may be a parent of the one asked for.
Check check_disk(const runner::Runner& r, const std::string& path) {
  // The data directory is normally created by the install, and df fails on a missing path, so the
  // script climbs to the nearest existing parent: with /var/lib/a/b absent it measures /var/lib.
  // The `&&` prints the PROBE line only after df has succeeded, and keeps df's failure as the exit
  // code.
  const std::string script = "p=" + runner::shell_quote(path) +
                             "; while [ ! -e \"$p\" ] && [ \"$p\" != / ]; do p=$(dirname \"$p\"); done; df -B1 "
                             "--output=avail \"$p\" && printf 'PROBE:%s\\n' \"$p\"";
  auto out = run_ok_r(r, "sh", {"-c", script});
  if (!out) return {"disk", Level::Warn, "could not measure free space (" + out.error() + ")."};
  const auto lines = report::split_lines(*out);
  // Falls back to the requested path if the PROBE line is missing, so the messages below still
  // name a place.
  std::string measured = path;
  for (std::string_view l : lines)
    if (l.starts_with("PROBE:")) {
      measured = std::string(l.substr(6));
      break;
    }
  std::optional<std::uint64_t> bytes;
  // df prints its column heading first, which puts the number on the second line and the PROBE
  // line after it.
  if (lines.size() >= 2)
    if (auto v = util::parse_unsigned(trim(lines[1]), UINT64_MAX)) bytes = *v;
  if (!bytes) return {"disk", Level::Warn, "could not parse free space under " + measured + " from df."};
  // -B1 made df count in bytes, hence the division by 1024 cubed: 16106127360 bytes are 15.0 GiB,
  // enough to install but below the 20 GiB where the warning ends.
  const double g = static_cast<double>(*bytes) / 1073741824.0;
  const std::string w =
      "a full disk has taken this platform's edge down twice — FoundationDB stops accepting writes without free "
      "headroom and does not recover on its own at high fill, and mail + backups only grow.";
  if (g < 5)
    return {"disk", Level::Fail,
            gib(g) + " GiB free under " + measured +
                " — below the 5 GiB floor. Free space or point the data path at a bigger volume; " + w};
  if (g < 20)
    return {"disk", Level::Warn, gib(g) + " GiB free under " + measured + ". Enough to install; plan for more — " + w};
  return {"disk", Level::Pass, fmt::format("{:.0f}", g) + " GiB free under " + measured + "."};
}

// No outcome here is a Fail: a clock that is off can be repaired after the install. An absent
// timedatectl and an unexpected answer both come out as "cannot tell", kept apart from a clear
// "no".
Check check_clock(const runner::Runner& r) {
  auto o = r.run("timedatectl", {"show", "--property=NTPSynchronized", "--value"});
  if (!o || o->code != 0)
    return {"clock", Level::Warn, "timedatectl unavailable — cannot tell whether the clock is synchronized."};
  const std::string_view a = trim(o->stdout_text);
  if (a == "yes") return {"clock", Level::Pass, "clock is NTP-synchronized."};
  if (a == "no")
    return {"clock", Level::Warn,
            "the clock is NOT NTP-synchronized (timedatectl). Mail cares about time more than most software: DKIM "
            "signatures and TLS certificates carry validity windows, and greylisting/retry schedules assume a sane "
            "clock. Enable it: `timedatectl set-ntp true` (it needs an NTP client: `apt install systemd-timesyncd`, "
            "or chrony; without one timedatectl answers \"NTP not supported\")."};
  return {"clock", Level::Warn, "timedatectl answered " + quorvel::quoted(a) + " — cannot tell."};
}

// Separates two cases with different results: without a readable resolv.conf mirvakd does not
// start, so that fails; a file with no name server still lets it resolve from the root servers, so
// that warns.
Check check_resolver(const runner::Runner& r) {
  auto o = r.run("cat", {"/etc/resolv.conf"});
  if (!o || o->code != 0)
    return {"resolver", Level::Fail,
            "/etc/resolv.conf cannot be read" +
                (o ? std::string(trim(o->stderr_text)).empty() ? std::string()
                                                               : " (" + std::string(trim(o->stderr_text)) + ")"
                   : " (" + o.error() + ")") +
                ". mirvakd looks names up through it (the hosted domains' DNS check, mail authentication, outbound "
                "delivery) and refuses to start without a resolver configuration. Give the host one: a resolv.conf "
                "with a `nameserver` line (systemd-resolved's stub, the provider's resolver, or a local unbound)."};
  std::size_t servers = 0;
  std::string_view rest = o->stdout_text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // On a last line without a newline nl is npos, and substr then takes the remainder; the loop
    // leaves before nl + 1 could be used.
    const std::string_view line = trim(rest.substr(0, nl));
    // "nameserver" is ten characters, so index 10 must be a blank or tab. That rejects a longer
    // word such as "nameservers", and because the line is trimmed, a bare keyword with no address
    // is not counted either.
    if (line.starts_with("nameserver") && line.size() > 10 && (line[10] == ' ' || line[10] == '\t')) ++servers;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (servers == 0)
    return {"resolver", Level::Warn,
            "/etc/resolv.conf names no `nameserver`: mirvakd then resolves from the root servers itself, which needs "
            "outbound DNS (port 53) to the world. Name this host's resolver there if it has one."};
  return {"resolver", Level::Pass,
          "/etc/resolv.conf names " + std::to_string(servers) + " name server(s) for mirvakd's look-ups."};
}

// The level depends on what is known about the plan: an embedded store needs no library and passes
// at once, a FoundationDB store without the library fails, and no plan at all gives a Warn, as the
// choice is still open.
Check check_fdb_client(std::optional<plan::Store> store) {
  if (store == plan::Store::Embedded)
    return {"fdb-client", Level::Pass,
            "not needed: the plan's store is embedded (mirvakd keeps its data on this machine; no FoundationDB)."};
  // Tries the usual install paths first and then the loader's cache. Without a hit the exit code
  // is that of grep, which is non-zero when nothing matched, so a missing library and a failed
  // search both end up in the advice below.
  auto o = util::run("sh", {"-c",
                            "for p in /usr/lib/libfdb_c.so /usr/lib/x86_64-linux-gnu/libfdb_c.so /usr/lib64/libfdb_c.so "
                            "/lib/libfdb_c.so; do [ -e \"$p\" ] && echo \"$p\" && exit 0; done; ldconfig -p 2>/dev/null "
                            "| grep libfdb_c"});
  if (o && o->code == 0 && !trim(o->stdout_text).empty()) {
    const auto lines = report::split_lines(trim(o->stdout_text));
    return {"fdb-client", Level::Pass,
            "FoundationDB client library present (" + std::string(trim(lines.front())) + ")."};
  }
  const std::string how =
      "FoundationDB's packages are the FoundationDB project's, not Debian's or Ubuntu's, so apt alone will not find "
      "them. Install BOTH foundationdb-clients and foundationdb-server (7.3.x) from " +
      std::string(kFdbDownloads) +
      " — e.g.\nwget .../foundationdb-clients_7.3.63-1_amd64.deb\nwget .../foundationdb-server_7.3.63-1_amd64.deb\n"
      "sha256sum -c against the digests published beside them, dpkg -i foundationdb-*.deb\nthen re-run.";
  if (!store)
    return {"fdb-client", Level::Warn,
            "libfdb_c is not installed. mirvakd runs without it on its embedded store (a plan with \"store\": "
            "\"embedded\"); a plan with the FoundationDB store needs it.\n" +
                how};
  return {"fdb-client", Level::Fail,
          "libfdb_c is not installed — the plan's store is FoundationDB, which mirvakd reaches only through this "
          "library (or set \"store\": \"embedded\" in the plan for the embedded store).\n" +
              how};
}

// Echoes a known word through the runner. No result means the command could not be run there at
// all; a result without the word means that something answered but did not run it properly. The
// two get different advice.
Check check_reach(const runner::Runner& r) {
  auto o = r.run("echo", {"quorvel-reach-ok"});
  if (!o)
    return {"reach", Level::Fail,
            "cannot reach the host over SSH: " + o.error() +
                "\nChecks, in order: the address and port are right in the plan; the host is up; the key is "
                "authorized for that user (quorvel never falls back to a password — if you only have a password, "
                "install a key first: ssh-copy-id <user>@<host>)."};
  // Searched for and not compared as a whole, because a login shell may print text of its own
  // around the marker. Exit code 0 without the marker is still a failure.
  if (o->code == 0 && o->stdout_text.find("quorvel-reach-ok") != std::string::npos)
    return {"reach", Level::Pass, "SSH answers " + r.place() + " (key auth, no prompts)."};
  return {"reach", Level::Fail,
          "SSH reached something but the probe failed (exit " + std::to_string(o->code) + "): " + detail_of(*o) +
              "\nquorvel drives hosts over SSH KEYS, never passwords (BatchMode). If key auth is not set up yet: "
              "ssh-copy-id <user>@<host>, or add the key to ~/.ssh/authorized_keys there, then re-run."};
}

Check check_sudo(const runner::Runner& r) {
  // -n makes sudo fail at once where it would otherwise ask for a password and leave the run
  // waiting for input. `true` does nothing, so the exit code speaks for the permission alone.
  auto o = r.run("sudo", {"-n", "true"});
  if (!o)
    return {"sudo", Level::Fail,
            "could not attempt sudo on the host: " + o.error() +
                "\n(sudo may not be installed — `apt install sudo` as root, then grant NOPASSWD to the install user.)"};
  if (o->code != 0)
    return {"sudo", Level::Fail,
            "`sudo -n true` failed: " + detail_of(*o) +
                "\nThe installer's plays need root on this host without a prompt (Ansible `become`). Grant it: echo "
                "'<user> ALL=(ALL) NOPASSWD:ALL' > /etc/sudoers.d/quorvel-install (mode 0440), or use a user that "
                "already has it."};
  return {"sudo", Level::Pass, "passwordless sudo works."};
}

// Turns `ss -l -t -n` output, with or without -p, into port and process pairs. Lines it cannot
// read are skipped, and process stays empty when ss names none, which check_ports treats as a
// foreign holder.
std::vector<ListeningPort> parse_ss_listeners(std::string_view text) {
  std::vector<ListeningPort> out;
  for (std::string_view line : report::split_lines(text)) {
    const auto f = words(line);
    if (f.size() < 4) continue;
    std::optional<std::string_view> local;
    // The local address comes before the peer address, so the first word with a colon is the right
    // one whatever number of columns precedes it. In "LISTEN 0 128 [::]:25 [::]:*" that is
    // "[::]:25".
    for (std::size_t i = 1; i < f.size(); ++i)
      if (f[i].find(':') != std::string_view::npos) {
        local = f[i];
        break;
      }
    if (!local) continue;
    // Cutting at the last colon leaves the port for IPv6 as well: "[::]:25" gives 25. A "*" in
    // place of a number does not parse, and the line is dropped.
    auto port = util::parse_unsigned(local->substr(local->rfind(':') + 1), 65535);
    if (!port) continue;
    ListeningPort lp;
    lp.port = static_cast<std::uint16_t>(*port);
    const std::size_t users = line.find("users:((\"");
    if (users != std::string_view::npos) {
      // The searched text is nine characters long, so rest starts right at the process name and
      // ends before the next quote. If several processes share the socket, the first one is taken.
      const std::string_view rest = line.substr(users + 9);
      lp.process = std::string(rest.substr(0, rest.find('"')));
    }
    out.push_back(std::move(lp));
  }
  return out;
}

// Works in three steps: list the listening sockets, sort the holders of the wanted ports into
// foreign and own, then pick the level. A foreign holder fails, the product's own services warn
// since this may be a re-run, and a list that cannot be obtained warns too.
Check check_ports(const runner::Runner& r, const std::vector<std::uint16_t>& ports, std::string_view needed_by) {
  // Holds either the sockets or the reason there are none. An empty list is a valid result and
  // means that nothing listens.
  std::expected<std::vector<ListeningPort>, std::string> listing = std::unexpected(std::string());
  if (have_r(r, "ss")) {
    auto first = r.run("ss", {"-H", "-l", "-t", "-n", "-p"});
    if (!first) listing = std::unexpected(first.error());
    else if (first->code == 0) listing = parse_ss_listeners(first->stdout_text);
    else {
      // Retried without -p, as the process column is the part that may be refused. The ports are
      // then still found, though without names.
      auto second = r.run("ss", {"-H", "-l", "-t", "-n"});
      if (!second) listing = std::unexpected(second.error());
      else if (second->code == 0) listing = parse_ss_listeners(second->stdout_text);
      else listing = std::unexpected("ss failed: " + std::string(trim(first->stderr_text)));
    }
  } else {
    // Without ss, the kernel's own tables are read. They carry no process name, so a wanted port
    // found this way is reported as held by an unknown process.
    auto o = r.run("sh", {"-c", "cat /proc/net/tcp /proc/net/tcp6 2>/dev/null"});
    if (!o) listing = std::unexpected(o.error());
    else if (o->code == 0 && !trim(o->stdout_text).empty()) {
      std::vector<ListeningPort> found;
      for (std::string_view line : report::split_lines(o->stdout_text)) {
        const auto f = words(line);
        // The fourth column is the socket state, and 0A is LISTEN. The heading line has "st" in
        // that place and drops out by the same test.
        if (f.size() <= 3 || f[3] != "0A") continue;
        const std::string_view hex = f[1].substr(f[1].rfind(':') + 1);
        if (hex.empty() || hex.size() > 4 ||
            !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
          continue;
        // The kernel writes the port in hexadecimal: "00000000:0019" yields 0x19, which is port
        // 25. At most four hex digits got through the test above, so the value fits 16 bits.
        found.push_back({static_cast<std::uint16_t>(std::stoul(std::string(hex), nullptr, 16)), std::nullopt});
      }
      listing = std::move(found);
    } else {
      listing = std::unexpected(std::string("no `ss` and /proc/net/tcp unreadable"));
    }
  }
  if (!listing)
    return {"ports", Level::Warn,
            "could not enumerate listening sockets (" + listing.error() + ") — port collisions on " +
                bracket_list(ports) + " will only surface when services start."};
  // (MinIO runs as the install placed it: /usr/local/bin/quorvel-minio.)
  static constexpr std::string_view kOwn[] = {"mirvakd",     "fdbserver", "minio",       "quorvel-minio",
                                              "backup_agent", "caddy",     "nats-server", "docker-proxy"};
  std::vector<std::pair<std::uint16_t, std::string>> foreign, own;
  const auto has = [](const auto& list, std::uint16_t p) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == p; });
  };
  // The service manager (pid 1, "systemd") holds the server's sockets for it: a port of one of the server's socket
  // units (mirvakd-*.socket, or an earlier install's mirvakd.socket) is the server's own, any other it holds belongs
  // to another unit. (`systemctl list-sockets` lines: the address, the socket unit, the service it activates.)
  std::vector<std::pair<std::uint16_t, std::string>> held_for_server;
  // Asked only when systemd holds some listening port, which saves a command on other hosts. If
  // the command fails the list stays empty, and the ports systemd holds are then counted as
  // foreign.
  if (std::any_of(listing->begin(), listing->end(), [](const ListeningPort& lp) { return lp.process == "systemd"; }))
    if (auto o = r.run("systemctl", {"list-sockets", "--plain", "--no-legend", "--full"}); o && o->code == 0)
      for (std::string_view line : report::split_lines(o->stdout_text)) {
        const auto w = words(line);
        if (w.size() < 2 || w[0].find(':') == std::string_view::npos) continue;
        if (w[1] != "mirvakd.socket" && !(w[1].starts_with("mirvakd-") && w[1].ends_with(".socket"))) continue;
        // The address column has the same host:port shape as in ss, so the port is again what
        // follows the last colon. Socket units bound to a path carry no colon and were skipped
        // above.
        if (auto port = util::parse_unsigned(w[0].substr(w[0].rfind(':') + 1), 65535))
          held_for_server.emplace_back(static_cast<std::uint16_t>(*port), std::string(w[1]));
      }
  for (std::uint16_t want : ports)
    for (const ListeningPort& lp : *listing) {
      if (lp.port != want) continue;
      const auto held = std::find_if(held_for_server.begin(), held_for_server.end(),
                                     [&](const auto& h) { return h.first == want; });
      // Must come before the kOwn test: "systemd" is not in that list, so a port held for mirvakd
      // would otherwise be reported as taken by a foreign program.
      if (lp.process == "systemd" && held != held_for_server.end()) {
        if (!has(own, want)) own.emplace_back(want, "systemd, for " + held->second);
      } else if (!lp.process) {
        if (!has(foreign, want)) foreign.emplace_back(want, "unknown process");
      } else if (std::any_of(std::begin(kOwn), std::end(kOwn),
                             [&](std::string_view o) { return lp.process->starts_with(o); })) {
        if (!has(own, want)) own.emplace_back(want, *lp.process);
      } else if (!has(foreign, want)) {
        foreign.emplace_back(want, *lp.process);
      }
    }
  // Foreign holders are looked at first, so one of them makes the result a Fail even if other
  // ports are held by the product itself.
  if (!foreign.empty()) {
    std::vector<std::string> lines;
    for (const auto& [p, h] : foreign) lines.push_back("  port " + std::to_string(p) + " is held by " + h);
    return {"ports", Level::Fail,
            "ports " + std::string(needed_by) + " needs are already taken:\n" + join(lines, "\n") +
                "\nStop and disable whatever holds them (for a service: `systemctl disable --now <unit>`), then "
                "re-run. The installer will not fight another program for a socket."};
  }
  if (!own.empty()) {
    std::vector<std::string> items;
    for (const auto& [p, h] : own) items.push_back(std::to_string(p) + " (" + h + ")");
    return {"ports", Level::Warn,
            "held by what looks like Quorvel itself: " + join(items, ", ") +
                ".\nFine for a re-run over an existing install (steps skip what is done); wrong for a fresh install — "
                "if you expected a clean host, find out what deployed here first."};
  }
  return {"ports", Level::Pass, "none of " + bracket_list(ports) + " is taken."};
}

// Works in two stages: unit files show which mail servers are installed, then each one found is
// asked for its state. Running or enabled is a Fail, as it holds port 25 now or will after a
// reboot; installed but idle is a Warn.
Check check_existing_mta(const runner::Runner& r) {
  auto o = r.run("systemctl", {"list-unit-files", "--type=service", "--no-legend", "--no-pager"});
  if (!o) return {"existing-mta", Level::Warn, "could not ask systemd for unit files: " + o.error()};
  if (o->code != 0) return {"existing-mta", Level::Warn, "`systemctl list-unit-files` failed."};
  static constexpr std::string_view kMtas[] = {"postfix", "exim4", "sendmail", "opensmtpd", "nullmailer"};
  std::vector<std::string> found;
  for (std::string_view line : report::split_lines(o->stdout_text)) {
    const auto f = words(line);
    if (f.empty()) continue;
    for (std::string_view c : kMtas)
      if (f[0] == std::string(c) + ".service" || f[0] == std::string(c) + "@.service") found.emplace_back(c);
  }
  // One program can match twice, for example through postfix.service and postfix@.service. unique
  // drops neighbouring repeats, which is how a listing sorted by name delivers them.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.empty()) return {"existing-mta", Level::Pass, "no other MTA's unit files present."};
  std::vector<std::string> live, dormant;
  for (const std::string& c : found) {
    // --quiet suppresses the output, so the exit code alone carries the answer. Either command
    // returning 0 is enough: a stopped but enabled server would come back at the next boot.
    auto active = r.run("systemctl", {"is-active", "--quiet", c + ".service"});
    auto enabled = r.run("systemctl", {"is-enabled", "--quiet", c + ".service"});
    if ((active && active->code == 0) || (enabled && enabled->code == 0)) live.push_back(c);
    else dormant.push_back(c);
  }
  if (!live.empty()) {
    std::vector<std::string> cmds;
    for (const std::string& c : live) cmds.push_back("  systemctl disable --now " + c);
    return {"existing-mta", Level::Fail,
            "another mail server is installed and active/enabled: " + join(live, ", ") +
                ".\nTwo MTAs on one host fight over port 25 and each other's queues — a Postfix holding :25 has cost "
                "this platform a bring-up before. If its mail matters, drain its queue first; then:\n" +
                join(cmds, "\n") + "\nand re-run."};
  }
  return {"existing-mta", Level::Warn,
          join(dormant, ", ") +
              " installed but inactive and disabled. It will not contend, but its packages own config paths an admin "
              "may later edit by mistake; consider `apt remove` once you trust this deployment."};
}

// Reads a comma-separated list and ignores empty entries: "a.example,,b.example:2525" gives
// a.example on 25 and b.example on 2525. The first bad entry rejects the whole list, and so does a
// list with no entries. The error texts are worded to follow the name of the variable, which
// probe_targets puts in front.
std::expected<std::vector<ProbeTarget>, std::string> parse_probe_targets(std::string_view text) {
  std::vector<ProbeTarget> out;
  std::size_t start = 0;
  // start may equal the text size after a trailing comma; substr then returns an empty piece,
  // which is skipped, and the loop ends.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view entry =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!entry.empty()) {
      auto t = parse_target(entry, false, 25);
      if (!t) return std::unexpected(t.error());
      out.push_back(std::move(*t));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return std::unexpected(std::string("names no target"));
  return out;
}

// An unset or blank variable means the default targets, while a malformed one is an error, so a
// typing mistake does not quietly probe something else. The variable is read from this process,
// even when the probe itself runs on another host.
std::expected<std::vector<ProbeTarget>, std::string> probe_targets() {
  const char* v = std::getenv("QUORVEL_MX_PROBE_TARGETS");
  if (v == nullptr || trim(v).empty()) return default_targets();
  auto t = parse_probe_targets(v);
  if (!t) return std::unexpected("QUORVEL_MX_PROBE_TARGETS " + t.error());
  return t;
}

// Has three outcomes: an error for a malformed value, success holding an empty optional when
// nothing is set, and success with the address. The value must be an IP address, since a
// resolver's name would itself have to be looked up.
std::expected<std::optional<std::string>, std::string> dns_server() {
  const char* v = std::getenv("QUORVEL_DNS_SERVER");
  if (v == nullptr || trim(v).empty()) return std::optional<std::string>();
  auto t = parse_target(trim(v), true, 53);
  if (!t)
    return std::unexpected("QUORVEL_DNS_SERVER " + quorvel::quoted(v) + " is not an IP address with an optional :PORT");
  // Returns the text as written, so messages can quote it; check_ptr parses it again to get the
  // host and port.
  return std::optional<std::string>(std::string(trim(v)));
}

namespace {

// The reason of a failed /dev/tcp connect as bash reports it ("bash: line
// 1: connect: Connection refused", then "bash: line 1: /dev/tcp/h/25:
// Connection refused"): the system's words only, in lower case.
std::string probe_error(std::string_view stderr_text) {
  const auto lines = report::split_lines(trim(stderr_text));
  if (lines.empty()) return "refused";
  std::string_view l = trim(lines.front());
  for (bool again = true; again;) {
    again = false;
    for (std::string_view prefix : {"bash: ", "connect: "})
      if (l.starts_with(prefix)) l.remove_prefix(prefix.size()), again = true;
    if (l.starts_with("line ")) {
      const std::size_t colon = l.find(": ");
      if (colon != std::string_view::npos) l.remove_prefix(colon + 2), again = true;
    }
    if (l.starts_with("/dev/tcp/")) {
      const std::size_t colon = l.find(": ");
      if (colon != std::string_view::npos) l.remove_prefix(colon + 2), again = true;
    }
  }
  std::string out(trim(l));
  if (out.empty()) return "refused";
  // Lowers the first letter only if a small letter follows, so "Connection refused" fits into a
  // sentence and an abbreviation in capitals keeps its form.
  if (out.size() > 1 && out[0] >= 'A' && out[0] <= 'Z' && out[1] >= 'a' && out[1] <= 'z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

}  // namespace

// One target that connects is enough to pass, because a single refusal may lie with that exchanger
// and not with the network. With all targets timing out the check takes six seconds for each,
// about 18 for the default three.
Check check_outbound_25(const runner::Runner& r, const std::vector<ProbeTarget>& targets) {
  std::vector<std::string> notes;
  for (const ProbeTarget& t : targets) {
    // The target was checked against the host-name and address grammar, so it
    // cannot change what bash runs.
    const std::string where = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" +
                              std::to_string(t.port);
    // /dev/tcp is a feature of bash, so bash is named and not sh. The redirection opens the
    // connection, and the word is echoed only if that worked. `timeout` bounds the wait, since a
    // dropped packet would otherwise hang until the system gives up.
    auto o = r.run("timeout",
                   {"6", "bash", "-c", "exec 3<>/dev/tcp/" + t.host + "/" + std::to_string(t.port) + " && echo qvl-open"});
    if (o && o->code == 0 && o->stdout_text.find("qvl-open") != std::string::npos)
      return {"outbound-25", Level::Pass,
              "outbound port 25 is open (connected to " + where + "). This host can hand mail to the world's MXes."};
    if (!o) notes.push_back(t.host + ": could not probe: " + o.error());
    else if (o->code == 124) notes.push_back(t.host + ": timed out (6s)");
    else {
      notes.push_back(t.host + ": " + probe_error(o->stderr_text));
    }
  }
  return {"outbound-25", Level::Warn,
          "outbound port 25 looks BLOCKED — could not reach any well-known MX:\n  " + join(notes, "\n  ") +
              "\nThis is usually the provider, not this machine: most clouds block outbound 25 by default and open it "
              "on request (an anti-spam measure). The install can proceed — receiving is unaffected — but NO MAIL "
              "CAN LEAVE until it opens. Raise a ticket with your provider asking for outbound TCP 25 from this host, "
              "then re-run `quorvel preflight` to confirm."};
}

// Finds the address this host sends from, looks up its reverse name and compares that with the
// mail hostname. Every result other than a match or a plausible name is a Warn, since the record
// is changed at the provider and not on this host.
Check check_ptr(const runner::Runner& r, const std::optional<std::string>& mail_hostname,
                const std::optional<std::string>& dns_server) {
  const std::string h = mail_hostname.value_or("your mail hostname");
  std::optional<std::string> src;
  if (auto o = r.run("sh", {"-c", "ip -4 route get 1.1.1.1 2>/dev/null"}); o && o->code == 0) {
    const auto f = words(o->stdout_text);
    for (std::size_t i = 0; i + 1 < f.size(); ++i)
      if (f[i] == "src") {
        src = std::string(f[i + 1]);
        break;
      }
  }
  if (!src || !address_chars_ok(*src))
    return {"ptr", Level::Warn,
            "could not determine this host's default-route source address (`ip route get` unavailable or "
            "unparseable); cannot check the PTR from here. Verify by hand that your public IP's reverse DNS names the "
            "mail hostname — receivers check it."};
  const std::string& s = *src;
  if (private_v4(s))
    return {"ptr", Level::Warn,
            "this host's route source is " + s +
                ", a private address (NAT). The PTR that matters belongs to the PUBLIC address your provider maps to "
                "this machine, and only the provider can set it. Ask them to point the PTR of your public IP at " +
                h + " — big receivers reject or junk mail from addresses whose forward and reverse DNS do not agree "
                    "(FCrDNS)."};
  std::optional<std::string> ptr;
  // Set once dig has answered, even with no name. That keeps "asked and there is none" apart from
  // "could not ask", and only the second goes on to getent.
  bool looked_up = false;
  // With a named resolver dig is run without testing for it first. If it is missing, the command
  // fails and the message below says so, as no other tool here would ask that server.
  if (dns_server || have_r(r, "dig")) {
    util::Args args = {"+short", "+time=3", "+tries=1"};
    if (dns_server) {
      auto t = parse_target(*dns_server, true, 53);
      if (t) {
        args.push_back("@" + t->host);
        args.push_back("-p");
        args.push_back(std::to_string(t->port));
      }
    }
    args.push_back("-x");
    args.push_back(s);
    auto out = run_ok_r(r, "dig", args);
    // Without a named resolver a failing dig is not final, and getent gets its turn further down.
    if (!out && dns_server)
      return {"ptr", Level::Warn,
              "could not ask " + *dns_server + " for the PTR of " + s + " (" + out.error() +
                  "); cannot check the PTR from here. Verify by hand that your public IP's reverse DNS names the mail "
                  "hostname — receivers check it."};
    if (out) {
      looked_up = true;
      const auto lines = report::split_lines(*out);
      const std::string first = lines.empty() ? std::string() : std::string(trim(lines.front()));
      if (!first.empty()) {
        // dig writes names with the closing root dot, "mail.example.org.", which would never equal
        // the configured hostname.
        std::string p = first;
        while (!p.empty() && p.back() == '.') p.pop_back();
        ptr = p;
      }
    }
  }
  // With a resolver named, nothing else is asked.
  if (!looked_up && !dns_server) {
    if (auto o = r.run("getent", {"hosts", s}); o && o->code == 0) {
      const auto f = words(o->stdout_text);
      // getent prints the address first and the name second.
      if (f.size() >= 2) ptr = std::string(f[1]);
    }
  }
  if (!ptr)
    return {"ptr", Level::Warn,
            s + " has NO PTR record. Receivers treat mail from an address with no reverse DNS as a spam signal; some "
                "refuse it outright. Setting a PTR is a provider action (they own the reverse zone) — ask them to "
                "point it at " +
                h + "."};
  const std::string& p = *ptr;
  const bool generic = generic_ptr(s, p);
  if (mail_hostname) {
    // Names from getent have not been through the dot removal above, so it is repeated before the
    // comparison.
    std::string bare = p;
    while (!bare.empty() && bare.back() == '.') bare.pop_back();
    if (bare == *mail_hostname) return {"ptr", Level::Pass, "PTR of " + s + " is " + p + " — matches the mail hostname."};
    return {"ptr", Level::Warn,
            "PTR of " + s + " is " + quorvel::quoted(p) + ", but mail will announce " +
                quorvel::quoted(*mail_hostname) + "." + (generic ? " That looks like a provider-generic name." : "") +
                "\nReceivers compare banner, forward and reverse DNS (FCrDNS); ask the provider to change the PTR to " +
                *mail_hostname + "."};
  }
  // Reached when no mail hostname is known. There is nothing to compare with then, so a name built
  // from the address is the one thing left to warn about.
  if (generic)
    return {"ptr", Level::Warn,
            "PTR of " + s + " is the provider-generic " + quorvel::quoted(p) +
                ". Generic reverse DNS is a spam signal at big receivers; ask the provider to set a real name (your "
                "mail hostname) before sending."};
  return {"ptr", Level::Pass, "PTR of " + s + " is " + p + "."};
}

// Runs the checks a scope asks for over any runner and returns the rows in this fixed order. The
// MTA and edge checks are optional. Root rights, SSH reach, sudo and the client library are not
// covered here, so a caller who needs them has to add them.
std::vector<Check> checks_for(const runner::Runner& r, const CheckScope& scope) {
  std::vector<Check> rows;
  rows.push_back(check_os(r));
  rows.push_back(check_systemd(r));
  rows.push_back(check_memory(r));
  rows.push_back(check_disk(r, scope.data_path));
  rows.push_back(check_ports(r, scope.ports, scope.needed_by));
  rows.push_back(check_clock(r));
  rows.push_back(check_resolver(r));
  if (scope.mta_check) rows.push_back(check_existing_mta(r));
  if (scope.edge_checks) {
    // A malformed variable gives a Warn row in place of the probe, so the row is still present and
    // says why nothing was tested. The PTR row below follows the same rule.
    if (auto t = probe_targets()) rows.push_back(check_outbound_25(r, *t));
    else rows.push_back({"outbound-25", Level::Warn, t.error() + " — nothing was probed."});
    if (auto d = dns_server()) rows.push_back(check_ptr(r, scope.mail_hostname, *d));
    else rows.push_back({"ptr", Level::Warn, d.error() + " — the PTR was not looked up."});
  }
  return rows;
}

// Works with or without a plan. Without one the mail hostname is unknown, free space is measured
// under /var/lib, and the store question stays open. All checks run to the end, so the operator
// sees every problem in one pass.
report::Report run_preflight(const std::optional<plan::Plan>& plan) {
  CheckScope scope;
  if (plan) scope.mail_hostname = plan->mail_hostname;
  scope.ports = solo_ports();
  scope.needed_by = "a Solo install";
  scope.data_path = plan ? plan->data_root : "/var/lib";
  scope.edge_checks = scope.mta_check = true;
  runner::Local local;
  report::Report rep;
  rep.fail_label = "REFUSE";
  rep.checks.push_back(check_os(local));
  rep.checks.push_back(check_root());
  rep.checks.push_back(check_systemd(local));
  rep.checks.push_back(check_memory(local));
  rep.checks.push_back(check_disk(local, scope.data_path));
  rep.checks.push_back(check_ports(local, scope.ports, scope.needed_by));
  rep.checks.push_back(check_existing_mta(local));
  if (auto t = probe_targets()) rep.checks.push_back(check_outbound_25(local, *t));
  else rep.checks.push_back({"outbound-25", Level::Warn, t.error() + " — nothing was probed."});
  if (auto d = dns_server()) rep.checks.push_back(check_ptr(local, scope.mail_hostname, *d));
  else rep.checks.push_back({"ptr", Level::Warn, d.error() + " — the PTR was not looked up."});
  // An absent plan is passed on as an empty optional and not as a default store; check_fdb_client
  // then warns about a missing library where a FoundationDB plan would fail.
  rep.checks.push_back(check_fdb_client(plan ? std::optional<plan::Store>(plan->store_or_default()) : std::nullopt));
  rep.checks.push_back(check_clock(local));
  rep.checks.push_back(check_resolver(local));
  return rep;
}

}  // namespace mirvak::quorvel::preflight
