/*
 * Fetches a release onto the target host and verifies it there, with the checks on version,
 * origin, file names and keyring that this rests on. Commands go to the host through
 * UpgradeWorld::sh, but the signature is checked on this machine against its own keyring, so the
 * digest list is read back first. The key vouches for SHA256SUMS and SHA256SUMS for the files it
 * names, while the FoundationDB package has a pinned digest of its own. The shared state is
 * w.workdir: empty until the fetch step makes a directory, and cleared again by remove_workdir().
 */
#include "quorvel/upgrade.hpp"

#include "quorvel/text.hpp"
#include "quorvel/util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace mirvak::quorvel::upgrade {

namespace fs = std::filesystem;

namespace {

using runner::shell_quote;

// Copies the result, because trim returns a view into its argument. Used mostly to drop the
// newline that ends a command's output.
std::string t(const std::string& s) { return std::string(trim(s)); }

// Splits at runs of blanks and yields no empty words: " a  b\n" gives "a" and "b", and blank input
// gives an empty list.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\n' || s[j] == '\t' || s[j] == '\r')) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Ends with a slash, so callers append a bare file name. The slash before "dl" is why origin_ok()
// refuses an origin that ends with one.
std::string dir_url(const UpgradeWorld& w) { return w.origin + "/dl/" + w.target + "/"; }

// Reads a text file of the host's working directory back to this machine.
std::expected<std::string, std::string> pull(const UpgradeWorld& w, const std::string& name) {
  auto r = w.sh("cat " + shell_quote(w.workdir + "/" + name));
  if (!r) return std::unexpected(r.error());
  if (r->code != 0) return std::unexpected("reading " + name + " on the host: " + t(r->stderr_text));
  // Returned untrimmed, because the signature covers the exact bytes, final newline included.
  return r->stdout_text;
}

// The signature check of what sits in the host's working directory.
std::optional<std::string> signature_problem(const UpgradeWorld& w) {
  auto sums = pull(w, "SHA256SUMS");
  if (!sums) return sums.error();
  auto sig = pull(w, "SHA256SUMS.asc");
  if (!sig) return sig.error();
  return verify_digest_signature(w.keyring, *sums, *sig);
}

}  // namespace

std::expected<util::CmdOutput, std::string> UpgradeWorld::sh(const std::string& script) const {
  // With -n sudo fails instead of asking for a password. The script travels as one argument of sh
  // -c, so callers must shell_quote each value they put into it that has not been checked by other
  // means.
  if (sudo) return runner->run("sudo", {"-n", "sh", "-c", script});
  return runner->run("sh", {"-c", script});
}

// The target version becomes part of URLs, paths and file names. "1.4.0~rc1" passes, while "1.4-2"
// is refused at "-" and "1/2" at the slash.
std::expected<void, std::string> version_ok(std::string_view v) {
  if (v.empty()) return std::unexpected(std::string("empty"));
  if (v[0] < '0' || v[0] > '9') return std::unexpected(std::string("must start with a digit (Debian policy)"));
  for (char c : v.substr(1)) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
                    c == '.' || c == '~';
    if (!ok) {
      std::string shown = "'";
      // Control and non-ASCII bytes are shown in hexadecimal, a newline as \x0a, so the message
      // stays printable. The cast keeps bytes from 0x80 up from turning negative.
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
        shown += buf;
      } else {
        shown += c;
      }
      shown += "'";
      return std::unexpected("contains " + shown +
                             " — versions are [0-9A-Za-z.+~] only, and this string is interpolated into commands, so "
                             "anything else is refused at the door");
    }
  }
  return {};
}

// Accepts https to a host, or plain http when the host is this machine's loopback. The scheme is
// cut off first, then the characters are checked, then the host is looked at.
std::expected<void, std::string> origin_ok(std::string_view origin) {
  const auto bad = [&](std::string_view why) {
    return std::unexpected("the artifact origin " + mirvak::quorvel::quoted(origin) + " " + std::string(why));
  };
  std::string_view rest;
  bool plain = false;
  if (origin.starts_with("https://")) rest = origin.substr(8);
  else if (origin.starts_with("http://")) {
    rest = origin.substr(7);
    plain = true;
  } else {
    return bad("is not an https:// URL");
  }
  // "@", "?" and "#" are not in the set, so the authority cut out below carries no user part,
  // query or fragment.
  for (char c : origin) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("-._~:/[]%").find(c) != std::string_view::npos;
    if (!ok) return bad("carries characters a release origin has no use for");
  }
  if (origin.ends_with('/')) return bad("ends with \"/\" — give the origin without a trailing slash");
  // Without a slash in rest, find gives npos and the whole of rest is the authority.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return bad("names no host");
  if (plain) {
    std::string_view host = authority;
    // An IPv6 host has colons of its own, so it is cut after the bracket: "[::1]:8080" gives
    // "[::1]". Without a closing bracket npos + 1 wraps to 0, the host is empty and the origin is
    // refused as not loopback.
    if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);
    else host = host.substr(0, host.find(':'));
    const bool loopback = host == "localhost" || host == "[::1]" || host.starts_with("127.");
    if (!loopback)
      return bad(
          "is plain HTTP to a host that is not this machine's loopback — anyone on the path could swap the "
          "release; use https://");
  }
  return {};
}

std::string workdir_for_target(std::string_view target) { return "/tmp/quorvel-upgrade-" + std::string(target); }

void remove_workdir(UpgradeWorld& w) {
  // Empty means this run made no directory, so there is nothing to delete.
  if (w.workdir.empty()) return;
  (void)w.sh("rm -rf -- " + shell_quote(w.workdir));
  // Cleared even when the removal failed, since its result is ignored. The fetch step then treats
  // nothing as verified and makes a new directory.
  w.workdir.clear();
}

// For target 1.4.0 the list starts with quorvel_1.4.0_all.deb, the one package not tied to amd64.
// It has four names, or five when w.dns is set.
std::vector<std::string> deb_set(const UpgradeWorld& w) {
  const std::string& v = w.target;
  std::vector<std::string> s = {"quorvel_" + v + "_all.deb", "quorvel-core_" + v + "_amd64.deb",
                                "quorvel-tools_" + v + "_amd64.deb", "quorvel-installer_" + v + "_amd64.deb"};
  if (w.dns) s.push_back("quorvel-dns_" + v + "_amd64.deb");
  return s;
}

// The if ... fi is one compound command, so a "cd DIR && " in front guards the whole of it and a
// relative file lands in DIR. With -f curl exits non-zero on an HTTP error instead of saving the
// error page as the file.
std::string fetch_snippet(const std::string& url, const std::string& file) {
  const std::string u = shell_quote(url), f = shell_quote(file);
  return "if command -v curl >/dev/null 2>&1; then curl -fsSL -o " + f + " " + u +
         "; elif command -v wget >/dev/null 2>&1; then wget -q -O " + f + " " + u +
         "; else echo 'neither curl nor wget is installed on this host' >&2; exit 9; fi";
}

// Wider than version_ok() by "-" and "_", which package file names need. A slash is refused, and
// so is an empty name. The fetch step also applies it to the suffix mktemp chose.
bool artifact_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
                    c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// nullopt means that only root or the current user can change the keyring, judged by owner and
// mode of the file and of each directory and link on the way to it.
std::optional<std::string> keyring_problem(const std::string& keyring) {
  const uid_t me = ::geteuid();
  const auto check = [&](const fs::path& path) -> std::optional<std::string> {
    fs::path at;
    for (const fs::path& part : path) {
      // The first part of an absolute path is "/", so the walk starts at the root directory and
      // adds one component per round, ending with the file itself.
      at /= part;
      struct stat st {};
      // lstat examines a link itself; stat would report the owner and mode of its target.
      if (::lstat(at.c_str(), &st) != 0)
        return "the release keyring " + mirvak::quorvel::quoted(keyring) + ": " + at.string() + " cannot be examined";
      const bool owner_ok = st.st_uid == 0 || st.st_uid == me;
      const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      // In a sticky directory such as /tmp (mode 1777) others may add entries but cannot rename or
      // remove those of another user, so a root-owned one is accepted although all can write to
      // it.
      const bool shared_sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
      if (!S_ISLNK(st.st_mode) && (!owner_ok || (others_write && !shared_sticky)))
        return "the release keyring " + mirvak::quorvel::quoted(keyring) + " is not trusted: " + at.string() +
               " can be changed by someone other than root" + (me == 0 ? "" : " and you") +
               " (it must belong to root and be writable by nobody else, as must every directory above it)";
      // For links just the owner counts, because their mode bits say nothing about who can change
      // them.
      if (S_ISLNK(st.st_mode) && !owner_ok)
        return "the release keyring " + mirvak::quorvel::quoted(keyring) + " is not trusted: the link " + at.string() +
               " belongs to someone other than root";
    }
    return std::nullopt;
  };
  // Made absolute so that a relative name is also checked from the root directory down.
  const fs::path given = fs::absolute(keyring);
  if (auto bad = check(given)) return bad;
  std::error_code ec;
  // Links need a second walk. If /etc/k.gpg points to /srv/keys/k.gpg, the first walk sees /etc
  // and the link, and only the resolved path brings /srv and /srv/keys into the check.
  const fs::path real = fs::canonical(given, ec);
  if (ec) return "the release keyring " + mirvak::quorvel::quoted(keyring) + ": " + ec.message();
  if (auto bad = check(real)) return bad;
  if (!fs::is_regular_file(real, ec)) return "the release keyring " + mirvak::quorvel::quoted(keyring) + " is not a file";
  return std::nullopt;
}

// Returns nullopt when gpgv accepts the signature over sums, else the reason. A missing keyring is
// a refusal, not a skipped check.
std::optional<std::string> verify_digest_signature(const std::string& keyring, const std::string& sums,
                                                   const std::string& signature) {
  std::error_code ec;
  if (keyring.empty() || !fs::exists(keyring, ec))
    return "no pinned release key at " + mirvak::quorvel::quoted(keyring) +
           " — the digest list is trusted only through its signature, so without the key nothing can be verified. "
           "Place the public key of whoever publishes your releases there (`gpg --export KEYID | sudo tee " +
           std::string(kDefaultKeyring) +
           " >/dev/null`), or name another keyring with QUORVEL_RELEASE_KEYRING; no package ships one";
  // Must come before gpgv runs: a good signature proves nothing if others could have put their own
  // key into the keyring.
  if (auto bad = keyring_problem(keyring)) return *bad;
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal. The
  // directory is created with mode 0700.
  char tmpl[] = "/tmp/qvl-sig-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::string("could not make a directory for the signature check");
  const std::string dir = tmpl;
  std::optional<std::string> problem;
  // Failures are kept in problem rather than returned, so that the directory is removed below in
  // each case. gpgv runs only once both files are written.
  if (auto w = util::write_file_mode(dir + "/SHA256SUMS", sums, 0600); !w) problem = w.error();
  else if (auto w2 = util::write_file_mode(dir + "/SHA256SUMS.asc", signature, 0600); !w2) problem = w2.error();
  else {
    // The home directory is the temporary one, which keeps the user's own GnuPG files out of it,
    // and the keyring is named outright. The detached signature goes before the file it covers.
    auto r = util::run("gpgv", {"--homedir", dir, "--keyring", keyring, dir + "/SHA256SUMS.asc", dir + "/SHA256SUMS"});
    if (!r) problem = r.error();
    else if (r->code != 0)
      problem = "the digest list's signature does NOT verify against the pinned release key " + keyring +
                " — refusing the whole upgrade (gpgv: " + t(r->stderr_text) + ")";
  }
  fs::remove_all(dir, ec);
  return problem;
}

engine::Step<UpgradeWorld> step_fetch_verify() {
  return {
      "fetch and verify the artifacts",
      "Everything is fetched and checksum-verified BEFORE anything on the system changes — install.sh's own rule. "
      "The digest list counts only when its signature verifies against the release key pinned on this machine. The "
      "pinned FoundationDB client dep is fetched only if the installed one is older.",
      [](const UpgradeWorld& w) -> std::optional<std::string> {
        // Only what this run fetched counts: before its own directory exists
        // there is nothing verified, whatever sits under the same name.
        if (w.workdir.empty()) return std::nullopt;
        // The stamp alone is not enough: the digests are computed again, so a file changed or lost
        // since then makes the step run anew.
        auto r = w.sh("cd " + shell_quote(w.workdir) +
                      " 2>/dev/null && test -f .verified && sha256sum -c SHA256SUMS >/dev/null 2>&1");
        if (!r || r->code != 0) return std::nullopt;
        // The digest list is checked again as well, since matching digests mean little if the list
        // itself was replaced.
        if (signature_problem(w)) return std::nullopt;
        return "artifacts already fetched and verified in " + w.workdir;
      },
      [](UpgradeWorld& w) -> std::expected<engine::Lines, std::string> {
        engine::Lines lines;
        // Asked first, so a host without a download tool fails before a directory is made.
        auto r = w.sh("command -v curl >/dev/null 2>&1 || command -v wget >/dev/null 2>&1");
        if (!r) return std::unexpected(r.error());
        if (r->code != 0)
          return std::unexpected(std::string(
              "neither curl nor wget is installed on this host — the upgrade fetches its artifacts there. `apt-get "
              "install -y curl` first, or use the air-gapped bundle (install.sh --from-dir)."));
        // A directory of this run's own: mktemp makes it new (it never takes
        // one that exists), 0700 and the upgrading user's, so nobody else can
        // have put or can swap a file in it between verification and install.
        if (w.workdir.empty()) {
          const std::string tmpl = w.workdir_prefix + ".XXXXXXXX";
          r = w.sh("mktemp -d " + shell_quote(tmpl));
          if (!r) return std::unexpected(r.error());
          const std::string made = t(r->stdout_text);
          // The printed path is used in later commands, rm -rf among them, so it must look just
          // like the template: the same length (prefix plus 9), the same prefix and a suffix of
          // plain characters. The length and prefix tests come first because they keep substr
          // within range.
          if (r->code != 0 || made.size() != tmpl.size() || !made.starts_with(w.workdir_prefix + ".") ||
              !artifact_name_ok(made.substr(w.workdir_prefix.size() + 1)))
            return std::unexpected("mktemp -d " + tmpl + " on the host failed: " + t(r->stderr_text));
          // Recorded at once, so remove_workdir() can find the directory even if a later fetch
          // fails.
          w.workdir = made;
        }
        const std::string dir = shell_quote(w.workdir);
        // Also covers a directory kept from an earlier attempt. The -L test is needed because -d
        // follows links; for root the comparison is "0:700" on both sides.
        r = w.sh("test -d " + dir + " && ! test -L " + dir + " && test \"$(stat -c %u:%a " + dir +
                 ")\" = \"$(id -u):700\"");
        if (!r) return std::unexpected(r.error());
        if (r->code != 0)
          return std::unexpected(w.workdir + " is not a 0700 directory of the upgrading user's own — refusing to "
                                 "fetch into a place someone else can change.");
        lines.push_back("made the private working directory " + w.workdir);
        r = w.sh("cd " + dir + " && " + fetch_snippet(dir_url(w) + "SHA256SUMS", "SHA256SUMS"));
        if (!r) return std::unexpected(r.error());
        if (r->code != 0)
          return std::unexpected("no SHA256SUMS at " + dir_url(w) + " (" + t(r->stderr_text) +
                                 ") — either the version string is wrong (see " + w.origin +
                                 "/dl/latest.txt) or the artifacts are not published.");
        r = w.sh("cd " + dir + " && " + fetch_snippet(dir_url(w) + "SHA256SUMS.asc", "SHA256SUMS.asc"));
        if (!r) return std::unexpected(r.error());
        if (r->code != 0)
          return std::unexpected("no signature at " + dir_url(w) + "SHA256SUMS.asc (" + t(r->stderr_text) +
                                 ") — an unsigned digest list proves nothing about who published it; refusing the "
                                 "upgrade.");
        // Has to stand before the names are read: up to here the list is just bytes from the
        // network, and everything below takes its file names and digests from it.
        if (auto bad = signature_problem(w)) return std::unexpected(*bad);
        lines.push_back("SHA256SUMS signature verified against " + w.keyring);
        // Takes the second column and strips a leading "./", so a line ending in "./x.deb" gives
        // x.deb. A name marked with "*" keeps the mark and is refused below.
        r = w.sh("awk '{sub(\"^\\\\./\",\"\",$2); print $2}' " + dir + "/SHA256SUMS");
        if (!r) return std::unexpected(r.error());
        const std::vector<std::string> names = words(r->stdout_text);
        // An empty list would let the loop below fetch nothing, so it ends the step here.
        if (r->code != 0 || names.empty())
          return std::unexpected(std::string("SHA256SUMS parsed to an empty list — refusing to guess artifact names."));
        for (const std::string& name : names) {
          // Each name is checked before it becomes part of a URL and of an output file name.
          if (!artifact_name_ok(name))
            return std::unexpected("SHA256SUMS names " + mirvak::quorvel::quoted(name) +
                                   ", which has characters no published artifact carries — refusing to interpolate "
                                   "it into a command.");
          r = w.sh("cd " + dir + " && " + fetch_snippet(dir_url(w) + name, name));
          if (!r) return std::unexpected(r.error());
          if (r->code != 0) return std::unexpected("download of " + name + " failed: " + t(r->stderr_text));
        }
        lines.push_back("fetched SHA256SUMS + " + std::to_string(names.size()) + " artifact(s) into " + w.workdir);
        // Run after all downloads, because sha256sum also fails for a listed file that is absent.
        r = w.sh("cd " + dir + " && sha256sum -c SHA256SUMS");
        if (!r) return std::unexpected(r.error());
        if (r->code != 0)
          return std::unexpected(
              "checksum verification FAILED — refusing to install these files. A truncated download is the common "
              "cause; a tampered mirror is the one that matters. " +
              t(r->stdout_text) + "\n" + t(r->stderr_text));
        lines.push_back("checksums verified");
        // The single quotes keep the shell from expanding ${Version}, which is meant for
        // dpkg-query. A non-zero exit is taken as not installed and leaves have empty.
        r = w.sh("dpkg-query -W -f='${Version}' foundationdb-clients 2>/dev/null");
        if (!r) return std::unexpected(r.error());
        const std::string have = r->code == 0 ? t(r->stdout_text) : std::string();
        // Nothing of the set depends on the client: mirvakd loads libfdb_c
        // only with MIRVAK_FDB_CLUSTER_FILE, and a host set up on FoundationDB
        // has the client. A host without it runs the embedded store.
        bool need = !have.empty();
        if (have.empty())
          lines.push_back("foundationdb-clients is not installed (this host's server runs without FoundationDB); dep "
                          "not fetched");
        if (!have.empty()) {
          // dpkg compares by Debian's rules, where 7.10 is newer than 7.9, unlike a comparison of
          // strings. Exit status 0 means the installed version is older, so need stays true.
          auto cmp = w.sh("dpkg --compare-versions " + shell_quote(have) + " lt " + shell_quote(std::string(kFdbMinVersion)));
          if (!cmp) return std::unexpected(cmp.error());
          if (cmp->code != 0) {
            need = false;
            lines.push_back("foundationdb-clients " + have + " already >= " + std::string(kFdbMinVersion) +
                            "; dep not fetched");
          }
        }
        if (need) {
          const std::string deb(kFdbDeb);
          // The mirror is tried first and upstream second, both writing to the same file name.
          // Which one answered does not matter, since the pinned digest below decides.
          r = w.sh("cd " + dir + " && " + fetch_snippet(w.origin + "/dl/deps/" + deb, deb));
          if (!r) return std::unexpected(r.error());
          if (r->code != 0) {
            r = w.sh("cd " + dir + " && " + fetch_snippet(std::string(kFdbUpstream), deb));
            if (!r) return std::unexpected(r.error());
            if (r->code != 0)
              return std::unexpected("could not fetch " + deb + " from the mirror or upstream (" + t(r->stderr_text) +
                                     ") — it is the one dependency outside Ubuntu's archive.");
          }
          // An empty digest, the default in settings_from_env(), ends here, but only on a host
          // that needs the package.
          if (w.fdb_sha256.size() != 64)
            return std::unexpected(
                deb + " has no pinned checksum: this build pins none, so set QUORVEL_FDB_CLIENTS_SHA256 to the "
                      "SHA-256 of " + deb + " as its release publishes it (" + std::string(kFdbUpstream) +
                ") — refusing to install a package nothing vouches for.");
          // Builds a one-line digest list for sha256sum: the digest, two spaces and the path. The
          // path is absolute, so no cd is needed.
          r = w.sh("echo " + shell_quote(w.fdb_sha256 + "  " + w.workdir + "/" + deb) + " | sha256sum -c - >/dev/null");
          if (!r) return std::unexpected(r.error());
          if (r->code != 0) return std::unexpected(deb + " does not match its pinned checksum. Refusing to install it.");
          lines.push_back("fetched " + deb + " (installed foundationdb-clients " + (have.empty() ? "absent" : have) +
                          " is older than " + std::string(kFdbMinVersion) + ")");
        }
        // Must stay last: each failure above returns without the stamp, so an incomplete directory
        // is not reported as verified.
        r = w.sh("touch " + dir + "/.verified");
        if (!r) return std::unexpected(r.error());
        if (r->code != 0) return std::unexpected("stamping " + w.workdir + "/.verified: " + t(r->stderr_text));
        return lines;
      },
      [](const UpgradeWorld& w) {
        // Uses the prefix and the X's because the real name is not known until mktemp has run.
        return engine::Lines{
            "mktemp -d " + w.workdir_prefix + ".XXXXXXXX on the target (a new 0700 directory of this run's own)",
            "fetch " + w.origin + "/dl/" + w.target + "/SHA256SUMS, its signature SHA256SUMS.asc and every artifact it names",
            "gpgv the digest list against the pinned release key " + w.keyring + " (a bad or missing signature refuses the whole upgrade)",
            "sha256sum -c SHA256SUMS (a failure refuses the whole upgrade)",
            "IF foundationdb-clients is installed and older than " + std::string(kFdbMinVersion) + ": fetch " +
                std::string(kFdbDeb) + " (mirror, then upstream) and verify its pinned sha256"};
      }};
}

// Checks the form of the origin and of the digest at the start; the keyring path is taken as it is
// and examined when a signature is verified.
std::expected<Settings, std::string> settings_from_env() {
  const auto get = [](const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset and gives the fallback.
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
  };
  // The values are assigned by position, so their order must follow the fields of Settings.
  Settings s{get("QUORVEL_BASE", kDefaultOrigin), get("QUORVEL_RELEASE_KEYRING", kDefaultKeyring),
             get("QUORVEL_FDB_CLIENTS_SHA256", ""), get("QUORVEL_SERVER_ENV", "/etc/quorvel/mirvakd.env")};
  if (auto ok = origin_ok(s.origin); !ok) return std::unexpected("QUORVEL_BASE: " + ok.error());
  if (!s.fdb_sha256.empty()) {
    // Starts from the length test, and the loop can only turn it false: 63 good digits are
    // refused, as are 64 with one upper-case letter. An unset digest skips the check and stays
    // empty.
    bool hex = s.fdb_sha256.size() == 64;
    for (char c : s.fdb_sha256) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex) return std::unexpected(std::string("QUORVEL_FDB_CLIENTS_SHA256 must be 64 lower-case hexadecimal digits"));
  }
  return s;
}

}  // namespace mirvak::quorvel::upgrade
