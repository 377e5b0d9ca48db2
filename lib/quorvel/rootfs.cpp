/*
 * Walks, creates, re-owns, renames and removes filesystem entries relative to open directory
 * descriptors. open_dir gets the first descriptor by walking from / one component at a time, and
 * the other operations take the resulting Dir plus a single plain name. Kind, owner and mode are
 * read back through the opened descriptor before they are relied on or changed, so a name swapped
 * in the meantime does not matter. Failures come back as text that names the path, and descriptors
 * are closed by Dir's destructor unless released.
 */
#include "quorvel/rootfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>

namespace mirvak::quorvel::rootfs {

namespace {

// O_NOFOLLOW makes the open fail if the last component is a link, even when it was a directory at
// an earlier stat. O_CLOEXEC keeps the descriptor out of programs this process starts.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

std::string sys(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::string refuse_link(const std::string& path) {
  return path + " is a symbolic link where a directory belongs: root does not follow it — move it away and re-run";
}

std::string refuse_kind(const std::string& path) { return path + " is not a directory — move it away and re-run"; }

// Keeps a name to one entry of its directory. A slash would let the kernel walk further, and a NUL
// would cut the name short at c_str(), so that the entry acted on differs from the one named.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Empty parts and "." are dropped, but ".." is kept for the walk to resolve: "/a//./b/../c" gives
// "a", "b", "..", "c".
std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::string_view c = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!c.empty() && c != ".") out.emplace_back(c);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

// Why openat of a directory failed, naming it.
std::string open_failure(const Dir& parent, const std::string& name, int err) {
  // The entry is looked at again only to choose the message. The openat error arrives as err
  // because this call can overwrite errno.
  struct stat st {};
  if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return refuse_link(parent.child(name));
    if (!S_ISDIR(st.st_mode)) return refuse_kind(parent.child(name));
  }
  return sys("open " + parent.child(name), err);
}

// One step of the walk in open_dir. trusted holds only if this directory and the ones it was
// reached through, up to /, all pass root_held.
struct Level {
  Dir dir;
  bool trusted;
};

}  // namespace

// The descriptor held so far is closed first, and the source is left at -1, so that each
// descriptor is closed once. Self-assignment must change nothing, or it would close the descriptor
// it keeps.
Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

// The root path already ends in a slash, so "/" and "etc" give "/etc" rather than "//etc".
std::string Dir::child(std::string_view name) const {
  return (path_ == "/" ? std::string("/") : path_ + "/") + std::string(name);
}

// Mode 0755 owned by root passes; 1777 does not, because the write bit for others counts whether
// or not the sticky bit is set.
bool root_held(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Resolves the path in user space, because a plain open would follow links in any directory on the
// way. rest holds the components still to walk and stack the open directories from / down to the
// current one.
std::expected<Dir, std::string> open_dir(const std::string& path, bool make_missing) {
  if (path.empty() || path.front() != '/') return std::unexpected(path + " is not an absolute path");
  const auto root = [&]() -> std::expected<Level, std::string> {
    const int fd = ::open("/", kDirFlags);
    if (fd < 0) return std::unexpected(sys("open /", errno));
    Dir d(fd, "/");
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(sys("stat /", errno));
    return Level{std::move(d), root_held(st)};
  };
  std::vector<Level> stack;
  {
    auto r = root();
    if (!r) return std::unexpected(r.error());
    stack.push_back(std::move(*r));
  }
  std::deque<std::string> rest = components(path);
  // Counted over the whole walk and not reset when a link leads back to /, so a loop of links ends
  // with ELOOP.
  int links = 0;
  while (!rest.empty()) {
    const std::string c = std::move(rest.front());
    rest.pop_front();
    if (c == "..") {
      // The parent of a directory reached here is the one it was reached from.
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    // This refers into stack, so it must not be used after the stack is cleared or has grown.
    const Level& here = stack.back();
    struct stat st {};
    if (::fstatat(here.dir.fd(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A missing component is an error unless creation was asked for and every directory down to
      // here is held by root alone.
      if (errno != ENOENT || !make_missing || !here.trusted) return std::unexpected(sys(here.dir.child(c), errno));
      // EEXIST means that another process made the entry since the lookup. The second fstatat then
      // reads whatever is there, and the checks below judge it like any other entry.
      if (::mkdirat(here.dir.fd(), c.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected(sys("mkdir " + here.dir.child(c), errno));
      if (::fstatat(here.dir.fd(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(sys(here.dir.child(c), errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (!here.trusted) return std::unexpected(refuse_link(here.dir.child(c)));
      if (++links > kMaxLinks) return std::unexpected(sys(path, ELOOP));
      // readlinkat writes no terminating NUL, so the string is cut to the length it returns.
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(here.dir.fd(), c.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(sys("readlink " + here.dir.child(c), errno));
      target.resize(static_cast<std::size_t>(n));
      std::deque<std::string> more = components(target);
      // The target's parts go in front of what is left. For /x/l/b with l -> ../y, rest goes from
      // "b" to "..", "y", "b"; the ".." then pops x, and the walk ends in /y/b.
      rest.insert(rest.begin(), more.begin(), more.end());
      // An absolute target starts over from /, and trust is worked out afresh on the new way down.
      // A relative one goes on from the directory that holds the link.
      if (!target.empty() && target.front() == '/') {
        stack.clear();
        auto r = root();
        if (!r) return std::unexpected(r.error());
        stack.push_back(std::move(*r));
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(refuse_kind(here.dir.child(c)));
    const int fd = ::openat(here.dir.fd(), c.c_str(), kDirFlags);
    if (fd < 0) return std::unexpected(open_failure(here.dir, c, errno));
    Dir next(fd, here.dir.child(c));
    // Trust is judged on the directory actually opened, since the entry may have been replaced
    // after the fstatat above.
    if (::fstat(fd, &st) != 0) return std::unexpected(sys("stat " + next.path(), errno));
    // Once one directory fails root_held, everything reached below it counts as changeable by
    // others, even a directory that passes by itself.
    const bool trusted = here.trusted && root_held(st);
    stack.push_back(Level{std::move(next), trusted});
  }
  // Named by the path the caller gave, whatever links of root's led there.
  std::string shown = path;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  // The descriptor leaves its Dir before stack is destroyed; the other directories of the walk are
  // closed with it.
  return Dir(stack.back().dir.release(), shown);
}

// The name is tried with mkdirat first and opened afterwards in either case, so a directory
// already there and a new one share the same path. An existing link or file also gives EEXIST and
// is refused at the open.
std::expected<Ensured, std::string> ensure_dir(const Dir& parent, std::string_view name, uid_t uid, gid_t gid,
                                               std::optional<mode_t> mode) {
  const std::string n(name);
  const std::string shown = parent.child(name);
  if (!plain_name(name)) return std::unexpected(shown + " is not a plain name in " + parent.path());
  Ensured e;
  if (::mkdirat(parent.fd(), n.c_str(), 0700) == 0)
    e.made = true;
  else if (errno != EEXIST)
    return std::unexpected(sys("mkdir " + shown, errno));
  const int fd = ::openat(parent.fd(), n.c_str(), kDirFlags);
  if (fd < 0) return std::unexpected(open_failure(parent, n, errno));
  e.dir = Dir(fd, shown);
  if (::fstat(fd, &e.was) != 0) return std::unexpected(sys("stat " + shown, errno));
  // Without a mode, an existing directory's own bits are the goal, so nothing changes unless its
  // owner or group does.
  const mode_t want = mode ? *mode : (e.made ? 0755 : e.was.st_mode & 07777);
  if (e.was.st_uid != uid || e.was.st_gid != gid) {
    // The owner is set before the mode: a new directory stays at 0700 at most until it belongs to
    // the right user, and only then opens up to, say, 0750.
    if (::fchown(fd, uid, gid) != 0) return std::unexpected(sys("chown " + shown, errno));
    e.changed = true;
  }
  // fchmod sets exactly these bits (a directory's setgid bit among them).
  if ((e.was.st_mode & 07777) != want || e.changed) {
    if (::fchmod(fd, want) != 0) return std::unexpected(sys("chmod " + shown, errno));
    e.changed = e.changed || (e.was.st_mode & 07777) != want;
  }
  return e;
}

std::expected<Ensured, std::string> ensure_dir_at(const std::string& path, uid_t uid, gid_t gid,
                                                  std::optional<mode_t> mode) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  if (p.empty() || p.front() != '/' || slash == std::string::npos || p == "/")
    return std::unexpected(path + " is not an absolute path below /");
  // "/srv/data/" splits into the parent "/srv" and the name "data"; "/data" has its slash at 0, so
  // its parent is "/".
  auto parent = open_dir(slash == 0 ? std::string("/") : p.substr(0, slash), true);
  if (!parent) return std::unexpected(parent.error());
  return ensure_dir(*parent, std::string_view(p).substr(slash + 1), uid, gid, mode);
}

std::expected<std::vector<Entry>, std::string> entries(const Dir& dir) {
  // Opening "." gives a separate descriptor with its own read position, so dir can be listed again
  // and stays open after closedir.
  const int fd = ::openat(dir.fd(), ".", kDirFlags);
  if (fd < 0) return std::unexpected(sys("open " + dir.path(), errno));
  // On success the stream owns fd and closedir closes it; only when this fails must fd be closed
  // by hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(sys("read " + dir.path(), err));
  }
  std::vector<Entry> out;
  errno = 0;
  while (const dirent* de = ::readdir(d)) {
    const std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    Entry e{std::string(name), {}};
    if (::fstatat(dir.fd(), e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      const int err = errno;
      ::closedir(d);
      return std::unexpected(sys(dir.child(name), err));
    }
    out.push_back(std::move(e));
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(sys("read " + dir.path(), err));
  return out;
}

std::expected<void, std::string> own_file(const Dir& dir, std::string_view name, uid_t uid, gid_t gid, mode_t mode) {
  const std::string n(name), shown = dir.child(name);
  if (!plain_name(name)) return std::unexpected(shown + " is not a plain name in " + dir.path());
  // Not following a link, and not waiting on a FIFO.
  const int fd = ::openat(dir.fd(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW, ELOOP means that the name itself is a link.
    if (errno == ELOOP)
      return std::unexpected(shown + " is a symbolic link, not a file root wrote — move it away and re-run");
    return std::unexpected(sys("open " + shown, errno));
  }
  struct stat st {};
  // The chain stops at the first failure and keeps its text, so the descriptor is closed in one
  // place. The mode is set after the owner, because a chown can clear a file's setuid and setgid
  // bits.
  std::string problem;
  if (::fstat(fd, &st) != 0)
    problem = sys("stat " + shown, errno);
  else if (!S_ISREG(st.st_mode))
    problem = shown + " is not a regular file — move it away and re-run";
  else if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0)
    problem = sys("chown " + shown, errno);
  else if (::fchmod(fd, mode) != 0)
    problem = sys("chmod " + shown, errno);
  ::close(fd);
  if (!problem.empty()) return std::unexpected(problem);
  return {};
}

std::expected<void, std::string> move(const Dir& from, std::string_view from_name, const Dir& to,
                                      std::string_view to_name) {
  const std::string a(from_name), b(to_name);
  if (!plain_name(from_name) || !plain_name(to_name))
    return std::unexpected("rename " + from.child(from_name) + " " + to.child(to_name) + ": not plain names");
  // The kernel tests for an existing target and renames in one step, so no entry can appear in
  // between and be overwritten.
  if (::renameat2(from.fd(), a.c_str(), to.fd(), b.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(sys("rename " + from.child(from_name) + " to " + to.child(to_name), errno));
  return {};
}

// The outer expected tells whether the lookup worked, the inner optional whether the entry exists.
// Callers must test both before they read the stat.
std::expected<std::optional<struct stat>, std::string> stat_entry(const Dir& dir, std::string_view name) {
  const std::string n(name);
  if (!plain_name(name)) return std::unexpected(dir.child(name) + " is not a plain name in " + dir.path());
  struct stat st {};
  if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return std::unexpected(sys(dir.child(name), errno));
  }
  return std::optional<struct stat>(st);
}

std::expected<void, std::string> remove(const Dir& dir, std::string_view name) {
  const std::string n(name);
  if (!plain_name(name)) return std::unexpected(dir.child(name) + " is not a plain name in " + dir.path());
  auto st = stat_entry(dir, name);
  if (!st) return std::unexpected(st.error());
  if (!*st) return {};
  // unlinkat needs AT_REMOVEDIR for a directory and refuses it for anything else, hence the stat
  // first. An entry that is already gone, before the stat or after it, counts as removed.
  if (::unlinkat(dir.fd(), n.c_str(), S_ISDIR((*st)->st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return std::unexpected(sys("remove " + dir.child(name), errno));
  return {};
}

}  // namespace mirvak::quorvel::rootfs
