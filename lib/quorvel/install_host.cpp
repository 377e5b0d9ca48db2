// The host software steps: the system user and configuration directory, the
// data directories, a single-node FoundationDB and the pinned MinIO release.
#include "quorvel/doctor.hpp"
#include "quorvel/install.hpp"
#include "quorvel/rootfs.hpp"
#include "quorvel/text.hpp"
#include "quorvel/util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace mirvak::quorvel::install {

namespace {

// The release goes into the download URL and the messages, but its digest is not kept here: it
// comes from QUORVEL_MINIO_SHA256. A new release therefore needs a new digest in that variable, or
// the download is refused as a mismatch.
constexpr const char* kMinioRelease = "RELEASE.2025-09-07T16-13-09Z";
constexpr const char* kMinioBuild = "linux-amd64";
constexpr const char* kMinioOrigin = "https://dl.min.io";
constexpr const char* kFdbReleases = "https://github.com/apple/foundationdb/releases";

// A variable that is set but empty counts as unset. The value is copied at once because the
// pointer getenv returns can be invalidated by a later change to the environment.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

// Accepts lower-case digits only, because the pin is later compared as text with the output of
// sha256sum, which prints lower case.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// sha256sum prints the digest, blanks and then the file name, so the text is cut at the first
// blank. If there is none, find_first_of gives npos and the whole text is kept; empty output gives
// an empty digest, which matches no usable pin.
std::expected<std::string, std::string> digest_of(const std::string& path) {
  auto out = util::run_ok("sha256sum", {path});
  if (!out) return std::unexpected(out.error());
  const std::string_view t = trim(*out);
  const std::size_t end = t.find_first_of(" \t\n");
  return std::string(t.substr(0, end));
}

// The file at path is exactly text.
bool file_holds(const std::string& path, const std::string& text) {
  auto got = util::read_small_file(path);
  return got && *got == text;
}

// An answer that is not "available" is a normal result here, with fdbcli's own words in out and
// err. The error side of fdb_status is for a command that could not be run, and the callers treat
// the two differently.
struct FdbStatus {
  bool available = false;
  std::string out;
  std::string err;
};

std::expected<FdbStatus, std::string> fdb_status() {
  auto r = util::run_timeout(10, "fdbcli", {"--exec", "status minimal"});
  if (!r) return std::unexpected(r.error());
  FdbStatus s;
  s.out = std::string(trim(r->stdout_text));
  s.err = std::string(trim(r->stderr_text));
  // "unavailable" contains "available", so the first search alone would accept "The database is
  // unavailable". The second search rules that out, and the exit code must be 0 as well.
  s.available = r->code == 0 && r->stdout_text.find("available") != std::string::npos &&
                r->stdout_text.find("unavailable") == std::string::npos;
  return s;
}

// The files root writes into /etc/quorvel and reads (or sources) again.
constexpr std::array<const char*, 4> kRootFiles = {kMirvakdEnv, kAdminEnv, kMinioEnv, kDkimKey};
// What an earlier version's server kept in /etc/quorvel itself and now keeps in kTlsDir.
constexpr std::array<const char*, 2> kAcmeFiles = {"acme-account.key", "acme-state"};

struct Ids {
  uid_t user;
  gid_t group;
};

// Fails as long as the user does not exist. The checks turn that into "not done", while the act of
// system_user calls this after useradd, when the ids can be read.
std::expected<Ids, std::string> mirvak_ids() {
  auto uid = util::id_of("mirvak", "-u");
  if (!uid) return std::unexpected(uid.error());
  auto gid = util::id_of("mirvak", "-g");
  if (!gid) return std::unexpected(gid.error());
  return Ids{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
}

// The mask drops the file type and keeps the setuid, setgid and sticky bits: a regular file's
// st_mode of 0100640 prints as "0640", a setgid directory's 042750 as "2750".
std::string mode_text(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// The directory at path, made when missing, is a directory (not a link) of
// exactly this owner, group and mode; what was changed, if anything.
std::expected<std::optional<std::string>, std::string> own_dir(const std::string& path, uid_t uid, gid_t gid,
                                                               mode_t mode) {
  auto e = rootfs::ensure_dir_at(path, uid, gid, mode);
  if (!e) return std::unexpected(e.error());
  // made is tested before changed because a directory created just now has no earlier mode worth
  // reporting. An empty optional means the directory was already as asked, and the caller then
  // adds no line.
  if (e->made) return std::optional<std::string>("created " + path);
  if (e->changed) return std::optional<std::string>(path + " was " + mode_text(e->was.st_mode));
  return std::optional<std::string>();
}

// lstat does not follow a link, so a link to a suitable directory fails S_ISDIR. The mode must
// match exactly: for 0750, both 0755 and 02750 are refused.
bool dir_is(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && st.st_gid == gid &&
         (st.st_mode & 07777) == mode;
}

// A missing file is sound, since later steps create these files and a plan may not need each of
// them. Any other lstat error counts as unsound, because nothing is then known about the file.
bool root_file_sound(const char* path, gid_t gid) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_gid == gid && (st.st_mode & 07777) == 0640;
}

// Where the migration puts what a service left in /etc/quorvel (0700 root:root):
// nothing reads it there, and the service can no longer reach it.
constexpr const char* kMovedAside = "moved-aside";

// Compares name with the last path component of each list entry, so full paths and bare names can
// share it. For "/etc/quorvel/minio.env" it compares "minio.env"; for "acme-state" rfind gives
// npos, npos + 1 wraps to 0, and the whole string is used.
bool is_one_of(std::string_view name, const auto& list) {
  for (const char* f : list)
    if (name == std::string_view(f).substr(std::string_view(f).rfind('/') + 1)) return true;
  return false;
}

constexpr std::array<const char*, 2> kOldPair = {kOldTlsCert, kOldTlsKey};

// Whether the server's certificate and key are in tls/ (links not followed).
bool tls_pair_there() {
  struct stat c {}, k {};
  return ::lstat(kTlsCert, &c) == 0 && ::lstat(kTlsKey, &k) == 0;
}

// An entry of /etc/quorvel that root did not write and the migration moves
// aside: another user's, other than a regular root file (re-owned), the
// server's certificate directory, its ACME files (moved into tls/) and,
// until the tls-cert step has copied them into tls/, an earlier layout's
// certificate and key.
bool foreign(const rootfs::Entry& e, bool pair_copied) {
  // Whatever root owns stays where it is, of any kind. This also keeps moved-aside itself in place
  // on a later run, since move_aside creates it as root's.
  if (e.st.st_uid == 0) return false;
  // A regular file with a second hard link is also reachable under another name, and changing its
  // owner or mode would change it there too. Such a file is therefore not re-owned in place but
  // treated as foreign.
  const bool plain = S_ISREG(e.st.st_mode) && e.st.st_nlink == 1;
  if (e.name == "tls" && S_ISDIR(e.st.st_mode)) return false;
  if (is_one_of(e.name, kRootFiles) && plain) return false;
  // No link count is asked for here, unlike for the root files, because move_acme_files moves or
  // removes these and does not re-own them.
  if (is_one_of(e.name, kAcmeFiles) && S_ISREG(e.st.st_mode)) return false;
  if (is_one_of(e.name, kOldPair) && plain && !pair_copied) return false;
  return true;
}

// The check-side mirror of what the act of system_user does. Any failure to look something up
// counts as unsound, so the act runs and returns the error text that this bool cannot carry. A
// change to what the act enforces belongs here too, or the step would be skipped while work
// remains.
bool layout_sound() {
  auto ids = mirvak_ids();
  if (!ids) return false;
  if (!dir_is(kConfDir, 0, ids->group, 0750) || !dir_is(kTlsDir, ids->user, ids->group, 0750)) return false;
  for (const char* f : kRootFiles)
    if (!root_file_sound(f, ids->group)) return false;
  auto conf = rootfs::open_dir(kConfDir);
  if (!conf) return false;
  auto list = rootfs::entries(*conf);
  if (!list) return false;
  const bool copied = tls_pair_there();
  // The ACME files need their own test: foreign lets them pass because they are not moved aside,
  // yet finding one here means move_acme_files still has work.
  for (const rootfs::Entry& e : *list)
    if (foreign(e, copied) || is_one_of(e.name, kAcmeFiles)) return false;
  return true;
}

std::string kind_of(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  // The link count is looked at for regular files alone. On a directory it commonly exceeds 1
  // through its own "." entry and its subdirectories, and says nothing about another name.
  if (S_ISREG(st.st_mode)) return st.st_nlink > 1 ? "a file with another name elsewhere" : "a file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  return "a special file";
}

// Moves name from conf into conf/moved-aside (made when missing), under a
// free name; the line that says so.
std::expected<std::string, std::string> move_aside(const rootfs::Dir& conf, const rootfs::Entry& e) {
  // Root's and 0700, so the service that left the entry can neither reach it nor put something
  // else in its place once it has been moved.
  auto aside = rootfs::ensure_dir(conf, kMovedAside, 0, 0, 0700);
  if (!aside) return std::unexpected(aside.error());
  std::string to = e.name;
  // Looks for a name not yet taken, so that things moved aside by earlier runs are kept. Pass 1
  // tries "x", pass 2 "x.1", and pass 101 "x.100"; if that is taken too, i > 100 ends the search
  // with an error, after 101 names.
  for (int i = 1;; ++i) {
    auto there = rootfs::stat_entry(aside->dir, to);
    if (!there) return std::unexpected(there.error());
    if (!*there) break;
    if (i > 100) return std::unexpected(aside->dir.path() + " holds " + e.name + " and 100 more of its name");
    to = e.name + "." + std::to_string(i);
  }
  if (auto m = rootfs::move(conf, e.name, aside->dir, to); !m) return std::unexpected(m.error());
  return "moved " + conf.child(e.name) + " (" + kind_of(e.st) + " of uid " + std::to_string(e.st.st_uid) +
         ", which root did not write) to " + aside->dir.child(to) +
         " — nothing reads it there: check what it holds, then delete it";
}

// /etc/quorvel is root's alone again: root's files in it are 0640 root:mirvak
// (named when a service had written one), and whatever else a service left
// there while it was the group's is moved aside, named, never followed.
std::expected<void, std::string> give_conf_back(const Ids* ids, engine::Lines& lines) {
  auto conf = rootfs::open_dir(kConfDir);
  if (!conf) return std::unexpected(conf.error());
  auto list = rootfs::entries(*conf);
  if (!list) return std::unexpected(list.error());
  // The directory's own order is arbitrary; sorting by name gives the same order of moves and
  // report lines for the same content.
  std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // Settled once for the whole pass, so the old certificate and the old key are judged alike: both
  // stay until the copies exist in tls/, and both go afterwards.
  const bool copied = tls_pair_there();
  for (const rootfs::Entry& e : *list) {
    if (foreign(e, copied)) {
      auto line = move_aside(*conf, e);
      if (!line) return std::unexpected(line.error());
      lines.push_back(*line);
      continue;
    }
    // A null ids asks for the moving aside alone. Re-owning needs mirvak's group id, which a
    // caller without ids does not have.
    if (ids == nullptr || !is_one_of(e.name, kRootFiles)) continue;
    // What root reads there is root's, whoever wrote it while the directory was the group's.
    const std::string f = conf->child(e.name);
    // An entry that gets this far and is not a regular file belongs to root, since foreign has
    // already sent aside those of other users. It may be an administrator's own link, so it is
    // neither followed nor moved: the step stops and names it.
    if (!S_ISREG(e.st.st_mode))
      return std::unexpected(f + " is not a regular file (a link?): move it away and re-run");
    // A file that is already right is passed over without a line, so a repeated run reports just
    // what it changed.
    if (e.st.st_uid == 0 && e.st.st_gid == ids->group && (e.st.st_mode & 07777) == 0640) continue;
    if (auto o = rootfs::own_file(*conf, e.name, 0, ids->group, 0640); !o) return std::unexpected(o.error());
    // Says what the file was, since one written by a service may hold content root did not choose.
    // A root file of mode 0600 gives "(it was 0600 root)"; one of uid 998 gives "(it was 0600 uid
    // 998 — written by a service: check what it holds)".
    lines.push_back(f + " is now 0640 root:mirvak (it was " + mode_text(e.st.st_mode) +
                    (e.st.st_uid == 0 ? std::string(" root") : " uid " + std::to_string(e.st.st_uid)) +
                    (e.st.st_uid == 0 ? ")" : " — written by a service: check what it holds)"));
  }
  return {};
}

// The ACME account key and state an earlier server kept in /etc/quorvel
// itself go into tls/, where it keeps them now (or go, when it has new ones).
std::expected<void, std::string> move_acme_files(engine::Lines& lines) {
  auto conf = rootfs::open_dir(kConfDir);
  if (!conf) return std::unexpected(conf.error());
  // tls/ must exist before this is called, or the open fails and the step ends with an error. The
  // act of system_user creates it just before.
  auto tls = rootfs::open_dir(kTlsDir);
  if (!tls) return std::unexpected(tls.error());
  for (const char* name : kAcmeFiles) {
    auto from = rootfs::stat_entry(*conf, name);
    if (!from) return std::unexpected(from.error());
    // An absent file is the usual case on a fresh host or a second run, so this can be repeated
    // without effect.
    if (!*from) continue;
    auto to = rootfs::stat_entry(*tls, name);
    if (!to) return std::unexpected(to.error());
    // When both places hold the file, the one in tls/ wins because it is the one the server uses
    // now. Moving the old one over it would bring back an earlier account key or state.
    if (*to) {
      if (auto r = rootfs::remove(*conf, name); !r) return std::unexpected(r.error());
      lines.push_back("removed " + conf->child(name) + " (the server keeps " + tls->child(name) + ")");
      continue;
    }
    if (auto m = rootfs::move(*conf, name, *tls, name); !m) return std::unexpected(m.error());
    lines.push_back("moved " + conf->child(name) + " to " + tls->child(name));
  }
  return {};
}

InstallStep system_user() {
  return {
      "system-user",
      "A dedicated system user `mirvak` owns every service here. /etc/quorvel (mode 0750 root:mirvak) holds "
      "configuration and keys: group-readable so services drop privileges, writable by root alone, so what root "
      "reads or sources there no service can have written. The one place a service writes is /etc/quorvel/tls "
      "(0750 mirvak:mirvak): the certificate and key mirvakd's ACME renews.",
      [](const World&) -> std::optional<std::string> {
        // The user's existence is not enough: an install whose directories or files have drifted
        // must run the act again, which then skips useradd and repairs the layout alone.
        auto r = util::run("id", {"-u", "mirvak"});
        if (r && r->code == 0 && layout_sound())
          return "user mirvak exists, /etc/quorvel is 0750 root:mirvak, /etc/quorvel/tls 0750 mirvak:mirvak";
        return std::nullopt;
      },
      [](World&) -> std::expected<engine::Lines, std::string> {
        engine::Lines lines;
        auto r = util::run("id", {"-u", "mirvak"});
        if (!r || r->code != 0) {
          auto u = util::run_ok("useradd",
                                {"--system", "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", "mirvak"});
          if (!u) return std::unexpected(u.error());
          lines.push_back("created system user mirvak");
        }
        // Read after the useradd above, because on a first run the ids do not exist earlier. The
        // directory and file steps below work with these numbers and not with names.
        auto ids = mirvak_ids();
        if (!ids) return std::unexpected(ids.error());
        // The directory is taken back before its content is examined. Once it is root's with mode
        // 0750, the mirvak group can list it but not create, rename or delete entries, so services
        // cannot change the listing while give_conf_back works through it.
        auto conf = own_dir(kConfDir, 0, ids->group, 0750);
        if (!conf) return std::unexpected(conf.error());
        if (*conf) lines.push_back(**conf);
        lines.push_back(std::string(kConfDir) + " is 0750 root:mirvak");
        // Comes before tls/ is set up: if a service left a link or a file named "tls", foreign
        // reports it and it is moved aside, which frees the name for the real directory made next.
        if (auto g = give_conf_back(&*ids, lines); !g) return std::unexpected(g.error());
        auto tls = own_dir(kTlsDir, ids->user, ids->group, 0750);
        if (!tls) return std::unexpected(tls.error());
        if (*tls) lines.push_back(**tls);
        lines.push_back(std::string(kTlsDir) + " is 0750 mirvak:mirvak");
        // Last, since it needs tls/ in place, and since the sweep above has by then moved aside
        // any ACME name of another user's that was not a regular file.
        if (auto m = move_acme_files(lines); !m) return std::unexpected(m.error());
        return lines;
      },
      [](const World&) {
        return engine::Lines{"useradd --system --home-dir /nonexistent --shell /usr/sbin/nologin mirvak",
                             "mkdir /etc/quorvel; chmod 0750; chown root:mirvak (root's files in it 0640 root:mirvak; "
                             "anything else a service left there moved aside into /etc/quorvel/moved-aside)",
                             "mkdir /etc/quorvel/tls; chmod 0750; chown mirvak:mirvak"};
      },
  };
}

// The data directory at path is a directory of the service's, reached
// without following a link the service can change.
bool data_dir_sound(const std::string& path, const Ids& ids) {
  // The owner is read from the opened descriptor and not from the path again, so it describes the
  // very directory that was opened. If the open fails, the && chain stops before fd() is called.
  // The mode is not compared.
  auto d = rootfs::open_dir(path);
  struct stat st {};
  return d && ::fstat(d->fd(), &st) == 0 && st.st_uid == ids.user && st.st_gid == ids.group;
}

InstallStep data_dirs_step() {
  return {
      "data-dirs",
      "Data directories under the plan's data root: MinIO's object store and the backup destination. FoundationDB "
      "keeps its packaged location (/var/lib/foundationdb). The data root is the service's, so each directory is "
      "made and re-owned through its parent's descriptor and never through a link: one there is refused, named.",
      [](const World& w) -> std::optional<std::string> {
        auto ids = mirvak_ids();
        if (!ids) return std::nullopt;
        std::string all;
        for (const std::string& d : data_dirs(w.plan)) {
          if (!data_dir_sound(d, *ids)) return std::nullopt;
          all += (all.empty() ? "" : ", ") + d;
        }
        return all + " exist (mirvak:mirvak)";
      },
      [](World& w) -> std::expected<engine::Lines, std::string> {
        auto ids = mirvak_ids();
        if (!ids) return std::unexpected(ids.error());
        engine::Lines lines;
        // Parents first: each one is made or re-owned before anything is made in it.
        for (const std::string& d : data_dirs(w.plan)) {
          // No mode is passed, in contrast to the configuration directories, and data_dir_sound
          // compares none either; check and act thus agree on owner and group as the whole
          // requirement.
          auto e = rootfs::ensure_dir_at(d, ids->user, ids->group, std::nullopt);
          if (!e) return std::unexpected(e.error());
          if (e->made)
            lines.push_back("created " + d + " (mirvak:mirvak)");
          else if (e->changed)
            lines.push_back(d + " is now mirvak:mirvak (it was uid " + std::to_string(e->was.st_uid) + ", gid " +
                            std::to_string(e->was.st_gid) + ")");
          else
            lines.push_back(d + " exists (mirvak:mirvak)");
        }
        return lines;
      },
      [](const World& w) {
        engine::Lines lines;
        for (const std::string& d : data_dirs(w.plan))
          lines.push_back("mkdir " + d + "; chown mirvak:mirvak (refused when it is a link)");
        return lines;
      },
  };
}

InstallStep foundationdb() {
  return {
      "foundationdb",
      "The metadata store. Solo runs FoundationDB single-node with the packaged local cluster file. Every fdbcli call "
      "runs under `timeout`: against a cluster whose database has not been created, fdbcli does not fail — it blocks, "
      "indefinitely, looking exactly like progress (a recorded bring-up trap on this platform).",
      [](const World&) -> std::optional<std::string> {
        auto s = fdb_status();
        if (s && s->available) return "fdbcli: " + s->out;
        return std::nullopt;
      },
      [](World&) -> std::expected<engine::Lines, std::string> {
        engine::Lines lines;
        // Tested before systemd is involved, so a host without the package gets instructions for
        // installing it and not a message about an unknown unit.
        if (!util::find_binary("fdbserver", {"/usr/sbin/fdbserver", "/usr/lib/foundationdb/fdbserver"}))
          return std::unexpected(
              std::string("foundationdb-server is not installed. FoundationDB's packages are the FoundationDB "
                          "project's, not Debian's or Ubuntu's: fetch foundationdb-clients and foundationdb-server (7.3.x) from ") +
              kFdbReleases +
              ", `dpkg -i` both, then re-run — this step will resume here. (Or run without FoundationDB: \"store\": "
              "\"embedded\" in the plan keeps the data in mirvakd's embedded store.)");
        if (!unit_active("foundationdb")) {
          if (auto e = systemd_reload_enable_now("foundationdb"); !e) return std::unexpected(e.error());
          sleep_secs(2);
          // What the service manager reports; the status probe below is what proves the database.
          const std::string state = unit_state("foundationdb");
          // "failed" is the one state that ends the step here. Others, such as "activating", are
          // put in the report, and the status probe below decides.
          if (state == "failed")
            return std::unexpected(
                "foundationdb.service did not start: the service manager reports its unit failed. Its last journal "
                "lines (`journalctl -u foundationdb -n 50` has more):\n" +
                journal_tail("foundationdb") + "\n    Mend what they name, then re-run — this step will resume here.");
          lines.push_back(state == "active" ? std::string("enabled + started foundationdb.service (active)")
                                            : "enabled foundationdb.service and requested its start (the service "
                                              "manager reports it " + state + ")");
        }
        auto s = fdb_status();
        if (!s) return std::unexpected(s.error());
        // A database that already answers ends the step here with success. "configure new" is for
        // a cluster that has no database yet and must not be tried on one that has.
        if (s->available) {
          lines.push_back("database already available: " + s->out);
          return lines;
        }
        lines.push_back("status minimal said: " + (s->out.empty() ? s->err : s->out) + " — creating the database");
        auto c = util::run_timeout(30, "fdbcli", {"--exec", "configure new single ssd"});
        if (!c) return std::unexpected(c.error());
        // 124 is the code `timeout` returns when the limit is reached. Other exit codes do not end
        // the step: fdbcli's words go into the report, from stderr if stdout was empty, and the
        // polling below finds out whether a database came up.
        if (c->code == 124)
          return std::unexpected(std::string(
              "`configure new single ssd` timed out — the fdbserver process is not reachable through its own cluster "
              "file. Check `systemctl status foundationdb` and /etc/foundationdb/fdb.cluster."));
        const std::string_view co = trim(c->stdout_text);
        lines.push_back("configure new single ssd: " + std::string(co.empty() ? trim(c->stderr_text) : co));
        // Creation goes on after fdbcli returns, so the status is asked up to 30 times with a
        // second's pause after each answer that is not yet "available". A probe that cannot be run
        // at all ends the wait at once.
        for (int i = 0; i < 30; ++i) {
          auto p = fdb_status();
          if (!p) return std::unexpected(p.error());
          if (p->available) {
            lines.push_back("database is available");
            return lines;
          }
          sleep_secs(1);
        }
        return std::unexpected(std::string(
            "the database did not become available within 30s of `configure new` — `fdbcli --exec status` (without "
            "minimal) says why"));
      },
      [](const World&) {
        return engine::Lines{
            "verify foundationdb-server is installed (else: install Apple's foundationdb-clients + foundationdb-server "
            "7.3.x .debs and re-run)",
            "systemctl enable --now foundationdb", "timeout 10 fdbcli --exec 'status minimal'",
            "IF it says the database is unavailable/not created: timeout 30 fdbcli --exec 'configure new single ssd'",
            "re-check `status minimal` until it says available (30s budget)"};
      },
  };
}

InstallStep minio_binary() {
  return {
      "minio-binary",
      "The blob store: message bodies above the inline threshold live in MinIO. A pinned release is downloaded and "
      "checksum-verified — a binary fetched over the network and run as a service is exactly the thing to pin. "
      "(Downloading needs egress; on an air-gapped host, place the verified binary at the path below yourself and "
      "this step will accept it.)",
      [](const World&) -> std::optional<std::string> {
        const MinioPin pin = minio_pin();
        // Without a pin the step cannot count as done, whatever binary is present. With one, the
        // file is hashed anew on each check, so a replaced binary, or a pin changed for a new
        // release, makes the act run. A binary placed by hand passes the same way.
        if (pin.sha256.empty() || !exists(kMinioBinary)) return std::nullopt;
        auto d = digest_of(kMinioBinary);
        if (d && *d == pin.sha256) return std::string(kMinioBinary) + " present, checksum matches the pin";
        return std::nullopt;
      },
      [](World&) -> std::expected<engine::Lines, std::string> {
        const MinioPin pin = minio_pin();
        auto arch = util::run_ok("uname", {"-m"});
        if (!arch) return std::unexpected(arch.error());
        const std::string a(trim(*arch));
        // Architecture and pin are both settled before the download, so a host that cannot use the
        // binary, or has nothing to verify it against, fails without touching the network.
        if (a != "x86_64")
          return std::unexpected("this host is " + a + ", but the pinned MinIO build is linux-amd64 (" + pin.release +
                                 "). Another architecture needs its own pin — a scope limit of this build, not of "
                                 "MinIO.");
        if (pin.sha256.empty()) return std::unexpected(minio_pin_missing(pin));
        // The temporary name lies in the same directory as the final one, so the rename below
        // stays on one filesystem and replaces the target in one step. Until the digest has
        // matched, nothing appears under the name the unit starts.
        const std::string tmp = std::string(kMinioBinary) + ".tmp";
        // -f makes curl fail on an HTTP error instead of saving the error page as if it were the
        // binary, -L follows redirects, and --max-time ends a stalled transfer after 300 seconds.
        if (auto c = util::run_ok("curl", {"-fsSL", "--max-time", "300", "-o", tmp, pin.url}); !c)
          return std::unexpected(
              "downloading MinIO failed: " + c.error() + "\nIf this host has no egress, fetch minio." + pin.release +
              " (linux-amd64) elsewhere, verify sha256 " + pin.sha256 + ", place it at " + kMinioBinary +
              ", chmod 0755 — and re-run; this step accepts a pre-placed verified "
              "binary.");
        auto d = digest_of(tmp);
        if (!d) return std::unexpected(d.error());
        if (*d != pin.sha256) {
          // The error_code overload does not throw, and its result is ignored on purpose: whether
          // or not the rejected download could be deleted, the mismatch is what has to be
          // returned.
          std::error_code ec;
          std::filesystem::remove(tmp, ec);
          return std::unexpected("downloaded MinIO checksum " + *d + " does not match the pin " + pin.sha256 +
                                 " — refusing to install it. Either the mirror served a different build or the "
                                 "download corrupted; nothing was installed.");
        }
        // The mode is set before the rename, so the file is already executable when it appears
        // under its final name.
        if (auto c = util::run_ok("chmod", {"0755", tmp}); !c) return std::unexpected(c.error());
        if (std::rename(tmp.c_str(), kMinioBinary) != 0)
          return std::unexpected(std::string("rename into place: ") + std::strerror(errno));
        return engine::Lines{std::string("installed ") + kMinioBinary + " (" + pin.release + ", checksum verified)"};
      },
      [](const World&) {
        const MinioPin pin = minio_pin();
        return engine::Lines{
            "download " + pin.url + " to " + kMinioBinary + ".tmp (curl)",
            "verify sha256 == " +
                (pin.sha256.empty() ? std::string("(no digest pinned: set QUORVEL_MINIO_SHA256)") : pin.sha256),
            std::string("rename into place as ") + kMinioBinary + ", mode 0755"};
      },
  };
}

InstallStep minio_credentials() {
  return {
      "minio-credentials",
      "MinIO's root credential, minted here on the target (0640 root:mirvak) — never typed, never in the plan. "
      "mirvakd's S3 settings reference the same values.",
      [](const World&) -> std::optional<std::string> {
        // An existing credential is kept, whatever it holds. mirvakd.env carries a copy of the
        // password and is not rewritten once it exists, so minting a new one here would leave the
        // two files with different values.
        if (exists(kMinioEnv)) return std::string(kMinioEnv) + " exists";
        return std::nullopt;
      },
      [](World& w) -> std::expected<engine::Lines, std::string> {
        // data_root ends up on the MINIO_VOLUMES line of the file, so it is tested before anything
        // is minted or written.
        if (auto bad = line_safe("data_root", w.plan.data_root)) return std::unexpected(*bad);
        // 32 random bytes give the 64 hex digits the preview names, all of them characters that
        // need no quoting in an environment file.
        auto password = util::random_hex(32);
        if (!password) return std::unexpected(password.error());
        if (auto wr = util::write_file_owned(kMinioEnv, render_minio_env(*password, w.plan.data_root), 0640, "root",
                                             "mirvak");
            !wr)
          return std::unexpected(wr.error());
        return engine::Lines{std::string("minted MinIO root credential into ") + kMinioEnv};
      },
      [](const World&) {
        return engine::Lines{
            std::string("mint MINIO_ROOT_USER=quorvel-root + a 64-char hex MINIO_ROOT_PASSWORD into ") + kMinioEnv +
            " (0640 root:mirvak)"};
      },
  };
}

InstallStep minio_service() {
  InstallStep s{
      "minio-service",
      "MinIO as a systemd unit on 127.0.0.1:9000 — loopback only; the blob store is mirvakd's, not the network's. "
      "NATS is deliberately SKIPPED in Solo: it exists to fan push notifications out across frontends, and on one box "
      "mirvakd's built-in FoundationDB-watch fallback covers IMAP IDLE / JMAP push with nothing extra to run.",
      [](const World& w) -> std::optional<std::string> {
        // The unit on disk must equal the text rendered for this plan. A new data root, or a
        // change to minio_unit_text, thus makes the step run again even while MinIO is up.
        if (file_holds(kMinioUnit, minio_unit_text(w.plan.data_root)) && unit_active("quorvel-minio"))
          return std::string("quorvel-minio.service active");
        return std::nullopt;
      },
      [](World& w) -> std::expected<engine::Lines, std::string> {
        if (auto bad = line_safe("data_root", w.plan.data_root)) return std::unexpected(*bad);
        engine::Lines lines;
        // A unit an earlier version wrote is replaced, and a running MinIO restarted on it.
        const bool replaced = exists(kMinioUnit) && !file_holds(kMinioUnit, minio_unit_text(w.plan.data_root)) &&
                              unit_active("quorvel-minio");
        // replaced has to be worked out before this write: afterwards the file holds the new text,
        // and the comparison could no longer tell that an older unit was running.
        if (auto wr = util::write_file_mode(kMinioUnit, minio_unit_text(w.plan.data_root), 0644); !wr)
          return std::unexpected("writing minio unit: " + wr.error());
        if (auto e = systemd_reload_enable_now("quorvel-minio"); !e) return std::unexpected(e.error());
        // `enable --now` starts a stopped unit but leaves a running one alone, so a MinIO started
        // from the old unit would carry on with the old settings without this restart.
        if (replaced) {
          if (auto r = util::run_ok("systemctl", {"restart", "quorvel-minio"}); !r) return std::unexpected(r.error());
          lines.push_back("replaced the unit an earlier install wrote and restarted quorvel-minio on it");
        }
        // Its answer proves the start; a unit the service manager gave up on ends the wait.
        bool up = false, failed = false;
        // Up to 16 probes with 15 one-second pauses between them, i running from 0 to 15 with no
        // pause after the last, which is the 15s budget in the messages. The port is asked first,
        // so an answer counts as success and the unit's state is not consulted.
        for (int i = 0; i < 16 && !up && !failed; ++i) {
          up = tcp_up("127.0.0.1:9000");
          if (!up) failed = unit_failed("quorvel-minio");
          if (!up && !failed && i < 15) sleep_secs(1);
        }
        // Tested before !up, because after a failed unit both conditions hold and this message is
        // the more useful one: it carries the journal's last lines.
        if (failed)
          return std::unexpected(
              "quorvel-minio did not start: the service manager reports its unit failed, and 127.0.0.1:9000 does not "
              "answer. Its last journal lines (`journalctl -u quorvel-minio -n 30` has more):\n" +
              journal_tail("quorvel-minio") + "\n    Mend what they name, then re-run — this step will resume here.");
        if (!up)
          return std::unexpected("quorvel-minio was asked to start (the service manager reports it " +
                                 unit_state("quorvel-minio") +
                                 ") but 127.0.0.1:9000 is not answering after 15s — `journalctl -u quorvel-minio -n "
                                 "30` has its own words.");
        for (const char* line : {"wrote + started quorvel-minio.service", "127.0.0.1:9000 answers",
                                 "NATS skipped on purpose (Solo uses mirvakd's FDB-watch push fallback)"})
          lines.push_back(line);
        return lines;
      },
      [](const World&) {
        return engine::Lines{
            "write /etc/systemd/system/quorvel-minio.service (User=mirvak, EnvironmentFile=minio.env, --address "
            "127.0.0.1:9000)",
            "systemctl daemon-reload; systemctl enable --now quorvel-minio",
            "wait for 127.0.0.1:9000 to answer (15s budget)"};
      },
  };
  // The act proved the start by MinIO's answer; what it leaves is the unit
  // written and enabled (a MinIO that ends a moment later is the server's
  // to meet, not a fault of this step).
  s.postcondition = [](const World& w) -> std::optional<std::string> {
    if (file_holds(kMinioUnit, minio_unit_text(w.plan.data_root)) && unit_enabled("quorvel-minio"))
      return std::string("quorvel-minio.service written and enabled");
    return std::nullopt;
  };
  return s;
}

}  // namespace

// Runs the sweep of /etc/quorvel without needing the mirvak user: other users' entries are moved
// aside, and the owner and mode of root's files are left as they are. The directory must exist, or
// the open fails and its error is returned.
std::expected<void, std::string> move_aside_what_root_did_not_write(engine::Lines& lines) {
  return give_conf_back(nullptr, lines);
}

std::string minio_pin_missing(const MinioPin& pin) {
  // Reads the variable directly and not through minio_pin, which turns a malformed digest into an
  // empty one. Here the two must be told apart: "abc" gives the first explanation, an unset or
  // empty variable the second.
  const char* set = std::getenv("QUORVEL_MINIO_SHA256");
  const std::string why = set != nullptr && *set != '\0'
                              ? "QUORVEL_MINIO_SHA256 is set but is not 64 hexadecimal digits"
                              : "no MinIO digest is pinned in this build or in QUORVEL_MINIO_SHA256";
  return why + ": set QUORVEL_MINIO_SHA256 to the SHA-256 of minio." + pin.release +
         " (linux-amd64) as its release publishes it (" + pin.url +
         ".sha256sum, checked against a second source you trust) — a binary run as a service is never installed "
         "unverified. (Or keep message bodies as files: \"blobs\": \"files\" in the plan.)";
}

MinioPin minio_pin() {
  MinioPin pin;
  pin.release = kMinioRelease;
  pin.build = kMinioBuild;
  const std::string digest = env_or("QUORVEL_MINIO_SHA256", "");
  // A digest that fails is_hex64 is dropped and not passed on, so callers have one thing to test,
  // an empty sha256, and a malformed value cannot be compared with a file.
  pin.sha256 = is_hex64(digest) ? digest : std::string();
  // The base can point at a mirror. Trailing slashes are stripped because the path appended below
  // begins with its own, and a doubled slash can miss on some servers.
  std::string origin = env_or("QUORVEL_MINIO_BASE", kMinioOrigin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  pin.url = origin + "/server/minio/release/linux-amd64/archive/minio." + pin.release;
  return pin;
}

// Both values are inserted unescaped, so the caller must pass single-line ones. The /minio suffix
// has to match ReadWritePaths in minio_unit_text, since the unit's sandbox lets MinIO write to
// that directory.
std::string render_minio_env(const std::string& password, const std::string& data_root) {
  return "# Minted by `quorvel install` — MinIO root credential.\n"
         "# mirvakd's MIRVAK_S3_ACCESS_KEY/SECRET_KEY carry the same values.\n"
         "MINIO_ROOT_USER=quorvel-root\n"
         "MINIO_ROOT_PASSWORD=" +
         password + "\nMINIO_VOLUMES=" + data_root + "/minio\n";
}

std::string minio_unit_text(const std::string& data_root) {
  // The prefixes end in a slash so that whole path components are compared: "/home/mail" is in a
  // home, "/homestead" is not. These are the places ProtectHome=true would hide, and the bare
  // "/home" and "/root" need their own comparison.
  const bool home = data_root == "/home" || data_root.starts_with("/home/") || data_root == "/root" ||
                    data_root.starts_with("/root/") || data_root.starts_with("/run/user/");
  // The step compares this text with the file on disk, so any edit here rewrites the unit and
  // restarts MinIO on the next run. The start limit works with the step's wait: if MinIO fails at
  // once, RestartSec=2 puts the five allowed starts at about 0, 2, 4, 6 and 8 seconds, and the
  // unit is given up at about 10, within the 15 seconds for which the step looks for a failed
  // unit.
  return std::string(
             "# Written by `quorvel install`.\n"
             "[Unit]\n"
             "Description=MinIO object store for Quorvel (Solo)\n"
             "After=network-online.target\n"
             "Wants=network-online.target\n"
             "StartLimitIntervalSec=60\n"
             "StartLimitBurst=5\n"
             "\n"
             "[Service]\n"
             "Type=simple\n"
             "User=mirvak\n"
             "Group=mirvak\n"
             "EnvironmentFile=/etc/quorvel/minio.env\n"
             "ExecStart=/usr/local/bin/quorvel-minio server --address 127.0.0.1:9000 $MINIO_VOLUMES\n"
             "Restart=on-failure\n"
             "RestartSec=2\n"
             "LimitNOFILE=65536\n"
             "NoNewPrivileges=true\n"
             "CapabilityBoundingSet=\n"
             "ProtectSystem=strict\n") +
         // Its volume only (read-only homes, not hidden ones, when the data root is in one: the volume must stay
         // visible to be writable).
         (home ? "ProtectHome=read-only\n" : "ProtectHome=true\n") + "ReadWritePaths=" + data_root + "/minio\n" +
         service_sandbox_text() +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// The order matters. The user comes first because the data directories are given its ids and
// minio.env its group; the binary and the credential come before the service, whose unit runs the
// one and reads the other as its EnvironmentFile.
std::vector<InstallStep> host_steps() {
  return {system_user(), data_dirs_step(), foundationdb(), minio_binary(), minio_credentials(), minio_service()};
}

}  // namespace mirvak::quorvel::install
